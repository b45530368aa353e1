/*
 * Reports and hands out the broadcast message kept in the file at PDU_SCRIPTS_BROADCAST_PATH, once
 * for each version of that file. A version is identified by device, inode, size and modification
 * time. scriptsBroadcastGet records the stamp of the version it read, and scriptsBroadcastRequired
 * reports a message pending while the file is non-empty and its stamp differs from the recorded
 * one. gMutex guards the recorded stamp that both functions share.
 */
#include "pdu/scriptsbroadcast.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace {

struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Stamp& o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
            mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

std::mutex gMutex;
Stamp gTaken;
bool gHaveTaken = false;

Stamp stampOf(const struct stat& st)
{
    Stamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    return s;
}

// Caller holds gMutex.
bool pendingLocked(const struct stat& st) { return st.st_size > 0 && !(gHaveTaken && gTaken == stampOf(st)); }

}  // namespace

bool scriptsBroadcastRequired()
{
    struct stat st {};
    if (stat(PDU_SCRIPTS_BROADCAST_PATH, &st) != 0) return false;
    std::lock_guard<std::mutex> lock(gMutex);
    return pendingLocked(st);
}

int scriptsBroadcastGet(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0) return -1;
    const int fd = open(PDU_SCRIPTS_BROADCAST_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    int rc = -1;
    std::lock_guard<std::mutex> lock(gMutex);
    if (fstat(fd, &st) == 0 && pendingLocked(st)) {
        // At most size - 1 bytes are read, leaving room for the terminator; a longer message is
        // cut, but its version still counts as taken.
        const ssize_t n = read(fd, buffer, size - 1);
        if (n > 0) {
            buffer[n] = '\0';
            gTaken = stampOf(st);
            gHaveTaken = true;
            rc = 0;
        }
    }
    close(fd);
    return rc;
}
