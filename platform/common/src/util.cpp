#include "pdu/util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t kNsPerSec = 1000000000;

int64_t toNs(const timespec& t)
{
    return static_cast<int64_t>(t.tv_sec) * kNsPerSec + t.tv_nsec;
}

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
    if (!text) {
        field[0] = '\0';
        return;
    }
    const size_t len = strnlen(text, size - 1);
    std::memcpy(field, text, len);
    field[len] = '\0';
}

int parseUnsignedNumber(const char* text, uint32_t min, uint32_t max, uint32_t* result)
{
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
