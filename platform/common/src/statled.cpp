// Status-LED client (pdu/statled.h).

#include "pdu/statled.h"

#include "pdu/ipc.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace {

std::mutex g_lock;
int g_socket = -1;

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
    // Only to the service's own socket, never to one another account put at its name.
    const ssize_t sent = pdu::dgramSendTo(g_socket, PDU_STATLED_SOCKET_PATH, &request, sizeof request);
    return sent == static_cast<ssize_t>(sizeof request) ? 0 : -1;
}
