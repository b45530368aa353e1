// webd's readers of the HTTP request: the path of the target (percent
// escapes, the route it names, the static file under the web root), the
// query and form bodies (URL-encoded and multipart, the numeric parameter
// reader), cookies, the Origin check of the WebSocket channels and the
// If-Modified-Since date.
//
// The input is lines: target, Cookie header, Content-Type, Origin, Host,
// If-Modified-Since; the rest is the body.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "handlers/static.h"
#include "main/routes.h"
#include "utils/http.h"
#include "utils/utils.h"

namespace {

std::string_view nextLine(std::string_view& rest)
{
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    return line;
}

bool cookieByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';' && c != '\\'; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    routes::SetupRoutes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view target = nextLine(rest);
    web::Request r;
    r.method = "POST";
    r.target = std::string(target);
    for (const char* name : {"Cookie", "Content-Type", "Origin", "Host", "If-Modified-Since"})
        r.headers.push_back({name, std::string(nextLine(rest))});
    r.body = std::string(rest);

    const size_t question = target.find('?');
    if (question != std::string_view::npos) r.rawQuery = std::string(target.substr(question + 1));
    if (web::PathUnescape(target.substr(0, question), &r.path) && !r.path.empty() && r.path[0] == '/') {
        routes::Routes().match(r.path);
        web::Response w;
        r.method = "GET";
        handlers::ServeFile(w, r, "/var/www/", r.path.substr(1));
        FUZZ_CHECK(w.status != 200 || w.filePath.rfind("/var/www/", 0) == 0, "served %s", w.filePath.c_str());
        r.method = "POST";
    }

    for (const auto& [key, value] : utils::FormValues(r)) {
        int64_t number = 0;
        std::string error;
        if (!utils::ParseInteger(value, &number, &error))
            FUZZ_CHECK(!error.empty(), "no error text for %s", value.c_str());
        if (auto cookie = r.cookie(key)) {
            const std::string clean = web::SanitizeCookieValue(*cookie);
            for (size_t i = 0; i < clean.size(); ++i)
                FUZZ_CHECK(cookieByte((unsigned char)clean[i]) && (clean[i] != '"' || i == 0 || i + 1 == clean.size()),
                           "cookie value byte %zu of \"%s\"", i, clean.c_str());
        }
    }
    int64_t number = 0;
    std::string text, error;
    utils::QueryParameterNumericGet(r, "num", &number, &error);
    utils::QueryParameterTextualGet(r, "state", &text, &error);
    r.cookie("jwt");
    r.cookie("locale");
    web::OriginMatchesHost(r.headerValue("Origin"), r.host());
    time_t since = 0;
    handlers::ParseHttpDate(r.headerValue("If-Modified-Since"), &since);
    return 0;
}
