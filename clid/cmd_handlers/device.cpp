// device: the external devices list (names, templates, ports, groups, flags),
// each template's settings and actions (device_*.cpp). extdevd follows a
// saved list by itself.

#include <syslog.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cmd_handlers.h"
#include "device_templates.h"
#include "pdu/devices.h"
#include "pdu/extdevcmd.h"
#include "pdu/files.h"
#include "pdu/inputs_settings.h"
#include "pdu/labels.h"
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
constexpr uint32_t kDeviceTypeThermostat = 3;
constexpr uint32_t kDeviceTypeAts = 7;
constexpr uint32_t kDeviceTypeDoorhub = 10;

using devtpl::onOff;

const char kListHeader[] = " #| Name                 | En  | Mon | Mail | Trap |  Template      | Group    | Port\n";

// Every bus a device may name: the 1-Wire bus and each serial line, so that
// a device on line 3 or 4 (the four-line models) shows and sets as well.
const char* const kPortNames[] = {"1-wire", "RS485-1", "RS485-2", "RS485-3", "RS485-4"};
const char* const kPortWords[] = {nullptr, "485-1", "485-2", "485-3", "485-4"};
static_assert(sizeof kPortNames / sizeof kPortNames[0] == kSerialBusMax + 1);

const char* portName(uint32_t bus) { return bus <= kSerialBusMax ? kPortNames[bus] : "unknown"; }

// The stored list, or an empty one while no file exists yet. A file that
// exists but cannot be read gives false: a change saved over it would wipe
// every device.
bool devicesLoad(DevicesSettings* d) { return pduFileLoaded(devicesConfigLoad(d)); }

int count(const DevicesSettings& d) { return d.number < kDevicesMax ? d.number : kDevicesMax; }

std::string field(const char (&name)[21]) { return std::string(name, strnlen(name, sizeof name)); }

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

int flagWord(CommonSettings* c, uint8_t (*get)(const CommonSettings*), void (*set)(CommonSettings*, uint8_t),
             bool* changed)
{
    char value[128] = {};
    const int on = devtpl::onOffWord(argNext(value, 127));
    if (on < 0) return CMD_UNKNOWN_ARG;
    if (get(c) == on) return CMD_SAME_VALUE;
    set(c, static_cast<uint8_t>(on));
    *changed = true;
    return CMD_OK;
}

// The view section of the device's template (none for the energy meter and
// a device without template).
void settingsView(OutputBuffer* ob, DeviceSettingsRecord& r)
{
    using namespace devtpl;
    if (const ThermometerConfig* c = deviceThermometerConfigGet(&r)) thermometerView(ob, *c);
    if (const ConditionerConfig_t* c = deviceConditionerConfigGet(&r)) conditionerView(ob, *c);
    if (const ThermostatConfig_t* c = deviceThermostatConfigGet(&r)) thermostatView(ob, *c);
    if (const CardLockConfig* c = deviceLockConfigGet(&r)) lockView(ob, *c);
    if (const HmiConfig* c = deviceDisplayConfigGet(&r)) hmiView(ob, *c);
    if (const FloodConfig* c = deviceFloodConfigGet(&r)) floodView(ob, *c);
    if (const AtsDeviceConfig* c = deviceAtsConfigGet(&r)) atsView(ob, *c);
    if (const ExpanderConfig_t* c = deviceExpanderConfigGet(&r)) expanderView(ob, *c);
    if (const MpydevConfig* c = deviceMpydevConfigGet(&r)) pydeviceView(ob, *c);
    if (const DoorhubConfig* c = deviceDoorhubConfigGet(&r)) doorhubView(ob, *c);
}

// "settings" and its words: the template line and view, or the template's parser.
int settingsWord(DeviceSettingsRecord& r, int i, bool* changed, OutputBuffer* ob, char** out)
{
    using namespace devtpl;
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        outputBufferPrintf(ob, "Template:   %s\n", deviceTypeToStr(r.type));
        settingsView(ob, r);
        return CMD_OK;
    }
    bool modelChanged = false;
    int rc = CMD_UNKNOWN_ARG;
    switch (r.type) {
    case DEVICE_TYPE_THERMOMETER: rc = thermometerSettingsSet(deviceThermometerConfigGet(&r), word); break;
    case DEVICE_TYPE_EMETER: return CMD_NOT_SUPPORTED;
    case DEVICE_TYPE_CONDITIONER:
        rc = conditionerSettingsSet(deviceConditionerConfigGet(&r), word, &modelChanged);
        break;
    case DEVICE_TYPE_THERMOSTAT: rc = thermostatSettingsSet(deviceThermostatConfigGet(&r), word); break;
    case DEVICE_TYPE_CARD_LOCK: rc = lockSettingsSet(i, deviceLockConfigGet(&r), word, ob); break;
    case DEVICE_TYPE_KEYPAD: rc = hmiSettingsSet(deviceDisplayConfigGet(&r), word); break;
    case DEVICE_TYPE_FLOOD: rc = floodSettingsSet(i, deviceFloodConfigGet(&r), word, ob); break;
    case DEVICE_TYPE_ATS: rc = atsSettingsSet(deviceAtsConfigGet(&r), word); break;
    case DEVICE_TYPE_EXPANDER: rc = expanderSettingsSet(deviceExpanderConfigGet(&r), word, &modelChanged, i); break;
    case DEVICE_TYPE_SCRIPT: rc = pydeviceSettingsSet(deviceMpydevConfigGet(&r), word, ob); break;
    case DEVICE_TYPE_DOORHUB: rc = doorhubSettingsSet(deviceDoorhubConfigGet(&r), word, ob); break;
    default: *out = strdup("Device's template has no settings\n"); return CMD_OK;
    }
    if (rc != CMD_OK) return rc;
    // The driver takes a new model's settings from the device.
    if (r.type == DEVICE_TYPE_CONDITIONER || r.type == DEVICE_TYPE_EXPANDER) r.isNew = modelChanged ? 1 : 0;
    *changed = true;
    return CMD_OK;
}

// Firmware of a thermostat, transfer switch or door hub: extdevd is told,
// then the update client fetches the file. The settings are not saved.
int swupdateWord(const DeviceSettingsRecord& r, int i)
{
    const char* kind = r.type == kDeviceTypeThermostat ? "THERMOSTAT"
        : r.type == kDeviceTypeAts                     ? "ATS"
        : r.type == kDeviceTypeDoorhub                 ? "DOORHUB"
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
        if (!value[0] || std::strlen(value) > kDeviceNameMax || !pduLabelIsPlain(value)) return CMD_BAD_VALUE;
        if (std::strncmp(r.name, value, sizeof r.name) == 0) return CMD_SAME_VALUE;
        if (devtpl::nameTaken(value)) {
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
            if (t == kDeviceTypeThermometer)
                r.bus = kBusOneWire;
            else if (r.bus < kBus485One || r.bus > kSerialBusMax)
                r.bus = kBus485Two;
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
        for (uint32_t bus = kBus485One; bus <= kSerialBusMax; ++bus) {
            if (std::strcmp(value, kPortWords[bus]) == 0) {
                r.bus = bus;
                *changed = true;
                return CMD_OK;
            }
        }
        return CMD_BAD_VALUE;
    }
    if (std::strcmp(word, "settings") == 0) return settingsWord(r, i, changed, ob, out);
    if (std::strcmp(word, "swupdate") == 0) return swupdateWord(r, i);
    // Template actions: the request goes to extdevd; the settings are saved
    // as they are.
    int rc = CMD_UNKNOWN_ARG;
    if (r.type == DEVICE_TYPE_CARD_LOCK)
        rc = devtpl::lockActionRun(i, word, ob);
    else if (r.type == DEVICE_TYPE_DOORHUB)
        rc = devtpl::doorhubActionRun(i, word, ob);
    *changed = rc == CMD_OK;
    return rc;
}

}  // namespace

namespace {

// What a device command changed in the list it read at its start.
struct DevicesChange {
    enum Kind { None, Add, Default, Device } kind = None;
    std::string name;  // Add: the new device's name
    int index = -1;    // Device: its position in the list read at the start
};

// The change goes onto the list as it is now, read under the devices' change
// lock: what a word changed is known by comparing the list read at the
// start with the one the word changed, so the words themselves may wait for
// extdevd or the operator without holding the lock. The command's result;
// a refusal is told on the console.
int devicesChangeSave(const DevicesChange& change, const DevicesSettings& before, const DevicesSettings& after)
{
    SettingsChangeLock lock(PDU_DEVICES_CONFIG_PATH);
    auto fresh = std::make_unique<DevicesSettings>();
    // Saving over a list that could not be read would wipe every device.
    if (!lock.held() || !devicesLoad(fresh.get())) return CMD_PROCESSING_ERROR;
    if (change.kind == DevicesChange::Add) {
        const int added = deviceAddToConfig(fresh.get(), change.name.c_str());
        if (added == kDevicesNameUsed) consolePrintf("Device with this name already exists\n");
        if (added == kDevicesFull) consolePrintf("Too many devices\n");
        if (added != 0) return CMD_PROCESSING_ERROR;
    } else if (change.kind == DevicesChange::Default) {
        std::memset(fresh.get(), 0, sizeof *fresh);
    } else if (change.kind == DevicesChange::Device) {
        const DeviceSettingsRecord& was = before.devices[change.index];
        DeviceSettingsRecord* now = deviceFindByUri(fresh.get(), was.uri);
        if (now == nullptr) {
            consolePrintf("No such device\n");
            return CMD_PROCESSING_ERROR;
        }
        const DeviceSettingsRecord* to = nullptr;
        for (int k = 0; k < count(after) && to == nullptr; ++k)
            if (after.devices[k].uri == was.uri) to = &after.devices[k];
        if (to == nullptr) {
            deviceRemoveFromConfig(fresh.get(), static_cast<uint8_t>(now - fresh->devices));
        } else if (to->type != was.type || now->type != was.type) {
            *now = *to;  // a new template replaces the device's settings whole
        } else {
            deviceRecordMergeChanges(now, &was, to);
        }
    }
    const int saved = devicesConfigSave(fresh.get());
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

}  // namespace

int deviceCommand(char** out)
{
    auto d = std::make_unique<DevicesSettings>();
    const bool usable = devicesLoad(d.get());
    auto before = std::make_unique<DevicesSettings>(*d);
    DevicesChange change;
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
                change = {DevicesChange::Add, name, -1};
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
            change.kind = DevicesChange::Default;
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
            change = {DevicesChange::Device, "", i};
        }
    }
    if (rc == CMD_OK && changed) {
        // Saving over a list that could not be read would wipe every device.
        if (!usable) {
            std::free(text);
            std::free(own);
            return CMD_PROCESSING_ERROR;
        }
        if (const int saved = devicesChangeSave(change, *before, *d); saved != CMD_OK) {
            std::free(text);
            std::free(own);
            return saved;
        }
    }
    if (own) {
        std::free(text);
        *out = own;
        return rc;
    }
    // A text of the command's own replaces the result's.
    if (text[0] == '\0') {
        std::free(text);
        return rc;
    }
    *out = text;
    return rc;
}
