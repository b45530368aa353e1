// The monitoring page and the guard state page, also pushed by the dashboard.

#include <sys/sysinfo.h>

#include <cstdio>
#include <ctime>

#include "datasources/datasources.h"
#include "handlers/handlers.h"
#include "pdu/timezone.h"
#include "types/types.h"

namespace handlers {

bool formMonJson(const std::string& language, std::string* text, std::string* error)
{
    types::DataMon page;
    page.Motion = datasources::GetShockSensorReport();
    std::vector<types::DataSensorsSensor> ats;
    datasources::GetRelaysReport(language, &page.Pdus, &ats);
    page.Sensors = std::move(ats);
    for (auto& s : datasources::GetInputsReport(language)) page.Sensors.push_back(std::move(s));
    for (auto& s : datasources::GetExtdevMonitorSensors(language)) page.Sensors.push_back(std::move(s));
    page.Expanders = datasources::GetExpandersReport(language);
    return types::Marshal(page, text, error);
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
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int magnitude = offsetHours < 0 ? -offsetHours : offsetHours;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02d00", kDays[fields.tm_wday % 7],
                  fields.tm_mday, kMonths[fields.tm_mon % 12], fields.tm_year + 1900, fields.tm_hour,
                  fields.tm_min, fields.tm_sec, offsetHours < 0 ? '-' : '+', magnitude);
    return text;
}

bool formGuardJson(std::string* text, std::string* error)
{
    types::DataGuardState state;
    if (!datasources::GetGuardReport(&state, error)) {
        return false;
    }
    int8_t offset = 0;
    if (tzGet(&offset) != 0) {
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
