// pingwatchd: the ping watchdog service.
#include <signal.h>
#include <syslog.h>

#include "pdu/relays.h"
#include "pdu/service.h"
#include "pingwdg.h"

namespace pingwatchd {

namespace {

class Pingwatchd : public pdu::Service {
public:
    Pingwatchd()
        : pdu::Service(pdu::ServiceOptions{
              .ident = "[PINGWDG]",
              .logOption = LOG_PID,
              .facility = LOG_DAEMON,
              .periodUs = kPassUs,
              .stopSignals = {SIGINT},
          })
    {
        watchdog_.ping = [](const char* host) { return pingwdgPing(host, kReplyTimeoutS); };
        watchdog_.reboot = [] { return pduRelaysLoadRebootWdg(nullptr); };
    }

protected:
    bool openClients() override
    {
        if (pduRelaysBegin(kReplyQueue) != 0) {
            syslog(LOG_ERR, "Init error");
            return false;
        }
        return true;
    }

    void closeClients() override { pduRelaysEnd(); }

    bool startPass() override
    {
        const PingwdgConfig before = config_;
        // Marked seen before the load: a change saved while it loads counts
        // as the next one, not as seen.
        settingsPingwdgLastChangeUpdate();
        pingwdgConfigLoad(&config_);
        pingwdgSettingsTake(watchdog_, before, config_);
        return true;
    }

    bool step() override
    {
        if (!pingwdgPass(watchdog_, config_)) {
            pdu::Service::stop();
            return false;
        }
        if (checkPingwdgSettingsChanged()) {
            syslog(LOG_INFO, "Applying new settings");
            return false;  // reloaded; the counters go on while the same host is watched
        }
        return true;
    }

private:
    PingwdgConfig config_{};
    Watchdog watchdog_;
};

}  // namespace

}  // namespace pingwatchd

int main(int argc, char** argv)
{
    pingwatchd::Pingwatchd service;
    return service.run(argc, argv);
}
