// One device's own settings ("num" = its place in the list, from 1): one JSON
// shape per kind, read and written through libcommon's block accessors.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "handlers/ats_texts.h"
#include "handlers/forms.h"
#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "datasources/datasources.h"
#include "pdu/acs_settings.h"
#include "pdu/devices.h"
#include "pdu/extdev.h"
#include "pdu/inputs_settings.h"

namespace handlers {

using namespace pages;

namespace {

// "num" of the query: false with the reply made when absent or not a number.
bool numParam(web::Response& w, const web::Request& r, long long* num, const char* absent = "num parameter required")
{
    std::string text, error;
    // A missing key answers 400 with the route's own text; the values route passes a different
    // one.
    if (!queryValue(r, "num", &text)) {
        web::Error(w, absent, 400);
        return false;
    }
    // A "num" without a value is a number that does not parse.
    if (!parseInt(text, num, &error)) {
        web::Error(w, error, 400);
        return false;
    }
    return true;
}

// Writes the 8 bytes as 16 upper-case hex digits in stored order, so {0x28, 0xFF, ...} gives
// "28FF...". Each snprintf writes two digits and a terminator that the next one overwrites; the
// last terminator lands in text[16].
std::string hexId(const uint8_t (&id)[8])
{
    char text[17] = {};
    for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", id[i]);
    return text;
}

void thermometerGet(web::Response& w, DeviceSettingsRecord& d)
{
    // A device whose block cannot be read answers 500.
    const ThermometerConfig* c = deviceThermometerConfigGet(&d);
    if (!c) return web::Error(w, "Invalid thermometer config", 500);
    json::Writer j;
    j.BeginObject()
        .Key("id")
        .String(hexId(c->id))
        .Key("temp_wrn_low")
        .Int(c->temp_wrn_low)
        .Key("temp_wrn_high")
        .Int(c->temp_wrn_high)
        .Key("temp_alm_low")
        .Int(c->temp_alm_low)
        .Key("temp_alm_high")
        .Int(c->temp_alm_high)
        .Key("temp_hyst")
        .Int(c->temp_hyst)
        .EndObject();
    reply(w, j, "Failed to serialize thermometer config");
}

// Each *Post function returns an empty string on success or else the error text. *status stays at
// the caller's 400 for decode or validation errors and is set to 500 only when the config block
// cannot be read. Any decode failure gives kWrongJson, whatever the decoder's own text.
std::string thermometerPost(const web::Request& r, const forms::Shown& shown, DeviceSettingsRecord& d, int* status)
{
    forms::DataThermometer b;
    std::string error;
    if (!forms::Decode(r.body, &b, &error)) return kWrongJson;
    // Validation against what the page showed runs before the block is touched.
    if (auto e = forms::Validate(b, shown); !e.empty()) return e;
    ThermometerConfig* c = deviceThermometerConfigGet(&d);
    if (!c) {
        *status = 500;
        return "Invalid thermometer config";
    }
    // The reverse of hexId: byte i comes from hex characters 2i and 2i+1, so "28FF..." gives 0x28,
    // 0xFF and so on.
    for (int i = 0; i < 8; ++i)
        c->id[i] = static_cast<uint8_t>(std::strtoul(b.Id.substr(2 * i, 2).c_str(), nullptr, 16));
    // Each threshold is narrowed to its field's width by the cast.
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
    // The id is sent as text and the model as a number.
    j.BeginObject().Key("id").String(text(c->id)).Key("model").Uint(c->model).EndObject();
    reply(w, j, "Failed to serialize emeter config");
}

std::string emeterPost(const web::Request& r, const forms::Shown& shown, DeviceSettingsRecord& d, int* status)
{
    forms::DataEmeter b;
    std::string error;
    if (!forms::Decode(r.body, &b, &error)) return kWrongJson;
    if (auto e = forms::Validate(b, shown); !e.empty()) return e;
    EmeterConfig* c = deviceEmeterConfigGet(&d);
    if (!c) {
        *status = 500;
        return "Invalid emeter config";
    }
    // 12 bytes, no terminator when all are used; empty keeps the stored one.
    if (!b.Id.empty()) copyShownUnterminated(c->id, b.Id);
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

std::string floodPost(const web::Request& r, const forms::Shown& shown, DeviceSettingsRecord& d, int* status)
{
    forms::DataFlood b;
    std::string error;
    if (!forms::Decode(r.body, &b, &error)) return kWrongJson;
    if (auto e = forms::Validate(b, shown); !e.empty()) return e;
    FloodConfig* c = deviceFloodConfigGet(&d);
    if (!c) {
        *status = 500;
        return "Invalid flood config";
    }
    // Id, alarm delay and baud are narrowed to their field widths.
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
    // turn_on reads onOff for model 0 and turn_on for any other model, and is sent as 0 or 1. Set
    // points are kept in tenths and sent in whole units by integer division, so 235 is sent as 23.
    j.BeginObject()
        .Key("id")
        .Uint(c->address)
        .Key("model")
        .Uint(c->model)
        .Key("turn_on")
        .Uint((c->model == 0 ? c->onOff : c->turn_on) != 0 ? 1 : 0)
        .Key("temp_cold_off")
        .Int(c->coolingStopPoint)
        .Key("temp_cold_off_hist")
        .Uint(c->coolingHyst)
        .Key("temp_hot_on")
        .Int(c->heatingStopPoint)
        .Key("temp_hot_on_hist")
        .Uint(c->heatingHyst)
        .Key("temp_fan_off")
        .Int(c->intFanStopPoint)
        .Key("temp_set")
        .Uint(c->temp_set / 10)
        .Key("temp_sens_set")
        .Uint(c->temp_sens_set / 10)
        .Key("hum_set")
        .Uint(c->hum_set / 10)
        .Key("hum_sens_set")
        .Uint(c->hum_sens_set / 10)
        .Key("temp_high")
        .Uint(c->temp_high / 10)
        .Key("temp_low")
        .Int(c->temp_low / 10)
        .Key("hum_high")
        .Uint(c->hum_high / 10)
        .Key("hum_low")
        .Uint(c->hum_low / 10)
        .EndObject();
    reply(w, j, "Failed to serialize conditioner config");
}

std::string conditionerPost(const web::Request& r, const forms::Shown& shown, DeviceSettingsRecord& d, int* status)
{
    forms::DataConditioner b;
    std::string error;
    if (!forms::Decode(r.body, &b, &error)) return kWrongJson;
    if (auto e = forms::Validate(b, shown); !e.empty()) return e;
    ConditionerConfig_t* c = deviceConditionerConfigGet(&d);
    if (!c) {
        *status = 500;
        return "Invalid conditioner config";
    }
    // The stored model is saved before it is overwritten, so the branch below can tell whether the
    // page's shown values still apply.
    const int64_t model = c->model;
    c->address = static_cast<uint8_t>(b.Id);
    c->model = static_cast<uint8_t>(b.Model);
    // Both flags get the same 0 or 1, so either model reads the same state.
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
        // The page shows these in whole units, cut: one that comes back as
        // shown keeps its stored tenths (another model's are all new).
        const forms::Shown none;
        // With the model unchanged, the page's shown values decide what changed; with a new model,
        // an empty Shown stands in.
        const forms::Shown& against = model == b.Model ? shown : none;
        // For example, a stored 455 is shown as 45. Sending 45 back keeps 455, while sending 50
        // stores 500.
        const uint16_t humLow = against.Changed("hum_low") ? static_cast<uint16_t>(b.HumLow * 10) : c->hum_low;
        const uint16_t humHigh = against.Changed("hum_high") ? static_cast<uint16_t>(b.HumHigh * 10) : c->hum_high;
        // The order check runs only when either humidity changed, and it compares tenths before
        // any tenths field is written.
        if (against.Changed({"hum_low", "hum_high"}) && humLow > humHigh)
            return "hum_low should be less than or equal to hum_high";
        // Writes the units times 10, cast to the field's own type, and only for a changed key:
        // temp_set 24 stores 240.
        const auto set = [&against](const char* key, auto* field, int64_t units) {
            if (against.Changed(key)) *field = static_cast<std::remove_pointer_t<decltype(field)>>(units * 10);
        };
        set("temp_set", &c->temp_set, b.TempSet);
        set("temp_sens_set", &c->temp_sens_set, b.TempSensSet);
        set("hum_set", &c->hum_set, b.HumSet);
        set("hum_sens_set", &c->hum_sens_set, b.HumSensSet);
        set("temp_high", &c->temp_high, b.TempHigh);
        set("temp_low", &c->temp_low, b.TempLow);
        // The humidity pair is written last, after its order check passed.
        c->hum_high = humHigh;
        c->hum_low = humLow;
    }
    return {};
}

// --- thermostat ---

constexpr const char* kPrioKeys[4] = {"T1_prior", "T2_prior", "TH_prior", "INT_prior"};

void thermostatGet(web::Response& w, DeviceSettingsRecord& d)
{
    const ThermostatConfig_t* c = deviceThermostatConfigGet(&d);
    if (!c) return web::Error(w, "Invalid thermostat config", 500);
    json::Writer j;
    // on_off is sent as a boolean, and the temperatures and humidities as signed numbers.
    j.BeginObject()
        .Key("id")
        .Uint(c->address)
        .Key("on_off")
        .Bool(c->onOff != 0)
        .Key("fan_on_temp")
        .Int(c->tempMax)
        .Key("heat_on_temp")
        .Int(c->tempMin)
        .Key("drain_onh")
        .Int(c->humidHyst)
        .Key("drain_on")
        .Int(c->humidMax)
        .Key("humid_alm")
        .Int(c->humidAlarm);
    // Byte k holds the priority of sensor k (T1, T2, TH, INT) less one, as
    // the driver and the console read it.
    for (int k = 0; k < 4; ++k) j.Key(kPrioKeys[k]).Uint(c->sensorPrio[k] < 4 ? c->sensorPrio[k] + 1u : 0u);
    // sensorExt 0 is sent as "T1", 1 as "T2" and any other byte as "NONE". The three cmd_ keys are
    // always sent as 0.
    j.Key("out_temp_sens")
        .String(c->sensorExt == 0       ? "T1"
                    : c->sensorExt == 1 ? "T2"
                                        : "NONE")
        .Key("sens_en")
        .Uint(c->sensorsEnabled)
        .Key("relay_swtime")
        .Uint(c->relayMinSwTime)
        .Key("otp_en")
        .Uint(c->otpEnabled)
        .Key("otp_lvl")
        .Int(c->otpLevel)
        .Key("otp_lvl_h")
        .Uint(c->otpHyst)
        .Key("cold_en")
        .Uint(c->coldStartEnabled)
        .Key("cold_lvl")
        .Int(c->coldStartLevel)
        .Key("relay_fan_hyst")
        .Int(c->fanHyst)
        .Key("relay_heat_hyst")
        .Int(c->heatHyst)
        .Key("dmth_sw")
        .String(text(c->sw))
        .Key("cmd_ow_rst")
        .Int(0)
        .Key("cmd_ow_search")
        .Int(0)
        .Key("cmd_default")
        .Int(0)
        .EndObject();
    reply(w, j, "Failed to serialize thermostat config");
}

std::string thermostatPost(const web::Request& r, const forms::Shown& shown, DeviceSettingsRecord& d, int* status)
{
    forms::DataThermostat b;
    std::string error;
    if (!forms::Decode(r.body, &b, &error)) return kWrongJson;
    if (auto e = forms::Validate(b, shown); !e.empty()) return e;
    ThermostatConfig_t* c = deviceThermostatConfigGet(&d);
    if (!c) {
        *status = 500;
        return "Invalid thermostat config";
    }
    // The plain fields are narrowed to their widths; only the priorities and the external sensor
    // are guarded by what was shown.
    c->address = static_cast<uint8_t>(b.Id);
    c->onOff = b.OnOff ? 1 : 0;
    c->tempMax = static_cast<int16_t>(b.FanOnTemp);
    c->tempMin = static_cast<int16_t>(b.HeatOnTemp);
    c->humidHyst = static_cast<int16_t>(b.DrainOnh);
    c->humidMax = static_cast<int16_t>(b.DrainOn);
    c->humidAlarm = static_cast<int16_t>(b.HumidAlm);
    // One byte per sensor: equal priorities leave no stale byte behind. A
    // priority or sensor the page showed as none of its values (a byte
    // stored out of their range) stays as stored when it comes back so.
    const int64_t prio[4] = {b.T1Prior, b.T2Prior, b.ThPrior, b.IntPrior};
    // For example, T1_prior 2 stores byte 1, and a priority sent back as shown keeps its stored
    // byte.
    for (int k = 0; k < 4; ++k)
        if (shown.Changed(kPrioKeys[k])) c->sensorPrio[k] = static_cast<uint8_t>(prio[k] - 1);
    // "T1" stores 0, "T2" stores 1, and any other text stores 255.
    if (shown.Changed("out_temp_sens")) c->sensorExt = b.OutTempSens == "T1" ? 0 : b.OutTempSens == "T2" ? 1 : 255;
    c->sensorsEnabled = static_cast<uint8_t>(b.SensEn);
    c->relayMinSwTime = static_cast<uint16_t>(b.RelaySwtime);
    c->otpEnabled = static_cast<uint8_t>(b.OtpEn);
    c->otpLevel = static_cast<int16_t>(b.OtpLvl);
    c->otpHyst = static_cast<uint16_t>(b.OtpLvlH);
    c->coldStartEnabled = static_cast<uint8_t>(b.ColdEn);
    c->coldStartLevel = static_cast<int16_t>(b.ColdLvl);
    c->fanHyst = static_cast<int16_t>(b.RelayFanHyst);
    c->heatHyst = static_cast<int16_t>(b.RelayHeatHyst);
    // At most 16 bytes, no terminator when all are used; empty keeps the stored text.
    if (!b.DmthSw.empty()) copyShownUnterminated(c->sw, b.DmthSw);
    return {};
}

// --- door-hub references of the lock, the HMI panel and the script device ---

constexpr int32_t kNoHub = -1;

// Writes "dh_devices", the names of all door hubs in list order, and "dh", the name of the first
// hub whose uri equals hubUri. kNoHub or no match gives an empty "dh".
void hubNames(json::Writer& j, DevicesSettings& devices, int32_t hubUri)
{
    std::string name;
    j.Key("dh_devices").BeginArray();
    for (int i = 0; i < devices.number && i < kDevicesMax; ++i) {
        const DeviceSettingsRecord& d = devices.devices[i];
        if (d.type != DEVICE_TYPE_DOORHUB) continue;
        j.String(text(d.name));
        if (hubUri >= 0 && d.uri == hubUri && name.empty()) name = text(d.name);
    }
    j.EndArray().Key("dh").String(name);
}

// The uri of the hub of that name into *uri (choiceOf: the hub stored now,
// stored, first, then the whole name itself); kNoHub for an empty name.
// false when no hub has the name.
bool hubUriOf(DevicesSettings& devices, const std::string& name, int32_t stored, int32_t* uri)
{
    *uri = kNoHub;
    // An empty name means no hub and is always accepted.
    if (name.empty()) return true;
    std::vector<std::string> names;
    std::vector<int32_t> uris;
    int at = -1, exact = -1;
    for (int i = 0; i < devices.number && i < kDevicesMax; ++i) {
        const DeviceSettingsRecord& d = devices.devices[i];
        if (d.type != DEVICE_TYPE_DOORHUB) continue;
        // at and exact are positions among door hubs only, so they index uris as well as names.
        if (static_cast<int32_t>(d.uri) == stored) at = static_cast<int>(names.size());
        if (exact < 0 && text(d.name) == name) exact = static_cast<int>(names.size());
        names.push_back(text(d.name));
        uris.push_back(static_cast<int32_t>(d.uri));
    }
    const int i = choiceOf(names, name, at, exact);
    // A negative choice means no hub fits the name; the callers answer it as "Invalid parameter:
    // dh".
    if (i < 0) return false;
    *uri = uris[i];
    return true;
}

// --- card lock ---

constexpr uint32_t kAinSecondFactor = 3;
constexpr char kInputsLoadFailed[] = "Cant load inputs config";

// Loads the inputs settings on the heap. On failure it returns null and puts kInputsLoadFailed in
// *error.
std::unique_ptr<InputsSettingsRecord> inputsOf(std::string* error)
{
    auto inputs = std::make_unique<InputsSettingsRecord>();
    if (!pduFileLoaded(inputsConfigLoad(inputs.get()))) {
        *error = kInputsLoadFailed;
        return nullptr;
    }
    return inputs;
}

// Name of the second-factor input with that uri, empty when none.
bool device2FANameByUri(int32_t uri, std::string* name, std::string* error)
{
    // Cleared first, so no matching input leaves the name empty.
    name->clear();
    auto inputs = inputsOf(error);
    if (!inputs) return false;
    // Only second-factor inputs are compared, and the loop does not stop, so the last match sets
    // the name.
    for (int i = 0; i < inputs->ainNumber && i < kInputsSettingsMaxAin; ++i)
        if (inputAinTypeGet(&inputs->ains[i]) == kAinSecondFactor && inputsAinUriGet(i) == uri)
            *name = text(inputs->ains[i].name);
    return true;
}

// Uri of the second-factor input of that name (choiceOf: the one stored now,
// stored, first, then the input of that name, its first 20 bytes, the last
// match winning); -1 when none.
bool device2FAUriByName(const std::string& name, int32_t stored, int32_t* uri, std::string* error)
{
    *uri = -1;
    auto inputs = inputsOf(error);
    if (!inputs) return false;
    // Stored names are compared with the wanted name cut to 20 bytes, so a 25-byte name matches an
    // input named by its first 20.
    const std::string wanted = name.substr(0, 20);
    std::vector<std::string> names;
    std::vector<int32_t> uris;
    int at = -1, exact = -1;
    for (int i = 0; i < inputs->ainNumber && i < kInputsSettingsMaxAin; ++i) {
        if (inputAinTypeGet(&inputs->ains[i]) != kAinSecondFactor) continue;
        const auto ain = static_cast<int32_t>(inputsAinUriGet(i));
        if (text(inputs->ains[i].name) == wanted) exact = static_cast<int>(names.size());
        if (ain == stored) at = static_cast<int>(names.size());
        names.push_back(text(inputs->ains[i].name));
        uris.push_back(ain);
    }
    const int i = choiceOf(names, name, at, exact);
    // With no choice, *uri stays -1 and the call still succeeds; lockPost reports that case
    // itself.
    if (i >= 0) *uri = uris[i];
    return true;
}

// True when an access-control door uses the lock.
bool lockForAcs(const DeviceSettingsRecord& d)
{
    // Compares each configured door's lock_uri with this device's uri.
    auto acs = std::make_unique<AcsConfig>();
    acsConfigLoad(acs.get());
    for (int i = 0; i < acs->doorNum && i < kAcsMaxDoors; ++i)
        if (acs->doors[i].lock_uri == d.uri) return true;
    return false;
}

void lockGet(web::Response& w, DevicesSettings& devices, DeviceSettingsRecord& d)
{
    const CardLockConfig* c = deviceLockConfigGet(&d);
    if (!c) return web::Error(w, "Invalid lock config", 500);
    std::string second, error;
    // device2FA is sent as the input's name, which is empty when no second-factor input has the
    // stored uri.
    if (!device2FANameByUri(c->device2FA_uri, &second, &error)) return web::Error(w, error, 500);
    json::Writer j;
    j.BeginObject()
        .Key("model")
        .String(text(c->strModel))
        .Key("id")
        .Uint(c->address)
        .Key("open_timeout")
        .Uint(c->waitOpeningLock)
        .Key("device2FA")
        .String(second)
        .Key("forACS")
        .Bool(lockForAcs(d));
    hubNames(j, devices, c->doorhubUri);
    j.EndObject();
    reply(w, j, "Failed to serialize lock config");
}

std::string lockPost(const web::Request& r, const forms::Shown& shown, DevicesSettings& devices,
                     DeviceSettingsRecord& d, int* status)
{
    forms::DataLock b;
    std::string error;
    if (!forms::Decode(r.body, &b, &error)) return kWrongJson;
    if (auto e = forms::Validate(b, shown); !e.empty()) return e;
    CardLockConfig* c = deviceLockConfigGet(&d);
    if (!c) {
        *status = 500;
        return "Invalid lock config";
    }
    // Worked out before any field is written, since it decides the second-factor branch below.
    const bool forAcs = lockForAcs(d);
    int32_t hub = kNoHub;
    // The hub is resolved before the second factor, so an unknown hub name fails first with 400.
    if (!hubUriOf(devices, b.Dh, c->doorhubUri, &hub)) return "Invalid parameter: dh";
    // A door's lock keeps the second factor the door was set up with.
    int32_t second = c->device2FA_uri;
    // There are three cases: a door's lock keeps its stored uri, any other lock given a name looks
    // it up, and any other lock with no name gets -1.
    if (!forAcs && !b.Device2FA.empty()) {
        if (!device2FAUriByName(b.Device2FA, c->device2FA_uri, &second, &error)) {
            *status = 500;
            return error;
        }
        // The inputs loaded, but no second-factor input has that name.
        if (second == -1) return "Unknown device name for 2FA";
    } else if (!forAcs) {
        second = -1;
    }
    c->waitOpeningLock = static_cast<uint16_t>(b.OpenTimeout);
    // The address comes from the page only when no hub is chosen; with a hub it stays as stored.
    if (b.Dh.empty()) c->address = static_cast<uint16_t>(b.Id);
    // Fields are written only after every check passed, so a failed request leaves the block as it
    // was.
    c->doorhubUri = hub;
    c->device2FA_uri = second;
    return {};
}

// --- HMI panel ---

void displayGet(web::Response& w, DevicesSettings& devices, DeviceSettingsRecord& d)
{
    const HmiConfig* c = deviceDisplayConfigGet(&d);
    if (!c) return web::Error(w, "Invalid display config", 500);
    json::Writer j;
    // The address, the model and the version text come first, then one object per field, up to
    // fieldNum or kDisplayFieldsMax.
    j.BeginObject().Key("addr").Uint(c->address).Key("model").Uint(c->model).Key("vers").String(text(c->vers));
    j.Key("fields").BeginArray();
    for (int i = 0; i < c->fieldNum && i < kDisplayFieldsMax; ++i) {
        const DisplayField& f = c->fields[i];
        j.BeginObject()
            .Key("type")
            .String(displayFieldTypeToStr(f.type))
            .Key("icon")
            .String(displayIconToStr(f.icon))
            .Key("uri")
            .Int(f.source_uri)
            .EndObject();
    }
    j.EndArray();
    hubNames(j, devices, c->doorhubUri);
    j.EndObject();
    reply(w, j, "Failed to serialize display config");
}

std::string displayPost(const web::Request& r, const forms::Shown& shown, DevicesSettings& devices,
                        DeviceSettingsRecord& d, int* status)
{
    forms::DataDisplay b;
    std::string error;
    if (!forms::Decode(r.body, &b, &error)) return kWrongJson;
    if (auto e = forms::Validate(b, shown); !e.empty()) return e;
    HmiConfig* c = deviceDisplayConfigGet(&d);
    if (!c) {
        *status = 500;
        return "Invalid display config";
    }
    int32_t hub = kNoHub;
    // An unknown hub name fails before any display field is written.
    if (!hubUriOf(devices, b.Dh, c->doorhubUri, &hub)) return "Invalid parameter: dh";
    c->doorhubUri = hub;
    // Address 0 keeps the stored one.
    if (b.Dh.empty() && b.Addr >= 1 && b.Addr <= 254) c->address = static_cast<uint8_t>(b.Addr);
    c->model = static_cast<uint8_t>(b.Model);
    if (!b.Vers.empty()) copyShownUnterminated(c->vers, b.Vers);
    // fieldNum becomes the page's count, and fields past it are left as stored.
    c->fieldNum = static_cast<uint8_t>(b.Fields.size());
    for (size_t i = 0; i < b.Fields.size(); ++i) {
        DisplayField& f = c->fields[i];
        // Type and icon names are turned into codes by the display helpers.
        f.type = displayStrToFieldType(b.Fields[i].Type.c_str());
        f.icon = displayStrToIcon(b.Fields[i].Icon.c_str());
        f.source_uri = static_cast<int32_t>(b.Fields[i].Uri);
    }
    return {};
}

// --- script device ---

void mpydevGet(web::Response& w, DevicesSettings& devices, DeviceSettingsRecord& d)
{
    const MpydevConfig* c = deviceMpydevConfigGet(&d);
    if (!c) return web::Error(w, "Invalid mpydev config", 500);
    json::Writer j;
    j.BeginObject().Key("id").Uint(c->id).Key("params").BeginArray();
    // Parameters are sent up to paramCount or kMpydevParamsMax, whichever is smaller.
    for (int i = 0; i < c->paramCount && i < kMpydevParamsMax; ++i)
        j.BeginObject()
            .Key("name")
            .String(text(c->params[i].name))
            .Key("value")
            .String(text(c->params[i].value))
            .EndObject();
    j.EndArray();
    hubNames(j, devices, c->dh);
    j.EndObject();
    reply(w, j, "Failed to serialize mpydev config");
}

std::string mpydevPost(const web::Request& r, const forms::Shown& shown, DevicesSettings& devices,
                       DeviceSettingsRecord& d, int* status)
{
    forms::DataMpydev b;
    std::string error;
    if (!forms::Decode(r.body, &b, &error)) return kWrongJson;
    if (auto e = forms::Validate(b, shown); !e.empty()) return e;
    MpydevConfig* c = deviceMpydevConfigGet(&d);
    if (!c) {
        *status = 500;
        return "Invalid mpydev config";
    }
    int32_t hub = kNoHub;
    if (!hubUriOf(devices, b.Dh, c->dh, &hub)) return "Invalid parameter: dh";
    c->dh = hub;
    // As with the lock, the id is taken only when no hub is chosen.
    if (b.Dh.empty()) c->id = static_cast<uint8_t>(b.Id);
    c->paramCount = static_cast<uint8_t>(b.Params.size());
    // Every slot up to kMpydevParamsMax is written. Slots the page sent take its texts, and the
    // rest are passed empty texts, with the stored text as the shown one.
    for (int i = 0; i < kMpydevParamsMax; ++i) {
        const bool given = i < static_cast<int>(b.Params.size());
        copyShown(c->params[i].name, given ? b.Params[i].Name : std::string(), c->params[i].name);
        copyShown(c->params[i].value, given ? b.Params[i].Value : std::string(), c->params[i].value);
    }
    return {};
}

// --- door hub ---

std::string hubSensorName(int slot, uint32_t sensorTemplate)
{
    // Template 3 gives "T" and any other gives "HT", followed by the slot counted from 1: slot 0
    // with template 3 is "T1", and slot 2 with template 1 is "HT3".
    return (sensorTemplate == 3 ? "T" : "HT") + std::to_string(slot + 1);
}

// The hub's firmware version from the live report, empty when it is not there.
std::string hubSwVersion(SensorUri uri)
{
    auto report = std::make_unique<ExtdevReport>();
    // Copies the live extdev report; a failed copy gives an empty version.
    if (!datasources::CopyExtdevReport(report.get())) return {};
    for (int i = 0; i < report->num && i < kExtdevMaxDevices; ++i) {
        const ExtdevReportEntry& e = report->device[i];
        // Both the uri and the door-hub type must match, so another kind of device with the same
        // uri is skipped.
        if (e.uri != uri || deviceDeviceTypeGetFromReport(&e) != DEVICE_TYPE_DOORHUB) continue;
        // The buffer is zeroed first and its size is passed to the reader.
        char version[32] = {};
        deviceDoorhubGetSwVersion(&e, version, sizeof version);
        return version;
    }
    return {};
}

void commonOut(json::Writer& j, const char* name, size_t size, const CommonSettings& c)
{
    // The name is read up to size bytes, so a full field with no terminator is cut at its size.
    j.Key("name")
        .String(std::string(name, strnlen(name, size)))
        .Key("enabled")
        .Bool(commonGetEnabled(&c) != 0)
        .Key("monitoring")
        .Bool(commonGetMonitor(&c) != 0)
        .Key("email")
        .Bool(commonGetEmails(&c) != 0)
        .Key("snmp")
        .Bool(commonGetTraps(&c) != 0)
        .Key("group")
        .Uint(commonGetGroup(&c));
}

// A name that comes back as the page showed it keeps its stored bytes.
template <size_t N>
void commonIn(char (&name)[N], CommonSettings& c, const forms::DataDoorhubPart& p, const std::string& newName)
{
    copyShown(name, newName, name);
    // Each flag is stored as 0 or 1, and the group is narrowed to a byte.
    commonSetEnabled(&c, p.Enabled ? 1 : 0);
    commonSetMonitor(&c, p.Monitoring ? 1 : 0);
    commonSetEmails(&c, p.Email ? 1 : 0);
    commonSetTraps(&c, p.Snmp ? 1 : 0);
    commonSetGroup(&c, static_cast<uint8_t>(p.Group));
}

void doorhubGet(web::Response& w, DeviceSettingsRecord& d)
{
    const DoorhubConfig* c = deviceDoorhubConfigGet(&d);
    if (!c) return web::Error(w, "Invalid doorhub config", 500);
    json::Writer j;
    j.BeginObject()
        .Key("id")
        .Uint(c->id)
        .Key("baud")
        .Uint(c->baud)
        .Key("lockAddr")
        .Uint(c->lockAddr)
        .Key("displayAddr")
        .Uint(c->displayAddr)
        .Key("devicesBaud")
        .Uint(c->devicesBaud);
    // The NTC object holds the common keys, then its four alarm limits and its hysteresis.
    const DoorhubNtcConfig& n = c->internalNTC;
    j.Key("internalNTC").BeginObject();
    commonOut(j, n.name, sizeof n.name, n.common);
    j.Key("almin_l")
        .Int(n.almin_l)
        .Key("almin_h")
        .Int(n.almin_h)
        .Key("almaj_l")
        .Int(n.almaj_l)
        .Key("almaj_h")
        .Int(n.almaj_h)
        .Key("hyst")
        .Int(n.hyst)
        .EndObject();
    j.Key("door").BeginObject();
    commonOut(j, c->door.name, sizeof c->door.name, c->door.common);
    j.Key("template").Uint(c->door.doorTemplate).EndObject();
    j.Key("sensors").BeginArray();
    // There are always three sensor slots.
    for (int k = 0; k < 3; ++k) {
        const DoorhubSensorConfig& s = c->sensors[k];
        // The name sent is built from slot and template rather than read from the stored name.
        const std::string name = hubSensorName(k, s.sensorTemplate);
        j.BeginObject();
        commonOut(j, name.c_str(), name.size(), s.common);
        j.Key("template")
            .Uint(s.sensorTemplate)
            .Key("temp_alarm_low")
            .Int(s.temp_alarm_low)
            .Key("temp_alarm_high")
            .Int(s.temp_alarm_high)
            .Key("temp_warn_low")
            .Int(s.temp_warn_low)
            .Key("temp_warn_high")
            .Int(s.temp_warn_high)
            .Key("humid_alarm_low")
            .Uint(s.humid_alarm_low)
            .Key("humid_alarm_high")
            .Uint(s.humid_alarm_high)
            .Key("humid_warn_low")
            .Uint(s.humid_warn_low)
            .Key("humid_warn_high")
            .Uint(s.humid_warn_high)
            .Key("humid_hyst")
            .Uint(s.humid_hyst)
            .Key("temp_hyst")
            .Uint(s.temp_hyst)
            .EndObject();
    }
    // swVersion comes from the live report by the device's uri and is empty when the hub is not
    // reported.
    j.EndArray().Key("swVersion").String(hubSwVersion(d.uri)).EndObject();
    reply(w, j, "Failed to serialize doorhub config");
}

// Stores only values from 0 up to, but not including, 256, cut to a whole number: 255.9 stores
// 255, while 256, -1 or NaN leave the stored byte.
void byteIfFits(uint8_t* field, double value)
{
    if (value >= 0 && value < 256) *field = static_cast<uint8_t>(value);
}

std::string doorhubPost(const web::Request& r, const forms::Shown& shown, DeviceSettingsRecord& d, int* status)
{
    forms::DataDoorhub b;
    std::string error;
    if (!forms::Decode(r.body, &b, &error)) return kWrongJson;
    if (auto e = forms::Validate(b, shown); !e.empty()) return e;
    DoorhubConfig* c = deviceDoorhubConfigGet(&d);
    if (!c) {
        *status = 500;
        return "Invalid doorhub config";
    }
    // The hub-wide fields are narrowed to their widths.
    c->id = static_cast<uint8_t>(b.Id);
    c->baud = static_cast<uint32_t>(b.Baud);
    c->lockAddr = static_cast<uint8_t>(b.LockAddr);
    c->displayAddr = static_cast<uint8_t>(b.DisplayAddr);
    c->devicesBaud = static_cast<uint32_t>(b.DevicesBaud);
    DoorhubNtcConfig& n = c->internalNTC;
    // The NTC and the door take their names from the page, kept as stored when sent back as shown.
    commonIn(n.name, n.common, b.InternalNTC, b.InternalNTC.Name);
    n.almin_l = static_cast<int8_t>(b.InternalNTC.AlminL);
    n.almin_h = static_cast<int8_t>(b.InternalNTC.AlminH);
    n.almaj_l = static_cast<int8_t>(b.InternalNTC.AlmajL);
    n.almaj_h = static_cast<int8_t>(b.InternalNTC.AlmajH);
    n.hyst = static_cast<int8_t>(b.InternalNTC.Hyst);
    commonIn(c->door.name, c->door.common, b.Door, b.Door.Name);
    c->door.doorTemplate = static_cast<uint32_t>(b.Door.Template);
    for (int k = 0; k < 3; ++k) {
        const forms::DataDoorhubSensor& p = b.Sensors[k];
        DoorhubSensorConfig& s = c->sensors[k];
        // A slot is named by its place and kind, whatever the page sent.
        commonIn(s.name, s.common, p, hubSensorName(k, static_cast<uint32_t>(p.Template)));
        // The template is stored as sent, and the slot's name above was built from the same value.
        s.sensorTemplate = static_cast<uint32_t>(p.Template);
        s.temp_alarm_high = static_cast<int8_t>(p.TempAlarmHigh);
        s.temp_alarm_low = static_cast<int8_t>(p.TempAlarmLow);
        s.temp_warn_high = static_cast<int8_t>(p.TempWarnHigh);
        s.temp_warn_low = static_cast<int8_t>(p.TempWarnLow);
        s.temp_hyst = static_cast<uint8_t>(p.TempHyst);
        // A temperature-only slot's humidity is not checked: a value that
        // does not fit its byte leaves the stored one.
        byteIfFits(&s.humid_alarm_high, p.HumidAlarmHigh);
        byteIfFits(&s.humid_alarm_low, p.HumidAlarmLow);
        byteIfFits(&s.humid_warn_high, p.HumidWarnHigh);
        byteIfFits(&s.humid_warn_low, p.HumidWarnLow);
        byteIfFits(&s.humid_hyst, p.HumidHyst);
    }
    return {};
}

// --- transfer switch ---

void atsGet(web::Response& w, DeviceSettingsRecord& d)
{
    const AtsDeviceConfig* a = deviceAtsConfigGet(&d);
    if (!a) return web::Error(w, "Invalid ats config", 500);
    const AtsConfig& c = a->config;
    json::Writer j;
    // avr_max_c is cut to a whole number, so 16.7 is sent as 16. prior_delay is the stored value
    // over 10, rounded to one decimal, so 25 is sent as 2.5.
    j.BeginObject()
        .Key("id")
        .Uint(a->id)
        .Key("avr_prior")
        .String(ats::PriorText(c.priorLine))
        .Key("u_min_a")
        .Uint(c.u_min_a)
        .Key("u_min_b")
        .Uint(c.u_min_b)
        .Key("u_max_a")
        .Uint(c.u_max_a)
        .Key("u_max_b")
        .Uint(c.u_max_b)
        .Key("nonsyn_enable")
        .Bool(c.nonsyn_enable != 0)
        .Key("toggle_prior_on_disp")
        .Bool(c.toggle_prior_on_disp != 0)
        .Key("avr_max_c")
        .Int(static_cast<int64_t>(std::trunc(c.current_max)))
        .Key("avr_warn_c")
        .Float(ats::RoundToOneDecimal(c.current_warn))
        .Key("avr_hyst")
        .Uint(c.hyst)
        .Key("prior_delay")
        .Float(ats::RoundToOneDecimal(c.prior_delay / 10.0f))
        .Key("qual_sens")
        .String(ats::QualityText(c.qualitySens))
        .Key("sound")
        .String(ats::SoundText(c.sound))
        .Key("avr_sw")
        .String(text(c.version))
        .EndObject();
    reply(w, j, "Failed to serialize ats config");
}

std::string atsPost(const web::Request& r, const forms::Shown& shown, DeviceSettingsRecord& d, int* status)
{
    forms::DataAts b;
    std::string error;
    if (!forms::Decode(r.body, &b, &error)) return kWrongJson;
    if (auto e = forms::Validate(b, shown); !e.empty()) return e;
    AtsDeviceConfig* a = deviceAtsConfigGet(&d);
    if (!a) {
        *status = 500;
        return "Invalid ats config";
    }
    AtsConfig& c = a->config;
    a->id = static_cast<uint8_t>(b.Id);
    // Text choices are turned into codes by the ats helpers, and the delay is turned back into
    // tenths.
    c.priorLine = ats::PriorCode(b.AvrPrior);
    c.u_min_a = static_cast<uint16_t>(b.UMinA);
    c.u_min_b = static_cast<uint16_t>(b.UMinB);
    c.u_max_a = static_cast<uint16_t>(b.UMaxA);
    c.u_max_b = static_cast<uint16_t>(b.UMaxB);
    c.nonsyn_enable = b.NonsynEnable ? 1 : 0;
    c.toggle_prior_on_disp = b.TogglePriorOnDisp ? 1 : 0;
    c.hyst = static_cast<uint8_t>(b.AvrHyst);
    c.prior_delay = ats::DelayTenths(b.PriorDelay);
    c.qualitySens = ats::QualityCode(b.QualSens);
    c.sound = ats::SoundCode(b.Sound);
    // The page shows the currents cut and rounded: one that comes back as
    // shown keeps its stored value, and the two are compared as stored.
    const float max = shown.Changed("avr_max_c") ? static_cast<float>(b.AvrMaxC) : c.current_max;
    const float warn = shown.Changed("avr_warn_c") ? static_cast<float>(b.AvrWarnC) : c.current_warn;
    // Checked only when either current changed: warn 16.5 with a stored max of 16.7 passes, while
    // warn 17 fails.
    if (shown.Changed({"avr_warn_c", "avr_max_c"}) && warn > max)
        return "Warning current threshold should not exceed maximum load current";
    // Both currents are written only after the check passed.
    c.current_max = max;
    c.current_warn = warn;
    return {};
}

// --- I/O expander ---

template <typename Entry>
void expanderEntryOut(json::Writer& j, const Entry* e, uint32_t templ)
{
    j.BeginObject();
    // A missing entry still gets an object with the same keys, all blank, so the array keeps one
    // object per slot.
    if (!e) {
        j.Key("name")
            .String("")
            .Key("enabled")
            .Bool(false)
            .Key("monitoring")
            .Bool(false)
            .Key("email")
            .Bool(false)
            .Key("snmp")
            .Bool(false)
            .Key("group")
            .Uint(0)
            .Key("template")
            .Uint(0);
    } else {
        commonOut(j, e->name, sizeof e->name, e->common);
        j.Key("template").Uint(templ);
    }
    j.EndObject();
}

void expanderGet(web::Response& w, DeviceSettingsRecord& d)
{
    ExpanderConfig_t* c = deviceExpanderConfigGet(&d);
    if (!c) return web::Error(w, "Invalid expander config", 500);
    // The counts come from the stored model, and a kind with count 0 is sent as null rather than
    // as an empty array.
    const forms::ExpanderCounts n = forms::ExpanderModelCounts(c->model);
    json::Writer j;
    j.BeginObject().Key("id").Uint(c->id).Key("model").Uint(c->model);
    j.Key("din_configs");
    if (n.din == 0)
        j.Null();
    else {
        j.BeginArray();
        for (int k = 0; k < n.din; ++k) {
            const InputDinSettings* e = deviceExpanderGetDinConfig(c, static_cast<uint8_t>(k));
            expanderEntryOut(j, e, e ? inputDinTypeGet(e) : 0);
        }
        j.EndArray();
    }
    j.Key("ain_configs");
    if (n.ain == 0)
        j.Null();
    else {
        j.BeginArray();
        for (int k = 0; k < n.ain; ++k) {
            const InputAinSettings* e = deviceExpanderGetAinConfig(c, static_cast<uint8_t>(k));
            expanderEntryOut(j, e, e ? inputAinTypeGet(e) : 0);
        }
        j.EndArray();
    }
    j.Key("dout_configs");
    if (n.dout == 0)
        j.Null();
    else {
        j.BeginArray();
        for (int k = 0; k < n.dout; ++k) {
            const InputDoutSettings* e = deviceExpanderGetDoutConfig(c, static_cast<uint8_t>(k));
            expanderEntryOut(j, e, e ? inputDoutTypeGet(e) : 0);
        }
        j.EndArray();
    }
    j.EndObject();
    reply(w, j, "Failed to serialize expander config");
}

template <typename Entry>
void expanderEntryIn(Entry* e, const forms::DataExpanderEntry& p)
{
    // Name and common flags go through commonIn, so a name sent back as shown keeps its stored
    // bytes.
    commonIn(e->name, e->common, p, p.Name);
}

std::string expanderPost(const web::Request& r, const forms::Shown& shown, DevicesSettings& devices,
                         DeviceSettingsRecord& d, int* status)
{
    forms::DataExpander b;
    std::string error;
    if (!forms::Decode(r.body, &b, &error)) return kWrongJson;
    if (auto e = forms::Validate(b, shown); !e.empty()) return e;
    ExpanderConfig_t* c = deviceExpanderConfigGet(&d);
    if (!c) {
        *status = 500;
        return "Invalid expander config";
    }
    // On a model change, the page's entries belong to the old model and are not applied; only the
    // defaults, isNew and id are set.
    if (c->model != static_cast<uint32_t>(b.Model)) {
        // Another model: its default entries first; the page sets them next.
        expanderSetDefaultConfigForModel(c, static_cast<uint32_t>(b.Model), static_cast<uint8_t>(&d - devices.devices));
        d.isNew = 1;
        c->id = static_cast<uint8_t>(b.Id);
        return {};
    }
    c->id = static_cast<uint8_t>(b.Id);
    // Here the new model equals the stored one. Each loop also stops at the page's list size, so
    // slots the page did not send stay as stored and extra entries are ignored.
    const forms::ExpanderCounts n = forms::ExpanderModelCounts(b.Model);
    for (int k = 0; k < n.din && k < static_cast<int>(b.Din.size()); ++k)
        if (InputDinSettings* e = deviceExpanderGetDinConfig(c, static_cast<uint8_t>(k))) {
            expanderEntryIn(e, b.Din[k]);
            inputDinTypeSet(e, static_cast<uint32_t>(b.Din[k].Template));
        }
    for (int k = 0; k < n.ain && k < static_cast<int>(b.Ain.size()); ++k)
        if (InputAinSettings* e = deviceExpanderGetAinConfig(c, static_cast<uint8_t>(k))) {
            expanderEntryIn(e, b.Ain[k]);
            inputAinTypeSet(e, static_cast<uint32_t>(b.Ain[k].Template));
        }
    for (int k = 0; k < n.dout && k < static_cast<int>(b.Dout.size()); ++k)
        if (InputDoutSettings* e = deviceExpanderGetDoutConfig(c, static_cast<uint8_t>(k))) {
            expanderEntryIn(e, b.Dout[k]);
            inputDoutTypeSet(e, static_cast<uint32_t>(b.Dout[k].Template));
        }
    return {};
}

// The frame both methods share: the list, "num", the device. Null with the
// reply made when there is none.
DeviceSettingsRecord* deviceOf(web::Response& w, const web::Request& r, DevicesSettings* devices)
{
    // Loaded before "num" is read, so a load failure answers 500 even for a request without "num".
    if (!pduFileLoaded(devicesConfigLoad(devices))) {
        web::Error(w, "Failed to load devices config", 500);
        return nullptr;
    }
    long long num = 0;
    if (!numParam(w, r, &num)) return nullptr;
    // num counts from 1: with 4 devices, 0 and 5 are rejected and 4 gives index 3.
    if (num <= 0 || num > devices->number || num > kDevicesMax) {
        web::Error(w, "Invalid device num", 400);
        return nullptr;
    }
    return deviceConfigGet(devices, static_cast<uint8_t>(num - 1));
}

}  // namespace

void handleDeviceConfGet(web::Response& w, const web::Request& r, const std::string&)
{
    auto devices = std::make_unique<DevicesSettings>();
    DeviceSettingsRecord* d = deviceOf(w, r, devices.get());
    if (!d) return;
    const uint32_t type = deviceDeviceTypeGetFromConfig(d);
    // Dispatch goes by the stored type. The keypad uses the display handlers and the script type
    // uses the mpydev ones; any other type answers 400.
    switch (type) {
    case DEVICE_TYPE_THERMOMETER: return thermometerGet(w, *d);
    case DEVICE_TYPE_EMETER: return emeterGet(w, *d);
    case DEVICE_TYPE_CONDITIONER: return conditionerGet(w, *d);
    case DEVICE_TYPE_THERMOSTAT: return thermostatGet(w, *d);
    case DEVICE_TYPE_CARD_LOCK: return lockGet(w, *devices, *d);
    case DEVICE_TYPE_KEYPAD: return displayGet(w, *devices, *d);
    case DEVICE_TYPE_FLOOD: return floodGet(w, *d);
    case DEVICE_TYPE_ATS: return atsGet(w, *d);
    case DEVICE_TYPE_EXPANDER: return expanderGet(w, *d);
    case DEVICE_TYPE_SCRIPT: return mpydevGet(w, *devices, *d);
    case DEVICE_TYPE_DOORHUB: return doorhubGet(w, *d);
    default: return web::Error(w, "Unknown or unsupported device type", 400);
    }
}

void handleDeviceConfPost(web::Response& w, const web::Request& r, const std::string& user)
{
    // The lock on the devices settings path lives until the handler returns, so loading, editing
    // and saving all happen while it exists.
    SettingsChangeLock lock(PDU_DEVICES_CONFIG_PATH);
    // When the lock is not obtained, changeLocked makes the reply and nothing is loaded.
    if (!changeLocked(w, lock, "Failed to save devices config")) return;
    auto devices = std::make_unique<DevicesSettings>();
    DeviceSettingsRecord* d = deviceOf(w, r, devices.get());
    if (!d) return;
    const uint32_t type = deviceDeviceTypeGetFromConfig(d);
    // This is what the GET route would show for the same request, so each Post can tell a value
    // sent back unchanged from a new one.
    const forms::Shown shown = shownBy(handleDeviceConfGet, r, user);
    // The status stays 400 unless a Post function sets 500.
    int status = 400;
    std::string failure;
    switch (type) {
    case DEVICE_TYPE_THERMOMETER: failure = thermometerPost(r, shown, *d, &status); break;
    case DEVICE_TYPE_EMETER: failure = emeterPost(r, shown, *d, &status); break;
    case DEVICE_TYPE_CONDITIONER: failure = conditionerPost(r, shown, *d, &status); break;
    case DEVICE_TYPE_THERMOSTAT: failure = thermostatPost(r, shown, *d, &status); break;
    case DEVICE_TYPE_CARD_LOCK: failure = lockPost(r, shown, *devices, *d, &status); break;
    case DEVICE_TYPE_KEYPAD: failure = displayPost(r, shown, *devices, *d, &status); break;
    case DEVICE_TYPE_FLOOD: failure = floodPost(r, shown, *d, &status); break;
    case DEVICE_TYPE_ATS: failure = atsPost(r, shown, *d, &status); break;
    case DEVICE_TYPE_EXPANDER: failure = expanderPost(r, shown, *devices, *d, &status); break;
    case DEVICE_TYPE_SCRIPT: failure = mpydevPost(r, shown, *devices, *d, &status); break;
    case DEVICE_TYPE_DOORHUB: failure = doorhubPost(r, shown, *d, &status); break;
    default: return web::Error(w, "Unknown or unsupported device type", 400);
    }
    // On failure nothing is saved, and the edits to the loaded copy are dropped with it.
    if (!failure.empty()) return web::Error(w, failure, status);
    // The whole list is saved, not just this device, and the change is logged only after the save
    // succeeded.
    if (devicesConfigSave(devices.get()) != 0) return web::Error(w, "Failed to save devices config", 500);
    logger::GetInstance().Printf("(F) User \"%s\" changed settings of \"%s\"", user.c_str(), text(d->name).c_str());
    w.status = 200;
}

void handleDeviceConfValuesGet(web::Response& w, const web::Request& r, const std::string&)
{
    long long num = 0;
    // "num" is checked before any settings are loaded, with this route's own text for a missing
    // key.
    if (!numParam(w, r, &num, "A mandatory URL parameter is absent")) return;
    auto devices = std::make_unique<DevicesSettings>();
    if (!pduFileLoaded(devicesConfigLoad(devices.get()))) return web::Error(w, "Failed to load devices config", 500);
    // The range is the same as in deviceOf, with its own text.
    if (num <= 0 || num > devices->number || num > kDevicesMax) return web::Error(w, "Bad device idx", 400);
    const DeviceSettingsRecord* d = deviceConfigGet(devices.get(), static_cast<uint8_t>(num - 1));
    types::DataSensorsSensor sensor;
    types::ValueMap values;
    std::string error;
    // Values are looked up by the device's uri in the request's language, and a failure's text
    // goes out with 500.
    if (!datasources::GetExtdevSensorByUri(getLanguageFromRequest(r), d->uri, &sensor, &values, &error))
        return web::Error(w, error, 500);
    json::Writer j;
    // Only the value map is written; sensor is filled but not sent.
    types::Write(j, values);
    reply(w, j, nullptr);
}

}  // namespace handlers
