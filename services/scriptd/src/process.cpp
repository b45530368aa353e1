// The account, its folders, and the script processes (process.h).
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "pdu/files.h"
#include "pdu/process.h"
#include "pdu/scripts.h"
#include "timing.h"

namespace scriptd {

namespace {

// The account's folder name in the open folder parent, made when missing
// and given to the account (mode 0700) through its own descriptor: the
// account may put a link (to /etc, to a file of root's) or anything else at
// the name, and what it puts there is removed, never followed. The folder's
// descriptor, or -1 (logged).
int ownedFolderAt(int parent, const char* name, const char* path)
{
    uid_t uid;
    gid_t gid;
    if (parent < 0 || !scriptUserIds(&uid, &gid)) {
        return -1;
    }
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
            break;
        }
        const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (fchown(fd, uid, gid) != 0 || fchmod(fd, 0700) != 0) {
                syslog(LOG_ERR, "Can't give %s to %s: %s", path, paths::kAccount, std::strerror(errno));
            }
            return fd;
        }
        if (errno != ELOOP && errno != ENOTDIR) {
            break;
        }
        // No folder: what stands there goes.
        if (unlinkat(parent, name, 0) != 0 && errno != ENOENT) {
            break;
        }
    }
    syslog(LOG_ERR, "Can't make %s: %s", path, std::strerror(errno));
    return -1;
}

// The account's home, never a link (its name is in a folder of root's).
int homeOpen()
{
    const int fd = scriptHomeOpen();
    if (fd < 0) {
        syslog(LOG_ERR, "Can't open %s: %s", PDU_SCRIPT_HOME_DIR, std::strerror(errno));
    }
    return fd;
}

void closeAll(std::initializer_list<int> fds)
{
    for (int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void childFail(int pipeFd, int stage)
{
    const int report[2] = {stage, errno};
    if (write(pipeFd, report, sizeof report) < 0) {}
    _exit(127);
}

}  // namespace

bool scriptUserIds(uid_t* uid, gid_t* gid)
{
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (getpwnam_r(paths::kAccount, &entry, buffer, sizeof buffer, &found) != 0 || !found) {
        return false;
    }
    *uid = found->pw_uid;
    *gid = found->pw_gid;
    return true;
}

bool scriptUserEnsure()
{
    uid_t uid;
    gid_t gid;
    if (scriptUserIds(&uid, &gid)) {
        return true;
    }
    syslog(LOG_INFO, "Can't find user scriptuser. Creating it...");
    const char* const argv[] = {paths::kAddUser, "-D",   "-H", "-h", paths::kHome, "-s", "/bin/false",
                                paths::kAccount, nullptr};
    if (pduProgramRun(argv, true) != 0) {
        syslog(LOG_ERR, "Can't create user scriptuser");
    }
    return scriptUserIds(&uid, &gid);
}

void scriptFoldersPrepare()
{
    const int home = homeOpen();
    closeAll({ownedFolderAt(home, PDU_SCRIPT_FILES_NAME, paths::kScripts),
              ownedFolderAt(home, PDU_SCRIPT_DATA_NAME, paths::kData), home});
}

void scriptDataFolderMake(const char* name)
{
    if (!scriptIsFileNameSafe(name)) {
        return;
    }
    const int home = homeOpen();
    const int data = ownedFolderAt(home, PDU_SCRIPT_DATA_NAME, paths::kData);
    const std::string path = std::string(paths::kData) + "/" + name;
    closeAll({ownedFolderAt(data, name, path.c_str()), data, home});
}

void scriptDataFolderRemove(const char* name)
{
    if (!scriptIsFileNameSafe(name)) {
        return;
    }
    const int home = homeOpen();
    const int data =
        home < 0 ? -1 : openat(home, PDU_SCRIPT_DATA_NAME, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (data >= 0 && pduFolderRemoveAt(data, name) != 0 && errno != ENOENT) {
        syslog(LOG_ERR, "Can't remove %s/%s: %s", paths::kData, name, std::strerror(errno));
    }
    closeAll({data, home});
}

int scriptSpawn(const char* path, const char* name, int32_t* pid)
{
    uid_t uid;
    gid_t gid;
    if (!scriptUserIds(&uid, &gid)) {
        syslog(LOG_ERR, "Can't find user scriptuser");
        return -1;
    }
    char env[64];
    std::snprintf(env, sizeof env, "SCRIPTNAME=%s", name);
    char* const argv[] = {const_cast<char*>("micropython"), const_cast<char*>(path), nullptr};
    char* const envp[] = {env, nullptr};
    // The child tells through this pipe which step failed; a pipe closed by
    // the exec says the script runs.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        syslog(LOG_ERR, "Can't start micropython: %s", std::strerror(errno));
        return -1;
    }
    const pid_t child = fork();
    if (child < 0) {
        syslog(LOG_ERR, "Can't start micropython: %s", std::strerror(errno));
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on (the parent has threads).
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        syscall(SYS_close_range, 3U, static_cast<unsigned>(report[1]) - 1U, 0U);
        syscall(SYS_close_range, static_cast<unsigned>(report[1]) + 1U, ~0U, 0U);
        if (setgroups(0, nullptr) != 0) {
            childFail(report[1], 1);
        }
        if (setgid(gid) != 0) {
            childFail(report[1], 2);
        }
        if (setuid(uid) != 0) {
            childFail(report[1], 3);
        }
        // Root must be gone for good, or the script does not run.
        if (setuid(0) == 0 || getegid() != gid) {
            errno = EPERM;
            childFail(report[1], 4);
        }
        if (chdir("/") != 0) {}
        execve(paths::kInterpreter, argv, envp);
        childFail(report[1], 5);
    }
    close(report[1]);
    int failure[2] = {0, 0};
    ssize_t n;
    while ((n = read(report[0], failure, sizeof failure)) < 0 && errno == EINTR) {}
    close(report[0]);
    if (n > 0) {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        static const char* const stages[] = {"", "setgroups", "setgid", "setuid", "drop root", "exec"};
        const int stage = failure[0] >= 1 && failure[0] <= 5 ? failure[0] : 5;
        syslog(LOG_ERR, "Can't %s for script %s: %s", stage == 5 ? "exec micropython" : stages[stage], name,
               std::strerror(failure[1]));
        return -1;
    }
    *pid = child;
    return 0;
}

int scriptReap(int32_t pid, int* exitCode)
{
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return 0;
    }
    if (r < 0 && errno == ECHILD) {
        // Not ours (any more): nothing left to wait for.
        *exitCode = -1;
        return 0;
    }
    return -1;
}

}  // namespace scriptd
