// Process-wide state of relayd and the operations every part shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "buslock.h"
#include "pdu/heartbeat.h"
#include "pdu/lan.h"
#include "pdu/reports.h"
#include "types.h"

namespace relayd {

using ProgressFn = void (*)();

struct Context {
    std::atomic<bool> serviceRunning{true};
    std::atomic<bool> workersRunning{false};
    std::atomic<uint32_t> modbusProgress{0};
    std::atomic<uint32_t> requestProgress{0};
    std::atomic<uint32_t> updateProgress{0};
    std::atomic<bool> updateRequested{false};
    std::atomic<int8_t> updateTarget{0};

    HeartbeatSemaphore* heartbeat = nullptr;
    ReportShmem report;  // the relays report segment
    bool reportLockReady = false;

    // Timed: the main thread waits for it only so long (supervision must go on
    // while a worker is stuck in a bus exchange).
    BusLock busLock;
    std::mutex configLock;
    std::mutex reportLock;

    // Registry of power units: the first cpduCount entries are in use.
    CpduRecord units[kMaxUnits];
    uint8_t cpduCount = 0;
};

Context& ctx();

// The LAN settings of this pass (loaded at its start); lanConfigGet hands out
// a copy with the DHCP addresses refreshed at most every 30 s.
void lanConfigSet(const LanConfig& config);
void lanConfigGet(LanConfig* out);

// Monotonic seconds (CLOCK_MONOTONIC_COARSE). Tests install their own clock.
int64_t monotonicNow();
void monotonicClockInstall(int64_t (*clock)());
// Monotonic milliseconds, for the short reload times of outlet reboots. With
// a test clock installed it follows that clock (its seconds times 1000).
int64_t monotonicMs();

// Pauses of bus procedures (between broadcasts, after resets). Tests install
// their own so that nothing waits.
void pauseUs(uint32_t us);
void pauseInstall(void (*pause)(uint32_t us));

// Called by the bus before each exchange. Where the present thread opened
// its gaps (SwitchGaps), the outlet switches that wait take the bus there;
// elsewhere it does nothing.
void busExchangeGap();
// Opens (or, nested, closes again) the gaps of the present thread's bus work
// for its scope. Open only where no lock but busLock is held and no record
// that a switch reads or writes is half changed between two exchanges.
class SwitchGaps {
public:
    explicit SwitchGaps(bool open);
    ~SwitchGaps();
    SwitchGaps(const SwitchGaps&) = delete;
    SwitchGaps& operator=(const SwitchGaps&) = delete;

private:
    bool outer_;
};

// Rewrites the relays report segment (report lock, then the library's lock).
// The caller holds busLock: the report reads the unit, module and load
// records, which the workers change under it.
void reportPublish();
// Posts the heartbeat; also the progress callback of long bus operations.
void heartbeatPost();
void heartbeatInstall(void (*post)());
void workersStop();
void updateRequest(int8_t unit);
bool updatePending();

// Notification queue, behind a hook so that tests can see what is queued.
using TrapSendFn = void (*)(int32_t id, uint32_t index, const char* text);
void trapSend(int32_t id, uint32_t index, const char* text);
void trapSendInstall(TrapSendFn fn);

}  // namespace relayd
