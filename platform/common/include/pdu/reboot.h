// Restart requests. A change that takes effect only after a restart (network
// settings, a new software image) marks it with userRebootRequest; the
// dashboard and the console tell the operator until the controller restarts.
// The mark is the file "/tmp/reboot_required", so it lasts until the restart
// (/tmp is a memory file system) and every process sees it.
#pragma once

#define PDU_REBOOT_REQUIRED_PATH "/tmp/reboot_required"

// 0 when the mark is set.
int userRebootRequest();
bool userRebootRequired();

#define PDU_REBOOT_PROGRAM "/sbin/reboot"

// Starts the controller's restart (the platform's reboot program). 0 when
// the program accepted it.
int systemRebootRequest();
