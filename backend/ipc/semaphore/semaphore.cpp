#include "ipc/semaphore/semaphore.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace semaphore {
namespace {

// sem_open is variadic; this passes the four values as fixed arguments.
sem_t* openFixed(const char* name, int flags, mode_t mode, unsigned value)
{
    return sem_open(name, flags, mode, value);
}

}  // namespace

int Semaphore::Open(const std::string& name, mode_t mode, unsigned value)
{
    sem_ = openFixed(name.c_str(), O_CREAT, mode, value);
    name_ = name;
    if (sem_ == SEM_FAILED) {
        sem_ = nullptr;
        return errno;
    }
    return 0;
}

int Semaphore::Post()
{
    if (!sem_) {
        return -1;
    }
    return sem_post(sem_) == 0 ? 0 : errno;
}

int Semaphore::Close()
{
    if (!sem_) {
        return -1;
    }
    const int rc = sem_close(sem_) == 0 ? 0 : errno;
    sem_ = nullptr;
    return rc;
}

const char* Semaphore::ErrorText(int error) { return error == -1 ? "Not a valid semaphore" : std::strerror(error); }

}  // namespace semaphore
