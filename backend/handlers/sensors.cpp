// The dashboard's sensor selection: inputs and external devices that are
// enabled but not shown are offered, and their monitoring flag is set or
// cleared. Right 3 is the route table's. Resource IDs: a device by its URI
// (0 to 99), the on-board input 100, digital input k 200 + k, analog input
// k 300 + k.

#include <string>
#include <vector>

#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "pdu/devices.h"
#include "pdu/inputs_settings.h"
#include "pdu/sensors.h"
#include "utils/utils.h"

namespace handlers {

using namespace pages;

namespace {

// IDs below this value are device URIs and IDs from this value up name inputs, so every handler
// sends a parsed ID to one of the two configs by this single test.
constexpr int64_t kFirstInputId = 100;

// Sets or clears the monitoring flag of the input the ID names; false when
// it names none.
bool setInputMonitorByUri(InputsSettingsRecord* inputs, int64_t id, bool on)
{
    // Only the first on-board input can be addressed, and only when the config declares at least
    // one.
    if (id == kFirstInputId && inputs->obNumber > 0) {
        commonSetMonitor(&inputs->onboards[0].common, on);
        return true;
    }
    const int din = inputsDinIdxGetByUri(static_cast<uint32_t>(id));
    // The index must be below both the configured count and the array's capacity, so a URI for a
    // digital input beyond either is not matched here.
    if (din >= 0 && din < inputs->dinNumber && din < kInputsSettingsMaxDin) {
        commonSetMonitor(&inputs->dins[din].common, on);
        return true;
    }
    // Analog inputs have no reverse lookup: each configured one's URI is compared in turn, and the
    // first match is changed.
    for (int k = 0; k < inputs->ainNumber && k < kInputsSettingsMaxAin; ++k) {
        if (static_cast<int64_t>(inputsAinUriGet(k)) == id) {
            commonSetMonitor(&inputs->ains[k].common, on);
            return true;
        }
    }
    return false;
}

// Appends each entry that is enabled and not yet monitored, as {n, id} with id = base + index. For
// example, an unnamed third digital input with base 200 becomes {"n":"din 3","id":202}. The shared
// flag `any` lets several calls fill one array.
template <typename Entry>
void addCandidates(json::Writer& j, bool& any, const Entry* entries, int count, int base, const char* prefix)
{
    for (int k = 0; k < count; ++k) {
        const Entry& e = entries[k];
        if (!commonGetEnabled(&e.common) || commonGetMonitor(&e.common)) continue;
        std::string name = text(e.name);
        if (name.empty()) name = std::string(prefix) + " " + std::to_string(k + 1);
        // The array is opened only at the first candidate, so the caller can write null in its
        // place when no call finds one.
        if (!any) j.BeginArray();
        any = true;
        j.BeginObject().Key("n").String(name).Key("id").Int(base + k).EndObject();
    }
}

}  // namespace

void handleAddSensorsGet(web::Response& w, const web::Request&, const std::string&)
{
    InputsSettingsRecord inputs{};
    if (!pduFileLoaded(inputsConfigLoad(&inputs))) {
        web::Error(w, "Failed to load inputs config", 500);
        return;
    }
    auto devices = std::make_unique<DevicesSettings>();
    if (!pduFileLoaded(devicesConfigLoad(devices.get()))) {
        web::Error(w, "Failed to load devices config", 500);
        return;
    }
    json::Writer j;
    bool any = false;
    j.BeginObject().Key("sensors");
    // Counts are clamped to the array sizes so a config claiming more entries than the arrays hold
    // is never read past their end.
    addCandidates(j, any, inputs.onboards, std::min<int>(inputs.obNumber, kInputsMaxOnboard), 100, "onboard");
    addCandidates(j, any, inputs.dins, std::min<int>(inputs.dinNumber, kInputsSettingsMaxDin), 200, "din");
    addCandidates(j, any, inputs.ains, std::min<int>(inputs.ainNumber, kInputsSettingsMaxAin), 300, "ain");
    // Devices are listed by their own URI rather than base + index, which matches how the POST
    // handlers look them up.
    for (int k = 0; k < devices->number && k < kDevicesMax; ++k) {
        const DeviceSettingsRecord& d = devices->devices[k];
        if (!commonGetEnabled(&d.common) || commonGetMonitor(&d.common)) continue;
        std::string name = text(d.name);
        if (name.empty()) name = "DEVICE " + std::to_string(d.uri);
        if (!any) j.BeginArray();
        any = true;
        j.BeginObject().Key("n").String(name).Key("id").Int(d.uri).EndObject();
    }
    // With no candidate at all, "sensors" is null, not an empty array.
    if (any) {
        j.EndArray();
    } else {
        j.Null();
    }
    j.EndObject();
    reply(w, j, nullptr);
}

// Each '&'-separated part's key, the text before '=', is the resource ID; any value is ignored.
// For example, "205=on&3=on" queues input 205 and device 3.
void handleAddSensorsPost(web::Response& w, const web::Request& r, const std::string&)
{
    std::vector<int64_t> deviceIds, inputIds;
    size_t start = 0;
    const std::string& body = r.body;
    do {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string part = body.substr(start, end - start);
        int64_t id = 0;
        std::string error;
        if (!utils::ParseInteger(part.substr(0, part.find('=')), &id, &error)) {
            web::Error(w, error, 400);
            return;
        }
        if (id >= kFirstInputId) {
            inputIds.push_back(id);
        } else if (id >= 0) {
            deviceIds.push_back(id);
        }
        // After the last part, start becomes size + 1 and the loop ends. A trailing '&' still
        // yields one more, empty, part.
        start = end + 1;
    } while (start <= body.size());
    // Both configs are locked before either is loaded, so the load-modify-save steps below can't
    // interleave with another change.
    SettingsChangeLock lock{PDU_DEVICES_CONFIG_PATH, PDU_INPUTS_CONFIG_PATH};
    if (!changeLocked(w, lock, "Failed to save devices config")) return;
    if (!deviceIds.empty()) {
        auto devices = std::make_unique<DevicesSettings>();
        if (!pduFileLoaded(devicesConfigLoad(devices.get()))) {
            web::Error(w, "Failed to load devices config", 500);
            return;
        }
        // Unknown device IDs are skipped, and the file is rewritten only if at least one device
        // matched.
        bool found = false;
        for (int64_t id : deviceIds) {
            if (DeviceSettingsRecord* d = deviceFindByUri(devices.get(), static_cast<uint32_t>(id))) {
                commonSetMonitor(&d->common, true);
                found = true;
            }
        }
        if (found && devicesConfigSave(devices.get()) != 0) {
            web::Error(w, "Failed to save devices config", 500);
            return;
        }
    }
    // Devices are already saved here, so a rejected input ID below returns 400 with the device
    // changes kept.
    if (!inputIds.empty()) {
        InputsSettingsRecord inputs{};
        if (!pduFileLoaded(inputsConfigLoad(&inputs))) {
            web::Error(w, "Failed to load inputs config", 500);
            return;
        }
        for (int64_t id : inputIds) {
            // One unrecognized ID aborts before saving, so no input change from this request is
            // written.
            if (!setInputMonitorByUri(&inputs, id, true)) {
                web::Error(w, "Unrecognized resource ID", 400);
                return;
            }
        }
        if (inputsConfigSave(&inputs) != 0) {
            web::Error(w, "Failed to save inputs config", 500);
            return;
        }
    }
    // The 303 makes the browser reload the dashboard with GET.
    web::Redirect(w, r, "/dashboard.html", 303);
}

void handleRemoveSensorPost(web::Response& w, const web::Request& r, const std::string&)
{
    int64_t id = 0;
    std::string error;
    if (!utils::ParseInteger(utils::FirstValue(web::ParseQuery(r.rawQuery), "id"), &id, &error)) {
        web::Error(w, error, 400);
        return;
    }
    SettingsChangeLock lock{PDU_DEVICES_CONFIG_PATH, PDU_INPUTS_CONFIG_PATH};
    if (!changeLocked(w, lock, "Can't save devices config")) return;
    // A negative ID also takes this branch and matches no device.
    if (id < kFirstInputId) {
        auto devices = std::make_unique<DevicesSettings>();
        if (!pduFileLoaded(devicesConfigLoad(devices.get()))) {
            web::Error(w, "Can't load devices config", 500);
            return;
        }
        // An ID that matches no device saves nothing and still redirects as success.
        for (int k = 0; k < devices->number && k < kDevicesMax; ++k) {
            DeviceSettingsRecord& d = devices->devices[k];
            if (static_cast<int64_t>(d.uri) != id) continue;
            commonSetMonitor(&d.common, false);
            if (devicesConfigSave(devices.get()) != 0) {
                web::Error(w, "Can't save devices config", 500);
                return;
            }
            // Only the first device with this URI is changed.
            break;
        }
    } else {
        InputsSettingsRecord inputs{};
        if (!pduFileLoaded(inputsConfigLoad(&inputs))) {
            web::Error(w, "Failed to load inputs config", 500);
            return;
        }
        if (!setInputMonitorByUri(&inputs, id, false)) {
            web::Error(w, "Unrecognized resource ID", 400);
            return;
        }
        if (inputsConfigSave(&inputs) != 0) {
            web::Error(w, "Failed to save inputs config", 500);
            return;
        }
    }
    web::Redirect(w, r, "/dashboard.html", 303);
}

}  // namespace handlers
