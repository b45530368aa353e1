// extlog: the extended-log settings (extdevd's detailed device log). Anyone
// sees them; a change needs the settings right, and touching the serial
// settings starts extdevd's next run, which reads them.

#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "cmd_handlers.h"
#include "pdu/extlog.h"
#include "pdu/files.h"
#include "pdu/rights.h"
#include "pdu/serial.h"

namespace {

constexpr uint32_t kViewSize = 64;

// on, 1, true / off, 0, false: 1 or 0; -1 for another word.
int switchWord(const char* word)
{
    for (const char* on : {"on", "1", "true"}) {
        if (std::strcmp(word, on) == 0) {
            return 1;
        }
    }
    for (const char* off : {"off", "0", "false"}) {
        if (std::strcmp(word, off) == 0) {
            return 0;
        }
    }
    return -1;
}

}  // namespace

int extlogCommand(char** out)
{
    shellIdsAlign();
    ExtendedLogConfig config{};
    if (!pduFileLoaded(extendedLogConfigLoad(&config))) {
        return CMD_PROCESSING_ERROR;
    }
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        OutputBuffer ob;
        *out = outputBufferAlloc(&ob, kViewSize);
        if (!*out) {
            return CMD_PROCESSING_ERROR;
        }
        outputBufferPrintf(&ob, "devices: %s\n", config.devices ? "on" : "off");
        return CMD_OK;
    }
    if (!userAllowed(USER_ACTION_SETTINGS)) {
        return CMD_NO_PERMISSION;
    }
    // A change goes onto the file as it is under its change lock.
    SettingsChangeLock lock(PDU_EXTLOG_CONFIG_PATH);
    if (!lock.held() || !pduFileLoaded(extendedLogConfigLoad(&config))) {
        return CMD_PROCESSING_ERROR;
    }
    if (std::strcmp(word, "devices") != 0) {
        return CMD_UNKNOWN_ARG;
    }
    char value[128] = {};
    if (!argNext(value, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    const int devices = switchWord(value);
    if (devices < 0) {
        return CMD_BAD_VALUE;
    }
    if (devices == config.devices) {
        return CMD_OK;
    }
    config.devices = static_cast<uint8_t>(devices);
    if (extendedLogConfigSave(&config) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    if (pduFileTouch(PDU_SERIAL_CONFIG_PATH) != 0) {
        syslog(LOG_WARNING, "Can't mark %s changed: %s", PDU_SERIAL_CONFIG_PATH, std::strerror(errno));
    }
    return CMD_OK;
}
