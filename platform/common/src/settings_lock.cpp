// The change lock of settings files (pdu/files.h).

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "pdu/files.h"

namespace {

struct Held {
    int fd = -1;
    int depth = 0;
};

// The locks this thread holds, by lock file: a nested take of the same path
// must not wait for itself.
std::map<std::string, Held>& heldThisThread()
{
    thread_local std::map<std::string, Held> held;
    return held;
}

// LocksHandedDown's on this thread.
thread_local int handingDown = 0;

// A child made by fork holds none of its parent's locks: its copy of the map
// is emptied (and its copies of the descriptors closed, which leaves the
// parent's locks in place), so a take in the child waits like anyone's. While
// the locks are handed down, its copies stay open past its exec instead: the
// program holds the locks with its parent.
void forgetAfterFork()
{
    for (auto& [path, h] : heldThisThread()) {
        if (handingDown > 0) {
            fcntl(h.fd, F_SETFD, 0);
        } else {
            close(h.fd);
        }
    }
    heldThisThread().clear();
}

std::map<std::string, Held>& heldHere()
{
    static const int registered = pthread_atfork(nullptr, nullptr, forgetAfterFork);
    (void)registered;
    return heldThisThread();
}

// Opens the lock file, making it when it is missing, in the private lock
// folder: no other account can make, open or hold it there.
int openLockFile(const std::string& path)
{
    if (!pduPrivateDirReady(PDU_LOCK_DIR)) {
        errno = EACCES;
        return -1;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool lockOne(const std::string& lockPath, bool wait)
{
    auto& held = heldHere();
    if (auto it = held.find(lockPath); it != held.end()) {
        ++it->second.depth;
        return true;
    }
    const int fd = openLockFile(lockPath);
    if (fd < 0) {
        syslog(LOG_ERR, "File %s open error: %s", lockPath.c_str(), std::strerror(errno));
        return false;
    }
    while (flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK && !wait) {
            close(fd);
            return false;
        }
        syslog(LOG_ERR, "File %s lock error: %s", lockPath.c_str(), std::strerror(errno));
        close(fd);
        return false;
    }
    held[lockPath] = Held{fd, 1};
    return true;
}

void unlockOne(const std::string& lockPath)
{
    auto& held = heldHere();
    auto it = held.find(lockPath);
    if (it == held.end()) {
        return;
    }
    if (--it->second.depth == 0) {
        close(it->second.fd);  // drops the flock
        held.erase(it);
    }
}

}  // namespace

namespace {

std::string lockPathOf(const char* kind, const std::string& path)
{
    std::string name = path;
    std::replace(name.begin(), name.end(), '/', '_');
    return std::string(PDU_LOCK_DIR "/") + kind + name + ".lock";
}

}  // namespace

std::string settingsChangeLockPath(const char* path) { return lockPathOf("settings", path ? path : ""); }

std::string fileWriteLockPath(const std::string& path) { return lockPathOf("write", path); }

LocksHandedDown::LocksHandedDown()
{
    heldHere();  // the fork handler in place
    ++handingDown;
}

LocksHandedDown::~LocksHandedDown() { --handingDown; }

FileWriteLock::FileWriteLock(const std::string& path) : lockPath_(fileWriteLockPath(path))
{
    held_ = lockOne(lockPath_, true);
}

FileWriteLock::~FileWriteLock()
{
    if (held_) {
        unlockOne(lockPath_);
    }
}

SettingsChangeLock::SettingsChangeLock(const char* path) : SettingsChangeLock({path}) {}

namespace {

std::vector<std::string> pathsOf(std::initializer_list<const char*> paths)
{
    std::vector<std::string> out;
    for (const char* p : paths) {
        out.emplace_back(p ? p : "");
    }
    return out;
}

}  // namespace

SettingsChangeLock::SettingsChangeLock(std::initializer_list<const char*> paths) : SettingsChangeLock(pathsOf(paths)) {}

SettingsChangeLock::SettingsChangeLock(const std::vector<std::string>& paths)
{
    for (const std::string& p : paths) {
        paths_.push_back(settingsChangeLockPath(p.c_str()));
    }
    // One order for every taker of several locks.
    std::sort(paths_.begin(), paths_.end());
    paths_.erase(std::unique(paths_.begin(), paths_.end()), paths_.end());
    take();
}

SettingsChangeLock::SettingsChangeLock(const char* path, NoWait) : wait_(false)
{
    paths_.push_back(settingsChangeLockPath(path));
    take();
}

SettingsChangeLock::~SettingsChangeLock() { release(); }

bool SettingsChangeLock::take()
{
    if (held_) {
        return true;
    }
    for (size_t i = 0; i < paths_.size(); ++i) {
        if (!lockOne(paths_[i], wait_)) {
            while (i-- > 0) {
                unlockOne(paths_[i]);
            }
            return false;
        }
    }
    held_ = true;
    return true;
}

void SettingsChangeLock::release()
{
    if (!held_) {
        return;
    }
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
        unlockOne(*it);
    }
    held_ = false;
}
