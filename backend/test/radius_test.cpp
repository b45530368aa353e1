/*
 * Checks the RADIUS client helpers against digests worked out here with OpenSSL. The password
 * hiding is reversed by hand, and an Access-Request is taken apart byte by byte. Answers signed by
 * answerOf, some of them spoiled, are fed to the response check. The fixed kAuth serves as the
 * request authenticator everywhere, so hiding, request signing and answer checking all hash the
 * same 16 bytes.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "handlers/radius.h"

namespace {

// Returns the raw 16-byte digest rather than hex, so it can be XORed with packet bytes and
// compared with them directly.
std::string md5(const std::string& s)
{
    unsigned char d[16];
    unsigned len = 0;
    EVP_Digest(s.data(), s.size(), d, &len, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(d), 16);
}

// Returns the raw HMAC-MD5 of data keyed by key; OpenSSL sets len, which is 16 for MD5.
std::string hmacMd5(const std::string& key, const std::string& data)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_md5(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), d,
         &len);
    return std::string(reinterpret_cast<char*>(d), len);
}

const uint8_t kAuth[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

}  // namespace

TEST(Radius, PasswordHiddenAsTheRfcSays)
{
    // Revealing reverses the hiding: p1 = c1 ^ MD5(S + RA), p2 = c2 ^ MD5(S + c1).
    const std::string secret = "s3cret", password = "a-password-longer-than-16";
    // The 25 password bytes round up to two 16-byte blocks, so the hidden form is 32 bytes and the
    // reveal loop below runs twice.
    const std::string hidden = radius::HidePassword(password, secret, kAuth);
    ASSERT_EQ(hidden.size(), 32u);
    std::string revealed;
    // The first block's pad is MD5 of the secret followed by the request authenticator; each later
    // pad chains on the previous hidden block.
    std::string previous(reinterpret_cast<const char*>(kAuth), 16);
    for (size_t i = 0; i < hidden.size(); i += 16) {
        const std::string b = md5(secret + previous);
        for (int j = 0; j < 16; ++j) revealed += static_cast<char>(hidden[i + j] ^ b[j]);
        previous = hidden.substr(i, 16);
    }
    // Hiding pads with NULs up to a block boundary: 25 password bytes plus 7 zeros.
    EXPECT_EQ(revealed, password + std::string(32 - password.size(), '\0'));
    // An empty password still takes one full block.
    EXPECT_EQ(radius::HidePassword("", secret, kAuth).size(), 16u);
}

// An answer of the given code and attributes, signed as a server does: the
// Message-Authenticator (when messageAuth) over the answer with the request's
// authenticator, then the response authenticator over the whole.
std::string answerOf(uint8_t code, uint8_t id, const std::string& attributes, const std::string& secret,
                     bool messageAuth, bool spoilMessageAuth = false)
{
    const std::string requestAuth(reinterpret_cast<const char*>(kAuth), 16);
    // With messageAuth, an 18-byte Message-Authenticator attribute goes last, its 16 value bytes
    // zero until the HMAC is known.
    std::string a = attributes + (messageAuth ? std::string("\x50\x12", 2) + std::string(16, '\0') : "");
    // The length is big-endian over the header plus attributes; for example, the 6-byte reply
    // alone gives 26.
    std::string p = std::string(1, char(code)) + char(id) + char((20 + a.size()) >> 8) + char((20 + a.size()) & 0xff) +
        requestAuth + a;
    if (messageAuth) {
        // The HMAC covers the packet while its authenticator field still holds the request's and
        // the attribute value is zero. It is set before the response authenticator because that
        // hash covers it.
        std::string mac = hmacMd5(secret, p);
        // Flipping one bit leaves the response authenticator consistent, since that is computed
        // afterwards, so only the HMAC is wrong.
        if (spoilMessageAuth) mac[0] ^= 1;
        p.replace(p.size() - 16, 16, mac);
    }
    // Bytes 4 to 19 become the MD5 of the packet (still holding the request authenticator)
    // followed by the secret.
    p.replace(4, 16, md5(p + secret));
    return p;
}

TEST(Radius, AccessRequestAndAnswers)
{
    std::string packet, error;
    ASSERT_TRUE(radius::BuildAccessRequest(7, kAuth, "s", "admin", "pw", 0x0100007f, &packet, &error));
    EXPECT_EQ(packet[0], 1);
    EXPECT_EQ(packet[1], 7);
    // The header is 20 bytes, the Message-Authenticator 18, the name 2+5, the hidden password 2+16
    // and the last attribute 6, which gives 69.
    EXPECT_EQ(packet.size(), 20u + 18 + 7 + 18 + 6);
    EXPECT_EQ((uint8_t(packet[2]) << 8) | uint8_t(packet[3]), int(packet.size()));
    EXPECT_EQ(packet.substr(20, 2), std::string("\x50\x12", 2)) << "Message-Authenticator first";
    std::string zeroed = packet;
    // The check zeroes the Message-Authenticator value at offset 22 and recomputes the HMAC over
    // the whole packet.
    zeroed.replace(22, 16, 16, '\0');
    EXPECT_EQ(packet.substr(22, 16), hmacMd5("s", zeroed)) << "HMAC-MD5 of the packet with the secret";
    EXPECT_EQ(packet.substr(38, 7),
              std::string("\x01\x07"
                          "admin",
                          7));
    // The last attribute starts at 20+18+7+18 = 63.
    EXPECT_EQ(packet.substr(63, 2), std::string("\x04\x06", 2));
    // A 129-byte password makes building fail.
    EXPECT_FALSE(radius::BuildAccessRequest(7, kAuth, "s", "admin", std::string(129, 'x'), {}, &packet, &error));

    // Answers with one Reply-Message, authenticated with the secret.
    const std::string reply("\x12\x06"
                            "okay",
                            6);
    struct Case {
        const char* what;
        std::string answer;
        uint8_t id;
        const char* secret;
        bool authentic;
    };
    // Only the first three cases are authentic. Each other case breaks one thing: the HMAC, an
    // attribute length, the id, the secret, or a header cut to 19 bytes.
    const Case cases[] = {
        {"plain accept", answerOf(2, 7, reply, "s", false), 7, "s", true},
        {"with Message-Authenticator", answerOf(2, 7, reply, "s", true), 7, "s", true},
        {"reject with it", answerOf(3, 7, reply, "s", true), 7, "s", true},
        {"wrong Message-Authenticator", answerOf(2, 7, reply, "s", true, true), 7, "s", false},
        {"short Message-Authenticator", answerOf(2, 7, std::string("\x50\x03x", 3), "s", false), 7, "s", false},
        {"attribute past the end",
         answerOf(2, 7,
                  std::string("\x12\x09"
                              "okay",
                              6),
                  "s", false),
         7, "s", false},
        {"other id", answerOf(2, 7, reply, "s", false), 8, "s", false},
        {"other secret", answerOf(2, 7, reply, "s", true), 7, "t", false},
        {"short", answerOf(2, 7, reply, "s", false).substr(0, 19), 7, "s", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(radius::IsAuthenticResponse(c.answer, c.id, kAuth, c.secret), c.authentic) << c.what;
    }
}
