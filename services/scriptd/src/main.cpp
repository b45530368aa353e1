// scriptd: the scripts service.
#include <curl/curl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "board.h"
#include "pdu/extdevcmd.h"
#include "pdu/files.h"
#include "pdu/ipc.h"
#include "pdu/liveness.h"
#include "pdu/relays.h"
#include "pdu/service.h"
#include "process.h"
#include "requests.h"
#include "scheduler.h"
#include "timing.h"

namespace scriptd {

namespace {

// Queue name passed to pduRelaysBegin when the clients open.
constexpr const char* kRelaysClientQueue = "/mq-relays-out-scripts";

// Serves as the scheduler's now hook; time() seconds are widened to a 64-bit count.
int64_t wallSeconds() { return static_cast<int64_t>(time(nullptr)); }

// The main loop runs step, while a second thread started in startPass serves socket requests. Both
// share ctx_ under ctx_.lock, plus the atomics requestRun_ and requestTurns_. Clearing requestRun_
// stops the request loop and also makes step return false.
class Scriptd : public pdu::Service {
public:
    // heartbeatEachPass is false because step sends the heartbeat itself, and only when the
    // request thread has moved.
    Scriptd()
        : pdu::Service(pdu::ServiceOptions{
              .ident = "[SCRIPTS]",
              .logOption = LOG_NDELAY,
              .facility = LOG_DAEMON,
              .periodUs = timing::kPassUs,
              .stopSignals = {SIGINT},
              .heartbeatEachPass = false,
          }),
          scheduler_(schedulerOps())
    {
        hooks_.outletSwitch = [](uint8_t unit, uint8_t outlet, uint8_t state) {
            return pduRelaysLoadSwitch(unit, outlet, state, nullptr);
        };
        // The line is set up as an output for this one write and released afterwards, whatever the
        // write returned. A failed setup yields -1; otherwise the level-set result is returned.
        hooks_.gpioSet = [](int line, int level) {
            if (gpioLineInitOutput(line) != 0) {
                return -1;
            }
            const int rc = gpioLineLevelSet(line, level);
            gpioLineDeinit(line);
            return rc;
        };
        hooks_.dataFolderRemove = scriptDataFolderRemove;
        hooks_.doorhubPower = [](uint8_t doorhub, uint32_t status) {
            return extdevDoorhubPowerStatusSet(doorhub, status, 1, timing::kDoorhubWaitMs);
        };
        hooks_.broadcastPath = paths::kBroadcast;
    }

protected:
    // curl_global_init is paired with curl_global_cleanup in closeEndpoints. A missing script user
    // is only logged; the result depends solely on the socket descriptor being non-negative.
    bool openEndpoints() override
    {
        curl_global_init(CURL_GLOBAL_ALL);
        if (!scriptUserEnsure()) {
            syslog(LOG_ERR, "Can't find user scriptuser: scripts will not start");
        }
        scriptFoldersPrepare();
        socket_ = requestSocketOpen(PDU_SCRIPTS_SOCKET);
        return socket_ >= 0;
    }

    void closeEndpoints() override
    {
        pdu::dgramServerClose(socket_, PDU_SCRIPTS_SOCKET);
        socket_ = -1;
        curl_global_cleanup();
    }

    bool openClients() override
    {
        settingsScriptsLastChangeUpdate();
        pduRelaysBegin(kRelaysClientQueue);
        // Each command opens the channel again when extdevd is not there yet.
        if (extdevApiBegin(false) != 0) {
            syslog(LOG_ERR, "Can't init extdev API");
        }
        // The config is loaded under the lock because the request thread reads ctx_. On failure
        // number is zeroed, so the scheduler sees an empty list. This method always returns true.
        std::lock_guard<std::mutex> g(ctx_.lock);
        if (!pduFileLoaded(scriptsConfigLoad(&ctx_.scripts))) {
            syslog(LOG_ERR, "Can't load scripts config");
            ctx_.scripts.number = 0;
        }
        return true;
    }

    void closeClients() override
    {
        scheduler_.stopAll();
        pduRelaysEnd();
        extdevApiEnd();
    }

    bool startPass() override
    {
        // Set before the thread starts so its loop condition holds from the first turn.
        requestRun_ = true;
        // The scheduler syncs from a snapshot copied under the lock, so the lock is not held
        // during sync.
        auto scripts = std::make_unique<ScriptsConfig>();
        {
            std::lock_guard<std::mutex> g(ctx_.lock);
            *scripts = ctx_.scripts;
        }
        scheduler_.sync(*scripts);
        // std::thread reports a failed start by throwing std::system_error, which is caught here
        // as std::exception.
        try {
            thread_ = std::thread([this] { requestThread(); });
        } catch (const std::exception&) {
            syslog(LOG_ERR, "Can't create thread for request handler");
            return false;
        }
        return true;
    }

    bool step() override
    {
        scheduler_.supervise();
        // A settings change clears requestRun_, so this step returns false. The reloaded
        // ctx_.scripts reaches the scheduler only through the copy made in startPass.
        if (checkScriptsSettingsChanged()) {
            syslog(LOG_INFO, "Applying new settings");
            requestRun_ = false;
            std::lock_guard<std::mutex> g(ctx_.lock);
            if (!pduFileLoaded(scriptsConfigLoad(&ctx_.scripts))) {
                syslog(LOG_ERR, "Can't load scripts config");
                ctx_.scripts.number = 0;
            }
        }
        reloadCopies();
        // The request thread turns at least every 5 s; the heartbeat goes
        // only while it does, and a thread that stands still too long (by
        // time, whatever the passes) is stopped.
        switch (requestWatch_.look(requestTurns_.load())) {
        case pdu::ProgressWatch::Progress::Moved: heartbeat(); break;
        case pdu::ProgressWatch::Progress::Still: break;
        case pdu::ProgressWatch::Progress::Hung:
            syslog(LOG_ERR, "Request-thread does not answer");
            requestRun_ = false;
            break;
        }
        return requestRun_;
    }

    void endPass() override
    {
        // The request thread sees the cleared flag after at most one kRequestPollMs receive wait.
        // requestServeEnd runs after the join, so no request is being served by then.
        requestRun_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
        requestServeEnd();
    }

private:
    SchedulerOps schedulerOps()
    {
        SchedulerOps ops;
        ops.now = wallSeconds;
        ops.sleep = [](int s) { sleep(static_cast<unsigned>(s)); };
        ops.spawn = [](const ScriptRecord& r, int32_t* pid) { return scriptSpawn(r.path.c_str(), r.name, pid); };
        ops.reap = scriptReap;
        // The pid > 0 guard matters because kill with 0 or a negative pid signals a process group
        // or every permitted process instead of one script.
        ops.kill = [](int32_t pid, int sig) {
            if (pid > 0) {
                ::kill(pid, sig);
            }
        };
        ops.dataFolderMake = scriptDataFolderMake;
        ops.dataFolderRemove = scriptDataFolderRemove;
        return ops;
    }

    // Each copy is reloaded only when its own check reports a change, all under one lock hold.
    void reloadCopies()
    {
        std::lock_guard<std::mutex> g(ctx_.lock);
        if (checkInputsSettingsChanged()) {
            inputsConfigLoad(&ctx_.inputs);
        }
        if (checkDeviceSettingsChanged()) {
            devicesConfigLoad(&ctx_.devices);
        }
        if (checkCpdusSettingsChanged()) {
            cpdusConfigLoad(&ctx_.cpdus);
        }
        if (checkInfoSettingsChanged()) {
            infoConfigLoad(&ctx_.info);
        }
        if (checkNetworkSettingsChanged()) {
            lanConfigLoad(&ctx_.lan);
        }
    }

    void requestThread()
    {
        syslog(LOG_INFO, "Request-thread started");
        auto request = std::make_unique<ScriptsServiceRequest>();
        auto answer = std::make_unique<ScriptsServiceResponse>();
        while (running() && requestRun_) {
            // Bumped on every turn, including receive timeouts, so a thread idling on a quiet
            // socket still counts as moving.
            requestTurns_.fetch_add(1);
            uid_t sender = 0;
            // Only a result of 1 is served; any other result just starts the next turn.
            if (requestReceive(socket_, timing::kRequestPollMs, request.get(), &sender) != 1) {
                continue;
            }
            // The same request and answer buffers are reused for every request.
            requestServe(ctx_, hooks_, socket_, *request, sender, answer.get());
        }
        syslog(LOG_INFO, "Request-thread finished");
    }

    Context ctx_;
    RequestHooks hooks_;
    Scheduler scheduler_;
    int socket_ = -1;
    std::thread thread_;
    std::atomic<bool> requestRun_{false};
    // Written only by the request thread and read by step to judge progress.
    std::atomic<uint32_t> requestTurns_{0};
    pdu::ProgressWatch requestWatch_{timing::kRequestStallLimit};  // kept across passes
};

}  // namespace

}  // namespace scriptd

int main(int argc, char** argv)
{
    // run drives the Service overrides above and its result becomes the exit status.
    scriptd::Scriptd service;
    return service.run(argc, argv);
}
