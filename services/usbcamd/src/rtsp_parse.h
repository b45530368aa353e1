// Readers of RTSP requests (outside input): the request line, headers and
// Basic credentials.
#pragma once

#include <cstddef>
#include <string>

namespace usbcam {

struct RtspRequestLine {
    int cseq = 1;
    std::string method;  // at most 15 characters
    std::string url;     // at most 255
    std::string mount;   // the URL's part after its last '/', "" when none
};

// Case-insensitive search for a header name anywhere in the text; the text
// after it (to the end), or null.
const char* rtspFindHeader(const char* text, const char* name);
RtspRequestLine rtspParseRequest(const char* text);

// Interleaved binary data ('$', channel, 16-bit length, data) at the start of
// a received chunk: the number of bytes the units take (complete units
// only); 0 when the chunk does not start with one.
size_t rtspInterleavedPrefix(const unsigned char* data, size_t length, size_t* incomplete);

enum class RtspAuthResult {
    Ok,
    NoBasic,
    EmptyToken,
    BadBase64,
    NoColon,
};

// The credentials of an "Authorization: Basic ..." header text (what follows
// "Authorization:"). The user name is cut to 20 characters, the password to 255.
RtspAuthResult rtspParseBasic(const char* header, std::string* user, std::string* password, size_t* tokenLength,
                              size_t* decodedLength);

// "RTP/AVP/TCP;interleaved=a-b" and "client_port=a-b" of a Transport header.
struct RtspTransport {
    bool tcp = false;
    int rtpChannel = 0, rtcpChannel = 1;
    int clientPort = 0;  // 0: none or out of range
};
RtspTransport rtspParseTransport(const char* header);

}  // namespace usbcam
