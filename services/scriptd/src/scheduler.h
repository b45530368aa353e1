// scriptd's scheduler: one record per script of the scripts settings, the
// supervision pass (reap, start, restart with back-off, stop), and the stop
// lists (SIGINT, then SIGKILL).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "pdu/scripts.h"

namespace scriptd {

struct ScriptRecord {
    bool enabled = false;
    char name[kScriptNameSize] = {};
    std::string path;
    bool running = false;
    int32_t pid = 0;
    bool restartOnFail = false;
    int32_t exitTime = 0;  // wall-clock seconds of the last exit, 0 none
    int32_t startTime = 0;
    bool failed = false;
    uint8_t restartCount = 0;
    bool gaveUp = false;
    uint32_t backoffStep = 0;
};

struct StopList {
    std::vector<int32_t> pids;
    std::vector<bool> exited;
    void add(int32_t pid)
    {
        pids.push_back(pid);
        exited.push_back(false);
    }
};

// What the scheduler does to the world; the service gives the real ones,
// the tests their own (a clock among them).
struct SchedulerOps {
    std::function<int64_t()> now;  // wall clock, seconds
    std::function<void(int seconds)> sleep;
    std::function<int(const ScriptRecord&, int32_t* pid)> spawn;  // 0 started
    std::function<int(int32_t pid, int* exitCode)> reap;          // 0 reaped
    std::function<void(int32_t pid, int sig)> kill;
    std::function<void(const char* name)> dataFolderMake;
    std::function<void(const char* name)> dataFolderRemove;
};

class Scheduler {
public:
    explicit Scheduler(SchedulerOps ops) : ops_(std::move(ops)) {}

    // scriptsRemoveMissing, then scriptsAddOrUpdate: 1, or 2 when a record
    // could not be made.
    int sync(const ScriptsConfig& settings);
    void supervise();
    void stopAll();
    void stopListFinish(StopList& list);

    const std::list<ScriptRecord>& records() const { return records_; }

private:
    void resetRestartState(ScriptRecord& r);
    std::list<ScriptRecord> records_;
    SchedulerOps ops_;
};

}  // namespace scriptd
