// Web stream sockets: one Unix stream listener per port at its name in /tmp,
// and its twin of root's alone (pdu/ipc.h unixTwinListen), which the web
// back end connects to, so that another account that keeps /tmp full never
// keeps the pictures from it; the newest frame of a started camera goes to
// all of its clients, of either, as a 4-byte big-endian length followed by
// the frame.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pdu/ipc.h"
#include "timing.h"
#include "usbcam.h"

namespace usbcam {

namespace {

// Only the web back end reads the pictures: the sockets belong to root and
// to the web back end's group when the system has it.
constexpr const char* kStreamGroup = "www-data";
constexpr mode_t kStreamModeGroup = 0660;
constexpr mode_t kStreamModeOwner = 0600;

uint8_t* gWebBuffer[kPorts] = {};
uint32_t gLastSeen[kPorts] = {};
// An H.264 camera's pictures decode only from a key picture on, in an
// unbroken run: a client starts at one (its first frame stands on its own),
// and after a frame its port passed over every client waits for the next.
bool gClientStarted[kPorts][kStreamClients] = {};
uint32_t gH264Sent[kPorts] = {};  // store number of the last H.264 frame sent (0: none)
FrameWatch gPictures[kPorts];     // each port's camera's last picture while clients wait for it

std::string socketPath(int port)
{
    char path[64];
    std::snprintf(path, sizeof path, PDU_USB_CAM_STREAM_SOCKET_FMT, port);
    return path;
}

void restrictAccess(const std::string& path)
{
    if (pdu::unixSocketShare(path.c_str(), kStreamGroup, kStreamModeGroup, kStreamModeOwner) != 0) {
        syslog(LOG_WARNING, "Can't chmod %s: %s", path.c_str(), std::strerror(errno));
    }
}

bool sendAll(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EPIPE;
            }
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// A listener whose name a full /tmp puts off (pdu/ipc.h unixBindWhenRoom):
// listened on, and polled, once bound.
int gUnbound[kPorts] = {-1, -1, -1};
// Each port's twin listener.
int gTwin[kPorts] = {-1, -1, -1};
static_assert(kPorts == 3);

constexpr int kBacklog = 1;

// fd, bound at port's name, takes clients from now on. False (closed) when
// it cannot.
bool listenerStart(int port, int fd)
{
    if (listen(fd, kBacklog) != 0) {
        syslog(LOG_ERR, "Can't listen on stream socket: %s", std::strerror(errno));
        close(fd);
        pdu::unixUnbind(socketPath(port).c_str());
        return false;
    }
    restrictAccess(socketPath(port));
    state().ports[port].listenFd = fd;
    return true;
}

void closeListener(int port)
{
    CameraPortState& p = state().ports[port];
    if (p.listenFd >= 0) {
        close(p.listenFd);
        p.listenFd = -1;
        pdu::unixUnbind(socketPath(port).c_str());
    }
    if (gUnbound[port] >= 0) {
        pdu::unixBindDrop(gUnbound[port]);
        close(gUnbound[port]);
        gUnbound[port] = -1;
    }
}

void closeTwin(int port)
{
    if (gTwin[port] >= 0) {
        close(gTwin[port]);
        gTwin[port] = -1;
        pdu::unixUnbind(pdu::dgramTwinPath(socketPath(port).c_str()).c_str());
    }
}

// Takes the clients waiting on listener (the port's shared one or its twin).
void acceptClients(int port, int listener)
{
    CameraPortState& p = state().ports[port];
    while (p.clientCount <= kStreamClients - 1) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        int place = -1;
        for (int i = 0; i < kStreamClients; ++i) {
            if (p.clientFds[i] < 0) {
                place = i;
                break;
            }
        }
        if (place < 0) {
            close(fd);
            return;
        }
        p.clientFds[place] = fd;
        gClientStarted[port][place] = false;
        ++p.clientCount;
    }
}

void sendNewest(int port)
{
    CameraPortState& p = state().ports[port];
    if (p.webUsers == 0 || p.clientCount == 0 || !p.connected.load() || !gWebBuffer[port]) {
        return;
    }
    char mount[8];
    std::snprintf(mount, sizeof mount, "cam%d", port + 1);
    FrameInfo frame;
    if (!usbCamFrameByMount(mount, &gLastSeen[port], gWebBuffer[port], kFrameMax, &frame, timing::kStreamFrameWaitMs) ||
        frame.length == 0) {
        return;
    }
    const uint32_t length = frame.length;
    const bool h264 = frame.format == FORMAT_H264;
    if (h264 && !usbCamH264MaySend(gH264Sent[port], gLastSeen[port], false)) {
        for (bool& started : gClientStarted[port]) {
            started = false;  // a frame was passed over
        }
    }
    gH264Sent[port] = h264 ? gLastSeen[port] : 0;
    const uint8_t head[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    for (int i = 0; i < kStreamClients; ++i) {
        const int fd = p.clientFds[i];
        if (fd < 0) {
            continue;
        }
        if (h264 && !gClientStarted[port][i] && !frame.key) {
            continue;
        }
        gClientStarted[port][i] = true;
        if (!sendAll(fd, head, sizeof head) || !sendAll(fd, gWebBuffer[port], length)) {
            if (errno != EAGAIN && errno != ENOTSOCK) {
                syslog(LOG_WARNING, "Error sending frame to camera %d stream client %d: %s", port, i,
                       std::strerror(errno));
            }
            usbCamStreamClientDrop(port, i);
        }
    }
}

bool anyActive()
{
    for (const CameraPortState& p : state().ports) {
        if (p.webUsers > 0 && p.clientCount > 0 && p.connected.load()) {
            return true;
        }
    }
    return false;
}

bool anyClient()
{
    for (const CameraPortState& p : state().ports) {
        if (p.clientCount > 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool usbCamStreamSocketsOpen()
{
    for (int port = 0; port < kPorts; ++port) {
        const std::string path = socketPath(port);
        gTwin[port] = pdu::unixTwinListen(path.c_str(), kBacklog);  // logged when it fails
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            syslog(LOG_ERR, "Can't create stream socket for camera %d: %s", port, std::strerror(errno));
        }
        bool ok = gTwin[port] >= 0 && fd >= 0;
        if (ok && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
            syslog(LOG_ERR, "Can't set non-blocking mode for stream socket: %s", std::strerror(errno));
            ok = false;
        }
        if (ok) {
            const int one = 1;
            if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
                syslog(LOG_WARNING, "Can't set SO_REUSEADDR for stream socket: %s", std::strerror(errno));
            }
            // Bound with no access for others until the mode is set.
            const mode_t old = umask(0177);
            const int bound = pdu::unixBindWhenRoom(fd, path.c_str(), kStreamModeOwner, [port](int later) {
                gUnbound[port] = -1;
                listenerStart(port, later);
            });
            umask(old);
            if (bound < 0) {
                syslog(LOG_ERR, "Can't bind stream socket %s: %s", path.c_str(), std::strerror(errno));
                ok = false;
            } else if (bound > 0) {
                gUnbound[port] = fd;
                continue;
            }
        }
        if (ok) {
            ok = listenerStart(port, fd);
        } else if (fd >= 0) {
            close(fd);
        }
        if (!ok) {
            for (int before = 0; before <= port; ++before) {
                closeListener(before);
                closeTwin(before);
            }
            return false;
        }
    }
    return true;
}

void usbCamStreamSocketsClose()
{
    for (int port = 0; port < kPorts; ++port) {
        usbCamStreamClientsClose(port);
        closeListener(port);
        closeTwin(port);
        usbCamWebBufferFree(port);
    }
}

void usbCamStreamClientsClose(int port)
{
    CameraPortState& p = state().ports[port];
    for (int& fd : p.clientFds) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    p.clientCount = 0;
}

void usbCamWebStreamsEnd(int port)
{
    CameraPortState& p = state().ports[port];
    usbCamCaptureStop(port, p.webBinding);
    p.webBinding = 0;
    p.webRound = 0;
    p.webUsers = 0;
    usbCamStreamClientsClose(port);
    usbCamWebBufferFree(port);
}

void usbCamWebStreamsCheck(int port)
{
    CameraPortState& p = state().ports[port];
    if (p.webUsers == 0 || p.clientCount == 0) {
        gPictures[port].fed();  // nobody waits for pictures
    } else {
        // Judged by the camera, not by what went out: clients that take
        // nothing for a while (no room for a picture, so none is sent) or a
        // pass that came late do not make a camera silent.
        gPictures[port].fed(usbCamFramePublishedAt(port));
    }
    if (p.webUsers == 0) {
        return;
    }
    if (!p.connected.load()) {
        usbCamWebStreamsEnd(port);
    } else if (gPictures[port].starved()) {
        syslog(LOG_WARNING, "Web stream: camera %d sends no pictures, its streams ended", port);
        usbCamWebStreamsEnd(port);
    }
}

bool usbCamWebBufferAlloc(int port)
{
    if (!gWebBuffer[port]) {
        gWebBuffer[port] = static_cast<uint8_t*>(std::malloc(kFrameMax));
    }
    // What the store still holds is of an earlier capture.
    gLastSeen[port] = usbCamFrameMark(port);
    gH264Sent[port] = 0;
    return gWebBuffer[port] != nullptr;
}

void usbCamWebBufferFree(int port)
{
    std::free(gWebBuffer[port]);
    gWebBuffer[port] = nullptr;
}

void usbCamStreamClientDrop(int port, int place)
{
    if (port < 0 || port >= kPorts || place < 0 || place >= kStreamClients) {
        return;
    }
    CameraPortState& p = state().ports[port];
    if (p.clientFds[place] < 0) {
        return;
    }
    close(p.clientFds[place]);
    p.clientFds[place] = -1;
    if (p.clientCount > 0) {
        --p.clientCount;
    }
    if (p.clientCount == 0 && p.webUsers == 0) {
        usbCamWebBufferFree(port);
    }
}

bool usbCamStreamPoll(int timeoutMs)
{
    pollfd fds[kPorts * (kStreamClients + 2)];
    int owner[kPorts * (kStreamClients + 2)];  // port * 16 + place, place 15 = listener, 14 = its twin
    constexpr int kListener = 15;
    constexpr int kTwin = 14;
    static_assert(kStreamClients <= kTwin);
    int n = 0;
    for (int port = 0; port < kPorts; ++port) {
        CameraPortState& p = state().ports[port];
        if (p.listenFd >= 0) {
            fds[n] = {p.listenFd, POLLIN, 0};
            owner[n++] = port * 16 + kListener;
        }
        if (gTwin[port] >= 0) {
            fds[n] = {gTwin[port], POLLIN, 0};
            owner[n++] = port * 16 + kTwin;
        }
        // Clients of a port without frames to send are watched for hang-up
        // only: a writable socket would otherwise end every poll at once.
        const short events = p.webUsers > 0 && p.connected.load() ? POLLOUT : 0;
        for (int i = 0; i < kStreamClients; ++i) {
            if (p.clientFds[i] >= 0) {
                fds[n] = {p.clientFds[i], events, 0};
                owner[n++] = port * 16 + i;
            }
        }
    }
    if (n == 0) {
        usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        return anyActive();
    }
    const int rc = poll(fds, static_cast<nfds_t>(n), timeoutMs);
    if (rc < 0) {
        if (errno != EINTR) {
            syslog(LOG_ERR, "usbCamStreamPoll: poll failed: %s", std::strerror(errno));
        }
        return anyActive();
    }
    bool writable[kPorts] = {};
    for (int k = 0; k < n; ++k) {
        const short ev = fds[k].revents;
        if (!ev) {
            continue;
        }
        const int port = owner[k] / 16;
        const int place = owner[k] % 16;
        if (place == kTwin) {
            if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
                syslog(LOG_WARNING, "Stream socket %d twin error flags: 0x%x", port, static_cast<unsigned>(ev));
                closeTwin(port);
            } else if (ev & POLLIN) {
                acceptClients(port, gTwin[port]);
            }
        } else if (place != kListener) {
            if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
                usbCamStreamClientDrop(port, place);
            } else if (ev & POLLOUT) {
                writable[port] = true;
            }
        } else if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
            syslog(LOG_WARNING, "Stream socket %d error flags: 0x%x", port, static_cast<unsigned>(ev));
            closeListener(port);
        } else if (ev & POLLIN) {
            acceptClients(port, state().ports[port].listenFd);
        }
    }
    for (int port = 0; port < kPorts; ++port) {
        if (writable[port]) {
            sendNewest(port);
        }
    }
    if (rc == 0 && !anyClient()) {
        usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    }
    return anyClient();
}

}  // namespace usbcam
