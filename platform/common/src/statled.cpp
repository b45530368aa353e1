// Status-LED client (pdu/statled.h).

#include "pdu/statled.h"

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
    g_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, PDU_STATLED_SOCKET_PATH, sizeof address.sun_path - 1);
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_socket < 0) {
        return -1;
    }
    const ssize_t sent = sendto(g_socket, &request, sizeof request, MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return sent == static_cast<ssize_t>(sizeof request) ? 0 : -1;
}
