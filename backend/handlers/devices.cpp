// The external devices list (names, kinds, buses, flags), the second-factor
// inputs offered to locks and doors, and the devices settings cache the
// monitor pages read. extdevd follows a saved list by itself. The right for
// the change (3) is the route table's.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "handlers/forms.h"
#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "pdu/devices.h"
#include "pdu/inputs_settings.h"
#include "pdu/labels.h"
#include "pdu/modbus_server.h"
#include "pdu/serial.h"

namespace handlers {

using namespace pages;

namespace {

// Names longer than this many bytes are refused by validateDeviceList and cut to it when stored.
constexpr size_t kDeviceNameMax = 20;
// Templates 0 through 10 pass deviceTemplateValid; a stored template outside this passes only
// while it comes back unchanged.
constexpr int64_t kDeviceTemplateLast = 10;
// The buses a device may name: the 1-Wire bus and every serial line (the
// list offers each line that is not read-only, by its number).
constexpr int64_t kDevicePortLast = kSerialBusMax;
// The analog input type that handleDevicesFor2FAGet lists as a second-factor input.
constexpr uint32_t kAinSecondFactor = 3;

// One shared copy of the devices settings: loaded false makes the next getDevicesConfigCopy read
// the file again; settings is read and written only under lock.
struct DevicesCache {
    std::mutex lock;
    bool loaded = false;
    DevicesSettings settings{};
};

// A function-local static: built on first use and shared by every caller.
DevicesCache& cache()
{
    static DevicesCache c;
    return c;
}

// The stored count clamped to the array size, so loops never run past kDevicesMax records.
int devicesCount(const DevicesSettings& d) { return d.number < kDevicesMax ? d.number : kDevicesMax; }

// Frees the serial table whatever way the handler leaves.
struct SerialTable {
    SerialConfig config{};
    ~SerialTable() { serialConfigFree(&config); }
};

}  // namespace

// Both bounds are inclusive.
bool deviceTemplateValid(int64_t value) { return value >= 0 && value <= kDeviceTemplateLast; }
bool devicePortValid(int64_t value) { return value >= 0 && value <= kDevicePortLast; }

// The bus type is matched case-insensitively: "rs485" with n 2 gives "RS-485 #2", "RS232" gives
// "RS-232" with no number, and any other type keeps its own spelling, e.g. "USB" with 1 gives "USB
// #1".
std::string serialPortDisplayName(const std::string& typeName, int n)
{
    std::string upper = typeName;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "RS232") return "RS-232";
    if (upper == "RS485") return format("RS-485 #%d", n);
    return format("%s #%d", typeName.c_str(), n);
}

// Used by handleDevicesPost to refuse a list with any enabled device while Modbus RTU is on.
bool atLeastOneEnabledDevice(const DevicesSettings& d)
{
    for (int i = 0; i < devicesCount(d); ++i)
        if (commonGetEnabled(&d.devices[i].common)) return true;
    return false;
}

// Each stored device as one object in slot order; the uri key is written only when nonzero, and
// template and port are the stored values as they are.
void buildDevicesFromConfig(json::Writer& j, const DevicesSettings& d)
{
    j.BeginArray();
    for (int i = 0; i < devicesCount(d); ++i) {
        const DeviceSettingsRecord& r = d.devices[i];
        j.BeginObject();
        if (r.uri != 0) j.Key("uri").Uint(r.uri);
        j.Key("name")
            .String(text(r.name))
            .Key("enable")
            .Uint(commonGetEnabled(&r.common))
            .Key("snmp")
            .Uint(commonGetTraps(&r.common))
            .Key("smtp")
            .Uint(commonGetEmails(&r.common))
            .Key("show")
            .Uint(commonGetMonitor(&r.common))
            .Key("group")
            .Uint(commonGetGroup(&r.common))
            .Key("template")
            .Uint(deviceDeviceTypeGetFromConfig(&r))
            .Key("port")
            .Uint(r.bus)
            .EndObject();
    }
    j.EndArray();
}

// The stored device an entry names by its uri, or null (a new one).
const DeviceSettingsRecord* storedOf(DevicesSettings& current, const forms::DataDeviceEntry& e)
{
    // Only a uri in 1..65535 is looked up; 0, negatives and e.g. 70000 give null without a search.
    return e.Uri > 0 && e.Uri <= UINT16_MAX ? deviceFindByUri(&current, static_cast<uint32_t>(e.Uri)) : nullptr;
}

// True when the entry's name comes back as the page showed the stored
// device's: it keeps its stored bytes and is not checked again (a name an
// older build or SNMP stored never blocks the list).
bool nameAsStored(const DeviceSettingsRecord* old, const forms::DataDeviceEntry& e)
{
    // Null old, i.e. a new device, is never as stored.
    return old && e.Name == pduUtf8Shown(text(old->name));
}

std::string validateDeviceList(DevicesSettings& current, const InputsSettingsRecord* inputs,
                               const std::vector<forms::DataDeviceEntry>& list)
{
    // The count is refused before any entry is looked at.
    if (list.size() > static_cast<size_t>(kDevicesMax)) return format("maximum number of devices is %d", kDevicesMax);
    // Names collects every name in the list, kept or new, so a new name equal to a kept one is
    // refused; uris holds each existing uri once.
    std::set<std::string> names;
    std::set<int64_t> uris;
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& e = list[i];
        const DeviceSettingsRecord* old = storedOf(current, e);
        const std::string field = format("devices[%d].name", static_cast<int>(i));
        if (nameAsStored(old, e)) {
            names.insert(text(old->name));
        } else {
            // A name of only blanks is refused; the length limit counts the untrimmed bytes.
            if (forms::Trim(e.Name).empty()) return "name of device can't be empty: " + field;
            if (e.Name.size() > kDeviceNameMax)
                return format("device name must be at most %d characters: %s", static_cast<int>(kDeviceNameMax),
                              field.c_str());
            if (!pduLabelIsPlain(e.Name)) return "Bad device name format: " + field;
            // Uniqueness is by exact bytes, so names that differ only in case both pass.
            if (!names.insert(e.Name).second) return "name of devices must be unique: " + field;
            // A device name may not also be an input's name; with the inputs record emptied after
            // a failed load no name clashes.
            if (inputsNumWithName(inputs, e.Name.c_str()) != 0)
                return "there is already an input device with name " + e.Name;
        }
        // A device's template and port as stored pass as they are: an entry the
        // list file holds but this build does not take (shown as template 255)
        // never blocks the list.
        const bool sameTemplate = old && e.Template == static_cast<int64_t>(deviceDeviceTypeGetFromConfig(old));
        // A new device (old null) always has its template checked.
        if (!sameTemplate && !deviceTemplateValid(e.Template))
            return format("invalid device template: %lld", static_cast<long long>(e.Template));
        const bool samePort = old && e.Port == static_cast<int64_t>(old->bus);
        if (!samePort && !devicePortValid(e.Port))
            return format("invalid device port: %lld", static_cast<long long>(e.Port));
        // A uri of zero or below marks a new device; a positive uri must be unique in the list and
        // name a stored device.
        if (e.Uri > 0) {
            if (!uris.insert(e.Uri).second) return format("duplicate device uri: %lld", static_cast<long long>(e.Uri));
            if (e.Uri > UINT16_MAX || !deviceFindByUri(&current, static_cast<uint32_t>(e.Uri)))
                return format("unknown device uri: %lld", static_cast<long long>(e.Uri));
        }
    }
    // Empty means the whole list passed.
    return {};
}

// Copies the page's flags, group and bus into the record at position; keepName leaves the stored
// name bytes, as nameAsStored allows.
void applyDeviceCommonFields(DevicesSettings& d, int position, const forms::DataDeviceEntry& e, bool keepName = false)
{
    DeviceSettingsRecord& r = d.devices[position];
    // Whole field: a shorter new name must not keep the old one's tail.
    if (!keepName) copy(r.name, std::string_view(e.Name).substr(0, kDeviceNameMax));
    commonSetEnabled(&r.common, static_cast<uint8_t>(e.Enable));
    commonSetMonitor(&r.common, static_cast<uint8_t>(e.Show));
    commonSetTraps(&r.common, static_cast<uint8_t>(e.Snmp));
    commonSetEmails(&r.common, static_cast<uint8_t>(e.Smtp));
    commonSetGroup(&r.common, static_cast<uint8_t>(e.Group));
    r.bus = static_cast<uint32_t>(e.Port);
}

// Carries a stored device into the new list at the next free place, keeping its whole stored
// record (uri and template settings included) and then taking the page's common fields.
std::string appendExistingDevice(DevicesSettings& next, DevicesSettings& current, const forms::DataDeviceEntry& e)
{
    const DeviceSettingsRecord* old = storedOf(current, e);
    if (!old) return format("unknown device uri: %lld", static_cast<long long>(e.Uri));
    // Capacity is checked before the count is taken, so a full list never writes past the array.
    if (next.number >= kDevicesMax) return format("maximum number of devices is %d", kDevicesMax);
    const int at = next.number++;
    DeviceSettingsRecord& r = next.devices[at];
    std::memcpy(&r, old, sizeof r);
    // A changed template resets the device's template settings to that template's defaults for its
    // new place.
    if (static_cast<int64_t>(deviceDeviceTypeGetFromConfig(&r)) != e.Template) {
        deviceConfigSetType(&r, static_cast<uint8_t>(e.Template));
        deviceSetDefaultTemplateConfig(&r, static_cast<uint8_t>(at));
    }
    applyDeviceCommonFields(next, at, e, nameAsStored(old, e));
    return {};
}

// Adds a device with a name cut to kDeviceNameMax bytes, then sets its template, the defaults for
// it, and the page's fields.
std::string appendNewDevice(DevicesSettings& next, const forms::DataDeviceEntry& e)
{
    const std::string name = e.Name.substr(0, kDeviceNameMax);
    const int rc = deviceAddToConfig(&next, name.c_str());
    if (rc == kDevicesNameUsed) return "name of devices must be unique";
    if (rc != 0) return format("can't add new device to config, err: %d", rc);
    // The record just added is the last one.
    const int at = next.number - 1;
    DeviceSettingsRecord& r = next.devices[at];
    deviceConfigSetType(&r, static_cast<uint8_t>(e.Template));
    deviceSetDefaultTemplateConfig(&r, static_cast<uint8_t>(at));
    applyDeviceCommonFields(next, at, e);
    return {};
}

// Copies the cached settings into out under the cache lock, reloading the file first when nothing
// is loaded or the change check reports a change; on failure out is zeroed and the error text
// returned.
std::string getDevicesConfigCopy(DevicesSettings* out)
{
    DevicesCache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    // The change check runs on every call so its stamp follows each save.
    const bool changed = checkDeviceSettingsChanged() == 1;
    if (!c.loaded || changed) {
        if (!pduFileLoaded(devicesConfigLoad(&c.settings))) {
            // The check took the change as seen: the next call loads again
            // rather than answer the emptied copy as the devices.
            c.loaded = false;
            std::memset(out, 0, sizeof *out);
            return "unable to load devices config";
        }
        // Marked loaded only after a load that succeeded.
        c.loaded = true;
    }
    // The caller gets a copy, so it may read it after the lock is released.
    std::memcpy(out, &c.settings, sizeof *out);
    return {};
}

// The next getDevicesConfigCopy reads the file again whatever the change check says.
void devicesCacheInvalidate()
{
    DevicesCache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    c.loaded = false;
}

// Reads the devices file itself rather than the cache, and adds the serial lines the page may
// offer as buses.
void handleDevicesGet(web::Response& w, const web::Request&, const std::string&)
{
    auto devices = std::make_unique<DevicesSettings>();
    if (!pduFileLoaded(devicesConfigLoad(devices.get()))) return web::Error(w, "Failed to load devices config", 500);
    // SerialTable frees the table on every return below, the failed load included.
    SerialTable serial;
    if (!pduFileLoaded(serialConfigLoad(&serial.config))) return web::Error(w, "Failed to load serial config", 500);
    json::Writer j;
    j.BeginObject().Key("devices");
    buildDevicesFromConfig(j, *devices);
    j.Key("rs").BeginArray();
    // Read-only lines are left out; a line's id is its 1-based place in the table, the same number
    // its name shows, e.g. place 0 gives id 1.
    for (int i = 0; i < serial.config.number; ++i) {
        if (serialPortRoGet(&serial.config, i)) continue;
        const char* type = serialPortTypeName(&serial.config, i);
        j.BeginObject()
            .Key("name")
            .String(serialPortDisplayName(type ? type : "", i + 1))
            .Key("id")
            .Int(i + 1)
            .EndObject();
    }
    j.EndArray().EndObject();
    reply(w, j, nullptr);
}

// Order: hold the change lock, load the stored devices and inputs, decode and validate the body,
// build a fresh list in body order, check Modbus RTU, save, drop the cache, write the audit line.
void handleDevicesPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_DEVICES_CONFIG_PATH);
    // Nothing below runs without the change lock.
    if (!changeLocked(w, lock, "Can't save dev config")) return;
    auto current = std::make_unique<DevicesSettings>();
    if (!pduFileLoaded(devicesConfigLoad(current.get()))) return web::Error(w, "Can't load devices config", 500);
    // A failed load leaves the record empty: no name counts as an input's.
    auto inputs = std::make_unique<InputsSettingsRecord>();
    if (!pduFileLoaded(inputsConfigLoad(inputs.get()))) std::memset(inputs.get(), 0, sizeof *inputs);
    forms::DataDevices body;
    {
        std::string error;
        if (!forms::Decode(r.body, &body, &error)) return web::Error(w, error, 400);
    }
    // Present is set only when the body holds a devices list; without one the save is refused
    // rather than emptying the devices.
    if (!body.Present) return web::Error(w, "devices field is required", 400);
    if (auto e = validateDeviceList(*current, inputs.get(), body.Devices); !e.empty()) return web::Error(w, e, 400);

    // The new list starts empty, so body order becomes slot order and any stored device the body
    // leaves out is dropped.
    auto next = std::make_unique<DevicesSettings>();
    for (const auto& e : body.Devices) {
        // The first entry that cannot be added ends the request with its text; nothing has been
        // saved yet.
        const std::string failure = e.Uri > 0 ? appendExistingDevice(*next, *current, e) : appendNewDevice(*next, e);
        if (!failure.empty()) return web::Error(w, failure, 400);
    }
    ModbusServerSettings modbus{};
    // The check applies only when the Modbus settings load; a failed load does not block the save.
    if (pduFileLoaded(modbusServerSettingsLoad(&modbus)) && modbus.modbusRTUEnabled && atLeastOneEnabledDevice(*next))
        return web::Error(w, "Can't enable external devices. Please, turn off Modbus RTU", 500);

    // The store's own checks may still refuse names twice or in a bad format, answered as 400.
    const int rc = devicesConfigSave(next.get());
    if (rc == PDU_FILE_NAME_TWICE) return web::Error(w, "Name of devices must be unique", 400);
    if (rc == PDU_FILE_BAD_LIST) return web::Error(w, "Bad device name format", 400);
    if (rc != 0) return web::Error(w, format("Can't save dev config, err: %d", rc), 500);
    // After a save the monitor pages read the new list rather than the cached one.
    devicesCacheInvalidate();
    audit("(F) User \"%s\" changed devices settings", user);
    // Success is a bare 200 with no body.
    w.status = 200;
}

// Names of the analog inputs whose type marks them as second-factor inputs, in input order, for
// the lock and door forms.
void handleDevicesFor2FAGet(web::Response& w, const web::Request&, const std::string&)
{
    auto inputs = std::make_unique<InputsSettingsRecord>();
    if (!pduFileLoaded(inputsConfigLoad(inputs.get()))) return web::Error(w, "Failed to load inputs config", 500);
    json::Writer j;
    j.BeginObject().Key("devices_2FA").BeginArray();
    // Bounded by both the stored count and the array size.
    for (int i = 0; i < inputs->ainNumber && i < kInputsSettingsMaxAin; ++i)
        if (inputAinTypeGet(&inputs->ains[i]) == kAinSecondFactor) j.String(text(inputs->ains[i].name));
    j.EndArray().EndObject();
    reply(w, j, "Failed to serialize devices config");
}

}  // namespace handlers
