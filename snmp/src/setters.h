// The module's write operations: each loads a settings record through
// libcommon, changes one field and saves it (and applies where the area
// has an apply step), or sends a relay or device request. A record that
// did not load is never saved. Results: 0 done, non-zero failed.
#pragma once

#include <cstdint>

namespace snmpmod {

constexpr const char* kRelaysClientQueue = "/mq-relays-out-snmp";

// Controller information.
int serviceSetControllerName(const char* text);
int serviceSetControllerOwner(const char* text);
int serviceSetControllerAddress(const char* text);
// First LAN interface, then the network settings are applied.
int serviceSetLanIp(const char* text);
int serviceSetLanMask(const char* text);
int serviceSetLanGate(const char* text);
// SNMPv3 settings, each saved and applied to snmpd.conf.
int serviceSetSecLevel(int32_t value);
int serviceSetAuth(int32_t value);
int serviceSetPriv(int32_t value);
int serviceSetUsername(const char* text);
int serviceSetAuthPass(const char* text);
int serviceSetPrivPass(const char* text);
// Inverts the guard settings' enable flag.
int serviceToggleGuardState();

// Inputs (n from 1). A new name is refused when a device holds it.
int serviceSetDinName(uint32_t n, const char* name);
int serviceSetAinName(uint32_t n, const char* name);
// The n-th digital input of type 7 (humidity sensor).
int serviceSetHts1Name(uint32_t n, const char* name);
enum Hts1Threshold : int {
    HTS1_TEMP_ALARM_HIGH,
    HTS1_TEMP_WARN_HIGH,
    HTS1_TEMP_ALARM_LOW,
    HTS1_TEMP_WARN_LOW,
    HTS1_HUMID_ALARM_HIGH,
    HTS1_HUMID_WARN_HIGH,
    HTS1_HUMID_ALARM_LOW,
    HTS1_HUMID_WARN_LOW,
};
int serviceSetHts1Threshold(uint32_t n, Hts1Threshold which, float value);

// Outlets and cascaded units.
int serviceSetSocketName(uint32_t n, const char* name);
int serviceSetSocketState(uint32_t n, uint8_t state);
int serviceSetCpduName(uint32_t unit, const char* name);
int serviceSetCpduSocketName(uint32_t unit, uint32_t outlet, const char* name);
int serviceSetCpduSocketState(uint32_t unit, uint32_t outlet, uint8_t state);

// True when a device of the devices settings holds the name (false while
// they cannot be read).
bool deviceNameTaken(const char* name);

}  // namespace snmpmod
