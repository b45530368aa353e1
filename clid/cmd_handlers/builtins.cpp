// Commands that need no settings record: clear, version, model, status,
// uptime, exit and reboot.

#include <sys/sysinfo.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "cmd_handlers.h"
#include "pdu/files.h"
#include "pdu/guard.h"
#include "pdu/identity.h"
#include "pdu/log.h"
#include "pdu/reboot.h"
#include "pdu/rights.h"

// Commands that need no settings record. clear sends terminal escape codes. version and model read
// the board identity, and version hw set writes the hardware revision under the factory right.
// status reads the guard report. uptime reads the seconds since boot from sysinfo. exit ends the
// session, and reboot asks for a restart and then also ends the session.
int clearCommand(char** out)
{
    char word[128] = {};
    if (argNext(word, 127)[0]) {
        return CMD_UNKNOWN_ARG;
    }
    outputIsTerminalControl();
    *out = strdup("\x1b[2J\x1b[1;1H");
    return CMD_OK;
}

int versionCommand(char** out)
{
    char sw[16] = {};
    // Sized for the revision string pduHwRevisionGet writes, terminator included.
    char hw[11] = {};
    if (pduSwVersionGet(sw, sizeof sw) != 0) {
        syslog(LOG_ERR, "Can't read sw version");
        return CMD_PROCESSING_ERROR;
    }
    if (pduHwRevisionGet(hw, sizeof hw) != 0) {
        syslog(LOG_ERR, "Can't read hw revision");
        return CMD_PROCESSING_ERROR;
    }
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        *out = outputText("Software: %s\nHardware: %s\n", sw, hw);
    } else if (std::strcmp(word, "sw") == 0) {
        *out = outputText("%s\n", sw);
    } else if (std::strcmp(word, "hw") == 0) {
        char next[128] = {};
        argNext(next, 127);
        if (!next[0]) {
            *out = outputText("%s\n", hw);
        } else if (std::strcmp(next, "set") == 0) {
            char value[128] = {};
            // The value is required before the right is checked, so a missing value reports
            // CMD_ARG_MISSING even for a user without the factory right.
            if (!argNext(value, 127)[0]) {
                return CMD_ARG_MISSING;
            }
            // The board's identity is a factory setting.
            if (!userAllowed(USER_ACTION_FACTORY)) {
                return CMD_NO_PERMISSION;
            }
            if (pduHwRevisionSet(value) != 0) {
                return CMD_PROCESSING_ERROR;
            }
            pduEventLog(LOG_INFO, "User \"%s\" set hardware revision %s", shellUser(), value);
            return CMD_OK;
        } else {
            return CMD_UNKNOWN_ARG;
        }
    } else {
        return CMD_UNKNOWN_ARG;
    }
    // outputText gives null when it cannot build the text; that becomes a processing error.
    return *out ? CMD_OK : CMD_PROCESSING_ERROR;
}

int modelCommand(char** out)
{
    char model[50] = {};
    if (pduModelStringGet(model, sizeof model) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    *out = outputText("%s\n", model);
    return CMD_OK;
}

int statusCommand(char** out)
{
    char word[128] = {};
    if (argNext(word, 127)[0]) {
        return CMD_UNKNOWN_ARG;
    }
    GuardReport report{};
    if (guardReportCopy(&report) != CMD_OK) {
        return CMD_PROCESSING_ERROR;
    }
    char text[64];
    // Text longer than 64 bytes is cut by snprintf but stays terminated.
    std::snprintf(text, sizeof text, "Status :   %s\n", pduDecodeStatus(report.status));
    *out = strdup(text);
    return CMD_OK;
}

int uptimeCommand(char** out)
{
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, 64);
    if (!*out) {
        syslog(LOG_ERR, "Can't alloc memory for printbuffer");
        return CMD_PROCESSING_ERROR;
    }
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        outputBufferPrintf(&ob, "Can't get sysinfo\n");
        return CMD_PROCESSING_ERROR;
    }
    // Seconds since boot, cast to int.
    outputBufferPrintf(&ob, "%d\n", static_cast<int>(info.uptime));
    return CMD_OK;
}

int exitCommand(char**) { return CMD_EXIT; }

int rebootCommand(char**)
{
    if (!userAllowed(USER_ACTION_REBOOT)) {
        return CMD_NO_PERMISSION;
    }
    // Called before the reboot request, in the same order used before the settings saves in this
    // document.
    shellIdsAlign();
    if (systemRebootRequest() != 0) {
        return CMD_PROCESSING_ERROR;
    }
    syslog(LOG_INFO, "System reboot with CLI request");
    pduEventLog(LOG_INFO, "User \"%s\" rebooted the controller", shellUser());
    // After an accepted request the session ends, as with exit.
    return CMD_EXIT;
}
