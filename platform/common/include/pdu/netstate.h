// Whether applied network settings still wait for the operator's
// confirmation: one byte in "/home/system/state/settings", 0 (or no file)
// confirmed, 1 changed and waiting.
#pragma once

#include <cstddef>
#include <cstdint>

#define PDU_NETWORK_STATE_PATH "/home/system/state/settings"

// 0 with the byte in *flag (0 when the file does not exist); -125 on I/O failure.
int networkSettingsFlagGet(uint8_t* flag);
bool networkSettingsAreConfirmed();
bool networkSettingsAreUnconfirmed();
int networkSettingsFlagSetModified();
int networkSettingsFlagClear();
// Writes the state file: the missing-argument code, -121 for zero length, -125 on I/O failure.
int networkSettigsStateWrite(const void* bytes, size_t length);
// Takes the applied network settings as the ones to keep (clears the flag);
// when a change was waiting, the settings kept to undo it are dropped.
int networkSettingsConfirm();
