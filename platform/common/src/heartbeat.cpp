#include "pdu/heartbeat.h"

#include "pdu/files.h"
#include "pdu/ratelog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Tries at a name another account may take again between two of them.
constexpr int kAttempts = 10;

// Where the C library keeps a named semaphore, in the same form, so that
// either side may be a program that opens it by name.
std::string semaphoreFile(const std::string& name) { return PDU_SEMAPHORE_DIR "/sem." + name.substr(1); }

// A heartbeat of ours: a plain file this account made, closed to everyone
// else (/dev/shm is open to every account: one that could open a heartbeat
// could take the service's posts, or post for a service that hangs), and
// exactly a semaphore's size (a shorter file would end the process that
// posts into it with SIGBUS).
bool ours(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
        st.st_size == static_cast<off_t>(sizeof(sem_t));
}

// What stood at the name instead, for the log: its kind and owner only, so
// that another account varying the rest cannot make each try a new line.
std::string described(const struct stat& st)
{
    if (S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
        return "a file of this account's of the wrong size or mode";
    }
    const char* kind = S_ISREG(st.st_mode) ? (st.st_size == 0 ? "an empty file" : "a file")
        : S_ISDIR(st.st_mode)              ? "a folder"
        : S_ISLNK(st.st_mode)              ? "a link"
        : S_ISFIFO(st.st_mode)             ? "a FIFO"
        : S_ISSOCK(st.st_mode)             ? "a socket"
                                           : "a device";
    return std::string(kind) + " of uid " + std::to_string(st.st_uid);
}

sem_t* mapped(int fd)
{
    void* at = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int error = errno;
    close(fd);
    errno = error;
    return at == MAP_FAILED ? nullptr : static_cast<sem_t*>(at);
}

// The heartbeat of ours that lstat found at file, checked again on the
// descriptor that is mapped: what is mapped is always what was checked.
// nullptr with errno ESTALE when the name changed in between.
sem_t* openOurs(const std::string& file, const struct stat& seen)
{
    const int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !ours(st) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
        close(fd);
        errno = ESTALE;
        return nullptr;
    }
    return mapped(fd);
}

// Makes the heartbeat at file, written whole under a name of its own and
// then linked at the name in one step, so that no one ever meets it half
// made. nullptr with errno (EEXIST: something stands at the name).
sem_t* made(const std::string& file)
{
    std::string temp = PDU_SEMAPHORE_DIR "/.heartbeat-XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        return nullptr;
    }
    sem_t initial;
    sem_init(&initial, 1, 0);
    int error = 0;
    if (write(fd, &initial, sizeof initial) != static_cast<ssize_t>(sizeof initial)) {
        error = errno ? errno : ENOSPC;
    } else if (link(temp.c_str(), file.c_str()) != 0) {
        error = errno;
    }
    unlink(temp.c_str());
    if (error) {
        close(fd);
        errno = error;
        return nullptr;
    }
    return mapped(fd);
}

}  // namespace

std::string heartBeatSemName(const char* program)
{
    const char* base = program ? program : "";
    if (const char* slash = std::strrchr(base, '/')) {
        base = slash + 1;
    }
    return std::string("/") + base;
}

HeartbeatSemaphore* heartBeatInit(const char* program)
{
    if (!program || !*program) {
        errno = EINVAL;
        return nullptr;
    }
    // The supervisor and the service each open it, in either order; whichever
    // comes first makes it. One of ours that stands there already is only
    // opened, which takes no room: other accounts can fill /dev/shm, and a
    // service restarted then must still find its heartbeat. Whatever else
    // stands at the name goes before ours is made. What was done is said once
    // per change (pdu/ratelog.h SharedNameLog): the supervisor and a service
    // without their heartbeat try again every second.
    pdu::SharedNameLog& log = pdu::sharedNameLog();
    const std::string name = heartBeatSemName(program);
    const std::string file = semaphoreFile(name);
    // The supervisor and the service take turns: one must never remove the
    // heartbeat the other has just made in place of what it found there.
    FileWriteLock turn(file);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat st {};
        const bool stands = lstat(file.c_str(), &st) == 0;
        if (!stands && errno != ENOENT) {
            const int error = errno;
            log.warn(name, LOG_ERR, "Heartbeat " + name + " can't be looked at: " + std::strerror(error));
            errno = error;
            return nullptr;
        }
        if (stands && ours(st)) {
            if (sem_t* sem = openOurs(file, st)) {
                log.settled(name, LOG_INFO, "Heartbeat " + name + " opened");
                return sem;
            }
            if (errno == ENOENT || errno == ESTALE) {
                continue;
            }
            const int error = errno;
            log.warn(name, LOG_ERR, "Heartbeat " + name + " can't be opened: " + std::strerror(error));
            errno = error;
            return nullptr;
        }
        if (stands) {
            log.warn(name, LOG_WARNING, "Heartbeat " + name + " was not ours (" + described(st) + "), removed");
            if (pduNameClear(file.c_str()) != 0) {
                const int error = errno;
                log.warn(name, LOG_ERR, "Heartbeat " + name + " can't be removed: " + std::strerror(error));
                errno = error;
                return nullptr;
            }
        }
        if (sem_t* sem = made(file)) {
            log.settled(name, LOG_INFO, "Heartbeat " + name + " made", true);
            return sem;
        }
        // ENOSPC: /dev/shm is full, and no heartbeat of ours stands there.
        if (errno != EEXIST) {
            const int error = errno;
            log.warn(name, LOG_ERR, "Heartbeat " + name + " can't be made: " + std::strerror(error));
            errno = error;
            return nullptr;
        }
    }
    log.warn(name, LOG_ERR, "Heartbeat " + name + " can't be made: its name is taken again at each try");
    errno = EEXIST;
    return nullptr;
}

bool heartBeatCrowded(int error) { return error == ENOSPC || error == EDQUOT || error == EEXIST; }

void heartBeatUpdate(HeartbeatSemaphore* handle)
{
    if (handle) {
        sem_post(handle);
    }
}

void heartBeatDeinit(HeartbeatSemaphore* handle)
{
    if (handle) {
        munmap(handle, sizeof(sem_t));
    }
}
