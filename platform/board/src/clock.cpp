// The clock chip and the system clock, kept by the board's I/O controller
// (rtc.time, rtc.correction, sysclock.time).
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "internal.h"

namespace board {

namespace {

// Maps the controller's answer to the chip's result and errno.
int rtcResult(int r, const std::string& text)
{
    // A result of 1 is an "ok" reply. Below 0, the controller could not be reached (ENODEV). An
    // "err" reply of "absent" maps to ENOENT with BOARD_RTC_ERR_OPEN, and any other error text
    // maps to EIO with BOARD_RTC_ERR_IO.
    if (r == 1) return 0;
    if (r < 0) {
        errno = ENODEV;
        return BOARD_RTC_ERR_OPEN;
    }
    if (text == "absent") {
        errno = ENOENT;
        return BOARD_RTC_ERR_OPEN;
    }
    errno = EIO;
    return BOARD_RTC_ERR_IO;
}

// This is the Gregorian rule: 2024 and 2000 are leap years, while 1900 and 2023 are not.
bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// What the kernel's RTC layer accepts for a set.
bool validChipTime(const struct tm& t)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // tm_year counts from 1900, so a value below 70 is before 1970; a leap second (tm_sec 60) is
    // refused, and 29 February passes only in leap years.
    if (t.tm_year < 70 || t.tm_mon < 0 || t.tm_mon > 11) return false;
    int days = kDays[t.tm_mon] + (t.tm_mon == 1 && isLeap(t.tm_year + 1900) ? 1 : 0);
    return t.tm_mday >= 1 && t.tm_mday <= days && t.tm_hour >= 0 && t.tm_hour <= 23 && t.tm_min >= 0 &&
        t.tm_min <= 59 && t.tm_sec >= 0 && t.tm_sec <= 59;
}

bool parseInteger(const std::string& text, long long& value)
{
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    // After any leading blanks and sign, the whole text must be digits: "" and "12 " fail, as does
    // a value out of long long range, which sets ERANGE.
    return errno == 0 && end != text.c_str() && *end == '\0';
}

}  // namespace

}  // namespace board

using namespace board;

extern "C" {

int boardRtcReadSeconds(int64_t* seconds)
{
    std::string text;
    int r = storeRequest("board get rtc.time", text);
    if (r != 1) return rtcResult(r, text);
    long long v = 0;
    if (!parseInteger(text, v)) {
        errno = EIO;
        return BOARD_RTC_ERR_IO;
    }
    // A null seconds pointer still runs the read, so a caller can check the chip without keeping
    // the value.
    if (seconds) *seconds = v;
    return 0;
}

int boardRtcRead(struct tm* time)
{
    int64_t seconds = 0;
    int r = boardRtcReadSeconds(&seconds);
    if (r != 0) return r;
    time_t t = time_t(seconds);
    struct tm tm {};
    // The seconds are broken down as UTC, matching the timegm used for writes.
    if (!gmtime_r(&t, &tm)) {
        errno = EIO;
        return BOARD_RTC_ERR_IO;
    }
    if (time) *time = tm;
    return 0;
}

int boardRtcWrite(const struct tm* time)
{
    if (!time || !validChipTime(*time)) {
        errno = EINVAL;
        return BOARD_RTC_ERR_IO;
    }
    // timegm takes a non-const pointer and may normalise the struct, so it works on a copy.
    struct tm copy = *time;
    return boardRtcWriteSeconds(int64_t(timegm(&copy)));
}

int boardRtcWriteSeconds(int64_t seconds)
{
    if (seconds < 0) {
        errno = EINVAL;
        return BOARD_RTC_ERR_IO;
    }
    std::string text;
    return rtcResult(storeRequest("board set rtc.time " + std::to_string(seconds), text), text);
}

int boardRtcCorrectionRead(int32_t* value)
{
    std::string text;
    int r = storeRequest("board get rtc.correction", text);
    if (r != 1) return rtcResult(r, text);
    long long v = 0;
    // The range check comes before the narrowing cast, so a value outside int32_t is an I/O error
    // rather than a wrapped number.
    if (!parseInteger(text, v) || v < INT32_MIN || v > INT32_MAX) {
        errno = EIO;
        return BOARD_RTC_ERR_IO;
    }
    if (value) *value = int32_t(v);
    return 0;
}

int boardRtcCorrectionWrite(int32_t value)
{
    std::string text;
    return rtcResult(storeRequest("board set rtc.correction " + std::to_string(value), text), text);
}

int boardSystemClockSet(int64_t seconds)
{
    if (seconds < 0) {
        errno = EINVAL;
        return -1;
    }
    std::string text;
    int r = storeRequest("board set sysclock.time " + std::to_string(seconds), text);
    if (r == 1) return 0;
    // An unreachable controller gives ENODEV, and any "err" reply gives EPERM.
    errno = r < 0 ? ENODEV : EPERM;
    return -1;
}

}  // extern "C"
