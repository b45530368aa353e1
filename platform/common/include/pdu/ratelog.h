// Log lines that outside parties cause (a request refused on a socket every
// account may reach), at a bounded rate. A sender's first line goes out at
// once; its later ones within the interval are only counted, and one line
// with their count goes out when the interval is over: one sender writes at
// most one line per interval, however much it sends, and its count is kept.
// With a burst above 1, a sender's first `burst` lines of an interval go out
// as they come (distinct refusals of a few requests stay readable), and only
// the ones beyond are counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pdu {

class RateLimitedLog {
public:
    using Clock = std::chrono::steady_clock;
    // Where the lines go: syslog by default.
    using Sink = std::function<void(int priority, const std::string& line)>;

    RateLimitedLog(int priority, Clock::duration interval, Sink sink = {}, uint32_t burst = 1);

    // A line of sender `key`, as it would be logged alone. A counted line
    // reads "<text> (<n> times in <s> s)".
    void note(uint32_t key, const std::string& text, Clock::time_point now = Clock::now());
    // Logs the counts whose interval is over; call it now and then (a
    // receive's every turn), so a count is not held back until the sender
    // sends again.
    void flush(Clock::time_point now = Clock::now());

private:
    struct Sender {
        uint32_t key;
        Clock::time_point last;  // of its last line
        uint32_t count;          // since then
        uint32_t sent;           // lines of this interval that went out as they came
        std::string text;        // its latest
    };
    static constexpr size_t kMaxSenders = 32;

    void counted(Sender& s, Clock::time_point now);

    int priority_;
    Clock::duration interval_;
    uint32_t burst_;
    Sink sink_;
    std::mutex mutex_;
    std::vector<Sender> senders_;
};

// Warnings about a name in a folder or table other accounts share (a
// heartbeat's, a queue's, a socket's, a report segment's): a service meets
// them again at each try while another account keeps the name taken or the
// folder full, so they are logged once per change of state, never once a
// try. A warning goes out the first time it comes; while it keeps coming
// (each time within kQuiet of the last) it is only counted, and a warning
// that comes back after a quiet spell goes out again with that count.
// settled() ends the name's trouble: its line goes out when warnings came
// before it, with how often they were held back, or when `always`.
class SharedNameLog {
public:
    using Clock = std::chrono::steady_clock;
    using Sink = RateLimitedLog::Sink;
    static constexpr Clock::duration kQuiet = std::chrono::minutes(10);

    explicit SharedNameLog(Sink sink = {});

    void warn(const std::string& name, int priority, const std::string& line, Clock::time_point now = Clock::now());
    void settled(const std::string& name, int priority, const std::string& line, bool always = false);

private:
    struct Warning {
        std::string name;
        std::string line;
        Clock::time_point last;
        uint32_t held;  // times it came since it last went out
    };
    // Each name has a handful of states; many names at once are many names
    // of the system's own. The oldest gives way beyond these.
    static constexpr size_t kMaxWarnings = 128;

    Sink sink_;
    std::mutex mutex_;
    std::vector<Warning> warnings_;
};

// The process's own, writing to syslog.
SharedNameLog& sharedNameLog();

// A sender's key made of two texts (a pair of user names, a name and an
// address): senders that differ in either count apart.
uint32_t RateLimitKey(const std::string& first, const std::string& second);

}  // namespace pdu
