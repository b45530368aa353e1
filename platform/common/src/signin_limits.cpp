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

double AddressGate::faded(double value, Clock::time_point at, Clock::time_point now, Clock::duration halfLife)
{
    if (value <= 0 || now <= at) {
        return value;
    }
    const double halves = std::chrono::duration<double>(now - at) / std::chrono::duration<double>(halfLife);
    return value * std::exp2(-halves);
}

double AddressGate::recordOf(const Entry& e, Clock::time_point now) const
{
    return faded(e.record, e.recordAt, now, tuning_.halfLife);
}

// The standing, trust aside: failures and refusals, each as it has faded.
double AddressGate::standingOf(const Entry& e, Clock::time_point now) const
{
    const double standing = recordOf(e, now) + faded(e.refused, e.refusedAt, now, tuning_.refusedHalfLife);
    return standing >= kForgotten ? standing : 0.0;
}

// Trust is kept apart from debts: an operator's typo or two leave it; it
// ends while the address's standing is past the free failures (held back,
// or asking again and again while refused).
bool AddressGate::trusted(const Entry& e, Clock::time_point now) const
{
    return e.trustedUntil > now && e.worth > 0 && standingOf(e, now) <= tuning_.freeFailures;
}

bool AddressGate::forgettable(const Entry& e, Clock::time_point now) const
{
    return e.running == 0 && debt(e, now) == Clock::duration::zero() && standingOf(e, now) == 0 &&
        e.trustedUntil <= now;
}

// Forgets the addresses that owe nothing and have all but no standing; when
// every one is still remembered, the one with the smallest standing (and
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
    std::pair<bool, double> leastRank{};  // trusted, then standing or trust end
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.running != 0) {
            continue;
        }
        const bool kept = trusted(it->second, now);
        const std::pair<bool, double> rank{kept,
                                           kept ? std::chrono::duration<double>(it->second.trustedUntil - now).count()
                                                : standingOf(it->second, now)};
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

// The key's entry, made when there is room (null: none).
AddressGate::Entry* AddressGate::entryLocked(const std::string& key, Clock::time_point now)
{
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= tuning_.addresses && !makeRoomLocked(now)) {
            return nullptr;
        }
        it = entries_.emplace(key, Entry{}).first;
    }
    return &it->second;
}

void AddressGate::refusedLocked(Entry& e, Clock::time_point now)
{
    e.refused = faded(e.refused, e.refusedAt, now, tuning_.refusedHalfLife) + 1;
    e.refusedAt = now;
}

std::unique_ptr<AddressGate::Attempt> AddressGate::Admit(const std::string& address, Clock::duration* wait, bool* owing)
{
    const std::string key = KeyOf(address);
    const Clock::time_point now = now_();
    const Clock::duration allowance = tuning_.cost * tuning_.freeFailures;
    std::lock_guard lock(mutex_);
    Entry* e = entryLocked(key, now);
    if (!e) {
        *wait = tuning_.cost;
        return nullptr;
    }
    // Attempts in progress may each fail.
    const Clock::duration owed = debt(*e, now);
    const Clock::duration due = owed + tuning_.cost * e->running;
    if (owing) {
        *owing = owed > Clock::duration::zero();
    }
    if (due > allowance) {
        *wait = due - allowance;
        refusedLocked(*e, now);
        return nullptr;
    }
    ++e->running;
    return std::make_unique<Attempt>(*this, key);
}

double AddressGate::Standing(const std::string& address) { return StandingOfKey(KeyOf(address)); }

void AddressGate::Refused(const std::string& address)
{
    const std::string key = KeyOf(address);
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    if (Entry* e = entryLocked(key, now)) {
        refusedLocked(*e, now);
    }
}

double AddressGate::StandingOfKey(const std::string& key)
{
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
        return 0.0;
    }
    return trusted(it->second, now) ? kTrusted : standingOf(it->second, now);
}

Order AddressGate::OrderOfKey(const std::string& key)
{
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
        return Order{};
    }
    const Entry& e = it->second;
    return trusted(e, now) ? Order{standingOf(e, now), e.worth, e.account} : Order{standingOf(e, now)};
}

void AddressGate::release(const std::string& key, bool checked)
{
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
        if (it->second.running > 0) {
            --it->second.running;
        }
        if (!checked) {
            refusedLocked(it->second, now);
        }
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

void AddressGate::succeeded(const std::string& key, const std::string& account, double worth)
{
    if (worth <= 0) {
        return;
    }
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
        Entry& e = it->second;
        // The most of what was earned within the trust time counts.
        if (e.trustedUntil <= now || worth >= e.worth) {
            e.worth = worth;
            e.account = account;
        }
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
    return std::tie(unworth, standing, ahead, order) < std::tie(o.unworth, o.standing, o.ahead, o.order);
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
// now: a failure meanwhile moves an address's jobs back. Each sign-in that
// a job's party has running or waiting before it counts in the job's
// standing as a refusal would: asking many at once is asking again and
// again. The sign-ins of addresses that an account's trust puts first count
// as that account's, wherever they come from: its first (none running)
// goes first.
std::vector<LoginPool::Rank> LoginPool::ranksLocked(std::vector<std::string>* parties)
{
    std::map<std::string, Order> orders;  // by key
    std::map<std::string, int> met;       // jobs per party, running or waiting before
    std::vector<Rank> ranks;
    ranks.reserve(waiting_.size());
    for (const auto& job : waiting_) {
        auto [it, fresh] = orders.try_emplace(job->key);
        if (fresh && order_) {
            it->second = order_(job->key);
        }
        const Order& o = it->second;
        const std::string party = o.worth > 0 ? "a:" + o.account : job->key;
        auto [count, first] = met.try_emplace(party, 0);
        if (first) {
            const auto running = running_.find(party);
            count->second = running == running_.end() ? 0 : running->second;
        }
        const int ahead = count->second++;
        ranks.push_back(Rank{o.worth > 0 && ahead == 0 ? -o.worth : 0.0, o.standing + ahead, ahead, job->order});
        if (parties) {
            parties->push_back(party);
        }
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
        std::vector<std::string> parties;
        const std::vector<Rank> ranks = ranksLocked(&parties);
        const auto best = std::min_element(ranks.begin(), ranks.end()) - ranks.begin();
        std::shared_ptr<Job> job = waiting_[static_cast<size_t>(best)];
        waiting_.erase(waiting_.begin() + best);
        job->party = std::move(parties[static_cast<size_t>(best)]);
        ++running_[job->party];
        lock.unlock();
        try {
            job->fn();
        } catch (...) {
            // The job's own answer tells its waiter; the task goes on.
        }
        job->fn = nullptr;  // what it held goes now, not with the last waiter
        lock.lock();
        if (--running_[job->party] == 0) {
            running_.erase(job->party);
        }
        job->done = true;
        finished_.notify_all();
    }
}

}  // namespace signin
