// The console session (one process per login).

#include "session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <signal.h>
#include <sys/inotify.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pdu/archive.h"
#include "pdu/changestamp.h"
#include "pdu/consoles.h"
#include "pdu/files.h"
#include "pdu/lan.h"
#include "pdu/log.h"
#include "pdu/netstate.h"
#include "pdu/process.h"
#include "pdu/reboot.h"
#include "pdu/scriptsbroadcast.h"
#include "pdu/statled.h"
#include "pdu/users.h"
#include "shell.h"

namespace {

volatile sig_atomic_t g_running = 0;
// Ctrl-C: the line being typed is dropped; the session goes on.
volatile sig_atomic_t g_interrupted = 0;
// The terminal never passes this byte on while it turns Ctrl-C into SIGINT:
// the reader hands it to readline to drop the line.
constexpr int kInterruptKey = 3;

struct LedState {
    bool active = false;
    uint8_t lan = kLanNone;
    char user[kStatledUserLength] = {};
} g_led;

void sessionSignalHandler(int signal)
{
    if (signal == SIGINT) {
        g_interrupted = 1;
        return;
    }
    g_running = 0;
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0) {
        fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
    }
}

void serviceUserLedSet(uint8_t lan, bool on)
{
    if (!g_led.active || lan > 1) {
        return;
    }
    statledServUserSet(lan, on ? STATLED_SERV_USER_LOGIN : STATLED_SERV_USER_LOGOUT, g_led.user);
}

void ledMark(uint8_t lan, bool on)
{
    if (lan == kLanBoth) {
        serviceUserLedSet(0, on);
        serviceUserLedSet(1, on);
    } else {
        serviceUserLedSet(lan, on);
    }
}

void noticesShow()
{
    if (userRebootRequired()) {
        std::printf("!!! System reboot is required. Please use `reboot` command\n");
    } else if (networkSettingsAreUnconfirmed()) {
        std::printf("!!! Network settings have been changed. Please use `config confirm` command\n");
    }
    if (scriptsBroadcastRequired()) {
        char text[128] = {};
        if (scriptsBroadcastGet(text, sizeof text) == 0 && text[0]) {
            // A script's text: shown escaped like every stored text.
            consolePrintf("!!! Script notification: %s\n", text);
        }
    }
    std::fflush(stdout);
}

void bannerShow()
{
    std::printf("\n"
                "  ____  ____  _   _ \n"
                " |  _ \\|  _ \\| | | |\n"
                " | |_) | | | | | | |\n"
                " |  __/| |_| | |_| |\n"
                " |_|   |____/ \\___/ \n"
                "\n"
                " Welcome to the PDU user console.\n"
                " Type `help` for the list of commands; the user manual tells more.\n\n");
    std::fflush(stdout);
}

bool sessionAccountCurrent();

// Between keys the session looks at its account whenever the account files
// or the users settings change: an account gone, renamed, made anew or no
// longer an enabled console user, however that came about, ends the session
// at once. The folders' events wake the reader; it also looks this often
// (sooner while an account step is under way) for a change it missed.
constexpr int kAccountLookMs = 1000;
constexpr int kAccountStepLookMs = 100;

// The watch on the folders of the account files and the users settings; -1
// when there is none (the fallback look still runs).
int accountWatch()
{
    static const int fd = [] {
        const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (in < 0) {
            return -1;
        }
        const uint32_t events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ATTRIB;
        const bool accounts = inotify_add_watch(in, "/etc", events) >= 0;
        const bool settings = inotify_add_watch(in, PDU_SETTINGS_DIR, events) >= 0;
        if (!accounts && !settings) {
            close(in);
            return -1;
        }
        return in;
    }();
    return fd;
}

void accountWatchDrain()
{
    alignas(inotify_event) char buffer[4096];
    while (read(accountWatch(), buffer, sizeof buffer) > 0) {}
}

// An account step whose change lock was held at the last look.
bool g_stepPending = false;

bool accountLookedAtAgain()
{
    static SettingsChangeCheck passwd("/etc/passwd");
    static SettingsChangeCheck users(PDU_USERS_SETTINGS_PATH);
    g_stepPending = (passwd.check() | users.check()) != 0 || g_stepPending;
    if (!g_stepPending) {
        return true;
    }
    // An account step under way is judged once it is done (halfway a
    // renamed account is not in the record yet, a failed one goes back).
    SettingsChangeLock settled(PDU_USERS_SETTINGS_PATH, SettingsChangeLock::NoWait{});
    if (!settled.held()) {
        return true;
    }
    g_stepPending = false;
    return sessionAccountCurrent();
}

// readline's reader: its own reader goes back to reading after a signal,
// so a line typed before Ctrl-C would wait for Enter and run.
int terminalGetc(FILE* stream)
{
    for (;;) {
        if (!g_running) {
            return EOF;
        }
        if (g_interrupted) {
            return kInterruptKey;
        }
        pollfd ready[2] = {{fileno(stream), POLLIN, 0}, {accountWatch(), POLLIN, 0}};
        const int polled = poll(ready, 2, g_stepPending ? kAccountStepLookMs : kAccountLookMs);
        if (polled == 0 || (polled > 0 && ready[1].revents != 0)) {
            accountWatchDrain();
            if (!accountLookedAtAgain()) {
                g_running = 0;
            }
            continue;
        }
        if (polled < 0) {
            if (errno != EINTR) {
                return EOF;
            }
            rl_check_signals();  // a resized window
            continue;
        }
        unsigned char c;
        const ssize_t n = read(fileno(stream), &c, 1);
        if (n == 1) {
            return c;
        }
        if (n == 0) {
            return EOF;
        }
        if (errno != EINTR) {
            return EOF;
        }
        rl_check_signals();  // a resized window
    }
}

// Bound to the interrupt key: "^C" after the line, which is dropped.
int lineDiscard(int, int)
{
    rl_point = rl_end;
    rl_redisplay();
    std::fputs("^C", rl_outstream ? rl_outstream : stdout);
    rl_crlf();
    rl_replace_line("", 0);
    rl_done = 1;
    return 0;
}

double monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace

uint8_t lanFromRouteLine(const char* line)
{
    if (!line) {
        return kLanNone;
    }
    if (std::strstr(line, " dev eth0")) {
        return 0;
    }
    if (std::strstr(line, " dev eth1")) {
        return 1;
    }
    if (std::strstr(line, " dev br0")) {
        return kLanBoth;
    }
    return kLanNone;
}

uint8_t lanFromSettings(const char* clientAddress)
{
    in_addr client{};
    if (!clientAddress || inet_pton(AF_INET, clientAddress, &client) != 1) {
        return kLanNone;
    }
    LanConfig lan{};
    if (!pduFileLoaded(lanConfigLoad(&lan))) {
        return kLanNone;
    }
    lanConfigResolveDhcpAddress(&lan);
    bool match[2] = {false, false};
    const int count = lan.activeIfaceNum < 2 ? lan.activeIfaceNum : 2;
    for (int i = 0; i < count; ++i) {
        const LanIfaceConfig& iface = lan.iface[i];
        if (std::strcmp(iface.ip, "0.0.0.0") == 0 || std::strcmp(iface.mask, "0.0.0.0") == 0) {
            continue;
        }
        in_addr address{};
        in_addr mask{};
        if (inet_pton(AF_INET, iface.ip, &address) != 1 || inet_pton(AF_INET, iface.mask, &mask) != 1) {
            continue;
        }
        match[i] = ((client.s_addr ^ address.s_addr) & mask.s_addr) == 0;
    }
    if (match[0] && match[1]) {
        return kLanBoth;
    }
    if (match[0]) {
        return 0;
    }
    return match[1] ? 1 : kLanNone;
}

bool sshClientAddressGet(char* buffer, unsigned capacity)
{
    const char* text = std::getenv("SSH_CONNECTION");
    if (!text || !*text) {
        text = std::getenv("SSH_CLIENT");
    }
    if (!text || !*text || capacity == 0) {
        return false;
    }
    char copy[64] = {};
    std::strncpy(copy, text, sizeof copy - 1);
    copy[std::strcspn(copy, " ")] = '\0';
    // The text comes from the environment: only a numeric address goes on.
    unsigned char scratch[sizeof(in6_addr)];
    if (inet_pton(AF_INET, copy, scratch) != 1 && inet_pton(AF_INET6, copy, scratch) != 1) {
        return false;
    }
    std::snprintf(buffer, capacity, "%s", copy);
    return true;
}

void serviceUserLedOn()
{
    if (statledApiBegin() != 0) {
        return;
    }
    g_led.active = true;
    g_led.lan = kLanNone;
    const char* user = std::getenv("USER");
    std::snprintf(g_led.user, sizeof g_led.user, "%s", user && *user ? user : "unknown");
    char client[64];
    if (!sshClientAddressGet(client, sizeof client)) {
        return;
    }
    uint8_t lan = kLanNone;
    const char* const argv[] = {"/sbin/ip", "route", "get", client, nullptr};
    char output[256];
    if (pduProgramOutput(argv, output, sizeof output) >= 0) {
        output[std::strcspn(output, "\n")] = '\0';
        lan = lanFromRouteLine(output);
    }
    if (lan == kLanNone) {
        lan = lanFromSettings(client);
    }
    if (lan == kLanNone) {
        return;
    }
    ledMark(lan, true);
    g_led.lan = lan;
}

void serviceUserLedOff()
{
    if (!g_led.active) {
        return;
    }
    if (g_led.lan != kLanNone) {
        ledMark(g_led.lan, false);
    }
    statledApiEnd();
    g_led.active = false;
    g_led.lan = kLanNone;
}

namespace {

// The console runs set-id: until the ids are aligned the real user id is
// the signed-in account's, whatever USER a peer managed to put in the
// environment. Only the platform's own start (as root) names the user
// through USER alone.
// The console is set-id root and serves only the accounts it exists for:
// root, which starts it for the user named in USER, and the enabled console
// users of the users settings. Started by any other account (the scripts
// account, a service's), it ends before any command runs.
bool sessionAccountServed()
{
    const uid_t real = getuid();
    if (real == 0) {
        return true;
    }
    const passwd* pw = getpwuid(real);
    const std::string name = pw ? pw->pw_name : "";
    UsersConfig users{};
    // A missing or unreadable users file stands for its defaults.
    userSettingsLoad(&users);
    if (!name.empty() && userExistsInConfig(&users, name.c_str())) {
        return true;
    }
    openlog("[CLI]", LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_WARNING, "Console refused to uid %u (%s): not a console user", static_cast<unsigned>(real),
           name.empty() ? "no account" : name.c_str());
    return false;
}

void sessionUserSettle()
{
    const uid_t real = getuid();
    if (real == 0) {
        return;
    }
    const passwd* pw = getpwuid(real);
    setenv("USER", pw ? pw->pw_name : "unknown", 1);
}

// The account the session signed in as (its uid and mark): an account
// change ends the account's sessions (pdu/consoles.h), and a session whose
// account is gone, renamed or made anew runs no further command.
struct SessionAccount {
    bool known = false;
    uid_t uid = 0;
    std::string mark;
    bool root = false;  // started by root for the user named in USER
} g_account;

void sessionAccountSettle()
{
    const char* user = std::getenv("USER");
    const passwd* pw = getuid() != 0 ? getpwuid(getuid()) : (user ? getpwnam(user) : nullptr);
    if (!pw) {
        return;
    }
    g_account = SessionAccount{true, pw->pw_uid, pw->pw_gecos ? pw->pw_gecos : "", getuid() == 0};
    if (consoleSessionRegister(g_account.uid, g_account.mark.c_str()) != 0) {
        syslog(LOG_WARNING, "Can't list the console session of %s", pw->pw_name);
    }
}

bool sessionAccountCurrent()
{
    if (!g_account.known) {
        return true;
    }
    const passwd* pw = getpwnam(shellUser());
    if (!pw || pw->pw_uid != g_account.uid || g_account.mark != (pw->pw_gecos ? pw->pw_gecos : "")) {
        return false;
    }
    // A console user stays one: listed and enabled (root's own start names
    // whom it likes).
    UsersConfig users{};
    return g_account.root || !pduFileLoaded(userSettingsLoad(&users)) || userExistsInConfig(&users, shellUser());
}

}  // namespace

int shellRun()
{
    if (!sessionAccountServed()) {
        return 1;
    }
    sessionUserSettle();
    sessionAccountSettle();
    // From here on the session acts as root alone: what it sends (the LED
    // service's login notice first) carries root's credentials.
    shellIdsAlign();
    rl_catch_signals = 0;
    struct sigaction action {};
    action.sa_handler = sessionSignalHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0) {
        fcntl(STDIN_FILENO, F_SETFL, flags & ~O_NONBLOCK);
    }
    char prompt[32] = {};
    promptBuild(prompt);
    openlog("[CLI]", LOG_NDELAY, LOG_DAEMON);
    // An account step or a settings import a console or webd did not live to
    // finish goes back first.
    userStepRecover();
    settingsImportRecover();
    pduEventLog(LOG_INFO, "User \"%s\" successfully authenicated", shellUser());
    serviceUserLedOn();
    g_running = commandTableBuild() ? 1 : 0;
    bannerShow();
    rl_bind_key('\t', rl_complete);
    rl_getc_function = terminalGetc;
    rl_bind_key(kInterruptKey, lineDiscard);
    // Plain lines on every terminal: no bracketed-paste switching around the prompt.
    rl_variable_bind("enable-bracketed-paste", "off");
    // Names may be UTF-8: bytes from 0x80 up are taken and shown as they
    // are, not as Meta keys (the name rules refuse what is no UTF-8). Set
    // after readline's own start, which sets them from the locale.
    rl_initialize();
    rl_variable_bind("input-meta", "on");
    rl_variable_bind("convert-meta", "off");
    rl_variable_bind("output-meta", "on");

    const bool terminal = isatty(STDIN_FILENO) != 0;
    // A terminal that keeps giving end of input (a closed line without a
    // hang-up) ends the session; a single Ctrl-D prompts again.
    int endsInARow = 0;
    double firstEnd = 0;
    while (g_running) {
        noticesShow();
        promptBuild(prompt);  // the serial number may have changed (sernum set)
        g_interrupted = 0;    // a Ctrl-C during the last command is no answer to this prompt
        char* line = readline(prompt);
        if (!g_running) {
            std::free(line);  // ended by a signal: nothing typed runs
            continue;
        }
        if (!line) {
            if (!terminal) {
                break;  // piped input has ended: as `exit`
            }
            const double now = monotonicSeconds();
            if (endsInARow == 0 || now - firstEnd > 1.0) {
                endsInARow = 0;
                firstEnd = now;
            }
            if (++endsInARow >= 5) {
                break;
            }
            continue;
        }
        endsInARow = 0;
        if (!*line) {
            std::free(line);
            continue;
        }
        if (!sessionAccountCurrent()) {
            std::free(line);
            break;
        }
        add_history(line);
        char* out = nullptr;
        const int r = commandDispatch(line, &out);
        if (r > 0 && out) {
            std::fwrite(out, 1, static_cast<size_t>(r), stdout);
            std::fflush(stdout);
        } else if (r < 0) {
            g_running = 0;
        }
        std::free(out);
        std::free(line);
    }
    commandLineRelease();
    commandTableFree();
    serviceUserLedOff();
    if (g_account.known) {
        consoleSessionUnregister();
    }
    closelog();
    std::printf("Ciao!\n");
    std::fflush(stdout);
    return 0;
}
