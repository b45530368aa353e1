// time: the device time, setting both clocks by hand, the time zone, the
// NTP settings and the clock chip.

#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "board.h"
#include "cmd_handlers.h"
#include "pdu/files.h"
#include "pdu/lan.h"
#include "pdu/log.h"
#include "pdu/ntp.h"
#include "pdu/rights.h"
#include "pdu/timezone.h"
#include "selfcheck/clocktests.h"

namespace {

// Longest NTP server name accepted; the view's buffer adds this to its fixed text.
constexpr size_t kNtpAddressMax = 64;

// Loaded, or the file is missing and the defaults stand for it.
bool ntpLoad(NtpConfig* config) { return pduFileLoaded(ntpConfigLoad(config)); }

// Brings a value inside [min, max]: 13 with 1..12 gives 12, and -5 with 0..23 gives 0.
int clamp(int value, int min, int max) { return value < min ? min : value > max ? max : value; }

// A whole decimal number and nothing else.
bool readInt(const char* text, int* value)
{
    long v = 0;
    // The wide range only refuses absurd numbers; the time fields are clamped afterwards.
    if (!parseNumberDec(text, -999999, 999999, &v)) {
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// "yyyy/mm/dd": three numbers, each field a whole number.
bool readDate(const char* text, int* year, int* month, int* day)
{
    char y[32] = {}, m[32] = {}, d[32] = {};
    // sscanf splits at the slashes, so 2024/5/7 gives 2024, 5 and 7; each part must then be a
    // whole number, so 2024/May/7 is refused.
    if (std::sscanf(text, "%31[^/]/%31[^/]/%31s", y, m, d) != 3) {
        return false;
    }
    return readInt(y, year) && readInt(m, month) && readInt(d, day);
}

// "hh:mm".
bool readClock(const char* text, int* hour, int* minute)
{
    char h[32] = {}, m[32] = {};
    // 14:30 splits into 14 and 30, and each part must then be a whole number.
    if (std::sscanf(text, "%31[^:]:%31s", h, m) != 2) {
        return false;
    }
    return readInt(h, hour) && readInt(m, minute);
}

int timeSet(char** out)
{
    if (!userAllowed(USER_ACTION_TIME)) {
        return CMD_NO_PERMISSION;
    }
    char date[32] = {};
    char clock[32] = {};
    argNext(date, 31);
    argNext(clock, 31);
    // Both the date word and the time word are required.
    if (!date[0] || !clock[0]) {
        return CMD_BAD_VALUE;
    }
    NtpConfig ntp{};
    // Manual setting is refused only when the NTP file loaded and has NTP on; a file that does not
    // load allows it.
    if (pduFileLoaded(ntpConfigLoad(&ntp)) && ntp.enable) {
        *out = outputText("NTP is enabled: manual time setting is disabled\n");
        return CMD_PROCESSING_ERROR;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    // Words that are not numbers are refused rather than guessed.
    if (!readDate(date, &year, &month, &day) || !readClock(clock, &hour, &minute)) {
        return CMD_BAD_VALUE;
    }
    struct tm tm {};
    // Out-of-range fields are moved to the nearest limit rather than refused: month 14 becomes
    // December and hour 25 becomes 23.
    tm.tm_year = clamp(year, 2000, 9999) - 1900;
    tm.tm_mon = clamp(month, 1, 12) - 1;
    tm.tm_mday = clamp(day, 1, 31);
    tm.tm_hour = clamp(hour, 0, 23);
    tm.tm_min = clamp(minute, 0, 59);
    // A tm_isdst of -1 lets mktime decide daylight saving. Days past a month's end are normalised
    // by mktime, so 2023/2/31 becomes 3 March.
    tm.tm_isdst = -1;
    const time_t seconds = std::mktime(&tm);
    if (seconds == static_cast<time_t>(-1)) {
        return CMD_BAD_VALUE;
    }
    // A failed system clock does not stop the chip's update, and is still a
    // failure: each failure is told, and the result says it.
    int result = CMD_OK;
    if (boardSystemClockSet(static_cast<int64_t>(seconds)) != 0) {
        consolePrintf("Unable to set time\n");
        result = CMD_PROCESSING_ERROR;
    }
    // The clock chip is given the tm as mktime normalised it, which is the same moment the system
    // clock was given.
    if (boardRtcWrite(&tm) != 0) {
        consolePrintf("Unable to update RTC\n");
        result = CMD_PROCESSING_ERROR;
    }
    return result;
}

// With no argument, the stored offset is shown; a value sets it after the time right is checked,
// in whole hours from -12 to 12.
int timeZone(char** out)
{
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        int8_t hours = 0;
        if (!pduFileLoaded(tzGet(&hours))) {
            return CMD_PROCESSING_ERROR;
        }
        OutputBuffer ob;
        *out = outputBufferAlloc(&ob, 77);
        if (!*out) {
            return CMD_PROCESSING_ERROR;
        }
        outputBufferPrintf(&ob, "Timezone: %d\n", hours);
        return CMD_OK;
    }
    if (!userAllowed(USER_ACTION_TIME)) {
        return CMD_NO_PERMISSION;
    }
    long hours = 0;
    if (!parseNumberDec(word, -12, 12, &hours)) {
        return CMD_BAD_VALUE;
    }
    return tzSet(static_cast<int8_t>(hours)) == 0 ? CMD_OK : CMD_PROCESSING_ERROR;
}

int timeNtp(char** out)
{
    NtpConfig config{};
    // An NTP file that does not load refuses even the view, with CMD_INTERNAL_ERROR.
    if (!ntpLoad(&config)) {
        return CMD_INTERNAL_ERROR;
    }
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        OutputBuffer ob;
        *out = outputBufferAlloc(&ob, 77 + kNtpAddressMax);
        if (!*out) {
            return CMD_PROCESSING_ERROR;
        }
        outputBufferPrintf(&ob, "Server:   %s\nEnable:   %s\n", config.address, config.enable ? "on" : "off");
        return CMD_OK;
    }
    if (!userAllowed(USER_ACTION_TIME)) {
        return CMD_NO_PERMISSION;
    }
    // A change goes onto the file as it is under its change lock.
    SettingsChangeLock lock(PDU_NTP_SETTINGS_PATH);
    // The file is read again under the lock so the change lands on what other writers stored.
    if (!lock.held() || !pduFileLoaded(ntpConfigLoad(&config))) {
        return CMD_PROCESSING_ERROR;
    }
    NtpConfig changed = config;
    if (std::strcmp(word, "server") == 0) {
        char value[128] = {};
        argNext(value, 127);
        // A server name longer than kNtpAddressMax, or one that fails networkHostVerify, is
        // refused.
        if (!value[0] || std::strlen(value) > kNtpAddressMax || !networkHostVerify(value)) {
            return CMD_BAD_VALUE;
        }
        // Zeroing first leaves zeros after the copied name, since memcpy copies no terminator.
        std::memset(changed.address, 0, sizeof changed.address);
        std::memcpy(changed.address, value, std::strlen(value));
    } else if (std::strcmp(word, "on") == 0 || std::strcmp(word, "off") == 0) {
        changed.enable = word[1] == 'n';
    } else {
        return CMD_UNKNOWN_ARG;
    }
    // An unchanged address and state writes nothing and returns CMD_OK.
    if (std::strcmp(changed.address, config.address) == 0 && changed.enable == config.enable) {
        return CMD_OK;
    }
    shellIdsAlign();
    // The log entries follow only a saved file; a failure to apply after that still leaves the new
    // settings saved.
    if (ntpConfigSave(&changed) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "User \"%s\" changed ntp settings", shellUser());
    ntpConfigLog(&changed);
    lock.release();  // applying waits on the time server
    return ntpConfigApply(&changed) == 0 ? CMD_OK : CMD_PROCESSING_ERROR;
}

int timeRtc(char** out)
{
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        OutputBuffer ob;
        *out = outputBufferAlloc(&ob, 255);
        if (!*out) {
            return CMD_PROCESSING_ERROR;
        }
        struct tm tm {};
        const int rc = boardRtcRead(&tm);
        // A failure to open the device and a failure to read it get separate messages; both return
        // CMD_INTERNAL_ERROR.
        if (rc == BOARD_RTC_ERR_OPEN) {
            outputBufferPrintf(&ob, "Error opening RTC /dev file (/dev/rtc0): %s\n", std::strerror(errno));
            return CMD_INTERNAL_ERROR;
        }
        if (rc != 0) {
            outputBufferPrintf(&ob, "Error reading RTC time: %s\n", std::strerror(errno));
            return CMD_INTERNAL_ERROR;
        }
        // tm counts years from 1900 and months from 0, so 124 and 4 print as 2024-05.
        outputBufferPrintf(&ob, "RTC time: %4d-%02d-%02d %02d:%02d:%02d\n", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        return CMD_OK;
    }
    if (!userAllowed(USER_ACTION_TIME)) {
        return CMD_NO_PERMISSION;
    }
    char what[128] = {};
    // Only the exact words test start run the clock self-test; anything else gives
    // CMD_UNKNOWN_ARG.
    if (std::strcmp(word, "test") != 0 || std::strcmp(argNext(what, 127), "start") != 0) {
        return CMD_UNKNOWN_ARG;
    }
    return selftestAutonomusRTC_start(3, 0, nullptr) == 0 ? CMD_OK : CMD_PROCESSING_ERROR;
}

}  // namespace

int timeCommand(char** out)
{
    shellIdsAlign();
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        OutputBuffer ob;
        *out = outputBufferAlloc(&ob, 128);
        if (!*out) {
            return CMD_PROCESSING_ERROR;
        }
        // The time text is written straight into the buffer allocated above, within its 128 bytes.
        if (pduGetTime(ob.cursor, 128, 1) != 0) {
            return CMD_PROCESSING_ERROR;
        }
        return CMD_OK;
    }
    // Each remaining word goes to its own handler, which reads the rest of the arguments.
    if (std::strcmp(word, "set") == 0) {
        return timeSet(out);
    }
    if (std::strcmp(word, "zone") == 0) {
        return timeZone(out);
    }
    if (std::strcmp(word, "ntp") == 0) {
        return timeNtp(out);
    }
    if (std::strcmp(word, "rtc") == 0) {
        return timeRtc(out);
    }
    return CMD_UNKNOWN_ARG;
}
