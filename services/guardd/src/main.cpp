// guardd: the guard (arming and alarm) service.
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "guard.h"
#include "pdu/mail.h"
#include "pdu/service.h"

namespace guardd {

namespace {

int64_t monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

class Guardd : public pdu::Service {
public:
    Guardd()
        : pdu::Service(pdu::ServiceOptions{
              .ident = "GUARD",
              .logOption = LOG_PID,
              .facility = LOG_DAEMON,
              .periodUs = timing::kPassUs,
              .stopSignals = {SIGINT},
          })
    {
        state_.now = monotonicSeconds;
        state_.inputsCopy = [this](InputsReport* r) { return reportInputsParse(&inputs_, r) == 0; };
        state_.extdevCopy = [this](ExtdevReport* r) { return reportExtdevParse(&extdev_, r) == 0; };
    }

protected:
    bool openEndpoints() override
    {
        if (reportShmemCreate(REPORT_TYPE_GUARD, &segment_) != 0) {
            syslog(LOG_ERR, "Unable to get shared memory: %s", std::strerror(errno));
            return false;
        }
        reportLockApiInit(REPORT_TYPE_GUARD);
        // The readers attach once inputd and extdevd have made their reports.
        reportShmemInit(REPORT_TYPE_INPUTS, &inputs_);
        reportLockApiInit(REPORT_TYPE_INPUTS);
        reportShmemInit(REPORT_TYPE_EXTDEV, &extdev_);
        reportLockApiInit(REPORT_TYPE_EXTDEV);
        return true;
    }

    void closeEndpoints() override
    {
        reportShmemDeinit(&inputs_);
        reportShmemDeinit(&extdev_);
        reportShmemDeinit(&segment_);  // detached; the segment stays for the readers
    }

    bool openClients() override
    {
        pduSMTPBegin();
        if (acsApiBegin() != 0) syslog(LOG_ERR, "Unable to init ACS api");
        state_.armed = false;
        return true;
    }

    void closeClients() override
    {
        acsApiEnd();
        pduSMTPEnd();
    }

    bool startPass() override
    {
        // Marked seen before the load: a change saved meanwhile is the next
        // one. The stamp tells two saves apart that share a modification time.
        settingsGuardLastChangeUpdate();
        guardConfigRead(state_);  // a file it can't use leaves the defaults (logged)
        if (guardServiceInit(state_) != 0) {
            syslog(LOG_ERR, "Unable to initialize service subsystems");
            return false;
        }
        if (!historyTaken_) {
            guardHistoryTake(state_);
            historyTaken_ = true;
        }
        state_.reportDue = true;
        return true;
    }

    bool step() override
    {
        guardPassRun(state_);
        // After the pass's announcements: a crash before this announces them
        // once more at worst, never loses one.
        guardHistoryRecord(state_);
        if (state_.reportDue) {
            guardReportWrite(state_, &segment_);
            state_.reportDue = false;
        }
        if (checkGuardSettingsChanged()) {
            syslog(LOG_INFO, "Applying new settings");
            return false;
        }
        return true;
    }

    void endPass() override { pduGuardServerEnd(); }

private:
    GuardState state_;
    bool historyTaken_ = false;
    ReportShmem segment_;
    ReportShmem inputs_;
    ReportShmem extdev_;
};

}  // namespace

}  // namespace guardd

int main(int argc, char** argv)
{
    guardd::Guardd service;
    return service.run(argc, argv);
}
