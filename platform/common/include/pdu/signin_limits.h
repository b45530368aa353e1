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
// addresses). An address from which a sign-in succeeded lately stands
// before addresses never seen (the order of the login pool and of a full
// connection table), so that an operator who signed in before a flood of
// new addresses keeps the place of a known one; a typo or two leave that
// trust, and only failures past the free ones (which hold the address
// back) end it.
// Only a failed check is the address's to pay: a refusal of the server's
// own (the login pool busy, a time-out, its place given to another) costs
// it nothing and leaves its trust; an attempt that ends so is simply let go.
//
// LoginPool: the login stack runs on a few tasks of its own, so that any
// number of sign-ins at once costs the machine no more than those; a
// sign-in from an address with a smaller standing goes first (a trusted
// one, then one without any record, then those with records, the smallest
// first), of trusted ones the one whose trust is worth more (earned by an
// account with more rights: a user without rights who loops his right
// password earns none, and pushes nobody out), then the one whose address
// has asked less lately (so that
// addresses share the login stack's time, not attempts: loops that ask
// again the moment they are turned away wait behind an operator who asks
// now and then), then the one whose address has fewer ahead of it, then
// the older one. Only so many wait: a
// newcomer that ranks before the last of a full queue takes its place (that
// one is refused at once), else it is refused itself, so that a flood holds
// no more than those few of the server's tasks.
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
    Clock::duration halfLife = std::chrono::minutes(5);        // of the record of recent failures
    size_t addresses = 4096;                                   // addresses kept at most
    Clock::duration trust = std::chrono::minutes(30);          // after a sign-in that succeeded
    Clock::duration askedHalfLife = std::chrono::seconds(10);  // of the record of attempts
};

// Where a sign-in's address stands in the login pool's line: its standing
// (AddressGate::Standing), then what its trust is worth (the most first),
// then how much it has asked lately.
struct Order {
    // Implicit: a standing alone is an order too.
    Order(double standing = 0, double asked = 0, double worth = 0) : standing(standing), asked(asked), worth(worth) {}
    double standing;
    double asked;
    double worth;  // of the sign-in that made the address trusted; 0 when it is not
};

class AddressGate {
public:
    // One attempt let through; it counts as in progress until destroyed.
    class Attempt {
    public:
        Attempt(AddressGate& gate, std::string key) : gate_(gate), key_(std::move(key)) {}
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;
        ~Attempt() { gate_.release(key_); }
        // The check refused the credentials; delay: what the login stack
        // asked to wait. How long the address is now refused (zero: not);
        // wasHeld, when given: whether it was refused already before. An
        // attempt that the server itself turned away is not failed: it is
        // let go.
        Clock::duration Failed(Clock::duration delay = Clock::duration::zero(), bool* wasHeld = nullptr)
        {
            return gate_.failed(key_, delay, wasHeld);
        }
        // The attempt succeeded; worth: what the sign-in is worth (the
        // rights of its account, counted). One worth nothing (an account
        // without rights) earns its address no trust.
        void Succeeded(double worth = 1) { gate_.succeeded(key_, worth); }
        const std::string& Key() const { return key_; }

    private:
        AddressGate& gate_;
        std::string key_;
    };

    explicit AddressGate(GateTuning tuning = {}, std::function<Clock::time_point()> now = Clock::now);

    // The attempt, or null with the time to wait before the next one;
    // owing, when given: whether the address owes time for failures (else
    // it was refused for its attempts in progress alone).
    std::unique_ptr<Attempt> Admit(const std::string& address, Clock::duration* wait, bool* owing = nullptr);

    // The address's (or key's) standing now: kTrusted when a sign-in from
    // it succeeded lately and its record of recent failures stays within
    // the free failures, else that record (0 when it has none).
    static constexpr double kTrusted = -1;
    double Standing(const std::string& address);
    double StandingOfKey(const std::string& key);
    // The key's place in the login pool's line.
    Order OrderOfKey(const std::string& key);
    // The address asked for something besides a sign-in (a connection to
    // a full table): counted with its attempts as what it asked lately.
    void Asked(const std::string& address);

    // The key an address counts under: an IPv4 address, an IPv6 /64
    // network, or the text itself.
    static std::string KeyOf(const std::string& address);

    size_t Kept();

private:
    struct Entry {
        Clock::time_point paid{};  // when the debt is paid
        double record = 0;         // recent failures, as of recordAt
        Clock::time_point recordAt{};
        Clock::time_point trustedUntil{};
        double worth = 0;  // of the sign-in that earned the trust
        int running = 0;
        double asked = 0;  // attempts lately, as of askedAt
        Clock::time_point askedAt{};
    };
    Clock::duration debt(const Entry& e, Clock::time_point now) const;
    double recordOf(const Entry& e, Clock::time_point now) const;
    double askedOf(const Entry& e, Clock::time_point now) const;
    double standingLocked(const std::string& key, Clock::time_point now);
    bool trusted(const Entry& e, Clock::time_point now) const;
    bool forgettable(const Entry& e, Clock::time_point now) const;
    bool makeRoomLocked(Clock::time_point now);
    void release(const std::string& key);
    Clock::duration failed(const std::string& key, Clock::duration delay, bool* wasHeld);
    void succeeded(const std::string& key, double worth);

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
        bool done = false;
        bool pushedOut = false;
    };
    struct Rank {
        double standing;
        double unworth;  // what the address's trust is worth, negated: the most first
        double asked;
        int ahead;  // jobs of the same key running, or waiting before it
        uint64_t order;
        bool operator<(const Rank& o) const;
    };
    std::vector<Rank> ranksLocked();
    void work();

    const size_t maxWaiting_;
    const std::function<Order(const std::string&)> order_;
    std::mutex mutex_;
    std::condition_variable queued_, finished_;
    std::vector<std::shared_ptr<Job>> waiting_;  // in their order of arrival
    std::map<std::string, int> running_;         // jobs running per key
    uint64_t next_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> tasks_;
};

}  // namespace signin
