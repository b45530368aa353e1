#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "handlers/radius.h"

namespace {

std::string md5(const std::string& s)
{
    unsigned char d[16];
    unsigned len = 0;
    EVP_Digest(s.data(), s.size(), d, &len, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(d), 16);
}

const uint8_t kAuth[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

}  // namespace

TEST(Radius, PasswordHiddenAsTheRfcSays)
{
    // Revealing reverses the hiding: p1 = c1 ^ MD5(S + RA), p2 = c2 ^ MD5(S + c1).
    const std::string secret = "s3cret", password = "a-password-longer-than-16";
    const std::string hidden = radius::HidePassword(password, secret, kAuth);
    ASSERT_EQ(hidden.size(), 32u);
    std::string revealed;
    std::string previous(reinterpret_cast<const char*>(kAuth), 16);
    for (size_t i = 0; i < hidden.size(); i += 16) {
        const std::string b = md5(secret + previous);
        for (int j = 0; j < 16; ++j) revealed += static_cast<char>(hidden[i + j] ^ b[j]);
        previous = hidden.substr(i, 16);
    }
    EXPECT_EQ(revealed, password + std::string(32 - password.size(), '\0'));
    EXPECT_EQ(radius::HidePassword("", secret, kAuth).size(), 16u);
}

TEST(Radius, AccessRequestAndAnswers)
{
    std::string packet, error;
    ASSERT_TRUE(radius::BuildAccessRequest(7, kAuth, "s", "admin", "pw", 0x0100007f, &packet, &error));
    EXPECT_EQ(packet[0], 1);
    EXPECT_EQ(packet[1], 7);
    EXPECT_EQ(packet.size(), 20u + 7 + 18 + 6);
    EXPECT_EQ((uint8_t(packet[2]) << 8) | uint8_t(packet[3]), int(packet.size()));
    EXPECT_EQ(packet.substr(20, 7), std::string("\x01\x07" "admin", 7));
    EXPECT_EQ(packet.substr(45, 2), std::string("\x04\x06", 2));
    EXPECT_FALSE(radius::BuildAccessRequest(7, kAuth, "s", "admin", std::string(129, 'x'), {}, &packet, &error));

    // An Access-Accept with one Reply-Message, authenticated with the secret.
    std::string answer = std::string("\x02\x07\x00\x1a", 4) + std::string(16, '\0') + std::string("\x12\x06" "okay", 6);
    std::string forAuth = answer.substr(0, 4) + std::string(reinterpret_cast<const char*>(kAuth), 16) +
                          answer.substr(20) + "s";
    answer.replace(4, 16, md5(forAuth));
    EXPECT_TRUE(radius::IsAuthenticResponse(answer, 7, kAuth, "s"));
    EXPECT_FALSE(radius::IsAuthenticResponse(answer, 8, kAuth, "s")) << "other id";
    EXPECT_FALSE(radius::IsAuthenticResponse(answer, 7, kAuth, "t")) << "other secret";
    EXPECT_FALSE(radius::IsAuthenticResponse(answer.substr(0, 19), 7, kAuth, "s")) << "short";
}
