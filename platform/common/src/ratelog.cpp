// Log lines at a bounded rate (pdu/ratelog.h).
#include "pdu/ratelog.h"

#include <syslog.h>

#include <algorithm>
#include <functional>

namespace pdu {

// burst is at least 1. With no sink, lines go to syslog through "%s", so a % in the text is never
// read as a format.
RateLimitedLog::RateLimitedLog(int priority, Clock::duration interval, Sink sink, uint32_t burst)
    : priority_(priority), interval_(interval), burst_(burst < 1 ? 1 : burst), sink_(std::move(sink))
{
    if (!sink_) {
        sink_ = [](int p, const std::string& line) { syslog(p, "%s", line.c_str()); };
    }
}

// Logs the latest suppressed text with how many lines it stood for and the seconds since the last
// line. Setting sent to 1 makes that summary the first line of the new window.
void RateLimitedLog::counted(Sender& s, Clock::time_point now)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - s.last).count();
    sink_(priority_, s.text + " (" + std::to_string(s.count) + " times in " + std::to_string(seconds) + " s)");
    s.last = now;
    s.count = 0;
    s.sent = 1;
}

void RateLimitedLog::note(uint32_t key, const std::string& text, Clock::time_point now)
{
    std::lock_guard<std::mutex> g(mutex_);
    auto s = std::find_if(senders_.begin(), senders_.end(), [&](const Sender& e) { return e.key == key; });
    // An unknown key logs at once and starts its window with sent 1.
    if (s == senders_.end()) {
        if (senders_.size() >= kMaxSenders) {
            // The table is full: the sender heard from longest ago gives way,
            // its count logged first.
            auto oldest = std::min_element(senders_.begin(), senders_.end(),
                                           [](const Sender& a, const Sender& b) { return a.last < b.last; });
            if (oldest->count > 0) {
                counted(*oldest, now);
            }
            senders_.erase(oldest);
        }
        senders_.push_back(Sender{key, now, 0, 1, text});
        sink_(priority_, text);
        return;
    }
    // Inside the interval, up to burst lines pass. With burst 3, the second and third lines after
    // the first still go out.
    if (s->sent < burst_ && now - s->last < interval_) {
        ++s->sent;
        sink_(priority_, text);
        return;
    }
    // A held line keeps only the newest text. Once a full interval has passed since the last line,
    // the summary goes out on this call.
    s->text = text;
    ++s->count;
    if (now - s->last >= interval_) {
        counted(*s, now);
    }
}

void RateLimitedLog::flush(Clock::time_point now)
{
    std::lock_guard<std::mutex> g(mutex_);
    for (auto s = senders_.begin(); s != senders_.end();) {
        // Senders still inside their interval are left alone; held counts are summarised and idle
        // senders dropped.
        if (now - s->last < interval_) {
            ++s;
        } else if (s->count > 0) {
            counted(*s, now);
            ++s;
        } else {
            // Quiet for a whole interval: its next line goes out at once.
            s = senders_.erase(s);
        }
    }
}

SharedNameLog::SharedNameLog(Sink sink) : sink_(std::move(sink))
{
    if (!sink_) {
        sink_ = [](int p, const std::string& line) { syslog(p, "%s", line.c_str()); };
    }
}

namespace {

std::string heldBack(uint32_t held)
{
    return held ? " (" + std::to_string(held) + " times more before, not logged)" : std::string();
}

}  // namespace

void SharedNameLog::warn(const std::string& name, int priority, const std::string& line, Clock::time_point now)
{
    std::lock_guard<std::mutex> g(mutex_);
    auto w = std::find_if(warnings_.begin(), warnings_.end(),
                          [&](const Warning& e) { return e.name == name && e.line == line; });
    if (w != warnings_.end()) {
        // A repeat within kQuiet is held and moves last forward. A line that keeps repeating
        // therefore stays silent until it pauses for kQuiet, then goes out with its held count.
        if (now - w->last < kQuiet) {
            ++w->held;
            w->last = now;
            return;
        }
        sink_(priority, line + heldBack(w->held));
        w->held = 0;
        w->last = now;
        return;
    }
    // When the table is full, the least recent warning is dropped without logging its held count.
    if (warnings_.size() >= kMaxWarnings) {
        warnings_.erase(std::min_element(warnings_.begin(), warnings_.end(),
                                         [](const Warning& a, const Warning& b) { return a.last < b.last; }));
    }
    warnings_.push_back(Warning{name, line, now, 0});
    sink_(priority, line);
}

// Removes every warning under name and adds up their held counts. The line is logged when any
// warning existed for that name, or when always is set.
void SharedNameLog::settled(const std::string& name, int priority, const std::string& line, bool always)
{
    std::lock_guard<std::mutex> g(mutex_);
    bool warned = false;
    uint32_t held = 0;
    for (auto w = warnings_.begin(); w != warnings_.end();) {
        if (w->name != name) {
            ++w;
            continue;
        }
        warned = true;
        held += w->held;
        w = warnings_.erase(w);
    }
    if (warned || always) {
        sink_(priority, line + heldBack(held));
    }
}

SharedNameLog& sharedNameLog()
{
    // A function-local static is built on first call, and C++ makes that first build thread-safe.
    static SharedNameLog log;
    return log;
}

uint32_t RateLimitKey(const std::string& first, const std::string& second)
{
    // The length first: ("ab", "c") and ("a", "bc") are two senders.
    const size_t hash = std::hash<std::string>{}(std::to_string(first.size()) + ':' + first + second);
    return static_cast<uint32_t>(hash ^ (hash >> 32));
}

}  // namespace pdu
