// Starting pdusim from a test and talking to its control socket.
//
//   pdusim::testkit::Simulator sim("default.json");      // a file of sim/pdusim/scenarios
//   pdusim::testkit::Simulator sim(R"({"lines": [...]})"); // or the scenario itself
//   sim.command("dev set 1 2 ch1.current 3.5");            // -> "ok"
//
// Inside the sandbox the links go to /dev and the socket to /run/pdusim.sock.
// Outside it, set PDUSIM_TEST_ROOT (or Options::root) to a private folder:
// links then go to ROOT/dev/... and the socket to ROOT/run/pdusim.sock.
//
// Every bound of a C++ test comes from here (tests/kit/e2e_harness.h passes
// them on): bound() stretches a bound that holds on a calm machine by the
// machine's slowness, so a crowded machine makes a test wait longer instead
// of fail.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace pdusim::testkit {

// How many times slower than a calm machine this one ran as the test began:
// PDU_TEST_SLOWNESS when set (a number above 0), else measured at the first
// call (a tenth of a second): the larger of the load per processor (over the
// processors this process may use) and the share of a processor a short busy
// loop gets, between 1 and 10 (tests/kit/e2ekit.py takes the same figure).
double slownessAtStart();
// The slowness as the machine runs now: slownessAtStart(), or the load per
// processor now when that is higher (a test that began calm runs on while
// the load rises). Read again at most every half second.
double slowness();

// A bound that holds on a calm machine, stretched by slowness().
inline double bound(double seconds) { return seconds * slowness(); }
template <class Rep, class Period>
std::chrono::milliseconds bound(std::chrono::duration<Rep, Period> calm)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double, std::milli>(calm) *
                                                                 slowness());
}
// A time a test gives a program to keep for its whole life (a heartbeat, a
// warm-up, a peer's period) that holds on a calm machine: stretched by
// slowness() and at least kBeatFloor times, since the load may rise after the
// program began and sanitizer builds started together crowd even a calm
// machine (tests/kit/e2ekit.py's beat()).
inline constexpr double kBeatFloor = 2.0;
inline double beat(double seconds) { return seconds * std::max(kBeatFloor, slowness()); }
// A bound in milliseconds as poll() and the board's reads take it.
inline int boundMs(int calmMs) { return int(bound(std::chrono::milliseconds(calmMs)).count()); }
// A bound in whole seconds (rounded up), for calls that take an int.
inline int boundSeconds(double calmSeconds) { return int(std::ceil(bound(calmSeconds))); }

// mbpoll's answer time-out (its -o, at most 10 s): `calm` seconds stretched.
inline std::string mbpollTimeout(double calm = 1.0) { return std::to_string(std::min(10.0, bound(calm))); }

// Gives the system `calm` (stretched) to act on something that shows no event
// a test could wait on.
template <class Rep, class Period>
void settle(std::chrono::duration<Rep, Period> calm)
{
    std::this_thread::sleep_for(bound(calm));
}

struct Options {
    std::string root;               // empty: PDUSIM_TEST_ROOT, else the real paths
    std::vector<std::string> args;  // further pdusim arguments ("--pacing", "on")
    double startTimeout = 30.0;     // seconds on a calm machine (stretched by slowness())
};

class Simulator {
public:
    explicit Simulator(const std::string& scenario, Options opt = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // One command; the reply line without its line end ("err ..." when unreachable).
    std::string command(const std::string& cmd) const;
    bool ok(const std::string& cmd) const { return command(cmd).rfind("ok", 0) == 0; }

    // Path of a line's device as the board sees it (root prefix included).
    std::string device(const std::string& path = "/dev/ttyS1") const { return root_ + path; }
    const std::string& socket() const { return socket_; }
    pid_t pid() const { return pid_; }

    // Sends SIGTERM and waits (a bound, then SIGKILL); returns the exit status
    // (as from waitpid), -1 if not running.
    int stop();

private:
    std::string root_;
    std::string socket_;
    std::string tempScenario_;
    pid_t pid_ = -1;
};

// One command to a pdusim at `socket`.
std::string command(const std::string& socket, const std::string& cmd);

// Where the pdusim and pdusimctl programs of this build are.
std::string binDir();
// A text as one word of a shell command line (a checkout's path may hold a blank).
std::string shellQuoted(const std::string& text);
// A program of this build as the first word of a shell command line.
std::string binCommand(const std::string& program);
// A scenario file shipped in sim/pdusim/scenarios.
std::string scenarioPath(const std::string& name);

}  // namespace pdusim::testkit
