// Platform programs run with argument vectors (pdu/process.h).

#include "pdu/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pdu/files.h"

namespace {

// Retries waitpid after a signal interruption. The result is the exit code, or -1 for death by a
// signal or a waitpid error. An exec failure shows as 127, the same as a program that exits with
// 127.
int waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In the child: standard input from /dev/null, standard output to outFd
// (or /dev/null when outFd is -2), standard error to /dev/null when quiet.
[[noreturn]] void execChild(const char* const argv[], int outFd, bool quietErr)
{
    // The redirections to /dev/null come first and outFd is applied after them, so an outFd of 0
    // or more always ends up as standard output. If /dev/null cannot be opened, the inherited
    // descriptors stay.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        if (outFd == -2) {
            dup2(null, STDOUT_FILENO);
        }
        if (quietErr) {
            dup2(null, STDERR_FILENO);
        }
    }
    if (outFd >= 0) {
        dup2(outFd, STDOUT_FILENO);
    }
    // An ignored SIGPIPE stays ignored across execv, and the parent may have ignored it, so the
    // child resets it to default.
    signal(SIGPIPE, SIG_DFL);
    execv(argv[0], const_cast<char* const*>(argv));
    // _exit skips the stdio flushing and atexit handlers copied from the parent; 127 marks a
    // failed exec.
    _exit(127);
}

}  // namespace

int pduProgramRun(const char* const argv[], bool quiet)
{
    if (!argv || !argv[0]) {
        return -1;
    }
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // Quiet sends both output streams to /dev/null; otherwise -1 leaves standard output and
        // standard error inherited.
        execChild(argv, quiet ? -2 : -1, quiet);
    }
    return waitFor(pid);
}

int pduProgramRunToFd(const char* const argv[], int outFd)
{
    if (!argv || !argv[0] || outFd < 0) {
        return -1;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        execChild(argv, outFd, true);
    }
    return waitFor(pid);
}

int pduProgramOutput(const char* const argv[], char* output, size_t capacity)
{
    if (!argv || !argv[0] || !output || capacity == 0) {
        return -1;
    }
    output[0] = '\0';
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the program. The copy that dup2 makes onto
    // standard output carries no close-on-exec flag, so only that copy stays open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return -1;
    }
    if (pid == 0) {
        execChild(argv, pipeFds[1], true);
    }
    // The parent's write end must be closed, or read would never see end of file after the child
    // exits.
    close(pipeFds[1]);
    size_t used = 0;
    char scratch[256];
    for (;;) {
        const ssize_t n = read(pipeFds[0], scratch, sizeof scratch);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // Output past capacity-1 bytes is still read and dropped, so the child never blocks on a
        // full pipe. With capacity 10 and 300 bytes of output, the first 9 are kept.
        const size_t take = std::min(static_cast<size_t>(n), capacity - 1 - used);
        std::memcpy(output + used, scratch, take);
        used += take;
    }
    output[used] = '\0';
    close(pipeFds[0]);
    return waitFor(pid);
}

int pduProgramRunInput(const char* const argv[], const char* input, size_t length, bool quiet)
{
    if (!argv || !argv[0]) {
        return -1;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return -1;
    }
    if (pid == 0) {
        if (quiet) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
        }
        // Standard input comes from the pipe; standard error is silenced only when quiet, unlike
        // the other runners.
        dup2(pipeFds[0], STDIN_FILENO);
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    close(pipeFds[0]);
    // With SIGPIPE ignored, a child that exits early makes write fail instead of killing this
    // process; the old handler is restored after the pipe closes.
    const sighandler_t old = signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    // A null input writes nothing. Closing the pipe then gives the program end of file at once.
    while (input && done < length) {
        const ssize_t n = write(pipeFds[1], input + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(pipeFds[1]);
    signal(SIGPIPE, old);
    return waitFor(pid);
}

int pduProgramRunTimed(const char* const argv[], int timeoutMs) { return pduProgramRunToFdTimed(argv, -2, timeoutMs); }

int pduProgramRunToFdTimed(const char* const argv[], int outFd, int timeoutMs, size_t maxFileBytes)
{
    // outFd -2 means /dev/null, 0 or more is used as given, and -1 or anything below -2 is
    // refused.
    if (!argv || !argv[0] || outFd == -1 || outFd < -2) {
        return -1;
    }
    std::fflush(nullptr);
    // The parent's pid is taken before fork so the child can tell whether its parent died before
    // the death signal was armed.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // Its own process group, so that whatever it starts ends with it.
        setpgid(0, 0);
        // It ends with the one waiting for it too: a console session killed
        // in a transfer (its account removed) leaves none behind.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            // If the parent already died, PR_SET_PDEATHSIG would never fire, so the child stops
            // here.
            _exit(127);
        }
        if (maxFileBytes > 0) {
            // The kernel ends it at the first write past the limit.
            const rlimit limit{static_cast<rlim_t>(maxFileBytes), static_cast<rlim_t>(maxFileBytes)};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_DFL);
        }
        execChild(argv, outFd, true);
    }
    // Set from the parent too, so the group exists before any kill(-pid) even if the child has not
    // yet run its own setpgid.
    setpgid(pid, pid);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // Also counts exit status 128+SIGXFSZ, the form a shell gives when a program it ran
            // died of that signal.
            if (maxFileBytes > 0 &&
                ((WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) ||
                 (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGXFSZ))) {
                return PDU_PROGRAM_FILE_TOO_LARGE;
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long elapsedMs = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
        if (elapsedMs >= timeoutMs) {
            // The whole group is killed, then the child is reaped so no zombie remains; -2 marks
            // the timeout.
            kill(-pid, SIGKILL);
            waitFor(pid);
            return -2;
        }
        // Polls every 20 ms, so a timeout ends up to about 20 ms late; a timeoutMs of 0 or less
        // kills at the first poll that finds the child still running.
        const timespec pause{0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

namespace {

// pid runs program: its executable is program, or (under an emulator, where
// the executable is the emulator) its name is program's base name.
bool runsProgram(long long pid, const char* program)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/exe", pid);
    char exe[PATH_MAX];
    // The last byte is kept for the terminator; a failed or empty readlink falls through to the
    // name test.
    const ssize_t got = readlink(path, exe, sizeof exe - 1);
    if (got > 0) {
        exe[got] = '\0';
        static const char kDeleted[] = " (deleted)";  // replaced by an update since it started
        const size_t size = static_cast<size_t>(got);
        if (size > sizeof kDeleted - 1 && std::strcmp(exe + size - (sizeof kDeleted - 1), kDeleted) == 0) {
            exe[size - (sizeof kDeleted - 1)] = '\0';
        }
        if (std::strcmp(exe, program) == 0) {
            return true;
        }
    }
    std::snprintf(path, sizeof path, "/proc/%lld/comm", pid);
    char comm[32] = {};
    if (pdu_file_read(path, comm, sizeof comm - 1) <= 0) {
        return false;
    }
    comm[std::strcspn(comm, "\n")] = '\0';
    // The kernel keeps at most 15 bytes of the name.
    const char* slash = std::strrchr(program, '/');
    const char* base = slash ? slash + 1 : program;
    const size_t kept = std::min<size_t>(std::strlen(base), 15);
    // Only the first 15 bytes of the base name are compared, so a 21-byte base name matches a comm
    // holding its first 15. An empty base name never matches.
    return kept != 0 && std::strlen(comm) == kept && std::strncmp(comm, base, kept) == 0;
}

}  // namespace

// Returns the pid from the file if that process runs program, else 0.
int pduPidFileProgram(const char* pidPath, const char* program)
{
    if (pidPath == nullptr || program == nullptr) {
        return 0;
    }
    char text[24] = {};
    const int n = pdu_file_read(pidPath, text, sizeof text - 1);
    if (n <= 0) {
        return 0;
    }
    int length = n;
    if (text[length - 1] == '\n') {
        text[--length] = '\0';
    }
    // Only 1 to 10 decimal digits are taken, so signs, spaces and values too long for a pid are
    // refused before strtoll.
    if (length == 0 || length > 10 || std::strspn(text, "0123456789") != static_cast<size_t>(length)) {
        return 0;
    }
    const long long pid = std::strtoll(text, nullptr, 10);
    // pid 1 and this process are never reported.
    if (pid <= 1 || pid > INT_MAX || pid == getpid()) {
        return 0;
    }
    return runsProgram(pid, program) ? static_cast<int>(pid) : 0;
}

// Signals every process whose executable or short name matches program and returns how many kill
// calls succeeded, or -1 for a relative path or an unreadable /proc.
int pduProgramSignal(const char* program, int signal)
{
    if (program == nullptr || program[0] != '/') {
        return -1;
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return -1;
    }
    int signalled = 0;
    while (const dirent* entry = readdir(proc)) {
        const size_t length = std::strlen(entry->d_name);
        if (length == 0 || length > 10 || std::strspn(entry->d_name, "0123456789") != length) {
            continue;
        }
        const long long pid = std::strtoll(entry->d_name, nullptr, 10);
        if (pid <= 1 || pid > INT_MAX || pid == getpid() || !runsProgram(pid, program)) {
            continue;
        }
        if (kill(static_cast<pid_t>(pid), signal) == 0) {
            ++signalled;
        }
    }
    closedir(proc);
    return signalled;
}
