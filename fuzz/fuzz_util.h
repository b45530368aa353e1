// Small helpers shared by the harnesses: a check that stops the run with a
// message (libFuzzer keeps the input as a crash), files, quiet syslog.
#pragma once

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

[[noreturn]] inline void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::fputs("FUZZ CHECK FAILED: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

#define FUZZ_CHECK(cond, ...)                                                                                          \
    do {                                                                                                               \
        if (!(cond)) fuzz::fail(__VA_ARGS__);                                                                          \
    } while (0)

// Millions of inputs a run: the services' log lines would only fill the
// sandbox's log.
inline void quietSyslog() { setlogmask(LOG_MASK(LOG_EMERG)); }

// Replaces path's content with the bytes, as an outside writer would.
inline bool writeFile(const char* path, const void* data, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) {
            close(fd);
            return false;
        }
        p += n;
        size -= (size_t)n;
    }
    return close(fd) == 0;
}

// The whole file; empty when it cannot be read.
inline std::string readFile(const char* path)
{
    std::string text;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)n);
    close(fd);
    return text;
}

}  // namespace fuzz
