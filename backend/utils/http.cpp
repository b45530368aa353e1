/*
 * Helpers around one HTTP exchange: header lookup and editing, cookie parsing and Set-Cookie
 * lines, the plain-text, JSON and redirect replies, the Origin-versus-Host check, and
 * percent-decoding of paths and queries. Header names are compared case-insensitively everywhere
 * through equalFold, while cookie names and header values are compared exactly. The reply helpers
 * write status, body and headers straight onto the Response, which the server sends afterwards.
 */
#include "utils/http.h"

#include <strings.h>

#include <cctype>

namespace web {
namespace {

// The sizes are compared first, so strncasecmp never reads past either view, and the views need
// not end in a NUL.
bool equalFold(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Only spaces and tabs are stripped, not other whitespace.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes into a local string so *out is left untouched on failure. A '%' needs two hex digits
// after it: "a%2Fb" gives "a/b", while "a%2" and "%zz" fail. Any byte value can result, NUL
// included.
bool unescape(std::string_view in, std::string* out, bool plusIsSpace)
{
    std::string result;
    result.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%') {
            if (i + 2 >= in.size()) {
                return false;
            }
            const int hi = hexValue(in[i + 1]);
            const int lo = hexValue(in[i + 2]);
            if (hi < 0 || lo < 0) {
                return false;
            }
            result += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            result += ' ';
        } else {
            result += c;
        }
    }
    *out = std::move(result);
    return true;
}

bool validCookieByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

}  // namespace

// Returns the first match only; later headers of the same name are never seen.
const std::string* Request::header(std::string_view name) const
{
    for (const auto& h : headers) {
        if (equalFold(h.name, name)) {
            return &h.value;
        }
    }
    return nullptr;
}

std::string Request::headerValue(std::string_view name) const
{
    const std::string* value = header(name);
    return value ? *value : std::string();
}

// Looks through every Cookie header and each ';'-separated pair, trimming spaces and tabs. Pairs
// without '=' are skipped, the name must match exactly (case counts), and one pair of surrounding
// quotes is stripped, so `a=1; b="x y"` gives `x y` for b. The value is not decoded.
std::optional<std::string> Request::cookie(std::string_view name) const
{
    for (const auto& h : headers) {
        if (!equalFold(h.name, "Cookie")) {
            continue;
        }
        std::string_view rest = h.value;
        while (!rest.empty()) {
            const size_t semi = rest.find(';');
            std::string_view part = trim(rest.substr(0, semi));
            // With no ';' left, rest becomes empty and the loop ends after this pair.
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            const size_t eq = part.find('=');
            if (eq == std::string_view::npos) {
                continue;
            }
            if (trim(part.substr(0, eq)) != name) {
                continue;
            }
            std::string_view value = trim(part.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return std::string(value);
        }
    }
    return std::nullopt;
}

// The first Host header's value, or an empty string when there is none.
std::string Request::host() const
{
    if (const std::string* h = header("Host")) {
        return *h;
    }
    return {};
}

void Response::set(std::string_view name, std::string value)
{
    // Every header of that name is removed first, so exactly one remains, and it sits at the end.
    del(name);
    headers.push_back({std::string(name), std::move(value)});
}

void Response::add(std::string_view name, std::string value)
{
    headers.push_back({std::string(name), std::move(value)});
}

void Response::del(std::string_view name)
{
    std::erase_if(headers, [&](const Header& h) { return equalFold(h.name, name); });
}

const std::string* Response::get(std::string_view name) const
{
    for (const auto& h : headers) {
        if (equalFold(h.name, name)) {
            return &h.value;
        }
    }
    return nullptr;
}

// Keeps only printable ASCII, without '"', ';' and '\'. For example, `a b;c` becomes `"a bc"`: the
// ';' is dropped, and the space makes the value quoted.
std::string SanitizeCookieValue(std::string_view value)
{
    std::string clean;
    for (unsigned char c : value) {
        if (validCookieByte(c)) {
            clean += static_cast<char>(c);
        }
    }
    if (clean.find_first_of(" ,") != std::string::npos) {
        return "\"" + clean + "\"";
    }
    return clean;
}

void Response::setCookie(std::string_view name, std::string_view value, std::string_view attributes)
{
    // The name and the attributes go out as given; only the value is cleaned. add is used, so each
    // cookie gets a Set-Cookie line of its own.
    std::string line(name);
    line += '=';
    line += SanitizeCookieValue(value);
    if (!attributes.empty()) {
        line += "; ";
        line += attributes;
    }
    add("Set-Cookie", std::move(line));
}

void Error(Response& w, std::string_view message, int status)
{
    // The old Content-Length would not fit the new body, and a cleared filePath makes the server
    // send the message rather than a file.
    w.del("Content-Length");
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.set("X-Content-Type-Options", "nosniff");
    w.status = status;
    w.filePath.clear();
    w.body.assign(message);
    w.body += '\n';
}

// Other headers and filePath are left as they are.
void Json(Response& w, std::string text)
{
    w.set("Content-Type", "application/json");
    w.status = 200;
    w.body = std::move(text);
}

void Redirect(Response& w, const Request& r, std::string_view location, int status)
{
    // The Location header carries the location raw; only the HTML link below is escaped.
    w.set("Location", std::string(location));
    w.status = status;
    w.filePath.clear();
    w.body.clear();
    // A small link body is written only for GET and HEAD. A Content-Type that was already set is
    // kept. Status 303 reads "See Other", and every other status reads "Moved".
    if (r.method == "GET" || r.method == "HEAD") {
        if (!w.get("Content-Type")) {
            w.set("Content-Type", "text/html; charset=utf-8");
        }
        std::string escaped;
        for (char c : location) {
            switch (c) {
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '&': escaped += "&amp;"; break;
            case '"': escaped += "&#34;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
            }
        }
        w.body = "<a href=\"" + escaped + "\">" + (status == 303 ? "See Other" : "Moved") + "</a>.\n\n";
    }
}

bool OriginMatchesHost(std::string_view origin, std::string_view host)
{
    const size_t schemeEnd = origin.find("://");
    if (schemeEnd == std::string_view::npos || host.empty()) {
        return false;
    }
    const std::string scheme = [&] {
        std::string s(origin.substr(0, schemeEnd));
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }();
    std::string_view authority = origin.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find('/'));
    if (equalFold(authority, host)) {
        return true;
    }
    const char* port = scheme == "https" || scheme == "wss" ? ":443"
        : scheme == "http" || scheme == "ws"                ? ":80"
                                                            : nullptr;
    if (!port) {
        return false;
    }
    // "http://pdu" and "pdu:80" name the same place, and so do
    // "http://pdu:80" and "pdu".
    const std::string withPort = std::string(authority) + port;
    const std::string hostWithPort = std::string(host) + port;
    return equalFold(withPort, host) || equalFold(authority, hostWithPort);
}

// Paths keep '+' as a literal '+'.
bool PathUnescape(std::string_view in, std::string* out) { return unescape(in, out, false); }

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query)
{
    std::vector<std::pair<std::string, std::string>> result;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pairs, and any pair holding ';', are skipped.
        if (part.empty() || part.find(';') != std::string_view::npos) {
            continue;
        }
        const size_t eq = part.find('=');
        std::string key, value;
        // A pair with a malformed escape is dropped on its own, and the rest is kept. For example,
        // "a=1&&b&c=%zz&d=x+y" gives (a,1), (b,""), (d,"x y"). Duplicate keys stay, in their
        // order.
        if (!unescape(part.substr(0, eq), &key, true)) {
            continue;
        }
        if (eq != std::string_view::npos && !unescape(part.substr(eq + 1), &value, true)) {
            continue;
        }
        result.emplace_back(std::move(key), std::move(value));
    }
    return result;
}

}  // namespace web
