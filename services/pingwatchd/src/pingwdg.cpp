// The ping and the watchdog's pass.
#include "pingwdg.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace pingwatchd {

namespace {

constexpr size_t kReceivedOffset = 10;  // the reply count stands this far before "received"

}  // namespace

bool pingwdgHostValid(const char* host)
{
    if (host == nullptr || host[0] == '\0' || host[0] == '-' || std::strlen(host) > 50) return false;
    for (const char* p = host; *p; ++p) {
        unsigned char c = (unsigned char)*p;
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
            if (at <= kReceivedOffset || !std::isdigit((unsigned char)line[at - kReceivedOffset])) return -1;
            replies = line[at - kReceivedOffset] - '0';
            continue;
        }
        at = line.find("= ");
        if (at != std::string::npos && (at + 2 >= line.size() || !std::isdigit((unsigned char)line[at + 2]))) return -1;
    }
    if (!summary) return -1;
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
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string timeout = std::to_string(timeoutS);
    std::string target = host;
    char* argv[] = {const_cast<char*>("ping"), const_cast<char*>("-W"), timeout.data(), const_cast<char*>("-c"),
                    const_cast<char*>("1"),    const_cast<char*>("-q"), target.data(),  nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "ping", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    FILE* in = fdopen(out[0], "r");
    int result = -1;
    if (in != nullptr) {
        char buffer[kLineSize];
        result = pingwdgParse([&](std::string& line) {
            if (std::fgets(buffer, sizeof buffer, in) == nullptr) return false;
            line = buffer;
            return true;
        });
        std::fclose(in);  // closes out[0]; ping ends on a closed pipe if it had more to say
    } else {
        close(out[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return result;
}

bool pingwdgPass(Watchdog& w, const PingwdgConfig& c)
{
    ++w.passes;
    if (!c.enable || w.passes < c.poll_period) return true;
    w.passes = 0;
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
    if (w.failures > c.poll_tries) {
        syslog(LOG_INFO, "%s Ping target is unavailable. Reloading selected equipment", "(F)");
        if (w.reboot() != 0) syslog(LOG_ERR, "Failed to reload selected equipment");
        w.failures = 0;
    } else {
        ++w.failures;
    }
    return true;
}

void pingwdgSettingsTake(Watchdog& w, const PingwdgConfig& before, const PingwdgConfig& after)
{
    const bool sameHost = std::strncmp(before.server, after.server, sizeof before.server) == 0;
    if (sameHost && (before.enable || !after.enable)) return;
    w.passes = 0;
    w.failures = 0;
}

}  // namespace pingwatchd
