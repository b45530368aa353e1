// One device's own settings ("num" = its place in the list, from 1): one JSON
// shape per kind, read and written through libcommon's block accessors. The
// kinds whose pages are not built yet answer 501.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "handlers/forms.h"
#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "datasources/datasources.h"
#include "pdu/devices.h"

namespace handlers {

using namespace pages;

namespace {

enum DeviceKind : uint32_t { THERMOMETER = 0, EMETER = 1, CONDITIONER = 2, FLOOD = 6, LAST_KIND = 10 };

// "num" of the query: false with the reply made when absent or not a number.
bool numParam(web::Response& w, const web::Request& r, long long* num, const char* absent = "num parameter required",
              int badStatus = 400)
{
    const auto query = web::ParseQuery(r.rawQuery);
    const auto at = std::find_if(query.begin(), query.end(), [](const auto& kv) { return kv.first == "num"; });
    if (at == query.end()) {
        web::Error(w, absent, 400);
        return false;
    }
    // A "num" without a value is a number that does not parse.
    const std::string& text = at->second;
    errno = 0;
    char* end = nullptr;
    *num = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])) || errno == ERANGE) {
        web::Error(w, "strconv.Atoi: parsing \"" + text + "\": " +
                          (errno == ERANGE ? "value out of range" : "invalid syntax"), badStatus);
        return false;
    }
    return true;
}

std::string hexId(const uint8_t (&id)[8])
{
    char text[17] = {};
    for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", id[i]);
    return text;
}

void thermometerGet(web::Response& w, DeviceSettingsRecord& d)
{
    const ThermometerConfig* c = deviceThermometerConfigGet(&d);
    if (!c) return web::Error(w, "Invalid thermometer config", 500);
    json::Writer j;
    j.BeginObject()
        .Key("id").String(hexId(c->id))
        .Key("temp_wrn_low").Int(c->temp_wrn_low)
        .Key("temp_wrn_high").Int(c->temp_wrn_high)
        .Key("temp_alm_low").Int(c->temp_alm_low)
        .Key("temp_alm_high").Int(c->temp_alm_high)
        .Key("temp_hyst").Int(c->temp_hyst)
        .EndObject();
    reply(w, j, "Failed to serialize thermometer config");
}

std::string thermometerPost(const web::Request& r, DeviceSettingsRecord& d, int* status)
{
    forms::DataThermometer b;
    std::string error;
    if (!forms::Decode(r.body, &b, &error)) return kWrongJson;
    if (auto e = forms::Validate(b); !e.empty()) return e;
    ThermometerConfig* c = deviceThermometerConfigGet(&d);
    if (!c) {
        *status = 500;
        return "Invalid thermometer config";
    }
    for (int i = 0; i < 8; ++i) c->id[i] = static_cast<uint8_t>(std::strtoul(b.Id.substr(2 * i, 2).c_str(), nullptr, 16));
    c->temp_wrn_low = static_cast<int8_t>(b.TempWrnLow);
    c->temp_wrn_high = static_cast<int8_t>(b.TempWrnHigh);
    c->temp_alm_low = static_cast<int8_t>(b.TempAlmLow);
    c->temp_alm_high = static_cast<int8_t>(b.TempAlmHigh);
    c->temp_hyst = static_cast<int8_t>(b.TempHyst);
    return {};
}

void emeterGet(web::Response& w, DeviceSettingsRecord& d)
{
    const EmeterConfig* c = deviceEmeterConfigGet(&d);
    if (!c) return web::Error(w, "Invalid emeter config", 500);
    json::Writer j;
    j.BeginObject().Key("id").String(text(c->id)).Key("model").Uint(c->model).EndObject();
    reply(w, j, "Failed to serialize emeter config");
}

std::string emeterPost(const web::Request& r, DeviceSettingsRecord& d, int* status)
{
    forms::DataEmeter b;
    std::string error;
    if (!forms::Decode(r.body, &b, &error)) return kWrongJson;
    if (auto e = forms::Validate(b); !e.empty()) return e;
    EmeterConfig* c = deviceEmeterConfigGet(&d);
    if (!c) {
        *status = 500;
        return "Invalid emeter config";
    }
    // 12 bytes, no terminator when all are used; empty keeps the stored one.
    if (!b.Id.empty()) {
        std::memset(c->id, 0, sizeof c->id);
        std::memcpy(c->id, b.Id.data(), b.Id.size());
    }
    c->model = static_cast<uint8_t>(b.Model);
    return {};
}

void floodGet(web::Response& w, DeviceSettingsRecord& d)
{
    const FloodConfig* c = deviceFloodConfigGet(&d);
    if (!c) return web::Error(w, "Invalid flood config", 500);
    json::Writer j;
    j.BeginObject().Key("baud").Uint(c->baud).Key("alarmdelay").Uint(c->alarmdelay).Key("id").Uint(c->id).EndObject();
    reply(w, j, "Failed to serialize flood config");
}

std::string floodPost(const web::Request& r, DeviceSettingsRecord& d, int* status)
{
    forms::DataFlood b;
    std::string error;
    if (!forms::Decode(r.body, &b, &error)) return kWrongJson;
    if (auto e = forms::Validate(b); !e.empty()) return e;
    FloodConfig* c = deviceFloodConfigGet(&d);
    if (!c) {
        *status = 500;
        return "Invalid flood config";
    }
    c->id = static_cast<uint8_t>(b.Id);
    c->alarmdelay = static_cast<uint16_t>(b.Alarmdelay);
    c->baud = static_cast<uint32_t>(b.Baud);
    return {};
}

void conditionerGet(web::Response& w, DeviceSettingsRecord& d)
{
    const ConditionerConfig_t* c = deviceConditionerConfigGet(&d);
    if (!c) return web::Error(w, "Invalid conditioner config", 500);
    json::Writer j;
    j.BeginObject()
        .Key("id").Uint(c->address)
        .Key("model").Uint(c->model)
        .Key("turn_on").Uint((c->model == 0 ? c->onOff : c->turn_on) != 0 ? 1 : 0)
        .Key("temp_cold_off").Int(c->coolingStopPoint)
        .Key("temp_cold_off_hist").Uint(c->coolingHyst)
        .Key("temp_hot_on").Int(c->heatingStopPoint)
        .Key("temp_hot_on_hist").Uint(c->heatingHyst)
        .Key("temp_fan_off").Int(c->intFanStopPoint)
        .Key("temp_set").Uint(c->temp_set / 10)
        .Key("temp_sens_set").Uint(c->temp_sens_set / 10)
        .Key("hum_set").Uint(c->hum_set / 10)
        .Key("hum_sens_set").Uint(c->hum_sens_set / 10)
        .Key("temp_high").Uint(c->temp_high / 10)
        .Key("temp_low").Int(c->temp_low / 10)
        .Key("hum_high").Uint(c->hum_high / 10)
        .Key("hum_low").Uint(c->hum_low / 10)
        .EndObject();
    reply(w, j, "Failed to serialize conditioner config");
}

std::string conditionerPost(const web::Request& r, DeviceSettingsRecord& d, int* status)
{
    forms::DataConditioner b;
    std::string error;
    if (!forms::Decode(r.body, &b, &error)) return kWrongJson;
    if (auto e = forms::Validate(b); !e.empty()) return e;
    ConditionerConfig_t* c = deviceConditionerConfigGet(&d);
    if (!c) {
        *status = 500;
        return "Invalid conditioner config";
    }
    c->address = static_cast<uint8_t>(b.Id);
    c->model = static_cast<uint8_t>(b.Model);
    c->onOff = c->turn_on = b.TurnOn != 0 ? 1 : 0;
    // Only the chosen model's fields, which were checked: the other model's
    // stay as stored rather than take unchecked values cut to their widths.
    if (b.Model == 0) {
        c->coolingStopPoint = static_cast<int8_t>(b.TempColdOff);
        c->coolingHyst = static_cast<uint8_t>(b.TempColdOffHist);
        c->heatingStopPoint = static_cast<int8_t>(b.TempHotOn);
        c->heatingHyst = static_cast<uint8_t>(b.TempHotOnHist);
        c->intFanStopPoint = static_cast<int8_t>(b.TempFanOff);
    } else {
        c->temp_set = static_cast<uint16_t>(b.TempSet * 10);
        c->temp_sens_set = static_cast<uint8_t>(b.TempSensSet * 10);
        c->hum_set = static_cast<uint16_t>(b.HumSet * 10);
        c->hum_sens_set = static_cast<uint8_t>(b.HumSensSet * 10);
        c->temp_high = static_cast<uint16_t>(b.TempHigh * 10);
        c->temp_low = static_cast<int16_t>(b.TempLow * 10);
        c->hum_high = static_cast<uint16_t>(b.HumHigh * 10);
        c->hum_low = static_cast<uint16_t>(b.HumLow * 10);
    }
    return {};
}

// The frame both methods share: the list, "num", the device. Null with the
// reply made when there is none.
DeviceSettingsRecord* deviceOf(web::Response& w, const web::Request& r, DevicesSettings* devices)
{
    if (!loaded(devicesConfigLoad(devices), PDU_DEVICES_CONFIG_PATH)) {
        web::Error(w, "Failed to load devices config", 500);
        return nullptr;
    }
    long long num = 0;
    if (!numParam(w, r, &num)) return nullptr;
    if (num <= 0 || num > devices->number || num > kDevicesMax) {
        web::Error(w, "Invalid device num", 400);
        return nullptr;
    }
    return deviceConfigGet(devices, static_cast<uint8_t>(num - 1));
}

}  // namespace

void handleDeviceConfGet(web::Response& w, const web::Request& r, const std::string& user)
{
    auto devices = std::make_unique<DevicesSettings>();
    DeviceSettingsRecord* d = deviceOf(w, r, devices.get());
    if (!d) return;
    const uint32_t type = deviceDeviceTypeGetFromConfig(d);
    switch (type) {
    case THERMOMETER: return thermometerGet(w, *d);
    case EMETER: return emeterGet(w, *d);
    case CONDITIONER: return conditionerGet(w, *d);
    case FLOOD: return floodGet(w, *d);
    default:
        if (type <= LAST_KIND) return notImplemented(w, r, user);
        return web::Error(w, "Unknown or unsupported device type", 400);
    }
}

void handleDeviceConfPost(web::Response& w, const web::Request& r, const std::string& user)
{
    auto devices = std::make_unique<DevicesSettings>();
    DeviceSettingsRecord* d = deviceOf(w, r, devices.get());
    if (!d) return;
    const uint32_t type = deviceDeviceTypeGetFromConfig(d);
    int status = 400;
    std::string failure;
    switch (type) {
    case THERMOMETER: failure = thermometerPost(r, *d, &status); break;
    case EMETER: failure = emeterPost(r, *d, &status); break;
    case CONDITIONER: failure = conditionerPost(r, *d, &status); break;
    case FLOOD: failure = floodPost(r, *d, &status); break;
    default:
        if (type <= LAST_KIND) return notImplemented(w, r, user);
        return web::Error(w, "Unknown or unsupported device type", 400);
    }
    if (!failure.empty()) return web::Error(w, failure, status);
    if (devicesConfigSave(devices.get()) != 0) return web::Error(w, "Failed to save devices config", 500);
    logger::GetInstance().Printf("(F) User \"%s\" changed settings of \"%s\"", user.c_str(), text(d->name).c_str());
    w.status = 200;
}

void handleDeviceConfValuesGet(web::Response& w, const web::Request& r, const std::string&)
{
    long long num = 0;
    if (!numParam(w, r, &num, "A mandatory URL parameter is absent", 500)) return;
    auto devices = std::make_unique<DevicesSettings>();
    if (!loaded(devicesConfigLoad(devices.get()), PDU_DEVICES_CONFIG_PATH))
        return web::Error(w, "Failed to load devices config", 500);
    if (num <= 0 || num > devices->number || num > kDevicesMax) return web::Error(w, "Bad device idx", 400);
    const DeviceSettingsRecord* d = deviceConfigGet(devices.get(), static_cast<uint8_t>(num - 1));
    types::DataSensorsSensor sensor;
    types::ValueMap values;
    std::string error;
    if (!datasources::GetExtdevSensorByUri(getLanguageFromRequest(r), d->uri, &sensor, &values, &error))
        return web::Error(w, error, 500);
    json::Writer j;
    types::Write(j, values);
    reply(w, j, nullptr);
}

}  // namespace handlers
