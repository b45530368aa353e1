// maild: the mail service. The SMTP sessions run on a sender thread: a
// server that does not answer holds that thread alone (each mail at most
// kMailDeadlineS), never the service's pass, which goes on posting the
// heartbeat and taking settings changes and stops; the notifications wait
// in their queue meanwhile.
#include <curl/curl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "maild.h"
#include "pdu/ipc.h"
#include "pdu/mail.h"
#include "pdu/service.h"
#include "timing.h"

namespace maild {

namespace {

// One job at a time on a thread of its own.
class Sender {
public:
    ~Sender() { finish(); }
    void start()
    {
        quit_ = false;
        abort_ = false;
        thread_ = std::thread([this] { run(); });
    }
    bool idle()
    {
        std::lock_guard lock(mutex_);
        return !job_;
    }
    void give(std::function<void()> job)
    {
        {
            std::lock_guard lock(mutex_);
            job_ = std::move(job);
        }
        ready_.notify_one();
    }
    // Ends the job at hand at once (its session aborted) and the thread.
    void finish()
    {
        if (!thread_.joinable()) {
            return;
        }
        abort_ = true;
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        ready_.notify_one();
        thread_.join();
        job_ = nullptr;
    }
    const std::atomic<bool>* aborted() const { return &abort_; }

private:
    void run()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return quit_ || job_; });
                if (quit_) {
                    return;
                }
                job = job_;
            }
            job();
            std::lock_guard lock(mutex_);
            job_ = nullptr;
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::function<void()> job_;
    bool quit_ = false;
    std::atomic<bool> abort_{false};
    std::thread thread_;
};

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
        // Marked seen before the load: a change saved while it loads counts
        // as the next one, not as seen.
        settingsSMTPlastChangeUpdate();
        mailer_.configLoad(paths::kStateFile);
        if (pduSMTPBegin() != 0) {
            syslog(LOG_ERR, "Unable to initialize service subsystems");
            return false;
        }
        StateFile& state = mailer_.state();
        reportDue_ = state.sendStatusReport != 0;
        reportRunning_ = false;
        reportDone_ = false;
        if (!reportDue_) {
            stateFileWrite(paths::kStateFile, state);
        }
        sender_.start();
        return running();
    }

    bool step() override
    {
        if (checkSMTPSettingsChanged()) {
            syslog(LOG_INFO, "Applying new settings");
            stateFileWrite(paths::kStateFile, StateFile{1, 1});
            return false;
        }
        StateFile& state = mailer_.state();
        if (reportRunning_ && reportDone_) {
            reportRunning_ = false;
            state.mailWorks = reportSent_ ? 1 : 0;
            state.sendStatusReport = 0;
            // Stored before it is told, so that whoever reads the log finds the state behind it.
            stateFileWrite(paths::kStateFile, state);
            if (!state.mailWorks) {
                syslog(LOG_ERR, "Unable to send mail with present settings");
            }
        }
        if (!sender_.idle()) {
            return true;
        }
        if (reportDue_) {
            reportDue_ = false;
            reportRunning_ = true;
            sender_.give([this] {
                reportSent_ = mailer_.statusReport();
                reportDone_ = true;
            });
        } else if (!reportRunning_ && state.mailWorks) {
            sender_.give([this] { mailer_.queueTake(); });
        }
        return true;
    }

    void endPass() override { sender_.finish(); }

private:
    Hooks hooks()
    {
        Hooks h;
        // The status report's settle time, cut short by a stop or a settings change.
        h.wait = [this](int seconds) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            while (std::chrono::steady_clock::now() < end && running() && !sender_.aborted()->load()) {
                usleep(100000);
            }
        };
        h.abort = sender_.aborted();
        return h;
    }

    // Declared before the mailer, whose hooks point at it.
    Sender sender_;
    bool reportDue_ = false, reportRunning_ = false;
    std::atomic<bool> reportDone_{false}, reportSent_{false};
    Mailer mailer_;
};

}  // namespace

}  // namespace maild

int main(int argc, char** argv)
{
    maild::Maild service;
    return service.run(argc, argv);
}
