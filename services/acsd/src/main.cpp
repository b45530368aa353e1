// acsd: the access-control service.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "acs.h"
#include "pdu/extdevcmd.h"
#include "pdu/files.h"
#include "pdu/liveness.h"
#include "pdu/log.h"
#include "pdu/reports.h"
#include "pdu/service.h"
#include "pdu/trap.h"
#include "timing.h"

namespace acsd {

namespace {

class Acsd : public pdu::Service {
public:
    Acsd()
        : pdu::Service(pdu::ServiceOptions{
              .ident = "[ACS]",
              .logOption = LOG_NDELAY,
              .facility = LOG_LOCAL1,
              .periodUs = 1000,  // the pass is paced by its 500 ms wait for a request
              .stopSignals = {SIGINT},
              .heartbeatEachPass = false,
          }),
          s_(std::make_unique<Settings>())
    {
        ops_.locksOpen = [](const uint8_t* idx, uint8_t n) { return extdevVarlocksOpen(idx, n); };
        ops_.lockOpen = [](uint8_t i) { return extdevVarlockOpen(i); };
        ops_.cardAdd = [](uint8_t i, uint64_t card, uint32_t type, const char* name) {
            return extdevVarlockCardAdd(i, card, type, name);
        };
        ops_.cardDelete = [](uint8_t i, uint64_t card, uint32_t type) {
            return extdevVarlockCardDelete(i, card, type);
        };
        ops_.cardsClear = [](uint8_t i) { return extdevVarlockCardsClear(i); };
        ops_.assign2FA = [](uint8_t i, uint16_t uri) { return extdevVarlock2FAdeviceAssign(i, uri); };
        ops_.disable2FA = [](uint8_t i) { return extdevVarlock2FAdisable(i); };
        ops_.trap = [](const char* text) { pduTrapQueueClientSend(TRAP_ACS, 0, "%s", text); };
        ops_.sleep = [](int s) { sleep(static_cast<unsigned>(s)); };
        ops_.heartbeat = [this] { heartbeat(); };
        // Locked and closed: a door found so at start raises no event.
        std::memset(&previous_, 0, sizeof previous_);
        for (AcsDoorState& d : previous_.doors) {
            d.sensor = ACS_DOOR_SENSOR_CLOSED;
            d.lock = ACS_LOCK_LOCKED;
        }
        std::memset(&current_, 0, sizeof current_);
        std::memset(&block_, 0, sizeof block_);
    }

protected:
    bool openEndpoints() override
    {
        // The clients of other services: one that is absent now (extdevd,
        // the reports' writers) is reached once it is there.
        if (extdevApiBegin(false) != 0) {
            syslog(LOG_ERR, "Can't init extdev API");
        }
        if (pduTrapQueueClientBegin() != 0) {
            syslog(LOG_ERR, "Can't init trap queue");
            return false;
        }
        reportLockApiInit(REPORT_TYPE_INPUTS);
        reportLockApiInit(REPORT_TYPE_EXTDEV);
        if (reportShmemInit(REPORT_TYPE_INPUTS, &inputsShm_) != 0) {
            syslog(LOG_ERR, "Cant init inputs shmem");
        }
        if (reportShmemInit(REPORT_TYPE_EXTDEV, &extdevShm_) != 0) {
            syslog(LOG_ERR, "Cant init extdev shmem");
        }
        const int rc = pduAcsServerBegin();
        if (rc != 0) {
            syslog(LOG_ERR, "Can't init ACS server sockets, err: %d", rc);
            return false;
        }
        // What the process before announced: taken over once the doors are known.
        announced_.load();
        return true;
    }

    void closeEndpoints() override
    {
        extdevApiEnd();
        pduAcsServerEnd();
        pduTrapQueueClientEnd();
        reportShmemDeinit(&inputsShm_);
        reportShmemDeinit(&extdevShm_);
        reportLockApiDeinit(REPORT_TYPE_INPUTS);
        reportLockApiDeinit(REPORT_TYPE_EXTDEV);
    }

    bool startPass() override
    {
        try {
            monThread_ = std::thread([this] { doorStateThread(); });
        } catch (const std::exception&) {
            syslog(LOG_ERR, "Can't create thread for door-state requests");
            return false;
        }
        try {
            receiveThread_ = std::thread([this] { receiveThread(); });
        } catch (const std::exception&) {
            syslog(LOG_ERR, "Can't create thread for ACS requests");
            return false;
        }
        return true;
    }

    void endPass() override
    {
        stop();
        for (std::thread* t : {&monThread_, &receiveThread_}) {
            if (t->joinable()) {
                t->join();
            }
        }
        std::lock_guard<std::mutex> g(requestsLock_);
        for (AcsRequest& r : requests_) {
            explicit_bzero(r.password, sizeof r.password);
        }
        requests_.clear();
    }

    bool step() override
    {
        Settings& s = *s_;
        if (checkAcsSettingsChanged()) {
            syslog(LOG_INFO, "Applying ACS settings");
            const uint8_t doors = s.acs.doorNum;
            AcsDoorConfig before[kAcsMaxDoors];
            std::memcpy(before, s.acs.doors, sizeof before);
            // One step for the door-state thread, which takes both locks: it
            // never computes the new doors against states that are not theirs.
            std::lock_guard<std::mutex> c(configLock_);
            const int rc = acsConfigLoad(&s.acs);
            if (!pduFileLoaded(rc)) {
                syslog(LOG_ERR, "Cant load ACS settings, err: %d", rc);
                s.acs.doorNum = s.acs.doorGroupNum = s.acs.zoneNum = s.acs.userNum = 0;
            }
            std::lock_guard<std::mutex> g(doorLock_);
            // Each door's history follows the door, whatever its new place.
            acsDoorHistoryRemap(before, doors, s.acs, &previous_, &current_, &block_);
            if (!historyTaken_) {
                // The doors of the process before go on from what it announced.
                acsDoorHistoryTake(announced_, s.acs, &previous_, &current_, &block_);
                historyTaken_ = true;
            }
            provisionDue_ = checkDue_ = true;
        }
        if (checkDeviceSettingsChanged()) {
            syslog(LOG_INFO, "Applying ext-devices settings");
            std::lock_guard<std::mutex> g(configLock_);
            const int rc = devicesConfigLoad(&s.devices);
            if (!pduFileLoaded(rc)) {
                syslog(LOG_ERR, "Cant load ext-devices settings, err: %d", rc);
            }
            provisionDue_ = checkDue_ = true;
        }
        if (checkInputsSettingsChanged()) {
            syslog(LOG_INFO, "Applying inputs settings");
            std::lock_guard<std::mutex> g(configLock_);
            const int rc = inputsConfigLoad(&s.inputs);
            if (!pduFileLoaded(rc)) {
                syslog(LOG_ERR, "Cant load inputs settings, err: %d", rc);
            }
            checkDue_ = true;
        }
        if (checkDue_) {
            {
                std::lock_guard<std::mutex> g(configLock_);
                acsConfigCheck(s.acs, s.inputs, s.devices);
            }
            acs2FASync(s.acs, s.devices, ops_);
            checkDue_ = false;
        }
        if (provisionDue_) {
            acsCardsProvision(s.acs, s.devices, ops_);
            provisionDue_ = false;
        }
        reportInputsParse(&inputsShm_, &inputs_);
        reportExtdevParse(&extdevShm_, extdev_.get());
        if (extdev_->lastTimeUpdated != 0) {
            std::lock_guard<std::mutex> g(doorLock_);
            refresh(inputs_, *extdev_);
        }
        acsExitButtons(s, inputs_, buttons_, ops_);
        acsInconsistentLocksClear(s.acs, s.devices, *extdev_, ops_);

        AcsRequest request{};
        if (nextRequest(&request)) {
            if (request.type == ACS_REQUEST_PASSWORD || request.type == ACS_REQUEST_CARD) {
                const Granted granted = acsRequestProcess(request, s, ops_);
                std::lock_guard<std::mutex> g(doorLock_);
                for (int i = 0; i < granted.count; ++i) {
                    block_.broken[granted.doors[i]] = 0;
                }
            } else if (request.type == ACS_REQUEST_ALARM_QUIT) {
                syslog(LOG_INFO, "ACS: Alarm quit request received");
                std::lock_guard<std::mutex> g(doorLock_);
                acsResetBrokenDoorsState(&block_, &current_);
            }
            explicit_bzero(request.password, sizeof request.password);
        }

        // The heartbeat goes only while the door-state thread turns; the
        // service ends when it has stood still too long (time, not passes:
        // a request cuts the pass short).
        switch (doorStateWatch_.look(progress_.load())) {
        case pdu::ProgressWatch::Progress::Moved: heartbeat(); break;
        case pdu::ProgressWatch::Progress::Still: break;
        case pdu::ProgressWatch::Progress::Hung:
            syslog(LOG_ERR, "Request-thread does not answer");
            stop();
            return false;
        }
        return true;
    }

private:
    // Caller holds doorLock_ (and, from the door-state thread, configLock_ first).
    void refresh(const InputsReport& inputs, const ExtdevReport& extdev)
    {
        AcsDoorStates fresh;
        acsGetDoorStates(&fresh, &block_, &s_->acs, &inputs, &extdev);
        current_ = fresh;
        acsDoorEventsLog(s_->acs, previous_, current_, ops_);
        previous_ = current_;
        // After the events: a crash before this announces them once more at
        // worst, never loses one. Not before the record was taken over.
        if (historyTaken_) acsDoorHistoryRecord(announced_, s_->acs, previous_, block_);
    }

    // Reads the request socket at all times, also while a pass waits for
    // extdevd (a lock's cards provisioned, a lock opened): a socket another
    // account keeps full would otherwise hold extdevd's send of a PIN or a
    // swipe, and extdevd would never serve the command acsd waits for.
    void receiveThread()
    {
        while (running()) {
            AcsRequest request{};
            if (pduAcsServerReceive(&request, timing::kReceiveMs) != 0) {
                continue;
            }
            std::lock_guard<std::mutex> g(requestsLock_);
            if (requests_.size() >= timing::kQueuedRequestsMax) {
                explicit_bzero(request.password, sizeof request.password);
                syslog(LOG_ERR, "ACS: Too many requests waiting, request dropped");
                continue;
            }
            requests_.push_back(request);
            explicit_bzero(request.password, sizeof request.password);
            requestsReady_.notify_one();
        }
    }

    // The oldest request read, waiting for one at most the pass's wait.
    bool nextRequest(AcsRequest* request)
    {
        std::unique_lock<std::mutex> g(requestsLock_);
        if (!requestsReady_.wait_for(g, std::chrono::milliseconds(timing::kReceiveMs),
                                     [this] { return !requests_.empty(); })) {
            return false;
        }
        *request = requests_.front();
        explicit_bzero(requests_.front().password, sizeof request->password);
        requests_.pop_front();
        return true;
    }

    void doorStateThread()
    {
        syslog(LOG_INFO, "Door-state request thread started");
        auto extdev = std::make_unique<ExtdevReport>();
        InputsReport inputs{};
        auto answer = std::make_unique<AcsDoorStatesAnswer>();
        while (running()) {
            progress_.fetch_add(1);
            AcsRequest request{};
            const int rc = pduAcsServerReceiveMonRequest(&request, timing::kReceiveMs);
            if (rc == kAcsTimeout) {
                continue;
            }
            if (rc != 0) {
                syslog(LOG_ERR, "ACS: Door-request receive error: %d", rc);
                continue;
            }
            if (request.type != ACS_REQUEST_DOOR_STATES || request.answer == 0) {
                continue;
            }
            std::memset(extdev.get(), 0, sizeof *extdev);
            std::memset(&inputs, 0, sizeof inputs);
            reportInputsParse(&inputsShmMon_, &inputs);
            reportExtdevParse(&extdevShmMon_, extdev.get());
            std::memset(answer.get(), 0, sizeof *answer);
            if (extdev->lastTimeUpdated != 0) {
                std::lock_guard<std::mutex> c(configLock_);
                std::lock_guard<std::mutex> d(doorLock_);
                refresh(inputs, *extdev);
                answer->states = current_;
            }
            answer->type = request.type;
            answer->result = 0;
            if (pduAcsServerSendResponse(&request, answer.get()) != 0) {
                syslog(LOG_ERR, "ACS: Failed to send door states response");
            }
        }
        syslog(LOG_INFO, "Door-state request thread finished");
    }

    std::unique_ptr<Settings> s_;
    Ops ops_;
    std::mutex configLock_, doorLock_;
    AcsDoorStates previous_, current_;
    AcsBrokenDoorsState block_;
    // What the doors announced (under doorLock_).
    pdu::AnnouncedRecord announced_{"acsd"};
    bool historyTaken_ = false;
    ReportShmem inputsShm_, extdevShm_;
    // The thread's own handles: a handle that attaches late changes.
    ReportShmem inputsShmMon_, extdevShmMon_;
    InputsReport inputs_{};
    std::unique_ptr<ExtdevReport> extdev_ = std::make_unique<ExtdevReport>();
    uint8_t buttons_[kAcsMaxDoors] = {};
    bool provisionDue_ = false, checkDue_ = false;
    std::thread monThread_, receiveThread_;
    std::mutex requestsLock_;
    std::condition_variable requestsReady_;
    std::deque<AcsRequest> requests_;  // read, not yet decided
    std::atomic<uint32_t> progress_{0};
    pdu::ProgressWatch doorStateWatch_{timing::kStallLimit};
};

}  // namespace

}  // namespace acsd

int main(int argc, char** argv)
{
    acsd::Acsd service;
    return service.run(argc, argv);
}
