// A small RADIUS client (RFC 2865): one Access-Request with a
// Message-Authenticator (RFC 3579), User-Name, User-Password and, for an IPv4
// device address, NAS-IP-Address; the same packet is sent again every second
// until an answer with a valid response authenticator (and a valid
// Message-Authenticator, when it carries one) arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace radius {

enum Code : uint8_t {
    AccessRequest = 1,
    AccessAccept = 2,
    AccessReject = 3,
    AccessChallenge = 11,
};

// The password hidden with the secret and the request authenticator.
std::string HidePassword(const std::string& password, const std::string& secret, const uint8_t authenticator[16]);
// Access-Request bytes; false when a value does not fit an attribute.
bool BuildAccessRequest(uint8_t id, const uint8_t authenticator[16], const std::string& secret, const std::string& user,
                        const std::string& password, const std::optional<uint32_t>& nasIpNetworkOrder,
                        std::string* packet, std::string* error);
// An answer to the request (same id, consistent length, well-formed
// attributes, response authenticator made with the secret, and a right
// Message-Authenticator when there is one).
bool IsAuthenticResponse(const std::string& packet, uint8_t id, const uint8_t requestAuth[16],
                         const std::string& secret);

struct Settings {
    std::string server;  // host name or address
    uint16_t port = 0;
    std::string secret;
    std::chrono::milliseconds resend{1000};
    std::chrono::milliseconds deadline{3000};
    int maxInvalidAnswers = 10;
};

// Runs the exchange. true with the answer's code; false with the error text
// (a network error ends it at once, and so does the deadline).
bool Exchange(const Settings& settings, const std::string& user, const std::string& password,
              const std::optional<uint32_t>& nasIpNetworkOrder, uint8_t* code, std::string* error);

}  // namespace radius
