// relayd: the relay and power-metering service.
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "bus.h"
#include "bus_board.h"
#include "cascade.h"
#include "context.h"
#include "loads.h"
#include "pdu/cpdus.h"
#include "pdu/ledlevels.h"
#include "pdu/powerunit.h"
#include "pdu/relays.h"
#include "pdu/reports.h"
#include "pdu/service.h"
#include "pdu/trap.h"
#include "requests.h"
#include "supervision.h"
#include "timing.h"
#include "units.h"

namespace relayd {

pdu::Service* gService = nullptr;

namespace {

mqd_t gRequestQueue = (mqd_t)-1;

bool running() { return pdu::Service::running(); }
bool workersGo() { return running() && ctx().workersRunning; }

void modbusThread() {
    syslog(LOG_INFO, "Modbus-thread started");
    Context& c = ctx();
    while (workersGo()) {
        ++c.modbusProgress;
        for (int i = 0; i < kMaxUnits && workersGo(); ++i) {
            ++c.modbusProgress;
            {
                std::lock_guard lock(c.busLock);
                if (i >= c.cpduCount) break;
                unitPollStep(&c.units[i], heartbeatPost);
            }
            reportPublish();
        }
        usleep(timing::kModbusPauseUs);
        reportPublish();
    }
    syslog(LOG_INFO, "Modbus-thread finished");
}

void requestThread() {
    syslog(LOG_INFO, "Request-thread started");
    Context& c = ctx();
    char buffer[kRelaysQueueMessageSize];
    while (workersGo()) {
        ++c.requestProgress;
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += timing::kRequestWaitS;
        ssize_t n = mq_timedreceive(gRequestQueue, buffer, sizeof buffer, nullptr, &deadline);
        if (n <= 0) continue;
        RelaysRequest request{};
        std::memcpy(&request, buffer, (size_t)n < sizeof request ? (size_t)n : sizeof request);
        std::string receipt(request.receiptQueue, strnlen(request.receiptQueue, sizeof request.receiptQueue));
        receiptSend(receipt.c_str());
        requestDispatch(request, heartbeatPost);
    }
    syslog(LOG_INFO, "Request-thread finished");
}

void updateThread() {
    syslog(LOG_INFO, "Update-thread started");
    Context& c = ctx();
    while (workersGo() || c.updateRequested) {
        ++c.updateProgress;
        if (!c.updateRequested) {
            usleep(timing::kUpdateIdleUs);
            continue;
        }
        // Module firmware updates are not carried out yet: the request is dropped.
        syslog(LOG_ERR, "Module firmware update is not available");
        c.updateRequested = false;
    }
    syslog(LOG_INFO, "Update-thread finished");
}

class Relayd : public pdu::Service {
public:
    Relayd()
        : pdu::Service(pdu::ServiceOptions{
              .ident = "RELAYS",
              .logOption = LOG_NDELAY,
              .facility = LOG_DAEMON,
              .periodUs = timing::kSupervisionPeriodUs,
              .stopSignals = {SIGINT},
              .ignoreSigpipe = false,
              .heartbeatEachPass = false,
          }),
          supervision_(timing::kHungLimitModbus, timing::kHungLimitRequest, timing::kHungLimitUpdate) {}

protected:
    bool openEndpoints() override {
        mq_attr attr{};
        attr.mq_maxmsg = kRelaysQueueDepth;
        attr.mq_msgsize = kRelaysQueueMessageSize;
        gRequestQueue = mq_open(kRelaysQueueName, O_RDWR | O_CREAT, 0770, &attr);
        if (gRequestQueue == (mqd_t)-1) {
            syslog(LOG_ERR, "Can't create posix mq for in-messages: %s", std::strerror(errno));
            return false;
        }
        pduTrapQueueClientBegin();
        if (reportShmemCreate(REPORT_TYPE_RELAYS, &ctx().report) != 0) {
            syslog(LOG_ERR, "Unable to get shared memory: %s", std::strerror(errno));
            return false;
        }
        if (!bus().open()) {
            syslog(LOG_ERR, "Can't get serial handler");
            return false;
        }
        reportLockApiInit(REPORT_TYPE_RELAYS);
        return true;
    }

    void closeEndpoints() override {
        if (gRequestQueue != (mqd_t)-1) mq_close(gRequestQueue);
        gRequestQueue = (mqd_t)-1;
        cpdusRemoveFrom(0);
        pduTrapQueueClientEnd();
        bus().close();
        reportShmemDeinit(&ctx().report);   // detached; the segment stays for the readers
    }

    void closeClients() override {
        syslog(LOG_INFO, "Main-thread finished");
        syslog(LOG_INFO, "All threads finished");
    }

    bool startPass() override {
        CpduBusConfig busConfig{};
        cpduBusConfigLoad(&busConfig);   // the default key when there is no file
        cpduAccessKeySet(busConfig.accessKey);
        relaysConfigLoad(heartbeatPost);
        relaysStateRestore();
        ctx().workersRunning = true;
        bool ok = startWorkers();
        settingsCpdusLastChangeUpdate();
        settingsLedLevelsLastChangeUpdate();
        settingsCalibrationLastChangeUpdate();
        firstStep_ = true;
        return ok;
    }

    bool step() override {
        if (firstStep_) {   // the skeleton sleeps after each step: the first one comes too soon
            firstStep_ = false;
            return ctx().workersRunning;
        }
        Context& c = ctx();
        uint32_t counters[3] = {c.modbusProgress.load(), c.requestProgress.load(), c.updateProgress.load()};
        SupervisionResult r = supervision_.iterate(counters);
        static const char* const kHungText[3] = {"Modbus-thread does not answer", "Request-thread does not answer",
                                                 "Update-thread does not answer"};
        for (int i = 0; i < 3; ++i) {
            if (r.hung[i]) {
                syslog(LOG_ERR, "%s", kHungText[i]);
                c.workersRunning = false;
            }
        }
        if (r.postHeartbeat) heartbeat();
        {
            // The units are read by the Modbus-thread under busLock, and
            // busLock always comes before configLock.
            std::lock_guard bus(c.busLock);
            std::lock_guard lock(c.configLock);
            if (checkCpdusSettingsChanged() && !updatePending()) {
                syslog(LOG_INFO, "Applying new pdu config");
                static CpdusConfig config;
                bool applied = cpdusConfigLoad(&config) == 0 && cpdusSettingsHotApply(&config) == 1;
                if (!applied) c.workersRunning = false;
            }
            if (checkLedLevelsSettingsChanged()) {
                syslog(LOG_INFO, "Applying new led levels config");
                if (!ledLevelsApply()) {
                    syslog(LOG_INFO, "Bad led levels config, saving default");
                    ledLevelsStore();
                    settingsLedLevelsLastChangeUpdate();
                }
            }
            // The own unit's calibration file: applied in place, as request
            // command 9 does it (defaults are written back when it does not fit).
            if (checkCalibrationSettingsChanged() && cpduGet(0) != nullptr) {
                syslog(LOG_INFO, "Updating PDU calibration...");
                if (calibrationLoad(cpduGet(0)))
                    syslog(LOG_INFO, "PDU calibration successfully updated");
                else
                    syslog(LOG_ERR, "PDU calibration failed");
                settingsCalibrationLastChangeUpdate();
            }
        }
        return c.workersRunning;
    }

    void endPass() override {
        ctx().workersRunning = false;
        for (std::thread* t : {&request_, &modbus_, &update_})
            if (t->joinable()) t->join();
        relaysStateSave();
        std::lock_guard lock(ctx().busLock);
        cpdusRemoveFrom(0);
    }

private:
    bool startWorkers() {
        // Stop signals go to the main thread alone, so a bus exchange or the
        // request wait of a worker is never cut short by one.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        bool ok = true;
        auto start = [&](std::thread& t, void (*body)(), const char* failure) {
            try {
                t = std::thread(body);
            } catch (...) {
                syslog(LOG_ERR, "%s", failure);
                ok = false;
            }
        };
        start(modbus_, modbusThread, "Can't create thread for modbus");
        start(request_, requestThread, "Can't create thread for request");
        start(update_, updateThread, "Can't create thread for update mdu");
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return ok;
    }

    Supervision supervision_;
    bool firstStep_ = true;
    std::thread modbus_, request_, update_;
};

}  // namespace

}  // namespace relayd

int main(int argc, char** argv) {
    relayd::BoardBus board;
    relayd::busInstall(&board);
    relayd::Relayd service;
    relayd::gService = &service;
    relayd::heartbeatInstall([] {
        if (relayd::gService != nullptr) relayd::gService->heartbeat();
    });
    int rc = service.run(argc, argv);
    relayd::heartbeatInstall(nullptr);
    relayd::gService = nullptr;
    return rc;
}
