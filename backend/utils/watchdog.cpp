#include "utils/watchdog.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <exception>
#include <typeinfo>

#include "logger/logger.h"
#include "utils/timers.h"

namespace watchdog {
namespace {

using Clock = utils::Timers::Clock;

utils::Timers& timers()
{
    static auto* t = new utils::Timers;  // lives until the process ends
    return *t;
}

std::string stackTrace()
{
    void* frames[64];
    const int n = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, n);
    std::string text;
    for (int i = 0; symbols && i < n; ++i) {
        text += symbols[i];
        text += '\n';
    }
    std::free(symbols);
    return text;
}

[[noreturn]] void panic(const std::string& what)
{
    std::string trace = what + "\n" + stackTrace();
    if (trace.size() > 2048) {
        trace.resize(2048);
    }
    logger::GetInstance().Print("panic stacktrace: \n" + trace);
    _exit(1);
}

[[noreturn]] void expired(const std::string& line)
{
    logger::GetInstance().Print(line);
    // At once: other requests end with the process, nothing else runs.
    _exit(1);
}

}  // namespace

// The limit of a task's outermost guard. Its timer is not disarmed when the
// guard goes nor armed again by the next guard of the task: when it fires
// and a guard holds the slot, it is armed again for that guard's limit (or
// the process ends once the limit has passed); with no guard it rests until
// the next one. A request thus costs no timer change in the steady state.
struct Slot {
    std::mutex mutex;
    Clock::time_point limit{};  // of the guard holding the slot
    bool held = false;
    std::string line;
    bool pending = false;     // a timer is armed
    Clock::time_point due{};  // and fires then

    static std::shared_ptr<Slot>& mine()
    {
        thread_local std::shared_ptr<Slot> slot = std::make_shared<Slot>();
        return slot;
    }

    // Under mutex.
    void armLocked(const std::shared_ptr<Slot>& self, Clock::time_point at)
    {
        pending = true;
        due = at;
        timers().Arm(at, [self] { self->fired(self); });
    }

    void fired(const std::shared_ptr<Slot>& self)
    {
        std::unique_lock lock(mutex);
        pending = false;
        if (!held) {
            return;
        }
        if (Clock::now() < limit) {
            armLocked(self, limit);
            return;
        }
        const std::string text = line;
        lock.unlock();
        expired(text);
    }
};

Guard::~Guard()
{
    if (id_) {
        timers().Disarm(id_);
    }
    if (slot_) {
        std::lock_guard lock(slot_->mutex);
        slot_->held = false;
    }
}

Guard Arm(std::chrono::milliseconds limit, std::string line)
{
    const Clock::time_point at = Clock::now() + limit;
    const std::shared_ptr<Slot>& slot = Slot::mine();
    {
        std::lock_guard lock(slot->mutex);
        if (!slot->held) {
            slot->held = true;
            slot->limit = at;
            slot->line = std::move(line);
            // A pending timer that fires before the limit arms itself again.
            if (!slot->pending || slot->due > at) {
                slot->armLocked(slot, at);
            }
            return Guard(slot.get());
        }
    }
    // A guard inside another one: a timer of its own.
    return Guard(timers().Arm(at, [line = std::move(line)] { expired(line); }));
}

void Catch(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        panic(std::string(typeid(e).name()) + ": " + e.what());
    } catch (...) {
        panic("unknown fault");
    }
}

}  // namespace watchdog
