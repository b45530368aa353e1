// The module's write operations (setters.h).
#include "setters.h"

#include <cstring>

#include "device_setters.h"
#include "pdu/cpdus.h"
#include "pdu/files.h"
#include "pdu/guard.h"
#include "pdu/info.h"
#include "pdu/inputs_settings.h"
#include "pdu/lan.h"
#include "pdu/relays.h"
#include "pdu/snmp.h"
#include "pdu/util.h"

namespace snmpmod {

namespace {

// Every write goes onto the file as it is under its change lock (pdu/files.h):
// the web, the console and the services change the same files.
template <typename Change>
int changeInfo(Change&& change)
{
    // The record is loaded, changed by the lambda and saved under the file's change lock
    // (pdu/files.h), so each write replaces only the field its caller names and the other fields
    // keep what the file held.
    InfoConfig info;
    return settingsChange(PDU_INFO_SETTINGS_PATH, &info, infoConfigLoad, change, infoConfigSave);
}

template <typename Change>
int changeLan(Change&& change)
{
    // Only the first interface (iface[0]) is changed. The network settings are applied only after
    // the change returned 0, and the apply's result then becomes the call's result.
    LanConfig lan;
    const int rc = settingsChange(
        PDU_LAN_CONFIG_PATH, &lan, lanConfigLoad, [&](LanConfig& c) { change(c.iface[0]); }, lanConfigSave);
    return rc != 0 ? rc : networkSettingsApply();
}

template <typename Change>
int changeSnmp(Change&& change)
{
    SnmpConfig snmp;
    // As with the LAN: a non-zero change result is returned as it is and skips snmpConfigApply,
    // which gets the record as the change left it.
    const int rc = settingsChange(PDU_SNMP_CONFIG_PATH, &snmp, snmpConfigLoad, change, snmpConfigSave);
    return rc != 0 ? rc : snmpConfigApply(&snmp);
}

template <typename Change>
int changeInputs(Change&& change)
{
    // Static, so the same record object lasts between calls, and each change loads into it again.
    static InputsConfig inputs;
    return settingsChange(PDU_INPUTS_CONFIG_PATH, &inputs, inputsConfigLoad, change, inputsConfigSave);
}

// relayd stores the same file when its units change.
template <typename Change>
int changeCpdus(Change&& change)
{
    // Static like the inputs record. The outlet names live per module inside it, which is why
    // unitOutlet walks the modules.
    static CpdusConfig cpdus;
    return settingsChange(PDU_CPDUS_CONFIG_PATH, &cpdus, cpdusConfigLoad, change, cpdusConfigSave);
}

// Outlet index (0-based, in load order) of a unit to its record among the
// unit's modules: the file keeps names there, not in the loads shortcuts.
LoadConfig* unitOutlet(CpduConfig& unit, uint32_t index)
{
    // first is the global index of the current module's first outlet, and each module's count is
    // clamped to kMduMaxLoads. Example: modules with 4 and 6 loads and index 5 give first 0 (5 is
    // not below 4), then first 4 (5 is below 10), so the result is load[1] of the second module.
    // An index past all modules gives nullptr.
    uint32_t first = 0;
    for (int m = 0; m < unit.mduNum && m < kCpduMaxModules; ++m) {
        const uint32_t count = unit.mdu[m].loadNum < kMduMaxLoads ? unit.mdu[m].loadNum : kMduMaxLoads;
        if (index < first + count) return &unit.mdu[m].load[index - first];
        first += count;
    }
    return nullptr;
}

InputDinSettings* hts1Input(InputsConfig& inputs, uint32_t n)
{
    // n counts from 1 over the HTS1 inputs only, and other types are skipped. Example: dins typed
    // A, HTS1, B, HTS1 with n = 2 returns dins[3]. n = 0 never matches, because seen is at least 1
    // when compared.
    uint32_t seen = 0;
    for (int k = 0; k < inputs.dinNumber && k < kInputsSettingsMaxDin; ++k)
        if (inputs.dins[k].type == INPUT_DIN_TYPE_HTS1 && ++seen == n) return &inputs.dins[k];
    return nullptr;
}

}  // namespace

// The three controller fields share changeInfo, so each write leaves the other two as the file
// held them.
int serviceSetControllerName(const char* text)
{
    return changeInfo([&](InfoConfig& i) { pduCopyField(i.name, text); });
}
int serviceSetControllerOwner(const char* text)
{
    return changeInfo([&](InfoConfig& i) { pduCopyField(i.owner, text); });
}
int serviceSetControllerAddress(const char* text)
{
    return changeInfo([&](InfoConfig& i) { pduCopyField(i.address, text); });
}

int serviceSetLanIp(const char* text)
{
    return changeLan([&](LanIfaceConfig& i) { pduCopyField(i.ip, text); });
}
int serviceSetLanMask(const char* text)
{
    return changeLan([&](LanIfaceConfig& i) { pduCopyField(i.mask, text); });
}
int serviceSetLanGate(const char* text)
{
    return changeLan([&](LanIfaceConfig& i) { pduCopyField(i.gw, text); });
}

int serviceSetSecLevel(int32_t value)
{
    return changeSnmp([&](SnmpConfig& s) { s.secLvl = value; });
}
int serviceSetAuth(int32_t value)
{
    // Only 1 selects MD5; every other value selects SHA1.
    return changeSnmp([&](SnmpConfig& s) { s.auth = value == 1 ? SNMP_AUTH_MD5 : SNMP_AUTH_SHA1; });
}
int serviceSetPriv(int32_t value)
{
    // Only 1 selects DES; every other value selects AES.
    return changeSnmp([&](SnmpConfig& s) { s.enc = value == 1 ? SNMP_ENC_DES : SNMP_ENC_AES; });
}
int serviceSetUsername(const char* text)
{
    return changeSnmp([&](SnmpConfig& s) { pduCopyField(s.user, text); });
}
int serviceSetAuthPass(const char* text)
{
    return changeSnmp([&](SnmpConfig& s) { pduCopyField(s.authPass, text); });
}
int serviceSetPrivPass(const char* text)
{
    return changeSnmp([&](SnmpConfig& s) { pduCopyField(s.encPass, text); });
}

// No value is taken: each call flips enable, so two calls in a row restore the starting state.
int serviceToggleGuardState()
{
    GuardConfig guard;
    return settingsChange(
        PDU_GUARD_CONFIG_PATH, &guard, guardConfigLoad, [](GuardConfig& g) { g.enable = g.enable ? 0 : 1; },
        guardConfigSave);
}

int serviceSetDinName(uint32_t n, const char* name)
{
    // The index and the name are refused before the file is touched. The count check needs the
    // loaded record, so it runs inside the change, against dinNumber and the array size.
    if (n == 0 || deviceNameTaken(name)) return -1;
    return changeInputs([&](InputsConfig& in) {
        if (n > in.dinNumber || n > (uint32_t)kInputsSettingsMaxDin) return -1;
        pduCopyField(in.dins[n - 1].name, name);
        return 0;
    });
}

int serviceSetAinName(uint32_t n, const char* name)
{
    if (n == 0 || deviceNameTaken(name)) return -1;
    return changeInputs([&](InputsConfig& in) {
        if (n > in.ainNumber || n > (uint32_t)kInputsSettingsMaxAin) return -1;
        pduCopyField(in.ains[n - 1].name, name);
        return 0;
    });
}

int serviceSetHts1Name(uint32_t n, const char* name)
{
    if (n == 0 || deviceNameTaken(name)) return -1;
    return changeInputs([&](InputsConfig& in) {
        // No n == 0 test is needed here: hts1Input then finds no input and the change returns -1.
        InputDinSettings* d = hts1Input(in, n);
        if (!d) return -1;
        pduCopyField(d->name, name);
        return 0;
    });
}

int serviceSetHts1Threshold(uint32_t n, Hts1Threshold which, float value)
{
    return changeInputs([&](InputsConfig& in) {
        InputDinSettings* d = hts1Input(in, n);
        if (!d) return -1;
        Hts1Settings& t = d->tail.hts1;
        // The array follows the Hts1Threshold order, so the enum value picks the field. For
        // example, HTS1_HUMID_ALARM_LOW (6) writes humidAlarmLow.
        float* fields[] = {&t.tempAlarmHigh,  &t.tempWarnHigh,  &t.tempAlarmLow,  &t.tempWarnLow,
                           &t.humidAlarmHigh, &t.humidWarnHigh, &t.humidAlarmLow, &t.humidWarnLow};
        *fields[which] = value;
        return 0;
    });
}

int serviceSetSocketName(uint32_t n, const char* name)
{
    return changeCpdus([&](CpdusConfig& c) {
        // n counts from 1 over the controller's own unit (c.pdu). A value outside
        // 1..kRelaysMaxLoads, or past the unit's configured outlets, is refused.
        LoadConfig* load = n == 0 || n > (uint32_t)kRelaysMaxLoads ? nullptr : unitOutlet(c.pdu, n - 1);
        if (!load) return -1;
        pduCopyField(load->name, name);
        return 0;
    });
}

int serviceSetSocketState(uint32_t n, uint8_t state)
{
    // The bound keeps n - 1 within a uint8_t: n = 256 sends global index 255. Any non-zero state
    // switches the load on.
    if (n == 0 || n > 256) return -1;
    // relayd may have started after the daemon: the client opens on use.
    pduRelaysBegin(kRelaysClientQueue);
    return pduRelaysLoadSwitchByGlobalIdx((uint8_t)(n - 1), state ? 1 : 0, nullptr);
}

int serviceSetCpduName(uint32_t unit, const char* name)
{
    return changeCpdus([&](CpdusConfig& c) {
        // unit == 0 is tested first, so unit - 1 cannot wrap. Unit 1 names c.cpdu[0].
        if (unit == 0 || unit - 1 >= c.cpduNum || unit > (uint32_t)kRelaysMaxUnits - 1) return -1;
        pduCopyField(c.cpdu[unit - 1].name, name);
        return 0;
    });
}

int serviceSetCpduSocketName(uint32_t unit, uint32_t outlet, const char* name)
{
    if (outlet < 1 || outlet > (uint32_t)kRelaysMaxLoads || unit == 0) return -1;
    return changeCpdus([&](CpdusConfig& c) {
        if (unit > c.cpduNum || unit >= (uint32_t)kRelaysMaxUnits) return -1;
        // outlet counts from 1 here and from 0 for unitOutlet. The record comes from that unit's
        // own module list.
        LoadConfig* load = unitOutlet(c.cpdu[unit - 1], outlet - 1);
        if (!load) return -1;
        pduCopyField(load->name, name);
        return 0;
    });
}

int serviceSetCpduSocketState(uint32_t unit, uint32_t outlet, uint8_t state)
{
    if (outlet < 1 || outlet > (uint32_t)kRelaysMaxLoads || unit == 0 || unit >= (uint32_t)kRelaysMaxUnits) return -1;
    pduRelaysBegin(kRelaysClientQueue);
    // The unit number is passed as given, counting from 1, while the outlet is passed counting
    // from 0. No settings file is read for a switch.
    return pduRelaysLoadSwitch((uint8_t)unit, (uint8_t)(outlet - 1), state ? 1 : 0, nullptr);
}

}  // namespace snmpmod
