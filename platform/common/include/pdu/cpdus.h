// Power-unit (sockets) settings: the own unit and up to four cascaded units,
// their modules and, per outlet, name, reboot delay, watchdog flag and type.
//
// Stored as "/home/system/settings/pdu/sock_conf.json" (CpdusConfig) and the
// own unit's factory layout "/home/system/settings/pdu/factory_sockets.json"
// (one unit object). The JSON form is written down beside the loader
// (cpdus_settings.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"
#include "pdu/paths.h"
#include "pdu/relays.h"

#define PDU_CPDUS_CONFIG_PATH "/home/system/settings/pdu/sock_conf.json"
#define PDU_FACTORY_SOCKETS_PATH "/home/system/settings/pdu/factory_sockets.json"
// The console's layout for relayd (command 12): the two programs' alone, in
// the private runtime folder.
#define PDU_CPDU_EXCHANGE_PATH PDU_PRIVATE_RUN_DIR "/cpdu.json"
#define PDU_RELAYS_STATE_PATH "/home/system/state/relays.st"

constexpr int kCpduMaxModules = 7;
constexpr int kMduMaxLoads = 10;

#pragma pack(push, 4)

struct LoadConfig {
    char name[21];
    uint8_t rt;  // reboot delay, seconds
    uint8_t wd;  // member of the ping-watchdog set
    uint8_t pad0;
    SocketType_t socketType;
};
static_assert(sizeof(LoadConfig) == 28);
static_assert(offsetof(LoadConfig, rt) == 21);
static_assert(offsetof(LoadConfig, wd) == 22);
static_assert(offsetof(LoadConfig, socketType) == 24);

struct MduConfig {
    uint8_t address;   // 0: the own unit's on-board relays
    uint8_t modelHi;   // family
    uint8_t modelLow;  // variant
    uint8_t loadNum;
    LoadConfig load[kMduMaxLoads];
};
static_assert(sizeof(MduConfig) == 284);
static_assert(offsetof(MduConfig, load) == 4);

struct CpduConfig {
    char name[21];
    char model[51];
    char sw_version[17];
    uint8_t mduNum;
    uint8_t pad0[2];
    MduConfig mdu[kCpduMaxModules];
};
static_assert(sizeof(CpduConfig) == 2080);
static_assert(offsetof(CpduConfig, model) == 21);
static_assert(offsetof(CpduConfig, sw_version) == 72);
static_assert(offsetof(CpduConfig, mduNum) == 89);
static_assert(offsetof(CpduConfig, mdu) == 92);

struct CpdusConfig {
    CpduConfig pdu;
    uint8_t cpduNum;  // cascaded units
    uint8_t pad0[3];
    CpduConfig cpdu[kRelaysMaxUnits - 1];
    uint8_t numLoads;
    uint8_t pad1[3];
    LoadConfig loads[kRelaysMaxUnits][kRelaysMaxLoads];
};
static_assert(sizeof(CpdusConfig) == 16288);
static_assert(offsetof(CpdusConfig, cpduNum) == 2080);
static_assert(offsetof(CpdusConfig, cpdu) == 2084);
static_assert(offsetof(CpdusConfig, numLoads) == 10404);
static_assert(offsetof(CpdusConfig, loads) == 10408);

#pragma pack(pop)

// Loaders and savers return 0 when loaded or stored (PduFileResult otherwise).
// A failed load leaves the record zeroed; a failed save leaves the file as it was.
int cpdusConfigLoad(CpdusConfig* config);
int cpdusConfigSave(const CpdusConfig* config);
void cpdusConfigLog(const CpdusConfig* config);
// Fills numLoads and loads[][] from the units' module records, in load order.
int cpduMakeLoadsShortcuts(CpdusConfig* config);
// The own unit's factory sockets layout, into a unit record.
int pduFactoryConfigLoad(CpduConfig* unit);
int pduFactoryConfigSave(const CpduConfig* unit);
// A whole CpdusConfig from an exchange file in the sock_conf.json form.
int cpduFactoryConfigLoadFromFile(const char* path, CpdusConfig* config);
// The record in the sock_conf.json form at path (e.g. the exchange file).
int cpduFactoryConfigSaveToFile(const CpdusConfig* config, const char* path);
// A factory outlet layout (a sock_conf.json record, whose entry `unit` is
// taken when present and else its first, or one unit object) made into a
// zeroed record holding only that unit: the own unit for 0, else cascaded
// unit `unit` with cpduNum = unit. 0, or -120 when the text is no layout or
// a name in it is no UTF-8 or holds a control character.
int cpduFactoryConfigMake(const char* text, CpdusConfig* out, uint8_t unit);

// Copy-out helpers of the web back end and the console: 0 when copied.
int cpdusConfigCpduGet(const CpdusConfig* config, uint8_t index, CpduConfig* out);
int cpduConfigMduGet(const CpduConfig* unit, uint8_t module, MduConfig* out);
// unit: -1 own unit, 0..3 cascaded units 1..4.
void cpdusConfigLoadNameSet(CpdusConfig* config, int8_t unit, uint8_t module, uint8_t load, const char* name);
void cpdusConfigLoadReloadTimeSet(CpdusConfig* config, int8_t unit, uint8_t module, uint8_t load, uint8_t rt);
void cpdusConfigLoadWatchdogSet(CpdusConfig* config, int8_t unit, uint8_t module, uint8_t load, bool wd);

// Puts onto now (the file as saved now) the operator's fields that mine
// changed from base (the copy mine was made from): unit names and, per
// outlet, name, reboot delay and watchdog flag, matched by unit, module
// address and outlet. What others saved to the other fields stays.
void cpdusConfigChangesApply(CpdusConfig* now, const CpdusConfig* base, const CpdusConfig* mine);

PDU_DECLARE_SETTINGS_STAMP(checkCpdusSettingsChanged, settingsCpdusLastChangeUpdate)
