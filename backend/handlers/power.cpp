// Numbers rather than texts: the metering of the units ("/power_mon.fcgi"),
// the phase-circuit layout ("/phc.fcgi"), the fixed limits document the
// pages check their input with ("/limits.fcgi"), and the HTS-1 humidity and
// temperature sensors ("/hts1_mon.fcgi").

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "datasources/datasources.h"
#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "pdu/inputs.h"
#include "pdu/powerunit.h"
#include "pdu/relays.h"
#include "pdu/sensors.h"
#include "utils/utils.h"

namespace handlers {

using namespace pages;

namespace {

// Report values in kilowatts become watts and amperes hundredths of an
// ampere: multiplied in single precision, truncated toward zero.
int64_t x1000(float v) { return static_cast<int64_t>(v * 1000.0f); }
// Hundredths of an ampere, truncated toward zero: 1.234 A gives 123.4, stored as 123, and -0.5 A
// gives -50.
int64_t x100(float v) { return static_cast<int64_t>(v * 100.0f); }

// Turns zero-based phase and bank indexes into the one-based label "L<phase>.<bank>", so phase 0,
// bank 2 gives "L1.3". Each number is cut to eight bits after adding one, so the text never
// exceeds "L255.255" and fits the 16-byte buffer; a phase of 255 wraps to "L0".
std::string phc(int phase, int bank)
{
    char text[16];
    std::snprintf(text, sizeof text, "L%d.%d", static_cast<uint8_t>(phase + 1), static_cast<uint8_t>(bank + 1));
    return text;
}

// Writes one bank as an object. "status" goes through relaysGetColor. "breaker_state" is 1 for on,
// 2 for tripped and 0 for any other value, and is left out when the breaker is not monitored.
// Voltage is truncated to whole volts. The measured fields appear only while measureIsValid holds,
// and the three energy counters only while energyIsValid holds, so a page can see either group
// missing on its own.
void writeBank(json::Writer& j, const RelaysReportBank& b)
{
    j.BeginObject().Key("name").String(phc(b.phaseIdx, b.idxInPhase)).Key("status").Int(relaysGetColor(b.status));
    switch (b.breakerState) {
    case BANK_BREAKER_NOT_MONITORED: break;
    case BANK_BREAKER_ON: j.Key("breaker_state").Int(1); break;
    case BANK_BREAKER_TRIPPED: j.Key("breaker_state").Int(2); break;
    default: j.Key("breaker_state").Int(0); break;
    }
    if (b.measureIsValid) {
        j.Key("voltage").Int(static_cast<int64_t>(b.voltage)).Key("current").Int(x100(b.current));
        j.Key("active_power").Int(x1000(b.power)).Key("reactive_power").Int(x1000(b.reactivePower));
        j.Key("apparent_power").Int(x1000(b.apparentPower));
    }
    if (b.energyIsValid) {
        j.Key("active_energy").Uint(b.activeEnergy).Key("reactive_energy").Uint(b.reactiveEnergy);
        j.Key("apparent_energy").Uint(b.apparentEnergy);
    }
    j.Key("timestamp").Int(b.timestamp).EndObject();
}

// Writes one phase the way writeBank writes a bank, but without a breaker: a name, then
// measurements and energies, each group only when flagged valid, then the timestamp.
void writePhase(json::Writer& j, const RelaysReportPhase& p)
{
    j.BeginObject().Key("name").String(text(p.name));
    if (p.measureIsValid) {
        j.Key("voltage").Int(static_cast<int64_t>(p.voltage)).Key("current").Int(x100(p.current));
        j.Key("active_power").Int(x1000(p.power)).Key("reactive_power").Int(x1000(p.reactivePower));
        j.Key("apparent_power").Int(x1000(p.apparentPower));
    }
    if (p.energyIsValid) {
        j.Key("active_energy").Uint(p.activeEnergy).Key("reactive_energy").Uint(p.reactiveEnergy);
        j.Key("apparent_energy").Uint(p.apparentEnergy);
    }
    j.Key("timestamp").Int(p.timestamp).EndObject();
}

// Writes one outlet under the short keys "n" and "phc". "phc" is its phase and bank label from
// phc().
void writeLoad(json::Writer& j, const RelaysReportLoad& l)
{
    j.BeginObject().Key("n").String(text(l.name)).Key("phc").String(phc(l.phaseIdx, l.bankIdx));
    j.Key("status").Int(relaysGetColor(l.status)).Key("is_gone").Bool(l.isGone != 0);
    // A lost module's outlet has no known state nor reading: "is_gone" says so.
    if (l.hasControl && !l.isGone) j.Key("is_on").Bool(l.isOn != 0);
    // Power and current appear only for a metered outlet that is present. Its energy also needs
    // energyIsValid, so an outlet can show power with no energy.
    if (!l.isGone && l.hasMeasure) {
        j.Key("power").Int(x1000(l.power)).Key("current").Int(x100(l.current));
        if (l.energyIsValid) j.Key("energy").Uint(l.activeEnergy);
    }
    j.Key("timestamp").Int(l.timestamp).EndObject();
}

// Writes a whole unit: its totals, then its banks, phases and loads as three arrays in that order.
void writePdu(json::Writer& j, const RelaysReportPdu& p)
{
    j.BeginObject().Key("n").String(text(p.name));
    // Totals of banks whose meters are all lost have no figure; totals that
    // leave a lost bank out say so.
    if (!p.totalPowerIsLost) {
        j.Key("total_active_power").Int(x1000(p.pTotal)).Key("total_reactive_power").Int(x1000(p.totalReactivePower));
        j.Key("total_apparent_power").Int(x1000(p.totalApparentPower));
        if (p.totalPowerIsPartial) j.Key("total_power_partial").Bool(true);
    }
    if (p.energyIsValid) {
        j.Key("total_active_energy").Uint(p.totalActiveEnergy);
        j.Key("total_reactive_energy").Uint(p.totalReactiveEnergy);
        j.Key("total_apparent_energy").Uint(p.totalApparentEnergy);
    }
    j.Key("banks").BeginArray();
    // Each count from the report is also bounded by the array size, so a count above the maximum
    // can never read past the arrays.
    for (int i = 0; i < p.bankNum && i < kRelaysMaxBanks; ++i) writeBank(j, p.banks[i]);
    j.EndArray().Key("phases").BeginArray();
    for (int i = 0; i < p.phaseNum && i < kRelaysMaxPhases; ++i) writePhase(j, p.phases[i]);
    j.EndArray().Key("loads").BeginArray();
    for (int i = 0; i < p.loadNum && i < kRelaysMaxLoads; ++i) writeLoad(j, p.loads[i]);
    j.EndArray().EndObject();
}

// The page of every unit, kept while the relays report's generation stands:
// the report is rewritten once a period of its writer, the page is asked for
// far more often. Pages are never changed once made.
struct PowerPage {
    // The relays report generation the page was built from; a request is answered from the page
    // only when this matches the current generation.
    uint32_t generation = 0;
    std::string text;
};
// Guards only the swap and the read of gPowerPage. The page is built and sent outside the lock.
std::mutex gPowerMutex;
// A reader keeps its own shared_ptr copy, so replacing the page never frees one that is still
// being sent.
std::shared_ptr<const PowerPage> gPowerPage;

// Answers the every-unit request. It reuses the cached page while the report generation is
// unchanged. Otherwise it copies the report, writes every unit, sends the result, and caches it
// when that is allowed.
void replyAllUnits(web::Response& w)
{
    // Read before the copy: a page is never known by a generation older
    // than its report.
    uint32_t generation = 0;
    // When no generation can be read, the cache is neither read nor written, and each request
    // builds its page anew.
    const bool steady = datasources::GetRelaysGeneration(&generation);
    std::shared_ptr<const PowerPage> last;
    if (steady) {
        std::lock_guard lock(gPowerMutex);
        last = gPowerPage;
    }
    // A cache hit sends the stored text and copies no report.
    if (last && last->generation == generation) {
        web::Json(w, last->text);
        return;
    }
    auto report = std::make_unique_for_overwrite<RelaysReport>();  // filled or zeroed whole
    const bool copied = datasources::CopyRelaysReport(report.get());
    json::Writer j;
    j.BeginObject().Key("pdu").BeginArray();
    // A report that was not copied is zeroed whole, so its count is 0 and the reply is {"pdu":[]},
    // which is never cached.
    for (int i = 0; i < std::min<int>(report->num, kRelaysMaxUnits); ++i) writePdu(j, report->pdu[i]);
    j.EndArray().EndObject();
    // A failed writer's text is neither sent by web::Json nor cached; reply() produces the answer
    // instead.
    if (!j.Ok()) {
        reply(w, j, nullptr);
        return;
    }
    auto made = std::make_shared<PowerPage>();
    // The generation read before the copy is the one stored. If the report changes between the
    // read and the copy, the page carries the older number, and the next request rebuilds it
    // instead of keeping it.
    made->generation = generation;
    made->text = j.Take();
    web::Json(w, made->text);
    // Caches only when both the generation and the report were obtained. The page has already been
    // sent either way.
    if (steady && copied) {
        std::lock_guard lock(gPowerMutex);
        gPowerPage = std::move(made);
    }
}

// A selector of the URL query: absent (or empty), an integer, or not one.
struct Selector {
    // True only when the parameter appears with a non-empty value; "?pdu=" counts as absent.
    bool present = false;
    // True when the present value parsed as an integer; "?pdu=x" is present but not a number and
    // is answered with 400.
    bool number = false;
    int64_t value = 0;
};

// Reads the first value of the named query parameter into a Selector. The parse error text is
// dropped, because callers answer with their own message.
Selector selector(const std::vector<std::pair<std::string, std::string>>& query, const char* name)
{
    Selector s;
    const std::string v = utils::FirstValue(query, name, &s.present);
    s.present = s.present && !v.empty();
    std::string error;
    s.number = s.present && utils::ParseInteger(v, &s.value, &error);
    return s;
}

// The limits document, fixed for the life of the process.
std::string limitsDocument()
{
    struct Item {
        const char* key;
        const char* value;
    };
    // Each value is raw JSON text and is pasted into the document unquoted, so each must itself be
    // valid JSON. A nullptr value is filled in below from a formatted number.
    static const Item items[] = {
        {"temp_cold_off", "[15,50]"},
        {"temp_cold_off_hist", "[1,10]"},
        {"temp_hot_on", "[-15,15]"},
        {"temp_hot_on_hist", "[1,10]"},
        {"temp_fan_off", "[-20,50]"},
        {"temp_set", "[7,40]"},
        {"temp_sens_set", "[1,10]"},
        {"hum_set", "[30,90]"},
        {"hum_sens_set", "[3,20]"},
        {"temp_low", "[-20,20]"},
        {"temp_high", "[20,70]"},
        {"hum_low", "[10,60]"},
        {"hum_high", "[50,90]"},
        {"open_timeout", "[5,20]"},
        {"u_min_a", "[160,220]"},
        {"u_min_b", "[160,220]"},
        {"u_max_a", "[240,280]"},
        {"u_max_b", "[240,280]"},
        {"avr_max_c", "[0,16]"},
        {"avr_warn_c", "[0,16]"},
        {"avr_hyst", "[1,3]"},
        {"prior_delay", nullptr},
        {"vin_voltage", nullptr},
        {"modbus_address", "[1,254]"},
        {"flood_alarm_delay", "[0,65535]"},
        {"guard_alarm_delay", "[1,256]"},
        {"guard_alarm_time", "[0,256]"},
        {"user_pwd_min", "8"},
        {"user_pwd_max", "16"},
        {"name_max_len", "20"},
        {"temp_thermometer", "[-55,125]"},
        {"temp_hyst", "[1,10]"},
        {"inputs_hts1_temp", "[-40,80]"},
        {"inputs_hts1_hum", "[0,100]"},
        {"inputs_hts1_hyst", "[0,10]"},
        {"inputs_hit_detector_impact_duration", "[1,100]"},
        {"inputs_hit_detector_impact_strength", "[1,100]"},
        {"camera_fps", "[5,60]"},
        {"camera_brightness", "[-64,64]"},
        {"socket_reload_time", "[1,255]"},
        {"thermostat_temp_level", "[-400,600]"},
        {"thermostat_relay_fan_hyst", "[10,600]"},
        {"thermostat_relay_heat_hyst", "[10,100]"},
        {"phc_led_voltage", "[0,400]"},
        {"phc_led_current", "[0,25]"},
        {"groups_num", "4"},
        {"mpydev_params_max", "10"},
        {"mpydev_param_name_max_len", "15"},
        {"mpydev_param_value_max_len", "31"},
        {"telnet_port", "[1,65535]"},
        {"modbus_tcp_port", "[1,65535]"},
        {"serial_bus_max", "2"},
        {"snmp_trap_port", "[0,65535]"},
        {"snmp_sec_lvl", "[0,3]"},
        {"snmp_trap_format", "[0,2]"},
        {"snmp_pwd_min", "8"},
        {"snmp_trap_ip_max_len", "40"},
        {"smtp_port", "[1,65535]"},
        {"smtp_server_max_len", "50"},
        {"smtp_user_max_len", "64"},
        {"smtp_password_max_len", "64"},
        {"smtp_address_max_len", "64"},
        {"syslog_port", "[1,65535]"},
        {"syslog_server_max_len", "64"},
        {"syslog_servers_num", "4"},
        {"sntp_timezone", "[-12,12]"},
        {"sntp_server_max_len", "64"},
        {"http_logout_timeout", "[0,65535]"},
        {"radius_port", "[1,65535]"},
        {"radius_server_max_len", "64"},
        {"radius_secret_max_len", "64"},
        {"watchdog_server_max_len", "50"},
        {"watchdog_period", "[1,255]"},
        {"watchdog_retries", "[1,255]"},
        {"settings_profile_name_max_len", "50"},
        {"settings_profiles_num", "5"},
        {"script_name_max_len", "50"},
        {"script_comment_max_len", "50"},
        {"script_file_max_size", "1048576"},
        {"scripts_num_max", "10"},
        {"lan_ip_max_len", "15"},
        {"dns_servers_num", "2"},
        {"serial_parity", "[0,2]"},
        {"serial_stopbit", "[1,2]"},
        {"serial_datalen", "[8, 9]"},
        {"serial_transp_port", "[1,65535]"},
        {"serial_transp_timeout", "[0,10]"},
        {"serial_baud", "[2400, 4800, 9600, 19200, 38400, 57600, 115200]"},
    };
    // Formatted with one decimal as "[0.1,25.0]" and "[0.0,10.0]".
    char prior[32], vin[32];
    std::snprintf(prior, sizeof prior, "[%.1f,%.1f]", 0.1, 25.0);
    std::snprintf(vin, sizeof vin, "[%.1f,%.1f]", 0.0, 10.0);
    std::string doc = "{";
    bool first = true;
    for (const Item& item : items) {
        // The separator comes only between items, so no comma trails the last one.
        if (!first) doc += ",\n                ";
        first = false;
        // A null value takes the prior text for "prior_delay" and the vin text for any other key;
        // in the table only "vin_voltage" is null besides it.
        const char* value = item.value ? item.value : (std::string(item.key) == "prior_delay" ? prior : vin);
        doc += std::string("\"") + item.key + "\": " + value;
    }
    return doc + "}";
}

// One HTS-1 sensor ready to write. Temperature is in tenths of a degree and humidity in whole
// units, both rounded.
struct Hts1 {
    int64_t dinIdx = 0;
    std::string name;
    int64_t status = 0, temperature = 0, humidity = 0;
    bool lost = false;
    int64_t timestamp = 0;
};

Hts1 hts1Of(const InputsReportDin& d, int64_t dinIdx)
{
    Hts1 s;
    s.dinIdx = dinIdx;
    s.name = text(d.common.name);
    s.status = d.common.status;
    // A reading of 23.46 becomes 234.6 and rounds to 235; -0.05 rounds away from zero to -1.
    s.temperature = static_cast<int64_t>(std::round(hts1ReportTempGet(&d) * 10.0f));
    s.humidity = static_cast<int64_t>(std::round(hts1ReportHumidGet(&d)));
    // A sensor without a current reading is marked lost; writeHts1 then leaves its values out.
    s.lost = !dinReportHasReading(&d);
    s.timestamp = hts1ReportTimestampGet(&d);
    return s;
}

void writeHts1(json::Writer& j, const Hts1& s)
{
    j.BeginObject().Key("dinIdx").Int(s.dinIdx).Key("name").String(s.name).Key("status").Int(s.status);
    // A lost sensor's values are its last ones: left out.
    if (!s.lost) j.Key("temperature").Int(s.temperature).Key("humidity").Int(s.humidity);
    j.Key("lost").Bool(s.lost).Key("dataTimestamp").Int(s.timestamp).EndObject();
}

// The din type code that dinReportTypeGet returns for an HTS-1 sensor; every lookup here filters
// on it.
constexpr uint32_t kDinTypeHts1 = 7;

}  // namespace

// Without a non-empty "pdu" parameter it answers every unit from the cached page. With one, it
// copies the report fresh and answers one unit, or one bank, phase or load of it.
void handlePowerMonitoringGet(web::Response& w, const web::Request& r, const std::string&)
{
    const auto query = web::ParseQuery(r.rawQuery);
    const Selector pdu = selector(query, "pdu");
    if (!pdu.present) {
        replyAllUnits(w);
        return;
    }
    auto report = std::make_unique_for_overwrite<RelaysReport>();  // filled or zeroed whole
    datasources::CopyRelaysReport(report.get());
    const int units = std::min<int>(report->num, kRelaysMaxUnits);
    json::Writer j;
    if (!pdu.number) {
        web::Error(w, "Invalid PDU index", 400);
        return;
    }
    // The bound is the unit count in this copy, capped at kRelaysMaxUnits: with two units, pdu=2
    // gives "PDU index out of range".
    if (pdu.value < 0 || pdu.value >= units) {
        web::Error(w, "PDU index out of range", 400);
        return;
    }
    const RelaysReportPdu& p = report->pdu[pdu.value];
    // Sub-selectors are tried in this order and the first present one decides the answer. For
    // ?pdu=0&load=1&bank=0 the answer is bank 0, and "load" is never read.
    const struct {
        const char* name;
        const char* invalid;
        const char* range;
        int count;
    } selectors[] = {
        {"bank", "Invalid bank index", "Bank index out of range", std::min<int>(p.bankNum, kRelaysMaxBanks)},
        {"phase", "Invalid phase index", "Phase index out of range", std::min<int>(p.phaseNum, kRelaysMaxPhases)},
        {"load", "Invalid load index", "Load index out of range", std::min<int>(p.loadNum, kRelaysMaxLoads)},
    };
    for (const auto& s : selectors) {
        const Selector sel = selector(query, s.name);
        if (!sel.present) continue;
        if (!sel.number) {
            web::Error(w, s.invalid, 400);
            return;
        }
        if (sel.value < 0 || sel.value >= s.count) {
            web::Error(w, s.range, 400);
            return;
        }
        const int k = static_cast<int>(sel.value);
        // Chooses the writer by the selector name's first letter: 'b' for bank, 'p' for phase, and
        // anything else for load.
        if (s.name[0] == 'b') {
            writeBank(j, p.banks[k]);
        } else if (s.name[0] == 'p') {
            writePhase(j, p.phases[k]);
        } else {
            writeLoad(j, p.loads[k]);
        }
        reply(w, j, nullptr);
        return;
    }
    writePdu(j, p);
    reply(w, j, nullptr);
}

// Shows the phase-circuit layout from the stored banks settings rather than the live report. Each
// bank is shown with its phase, one-based circuit number and edit flag.
void handlePhcGet(web::Response& w, const web::Request&, const std::string&)
{
    BanksSettingsRecord banks{};
    if (banksConfigLoad(&banks) != 0) {
        web::Error(w, "Failed to load phc config", 500);
        return;
    }
    json::Writer j;
    j.BeginObject().Key("pdu").BeginArray();
    for (int i = 0; i < banks.pduNum && i < kRelaysMaxUnits; ++i) {
        const PduBanksConfig& p = banks.pdu_banks_config[i];
        j.BeginObject().Key("hasATS").Bool(p.hasATS != 0).Key("phcs").BeginArray();
        for (int b = 0; b < p.bankNum && b < kRelaysMaxBanks; ++b) {
            const BankLayoutEntry& e = p.banks_config[b];
            // A phase value above 2 is shown as L1.
            const int phase = e.phase > 2 ? 0 : e.phase;
            j.BeginObject().Key("p").String("L" + std::to_string(phase + 1)).Key("c").Int(e.bank + 1);
            j.Key("e").Bool(e.edit != 0).EndObject();
        }
        j.EndArray().EndObject();
    }
    j.EndArray().EndObject();
    reply(w, j, nullptr);
}

// Takes no input; it only sends the browser back to the devices page with 303, so the browser
// follows with a GET.
void handlePhcPost(web::Response& w, const web::Request& r, const std::string&)
{
    web::Redirect(w, r, "/devices.html#devices-phc", 303);
}

void handleLimitsGet(web::Response& w, const web::Request&, const std::string&)
{
    // Built once, on the first request. C++ makes the initialisation of a static local happen once
    // even when threads race for it.
    static const std::string document = limitsDocument();
    web::Json(w, document);
}

// Answers one sensor by "dinIdx", one by "name", or else every HTS-1 sensor. "dinIdx" wins when
// both are given. Both one-sensor lookups answer 400 "Sensor not found" when nothing matches.
void handleHts1MonGet(web::Response& w, const web::Request& r, const std::string&)
{
    const auto query = web::ParseQuery(r.rawQuery);
    w.set("Content-Type", "application/json");
    auto report = std::make_unique_for_overwrite<InputsReport>();  // filled or zeroed whole
    datasources::CopyInputsReport(report.get());
    const int dins = std::min<int>(report->dinNumber, kInputsMaxDin);
    json::Writer j;
    bool hasIdx = false, hasName = false;
    const std::string idx = utils::FirstValue(query, "dinIdx", &hasIdx);
    const std::string name = utils::FirstValue(query, "name", &hasName);
    if (hasIdx) {
        int64_t index = 0;
        std::string error;
        if (!utils::ParseInteger(idx, &index, &error)) {
            web::Error(w, "Invalid dinIdx", 400);
            return;
        }
        const InputsReportDin* found = nullptr;
        // The index is checked against 0..0xffff before it is narrowed to int. An index outside
        // that range matches nothing and ends as "Sensor not found".
        if (index >= 0 && index <= 0xffff) {
            const SensorUri uri = inputsDinUriGet(static_cast<int>(index));
            for (int i = 0; i < dins && !found; ++i) {
                if (report->dins[i].common.uri == uri) found = &report->dins[i];
            }
        }
        // A din that exists but is of another type is refused the same way as a missing one.
        if (!found || dinReportTypeGet(found) != kDinTypeHts1) {
            web::Error(w, "Sensor not found", 400);
            return;
        }
        // The dinIdx written back is the index from the request.
        writeHts1(j, hts1Of(*found, index));
        reply(w, j, nullptr);
        return;
    }
    if (hasName) {
        for (int i = 0; i < dins; ++i) {
            const InputsReportDin& d = report->dins[i];
            // Takes the first HTS-1 din whose name matches exactly. "name=" with an empty value
            // looks for a sensor with an empty name.
            if (dinReportTypeGet(&d) == kDinTypeHts1 && text(d.common.name) == name) {
                // This lookup writes the din's position in the report as its dinIdx.
                writeHts1(j, hts1Of(d, i));
                reply(w, j, nullptr);
                return;
            }
        }
        web::Error(w, "Sensor not found", 400);
        return;
    }
    j.BeginArray();
    for (int i = 0; i < dins; ++i) {
        const InputsReportDin& d = report->dins[i];
        if (dinReportTypeGet(&d) != kDinTypeHts1) continue;
        const int byUri = inputsDinIdxGetByUri(d.common.uri);
        // The list writes the index derived from the din's uri, and a negative result is written
        // as 0.
        writeHts1(j, hts1Of(d, byUri < 0 ? 0 : byUri));
    }
    j.EndArray();
    reply(w, j, nullptr);
}

}  // namespace handlers
