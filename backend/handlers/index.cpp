// Start page and the web front end's files under the web root.

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string_view>

#include "config/config.h"
#include "datasources/datasources.h"
#include "handlers/handlers.h"
#include "handlers/static.h"
#include "session/session.h"

namespace handlers {
namespace {

// Serves the web front end's files from the configured web root and gates them on the session. A
// signed-in user may fetch any file. Anyone else may fetch only the kPublicFiles paths and
// anything under fonts/, and every other path is redirected to sign-in. handleIndex checks the
// session and the path, then passes the path below the root to ServeFile. ServeFile turns a
// directory into its index.html, answers a conditional GET with 304, and picks a content type by
// extension, sniffing the file's first bytes when the extension is unknown. HttpDate and
// ParseHttpDate write and read the Last-Modified and If-Modified-Since dates.
const char* const kPublicFiles[] = {"signin.html", "js/main.js", "css/main.css", "favicon.ico", "images/logo_i.svg"};

// Returns the extension with its dot, or empty text when there is no dot or the last dot sits in a
// directory element: "js/main.js" gives ".js", and "v1.2/README" gives empty text.
std::string_view extensionOf(std::string_view path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return {};
    }
    return path.substr(dot);
}

// The unsigned char cast keeps bytes above 0x7f within tolower's defined range.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Guesses a type from at most the first 512 bytes of a file. A file that can't be opened, or is
// empty, reads zero bytes and comes out as plain text.
std::string sniff(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    char head[512];
    in.read(head, sizeof head);
    const std::string_view bytes(head, static_cast<size_t>(in.gcount()));
    // Only the first 64 bytes are searched for HTML markers, and leading whitespace uses up part
    // of those 64.
    std::string start = lower(bytes.substr(0, 64));
    const size_t first = start.find_first_not_of(" \t\r\n");
    start = first == std::string::npos ? std::string() : start.substr(first);
    if (start.starts_with("<!doctype html") || start.starts_with("<html") || start.starts_with("<head") ||
        start.starts_with("<body")) {
        return "text/html; charset=utf-8";
    }
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (bytes.starts_with("GIF8")) return "image/gif";
    if (bytes.starts_with("%PDF-")) return "application/pdf";
    // Any control byte other than tab, LF, CR, form feed and ESC marks the file as binary. Bytes
    // from 0x80 up pass, so UTF-8 text stays plain text.
    for (unsigned char c : bytes) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
            return "application/octet-stream";
        }
    }
    return "text/plain; charset=utf-8";
}

// Returns true only when a whole slash-separated element is exactly "..": "/a/../b" and "/.."
// match, but "/a..b/" does not. The first find lets paths without two adjacent dots return at
// once.
bool containsDotDot(std::string_view path)
{
    if (path.find("..") == std::string_view::npos) {
        return false;
    }
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (path.substr(start, end - start) == "..") {
            return true;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

}  // namespace

// Matches the extension without regard to case, so "LOGO.SVG" gives image/svg+xml. An unknown or
// missing extension gives empty text, and ServeFile then sniffs the file.
std::string ContentTypeByExtension(std::string_view path)
{
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/vnd.microsoft.icon"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".eot", "application/vnd.ms-fontobject"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".wasm", "application/wasm"},
    };
    const std::string ext = lower(extensionOf(path));
    for (const auto& [e, type] : types) {
        if (ext == e) return type;
    }
    return {};
}

// Formats the time as an HTTP date in GMT; for example, 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HttpDate(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

bool ParseHttpDate(const std::string& text, time_t* t)
{
    // The three HTTP date forms are tried in turn. A form counts only when it consumes the whole
    // text, so any trailing bytes make all three fail.
    for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        struct tm tm;
        // The struct is zeroed so that fields a format leaves unset are 0; timegm then reads the
        // result as UTC.
        std::memset(&tm, 0, sizeof tm);
        const char* end = strptime(text.c_str(), format, &tm);
        if (end && *end == '\0') {
            *t = timegm(&tm);
            return true;
        }
    }
    return false;
}

bool IsPublicFile(std::string_view rest)
{
    for (const char* name : kPublicFiles) {
        if (rest == name) return true;
    }
    // Anything below fonts/ is public, but "fonts/" itself is not, because at least one byte must
    // follow the slash.
    return rest.size() > 6 && rest.starts_with("fonts/");
}

void ServeFile(web::Response& w, const web::Request& r, const std::string& root, const std::string& rest)
{
    // The check runs on the full request path, not on rest, so a ".." element is refused before
    // the file system is touched.
    if (containsDotDot(r.path) || r.path.find('\0') != std::string::npos) {
        web::Error(w, "invalid URL path", 400);
        return;
    }
    // A request naming index.html is redirected to its directory: "/help/index.html" goes to "./",
    // which resolves to "/help/".
    if (r.path.size() >= 11 && r.path.ends_with("/index.html")) {
        web::Redirect(w, r, "./", 301);
        return;
    }
    std::string full = root + rest;
    struct stat st;
    // A permission failure on stat becomes 403; every other failure, such as a missing file,
    // becomes 404.
    if (stat(full.c_str(), &st) != 0) {
        if (errno == EACCES) {
            web::Error(w, "403 Forbidden", 403);
        } else {
            web::Error(w, "404 page not found", 404);
        }
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        // A directory requested without its trailing slash gets a relative redirect to its last
        // element plus "/": "/help" goes to "help/".
        if (!r.path.ends_with("/")) {
            const size_t slash = r.path.rfind('/');
            web::Redirect(w, r, r.path.substr(slash + 1) + "/", 301);
            return;
        }
        const std::string index = full + (full.ends_with("/") ? "" : "/") + "index.html";
        // A directory is served only through a regular index.html; without one the answer is 403
        // and no listing is produced. From here on, st describes the index file, so the index's
        // mtime is the one sent.
        if (stat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            web::Error(w, "403 Forbidden", 403);
            return;
        }
        full = index;
    } else if (!S_ISREG(st.st_mode)) {
        web::Error(w, "403 Forbidden", 403);
        return;
    }
    // This check turns a file the process can't read into a 403 rather than a 200 that points at
    // it.
    if (access(full.c_str(), R_OK) != 0) {
        web::Error(w, "403 Forbidden", 403);
        return;
    }
    const time_t modified = st.st_mtim.tv_sec;
    // A file with a zero or negative mtime gets no Last-Modified header and is never answered with
    // 304.
    if (modified > 0) {
        w.set("Last-Modified", HttpDate(modified));
        time_t since = 0;
        const std::string ims = r.headerValue("If-Modified-Since");
        // A 304 is sent only for GET or HEAD with a parsable date no older than the file. With
        // mtime 1000, an If-Modified-Since of 1000 gives 304, and one of 999 gives the full file.
        if (!ims.empty() && (r.method == "GET" || r.method == "HEAD") && ParseHttpDate(ims, &since) &&
            modified <= since) {
            w.del("Content-Type");
            w.del("Content-Length");
            w.status = 304;
            w.body.clear();
            return;
        }
    }
    std::string type = ContentTypeByExtension(full);
    if (type.empty()) {
        type = sniff(full);
    }
    w.set("Content-Type", type);
    w.status = 200;
    // The file is named in filePath; it is not read into the body here.
    w.filePath = full;
}

void handleIndex(web::Response& w, const web::Request& r)
{
    // The session is checked before the method, so every request here goes through
    // UserRequestCheck.
    const bool valid = session::UserRequestCheck(&r).valid;
    if (r.method != "GET") {
        noSuchMethodHandler(w, r, {});
        return;
    }
    // Device identity goes out as cookies on every GET, before the path or the session decides the
    // answer.
    w.setCookie("model", datasources::GetDeviceModelString());
    w.setCookie("vhw", datasources::GetDeviceHwrevString());
    w.setCookie("vsw", datasources::GetDeviceSwverString());
    w.setCookie("sn", datasources::GetDeviceSerialString());
    w.setCookie("mac", datasources::GetDeviceMacString());
    w.setCookie("ip", getDeviceIpString(r));
    w.set("Cache-Control", "no-store, no-cache, must-revalidate");
    w.set("Pragma", "no-cache");
    w.set("Expires", "0");

    // Drops the leading slash: "/js/main.js" becomes "js/main.js", the form that kPublicFiles
    // uses.
    const std::string rest = r.path.empty() ? std::string() : r.path.substr(1);
    // A ".." element is refused whatever the session: no path above the web
    // root is ever looked at.
    if (containsDotDot(r.path) || r.path.find('\0') != std::string::npos) {
        web::Error(w, "invalid URL path", 400);
        return;
    }
    if (valid) {
        // A signed-in user asking for the root or the sign-in page is sent to the dashboard
        // instead.
        if (rest.empty() || rest == "signin.html") {
            web::Redirect(w, r, "dashboard.html", 303);
            return;
        }
        ServeFile(w, r, config::kWebRoot, rest);
        return;
    }
    if (IsPublicFile(rest)) {
        ServeFile(w, r, config::kWebRoot, rest);
        return;
    }
    // Without a session, any other path, including the root, is redirected to the sign-in page.
    web::Redirect(w, r, "signin.html", 303);
}

}  // namespace handlers
