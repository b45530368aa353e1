// Access-log and scripts-log lines under a tag of the caller's choice: the datagram glibc's
// syslog would send, but with its own tag, so a process logging to the main
// log can put a line into the access log without reopening its own log.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "pdu/log.h"
#include "pdu/scripts.h"

namespace {

std::mutex gMutex;
int gSocket = -1;

void facilityLog(int facility, int priority, const char* tag, const char* format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);

    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%h %e %T", &local);
    char line[1200];
    int n = std::snprintf(line, sizeof line, "<%d>%s %s[%d]: %s", facility | (priority & LOG_PRIMASK), stamp,
                          tag ? tag : "", (int)getpid(), text);
    if (n < 0) return;
    size_t length = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    std::lock_guard lock(gMutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (gSocket < 0) {
            gSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (gSocket < 0) return;
            if (connect(gSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                close(gSocket);
                gSocket = -1;
                return;
            }
        }
        if (send(gSocket, line, length, MSG_NOSIGNAL) >= 0) return;
        // The log daemon was restarted: connect again once.
        close(gSocket);
        gSocket = -1;
    }
}

}  // namespace

void acs_log(int priority, const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    facilityLog(kLogAccess, priority, tag, format, args);
    va_end(args);
}

void script_log(int priority, const char* source, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    facilityLog(kLogScripts, priority, source, format, args);
    va_end(args);
}
