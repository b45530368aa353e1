// Change counting, the test build's fault switch and the folder copy.

#include "changes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pdu/files.h"

namespace {

// migrationFileChanged kills only when this is above zero, so 0 or a negative N leaves the switch
// off.
long killAfter = 0;  // 0: off
// Changes made by this process so far.
long changes = 0;

// A copy is open to no more accounts than its source: a file of root's
// alone (a settings file that holds secrets) stays root's alone.
int copyKeepingAccess(const std::string& from, const std::string& to, mode_t mode)
{
    // Any group or others right takes plain copy_file; otherwise the content passes through memory
    // to pduFileReplacePrivate, and a failed read gives -1 with nothing written.
    if ((mode & 077) != 0) {
        return copy_file(from.c_str(), to.c_str());
    }
    std::string data;
    const int rc =
        pduFileAppendTo(from.c_str(), &data) ? pduFileReplacePrivate(to.c_str(), data.data(), data.size()) : -1;
    // Clears the file's content from the buffer before it is freed.
    explicit_bzero(data.data(), data.size());
    return rc;
}

}  // namespace

void migrationFaultSwitchInit()
{
#ifdef SETTINGS_MIGRATE_FAULT_SWITCH
    if (const char* n = std::getenv("SETTINGS_MIGRATE_KILL_AFTER")) {
        killAfter = std::strtol(n, nullptr, 10);
    }
#endif
}

void migrationFileChanged()
{
    ++changes;
    // Example: N=3 lets two changes pass and kills on the third; SIGKILL lets no cleanup run.
    if (killAfter > 0 && changes >= killAfter) {
        kill(getpid(), SIGKILL);
    }
}

bool migrateMakeFolder(const char* path)
{
    struct stat st {};
    if (stat(path, &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    std::string p(path);
    // Makes each prefix that ends before a '/', then the whole path; starting at 1 skips an empty
    // prefix. Example: "/a/b" tries "/a", then "/a/b".
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i < p.size() && p[i] != '/') {
            continue;
        }
        const std::string part = p.substr(0, i);
        if (mkdir(part.c_str(), 0755) == 0) {
            migrationFileChanged();
        } else if (errno != EEXIST) {
            syslog(LOG_ERR, "Can't make folder %s: %s", part.c_str(), strerror(errno));
            return false;
        }
    }
    // EEXIST also comes from a file of that name, so the final stat decides.
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int migrateCopyTree(const char* from, const char* to)
{
    DIR* dir = opendir(from);
    if (!dir) {
        syslog(LOG_ERR, "Can't read folder %s: %s", from, strerror(errno));
        return -1;
    }
    if (!migrateMakeFolder(to)) {
        closedir(dir);
        return -1;
    }
    int rc = 0;
    // A failure sets rc to -1 but the loop goes on, so everything that can arrive does.
    while (const dirent* e = readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) {
            continue;
        }
        const std::string src = std::string(from) + "/" + e->d_name;
        const std::string dst = std::string(to) + "/" + e->d_name;
        struct stat st {};
        // lstat does not follow links, so a link lands in the failure branch below.
        if (lstat(src.c_str(), &st) != 0) {
            syslog(LOG_ERR, "Can't copy %s: %s", src.c_str(), strerror(errno));
            rc = -1;
        } else if (S_ISDIR(st.st_mode)) {
            if (migrateCopyTree(src.c_str(), dst.c_str()) != 0) {
                rc = -1;
            }
        } else if (S_ISREG(st.st_mode)) {
            if (copyKeepingAccess(src, dst, st.st_mode) != 0) {
                syslog(LOG_ERR, "Can't copy %s to %s", src.c_str(), dst.c_str());
                rc = -1;
            } else {
                migrationFileChanged();
            }
        } else {
            syslog(LOG_ERR, "Can't copy %s: not a plain file", src.c_str());
            rc = -1;
        }
    }
    closedir(dir);
    return rc;
}
