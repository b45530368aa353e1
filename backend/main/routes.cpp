/*
 * Keeps the table of HTTP routes and runs each request through it. SetupRoutes fills the table
 * once through add and own, and match finds a route by exact path, falling back to "/". Admit runs
 * at header time: it picks the route, checks the session for framed routes, and either answers at
 * once or hands back what the body may take. Serve then runs the route's frame under the watchdog.
 * dispatch, shared by the framed routes, checks the session unless Admit already did, sets the ip
 * cookie, checks the method's right and calls the handler.
 */
#include "main/routes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "config/config.h"
#include "pdu/rights.h"
#include "session/session.h"
#include "utils/watchdog.h"

namespace routes {

using namespace handlers;

// A body of ordinary form size: only the limit is given, and every other Body field keeps its
// default.
Body FormBody() { return Body{config::kFormBodyLimit}; }

// The route's own handler stays null: dispatch runs framed routes with get or post. Each route is
// indexed right after it is appended.
void Table::add(std::string path, Handler get, Handler post, int limit, Frame frame, Body body, Rights rights)
{
    routes_.push_back(Route{std::move(path), get, post, limit, frame, nullptr, body, rights});
    index(routes_.back().path);
}

// Own routes carry no get, post, limit or rights: Serve runs their handler directly, and Admit
// skips the session check for them.
void Table::own(std::string path, OwnHandler handler)
{
    // Open to anyone: small forms only.
    routes_.push_back(Route{std::move(path), nullptr, nullptr, 0, Frame::Own, handler, Body{config::kSigninBodyLimit}});
    index(routes_.back().path);
}

// Scales every positive limit, rounding up: 10 s times 1.5 is 15 s, and times 1.25 is 12.5, which
// becomes 13 s. A limit of 0 stays 0, as a negative one does.
void Table::scaleLimits(double factor)
{
    for (Route& r : routes_) {
        if (r.limit > 0) {
            r.limit = static_cast<int>(std::ceil(r.limit * factor));
        }
    }
}

void Table::index(const std::string& path)
{
    // The stored value is the position in routes_, taken just after the push_back in add or own,
    // so it names the route just appended.
    byPath_.emplace(path, routes_.size() - 1);
    // root_ remembers the "/" route: match falls back to it for every path that has no route of
    // its own.
    if (path == "/") {
        root_ = routes_.size() - 1;
    }
}

const Route* Table::match(const std::string& path) const
{
    // Exact match only: "/lan.fcgi/" or "/lan.fcgi?x=1" finds nothing here unless that very string
    // was registered.
    if (const auto it = byPath_.find(path); it != byPath_.end()) {
        return &routes_[it->second];
    }
    // An unknown path, say "/nothing", gets the "/" route (handleIndex in SetupRoutes). Null comes
    // only when no "/" was registered, and Admit and Serve answer 404 then.
    return root_ ? &routes_[*root_] : nullptr;
}

Table& Routes()
{
    // Built on first call as a local static. match takes no lock, so the table must be filled (and
    // scaled) before requests come, since nothing guards it afterwards.
    static Table table;
    return table;
}

namespace {

std::string limitLine(const char* format, int seconds)
{
    // Output longer than 127 characters is cut; with one int, the formats here stay well below
    // that, e.g. "Handler didn't exit after 10 seconds timeout".
    char line[128];
    std::snprintf(line, sizeof line, format, seconds);
    return line;
}

// The handler a framed route runs for a method.
Handler handlerFor(const Route& route, const std::string& method)
{
    // A GET always runs route.get, which may itself be noSuchMethodHandler, as on
    // "/acs_door_add.fcgi".
    if (method == "GET") {
        return route.get;
    }
    // A WebSocket route never runs post: a POST there, like PUT or DELETE anywhere, gets
    // noSuchMethodHandler.
    if (method == "POST" && route.frame != Frame::WebSocket) {
        return route.post;
    }
    return noSuchMethodHandler;
}

// Session check, rights and method dispatch, the worker of every frame.
void dispatch(const Route& route, const web::Request& r, web::Response& w, bool ipCookie,
              const session::CheckResult* known)
{
    // A check Admit already made is reused, so the session is looked up once. Without one (Serve
    // called with no admission, or with one that holds no check), it is made now.
    const session::CheckResult check = known ? *known : session::UserRequestCheck(&r);
    // An invalid session is answered 403 with the check's own text, before the rights or the
    // handler are looked at.
    if (!check.valid) {
        web::Error(w, check.error, 403);
        return;
    }
    // The ip cookie goes out on GETs of request and stream frames only, and before the rights
    // check: a GET refused for lack of rights still carries it.
    if (ipCookie && r.method == "GET") {
        w.setCookie("ip", getDeviceIpString(r));
    }
    // Refused with the route's own status: 403 on the routes SetupRoutes marks Forbidden, else
    // whatever Rights holds by default.
    if (!Allowed(route, r.method, check.user)) {
        refuse(w, route.rights.status);
        return;
    }
    // The handler gets the user from the check, not from the request.
    handlerFor(route, r.method)(w, r, check.user);
}

}  // namespace

int RightFor(const Route& route, const std::string& method)
{
    // Kept in step with handlerFor: the method that runs get is checked against rights.get, and
    // the one that runs post against rights.post.
    if (method == "GET") {
        return route.rights.get;
    }
    if (method == "POST" && route.frame != Frame::WebSocket) {
        return route.rights.post;
    }
    // kNone here means no right is asked: methods that only reach noSuchMethodHandler are never
    // refused for rights.
    return Rights::kNone;
}

bool Allowed(const Route& route, const std::string& method, const std::string& user)
{
    const int right = RightFor(route, method);
    // kNone passes without a lookup; any other right is asked of isCommandAllowed for the user.
    // E.g. POST "/lan.fcgi" needs USER_ACTION_NETWORK, while GET there has kNone and passes.
    return right == Rights::kNone || isCommandAllowed(user.c_str(), static_cast<uint32_t>(right), nullptr);
}

void RunRequestFrame(const Route& route, const web::Request& r, web::Response& w, const session::CheckResult* check)
{
    // The watchdog limit is route.limit in seconds, after any scaleLimits; the same number is
    // written into the message handed to it.
    watchdog::Serve(std::chrono::seconds(route.limit),
                    limitLine("Handler didn't exit after %d seconds timeout", route.limit), w,
                    [&] { dispatch(route, r, w, true, check); });
}

void RunWebSocketFrame(const Route& route, const web::Request& r, web::Response& w, const session::CheckResult* check)
{
    // Like the request frame, but dispatch gets false, so no ip cookie is set.
    watchdog::Serve(std::chrono::seconds(route.limit),
                    limitLine("WS handler didn't exit after %d seconds timeout", route.limit), w,
                    [&] { dispatch(route, r, w, false, check); });
}

void RunStreamFrame(const Route& route, const web::Request& r, web::Response& w, const session::CheckResult* check)
{
    // A stream lasts as long as its client watches: it is not a request in
    // progress that a server stop should wait for.
    web::Detach(w);
    watchdog::Serve(w, [&] { dispatch(route, r, w, true, check); });
}

Admission Admit(const web::Request& r, web::Response& w)
{
    const Route* route = Routes().match(r.path);
    if (!route) {
        web::Error(w, "404 page not found", 404);
        return {};
    }
    // The body may take route.limit seconds, but never less than kBodyReadMinTimeout: a 240 s
    // firmware route keeps 240 s unless the minimum is larger, and the 0 s camera stream gets the
    // minimum.
    Admission admitted{true, route->body,
                       std::max<std::chrono::seconds>(std::chrono::seconds(route->limit), config::kBodyReadMinTimeout),
                       route, std::nullopt};
    // Own routes (index, signin, auth, logout) are admitted without any session check, with the
    // signin body limit set in own.
    if (route->frame == Frame::Own) {
        return admitted;
    }
    // The frame checks again once a body is in: the session may end while
    // a large upload arrives.
    const session::CheckResult check = session::UserRequestCheck(&r);
    // A request with no valid session is refused here, at header time.
    if (!check.valid) {
        web::Error(w, check.error, 403);
        // refused is an empty Admission like the one the 404 path returns; only check may be
        // filled in.
        Admission refused;
        if (check.named) {
            refused.check = check;  // its session ended: the connection carries a signed-in user's no more
        }
        return refused;
    }
    // A handler that is not built, a method the route does not take, or a
    // user without the route's right is answered from the header alone: the
    // route runs now, without the body.
    const Handler handler = handlerFor(*route, r.method);
    // E.g. POST "/users.fcgi" finds noSuchMethodHandler, and POST "/lan.fcgi" from a user without
    // USER_ACTION_NETWORK fails Allowed: both are served now, and dispatch reuses this check
    // instead of asking again.
    if (handler == notImplemented || handler == noSuchMethodHandler || !Allowed(*route, r.method, check.user)) {
        admitted.check = check;
        // The check goes in first so that Serve's dispatch does not look up the session a second
        // time.
        Serve(r, w, &admitted);
        // Returned empty, like a refusal: the route has already run.
        return {};
    }
    // Carried to Serve with the admission, where dispatch takes it instead of checking again.
    admitted.check = check;
    return admitted;
}

void Serve(const web::Request& r, web::Response& w, const Admission* admitted)
{
    // The route Admit found is reused; without an admission the path is matched again, with the
    // same "/" fallback.
    const Route* route = admitted && admitted->route ? admitted->route : Routes().match(r.path);
    if (!route) {
        web::Error(w, "404 page not found", 404);
        return;
    }
    // A check goes on only when the admission holds one; admissions of own routes carry none.
    const session::CheckResult* check = admitted && admitted->check ? &*admitted->check : nullptr;
    switch (route->frame) {
    case Frame::Request: RunRequestFrame(*route, r, w, check); break;
    case Frame::WebSocket: RunWebSocketFrame(*route, r, w, check); break;
    case Frame::Stream: RunStreamFrame(*route, r, w, check); break;
    // Own routes run under the watchdog with no time limit and with no session or rights check
    // here.
    case Frame::Own: watchdog::Serve(w, [&] { route->own(w, r); }); break;
    }
}

void SetupRoutes()
{
    Table& t = Routes();
    // Routes given no rights take Rights{}, and those given no body take the form limit.
    auto add = [&t](const char* path, Handler get, Handler post, int limit, Frame frame, Rights rights = {},
                    Body body = FormBody()) { t.add(path, get, post, limit, frame, body, rights); };
    // The rights of the methods (userAction_t); the camera and settings
    // profile routes refuse with 403.
    auto Get = [](userAction_t right) { return Rights{static_cast<int>(right), Rights::kNone}; };
    // Get(right) guards only GET and Post(right) only POST, the other method's right being kNone;
    // Both guards each method with the same right.
    auto Post = [](userAction_t right) { return Rights{Rights::kNone, static_cast<int>(right)}; };
    auto Both = [](userAction_t right) { return Rights{static_cast<int>(right), static_cast<int>(right)}; };
    // Forbidden keeps the rights and changes only the status that refuse sends when Allowed fails.
    auto Forbidden = [](Rights rights) {
        rights.status = 403;
        return rights;
    };
    // Upload routes, with the refusals their handlers give a body above
    // their limit. Settings archives go to a file as they arrive; the rest
    // is small enough for memory.
    // Firmware images stream on to the update daemon as they arrive; their
    // handlers check the length themselves.
    const Body kFwupdate{config::kFwupdateBodyLimit, false, 417, "File is too big", true};
    // kFwupdate refuses an oversized image with 417, while kPfwu and kDfwu refuse with 413.
    const Body kPfwu{config::kPfwuBodyLimit, false, 413, "File is too big", true};
    const Body kDfwu{config::kDfwuBodyLimit, false, 413, "File is too big", true};
    const Body kArchive{config::kSettingsArchiveBodyLimit, true};
    const Body kCertificate{config::kCertificateBodyLimit};
    const Body kScript{config::kScriptBodyLimit, false, 400, "Script file is too big"};
    // own takes no limit, frame or rights: the "/" registered first below also becomes match's
    // fallback for every unknown path.
    auto own = [&t](const char* path, OwnHandler handler) { t.own(path, handler); };

    // Handlers not built yet answer 501 (notImplemented); the name of each
    // route's own handler stands beside it.
    own("/", handleIndex);
    // Post(...) leaves GET at kNone: reading the ACS config needs only a valid session, while
    // saving it needs USER_ACTION_ACS.
    add("/acs_config.fcgi", handleAcsConfigGet, handleAcsConfigPost, 10, Frame::Request, Post(USER_ACTION_ACS));
    // The POST slot holds noSuchMethodHandler, so Admit answers a POST here from the header alone.
    add("/acs_reader_devices.fcgi", handleAcsReaderDevicesGet, noSuchMethodHandler, 10, Frame::Request);
    add("/acs_lock_devices.fcgi", handleAcsLockDevicesGet, noSuchMethodHandler, 10, Frame::Request);
    add("/acs_doorsens_devices.fcgi", handleAcsDoorsensDevicesGet, noSuchMethodHandler, 10, Frame::Request);
    add("/acs_button_devices.fcgi", handleAcsButtonDevicesGet, noSuchMethodHandler, 10, Frame::Request);
    add("/acs_doors.fcgi", handleAcsDoorsGet, noSuchMethodHandler, 10, Frame::Request);
    // An add-only route: GET answers noSuchMethodHandler, and POST needs USER_ACTION_ACS.
    add("/acs_door_add.fcgi", noSuchMethodHandler, handleAcsAddDoorPost, 10, Frame::Request, Post(USER_ACTION_ACS));
    add("/acs_door_delete.fcgi", noSuchMethodHandler, handleAcsDeleteDoorPost, 10, Frame::Request,
        Post(USER_ACTION_ACS));
    add("/acs_door_config.fcgi", handleAcsDoorConfigGet, handleAcsDoorConfigPost, 10, Frame::Request,
        Post(USER_ACTION_ACS));
    add("/acs_doorgroups.fcgi", handleAcsDoorGroupsGet, noSuchMethodHandler, 10, Frame::Request);
    add("/acs_doorgroup_add.fcgi", noSuchMethodHandler, handleAcsAddDoorGroupPost, 10, Frame::Request,
        Post(USER_ACTION_ACS));
    add("/acs_doorgroup_delete.fcgi", noSuchMethodHandler, handleAcsDeleteDoorGroupPost, 10, Frame::Request,
        Post(USER_ACTION_ACS));
    add("/acs_doorgroup_config.fcgi", handleAcsDoorGroupConfigGet, handleAcsDoorGroupConfigPost, 10, Frame::Request,
        Post(USER_ACTION_ACS));
    add("/acs_zones.fcgi", handleAcsZonesGet, noSuchMethodHandler, 10, Frame::Request);
    add("/acs_zone_add.fcgi", noSuchMethodHandler, handleAcsAddZonePost, 10, Frame::Request, Post(USER_ACTION_ACS));
    add("/acs_zone_delete.fcgi", noSuchMethodHandler, handleAcsDeleteZonePost, 10, Frame::Request,
        Post(USER_ACTION_ACS));
    add("/acs_zone_config.fcgi", handleAcsZoneConfigGet, handleAcsZoneConfigPost, 10, Frame::Request,
        Post(USER_ACTION_ACS));
    add("/acs_doors_in_zones.fcgi", handleAcsDoorsInZonesGet, noSuchMethodHandler, 10, Frame::Request);
    add("/acs_users.fcgi", handleAcsUsersGet, noSuchMethodHandler, 10, Frame::Request);
    add("/acs_user_add.fcgi", noSuchMethodHandler, handleAcsAddUserPost, 10, Frame::Request, Post(USER_ACTION_ACS));
    add("/acs_user_delete.fcgi", noSuchMethodHandler, handleAcsDeleteUserPost, 10, Frame::Request,
        Post(USER_ACTION_ACS));
    add("/acs_user_config.fcgi", handleAcsUserConfigGet, handleAcsUserConfigPost, 10, Frame::Request,
        Post(USER_ACTION_ACS));
    add("/add_sensors.fcgi", handleAddSensorsGet, handleAddSensorsPost, 10, Frame::Request, Post(USER_ACTION_DEVICES));
    add("/acs_log.fcgi", handleAcsLogGet, noSuchMethodHandler, 10, Frame::Request);
    // Archived logs get 30 s instead of the 10 s that most routes have.
    add("/acs_log_archived.fcgi", handleAcsArchivedLogGet, noSuchMethodHandler, 30, Frame::Request);
    add("/acs_log_clear.fcgi", noSuchMethodHandler, handleAcsLogClearPost, 10, Frame::Request, Post(USER_ACTION_ACS));
    add("/acs_log_export_tftp.fcgi", handleAcsLogExportTftpGet, noSuchMethodHandler, 10, Frame::Request,
        Get(USER_ACTION_ACS));
    add("/acs_export.fcgi", handleAcsExportGet, noSuchMethodHandler, 10, Frame::Request, Get(USER_ACTION_ACS));
    add("/acs_import.fcgi", noSuchMethodHandler, handleAcsImportPost, 10, Frame::Request, Post(USER_ACTION_ACS),
        kArchive);
    add("/acs_door_mon.fcgi", handleAcsDoorMonGet, noSuchMethodHandler, 10, Frame::Request);
    add("/devices.fcgi", handleDevicesGet, handleDevicesPost, 10, Frame::Request, Post(USER_ACTION_DEVICES));
    add("/device-conf.fcgi", handleDeviceConfGet, handleDeviceConfPost, 10, Frame::Request, Post(USER_ACTION_DEVICES));
    add("/device-conf-values.fcgi", handleDeviceConfValuesGet, noSuchMethodHandler, 10, Frame::Request);
    add("/hmi-form.fcgi", handleHmiFormGet, noSuchMethodHandler, 10, Frame::Request);
    add("/inputs.fcgi", handleInputsGet, handleInputsPost, 10, Frame::Request, Post(USER_ACTION_INPUTS));
    add("/input-conf.fcgi", handleInputConfGet, handleInputConfPost, 10, Frame::Request, Post(USER_ACTION_INPUTS));
    // Camera routes use Forbidden: a user without USER_ACTION_CAMERAS gets 403 from refuse.
    add("/camera_config.fcgi", handleCameraConfigGet, handleCameraConfigPost, 10, Frame::Request,
        Forbidden(Post(USER_ACTION_CAMERAS)));
    add("/camera_rtsp_url.fcgi", handleCameraRtspUrlGet, noSuchMethodHandler, 10, Frame::Request);
    add("/camera_snapshot_download.fcgi", handleCameraSnapshotDownloadGet, noSuchMethodHandler, 10, Frame::Request,
        Forbidden(Get(USER_ACTION_CAMERAS)));
    add("/camera_snapshot_tftp.fcgi", noSuchMethodHandler, handleCameraSnapshotTftpPost, 10, Frame::Request,
        Forbidden(Post(USER_ACTION_CAMERAS)));
    add("/camera_snapshot_storage.fcgi", noSuchMethodHandler, handleCameraSnapshotStoragePost, 10, Frame::Request,
        Forbidden(Post(USER_ACTION_CAMERAS)));
    add("/add_cpdu.fcgi", handleAddCpduGet, noSuchMethodHandler, 10, Frame::Request, Get(USER_ACTION_CPDU));
    add("/avr_changeprior.fcgi", handleAtsChangePrior, noSuchMethodHandler, 10, Frame::Request,
        Get(USER_ACTION_DEVICES));
    add("/internal_ats_conf.fcgi", handleInternalAtsConfigGet, handleInternalAtsConfigPost, 10, Frame::Request,
        Post(USER_ACTION_INTERNAL_ATS));
    add("/loads.fcgi", handleLoadsGet, noSuchMethodHandler, 10, Frame::Request, Get(USER_ACTION_LOAD_SWITCH));
    add("/loads_reboot.fcgi", noSuchMethodHandler, handleLoadsRebootGet, 10, Frame::Request,
        Post(USER_ACTION_LOAD_SWITCH));
    add("/phc.fcgi", handlePhcGet, handlePhcPost, 10, Frame::Request);
    add("/phc_conf.fcgi", handlePhcConfGet, handlePhcConfPost, 10, Frame::Request, Post(USER_ACTION_PHC));
    add("/reset_cpdu.fcgi", handleResetCpduGet, noSuchMethodHandler, 10, Frame::Request, Get(USER_ACTION_CPDU));
    add("/sock_conf.fcgi", handleSockConfGet, handleSockConfPost, 10, Frame::Request, Post(USER_ACTION_LOAD_SETTINGS));
    add("/scripts.fcgi", handleScriptsGet, noSuchMethodHandler, 10, Frame::Request);
    add("/script_enable.fcgi", noSuchMethodHandler, handleScriptEnablePost, 10, Frame::Request,
        Post(USER_ACTION_SCRIPTS));
    add("/script_disable.fcgi", noSuchMethodHandler, handleScriptDisablePost, 10, Frame::Request,
        Post(USER_ACTION_SCRIPTS));
    add("/script_delete.fcgi", noSuchMethodHandler, handleScriptDeletePost, 10, Frame::Request,
        Post(USER_ACTION_SCRIPTS));
    add("/script_load.fcgi", noSuchMethodHandler, handleScriptLoadPost, 10, Frame::Request, Post(USER_ACTION_SCRIPTS),
        kScript);
    add("/script_tftpload.fcgi", noSuchMethodHandler, handleScriptTftpLoadPost, 10, Frame::Request,
        Post(USER_ACTION_SCRIPTS));
    add("/script_read.fcgi", handleScriptReadGet, noSuchMethodHandler, 10, Frame::Request, Get(USER_ACTION_SCRIPTS));
    add("/script_save.fcgi", noSuchMethodHandler, handleScriptSavePost, 10, Frame::Request, Post(USER_ACTION_SCRIPTS),
        kScript);
    add("/script_settings.fcgi", noSuchMethodHandler, handleScriptSettingsPost, 10, Frame::Request,
        Post(USER_ACTION_SCRIPTS));
    add("/scripts_log.fcgi", handleScriptsLogGet, noSuchMethodHandler, 10, Frame::Request);
    add("/scripts_log_archived.fcgi", handleScriptsArchivedLogGet, noSuchMethodHandler, 30, Frame::Request);
    add("/scripts_log_clear.fcgi", noSuchMethodHandler, handleScriptsLogClearPost, 10, Frame::Request,
        Post(USER_ACTION_SCRIPTS));
    add("/scripts_log_export_tftp.fcgi", handleScriptsLogExportTftpGet, noSuchMethodHandler, 10, Frame::Request,
        Get(USER_ACTION_SCRIPTS));
    add("/protocols/http_https.fcgi", handleHttpHttpsGet, handleHttpHttpsPost, 10, Frame::Request,
        Post(USER_ACTION_WEB_SERVER));
    add("/protocols/modbus.fcgi", handleModbusGet, handleModbusPost, 10, Frame::Request, Post(USER_ACTION_MODBUS));
    add("/protocols/radius.fcgi", handleRadiusGet, handleRadiusPost, 10, Frame::Request, Post(USER_ACTION_RADIUS));
    add("/protocols/smtp.fcgi", handleSmtpGet, handleSmtpPost, 10, Frame::Request, Post(USER_ACTION_SMTP));
    add("/protocols/snmp.fcgi", handleSnmpGet, handleSnmpPost, 10, Frame::Request, Post(USER_ACTION_SNMP));
    // SNTP gets 20 s, twice the usual handler limit.
    add("/protocols/sntp.fcgi", handleSntpGet, handleSntpPost, 20, Frame::Request, Post(USER_ACTION_TIME));
    add("/protocols/telnet.fcgi", handleTelnetGet, handleTelnetPost, 10, Frame::Request, Post(USER_ACTION_WEB_SERVER));
    add("/protocols/syslog.fcgi", handleSyslogGet, handleSyslogPost, 10, Frame::Request, Post(USER_ACTION_SYSLOG));
    add("/protocols/tftp.fcgi", handleTftpGet, handleTftpPost, 10, Frame::Request, Post(USER_ACTION_TFTP));
    add("/protocols/watchdog.fcgi", handleWatchdogGet, handleWatchdogPost, 10, Frame::Request,
        Post(USER_ACTION_PING_WATCHDOG));
    add("/cert.fcgi", noSuchMethodHandler, handleCertImportPost, 10, Frame::Request, Post(USER_ACTION_WEB_SERVER),
        kCertificate);
    add("/ca_cert.fcgi", noSuchMethodHandler, handleCACertImportPost, 10, Frame::Request, Post(USER_ACTION_WEB_SERVER),
        kCertificate);
    add("/export_ca_cert.fcgi", handleCAExportGet, noSuchMethodHandler, 10, Frame::Request,
        Get(USER_ACTION_WEB_SERVER));
    // Signin, auth and logout run as own routes: admitted with no session, under the signin body
    // limit.
    own("/signin.fcgi", handleSignin);
    own("/auth.fcgi", handleAuth);
    own("/logout.fcgi", handleLogout);
    add("/users.fcgi", handleUsersGet, noSuchMethodHandler, 10, Frame::Request);
    add("/user_enable.fcgi", noSuchMethodHandler, handleUserEnablePost, 10, Frame::Request);
    add("/user_disable.fcgi", noSuchMethodHandler, handleUserDisablePost, 10, Frame::Request);
    add("/user_delete.fcgi", noSuchMethodHandler, handleUserDeletePost, 10, Frame::Request);
    add("/user_config.fcgi", handleUserConfigGet, handleUserConfigPost, 10, Frame::Request);
    // Among the user routes, only adding a user names a right; the others go with Rights{}.
    add("/user_add.fcgi", noSuchMethodHandler, handleUserAddPost, 10, Frame::Request, Post(USER_ACTION_USER_ADD));
    add("/user_changepass.fcgi", noSuchMethodHandler, handleUserChangePassPost, 10, Frame::Request);
    add("/passwords.fcgi", noSuchMethodHandler, handlePasswordsPost, 10, Frame::Request);
    add("/cancel_fwupdate.fcgi", handleCancelFwupdateGet, noSuchMethodHandler, 10, Frame::Request,
        Get(USER_ACTION_FW_UPDATE));
    // Firmware routes get 240 s, and through Admit's maximum their body may take as long to
    // arrive.
    add("/dfwu.fcgi", noSuchMethodHandler, handleExternalDeviceUpdate, 240, Frame::Request, Post(USER_ACTION_FW_UPDATE),
        kDfwu);
    add("/dfwu_state.fcgi", handleDfwuStateGet, noSuchMethodHandler, 10, Frame::Request);
    // The TFTP firmware routes run on GET, under the same 240 s limit and USER_ACTION_FW_UPDATE.
    add("/dfwu_tftp.fcgi", handleExternalDeviceTftpUpdate, noSuchMethodHandler, 240, Frame::Request,
        Get(USER_ACTION_FW_UPDATE));
    add("/fwupdate.fcgi", noSuchMethodHandler, handleFwUpdate, 240, Frame::Request, Post(USER_ACTION_FW_UPDATE),
        kFwupdate);
    add("/gotofwupdate.fcgi", handleGotofwupdateGet, noSuchMethodHandler, 10, Frame::Request);
    add("/pfwu.fcgi", noSuchMethodHandler, handleCpduUpdate, 240, Frame::Request, Post(USER_ACTION_FW_UPDATE), kPfwu);
    add("/pfwu_state.fcgi", handlePfwuStateGet, noSuchMethodHandler, 10, Frame::Request);
    add("/pfwu_tftp.fcgi", handleCpduTftpUpdate, noSuchMethodHandler, 240, Frame::Request, Get(USER_ACTION_FW_UPDATE));
    add("/tftp_firm_upd.fcgi", handleTftpFwUpdate, noSuchMethodHandler, 240, Frame::Request,
        Get(USER_ACTION_FW_UPDATE));
    add("/stop_pfwu.fcgi", handleCancelPfwuGet, noSuchMethodHandler, 10, Frame::Request, Get(USER_ACTION_FW_UPDATE));
    add("/import.fcgi", noSuchMethodHandler, handleImportPost, 10, Frame::Request, Post(USER_ACTION_SETTINGS),
        kArchive);
    add("/export.fcgi", handleExportGet, noSuchMethodHandler, 10, Frame::Request, Get(USER_ACTION_SETTINGS));
    add("/reset_settings.fcgi", handleResetSettingsGet, noSuchMethodHandler, 10, Frame::Request,
        Get(USER_ACTION_SETTINGS));
    add("/tftp_export_cfg.fcgi", handleTftpExportGet, noSuchMethodHandler, 10, Frame::Request, Get(USER_ACTION_TIME));
    // An import changes settings: it needs the settings right like the others.
    add("/tftp_import_cfg.fcgi", handleTftpImportGet, noSuchMethodHandler, 10, Frame::Request,
        Get(USER_ACTION_SETTINGS));
    add("/config_export.fcgi", noSuchMethodHandler, handleConfigExportPost, 10, Frame::Request,
        Post(USER_ACTION_SETTINGS));
    add("/config_export_tftp.fcgi", noSuchMethodHandler, handleConfigExportTftpPost, 10, Frame::Request,
        Post(USER_ACTION_SETTINGS));
    add("/config_import.fcgi", noSuchMethodHandler, handleConfigImportPost, 10, Frame::Request,
        Post(USER_ACTION_SETTINGS), kArchive);
    add("/config_import_tftp.fcgi", noSuchMethodHandler, handleConfigImportTftpPost, 10, Frame::Request,
        Post(USER_ACTION_SETTINGS));
    // Settings profiles: GET is open to any valid session, while POST without USER_ACTION_SETTINGS
    // is refused with 403.
    add("/settings_profiles.fcgi", handleSettingsProfilesGet, handleSettingsProfilesPost, 10, Frame::Request,
        Forbidden(Post(USER_ACTION_SETTINGS)));
    add("/config_reset.fcgi", noSuchMethodHandler, handleConfigResetPost, 10, Frame::Request,
        Post(USER_ACTION_SETTINGS));
    add("/custom_config_import.fcgi", noSuchMethodHandler, handleCustomConfigImportPost, 10, Frame::Request,
        Post(USER_ACTION_SETTINGS), kArchive);
    add("/custom_config_tftp_import.fcgi", handleCustomConfigTftpImportGet, noSuchMethodHandler, 10, Frame::Request,
        Get(USER_ACTION_SETTINGS));
    add("/confirm_changes.fcgi", handleConfirmChangesGet, noSuchMethodHandler, 10, Frame::Request,
        Get(USER_ACTION_NETWORK));
    add("/devices_for_2FA.fcgi", handleDevicesFor2FAGet, noSuchMethodHandler, 10, Frame::Request);
    add("/ow_search.fcgi", handleOwSearchGet, noSuchMethodHandler, 10, Frame::Request, Get(USER_ACTION_DEVICES));
    // The search is given 15 s instead of 10 s.
    add("/doorhub_varlock_searsh.fcgi", noSuchMethodHandler, handleDoorhubVarlockSearchPost, 15, Frame::Request,
        Post(USER_ACTION_DEVICES));
    add("/buzzeroff.fcgi", handleVarfloodTurnSoundOff, noSuchMethodHandler, 10, Frame::Request,
        Get(USER_ACTION_DEVICES));
    add("/expander_factory_reset.fcgi", handleExpanderFactoryReset, noSuchMethodHandler, 10, Frame::Request,
        Get(USER_ACTION_DEVICES));
    add("/rfid_cards.fcgi", handleRfidCardsGet, noSuchMethodHandler, 10, Frame::Request);
    // Both: GET and POST each need USER_ACTION_DEVICES.
    add("/rfid_card_add.fcgi", handleRfidCardAddGet, handleRfidCardAddPost, 10, Frame::Request,
        Both(USER_ACTION_DEVICES));
    add("/rfid_card_remove.fcgi", handleRfidCardRemoveGet, noSuchMethodHandler, 10, Frame::Request,
        Get(USER_ACTION_DEVICES));
    add("/rfid_card_remove_all.fcgi", handleRfidCardRemoveAllGet, noSuchMethodHandler, 10, Frame::Request,
        Get(USER_ACTION_DEVICES));
    add("/rfid_opend.fcgi", handleRfidOpendGet, noSuchMethodHandler, 10, Frame::Request, Get(USER_ACTION_DEVICES));
    add("/lan.fcgi", handleLanGet, handleLanPost, 10, Frame::Request, Post(USER_ACTION_NETWORK));
    add("/serial.fcgi", handleSerialGet, handleSerialPost, 10, Frame::Request, Post(USER_ACTION_SERIAL));
    add("/alarm.fcgi", handleAlarmGet, handleAlarmPost, 10, Frame::Request, Post(USER_ACTION_ALARM));
    // One handler serves both methods, and Both asks USER_ACTION_ALARM of each.
    add("/alarm_state.fcgi", handleAlarmStateGet, handleAlarmStateGet, 10, Frame::Request, Both(USER_ACTION_ALARM));
    add("/guard.fcgi", handleGuardGet, noSuchMethodHandler, 10, Frame::Request);
    add("/resetalarm.fcgi", handleResetalarmGet, noSuchMethodHandler, 10, Frame::Request, Get(USER_ACTION_GUARD));
    add("/mon.fcgi", handleMonGet, noSuchMethodHandler, 10, Frame::Request);
    add("/power_mon.fcgi", handlePowerMonitoringGet, noSuchMethodHandler, 10, Frame::Request);
    add("/hts1_mon.fcgi", handleHts1MonGet, noSuchMethodHandler, 10, Frame::Request);
    add("/varlock_mon.fcgi", handleVarlockMonGet, noSuchMethodHandler, 10, Frame::Request);
    add("/doorhub_mon.fcgi", handleDoorhubMonGet, noSuchMethodHandler, 10, Frame::Request);
    add("/remove_sensor.fcgi", noSuchMethodHandler, handleRemoveSensorPost, 10, Frame::Request,
        Post(USER_ACTION_DEVICES));
    add("/getlog.fcgi", handleGetlogGet, noSuchMethodHandler, 30, Frame::Request);
    add("/logs.fcgi", handleLogsGet, noSuchMethodHandler, 10, Frame::Request);
    // Exporting the log by TFTP needs USER_ACTION_LOG, though it runs on GET.
    add("/log_export_tftp.fcgi", handleLogExportTftpGet, noSuchMethodHandler, 10, Frame::Request, Get(USER_ACTION_LOG));
    add("/info.fcgi", handleInfoGet, handleInfoPost, 10, Frame::Request, Post(USER_ACTION_INFO));
    add("/pduinfo.fcgi", handlePduInfoGet, noSuchMethodHandler, 10, Frame::Request);
    add("/sw_revision.fcgi", handleSwRevisionGet, noSuchMethodHandler, 10, Frame::Request);
    add("/limits.fcgi", handleLimitsGet, noSuchMethodHandler, 10, Frame::Request);
    add("/pinfo.fcgi", handlePinfoGet, noSuchMethodHandler, 10, Frame::Request);
    add("/reboot.fcgi", handleRebootGet, noSuchMethodHandler, 10, Frame::Request, Get(USER_ACTION_REBOOT));
    add("/time.fcgi", handleTimeGet, handleTimePost, 10, Frame::Request, Post(USER_ACTION_TIME));
    add("/pdutime.fcgi", handlePduTimeGet, noSuchMethodHandler, 10, Frame::Request);
    // WebSocket routes: POST always gets noSuchMethodHandler and the kNone right, dispatch sets no
    // ip cookie for them, and the 10 s is the watchdog limit for the handler.
    add("/ws", wsEndpointFwupdate, noSuchMethodHandler, 10, Frame::WebSocket);
    add("/ws-mon", wsEndpointDashboard, noSuchMethodHandler, 10, Frame::WebSocket);
    add("/ws-dev", wsEndpointDevices, noSuchMethodHandler, 10, Frame::WebSocket);
    // The only stream route: its limit of 0 is left as it is by scaleLimits and never used by the
    // stream frame, and Admit gives its body read kBodyReadMinTimeout.
    add("/camera_stream.fcgi", handleCameraStreamGet, noSuchMethodHandler, 0, Frame::Stream);
}

}  // namespace routes
