// modbusd: the Modbus TCP and RTU server in front of the register map.
//
// Threads: main (report and settings copies every 100 ms, supervision of the
// servers, heartbeat), the TCP server with its workers for writes, and the
// RTU server. One lock covers the copies and the serving of one request, so
// a request always sees consistent copies; a switch lets it go while relayd
// is waited for, so no other request waits for relayd with it.
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "board.h"
#include "engine.h"
#include "pdu/extdev.h"
#include "pdu/files.h"
#include "pdu/guard.h"
#include "pdu/inputs.h"
#include "pdu/inputs_settings.h"
#include "pdu/liveness.h"
#include "pdu/modbus_server.h"
#include "pdu/relays.h"
#include "pdu/reports.h"
#include "pdu/serial.h"
#include "pdu/service.h"
#include "regmap.h"
#include "rtu.h"
#include "service_windows.h"
#include "tcp.h"
#include "timing.h"

namespace modbusd {
namespace {

constexpr const char* kRelaysClientQueue = "/mq-relays-out-modbus-server";

// The map's outside actions, with the service's lock let go while relayd is
// waited for: the request's copies were read by then, and other requests go
// on meanwhile.
class ServiceActions : public MapActions {
public:
    explicit ServiceActions(std::mutex& lock) : lock_(lock) {}
    int relaysLoadsSwitch(uint8_t unit, uint8_t first, uint8_t count, const uint8_t* states, int waitMs,
                          uint32_t arrivedMs) override
    {
        struct Unlocked {
            std::mutex& m;
            explicit Unlocked(std::mutex& mutex) : m(mutex) { m.unlock(); }
            ~Unlocked() { m.lock(); }
        } unlocked(lock_);
        return MapActions::relaysLoadsSwitch(unit, first, count, states, waitMs, arrivedMs);
    }

private:
    std::mutex& lock_;
};
constexpr ReportType_t kReports[] = {REPORT_TYPE_RELAYS, REPORT_TYPE_GUARD, REPORT_TYPE_INPUTS, REPORT_TYPE_EXTDEV};

class Modbusd : public pdu::Service {
public:
    Modbusd() : Service(options()), actions_(mutex_), map_(data_, actions_) { windows_.attach(map_, data_); }

protected:
    bool openEndpoints() override
    {
        bool missing = false;
        for (ReportType_t kind : kReports) {
            // A report whose writer has not started yet is attached by the copies later.
            if (reportShmemInit(kind, &shm_[kind]) != 0) missing = true;
            reportLockApiInit(kind);
        }
        if (missing) syslog(LOG_WARNING, "Unable to initialize shared memory: waiting for the reports' writers");
        return true;
    }

    void closeEndpoints() override
    {
        for (ReportType_t kind : kReports) {
            reportShmemDeinit(&shm_[kind]);
            reportLockApiDeinit(kind);
        }
    }

    bool openClients() override
    {
        muxInit();
        // The guard client is opened as the system does, but no command is
        // sent through it: without guardd the server still serves.
        if (pduGuardBegin() != 0) syslog(LOG_WARNING, "Failed to access Guard API");
        if (pduRelaysBegin(kRelaysClientQueue) != 0) {
            syslog(LOG_ERR, "Failed to access Relays API");
            return false;
        }
        return true;
    }

    void closeClients() override
    {
        pduRelaysEnd();
        pduGuardEnd();
    }

    bool startPass() override
    {
        if (!loaded_) {
            firstLoad();
            loaded_ = true;
            settingsModbusServerLastChangeUpdate();
            settingsSerialLastChangeUpdate();
            syslog(LOG_INFO, "Service started");
        }
        ModbusServerSettings s;
        if (!pduFileLoaded(modbusServerSettingsLoad(&s))) {
            syslog(LOG_ERR, "Can't load modbus server config");
            s = ModbusServerSettings{};
        }
        settings_ = s;
        {
            std::lock_guard lock(mutex_);
            data_.unitID = s.unitID;
        }
        serversRunning_ = true;
        for (pdu::ProgressWatch& w : watch_) w.restart();
        if (s.modbusTCPEnabled)
            startThread(
                tcpThread_, [this] { tcpMain(); }, "TCP", tcpOn_);
        if (s.modbusRTUEnabled)
            startThread(
                rtuThread_, [this] { rtuMain(); }, "RTU", rtuOn_);
        return true;
    }

    bool step() override
    {
        if (tcpOn_ || rtuOn_) refresh(false);
        bool stuck = false;
        stuck |= supervise(0, tcpOn_, "TCP server is stuck");
        stuck |= supervise(1, rtuOn_, "RTU server is stuck");
        if (!stuck) heartbeat();
        if (checkModbusServerSettingsChanged() || checkSerialSettingsChanged()) {
            syslog(LOG_INFO, "New server settings loaded");
            return false;
        }
        return true;
    }

    void endPass() override
    {
        serversRunning_ = false;
        if (tcpThread_.joinable()) tcpThread_.join();
        if (rtuThread_.joinable()) rtuThread_.join();
        tcpOn_ = rtuOn_ = false;
    }

private:
    static pdu::ServiceOptions options()
    {
        pdu::ServiceOptions o;
        o.ident = "[MODBUS]";
        o.periodUs = kMainPeriodUs;
        o.heartbeatEachPass = false;  // not posted while a server is stuck
        return o;
    }

    template <typename F>
    void startThread(std::thread& t, F&& body, const char* name, bool& on)
    {
        try {
            t = std::thread(std::forward<F>(body));
            on = true;
        } catch (const std::system_error& e) {
            syslog(LOG_ERR, "Error creating %s server thread: %s", name, e.what());
            on = false;
        }
    }

    // First load: a few attempts, with the heartbeat posted while waiting.
    void firstLoad()
    {
        for (int attempt = 0; attempt < kFirstLoadAttempts && running(); ++attempt) {
            if (refresh(true)) return;
            for (int w = 0; w < kFirstLoadWaits && running(); ++w) {
                heartbeat();
                std::this_thread::sleep_for(std::chrono::milliseconds(kFirstLoadWaitMs));
            }
        }
    }

    // Copies the reports and reloads the settings whose stamps moved (all of
    // them on the first load). true when everything was read.
    bool refresh(bool first)
    {
        std::lock_guard lock(mutex_);
        // A report whose writer started after this service is attached now.
        for (ReportType_t kind : kReports)
            if (shm_[kind].addr == nullptr) reportShmemInit(kind, &shm_[kind]);
        bool ok = true;
        auto note = [&](bool good, const char* text) {
            if (!good && first) syslog(LOG_ERR, "%s", text);
            ok = ok && good;
        };
        note(reportRelaysParse(&shm_[REPORT_TYPE_RELAYS], &data_.relays) == 0, "Loading Relays report has failed");
        note(reportInputsParse(&shm_[REPORT_TYPE_INPUTS], &data_.inputs) == 0, "Loading Inputs report has failed");
        if (first || checkInputsSettingsChanged())
            note(pduFileLoaded(inputsConfigLoad(&data_.inputsConfig)), "Loading Inputs configuration has failed");
        note(reportGuardParse(&shm_[REPORT_TYPE_GUARD], &data_.guard) == 0, "Loading Guard report has failed");
        if (first || checkGuardSettingsChanged())
            note(pduFileLoaded(guardConfigLoad(&data_.guardConfig)), "Loading Guard configuration has failed");
        note(reportExtdevParse(&shm_[REPORT_TYPE_EXTDEV], &data_.extdev) == 0,
             "Loading External devices report has failed");
        note(windows_.reload(first), "Loading External devices config has failed");
        return ok;
    }

    // A server whose loop stands still too long ends the service: judged by
    // time, not by the main loop's passes.
    bool supervise(int i, bool on, const char* text)
    {
        if (!on) return false;
        if (watch_[i].look(progress_[i].load()) != pdu::ProgressWatch::Progress::Hung) return false;
        syslog(LOG_ERR, "%s", text);
        stop();
        return true;
    }

    void tcpMain()
    {
        TcpServer server;
        const TcpServer::Serve serve = [this](const uint8_t* frame, size_t length, uint32_t arrivedMs, uint8_t* reply,
                                              size_t* n) {
            std::lock_guard lock(mutex_);
            map_.setArrival(arrivedMs);
            return modbus::serveTcp(frame, length, map_, reply, n);
        };
        const int error = server.open(settings_.modbusTCPPort, serve);
        if (error != 0)
            syslog(LOG_ERR, "Error creating TCP server - %s", std::strerror(error));
        else
            syslog(LOG_INFO, "Modbus TCP server started");
        while (serversRunning_ && running()) {
            server.pass(server.clients() == 0 ? kTcpIdleWaitMs : kTcpWaitMs);
            progress_[0].fetch_add(1);
        }
        server.close();
    }

    void rtuMain()
    {
        RtuServer server;
        server.open(settings_.modbusRTUSerialBusNum, settings_.unitID);
        const uint8_t unit = (uint8_t)settings_.unitID;
        const RtuServer::Serve serve = [this, unit](const uint8_t* frame, size_t length, uint8_t* reply, size_t* n) {
            // The frame came whole just now.
            const uint32_t arrived = relaysClockMs();
            std::lock_guard lock(mutex_);
            map_.setArrival(arrived);
            return modbus::serveRtu(frame, length, unit, map_, reply, n);
        };
        while (serversRunning_ && running()) {
            if (server.isOpen())
                server.pass(serve);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(kRtuRetryMs));
            progress_[1].fetch_add(1);
        }
        server.close();
    }

    ReportShmem shm_[REPORT_TYPE_COUNT];
    std::mutex mutex_;
    MapData data_;
    ServiceActions actions_;
    PduRegisterMap map_;
    ServiceWindows windows_;
    ModbusServerSettings settings_{};
    bool loaded_ = false;
    std::atomic<bool> serversRunning_{false};
    bool tcpOn_ = false, rtuOn_ = false;
    std::thread tcpThread_, rtuThread_;
    std::atomic<uint32_t> progress_[2] = {0, 0};
    pdu::ProgressWatch watch_[2] = {pdu::ProgressWatch(kStuckLimit), pdu::ProgressWatch(kStuckLimit)};
};

}  // namespace
}  // namespace modbusd

int main(int argc, char** argv)
{
    static modbusd::Modbusd service;
    return service.run(argc, argv);
}
