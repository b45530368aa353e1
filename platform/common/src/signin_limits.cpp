#include "pdu/signin_limits.h"

#include <arpa/inet.h>
#include <security/pam_appl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

namespace signin {

namespace {

// A record below this is forgotten: about three half-lives after a single
// failure.
constexpr double kForgotten = 0.1;

}  // namespace

AddressGate::AddressGate(GateTuning tuning, std::function<Clock::time_point()> now)
    : tuning_(tuning), now_(std::move(now))
{
}

std::string AddressGate::KeyOf(const std::string& address)
{
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return "4:" + std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        return "6:" + std::string(reinterpret_cast<const char*>(v6.s6_addr), 8);
    }
    return "t:" + address;
}

Clock::duration AddressGate::debt(const Entry& e, Clock::time_point now) const
{
    return e.paid > now ? e.paid - now : Clock::duration::zero();
}

double AddressGate::recordOf(const Entry& e, Clock::time_point now) const
{
    if (e.record <= 0 || now <= e.recordAt) {
        return e.record;
    }
    const double halves =
        std::chrono::duration<double>(now - e.recordAt) / std::chrono::duration<double>(tuning_.halfLife);
    return e.record * std::exp2(-halves);
}

double AddressGate::askedOf(const Entry& e, Clock::time_point now) const
{
    if (e.asked <= 0 || now <= e.askedAt) {
        return e.asked;
    }
    const double halves =
        std::chrono::duration<double>(now - e.askedAt) / std::chrono::duration<double>(tuning_.askedHalfLife);
    return e.asked * std::exp2(-halves);
}

// Trust is kept apart from debts: an operator's typo or two leave it; it
// ends when the address's failures pass the free ones (it is then held
// back), and a success comes back to it only once that record has faded.
bool AddressGate::trusted(const Entry& e, Clock::time_point now) const
{
    return e.trustedUntil > now && e.worth > 0 && recordOf(e, now) <= tuning_.freeFailures;
}

bool AddressGate::forgettable(const Entry& e, Clock::time_point now) const
{
    return e.running == 0 && debt(e, now) == Clock::duration::zero() && recordOf(e, now) < kForgotten &&
        e.trustedUntil <= now;
}

// Forgets the addresses that owe nothing and have all but no record; when
// every one is still remembered, the one with the smallest record (and
// nothing in progress) goes, a trusted one only when no other is left (the
// one whose trust ends first): a flood from more addresses than are kept
// makes room among its own.
bool AddressGate::makeRoomLocked(Clock::time_point now)
{
    std::erase_if(entries_, [&](const auto& item) { return forgettable(item.second, now); });
    if (entries_.size() < tuning_.addresses) {
        return true;
    }
    auto least = entries_.end();
    std::pair<bool, double> leastRank{};  // trusted, then record or trust end
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.running != 0) {
            continue;
        }
        const bool kept = trusted(it->second, now);
        const std::pair<bool, double> rank{kept,
                                           kept ? std::chrono::duration<double>(it->second.trustedUntil - now).count()
                                                : recordOf(it->second, now)};
        if (least == entries_.end() || rank < leastRank) {
            least = it;
            leastRank = rank;
        }
    }
    if (least == entries_.end()) {
        return false;
    }
    entries_.erase(least);
    return true;
}

std::unique_ptr<AddressGate::Attempt> AddressGate::Admit(const std::string& address, Clock::duration* wait, bool* owing)
{
    const std::string key = KeyOf(address);
    const Clock::time_point now = now_();
    const Clock::duration allowance = tuning_.cost * tuning_.freeFailures;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= tuning_.addresses && !makeRoomLocked(now)) {
            *wait = tuning_.cost;
            return nullptr;
        }
        it = entries_.emplace(key, Entry{}).first;
    }
    Entry& e = it->second;
    e.asked = askedOf(e, now) + 1;
    e.askedAt = now;
    // Attempts in progress may each fail.
    const Clock::duration owed = debt(e, now);
    const Clock::duration due = owed + tuning_.cost * e.running;
    if (owing) {
        *owing = owed > Clock::duration::zero();
    }
    if (due > allowance) {
        *wait = due - allowance;
        return nullptr;
    }
    ++e.running;
    return std::make_unique<Attempt>(*this, key);
}

double AddressGate::Standing(const std::string& address) { return StandingOfKey(KeyOf(address)); }

void AddressGate::Asked(const std::string& address)
{
    const std::string key = KeyOf(address);
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= tuning_.addresses && !makeRoomLocked(now)) {
            return;
        }
        it = entries_.emplace(key, Entry{}).first;
    }
    it->second.asked = askedOf(it->second, now) + 1;
    it->second.askedAt = now;
}

double AddressGate::StandingOfKey(const std::string& key)
{
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    return standingLocked(key, now);
}

Order AddressGate::OrderOfKey(const std::string& key)
{
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
        return Order{};
    }
    const bool trust = trusted(it->second, now);
    return Order{standingLocked(key, now), askedOf(it->second, now), trust ? it->second.worth : 0.0};
}

double AddressGate::standingLocked(const std::string& key, Clock::time_point now)
{
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
        return 0.0;
    }
    if (trusted(it->second, now)) {
        return kTrusted;
    }
    const double record = recordOf(it->second, now);
    return record >= kForgotten ? record : 0.0;
}

void AddressGate::release(const std::string& key)
{
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end() && it->second.running > 0) {
        --it->second.running;
    }
}

Clock::duration AddressGate::failed(const std::string& key, Clock::duration delay, bool* wasHeld)
{
    const Clock::time_point now = now_();
    const Clock::duration allowance = tuning_.cost * tuning_.freeFailures;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        return Clock::duration::zero();  // made room for others meanwhile
    }
    Entry& e = it->second;
    if (wasHeld) {
        *wasHeld = debt(e, now) + tuning_.cost * std::max(0, e.running - 1) > allowance;
    }
    e.record = recordOf(e, now) + 1;
    e.recordAt = now;
    // Whole failures count: a record that has faded by a little still
    // doubles as often as before.
    const long doublings = std::lround(e.record) - tuning_.freeFailures;
    Clock::duration cost = std::max(tuning_.cost, delay);
    for (long i = 0; i < doublings && cost < tuning_.maxCost; ++i) {
        cost *= 2;
    }
    e.paid = std::max(e.paid, now) + std::min(cost, tuning_.maxCost);
    const Clock::duration due = debt(e, now) + tuning_.cost * std::max(0, e.running - 1);
    return due > allowance ? due - allowance : Clock::duration::zero();
}

void AddressGate::succeeded(const std::string& key, double worth)
{
    if (worth <= 0) {
        return;
    }
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
        Entry& e = it->second;
        // The most of what was earned within the trust time counts.
        e.worth = e.trustedUntil > now ? std::max(e.worth, worth) : worth;
        e.trustedUntil = now + tuning_.trust;
    }
}

size_t AddressGate::Kept()
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool CredentialsRefused(int pamStatus)
{
    // Only what says the credentials or the account are refused; anything
    // else (a module missing, failing or busy, the stack unable to run) is
    // the server's own, whatever codes modules come to use.
    switch (pamStatus) {
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
    case PAM_PERM_DENIED:
    case PAM_ACCT_EXPIRED:
    case PAM_CRED_EXPIRED:
    case PAM_AUTHTOK_EXPIRED:
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_ERR: return true;
    default: return false;
    }
}

bool LoginPool::Rank::operator<(const Rank& o) const
{
    return std::tie(standing, unworth, asked, ahead, order) <
        std::tie(o.standing, o.unworth, o.asked, o.ahead, o.order);
}

LoginPool::LoginPool(int tasks, size_t maxWaiting, std::function<Order(const std::string&)> order)
    : maxWaiting_(std::max<size_t>(1, maxWaiting)), order_(std::move(order))
{
    for (int i = 0; i < tasks; ++i) {
        tasks_.emplace_back([this] { work(); });
    }
}

LoginPool::~LoginPool()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (auto& t : tasks_) {
        t.join();
    }
}

// The ranks of the jobs waiting, in their order. Standings are looked up
// now: a failure meanwhile moves an address's jobs back.
std::vector<LoginPool::Rank> LoginPool::ranksLocked()
{
    std::map<std::string, std::pair<Order, int>> keys;  // order, jobs met so far
    std::vector<Rank> ranks;
    ranks.reserve(waiting_.size());
    for (const auto& job : waiting_) {
        auto [it, fresh] = keys.try_emplace(job->key, Order{}, 0);
        if (fresh) {
            it->second.first = order_ ? order_(job->key) : Order{};
            const auto running = running_.find(job->key);
            it->second.second = running == running_.end() ? 0 : running->second;
        }
        const Order& o = it->second.first;
        // Trust goes first for one sign-in of an address at a time: the
        // others it runs at once stand as a clean address's would, so that
        // an account looping its own password cannot keep the tasks from
        // everyone else.
        const int ahead = it->second.second++;
        const bool trusted = o.standing == AddressGate::kTrusted && ahead == 0;
        const double standing = o.standing == AddressGate::kTrusted && !trusted ? 0.0 : o.standing;
        ranks.push_back(Rank{standing, trusted ? -o.worth : 0.0, o.asked, ahead, job->order});
    }
    return ranks;
}

LoginPool::Outcome LoginPool::Run(std::function<void()> fn, const std::string& key, Clock::time_point deadline)
{
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    job->key = key;
    std::unique_lock lock(mutex_);
    job->order = next_++;
    waiting_.push_back(job);
    if (waiting_.size() > maxWaiting_) {
        // The last in rank goes: this one, or one that waits.
        const std::vector<Rank> ranks = ranksLocked();
        const auto last = std::max_element(ranks.begin(), ranks.end()) - ranks.begin();
        const std::shared_ptr<Job> out = waiting_[static_cast<size_t>(last)];
        waiting_.erase(waiting_.begin() + last);
        if (out == job) {
            return Outcome::Refused;
        }
        out->pushedOut = true;
        out->fn = nullptr;
        finished_.notify_all();
    }
    queued_.notify_one();
    if (finished_.wait_until(lock, deadline, [&] { return job->done || job->pushedOut; })) {
        return job->done ? Outcome::Ran : Outcome::Refused;
    }
    // Not begun: dropped. Begun: it finishes alone.
    const auto it = std::find(waiting_.begin(), waiting_.end(), job);
    if (it == waiting_.end()) {
        return Outcome::Late;
    }
    waiting_.erase(it);
    return Outcome::TimedOut;
}

size_t LoginPool::Waiting()
{
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

uint64_t LoginPool::Handed()
{
    std::lock_guard lock(mutex_);
    return next_;
}

void LoginPool::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) {
            return;  // stopping
        }
        const std::vector<Rank> ranks = ranksLocked();
        const auto best = std::min_element(ranks.begin(), ranks.end()) - ranks.begin();
        std::shared_ptr<Job> job = waiting_[static_cast<size_t>(best)];
        waiting_.erase(waiting_.begin() + best);
        ++running_[job->key];
        lock.unlock();
        try {
            job->fn();
        } catch (...) {
            // The job's own answer tells its waiter; the task goes on.
        }
        job->fn = nullptr;  // what it held goes now, not with the last waiter
        lock.lock();
        if (--running_[job->key] == 0) {
            running_.erase(job->key);
        }
        job->done = true;
        finished_.notify_all();
    }
}

}  // namespace signin
