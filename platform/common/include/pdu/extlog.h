// Extended-log settings: which services log more detail for diagnosis.
// "/home/system/settings/pdu/extlog.json", unformatted: {"devices":false}
// (extdevd's extended device log). extdevd reads it at the start of every run;
// the console touches the serial settings after a change to restart that run.
#pragma once

#include <cstdint>

#define PDU_EXTLOG_CONFIG_PATH "/home/system/settings/pdu/extlog.json"

struct ExtendedLogConfig {
    uint8_t devices;  // extdevd's extended device log
};
static_assert(sizeof(ExtendedLogConfig) == 1);

// 0 loaded; a missing file gives the defaults (all off) and
// PDU_FILE_DEFAULTS; -123 without
// a record; the read session's codes, -120 a file that is not the object
// above (the record then holds the defaults).
int extendedLogConfigLoad(ExtendedLogConfig* config);
// Writes the file atomically: 0, -123, or the writer's codes.
int extendedLogConfigSave(const ExtendedLogConfig* config);
