// What the relayd harnesses share: relayd's hooks set for a run without
// waits or traps, and a clean slate before each input (units, pending
// switches and the files relayd writes), so an input does the same every time.
#pragma once

#include <unistd.h>

#include "bus.h"
#include "context.h"
#include "fuzz_util.h"
#include "pdu/cpdus.h"
#include "pdu/files.h"
#include "pdu/ledlevels.h"
#include "pdu/model.h"
#include "pdu/paths.h"
#include "pdu/powerunit.h"
#include "pdu/serial.h"
#include "requests.h"
#include "units.h"

namespace fuzzrelayd {

inline int64_t gNow = 1000;
inline int64_t clock() { return gNow; }
inline void noPause(uint32_t) {}
inline void noTrap(int32_t, uint32_t, const char*) {}

inline void setUp(relayd::BusIo* bus)
{
    fuzz::quietSyslog();
    relayd::busInstall(bus);
    relayd::monotonicClockInstall(clock);
    relayd::pauseInstall(noPause);
    relayd::trapSendInstall(noTrap);
    for (const char* path : {PDU_SETTINGS_DIR "/x", PDU_STATE_DIR "/x", "/tmp/misc/x"}) pdu_make_parents(path);
}

inline void reset()
{
    relayd::cpdusRemoveFrom(0);
    relayd::pendingSwitchClear();
    relayd::ctx().workersRunning = true;
    gNow = 1000;
    for (const char* path : {PDU_CPDUS_CONFIG_PATH, PDU_FACTORY_SOCKETS_PATH, PDU_CPDU_EXCHANGE_PATH,
                             PDU_RELAYS_STATE_PATH, PDU_LED_LEVELS_CONFIG_PATH, PDU_BANKS_CONFIG_PATH,
                             PDU_ACC_ENERGY_PATH, PDU_CPDU_BUS_CONFIG_PATH, PDU_CALIBRATION_CONFIG_PATH,
                             PDU_CPDU_CALIBRATION_EXCHANGE_PATH, PDU_SERIAL_CONFIG_PATH, PDU_MODEL_PARAMS_PATH})
        unlink(path);
}

}  // namespace fuzzrelayd
