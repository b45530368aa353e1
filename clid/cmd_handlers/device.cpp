// device: the external devices list (names, templates, ports, groups, flags).
// extdevd follows a saved list by itself. Of the template settings the
// thermometer's and the flood sensor's are built; the others and the template
// actions answer "not supported" until they are.

#include <syslog.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cmd_handlers.h"
#include "pdu/devices.h"
#include "pdu/extdevcmd.h"
#include "pdu/files.h"
#include "pdu/inputs_settings.h"
#include "pdu/log.h"
#include "pdu/modbus_server.h"
#include "pdu/rights.h"
#include "pdu/sensors.h"
#include "pdu/util.h"

namespace {

constexpr uint32_t kDeviceOutputSize = 4096;
constexpr size_t kDeviceNameMax = 20;
constexpr uint32_t kDeviceTypeLast = 10;
constexpr uint32_t kBusOneWire = 0;
constexpr uint32_t kBus485One = 1;
constexpr uint32_t kBus485Two = 2;
constexpr uint8_t kDeviceTypeThermometer = 0;
constexpr uint32_t kGroupCount = 4;
constexpr uint32_t kDeviceTypeFlood = 6;
constexpr long kAddressLow = 1;
constexpr long kAddressHigh = 254;
constexpr long kAlarmDelayMax = 65535;
constexpr uint32_t kDeviceTypeThermostat = 3;
constexpr uint32_t kDeviceTypeAts = 7;
constexpr uint32_t kDeviceTypeDoorhub = 10;

const char kListHeader[] =
    " #| Name                 | En  | Mon | Mail | Trap |  Template      | Group    | Port\n";

const char* onOff(uint8_t flag)
{
    return flag ? "on" : "off";
}

const char* portName(uint32_t bus)
{
    static const char* const names[] = {"1-wire", "RS485-1", "RS485-2"};
    return bus <= kBus485Two ? names[bus] : "unknown";
}

// The stored list, or an empty one while no file exists yet. A file that
// exists but cannot be read gives false: a change saved over it would wipe
// every device.
bool devicesLoad(DevicesSettings* d)
{
    std::memset(d, 0, sizeof *d);
    const int rc = devicesConfigLoad(d);
    if (rc == 0) return true;
    std::memset(d, 0, sizeof *d);
    return !pdu_file_exist(PDU_DEVICES_CONFIG_PATH);
}

int count(const DevicesSettings& d)
{
    return d.number < kDevicesMax ? d.number : kDevicesMax;
}

std::string field(const char (&name)[21])
{
    return std::string(name, strnlen(name, sizeof name));
}

void listView(OutputBuffer* ob, const DevicesSettings& d)
{
    if (count(d) == 0) {
        outputBufferPrintf(ob, "No devices were added\n");
        return;
    }
    outputBufferPrintf(ob, "%s", kListHeader);
    for (int i = 0; i < count(d); ++i) {
        const DeviceSettingsRecord& r = d.devices[i];
        outputBufferPrintf(ob, "%2d| %-20s | %-3s | %-3s | %-3s  | %-3s  | %-14s | %-8s | %s\n", i + 1,
                           field(r.name).c_str(), onOff(commonGetEnabled(&r.common)),
                           onOff(commonGetMonitor(&r.common)), onOff(commonGetEmails(&r.common)),
                           onOff(commonGetTraps(&r.common)), deviceTypeToStr(r.type),
                           guardGroupToStr(commonGetGroup(&r.common)), portName(r.bus));
    }
}

void deviceView(OutputBuffer* ob, const DeviceSettingsRecord& r)
{
    outputBufferPrintf(ob,
                       "Name       %s\nEnabled    %s\nMonitoring %s\nMail       %s\nTrap       %s\nTemplate   %s\n"
                       "Group      %s\nPort       %s\nSettings:\n",
                       field(r.name).c_str(), onOff(commonGetEnabled(&r.common)), onOff(commonGetMonitor(&r.common)),
                       onOff(commonGetEmails(&r.common)), onOff(commonGetTraps(&r.common)), deviceTypeToStr(r.type),
                       guardGroupToStr(commonGetGroup(&r.common)), portName(r.bus));
}

bool nameOfAnInput(const char* name)
{
    auto inputs = std::make_unique<InputsSettingsRecord>();
    if (inputsConfigLoad(inputs.get()) != 0) return false;
    auto same = [&](const char (&n)[21]) { return std::strncmp(n, name, sizeof n) == 0; };
    for (int i = 0; i < inputs->obNumber && i < kInputsMaxOnboard; ++i)
        if (same(inputs->onboards[i].name)) return true;
    for (int i = 0; i < inputs->dinNumber && i < kInputsMaxDin; ++i)
        if (same(inputs->dins[i].name)) return true;
    for (int i = 0; i < inputs->ainNumber && i < kInputsMaxAin; ++i)
        if (same(inputs->ains[i].name)) return true;
    return false;
}

// "on"/"off": 1, 0; -1 for another or no word.
int onOffWord(const char* word)
{
    if (std::strcmp(word, "on") == 0) return 1;
    if (std::strcmp(word, "off") == 0) return 0;
    return -1;
}

int flagWord(CommonSettings* c, uint8_t (*get)(const CommonSettings*), void (*set)(CommonSettings*, uint8_t),
             bool* changed)
{
    char value[128] = {};
    const int on = onOffWord(argNext(value, 127));
    if (on < 0) return CMD_UNKNOWN_ARG;
    if (get(c) == on) return CMD_SAME_VALUE;
    set(c, static_cast<uint8_t>(on));
    *changed = true;
    return CMD_OK;
}

// The view section of the device's template (none for the templates
// whose console settings are not built yet).
void settingsView(OutputBuffer* ob, DeviceSettingsRecord& r)
{
    if (const ThermometerConfig* t = deviceThermometerConfigGet(&r)) {
        outputBufferPrintf(ob,
                           "  ID:           %02X%02X%02X%02X%02X%02X%02X%02X\n  Alarm HIGH:   %d\n"
                           "  Alarm LOW:    %d\n  Warn  HIGH:   %d\n  Warn  LOW:    %d\n",
                           t->id[0], t->id[1], t->id[2], t->id[3], t->id[4], t->id[5], t->id[6], t->id[7],
                           t->temp_alm_high, t->temp_alm_low, t->temp_wrn_high, t->temp_wrn_low);
    }
    if (const FloodConfig* f = deviceFloodConfigGet(&r)) {
        outputBufferPrintf(ob, "  Address:      0x%02X\n  Baud rate:    %d\n  Alarm delay:  %d\n", f->id,
                           static_cast<int>(f->baud), f->alarmdelay);
    }
}

int thermometerSettingsSet(ThermometerConfig* t, const char* word)
{
    char value[128] = {};
    if (std::strcmp(word, "id") == 0) {
        argNext(value, 127);
        if (std::strlen(value) != 2 * sizeof t->id) return CMD_ARG_MISSING;
        for (size_t k = 0; k < 2 * sizeof t->id; ++k)
            if (!std::isxdigit(static_cast<unsigned char>(value[k]))) return CMD_BAD_VALUE;
        for (size_t k = 0; k < sizeof t->id; ++k) {
            const char pair[3] = {value[2 * k], value[2 * k + 1], '\0'};
            t->id[k] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
        }
        return CMD_OK;
    }
    struct Bound {
        const char* word;
        int8_t ThermometerConfig::*field;
        long low;
        int8_t ThermometerConfig::*lowField;  // null: `low` is the bound
        long high;
        int8_t ThermometerConfig::*highField;
    };
    static const Bound kBounds[] = {
        {"wrnl", &ThermometerConfig::temp_wrn_low, 0, &ThermometerConfig::temp_alm_low, 0,
         &ThermometerConfig::temp_wrn_high},
        {"wrnh", &ThermometerConfig::temp_wrn_high, 0, &ThermometerConfig::temp_wrn_low, 0,
         &ThermometerConfig::temp_alm_high},
        {"alml", &ThermometerConfig::temp_alm_low, -55, nullptr, 0, &ThermometerConfig::temp_wrn_low},
        {"almh", &ThermometerConfig::temp_alm_high, 0, &ThermometerConfig::temp_wrn_high, 125, nullptr},
    };
    for (const Bound& b : kBounds) {
        if (std::strcmp(word, b.word) != 0) continue;
        if (!argNext(value, 127)[0]) return CMD_ARG_MISSING;
        const long low = b.lowField ? t->*b.lowField : b.low;
        const long high = b.highField ? t->*b.highField : b.high;
        long v = 0;
        if (!parseNumberDec(value, low, high, &v)) return CMD_BAD_VALUE;
        t->*b.field = static_cast<int8_t>(v);
        return CMD_OK;
    }
    return CMD_UNKNOWN_ARG;
}

int floodSettingsSet(int i, FloodConfig* f, const char* word, bool* changed, char** out)
{
    char value[128] = {};
    long v = 0;
    if (std::strcmp(word, "id") == 0) {
        if (!parseNumberDec(argNext(value, 127), kAddressLow, kAddressHigh, &v)) return CMD_BAD_VALUE;
        f->id = static_cast<uint8_t>(v);
    } else if (std::strcmp(word, "alarmdelay") == 0) {
        if (!parseNumberDec(argNext(value, 127), 0, kAlarmDelayMax, &v)) return CMD_BAD_VALUE;
        f->alarmdelay = static_cast<uint16_t>(v);
    } else if (std::strcmp(word, "baud") == 0) {
        if (!parseNumberDec(argNext(value, 127), 0, 9600, &v) || (v != 2400 && v != 4800 && v != 9600))
            return CMD_BAD_VALUE;
        f->baud = static_cast<uint32_t>(v);
    } else if (std::strcmp(word, "buzzeroff") == 0) {
        if (extdevApiBegin(false) != 0) {
            extdevApiEnd();
            *out = strdup("Unable to open extdev service queue\n");
            return CMD_PROCESSING_ERROR;
        }
        const int sent = extdevVarfloodAlarmDisable(static_cast<uint8_t>(i));
        extdevApiEnd();
        if (sent != 0) {
            *out = strdup("Unable to send data to extdev service queue\n");
            return CMD_PROCESSING_ERROR;
        }
    } else {
        return CMD_UNKNOWN_ARG;
    }
    *changed = true;
    return CMD_OK;
}

// "settings" and its words: the template line and view, or the template's parser.
int settingsWord(DeviceSettingsRecord& r, int i, bool* changed, OutputBuffer* ob, char** out)
{
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        outputBufferPrintf(ob, "Template:   %s\n", deviceTypeToStr(r.type));
        settingsView(ob, r);
        return CMD_OK;
    }
    if (r.type > kDeviceTypeLast) {
        *out = strdup("Device's template has no settings\n");
        return CMD_OK;
    }
    if (r.type == kDeviceTypeThermometer) {
        const int rc = thermometerSettingsSet(deviceThermometerConfigGet(&r), word);
        *changed = rc == CMD_OK;
        return rc;
    }
    if (r.type == kDeviceTypeFlood) return floodSettingsSet(i, deviceFloodConfigGet(&r), word, changed, out);
    return CMD_NOT_SUPPORTED;
}

// Firmware of a thermostat, transfer switch or door hub: extdevd is told,
// then the update client fetches the file. The settings are not saved.
int swupdateWord(const DeviceSettingsRecord& r, int i)
{
    const char* kind = r.type == kDeviceTypeThermostat ? "THERMOSTAT"
                       : r.type == kDeviceTypeAts      ? "ATS"
                       : r.type == kDeviceTypeDoorhub  ? "DOORHUB"
                                                       : nullptr;
    if (!kind) {
        consolePrintf("You can only update Thermostat, Doorhub or VAR ATS!\r\n");
        return CMD_NOT_SUPPORTED;
    }
    char file[128] = {};
    if (!argNext(file, 127)[0]) return CMD_ARG_MISSING;
    // The name becomes one argument of the client: a plain file name only.
    if (!fileNameIsSafe(file)) return CMD_BAD_VALUE;
    if (extdevApiBegin(false) != 0) {
        extdevApiEnd();
        consolePrintf("Failed to open extdev service queue!\n");
        return CMD_PROCESSING_ERROR;
    }
    if (extdevDeviceSWUpdate(static_cast<uint8_t>(i)) != 0) {
        extdevApiEnd();
        consolePrintf("Failed to notify extdev service!\n");
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "User %s started %s device update process", shellUser(), kind);
    consolePrintf("Updating...\r\n");
    const int rc = swupdateClientRun(file);
    extdevApiEnd();
    return rc == 0 ? CMD_OK : CMD_PROCESSING_ERROR;
}

// The words after a device number; the device is at index i.
int deviceWord(DevicesSettings* d, int i, const char* word, bool* changed, OutputBuffer* ob, char** out)
{
    DeviceSettingsRecord& r = d->devices[i];
    char value[128] = {};
    if (std::strcmp(word, "remove") == 0) {
        if (deviceRemoveFromConfig(d, static_cast<uint8_t>(i)) != 0) return CMD_PROCESSING_ERROR;
        *changed = true;
        return CMD_OK;
    }
    if (std::strcmp(word, "name") == 0) {
        argNext(value, 127);
        if (!value[0] || std::strlen(value) > kDeviceNameMax) return CMD_BAD_VALUE;
        if (std::strncmp(r.name, value, sizeof r.name) == 0) return CMD_SAME_VALUE;
        auto stored = std::make_unique<DevicesSettings>();
        devicesLoad(stored.get());
        if (devicesIsNameTaken(stored.get(), value) || nameOfAnInput(value)) {
            consolePrintf("There is already a device, expander input, or input device with this name\n");
            return CMD_INTERNAL_ERROR;
        }
        // Whole field: a shorter name must not keep the old one's tail.
        pduCopyField(r.name, value);
        *changed = true;
        return CMD_OK;
    }
    if (std::strcmp(word, "on") == 0) {
        ModbusServerSettings modbus{};
        modbusServerSettingsLoad(&modbus);
        if (modbus.modbusRTUEnabled) {
            *out = strdup("Can't enable external device. Please, turn off Modbus RTU\n");
            return CMD_PROCESSING_ERROR;
        }
        if (r.type == kDeviceTypeNone) {
            *out = strdup("Please setup device before enabling\n");
            return CMD_PROCESSING_ERROR;
        }
        if (commonGetEnabled(&r.common)) return CMD_SAME_VALUE;
        commonSetEnabled(&r.common, 1);
        *changed = true;
        return CMD_OK;
    }
    if (std::strcmp(word, "off") == 0) {
        if (!commonGetEnabled(&r.common)) return CMD_SAME_VALUE;
        commonSetEnabled(&r.common, 0);
        *changed = true;
        return CMD_OK;
    }
    if (std::strcmp(word, "snmp") == 0) return flagWord(&r.common, commonGetTraps, commonSetTraps, changed);
    if (std::strcmp(word, "email") == 0) return flagWord(&r.common, commonGetEmails, commonSetEmails, changed);
    if (std::strcmp(word, "monitor") == 0) return flagWord(&r.common, commonGetMonitor, commonSetMonitor, changed);
    if (std::strcmp(word, "group") == 0) {
        argNext(value, 127);
        for (uint32_t g = 0; g < kGroupCount; ++g) {
            if (std::strcmp(value, guardGroupToStr(g)) != 0) continue;
            if (commonGetGroup(&r.common) == g) return CMD_SAME_VALUE;
            commonSetGroup(&r.common, static_cast<uint8_t>(g));
            *changed = true;
            return CMD_OK;
        }
        return CMD_UNKNOWN_ARG;
    }
    if (std::strcmp(word, "template") == 0) {
        argNext(value, 127);
        for (uint32_t t = 0; t <= kDeviceTypeLast; ++t) {
            if (std::strcmp(value, deviceTypeToStr(t)) != 0) continue;
            if (r.type == t) return CMD_SAME_VALUE;
            deviceConfigSetType(&r, static_cast<uint8_t>(t));
            if (t == kDeviceTypeThermometer) r.bus = kBusOneWire;
            else if (r.bus != kBus485One && r.bus != kBus485Two) r.bus = kBus485Two;
            deviceSetDefaultTemplateConfig(&r, static_cast<uint8_t>(i));
            *changed = true;
            return CMD_OK;
        }
        return CMD_UNKNOWN_ARG;
    }
    if (std::strcmp(word, "port") == 0) {
        if (r.type == kDeviceTypeThermometer) {
            *out = strdup("Incompatible parameter for this device type\n");
            return CMD_UNKNOWN_ARG;
        }
        argNext(value, 127);
        if (std::strcmp(value, "485-1") == 0) r.bus = kBus485One;
        else if (std::strcmp(value, "485-2") == 0) r.bus = kBus485Two;
        else return CMD_BAD_VALUE;
        *changed = true;
        return CMD_OK;
    }
    if (std::strcmp(word, "settings") == 0) return settingsWord(r, i, changed, ob, out);
    if (std::strcmp(word, "swupdate") == 0) return swupdateWord(r, i);
    return CMD_NOT_SUPPORTED;
}

}  // namespace

int deviceCommand(char** out)
{
    auto d = std::make_unique<DevicesSettings>();
    const bool usable = devicesLoad(d.get());
    OutputBuffer ob;
    char* text = outputBufferAlloc(&ob, kDeviceOutputSize);
    if (!text) return CMD_PROCESSING_ERROR;
    char word[128] = {};
    argNext(word, 127);
    bool changed = false;
    char* own = nullptr;
    int rc = CMD_INTERNAL_ERROR;
    if (!word[0]) {
        listView(&ob, *d);
        rc = CMD_OK;
    } else if (std::strcmp(word, "add") == 0) {
        if (!userAllowed(USER_ACTION_DEVICES)) {
            rc = CMD_NO_PERMISSION;
        } else {
            char name[128] = {};
            if (!argNext(name, 127)[0]) std::snprintf(name, sizeof name, "DEVICE %d", count(*d));
            const int added = deviceAddToConfig(d.get(), name);
            if (added == 0) {
                changed = true;
                rc = CMD_OK;
            } else {
                if (added == kDevicesNameUsed) consolePrintf("Device with this name already exists\n");
                if (added == kDevicesFull) consolePrintf("Too many devices\n");
                rc = CMD_PROCESSING_ERROR;
            }
        }
    } else if (std::strcmp(word, "default") == 0) {
        if (!userAllowed(USER_ACTION_FACTORY)) {
            rc = CMD_NO_PERMISSION;
        } else {
            std::memset(d.get(), 0, sizeof *d);
            changed = true;
            rc = CMD_OK;
        }
    } else if (count(*d) > 0) {
        const long n = std::strtol(word, nullptr, 10);
        if (n < 1 || n > count(*d)) {
            std::free(text);
            *out = strdup("No such device\n");
            return CMD_BAD_VALUE;
        }
        const int i = static_cast<int>(n - 1);
        char next[128] = {};
        if (!argNext(next, 127)[0]) {
            deviceView(&ob, d->devices[i]);
            settingsView(&ob, d->devices[i]);
            rc = CMD_OK;
        } else if (!userAllowed(USER_ACTION_DEVICES)) {
            rc = CMD_NO_PERMISSION;
        } else {
            rc = deviceWord(d.get(), i, next, &changed, &ob, &own);
        }
    }
    if (rc == CMD_OK && changed) {
        std::free(text);
        // Saving over a list that could not be read would wipe every device.
        if (!usable) return CMD_PROCESSING_ERROR;
        const int saved = devicesConfigSave(d.get());
        if (saved == PDU_FILE_BAD_LIST) {
            consolePrintf("Bad device name format\n");
            return CMD_BAD_VALUE;
        }
        if (saved == PDU_FILE_NAME_TWICE) {
            consolePrintf("Name of devices is not unique\n");
            return CMD_BAD_VALUE;
        }
        if (saved != 0) {
            consolePrintf("Can't save devices config, err: %d\n", saved);
            return CMD_INTERNAL_ERROR;
        }
        return CMD_OK;
    }
    if (own) {
        std::free(text);
        *out = own;
        return rc;
    }
    if (rc != CMD_OK || text[0] == '\0') {
        std::free(text);
        return rc;
    }
    *out = text;
    return rc;
}
