// Change stamps of settings files (SettingsChangeCheck).
//
// A stamp remembers the identity and modification time of one file. check()
// is non-zero once per change of the file since the last check or update,
// and also on the first call; update() records the present state, so that a
// service's own save does not count as a change. Every area's
// check/LastChangeUpdate pair is one of these, keyed by the area's path.
//
// The file's folder is watched (inotify, one instance per process): a check
// looks at the file only after an event for it, and at least once a second.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class SettingsChangeCheck {
public:
    explicit SettingsChangeCheck(std::string path);
    int check();
    void update();
    // The next check reports a change, whatever the file does.
    void reset();
    const std::string& path() const { return path_; }

private:
    struct State {
        bool exists = false;
        uint64_t dev = 0, ino = 0, size = 0;
        int64_t mtimeNs = 0, ctimeNs = 0;
        bool operator==(const State&) const = default;
    };
    State read() const;

    std::string path_;
    std::mutex mutex_;
    bool first_ = true;
    State seen_;
    bool looked_ = false;   // the last look had a watch on the folder
    uint64_t token_ = 0;    // the folder watch's event number then
    int64_t lookedAt_ = 0;  // monotonic ns
};

// Declares the pair int checkXSettingsChanged() / void settingsXLastChangeUpdate()
// for one settings area. Each area defines its pair with PDU_DEFINE_SETTINGS_STAMP.
#define PDU_DECLARE_SETTINGS_STAMP(checkFn, updateFn)                                                                  \
    int checkFn();                                                                                                     \
    void updateFn();

#define PDU_DEFINE_SETTINGS_STAMP(checkFn, updateFn, pathExpr)                                                         \
    static SettingsChangeCheck& checkFn##Stamp()                                                                       \
    {                                                                                                                  \
        static SettingsChangeCheck stamp{pathExpr};                                                                    \
        return stamp;                                                                                                  \
    }                                                                                                                  \
    int checkFn() { return checkFn##Stamp().check(); }                                                                 \
    void updateFn() { checkFn##Stamp().update(); }
