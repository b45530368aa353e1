#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace displayd {

uint64_t SystemPlatform::monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void SystemPlatform::sleepMs(uint32_t ms)
{
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// The driver's attribute takes the number as a line; written directly, as
// the shell's echo would, without starting one.
void SystemPlatform::backlightWrite(int value)
{
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%d\n", value);
    const int fd = open(kBacklightPath, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    [[maybe_unused]] ssize_t w = write(fd, text, size_t(n));
    close(fd);
}

}  // namespace displayd
