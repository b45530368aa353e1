#include "main/parking.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace server {

// A leading task's batch: the events it took from the set and serves in
// turn. The watcher may take back those it has not begun.
struct Parking::Lead {
    static constexpr int kBatch = 32;
    epoll_event events[kBatch];
    // The batch's size (high half) and the next event to serve (low half).
    std::atomic<uint64_t> claim{0};
    std::atomic<uint64_t> done{0};     // events served
    std::atomic<bool> serving{false};  // out of the set's wait
    std::atomic<bool> deposed{false};  // another task leads in its place
    // The watcher's own (under mutex_): served at its last look, and
    // whether it served then.
    uint64_t watched = 0;
    bool servedThen = false;

    static uint32_t next(uint64_t claim) { return static_cast<uint32_t>(claim); }
    static uint32_t size(uint64_t claim) { return static_cast<uint32_t>(claim >> 32); }
};

std::shared_ptr<Parking> Parking::Start(const Tuning& tuning, std::string* error)
{
    std::shared_ptr<Parking> pool(new Parking(tuning));
    if (!pool->open(error)) {
        return nullptr;
    }
    bool started = true;
    {
        std::lock_guard lock(pool->mutex_);
        try {
            std::thread([pool] { pool->watch(); }).detach();
        } catch (const std::system_error& e) {
            *error = std::string("parking: ") + e.what();
            return nullptr;
        }
        for (int i = 0; started && i < tuning.minTasks; ++i) {
            started = pool->growLocked();
        }
    }
    if (!started) {
        *error = "parking: no task can be started";
        pool->stop();
        return nullptr;
    }
    return pool;
}

bool Parking::open(std::string* error)
{
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || timer_ < 0 || stop_ < 0) {
        *error = std::string("parking: ") + std::strerror(errno);
        return false;
    }
    epoll_event timer{};
    timer.events = EPOLLIN | EPOLLONESHOT;
    timer.data.ptr = &timerTag_;
    // Level-triggered: once written, it stays reported.
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.ptr = &stopTag_;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &timer) != 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &stop) != 0) {
        *error = std::string("parking: ") + std::strerror(errno);
        return false;
    }
    return true;
}

Parking::~Parking()
{
    // No task is left: whatever is still parked is closed here.
    for (Entry& entry : entries_) {
        entry.client.reset();
        if (entry.fd >= 0) {
            ::close(entry.fd);
        }
    }
    for (int fd : {epoll_, timer_, stop_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool Parking::growLocked()
{
    if (tasks_.load() >= tuning_.maxTasks) {
        return false;
    }
    tasks_.fetch_add(1);
    try {
        std::thread([self = shared_from_this()] { self->work(); }).detach();
        return true;
    } catch (const std::system_error& e) {
        tasks_.fetch_sub(1);
        if (!growFailed_) {
            std::fprintf(stderr, "http: no further connection task: %s\n", e.what());
            growFailed_ = true;
        }
        return false;
    }
}

bool Parking::add(int fd, std::unique_ptr<Client> client, Clock::time_point deadline, uint64_t key)
{
    // The set holds a descriptor of its own: the client closes its socket
    // (or hands it over) when it likes, and its number may be taken by a
    // newer one before this one leaves the set.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    Entry* entry = nullptr;
    {
        std::unique_lock lock(mutex_);
        if (stopping_.load() || own < 0) {
            lock.unlock();
            client.reset();
            if (own >= 0) {
                ::close(own);
            }
            return false;
        }
        if (unused_.empty()) {
            entry = &entries_.emplace_back();
        } else {
            entry = unused_.back();
            unused_.pop_back();
        }
        entry->fd = own;
        entry->client = std::move(client);
        entry->key = key;
        if (key != 0) {
            keyed_[key] = entry;
        }
        entry->state.store(nanos(deadline));
    }
    armTimer(nanos(deadline));
    // Edge-triggered: each arrival is reported once, and a parked
    // connection needs no change of the set.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.ptr = entry;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, own, &event) != 0) {
        int64_t state = entry->state.load();
        if (state > kTaken && entry->state.compare_exchange_strong(state, kTaken)) {
            drop(entry);
        }  // else a stop or the deadline took it: it is closed with the pool
        return false;
    }
    return true;
}

bool Parking::reap(uint64_t key)
{
    Entry* entry = nullptr;
    {
        std::lock_guard lock(mutex_);
        const auto it = keyed_.find(key);
        if (it == keyed_.end()) {
            return false;
        }
        entry = it->second;
        int64_t state = entry->state.load();
        if (!(state > kTaken || state == kExpired) || !entry->state.compare_exchange_strong(state, kTaken)) {
            return false;
        }
    }
    drop(entry);
    return true;
}

void Parking::stop()
{
    std::lock_guard lock(mutex_);
    if (stopping_.load()) {
        return;
    }
    stopping_.store(true);
    for (Entry& entry : entries_) {
        int64_t state = entry.state.load();
        if (state > kTaken && entry.state.compare_exchange_strong(state, kExpired)) {
            ::shutdown(entry.fd, SHUT_RDWR);
        }
    }
    const uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        std::fprintf(stderr, "http: parking stop: %s\n", std::strerror(errno));
    }
    followerWake_.notify_all();
    watcherWake_.notify_all();
}

// A task follows until a lead is free, then leads until it is deposed
// (or the pool stops).
void Parking::work()
{
    Lead mine;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (static_cast<int>(leads_.size()) >= tuning_.leads && !stopping_.load()) {
            ++followers_;
            bool slept = false;
            if (tasks_.load() > tuning_.minTasks) {
                slept = followerWake_.wait_for(lock, tuning_.taskIdle) == std::cv_status::timeout;
            } else {
                followerWake_.wait(lock);
            }
            --followers_;
            if (slept && static_cast<int>(leads_.size()) >= tuning_.leads && tasks_.load() > tuning_.minTasks) {
                tasks_.fetch_sub(1);
                return;
            }
        }
        if (stopping_.load()) {
            tasks_.fetch_sub(1);
            return;
        }
        leads_.push_back(&mine);
        mine.deposed.store(false);
        mine.servedThen = false;
        lock.unlock();
        lead(mine);
        lock.lock();
        leads_.erase(std::remove(leads_.begin(), leads_.end(), &mine), leads_.end());
    }
}

void Parking::lead(Lead& me)
{
    for (;;) {
        me.serving.store(false);
        const int n = epoll_wait(epoll_, me.events, Lead::kBatch, -1);
        if (n < 0) {
            if (errno != EINTR) {
                std::fprintf(stderr, "http: parking: %s\n", std::strerror(errno));
                std::this_thread::sleep_for(tuning_.tick);
            }
            if (stopping_.load()) {
                return;
            }
            continue;
        }
        me.serving.store(true);
        if (watcherAsleep_.load()) {
            std::lock_guard lock(mutex_);
            watcherWake_.notify_one();
        }
        me.claim.store(static_cast<uint64_t>(n) << 32);
        if (me.deposed.load()) {
            // Deposed as it came back from the set with more: that goes back.
            std::lock_guard lock(mutex_);
            giveBackLocked(me);
            return;
        }
        for (;;) {
            const uint64_t claim = me.claim.fetch_add(1);
            if (Lead::next(claim) >= Lead::size(claim)) {
                break;
            }
            handle(me.events[Lead::next(claim)]);
            me.done.fetch_add(1, std::memory_order_relaxed);
        }
        if (me.deposed.load() || stopping_.load()) {
            return;
        }
    }
}

// Sleeps while every lead waits on the set. While one serves, looks every
// tick; a lead that served at two looks in a row and finished nothing
// between them is deposed. Woken, it first lets a tick pass: a lead that
// serves one quick request at a time wakes it once a tick at most.
void Parking::watch()
{
    std::unique_lock lock(mutex_);
    while (!stopping_.load()) {
        watcherAsleep_.store(true);
        if (std::none_of(leads_.begin(), leads_.end(), [](const Lead* l) { return l->serving.load(); })) {
            watcherWake_.wait(lock);
            watcherAsleep_.store(false);
            watcherWake_.wait_for(lock, tuning_.tick);
            continue;
        }
        watcherAsleep_.store(false);
        bool serving = true;
        while (serving && !stopping_.load()) {
            serving = false;
            for (std::size_t i = 0; i < leads_.size();) {
                Lead& lead = *leads_[i];
                const uint64_t done = lead.done.load(std::memory_order_relaxed);
                if (!lead.serving.load()) {
                    lead.servedThen = false;
                    ++i;
                    continue;
                }
                serving = true;
                if (lead.servedThen && done == lead.watched) {
                    deposeLocked(lead);  // leaves leads_
                    continue;
                }
                lead.servedThen = true;
                lead.watched = done;
                ++i;
            }
            if (serving) {
                watcherWake_.wait_for(lock, tuning_.tick);
            }
        }
    }
    watcherAsleep_.store(false);
}

// The events of the lead's batch that it has not begun go back to the set
// (the set is asked to look at their sockets again), and a follower, or a
// new task, leads. The deposed lead sees it before it serves another batch,
// and takes the lock first: the events it holds are not overwritten while
// read here.
void Parking::deposeLocked(Lead& lead)
{
    lead.deposed.store(true);
    giveBackLocked(lead);
    leads_.erase(std::remove(leads_.begin(), leads_.end(), &lead), leads_.end());
    if (followers_ > 0) {
        followerWake_.notify_one();
    } else {
        growLocked();
    }
}

// The events of a batch that nobody has begun go back to the set. Either
// the lead or the watcher may call it: the claim gives each event to one.
void Parking::giveBackLocked(Lead& lead)
{
    uint64_t claim = lead.claim.load();
    while (Lead::next(claim) < Lead::size(claim) &&
           !lead.claim.compare_exchange_weak(claim, (claim & ~uint64_t(0xffffffff)) | Lead::size(claim))) {}
    for (uint32_t i = Lead::next(claim); i < Lead::size(claim); ++i) {
        void* tag = lead.events[i].data.ptr;
        if (tag == &timerTag_) {
            rearmTimer();
        } else if (tag != &stopTag_) {
            // An unused place needs nothing; a place used again since (under
            // this lock) is looked at for nothing.
            Entry* entry = static_cast<Entry*>(tag);
            if (entry->state.load() != kUnused) {
                epoll_event event{};
                event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
                event.data.ptr = entry;
                epoll_ctl(epoll_, EPOLL_CTL_MOD, entry->fd, &event);
            }
        }
    }
}

void Parking::handle(const epoll_event& event)
{
    if (event.data.ptr == &stopTag_) {
        return;
    }
    if (event.data.ptr == &timerTag_) {
        sweep();
        return;
    }
    serve(static_cast<Entry*>(event.data.ptr));
}

void Parking::serve(Entry* entry)
{
    // The first task to take a parked connection serves it; an event for
    // one that is served tells its task to look again; an expired one is
    // closed by the first task that takes its event.
    int64_t state = entry->state.load();
    for (;;) {
        if (state > kTaken) {
            if (entry->state.compare_exchange_weak(state, kTaken)) {
                break;
            }
        } else if (state == kTaken) {
            if (entry->state.compare_exchange_weak(state, kAgain)) {
                return;
            }
        } else if (state == kExpired) {
            if (entry->state.compare_exchange_weak(state, kTaken)) {
                drop(entry);
                return;
            }
        } else {
            return;  // looked at again already, or unused
        }
    }
    for (;;) {
        std::optional<Clock::time_point> next;
        try {
            next = entry->client->resume();
        } catch (...) {
            next.reset();  // the client's own faults are its to report
        }
        if (!next || stopping_.load()) {
            break;
        }
        int64_t taken = kTaken;
        if (entry->state.compare_exchange_strong(taken, nanos(*next))) {
            armTimer(nanos(*next));
            return;
        }
        entry->state.store(kTaken);  // bytes came meanwhile
    }
    drop(entry);
}

void Parking::drop(Entry* entry)
{
    epoll_ctl(epoll_, EPOLL_CTL_DEL, entry->fd, nullptr);
    std::unique_ptr<Client> client;
    {
        std::lock_guard lock(mutex_);
        ::close(entry->fd);
        entry->fd = -1;
        if (entry->key != 0) {
            keyed_.erase(entry->key);
            entry->key = 0;
        }
        client = std::move(entry->client);
        entry->state.store(kUnused);
        unused_.push_back(entry);
    }
}

// The timer is set to the earliest deadline: a later one leaves it alone.
void Parking::armTimer(int64_t deadline)
{
    if (deadline >= armedAt_.load()) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (deadline < armedAt_.load()) {
        setTimerLocked(deadline);
    }
}

void Parking::setTimerLocked(int64_t deadline)
{
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(deadline / 1000000000);
    at.it_value.tv_nsec = static_cast<long>(deadline % 1000000000);
    if (timerfd_settime(timer_, TFD_TIMER_ABSTIME, &at, nullptr) == 0) {
        armedAt_.store(deadline);
    }
}

// Closes the parked connections whose deadline has passed with nothing
// come and sets the timer to the next deadline.
void Parking::sweep()
{
    uint64_t expirations = 0;
    if (::read(timer_, &expirations, sizeof expirations) < 0 && errno != EAGAIN) {
        std::fprintf(stderr, "http: parking timer: %s\n", std::strerror(errno));
    }
    std::vector<Entry*> expired;
    {
        std::lock_guard lock(mutex_);
        // Cleared before the deadlines are read: a connection parked
        // meanwhile is either seen here or sets the timer itself.
        armedAt_.store(kNever);
        const int64_t now = nanos(Clock::now());
        int64_t next = kNever;
        for (Entry& entry : entries_) {
            int64_t state = entry.state.load();
            if (state <= kTaken) {
                continue;
            }
            if (state > now) {
                next = std::min(next, state);
            } else if (hasCome(entry.fd)) {
                // Its bytes came in time and wait for a task, which takes its
                // event up soon (the set or a batch holds it): a machine too
                // busy to serve them by the deadline does not cost the client
                // its connection. A trickle is the client's to judge.
            } else if (entry.state.compare_exchange_strong(state, kTaken)) {
                expired.push_back(&entry);
            }
        }
        if (next != kNever && next < armedAt_.load()) {
            setTimerLocked(next);
        }
    }
    rearmTimer();
    for (Entry* entry : expired) {
        drop(entry);
    }
}

bool Parking::hasCome(int fd)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0;
}

void Parking::rearmTimer()
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.ptr = &timerTag_;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, timer_, &event);
}

int64_t Parking::nanos(Clock::time_point t)
{
    return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace server
