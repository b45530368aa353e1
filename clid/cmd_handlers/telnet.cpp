// telnet: the telnet server on or off and its port.

#include <syslog.h>

#include <cstring>

#include "cmd_handlers.h"
#include "pdu/files.h"
#include "pdu/log.h"
#include "pdu/rights.h"
#include "pdu/telnet.h"

int telnetCommand(char** out)
{
    shellIdsAlign();
    // The change lock from the load to the save: the web, SNMP and other
    // consoles change the same file.
    SettingsChangeLock lock(PDU_TELNET_SETTINGS_PATH);
    if (!lock.held()) {
        return CMD_PROCESSING_ERROR;
    }
    TelnetConfig config{};
    // Settings that do not load are shown as the defaults and stored only
    // with a change; a file that exists but does not load is never written
    // over.
    const bool usable = pduFileLoaded(telnetConfigLoad(&config));
    bool changed = false;
    int result = CMD_OK;
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        OutputBuffer ob;
        *out = outputBufferAlloc(&ob, 127);
        if (!*out) {
            return CMD_PROCESSING_ERROR;
        }
        outputBufferPrintf(&ob, "Enable: %s\n", config.enable ? "on" : "off");
        outputBufferPrintf(&ob, "Port: %u\n", config.port);
    } else if (!userAllowed(USER_ACTION_WEB_SERVER)) {
        result = CMD_NO_PERMISSION;
    } else if (std::strcmp(word, "on") == 0 || std::strcmp(word, "off") == 0) {
        config.enable = word[1] == 'n';
        changed = true;
    } else if (std::strcmp(word, "port") == 0) {
        char value[128] = {};
        long port = 0;
        if (!argNext(value, 127)[0]) {
            *out = outputText("%d\n", config.port);
        } else if (!parseNumberDec(value, 1, 65535, &port)) {
            result = CMD_BAD_VALUE;
        } else {
            config.port = static_cast<uint16_t>(port);
            changed = true;
        }
    } else {
        result = CMD_UNKNOWN_ARG;
    }
    // Views, refused and malformed commands store nothing.
    if (!changed || result != CMD_OK) {
        return result;
    }
    if (!usable || telnetConfigSave(&config) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    pduRestartDaemonAsync("S52telnet");
    pduEventLog(LOG_INFO, "User \"%s\" changed telnet settings", shellUser());
    telnetConfigLog(&config);
    return CMD_OK;
}
