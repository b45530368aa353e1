// Static file serving under the web root.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "utils/http.h"

namespace handlers {

// Files a browser may fetch without a session.
bool IsPublicFile(std::string_view rest);
// Serves root + rest: 400 for a ".." element, 404 when missing, directory
// redirects and index.html, 304 on If-Modified-Since.
void ServeFile(web::Response& w, const web::Request& r, const std::string& root, const std::string& rest);
std::string ContentTypeByExtension(std::string_view path);
std::string HttpDate(time_t t);
bool ParseHttpDate(const std::string& text, time_t* t);

}  // namespace handlers
