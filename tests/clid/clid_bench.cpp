// The console's speed, against pdusim pacing the internal bus and relayd:
//   - `load 3 off` / `load 3 on` typed into an SSH session, to the function-6
//     frame's first byte on the line (pdusim's frame log), beside relayd's own
//     queue-to-frame time (relayd_bench);
//   - from starting the SSH client (TCP connect, key exchange, public-key
//     sign-in) to the console's first prompt, beside the same account
//     signing in to /bin/sh.
// A program, not a test. sshd listens on port 22, so it needs a network
// namespace of its own:
//
//   sim/sandbox --net --build BUILD -- BUILD/bin/clid_bench [switches] [sign-ins]
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>

#include "pdusim/testkit.h"
#include "../relayd/relayd_harness.h"

using namespace relayd_e2e;

namespace {

// Seconds on CLOCK_MONOTONIC as a double; only differences mean anything. main subtracts one of
// these from a time read out of pdusim's frame log, so both are taken on the same clock base.
double monoNow()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Finds the first " in <prefix>" and parses the space-separated word just before it: for "...
// 12.345 in 0106..." it returns 12.345. No match gives -1; a word that is not a number gives 0,
// which main's > 0 test also treats as no frame.
double frameTime(const std::string& log, const std::string& prefix)
{
    size_t p = log.find(" in " + prefix);
    if (p == std::string::npos) return -1;
    size_t sp = log.rfind(' ', p - 1);
    return std::atof(log.substr(sp + 1, p - sp - 1).c_str());
}

// Takes the samples by value so sorting leaves the caller's vector alone. Quantile q picks index
// round(q·(n−1)), clamped to the last: with n = 40, p95 is 0.95·39 + 0.5 = 37.55, index 37.
// Seconds are printed as milliseconds.
void summary(const char* what, std::vector<double> v)
{
    if (v.empty()) {
        std::printf("%-34s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, (size_t)(q * (double)(v.size() - 1) + 0.5))] * 1000; };
    std::printf("%-34s n=%zu  min %.2f  median %.2f  p95 %.2f  max %.2f ms\n", what, v.size(), at(0), at(0.5), at(0.95),
                at(1));
}

// An SSH client on a pseudo-terminal.
struct Session {
    pid_t pid = -1;
    int fd = -1;
    // Everything read so far, never trimmed; callers pass an offset into it so output of earlier
    // commands cannot satisfy a new wait.
    std::string seen;

    bool start(const std::string& key)
    {
        // forkpty makes the terminal the child's stdin, stdout and stderr. -tt forces a remote
        // terminal, BatchMode stops any password prompt, and the host key is neither checked nor
        // stored. If exec fails the child exits 127 and the parent's next read ends its wait.
        pid = forkpty(&fd, nullptr, nullptr, nullptr);
        if (pid == 0) {
            execl("/usr/bin/ssh", "ssh", "-tt", "-p", "22", "-i", key.c_str(), "-o", "StrictHostKeyChecking=no", "-o",
                  "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", "admin@127.0.0.1",
                  (char*)nullptr);
            _exit(127);
        }
        return pid > 0;
    }
    // Reads until `pattern` appears after `from`; false after `seconds`.
    bool waitFor(const std::string& pattern, size_t from, double seconds)
    {
        const double end = monoNow() + seconds;
        while (seen.find(pattern, from) == std::string::npos) {
            const double left = end - monoNow();
            if (left <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            // The 1 ms added keeps a sub-millisecond remainder from becoming a zero-wait spin; a
            // timeout or interrupted poll loops back to the deadline check.
            if (poll(&p, 1, (int)(left * 1000) + 1) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(fd, buf, sizeof buf);
            // End of file or an error, as when ssh has exited and the terminal closed, ends the
            // wait at once.
            if (n <= 0) return false;
            seen.append(buf, (size_t)n);
        }
        return true;
    }
    void send(const std::string& text)
    {
        if (write(fd, text.data(), text.size()) < 0) {}
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            close(fd);
        }
        pid = -1;
    }
};

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Start of the client to `prompt`, `count` times.
std::vector<double> signIns(const std::string& key, const std::string& prompt, int count)
{
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        Session s;
        // The sample starts before the fork, so it holds process start, TCP connect, key exchange,
        // sign-in and the shell's start. A missed prompt drops the sample and a failed fork ends
        // the loop, so fewer than count samples can return.
        const double t0 = monoNow();
        if (!s.start(key)) break;
        if (s.waitFor(prompt, 0, 10)) out.push_back(monoNow() - t0);
        s.send("exit\n");
        s.stop();
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    const int switches = argc > 1 ? std::atoi(argv[1]) : 40;
    const int logins = argc > 2 ? std::atoi(argv[2]) : 20;
    if (!placeFactoryFiles()) return 1;
    const char* source = std::getenv("PDU_SOURCE_DIR");
    const std::string key = "/tmp/bench_key";
    // The chain stops at the first command that fails. The key has no passphrase, and its public
    // half is installed for admin's sign-ins.
    if (!source || !run(std::string(source) + "/sim/clid/setup --ssh >/dev/null") ||
        !run("ssh-keygen -q -t ed25519 -N '' -f " + key) ||
        !run("mkdir -p /home/system/.ssh && cp " + key +
             ".pub /home/system/.ssh/authorized_keys && "
             "chown -R admin /home/system/.ssh && chmod 700 /home/system/.ssh")) {
        std::fprintf(stderr, "console setup failed\n");
        return 1;
    }
    pdusim::testkit::Options options;
    options.args = {"--pacing", "on"};
    pdusim::testkit::Simulator sim("default.json", options);
    pid_t relayd = spawn({buildDir() + "/bin/relayd"});
    RelaysReport r{};
    if (!waitFor([&] { return reportRead(&r) && r.pdu[0].loadNum == 12 && r.pdu[0].loads[6].current > 0; }, 30)) {
        std::fprintf(stderr, "relayd did not publish\n");
        stopAndWait(relayd);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));

    Session s;
    std::vector<double> toFrame;
    if (s.start(key) && s.waitFor("admin@", 0, 10) && s.waitFor("> ", 0, 10)) {
        // Index 2 is load 3. The first command is the opposite of its present state and state
        // flips each round, so every command changes the load.
        uint8_t state = r.pdu[0].loads[2].isOn ? 0 : 1;
        for (int i = 0; i < switches; ++i, state ^= 1) {
            // Clearing the log each round lets frameTime find this round's frame, not an earlier
            // one.
            sim.command("framelog 1 clear");
            // The pause cycles through 37, 50, … 115 ms as i % 7 runs 0 to 6, so sends do not fall
            // at one fixed spacing.
            std::this_thread::sleep_for(std::chrono::milliseconds(37 + 13 * (i % 7)));
            // Output before this mark belongs to earlier commands and must not match OK or the
            // prompt.
            const size_t mark = s.seen.size();
            const double t0 = monoNow();
            s.send(state ? "load 3 on\r" : "load 3 off\r");
            if (!s.waitFor("OK", mark, 5) || !s.waitFor("> ", mark, 5)) break;
            char prefix[32];
            // The frame's hex starts with this prefix; its last digit is state, 0 for off, 1 for
            // on.
            std::snprintf(prefix, sizeof prefix, "01060502000%u", state);
            double tFrame = -1;
            // The frame may reach the log after the console's reply, so the log is polled for up
            // to 5 s; a round whose frame never shows adds no sample.
            waitFor([&] { return (tFrame = frameTime(sim.command("framelog 1"), prefix)) > 0; }, 5);
            if (tFrame > 0) toFrame.push_back(tFrame - t0);
        }
        s.send("exit\r");
    }
    s.stop();

    const std::vector<double> console = signIns(key, "admin@", logins);
    // Admin's shell becomes /bin/sh for the comparison, waited on by its "$ " prompt, then the
    // console is put back.
    run("usermod -s /bin/sh admin");
    const std::vector<double> shell = signIns(key, "$ ", logins);
    run("usermod -s /usr/bin/clid admin");
    stopAndWait(relayd);

    std::printf("console latency, line 1 paced at 115200 baud\n");
    summary("typed `load 3 off` -> function 6", toFrame);
    summary("ssh start -> console prompt", console);
    summary("ssh start -> /bin/sh prompt", shell);
    return 0;
}
