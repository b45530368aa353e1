// Edge waits on GPIO input lines. On the board a waiter polls the line's sysfs
// value file for POLLPRI; here the controller counts the edges of a line
// (gpio.<line>.edges) and answers a wait once the count moves. Each handle
// keeps a connection of its own, so a waiting thread never holds up the
// process's other board calls.
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

namespace board {

namespace {

// A reply may come this long after the wait's own time-out.
constexpr int kEdgeReplySlackMs = 2000;
constexpr int kEdgeMaxWaitMs = 600000;

struct EdgeHandle {
    int fd = -1;
    std::string key;
    std::string seen;  // the edge count last seen, "-" for none
};

std::mutex gMutex;
std::vector<EdgeHandle*> gHandles;  // index = handle

EdgeHandle* handleOf(int handle)
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (handle < 0 || size_t(handle) >= gHandles.size()) return nullptr;
    return gHandles[size_t(handle)];
}

}  // namespace

}  // namespace board

using namespace board;

extern "C" {

int gpioLineEdgeOpen(int line)
{
    if (line < 0) return -1;
    auto* h = new EdgeHandle;
    h->key = "gpio." + std::to_string(line) + ".edges";
    h->fd = controllerConnect();
    if (h->fd < 0) {
        delete h;
        return -1;
    }
    // Edges before the open do not count, as a first read of the value file clears them.
    auto reply = controllerExchange(h->fd, "board get " + h->key, kControllerReplyMs, nullptr);
    if (!reply) {
        ::close(h->fd);
        delete h;
        return -1;
    }
    h->seen = reply->rfind("ok ", 0) == 0 ? reply->substr(3) : "-";
    std::lock_guard<std::mutex> lock(gMutex);
    for (size_t i = 0; i < gHandles.size(); ++i) {
        if (gHandles[i] == nullptr) {
            gHandles[i] = h;
            return int(i);
        }
    }
    gHandles.push_back(h);
    return int(gHandles.size() - 1);
}

int gpioLineEdgeWait(int handle, int timeoutMs)
{
    EdgeHandle* h = handleOf(handle);
    if (h == nullptr) return -1;
    if (timeoutMs < 0 || timeoutMs > kEdgeMaxWaitMs) timeoutMs = kEdgeMaxWaitMs;
    // A connection the controller dropped is made again at the next wait,
    // counting from the edges it has then (a controller started again counts anew).
    if (h->fd < 0) {
        if ((h->fd = controllerConnect()) < 0) return -1;
        auto now = controllerExchange(h->fd, "board get " + h->key, kControllerReplyMs, nullptr);
        if (!now) {
            ::close(h->fd);
            h->fd = -1;
            return -1;
        }
        h->seen = now->rfind("ok ", 0) == 0 ? now->substr(3) : "-";
    }
    auto reply = controllerExchange(h->fd, "board wait " + h->key + " " + h->seen + " " + std::to_string(timeoutMs),
                                    timeoutMs + kEdgeReplySlackMs, nullptr);
    if (!reply) {
        ::close(h->fd);
        h->fd = -1;
        return -1;
    }
    if (reply->rfind("ok ", 0) != 0) return -1;
    std::string count = reply->substr(3);
    if (count == h->seen) return 0;
    h->seen = count;
    return 1;
}

void gpioLineEdgeClose(int handle)
{
    EdgeHandle* h = nullptr;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (handle < 0 || size_t(handle) >= gHandles.size()) return;
        h = gHandles[size_t(handle)];
        gHandles[size_t(handle)] = nullptr;
    }
    if (h == nullptr) return;
    if (h->fd >= 0) ::close(h->fd);
    delete h;
}

}  // extern "C"
