// Video nodes (video.h): the kernel's V4L2 devices, or cameras of the
// simulated board reached over a SOCK_SEQPACKET connection.
#include "video.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace {

// Descriptors that are connections to a simulated camera.
std::mutex gMutex;
// Descriptors that videoOpen connected to a simulated camera and whose handshake succeeded;
// videoClose removes them, and videoIoctl, videoMmap and videoPoll check this set to choose
// between the socket and the kernel call.
std::set<int> gSimulated;

bool simulated(int fd)
{
    std::lock_guard lock(gMutex);
    return gSimulated.count(fd) != 0;
}

bool isExtControls(unsigned long request)
{
    return request == VIDIOC_S_EXT_CTRLS || request == VIDIOC_G_EXT_CTRLS || request == VIDIOC_TRY_EXT_CTRLS;
}

// One exchange; the reply's data lands in `in` (at most inCapacity bytes).
// A closed or failed connection reads as a camera that went away (ENODEV).
int exchange(int fd, uint32_t op, uint32_t request, const void* out, size_t outLength, void* in, size_t inCapacity,
             int* passedFd = nullptr, int waitMs = -1)
{
    // The request goes out as one packet: the VideoWireHead, then outLength payload bytes.
    std::vector<char> message(sizeof(VideoWireHead) + outLength);
    VideoWireHead head{op, request, static_cast<uint32_t>(outLength)};
    std::memcpy(message.data(), &head, sizeof head);
    if (outLength) {
        std::memcpy(message.data() + sizeof head, out, outLength);
    }
    ssize_t n;
    do {
        n = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A short or failed send, EPIPE included (MSG_NOSIGNAL keeps it from raising SIGPIPE), reads
    // as a camera that went away.
    if (n != static_cast<ssize_t>(message.size())) {
        errno = ENODEV;
        return -1;
    }
    // Only videoPoll passes waitMs, so that a model that never answers ends the call instead of
    // blocking recvmsg forever.
    if (waitMs >= 0) {
        pollfd p{fd, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, waitMs);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) {
            errno = ENODEV;
            return -1;
        }
    }
    // Room for the largest reply; a SOCK_SEQPACKET recvmsg takes exactly one packet.
    std::vector<char> reply(sizeof(VideoWireReply) + VIDEO_WIRE_MAX);
    iovec iov{reply.data(), reply.size()};
    // Control space for exactly one descriptor passed with SCM_RIGHTS.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    do {
        // MSG_CMSG_CLOEXEC marks a passed descriptor close-on-exec the moment it arrives.
        n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // Fewer bytes than a reply head, 0 from a closed peer included, is taken as ENODEV.
    if (n < static_cast<ssize_t>(sizeof(VideoWireReply))) {
        errno = ENODEV;
        return -1;
    }
    VideoWireReply answer;
    std::memcpy(&answer, reply.data(), sizeof answer);
    int received = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            std::memcpy(&received, CMSG_DATA(c), sizeof received);
        }
    }
    // A caller that asked for no descriptor gets none, and one that arrives anyway is closed.
    if (passedFd) {
        *passedFd = received;
    } else if (received >= 0) {
        close(received);
    }
    const size_t data = static_cast<size_t>(n) - sizeof answer;
    // Data is copied only when the reply's stated length matches the bytes received and fits in
    // inCapacity; otherwise `in` is left as it was and the result is still returned.
    if (in && answer.length == data && data <= inCapacity) {
        std::memcpy(in, reply.data() + sizeof answer, data);
    }
    // errno is set from the reply only when the result is negative; on success it is left alone.
    if (answer.result < 0) {
        errno = answer.error;
    }
    return answer.result;
}

// Ordinary ioctls send their argument struct, whose size comes from _IOC_SIZE(request), and the
// reply overwrites it in place.
int simulatedIoctl(int fd, unsigned long request, void* arg)
{
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    if (!isExtControls(request)) {
        const size_t size = _IOC_SIZE(request);
        return exchange(fd, VIDEO_WIRE_IOCTL, static_cast<uint32_t>(request), arg, size, arg, size);
    }
    // The controls travel behind the head; the pointer is put back afterwards.
    auto* ext = static_cast<v4l2_ext_controls*>(arg);
    // The controls array lives behind a pointer, so it is sent inline after the struct; with count
    // 3 that is sizeof(v4l2_ext_controls) + 3 * sizeof(v4l2_ext_control) bytes.
    const size_t bytes = sizeof *ext + ext->count * sizeof(v4l2_ext_control);
    if (bytes > VIDEO_WIRE_MAX || (ext->count && !ext->controls)) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char> buffer(bytes);
    std::memcpy(buffer.data(), ext, sizeof *ext);
    if (ext->count) {
        std::memcpy(buffer.data() + sizeof *ext, ext->controls, ext->count * sizeof(v4l2_ext_control));
    }
    v4l2_ext_control* controls = ext->controls;
    const uint32_t count = ext->count;
    const int rc =
        exchange(fd, VIDEO_WIRE_IOCTL, static_cast<uint32_t>(request), buffer.data(), bytes, buffer.data(), bytes);
    // The reply's pointer and count are the other side's values, so the caller's own are put back
    // before the controls are copied out.
    std::memcpy(ext, buffer.data(), sizeof *ext);
    ext->controls = controls;
    ext->count = count;
    if (count) {
        std::memcpy(controls, buffer.data() + sizeof *ext, count * sizeof(v4l2_ext_control));
    }
    return rc;
}

}  // namespace

extern "C" {

// A path that is a socket is a simulated camera; any other path is opened as a device. A failed
// stat returns -1 with stat's errno.
int videoOpen(const char* path, int flags)
{
    struct stat st {};
    if (!path || stat(path, &st) != 0) {
        return -1;
    }
    if (!S_ISSOCK(st.st_mode)) {
        return open(path, flags | O_CLOEXEC);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL.
    if (std::strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int saved = errno;
        close(fd);
        // A socket nobody listens on reads as an absent camera.
        errno = saved == ECONNREFUSED ? ENODEV : saved;
        return -1;
    }
    // The OPEN exchange must return 0 before the descriptor counts as simulated.
    if (exchange(fd, VIDEO_WIRE_OPEN, 0, nullptr, 0, nullptr, 0) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    std::lock_guard lock(gMutex);
    gSimulated.insert(fd);
    return fd;
}

// The descriptor leaves the set before it is closed, so a new descriptor that reuses the number is
// not taken for a simulated one.
int videoClose(int fd)
{
    {
        std::lock_guard lock(gMutex);
        gSimulated.erase(fd);
    }
    return close(fd);
}

int videoIoctl(int fd, unsigned long request, void* arg)
{
    if (!simulated(fd)) {
        int rc;
        do {
            rc = ioctl(fd, request, arg);
        } while (rc < 0 && errno == EINTR);
        return rc;
    }
    return simulatedIoctl(fd, request, arg);
}

// For a simulated camera the model passes a memory descriptor, which is mapped from offset 0. That
// descriptor is closed once mapped (the mapping stays) with mmap's errno kept.
void* videoMmap(int fd, size_t length, off_t offset)
{
    if (!simulated(fd)) {
        return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    }
    const uint64_t request[2] = {static_cast<uint64_t>(offset), length};
    int memory = -1;
    if (exchange(fd, VIDEO_WIRE_MMAP, 0, request, sizeof request, nullptr, 0, &memory) != 0 || memory < 0) {
        if (memory >= 0) {
            close(memory);
        }
        return MAP_FAILED;
    }
    void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    const int saved = errno;
    close(memory);
    errno = saved;
    return address;
}

// Mappings of both kinds are ordinary ones.
int videoMunmap(void* address, size_t length) { return munmap(address, length); }

int videoPoll(int fd, short events, int timeoutMs, short* revents)
{
    if (!simulated(fd)) {
        pollfd p{fd, events, 0};
        const int rc = poll(&p, 1, timeoutMs);
        if (revents) {
            *revents = rc > 0 ? p.revents : 0;
        }
        return rc;
    }
    const int32_t wait = timeoutMs;
    // The model answers by the timeout; a model that does not is gone.
    const int rc = exchange(fd, VIDEO_WIRE_POLL, 0, &wait, sizeof wait, nullptr, 0, nullptr,
                            timeoutMs < 0 ? -1 : timeoutMs + 5000);
    // A lost model reports one ready descriptor with POLLERR|POLLHUP, so the caller sees a hang-up
    // rather than a time-out.
    if (rc < 0) {
        if (revents) {
            *revents = POLLERR | POLLHUP;
        }
        return 1;
    }
    // rc is the model's event mask. Only the requested events and the error bits pass: with events
    // POLLIN and rc POLLIN|POLLOUT, revents is POLLIN and the call returns 1.
    if (revents) {
        *revents = static_cast<short>(rc & events) | static_cast<short>(rc & (POLLERR | POLLHUP | POLLNVAL));
    }
    // 0 means neither a requested event nor an error bit: a time-out.
    return (rc & (events | POLLERR | POLLHUP | POLLNVAL)) ? 1 : 0;
}

}  // extern "C"
