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

// Dashboard broadcast of one message to every dashboard client.
void SendToAllMonitors(const std::string& message);

}  // namespace handlers
