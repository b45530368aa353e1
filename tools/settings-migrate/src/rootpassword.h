// The root password of step 3.3.0. Both texts are settings: the build gives
// them (CMake options SETTINGS_MIGRATE_ROOT_PASSWORD and
// SETTINGS_MIGRATE_OLD_ROOT_PASSWORD); a root-only file (owner root, no
// rights for group or others) overrides each: its first line is the text.
#pragma once

#include <cstddef>
#include <string>

#define SETTINGS_MIGRATE_ROOT_PASSWORD_FILE "/etc/settings-migrate/root-password"
#define SETTINGS_MIGRATE_OLD_ROOT_PASSWORD_FILE "/etc/settings-migrate/old-root-password"
#define SETTINGS_MIGRATE_SHADOW_PATH "/etc/shadow"
#define SETTINGS_MIGRATE_PASSWD_PROGRAM "/usr/bin/passwd"

// The password that replaces an empty or factory-default root password.
std::string rootPasswordNew();
// The old factory default that is replaced.
std::string rootPasswordOldDefault();

// True when a root entry was found; output then holds its hash field (cut to
// capacity - 1 characters, line end removed).
bool extract_root_hash_from_file(const char* path, char* output, size_t capacity);
bool root_password_is_empty_or_default();
// Runs "passwd root" with the password twice on its standard input (never on
// a command line); true when it exited with 0.
bool update_root_password(const char* password);
