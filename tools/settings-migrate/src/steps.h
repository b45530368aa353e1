// The conversion steps, one file each, named after the settings layout's
// internal version. Each returns 0; forward_migrate_to_1_16_0 returns 4
// (MIGRATION_POSTPONED) when it must wait for the new software to boot,
// forward_migrate_to_1_13_0 3 when the password could not be changed.
#pragma once

int forward_migrate_to_1_11_0();
int backward_migrate_from_1_11_0();
int forward_migrate_to_3_1_1();
int backward_migrate_from_3_1_1();
int forward_migrate_to_1_13_0();
int forward_migrate_to_1_16_0();
int backward_migrate_from_1_16_0();
