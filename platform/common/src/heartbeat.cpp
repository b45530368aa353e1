#include "pdu/heartbeat.h"

#include "pdu/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

namespace {

// Where glibc keeps a named semaphore.
std::string semaphoreFile(const std::string& name) { return PDU_SEMAPHORE_DIR "/sem." + name.substr(1); }

// A semaphore this account made and no one else may open. /dev/shm is open to
// every account: one that could open a heartbeat could take the service's
// posts (and have it restarted) or post for a service that hangs.
bool ours(const std::string& name)
{
    struct stat st {};
    return lstat(semaphoreFile(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 077) == 0;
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
        return nullptr;
    }
    // The supervisor and the service each open it, in either order; whichever
    // comes first makes it (mode 0600). One that stands there already is only
    // opened, which takes no room: other accounts can fill /dev/shm, and a
    // service restarted then must still find its heartbeat. What stands there
    // and is not ours is removed before ours is made.
    const std::string name = heartBeatSemName(program);
    const std::string file = semaphoreFile(name);
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (ours(name)) {
            // Ours can only be removed by us: it is still the one checked.
            sem_t* sem = sem_open(name.c_str(), 0);
            if (sem != SEM_FAILED) {
                return sem;
            }
            if (errno != ENOENT) {
                return nullptr;
            }
            continue;
        }
        struct stat st {};
        if (lstat(file.c_str(), &st) == 0) {
            // Whatever stands at the semaphore's name goes, a folder too.
            syslog(LOG_WARNING, "Heartbeat %s was not ours, made again", name.c_str());
            if (pduNameClear(file.c_str()) != 0) {
                return nullptr;
            }
        }
        sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
        if (sem != SEM_FAILED) {
            return sem;
        }
        // ENOSPC: /dev/shm is full, and no heartbeat stands there.
        if (errno != EEXIST) {
            return nullptr;
        }
    }
    errno = EEXIST;
    return nullptr;
}

void heartBeatUpdate(HeartbeatSemaphore* handle)
{
    if (handle) {
        sem_post(handle);
    }
}

void heartBeatDeinit(HeartbeatSemaphore* handle)
{
    if (handle) {
        sem_close(handle);
    }
}
