/*
 * Exercises the request helpers without a socket. Hand-built web::Request values go to the
 * language, query and form parsers. Raw head and body text goes to server::CheckRequestHead and
 * server::CheckRequest. These return 0 when the request is taken, -1 when more input is awaited,
 * or else the HTTP status to refuse with, and they set the reason text sent back. Cookie
 * sanitising, Origin matching, the public file list, content types, HTTP dates and the plain error
 * reply are checked against fixed tables.
 */
#include <gtest/gtest.h>

#include "handlers/handlers.h"
#include "handlers/static.h"
#include "main/server.h"
#include "utils/http.h"
#include "utils/utils.h"

namespace {

// Builds a bare request. A Content-Type header is added only when one is given, so leaving it
// empty keeps the body out of form parsing.
web::Request request(std::string method, std::string query, std::string contentType = {}, std::string body = {})
{
    web::Request r;
    r.method = std::move(method);
    r.rawQuery = std::move(query);
    if (!contentType.empty()) r.headers.push_back({"Content-Type", contentType});
    r.body = std::move(body);
    return r;
}

}  // namespace

TEST(Request, LanguageCookie)
{
    // Only an exact lowercase "ru" in the first locale cookie picks Russian. Anything else,
    // including a later duplicate, falls back to "eng".
    const std::pair<const char*, const char*> cases[] = {
        {"locale=ru", "ru"},
        {"locale=RU", "eng"},
        {"locale=ru-RU", "eng"},
        {"a=1; locale=ru; locale=en", "ru"},
        {"locale=en; locale=ru", "eng"},
        {"", "eng"},
    };
    for (const auto& [cookie, language] : cases) {
        web::Request r;
        // An empty cookie string means no Cookie header at all.
        if (*cookie) r.headers.push_back({"Cookie", cookie});
        EXPECT_EQ(handlers::getLanguageFromRequest(r), language) << cookie;
    }
}

TEST(Request, QueryParameters)
{
    int64_t n = 0;
    std::string text, error;
    EXPECT_FALSE(utils::QueryParameterNumericGet(request("GET", ""), "num", &n, &error));
    EXPECT_EQ(error, "Parameter `num` is abcent");
    EXPECT_FALSE(utils::QueryParameterNumericGet(request("POST", "", "application/x-www-form-urlencoded", "num=3"),
                                                 "num", &n, &error))
        << "a form value alone does not count";
    EXPECT_EQ(error, "Parameter `num` is abcent");
    EXPECT_FALSE(utils::QueryParameterNumericGet(request("GET", "num="), "num", &n, &error));
    EXPECT_NE(error.find("\"\""), std::string::npos) << error;
    EXPECT_FALSE(utils::QueryParameterNumericGet(request("GET", "num=x1"), "num", &n, &error));
    EXPECT_NE(error.find("x1"), std::string::npos);
    // With a repeated key the first value wins: -12, not 5.
    ASSERT_TRUE(utils::QueryParameterNumericGet(request("GET", "num=-12&num=5"), "num", &n, &error));
    EXPECT_EQ(n, -12);
    // Parameters after the media type, such as charset, still let the body be read as a form.
    ASSERT_TRUE(utils::QueryParameterNumericGet(
        request("POST", "num=1", "application/x-www-form-urlencoded; charset=utf-8", "num=7"), "num", &n, &error));
    EXPECT_EQ(n, 7) << "the form body comes first";
    // Plus becomes a space and %21 becomes '!'.
    ASSERT_TRUE(utils::QueryParameterTextualGet(request("GET", "name=a+b%21"), "name", &text, &error));
    EXPECT_EQ(text, "a b!");
}

TEST(Request, MultipartForm)
{
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"login\"\r\n\r\nadmin\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\np a;ss\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\ndata\r\n--XyZ--\r\n";
    // The part with a filename is left out, so two values remain; a semicolon and a space inside a
    // value come through unchanged.
    const auto values = utils::PostFormValues(request("POST", "", "multipart/form-data; boundary=XyZ", body));
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(utils::FirstValue(values, "login"), "admin");
    EXPECT_EQ(utils::FirstValue(values, "password"), "p a;ss");
}

TEST(Request, CookiesGoOutClean)
{
    EXPECT_EQ(web::SanitizeCookieValue("PDU-8"), "PDU-8");
    // A value with a space is quoted, while separators, quotes, backslashes and CR/LF are removed
    // outright, leaving abcd.
    EXPECT_EQ(web::SanitizeCookieValue("a b"), "\"a b\"");
    EXPECT_EQ(web::SanitizeCookieValue("a;b\"c\\d\r\n"), "abcd");
}

TEST(Request, OriginOfUpgrades)
{
    // Scheme and host compare without regard to case, and a scheme's default port (80 or 443)
    // equals an absent one. "null" does not match, nor does a host that only begins with the
    // expected one.
    const struct {
        const char* origin;
        const char* host;
        bool same;
    } cases[] = {
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"https://PDU.local", "pdu.local", true},
        {"https://pdu.local", "pdu.local:443", true},
        {"http://pdu.local:80", "pdu.local", true},
        {"http://pdu.local", "pdu.local:8080", false},
        {"https://evil.example", "pdu.local", false},
        {"null", "pdu.local", false},
        {"http://pdu.local.evil.example", "pdu.local", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web::OriginMatchesHost(c.origin, c.host), c.same) << c.origin << " " << c.host;
    }
}

TEST(Request, PublicFilesAndTypes)
{
    // "fonts/x" counts as public, so any name under fonts/ passes. The bare directory, other
    // scripts, other pages and a trailing slash do not.
    for (const char* yes :
         {"signin.html", "js/main.js", "css/main.css", "favicon.ico", "images/logo_i.svg", "fonts/a.woff", "fonts/x"}) {
        EXPECT_TRUE(handlers::IsPublicFile(yes)) << yes;
    }
    for (const char* no : {"", "fonts/", "js/other.js", "dashboard.html", "signin.html/"}) {
        EXPECT_FALSE(handlers::IsPublicFile(no)) << no;
    }
    // Extension matching ignores letter case.
    EXPECT_EQ(handlers::ContentTypeByExtension("a/b.JS"), "text/javascript; charset=utf-8");
    time_t t = 0;
    // Formatting an epoch second and parsing it back must give the same value.
    ASSERT_TRUE(handlers::ParseHttpDate(handlers::HttpDate(784111777), &t));
    EXPECT_EQ(t, 784111777);
}

TEST(Request, ErrorReply)
{
    web::Response w;
    // The text becomes the body with a newline added, and both the content type and the nosniff
    // header are set.
    web::Error(w, "HEAD", 405);
    EXPECT_EQ(w.status, 405);
    EXPECT_EQ(w.body, "HEAD\n");
    EXPECT_EQ(*w.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(*w.get("X-Content-Type-Options"), "nosniff");
}

// What RFC 9112 refuses in a request's head, the servers refuse before any
// route sees the request (the HTTP library alone would take it).
TEST(Request, HeadsAsRfc9112HasThem)
{
    // Each head is checked on its own, and -1 means the blank line ending the head is still
    // missing. An empty Host and an HTTP/1.0 request without Host are taken, but a second Host in
    // any letter case is refused.
    const std::string get = "GET /mon.fcgi HTTP/1.1\r\n";
    // Transfer-Encoding is taken only as a single chunked coding, with spaces, letter case and
    // empty list elements ignored. Other codings, a repeated chunked, or a second header line all
    // get 501.
    const std::string post = "POST /acs_user_add.fcgi HTTP/1.1\r\nHost: pdu\r\n";
    // With both Transfer-Encoding and Content-Length the answer is 400, but the reason depends on
    // which header comes first. Any line starting with a space or tab is a refused fold, and a
    // 9000-byte field gives 431. Host must be a name, address or bracketed IPv6 with an optional
    // all-digit port, and any percent-escape must be complete.
    const struct {
        std::string head;
        int status;  // 0: taken, -1: the rest is waited for
        const char* text;
    } cases[] = {
        {get + "Host: pdu\r\n\r\n", 0, ""},
        {get + "Host:\r\n\r\n", 0, ""},
        {"GET / HTTP/1.0\r\n\r\n", 0, ""},
        {get + "Host: pdu\r\n", -1, ""},
        {get + "\r\n", 400, "Bad Request: missing Host header"},
        {get + "Host: pdu\r\nHost: evil\r\n\r\n", 400, "Bad Request: more than one Host header"},
        {"GET / HTTP/1.0\r\nHost: pdu\r\nhost: pdu\r\n\r\n", 400, "Bad Request: more than one Host header"},
        {post + "Transfer-Encoding: chunked\r\n\r\n", 0, ""},
        {post + "Transfer-Encoding: Chunked \r\n\r\n", 0, ""},
        {post + "Transfer-Encoding: , chunked\r\n\r\n", 0, ""},
        {post + "Transfer-Encoding: xchunked\r\n\r\n", 501, "Not Implemented: transfer coding other than chunked"},
        {post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501, "Not Implemented: transfer coding other than chunked"},
        {post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 501,
         "Not Implemented: transfer coding other than chunked"},
        {post + "Transfer-Encoding: chunked, chunked\r\n\r\n", 501,
         "Not Implemented: transfer coding other than chunked"},
        {post + "Transfer-Encoding: identity\r\n\r\n", 501, "Not Implemented: transfer coding other than chunked"},
        {post + "Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\n", 400,
         "Bad Request: Transfer-Encoding with Content-Length"},
        {post + "Content-Length: 3\r\nTransfer-Encoding: identity\r\n\r\n", 400, "Bad Request"},
        {post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400, "Bad Request"},
        {post + "Transfer-Encoding:\r\n\r\n", 400, "Bad Request: empty Transfer-Encoding"},
        {get + "Host: pdu\r\nX-A: a b\r\n\r\n", 0, ""},
        {get + "Host: pdu\r\nX-A: a\r\n b\r\n\r\n", 400, "Bad Request: folded header line"},
        {get + "Host: pdu\r\nX-A: a\r\n\tb\r\n\r\n", 400, "Bad Request: folded header line"},
        {get + "Host: pdu\r\nX-A:\r\n b\r\n\r\n", 400, "Bad Request: folded header line"},
        {get + "X-A:\r\n \r\nHost: pdu\r\n\r\n", 400, "Bad Request: folded header line"},
        {get + "Host:\r\n evil\r\n\r\n", 400, "Bad Request: folded header line"},
        {get + "Host: pdu\r\nX-A: " + std::string(9000, 'a') + "\r\n\r\n", 431, "Request Header Fields Too Large"},
        // Host is one host, with an optional port.
        {get + "Host: 192.0.2.1:8080\r\n\r\n", 0, ""},
        {get + "Host: [2001:db8::1]:80\r\n\r\n", 0, ""},
        {get + "Host: pdu.example%2D1\r\n\r\n", 0, ""},
        {get + "Host: a, b\r\n\r\n", 400, "Bad Request: invalid Host header"},
        {get + "Host: a,b\r\n\r\n", 400, "Bad Request: invalid Host header"},
        {get + "Host: a b\r\n\r\n", 400, "Bad Request: invalid Host header"},
        {get + "Host: pdu/x\r\n\r\n", 400, "Bad Request: invalid Host header"},
        {get + "Host: pdu:8o\r\n\r\n", 400, "Bad Request: invalid Host header"},
        {get + "Host: [::1\r\n\r\n", 400, "Bad Request: invalid Host header"},
        {get + "Host: []\r\n\r\n", 400, "Bad Request: invalid Host header"},
        {get + "Host: [::1]x\r\n\r\n", 400, "Bad Request: invalid Host header"},
        {get + "Host: pdu%2\r\n\r\n", 400, "Bad Request: invalid Host header"},
        {get + "Host: user@pdu\r\n\r\n", 400, "Bad Request: invalid Host header"},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(server::CheckRequestHead(c.head, &text), c.status) << c.head;
        EXPECT_EQ(text, c.text) << c.head;
    }
}

// Whole requests, their bodies included: chunked framing the parser would
// take another way, or wait on for ever, is refused at once.
TEST(Request, ChunkedBodiesAreFramedWithCrLf)
{
    // Each body below is appended to this chunked POST head.
    const std::string post = "POST /auth.fcgi HTTP/1.1\r\nHost: pdu\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The following are refused with 400: a chunk size past 64 bits, a non-hex size, a bare LF in
    // place of CRLF after a size, data or trailer, and a size line grown to 9000 bytes. A cut-off
    // chunk or a 100-byte extension still being read gives -1.
    const struct {
        std::string body;
        int status;  // 0: taken, -1: the rest is waited for
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", 0},
        {"5;ext=1\r\nhe\nlo\r\n0\r\nX-T: 1\r\n\r\n", 0},  // a LF inside the data is data
        {"5\r\nhello\r\n", -1},
        {"5\r\nhel", -1},
        {"5", -1},
        {"5\r", -1},
        {"10000000000000000\r\nx\r\n", 400},  // past 64 bits
        {"fffffffffffffffff\r\n", 400},
        {"5\nhello\n0\n\n", 400},
        {"5\r\nhello\n0\r\n\r\n", 400},
        {"5\r\nhello\r\n0\n\n", 400},
        {"5\r\nhello\r\n0\r\nX-T: 1\n\r\n", 400},
        {"5;" + std::string(9000, 'e'), 400},
        {"5;" + std::string(100, 'e'), -1},
        {"zz\r\n", 400},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(server::CheckRequest(post + c.body, &text), c.status) << c.body;
        // A refused body gets only "Bad Request", with no reason added.
        EXPECT_EQ(text, c.status > 0 ? "Bad Request" : "") << c.body;
    }
    std::string text;
    // CheckRequest runs the head checks as well, with their reasons.
    EXPECT_EQ(server::CheckRequest("GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", &text), 400);
    EXPECT_EQ(text, "Bad Request: invalid Host header");
    // With Content-Length 3, two body bytes mean wait, and the third completes the request.
    EXPECT_EQ(server::CheckRequest("POST / HTTP/1.1\r\nHost: pdu\r\nContent-Length: 3\r\n\r\nab", &text), -1);
    EXPECT_EQ(server::CheckRequest("POST / HTTP/1.1\r\nHost: pdu\r\nContent-Length: 3\r\n\r\nabc", &text), 0);
}
