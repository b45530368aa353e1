// The monitoring page and the guard state page, also pushed by the dashboard.

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "datasources/datasources.h"
#include "handlers/handlers.h"
#include "pdu/extdev.h"
#include "pdu/files.h"
#include "pdu/inputs.h"
#include "pdu/relays.h"
#include "pdu/sensors.h"
#include "pdu/timezone.h"
#include "types/types.h"

namespace handlers {

namespace {

// The page made of one moment of the three reports, in one language.
struct MonPage {
    std::unique_ptr<RelaysReport> relays;
    std::unique_ptr<InputsReport> inputs;
    std::unique_ptr<ExtdevReport> extdev;
    std::string text;
    // The reports' generations when their copies were taken, when all three
    // were copied and no writer was inside.
    bool stamped = false;
    datasources::MonGenerations generations;

    bool standsAt(const datasources::MonGenerations& g) const { return stamped && generations == g; }

    bool sameReports(const RelaysReport& r, const InputsReport& i, const ExtdevReport& e) const
    {
        return sameUnits(*relays, r) && std::memcmp(inputs.get(), &i, sizeof i) == 0 && sameDevices(*extdev, e);
    }

    // The page is made of the entries in use only.
    static bool sameUnits(const RelaysReport& a, const RelaysReport& b)
    {
        const size_t n = std::min<size_t>(a.num, kRelaysMaxUnits);
        return a.num == b.num && std::memcmp(a.pdu, b.pdu, n * sizeof a.pdu[0]) == 0;
    }
    static bool sameDevices(const ExtdevReport& a, const ExtdevReport& b)
    {
        const size_t n = std::min<size_t>(a.num, kExtdevMaxDevices);
        return a.num == b.num && std::memcmp(a.device, b.device, n * sizeof a.device[0]) == 0;
    }
};

// The last page made per language: the reports change at most once a
// period of their writers, the page is asked for far more often. Pages are
// never changed once made, so a reader compares outside the lock.
std::mutex gMonMutex;
std::shared_ptr<const MonPage> gMonPages[2];

}  // namespace

bool formMonJson(const std::string& language, std::string* text, std::string* error)
{
    const int lang = datasources::getLanguageFromString(language);
    const int slot = lang == LANG_RU ? 0 : 1;
    // Read before the copies: a page is never known by generations older
    // than its reports.
    datasources::MonGenerations generations;
    const bool steady = datasources::GetMonGenerations(&generations);
    std::shared_ptr<const MonPage> last;
    {
        std::lock_guard lock(gMonMutex);
        last = gMonPages[slot];
    }
    // No report rewritten since the last page: no copy either.
    if (steady && last && last->standsAt(generations)) {
        *text = last->text;
        return true;
    }

    // Each report copied once: the page shows one moment of each.
    auto relays = std::make_unique_for_overwrite<RelaysReport>();
    auto inputs = std::make_unique_for_overwrite<InputsReport>();
    auto extdev = std::make_unique_for_overwrite<ExtdevReport>();
    const bool relaysCopied = datasources::CopyRelaysReport(relays.get());
    const bool inputsCopied = datasources::CopyInputsReport(inputs.get());
    const bool extdevCopied = datasources::CopyExtdevReport(extdev.get());
    auto made = std::make_shared<MonPage>();
    made->stamped = steady && relaysCopied && inputsCopied && extdevCopied;
    made->generations = generations;

    if (last && last->sameReports(*relays, *inputs, *extdev)) {
        *text = last->text;
        if (!made->stamped) {
            return true;
        }
        // A rewrite with the same content: the page stands, now known by
        // these generations.
        made->text = last->text;
    } else {
        types::DataMon page;
        page.Motion = inputs->onboards[0].hitDetected != 0;
        std::vector<types::DataSensorsSensor> ats;
        datasources::RelaysToPdus(*relays, lang, &page.Pdus, &ats);
        page.Sensors = std::move(ats);
        for (auto& s : datasources::InputsToSensors(*inputs, lang)) page.Sensors.push_back(std::move(s));
        for (auto& s : datasources::ExtdevToMonitorSensors(*extdev, lang)) page.Sensors.push_back(std::move(s));
        page.Expanders = datasources::ExtdevToExpanders(*extdev, lang);
        if (!types::Marshal(page, text, error)) {
            return false;
        }
        made->text = *text;
    }
    made->relays = std::move(relays);
    made->inputs = std::move(inputs);
    made->extdev = std::move(extdev);
    std::lock_guard lock(gMonMutex);
    gMonPages[slot] = std::move(made);
    return true;
}

void handleMonGet(web::Response& w, const web::Request& r, const std::string&)
{
    std::string text, error;
    if (!formMonJson(getLanguageFromRequest(r), &text, &error)) {
        web::Error(w, error, 500);
        return;
    }
    web::Json(w, std::move(text));
}

std::string uptimeText(long seconds)
{
    char text[64];
    std::snprintf(text, sizeof text, "%dD %dH %dM", static_cast<int>(seconds / 86400),
                  static_cast<int>(seconds % 86400 / 3600), static_cast<int>(seconds % 3600 / 60));
    return text;
}

std::string guardTimeText(long long now, int offsetHours)
{
    // The service clock's own zone shifted by the configured offset, labelled
    // with that offset: the controller's local time when the service runs in UTC.
    const time_t shifted = static_cast<time_t>(now) + static_cast<time_t>(offsetHours) * 3600;
    struct tm fields {};
    localtime_r(&shifted, &fields);
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int magnitude = offsetHours < 0 ? -offsetHours : offsetHours;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02d00", kDays[fields.tm_wday % 7],
                  fields.tm_mday, kMonths[fields.tm_mon % 12], fields.tm_year + 1900, fields.tm_hour, fields.tm_min,
                  fields.tm_sec, offsetHours < 0 ? '-' : '+', magnitude);
    return text;
}

bool formGuardJson(std::string* text, std::string* error)
{
    types::DataGuardState state;
    if (!datasources::GetGuardReport(&state, error)) {
        return false;
    }
    int8_t offset = 0;
    if (!pduFileLoaded(tzGet(&offset))) {
        offset = 0;
    }
    state.Time = guardTimeText(std::time(nullptr), offset);
    struct sysinfo info {};
    if (sysinfo(&info) == 0) {
        state.Uptime = uptimeText(info.uptime);
    }
    return types::Marshal(state, text, error);
}

void handleGuardGet(web::Response& w, const web::Request&, const std::string&)
{
    std::string text, error;
    if (!formGuardJson(&text, &error)) {
        web::Error(w, error, 500);
        return;
    }
    web::Json(w, std::move(text));
}

}  // namespace handlers
