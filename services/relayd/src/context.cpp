/*
 * Holds the process-wide state and the hooks every part calls through: the clock, pause, trap,
 * heartbeat and bus each sit behind a pointer that an install call replaces, and null brings back
 * the system default where one exists. A thread-local flag, scoped by SwitchGaps, decides whether
 * busExchangeGap hands the bus to waiting switches. The LAN settings are kept under their own
 * mutex, and their DHCP addresses are refreshed on read. reportPublish builds the relays report
 * and copies it into shared memory under two locks.
 */
#include "context.h"

#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "bus.h"
#include "loads.h"
#include "pdu/relays.h"
#include "pdu/trap.h"

namespace relayd {

namespace {

int64_t systemMonotonic()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    // Whole seconds; the nanoseconds are dropped.
    return t.tv_sec;
}

int64_t (*gClock)() = systemMonotonic;

void systemTrapSend(int32_t id, uint32_t index, const char* text) { pduTrapQueueClientSend(id, index, "%s", text); }

TrapSendFn gTrapSend = systemTrapSend;
BusIo* gBus = nullptr;

}  // namespace

Context& ctx()
{
    static Context context;
    return context;
}

int64_t monotonicNow() { return gClock(); }

int64_t monotonicMs()
{
    // A test clock gives only seconds, so its value times 1000 is returned. Otherwise the fine
    // clock is read: 5 s and 250000000 ns give 5250.
    if (gClock != systemMonotonic) return gClock() * 1000;
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

namespace {
void systemPause(uint32_t us) { usleep(us); }
void (*gPause)(uint32_t) = systemPause;
}  // namespace

void pauseUs(uint32_t us) { gPause(us); }
void pauseInstall(void (*pause)(uint32_t us)) { gPause = pause ? pause : systemPause; }
void monotonicClockInstall(int64_t (*clock)()) { gClock = clock ? clock : systemMonotonic; }

void trapSend(int32_t id, uint32_t index, const char* text) { gTrapSend(id, index, text); }
void trapSendInstall(TrapSendFn fn) { gTrapSend = fn ? fn : systemTrapSend; }

// Dereferences whatever busInstall stored, so busInstall must run before any bus work.
BusIo& bus() { return *gBus; }

namespace {
// Per thread, so gaps opened by one thread never let switches in during another thread's
// exchanges.
thread_local bool tSwitchGaps = false;
}

// Saves the enclosing value and restores it on destruction, so an inner SwitchGaps(false) closes
// the gaps only for its own scope.
SwitchGaps::SwitchGaps(bool open) : outer_(tSwitchGaps) { tSwitchGaps = open; }
SwitchGaps::~SwitchGaps() { tSwitchGaps = outer_; }

void busExchangeGap()
{
    if (tSwitchGaps) ctx().busLock.letSwitchesIn();
}
void busInstall(BusIo* io) { gBus = io; }

void reportPublish()
{
    Context& c = ctx();
    std::lock_guard lock(c.reportLock);
    // Static and reused; it is touched only while reportLock is held.
    static RelaysReport report;  // built outside the library's lock, copied in under it
    reportBuild(&report);
    if (c.report.addr == nullptr || c.report.size < sizeof report) {
        syslog(LOG_ERR, "Can't get shared memory to print report");
        return;
    }
    // The library's lock is held only for the copy; if it cannot be taken, this publish is
    // skipped.
    if (reportRelaysLock(1) != 0) return;
    std::memcpy(c.report.addr, &report, sizeof report);
    reportRelaysUnlock();
}

namespace {
void (*gHeartbeat)() = nullptr;
}

void heartbeatPost()
{
    if (gHeartbeat) gHeartbeat();
}

void heartbeatInstall(void (*post)()) { gHeartbeat = post; }

namespace {
std::mutex gLanLock;  // the panel sync and the switch's display read it from the Modbus-thread
LanConfig gLan{};
int64_t gLanRefreshed = -1;
constexpr int64_t kDhcpRefreshS = 30;
}  // namespace

void lanConfigSet(const LanConfig& config)
{
    std::lock_guard lock(gLanLock);
    gLan = config;
    // -1 forces a DHCP refresh on the next lanConfigGet.
    gLanRefreshed = -1;
}

void lanConfigGet(LanConfig* out)
{
    std::lock_guard lock(gLanLock);
    bool dhcp = gLan.iface[0].dhcp || (gLan.activeIfaceNum > 1 && gLan.iface[1].dhcp);
    int64_t now = monotonicNow();
    // Refreshed when not yet done since the last set or more than 30 s ago: after a refresh at 100
    // s, the next one comes at 131 s or later.
    if (dhcp && (gLanRefreshed < 0 || now - gLanRefreshed > kDhcpRefreshS)) {
        lanConfigResolveDhcpAddress(&gLan);
        gLanRefreshed = now;
    }
    *out = gLan;
}

void workersStop() { ctx().workersRunning = false; }

void updateRequest(int8_t unit)
{
    // The target is stored before the flag, so a thread that sees updateRequested set also sees
    // this target.
    ctx().updateTarget = unit;
    ctx().updateRequested = true;
}

bool updatePending() { return ctx().updateRequested; }

}  // namespace relayd
