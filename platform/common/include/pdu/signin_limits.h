// What keeps password guessing from holding sign-in for everyone.
//
// AddressGate: each client address owes time for its failed sign-ins; an
// attempt is let through while the address's debt, counting its attempts
// in progress as failures, stays within a few failures' worth, else refused
// at once, before the login stack, with the time to wait. Debts are paid by
// waiting; a failure costs the login stack's failure delay (at least the
// gate's cost), doubled for each of the address's recent failures past the
// free ones, up to a cap. Recent failures are a record that halves every
// half-life, so that a guesser who waits out each debt still pays the cap
// per guess, while an operator's old mistakes fade within the hour. The
// failure delay is thus the attacker's to wait, not the server's: no task
// sleeps it. Addresses only: an account is never locked, so nobody can lock
// its operator out. IPv6 clients count by their /64 network (one client's
// addresses).
//
// Where an address stands (the order of the login pool and of a full
// session table), one rule: its standing is its recent failures and its
// recent sign-ins refused with no verdict told (the server busy, its place
// given to another, a full table, a time-out), each counting one and
// fading, the refusals within minutes: an address that keeps asking stands
// behind one that failed once and asks now and then, and both behind a
// clean one. A refusal is never a failure: it costs no debt and holds
// nobody back. An address from which a sign-in of an account with rights
// succeeded lately is trusted while its standing stays within the free
// failures; the trust is worth that account's rights, once: the sign-ins
// of all the addresses it trusts count as the account's, one of them at a
// time going first.
//
// LoginPool: the login stack runs on a few tasks of its own, so that any
// number of sign-ins at once costs the machine no more than those. Jobs go
// by their address's order (above): first one trusted sign-in of each
// account, the one worth most first; then the smaller standing, each
// sign-in that its party (its address, or the account that trusts it) has
// running or waiting before it counting one more; then the one with fewer
// such; then the older. Only so many wait: a newcomer that ranks before
// the last of a full queue takes its place (that one is refused at once),
// else it is refused itself, so that a flood holds no more than those few
// of the server's tasks.
#pragma once

#include <atomic>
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
    Clock::duration halfLife = std::chrono::minutes(5);         // of the record of recent failures
    size_t addresses = 4096;                                    // addresses kept at most
    Clock::duration trust = std::chrono::minutes(30);           // after a sign-in that succeeded
    Clock::duration refusedHalfLife = std::chrono::minutes(1);  // of the record of refusals
};

// Where a sign-in's address stands in the login pool's line.
struct Order {
    // Implicit: a standing alone is an order too.
    Order(double standing = 0, double worth = 0, std::string account = {})
        : standing(standing), worth(worth), account(std::move(account))
    {
    }
    double standing;      // its failures and refusals (AddressGate::Standing, trust aside)
    double worth;         // of the trust that puts it first; 0: not trusted
    std::string account;  // whose trust that is
};

class AddressGate {
public:
    // One attempt let through; it counts as in progress until destroyed.
    // One that ends with no verdict told (the server turned it away, or
    // answered before its check ended) counts as refused, as a refusal at
    // the gate does.
    class Attempt {
    public:
        Attempt(AddressGate& gate, std::string key) : gate_(gate), key_(std::move(key)) {}
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;
        ~Attempt() { gate_.release(key_, checked_); }
        // Its check's outcome is told, neither failed nor succeeded (the
        // login stack's own failure, a user the service refuses).
        void Checked() { checked_ = true; }
        // The check refused the credentials; delay: what the login stack
        // asked to wait. How long the address is now refused (zero: not);
        // wasHeld, when given: whether it was refused already before.
        Clock::duration Failed(Clock::duration delay = Clock::duration::zero(), bool* wasHeld = nullptr)
        {
            checked_ = true;
            return gate_.failed(key_, delay, wasHeld);
        }
        // The attempt succeeded; worth: what the sign-in is worth (the
        // rights of account, counted). One worth nothing (an account
        // without rights) earns its address no trust.
        void Succeeded(const std::string& account, double worth)
        {
            checked_ = true;
            gate_.succeeded(key_, account, worth);
        }
        const std::string& Key() const { return key_; }

    private:
        AddressGate& gate_;
        std::string key_;
        std::atomic<bool> checked_{false};
    };

    explicit AddressGate(GateTuning tuning = {}, std::function<Clock::time_point()> now = Clock::now);

    // The attempt, or null with the time to wait before the next one (a
    // refusal); owing, when given: whether the address owes time for
    // failures (else it was refused for its attempts in progress alone).
    std::unique_ptr<Attempt> Admit(const std::string& address, Clock::duration* wait, bool* owing = nullptr);

    // The address's (or key's) standing now: kTrusted when it is trusted,
    // else its failures and refusals (0: none).
    static constexpr double kTrusted = -1;
    double Standing(const std::string& address);
    double StandingOfKey(const std::string& key);
    // The key's place in the login pool's line.
    Order OrderOfKey(const std::string& key);
    // The address was refused something else its sign-in needs (a place in
    // a full table of sessions).
    void Refused(const std::string& address);

    // The key an address counts under: an IPv4 address, an IPv6 /64
    // network, or the text itself.
    static std::string KeyOf(const std::string& address);

    size_t Kept();

private:
    struct Entry {
        Clock::time_point paid{};  // when the debt is paid
        double record = 0;         // recent failures, as of recordAt
        Clock::time_point recordAt{};
        double refused = 0;  // recent refusals, as of refusedAt
        Clock::time_point refusedAt{};
        Clock::time_point trustedUntil{};
        double worth = 0;     // of the sign-in that earned the trust
        std::string account;  // its account
        int running = 0;
    };
    Clock::duration debt(const Entry& e, Clock::time_point now) const;
    static double faded(double value, Clock::time_point at, Clock::time_point now, Clock::duration halfLife);
    double recordOf(const Entry& e, Clock::time_point now) const;
    double standingOf(const Entry& e, Clock::time_point now) const;
    bool trusted(const Entry& e, Clock::time_point now) const;
    bool forgettable(const Entry& e, Clock::time_point now) const;
    bool makeRoomLocked(Clock::time_point now);
    Entry* entryLocked(const std::string& key, Clock::time_point now);
    void refusedLocked(Entry& e, Clock::time_point now);
    void release(const std::string& key, bool checked);
    Clock::duration failed(const std::string& key, Clock::duration delay, bool* wasHeld);
    void succeeded(const std::string& key, const std::string& account, double worth);

    const GateTuning tuning_;
    const std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// Whether a login stack's (PAM's) result refuses the credentials (a wrong
// password, an unknown, locked or expired account, a password change
// refused): the address's to pay. Every other result (the stack cannot
// run, a module lacks its data or is busy) is the server's own, and so is
// success.
bool CredentialsRefused(int pamStatus);

class LoginPool {
public:
    // order: where a job's key stands (AddressGate::OrderOfKey), looked up
    // as the jobs are ranked (null: all alike).
    LoginPool(int tasks, size_t maxWaiting, std::function<Order(const std::string& key)> order = nullptr);
    // Waits for the jobs running (webd's pools live until the process ends).
    ~LoginPool();
    LoginPool(const LoginPool&) = delete;
    LoginPool& operator=(const LoginPool&) = delete;

    enum class Outcome {
        Ran,       // the job has run
        Refused,   // the queue was full of jobs that rank before it
        TimedOut,  // not begun by its deadline
        Late,      // begun, but not finished by its deadline
    };

    // Runs job on a task of the pool and waits for it until deadline. Not
    // begun by then, or pushed out of the queue, it is dropped; begun, it
    // finishes alone (the job owns what it uses). key: its address's
    // (AddressGate::Attempt), which ranks the jobs waiting.
    Outcome Run(std::function<void()> job, const std::string& key, Clock::time_point deadline);

    size_t Waiting();
    // Jobs handed to Run so far (each placed or refused by then).
    uint64_t Handed();

private:
    struct Job {
        std::function<void()> fn;
        std::string key;
        uint64_t order = 0;
        std::string party;  // whose sign-ins it counts with, once it runs: its address's or trusted account's
        bool done = false;
        bool pushedOut = false;
    };
    struct Rank {
        double unworth;   // the worth of the trust that puts it first, negated; 0: none
        double standing;  // its address's, and one for each of ahead
        int ahead;        // jobs of the same party running, or waiting before it
        uint64_t order;
        bool operator<(const Rank& o) const;
    };
    // The ranks of the jobs waiting, in their order, and the party of each.
    std::vector<Rank> ranksLocked(std::vector<std::string>* parties = nullptr);
    void work();

    const size_t maxWaiting_;
    const std::function<Order(const std::string&)> order_;
    std::mutex mutex_;
    std::condition_variable queued_, finished_;
    std::vector<std::shared_ptr<Job>> waiting_;  // in their order of arrival
    std::map<std::string, int> running_;         // jobs running per party
    uint64_t next_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> tasks_;
};

}  // namespace signin
