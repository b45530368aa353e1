// Time limits and the fault catcher of the request frames.
//
// A request that outlives its limit cannot be cancelled: the watchdog logs
// the frame's line and ends the process with status 1, and the service
// supervisor starts webd again. A fault (an exception escaping a handler)
// ends it the same way, with the fault and a stack trace in the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace watchdog {

struct Slot;

class Guard {
public:
    Guard() = default;
    Guard(Guard&& other) noexcept : id_(other.id_), slot_(other.slot_)
    {
        other.id_ = 0;
        other.slot_ = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    ~Guard();

private:
    friend Guard Arm(std::chrono::milliseconds, std::string);
    explicit Guard(uint64_t id) : id_(id) {}
    explicit Guard(Slot* slot) : slot_(slot) {}
    uint64_t id_ = 0;
    Slot* slot_ = nullptr;  // the arming task's own limit
};

// Ends the process with the log line unless the guard is gone before limit.
Guard Arm(std::chrono::milliseconds limit, std::string line);

// Runs fn; a fault in it logs "panic stacktrace: \n" and the trace, and ends
// the process with status 1.
void Catch(const std::function<void()>& fn);

}  // namespace watchdog
