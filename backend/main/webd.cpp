// webd's process: start-up in a fixed order, the heartbeat, the SIGINT stop,
// the relay feedback tracker, the HTTP/HTTPS settings tracker and the
// accounts tracker.

#include "main/webd.h"

#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cJSON.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "datasources/datasources.h"
#include "global/global.h"
#include "handlers/handlers.h"
#include "ipc/clients.h"
#include "ipc/semaphore/semaphore.h"
#include "logger/logger.h"
#include "main/routes.h"
#include "main/servers.h"
#include "pdu/archive.h"
#include "pdu/files.h"
#include "pdu/relays.h"
#include "pdu/reports.h"
#include "pdu/users.h"
#include "pdu/websettings.h"
#include "session/session.h"

namespace webd {
namespace {

// A stop request that the sender hands over in person: Send waits until the
// receiving task has taken it.
class StopSignal {
public:
    StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~StopSignal()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void Send()
    {
        std::unique_lock lock(mutex_);
        sent_ = true;
        if (fd_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
        }
        cv_.notify_all();
        cv_.wait(lock, [this] { return taken_; });
    }
    // Readable once the signal was sent: for a task that waits in poll (-1: none).
    int Fd() const { return fd_; }
    // Waits at most d for the signal; takes it when it came.
    bool WaitFor(std::chrono::steady_clock::duration d)
    {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, d, [this] { return sent_; })) {
            return false;
        }
        taken_ = true;
        cv_.notify_all();
        return true;
    }
    bool TryTake() { return WaitFor(std::chrono::steady_clock::duration::zero()); }

private:
    const int fd_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool sent_ = false;
    bool taken_ = false;
};

void loadHttpConfig(HttpHttpsConfig* config)
{
    if (!pduFileLoaded(httpHttpsConfigLoad(config))) {
        logger::GetInstance().Print("Cant load http/https config, running only http server");
        httpHttpsConfigDefaultsGet(config);
    }
}

std::string readFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void broadcastCpduUpdate(const char* text)
{
    cJSON* object = cJSON_CreateObject();
    if (!object) return;
    cJSON_AddStringToObject(object, "text", text);
    cJSON_AddStringToObject(object, "type", "update-cpdu");
    char* json = cJSON_PrintUnformatted(object);
    cJSON_Delete(object);
    if (json) {
        handlers::SendToAllMonitors(json);
        std::free(json);
    }
}

void relayFeedbackTracker(StopSignal& stop)
{
    auto& log = logger::GetInstance();
    pduRelaysBegin(config::kRelayClientQueue);
    RelaysResponse response{};
    for (;;) {
        if (stop.TryTake()) {
            pduRelaysEnd();
            return;
        }
        // Sleeps until relayd answers or the stop comes; only a queue that
        // cannot be opened is tried again on a timer.
        const int got = stop.Fd() >= 0
            ? pduRelaysFeedbackResponseWait(global::QueueFeedbackNameGet(), &response, stop.Fd())
            : pduRelaysFeedbackResponseGet(global::QueueFeedbackNameGet(), &response);
        if (got != 0) {
            if (got < 0 || stop.Fd() < 0) std::this_thread::sleep_for(config::kRelayFeedbackIdlePoll);
            continue;
        }
        log.Printf("Got response from queue: {%u %u %u}", response.code, response.loadIdx, response.cpduId);
        switch (response.code) {
        case 1:
        case 2: break;
        case 3:
        case 6: broadcastCpduUpdate("SUCCESS"); break;
        case 4:
        case 5: broadcastCpduUpdate("FAIL"); break;
        default: log.Printf("Unknown response type: %d", static_cast<int>(response.code));
        }
    }
}

void settingsTracker(StopSignal& stop, servers::Servers& running)
{
    auto& log = logger::GetInstance();
    for (;;) {
        if (stop.TryTake()) {
            return;
        }
        if (httpHttpsSettingsChanged()) {
            log.Print("HTTP/HTTPS settings changed, restarting servers");
            running.Stop();
            HttpHttpsConfig config;
            loadHttpConfig(&config);
            global::LogoutTimeoutSet(config.logout_timeout_min);
            session::UpdateAllSessionsTimers();
            running.Start(config);
        }
        if (stop.WaitFor(config::kSettingsTrackerPeriod)) {
            return;
        }
    }
}

// Whether the user of an account may hold a session: a listed user when
// enabled; an account of ours (a console account) that no user lists, a
// leftover, never; another account of the system as before. An unreadable
// record ends none.
bool mayKeepIn(const UsersConfig* users, bool loaded, const std::string& name)
{
    if (!loaded) {
        return true;
    }
    if (const UserRecord* user = userGetByName(users, name.c_str())) {
        return user->enabled;
    }
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(4096);
    while (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    return !found || std::strcmp(found->pw_shell, PDU_CONSOLE_SHELL_PATH) != 0;
}

bool mayKeep(const std::string& name)
{
    auto users = std::make_unique<UsersConfig>();
    const bool loaded = pduFileLoaded(userSettingsLoad(users.get()));
    return mayKeepIn(users.get(), loaded, name);
}

// The owner signs in by his own password only: another server (RADIUS)
// that an admin may set never vouches for him. An unreadable record's
// defaults stand in, as they do for the rights.
bool localOnlyIn(const UsersConfig* users, const std::string& name)
{
    const UserRecord* user = userGetByName(users, name.c_str());
    return user && user->role == USER_ROLE_OWNER;
}

bool localOnly(const std::string& name)
{
    auto users = std::make_unique<UsersConfig>();
    userSettingsLoad(users.get());
    return localOnlyIn(users.get(), name);
}

// The sessions brought in line with the accounts: a session ends when its
// account is gone or made anew, or when its user is listed disabled, or
// when RADIUS vouched for a name that is now the owner's.
void sweepSessions()
{
    auto users = std::make_unique<UsersConfig>();
    const bool loaded = pduFileLoaded(userSettingsLoad(users.get()));
    session::Sweep([&](const std::string& name) { return mayKeepIn(users.get(), loaded, name); },
                   [&](const std::string& name) { return localOnlyIn(users.get(), name); });
}

// Account changes that another process made (the console, a service's
// import) reach the sessions at once: every channel of a session ends with
// it. webd's own changes sweep through the account step's hook. An account
// step or a settings import whose process ended halfway (killed) is settled
// as soon as it is seen, not at a later start: meanwhile a half-removed
// user could not sign in, and the page would list him.
void accountsTracker(StopSignal& stop)
{
    SettingsChangeCheck passwd("/etc/passwd");
    SettingsChangeCheck shadow("/etc/shadow");
    SettingsChangeCheck users(PDU_USERS_SETTINGS_PATH);
    bool pending = false;
    for (;;) {
        // Each looks for its journal first: nothing while none is left.
        userStepRecover();
        settingsImportRecover();
        // Each stamp is asked every time: a check also takes the change in.
        const int changed = int(passwd.check() != 0) | int(shadow.check() != 0) | int(users.check() != 0);
        pending = changed != 0 || pending;
        if (pending) {
            // An account step under way (its change lock held) is judged
            // once it is done: halfway, a renamed account is not in the
            // record yet, and a failed step takes its changes back.
            SettingsChangeLock settled(PDU_USERS_SETTINGS_PATH, SettingsChangeLock::NoWait{});
            if (settled.held()) {
                pending = false;
                sweepSessions();
            }
        }
        if (stop.WaitFor(config::kAccountsTrackerPeriod)) {
            return;
        }
    }
}

}  // namespace

int Main(int argc, char** argv, const Hooks& hooks)
{
    auto& log = logger::GetInstance();

    // SIGINT is taken by the signal task alone; a second one stays pending.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    // A peer that goes away mid-reply must not end the process.
    signal(SIGPIPE, SIG_IGN);

    // Connections, the login stack and files share the descriptors: as many
    // as the system lets this process have.
    servers::RaiseOpenFilesLimit();
    // An account step or a settings import webd or a console did not live to
    // finish goes back first.
    userStepRecover();
    settingsImportRecover();
    // Profiles an older build left readable to every account.
    settingsProfilesSecure();
    // 1. Marked seen before the load: a change saved while webd starts counts
    // as the next one, which the tracker applies, not as seen.
    httpHttpsSettingsLastChangeUpdate();
    HttpHttpsConfig httpConfig;
    loadHttpConfig(&httpConfig);
    // 2.
    const std::string program = argc > 0 && argv[0] ? argv[0] : "webd";
    const size_t slash = program.rfind('/');
    const std::string hbName = slash == std::string::npos ? program : program.substr(slash + 1);
    log.Println({"hbName:", hbName});
    // 3.
    StopSignal heartbeatStop, relayStop, trackerStop, accountsStop;
    // 4. Through the step every watched program takes (mode 0600, only a
    // file of root's of the right size is mapped).
    semaphore::Semaphore heartbeat;
    if (const int error = heartbeat.Open(hbName)) {
        log.Println({"Error opening heartbeat semaphore: ", semaphore::Semaphore::ErrorText(error)});
        // Another account can fill /dev/shm, or keep taking the name, before
        // the heartbeat is made: the web serves unwatched meanwhile (the
        // supervisor cannot make it either) and the heartbeat task tries
        // again.
        if (!heartBeatCrowded(error)) {
            std::exit(255);
        }
    }
    // 5-8. The device commands open the external-devices channel each time
    // (and close it after), so that a channel extdevd makes again is found:
    // a client held from here would keep writing to the old one.
    if (clients::usbApiBegin() != 0) log.Print("Can't init usb camera events API");
    if (clients::statledApiBegin() != 0) log.Print("Can't init statled api");
    if (clients::pduAcsApiBegin() != 0) {
        log.Print("Can't init ACS api");
    } else {
        clients::StartAcsDoorStatesCache();
    }

    session::Options sessionOptions;
    sessionOptions.timers = new session::ThreadTimers;  // lives as long as the process
    sessionOptions.minute = hooks.logoutMinute;
    sessionOptions.lanIndex = [](const std::string& client, uint8_t* index) {
        std::string error;
        return datasources::GetInterfaceIndexByClientIP(client, index, &error);
    };
    sessionOptions.lanNotice = [](uint8_t lan, int action, const std::string& user) {
        clients::statledServUserSet(lan, action, user);
    };
    sessionOptions.issuer = [] { return "var-pdu:" + datasources::GetDeviceSerialString(); };
    sessionOptions.log = [](const std::string& user) { logger::GetInstance().Println({"User logout: ", user}); };
    sessionOptions.mayKeep = mayKeep;
    sessionOptions.localOnly = localOnly;
    session::Setup(std::move(sessionOptions));

    // 9.
    std::thread heartbeatTask([&] {
        for (;;) {
            if (heartbeatStop.WaitFor(config::kHeartbeatPeriod)) {
                log.Print("hb done readed");
                heartbeat.Close();
                return;
            }
            if (heartbeat.Post() == -1 && heartbeat.Open(hbName) == 0) {
                log.Print("Heartbeat semaphore opened");
            }
        }
    });
    std::thread signalTask([&] {
        int signalNumber = 0;
        sigwait(&interrupt, &signalNumber);
        heartbeatStop.Send();
        relayStop.Send();
        trackerStop.Send();
        accountsStop.Send();
    });
    std::thread relayTask([&] { relayFeedbackTracker(relayStop); });
    // 10.
    for (uint32_t kind = REPORT_TYPE_RELAYS; kind <= REPORT_TYPE_GUARD; ++kind) {
        reportLockApiInit(static_cast<ReportType_t>(kind));
    }
    // 11.
    datasources::Init();
    routes::SetupRoutes();
    if (hooks.routeLimitScale > 1.0) {
        routes::Routes().scaleLimits(hooks.routeLimitScale);
    }
    if (hooks.extraRoutes) {
        hooks.extraRoutes();
    }
    // 12.
    session::Init(readFile(config::kSessionKeyPath));
    // 13.
    servers::Servers running;
    running.Start(httpConfig);
    // 14. (The web settings were marked seen before their load, at 1.)
    // 15.
    std::thread trackerTask([&] { settingsTracker(trackerStop, running); });
    userStepCommitHook(sweepSessions);
    std::thread accountsTask([&] { accountsTracker(accountsStop); });
    // 16.
    heartbeatTask.join();
    signalTask.join();
    relayTask.join();
    trackerTask.join();
    accountsTask.join();
    userStepCommitHook(nullptr);
    running.Stop();
    clients::usbApiEnd();
    clients::statledApiEnd();
    clients::pduAcsApiEnd();
    log.Print("Finished");
    return 0;
}

}  // namespace webd
