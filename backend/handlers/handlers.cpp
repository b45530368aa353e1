// Shared request helpers and the two fixed replies.

#include "handlers/handlers.h"

#include "datasources/datasources.h"
#include "pdu/rights.h"
#include "session/session.h"

namespace handlers {

void noSuchMethodHandler(web::Response& w, const web::Request& r, const std::string&) { web::Error(w, r.method, 405); }

void notImplemented(web::Response& w, const web::Request&, const std::string&)
{
    web::Error(w, "Not implemented", 501);
}

void refuse(web::Response& w, int status) { web::Error(w, "You don't have permissions for this action", status); }

bool checkRight(web::Response& w, const std::string& user, uint32_t action, const char* target)
{
    if (isCommandAllowed(user.c_str(), action, target)) {
        return true;
    }
    refuse(w);
    return false;
}

std::string getClientIP(const web::Request& r) { return session::ClientIP(r.remoteAddr); }

std::string getDeviceIpString(const web::Request& r)
{
    std::string address, error;
    if (datasources::GetInterfaceIPByClientIP(getClientIP(r), &address, &error)) {
        return address;
    }
    return {};
}

std::string getLanguageFromRequest(const web::Request& r)
{
    const auto locale = r.cookie("locale");
    return locale && *locale == "ru" ? "ru" : "eng";
}

}  // namespace handlers
