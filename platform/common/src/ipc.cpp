#include "pdu/ipc.h"

#include "pdu/files.h"
#include "pdu/ratelog.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pdu {

namespace {

// Message-queue waits take an absolute time on the real-time clock.
timespec deadlineIn(int timeoutMs)
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += timeoutMs / 1000;
    t.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool fillAddress(const char* path, sockaddr_un* addr)
{
    if (!path || std::strlen(path) >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::strcpy(addr->sun_path, path);
    return true;
}

// A full folder or system table: another account can bring it about.
bool noRoom(int error) { return error == ENOSPC || error == EDQUOT; }

std::atomic<RoomWaiter*> gRoomWaiter{nullptr};

}  // namespace

void roomWaiterSet(RoomWaiter* waiter) { gRoomWaiter.store(waiter); }

bool roomWait(const char* what, int error)
{
    RoomWaiter* waiter = gRoomWaiter.load();
    const bool again = noRoom(error) && waiter && waiter->wait(what, error);
    errno = error;
    return again;
}

bool mqOurs(mqd_t q)
{
    struct stat st {};
    const uid_t me = geteuid();
    return fstat(static_cast<int>(q), &st) == 0 && (st.st_uid == me || st.st_uid == 0) && (st.st_mode & 07) == 0;
}

mqd_t mqOpenPrivate(const char* name, int flags, mode_t mode, const mq_attr* attr)
{
    mq_attr shape{};
    if (attr) {
        shape = *attr;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        const mqd_t q = mq_open(name, flags | O_CLOEXEC, mode, attr ? &shape : nullptr);
        if (q == static_cast<mqd_t>(-1) && (flags & O_CREAT)) {
            // The system's count of queues, which other accounts share.
            if (roomWait(name, errno)) {
                --attempt;
                continue;
            }
            // A queue that cannot be made leaves its service deaf: say why
            // (the account's queue memory, the system's count of queues).
            const int err = errno;
            sharedNameLog().warn(name, LOG_ERR, std::string("Can't make queue ") + name + ": " + std::strerror(err));
            errno = err;
        }
        if (q == static_cast<mqd_t>(-1)) {
            return q;
        }
        if (mqOurs(q)) {
            if (flags & O_CREAT) {
                sharedNameLog().settled(name, LOG_INFO, std::string("Queue ") + name + " made");
            }
            return q;
        }
        // The queue directory is open to every account: this one was made
        // by another, to read what is sent or to send what it likes.
        mq_close(q);
        if (!(flags & O_CREAT)) {
            errno = EACCES;
            return static_cast<mqd_t>(-1);
        }
        sharedNameLog().warn(name, LOG_WARNING, std::string("Queue ") + name + " was not ours, making it again");
        if (mq_unlink(name) != 0 && errno != ENOENT) {
            return static_cast<mqd_t>(-1);
        }
        flags |= O_EXCL;
    }
    errno = EEXIST;
    return static_cast<mqd_t>(-1);
}

mqd_t mqCreate(const char* name, long maxMessages, long messageSize, mode_t mode)
{
    mq_attr attr{};
    attr.mq_maxmsg = maxMessages;
    attr.mq_msgsize = messageSize;
    return mqOpenPrivate(name, O_RDWR | O_CREAT, mode, &attr);
}

mqd_t mqOpen(const char* name, int flags) { return mqOpenPrivate(name, flags); }

int mqSend(mqd_t q, const void* data, size_t length, int timeoutMs, unsigned priority)
{
    int rc;
    if (timeoutMs < 0) {
        rc = mq_send(q, static_cast<const char*>(data), length, priority);
    } else {
        // A deadline of now makes a full queue fail at once.
        const timespec until = deadlineIn(timeoutMs);
        rc = mq_timedsend(q, static_cast<const char*>(data), length, priority, &until);
    }
    return rc == 0 ? 0 : -1;
}

ssize_t mqReceive(mqd_t q, void* buffer, size_t capacity, int timeoutMs)
{
    ssize_t n;
    if (timeoutMs < 0) {
        n = mq_receive(q, static_cast<char*>(buffer), capacity, nullptr);
    } else {
        const timespec until = deadlineIn(timeoutMs);
        n = mq_timedreceive(q, static_cast<char*>(buffer), capacity, nullptr, &until);
    }
    if (n < 0 && (errno == ETIMEDOUT || errno == EAGAIN)) {
        return 0;
    }
    return n;
}

namespace {

// Rounds of putting a socket at its name against another account that
// plants something there again and again: each round it must take the name
// between two system calls of ours.
constexpr int kMoveRounds = 64;

int bindAt(int fd, const char* path)
{
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) {
        return -1;
    }
    return bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// Binds fd under a name beside path that no other account can foresee.
int bindBeside(int fd, const char* path, std::string* beside)
{
    const char* slash = std::strrchr(path, '/');
    const std::string dir = slash ? std::string(path, static_cast<size_t>(slash - path)) : std::string(".");
    const char* base = slash ? slash + 1 : path;
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint64_t noise = 0;
        if (getrandom(&noise, sizeof noise, GRND_NONBLOCK) != sizeof noise) {
            noise = static_cast<uint64_t>(random()) << 32 ^ static_cast<uint64_t>(random());
        }
        char name[sizeof(sockaddr_un::sun_path)];
        // The base name is cut where the whole would not fit.
        const int room = static_cast<int>(sizeof name) - static_cast<int>(dir.size()) - 20;
        if (room < 1) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::snprintf(name, sizeof name, "%s/.%.*s.%016llx", dir.c_str(), room, base,
                      static_cast<unsigned long long>(noise));
        if (bindAt(fd, name) == 0) {
            *beside = name;
            return 0;
        }
        if (errno != EADDRINUSE) {
            return -1;
        }
    }
    errno = EADDRINUSE;
    return -1;
}

// Puts the name from at to, whatever stands there: a file, FIFO, link or
// socket is replaced; a folder (which no rename replaces) is swapped with
// ours and removed. Either step is one system call, so a name free for no
// more than the moment between two of them is still ours.
int moveOver(const char* from, const char* to)
{
    for (int round = 0; round < kMoveRounds; ++round) {
        if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
            // What stood at the name stands at ours now.
            pduNameClear(from, to);
            return 0;
        }
        if (errno == ENOENT) {
            if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
                return 0;
            }
            if (errno == EEXIST) {
                continue;  // taken again meanwhile
            }
            return -1;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            return -1;
        }
        // A file system without exchange: a folder in the way goes first.
        if (rename(from, to) == 0) {
            return 0;
        }
        if ((errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) || pduNameClear(to) != 0) {
            return -1;
        }
    }
    errno = EADDRINUSE;
    return -1;
}

// unixBindFresh in a folder of the system's own: the name is freed and bound.
int bindFreed(int fd, const char* path, mode_t mode)
{
    for (int attempt = 0;; ++attempt) {
        if (pduNameClear(path) != 0) {
            return -1;
        }
        if (bindAt(fd, path) == 0) {
            return mode && chmod(path, mode) != 0 ? -1 : 0;
        }
        if (errno != EADDRINUSE || attempt >= 8) {
            return -1;
        }
    }
}

}  // namespace

namespace {

// unixBindFresh; with wait false a shared folder without room fails at once
// (ENOSPC), the waiter left out.
int bindFresh(int fd, const char* path, mode_t mode, bool wait)
{
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) {
        return -1;
    }
    if (!pduInSharedFolder(path)) {
        return bindFreed(fd, path, mode);
    }
    for (bool freed = false;;) {
        std::string beside;
        if (bindBeside(fd, path, &beside) == 0) {
            if ((mode && chmod(beside.c_str(), mode) != 0) || moveOver(beside.c_str(), path) != 0) {
                const int error = errno;
                unlink(beside.c_str());
                errno = error;
                return -1;
            }
            return 0;
        }
        const int error = errno;
        if (!noRoom(error)) {
            return -1;
        }
        // No room for a second name: what stands at the name (the socket a
        // copy that crashed left, or what another account put there) gives
        // its room first.
        struct stat st {};
        if (!freed && lstat(path, &st) == 0 && pduNameClear(path) == 0) {
            freed = true;
            continue;
        }
        freed = false;
        if (!wait) {
            errno = error;
            return -1;
        }
        if (!roomWait(path, error)) {
            return -1;
        }
    }
}

// Sockets whose names a full shared folder keeps from being made yet.
struct PendingBind {
    int fd;
    std::string path;
    mode_t mode;
    std::function<void(int)> bound;
    std::chrono::steady_clock::time_point since;
};
std::mutex gPendingLock;
std::vector<PendingBind> gPending;

}  // namespace

int unixBindFresh(int fd, const char* path, mode_t mode) { return bindFresh(fd, path, mode, true); }

int unixBindWhenRoom(int fd, const char* path, mode_t mode, std::function<void(int)> bound)
{
    if (bindFresh(fd, path, mode, false) == 0) {
        return 0;
    }
    const int error = errno;
    if (!noRoom(error) || !pduInSharedFolder(path)) {
        return -1;
    }
    sharedNameLog().warn(path, LOG_ERR,
                         std::string("Can't make ") + path + ": " + std::strerror(error) +
                             "; making it as soon as there is room");
    std::lock_guard<std::mutex> g(gPendingLock);
    gPending.push_back(PendingBind{fd, path, mode, std::move(bound), std::chrono::steady_clock::now()});
    return 1;
}

void unixBindDrop(int fd)
{
    std::lock_guard<std::mutex> g(gPendingLock);
    std::erase_if(gPending, [fd](const PendingBind& p) { return p.fd == fd; });
}

void unixBindsRetry()
{
    std::vector<PendingBind> made;
    {
        std::lock_guard<std::mutex> g(gPendingLock);
        for (auto p = gPending.begin(); p != gPending.end();) {
            if (bindFresh(p->fd, p->path.c_str(), p->mode, false) == 0) {
                made.push_back(std::move(*p));
                p = gPending.erase(p);
                continue;
            }
            if (!noRoom(errno)) {
                // Bound beside its name, or refused: this socket can no
                // longer be put there.
                syslog(LOG_ERR, "Can't make %s: %s", p->path.c_str(), std::strerror(errno));
                p = gPending.erase(p);
                continue;
            }
            ++p;
        }
    }
    for (PendingBind& p : made) {
        char after[32];
        std::snprintf(after, sizeof after, "%.0f",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - p.since).count());
        sharedNameLog().settled(p.path, LOG_INFO, "Room found: " + p.path + " made after " + after + " s", true);
        if (p.bound) {
            p.bound(p.fd);
        }
    }
}

bool unixBound(int fd)
{
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    return fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        len > offsetof(sockaddr_un, sun_path);
}

namespace {

// Whether st is a socket this account bound.
bool ownSocket(const struct stat& st)
{
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    return true;
}

bool ownSocketAt(const char* path)
{
    struct stat st {};
    return path && lstat(path, &st) == 0 && ownSocket(st);
}

}  // namespace

int unixSocketShare(const char* path, const char* group, mode_t groupMode, mode_t ownerMode)
{
    // The socket checked is the one changed: held by its inode, whatever
    // comes to stand at the name meanwhile.
    const int fd = path ? open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !ownSocket(st)) {
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        errno = error;
        return -1;
    }
    mode_t mode = ownerMode;
    if (const struct group* g = group ? getgrnam(group) : nullptr) {
        if (fchownat(fd, "", static_cast<uid_t>(-1), g->gr_gid, AT_EMPTY_PATH) == 0) {
            mode = groupMode;
        }
    }
    // A descriptor of a path takes no fchmod: its inode is reached through /proc.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const int rc = chmod(self, mode);
    const int error = errno;
    close(fd);
    errno = error;
    return rc;
}

void unixUnbind(const char* path)
{
    if (ownSocketAt(path)) {
        unlink(path);
    }
}

void mqClose(mqd_t q)
{
    if (q != static_cast<mqd_t>(-1)) {
        mq_close(q);
    }
}

int dgramServerBind(const char* path, mode_t mode)
{
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (unixBindFresh(fd, path, mode) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int dgramServerOpen(const char* path, mode_t mode)
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Set before the name is made: a socket bound later is never sent from
    // meanwhile, so the option gives it no name of the kernel's.
    if (dgramPassCredentials(fd) != 0 || unixBindWhenRoom(fd, path, mode) < 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void dgramServerClose(int fd, const char* path)
{
    if (fd < 0) {
        return;
    }
    unixBindDrop(fd);
    const bool bound = unixBound(fd);
    close(fd);
    if (bound) {
        unixUnbind(path);
    }
}

int dgramAnswerSocket(int shared, int twin) { return unixBound(shared) ? shared : twin; }

int dgramClientOpen(const char* clientPath)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !clientPath) {
        return fd;
    }
    sockaddr_un addr;
    if (!fillAddress(clientPath, &addr)) {
        close(fd);
        return -1;
    }
    if (unixBindFresh(fd, clientPath) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

namespace {

ssize_t sendToAddress(int fd, const char* path, const void* data, size_t length, int flags = 0)
{
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) {
        return -1;
    }
    ssize_t n;
    do {
        n = sendto(fd, data, length, MSG_NOSIGNAL | flags, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

bool senderTrusted(uid_t uid) { return uid == 0 || uid == geteuid(); }

std::string dgramTwinPath(const char* sharedPath)
{
    const char* slash = sharedPath ? std::strrchr(sharedPath, '/') : nullptr;
    return std::string(PDU_SERVICE_SOCKET_DIR "/") + (slash ? slash + 1 : sharedPath ? sharedPath : "");
}

int dgramTwinBind(const char* sharedPath)
{
    const std::string twin = dgramTwinPath(sharedPath);
    if (!pduPrivateDirReady(PDU_SERVICE_SOCKET_DIR)) {
        return -1;
    }
    const int fd = dgramServerBind(twin.c_str(), 0600);
    if (fd < 0 || dgramPassCredentials(fd) != 0) {
        syslog(LOG_ERR, "Can't bind service socket %s: %s", twin.c_str(), std::strerror(errno));
        dgramClose(fd, fd >= 0 ? twin.c_str() : nullptr);
        return -1;
    }
    return fd;
}

int unixTwinListen(const char* sharedPath, int backlog)
{
    const std::string twin = dgramTwinPath(sharedPath);
    if (!pduPrivateDirReady(PDU_SERVICE_SOCKET_DIR)) {
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || unixBindFresh(fd, twin.c_str(), 0600) != 0 || listen(fd, backlog) != 0) {
        syslog(LOG_ERR, "Can't bind service socket %s: %s", twin.c_str(), std::strerror(errno));
        if (fd >= 0) {
            if (unixBound(fd)) {
                unixUnbind(twin.c_str());
            }
            close(fd);
        }
        return -1;
    }
    return fd;
}

namespace {

// The twin of the service socket at path when it stands (its folder is
// root's alone: what stands there is root's); empty otherwise.
std::string twinOf(const char* path)
{
    if (!path || !pduInSharedFolder(path)) {
        return {};
    }
    const std::string twin = dgramTwinPath(path);
    struct stat st {};
    return lstat(twin.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == 0 ? twin : std::string();
}

}  // namespace

int unixConnectService(int fd, const char* path)
{
    const std::string twin = twinOf(path);
    if (!twin.empty()) {
        sockaddr_un addr;
        if (fillAddress(twin.c_str(), &addr) && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            return 0;
        }
        if (errno != ECONNREFUSED && errno != ENOENT) {
            return -1;
        }
    }
    return unixConnectTrusted(fd, path);
}

ssize_t dgramSendToService(int fd, const char* path, const void* data, size_t length)
{
    const std::string twin = twinOf(path);
    if (!twin.empty()) {
        const ssize_t n = sendToAddress(fd, twin.c_str(), data, length);
        if (n >= 0 || (errno != ECONNREFUSED && errno != ENOENT)) {
            return n;
        }
    }
    return dgramSendTo(fd, path, data, length);
}

ssize_t dgramSendTo(int fd, const char* path, const void* data, size_t length)
{
    if (path && pduInSharedFolder(path)) {
        // In a sticky shared folder a name of root's (or ours) stays ours:
        // no other account can swap it after this look.
        struct stat st {};
        if (lstat(path, &st) != 0) {
            return -1;
        }
        if (!S_ISSOCK(st.st_mode) || !senderTrusted(st.st_uid)) {
            errno = EPERM;
            return -1;
        }
    }
    return sendToAddress(fd, path, data, length);
}

ssize_t dgramSendToOwner(int fd, const char* path, uid_t owner, const void* data, size_t length)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    // The socket itself is checked and addressed through its descriptor:
    // what the name leads to later does not matter.
    const int node = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (node < 0) {
        if (errno == ELOOP) {
            errno = EPERM;
        }
        return -1;
    }
    struct stat st {};
    if (fstat(node, &st) != 0 || !S_ISSOCK(st.st_mode) || (owner != 0 && st.st_uid != owner)) {
        close(node);
        errno = EPERM;
        return -1;
    }
    char via[32];
    std::snprintf(via, sizeof via, "/proc/self/fd/%d", node);
    // A requester that does not read its answers never holds the service.
    const ssize_t n = sendToAddress(fd, via, data, length, MSG_DONTWAIT);
    const int error = errno;
    close(node);
    errno = error;
    return n;
}

int dgramReplySocketOpen(const char* stem, std::string* path)
{
    static std::atomic<unsigned> counter{0};
    if (!stem || !path || !pduPrivateDirReady(PDU_REPLY_SOCKET_DIR)) {
        return -1;
    }
    char name[sizeof(sockaddr_un::sun_path)];
    std::snprintf(name, sizeof name, "%s/%s-%d-%u.sock", PDU_REPLY_SOCKET_DIR, stem, static_cast<int>(getpid()),
                  counter.fetch_add(1));
    const int fd = dgramClientOpen(name);
    if (fd < 0) {
        syslog(LOG_ERR, "Can't bind reply socket %s: %s", name, std::strerror(errno));
        return -1;
    }
    *path = name;
    return fd;
}

bool unixPeerTrusted(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && senderTrusted(peer.uid);
}

int unixConnectTrusted(int fd, const char* path)
{
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return -1;
    }
    if (!pduInSharedFolder(path)) {
        return 0;
    }
    if (!unixPeerTrusted(fd)) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

ssize_t dgramReceive(int fd, void* buffer, size_t capacity, int timeoutMs, std::string* from)
{
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (ready == 0) {
        return 0;
    }
    if (ready < 0) {
        return errno == EINTR ? 0 : -1;
    }
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    ssize_t n = recvfrom(fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&addr), &len);
    if (n >= 0 && from) {
        const size_t pathLen = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
        from->assign(addr.sun_path, strnlen(addr.sun_path, pathLen));
    }
    return n;
}

int dgramPassCredentials(int fd)
{
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

ssize_t dgramReceiveCred(int fd, void* buffer, size_t capacity, int timeoutMs, uid_t* uid)
{
    return dgramReceiveCredFirst(fd, -1, buffer, capacity, timeoutMs, uid);
}

ssize_t dgramReceiveCredFirst(int first, int second, void* buffer, size_t capacity, int timeoutMs, uid_t* uid)
{
    *uid = static_cast<uid_t>(-1);
    // poll leaves out a descriptor of -1.
    pollfd p[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
    int ready = poll(p, 2, timeoutMs < 0 ? -1 : timeoutMs);
    if (ready == 0) {
        return 0;
    }
    if (ready < 0) {
        return errno == EINTR ? 0 : -1;
    }
    const int fd = p[0].revents != 0 ? first : second;
    iovec iov{buffer, capacity};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n < 0) {
        return errno == EAGAIN || errno == EINTR ? 0 : -1;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            *uid = cred.uid;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // Descriptors sent along are never kept.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                close(passed);
            }
        }
    }
    // A datagram that did not fit shows as its whole length.
    return n == 0 ? -1 : n;
}

void dgramClose(int fd, const char* boundPath)
{
    if (fd >= 0) {
        close(fd);
    }
    if (boundPath) {
        unlink(boundPath);
    }
}

}  // namespace pdu
