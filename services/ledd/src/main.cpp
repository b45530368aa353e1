// ledd: the status-LED service.
#include <signal.h>
#include <syslog.h>

#include "pdu/service.h"
#include "statled.h"

namespace ledd {

namespace {

// Runs the statled functions from pdu::Service's hooks; with periodUs 0 the loop's pace comes only
// from the pause inside statledBlinkStep.
class Ledd : public pdu::Service {
public:
    Ledd()
        : pdu::Service(pdu::ServiceOptions{
              .ident = "[STATLED]",
              .logOption = LOG_PID,
              .facility = LOG_DAEMON,
              .periodUs = 0,  // the blink step's pause paces the loop
              .stopSignals = {SIGINT, SIGTERM, SIGQUIT},
          })
    {
#ifdef LEDD_LINES_GPIOD
        // LEDD_LINES_GPIOD selects libgpiod's lines; without it the board library holds them.
        lines_ = gpiodLedLines();
#else
        lines_ = boardLedLines();
#endif
        // state_ only borrows the lines; lines_ owns them and outlives state_, since members are
        // destroyed in reverse order.
        state_.lines = lines_.get();
        // The pause polls the twin socket, so root's requests are taken while the LEDs wait.
        state_.sleep = [this](int ms) { statledPause(state_, ms); };
        // A reportGuardParse result of 0 counts as a fresh copy; any other result makes
        // statledGuardColours keep the last report.
        state_.guardCopy = [this](GuardReport* r) { return reportGuardParse(&guard_, r) == 0; };
    }

protected:
    bool openEndpoints() override
    {
        // guardd may start later: the copy attaches once its report exists.
        reportShmemInit(REPORT_TYPE_GUARD, &guard_);
        reportLockApiInit(REPORT_TYPE_GUARD);
        // Comes after the report setup because statledInit takes a first guard copy.
        return statledInit(state_) == 0;
    }

    void closeEndpoints() override
    {
        statledDeinit(state_);
        reportShmemDeinit(&guard_);
    }

    bool step() override
    {
        // Order matters: the button's request must follow the guard's to override it, and the
        // blink step uses whatever was requested last.
        statledGuardColours(state_);
        statledButtonCheck(state_);
        statledBlinkStep(state_);
        statledRequestsDrain(state_);
        return true;
    }

private:
    std::unique_ptr<LedLines> lines_;
    StatledState state_;
    ReportShmem guard_;
};

}  // namespace

}  // namespace ledd

int main(int argc, char** argv)
{
    ledd::Ledd service;
    return service.run(argc, argv);
}
