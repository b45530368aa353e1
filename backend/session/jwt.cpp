/*
 * Signs and checks compact JSON Web Tokens with an RSA key held as an OpenSSL EVP_PKEY, and reads
 * that key from PEM text. Sign builds a fixed RS256 header, joins the base64url header and payload
 * with a dot, signs that text with SHA-256 and appends the encoded signature. Verify first asks a
 * process-wide cache of already checked tokens. On a miss it splits the token at its two dots,
 * decodes the three parts and takes the digest from the header's alg. It then checks the signature
 * and stores the token and payload in the cache.
 */
#include "session/jwt.h"

#include <cJSON.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>

namespace session::jwt {
namespace {

// Tokens whose signature was checked, with their payloads: a signed-in
// client sends the same token with every request, and an RSA check costs
// more than the rest of a request. An entry holds its key, so a new key never
// finds the old key's entries; tokens are compared whole in constant time.
class VerifiedTokens {
public:
    // The thread's own copy is tried without a lock, then the slot chosen by the token's tail
    // under a shared lock. On a miss the payload is left untouched.
    bool find(const Key& key, std::string_view token, std::string* payload)
    {
        // The task's last token first: a client's requests, served on
        // several tasks at once, then share no lock.
        thread_local Slot last;
        if (matches(last, key, token)) {
            *payload = last.payload;
            return true;
        }
        const Slot& s = slots_[slotOf(token)];
        std::shared_lock lock(mutex_);
        if (!matches(s, key, token)) {
            return false;
        }
        *payload = s.payload;
        // Copied while the shared lock is held, so an add cannot change the slot halfway; the copy
        // also holds a reference to the slot's key.
        last = s;
        return true;
    }

    // Overwrites whatever token held the slot, so two tokens whose tails land in one slot evict
    // each other. An evicted token then misses and Verify checks its signature again.
    void add(const Key& key, std::string_view token, const std::string& payload)
    {
        Slot& s = slots_[slotOf(token)];
        std::unique_lock lock(mutex_);
        s.key = key;
        s.token.assign(token);
        s.payload = payload;
    }

private:
    struct Slot {
        Key key;
        std::string token;
        std::string payload;
    };
    // The signature's end picks the slot: it differs from token to token,
    // and hashing the whole token would cost more than the look-up saves.
    static size_t slotOf(std::string_view token)
    {
        constexpr size_t kTail = 32;
        // A 300-character token hashes characters 268 to 299 only; a 20-character token is hashed
        // whole. The modulo gives a slot from 0 to 63.
        return std::hash<std::string_view>{}(token.substr(token.size() > kTail ? token.size() - kTail : 0)) % kSlots;
    }

    static bool matches(const Slot& s, const Key& key, std::string_view token)
    {
        // The size is compared first because sameBytes reads b at a's indices. Key equality
        // compares the held pointers, so the same PEM parsed again into a new Key does not match.
        return s.key == key && s.token.size() == token.size() && sameBytes(s.token, token);
    }

    // Whether two strings of one length are equal, in a time that depends
    // on the length only: no early end, eight bytes at a time.
    static bool sameBytes(std::string_view a, std::string_view b)
    {
        uint64_t diff = 0;
        size_t i = 0;
        // For 19 bytes: two 8-byte words cover bytes 0 to 15, then the tail loop takes bytes 16 to
        // 18 singly.
        for (; i + sizeof(uint64_t) <= a.size(); i += sizeof(uint64_t)) {
            uint64_t x;
            uint64_t y;
            std::memcpy(&x, a.data() + i, sizeof x);
            std::memcpy(&y, b.data() + i, sizeof y);
            diff |= x ^ y;
        }
        for (; i < a.size(); ++i) {
            diff |= static_cast<uint8_t>(a[i] ^ b[i]);
        }
        return diff == 0;
    }

    static constexpr size_t kSlots = 64;
    std::shared_mutex mutex_;
    std::array<Slot, kSlots> slots_;
};

VerifiedTokens& verifiedTokens()
{
    static VerifiedTokens tokens;
    return tokens;
}

const EVP_MD* digestFor(std::string_view alg)
{
    // Only these three names map to a digest; any other alg gives null and Verify rejects the
    // token.
    if (alg == "RS256") return EVP_sha256();
    if (alg == "RS384") return EVP_sha384();
    if (alg == "RS512") return EVP_sha512();
    return nullptr;
}

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// EVP_PKEY_free runs when the last copy of the Key is dropped, including the copies held in the
// cache slots and threads.
Key wrap(EVP_PKEY* key) { return Key(key, EVP_PKEY_free); }

}  // namespace

Key ParseRsaPrivateKeyPem(std::string_view pem)
{
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Only the first PEM block is read; its name and header are not looked at, only freed.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
        return nullptr;
    }
    Key key;
    const unsigned char* p = data;
    // d2i_PrivateKey moves p forward, so p is reset to the start of the DER before the PKCS #8
    // attempt.
    if (EVP_PKEY* rsa = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length)) {
        key = wrap(rsa);
    } else {
        p = data;
        if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length)) {
            EVP_PKEY* any = EVP_PKCS82PKEY(info);
            PKCS8_PRIV_KEY_INFO_free(info);
            // A PKCS #8 key of another type is freed and the result stays null.
            if (any && EVP_PKEY_get_base_id(any) == EVP_PKEY_RSA) {
                key = wrap(any);
            } else if (any) {
                EVP_PKEY_free(any);
            }
        }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The DER holds private key material, so it is cleared before it is freed.
    OPENSSL_clear_free(data, static_cast<size_t>(length));
    return key;
}

std::string Base64UrlEncode(std::string_view bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Room for unpadded output: 4 bytes reserve 8, of which 6 are used.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // No '=' padding is written. Example: "a" is 0x61, so v is 0x610000; indices 24 and 16 give
    // "YQ".
    if (i + 1 == bytes.size()) {
        const uint32_t v = uint8_t(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (i + 2 == bytes.size()) {
        const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

bool Base64UrlDecode(std::string_view text, std::string* bytes)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    // One character left over carries only 6 bits, less than a byte; 2 or 3 leftover characters
    // give 1 or 2 bytes. Since '=' maps to -1, padded input is rejected.
    if (text.size() % 4 == 1) {
        return false;
    }
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) {
            return false;
        }
        // Older bits shift out of the 32-bit accumulator; only the lowest bits+8 are ever read.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // Left-over bits of the last character must be zero (canonical form).
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        return false;
    }
    *bytes = std::move(out);
    return true;
}

bool Sign(const Key& key, std::string_view payloadJson, std::string* token, std::string* error)
{
    if (!key) {
        *error = "no signing key";
        return false;
    }
    const std::string signingInput =
        Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64UrlEncode(payloadJson);
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    size_t length = 0;
    // The first EVP_DigestSign, given no buffer, only reports the largest signature length; the
    // second writes it. The resize then trims to the length actually written.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signingInput.data()),
                       signingInput.size()) != 1) {
        *error = "token signing failed";
        return false;
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) != 1) {
        *error = "token signing failed";
        return false;
    }
    signature.resize(length);
    *token = signingInput + "." + Base64UrlEncode(signature);
    return true;
}

bool Verify(const Key& key, std::string_view token, std::string* payloadJson)
{
    if (!key) {
        return false;
    }
    // A cached token returns its stored payload before any form check or decoding.
    if (verifiedTokens().find(key, token, payloadJson)) {
        return true;
    }
    const size_t dot1 = token.find('.');
    const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    // Exactly two dots are required: "a.b" and "a.b.c.d" both fail.
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
        return false;
    }
    std::string header, payload, signature;
    if (!Base64UrlDecode(token.substr(0, dot1), &header) ||
        !Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1), &payload) ||
        !Base64UrlDecode(token.substr(dot2 + 1), &signature)) {
        return false;
    }
    // Header text that is not JSON parses to null, and the lookups then yield no digest, so the
    // token is rejected.
    cJSON* parsed = cJSON_ParseWithLength(header.data(), header.size());
    const cJSON* alg = cJSON_GetObjectItemCaseSensitive(parsed, "alg");
    const EVP_MD* md = cJSON_IsString(alg) ? digestFor(alg->valuestring) : nullptr;
    cJSON_Delete(parsed);
    if (!md) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // PKCS #1 v1.5 padding is fixed for every RSA algorithm accepted.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
        return false;
    }
    // The signature covers the encoded text up to the second dot, not the decoded header and
    // payload.
    const std::string_view signingInput = token.substr(0, dot2);
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) != 1) {
        return false;
    }
    // Only tokens whose signature verified are cached, each with its decoded payload JSON.
    verifiedTokens().add(key, token, payload);
    *payloadJson = std::move(payload);
    return true;
}

}  // namespace session::jwt
