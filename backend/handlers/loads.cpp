// Outlets and cascaded units: switching, power-cycling, cascade search and
// reset (queued to relayd, whose reply reaches the relay feedback tracker),
// the outlet settings and the LED level thresholds. None of these writes an
// event-log line: relayd logs the switching itself.

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "config/sockconf.h"
#include "datasources/datasources.h"
#include "global/global.h"
#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "pdu/cpdus.h"
#include "pdu/files.h"
#include "pdu/labels.h"
#include "pdu/ledlevels.h"
#include "pdu/relays.h"
#include "types/decode.h"
#include "utils/utils.h"

namespace handlers {
namespace {

// A switch or reboot that relayd would not carry out: its module does not answer.
constexpr const char* kOutletLostText = "Outlet is lost: its module does not answer, nothing was switched";

// relayd's request carries unit and outlet as bytes: a number that is not an
// outlet of a unit in the relays report is refused rather than cut to 8 bits
// (which would switch another outlet).
bool checkOutlet(int64_t unit, int64_t outlet, web::Response& w)
{
    const int loads = datasources::LoadNumOfUnit(unit);
    if (loads < 0) {
        web::Error(w, "PDU index is out of bounds", 400);
        return false;
    }
    if (outlet < 0 || outlet >= loads) {
        web::Error(w, "Load index is out of bounds", 400);
        return false;
    }
    return true;
}

struct sockConfLoad {
    std::string N;
    int64_t Rt = 0;
    bool Wd = false;
};
struct sockConfMdu {
    int64_t Address = 0;
    std::vector<sockConfLoad> Loads;
};
struct sockConfPdu {
    std::string Name;
    std::vector<sockConfMdu> Mdu;
};

// Decodes each element of the list member key with fn. The list and each
// element's members that the write uses are required: an outlet entry
// without its name or flag would store an empty name or false.
template <typename T, typename Fn>
bool decodeList(const cJSON* object, const char* key, std::vector<T>* out, std::string* error, Fn fn)
{
    const cJSON* list = json::Member(object, key);
    if (!list) return json::Missing(key, error);
    if (!json::ExpectArray(list, key, error)) return false;
    out->clear();
    const cJSON* item;
    cJSON_ArrayForEach(item, list)
    {
        T value{};
        if (!json::ExpectObject(item, key, error) || !fn(item, &value, error)) return false;
        out->push_back(std::move(value));
    }
    return true;
}

bool decodeSockConfBody(const std::string& body, std::vector<sockConfPdu>* pdus, std::string* error)
{
    json::Document doc;
    if (!doc.Parse(body, error) || !json::ExpectObject(doc.Root(), "sockConfBody", error)) return false;
    return decodeList(doc.Root(), "pdu", pdus, error, [](const cJSON* o, sockConfPdu* pdu, std::string* e) {
        return json::GetString(o, "name", &pdu->Name, e) &&
            decodeList(o, "mdu", &pdu->Mdu, e, [](const cJSON* o, sockConfMdu* mdu, std::string* e) {
                   return json::GetInt(o, "addr", &mdu->Address, e) &&
                       decodeList(o, "loads", &mdu->Loads, e, [](const cJSON* o, sockConfLoad* l, std::string* e) {
                              return json::GetString(o, "n", &l->N, e, json::Need::Required) &&
                                  json::GetInt(o, "rt", &l->Rt, e, json::Need::Required) &&
                                  json::GetBool(o, "wd", &l->Wd, e, json::Need::Required);
                          });
               });
    });
}

// The outlet is "num" of the own unit or "clnum" of unit "cnum": a body
// needs the one or both of the other (a missing number is no outlet 0).
bool decodeLoadsRebootBody(const std::string& body, int64_t* num, int64_t* cnum, int64_t* clnum, std::string* error)
{
    json::Document doc;
    if (!doc.Parse(body, error) || !json::ExpectObject(doc.Root(), "loadsRebootBody", error)) return false;
    const cJSON* root = doc.Root();
    const bool cascaded = json::Member(root, "cnum") || json::Member(root, "clnum");
    const auto pair = cascaded ? json::Need::Required : json::Need::Optional;
    return json::GetInt(root, "num", num, error, cascaded ? json::Need::Optional : json::Need::Required) &&
        json::GetInt(root, "cnum", cnum, error, pair) && json::GetInt(root, "clnum", clnum, error, pair);
}

double round1(float value) { return std::round(static_cast<double>(value) * 10) / 10; }

std::string validatePhcLedLevelBody(double vmin, double vmax, double cal, double cov, const forms::Shown& shown)
{
    char text[64];
    if (shown.Changed("vmin") && (vmin < 0 || vmin > 400)) {
        std::snprintf(text, sizeof text, "vmin should be between %d and %d", 0, 400);
        return text;
    }
    if (shown.Changed("vmax") && (vmax < 0 || vmax > 400)) {
        std::snprintf(text, sizeof text, "vmax should be between %d and %d", 0, 400);
        return text;
    }
    if (shown.Changed({"vmin", "vmax"}) && !(vmin < vmax)) return "vmin should be less than vmax";
    if (shown.Changed("c_al") && (cal < 0 || cal > 25)) {
        std::snprintf(text, sizeof text, "c_al should be between %d and %d", 0, 25);
        return text;
    }
    if (shown.Changed("c_ov") && (cov < 0 || cov > 25)) {
        std::snprintf(text, sizeof text, "c_ov should be between %d and %d", 0, 25);
        return text;
    }
    if (shown.Changed({"c_al", "c_ov"}) && !(cal < cov)) return "c_al should be less than c_ov";
    return {};
}

// Unit and level set of the LED level routes, checked against the record.
bool phcTarget(const web::Request& r, web::Response& w, LedLevelsConfig* config, uint8_t* unit, uint8_t* set)
{
    int64_t pdu = 0, num = 0;
    std::string error;
    if (!utils::QueryParameterNumericGet(r, "pdu", &pdu, &error) ||
        !utils::QueryParameterNumericGet(r, "num", &num, &error)) {
        web::Error(w, error, 400);
        return false;
    }
    if (ledLevelsConfigLoad(config) != 0) {
        web::Error(w, "Failed to load led levels config", 500);
        return false;
    }
    if (pdu < 0 || pdu >= config->pduNum || pdu >= kRelaysMaxUnits) {
        web::Error(w, "PDU index is out of bounds", 400);
        return false;
    }
    if (num < 0 || num >= cpduGetLedLevelsNum(static_cast<uint8_t>(pdu), config)) {
        web::Error(w, "Load index is out of bounds", 400);
        return false;
    }
    *unit = static_cast<uint8_t>(pdu);
    *set = static_cast<uint8_t>(num);
    return true;
}

}  // namespace

void handleLoadsGet(web::Response& w, const web::Request& r, const std::string&)
{
    const auto query = web::ParseQuery(r.rawQuery);
    bool hasNum = false, hasCnum = false;
    const std::string num = utils::FirstValue(query, "num", &hasNum);
    const std::string cnum = utils::FirstValue(query, "cnum", &hasCnum);
    int64_t unit = 0, outlet = 0;
    std::string error;
    if (hasNum) {
        if (!utils::ParseInteger(num, &outlet, &error)) {
            web::Error(w, error, 400);
            return;
        }
    } else if (hasCnum) {
        if (!utils::ParseInteger(cnum, &unit, &error) ||
            !utils::ParseInteger(utils::FirstValue(query, "clnum"), &outlet, &error)) {
            web::Error(w, error, 400);
            return;
        }
    } else {
        web::Error(w, "Argument is required", 400);
        return;
    }
    // The page asks to switch on with "false": that is the wire form it uses.
    const bool on = utils::FirstValue(query, "state") == "false";
    if (!checkOutlet(unit, outlet, w)) {
        return;
    }
    w.set("Content-Type", "text/plain");
    const int rc = pduRelaysLoadSwitch(static_cast<uint8_t>(unit), static_cast<uint8_t>(outlet), on ? 1 : 0,
                                       global::QueueFeedbackNameGet());
    if (rc == kRelaysLost) {
        // Nobody would switch it: told as such, not as done.
        web::Error(w, kOutletLostText, 500);
        return;
    }
    w.status = rc == kRelaysAccepted ? 200 : 500;
}

void handleLoadsRebootGet(web::Response& w, const web::Request& r, const std::string&)
{
    int64_t num = 0, cnum = 0, clnum = 0;
    std::string error;
    if (!decodeLoadsRebootBody(r.body, &num, &cnum, &clnum, &error)) {
        web::Error(w, error, 400);
        return;
    }
    int64_t unit = 0, outlet = 0;
    if (cnum > 0 || clnum > 0) {
        unit = cnum;
        outlet = clnum;
    } else if (num < 0) {
        web::Error(w, "num or cnum+clnum required", 400);
        return;
    } else {
        outlet = num;
    }
    if (!checkOutlet(unit, outlet, w)) {
        return;
    }
    // relayd drops the reboot of an outlet it cannot reach without a word.
    if (datasources::LoadIsGone(unit, outlet)) {
        web::Error(w, kOutletLostText, 500);
        return;
    }
    w.set("Content-Type", "text/plain");
    const int rc = pduRelaysLoadReboot(static_cast<uint8_t>(unit), static_cast<uint8_t>(outlet), nullptr);
    w.status = rc == 0 ? 200 : 500;
}

void handleAddCpduGet(web::Response& w, const web::Request&, const std::string&)
{
    w.set("Content-Type", "text/plain");
    if (pduRelaysCpduAdd(global::QueueFeedbackNameGet()) != 0) {
        web::Error(w, "Unable to add cpdu", 500);
    }
}

void handleResetCpduGet(web::Response& w, const web::Request&, const std::string&)
{
    w.set("Content-Type", "text/plain");
    if (pduRelaysCpdusReset(global::QueueFeedbackNameGet()) != 0) {
        web::Error(w, "Unable to reset cpdu", 500);
    }
}

void handleSockConfGet(web::Response& w, const web::Request&, const std::string&)
{
    config::DataSockServiceConf_t conf;
    std::string error;
    if (!config::SockConfReadConfigFile(&conf, &error)) {
        web::Error(w, error, 500);
        return;
    }
    json::Writer writer;
    config::Write(writer, conf);
    if (!writer.Ok()) {
        web::Error(w, writer.Error(), 500);
        return;
    }
    web::Json(w, writer.Take());
}

void handleSockConfPost(web::Response& w, const web::Request& r, const std::string& user)
{
    std::vector<sockConfPdu> body;
    std::string error;
    if (!decodeSockConfBody(r.body, &body, &error)) {
        web::Error(w, error, 400);
        return;
    }
    // The page's fields go onto the file as saved now: relayd, the console,
    // SNMP and scripts change other outlets of it at any time.
    SettingsChangeLock lock(PDU_CPDUS_CONFIG_PATH);
    if (!pages::changeLocked(w, lock, "Failed to save CPDU config")) return;
    // What comes back as the page shows it now is neither checked again nor
    // stored anew: a name an older build or SNMP stored with bytes that are
    // no UTF-8 (shown as U+FFFD) keeps them.
    const forms::Shown shown = pages::shownBy(handleSockConfGet, r, user);
    auto config = std::make_unique<CpdusConfig>();
    if (cpdusConfigLoad(config.get()) != 0) {
        web::Error(w, "Failed to load CPDU config", 500);
        return;
    }
    for (int i = 0; i <= config->cpduNum; ++i) {
        CpduConfig unit{};
        if (i == 0) {
            unit = config->pdu;
        } else if (cpdusConfigCpduGet(config.get(), static_cast<uint8_t>(i - 1), &unit) != 0) {
            continue;
        }
        if (i >= static_cast<int>(body.size())) {
            continue;
        }
        const auto& modules = body[i].Mdu;
        for (int m = 0; m < unit.mduNum; ++m) {
            MduConfig mdu{};
            if (cpduConfigMduGet(&unit, static_cast<uint8_t>(m), &mdu) != 0 || m >= static_cast<int>(modules.size())) {
                continue;
            }
            const auto& loads = modules[m].Loads;
            for (int l = 0; l < mdu.loadNum && l < static_cast<int>(loads.size()); ++l) {
                const forms::Shown load = shown.Within(format("pdu[%d].mdu[%d].loads[%d].", i, m, l));
                const bool rt = load.Changed("rt"), name = load.Changed("n");
                if (rt && (loads[l].Rt < 1 || loads[l].Rt > 255)) {
                    web::Error(w, format("Invalid socket reload time: pdu[%d].mdu[%d].loads[%d].rt", i, m, l), 400);
                    return;
                }
                if (name && !pduLabelIsPlain(loads[l].N)) {
                    web::Error(w, format("Invalid parameter: pdu[%d].mdu[%d].loads[%d].n", i, m, l), 400);
                    return;
                }
                const auto target = static_cast<int8_t>(i - 1);
                if (name) {
                    cpdusConfigLoadNameSet(config.get(), target, static_cast<uint8_t>(m), static_cast<uint8_t>(l),
                                           loads[l].N.c_str());
                }
                if (rt) {
                    cpdusConfigLoadReloadTimeSet(config.get(), target, static_cast<uint8_t>(m), static_cast<uint8_t>(l),
                                                 static_cast<uint8_t>(loads[l].Rt));
                }
                cpdusConfigLoadWatchdogSet(config.get(), target, static_cast<uint8_t>(m), static_cast<uint8_t>(l),
                                           loads[l].Wd);
            }
        }
    }
    if (cpdusConfigSave(config.get()) != 0) {
        web::Error(w, "Failed to save CPDU config", 500);
        return;
    }
    w.status = 200;
}

void handlePhcConfGet(web::Response& w, const web::Request& r, const std::string&)
{
    LedLevelsConfig config{};
    uint8_t unit = 0, set = 0;
    if (!phcTarget(r, w, &config, &unit, &set)) {
        return;
    }
    const LedLevel& level = config.pdu_led_levels[unit].led_levels[set];
    json::Writer writer;
    writer.BeginObject()
        .Key("vmin")
        .Double(round1(level.u_min))
        .Key("vmax")
        .Double(round1(level.u_max))
        .Key("c_al")
        .Double(round1(level.i_warning))
        .Key("c_ov")
        .Double(round1(level.i_critical))
        .EndObject();
    if (!writer.Ok()) {
        web::Error(w, writer.Error(), 500);
        return;
    }
    web::Json(w, writer.Take());
}

void handlePhcConfPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_LED_LEVELS_CONFIG_PATH);
    if (!pages::changeLocked(w, lock, "Failed to save led levels config")) return;
    LedLevelsConfig config{};
    uint8_t unit = 0, set = 0;
    if (!phcTarget(r, w, &config, &unit, &set)) {
        return;
    }
    double vmin = 0, vmax = 0, cal = 0, cov = 0;
    json::Document doc;
    std::string error;
    const auto need = json::Need::Required;  // each value is stored
    if (!doc.Parse(r.body, &error) || !json::ExpectObject(doc.Root(), "phcLedLevelBody", &error) ||
        !json::GetDouble(doc.Root(), "vmin", &vmin, &error, need) ||
        !json::GetDouble(doc.Root(), "vmax", &vmax, &error, need) ||
        !json::GetDouble(doc.Root(), "c_al", &cal, &error, need) ||
        !json::GetDouble(doc.Root(), "c_ov", &cov, &error, need)) {
        web::Error(w, "Wrong JSON format", 400);
        return;
    }
    // The page shows the levels rounded: one that comes back as shown keeps
    // its stored value.
    const forms::Shown shown = pages::shownBy(handlePhcConfGet, r, user);
    const std::string invalid = validatePhcLedLevelBody(vmin, vmax, cal, cov, shown);
    if (!invalid.empty()) {
        web::Error(w, invalid, 400);
        return;
    }
    if (shown.Changed("vmin")) cpduLedLevelsSetUmin(unit, set, static_cast<float>(vmin), &config);
    if (shown.Changed("vmax")) cpduLedLevelsSetUmax(unit, set, static_cast<float>(vmax), &config);
    if (shown.Changed("c_al")) cpduLedLevelsSetIwarn(unit, set, static_cast<float>(cal), &config);
    if (shown.Changed("c_ov")) cpduLedLevelsSetIcrit(unit, set, static_cast<float>(cov), &config);
    if (ledLevelsConfigSave(&config) != 0) {
        web::Error(w, "Failed to save led levels config", 500);
        return;
    }
    w.status = 200;
}

}  // namespace handlers
