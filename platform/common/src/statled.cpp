// Status-LED client (pdu/statled.h).

#include "pdu/statled.h"

#include "pdu/ipc.h"
#include "pdu/ratelog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex g_lock;
int g_socket = -1;

// A notice that does not get through is told, a line per kind of failure
// and interval: a service that does not read must not fill the log.
constexpr int kLostNoticeLogIntervalS = 60;

pdu::RateLimitedLog& lostNotices()
{
    static pdu::RateLimitedLog log(LOG_WARNING, std::chrono::seconds(kLostNoticeLogIntervalS));
    return log;
}

}  // namespace

int statledApiBegin()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_socket >= 0) {
        return 0;
    }
    // Never waits on a full queue of the service's.
    g_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return g_socket >= 0 ? 0 : -1;
}

void statledApiEnd()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_socket >= 0) {
        close(g_socket);
        g_socket = -1;
    }
}

int statledServUserSet(uint8_t lanIdx, uint8_t action, const char* user)
{
    if (lanIdx > 1 || !user) {
        return -1;
    }
    StatLedRequest request{};
    request.lanIdx = lanIdx;
    request.on = action;
    std::strncpy(request.user, user, sizeof request.user - 1);
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_socket < 0) {
        return -1;
    }
    // Only to the service's own socket, never to one another account put at
    // its name; as root through the service's twin, which no other account's
    // datagrams can fill.
    const ssize_t sent = pdu::dgramSendToService(g_socket, PDU_STATLED_SOCKET_PATH, &request, sizeof request);
    if (sent == static_cast<ssize_t>(sizeof request)) {
        return 0;
    }
    const int error = sent < 0 ? errno : EMSGSIZE;
    lostNotices().note(static_cast<uint32_t>(error),
                       std::string("Can't send LED request to ") + PDU_STATLED_SOCKET_PATH + ": " +
                           std::strerror(error));
    errno = error;
    return -1;
}
