// inputd: the inputs service.
#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "board.h"
#include "inputd.h"
#include "pdu/mail.h"
#include "pdu/service.h"
#include "pdu/trap.h"

namespace inputd {

namespace {

class Inputd : public pdu::Service {
public:
    Inputd()
        : pdu::Service(pdu::ServiceOptions{
              .ident = "[INPUTS]",
              .logOption = LOG_PID,
              .facility = LOG_DAEMON,
              .periodUs = timing::kPassUs,
              .stopSignals = {SIGINT},
          })
    {
        state_.timers = &posixTimers();
    }

protected:
    bool openEndpoints() override
    {
        gpioLineInitOutput(timing::kAinRailLine);
        pduSMTPBegin();
        if (pduTrapQueueClientBegin() != 0) {
            syslog(LOG_ERR, "Unable to start trap queue client");
            return false;
        }
        if (reportShmemCreate(REPORT_TYPE_INPUTS, &segment_) != 0) {
            syslog(LOG_ERR, "Unable to get shared memory: %s", std::strerror(errno));
            return false;
        }
        reportLockApiInit(REPORT_TYPE_INPUTS);
        // relayd may start later: the copy attaches once its report exists.
        reportShmemInit(REPORT_TYPE_RELAYS, &relays_);
        reportLockApiInit(REPORT_TYPE_RELAYS);
        settingsInputsLastChangeUpdate();
        return true;
    }

    void closeEndpoints() override
    {
        reportShmemDeinit(&relays_);
        reportLockApiDeinit(REPORT_TYPE_RELAYS);
        gpioLineDeinit(timing::kAinRailLine);
        pduSMTPEnd();
        pduTrapQueueClientEnd();
        reportShmemDeinit(&segment_);  // detached; the segment stays for the readers
    }

    bool startPass() override
    {
        InputsState& s = state_;
        std::memset(&s.settings, 0, sizeof s.settings);
        ModelSettings model{};
        modelSettingsLoad(&model);
        inputsModelSizesApply(s, model);
        // The pass reads the file as it is now: a change noticed before the
        // restart that brought us here is not applied a second time.
        settingsInputsLastChangeUpdate();
        inputsConfigLoad(&s.settings);
        heartbeat();
        inputsSettingsApply(s, s.settings);
        // The process's first pass goes on from what the one before announced.
        if (!historyTaken_) {
            inputsHistoryTake(s);
            historyTaken_ = true;
        }
        inputsStatisticsSwitchRead(s);
        heartbeat();
        for (InputGroup& g : s.groups) g.attempts = 0;
        inputsReinitRun(s);
        inputsQueueOpen(s);
        return true;
    }

    bool step() override
    {
        InputsState& s = state_;
        // Through the handle that may change: relayd starts after inputd.
        if (reportCopyOut(&relays_, &s.relays, sizeof s.relays) != 0) std::memset(&s.relays, 0, sizeof s.relays);
        inputsPassRun(s);
        // After the pass's announcements: a crash before this announces them
        // once more at worst, never loses one.
        inputsHistoryRecord(s);
        inputsReportWrite(s, &segment_);
        inputsReinitCheck(s);
        if (checkInputsSettingsChanged()) {
            syslog(LOG_INFO, "Applying new settings");
            inputsStatisticsSwitchRead(s);
            inputsConfigLoad(&s.settings);
            if (!inputsSettingsTryApply(s, s.settings)) return false;
        }
        return true;
    }

    void endPass() override { inputsTeardown(state_); }

private:
    InputsState state_;
    bool historyTaken_ = false;
    ReportShmem segment_;
    ReportShmem relays_;
};

}  // namespace

}  // namespace inputd

int main(int argc, char** argv)
{
    static inputd::Inputd service;  // the timers' ends reach into its state for the life of the process
    return service.run(argc, argv);
}
