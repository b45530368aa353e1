// The 1-Wire bus: a worker thread owns the bus and keeps a registry of the
// ROM ids the thermometers use, of the sensors no thermometer uses yet, and
// of the last reading of each registered id. The thermometer driver (main
// thread) only works on the registry, under its lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace extdevd {

constexpr int kOneWireMaxIds = 16;

enum OneWireRegisterResult : int {
    ONEWIRE_REGISTERED = 0,  // also: an all-zero id now waits for a sensor
    ONEWIRE_DUPLICATE = 2,   // another thermometer has the id; this one waits
    ONEWIRE_FULL = 3,
};

// The worker runs while this is set.
extern std::atomic<bool> gOneWireRun;

// The thread function: registry set up, a step every 100 ms while the flag
// is set, then the registry closed.
void oneWireThread();
void oneWireOpen();
void oneWireClose();
// One step of the worker (a search and a read cycle when due).
void oneWireStep();

int oneWireIdRegister(const uint8_t id[8]);
void oneWireIdRelease(const uint8_t id[8]);
bool oneWireIdAdopt(uint8_t id[8]);
// The last reading of a registered id and its monotonic time in seconds (0:
// never); the outputs stay as they are for an id that is not registered.
void oneWireReadingGet(const uint8_t id[8], float* temperature, uint32_t* time);

// For the tests: the registry's counts.
int oneWireWaiting();
int oneWireFreeCount();
int oneWireRegisteredCount();

}  // namespace extdevd
