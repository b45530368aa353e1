// Guard settings (arming delay, alarm length), arming and disarming, and
// acknowledging the alarm through guardd's command queue. The rights are
// the route table's (0 for the settings and arming, 5 for the alarm).

#include <mutex>

#include "handlers/forms.h"
#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "pdu/guard.h"
#include "types/decode.h"
#include "utils/utils.h"

namespace handlers {

using namespace pages;

void handleAlarmGet(web::Response& w, const web::Request&, const std::string&)
{
    // Value-initialised, so the reply never carries indeterminate fields.
    GuardConfig c{};
    if (!pduFileLoaded(guardConfigLoad(&c))) {
        web::Error(w, "Failed to load guard config", 500);
        return;
    }
    json::Writer j;
    // The reply has the shape {"delay":N,"time":N}, both in seconds.
    j.BeginObject().Key("delay").Int(c.delayS).Key("time").Int(c.timeS).EndObject();
    reply(w, j, nullptr);
}

void handleAlarmPost(web::Response& w, const web::Request& r, const std::string& user)
{
    // The lock is taken before decoding, so this load, change and save of the guard config is not
    // interleaved with another change holding the same lock. changeLocked replies by itself when
    // the lock is not held.
    SettingsChangeLock lock(PDU_GUARD_CONFIG_PATH);
    if (!changeLocked(w, lock, "Failed to save guard config")) return;
    forms::DataAlarm body;
    // Validate also receives what the GET handler shows for this request and user. decode and
    // valid send their own error replies.
    if (!decode(w, r, &body) || !valid(w, forms::Validate(body, shownBy(handleAlarmGet, r, user)))) return;
    GuardConfig c{};
    if (!pduFileLoaded(guardConfigLoad(&c))) {
        web::Error(w, "Failed to load guard config", 500);
        return;
    }
    // Delay and Time are narrowed to the config's 16-bit fields only after Validate has accepted
    // them.
    c.delayS = static_cast<uint16_t>(body.Delay);
    c.timeS = static_cast<uint16_t>(body.Time);
    if (guardConfigSave(&c) != 0) {
        web::Error(w, "Failed to save guard config", 500);
        return;
    }
    audit("(F) User \"%s\" changed alarm settings", user);
    guardConfigLog(&c);
    w.status = 200;
}

void handleAlarmStateGet(web::Response& w, const web::Request& r, const std::string& user)
{
    bool arm = false;
    // A JSON body is read only for POST with Content-Type exactly "application/json". A charset
    // parameter sends the request to the query-string path.
    if (r.method == "POST" && r.headerValue("Content-Type") == "application/json") {
        json::Document doc;
        std::string error;
        int64_t state = 0;
        if (!doc.Parse(r.body, &error) || !json::ExpectObject(doc.Root(), "alarmStateBody", &error) ||
            !json::GetInt(doc.Root(), "state", &state, &error)) {
            web::Error(w, error, 400);
            return;
        }
        // Only state 1 arms; 0, 2 or any other integer disarms.
        arm = state == 1;
    } else {
        const std::string state = utils::FirstValue(web::ParseQuery(r.rawQuery), "state");
        if (state.empty()) {
            web::Error(w, "state parameter is required", 400);
            return;
        }
        // Only the text "1" arms; "0", "true" or "on" disarm.
        arm = state == "1";
    }
    // The arming check runs before the lock is taken and only when arming; disarming is never
    // refused here.
    if (arm && pduGuardCheckEnablingAllowed() != 1) {
        web::Error(w, "Unable to switch guard on", 400);
        return;
    }
    SettingsChangeLock lock(PDU_GUARD_CONFIG_PATH);
    if (!changeLocked(w, lock, "Failed to save guard config")) return;
    GuardConfig c{};
    if (!pduFileLoaded(guardConfigLoad(&c))) {
        web::Error(w, "Failed to load guard config", 500);
        return;
    }
    c.enable = arm ? 1 : 0;
    if (guardConfigSave(&c) != 0) {
        web::Error(w, "Failed to save guard config", 500);
        return;
    }
    audit(arm ? "(F) User \"%s\" has armed the controller" : "(F) User \"%s\" disarmed the controller", user);
    w.set("Content-Type", "application/json");
    w.status = 200;
    w.body = arm ? "{\"enabled\":true}\n" : "{\"enabled\":false}\n";
}

void handleResetalarmGet(web::Response& w, const web::Request&, const std::string& user)
{
    // The library keeps one guard client per process.
    static std::mutex client;
    std::lock_guard lock(client);
    if (pduGuardBegin() != 0) {
        web::Error(w, "Unable to open guardd queue", 500);
        return;
    }
    pduGuardAlarmQuit("web");
    pduGuardEnd();
    audit("(F) User \"%s\" acknowledged the alarm", user);
    w.set("Content-Type", "text/plain");
    w.status = 200;
}

}  // namespace handlers
