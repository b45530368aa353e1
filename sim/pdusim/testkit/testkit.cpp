/*
 * Implements the testkit: a slowness figure that stretches test bounds, one-line commands over
 * pdusim's Unix control socket, and starting and stopping a pdusim child. The figure is taken
 * once, from PDU_TEST_SLOWNESS or a short measurement, and then raised by the current load at most
 * every half second; every bound and the start and stop waits go through it. A Simulator forks
 * pdusim, waits on a pipe for the word "ready", and only after that is command() expected to reach
 * the socket. The destructor stops the child and removes any scenario file it wrote.
 */
#include "pdusim/testkit.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <time.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pdusim::testkit {

namespace {

// Never stretched further: a machine this crowded fails its tests anyway.
constexpr double kSlownessCap = 10.0;
// The short measurement's length: long enough to see the share of a
// processor this process gets, short beside a test.
constexpr auto kMeasure = std::chrono::milliseconds(100);

// The processors this process may run on: its affinity (taskset's), not
// every processor of the machine.
int processors()
{
    // When the affinity cannot be read, falls back to the processors online, and to 1 when even
    // that fails, so callers never divide by zero.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? int(cores) : 1;
}

// The machine's load per processor: the load average, or the tasks running
// or ready to run now when more (the average lags behind a load that just
// began), over the processors this process may use.
double loadPerCore()
{
    std::ifstream f("/proc/loadavg");
    double l1, l5, l15;
    int running = 0;
    // An unreadable or unparsable /proc/loadavg counts as a calm machine (1.0).
    if (!(f >> l1 >> l5 >> l15 >> running)) return 1.0;
    // The fourth field looks like "5/300", and reading an int stops at the slash, so running is
    // the count of tasks runnable now, this one included (hence minus one). For example, l1 = 0.5
    // and "5/300" on 4 processors gives max(0.5, 4) / 4 = 1.0.
    return std::max(l1, double(running - 1)) / double(processors());
}

double threadCpuSeconds()
{
    timespec t{};
    // Counts only this thread's processor time, so time the busy loop spends waiting for a
    // processor shows up as wall time alone.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// How many times the wall time a short busy loop needs beside its own
// processor time: what the processors this process may use (its affinity,
// taskset's) give it now.
double shareWanting()
{
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = threadCpuSeconds();
    volatile unsigned spin = 0;
    while (std::chrono::steady_clock::now() - wall0 < kMeasure) spin = spin + 1;
    const double cpu = threadCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    // For example, 100 ms of wall time with 50 ms on a processor gives 2. A loop that got no
    // measurable processor time counts as the cap.
    return cpu > 0 ? wall / cpu : kSlownessCap;
}

// For example, load 0.3 and share 1.1 give 1.1, and a share of 14 is cut to 10.
double measuredSlowness() { return std::clamp(std::max(loadPerCore(), shareWanting()), 1.0, kSlownessCap); }

double takeSlowness()
{
    if (const char* given = std::getenv("PDU_TEST_SLOWNESS"); given && *given) {
        char* end = nullptr;
        double value = std::strtod(given, &end);
        // A value such as "0", "-2" or "abc" is refused with a warning and the figure is measured
        // instead. An accepted value is not capped at 10.
        if (end != given && value > 0) return value;
        std::fprintf(stderr, "testkit: PDU_TEST_SLOWNESS=%s is no number above 0; measuring\n", given);
    }
    return measuredSlowness();
}

}  // namespace

double slownessAtStart()
{
    // Computed on the first call only; every later call returns the same figure, even if the load
    // changes.
    static const double taken = takeSlowness();
    return taken;
}

double slowness()
{
    // The load is read again at most this often.
    constexpr auto kPeriod = std::chrono::milliseconds(500);
    static std::mutex mu;
    static std::chrono::steady_clock::time_point readAt;
    static double figure = 0;
    const double start = slownessAtStart();
    std::lock_guard<std::mutex> lock(mu);
    const auto now = std::chrono::steady_clock::now();
    // A figure of 0 means "never read": start is never below 1 when measured and above 0 when
    // given, so after the first read the figure is only renewed once 500 ms have passed.
    if (figure == 0 || now - readAt >= kPeriod) {
        readAt = now;
        // Never below the start figure. The current load is capped at 10, but a start figure given
        // in the environment may exceed that.
        figure = std::max(start, std::min(kSlownessCap, loadPerCore()));
    }
    return figure;
}

std::string binDir() { return PDUSIM_BIN_DIR; }

std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    // Each single quote closes the quoting, adds an escaped quote and reopens it: a'b becomes
    // 'a'\''b'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string binCommand(const std::string& program) { return shellQuoted(binDir() + "/" + program); }

std::string scenarioPath(const std::string& name) { return std::string(PDUSIM_SCENARIO_DIR) + "/" + name; }

std::string command(const std::string& socketPath, const std::string& cmd)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path exactly as long as sun_path is
    // refused.
    if (socketPath.size() >= sizeof sa.sun_path) return "err socket path too long";
    std::memcpy(sa.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "err socket";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return "err can't reach pdusim";
    }
    std::string line = cmd + "\n";
    for (size_t off = 0; off < line.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and the loop resends
        // whatever a partial send left.
        ssize_t w = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (w <= 0) {
            ::close(fd);
            return "err send";
        }
        off += size_t(w);
    }
    std::string reply;
    char buf[65536];
    // Everything after the first line end is dropped. End of stream before any line end gives "err
    // no reply".
    while (reply.find('\n') == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, size_t(n));
    }
    ::close(fd);
    auto nl = reply.find('\n');
    if (nl == std::string::npos) return "err no reply";
    return reply.substr(0, nl);
}

Simulator::Simulator(const std::string& scenario, Options opt)
{
    root_ = opt.root;
    // Options::root wins over PDUSIM_TEST_ROOT. With both empty, the socket is /run/pdusim.sock
    // and no folders are made.
    if (root_.empty())
        if (const char* r = std::getenv("PDUSIM_TEST_ROOT")) root_ = r;
    socket_ = root_ + "/run/pdusim.sock";
    if (!root_.empty()) {
        std::string run = root_ + "/run";
        ::mkdir(root_.c_str(), 0755);
        ::mkdir(run.c_str(), 0755);
    }

    std::string path = scenario;
    // Text starting with '{' is the scenario itself and goes to a temporary file. A bare name is
    // looked up among the shipped scenarios, and anything holding a slash is used as given.
    if (!scenario.empty() && scenario[0] == '{') {
        char tmpl[] = "/tmp/pdusim-scenario-XXXXXX";
        int fd = ::mkstemp(tmpl);
        if (fd < 0) throw std::runtime_error("can't write a scenario file");
        bool good = ::write(fd, scenario.data(), scenario.size()) == ssize_t(scenario.size());
        ::close(fd);
        tempScenario_ = tmpl;
        if (!good) throw std::runtime_error("can't write a scenario file");
        path = tempScenario_;
    } else if (scenario.find('/') == std::string::npos) {
        path = scenarioPath(scenario);
    }

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {binDir() + "/pdusim",    "--scenario", path, "--socket", socket_, "--ready-fd",
                                     std::to_string(ready[1])};
    if (!root_.empty()) {
        argv.push_back("--dev-root");
        argv.push_back(root_);
    }
    argv.insert(argv.end(), opt.args.begin(), opt.args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        ::fcntl(ready[1], F_SETFD, 0);  // the ready descriptor survives exec
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
        std::vector<char*> av;
        for (auto& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        ::execv(av[0], av.data());
        // Reached only when exec fails; the pipe then closes without "ready", and the parent
        // treats that as a failed start.
        _exit(127);
    }
    ::close(ready[1]);
    if (pid_ < 0) {
        ::close(ready[0]);
        throw std::runtime_error("fork");
    }
    pollfd pf{ready[0], POLLIN, 0};
    char buf[16] = {};
    const auto end = std::chrono::steady_clock::now() + bound(std::chrono::duration<double>(opt.startTimeout));
    int r;
    do {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The remaining time is recomputed on each retry after EINTR, and a passed deadline polls
        // with 0.
        r = ::poll(&pf, 1, int(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    } while (r < 0 && errno == EINTR);
    ssize_t n = r > 0 ? ::read(ready[0], buf, sizeof buf - 1) : 0;
    ::close(ready[0]);
    // A time-out, an early exit or any other word fails the start; stop() first ends and reaps the
    // child so none is left running.
    if (n <= 0 || std::strncmp(buf, "ready", 5) != 0) {
        int status = stop();
        throw std::runtime_error("pdusim did not start (status " + std::to_string(status) + ") with " + path);
    }
}

Simulator::~Simulator()
{
    stop();
    if (!tempScenario_.empty()) ::unlink(tempScenario_.c_str());
}

int Simulator::stop()
{
    // pid_ is reset to -1 by a stop, so stopping twice (stop() and then the destructor) returns -1
    // the second time.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Five calm seconds for SIGTERM, checked every 5 ms, then SIGKILL and a blocking wait.
    auto deadline = std::chrono::steady_clock::now() + bound(std::chrono::seconds(5));
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        ::usleep(5000);
    }
    pid_ = -1;
    return status;
}

// Each command opens a fresh connection, so commands from several threads do not share a stream.
std::string Simulator::command(const std::string& cmd) const { return pdusim::testkit::command(socket_, cmd); }

}  // namespace pdusim::testkit
