// A named POSIX semaphore that is opened (created when missing) and posted,
// never unlinked: the heartbeat of webd.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#include <string>

namespace semaphore {

class Semaphore {
public:
    // 0 on success, else the system error number.
    int Open(const std::string& name, mode_t mode, unsigned value);
    // 0 on success; -1 ("Not a valid semaphore") when none is open; else errno.
    int Post();
    int Close();

    static const char* ErrorText(int error);

private:
    sem_t* sem_ = nullptr;
    std::string name_;
};

}  // namespace semaphore
