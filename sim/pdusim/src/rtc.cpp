/*
 * Simulates the board's clock chip and keeps a record of system-clock sets. The chip's time is
 * never stored as a ticking value: chip() works it out from the host clock on each call, equal to
 * host time until first anchored, then base_ plus elapsed host time scaled by the drift, or frozen
 * at base_ while stopped. Each step that re-anchors (write, offset, drift, stop, the `set`
 * command) rebases base_ and t0_ at the same `now`, so later readings carry on from there. The
 * chip accessors first check state_ for an error text, and the `rtc` control word calls the same
 * setters.
 */
#include "rtc.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace pdusim {

namespace {

// Only this many system-clock records are kept; sysCount_ still counts every set.
constexpr size_t kSysDepth = 256;

std::optional<double> number(const std::string& s)
{
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The whole text must be consumed and the value finite, so "", "12x" and "inf" all give
    // nullopt.
    if (s.empty() || *end || !std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<long long> integer(const std::string& s)
{
    char* end = nullptr;
    // Base 0 lets the text be decimal, "0x" hex or leading-zero octal; any trailing character
    // rejects it.
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (s.empty() || *end) return std::nullopt;
    return v;
}

std::string dateText(int64_t seconds)
{
    time_t t = time_t(seconds);
    struct tm tm {};
    // The calendar is read as UTC; a time gmtime_r cannot break down shows as "-".
    if (!gmtime_r(&t, &tm)) return "-";
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

const char* kUsage = "usage: rtc [offset <s> | drift <ppm> | stop | run | set <seconds> | state ok|absent|fail | "
                     "correction [<value>] | sysclock [ok|fail]]";

}  // namespace

double Rtc::hostNow()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double Rtc::chip(double now) const
{
    if (!anchored_) return now;
    if (!running_) return base_;
    // Example: base_ 1000, t0_ 500, ppm_ 100, now 600 gives 1000 + 100 x 1.0001 = 1100.01.
    return base_ + (now - t0_) * (1.0 + ppm_ / 1e6);
}

std::string Rtc::checkState() const
{
    if (state_ == State::Absent) return "absent";
    if (state_ == State::Fail) return "io error";
    return "";
}

std::string Rtc::read(double now, int64_t& seconds) const
{
    if (auto e = checkState(); !e.empty()) return e;
    // floor rounds toward the earlier second even for negative times, so -0.5 reads as -1.
    seconds = int64_t(std::floor(chip(now)));
    return "";
}

std::string Rtc::write(double now, int64_t seconds)
{
    if (auto e = checkState(); !e.empty()) return e;
    // Setting the chip starts its second anew.
    base_ = double(seconds);
    // Restarting the elapsed time at `now` makes the written second start from zero fraction.
    t0_ = now;
    anchored_ = true;
    ++chipWrites_;
    return "";
}

std::string Rtc::readCorrection(int32_t& value) const
{
    if (auto e = checkState(); !e.empty()) return e;
    value = correction_;
    return "";
}

std::string Rtc::writeCorrection(int32_t value)
{
    if (auto e = checkState(); !e.empty()) return e;
    correction_ = value;
    ++correctionWrites_;
    return "";
}

std::string Rtc::setSystemClock(double now, int64_t seconds)
{
    if (sysFail_) return "refused";
    sysSets_.emplace_back(now, seconds);
    // Once the deque holds more than kSysDepth records, the oldest one is dropped.
    if (sysSets_.size() > kSysDepth) sysSets_.pop_front();
    ++sysCount_;
    return "";
}

bool Rtc::lastSystemClock(int64_t& seconds) const
{
    if (sysSets_.empty()) return false;
    seconds = sysSets_.back().second;
    return true;
}

void Rtc::setOffset(double now, double seconds)
{
    // The offset is relative to host time now; if the chip is stopped it stays frozen at now +
    // seconds.
    base_ = now + seconds;
    t0_ = now;
    anchored_ = true;
}

void Rtc::setDrift(double now, double ppm)
{
    // The time so far stands; only the rate changes from now on.
    base_ = chip(now);
    t0_ = now;
    anchored_ = true;
    ppm_ = ppm;
}

void Rtc::stop(double now)
{
    // Folding the elapsed time into base_ makes the stopped chip hold exactly the reading it had
    // at the stop.
    base_ = chip(now);
    t0_ = now;
    anchored_ = true;
    running_ = false;
}

void Rtc::run(double now)
{
    // A running chip must keep its t0_: moving it to now would throw away the time since the last
    // anchor.
    if (running_) return;
    // The chip resumes from base_, so the stopped interval is not counted.
    t0_ = now;
    running_ = true;
}

std::string Rtc::status(double now) const
{
    double c = chip(now);
    int64_t last = 0;
    bool haveLast = lastSystemClock(last);
    char buf[320];
    // The offset shown is chip minus host time, 0.000 while unanchored.
    std::snprintf(buf, sizeof buf,
                  "ok time=%lld date=%s offset=%.3f ppm=%g running=%d state=%s correction=%d writes=%u "
                  "correction_writes=%u sysclock=%s sysclock_sets=%u",
                  (long long)std::floor(c), dateText(int64_t(std::floor(c))).c_str(), c - now, ppm_, running_ ? 1 : 0,
                  state_ == State::Ok           ? "ok"
                      : state_ == State::Absent ? "absent"
                                                : "fail",
                  int(correction_), chipWrites_, correctionWrites_, haveLast ? std::to_string(last).c_str() : "-",
                  sysCount_);
    return buf;
}

std::string Rtc::command(const std::vector<std::string>& a, double now)
{
    if (a.size() == 1) return status(now);
    const std::string& w = a[1];
    if (w == "offset" && a.size() == 3) {
        auto v = number(a[2]);
        if (!v) return std::string("err ") + kUsage;
        setOffset(now, *v);
        return "ok";
    }
    if (w == "drift" && a.size() == 3) {
        auto v = number(a[2]);
        if (!v) return std::string("err ") + kUsage;
        setDrift(now, *v);
        return "ok";
    }
    if (w == "stop" && a.size() == 2) {
        stop(now);
        return "ok";
    }
    if (w == "run" && a.size() == 2) {
        run(now);
        return "ok";
    }
    if (w == "set" && a.size() == 3) {
        // A person setting the chip: not counted as a write of the board.
        auto v = integer(a[2]);
        if (!v) return std::string("err ") + kUsage;
        base_ = double(*v);
        t0_ = now;
        anchored_ = true;
        return "ok";
    }
    if (w == "state" && a.size() == 3) {
        if (a[2] == "ok")
            state_ = State::Ok;
        else if (a[2] == "absent")
            state_ = State::Absent;
        else if (a[2] == "fail")
            state_ = State::Fail;
        else
            return std::string("err ") + kUsage;
        return "ok";
    }
    if (w == "correction" && a.size() <= 3) {
        // A bare `correction` reads the register; setting it here does not count in
        // correctionWrites_, unlike writeCorrection.
        if (a.size() == 2) return "ok " + std::to_string(correction_);
        auto v = integer(a[2]);
        // Range-checked before narrowing, so an out-of-range value is refused rather than wrapped.
        if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::string("err ") + kUsage;
        correction_ = int32_t(*v);
        return "ok";
    }
    if (w == "sysclock" && a.size() == 2) {
        // The reply gives the count of all sets, then each kept record as " <host
        // time>=<seconds>".
        std::string out = "ok " + std::to_string(sysCount_);
        char t[32];
        for (auto& [at, value] : sysSets_) {
            std::snprintf(t, sizeof t, " %.3f=", at);
            out += t + std::to_string(value);
        }
        return out;
    }
    if (w == "sysclock" && a.size() == 3 && (a[2] == "ok" || a[2] == "fail")) {
        sysFail_ = a[2] == "fail";
        return "ok";
    }
    return std::string("err ") + kUsage;
}

}  // namespace pdusim
