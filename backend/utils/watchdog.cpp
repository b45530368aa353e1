#include "utils/watchdog.h"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "config/config.h"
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

// Given-up handlers still running, with the time each was given up.
class Hung {
public:
    void add(const Slot* slot)
    {
        const auto now = Clock::now();
        {
            std::lock_guard lock(mutex_);
            running_[slot] = now;
        }
        timers().Arm(now + config::kHungHandlerTime, [this] { check(); });
    }

    void remove(const Slot* slot)
    {
        std::lock_guard lock(mutex_);
        running_.erase(slot);
    }

    int count()
    {
        std::lock_guard lock(mutex_);
        return static_cast<int>(running_.size());
    }

private:
    void check()
    {
        const auto now = Clock::now();
        int hung = 0;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [slot, since] : running_) {
                hung += now - since >= config::kHungHandlerTime;
            }
        }
        if (hung >= config::kMaxHungHandlers) {
            logger::GetInstance().Printf(
                "%d handlers still running %lld seconds after their timeouts", hung,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(config::kHungHandlerTime).count()));
            _exit(1);
        }
    }

    std::mutex mutex_;
    std::map<const Slot*, Clock::time_point> running_;
};

Hung& hung()
{
    static auto* h = new Hung;  // lives until the process ends
    return *h;
}

}  // namespace

// A guard's state. A task's outermost guards share one slot, whose timer is
// not disarmed when a guard ends nor armed again by the next guard: when it
// fires and a guard holds the slot, it is armed again for that guard's limit
// (or the request is given up once the limit has passed); with no guard it
// rests until the next one. A request thus costs no timer change in the
// steady state. A guard inside another one has a slot and a timer of its own.
struct Slot {
    std::mutex mutex;
    std::condition_variable idle;
    Clock::time_point limit{};  // of the guard holding the slot
    bool held = false;
    std::string line;
    GiveUp giveUp;
    bool pending = false;     // a timer is armed
    Clock::time_point due{};  // and fires then
    utils::Timers::Id timer = 0;
    bool givingUp = false;  // the give-up callback runs
    bool givenUp = false;   // the holder's request was given up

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
        timer = timers().Arm(at, [self] { self->fired(self); });
    }

    void fired(const std::shared_ptr<Slot>& self)
    {
        std::unique_lock lock(mutex);
        pending = false;
        if (!held || givenUp) {
            return;
        }
        if (Clock::now() < limit) {
            armLocked(self, limit);
            return;
        }
        givenUp = true;
        givingUp = true;
        // Off the timer task: the callback may write to a slow client.
        auto run = [self, text = line, callback = giveUp] {
            logger::GetInstance().Print(text);
            hung().add(self.get());
            if (callback) {
                callback();
            }
            std::lock_guard lock(self->mutex);
            self->givingUp = false;
            self->idle.notify_all();
        };
        lock.unlock();
        try {
            std::thread(run).detach();
        } catch (const std::system_error&) {
            run();
        }
    }

    // The holder's guard ends.
    bool release()
    {
        std::unique_lock lock(mutex);
        held = false;
        giveUp = nullptr;
        idle.wait(lock, [this] { return !givingUp; });
        const bool wasGivenUp = givenUp;
        givenUp = false;
        lock.unlock();
        if (wasGivenUp) {
            hung().remove(this);
        }
        return wasGivenUp;
    }
};

bool Guard::End()
{
    if (!slot_) {
        return false;
    }
    std::shared_ptr<Slot> slot = std::move(slot_);
    const bool givenUp = slot->release();
    if (slot != Slot::mine()) {
        std::lock_guard lock(slot->mutex);
        if (slot->pending) {
            timers().Disarm(slot->timer);
        }
    }
    return givenUp;
}

Guard Arm(std::chrono::milliseconds limit, std::string line, GiveUp giveUp)
{
    const Clock::time_point at = Clock::now() + limit;
    auto take = [&](const std::shared_ptr<Slot>& slot) {
        slot->held = true;
        slot->limit = at;
        slot->line = std::move(line);
        slot->giveUp = std::move(giveUp);
        slot->givenUp = false;
        // A pending timer that fires before the limit arms itself again.
        if (!slot->pending || slot->due > at) {
            slot->armLocked(slot, at);
        }
        return Guard(slot);
    };
    const std::shared_ptr<Slot>& mine = Slot::mine();
    {
        std::lock_guard lock(mine->mutex);
        if (!mine->held) {
            return take(mine);
        }
    }
    auto nested = std::make_shared<Slot>();  // a guard inside another one
    std::lock_guard lock(nested->mutex);
    return take(nested);
}

bool GivenUp()
{
    const std::shared_ptr<Slot>& mine = Slot::mine();
    std::lock_guard lock(mine->mutex);
    return mine->held && mine->givenUp;
}

std::chrono::milliseconds Left()
{
    const std::shared_ptr<Slot>& mine = Slot::mine();
    std::lock_guard lock(mine->mutex);
    if (!mine->held) {
        return std::chrono::milliseconds::max();
    }
    if (mine->givenUp) {
        return std::chrono::milliseconds::zero();
    }
    return std::max(std::chrono::milliseconds::zero(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(mine->limit - Clock::now()));
}

bool Catch(const std::function<void()>& fn)
{
    std::string what;
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        what = std::string(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        what = "unknown fault";
    }
    std::string trace = what + "\n" + stackTrace();
    if (trace.size() > 2048) {
        trace.resize(2048);
    }
    logger::GetInstance().Print("panic stacktrace: \n" + trace);
    return false;
}

void Serve(std::chrono::seconds limit, std::string line, web::Response& w, const std::function<void()>& fn)
{
    auto guard = Arm(limit, std::move(line), [&w] { web::GiveUp(w); });
    const bool finished = Catch(fn);
    if (guard.End()) {
        web::Error(w, config::kGivenUpText, config::kGivenUpStatus);
    } else if (!finished) {
        web::Error(w, "Internal Server Error", 500);
    }
}

void Serve(web::Response& w, const std::function<void()>& fn)
{
    if (!Catch(fn)) {
        web::Error(w, "Internal Server Error", 500);
    }
}

int Running() { return hung().count(); }

}  // namespace watchdog
