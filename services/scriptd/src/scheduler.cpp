// The script scheduler (scheduler.h).
#include "scheduler.h"

#include <signal.h>
#include <syslog.h>

#include <cstring>

#include "pdu/log.h"
#include "pdu/util.h"
#include "timing.h"

namespace scriptd {

namespace {

// Compares at most kScriptNameSize - 1 bytes, so the settings name needs no terminator inside its
// field, and two names that differ only after that many bytes count as the same script.
bool sameName(const ScriptRecord& r, const char* name) { return std::strncmp(r.name, name, kScriptNameSize - 1) == 0; }

}  // namespace

// Clears all restart bookkeeping so that the next supervise pass treats the script as never run;
// running and pid are left to the caller.
void Scheduler::resetRestartState(ScriptRecord& r)
{
    r.exitTime = 0;
    r.startTime = 0;
    r.failed = false;
    r.restartCount = 0;
    r.gaveUp = false;
    r.backoffStep = 0;
}

// Works in two passes. First, each record missing from the settings is stopped with SIGINT and
// waited on through a stop list, then erased along with its data folder. Second, each settings
// entry with an accepted name updates its record or appends a new one, and enabled entries get
// their data folder. No process is started here; supervise starts them.
int Scheduler::sync(const ScriptsConfig& settings)
{
    // Scripts no longer in the settings are stopped and forgotten.
    StopList stops;
    for (auto it = records_.begin(); it != records_.end();) {
        bool listed = false;
        // Entries past kScriptsMax are ignored even when number claims more.
        for (int i = 0; i < settings.number && i < kScriptsMax; ++i) {
            listed = listed || sameName(*it, settings.scripts[i].name);
        }
        if (listed) {
            ++it;
            continue;
        }
        if (it->running) {
            pduEventLog(LOG_INFO, "Stopping the script %s, PID: %d", it->name, it->pid);
            ops_.kill(it->pid, SIGINT);
            stops.add(it->pid);
        }
        syslog(LOG_INFO, "Script %s removed from scheduler", it->name);
        ops_.dataFolderRemove(it->name);
        it = records_.erase(it);
    }
    // When something was stopped, this blocks for up to kStopWaitS plus kKillWaitS seconds of
    // sleeps.
    stopListFinish(stops);

    int result = 1;
    for (int i = 0; i < settings.number && i < kScriptsMax; ++i) {
        const ScriptConfig& s = settings.scripts[i];
        char name[kScriptNameSize];
        // Copies into a local buffer, so the name is terminated before it is checked and used in a
        // path.
        pduCopyField(name, s.name);
        // Names become paths that root runs and removes.
        if (!scriptIsFileNameSafe(name)) {
            syslog(LOG_ERR, "Script name %s is not a safe file name: not scheduled", name);
            continue;
        }
        ScriptRecord* rec = nullptr;
        for (ScriptRecord& r : records_) {
            if (sameName(r, name)) {
                rec = &r;
                break;
            }
        }
        if (rec) {
            // Enabled to disabled clears the restart state and removes the data folder; a running
            // process is left for supervise, which stops it. Disabled to enabled clears the state,
            // so the next pass starts the script as a first run.
            if (rec->enabled && !s.enabled) {
                resetRestartState(*rec);
                ops_.dataFolderRemove(rec->name);
            } else if (!rec->enabled && s.enabled) {
                resetRestartState(*rec);
            }
            rec->enabled = s.enabled;
            rec->restartOnFail = s.restartOnFail;
        } else {
            ScriptRecord r;
            pduCopyField(r.name, name);
            r.enabled = s.enabled;
            r.restartOnFail = s.restartOnFail;
            r.path = std::string(paths::kScripts) + "/" + name;
            records_.push_back(r);
            syslog(LOG_INFO, "Script %s has been added to scheduler", name);
        }
        // Runs on every sync for each enabled entry, including records that already existed.
        if (s.enabled) {
            ops_.dataFolderMake(name);
        }
    }
    return result;
}

void Scheduler::supervise()
{
    StopList stops;
    for (ScriptRecord& r : records_) {
        const int64_t now = ops_.now();
        // Reaps only the tracked child of an enabled, running record; a startTime of 0 counts as a
        // run of 0 s.
        if (r.enabled && r.running && r.pid != 0) {
            int code = 0;
            if (ops_.reap(r.pid, &code) == 0) {
                const int64_t runTime = r.startTime ? now - r.startTime : 0;
                pduEventLog(LOG_INFO, "Script %s (PID %d) has exited", r.name, r.pid);
                r.running = false;
                r.pid = 0;
                r.exitTime = static_cast<int32_t>(now);
                r.failed = code != 0;
                // Gives up on a failed exit after a short run at back-off step 4. Example, for a
                // script that fails at once: it restarts after 1, 5, 30 and 60 s, and each quick
                // restart raises the step, which reaches 4 after the fourth restart. The next
                // failure sets gaveUp with exitTime 0, so neither start branch fires until
                // resetRestartState clears it.
                if (r.failed && r.restartCount > 0 && r.backoffStep == 4 && runTime <= timing::kHealthyRunS) {
                    pduEventLog(LOG_ERR, "Script %s failed to restart %u times", r.name, r.restartCount);
                    r.gaveUp = true;
                    r.exitTime = 0;
                    r.failed = false;
                    r.restartCount = 0;
                    r.backoffStep = 0;
                }
            }
        }
        if (r.enabled && !r.running) {
            // Only a failed exit with restartOnFail is retried. A clean exit leaves exitTime set,
            // so first stays false and the script stays stopped. A failed spawn leaves exitTime at
            // 0 on a first start, so it is retried on every pass.
            const int64_t lastRun = (r.exitTime && r.startTime) ? r.exitTime - r.startTime : 0;
            const bool first = r.exitTime == 0 && !r.gaveUp;
            bool due = first;
            if (!due && !r.gaveUp && r.restartOnFail && r.failed) {
                // A run of at most kHealthyRunS waits the table delay for the current step, with
                // the index capped at 4; a longer run restarts after 1 s.
                const int delay = lastRun <= timing::kHealthyRunS
                    ? timing::kBackoffS[r.backoffStep < timing::kBackoffSteps ? r.backoffStep : 4]
                    : 1;
                due = now >= r.exitTime + delay;
            }
            if (due) {
                int32_t pid = 0;
                if (ops_.spawn(r, &pid) == 0) {
                    r.running = true;
                    r.pid = pid;
                    r.startTime = static_cast<int32_t>(now);
                    if (first) {
                        pduEventLog(LOG_INFO, "Micropython script %s started, PID: %d", r.name, pid);
                    } else {
                        pduEventLog(LOG_INFO, "Micropython script %s restarted, PID: %d", r.name, pid);
                        r.exitTime = 0;
                        r.failed = false;
                        // Only quick runs raise the count and the step; a longer run keeps both as
                        // they are instead of resetting them.
                        if (lastRun <= timing::kHealthyRunS) {
                            ++r.restartCount;
                            if (r.backoffStep < 4) {
                                ++r.backoffStep;
                            }
                        }
                    }
                } else {
                    syslog(LOG_ERR, "Can't start micropython script %s", r.name);
                }
            }
        }
        // Stops a record that sync disabled while its process was running, then clears its state
        // and data folder.
        if (!r.enabled && r.running) {
            pduEventLog(LOG_INFO, "Stopping script %s, PID %d", r.name, r.pid);
            ops_.kill(r.pid, SIGINT);
            stops.add(r.pid);
            r.running = false;
            r.pid = 0;
            resetRestartState(r);
            ops_.dataFolderRemove(r.name);
        }
    }
    stopListFinish(stops);
}

// Polls reap for each pid once a second for up to kStopWaitS seconds, sends SIGKILL to those left,
// polls again for up to kKillWaitS, and then sends one more SIGKILL without waiting. The exited
// flags carry over between waits, so no pid is reaped twice.
void Scheduler::stopListFinish(StopList& list)
{
    if (list.pids.empty()) {
        return;
    }
    auto waitAll = [&](int seconds) {
        // Checks at t = 0 before any sleep, so children that have already exited cost no wait; for
        // seconds = 4 there are at most four 1-second sleeps.
        for (int t = 0;; ++t) {
            bool all = true;
            for (size_t i = 0; i < list.pids.size(); ++i) {
                int code = 0;
                if (!list.exited[i] && ops_.reap(list.pids[i], &code) == 0) {
                    list.exited[i] = true;
                }
                all = all && list.exited[i];
            }
            if (all || t >= seconds) {
                return all;
            }
            ops_.sleep(1);
        }
    };
    if (waitAll(timing::kStopWaitS)) {
        return;
    }
    for (size_t i = 0; i < list.pids.size(); ++i) {
        if (!list.exited[i]) {
            syslog(LOG_ERR, "Script with PID %d didn't exit within %ld seconds after SIGINT. Sending SIGKILL",
                   list.pids[i], static_cast<long>(timing::kStopWaitS));
            ops_.kill(list.pids[i], SIGKILL);
        }
    }
    if (waitAll(timing::kKillWaitS)) {
        return;
    }
    for (size_t i = 0; i < list.pids.size(); ++i) {
        if (!list.exited[i]) {
            syslog(LOG_ERR, "Script with PID %d didn't exit within %ld seconds after SIGKILL", list.pids[i],
                   static_cast<long>(timing::kKillWaitS));
            ops_.kill(list.pids[i], SIGKILL);
        }
    }
}

// Stops and erases every record like the removal pass of sync, but keeps the data folders; the
// record list is empty afterwards.
void Scheduler::stopAll()
{
    StopList stops;
    for (auto it = records_.begin(); it != records_.end();) {
        if (it->running) {
            syslog(LOG_INFO, "Stopping the script %s, PID: %d", it->name, it->pid);
            ops_.kill(it->pid, SIGINT);
            stops.add(it->pid);
        }
        syslog(LOG_INFO, "Script %s removed from scheduler", it->name);
        it = records_.erase(it);
    }
    stopListFinish(stops);
}

}  // namespace scriptd
