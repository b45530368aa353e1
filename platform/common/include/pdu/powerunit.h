// Settings and state of the power units that relayd keeps besides the
// sockets settings (cpdus.h) and the LED levels (ledlevels.h): per-bank and
// per-outlet calibration gains, the bank layout the web pages show, the
// saved energy counters of the own unit, and the access key that unlocks
// configuration writes to the modules of a cascaded unit.
//
// Files (the JSON forms are written down beside the loaders, in
// powerunit_settings.cpp):
//   "/tmp/misc/calibration_conf.json"        own unit's calibration (PduCalibrationConfig)
//   "/tmp/cpdu_calibration.json"             calibration exchange file of a cascaded unit
//   "/home/system/settings/pdu/banks.json"   bank layout (BanksSettingsRecord)
//   "/home/system/state/energy.st"           saved energies of the own unit (AccEnergyRecord)
//   "/home/system/settings/pdu/cpdu_bus.json" access key of the modules (CpduBusConfig)
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"
#include "pdu/relays.h"

#define PDU_CALIBRATION_CONFIG_PATH "/tmp/misc/calibration_conf.json"
#define PDU_CPDU_CALIBRATION_EXCHANGE_PATH "/tmp/cpdu_calibration.json"
#define PDU_BANKS_CONFIG_PATH "/home/system/settings/pdu/banks.json"
#define PDU_ACC_ENERGY_PATH "/home/system/state/energy.st"
#define PDU_CPDU_BUS_CONFIG_PATH "/home/system/settings/pdu/cpdu_bus.json"

#pragma pack(push, 4)

struct CalibrationGains {
    float voltageGain;
    float powerGain;
    float currentGain;
};
static_assert(sizeof(CalibrationGains) == 12);

// Calibration of one unit: banks first, then outlets (load order).
struct PduCalibrationConfig {
    uint8_t bankNum;
    uint8_t pad0[3];
    CalibrationGains banks[kRelaysMaxBanks];
    uint8_t loadNum;
    uint8_t pad1[3];
    CalibrationGains loads[kRelaysMaxLoads];
};
static_assert(sizeof(PduCalibrationConfig) == 584);
static_assert(offsetof(PduCalibrationConfig, banks) == 4);
static_assert(offsetof(PduCalibrationConfig, loadNum) == 76);
static_assert(offsetof(PduCalibrationConfig, loads) == 80);

struct BankLayoutEntry {
    uint8_t phase;  // 0-based phase of the bank
    uint8_t bank;   // index of the bank within its phase
    uint8_t edit;   // the layout may be edited
};
struct PduBanksConfig {
    uint8_t hasATS;
    uint8_t bankNum;
    BankLayoutEntry banks_config[kRelaysMaxBanks];
};
struct BanksSettingsRecord {
    uint8_t pduNum;
    PduBanksConfig pdu_banks_config[kRelaysMaxUnits];
};
#pragma pack(pop)
static_assert(sizeof(BankLayoutEntry) == 3);
static_assert(sizeof(PduBanksConfig) == 20);
static_assert(sizeof(BanksSettingsRecord) == 101);
static_assert(offsetof(BanksSettingsRecord, pdu_banks_config) == 1);

#pragma pack(push, 4)
// Energy bases of the own unit, in watt-hours.
struct AccEnergyRecord {
    uint8_t bankNum;
    uint8_t pad0[3];
    uint32_t bankActive[kRelaysMaxBanks];
    uint32_t bankReactive[kRelaysMaxBanks];
    uint32_t bankApparent[kRelaysMaxBanks];
    uint8_t phaseNum;
    uint8_t pad1[3];
    uint32_t phaseActive[3];
    uint32_t phaseReactive[3];
    uint32_t phaseApparent[3];
    uint8_t loadNum;
    uint8_t pad2[3];
    uint32_t loadActive[kRelaysMaxLoads];
};
static_assert(sizeof(AccEnergyRecord) == 288);
static_assert(offsetof(AccEnergyRecord, bankActive) == 4);
static_assert(offsetof(AccEnergyRecord, bankReactive) == 28);
static_assert(offsetof(AccEnergyRecord, bankApparent) == 52);
static_assert(offsetof(AccEnergyRecord, phaseNum) == 76);
static_assert(offsetof(AccEnergyRecord, phaseActive) == 80);
static_assert(offsetof(AccEnergyRecord, phaseReactive) == 92);
static_assert(offsetof(AccEnergyRecord, phaseApparent) == 104);
static_assert(offsetof(AccEnergyRecord, loadNum) == 116);
static_assert(offsetof(AccEnergyRecord, loadActive) == 120);

struct CpduBusConfig {
    uint32_t accessKey;  // sent before configuration writes to a cascaded unit's modules
};
#pragma pack(pop)

constexpr uint32_t kCpduDefaultAccessKey = 0x3A5C71E9;

// Calibration: 0 when loaded or stored (PduFileResult otherwise); a failed
// load leaves the record zeroed, a failed save leaves the file as it was.
int pduCalibrationConfigLoad(PduCalibrationConfig* config);
int pduCalibrationConfigSave(const PduCalibrationConfig* config);
PDU_DECLARE_SETTINGS_STAMP(checkCalibrationSettingsChanged, settingsCalibrationLastChangeUpdate)
// Every gain 1.0 for the given bank and load counts (capped at 6 and 42).
void cpduCalibrationConfigDefault(PduCalibrationConfig* config, uint8_t bankNum, uint8_t loadNum);
// The exchange file of a cascaded unit's calibration (same form).
int cpduCalibrationConfigSave(const PduCalibrationConfig* config);
int cpduCalibrationConfigLoadFromFile(const char* path, PduCalibrationConfig* config);

// Bank layout: 0 when loaded or stored.
int banksConfigLoad(BanksSettingsRecord* config);
int banksConfigSave(const BanksSettingsRecord* config);
const PduBanksConfig* bankConfigPduGet(const BanksSettingsRecord* config, uint8_t unit);
const BankLayoutEntry* bankConfigGet(const PduBanksConfig* unit, uint8_t bank);

// Saved energies: 1 loaded, 0 not (missing or unreadable file; record zeroed).
int accEnergyLoad(AccEnergyRecord* record);
// 0 stored.
int accEnergySave(const AccEnergyRecord* record);

// Access key: always fills the record; the default key when the file is
// missing or unreadable (0 loaded, PduFileResult otherwise).
int cpduBusConfigLoad(CpduBusConfig* config);
int cpduBusConfigSave(const CpduBusConfig* config);
