// What keeps password guessing from holding sign-in for everyone.
//
// AddressGate: each client address owes time for its failed sign-ins; an
// attempt is let through while the address's debt, counting its attempts
// in progress as failures, stays within a few failures' worth, else refused
// at once, before the login stack, with the time to wait. Debts are paid by
// waiting; a failure costs the login stack's failure delay (at least the
// gate's cost), doubled for each failure past the free ones, up to a cap.
// The failure delay is thus the attacker's to wait, not the server's: no
// task sleeps it. Addresses only: an account is never locked, so nobody can
// lock its operator out. IPv6 clients count by their /64 network (one
// client's addresses).
//
// LoginPool: the login stack runs on a few tasks of its own, so that any
// number of sign-ins at once costs the machine no more than those; a
// sign-in from an address with fewer failures goes first, then the one
// whose address has fewer in progress, then the older one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace signin {

using Clock = std::chrono::steady_clock;

struct GateTuning {
    Clock::duration cost = std::chrono::seconds(2);  // a failure's least cost
    int freeFailures = 3;                            // failures at that cost let through at once
    Clock::duration maxCost = std::chrono::seconds(60);
    size_t addresses = 512;  // addresses kept at most
};

class AddressGate {
public:
    // One attempt let through; it counts as in progress until destroyed.
    class Attempt {
    public:
        Attempt(AddressGate& gate, std::string key, int failures)
            : gate_(gate), key_(std::move(key)), failures_(failures)
        {
        }
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;
        ~Attempt() { gate_.release(key_); }
        // The attempt failed; delay: what the login stack asked to wait.
        // How long the address is now refused (zero: not).
        Clock::duration Failed(Clock::duration delay = Clock::duration::zero()) { return gate_.failed(key_, delay); }
        // The address's recent failures when the attempt was let through.
        int Failures() const { return failures_; }
        const std::string& Key() const { return key_; }

    private:
        AddressGate& gate_;
        std::string key_;
        int failures_;
    };

    explicit AddressGate(GateTuning tuning = {}, std::function<Clock::time_point()> now = Clock::now);

    // The attempt, or null with the time to wait before the next one.
    std::unique_ptr<Attempt> Admit(const std::string& address, Clock::duration* wait);

    // The key an address counts under: an IPv4 address, an IPv6 /64
    // network, or the text itself.
    static std::string KeyOf(const std::string& address);

    size_t Kept();

private:
    struct Entry {
        Clock::time_point paid{};  // when the debt is paid
        int failures = 0;          // since the debt was last paid
        int running = 0;
    };
    Clock::duration debt(const Entry& e, Clock::time_point now) const;
    bool makeRoomLocked(Clock::time_point now);
    void release(const std::string& key);
    Clock::duration failed(const std::string& key, Clock::duration delay);

    const GateTuning tuning_;
    const std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

class LoginPool {
public:
    explicit LoginPool(int tasks);
    // Waits for the jobs running (webd's pool lives until the process ends).
    ~LoginPool();
    LoginPool(const LoginPool&) = delete;
    LoginPool& operator=(const LoginPool&) = delete;

    // Runs job on a task of the pool and waits for it until deadline: true
    // when it has run. Not begun by then, it is dropped; begun, it finishes
    // alone (the job owns what it uses). failures and key: its address's
    // (AddressGate::Attempt), which order the jobs waiting.
    bool Run(std::function<void()> job, int failures, const std::string& key, Clock::time_point deadline);

    size_t Waiting();

private:
    struct Job {
        std::function<void()> fn;
        int failures = 0;
        std::string key;
        uint64_t order = 0;
        bool done = false;
    };
    void work();

    std::mutex mutex_;
    std::condition_variable queued_, finished_;
    std::vector<std::shared_ptr<Job>> waiting_;
    std::map<std::string, int> running_;  // jobs running per key
    uint64_t next_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> tasks_;
};

}  // namespace signin
