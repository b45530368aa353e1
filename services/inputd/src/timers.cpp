// POSIX one-shot timers that run their end on a thread of their own.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "inputd.h"

namespace inputd {

namespace {

struct Fire {
    void (*fn)(void*);
    void* arg;
};

void trampoline(sigval v)
{
    auto* f = static_cast<Fire*>(v.sival_ptr);
    f->fn(f->arg);
}

class PosixTimers : public TimerBackend {
public:
    bool create(TimerHandle* t, void (*fire)(void*), void* arg) override
    {
        Fire* f = fireOf(fire, arg);
        sigevent ev{};
        ev.sigev_notify = SIGEV_THREAD;
        ev.sigev_notify_function = trampoline;
        ev.sigev_value.sival_ptr = f;
        timer_t id{};
        if (timer_create(CLOCK_MONOTONIC, &ev, &id) != 0) {
            return false;
        }
        t->id = new Entry{id};
        t->valid = true;
        return true;
    }

    bool arm(TimerHandle* t, uint32_t seconds) override
    {
        if (!t->valid) {
            errno = EINVAL;
            return false;
        }
        itimerspec spec{};
        spec.it_value.tv_sec = seconds;
        return timer_settime(static_cast<Entry*>(t->id)->id, 0, &spec, nullptr) == 0;
    }

    void destroy(TimerHandle* t) override
    {
        if (!t->valid) return;
        auto* e = static_cast<Entry*>(t->id);
        timer_delete(e->id);
        delete e;
        t->valid = false;
        t->id = nullptr;
    }

    int64_t rawSeconds() override
    {
        timespec ts{};
        if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) return -1;
        return ts.tv_sec;
    }

private:
    struct Entry {
        timer_t id;
    };

    // The end of each (function, argument) pair, made once and kept for the
    // life of the process: a fire still running when its timer is deleted
    // never reads freed memory, and timers made again reuse it.
    Fire* fireOf(void (*fn)(void*), void* arg)
    {
        std::lock_guard lock(mutex_);
        for (Fire* f : fires_)
            if (f->fn == fn && f->arg == arg) return f;
        fires_.push_back(new Fire{fn, arg});
        return fires_.back();
    }

    std::mutex mutex_;
    std::vector<Fire*> fires_;
};

}  // namespace

TimerBackend& posixTimers()
{
    static PosixTimers* timers = new PosixTimers;
    return *timers;
}

}  // namespace inputd
