// The transfer switch pages: the priority line of the internal switch (id
// 500) or of an external one (its device uri), and the internal switch's
// settings. Both only store settings; relayd and extdevd apply them.
#include <memory>
#include <string>

#include "handlers/ats_texts.h"
#include "handlers/forms.h"
#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "pdu/ats.h"
#include "pdu/devices.h"

namespace handlers {

using namespace pages;

namespace {

// The internal switch's id. Any other non-negative id is taken as an external device's uri.
constexpr long long kInternalAtsId = 500;

// Sets only the status and content type. The body is left as the handler had it.
void plainOk(web::Response& w)
{
    w.status = 200;
    w.set("Content-Type", "text/plain");
}

// The optional "num" of the internal switch's page: absent or 0.
bool internalIndex(web::Response& w, const web::Request& r, int badNumberStatus, bool parserText)
{
    std::string value, error;
    // An absent num means index 0, the only internal switch, so the request goes on.
    if (!queryValue(r, "num", &value)) return true;
    long long n = 0;
    // The caller picks how an unparsable num is reported. The GET passes the parser's own error,
    // and the POST passes a fixed text. Both use 400.
    if (!parseInt(value, &n, &error)) {
        web::Error(w, parserText ? error : "Invalid internal ATS idx", badNumberStatus);
        return false;
    }
    // Any parsed number other than 0 is refused, e.g. num=1 gets 400.
    if (n != 0) {
        web::Error(w, "Invalid internal ATS idx", 400);
        return false;
    }
    return true;
}

}  // namespace

void handleAtsChangePrior(web::Response& w, const web::Request& r, const std::string& user)
{
    std::string id, prior, error;
    if (!queryValue(r, "id", &id)) return web::Error(w, "id parameter required", 400);
    if (!queryValue(r, "prior", &prior)) return web::Error(w, "prior parameter required", 400);
    long long uri = 0;
    if (!parseInt(id, &uri, &error)) return web::Error(w, error, 400);
    if (uri < 0) return web::Error(w, "Invalid device id", 400);
    // PriorCode maps every text but "A" and "B" to 3, so only these three texts may reach it: "A"
    // → 1, "B" → 2, "Auto" → 3.
    if (prior != "A" && prior != "B" && prior != "Auto") return web::Error(w, "Invalid prior value", 400);
    const uint32_t line = ats::PriorCode(prior);
    if (uri == kInternalAtsId) {
        // The lock covers the whole load, change and save, so no other settings change can
        // interleave. changeLocked has already answered when it fails.
        SettingsChangeLock lock(PDU_INTERNAL_ATS_CONFIG_PATH);
        if (!changeLocked(w, lock, "Failed to save ats config")) return;
        InternalAtsSettingsRecord s{};
        // The stored record is loaded first, so only priorLine changes and every other setting
        // keeps its stored value.
        if (!pduFileLoaded(internalAtsConfigLoad(&s))) return web::Error(w, "Failed to load ats config", 500);
        s.atsConfig.priorLine = line;
        if (internalAtsConfigSave(&s) != 0) return web::Error(w, "Failed to save ats config", 500);
        logger::GetInstance().Printf("(F) User \"%s\" changed priority line to \"%s\" on internal ATS", user.c_str(),
                                     prior.c_str());
        return plainOk(w);
    }
    SettingsChangeLock lock(PDU_DEVICES_CONFIG_PATH);
    if (!changeLocked(w, lock, "Failed to save devices config")) return;
    auto devices = std::make_unique<DevicesSettings>();
    if (!pduFileLoaded(devicesConfigLoad(devices.get()))) return web::Error(w, "Failed to load devices config", 500);
    // Uris above 0xFFFF count as not found instead of being cut by the cast; 65537 would otherwise
    // become uri 1.
    DeviceSettingsRecord* d = uri > 0xFFFF ? nullptr : deviceFindByUri(devices.get(), static_cast<uint32_t>(uri));
    if (!d) return web::Error(w, "Cant find device with this id", 400);
    // Only a device configured as a transfer switch takes a priority line. Any other type gets
    // 400.
    if (deviceDeviceTypeGetFromConfig(d) != DEVICE_TYPE_ATS) return web::Error(w, "This device is not ATS", 400);
    if (deviceSetAtsPriorLine(d, line) != 0) return web::Error(w, "Cant set ATS prior line", 500);
    if (devicesConfigSave(devices.get()) != 0) return web::Error(w, "Failed to save devices config", 500);
    logger::GetInstance().Printf("(F) User \"%s\" changed priority line to \"%s\" on ATS \"%s\"", user.c_str(),
                                 prior.c_str(), text(d->name).c_str());
    plainOk(w);
}

void handleInternalAtsConfigGet(web::Response& w, const web::Request& r, const std::string&)
{
    // A bad num is refused before the file is read.
    if (!internalIndex(w, r, 400, true)) return;
    InternalAtsSettingsRecord s{};
    if (!pduFileLoaded(internalAtsConfigLoad(&s))) return web::Error(w, "Failed to load ats config", 500);
    const AtsConfig& c = s.atsConfig;
    json::Writer j;
    // Codes without a name, such as an unknown sensitivity, show as "". prior_delay is stored in
    // tenths and shown in seconds at one decimal, so 25 reads as 2.5.
    j.BeginObject()
        .Key("traps")
        .Bool(s.traps != 0)
        .Key("emails")
        .Bool(s.emails != 0)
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
        .Key("ocp")
        .Bool(s.ocp_enabled != 0)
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
    // reply sends the JSON, or an error with the given text when serializing fails.
    reply(w, j, "Failed to serialize ats config");
}

void handleInternalAtsConfigPost(web::Response& w, const web::Request& r, const std::string& user)
{
    // Unlike the GET, the lock is taken before num and the body are checked. It stays held through
    // the save.
    SettingsChangeLock lock(PDU_INTERNAL_ATS_CONFIG_PATH);
    if (!changeLocked(w, lock, "Failed to save ats config")) return;
    if (!internalIndex(w, r, 400, false)) return;
    forms::DataInternalAts b;
    // The body is checked against what the GET would show for the same request and user. A decode
    // or validation failure has already answered.
    if (!decode(w, r, &b) || !valid(w, forms::Validate(b, shownBy(handleInternalAtsConfigGet, r, user)))) return;
    InternalAtsSettingsRecord s{};
    // The load comes after validation, so fields the form lacks, such as the version, keep their
    // stored values.
    if (!pduFileLoaded(internalAtsConfigLoad(&s))) return web::Error(w, "Failed to load ats config", 500);
    AtsConfig& c = s.atsConfig;
    s.traps = b.Traps ? 1 : 0;
    s.emails = b.Emails ? 1 : 0;
    s.ocp_enabled = b.Ocp ? 1 : 0;
    c.priorLine = ats::PriorCode(b.AvrPrior);
    // The casts narrow to the record's widths: 16 bits for the voltages, 8 bits for the
    // hysteresis.
    c.u_min_a = static_cast<uint16_t>(b.UMinA);
    c.u_min_b = static_cast<uint16_t>(b.UMinB);
    c.u_max_a = static_cast<uint16_t>(b.UMaxA);
    c.u_max_b = static_cast<uint16_t>(b.UMaxB);
    c.nonsyn_enable = b.NonsynEnable ? 1 : 0;
    c.toggle_prior_on_disp = b.TogglePriorOnDisp ? 1 : 0;
    c.hyst = static_cast<uint8_t>(b.AvrHyst);
    // DelayTenths cuts the float product rather than rounding, so 2.55 s is stored as 25 and 0.3 s
    // as 3.
    c.prior_delay = ats::DelayTenths(b.PriorDelay);
    c.qualitySens = ats::QualityCode(b.QualSens);
    c.sound = ats::SoundCode(b.Sound);
    if (internalAtsConfigSave(&s) != 0) return web::Error(w, "Failed to save ats config", 500);
    audit("(F) User \"%s\" changed internal ATS settings", user);
    // Logs the record as saved, after the audit line.
    internalAtsConfigLog(&s);
    plainOk(w);
}

}  // namespace handlers
