// Controller information texts the owner enters: name, location ("address"),
// contact ("owner"), responsible person and installer.
//
// "/home/system/settings/pdu/info.json":
//   {"name":text,"address":text,"owner":text,"responsible":text,"installer":text}
// Texts longer than their field are cut; a missing key reads as empty. The
// defaults (a missing file, or one that is not an object): empty texts but
// the name, which is the model's (sysName of a controller nobody named).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"

#define PDU_INFO_SETTINGS_PATH "/home/system/settings/pdu/info.json"

struct InfoConfig {
    char name[21];
    char address[111];
    char owner[51];
    char responsible[51];
    char installer[51];
};
static_assert(sizeof(InfoConfig) == 285);
static_assert(offsetof(InfoConfig, address) == 21);
static_assert(offsetof(InfoConfig, owner) == 132);
static_assert(offsetof(InfoConfig, responsible) == 183);
static_assert(offsetof(InfoConfig, installer) == 234);

void infoConfigDefaultsGet(InfoConfig* config);
// 0 loaded; PDU_FILE_DEFAULTS no file; other codes: unreadable (the defaults, logged).
int infoConfigLoad(InfoConfig* config);
int infoConfigSave(const InfoConfig* config);
void infoConfigLog(const InfoConfig* config);

PDU_DECLARE_SETTINGS_STAMP(checkInfoSettingsChanged, settingsInfoLastChangeUpdate)
