// POSIX message-queue and Unix datagram helpers shared by every channel.
#pragma once

#include <mqueue.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace pdu {

// The services' queues are theirs alone: a queue is used only when it is
// this account's (or root's) and closed to other accounts. Opens name with
// flags (O_CLOEXEC added); with O_CREAT a queue another account made at the
// name is removed and made anew (mode, attr), without it the open fails with
// EACCES.
mqd_t mqOpenPrivate(const char* name, int flags, mode_t mode = 0, const mq_attr* attr = nullptr);
// True when q is this account's or root's and closed to other accounts.
bool mqOurs(mqd_t q);
// Server end: creates (or opens) name with O_RDWR|O_CREAT, mode, and the
// given capacity. -1 on failure (errno kept).
mqd_t mqCreate(const char* name, long maxMessages, long messageSize, mode_t mode = 0770);
// Client end: opens an existing queue for writing (or reading), optionally non-blocking.
mqd_t mqOpen(const char* name, int flags);
// Sends one message; with timeoutMs < 0 it blocks, 0 never waits. 0 on success.
int mqSend(mqd_t q, const void* data, size_t length, int timeoutMs, unsigned priority = 0);
// Receives one message, waiting at most timeoutMs (< 0: forever). Returns the
// length, 0 on time-out, -1 on error.
ssize_t mqReceive(mqd_t q, void* buffer, size_t capacity, int timeoutMs);
void mqClose(mqd_t q);

// Other accounts can fill a folder open to them (/tmp, /dev/shm) or crowd a
// table of the system's (message queues, report segments). The helpers that
// make a service's own endpoints there (unixBindFresh, mqOpenPrivate,
// reportShmemCreate) ask the waiter set here what to do when there is no
// room: the service skeleton sets one while a service starts, which says what
// failed, keeps the heartbeat going and has the helper try again; without one
// the helper fails at once.
class RoomWaiter {
public:
    virtual ~RoomWaiter() = default;
    // what could not be made for error; true: try again (room may be there).
    virtual bool wait(const char* what, int error) = 0;
};
// The waiter from now on (nullptr: none).
void roomWaiterSet(RoomWaiter* waiter);
// After a failure to make what: true when error tells of a full folder or
// table and the waiter had the maker try again. errno is kept.
bool roomWait(const char* what, int error);

// Binds a Unix socket fd at path. In a folder other accounts can write, the
// socket is bound under a name of its own beside path that no one can
// foresee, given mode (unless 0) and put at path in one step, whatever stands
// there (a socket left by an earlier run, or what another account put there
// and puts there again in a loop: a file, FIFO or link is replaced, a folder
// swapped out and removed). When the folder has no room for a second name,
// what stands at path makes way first. Elsewhere the name is freed and the
// socket bound there. 0, or -1 with errno.
int unixBindFresh(int fd, const char* path, mode_t mode = 0);

// As unixBindFresh, but a service never waits for room for a name of its
// own in a shared folder: when another account keeps the folder full, fd
// stays unbound (receiving nothing, and nothing may be sent from it: a send
// would give it a name of the kernel's for good) and is bound at path by
// unixBindsRetry as soon as there is room, said once in the log when it
// fails and once when it succeeds; then bound(fd) runs, on the thread that
// retries. 0: bound now (bound is not called); 1: bound later; -1 with errno.
int unixBindWhenRoom(int fd, const char* path, mode_t mode, std::function<void(int)> bound = {});
// Tries the binds put off once each (the service skeleton, every
// kRoomRetryMs).
void unixBindsRetry();
// Forgets fd's bind put off, if any (before fd is closed).
void unixBindDrop(int fd);
// True when fd has a name.
bool unixBound(int fd);

// Lets group's members use the Unix socket this account bound at path
// (groupMode; with no such group ownerMode, this account alone). Only a
// socket of this account's is changed (EPERM for anything else at the name);
// once bound in a sticky shared folder the name stays ours. 0, or -1 with
// errno.
int unixSocketShare(const char* path, const char* group, mode_t groupMode, mode_t ownerMode);
// Removes the socket this account bound at path, and nothing else that
// stands there.
void unixUnbind(const char* path);

// Unix datagram sockets. The server binds path (unixBindFresh) with mode
// 0666; a client gets an unbound socket (or one bound at clientPath).
int dgramServerBind(const char* path, mode_t mode = 0666);
int dgramClientOpen(const char* clientPath = nullptr);
// The server end of a service socket in a shared folder (credentials
// passed), bound now or as soon as there is room (unixBindWhenRoom); root's
// clients reach the service through its twin meanwhile. -1 with errno on
// any other failure.
int dgramServerOpen(const char* path, mode_t mode = 0666);
// Closes a socket of dgramServerOpen, and its name once it had one.
void dgramServerClose(int fd, const char* path);
// The socket a service answers from: its shared one once bound, its twin
// until then.
int dgramAnswerSocket(int shared, int twin);

// Root's own way into a service whose socket in a shared folder every
// account may send to (or connect to): a twin socket under the same base
// name in PDU_SERVICE_SOCKET_DIR, which only root can reach. The service reads both,
// its twin first; root's clients send to the twin, so datagrams of other
// accounts that keep the shared socket's queue full never crowd out root's.
std::string dgramTwinPath(const char* sharedPath);
// Binds the twin of sharedPath (credentials passed). The socket, or -1
// (logged).
int dgramTwinBind(const char* sharedPath);
// A stream service's twin (dgramTwinPath names it too): a listener of
// root's alone, so that root's clients reach the service however full
// another account keeps the shared folder of its listener there. The
// listening socket (non-blocking), or -1 (logged).
int unixTwinListen(const char* sharedPath, int backlog);
// Connects the stream socket fd to the stream service at path (as
// unixConnectTrusted), through its twin when the service has one; its
// shared name only when there is none (or a twin left by a copy that
// ended). 0, or -1 with errno.
int unixConnectService(int fd, const char* path);
// Sends to the service socket at path (as dgramSendTo), through its twin
// when the service has one; its shared socket only when there is none (or a
// twin left by a copy that ended). -1 with errno (EAGAIN: the twin is full).
ssize_t dgramSendToService(int fd, const char* path, const void* data, size_t length);

// Sends to the socket at path. In a folder other accounts can write it must
// be a socket of root's or of this account's: a socket (or a link) another
// account put at a service's name while the service was down never gets a
// request. -1 with errno (EPERM for such a name).
ssize_t dgramSendTo(int fd, const char* path, const void* data, size_t length);
// Answers a requester: sends to the socket at path only when it belongs to
// owner (any socket for root), checked on the socket itself and sent to that
// same socket, so a name swapped in between is never followed; never waits
// on a full socket. -1 with errno (EPERM for a socket of another's, a link,
// or anything that is no socket; EAGAIN for a full one).
ssize_t dgramSendToOwner(int fd, const char* path, uid_t owner, const void* data, size_t length);
// A reply socket of one request in the private folder PDU_REPLY_SOCKET_DIR
// (no other account may send to it): bound under a unique name beginning
// with stem, which *path receives. The socket, or -1 (logged).
int dgramReplySocketOpen(const char* stem, std::string* path);
// A sender the services trust: root, or this process's own account.
bool senderTrusted(uid_t uid);
// True when the peer of the connected stream socket fd (its listener) is
// root or this account: a client whose library connects by itself checks
// the one it reached before it sends anything that matters.
bool unixPeerTrusted(int fd);
// Connects the stream socket fd to path; in a folder other accounts can
// write only to a listener of root's or this account's (the peer's
// credentials). 0, or -1 with errno (EPERM for another account's listener).
int unixConnectTrusted(int fd, const char* path);
// Waits at most timeoutMs (< 0: forever); 0 on time-out, -1 on error.
ssize_t dgramReceive(int fd, void* buffer, size_t capacity, int timeoutMs, std::string* from = nullptr);
void dgramClose(int fd, const char* boundPath = nullptr);

// Credentials of the sender travel with each datagram once asked for.
int dgramPassCredentials(int fd);
// Receives one datagram and its sender's uid ((uid_t)-1 when none came with
// it), waiting at most timeoutMs. Returns the datagram's whole length (more
// than capacity when it was cut), 0 on time-out, -1 on error (an empty
// datagram counts as one).
ssize_t dgramReceiveCred(int fd, void* buffer, size_t capacity, int timeoutMs, uid_t* uid);
// The same from whichever of two sockets has one, first before second (a
// service's twin before its shared socket); a socket of -1 is left out.
ssize_t dgramReceiveCredFirst(int first, int second, void* buffer, size_t capacity, int timeoutMs, uid_t* uid);

}  // namespace pdu
