// Restart requests. A change that takes effect only after a restart (network
// settings, a new software image) marks it with userRebootRequest; the
// dashboard and the console tell the operator until the controller restarts.
// The mark is a file of the private runtime folder, so it lasts until the
// restart (/run is a memory file system), every root process sees it and no
// other account can set it.
#pragma once

#include "pdu/paths.h"

#define PDU_REBOOT_REQUIRED_PATH PDU_PRIVATE_RUN_DIR "/reboot_required"

// 0 when the mark is set.
int userRebootRequest();
bool userRebootRequired();

#define PDU_REBOOT_PROGRAM "/sbin/reboot"

// Starts the controller's restart (the platform's reboot program). 0 when
// the program accepted it.
int systemRebootRequest();
