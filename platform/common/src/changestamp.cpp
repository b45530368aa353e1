#include "pdu/changestamp.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <map>

namespace {

// A file whose folder is watched and showed no event since the last look is
// not looked at again for this long: a change inotify cannot see (the folder
// moved together with its parent, a mount over it) still counts by then.
constexpr int64_t kVerifyNs = 1000000000;

int64_t monotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The process's one inotify instance: a watch per folder of a stamped file.
// Services check their stamps every pass, some every 30 ms; a stat of each
// file each time walks its whole path. An event marks the files to look at.
class FolderWatch {
public:
    static FolderWatch& get()
    {
        static FolderWatch* watch = new FolderWatch;  // never destroyed: stamps are static too
        return *watch;
    }

    // The sequence number of the last event that concerns path, taken before
    // the file is looked at; false when no watch covers it (look every time).
    bool token(const std::string& path, uint64_t* out)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (forked_.exchange(false)) restart();
        if (fd_ < 0) return false;
        drain();
        size_t slash = path.rfind('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        auto f = folders_.find(folder);
        if (f == folders_.end() || f->second.wd < 0) {
            int wd = inotify_add_watch(fd_, folder.c_str(),
                                       IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
            if (wd < 0) return false;  // no folder yet: looked at every time until there is one
            Folder& entry = folders_[folder];
            entry.wd = wd;
            entry.seq = ++seq_;  // events before the watch were not seen
            byWd_[wd] = folder;
            f = folders_.find(folder);
        }
        uint64_t& file = files_[path];
        *out = std::max({file, f->second.seq, overflow_});
        return true;
    }

private:
    struct Folder {
        int wd = -1;
        uint64_t seq = 0;  // the watch began or ended
    };

    FolderWatch()
    {
        pthread_atfork(nullptr, nullptr, [] { get().forked_ = true; });
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }

    // A child of a fork shares the parent's instance: reading it would take
    // the parent's events. It makes its own.
    void restart()
    {
        if (fd_ >= 0) close(fd_);
        folders_.clear();
        byWd_.clear();
        overflow_ = ++seq_;
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }

    void drain()
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) {
                    overflow_ = ++seq_;
                    continue;
                }
                auto w = byWd_.find(e->wd);
                if (w == byWd_.end()) continue;
                Folder& folder = folders_[w->second];
                if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    // The folder is gone from its path: watched anew when it is back.
                    if (!(e->mask & IN_IGNORED)) inotify_rm_watch(fd_, e->wd);
                    folder.wd = -1;
                    folder.seq = ++seq_;
                    byWd_.erase(w);
                    continue;
                }
                if (e->len == 0) continue;
                auto file = files_.find(w->second + (w->second == "/" ? "" : "/") + e->name);
                if (file != files_.end()) file->second = ++seq_;  // other names are no one's concern
            }
        }
    }

    std::mutex mutex_;
    std::atomic<bool> forked_{false};
    int fd_ = -1;
    uint64_t seq_ = 0;
    uint64_t overflow_ = 0;
    std::map<std::string, Folder> folders_;
    std::map<int, std::string> byWd_;
    std::map<std::string, uint64_t> files_;  // stamped paths: their last event
};

}  // namespace

SettingsChangeCheck::SettingsChangeCheck(std::string path) : path_(std::move(path)) {}

// Identity as well as times: a save renames a new file over the old one, and
// two saves within one tick of a coarse file-system clock differ only there.
SettingsChangeCheck::State SettingsChangeCheck::read() const
{
    State s;
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) {
        return s;
    }
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = static_cast<uint64_t>(st.st_size);
    s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

int SettingsChangeCheck::check()
{
    uint64_t token = 0;
    const bool watched = FolderWatch::get().token(path_, &token);
    const int64_t now = monotonicNs();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!first_ && watched && looked_ && token == token_ && now - lookedAt_ < kVerifyNs) {
            return 0;
        }
    }
    const State state = read();
    std::lock_guard<std::mutex> lock(mutex_);
    looked_ = watched;
    token_ = token;
    lookedAt_ = now;
    if (first_ || !(state == seen_)) {
        first_ = false;
        seen_ = state;
        return 1;
    }
    return 0;
}

void SettingsChangeCheck::update()
{
    uint64_t token = 0;
    const bool watched = FolderWatch::get().token(path_, &token);
    const int64_t now = monotonicNs();
    const State state = read();
    std::lock_guard<std::mutex> lock(mutex_);
    first_ = false;
    seen_ = state;
    looked_ = watched;
    token_ = token;
    lookedAt_ = now;
}

void SettingsChangeCheck::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    first_ = true;
}
