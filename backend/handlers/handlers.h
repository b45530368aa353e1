// Route handlers of webd and the request helpers they share.
#pragma once

#include <string>

#include "utils/http.h"

namespace handlers {

// Every framed handler takes (response, request, user name of the token).
using Handler = void (*)(web::Response&, const web::Request&, const std::string&);
// Routes outside the frame do their own session handling.
using OwnHandler = void (*)(web::Response&, const web::Request&);

// 405 with the request's method as the message.
void noSuchMethodHandler(web::Response& w, const web::Request& r, const std::string& user);
// 501 "Not implemented": the route's handler is not built yet.
void notImplemented(web::Response& w, const web::Request& r, const std::string& user);

// Request helpers.
std::string getClientIP(const web::Request& r);
std::string getDeviceIpString(const web::Request& r);
// "ru" when the first "locale" cookie is exactly "ru", else "eng".
std::string getLanguageFromRequest(const web::Request& r);

// Start page and static files (own route "/").
void handleIndex(web::Response& w, const web::Request& r);
// Small status routes.
void handleSwRevisionGet(web::Response& w, const web::Request& r, const std::string& user);
void handlePinfoGet(web::Response& w, const web::Request& r, const std::string& user);
void handleDfwuStateGet(web::Response& w, const web::Request& r, const std::string& user);
void handlePfwuStateGet(web::Response& w, const web::Request& r, const std::string& user);

// Sign-in, token and logout (own routes with their own watchdogs).
void handleSignin(web::Response& w, const web::Request& r);
void handleAuth(web::Response& w, const web::Request& r);
void handleLogout(web::Response& w, const web::Request& r);

// Monitoring page and guard state (also pushed by the dashboard channel).
// Each false with the error text.
bool formMonJson(const std::string& language, std::string* text, std::string* error);
bool formGuardJson(std::string* text, std::string* error);
void handleMonGet(web::Response& w, const web::Request& r, const std::string& user);
void handleGuardGet(web::Response& w, const web::Request& r, const std::string& user);
// "%dD %dH %dM" of an uptime; the guard page's time (RFC 1123 with a
// numeric offset) of a moment shifted by the configured offset.
std::string uptimeText(long seconds);
std::string guardTimeText(long long now, int offsetHours);

// Dashboard channel "/ws-mon", and a broadcast of one message to every open one.
void wsEndpointDashboard(web::Response& w, const web::Request& r, const std::string& user);
void SendToAllMonitors(const std::string& message);

// Outlets, cascaded units, outlet settings and LED levels.
void handleLoadsGet(web::Response& w, const web::Request& r, const std::string& user);
void handleLoadsRebootGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAddCpduGet(web::Response& w, const web::Request& r, const std::string& user);
void handleResetCpduGet(web::Response& w, const web::Request& r, const std::string& user);
void handleSockConfGet(web::Response& w, const web::Request& r, const std::string& user);
void handleSockConfPost(web::Response& w, const web::Request& r, const std::string& user);
void handlePhcConfGet(web::Response& w, const web::Request& r, const std::string& user);
void handlePhcConfPost(web::Response& w, const web::Request& r, const std::string& user);

}  // namespace handlers
