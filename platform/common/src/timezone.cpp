/*
 * Stores a whole-hour offset from UTC in a small text file and reads it back to print the local
 * time. The file uses the POSIX TZ sign, so it is the reverse of the printed one: an offset of +3
 * hours is stored as "UTC-3", and pduGetTime prints "UTC+3". tzTextOf and tzHoursOf convert
 * between the number and that text, while tzSet and tzGet write and read the file. A missing file
 * means UTC.
 */
#include "pdu/timezone.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pdu/files.h"

void tzTextOf(int8_t hours, char* text, size_t size)
{
    if (text == nullptr || size == 0) return;
    if (hours == 0) {
        std::snprintf(text, size, "UTC");
    } else {
        // The sign is flipped here: hours 5 gives "UTC-5", and hours -2 gives "UTC+2".
        std::snprintf(text, size, "UTC%c%u", hours > 0 ? '-' : '+', (unsigned)std::abs(hours));
    }
}

int8_t tzHoursOf(const char* text)
{
    if (text == nullptr || std::strncmp(text, "UTC", 3) != 0 || text[3] == '\0') return 0;
    // Digits are read after the sign at text[3], and the value is clamped to 0..12. "UTC+7" gives
    // -7, and "UTC-7" gives 7.
    long value = std::strtol(text + 4, nullptr, 10);
    if (value < 0) value = 0;
    if (value > 12) value = 12;
    return static_cast<int8_t>(text[3] == '+' ? -value : value);
}

int tzSet(int8_t hours)
{
    if (hours < -12 || hours > 12) return PDU_FILE_BAD_ARGUMENT;
    // Eight bytes fit the longest text, "UTC+12", with its terminating zero.
    char text[8];
    tzTextOf(hours, text, sizeof text);
    return pduFileReplaceLocked(PDU_TIMEZONE_PATH, text, std::strlen(text)) == 0 ? 0 : PDU_FILE_IO_ERROR;
}

int tzGet(int8_t* hours)
{
    if (hours == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    char text[12] = {};
    FILE* f = std::fopen(PDU_TIMEZONE_PATH, "r");
    if (f == nullptr && errno == ENOENT) {
        *hours = 0;  // never set: UTC
        return PDU_FILE_DEFAULTS;
    }
    if (f == nullptr) return PDU_FILE_IO_ERROR;
    // At most 11 bytes are read into a 12-byte buffer, which leaves room for the terminating zero.
    const size_t n = std::fread(text, 1, 11, f);
    std::fclose(f);
    text[n] = '\0';
    *hours = tzHoursOf(text);
    return 0;
}

int pduGetTime(char* text, size_t size, int lineEnd)
{
    if (text == nullptr || size == 0) return PDU_FILE_MISSING_ARGUMENT;
    int8_t hours = 0;
    // Any tzGet result that pduFileLoaded does not accept leaves the time in UTC.
    if (!pduFileLoaded(tzGet(&hours))) hours = 0;
    // The offset is added to the clock and the result formatted with gmtime_r, so the process's
    // own TZ setting plays no part. With hours 2 the time is UTC plus 7200 s.
    const time_t now = std::time(nullptr) + time_t(hours) * 3600;
    struct tm tm {};
    if (gmtime_r(&now, &tm) == nullptr) return PDU_FILE_FAILURE;
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    const int n = hours == 0 ? std::snprintf(text, size, "%s UTC%s", stamp, lineEnd ? "\n" : "")
                             : std::snprintf(text, size, "%s UTC%+d%s", stamp, int(hours), lineEnd ? "\n" : "");
    // Output that does not fit in size is reported as PDU_FILE_NO_MEMORY, even though the buffer
    // holds the truncated text.
    return n < 0 || size_t(n) >= size ? PDU_FILE_NO_MEMORY : 0;
}
