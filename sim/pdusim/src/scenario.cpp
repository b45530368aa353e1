#include "scenario.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "ats.h"
#include "extdev_models.h"
#include "camera.h"
#include "flood.h"
#include "mdu.h"
#include "rig.h"
#include "scenario_file.h"
#include "stand.h"

namespace pdusim {

namespace {

// Lets unique_ptr free the parsed tree on every return and on any exception.
struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};

// A type of its own so that loadScenarioText catches only these messages; other runtime_errors,
// such as those from loadCameras, are rethrown as Error first.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string numberText(double v)
{
    char buf[64];
    // Whole values below 1e18 print as integers and others with 17 significant digits: 5 gives
    // "5", 230.5 gives "230.5".
    if (v == double(int64_t(v)) && std::fabs(v) < 1e18)
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    else
        std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

const cJSON* item(const cJSON* o, const char* name) { return cJSON_GetObjectItemCaseSensitive(o, name); }

// A number given as a JSON number or as a text ("0x3A5C71E9", "230.5").
bool numberOf(const cJSON* j, double& out)
{
    if (cJSON_IsNumber(j)) {
        out = j->valuedouble;
        return true;
    }
    if (cJSON_IsString(j)) {
        // A text goes through parseNumber; one it rejects makes the value not a number.
        if (auto v = parseNumber(j->valuestring)) {
            out = *v;
            return true;
        }
    }
    return false;
}

double num(const cJSON* o, const char* name, double def, const std::string& where)
{
    const cJSON* j = item(o, name);
    // An absent key yields the default unchanged; a present one must be a number or a numeric
    // text.
    if (!j) return def;
    double v = 0;
    if (!numberOf(j, v)) throw Error(where + ": \"" + name + "\" is not a number");
    return v;
}

long integer(const cJSON* o, const char* name, long def, long lo, long hi, const std::string& where)
{
    double v = num(o, name, double(def), where);
    // The value must equal itself truncated to long and lie in lo..hi: 2.5 fails, as does 300 for
    // a 0..255 field.
    if (v != double(long(v)) || v < lo || v > hi)
        throw Error(where + ": \"" + name + "\" must be a whole number from " + std::to_string(lo) + " to " +
                    std::to_string(hi));
    return long(v);
}

bool boolean(const cJSON* o, const char* name, bool def, const std::string& where)
{
    const cJSON* j = item(o, name);
    if (!j) return def;
    // JSON booleans, or numbers where any nonzero is true; a text such as "true" throws.
    if (cJSON_IsBool(j)) return cJSON_IsTrue(j);
    if (cJSON_IsNumber(j)) return j->valuedouble != 0;
    throw Error(where + ": \"" + name + "\" is not true or false");
}

std::string text(const cJSON* o, const char* name, const std::string& def, const std::string& where)
{
    const cJSON* j = item(o, name);
    if (!j) return def;
    if (!cJSON_IsString(j)) throw Error(where + ": \"" + name + "\" is not a text");
    return j->valuestring;
}

void version(const cJSON* o, const char* name, int& major, int& minor, const std::string& where)
{
    const cJSON* j = item(o, name);
    if (!j) return;
    unsigned a = 0, b = 0;
    // Needs both parts as "%u.%u": "2.15" gives 2 and 15, while "2" throws, as does any part above
    // 255.
    if (!cJSON_IsString(j) || std::sscanf(j->valuestring, "%u.%u", &a, &b) != 2 || a > 255 || b > 255)
        throw Error(where + ": \"" + name + "\" must be a version text \"major.minor\"");
    major = int(a);
    minor = int(b);
}

void applyChannel(Mdu& m, int i, const cJSON* c, const std::string& where)
{
    MduChannel& ch = m.channel(i);
    // Each field keeps the channel's current value when absent, so "allChannels" and "channels"
    // can be layered.
    ch.voltage = num(c, "voltage", ch.voltage, where);
    ch.current = num(c, "current", ch.current, where);
    ch.pf = num(c, "pf", ch.pf, where);
    if (ch.pf < -1 || ch.pf > 1) throw Error(where + ": \"pf\" must lie in -1..1");
    ch.energy[0] = num(c, "energy", ch.energy[0], where);
    ch.energy[1] = num(c, "reactiveEnergy", ch.energy[1], where);
    ch.energy[2] = num(c, "apparentEnergy", ch.energy[2], where);
}

// Fields shared by own-unit modules and the modules of a cascaded unit.
MduConfig mduConfig(const cJSON* d, const std::string& where)
{
    MduConfig c;
    // The model's defaults come from family and variant via mduModelOf; the count and flag keys
    // after it override single parts.
    c.family = int(integer(d, "family", 17, 0, 255, where));
    c.variant = int(integer(d, "variant", 22, 0, 255, where));
    c.model = mduModelOf(c.family, c.variant);
    c.model.relays = uint8_t(integer(d, "relayCount", c.model.relays, 0, 6, where));
    c.model.channels = uint8_t(integer(d, "channelCount", c.model.channels, 0, 6, where));
    c.model.display = boolean(d, "display", c.model.display, where);
    c.model.bankMeter = boolean(d, "bankMeter", c.model.bankMeter, where);
    version(d, "sw", c.swMajor, c.swMinor, where);
    // Given in milliseconds, kept in seconds: 250 becomes 0.25.
    c.relayDelay = num(d, "relayDelayMs", 0, where) / 1000.0;
    c.accumulate = boolean(d, "accumulate", true, where);
    return c;
}

void mduValues(Mdu& m, const cJSON* d, const std::string& where)
{
    int nch = m.config().model.channels, nrel = m.config().model.relays;
    // "allChannels" goes first to every channel, then "channels" entries override by index, so
    // this order decides which wins.
    if (const cJSON* all = item(d, "allChannels")) {
        if (!cJSON_IsObject(all)) throw Error(where + ": \"allChannels\" is not an object");
        for (int i = 0; i < nch; ++i) applyChannel(m, i, all, where + " allChannels");
    }
    if (const cJSON* chs = item(d, "channels")) {
        if (!cJSON_IsArray(chs)) throw Error(where + ": \"channels\" is not a list");
        // More entries than the module has are rejected; fewer leave the rest as they were.
        if (cJSON_GetArraySize(chs) > nch)
            throw Error(where + ": " + std::to_string(cJSON_GetArraySize(chs)) + " channels given, the module has " +
                        std::to_string(nch));
        int i = 0;
        for (const cJSON* c = chs->child; c; c = c->next, ++i)
            applyChannel(m, i, c, where + " channel " + std::to_string(i + 1));
    }
    if (const cJSON* rs = item(d, "relays")) {
        if (!cJSON_IsArray(rs)) throw Error(where + ": \"relays\" is not a list");
        if (cJSON_GetArraySize(rs) > nrel)
            throw Error(where + ": " + std::to_string(cJSON_GetArraySize(rs)) + " relays given, the module has " +
                        std::to_string(nrel));
        int i = 0;
        for (const cJSON* r = rs->child; r; r = r->next, ++i) {
            double v = 0;
            // A relay state may be a JSON boolean, a number or a numeric text; any nonzero number
            // turns the relay on at power-up.
            if (!numberOf(r, v) && !cJSON_IsBool(r)) throw Error(where + ": relay states are 0 or 1");
            m.setPowerUpRelay(i, cJSON_IsBool(r) ? cJSON_IsTrue(r) : v != 0);
        }
    }
    m.plugged = boolean(d, "plugged", true, where);
}

int socketCode(const std::string& t, const std::string& where)
{
    // The two-bit socket code; an empty text counts as unknown.
    if (t == "unknown" || t.empty()) return 0;
    if (t == "schuko") return 1;
    if (t == "c13") return 2;
    if (t == "c19") return 3;
    throw Error(where + ": socket type \"" + t + "\" is not one of schuko, c13, c19, unknown");
}

// One cascaded unit: every module gets its slot, the unit's base address and the access key, and
// slot 0 also receives the unit area.
void addCpdu(Line& line, const cJSON* d, uint32_t key, const std::string& where, std::set<std::string>& ids)
{
    std::string id = text(d, "id", "cpdu", where);
    int unitId = int(integer(d, "unitId", 0, 0, 4, where));
    const cJSON* mods = item(d, "modules");
    // A missing or non-list "modules" fails here too, so the loop below always has at least one
    // module.
    if (!cJSON_IsArray(mods) || cJSON_GetArraySize(mods) < 1 || cJSON_GetArraySize(mods) > 7)
        throw Error(where + ": \"modules\" must list 1 to 7 modules");
    std::string model = text(d, "model", "", where);
    if (model.size() > 52) throw Error(where + ": \"model\" is longer than 52 characters");

    Mdu* first = nullptr;
    std::vector<uint16_t> slots;
    int loads = 0, slot = 0;
    for (const cJSON* md = mods->child; md; md = md->next, ++slot) {
        std::string mw = where + " module " + std::to_string(slot);
        MduConfig c = mduConfig(md, mw);
        // The default id is built from the unit id and the slot, e.g. "cpdu.m0", "cpdu.m1".
        c.id = text(md, "id", id + ".m" + std::to_string(slot), mw);
        if (!ids.insert(c.id).second) throw Error(mw + ": id \"" + c.id + "\" is used twice");
        c.fixedAddress = false;
        c.slot = uint8_t(slot);
        // Unit 0 uses base 224; unit n uses 16 x n, so unit 3 starts at 48.
        c.base = uint8_t(unitId ? 16 * unitId : 224);
        c.unitId = uint8_t(unitId);
        c.unitConfig = slot == 0;
        c.accessKey = key;
        auto m = std::make_unique<Mdu>(c);
        mduValues(*m, md, mw);
        // Sockets as the unit's factory configuration describes them.
        std::vector<std::string> sockets;
        if (const cJSON* s = item(md, "sockets")) {
            if (!cJSON_IsArray(s) || cJSON_GetArraySize(s) > 8)
                throw Error(mw + ": \"sockets\" must list up to 8 types");
            for (const cJSON* t = s->child; t; t = t->next) {
                if (!cJSON_IsString(t)) throw Error(mw + ": socket types are texts");
                sockets.push_back(t->valuestring);
            }
        } else {
            // Without a list: one c13 per relay, else per channel; a bank meter with no relays
            // gets none.
            int n = c.model.relays ? c.model.relays : c.model.channels;
            sockets.assign(size_t(c.model.bankMeter && !c.model.relays ? 0 : n), "c13");
        }
        uint16_t codes = 0;
        // Two bits per socket from bit 0: schuko, c13, c19 give 1 | 2<<2 | 3<<4 = 0x39, and 8
        // sockets fill all 16 bits.
        for (size_t k = 0; k < sockets.size(); ++k) codes |= uint16_t(socketCode(sockets[k], mw) << (2 * k));
        // Two words per module: family in the high byte and variant in the low, so 17/22 gives
        // 0x1116, then the socket codes.
        slots.push_back(uint16_t((c.family & 0xFF) << 8 | (c.variant & 0xFF)));
        slots.push_back(codes);
        // A module's loads are its known sockets from the first on, up to the
        // first unknown one, at most six: the count the sockets configuration gives.
        int known = 0;
        while (known < 6 && ((codes >> (2 * known)) & 3)) ++known;
        // With codes 0x39 three loads count; with c13, unknown, c13 only one.
        loads += known;
        // The bus takes the module; the returned pointer lets slot 0's module be found for the
        // unit area.
        Device* dev = line.bus.add(std::move(m));
        if (!first) first = static_cast<Mdu*>(dev);
    }

    UnitConfigArea& a = first->unitArea();
    for (size_t k = 0; k < model.size(); ++k) a.model[k] = uint8_t(model[k]);
    a.sockets.fill(0);
    // The low byte is the word count, so three modules give 0x0106.
    a.sockets[0] = uint16_t(0x0100 | slots.size());  // two registers per module: 2 x modules
    // The module words start at sockets[1]; any beyond the array's end are dropped.
    for (size_t k = 0; k < slots.size() && k + 1 < a.sockets.size(); ++k) a.sockets[k + 1] = slots[k];
    a.staged = a.sockets;
    int banks = int(integer(d, "banks", 1, 0, 6, where));
    a.calib[0] = uint16_t(banks);
    // The load count from the sockets, capped at 42; a "loads" calibration list replaces it below.
    a.calib[0x13] = uint16_t(std::min(loads, 42));
    if (const cJSON* cal = item(d, "calibration")) {
        // Each list entry holds three gains (voltage, power, current), stored times 10000 and
        // clamped to 0..65535 at base + 3k: 0.98 becomes 9800.
        auto gains = [&](const char* name, unsigned base, int max) {
            const cJSON* list = item(cal, name);
            if (!list) return;
            if (!cJSON_IsArray(list) || cJSON_GetArraySize(list) > max)
                throw Error(where + ": calibration \"" + std::string(name) + "\" must list up to " +
                            std::to_string(max));
            unsigned k = 0;
            for (const cJSON* g = list->child; g; g = g->next, ++k) {
                std::string gw = where + " calibration " + name;
                double v[3] = {num(g, "voltage", 1.0, gw), num(g, "power", 1.0, gw), num(g, "current", 1.0, gw)};
                for (int p = 0; p < 3; ++p)
                    a.calib[base + 3 * k + p] = uint16_t(std::clamp(v[p] * 10000.0, 0.0, 65535.0));
            }
            if (std::string(name) == "loads") a.calib[0x13] = uint16_t(k);
        };
        // Bank gains start at word 1, after the bank count in word 0; load gains start at 0x14,
        // after the load count in 0x13.
        gains("banks", 1, 6);
        gains("loads", 0x14, 42);
    }
}

// The external RS-485 devices of extdev_models.h; false for another type.
bool addExtdevModel(Line& line, const cJSON* d, const std::string& type, const std::string& id,
                    const std::string& where, std::set<std::string>& ids)
{
    static const std::set<std::string> kTypes = {"conditioner", "thermostat", "expander", "doorhub",
                                                 "keypad",      "cardlock",   "regdev"};
    // Types outside this set return false so addDevice can try its own types.
    if (!kTypes.count(type)) return false;
    uint8_t address = uint8_t(integer(d, "address", 1, 1, 247, where));
    // Without an id the name is the type plus the address, e.g. "thermostat5".
    std::string name = id.empty() ? type + std::to_string(address) : id;
    if (!ids.insert(name).second) throw Error(where + ": id \"" + name + "\" is used twice");
    auto word = [&](const char* key, long def) { return uint16_t(integer(d, key, def, 0, 0xFFFF, where)); };
    std::unique_ptr<MapDevice> m;
    if (type == "conditioner") {
        m = std::make_unique<Conditioner>(name, address, int(integer(d, "model", 0, 0, 1, where)));
    } else if (type == "thermostat") {
        m = std::make_unique<Thermostat>(name, address, word("version", 0x0215), word("version2", 0));
    } else if (type == "expander") {
        std::string model = text(d, "model", "EXMIX14", where);
        Expander::Model em = model == "EXMIX14" ? Expander::kExmix14
            : model == "EXDIN16"                ? Expander::kExdin16
            : model == "EXDIO08"                ? Expander::kExdio08
                                                : throw Error(where + ": \"model\" is EXMIX14, EXDIN16 or EXDIO08");
        m = std::make_unique<Expander>(name, address, em);
    } else if (type == "doorhub") {
        m = std::make_unique<Doorhub>(name, address, word("sw", 0x0107), word("hw", 0x0100));
    } else if (type == "regdev") {
        m = std::make_unique<RegDev>(name, address);
    } else {
        // Keypad and cardlock remain; `behind` still points at the device after the move, since m
        // now owns it.
        BehindHub* behind = nullptr;
        if (type == "keypad") {
            auto k = std::make_unique<Keypad>(name, address);
            behind = k.get();
            m = std::move(k);
        } else {
            auto c = std::make_unique<CardLock>(name, address, word("firmware", 0x0104), word("modelCode", 5393));
            behind = c.get();
            m = std::move(c);
        }
        std::string hub = text(d, "hub", "", where);
        if (!hub.empty()) {
            Doorhub* h = nullptr;
            // The hub must already be on this line's bus; if several ids match the last wins, and
            // a device that is not a Doorhub leaves h null.
            for (auto& dev : line.bus.devices)
                if (dev->id() == hub) h = dynamic_cast<Doorhub*>(dev.get());
            if (!h) throw Error(where + ": \"hub\" names no door hub listed before it on the line");
            behind->attach(h, type == "cardlock");
        }
    }
    if (const cJSON* f = item(d, "fields")) {
        if (!cJSON_IsObject(f)) throw Error(where + ": \"fields\" is an object of dev set fields");
        // Each field is set through the device's own set at the current time; a value that is
        // neither text nor number is passed as "".
        for (const cJSON* kv = f->child; kv; kv = kv->next) {
            std::string v = cJSON_IsString(kv) ? kv->valuestring
                : cJSON_IsNumber(kv)           ? numberText(kv->valuedouble)
                                               : "";
            FieldResult r = m->set(kv->string, v, monoNow());
            if (!r.ok) throw Error(where + ": field \"" + std::string(kv->string) + "\": " + r.text);
        }
    }
    m->plugged = boolean(d, "plugged", true, where);
    line.bus.add(std::move(m));
    return true;
}

// The test stand: its relay board and its reference meter, one stand for
// every line that lists it.
void addStand(Sim& sim, Line& line, const cJSON* d, const std::string& where, std::set<std::string>& ids)
{
    // One StandState serves every line that lists a stand: the first creates it and attaches it to
    // the model, later ones overwrite only the keys they give.
    std::string id = text(d, "id", "stand", where);
    if (!sim.stand) {
        sim.stand = std::make_shared<StandState>();
        sim.model.attachStand(sim.stand);
    }
    StandState& st = *sim.stand;
    {
        // Settings are written under the stand's mutex, which its relay and meter devices share
        // through the pointer.
        std::lock_guard<std::mutex> l(st.mu);
        st.voltage = num(d, "voltage", st.voltage, where);
        st.current = num(d, "current", st.current, where);
        st.pf = num(d, "pf", st.pf, where);
        if (st.voltage < 0 || st.voltage >= 655 || st.current < 0 || st.current >= 655 || st.pf < -1 || st.pf > 1)
            throw Error(where + ": stand voltage and current are 0-655, pf -1..1");
        st.mains = boolean(d, "mains", st.mains, where);
        st.boardCode = uint16_t(integer(d, "code", st.boardCode, 0, 0xFFFF, where));
    }
    uint8_t relayAddr = uint8_t(integer(d, "relayAddress", 2, 1, 247, where));
    uint8_t meterAddr = uint8_t(integer(d, "meterAddress", 3, 1, 247, where));
    bool plugged = boolean(d, "plugged", true, where);
    // A stand takes two ids, "<id>.relays" and "<id>.meter", both checked against every other id.
    for (const std::string& name : {id + ".relays", id + ".meter"})
        if (!ids.insert(name).second) throw Error(where + ": id \"" + name + "\" is used twice");
    auto relays = std::make_unique<StandRelays>(id + ".relays", relayAddr, sim.stand);
    auto meter = std::make_unique<StandMeter>(id + ".meter", meterAddr, sim.stand);
    relays->plugged = meter->plugged = plugged;
    line.bus.add(std::move(relays));
    line.bus.add(std::move(meter));
}

// The test rig: one per scenario, on the line that lists it.
void addRig(Sim& sim, Line& line, const cJSON* d, const std::string& where)
{
    if (sim.rig) throw Error(where + ": one rig per scenario");
    int link = int(integer(d, "link", 2, 0, 99, where));
    // The rig is only made here; it is wired and attached at the end of the load, once every line
    // exists.
    sim.rig = std::make_shared<RigModel>(line.cfg.number, link);
}

void addDevice(Sim& sim, Line& line, const cJSON* d, const std::string& where, std::set<std::string>& ids)
{
    // Rig, stand and cpdu come first, as they read their ids with their own defaults; the external
    // models, then mdu, ats and flood follow.
    std::string type = text(d, "type", "", where);
    if (type == "rig") {
        addRig(sim, line, d, where);
        return;
    }
    if (type == "stand") {
        addStand(sim, line, d, where, ids);
        return;
    }
    if (type == "cpdu") {
        addCpdu(line, d, sim.accessKey, where, ids);
        return;
    }
    std::string id = text(d, "id", "", where);
    if (addExtdevModel(line, d, type, id, where, ids)) return;
    if (type == "mdu") {
        MduConfig c = mduConfig(d, where);
        c.address = uint8_t(integer(d, "address", 1, 1, 247, where));
        c.id = id.empty() ? "mdu" + std::to_string(c.address) : id;
        c.fixedAddress = true;
        c.accessKey = sim.accessKey;
        if (!ids.insert(c.id).second) throw Error(where + ": id \"" + c.id + "\" is used twice");
        auto m = std::make_unique<Mdu>(c);
        mduValues(*m, d, where);
        line.bus.add(std::move(m));
    } else if (type == "ats") {
        AtsConfig c;
        c.address = uint8_t(integer(d, "address", 15, 1, 247, where));
        c.id = id.empty() ? "ats" : id;
        c.accessKey = sim.accessKey;
        version(d, "sw", c.swMajor, c.swMinor, where);
        version(d, "hw", c.hwMajor, c.hwMinor, where);
        if (!ids.insert(c.id).second) throw Error(where + ": id \"" + c.id + "\" is used twice");
        auto a = std::make_unique<Ats>(c);
        // Pairs of JSON name and Ats field; each value may be a text or a number and goes through
        // the switch's own set.
        static const char* fields[][2] = {{"aVoltage", "a_voltage"}, {"bVoltage", "b_voltage"}, {"aFreq", "a_freq"},
                                          {"bFreq", "b_freq"},       {"current", "current"},    {"pf", "pf"},
                                          {"alarms", "alarms"},      {"active", "active"}};
        for (auto& f : fields) {
            const cJSON* j = item(d, f[0]);
            if (!j) continue;
            std::string v;
            if (cJSON_IsString(j))
                v = j->valuestring;
            else if (cJSON_IsNumber(j))
                v = fmt(j->valuedouble);
            else
                throw Error(where + ": bad \"" + f[0] + "\"");
            FieldResult r = a->set(f[1], v, 0);
            if (!r.ok) throw Error(where + ": \"" + f[0] + "\": " + r.text);
        }
        if (boolean(d, "togglePrior", false, where)) a->setting(0x001D) = Ats::kToggleOn;
        if (const cJSON* j = item(d, "prior")) {
            // The configured line, not a change at the switch.
            std::string v = cJSON_IsString(j) ? j->valuestring : cJSON_IsNumber(j) ? fmt(j->valuedouble) : "";
            FieldResult r = a->setPrior(v, false);
            if (!r.ok) throw Error(where + ": \"prior\": " + r.text);
        }
        if (boolean(d, "buttonsAuto", false, where)) a->set("buttons_auto", "1", 0);
        a->plugged = boolean(d, "plugged", true, where);
        line.bus.add(std::move(a));
    } else if (type == "flood") {
        FloodSettings f;
        f.address = uint8_t(integer(d, "address", 1, 1, 247, where));
        f.id = id.empty() ? "flood" + std::to_string(f.address) : id;
        f.delay = uint16_t(integer(d, "delay", 0, 0, 65535, where));
        f.baudCode = uint16_t(integer(d, "baudCode", 2, 0, 65535, where));
        if (!ids.insert(f.id).second) throw Error(where + ": id \"" + f.id + "\" is used twice");
        auto m = std::make_unique<Flood>(f);
        if (boolean(d, "leak", false, where)) m->set("leak", "1", monoNow());
        m->plugged = boolean(d, "plugged", true, where);
        line.bus.add(std::move(m));
    } else {
        throw Error(where + ": unknown device type \"" + type + "\" (mdu, cpdu, ats, flood, stand, rig, ...)");
    }
}

}  // namespace

// The bench around the board (bench.h): storage plugged at start, sysfs
// entries, the operator's terminal line.
static void loadBench(const cJSON* r, Sim& sim)
{
    // Each storage entry needs one of the four ports; its texts may not hold a line break, and its
    // id no blank.
    BenchSetup& b = sim.bench;
    if (const cJSON* list = item(r, "storage")) {
        if (!cJSON_IsArray(list)) throw Error("\"storage\" is not a list");
        int k = 0;
        for (const cJSON* d = list->child; d; d = d->next, ++k) {
            const std::string where = "storage " + std::to_string(k);
            if (!cJSON_IsObject(d)) throw Error(where + " is not an object");
            BenchStorage st;
            st.port = text(d, "port", "", where);
            if (st.port != "usbc" && st.port != "usba1" && st.port != "usba2" && st.port != "sd")
                throw Error(where + ": port is usbc, usba1, usba2 or sd");
            st.size = text(d, "size", "1M", where);
            st.name = text(d, "name", "", where);
            st.id = text(d, "id", "", where);
            for (const std::string* t : {&st.size, &st.name, &st.id})
                if (t->find_first_of("\r\n") != std::string::npos) throw Error(where + ": a text holds a line break");
            if (st.id.find_first_of(" \t") != std::string::npos) throw Error(where + ": id holds blanks");
            b.storage.push_back(st);
        }
    }
    if (const cJSON* entries = item(r, "sysfs")) {
        if (!cJSON_IsObject(entries)) throw Error("\"sysfs\" is not an object");
        for (const cJSON* kv = entries->child; kv; kv = kv->next) {
            std::string path = kv->string;
            // A path must start with "/sys/" and hold neither "/.." nor "//", so "/sys/a/../b" is
            // rejected.
            if (path.rfind("/sys/", 0) != 0 || path.find("/..") != std::string::npos ||
                path.find("//") != std::string::npos)
                throw Error("sysfs entry \"" + path + "\" is not a plain path below /sys/");
            if (!cJSON_IsString(kv)) throw Error("sysfs entry \"" + path + "\": the content is a text");
            b.sysfs.emplace_back(path, kv->valuestring);
        }
    }
    // 0 means no terminal line; any other number must be a line already loaded, which is why the
    // bench is read after the lines.
    b.terminalLine = int(integer(r, "terminal", 0, 0, 255, "scenario"));
    if (b.terminalLine && !sim.line(b.terminalLine))
        throw Error("terminal line " + std::to_string(b.terminalLine) + " is not a line of the scenario");
}

bool loadScenarioText(const std::string& json, Sim& sim, std::string& err)
{
    std::unique_ptr<cJSON, JsonDeleter> root(cJSON_Parse(json.c_str()));
    if (!root) {
        const char* at = cJSON_GetErrorPtr();
        err = "scenario is not valid JSON";
        // Shows up to 30 characters of the text where cJSON stopped.
        if (at) err += " near \"" + std::string(at).substr(0, 30) + "\"";
        return false;
    }
    try {
        const cJSON* r = root.get();
        if (!cJSON_IsObject(r)) throw Error("scenario must be a JSON object");
        // Read before the lines because devices copy sim.accessKey when they are made.
        sim.accessKey = uint32_t(num(r, "accessKey", kDefaultAccessKey, "scenario"));
        std::set<std::string> ids;
        std::set<std::string> paths;
        if (const cJSON* lines = item(r, "lines")) {
            if (!cJSON_IsArray(lines)) throw Error("\"lines\" is not a list");
            for (const cJSON* l = lines->child; l; l = l->next) {
                std::string where = "line";
                LineConfig s;
                // The location reads just "line" until the number is known.
                s.number = int(integer(l, "line", 1, 0, 99, where));
                where = "line " + std::to_string(s.number);
                // A repeated line number is refused; on any error, lines, the stand, the rig and
                // board keys added earlier stay in sim.
                if (sim.line(s.number)) throw Error(where + " is given twice");
                s.path = text(l, "device", "/dev/ttyS" + std::to_string(s.number), where);
                if (s.path.empty() || s.path[0] != '/') throw Error(where + ": \"device\" must be an absolute path");
                // Device paths and far-end paths share one set, so no path may serve twice.
                if (!paths.insert(s.path).second) throw Error(where + ": device path used twice");
                s.baud = int(integer(l, "baud", 115200, 50, 4000000, where));
                std::string f = text(l, "format", "8N1", where);
                if (f.size() != 3 || f[0] < '5' || f[0] > '8' || (f[1] != 'N' && f[1] != 'E' && f[1] != 'O') ||
                    (f[2] != '1' && f[2] != '2'))
                    throw Error(where + ": \"format\" must look like 8N1, 8E1, 8N2");
                // "8E1" gives 8 data bits, parity 'E' and 1 stop bit.
                s.dataBits = f[0] - '0';
                s.parity = f[1];
                s.stopBits = f[2] - '0';
                s.pacing = boolean(l, "pacing", false, where);
                s.farEnd = text(l, "farEnd", "", where);
                if (!s.farEnd.empty() && (s.farEnd[0] != '/' || !paths.insert(s.farEnd).second))
                    throw Error(where + ": \"farEnd\" must be an absolute path of its own");
                s.lineCheck = boolean(l, "lineCheck", false, where);
                // The line is built first so its devices land on its bus; it joins sim only after
                // all of them succeed.
                auto line = std::make_unique<Line>(s);
                line->bus.frozen = boolean(l, "frozen", false, where);
                if (const cJSON* devs = item(l, "devices")) {
                    if (!cJSON_IsArray(devs)) throw Error(where + ": \"devices\" is not a list");
                    int k = 0;
                    for (const cJSON* d = devs->child; d; d = d->next, ++k)
                        addDevice(sim, *line, d, where + " device " + std::to_string(k), ids);
                }
                sim.lines.push_back(std::move(line));
            }
        }
        if (const cJSON* c = item(r, "cameras")) {
            try {
                loadCameras(c, sim);
            } catch (const std::runtime_error& e) {
                throw Error(e.what());
            }
        }
        loadBench(r, sim);
        if (const cJSON* b = item(r, "board")) {
            if (!cJSON_IsObject(b)) throw Error("\"board\" is not an object");
            for (const cJSON* kv = b->child; kv; kv = kv->next) {
                std::string key = kv->string;
                if (key.empty() || key.find_first_of(" \t\r\n") != std::string::npos)
                    throw Error("board key \"" + key + "\" is empty or holds blanks");
                std::string v;
                if (cJSON_IsString(kv))
                    v = kv->valuestring;
                else if (cJSON_IsNumber(kv))
                    v = numberText(kv->valuedouble);
                else if (cJSON_IsBool(kv))
                    v = cJSON_IsTrue(kv) ? "1" : "0";
                else
                    throw Error("board key \"" + key + "\": value must be a text, number or boolean");
                if (v.find_first_of("\r\n") != std::string::npos)
                    throw Error("board key \"" + key + "\": value holds a line break");
                sim.board.set(key, v);
            }
        }
        if (sim.rig) {
            // Wiring needs every line of the scenario, so it waits until the lines, the bench and
            // the board keys are loaded.
            sim.rig->wire(sim);
            sim.model.attachRig(sim.rig);
        }
    } catch (const Error& e) {
        err = e.what();
        return false;
    }
    return true;
}

bool loadScenarioFile(const std::string& path, Sim& sim, std::string& err)
{
    err.clear();
    // scenarioFileText fills err on failure, and a non-empty err skips the parse.
    const std::string text = scenarioFileText(path, err);
    return err.empty() && loadScenarioText(text, sim, err);
}

}  // namespace pdusim
