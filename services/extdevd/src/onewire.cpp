// The 1-Wire worker and its registry (onewire.h).
#include "onewire.h"

#include <syslog.h>

#include <cstring>
#include <mutex>

#include "board.h"
#include "core.h"
#include "lwow.h"
#include "timing.h"

namespace extdevd {

// Cleared by the service to end oneWireThread's loop; the thread checks it once per step.
std::atomic<bool> gOneWireRun{false};

namespace {

// ids, temperatures and readTimes are parallel arrays of idCount entries. freeIds holds ids found
// on the bus that no device registered. waiting counts devices that asked for an id and have none
// yet.
struct Registry {
    lwow_t bus{};
    lwow_rom_t ids[kOneWireMaxIds]{};
    uint8_t idCount = 0;
    float temperatures[kOneWireMaxIds]{};
    uint32_t readTimes[kOneWireMaxIds]{};
    uint8_t waiting = 0;
    lwow_rom_t freeIds[kOneWireMaxIds]{};
    uint8_t freeCount = 0;
    uint32_t lastSearch = 0;
    uint32_t lastRead = 0;
    bool started = false;  // the search and read clocks run from the first step
};

Registry gRegistry;
// Guards every access to gRegistry, from the worker thread and from the device drivers alike.
std::mutex gLock;

bool zero(const uint8_t id[8])
{
    static const uint8_t none[8] = {};
    return std::memcmp(id, none, 8) == 0;
}

int findIn(const lwow_rom_t* list, int count, const uint8_t id[8])
{
    for (int i = 0; i < count; ++i)
        if (std::memcmp(list[i].rom, id, 8) == 0) return i;
    return -1;
}

// Points the multiplexer at the 1-Wire line before each bus cycle.
void selectBus() { muxSelectBus(serialGetHandler(SERIAL_LINE_ONEWIRE)); }

void searchCycle(Registry& r)
{
    selectBus();
    lwow_rom_t found[kOneWireMaxIds];
    size_t n = 0;
    // A failed search changes nothing, so the free ids of the last good search stay.
    if (lwow_search_devices(&r.bus, found, kOneWireMaxIds, &n) != lwowOK) return;
    for (size_t i = 0; i < n; ++i) {
        if (findIn(r.ids, r.idCount, found[i].rom) >= 0 || findIn(r.freeIds, r.freeCount, found[i].rom) >= 0) continue;
        // New ids beyond kOneWireMaxIds free entries are dropped.
        if (r.freeCount < kOneWireMaxIds) r.freeIds[r.freeCount++] = found[i];
    }
    // Free ids this search did not find are gone.
    for (int i = 0; i < r.freeCount;) {
        if (findIn(found, (int)n, r.freeIds[i].rom) >= 0) {
            ++i;
            continue;
        }
        std::memmove(&r.freeIds[i], &r.freeIds[i + 1], sizeof(lwow_rom_t) * size_t(r.freeCount - i - 1));
        --r.freeCount;
    }
}

void readCycle(Registry& r)
{
    selectBus();
    // Conversions are started on every sensor first and waited for once, so a single conversion
    // time covers the whole bus.
    bool started[kOneWireMaxIds] = {};
    for (int i = 0; i < r.idCount; ++i) {
        for (int t = 0; t < timing::kOneWireTries && !started[i]; ++t) {
            started[i] = lwow_ds18x20_start(&r.bus, &r.ids[i]) != 0;
            sleepMicroseconds(timing::kOneWireTryPauseUs);
        }
    }
    sleepMicroseconds(timing::kOneWireConversionUs);
    for (int i = 0; i < r.idCount; ++i) {
        // Sensors whose start failed on every try are not read. A sensor whose reads all fail
        // keeps its previous temperature and time.
        if (!started[i]) continue;
        for (int t = 0; t < timing::kOneWireTries; ++t) {
            float value = 0;
            bool ok = lwow_ds18x20_read(&r.bus, &r.ids[i], &value) != 0;
            sleepMicroseconds(timing::kOneWireTryPauseUs);
            if (ok) {
                r.temperatures[i] = value;
                r.readTimes[i] = monotonicSeconds();
                break;
            }
        }
    }
}

}  // namespace

void oneWireOpen()
{
    std::lock_guard lock(gLock);
    // Each open drops every id and reading left from a previous run.
    gRegistry = Registry{};
    lwow_init(&gRegistry.bus, &lwow_ll_drv_linux, nullptr);
}

void oneWireClose()
{
    std::lock_guard lock(gLock);
    lwow_deinit(&gRegistry.bus);
}

void oneWireStep()
{
    std::lock_guard lock(gLock);
    Registry& r = gRegistry;
    uint32_t now = monotonicSeconds();
    if (!r.started) {
        // Due at once: the clocks start long enough ago.
        r.lastSearch = now - timing::kOneWireSearchEveryS - 1;
        r.lastRead = now - timing::kOneWireReadEveryS - 1;
        r.started = true;
    }
    // The bus is searched only while some device waits for an id to adopt.
    if (r.waiting > 0 && now - r.lastSearch > timing::kOneWireSearchEveryS) {
        searchCycle(r);
        r.lastSearch = now;
    }
    if (r.idCount > 0 && now - r.lastRead > timing::kOneWireReadEveryS) {
        readCycle(r);
        r.lastRead = now;
    }
}

void oneWireThread()
{
    syslog(LOG_INFO, "Onewire thread started");
    oneWireOpen();
    // Runs until gOneWireRun is cleared. A stop therefore waits for the step in progress plus one
    // pause.
    while (gOneWireRun) {
        oneWireStep();
        sleepMicroseconds(timing::kOneWireStepUs);
    }
    oneWireClose();
    syslog(LOG_INFO, "Onewire thread stopped");
}

int oneWireIdRegister(const uint8_t id[8])
{
    std::lock_guard lock(gLock);
    Registry& r = gRegistry;
    // An all-zero id only counts the device as waiting for adoption.
    if (zero(id)) {
        ++r.waiting;
        return ONEWIRE_REGISTERED;
    }
    // The full check comes first, so while the list is full even a duplicate returns ONEWIRE_FULL.
    if (r.idCount >= kOneWireMaxIds) return ONEWIRE_FULL;
    if (findIn(r.ids, r.idCount, id) >= 0) {
        // A duplicate also counts as waiting, the same as a device that gave no id.
        ++r.waiting;
        return ONEWIRE_DUPLICATE;
    }
    std::memcpy(r.ids[r.idCount].rom, id, 8);
    r.temperatures[r.idCount] = 0;
    r.readTimes[r.idCount] = 0;
    ++r.idCount;
    return ONEWIRE_REGISTERED;
}

void oneWireIdRelease(const uint8_t id[8])
{
    std::lock_guard lock(gLock);
    Registry& r = gRegistry;
    if (zero(id)) {
        if (r.waiting > 0) --r.waiting;
        return;
    }
    int i = findIn(r.ids, r.idCount, id);
    if (i < 0) return;
    // The parallel arrays move together, so each reading stays with its id.
    const size_t tail = size_t(r.idCount - i - 1);
    std::memmove(&r.ids[i], &r.ids[i + 1], sizeof(lwow_rom_t) * tail);
    std::memmove(&r.temperatures[i], &r.temperatures[i + 1], sizeof(float) * tail);
    std::memmove(&r.readTimes[i], &r.readTimes[i + 1], sizeof(uint32_t) * tail);
    --r.idCount;
}

bool oneWireIdAdopt(uint8_t id[8])
{
    std::lock_guard lock(gLock);
    Registry& r = gRegistry;
    // Needs both a free id and a waiting device; the oldest free id is handed out first.
    if (r.freeCount == 0 || r.waiting == 0) return false;
    lwow_rom_t taken = r.freeIds[0];
    std::memmove(&r.freeIds[0], &r.freeIds[1], sizeof(lwow_rom_t) * size_t(r.freeCount - 1));
    --r.freeCount;
    --r.waiting;
    if (r.idCount < kOneWireMaxIds) {
        r.ids[r.idCount] = taken;
        r.temperatures[r.idCount] = 0;
        r.readTimes[r.idCount] = 0;
        ++r.idCount;
    }
    std::memcpy(id, taken.rom, 8);
    return true;
}

void oneWireReadingGet(const uint8_t id[8], float* temperature, uint32_t* time)
{
    std::lock_guard lock(gLock);
    int i = findIn(gRegistry.ids, gRegistry.idCount, id);
    // An unknown id leaves both outputs as the caller set them. A time of 0 means the sensor has
    // not been read since it was registered.
    if (i < 0) return;
    *temperature = gRegistry.temperatures[i];
    *time = gRegistry.readTimes[i];
}

int oneWireWaiting()
{
    std::lock_guard lock(gLock);
    return gRegistry.waiting;
}

int oneWireFreeCount()
{
    std::lock_guard lock(gLock);
    return gRegistry.freeCount;
}

int oneWireRegisteredCount()
{
    std::lock_guard lock(gLock);
    return gRegistry.idCount;
}

}  // namespace extdevd
