/*
 * Covers a host folder with a writable tmpfs that still shows the host's entries. The folder is
 * opened and listed before the mount, while its path still leads to the host. After the tmpfs is
 * mounted, each entry is made again: links are copied, and folders and files get an empty mount
 * point that the host entry is bind-mounted onto, reached through the descriptor opened earlier.
 */
#include "host_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace sandbox {

namespace {

std::string reason(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool coverWithHostEntries(const std::string& dir, const char* fsName, std::string& error, std::string& warnings)
{
    // The host's folder stays reachable through this descriptor once the
    // tmpfs covers its path.
    const int host = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (host < 0) {
        error = reason("cannot open " + dir);
        return false;
    }
    std::vector<std::string> names;
    // The dup keeps host open, because closedir closes the descriptor it was given. If listing
    // fails, the tmpfs is mounted with no entries.
    if (DIR* d = fdopendir(dup(host))) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        closedir(d);
    }
    if (mount(fsName, dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) {
        error = reason("cannot mount tmpfs on " + dir);
        close(host);
        return false;
    }
    // Through /proc/self/fd the names still resolve inside the covered host folder, which the
    // plain path no longer reaches.
    const std::string from = "/proc/self/fd/" + std::to_string(host) + "/";
    for (const auto& n : names) {
        struct stat st {};
        // An entry that vanished after the listing is skipped without a warning.
        if (fstatat(host, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string at = dir + "/" + n;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            // readlinkat adds no terminating NUL, so the target is built from the returned length.
            // A target of PATH_MAX - 1 bytes or more is cut short.
            const ssize_t len = readlinkat(host, n.c_str(), target, sizeof target - 1);
            if (len <= 0 || symlink(std::string(target, static_cast<size_t>(len)).c_str(), at.c_str()) != 0)
                warnings += reason("cannot show " + at) + "\n";
            continue;
        }
        bool placed;
        if (S_ISDIR(st.st_mode)) {
            placed = mkdir(at.c_str(), 0755) == 0;
        } else {
            // An empty file on the fresh tmpfs only serves as the mount point for binding the host
            // file.
            const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            placed = fd >= 0;
            if (placed) close(fd);
        }
        // MS_REC also brings along any mounts beneath a host folder.
        if (!placed || mount((from + n).c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            warnings += reason("cannot show " + at) + "\n";
    }
    close(host);
    return true;
}

}  // namespace sandbox
