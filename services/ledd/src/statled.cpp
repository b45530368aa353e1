// The status LED's patterns, the reset button and the service users' LAN LEDs.
#include "statled.h"

#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "board.h"
#include "pdu/ipc.h"
#include "pdu/ratelog.h"
#include "timing.h"

namespace ledd {

namespace {

// Size of the request's user field; userName reads at most one byte less, so the field need not
// end in a NUL.
constexpr size_t kUserField = sizeof(StatLedRequest::user);

// Requested and active modes are always set together, so the blink step sees a new mode on the
// same pass.
void request(StatledState& s, uint32_t red, uint32_t green)
{
    s.requestRed = s.activeRed = red;
    s.requestGreen = s.activeGreen = green;
}

// The name ends at the first NUL or after kUserField - 1 characters; two names that match up to
// that bound compare equal.
std::string userName(const char* user) { return std::string(user, strnlen(user, kUserField - 1)); }

// Every account may send to the socket: its requests' warnings go out at a
// bounded rate, by kind.
enum Warning : uint32_t { kBadLan, kNoUser, kTooManyUsers, kRefused };

pdu::RateLimitedLog& warnings()
{
    // Function-local static: one limiter for every warning, built on first use, keyed by the
    // Warning kind.
    static pdu::RateLimitedLog log(LOG_WARNING, std::chrono::seconds(timing::kWarningIntervalS), {},
                                   timing::kWarningBurst);
    return log;
}

void warning(Warning kind, const std::string& text) { warnings().note(kind, text); }

}  // namespace

int statledInit(StatledState& s)
{
    // The lines start at the current logical values (red 1, green 0 by default).
    if (!s.lines->open(s.red, s.green)) {
        syslog(LOG_ERR, "Couldn't init STAT LED gpiod chip!");
        return -1;
    }
    gpioLineInitInput(timing::kResetButtonLine, 0);
    // Root's twin first: a shared folder kept full only puts off the shared
    // name, never the web's sign-in notices.
    s.twin = pdu::dgramTwinBind(PDU_STATLED_SOCKET_PATH);
    if (s.twin < 0) {
        syslog(LOG_ERR, "Couldn't create request socket!");
        return -1;
    }
    s.socket = pdu::dgramServerOpen(PDU_STATLED_SOCKET_PATH, 0666);
    if (s.socket < 0) {
        syslog(LOG_ERR, "Can't bind service socket: %s", std::strerror(errno));
        syslog(LOG_ERR, "Couldn't create request socket!");
        pdu::dgramClose(s.twin, pdu::dgramTwinPath(PDU_STATLED_SOCKET_PATH).c_str());
        s.twin = -1;
        return -1;
    }
    // LAN LEDs get their first levels from lanLogins, which is 1 (unlit) for a LAN with no logins.
    for (int line : timing::kLanLedLines) gpioLineInitOutput(line);
    statledLanLedsUpdate(s);
    // A false copy leaves s.guard as it was (all zero on first start).
    if (s.guardCopy) s.guardCopy(&s.guard);
    return 0;
}

void statledDeinit(StatledState& s)
{
    s.lines->close();
    // Lists and counts are cleared before the update so both LAN LEDs go to level 1 on shutdown.
    for (int lan = 0; lan < 2; ++lan) {
        s.users[lan].clear();
        s.lanLogins[lan] = 0;
    }
    statledLanLedsUpdate(s);
    pdu::dgramServerClose(s.socket, PDU_STATLED_SOCKET_PATH);
    if (s.twin >= 0) pdu::dgramClose(s.twin, pdu::dgramTwinPath(PDU_STATLED_SOCKET_PATH).c_str());
    s.socket = s.twin = -1;
}

void statledGuardColours(StatledState& s)
{
    // The copy lands in a local first, so a failed copy cannot overwrite the last good report.
    GuardReport copy{};
    if (s.guardCopy && s.guardCopy(&copy)) s.guard = copy;
    const GuardReport& g = s.guard;
    // Precedence: entrance delay with normal status blinks both; any other status blinks red with
    // green off; armed blinks green; otherwise steady green.
    if (g.entranceTriggered && g.status == PDU_STATUS_NORMAL)
        request(s, LED_BLINK, LED_BLINK);
    else if (g.status != PDU_STATUS_NORMAL)
        request(s, LED_BLINK, LED_OFF);
    else if (g.guardIsOn)
        request(s, LED_OFF, LED_BLINK);
    else
        request(s, LED_OFF, LED_ON);
}

void statledButtonCheck(StatledState& s)
{
    // Level 1 is released and 0 pressed; any other value, such as an unreadable line, leaves the
    // counter, fast and the guard's request untouched.
    int level = gpioLineLevelGet(timing::kResetButtonLine);
    if (level == 1) {
        s.buttonCounter = 0;
        s.fast = false;
    } else if (level == 0) {
        s.fast = true;
        // After kButtonHeldPasses (20) passes held the counter stops rising and the LED turns
        // steady green until release.
        if (s.buttonCounter >= timing::kButtonHeldPasses) {
            request(s, LED_OFF, LED_ON);
        } else {
            request(s, LED_BLINK, LED_BLINK);
            if (s.buttonCounter == 0) syslog(LOG_INFO, "Reset button pressed");
            ++s.buttonCounter;
        }
    }
}

void statledBlinkStep(StatledState& s)
{
    int pause = timing::kStepMs;
    const bool redBlinks = s.activeRed == LED_BLINK, greenBlinks = s.activeGreen == LED_BLINK;
    // Both blinking, from red 1 and green 0: they differ, so both flip each step and the colours
    // alternate; from equal values red flips alone first.
    if (redBlinks && greenBlinks) {
        // Equal values start the alternation; after that both flip together.
        if (s.red == s.green)
            s.red = !s.red;
        else {
            s.red = !s.red;
            s.green = !s.green;
        }
        // 250 ms while the button is held, 500 ms otherwise; single blinks and steady colours use
        // kStepMs (1000).
        pause = s.fast ? timing::kFastStepMs : timing::kAlternateStepMs;
    } else if (redBlinks) {
        s.red = !s.red;
        s.green = s.activeGreen == LED_ON;
    } else if (greenBlinks) {
        s.green = !s.green;
        s.red = s.activeRed == LED_ON;
    } else {
        s.red = s.activeRed == LED_ON;
        s.green = s.activeGreen == LED_ON;
    }
    // The pause comes before the write, so the new values show after it.
    if (s.sleep) s.sleep(pause);
    // Equal logical values drive inverted levels: armed with red 0 gives (0,0) to lines (1,1),
    // then (0,1) unchanged, as the test expects.
    if (s.red == 0 && s.green == 0)
        s.lines->set(1, 1);
    else if (s.red == 1 && s.green == 1)
        s.lines->set(0, 0);
    else
        s.lines->set(s.red, s.green);
}

void statledRequestHandle(StatledState& s, const void* data, size_t length)
{
    // Only the exact size is taken; shorter and longer datagrams are dropped without a warning.
    if (length != sizeof(StatLedRequest)) return;
    StatLedRequest r;
    std::memcpy(&r, data, sizeof r);
    // lanIdx indexes users[2] and lanLogins[2], so it is checked before any use.
    if (r.lanIdx >= 2) {
        warning(kBadLan, "Invalid lanIdx: " + std::to_string(r.lanIdx) + " (must be 0 or 1)");
        return;
    }
    if (r.user[0] == '\0') {
        warning(kNoUser, "Empty username in SERV LED request");
        return;
    }
    // Only on == 1 is a login; every other value is a logout.
    if (r.on == 1)
        statledUserAdd(s, r.lanIdx, r.user);
    else
        statledUserRemove(s, r.lanIdx, r.user);
    statledLanLedsUpdate(s);
}

namespace {

// Takes at most `most` requests that are there now, from first before second.
void drain(StatledState& s, int first, int second, int most)
{
    for (int taken = 0; taken < most; ++taken) {
        char buffer[sizeof(StatLedRequest)];
        uid_t sender;
        // The datagram's own length, so a longer one is told from a good one.
        ssize_t n = pdu::dgramReceiveCredFirst(first, second, buffer, sizeof buffer, 0, &sender);
        // Zero or an error ends the drain; the rest of the most budget is not used.
        if (n <= 0) return;
        // Logins and logouts come from the web back end and the console,
        // both root: any other account's would light a LED or fill the list.
        if (!pdu::senderTrusted(sender)) {
            warning(kRefused, "LED request from uid " + std::to_string(static_cast<int>(sender)) + " refused");
            continue;
        }
        statledRequestHandle(s, buffer, (size_t)n);
    }
}

}  // namespace

void statledRequestsDrain(StatledState& s)
{
    // Nothing is read before init bound the shared socket.
    if (s.socket < 0) return;
    warnings().flush();
    // The twin is named first, so root's requests are taken ahead of a flooded shared socket.
    drain(s, s.twin, s.socket, timing::kRequestsPerPass);
}

void statledPause(StatledState& s, int ms)
{
    using Clock = std::chrono::steady_clock;
    // A fixed deadline keeps drains between waits from stretching the pause.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Rounding up keeps a sub-millisecond remainder from becoming a 0 timeout that would spin
        // until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return;
        pollfd p{s.twin, POLLIN, 0};
        // A stop signal ends the pause (no restart of the wait).
        const int ready = poll(&p, s.twin >= 0 ? 1 : 0, static_cast<int>(left));
        if (ready < 0) return;
        // Only the twin is drained here; -1 leaves the shared socket for the pass.
        if (ready > 0) drain(s, s.twin, -1, timing::kRequestsPerPass);
    }
}

LoginUser* statledUserFind(StatledState& s, int lan, const char* user)
{
    std::string name = userName(user);
    for (LoginUser& u : s.users[lan])
        if (u.name == name) return &u;
    return nullptr;
}

void statledUserAdd(StatledState& s, int lan, const char* user)
{
    // A known name is counted even when the list is at kMaxUsersPerLan.
    if (LoginUser* u = statledUserFind(s, lan, user)) {
        ++u->logins;
    } else {
        if (s.users[lan].size() >= timing::kMaxUsersPerLan) {
            warning(kTooManyUsers,
                    "Too many service users on LAN " + std::to_string(lan) + ", login of \"" + userName(user) +
                        "\" not counted");
            return;
        }
        // Inserted at the front, which keeps the list newest first.
        s.users[lan].insert(s.users[lan].begin(), LoginUser{userName(user), 1});
    }
    // lanLogins is the total of all users' logins on that LAN and decides its LED.
    ++s.lanLogins[lan];
}

void statledUserRemove(StatledState& s, int lan, const char* user)
{
    LoginUser* u = statledUserFind(s, lan, user);
    // Unknown names and names at zero logins change nothing, so extra logouts cannot drive
    // lanLogins down.
    if (u == nullptr || u->logins == 0) return;
    --u->logins;
    if (s.lanLogins[lan] > 0) --s.lanLogins[lan];
    if (u->logins == 0) {
        auto& list = s.users[lan];
        // Every entry at zero logins is erased; u is not used after this, since erasing can move
        // entries.
        list.erase(std::remove_if(list.begin(), list.end(), [](const LoginUser& x) { return x.logins == 0; }),
                   list.end());
    }
}

void statledLanLedsUpdate(StatledState& s)
{
    // Level 0 while the LAN has any login, 1 when it has none.
    for (int lan = 0; lan < 2; ++lan) gpioLineLevelSet(timing::kLanLedLines[lan], s.lanLogins[lan] > 0 ? 0 : 1);
}

}  // namespace ledd
