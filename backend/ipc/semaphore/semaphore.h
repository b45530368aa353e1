// The heartbeat of webd, as every watched program has it: opened through
// libcommon's one checked step (pdu/heartbeat.h heartBeatInit), posted,
// never unlinked.
#pragma once

#include <string>

#include "pdu/heartbeat.h"

namespace semaphore {

class Semaphore {
public:
    Semaphore() = default;
    ~Semaphore() { Close(); }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Opens the heartbeat of program (a name or a path: its base name names
    // it). 0 on success, else the system error number.
    int Open(const std::string& program);
    // 0 on success; -1 ("Not a valid semaphore") when none is open.
    int Post();
    int Close();

    static const char* ErrorText(int error);

private:
    HeartbeatSemaphore* sem_ = nullptr;
};

}  // namespace semaphore
