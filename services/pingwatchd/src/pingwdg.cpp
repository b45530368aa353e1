// The ping and the watchdog's pass.
#include "pingwdg.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

// Passed to posix_spawnp, so ping runs with this service's environment.
extern char** environ;

namespace pingwatchd {

namespace {

constexpr size_t kReceivedOffset = 10;  // the reply count stands this far before "received"

}  // namespace

bool pingwdgHostValid(const char* host)
{
    // Rejects empty hosts, hosts longer than 50 characters, and hosts starting with '-', which
    // ping would read as an option.
    if (host == nullptr || host[0] == '\0' || host[0] == '-' || std::strlen(host) > 50) return false;
    for (const char* p = host; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        // Only letters, digits, '.', '-', ':' (IPv6) and '_' pass. A space, ';', '$', a backtick
        // or a newline fails the whole host.
        if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '_') return false;
    }
    return true;
}

int pingwdgParse(const std::function<bool(std::string& line)>& nextLine)
{
    bool summary = false;
    int replies = 0;
    std::string line;
    while (nextLine(line)) {
        size_t at = line.find("received");
        if (at != std::string::npos) {
            summary = true;
            // In "1 packets received" the count sits 10 characters before "received". In iputils'
            // "1 transmitted, 1 received" that position holds a letter, which gives -1.
            if (at <= kReceivedOffset || !std::isdigit((unsigned char)line[at - kReceivedOffset])) return -1;
            replies = line[at - kReceivedOffset] - '0';
            continue;
        }
        at = line.find("= ");
        // A line with "= " must have a digit right after it, so "round-trip min/avg/max = x" gives
        // -1.
        if (at != std::string::npos && (at + 2 >= line.size() || !std::isdigit((unsigned char)line[at + 2]))) return -1;
    }
    if (!summary) return -1;
    // -1 unless a summary line was seen. Otherwise 1 when its count is not zero.
    return replies != 0 ? 1 : 0;
}

int pingwdgPing(const char* host, int timeoutS)
{
    // A host that is no plain name or address goes no further than one that does not resolve.
    if (!pingwdgHostValid(host)) return -1;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end. dup2 clears O_CLOEXEC on fd 1, and the
    // pipe's own fds still close on exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string timeout = std::to_string(timeoutS);
    std::string target = host;
    char* argv[] = {const_cast<char*>("ping"), const_cast<char*>("-W"), timeout.data(), const_cast<char*>("-c"),
                    const_cast<char*>("1"),    const_cast<char*>("-q"), target.data(),  nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "ping", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must close, or read() would never see end of file once
    // ping exits.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    // ping's output, read line by line until kPingDeadlineS: a name server
    // that does not answer holds ping in its lookup far longer than its reply
    // time, and the pass (and its heartbeat) with it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPingDeadlineS);
    std::string pending;
    bool ended = false, late = false;
    // Hands out a line at each newline, whatever is left once output ended, or a kLineSize chunk
    // when no newline comes. pending thus never holds more than a chunk plus one read.
    auto nextLine = [&](std::string& line) {
        for (;;) {
            const size_t end = pending.find('\n');
            if (end != std::string::npos || (ended && !pending.empty()) || pending.size() >= kLineSize) {
                const size_t n = end != std::string::npos ? end + 1 : std::min(pending.size(), kLineSize);
                line = pending.substr(0, n);
                pending.erase(0, n);
                return true;
            }
            if (ended) return false;
            // Rounded up, so a sub-millisecond remainder still polls, and any time past the
            // deadline counts as ready == 0.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd p{out[0], POLLIN, 0};
            const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) late = true;
            if (ready <= 0) return false;
            char buffer[kLineSize];
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            // End of file or a read error marks the output ended, and the loop then hands out
            // whatever pending still holds.
            if (got <= 0) {
                ended = true;
                continue;
            }
            pending.append(buffer, static_cast<size_t>(got));
        }
    };
    int result = pingwdgParse(nextLine);
    // A ping past its deadline is killed, and the result is -1 whatever was parsed.
    if (late) {
        syslog(LOG_ERR, "Ping of %s did not end within %d s", host, kPingDeadlineS);
        kill(pid, SIGKILL);
        result = -1;
    }
    close(out[0]);  // ping ends on a closed pipe if it had more to say
    int status = 0;
    // Reaps the child, retrying on EINTR, so no zombie is left. After SIGKILL this does not block
    // for long.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return result;
}

bool pingwdgPass(Watchdog& w, const PingwdgConfig& c)
{
    ++w.passes;
    // Passes count on every call, but pinging happens only once passes reaches poll_period. With
    // 10, that is passes 10, 20, 30; with 0, every pass.
    if (!c.enable || w.passes < c.poll_period) return true;
    w.passes = 0;
    // server need not end in a NUL, so it is copied into a buffer one byte longer that starts
    // zeroed.
    char host[sizeof c.server + 1] = {};
    std::memcpy(host, c.server, sizeof c.server);
    int r = w.ping(host);
    if (r < 0) {
        syslog(LOG_ERR, "Error in ping command");
        return false;
    }
    if (r == 1) {
        w.failures = 0;
        return true;
    }
    // Checked before counting: with poll_tries 3, failed pings 1 to 4 raise failures to 4, and the
    // fifth reboots. That makes tries + 2 failed pings.
    if (w.failures > c.poll_tries) {
        syslog(LOG_INFO, "%s Ping target is unavailable. Reloading selected equipment", "(F)");
        if (w.reboot() != 0) syslog(LOG_ERR, "Failed to reload selected equipment");
        // Reset even when the reboot is refused, so the next reboot again needs a full run of
        // failures.
        w.failures = 0;
    } else {
        ++w.failures;
    }
    return true;
}

void pingwdgSettingsTake(Watchdog& w, const PingwdgConfig& before, const PingwdgConfig& after)
{
    const bool sameHost = std::strncmp(before.server, after.server, sizeof before.server) == 0;
    // Counters stay when the host is the same and the watch was not just switched on: either it
    // was already on, or it is now off.
    if (sameHost && (before.enable || !after.enable)) return;
    w.passes = 0;
    w.failures = 0;
}

}  // namespace pingwatchd
