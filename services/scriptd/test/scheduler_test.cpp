// The scheduler on a clock and processes of the test's own: first start,
// restarts with back-off, giving up, healthy runs, exit 0, disabling,
// removal from the settings, and the SIGINT/SIGKILL stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sandbox_log.h"
#include "scheduler.h"

using namespace scriptd;

namespace {

// Counts overlapping matches, since each search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) {
        ++n;
    }
    return n;
}

ScriptsConfig settingsOf(std::initializer_list<ScriptConfig> entries)
{
    ScriptsConfig c{};
    for (const ScriptConfig& e : entries) {
        // Entries fill scripts from index 0 in the order given, and number ends as their count.
        c.scripts[c.number++] = e;
    }
    return c;
}

ScriptConfig entry(const char* name, bool enabled, bool restart)
{
    // Zero-initialised, so every field not set below stays zero.
    ScriptConfig e{};
    std::strcpy(e.name, name);
    e.enabled = enabled;
    e.restartOnFail = restart;
    return e;
}

// Processes that live until the test says how they end.
class World {
public:
    // Time is only `now`: sleep advances it and nothing waits for real, so the stop path's waits
    // show up as clock movement. A spawned pid stays alive until the test puts an exit code for it
    // in `exits`.
    SchedulerOps ops()
    {
        SchedulerOps o;
        o.now = [this] { return now; };
        o.sleep = [this](int s) { now += s; };
        o.spawn = [this](const ScriptRecord& r, int32_t* pid) {
            if (spawnFails) {
                return -1;
            }
            *pid = nextPid++;
            alive[*pid] = r.name;
            starts.push_back({r.name, now});
            return 0;
        };
        // Returns -1 while no exit code is set; once one is, it is handed over once and the pid
        // leaves both alive and exits.
        o.reap = [this](int32_t pid, int* code) {
            auto it = exits.find(pid);
            if (it == exits.end()) {
                return -1;
            }
            *code = it->second;
            exits.erase(it);
            alive.erase(pid);
            return 0;
        };
        o.kill = [this](int32_t pid, int sig) {
            signals.push_back({pid, sig});
            // SIGKILL ends the process unless the pid is in unkillable; any other signal ends it
            // unless the pid is in ignoringInt. Either way the exit code is -1 and is only reaped
            // on a later call.
            if (sig == SIGKILL ? !unkillable.count(pid) : !ignoringInt.count(pid)) {
                exits[pid] = -1;
            }
        };
        o.dataFolderMake = [this](const char* name) { folders.insert(name); };
        o.dataFolderRemove = [this](const char* name) { folders.erase(name); };
        return o;
    }

    // Only marks the exits; the scheduler sees them when its next pass reaps.
    void exitAll(int code)
    {
        for (auto& [pid, name] : alive) {
            exits[pid] = code;
        }
    }

    int64_t now = 1000000;
    int32_t nextPid = 100;
    bool spawnFails = false;
    std::map<int32_t, std::string> alive;
    std::map<int32_t, int> exits;
    std::set<int32_t> ignoringInt, unkillable;
    std::vector<std::pair<std::string, int64_t>> starts;
    std::vector<std::pair<int32_t, int>> signals;
    std::set<std::string> folders;
};

class Sched : public ::testing::Test {
protected:
    // newLog cuts the shared log at this mark, so earlier tests' lines are not counted.
    void SetUp() override { logStart = sandbox::logMark(); }

    // Lines logged since the test began.
    std::string newLog() { return sandbox::logSynced().substr(logStart); }

    // Runs one-second passes until `until` (absolute), as the service does.
    void runUntil(Scheduler& s, int64_t until)
    {
        // Each loop moves the clock one second before a pass, so passes land at now+1 up to
        // exactly `until`: from 1000000 to 1000003 that is three passes, at 1000001, 1000002 and
        // 1000003.
        while (w.now < until) {
            w.now += 1;
            s.supervise();
        }
    }

    World w;
    size_t logStart = 0;
};

TEST_F(Sched, QuickFailuresBackOffThenGiveUp)
{
    Scheduler s(w.ops());
    s.sync(settingsOf({entry("fail.py", true, true)}));
    EXPECT_EQ(w.folders.count("fail.py"), 1u);
    s.supervise();
    ASSERT_EQ(w.starts.size(), 1u);
    // Every run fails after 3 s; the restarts come 1, 5, 30 and 60 s after the exits.
    std::vector<int64_t> gaps;
    for (int run = 0; run < 6; ++run) {
        const int64_t started = w.starts.back().second;
        runUntil(s, started + 3);
        w.exitAll(1);
        const size_t before = w.starts.size();
        // The exit is only reaped on the next pass, one second on, and the gap is measured from
        // there.
        const int64_t exited = w.now + 1;
        // Up to 200 passes is longer than the 60 s longest back-off, so running out means no
        // restart is coming.
        for (int i = 0; i < 200 && w.starts.size() == before; ++i) {
            runUntil(s, w.now + 1);
        }
        if (w.starts.size() == before) {
            break;
        }
        gaps.push_back(w.starts.back().second - exited);
    }
    // One start and four restarts: the fifth failure gets none, leaving five starts in w.starts.
    EXPECT_EQ(gaps, (std::vector<int64_t>{1, 5, 30, 60}));
    const std::string log = newLog();
    EXPECT_EQ(countOf(log, "(F) Script fail.py failed to restart 4 times"), 1u) << log;
    EXPECT_EQ(countOf(log, "(F) Micropython script fail.py restarted, PID: "), 4u);
    EXPECT_EQ(s.records().front().gaveUp, true);
    // Disabled and enabled again, it starts afresh.
    s.sync(settingsOf({entry("fail.py", false, true)}));
    // Disabling clears the given-up state, so this sixth start follows at once.
    s.sync(settingsOf({entry("fail.py", true, true)}));
    s.supervise();
    EXPECT_EQ(w.starts.size(), 6u);
}

TEST_F(Sched, HealthyRunRestartsAfterASecondWithoutBackoff)
{
    Scheduler s(w.ops());
    s.sync(settingsOf({entry("long.py", true, true)}));
    s.supervise();
    runUntil(s, w.now + 60);
    w.exitAll(2);
    // This pass reaps exit code 2; the restart comes on the very next pass.
    runUntil(s, w.now + 1);
    const int64_t exited = w.now;
    runUntil(s, w.now + 1);
    ASSERT_EQ(w.starts.size(), 2u);
    EXPECT_EQ(w.starts[1].second, exited + 1);
    EXPECT_EQ(s.records().front().backoffStep, 0u);
    EXPECT_EQ(s.records().front().restartCount, 0u);
}

TEST_F(Sched, SuccessOrNoRestartPolicyStaysStopped)
{
    Scheduler s(w.ops());
    s.sync(settingsOf({entry("ok.py", true, true), entry("once.py", true, false)}));
    s.supervise();
    ASSERT_EQ(w.starts.size(), 2u);
    // alive is ordered by pid, so begin() is the lower pid, the first one spawned.
    w.exits[w.alive.begin()->first] = 0;             // ok.py exits 0
    w.exits[std::next(w.alive.begin())->first] = 1;  // once.py fails
    runUntil(s, w.now + 200);
    EXPECT_EQ(w.starts.size(), 2u);
    const std::string log = newLog();
    EXPECT_NE(log.find("(F) Script ok.py (PID 100) has exited"), std::string::npos) << log;
}

TEST_F(Sched, DisablingStopsWithSigintAndRemovesTheDataFolder)
{
    Scheduler s(w.ops());
    s.sync(settingsOf({entry("a.py", true, false)}));
    s.supervise();
    const int32_t pid = w.alive.begin()->first;
    // The data folder goes during sync itself; the stop only happens on the next supervise.
    s.sync(settingsOf({entry("a.py", false, false)}));
    EXPECT_EQ(w.folders.count("a.py"), 0u);
    s.supervise();
    ASSERT_EQ(w.signals.size(), 1u);
    // The fake process ends on SIGINT at once, so no SIGKILL follows.
    EXPECT_EQ(w.signals[0], std::make_pair(pid, SIGINT));
    EXPECT_TRUE(w.alive.empty());
    const std::string log = newLog();
    EXPECT_NE(log.find("(F) Stopping script a.py, PID " + std::to_string(pid)), std::string::npos) << log;
}

TEST_F(Sched, RemovedFromSettingsIsStoppedAndForgotten)
{
    Scheduler s(w.ops());
    s.sync(settingsOf({entry("a.py", true, false), entry("b.py", true, false)}));
    s.supervise();
    // Unlike disabling, removal stops the process and drops its record and folder within sync,
    // with no supervise pass.
    s.sync(settingsOf({entry("b.py", true, false)}));
    EXPECT_EQ(s.records().size(), 1u);
    EXPECT_EQ(w.folders.count("a.py"), 0u);
    EXPECT_EQ(w.folders.count("b.py"), 1u);
    const std::string log = newLog();
    EXPECT_NE(log.find("(F) Stopping the script a.py, PID: 100"), std::string::npos) << log;
    EXPECT_NE(log.find("Script a.py removed from scheduler"), std::string::npos);
}

TEST_F(Sched, IgnoredSigintGetsSigkillTwice)
{
    Scheduler s(w.ops());
    s.sync(settingsOf({entry("stubborn.py", true, false)}));
    s.supervise();
    const int32_t pid = w.alive.begin()->first;
    // In both sets, so neither signal ends it and the scheduler waits out both limits on the fake
    // clock.
    w.ignoringInt.insert(pid);
    w.unkillable.insert(pid);
    const int64_t t0 = w.now;
    s.sync(settingsOf({entry("stubborn.py", false, false)}));
    s.supervise();
    // 4 s after SIGINT plus 2 s after SIGKILL adds up to 6 s, with signals ordered SIGINT,
    // SIGKILL, SIGKILL.
    EXPECT_EQ(w.now - t0, 6);  // 4 s after SIGINT, 2 s after SIGKILL
    ASSERT_EQ(w.signals.size(), 3u);
    EXPECT_EQ(w.signals[1].second, SIGKILL);
    EXPECT_EQ(w.signals[2].second, SIGKILL);
    const std::string log = newLog();
    EXPECT_NE(log.find("Script with PID " + std::to_string(pid) +
                       " didn't exit within 4 seconds after SIGINT. Sending SIGKILL"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Script with PID " + std::to_string(pid) + " didn't exit within 2 seconds after SIGKILL"),
              std::string::npos);
}

TEST_F(Sched, UnsafeNamesAreNeverScheduled)
{
    Scheduler s(w.ops());
    // A parent-directory path, a leading dot and an empty name each get neither a record nor a
    // data folder.
    s.sync(settingsOf({entry("../etc/x.py", true, false), entry(".hidden.py", true, false), entry("", true, false),
                       entry("ok.py", true, false)}));
    EXPECT_EQ(s.records().size(), 1u);
    EXPECT_EQ(w.folders, std::set<std::string>{"ok.py"});
}

TEST_F(Sched, FailedStartsAreRetriedEveryPass)
{
    Scheduler s(w.ops());
    // A failing spawn returns -1 without adding to starts, so two failed passes log twice and only
    // the third pass records a start.
    w.spawnFails = true;
    s.sync(settingsOf({entry("a.py", true, false)}));
    s.supervise();
    s.supervise();
    w.spawnFails = false;
    s.supervise();
    EXPECT_EQ(w.starts.size(), 1u);
    const std::string log = newLog();
    EXPECT_EQ(countOf(log, "Can't start micropython script a.py"), 2u) << log;
}

}  // namespace
