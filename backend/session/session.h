// Login sessions of webd and the signed tokens that name them. A token is
// valid only while its session lives: sessions end on logout, after the idle
// time, when the same user signs in again from the same address, and with
// the process (nothing is stored).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "session/accounts.h"
#include "session/jwt.h"
#include "session/timers.h"
#include "utils/http.h"

namespace session {

// A platform login transaction kept open for the session's life.
class LoginTransaction {
public:
    virtual ~LoginTransaction() = default;
    virtual void End(int status) = 0;
};

// Cancelled when its session ends; channels that belong to a session stop with it.
class Context {
public:
    void Cancel();
    bool Cancelled() const;
    // Waits at most d; true when cancelled.
    bool WaitFor(std::chrono::steady_clock::duration d) const;
    // A context cancelled with this one, and also alone (a channel that ends
    // before its session).
    std::shared_ptr<Context> Child();
    // A descriptor that turns readable when the context is cancelled, for a
    // channel that waits in poll; -1 when none could be made. The context
    // keeps and closes it.
    int PollFd();

    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool cancelled_ = false;
    int fd_ = -1;
    std::vector<std::weak_ptr<Context>> children_;
};
using ContextPtr = std::shared_ptr<Context>;

struct CheckResult {
    bool valid = false;
    std::string error;
    std::string user;
    bool named = false;  // the request named a session (a token, valid or not)
};

struct Options {
    TimerService* timers = nullptr;  // required
    // Length of one logout "minute" (a test build shortens it).
    std::chrono::steady_clock::duration minute = std::chrono::minutes(1);
    std::function<int()> logoutMinutes;  // default: global::LogoutTimeoutGet
    // Status-LED notice: LAN index, 1 begun / 0 ended, user name.
    std::function<void(uint8_t, int, const std::string&)> lanNotice;
    // LAN index of a client address; false when unknown.
    std::function<bool(const std::string&, uint8_t*)> lanIndex;
    std::function<std::string()> issuer;          // "iss" claim
    std::function<int64_t()> unixNow;             // for the time claims
    std::function<bool(void*, size_t)> random;    // cryptographic source
    std::function<void(const std::string&)> log;  // logout lines
    // The system's accounts (default: the password database).
    std::function<bool(const std::string&, Account*)> accountByName;
    std::function<bool(uint32_t, Account*)> accountById;
    // Whether the user of an account may hold a session now (default: every
    // one), asked when a session starts: a sign-in that passed the login
    // stack just before its user was disabled starts none.
    std::function<bool(const std::string&)> mayKeep;
    // Whether the user of that name signs in by the login stack only (the
    // owner): a sign-in that another server vouched for (RADIUS) starts no
    // session of his, and one whose name comes to be his ends.
    std::function<bool(const std::string&)> localOnly;
};

// Start's error when the account signed in as is gone or may no longer
// sign in by the time the session would start.
inline constexpr char kSignInRefused[] = "Authentication failure";

class Manager {
public:
    explicit Manager(Options options);
    ~Manager();

    // Parses the signing key (a failure leaves none) and empties the table.
    void Init(std::string_view keyFileBytes);
    // Creates a session for user; the token on success. A sign-in through
    // the login stack (a transaction) needs the account to be there and
    // its user allowed (mayKeep), else kSignInRefused.
    bool Start(const std::string& user, std::unique_ptr<LoginTransaction> transaction, const web::Request& r,
               std::string* token, std::string* error);
    // The user of a valid request is its session account's name now.
    CheckResult UserRequestCheck(const web::Request* r);
    // Checks one token (signature, time claims, live session); slides the idle timer.
    CheckResult CheckToken(std::string_view token);
    void End(const std::string& sessionId);
    // Ends every session of user (a user disabled or deleted), and those
    // whose account is gone; how many.
    size_t EndUser(const std::string& user);
    // Brings every session in line with the accounts as they are now: a
    // session whose account is gone or made anew ends, and one whose user
    // may no longer sign in (mayKeep false for its name now); a renamed
    // account's session takes the new name. How many ended.
    // localOnly: as the option, asked of the sessions that RADIUS vouched
    // for (none: the option's).
    size_t Sweep(const std::function<bool(const std::string&)>& mayKeep,
                 const std::function<bool(const std::string&)>& localOnly = nullptr);
    // Whether a sign-in of that name must go through the login stack (the
    // localOnly option).
    bool LocalOnly(const std::string& user);
    ContextPtr GetSessionContext(const std::string& sessionId, std::string* error);
    // A context for a long-lived channel of the request's session (its
    // token from the Authorization header or the "jwt" cookie, as
    // UserRequestCheck takes it): cancelled when the session ends, or on
    // its own when the channel ends first. Null when the request has no
    // live session.
    ContextPtr ChannelContext(const web::Request& r, std::string* sessionId = nullptr);
    // The "session_id" claim of the request's token (taken as above).
    bool RequestSessionId(const web::Request& r, std::string* sessionId);
    jwt::Key GetKey();
    void UpdateAllSessionsTimers();
    // The "session_id" claim of a token that verifies with the key.
    bool SessionIdOf(std::string_view token, std::string* sessionId);
    size_t Count();

private:
    // A time of the timer service, set by a request under the shared lock.
    struct Stamp {
        std::atomic<TimerService::Duration::rep> ticks{0};
        Stamp() = default;
        Stamp(Stamp&& o) noexcept : ticks(o.ticks.load()) {}
        Stamp& operator=(Stamp&& o) noexcept
        {
            ticks.store(o.ticks.load());
            return *this;
        }
        TimerService::Duration get() const { return TimerService::Duration(ticks.load(std::memory_order_relaxed)); }
        void set(TimerService::Duration d) { ticks.store(d.count(), std::memory_order_relaxed); }
    };
    struct UserSession {
        std::unique_ptr<LoginTransaction> Transaction;
        uint8_t Random[8] = {};
        TimerService::Id Timer = 0;
        // The idle end as the last request moved it, and when the pending
        // timer fires: a request only moves the end on; the timer, when
        // it fires before the end, is started again for the rest.
        Stamp Due;
        TimerService::Duration TimerDue{};
        ContextPtr Ctx;
        // Username: the account's name as last seen (the sign-in's name for
        // a session without an account); NoticeName: the name the status LED
        // was told at the start, told again at the end.
        std::string Username, NoticeName, SessionID, IPAddress;
        // The account the session belongs to (none: a RADIUS user without
        // a system account).
        bool HasAccount = false;
        // Signed in through the login stack (else vouched for by RADIUS).
        bool Local = false;
        uint32_t Uid = 0;
        std::string Mark;
    };
    // Both under the exclusive lock.
    void endLocked(std::map<std::string, UserSession>::iterator it);
    void armTimerLocked(UserSession& s);
    // Under the shared lock: moves the idle end on without touching the
    // timer; false when the timer must be started again (none pending, no
    // idle logout now, or an end more than a step before the pending timer).
    bool slideLocked(UserSession& s);
    // The timer's callback: ends the session at its idle end, or waits on.
    void expire(const std::string& sessionId);
    // The token of a request, as UserRequestCheck takes it; empty for none.
    static std::string tokenOf(const web::Request& r);
    // The session's user name now; false when its account is gone or made
    // anew, or when the name of a session without an account has become an
    // account's: the session has no user any more.
    bool nameNow(const UserSession& s, std::string* name) const;
    // a, as it is now, is the user of the new session b (its account and
    // its name).
    bool sameUser(const UserSession& a, const UserSession& b) const;
    int minutes() const;

    Options options_;
    const jwt::Key& currentKey();

    std::shared_mutex mutex_;
    // Counts the sweeps begun: a session started while one ran is checked
    // again once it is in the table.
    std::atomic<uint64_t> sweeps_{0};
    jwt::Key key_;
    std::atomic<uint64_t> keyGeneration_{0};  // changed with key_
    std::map<std::string, UserSession> sessions_;
};

// The process-wide table (webd's one Manager), made by Setup.
void Setup(Options options);
Manager& Default();

void Init(std::string_view keyFileBytes);
bool Start(const std::string& user, std::unique_ptr<LoginTransaction> transaction, const web::Request& r,
           std::string* token, std::string* error);
CheckResult UserRequestCheck(const web::Request* r);
void End(const std::string& sessionId);
size_t EndUser(const std::string& user);
size_t Sweep(const std::function<bool(const std::string&)>& mayKeep,
             const std::function<bool(const std::string&)>& localOnly = nullptr);
bool LocalOnly(const std::string& user);
ContextPtr GetSessionContext(const std::string& sessionId, std::string* error);
ContextPtr ChannelContext(const web::Request& r, std::string* sessionId = nullptr);
jwt::Key GetKey();
void UpdateAllSessionsTimers();

// The client's address without port, from a remote address text.
std::string ClientIP(std::string_view remoteAddr);

}  // namespace session
