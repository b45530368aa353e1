/*
 * Holds at most one heartbeat handle: Open drops any held one first, Post and Close give -1 when
 * none is held, and ErrorText reads -1 or an Open errno.
 */
#include "ipc/semaphore/semaphore.h"

#include <cerrno>
#include <cstring>

namespace semaphore {

int Semaphore::Open(const std::string& program)
{
    Close();
    sem_ = heartBeatInit(program.c_str());
    return sem_ ? 0 : errno;
}

int Semaphore::Post()
{
    if (!sem_) {
        return -1;
    }
    heartBeatUpdate(sem_);
    return 0;
}

int Semaphore::Close()
{
    if (!sem_) {
        return -1;
    }
    heartBeatDeinit(sem_);
    sem_ = nullptr;
    return 0;
}

const char* Semaphore::ErrorText(int error) { return error == -1 ? "Not a valid semaphore" : std::strerror(error); }

}  // namespace semaphore
