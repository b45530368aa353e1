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
#include <atomic>
#include <thread>

#include "board.h"
#include "bus.h"
#include "bus_board.h"
#include "cascade.h"
#include "context.h"
#include "loads.h"
#include "pdu/cpdus.h"
#include "pdu/files.h"
#include "pdu/ipc.h"
#include "pdu/ledlevels.h"
#include "pdu/liveness.h"
#include "pdu/powerunit.h"
#include "pdu/relays.h"
#include "pdu/reports.h"
#include "pdu/service.h"
#include "pdu/trap.h"
#include "mainstep.h"
#include "pdu/lan.h"
#include "pdu/model.h"
#include "pdu/serial.h"
#include "panel.h"
#include "requests.h"
#include "serialbridge.h"
#include "timing.h"
#include "units.h"
#include "update.h"

namespace relayd {

pdu::Service* gService = nullptr;

namespace {

mqd_t gRequestQueue = (mqd_t)-1;

bool running() { return pdu::Service::running(); }
bool workersGo() { return running() && ctx().workersRunning; }

void modbusThread()
{
    syslog(LOG_INFO, "Modbus-thread started");
    Context& c = ctx();
    while (workersGo()) {
        ++c.modbusProgress;
        pollCycle(workersGo, heartbeatPost);
        usleep(timing::kModbusPauseUs);
        std::lock_guard lock(c.busLock);
        reportPublish();
    }
    syslog(LOG_INFO, "Modbus-thread finished");
}

void requestThread()
{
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
        requestTake(request, heartbeatPost);
    }
    syslog(LOG_INFO, "Request-thread finished");
}

// The workers, each joined once: by the end of the pass or, for the
// Request- and Modbus-thread, by the Update-thread before an update.
enum Worker { WORKER_MODBUS, WORKER_REQUEST, WORKER_UPDATE, WORKER_COUNT };
std::thread gWorkers[WORKER_COUNT];
std::atomic<bool> gStarted[WORKER_COUNT];

void joinWorker(Worker w)
{
    if (gStarted[w].exchange(false) && gWorkers[w].joinable()) gWorkers[w].join();
}

void joinForUpdate()
{
    joinWorker(WORKER_REQUEST);
    joinWorker(WORKER_MODBUS);
}

void updateThread()
{
    syslog(LOG_INFO, "Update-thread started");
    Context& c = ctx();
    while (workersGo() || c.updateRequested) {
        ++c.updateProgress;
        if (!c.updateRequested) {
            usleep(timing::kUpdateIdleUs);
            continue;
        }
        updateThreadBody(joinForUpdate);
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
          })
    {
    }

protected:
    bool openEndpoints() override
    {
        mq_attr attr{};
        attr.mq_maxmsg = kRelaysQueueDepth;
        attr.mq_msgsize = kRelaysQueueMessageSize;
        gRequestQueue = pdu::mqOpenPrivate(kRelaysQueueName, O_RDWR | O_CREAT, 0770, &attr);
        mq_attr present{};
        if (gRequestQueue != (mqd_t)-1 && mq_getattr(gRequestQueue, &present) == 0 &&
            present.mq_msgsize != kRelaysQueueMessageSize) {
            // Made elsewhere with other messages: receives would fail for
            // ever and requests would not fit. The queue is relayd's own
            // endpoint: it is made again as it must be.
            syslog(LOG_ERR, "Queue %s has messages of %ld bytes, making it again", kRelaysQueueName,
                   (long)present.mq_msgsize);
            mq_close(gRequestQueue);
            mq_unlink(kRelaysQueueName);
            gRequestQueue = pdu::mqOpenPrivate(kRelaysQueueName, O_RDWR | O_CREAT | O_EXCL, 0770, &attr);
        }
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
        panelIdentityLoad();
        reportLockApiInit(REPORT_TYPE_RELAYS);
        // What the process before announced: the units go on from it.
        unitsHistoryLoad();
        return true;
    }

    // Also after a failed start (the skeleton closes the endpoints whenever
    // it tried to open them).
    void closeEndpoints() override
    {
        syslog(LOG_INFO, "Main-thread finished");
        syslog(LOG_INFO, "All threads finished");
        if (gRequestQueue != (mqd_t)-1) mq_close(gRequestQueue);
        gRequestQueue = (mqd_t)-1;
        cpdusRemoveFrom(0);
        pduTrapQueueClientEnd();
        bus().close();
        reportShmemDeinit(&ctx().report);  // detached; the segment stays for the readers
    }

    bool startPass() override
    {
        static CpdusConfig cpdus;
        std::memset(&cpdus, 0, sizeof cpdus);
        cpdusConfigLoad(&cpdus);
        ModelSettings model{};
        modelSettingsLoad(&model);
        SerialConfig serial{};
        serialConfigLoad(&serial);
        rs485_1_ro_control(&serial, &cpdus, &model);
        static LanConfig lan;
        if (!pduFileLoaded(lanConfigLoad(&lan))) syslog(LOG_ERR, "Can't load LAN config");
        lanConfigSet(lan);
        const SerialPortConfig* line1 = serialConfigGetPort(&serial, 0);
        // A bridge that could not open its port is tried again only with new
        // serial settings: meanwhile the line stays with the modules.
        transparent_ = line1 != nullptr && line1->ro && line1->transparent && !bridgeRefused_;
        if (transparent_) transparentStart(*line1);
        serialConfigFree(&serial);
        main_.passStart((model.flags & kModelHasAts) != 0);
        // The sockets file as the pass starts from it: a change saved during
        // the start (e.g. a rename beside a store that failed) still counts.
        // The start's store refreshes the stamp again under the file's
        // change lock.
        settingsCpdusLastChangeUpdate();
        if (!transparent_ && running()) {
            CpduBusConfig busConfig{};
            cpduBusConfigLoad(&busConfig);  // the default key when there is no file
            cpduAccessKeySet(busConfig.accessKey);
            relaysConfigLoad(heartbeatPost);
            unitsHistoryTake();
            relaysStateRestore();
            ctx().workersRunning = true;
            // A failed start ends the service after this pass; the threads that
            // did start run until then.
            if (!startWorkers()) pdu::Service::stop();
        }
        settingsLedLevelsLastChangeUpdate();
        settingsSerialLastChangeUpdate();
        settingsCalibrationLastChangeUpdate();
        firstStep_ = true;
        return true;
    }

    bool step() override
    {
        if (transparent_) return transparentLoop();
        if (firstStep_) {  // the skeleton sleeps after each step: the first one comes too soon
            firstStep_ = false;
            return ctx().workersRunning;
        }
        bool go = main_.iterate();
        if (main_.serialChanged()) bridgeRefused_ = false;
        return go;
    }

    void endPass() override
    {
        ctx().workersRunning = false;
        for (Worker w : {WORKER_REQUEST, WORKER_MODBUS, WORKER_UPDATE}) joinWorker(w);
        // A transparent pass built no unit: the record stays as the last
        // polling pass left it.
        const bool polled = !transparent_;
        if (transparent_) transparentEnd();
        std::lock_guard lock(ctx().busLock);
        relaysStateSave();
        if (polled) unitsHistoryKeep();
        cpdusRemoveFrom(0);
    }

private:
    bool startWorkers()
    {
        // Stop signals go to the main thread alone, so a bus exchange or the
        // request wait of a worker is never cut short by one.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        bool ok = true;
        auto start = [&](Worker w, void (*body)(), const char* failure) {
            try {
                gWorkers[w] = std::thread(body);
                gStarted[w] = true;
            } catch (...) {
                syslog(LOG_ERR, "%s", failure);
                ok = false;
            }
        };
        start(WORKER_MODBUS, modbusThread, "Can't create thread for modbus");
        start(WORKER_REQUEST, requestThread, "Can't create thread for request");
        start(WORKER_UPDATE, updateThread, "Can't create thread for update mdu");
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return ok;
    }

    // Transparent mode: line 1 is handed to the TCP bridge; nothing polls
    // the modules and no request is served.
    void transparentStart(const SerialPortConfig& line1)
    {
        SerialBusEntry* entry = serialGetHandler(1);
        if (entry == nullptr) return;
        saved_ = {entry->busUse, entry->tcpPort, entry->transparent, entry->timeout};
        entry->busUse = 0;
        entry->tcpPort = line1.port;
        entry->transparent = line1.transparent ? 1 : 0;
        int mode;
        if (line1.transp_timeout_s != 0) {
            entry->timeout = line1.transp_timeout_s * 10u;
            mode = TRANSPARENT_MODE_HALF;
        } else {
            entry->timeout = 1;
            mode = TRANSPARENT_MODE_FULL;
        }
        serialInit(entry);
        bridgeWatch_.restart();
        bridgeWatch_.look(0);  // the alive counter starts from 0 now
        bridgeRunning_ = transparent_port_init(entry, mode) != nullptr && transparent_server_start() == 1;
    }

    // The 1 s watch of the bridge; false when transparent mode ends.
    bool transparentLoop()
    {
        while (running()) {
            timespec second{1, 0};
            nanosleep(&second, nullptr);
            if (!running()) break;
            const uint32_t alive = static_cast<uint32_t>(get_transp_srv_th_counter());
            if (bridgeRunning_ && __atomic_load_n(&serverIsRunning, __ATOMIC_SEQ_CST) == 0) {
                // Its thread ended by itself: the port could not be opened
                // (taken by another program). Waiting for it would stop the
                // modules' polling and the heartbeat for good.
                syslog(LOG_ERR, "Transparent server could not start, line 1 goes on with the modules");
                bridgeRefused_ = true;
                return false;
            }
            switch (bridgeWatch_.look(alive)) {
            case pdu::ProgressWatch::Progress::Moved: heartbeat(); break;
            case pdu::ProgressWatch::Progress::Still: break;
            case pdu::ProgressWatch::Progress::Hung:
                syslog(LOG_ERR, "Transparent server thread does not answer");
                return false;
            }
            if (checkSerialSettingsChanged()) return false;
        }
        return false;
    }

    // The bridge is stopped (also one that does not answer: its port table
    // is made anew by the next pass) and line 1 goes back to the bus.
    void transparentEnd()
    {
        transparent_server_stop();
        bridgeRunning_ = false;
        if (SerialBusEntry* entry = serialGetHandler(1)) {
            entry->busUse = saved_.busUse;
            entry->tcpPort = saved_.tcpPort;
            entry->transparent = saved_.transparent;
            entry->timeout = saved_.timeout;
            serialInit(entry);
        }
        transparent_ = false;
    }

    struct LineFields {
        uint8_t busUse;
        uint32_t tcpPort;
        uint8_t transparent;
        uint32_t timeout;
    };

    MainStep main_;
    bool firstStep_ = true;
    bool transparent_ = false;
    bool bridgeRunning_ = false;
    bool bridgeRefused_ = false;  // until the serial settings change
    pdu::ProgressWatch bridgeWatch_{timing::kBridgeStillLimit};
    LineFields saved_{};
};

}  // namespace

}  // namespace relayd

int main(int argc, char** argv)
{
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
