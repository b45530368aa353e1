#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "session/jwt.h"
#include "testkeys.h"

using namespace session::jwt;

namespace {

// Signs header.payload with the key and digest, for tokens of other forms.
std::string signWith(const std::string& headerJson, const std::string& payloadJson, const EVP_MD* md,
                     EVP_PKEY* key = testkeys::rsa())
{
    const std::string input = Base64UrlEncode(headerJson) + "." + Base64UrlEncode(payloadJson);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
    EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(length, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &length,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(length);
    return input + "." + Base64UrlEncode(sig);
}

}  // namespace

TEST(Jwt, KeyFromPkcs1AndPkcs8AndNothingElse)
{
    EXPECT_TRUE(ParseRsaPrivateKeyPem(testkeys::pem(false)));
    EXPECT_TRUE(ParseRsaPrivateKeyPem(testkeys::pem(true)));
    EXPECT_FALSE(ParseRsaPrivateKeyPem(""));
    EXPECT_FALSE(ParseRsaPrivateKeyPem("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"));
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    EXPECT_FALSE(ParseRsaPrivateKeyPem(testkeys::pem(true, ec))) << "a PKCS #8 key must hold RSA";
    EVP_PKEY_free(ec);
}

TEST(Jwt, Base64UrlRoundTrip)
{
    for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\xfe\x00\x01"}) {
        std::string back;
        ASSERT_TRUE(Base64UrlDecode(Base64UrlEncode(s), &back));
        EXPECT_EQ(back, s);
    }
    std::string out;
    EXPECT_FALSE(Base64UrlDecode("a+b/", &out)) << "standard alphabet is not URL-safe";
    EXPECT_FALSE(Base64UrlDecode("abcde", &out));
}

TEST(Jwt, SignedTokenVerifiesAndCarriesTheHeader)
{
    const Key key = ParseRsaPrivateKeyPem(testkeys::pem(true));
    std::string token, error, payload;
    ASSERT_TRUE(Sign(key, R"({"username":"admin"})", &token, &error)) << error;
    EXPECT_EQ(token.substr(0, token.find('.')), Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})"));
    ASSERT_TRUE(Verify(key, token, &payload));
    EXPECT_EQ(payload, R"({"username":"admin"})");
}

TEST(Jwt, RefusedTokens)
{
    const Key key = ParseRsaPrivateKeyPem(testkeys::pem(true));
    std::string token, error, payload;
    ASSERT_TRUE(Sign(key, R"({"username":"admin"})", &token, &error));

    std::string tampered = token;
    const size_t dot = tampered.find('.');
    tampered[dot + 2] = tampered[dot + 2] == 'A' ? 'B' : 'A';
    EVP_PKEY* other = EVP_RSA_gen(2048);
    const struct {
        const char* what;
        std::string token;
        const Key& key;
    } cases[] = {
        {"payload changed", tampered, key},
        {"alg none", Base64UrlEncode(R"({"alg":"none"})") + "." + Base64UrlEncode("{}") + ".", key},
        {"HMAC algorithm", signWith(R"({"alg":"HS256"})", "{}", EVP_sha256()), key},
        {"two parts", token.substr(0, token.rfind('.')), key},
        {"other key", signWith(R"({"alg":"RS256"})", "{}", EVP_sha256(), other), key},
        {"no key", token, Key()},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Verify(c.key, c.token, &payload)) << c.what;
    }
    EVP_PKEY_free(other);
    EXPECT_TRUE(Verify(key, signWith(R"({"alg":"RS512","typ":"JWT"})", "{}", EVP_sha512()), &payload))
        << "every RSA signature algorithm is accepted";
}

TEST(Jwt, CheckedTokensAreRememberedPerKeyOnly)
{
    const Key key = ParseRsaPrivateKeyPem(testkeys::pem(true));
    std::string token, error, payload;
    ASSERT_TRUE(Sign(key, R"({"username":"op"})", &token, &error));
    ASSERT_TRUE(Verify(key, token, &payload));
    ASSERT_TRUE(Verify(key, token, &payload)) << "the remembered check";
    EXPECT_EQ(payload, R"({"username":"op"})");
    // A new key (the same key material read again is another key) checks afresh.
    const Key other(EVP_RSA_gen(2048), EVP_PKEY_free);
    EXPECT_FALSE(Verify(other, token, &payload)) << "a token of the old key after a key change";
    std::string longer = token + "A", shorter = token.substr(0, token.size() - 1), flipped = token;
    flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
    for (const std::string& t : {longer, shorter, flipped}) EXPECT_FALSE(Verify(key, t, &payload)) << t;
    EXPECT_TRUE(Verify(key, token, &payload));
}
