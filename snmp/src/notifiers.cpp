// The module's end of the notifiers (notifiers.h).
#include "notifiers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace snmpmod {

namespace {

struct Notifier {
    int fd = -1;                    // the module's end of the notifier's input
    std::vector<std::string> args;  // the session it was started for; empty: none
    uint32_t endedMs = 0;           // when it was found ended (fd -1, args kept)
    bool fullLogged = false;
};

Notifier gNotifiers[kSnmpTrapTargets];

// Starts `program target` with one end of a packet socket pair as its
// standard input (a record per packet; a notifier that ended costs a send
// an error, not the daemon a SIGPIPE); the other end, or -1.
int spawn(const char* program, int target)
{
    int p[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, p) != 0) return -1;
    // Room for a few dozen records: past that a target misses them.
    const int room = kNotifyQueueBytes;
    setsockopt(p[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    shutdown(p[0], SHUT_WR);
    char number[12];
    std::snprintf(number, sizeof number, "%d", target);
    // Through a child that ends at once: the daemon never has to reap the
    // notifier, whose end it does not wait for.
    const pid_t child = fork();
    if (child == 0) {
        if (fork() == 0) {
            // Only its input: the daemon's sockets are not the notifier's.
            if (dup2(p[0], STDIN_FILENO) < 0) _exit(127);
            close_range(STDERR_FILENO + 1, ~0U, 0);
            execl(program, program, number, (char*)nullptr);
            _exit(127);
        }
        _exit(0);
    }
    close(p[0]);
    if (child < 0) {
        close(p[1]);
        return -1;
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    return p[1];
}

}  // namespace

void notifiersFollow(const SnmpConfig& config, uint32_t nowMs, const char* program)
{
    for (int k = 0; k < kSnmpTrapTargets; ++k) {
        Notifier& n = gNotifiers[k];
        std::vector<std::string> args;
        if (!snmpTrapTargetArgs(&config, k, &args)) args.clear();
        const bool changed = args != n.args;
        if (!changed && (n.fd >= 0 || args.empty() || nowMs - n.endedMs < kNotifierRestartMs)) continue;
        if (n.fd >= 0) close(n.fd);
        n = Notifier{};
        if (args.empty()) continue;
        n.args = std::move(args);
        n.fd = spawn(program, k + 1);
        if (n.fd < 0) {
            n.endedMs = nowMs;
            syslog(LOG_ERR, "Failed to start the notifier of SNMP notification target %d", k + 1);
        }
    }
}

int notifiersPost(const NotifyRecord& record)
{
    int taken = 0;
    for (int k = 0; k < kSnmpTrapTargets; ++k) {
        Notifier& n = gNotifiers[k];
        if (n.fd < 0) continue;
        const ssize_t written = send(n.fd, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written == (ssize_t)sizeof record) {
            ++taken;
            n.fullLogged = false;
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!n.fullLogged)
                syslog(LOG_WARNING, "SNMP notification target %d does not keep up, notifications dropped", k + 1);
            n.fullLogged = true;
            continue;
        }
        // The notifier ended: it is started again a while later.
        syslog(LOG_WARNING, "The notifier of SNMP notification target %d ended", k + 1);
        close(n.fd);
        n.fd = -1;
        n.endedMs = record.queuedMs;
    }
    return taken;
}

void notifiersStop()
{
    for (Notifier& n : gNotifiers) {
        if (n.fd >= 0) close(n.fd);
        n = Notifier{};
    }
}

int notifiersCount()
{
    int count = 0;
    for (const Notifier& n : gNotifiers) count += n.fd >= 0;
    return count;
}

}  // namespace snmpmod
