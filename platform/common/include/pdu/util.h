// Small helpers shared by the services.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

// Sleeps until stamp + periodUs on the monotonic clock and advances the stamp
// by one period. When the pass overran by more than a period the stamp is
// moved to now, so a slow pass never causes a burst of short ones.
void pduServiceDynamicSleep(struct timespec* stamp, uint32_t periodUs);

// 1 when b is newer than a, -1 when older, 0 when equal ("3.6.0" style,
// missing parts count as 0).
int versionsCompare(const char* a, const char* b);

// Copies text into a fixed field of size bytes, cut to size - 1 at a
// character boundary (pdu/labels.h), terminated.
void pduCopyField(char* field, unsigned size, const char* text);
template <unsigned N>
inline void pduCopyField(char (&field)[N], const char* text)
{
    pduCopyField(field, N, text);
}

// Formats as vsnprintf does into a fixed field of size bytes: the text cut
// to size - 1 at a character boundary, terminated.
void pduFormatField(char* field, unsigned size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
// The same with the arguments themselves.
void pduPrintField(char* field, unsigned size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// 1 when text is a decimal number from min to max (stored in *result), else 0.
int parseUnsignedNumber(const char* text, uint32_t min, uint32_t max, uint32_t* result);

// Standard Base64 (RFC 4648, with padding, no line breaks). Both return a
// buffer allocated with malloc (the caller frees it; zero-terminated) and its
// length in outLength, or null. decode refuses characters outside the
// alphabet, bad padding and lengths that are not a multiple of 4.
char* base64_encode(const unsigned char* data, size_t length, size_t* outLength);
unsigned char* base64_decode(const char* text, size_t length, size_t* outLength);
