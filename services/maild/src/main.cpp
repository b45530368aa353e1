// maild: the mail service.
#include <curl/curl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "maild.h"
#include "pdu/ipc.h"
#include "pdu/mail.h"
#include "pdu/service.h"
#include "timing.h"

namespace maild {

namespace {

class Maild : public pdu::Service {
public:
    Maild()
        : pdu::Service(pdu::ServiceOptions{
              .ident = "[SMTP]",
              .logOption = LOG_NDELAY,
              .facility = LOG_DAEMON,
              .periodUs = timing::kPassUs,
              .stopSignals = {SIGINT},
              .ignoreSigpipe = true,
          }),
          mailer_(hooks())
    {
    }

protected:
    bool openEndpoints() override
    {
        curl_global_init(CURL_GLOBAL_ALL);
        if (pduSMTPBegin() != 0) {
            syslog(LOG_ERR, "Can't create posix mq for in-messages: %s", std::strerror(errno));
            return false;
        }
        return true;
    }

    void closeEndpoints() override
    {
        pduSMTPEnd();
        curl_global_cleanup();
    }

    bool startPass() override
    {
        mailer_.configLoad(paths::kStateFile);
        settingsSMTPlastChangeUpdate();
        if (pduSMTPBegin() != 0) {
            syslog(LOG_ERR, "Unable to initialize service subsystems");
            return false;
        }
        StateFile& state = mailer_.state();
        if (state.sendStatusReport) {
            state.mailWorks = mailer_.statusReport() ? 1 : 0;
            if (!state.mailWorks) {
                syslog(LOG_ERR, "Unable to send mail with present settings");
            }
        }
        state.sendStatusReport = 0;
        stateFileWrite(paths::kStateFile, state);
        return running();
    }

    bool step() override
    {
        if (checkSMTPSettingsChanged()) {
            syslog(LOG_INFO, "Applying new settings");
            stateFileWrite(paths::kStateFile, StateFile{1, 1});
            return false;
        }
        if (mailer_.state().mailWorks) {
            mailer_.queueTake();
        }
        return true;
    }

private:
    Hooks hooks()
    {
        Hooks h;
        // The settle time of the status report, a second at a time, so a
        // stop signal ends it and the supervisor sees the service alive.
        h.wait = [this](int seconds) {
            for (int i = 0; i < seconds && running(); ++i) {
                heartbeat();
                sleep(1);
            }
        };
        return h;
    }

    Mailer mailer_;
};

}  // namespace

}  // namespace maild

int main(int argc, char** argv)
{
    maild::Maild service;
    return service.run(argc, argv);
}
