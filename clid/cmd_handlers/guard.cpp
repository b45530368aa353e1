// guard and alarm: arming, the entrance delay and alarm length, the alarm's
// state, its confirmation and (for service staff) its test.

#include <syslog.h>

#include <cstring>

#include "cmd_handlers.h"
#include "pdu/files.h"
#include "pdu/guard.h"
#include "pdu/log.h"
#include "pdu/rights.h"

namespace {

// True when the record was read, or its file does not exist yet (defaults).
bool guardLoad(GuardConfig* config) { return pduFileLoaded(guardConfigLoad(config)); }

// Wraps one request to the guard service between pduGuardBegin and pduGuardEnd and maps a 0 result
// to CMD_OK. If begin fails, neither send nor end is called.
int guardSend(int (*send)())
{
    if (pduGuardBegin() != 0) {
        return CMD_PROCESSING_ERROR;
    }
    const int rc = send();
    pduGuardEnd();
    return rc == 0 ? CMD_OK : CMD_PROCESSING_ERROR;
}

// word is the caller's 128-byte buffer, reused for the next argument: on, off or quit. Only a
// successful request is logged, with the word that was given.
int alarmTestCommand(char* word)
{
    argNext(word, 127);
    if (!word[0]) {
        return CMD_ARG_MISSING;
    }
    int rc;
    if (std::strcmp(word, "on") == 0) {
        rc = guardSend(pduGuardAlarmTestOn);
    } else if (std::strcmp(word, "off") == 0) {
        rc = guardSend(pduGuardAlarmTestOff);
    } else if (std::strcmp(word, "quit") == 0) {
        rc = guardSend(pduGuardAlarmTestQuit);
    } else {
        return CMD_UNKNOWN_ARG;
    }
    if (rc == CMD_OK) {
        pduEventLog(LOG_INFO, "User \"%s\" set the alarm test %s", shellUser(), word);
    }
    return rc;
}

}  // namespace

// With no word, the settings are shown to anyone; delay, length, on and off need the guard right.
int guardCommand(char** out)
{
    GuardConfig config{};
    if (!guardLoad(&config)) {
        return CMD_PROCESSING_ERROR;
    }
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        *out = outputText("Enabled:   %s\nDelay:     %d\nLength:    %d\n", config.enable ? "on" : "off", config.delayS,
                          config.timeS);
        return *out ? CMD_OK : CMD_PROCESSING_ERROR;
    }
    if (!userAllowed(USER_ACTION_GUARD)) {
        return CMD_NO_PERMISSION;
    }
    // A change goes onto the file as it is under its change lock.
    SettingsChangeLock lock(PDU_GUARD_CONFIG_PATH);
    if (!lock.held() || !pduFileLoaded(guardConfigLoad(&config))) {
        return CMD_PROCESSING_ERROR;
    }
    // changed starts as a copy, so the memcmp below can skip saving and logging when the command
    // alters nothing, for example "off" when already off.
    GuardConfig changed = config;
    char value[128] = {};
    long number = 0;
    if (std::strcmp(word, "delay") == 0 || std::strcmp(word, "length") == 0) {
        // delay and length are told apart by their first letter; delay takes 1..256 and length
        // 0..256.
        const bool delay = word[0] == 'd';
        if (!parseNumberDec(argNext(value, 127), delay ? 1 : 0, 256, &number)) {
            return CMD_BAD_VALUE;
        }
        (delay ? changed.delayS : changed.timeS) = static_cast<uint16_t>(number);
    } else if (std::strcmp(word, "on") == 0) {
        // If the guard is already on, this returns at once without the status check.
        if (config.enable) {
            return CMD_OK;
        }
        // Refusing to arm still returns CMD_OK, with the reason placed in *out instead of an error
        // code.
        if (!pduGuardCheckEnablingAllowed()) {
            *out = strdup("Unable to switch ON guard while status is not NORMAL\n");
            return CMD_OK;
        }
        changed.enable = 1;
    } else if (std::strcmp(word, "off") == 0) {
        changed.enable = 0;
    } else {
        return CMD_UNKNOWN_ARG;
    }
    if (std::memcmp(&changed, &config, sizeof config) == 0) {
        return CMD_OK;
    }
    // shellIdsAlign runs only when there is something to save.
    shellIdsAlign();
    if (guardConfigSave(&changed) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "User \"%s\" changed guard settings", shellUser());
    return CMD_OK;
}

// Copies the guard report out of shared memory: the handle and the lock API are set up, the report
// is parsed, then both are released. A failed shared-memory init returns before the lock API is
// touched.
int guardReportCopy(GuardReport* report)
{
    ReportShmem handle;
    if (reportShmemInit(REPORT_TYPE_GUARD, &handle) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    reportLockApiInit(REPORT_TYPE_GUARD);
    const int rc = reportGuardParse(&handle, report);
    reportShmemDeinit(&handle);
    reportLockApiDeinit(REPORT_TYPE_GUARD);
    return rc == 0 ? CMD_OK : CMD_PROCESSING_ERROR;
}

// With no word, shows whether the alarm is on and its length; length, clear and test change state
// and check rights first.
int alarmCommand(char** out)
{
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        GuardConfig config{};
        guardLoad(&config);
        GuardReport report{};
        if (guardReportCopy(&report) != CMD_OK) {
            return CMD_PROCESSING_ERROR;
        }
        *out = outputText("Alarm :   %s\nLength:   %d\n", report.alarmIsOn ? "on" : "off", config.timeS);
        return *out ? CMD_OK : CMD_PROCESSING_ERROR;
    }
    // length needs the alarm right and takes 0..65535. The value is parsed before the lock is
    // taken, so a bad value never waits on it.
    if (std::strcmp(word, "length") == 0) {
        if (!userAllowed(USER_ACTION_ALARM)) {
            return CMD_NO_PERMISSION;
        }
        char value[128] = {};
        long length = 0;
        if (!parseNumberDec(argNext(value, 127), 0, 65535, &length)) {
            return CMD_BAD_VALUE;
        }
        SettingsChangeLock lock(PDU_GUARD_CONFIG_PATH);
        GuardConfig config{};
        if (!lock.held() || !guardLoad(&config)) {
            return CMD_PROCESSING_ERROR;
        }
        // An unchanged length saves and logs nothing.
        if (config.timeS == length) {
            return CMD_OK;
        }
        config.timeS = static_cast<uint16_t>(length);
        shellIdsAlign();
        if (guardConfigSave(&config) != 0) {
            return CMD_PROCESSING_ERROR;
        }
        pduEventLog(LOG_INFO, "User \"%s\" changed alarm time", shellUser());
        return CMD_OK;
    }
    if (std::strcmp(word, "clear") == 0) {
        if (!userAllowed(USER_ACTION_ALARM)) {
            return CMD_NO_PERMISSION;
        }
        if (pduGuardBegin() != 0) {
            return CMD_PROCESSING_ERROR;
        }
        // The guard service is asked to quit the alarm, with the text "command line" passed along.
        const int rc = pduGuardAlarmQuit("command line");
        pduGuardEnd();
        if (rc != 0) {
            return CMD_PROCESSING_ERROR;
        }
        pduEventLog(LOG_INFO, "User \"%s\" acknowledged the alarm", shellUser());
        return CMD_OK;
    }
    if (std::strcmp(word, "test") == 0) {
        // The alarm test needs the factory right, not the alarm right.
        if (!userAllowed(USER_ACTION_FACTORY)) {
            return CMD_NO_PERMISSION;
        }
        return alarmTestCommand(word);
    }
    return CMD_UNKNOWN_ARG;
}
