// Readers of RTSP requests (rtsp_parse.h).
#include "rtsp_parse.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pdu/util.h"

namespace usbcam {

namespace {

constexpr size_t kUserMax = 20;
constexpr size_t kPasswordMax = 255;
constexpr size_t kDecodedLookMax = 256;

}  // namespace

const char* rtspFindHeader(const char* text, const char* name)
{
    const size_t n = std::strlen(name);
    for (const char* p = text; *p; ++p) {
        if (strncasecmp(p, name, n) == 0) {
            return p + n;
        }
    }
    return nullptr;
}

RtspRequestLine rtspParseRequest(const char* text)
{
    RtspRequestLine r;
    // The CSeq header may appear anywhere in the text; when it is absent, the default of 1 stays,
    // and when it has no leading digits, atoi gives 0.
    if (const char* c = rtspFindHeader(text, "CSeq:")) {
        r.cseq = std::atoi(c);
    }
    char method[16] = {};
    char url[256] = {};
    // The widths 15 and 255 leave room for the terminator in the zeroed buffers; the first word is
    // taken as the method and the second as the URL.
    const int words = std::sscanf(text, "%15s %255s", method, url);
    if (words >= 1) {
        r.method = method;
    }
    if (words >= 2) {
        r.url = url;
        const char* slash = std::strrchr(url, '/');
        r.mount = slash ? slash + 1 : url;
    }
    return r;
}

size_t rtspInterleavedPrefix(const unsigned char* data, size_t length, size_t* incomplete)
{
    size_t pos = 0;
    *incomplete = 0;
    // Complete units are consumed back to back; the loop stops at the first byte that is not '$',
    // and that offset is where text starts.
    while (pos < length && data[pos] == '$') {
        if (length - pos < 4) {
            // The length field itself is cut: drop what came, and the
            // request reader resynchronises on the next chunk.
            return length;
        }
        // The big-endian length follows the channel byte: bytes '$', 0, 0x01, 0x02 give 4 + 258 =
        // 262 bytes.
        const size_t unit = 4 + (static_cast<size_t>(data[pos + 2]) << 8 | data[pos + 3]);
        // With 100 bytes left of a 262-byte unit, incomplete is 162 and the whole chunk counts as
        // taken.
        if (length - pos < unit) {
            *incomplete = unit - (length - pos);
            return length;
        }
        pos += unit;
    }
    return pos;
}

RtspAuthResult rtspParseBasic(const char* header, std::string* user, std::string* password, size_t* tokenLength,
                              size_t* decodedLength)
{
    *tokenLength = 0;
    *decodedLength = 0;
    const char* basic = rtspFindHeader(header, "Basic");
    if (!basic) {
        return RtspAuthResult::NoBasic;
    }
    while (*basic == ' ' || *basic == '\t') {
        ++basic;
    }
    const size_t n = std::strcspn(basic, "\r\n \t");
    *tokenLength = n;
    if (n == 0) {
        return RtspAuthResult::EmptyToken;
    }
    size_t decodedSize = 0;
    unsigned char* decoded = base64_decode(basic, n, &decodedSize);
    if (!decoded || decodedSize == 0) {
        std::free(decoded);
        return RtspAuthResult::BadBase64;
    }
    // Only the first 256 decoded bytes are searched for the colon, and the password comes from
    // that same window, so later bytes are ignored.
    const size_t look = decodedSize < kDecodedLookMax ? decodedSize : kDecodedLookMax;
    *decodedLength = decodedSize;
    const auto* colon = static_cast<const unsigned char*>(std::memchr(decoded, ':', look));
    if (!colon || colon == decoded) {
        std::free(decoded);
        return RtspAuthResult::NoColon;
    }
    // The colon lies inside the window and after its first byte, so userLength is below look and
    // rest cannot wrap.
    const size_t userLength = static_cast<size_t>(colon - decoded);
    user->assign(reinterpret_cast<const char*>(decoded), userLength < kUserMax ? userLength : kUserMax);
    const size_t rest = look - userLength - 1;
    password->assign(reinterpret_cast<const char*>(colon + 1), rest < kPasswordMax ? rest : kPasswordMax);
    // Names and passwords end at a NUL as the C strings of the sign-in do;
    // a name that ends before its first character is no name.
    user->resize(std::strlen(user->c_str()));
    password->resize(std::strlen(password->c_str()));
    // The decoded credentials are wiped before the buffer is freed.
    std::memset(decoded, 0, decodedSize);
    std::free(decoded);
    if (user->empty()) {
        password->clear();
        return RtspAuthResult::NoColon;
    }
    return RtspAuthResult::Ok;
}

RtspTransport rtspParseTransport(const char* header)
{
    RtspTransport t;
    // The TCP branch returns early, so client_port is never read for an interleaved transport.
    if (rtspFindHeader(header, "RTP/AVP/TCP")) {
        t.tcp = true;
        if (const char* p = std::strstr(header, "interleaved=")) {
            int a = -1, b = -1;
            const int n = std::sscanf(p, "interleaved=%d-%d", &a, &b);
            if (n >= 1 && a >= 0 && a <= 255) {
                if (n < 2) {
                    b = 0;
                }
                if (b >= 0 && b <= 255) {
                    t.rtpChannel = a;
                    t.rtcpChannel = b;
                }
            }
        }
        return t;
    }
    if (const char* p = std::strstr(header, "client_port=")) {
        int a = 0, b = 0;
        // Only a first port in the range 1 to 65535 is kept; otherwise clientPort stays 0.
        if (std::sscanf(p, "client_port=%d-%d", &a, &b) >= 1 && a >= 1 && a <= 65535) {
            t.clientPort = a;
        }
    }
    return t;
}

}  // namespace usbcam
