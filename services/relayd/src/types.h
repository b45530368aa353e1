// relayd's unit, module, outlet and measurement records.
#pragma once

#include <time.h>

#include <cstdint>

#include "pdu/cpdus.h"
#include "pdu/ledlevels.h"
#include "pdu/model.h"
#include "pdu/powerunit.h"
#include "pdu/relays.h"
#include "transfer.h"

namespace relayd {

constexpr int kMaxUnits = kRelaysMaxUnits;
constexpr int kMaxModules = kCpduMaxModules;
constexpr int kMaxLoads = kRelaysMaxLoads;
constexpr int kMaxBanks = kRelaysMaxBanks;
constexpr int kMduMaxRelays = 6;
constexpr int kMduMaxChannels = 6;
constexpr int kOnboardMaxRelays = 10;

enum ModuleKind : uint32_t {
    MODULE_NONE = 0,
    MODULE_MDU = 1,  // metering and switching module on the internal bus
    MODULE_ONBOARD_RELAYS = 2,
    MODULE_ONBOARD_METER = 3,
    MODULE_INTERNAL_ATS = 4,
};

struct ChannelMeasure {
    float voltage;
    float current;
    float power;  // kW
    float reactivePower;
    float apparentPower;
    uint32_t activeEnergy;  // Wh
    uint32_t reactiveEnergy;
    uint32_t apparentEnergy;
    time_t timestamp;
    // What a counter run-back added to the energies above since the last
    // fold (the module's own counters do not hold it).
    uint32_t runBackActive;
    uint32_t runBackReactive;
    uint32_t runBackApparent;
};

struct RelayItem {
    uint8_t state;  // what the module reports
    uint8_t wanted;
    uint8_t pending;  // a write was accepted and not yet notified
};

struct OutletIndication {
    uint32_t bankStatus;
    uint32_t relayOn;
};

// The display's wishes and the sync's progress, kept in the module (panel.h).
struct PanelState {
    uint8_t displayStatus;  // last value of the status register
    uint8_t statusCleared;  // the status register was cleared once after the module was found
    uint8_t listPushing;
    uint8_t sensorIndex;
    uint8_t sensorCount;
    uint8_t loadIndex;
    uint8_t listResend;
    uint8_t identityResend;
    uint8_t phasesResend;
    uint8_t pad;
};
static_assert(sizeof(PanelState) == 10);

struct BusModule {
    uint8_t bankMeter;
    uint8_t cpduIdx;
    uint8_t moduleIdx;
    char name[21];
    ModuleKind kind;
    // Kind 1 (and the address of kind 4). Kinds 2 and 3 keep their relay or
    // channel count in `address`.
    uint8_t address;
    uint8_t variant;
    uint8_t family;
    void* mbDevice;
    uint8_t hasDisplay;
    uint8_t indicationOn;
    uint8_t indicationModule;
    OutletIndication outletIndication[kMduMaxRelays];
    PanelState panel;  // display sync progress
    char swVersion[16];
    uint8_t online;
    uint16_t failCount;
    int64_t lastProbe;  // monotonic seconds
    uint8_t relayNum;
    RelayItem relays[kOnboardMaxRelays];
    uint8_t channelNum;
    ChannelMeasure channels[kMduMaxChannels];
    uint64_t pollCount;  // on-board meter
    // Kind 4: the internal transfer switch's link (`online`, `failCount` and
    // `lastProbe` above are its own too).
    TransferSwitchContext ats;
    uint8_t atsOpen;     // the context holds its master devices
    uint32_t atsStatus;  // PduStatus_t as relayd rates the switch
    uint8_t traps;
    uint8_t emails;
    uint8_t ocpEnabled;
    uint8_t swChecked;
    uint8_t modelSent;
    int64_t lastAnswer;  // wall-clock time of the last answered poll
};

struct LoadRecord {
    char name[21];
    SocketType_t socketType;
    uint8_t bankIndex;
    bool hasControl;
    bool hasMeasure;
    bool energySupported;
    bool rebootPending;
    bool watchdog;
    uint32_t rebootDelay;
    // A reboot or watchdog toggle switches the outlet back to this state once
    // the toggle is confirmed and the reload time has passed (monotonic ms;
    // 0 while not armed). The Modbus-thread's poll cycle carries it out, so no
    // other thread ever acts on a load record that may have been rebuilt.
    uint8_t rebootReturn;
    int64_t rebootDeadlineMs;
    uint8_t indexInCpdu;
    uint8_t cpduIdx;
    uint8_t moduleIdx;
    uint8_t channel;
    float voltageGain;
    float powerGain;
    float currentGain;
};

struct BankState {
    uint8_t valid;
    float current;
    float voltage;
    float power;
    float reactivePower;
    float apparentPower;
    uint32_t breakerState;
    uint8_t energyValid;
    uint32_t activeEnergy;
    uint32_t reactiveEnergy;
    uint32_t apparentEnergy;
    uint32_t status;
    int32_t timestamp;
    uint8_t breakerCount;
};

struct BankGains {
    float voltageGain;
    float powerGain;
    float currentGain;
};

struct PhaseMeasure {
    uint32_t valid;
    float current;
    float voltage;
    float power;
    float reactivePower;
    float apparentPower;
    uint32_t energyValid;
    uint32_t activeEnergy;
    uint32_t reactiveEnergy;
    uint32_t apparentEnergy;
    int32_t timestamp;
};

struct CpduRecord;
using BankGetFn = void (*)(CpduRecord* unit, int bank);
using BankStateGetFn = void (*)(CpduRecord* unit, int bank);
using LoadBanksAssignFn = void (*)(CpduRecord* unit);
using PhaseGetFn = void (*)(PhaseMeasure* out, CpduRecord* unit, int phase);

struct CpduRecord {
    uint8_t cpduId;
    uint8_t baseAddress;
    uint32_t loadNum;
    LoadRecord loads[kMaxLoads];
    char name[21];
    char model[51];
    char mduSw[16];
    uint8_t mduSwSame;
    uint8_t mduSwNew;
    uint8_t atsSwNew;
    uint32_t moduleNum;
    BusModule modules[kMaxModules];
    BankState banks[kMaxBanks];
    BankGains bankGains[kMaxBanks];
    LedLevel ledLevels[kMaxBanks];
    float totalPower;
    float totalReactivePower;
    float totalApparentPower;
    uint8_t banksLost;  // banks left out of the totals: their meter is lost
    ModelSettings modelSettings;
    uint8_t ready;
    int64_t lastRefresh;
    int64_t lastEnergySave;
    AccEnergyRecord energyBase;  // saved energy bases, Wh
    BankGetFn bankGet;
    BankStateGetFn bankStateGet;
    LoadBanksAssignFn loadBanksAssign;
    PhaseGetFn phaseGet;

    uint8_t bankNum() const { return modelSettings.bank; }
    uint8_t modelFlags() const { return modelSettings.flags; }
    bool hasBreakers() const { return modelSettings.has_circuit_breaker != 0; }
};

}  // namespace relayd
