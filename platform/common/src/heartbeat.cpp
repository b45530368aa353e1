#include "pdu/heartbeat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <cstring>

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
    // The supervisor may open the same semaphore first; both sides create it
    // with mode 0666 so either order works.
    mode_t old = umask(0);
    sem_t* sem = sem_open(heartBeatSemName(program).c_str(), O_CREAT, 0666, 0);
    umask(old);
    return sem == SEM_FAILED ? nullptr : sem;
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
