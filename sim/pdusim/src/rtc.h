// The board's clock chip and the system clock, as libboard sets and reads
// them. The host clock never moves: the chip is the host's real time plus an
// offset, running fast or slow by a drift in ppm, or stopped; a set of the
// system clock is only recorded.
//
// Board keys (libboard's side, through BoardModel):
//   rtc.time          get: the chip's time, whole seconds since 1970 (its
//                     calendar read as UTC); set: write the chip
//   rtc.correction    get/set: the chip's correction register (signed)
//   sysclock.time     set: the system clock is set to these seconds (recorded);
//                     get: the last value set
// A chip that is absent fails every access with "absent", one that fails
// with "io error"; a refused system-clock set with "refused".
//
// Control (`rtc ...`, see command()): offset, drift, stop/run, absent/fail,
// the correction and the record of system-clock sets.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace pdusim {

class Rtc {
public:
    enum class State { Ok, Absent, Fail };

    // `now` is the host's real time in seconds (CLOCK_REALTIME).
    static double hostNow();

    // The chip's time now (fractional seconds), whatever its state.
    double chip(double now) const;
    // libboard's accesses: "" done, else the error text.
    std::string read(double now, int64_t& seconds) const;
    std::string write(double now, int64_t seconds);
    std::string readCorrection(int32_t& value) const;
    std::string writeCorrection(int32_t value);
    std::string setSystemClock(double now, int64_t seconds);
    bool lastSystemClock(int64_t& seconds) const;

    // The control word: a[0] == "rtc". The reply line ("ok ..." / "err ...").
    std::string command(const std::vector<std::string>& a, double now);

    // Settings for the control word and tests.
    void setOffset(double now, double seconds);
    void setDrift(double now, double ppm);
    void stop(double now);
    void run(double now);
    void setState(State s) { state_ = s; }
    void setSystemClockFail(bool fail) { sysFail_ = fail; }

private:
    std::string status(double now) const;
    std::string checkState() const;

    // The chip reads base_ + (now - t0_) x (1 + ppm_ / 1e6) while running.
    double base_ = 0;
    double t0_ = 0;
    bool anchored_ = false;  // base_/t0_ hold: until then the chip is the host clock
    double ppm_ = 0;
    bool running_ = true;
    State state_ = State::Ok;
    int32_t correction_ = 0;
    unsigned chipWrites_ = 0;
    unsigned correctionWrites_ = 0;
    bool sysFail_ = false;
    // System-clock sets: (host time, value), the last kSysDepth kept; the count of all.
    std::deque<std::pair<double, int64_t>> sysSets_;
    unsigned sysCount_ = 0;
};

}  // namespace pdusim
