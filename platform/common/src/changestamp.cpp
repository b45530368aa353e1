#include "pdu/changestamp.h"

#include <sys/stat.h>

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
    const State now = read();
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_ || !(now == seen_)) {
        first_ = false;
        seen_ = now;
        return 1;
    }
    return 0;
}

void SettingsChangeCheck::update()
{
    const State now = read();
    std::lock_guard<std::mutex> lock(mutex_);
    first_ = false;
    seen_ = now;
}

void SettingsChangeCheck::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    first_ = true;
}
