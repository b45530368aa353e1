/*
 * Shared helpers: a monotonic-clock pacer for fixed-period loops, a numeric comparison of dotted
 * versions, copying and formatting into fixed-size char fields cut at a whole UTF-8 character, a
 * strict unsigned decimal parse, and base64 both ways into malloc'd buffers the caller frees.
 * pduPrintField and pduFormatField render the full text and leave the cut to pduCopyField.
 */
#include "pdu/util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "pdu/labels.h"

namespace {

constexpr int64_t kNsPerSec = 1000000000;

int64_t toNs(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * kNsPerSec + t.tv_nsec; }

timespec fromNs(int64_t ns)
{
    timespec t;
    t.tv_sec = static_cast<time_t>(ns / kNsPerSec);
    t.tv_nsec = static_cast<long>(ns % kNsPerSec);
    return t;
}

}  // namespace

void pduServiceDynamicSleep(struct timespec* stamp, uint32_t periodUs)
{
    if (!stamp) {
        return;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // A cleared stamp starts the cycle now.
    if (stamp->tv_sec == 0 && stamp->tv_nsec == 0) {
        *stamp = now;
    }
    const int64_t period = static_cast<int64_t>(periodUs) * 1000;
    const int64_t next = toNs(*stamp) + period;
    const int64_t nowNs = toNs(now);
    // stamp holds the last deadline, the next one a period later. More than a full period behind,
    // the cycle restarts from now with no sleep rather than catching up. Example, period 100 ms,
    // stamp 1.0 s: at 1.25 s the lag past 1.1 s is 150 ms, so stamp becomes 1.25 s; at 1.15 s
    // stamp becomes 1.1 s and the call returns at once.
    if (nowNs - next > period) {
        *stamp = now;
        return;
    }
    *stamp = fromNs(next);
    if (next <= nowNs) {
        return;
    }
    // A signal ends the sleep early so that a stop is seen at once.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, stamp, nullptr);
}

int versionsCompare(const char* a, const char* b)
{
    const char* pa = a ? a : "";
    const char* pb = b ? b : "";
    // Parts compare as numbers, so 1.10 is above 1.9, and a missing part reads 0, so "1.2" equals
    // "1.2.0"; 1 means b is higher, -1 means a is.
    while (*pa || *pb) {
        char* ea = nullptr;
        char* eb = nullptr;
        const unsigned long va = std::strtoul(pa, &ea, 10);
        const unsigned long vb = std::strtoul(pb, &eb, 10);
        if (va != vb) {
            return vb > va ? 1 : -1;
        }
        // Skip to the next dotted part; anything else ends the version.
        pa = (*ea == '.') ? ea + 1 : "";
        pb = (*eb == '.') ? eb + 1 : "";
    }
    return 0;
}

void pduCopyField(char* field, unsigned size, const char* text)
{
    if (!field || size == 0) {
        return;
    }
    // A null text gives an empty field; strnlen reads no more than size bytes of text.
    if (!text) {
        field[0] = '\0';
        return;
    }
    // A name cut to its field keeps its last character whole.
    const size_t len = pduUtf8Cut(std::string_view(text, strnlen(text, size)), size - 1);
    std::memcpy(field, text, len);
    field[len] = '\0';
}

void pduFormatField(char* field, unsigned size, const char* format, va_list args)
{
    if (size == 0) return;
    // args can be walked only once, so the copy renders the text after the first pass has measured
    // it.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    pduCopyField(field, size, text.c_str());
}

void pduPrintField(char* field, unsigned size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    pduFormatField(field, size, format, args);
    va_end(args);
}

int parseUnsignedNumber(const char* text, uint32_t min, uint32_t max, uint32_t* result)
{
    // A leading digit is required, refusing a sign, spaces and empty text; trailing spaces, CR and
    // LF pass, and errno catches overflow. Example: "42\n" in 1..100 stores 42 and gives 1; "0x10"
    // gives 0.
    if (!text || *text < '0' || *text > '9' || !result) {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    while (*end == '\n' || *end == '\r' || *end == ' ') {
        ++end;
    }
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        return 0;
    }
    *result = static_cast<uint32_t>(v);
    return 1;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

char* base64_encode(const unsigned char* data, size_t length, size_t* outLength)
{
    // The bound keeps four chars per three bytes, rounded up, plus the terminator within size_t.
    // Example: 5 bytes give 8 chars ending in one '='.
    if ((!data && length) || length > (SIZE_MAX / 4) * 3 - 3) {
        return nullptr;
    }
    const size_t n = (length + 2) / 3 * 4;
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (!out) {
        return nullptr;
    }
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        const uint32_t a = data[i];
        const uint32_t b = i + 1 < length ? data[i + 1] : 0;
        const uint32_t c = i + 2 < length ? data[i + 2] : 0;
        const uint32_t v = (a << 16) | (b << 8) | c;
        out[o++] = kBase64Alphabet[(v >> 18) & 63];
        out[o++] = kBase64Alphabet[(v >> 12) & 63];
        out[o++] = i + 1 < length ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < length ? kBase64Alphabet[v & 63] : '=';
    }
    out[o] = '\0';
    if (outLength) {
        *outLength = o;
    }
    return out;
}

unsigned char* base64_decode(const char* text, size_t length, size_t* outLength)
{
    if (!text || length % 4 != 0) {
        return nullptr;
    }
    unsigned char* out = static_cast<unsigned char*>(std::malloc(length / 4 * 3 + 1));
    if (!out) {
        return nullptr;
    }
    size_t o = 0;
    for (size_t i = 0; i < length; i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            // '=' counts only in the last group's third and fourth places, and after one every
            // later character must be '='; a group ending "==" yields one byte.
            if (c == '=' && i + 4 == length && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad > 0 || (v[k] = base64Value(c)) < 0) {
                std::free(out);
                return nullptr;
            }
        }
        const uint32_t w = (uint32_t)v[0] << 18 | (uint32_t)v[1] << 12 | (uint32_t)v[2] << 6 | (uint32_t)v[3];
        out[o++] = static_cast<unsigned char>(w >> 16);
        if (pad < 2) out[o++] = static_cast<unsigned char>(w >> 8);
        if (pad < 1) out[o++] = static_cast<unsigned char>(w);
    }
    out[o] = 0;
    if (outLength) {
        *outLength = o;
    }
    return out;
}
