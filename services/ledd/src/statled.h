// ledd: the status LED (red and green elements), the LAN service LEDs and the
// reset button. The guard report decides the status LED's pattern every pass,
// the reset button overrides it while held; logins and logouts of service
// users arrive as StatLedRequest datagrams and light the LAN LEDs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ledlines.h"
#include "pdu/guard.h"
#include "pdu/statled.h"

namespace ledd {

enum LedMode : uint32_t {
    LED_OFF = 0,
    LED_ON = 1,
    LED_BLINK = 2,
};

struct LoginUser {
    std::string name;  // at most 50 characters
    uint32_t logins = 0;
};

struct StatledState {
    uint8_t red = 1;  // the elements' logical values
    uint8_t green = 0;
    uint32_t requestRed = LED_OFF, requestGreen = LED_OFF;
    uint32_t activeRed = LED_OFF, activeGreen = LED_OFF;
    bool fast = false;  // the reset button is pressed
    uint16_t buttonCounter = 0;
    std::vector<LoginUser> users[2];  // newest first
    uint32_t lanLogins[2] = {0, 0};
    GuardReport guard{};

    LedLines* lines = nullptr;
    // Bound as soon as /tmp has room for it (pdu/ipc.h dgramServerOpen).
    int socket = -1;
    // The socket's twin, root's own way in (pdu/ipc.h dgramTwinBind): the web
    // back end's and the console's notices, which other accounts' datagrams
    // on the shared socket never crowd out.
    int twin = -1;
    // Where the blink step's pause goes: the service sleeps, tests count.
    std::function<void(int ms)> sleep;
    // The guard report's copy: false keeps the last one.
    std::function<bool(GuardReport*)> guardCopy;
};

// Start-up: LED lines, reset button, socket, LAN LED lines. 0 or -1.
int statledInit(StatledState& s);
void statledDeinit(StatledState& s);
void statledGuardColours(StatledState& s);
void statledButtonCheck(StatledState& s);
void statledBlinkStep(StatledState& s);
void statledRequestsDrain(StatledState& s);
// The blink step's pause of the service: ms long, or until a stop signal; the
// notices root sends on the twin meanwhile are taken as they come, so a
// burst of them never waits for the pass and overflows the queue.
void statledPause(StatledState& s, int ms);
// One request as it came (length included): applied or refused with its warning.
void statledRequestHandle(StatledState& s, const void* data, size_t length);
void statledLanLedsUpdate(StatledState& s);
void statledUserAdd(StatledState& s, int lan, const char* user);
void statledUserRemove(StatledState& s, int lan, const char* user);
LoginUser* statledUserFind(StatledState& s, int lan, const char* user);

}  // namespace ledd
