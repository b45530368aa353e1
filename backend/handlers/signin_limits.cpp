/*
 * Meters sign-in attempts per client address and runs the login work on a fixed set of threads.
 * AddressGate::Admit maps an address to a key and weighs that key's debt, plus one cost per
 * attempt in progress, against freeFailures costs; if the total fits, it hands back an Attempt.
 * Attempt::Failed adds a doubling cost to the debt through failed, and the Attempt's destructor
 * calls release. All entry state sits in one map under mutex_, which makeRoomLocked trims when it
 * reaches tuning_.addresses. LoginPool::Run queues a job and waits on finished_ until its
 * deadline, while worker threads each take the waiting job that ranks first.
 */
#include "handlers/signin_limits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace signin {

// Every time reading in the gate goes through now_, so the clock passed here decides all debts.
AddressGate::AddressGate(GateTuning tuning, std::function<Clock::time_point()> now)
    : tuning_(tuning), now_(std::move(now))
{
}

std::string AddressGate::KeyOf(const std::string& address)
{
    // The key is built from the parsed address bytes, not the text, so different spellings of one
    // IPv6 address count as one.
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return "4:" + std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        // Only the first 8 of the 16 address bytes are kept, so every address in one /64 network
        // shares a key.
        return "6:" + std::string(reinterpret_cast<const char*>(v6.s6_addr), 8);
    }
    // Text that parses as neither family counts under itself; the distinct prefixes keep the three
    // kinds of key apart.
    return "t:" + address;
}

Clock::duration AddressGate::debt(const Entry& e, Clock::time_point now) const
{
    // This is the time left until e.paid, or zero once it has passed; it is never negative.
    return e.paid > now ? e.paid - now : Clock::duration::zero();
}

// Forgets the addresses that owe nothing; when every one still owes, the
// one that owes least (and has nothing in progress) goes.
bool AddressGate::makeRoomLocked(Clock::time_point now)
{
    // Dropping an entry with no debt and nothing running loses nothing, because Admit would reset
    // its failures to zero anyway, exactly as for a new entry.
    std::erase_if(entries_, [&](const auto& item) {
        return item.second.running == 0 && debt(item.second, now) == Clock::duration::zero();
    });
    // Room here means strictly below the limit, because Admit adds one entry after this returns
    // true.
    if (entries_.size() < tuning_.addresses) {
        return true;
    }
    auto least = entries_.end();
    // Entries with attempts in progress are skipped because release and failed look their keys up
    // later. Among the rest, the earliest paid time is the smallest debt.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.running == 0 && (least == entries_.end() || it->second.paid < least->second.paid)) {
            least = it;
        }
    }
    // Every entry has an attempt running, so none may go and Admit refuses the new address.
    if (least == entries_.end()) {
        return false;
    }
    entries_.erase(least);
    return true;
}

std::unique_ptr<AddressGate::Attempt> AddressGate::Admit(const std::string& address, Clock::duration* wait)
{
    const std::string key = KeyOf(address);
    const Clock::time_point now = now_();
    // The allowance is the debt let through at once: with the defaults of 2 s and 3 failures, it
    // is 6 s.
    const Clock::duration allowance = tuning_.cost * tuning_.freeFailures;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        // A new address needs room only when the map is full; if every entry is busy, it is
        // refused and told to wait one cost.
        if (entries_.size() >= tuning_.addresses && !makeRoomLocked(now)) {
            *wait = tuning_.cost;
            return nullptr;
        }
        it = entries_.emplace(key, Entry{}).first;
    }
    Entry& e = it->second;
    const Clock::duration owed = debt(e, now);
    // An address that owes nothing and has nothing running starts again at zero failures, so the
    // doubling in failed restarts from the base cost.
    if (owed == Clock::duration::zero() && e.running == 0) {
        e.failures = 0;  // paid up: a fresh start
    }
    // Attempts in progress may each fail.
    const Clock::duration due = owed + tuning_.cost * e.running;
    // Example with the defaults: 3 s owed and two running gives due = 3 + 2*2 = 7 s, which is over
    // the 6 s allowance, so the caller waits 1 s.
    if (due > allowance) {
        *wait = due - allowance;
        return nullptr;
    }
    // The attempt is counted here under the lock; the Attempt's destructor calls release to undo
    // the count.
    ++e.running;
    // The Attempt keeps the failure count as it stood at admission, for use when ordering jobs.
    return std::make_unique<Attempt>(*this, key, e.failures);
}

void AddressGate::release(const std::string& key)
{
    std::lock_guard lock(mutex_);
    // An entry removed meanwhile, or one already at zero, is left alone, so running never goes
    // below zero.
    if (auto it = entries_.find(key); it != entries_.end() && it->second.running > 0) {
        --it->second.running;
    }
}

Clock::duration AddressGate::failed(const std::string& key, Clock::duration delay)
{
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        return Clock::duration::zero();  // made room for others meanwhile
    }
    Entry& e = it->second;
    ++e.failures;
    // The login stack's delay counts only when it exceeds the gate's base cost.
    Clock::duration cost = std::max(tuning_.cost, delay);
    // Doubling starts only past the free failures and stops once the cost reaches maxCost. With
    // the defaults and a delay of 0, the fourth failure costs 4 s and the sixth costs 16 s.
    for (int i = tuning_.freeFailures; i < e.failures && cost < tuning_.maxCost; ++i) {
        cost *= 2;
    }
    // Debt grows from the later of paid and now, so unpaid debt adds up while a lapsed one gives
    // no credit; each step adds at most maxCost.
    e.paid = std::max(e.paid, now) + std::min(cost, tuning_.maxCost);
    const Clock::duration allowance = tuning_.cost * tuning_.freeFailures;
    // The failing attempt is still counted in running, so one is taken off; the result is what
    // Admit would ask the next attempt to wait once this Attempt is gone.
    const Clock::duration due = debt(e, now) + tuning_.cost * std::max(0, e.running - 1);
    return due > allowance ? due - allowance : Clock::duration::zero();
}

size_t AddressGate::Kept()
{
    std::lock_guard lock(mutex_);
    // Entries with no debt stay counted until a later makeRoomLocked drops them.
    return entries_.size();
}

LoginPool::LoginPool(int tasks)
{
    // With tasks at zero or below, no thread starts and every Run waits until its deadline.
    for (int i = 0; i < tasks; ++i) {
        tasks_.emplace_back([this] { work(); });
    }
}

LoginPool::~LoginPool()
{
    {
        // stopping_ is set under the mutex, so a worker between its predicate check and its wait
        // cannot miss the notify.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    // work returns only once waiting_ is empty, so jobs still queued run before each join returns.
    for (auto& t : tasks_) {
        t.join();
    }
}

bool LoginPool::Run(std::function<void()> fn, int failures, const std::string& key, Clock::time_point deadline)
{
    // The Job is shared by the waiter and the worker, so a waiter that gives up at its deadline
    // leaves a running job intact.
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    job->failures = failures;
    job->key = key;
    std::unique_lock lock(mutex_);
    // order is taken under the lock, so it rises in queue order and breaks ties in favour of the
    // older job.
    job->order = next_++;
    waiting_.push_back(job);
    queued_.notify_one();
    // finished_ is notified for every finished job, so each waiter's predicate filters for its
    // own.
    if (finished_.wait_until(lock, deadline, [&] { return job->done; })) {
        return true;
    }
    // Not begun: dropped. Begun: it finishes alone.
    std::erase(waiting_, job);
    // false does not mean the job never ran; it may still be running, or have finished just too
    // late.
    return false;
}

size_t LoginPool::Waiting()
{
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void LoginPool::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        // The predicate guards against spurious wakeups; this wait is woken by Run's notify_one or
        // the destructor's notify_all.
        queued_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        // waiting_ is empty here only when stopping_ is set, so queued jobs are drained before a
        // worker returns.
        if (waiting_.empty()) {
            return;  // stopping
        }
        // The rank is a tuple compared field by field: failures, then the key's jobs already
        // running, then order. So a job from an address with 0 failures beats one with 2 even if
        // it was queued later.
        auto rank = [this](const std::shared_ptr<Job>& j) {
            const auto running = running_.find(j->key);
            return std::make_tuple(j->failures, running == running_.end() ? 0 : running->second, j->order);
        };
        // The whole list is scanned on each pick because running_ changes the ranks between picks.
        const auto best = std::min_element(waiting_.begin(), waiting_.end(),
                                           [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
        std::shared_ptr<Job> job = *best;
        waiting_.erase(best);
        // The job is counted as running before the lock is dropped, so other workers already rank
        // its key's jobs lower.
        ++running_[job->key];
        // The job runs without the lock, so Run and the other workers are not held up by it.
        lock.unlock();
        try {
            job->fn();
        } catch (...) {
            // The job's own answer tells its waiter; the task goes on.
        }
        job->fn = nullptr;  // what it held goes now, not with the last waiter
        lock.lock();
        // Counts that reach zero are erased, so running_ holds only keys with jobs in flight.
        if (--running_[job->key] == 0) {
            running_.erase(job->key);
        }
        job->done = true;
        // notify_all is needed because the one waiter that owns this job may be any of them.
        finished_.notify_all();
    }
}

}  // namespace signin
