// pdu-sandbox: runs one command in a private world (see sim/README.md).
//
//   pdu-sandbox --source SRC --build BUILD [--dir DIR] [--keep] [--net] [--emulator PROG]
//               -- command [args...]
//
// Normally started through sim/sandbox. One program, three roles:
//  - launcher (host side): makes the user and pid namespaces, keeps the state
//    folder, relays signals that were sent to it, and exits with the command's status;
//  - init (pid 1 inside): makes the mount, IPC (and network) namespaces,
//    builds the world in them (sandbox_setup.h), starts the syslog collector
//    and the command, reaps
//    orphans and, once the command ends, stops whatever is left;
//  - collector: a child of init that writes every /dev/log datagram to
//    /run/sandbox/syslog.log.
// Nothing outlives the sandbox: when init ends the kernel kills the whole pid
// namespace, and init dies with the launcher (parent-death signal).

#include "sandbox_setup.h"
#include "syslog_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Exit codes of the sandbox itself, as env(1) and timeout(1) use them.
constexpr int kExitSandboxFailed = 125;
constexpr int kExitCannotRun = 126;
constexpr int kExitNotFound = 127;
// A sanitizer reported a fault in some process of the sandbox; the reports
// are printed on stderr.
constexpr int kExitSanitizerReport = 122;

// How long leftovers get to finish after SIGTERM before SIGKILL, and how long
// the collector gets to write the last lines.
constexpr auto kLeftoverGrace = std::chrono::milliseconds(2000);
constexpr auto kCollectorGrace = std::chrono::milliseconds(2000);

constexpr const char* kStateInside = "/run/sandbox";
constexpr const char* kLogSocket = "/dev/log";
// Sanitizer reports of every process inside go to files here (a service's
// stderr goes nowhere a test sees), one per process: report.<pid>.
constexpr const char* kSanitizerFolder = "sanitizer";

struct Options {
    std::string source;
    std::string build;
    std::string dir;
    std::string emulator;
    bool keep = false;
    bool net = false;
    std::vector<std::string> command;
};

[[noreturn]] void die(int code, const std::string& what)
{
    std::fprintf(stderr, "sandbox: %s\n", what.c_str());
    std::exit(code);
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

void usage(FILE* to)
{
    std::fputs("usage: pdu-sandbox --source SRC --build BUILD [--dir DIR] [--keep] [--net] [--emulator PROG]"
               " -- command [args...]\n",
               to);
}

Options parseOptions(int argc, char** argv)
{
    Options o;
    int i = 1;
    auto value = [&](const char* name) -> std::string {
        if (i + 1 >= argc) die(kExitSandboxFailed, std::string(name) + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--source")
            o.source = value("--source");
        else if (a == "--build")
            o.build = value("--build");
        else if (a == "--dir")
            o.dir = value("--dir");
        else if (a == "--emulator")
            o.emulator = value("--emulator");
        else if (a == "--keep")
            o.keep = true;
        else if (a == "--net")
            o.net = true;
        else if (a == "-h" || a == "--help") {
            usage(stdout);
            std::exit(0);
        } else {
            usage(stderr);
            die(kExitSandboxFailed, "unknown option " + a);
        }
    }
    for (; i < argc; ++i) o.command.emplace_back(argv[i]);
    if (o.command.empty() || o.source.empty() || o.build.empty()) {
        usage(stderr);
        std::exit(kExitSandboxFailed);
    }
    return o;
}

constexpr int kRelayed[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The set read through the signalfd. An ignored signal is dropped when it is
// sent, blocked or not, so the dispositions go back to default first: a
// launcher started in the background by a script inherits SIGINT and SIGQUIT
// ignored and would otherwise never see the signal it is to pass on.
sigset_t relayedSignals()
{
    sigset_t s;
    sigemptyset(&s);
    for (int sig : kRelayed) {
        signal(sig, SIG_DFL);
        sigaddset(&s, sig);
    }
    return s;
}

// What a child gets before exec: no blocked signals, default dispositions
// (a background start from a shell leaves SIGINT ignored otherwise).
void resetSignalsForExec()
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

int statusToExitCode(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kExitSandboxFailed;
}

// A signal that came from the terminal (Ctrl-C, hang-up) already reached the
// whole foreground process group, the command included; relaying it again
// would deliver it twice.
bool fromTerminal(const signalfd_siginfo& si) { return static_cast<int>(si.ssi_code) == SI_KERNEL; }

bool writeFile(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// ---------------------------------------------------------------- collector

// Remote syslog servers, as the platform's logger takes them: the file
// "/home/system/settings/syslog.remote" (written by the system's syslog
// settings) lists one "address port" a line; every datagram is sent on to
// each of them over UDP as it came. The list is read again when it changes.
class Forwarder {
public:
    void send(const char* data, size_t size)
    {
        refresh();
        for (const auto& target : targets_) {
            const int fd = target.ss_family == AF_INET6 ? sock6_ : sock4_;
            if (fd >= 0)
                sendto(fd, data, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&target),
                       target.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        }
    }

private:
    void refresh()
    {
        struct stat st {};
        const bool exists = stat(kRemotePath, &st) == 0;
        const auto stamp = std::make_tuple(exists, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size);
        if (stamp == stamp_) return;
        stamp_ = stamp;
        targets_.clear();
        std::ifstream in(kRemotePath);
        std::string host;
        unsigned port = 0;
        while (in >> host >> port) {
            sockaddr_storage a{};
            auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
            if (port == 0 || port > 65535) continue;
            if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
                v4->sin_family = AF_INET;
                v4->sin_port = htons(static_cast<uint16_t>(port));
            } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
                v6->sin6_family = AF_INET6;
                v6->sin6_port = htons(static_cast<uint16_t>(port));
            } else {
                continue;
            }
            targets_.push_back(a);
        }
        if (!targets_.empty() && sock4_ < 0) {
            sock4_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sock6_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }
    }

    static constexpr const char* kRemotePath = "/home/system/settings/syslog.remote";
    std::tuple<bool, ino_t, time_t, long, off_t> stamp_{false, 0, 0, 0, 0};
    std::vector<sockaddr_storage> targets_;
    int sock4_ = -1, sock6_ = -1;
};

int runCollector(int sock, const char* outPath)
{
    prctl(PR_SET_NAME, "pdu-syslog");
    // Ctrl-C reaches the collector too; it must stay to record the last
    // lines of whatever stops because of it. Init ends it with SIGTERM.
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_SETMASK, &term, nullptr);
    const int sfd = signalfd(-1, &term, SFD_CLOEXEC);

    const int out = open(outPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0 || sfd < 0) {
        std::fprintf(stderr, "sandbox: collector cannot open %s: %s\n", outPath, std::strerror(errno));
        return 1;
    }
    const int bigBuffer = 1 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bigBuffer, sizeof bigBuffer);

    std::vector<char> buf(64 * 1024);
    Forwarder forwarder;
    // One write per line, at once: tests read the file while things run.
    auto drain = [&](int flags) {
        for (;;) {
            const ssize_t n = recv(sock, buf.data(), buf.size(), flags);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            forwarder.send(buf.data(), static_cast<size_t>(n));
            std::string line = sandbox::syslogFileLine(std::string_view(buf.data(), static_cast<size_t>(n)));
            line += '\n';
            const char* p = line.data();
            size_t left = line.size();
            while (left > 0) {
                const ssize_t w = write(out, p, left);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                p += w;
                left -= static_cast<size_t>(w);
            }
            flags |= MSG_DONTWAIT;  // read what else is queued, then go back to poll
        }
    };

    for (;;) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[0].revents & POLLIN) drain(MSG_DONTWAIT);
        if (fds[1].revents & POLLIN) {
            drain(MSG_DONTWAIT);
            return 0;
        }
    }
}

// --------------------------------------------------------------------- init

std::vector<pid_t> processesExcept(pid_t a, pid_t b)
{
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid != a && pid != b && pid != 1) pids.push_back(pid);
    }
    return pids;
}

void reapAll(pid_t watch, int* watchStatus, bool* watchDone)
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
        if (pid == watch && watchDone) {
            *watchStatus = status;
            *watchDone = true;
        }
}

// Waits until only init and `keep` are left, or the time is up.
bool waitForOthers(pid_t keep, std::chrono::milliseconds grace)
{
    const auto end = std::chrono::steady_clock::now() + grace;
    for (;;) {
        reapAll(0, nullptr, nullptr);
        if (processesExcept(keep, 1).empty()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int bindLogSocket()
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kLogSocket, sizeof addr.sun_path - 1);
    unlink(kLogSocket);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // Services that drop their privileges still log.
    chmod(kLogSocket, 0666);
    return fd;
}

std::string insidePath(const std::string& hostPath)
{
    std::string p = hostPath;
    if (const char* old = getenv("PATH"); old && *old) p += std::string(":") + old;
    // Platform programs and their stand-ins live in the sbin folders, which
    // an ordinary user's PATH may lack.
    for (const char* d : {"/usr/local/sbin", "/usr/sbin", "/sbin"})
        if (("::" + p + ":").find(std::string(":") + d + ":") == std::string::npos) p += std::string(":") + d;
    return p;
}

bool existsOnPath(const std::string& name)
{
    if (name.find('/') != std::string::npos) return access(name.c_str(), F_OK) == 0;
    std::istringstream dirs(getenv("PATH") ? getenv("PATH") : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (access(((dir.empty() ? "." : dir) + "/" + name).c_str(), F_OK) == 0) return true;
    return false;
}

// The caller's options first, so the report files win. UBSan stops at its
// first finding, as ASan does, and says where it was.
void setSanitizerOptions()
{
    const std::string logPath = std::string("log_path=") + kStateInside + "/" + kSanitizerFolder + "/report";
    auto add = [&](const char* name, const std::string& ours) {
        const char* old = getenv(name);
        const std::string value = (old && *old ? std::string(old) + ":" : std::string()) + ours;
        setenv(name, value.c_str(), 1);
    };
    // A run whose leaks were all suppressed writes only the table of
    // suppressions used; that is no finding, so it must not leave a report.
    add("ASAN_OPTIONS", "print_suppressions=0:" + logPath);
    add("LSAN_OPTIONS", "print_suppressions=0:" + logPath);
    add("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:" + logPath);
    add("TSAN_OPTIONS", logPath);
}

[[noreturn]] void execCommand(const Options& o, const std::string& cwd)
{
    resetSignalsForExec();
    if (chdir(cwd.c_str()) != 0 && chdir("/") != 0) {}
    setenv("PATH", insidePath(o.build + "/bin").c_str(), 1);
    setenv("PDU_BUILD_DIR", o.build.c_str(), 1);
    setenv("PDU_SOURCE_DIR", o.source.c_str(), 1);
    setenv("PDU_SANDBOX_DIR", kStateInside, 1);
    setenv("TMPDIR", "/tmp", 1);
    setSanitizerOptions();
    std::vector<char*> argv;
    for (const auto& a : o.command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    int err = errno;
    // execvp reports EACCES when some PATH folder is unreadable, even if the
    // program is simply nowhere; say "not found" then, as a shell would.
    if (err == EACCES && !existsOnPath(o.command[0])) err = ENOENT;
    std::fprintf(stderr, "sandbox: cannot run %s: %s\n", argv[0], std::strerror(err));
    _exit(err == ENOENT ? kExitNotFound : kExitCannotRun);
}

[[noreturn]] void runInit(const Options& o, const std::string& stateHost, const std::string& cwd)
{
    const int nsFlags = CLONE_NEWNS | CLONE_NEWIPC | (o.net ? CLONE_NEWNET : 0);
    if (unshare(nsFlags) != 0) die(kExitSandboxFailed, errnoText("cannot make mount/IPC/network namespaces"));
    // Any value but empty or 0 takes the way of kernels that refuse an
    // overlay over sysfs, whatever this kernel does.
    const char* noOverlay = getenv("PDU_SANDBOX_NO_SYSFS_OVERLAY");
    const bool sysfsOverlay = !noOverlay || !*noOverlay || std::strcmp(noOverlay, "0") == 0;
    if (!sandbox::buildWorld({o.source, o.build, stateHost, o.emulator, o.net, sysfsOverlay}))
        die(kExitSandboxFailed, "setup failed");

    const int logSock = bindLogSocket();
    if (logSock < 0) die(kExitSandboxFailed, errnoText("cannot bind /dev/log"));
    const std::string logFile = std::string(kStateInside) + "/syslog.log";
    const pid_t collector = fork();
    if (collector == 0) {
        resetSignalsForExec();
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, 0);
            close(devnull);
        }
        _exit(runCollector(logSock, logFile.c_str()));
    }
    if (collector < 0) die(kExitSandboxFailed, errnoText("cannot start the log collector"));
    close(logSock);

    const sigset_t relayed = relayedSignals();
    const int sfd = signalfd(-1, &relayed, SFD_CLOEXEC);
    if (sfd < 0) die(kExitSandboxFailed, errnoText("signalfd"));

    const pid_t command = fork();
    if (command == 0) execCommand(o, cwd);
    if (command < 0) die(kExitSandboxFailed, errnoText("fork"));

    int status = 0;
    bool done = false;
    while (!done) {
        signalfd_siginfo si{};
        const ssize_t n = read(sfd, &si, sizeof si);
        if (n != sizeof si) continue;
        if (si.ssi_signo == SIGCHLD)
            reapAll(command, &status, &done);
        else if (!fromTerminal(si))
            kill(command, static_cast<int>(si.ssi_signo));
    }

    // The command is done: stop what it left behind, politely first, then the
    // collector once nothing else can log.
    for (pid_t pid : processesExcept(collector, 1)) {
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
    }
    if (!waitForOthers(collector, kLeftoverGrace))
        for (pid_t pid : processesExcept(collector, 1)) kill(pid, SIGKILL);
    waitForOthers(collector, kLeftoverGrace);
    kill(collector, SIGTERM);
    if (!waitForOthers(0, kCollectorGrace)) kill(collector, SIGKILL);
    std::exit(statusToExitCode(status));
}

// ----------------------------------------------------------------- launcher

// The mapping for the new user namespace: root keeps every id it has (so
// services may drop to their own accounts inside); anyone else becomes root
// inside with only their own id mapped.
std::string idMap(const char* selfMapFile, unsigned id)
{
    if (getuid() != 0) return "0 " + std::to_string(id) + " 1\n";
    std::ifstream in(selfMapFile);
    std::ostringstream map;
    unsigned long inside, outside, count;
    while (in >> inside >> outside >> count) map << inside << ' ' << inside << ' ' << count << '\n';
    return map.str();
}

// The host user a privileged launcher makes its user namespace as. The
// kernel charges what the sandbox's processes hold against per-user limits
// (message queue bytes, inotify instances, ...) to the namespace's owner as
// well as to the user inside; were every sandbox owned by root, all the
// sandboxes on a machine would share root's one budget, and one suite's
// queues would starve the next. An id of its own per launcher (far above any
// account's) gives each sandbox the budget a board has to itself. Nothing on
// the host runs as it, and inside, every id still maps to itself.
constexpr uid_t kOwnerBase = 0x60000000;

uid_t namespaceOwner() { return kOwnerBase + static_cast<uid_t>(getpid()); }

// A process cannot give itself a mapping beyond its own id once it is in the
// new namespace, so a helper left outside writes the maps.
void enterUserNamespace()
{
    const std::string uidMap = idMap("/proc/self/uid_map", getuid());
    const std::string gidMap = idMap("/proc/self/gid_map", getgid());
    const bool privileged = getuid() == 0;
    const pid_t self = getpid();
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) die(kExitSandboxFailed, errnoText("pipe"));
    const pid_t helper = fork();
    if (helper < 0) die(kExitSandboxFailed, errnoText("fork"));
    if (helper == 0) {
        close(go[1]);
        char c = 0;
        if (read(go[0], &c, 1) != 1 || c != 'u') _exit(1);
        const std::string proc = "/proc/" + std::to_string(self);
        if (!privileged && !writeFile(proc + "/setgroups", "deny")) _exit(2);
        if (!writeFile(proc + "/uid_map", uidMap) || !writeFile(proc + "/gid_map", gidMap)) _exit(3);
        _exit(0);
    }
    close(go[0]);
    // Root makes the namespace as its own owner (above) and becomes root again
    // inside, where it has every capability; root stays its saved id. Where
    // that id does not exist (root of a container that maps fewer ids) or
    // only root may make user namespaces, the namespace stays root's.
    bool owned = privileged && setresuid(namespaceOwner(), namespaceOwner(), 0) == 0;
    bool unshared = unshare(CLONE_NEWUSER) == 0;
    if (!unshared && owned && setresuid(0, 0, 0) == 0) {
        owned = false;
        unshared = unshare(CLONE_NEWUSER) == 0;
    }
    const int err = errno;
    const char c = unshared ? 'u' : 'x';
    if (write(go[1], &c, 1) != 1) {}
    close(go[1]);
    int status = 0;
    while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {}
    if (!unshared) {
        errno = err;
        die(kExitSandboxFailed, errnoText("cannot make a user namespace (are unprivileged user namespaces allowed?)"));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(kExitSandboxFailed, "cannot write the user namespace's id maps");
    if (owned) {
        if (setresuid(0, 0, 0) != 0) die(kExitSandboxFailed, errnoText("cannot become root in the user namespace"));
        // The id changes made the process undumpable, which would hand its
        // /proc files (and its children's, until they exec) to nobody.
        prctl(PR_SET_DUMPABLE, 1);
    }
}

// Init gets its pid namespace from clone itself rather than from an unshare
// in the launcher: after such an unshare every later child of the launcher
// would be made in that namespace, and once init has ended it takes none
// (fork fails with ENOMEM). LeakSanitizer makes such a child at exit to
// stop the process while it looks for leaks.
pid_t forkInit() { return static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0)); }

std::string prepareStateDir(const Options& o, bool* created)
{
    std::string dir;
    if (o.dir.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pdu-sandbox.XXXXXX";
        if (!mkdtemp(pattern.data())) die(kExitSandboxFailed, errnoText("cannot make a state folder in " + pattern));
        dir = pattern;
        *created = true;
    } else {
        std::error_code ec;
        fs::create_directories(o.dir, ec);
        if (ec) die(kExitSandboxFailed, "cannot make " + o.dir + ": " + ec.message());
        dir = fs::canonical(o.dir, ec);
        if (ec) die(kExitSandboxFailed, o.dir + ": " + ec.message());
    }
    const std::string reports = dir + "/" + kSanitizerFolder;
    if (mkdir(reports.c_str(), 0777) != 0 && errno != EEXIST)
        die(kExitSandboxFailed, errnoText("cannot make " + reports));
    // Services that drop their privileges report too.
    chmod(reports.c_str(), 01777);
    for (const char* f : {"syslog.log", "standins.log"}) {
        const int fd = open((dir + "/" + f).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) die(kExitSandboxFailed, errnoText("cannot create " + dir + "/" + f));
        close(fd);
    }
    return dir;
}

// Prints the sanitizer reports written during this run (a --dir folder may
// hold older ones) and tells whether there were any.
bool printSanitizerReports(const std::string& state, fs::file_time_type since)
{
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(state + "/" + kSanitizerFolder, ec))
        if (e.is_regular_file(ec) && e.file_size(ec) > 0 && e.last_write_time(ec) >= since) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::fprintf(stderr, "sandbox: sanitizer report %s:\n", f.c_str());
        std::ifstream in(f);
        std::ostringstream text;
        text << in.rdbuf();
        std::fputs(text.str().c_str(), stderr);
    }
    if (!files.empty())
        std::fprintf(stderr, "sandbox: %zu sanitizer report(s); failing with status %d\n", files.size(),
                     kExitSanitizerReport);
    return !files.empty();
}

}  // namespace

int main(int argc, char** argv)
{
    Options o = parseOptions(argc, argv);
    std::error_code ec;
    o.source = fs::canonical(o.source, ec);
    if (ec) die(kExitSandboxFailed, "source tree: " + ec.message());
    o.build = fs::canonical(o.build, ec);
    if (ec) die(kExitSandboxFailed, "build tree: " + ec.message());
    const std::string cwd = fs::current_path(ec);

    bool created = false;
    const std::string state = prepareStateDir(o, &created);
    const auto started = fs::file_time_type::clock::now();

    // Blocked before any child exists, so no signal slips through between
    // fork and the read loop; children unblock before exec.
    const sigset_t relayed = relayedSignals();
    sigprocmask(SIG_BLOCK, &relayed, nullptr);
    const int sfd = signalfd(-1, &relayed, SFD_CLOEXEC);
    if (sfd < 0) die(kExitSandboxFailed, errnoText("signalfd"));

    enterUserNamespace();
    // Init cannot see the launcher's pid from inside; a pipe that closes when
    // the launcher dies tells it whether the parent-death signal came too late.
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0) die(kExitSandboxFailed, errnoText("pipe"));
    const pid_t init = forkInit();
    if (init < 0) die(kExitSandboxFailed, errnoText("cannot make a pid namespace"));
    if (init == 0) {
        close(sfd);
        close(alive[1]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        pollfd p{alive[0], POLLIN, 0};
        if (poll(&p, 1, 0) != 0) _exit(kExitSandboxFailed);
        close(alive[0]);
        runInit(o, state, cwd);
    }
    close(alive[0]);

    int status = 0;
    for (;;) {
        signalfd_siginfo si{};
        if (read(sfd, &si, sizeof si) != sizeof si) continue;
        if (si.ssi_signo == SIGCHLD) {
            if (waitpid(init, &status, WNOHANG) == init) break;
        } else if (!fromTerminal(si)) {
            kill(init, static_cast<int>(si.ssi_signo));
        }
    }

    int code = statusToExitCode(status);
    if (printSanitizerReports(state, started)) code = kExitSanitizerReport;
    if (created && !o.keep && code == 0) {
        fs::remove_all(state, ec);
        if (ec) std::fprintf(stderr, "sandbox: cannot remove %s: %s\n", state.c_str(), ec.message().c_str());
    } else if (created) {
        std::fprintf(stderr, "sandbox: state kept in %s\n", state.c_str());
    }
    return code;
}
