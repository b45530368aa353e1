// The controller's own inputs: the list (names, templates, groups, flags),
// one input's template settings (hit detector, HTS-1 thresholds) and the
// sources the front display's form may show. inputd follows a saved change
// by itself. The rights are the route table's (8 for the changes).

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "handlers/forms.h"
#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "pdu/devices.h"
#include "pdu/inputs_settings.h"
#include "pdu/powerunit.h"
#include "pdu/sensors.h"
#include "types/decode.h"
#include "utils/utils.h"

namespace handlers {

using namespace pages;

namespace {

// Reads and writes the controller's inputs file for the web pages: the list of inputs, one input's
// template settings, and the sources the front display's form may offer. Inputs are numbered
// across the groups: onboard first, then din, then ain. counted clamps each group's stored count
// to its array's capacity. Each writing handler takes the settings change lock, loads the whole
// file, applies the posted fields, checks them and saves the whole file, so a refusal before the
// save leaves the file as it was. A name or threshold that comes back exactly as the matching GET
// handler showed it keeps its stored value.
constexpr size_t kInputNameMax = 20;

// Clamps a stored count to its array's capacity so that loops never index past the array: a count
// of 12 with capacity 8 gives 8.
int counted(uint8_t number, int capacity) { return number < capacity ? number : capacity; }

void entryWrite(json::Writer& j, uint32_t type, const char (&name)[21], const CommonSettings* c)
{
    j.BeginObject()
        .Key("template")
        .Uint(type)
        .Key("name")
        .String(text(name))
        .Key("group")
        .Uint(commonGetGroup(c))
        .Key("snmp")
        .Uint(commonGetTraps(c))
        .Key("smtp")
        .Uint(commonGetEmails(c))
        .Key("show")
        .Uint(commonGetMonitor(c))
        .Key("enable")
        .Uint(commonGetEnabled(c))
        .EndObject();
}

// Applies only the common flags; the caller handles template and name, because a template change
// also resets that template's settings.
void applyInputEntryToCommon(CommonSettings* c, const forms::DataInputEntry& e)
{
    commonSetEnabled(c, static_cast<uint8_t>(e.Enable));
    commonSetMonitor(c, static_cast<uint8_t>(e.Show));
    commonSetTraps(c, static_cast<uint8_t>(e.Snmp));
    commonSetEmails(c, static_cast<uint8_t>(e.Smtp));
    commonSetGroup(c, static_cast<uint8_t>(e.Group));
}

// Name rules of one entry (field names it in the reply): empty text when it
// may be stored.
std::string nameRefusal(const DevicesSettings& devices, const std::string& name, const std::string& field)
{
    // The checks run in this order, so an empty name is reported before a taken one. The length is
    // counted in bytes, so a name of fewer than 20 multi-byte characters can still exceed it.
    if (name.empty()) return "Name of input can't be empty: " + field;
    if (name.size() > kInputNameMax) return format("Input name must be at most %d characters: %s", 20, field.c_str());
    if (devicesIsNameTaken(&devices, name.c_str()))
        return "There is already an external device or expander input with name " + name;
    return {};
}

// The first value of "num" as a decimal integer.
bool parseNumParam(const web::Request& r, int64_t* value)
{
    const std::string num = utils::FirstValue(web::ParseQuery(r.rawQuery), "num");
    if (num.empty()) return false;
    // Accepts one optional sign followed only by digits, at most 18 characters in all, so strtoll
    // can't overflow. "+7" and "-3" pass, though a negative number fails later in inputAt; "",
    // "+", "1e3" and " 7" fail.
    size_t at = num[0] == '-' || num[0] == '+' ? 1 : 0;
    if (at == num.size() || num.size() > 18) return false;
    for (size_t i = at; i < num.size(); ++i)
        if (num[i] < '0' || num[i] > '9') return false;
    *value = std::strtoll(num.c_str(), nullptr, 10);
    return true;
}

// For example, 21.349 gives 21.3, and -4.06 gives -4.1.
double roundToOneDecimal(float value) { return std::round(static_cast<double>(value) * 10.0) / 10.0; }

// The input a "num" names: 400 and false when there is none.
bool inputAt(web::Response& w, const InputsConfig& c, int64_t num)
{
    // Inputs are numbered through all three groups. With 2 onboard, 4 din and 2 ain, num 0–1 are
    // onboard, 2–5 are din (num 5 is dins[3]) and 6–7 are ain; 8 and above is refused.
    const int64_t total = counted(c.obNumber, kInputsMaxOnboard) + counted(c.dinNumber, kInputsSettingsMaxDin) +
        counted(c.ainNumber, kInputsSettingsMaxAin);
    // A negative number names no input either.
    if (num < 0 || num >= total) {
        web::Error(w, "num is too big", 400);
        return false;
    }
    return true;
}

}  // namespace

void handleInputsGet(web::Response& w, const web::Request&, const std::string&)
{
    auto c = std::make_unique<InputsConfig>();
    if (!pduFileLoaded(inputsConfigLoad(c.get()))) {
        web::Error(w, "Failed to load inputs config", 500);
        return;
    }
    json::Writer j;
    j.BeginObject().Key("ob");
    const int ob = counted(c->obNumber, kInputsMaxOnboard);
    const int din = counted(c->dinNumber, kInputsSettingsMaxDin);
    const int ain = counted(c->ainNumber, kInputsSettingsMaxAin);
    // An empty group is sent as null, not as an empty array.
    if (ob == 0)
        j.Null();
    else {
        j.BeginArray();
        for (int i = 0; i < ob; ++i)
            entryWrite(j, inputObTypeGet(&c->onboards[i]), c->onboards[i].name, &c->onboards[i].common);
        j.EndArray();
    }
    j.Key("din");
    if (din == 0)
        j.Null();
    else {
        j.BeginArray();
        for (int i = 0; i < din; ++i) entryWrite(j, inputDinTypeGet(&c->dins[i]), c->dins[i].name, &c->dins[i].common);
        j.EndArray();
    }
    j.Key("ain");
    if (ain == 0)
        j.Null();
    else {
        j.BeginArray();
        for (int i = 0; i < ain; ++i) entryWrite(j, inputAinTypeGet(&c->ains[i]), c->ains[i].name, &c->ains[i].common);
        j.EndArray();
    }
    j.EndObject();
    reply(w, j, nullptr);
}

void handleInputsPost(web::Response& w, const web::Request& r, const std::string& user)
{
    // The lock spans the load, the changes and the save of the inputs file.
    SettingsChangeLock lock(PDU_INPUTS_CONFIG_PATH);
    if (!changeLocked(w, lock, "Can't save inputs config")) return;
    auto c = std::make_unique<InputsConfig>();
    if (const int rc = inputsConfigLoad(c.get()); !pduFileLoaded(rc)) {
        web::Error(w, format("Can't load inputs config, err: %d", rc), 500);
        return;
    }
    auto devices = std::make_unique<DevicesSettings>();
    devicesConfigLoad(devices.get());
    forms::DataInputs body;
    {
        std::string error;
        if (!forms::Decode(r.body, &body, &error)) {
            web::Error(w, error, 400);
            return;
        }
    }
    const auto& ob = body.Ob;
    const auto& din = body.Din;
    const auto& ain = body.Ain;
    // A name that comes back as the page showed it keeps its stored bytes
    // and is not checked again: a name an older build or SNMP stored
    // (with a control character, or bytes shown as U+FFFD) never blocks
    // the page.
    const forms::Shown shown = shownBy(handleInputsGet, r, user);
    // The posted arrays must match the stored counts exactly, and the stored counts must fit their
    // arrays. The loops below therefore touch only stored entries, and this handler can't add or
    // remove inputs.
    if (ob.size() != c->obNumber || din.size() != c->dinNumber || ain.size() != c->ainNumber ||
        c->obNumber > kInputsMaxOnboard || c->dinNumber > kInputsSettingsMaxDin ||
        c->ainNumber > kInputsSettingsMaxAin) {
        web::Error(w,
                   format("Invalid array lengths: ob=%d (expected %d), din=%d (%d), ain=%d (%d)",
                          static_cast<int>(ob.size()), c->obNumber, static_cast<int>(din.size()), c->dinNumber,
                          static_cast<int>(ain.size()), c->ainNumber),
                   400);
        return;
    }
    std::vector<std::pair<const char*, std::string>> changed;  // the names given anew, by field
    // Applies one posted name. An unchanged name returns at once and keeps its stored bytes. A
    // changed name must pass nameRefusal; it is then copied into the stored field and recorded for
    // the uniqueness pass. A non-empty return is the refusal text.
    const auto named = [&](const std::string& name, const char* key, size_t i, char(&field)[21]) {
        const std::string path = format("%s[%d].name", key, static_cast<int>(i));
        if (!shown.Changed(path)) return std::string();
        if (auto e = nameRefusal(*devices, name, path); !e.empty()) return e;
        copy(field, name);
        changed.emplace_back(field, path);
        return std::string();
    };
    for (size_t i = 0; i < ob.size(); ++i) {
        InputObSettings& s = c->onboards[i];
        if (auto e = named(ob[i].Name, "ob", i, s.name); !e.empty()) return web::Error(w, e, 400);
        const uint32_t old = inputObTypeGet(&s);
        inputObTypeSet(&s, static_cast<uint32_t>(ob[i].Template));
        // Only an actual template change resets that input's template settings to defaults;
        // posting the same template keeps them.
        if (old != inputObTypeGet(&s)) obSetDefaultTemplateConfig(&s);
        applyInputEntryToCommon(&s.common, ob[i]);
    }
    for (size_t i = 0; i < din.size(); ++i) {
        InputDinSettings& s = c->dins[i];
        if (auto e = named(din[i].Name, "din", i, s.name); !e.empty()) return web::Error(w, e, 400);
        const uint32_t old = inputDinTypeGet(&s);
        inputDinTypeSet(&s, static_cast<uint32_t>(din[i].Template));
        if (old != inputDinTypeGet(&s)) dinSetDefaultTemplateConfig(&s);
        applyInputEntryToCommon(&s.common, din[i]);
    }
    for (size_t i = 0; i < ain.size(); ++i) {
        InputAinSettings& s = c->ains[i];
        if (auto e = named(ain[i].Name, "ain", i, s.name); !e.empty()) return web::Error(w, e, 400);
        const uint32_t old = inputAinTypeGet(&s);
        inputAinTypeSet(&s, static_cast<uint32_t>(ain[i].Template));
        if (old != inputAinTypeGet(&s)) ainSetDefaultTemplateConfig(&s);
        applyInputEntryToCommon(&s.common, ain[i]);
    }
    // The names given anew among all: each once among the inputs, each in a
    // form the list file holds (the save would refuse a ";" only with a bare code).
    for (const auto& [name, path] : changed) {
        // Names are checked only after all of them are in place, so two inputs that swap names
        // pass: each new name is unique in the final list even though another input held it
        // before.
        const int verified = inputNameVerify(c.get(), name);
        if (verified == PDU_FILE_NAME_TWICE) return web::Error(w, "Name of inputs must be unique: " + path, 400);
        if (verified != 0) return web::Error(w, "Bad inputs name format: " + path, 400);
    }
    const int rc = inputsConfigSave(c.get());
    // The save reports name problems with the same codes, which become 400s without a field path;
    // any other failure becomes a 500.
    if (rc == PDU_FILE_NAME_TWICE) return web::Error(w, "Name of inputs must be unique", 400);
    if (rc == PDU_FILE_BAD_LIST) return web::Error(w, "Bad inputs name format", 400);
    if (rc != 0) return web::Error(w, format("Can't save inputs config, err: %d", rc), 500);
    audit("(F) User \"%s\" changed inputs settings", user);
    w.status = 200;
}

void handleInputConfGet(web::Response& w, const web::Request& r, const std::string&)
{
    int64_t num = 0;
    if (!parseNumParam(r, &num)) return web::Error(w, "num param is required", 400);
    auto c = std::make_unique<InputsConfig>();
    if (!pduFileLoaded(inputsConfigLoad(c.get()))) return web::Error(w, "Failed to load inputs config", 500);
    if (!inputAt(w, *c, num)) return;
    const int ob = counted(c->obNumber, kInputsMaxOnboard);
    const int din = counted(c->dinNumber, kInputsSettingsMaxDin);
    json::Writer j;
    j.BeginObject();
    // Only an onboard hit detector input or a din HTS1 input gets keys; every other input,
    // including all ain inputs, gets an empty object.
    if (num < ob) {
        InputObSettings& s = c->onboards[num];
        const HitDetectorSettings* hit = inputObHitDetectorGet(&s);
        if (inputObTypeGet(&s) == INPUT_OB_TYPE_HIT_DETECTOR && hit) {
            j.Key("impact_duration").Uint(hit->impactDuration).Key("impact_strength").Uint(hit->impactStrength);
        }
    } else if (num < ob + din) {
        InputDinSettings& s = c->dins[num - ob];
        const Hts1Settings* t = inputDinHts1Get(&s);
        if (inputDinTypeGet(&s) == INPUT_DIN_TYPE_HTS1 && t) {
            j.Key("humid_alarm_high")
                .Double(roundToOneDecimal(t->humidAlarmHigh))
                .Key("humid_alarm_low")
                .Double(roundToOneDecimal(t->humidAlarmLow))
                .Key("humid_hyst")
                .Double(roundToOneDecimal(t->humidHyst))
                .Key("humid_warn_high")
                .Double(roundToOneDecimal(t->humidWarnHigh))
                .Key("humid_warn_low")
                .Double(roundToOneDecimal(t->humidWarnLow))
                .Key("temp_alarm_high")
                .Double(roundToOneDecimal(t->tempAlarmHigh))
                .Key("temp_alarm_low")
                .Double(roundToOneDecimal(t->tempAlarmLow))
                .Key("temp_hyst")
                .Double(roundToOneDecimal(t->tempHyst))
                .Key("temp_warn_high")
                .Double(roundToOneDecimal(t->tempWarnHigh))
                .Key("temp_warn_low")
                .Double(roundToOneDecimal(t->tempWarnLow));
        }
    }
    j.EndObject();
    reply(w, j, nullptr);
}

void handleInputConfPost(web::Response& w, const web::Request& r, const std::string& user)
{
    int64_t num = 0;
    // num is parsed before the lock is taken; a missing or malformed value ends the request with
    // 400.
    if (!parseNumParam(r, &num)) return web::Error(w, "num param is required", 400);
    SettingsChangeLock lock(PDU_INPUTS_CONFIG_PATH);
    if (!changeLocked(w, lock, "Failed to save inputs config")) return;
    auto c = std::make_unique<InputsConfig>();
    if (!pduFileLoaded(inputsConfigLoad(c.get()))) return web::Error(w, "Failed to load inputs config", 500);
    if (!inputAt(w, *c, num)) return;
    const int ob = counted(c->obNumber, kInputsMaxOnboard);
    const int din = counted(c->dinNumber, kInputsSettingsMaxDin);
    if (num < ob) {
        forms::DataHitDetector body;
        // For an onboard input, the body is validated against what the matching GET showed. The
        // values are then narrowed to bytes, but only when the input has hit detector settings.
        if (!decode(w, r, &body) || !valid(w, forms::Validate(body, shownBy(handleInputConfGet, r, user)))) return;
        const int64_t duration = body.ImpactDuration;
        const int64_t strength = body.ImpactStrength;
        if (HitDetectorSettings* hit = inputObHitDetectorGet(&c->onboards[num])) {
            hit->impactDuration = static_cast<uint8_t>(duration);
            hit->impactStrength = static_cast<uint8_t>(strength);
        }
    } else if (num < ob + din) {
        forms::DataHts1 b;
        if (!decode(w, r, &b)) return;
        Hts1Settings* t = inputDinHts1Get(&c->dins[num - ob]);
        if (!t) return web::Error(w, "Failed to get DIN hts1 config", 500);
        // The page shows the thresholds rounded to a tenth: one that comes
        // back as shown keeps its stored value, and the rules judge the
        // values as they will be stored.
        const forms::Shown shown = shownBy(handleInputConfGet, r, user);
        // Pairs each posted threshold with its stored value. A field that comes back as shown is
        // replaced by its stored float, so a stored 21.349, shown as 21.3, stays 21.349 rather
        // than becoming 21.3.
        const std::pair<const char*, std::pair<double*, float>> kept[] = {
            {"temp_alarm_high", {&b.TempAlarmHigh, t->tempAlarmHigh}},
            {"temp_alarm_low", {&b.TempAlarmLow, t->tempAlarmLow}},
            {"temp_warn_high", {&b.TempWarnHigh, t->tempWarnHigh}},
            {"temp_warn_low", {&b.TempWarnLow, t->tempWarnLow}},
            {"humid_alarm_high", {&b.HumidAlarmHigh, t->humidAlarmHigh}},
            {"humid_alarm_low", {&b.HumidAlarmLow, t->humidAlarmLow}},
            {"humid_warn_high", {&b.HumidWarnHigh, t->humidWarnHigh}},
            {"humid_warn_low", {&b.HumidWarnLow, t->humidWarnLow}},
            {"temp_hyst", {&b.TempHyst, t->tempHyst}},
            {"humid_hyst", {&b.HumidHyst, t->humidHyst}}};
        for (const auto& [key, value] : kept)
            if (!shown.Changed(key)) *value.first = value.second;
        if (!valid(w, forms::Validate(b, shown))) return;
        t->tempAlarmHigh = static_cast<float>(b.TempAlarmHigh);
        t->tempAlarmLow = static_cast<float>(b.TempAlarmLow);
        t->tempWarnHigh = static_cast<float>(b.TempWarnHigh);
        t->tempWarnLow = static_cast<float>(b.TempWarnLow);
        t->humidAlarmHigh = static_cast<float>(b.HumidAlarmHigh);
        t->humidAlarmLow = static_cast<float>(b.HumidAlarmLow);
        t->humidWarnHigh = static_cast<float>(b.HumidWarnHigh);
        t->humidWarnLow = static_cast<float>(b.HumidWarnLow);
        t->tempHyst = static_cast<float>(b.TempHyst);
        t->humidHyst = static_cast<float>(b.HumidHyst);
    }
    // The whole file is saved for any num in range, whichever branch ran.
    if (inputsConfigSave(c.get()) != 0) return web::Error(w, "Failed to save inputs config", 500);
    audit("(F) User \"%s\" changed input settings", user);
    w.status = 200;
}

void handleHmiFormGet(web::Response& w, const web::Request&, const std::string&)
{
    // Icon values index both kIcons and kTypes, so the enum and the two arrays must keep the same
    // order; ICONS is their shared length.
    enum Icon { HIT, SMOKE, MOTION, DOORHANDLE, TEMP, HUMID, LEAK, DOOR, LOCK, VOLTAGE, POWER, ICONS };
    static const char* const kIcons[ICONS] = {"hit",  "smoke", "motion", "doorhandle", "temp", "humid",
                                              "leak", "door",  "lock",   "voltage",    "power"};
    static const char* const kTypes[ICONS] = {"label", "label", "label", "label", "sens", "sens",
                                              "label", "label", "graph", "sens",  "label"};
    struct Source {
        std::string name;
        uint32_t uri;
    };
    // Holds one source list per icon; add can put the same source under several icons.
    std::vector<Source> form[ICONS];
    auto add = [&](std::initializer_list<Icon> icons, const std::string& name, uint32_t uri) {
        for (Icon i : icons) form[i].push_back({name, uri});
    };
    auto c = std::make_unique<InputsConfig>();
    // All three files must load, or no form is built.
    if (!pduFileLoaded(inputsConfigLoad(c.get()))) return web::Error(w, "Failed to load inputs config", 500);
    auto devices = std::make_unique<DevicesSettings>();
    if (!pduFileLoaded(devicesConfigLoad(devices.get()))) return web::Error(w, "Failed to load devices config", 500);
    BanksSettingsRecord banks{};
    if (banksConfigLoad(&banks) != 0) return web::Error(w, "Failed to load banks config", 500);

    // Only onboard inputs set up as hit detectors are offered; they all go under HIT with the same
    // URI.
    for (int i = 0; i < counted(c->obNumber, kInputsMaxOnboard); ++i) {
        if (inputObTypeGet(&c->onboards[i]) == INPUT_OB_TYPE_HIT_DETECTOR)
            add({HIT}, text(c->onboards[i].name), inputsHitDetectorUriGet());
    }
    for (int i = 0; i < counted(c->dinNumber, kInputsSettingsMaxDin); ++i) {
        const std::string name = text(c->dins[i].name);
        const uint32_t uri = inputsDinUriGet(i);
        // Each din template code goes to the icons listed beside it; a code not listed adds no
        // source.
        switch (inputDinTypeGet(&c->dins[i])) {
        case 0:
        case 1: add({DOOR, LOCK}, name, uri); break;
        case 2: add({MOTION}, name, uri); break;
        case 3: add({SMOKE}, name, uri); break;
        case 5:
        case 6: add({LEAK}, name, uri); break;
        case INPUT_DIN_TYPE_HTS1: add({TEMP, HUMID}, name, uri); break;
        default: break;
        }
    }
    for (int i = 0; i < counted(c->ainNumber, kInputsSettingsMaxAin); ++i) {
        const std::string name = text(c->ains[i].name);
        const uint32_t uri = inputsAinUriGet(i);
        switch (inputAinTypeGet(&c->ains[i])) {
        case 0: add({SMOKE}, name, uri); break;
        case 1: add({DOOR, LOCK}, name, uri); break;
        case 2: add({LEAK}, name, uri); break;
        default: break;
        }
    }
    // Devices are bounded both by the stored number and by kDevicesMax; a slot with no record is
    // skipped.
    for (int i = 0; i < devices->number && i < kDevicesMax; ++i) {
        DeviceSettingsRecord* d = deviceConfigGet(devices.get(), static_cast<uint8_t>(i));
        if (!d) continue;
        const std::string name = text(d->name);
        switch (deviceDeviceTypeGetFromConfig(d)) {
        case 0: add({TEMP}, name, d->uri); break;
        case 2:
        case 3: add({TEMP, HUMID}, name, d->uri); break;
        case 4: add({LOCK, DOORHANDLE}, name, d->uri); break;
        case 6: add({LEAK}, name, d->uri); break;
        case 10:
            // A device of this kind offers its door as one source and each enabled sensor among
            // its three as another. Each source is named as device name, dot, part name. A sensor
            // with template 2 goes under temp and humid; any other sensor goes under temp alone.
            if (const DoorhubConfig* hub = deviceDoorhubConfigGet(d)) {
                add({DOOR, LOCK}, name + "." + text(hub->door.name), doorhubDoorUriGet(d->uri));
                for (int s = 0; s < 3; ++s) {
                    const DoorhubSensorConfig& sensor = hub->sensors[s];
                    if (!commonGetEnabled(&sensor.common)) continue;
                    const std::string sname = name + "." + text(sensor.name);
                    const uint32_t uri = doorhubSensorUriGet(d->uri, s);
                    if (sensor.sensorTemplate == 2)
                        add({TEMP, HUMID}, sname, uri);
                    else
                        add({TEMP}, sname, uri);
                }
            }
            break;
        default: break;
        }
    }
    for (int p = 0; p < banks.pduNum && p < kRelaysMaxUnits; ++p) {
        const PduBanksConfig* unit = bankConfigPduGet(&banks, static_cast<uint8_t>(p));
        if (!unit) continue;
        for (int b = 0; b < unit->bankNum && b < kRelaysMaxBanks; ++b) {
            const BankLayoutEntry* bank = bankConfigGet(unit, static_cast<uint8_t>(b));
            if (!bank) continue;
            // Unit 0 is named PDU and unit p is named CPDUp, with phases counted from 1: unit 1,
            // phase 2 gives "CPDU1 / Phase 3".
            const std::string name =
                p == 0 ? format("PDU / Phase %d", bank->phase + 1) : format("CPDU%d / Phase %d", p, bank->phase + 1);
            add({VOLTAGE, POWER}, name, phaseUriGet(p, b));
        }
    }
    json::Writer j;
    j.BeginObject().Key("form").BeginArray();
    // Icons are written in enum order, and only when they have at least one source. Each icon
    // carries its sources in the order they were added, and its type as a one-element array.
    for (int i = 0; i < ICONS; ++i) {
        if (form[i].empty()) continue;
        j.BeginObject().Key("icon").String(kIcons[i]).Key("src").BeginArray();
        for (const Source& s : form[i]) j.BeginObject().Key("name").String(s.name).Key("uri").Uint(s.uri).EndObject();
        j.EndArray().Key("type").BeginArray().String(kTypes[i]).EndArray().EndObject();
    }
    j.EndArray().EndObject();
    reply(w, j, nullptr);
}

}  // namespace handlers
