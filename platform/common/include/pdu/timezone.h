// The controller's time zone: a whole-hour offset from UTC kept as a POSIX TZ
// text in "/home/system/settings/TZ" (no line end): "UTC" for 0, else "UTC"
// with the sign inverted as POSIX wants ("UTC-3" is three hours east of UTC).
#pragma once

#include <cstddef>
#include <cstdint>

#define PDU_TIMEZONE_PATH "/home/system/settings/TZ"

// The file's text for an offset of -12..12 hours ("UTC", "UTC-3").
void tzTextOf(int8_t hours, char* text, size_t size);
// The offset a zone text stands for, as tzGet reads the file: 0 for a text
// that is no "UTC..." zone, hours capped at 12.
int8_t tzHoursOf(const char* text);
// Writes the file for an offset of -12..12 hours; 0, or -125 when it could
// not be written (-122 for an offset out of range).
int tzSet(int8_t hours);
// 0 with the offset (hours capped at 12); PDU_FILE_DEFAULTS with 0 (UTC) when
// no zone was ever set; -125 when the file is unreadable; -123 without a
// place for the result.
int tzGet(int8_t* hours);

// The controller's current time in its zone (the system clock plus the
// stored offset; UTC without one) as "YYYY-MM-DD hh:mm:ss UTC+h", with a line
// end when lineEnd is nonzero. 0; -123 without a buffer; -124 when it does not fit; -126 a clock out of range.
int pduGetTime(char* text, size_t size, int lineEnd);
