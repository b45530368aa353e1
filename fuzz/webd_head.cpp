// webd's reader of request heads (request line and header fields), as its
// servers read them from the connection: the HTTP library's parser with the
// refusals of HTTP/1.1 on top (server::CheckRequestHead).
//
// Checks, on the raw bytes: a head that is taken has no folded line, at most
// one Host line (one exactly for HTTP/1.1), no Transfer-Encoding beside
// Content-Length; a refusal says why. The whole request, body included
// (server::CheckRequest), is refused as its head is; a chunked body that is
// taken has every chunk line and trailer line ended by CRLF. A head taken
// as a WebSocket opening handshake (server::CheckOpeningHandshake) has one
// Sec-WebSocket-Key, the Base64 text of 16 bytes, and one
// Sec-WebSocket-Version, 13; a refused one is told why.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "main/server.h"
#include "pdu/util.h"

namespace {

bool named(std::string_view line, std::string_view name)
{
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    }
    return true;
}

// One line of chunked framing at *at, ended by CRLF; false when it has none
// or holds a bare LF or CR.
bool crlfLine(std::string_view body, size_t* at, std::string_view* line)
{
    const size_t end = body.find("\r\n", *at);
    if (end == std::string_view::npos) return false;
    *line = body.substr(*at, end - *at);
    *at = end + 2;
    return line->find_first_of("\r\n") == std::string_view::npos;
}

// A chunked body as RFC 9112 frames it, decoded strictly.
bool strictChunked(std::string_view body)
{
    size_t at = 0;
    for (;;) {
        std::string_view line;
        if (!crlfLine(body, &at, &line)) return false;
        size_t digits = 0;
        uint64_t length = 0;
        while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
            if (length > UINT64_MAX / 16) return false;  // past 64 bits
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[digits])));
            length = length * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
            ++digits;
        }
        if (digits == 0) return false;
        if (length == 0) break;
        if (body.size() - at < length + 2 || body.substr(at + length, 2) != "\r\n") return false;
        at += length + 2;
    }
    for (;;) {
        std::string_view line;
        if (!crlfLine(body, &at, &line)) return false;
        if (line.empty()) return true;
    }
}

// A field's value without the blanks around it.
std::string_view valueOf(std::string_view line)
{
    std::string_view value = line.substr(line.find(':') + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

bool sixteenBytes(std::string_view base64)
{
    size_t length = 0;
    unsigned char* bytes = base64_decode(base64.data(), base64.size(), &length);
    std::free(bytes);
    return bytes && length == 16;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string text;
    const int status = server::CheckRequestHead(bytes, &text);
    std::string wholeText;
    const int whole = server::CheckRequest(bytes, &wholeText);
    if (status > 0) {
        FUZZ_CHECK(!text.empty(), "refused with %d without a text", status);
        FUZZ_CHECK(whole == status && wholeText == text, "the whole request answered %d, its head %d", whole, status);
        return 0;
    }
    if (status < 0) return 0;

    const size_t end = bytes.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos, "a head taken without its empty line");
    std::vector<std::string_view> lines;
    for (std::string_view rest = bytes.substr(0, end + 2); !rest.empty();) {
        const size_t eol = rest.find("\r\n");
        lines.push_back(rest.substr(0, eol));
        rest = rest.substr(eol + 2);
    }
    int hosts = 0, keys = 0, versions = 0;
    bool lengthGiven = false, codingGiven = false, goodKey = false, version13 = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        FUZZ_CHECK(!line.empty() && line[0] != ' ' && line[0] != '\t', "folded line %zu taken", i);
        hosts += named(line, "host");
        lengthGiven = lengthGiven || named(line, "content-length");
        codingGiven = codingGiven || named(line, "transfer-encoding");
        if (named(line, "sec-websocket-key")) {
            ++keys;
            goodKey = sixteenBytes(valueOf(line));
        }
        if (named(line, "sec-websocket-version")) {
            ++versions;
            version13 = valueOf(line) == "13";
        }
    }
    std::string handshakeText;
    const int handshake = server::CheckOpeningHandshake(bytes, &handshakeText);
    if (handshake == 0) {
        FUZZ_CHECK(keys == 1 && goodKey, "a handshake taken with %d keys (the last good: %d)", keys, goodKey);
        FUZZ_CHECK(versions == 1 && version13, "a handshake taken with %d versions", versions);
    } else {
        FUZZ_CHECK((handshake == 400 || handshake == 426) && !handshakeText.empty(), "a handshake refused with %d",
                   handshake);
    }
    const bool http11 = lines[0].size() >= 8 && lines[0].substr(lines[0].size() - 8) == "HTTP/1.1";
    FUZZ_CHECK(hosts <= 1 && (hosts == 1 || !http11), "%d Host lines taken", hosts);
    FUZZ_CHECK(!(lengthGiven && codingGiven), "Transfer-Encoding taken beside Content-Length");
    if (whole == 0 && codingGiven) {
        FUZZ_CHECK(strictChunked(bytes.substr(end + 4)), "a chunked body taken that is not framed by CRLF");
    }
    FUZZ_CHECK(whole <= 0 || whole == 400, "a body refused with %d", whole);
    return 0;
}
