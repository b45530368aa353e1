// displayd: the front-panel display service.
#include <signal.h>
#include <syslog.h>

#include "displayd.h"
#include "pdu/service.h"

namespace displayd {

namespace {

// The board's platform, with the skeleton's heartbeat and stop flag.
class ServicePlatform : public SystemPlatform {
public:
    // Forwards the heartbeat and the stop check to the service. It holds a reference, so the
    // service must outlive this object.
    explicit ServicePlatform(pdu::Service& service) : service_(service) {}
    void heartbeat() override { service_.heartbeat(); }
    bool running() override { return pdu::Service::running(); }

private:
    pdu::Service& service_;
};

class DisplayService : public pdu::Service {
public:
    // Each step runs once per kPassMs, because periodUs is that pass length in microseconds.
    // SIGINT stops the service. platform_ is built from *this before panel_ is built from
    // platform_.
    DisplayService()
        : pdu::Service(pdu::ServiceOptions{
              .ident = "[DISPLAY]",
              .logOption = LOG_NDELAY,
              .facility = LOG_DAEMON,
              .periodUs = timing::kPassMs * 1000,
              .stopSignals = {SIGINT},
              .startedMessage = nullptr,
              .finishedMessage = "Exited",
          }),
          platform_(*this), panel_(platform_)
    {
    }

protected:
    bool openEndpoints() override
    {
        // If the reports cannot be attached, the service exits with status 255.
        if (panel_.reportsAttach() != 0) {
            setExitStatus(255);
            return false;
        }
        return true;
    }

    void closeEndpoints() override
    {
        panel_.reportsDetach();
        panel_.keyDeviceClose();
    }

    bool startPass() override
    {
        // Start-up runs only until it first succeeds. After a failure, started_ stays false and
        // the next startPass tries again.
        if (!started_) {
            if (!panel_.startUp()) {
                return false;
            }
            started_ = true;
            syslog(LOG_INFO, "Service Launched");
        }
        if (panel_.enabled()) {
            panel_.loadingScreenRun();
        }
        return true;
    }

    // Each step checks enabled() again, so the service can switch between full passes and disabled
    // rounds at any time.
    bool step() override { return panel_.enabled() ? panel_.pass() : panel_.disabledRound(); }

private:
    // This member must stay declared before panel_, because members are built in declaration order
    // and panel_ takes platform_ in its constructor.
    ServicePlatform platform_;
    Displayd panel_;
    bool started_ = false;
};

}  // namespace

}  // namespace displayd

int main(int argc, char** argv)
{
    // Static storage keeps the service alive for the whole run.
    static displayd::DisplayService service;
    return service.run(argc, argv);
}
