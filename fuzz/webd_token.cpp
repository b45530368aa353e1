// webd's token decoder: the compact JSON Web Token of the "jwt" cookie and
// of "Authorization: Bearer", its Base64url parts, its header, and the
// claims of a token that verifies. The first byte picks what the rest is:
//   0  a token as a client sends it
//   1  claims, signed here with the session key (so the claims reader runs)
//   2  an Authorization header value
//   3  a Cookie header
// One session is live ("admin" from 192.168.0.5); its id and random bytes are
// fixed, so the seeds hold claims that name it.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "session/jwt.h"
#include "session/session.h"

namespace {

// The idle timer is not what is fuzzed: it never fires.
class NoTimers : public session::TimerService {
public:
    Id Start(Duration, std::function<void()>) override { return ++next_; }
    bool Stop(Id) override { return true; }

private:
    Id next_ = 0;
};

NoTimers gTimers;
std::unique_ptr<session::Manager> gManager;

std::string rsaKeyPem()
{
    EVP_PKEY* key = EVP_RSA_gen(1024);
    BIO* bio = BIO_new(BIO_s_mem());
    if (key == nullptr || bio == nullptr ||
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fuzz::fail("no RSA key");
    char* text = nullptr;
    long n = BIO_get_mem_data(bio, &text);
    std::string pem(text, (size_t)n);
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    session::Options options;
    options.timers = &gTimers;
    options.logoutMinutes = [] { return 5; };
    options.unixNow = [] { return int64_t{1700000000}; };
    options.random = [](void* buffer, size_t length) {
        std::memset(buffer, 0x11, length);
        return true;
    };
    options.issuer = [] { return std::string("var-pdu:"); };
    gManager = std::make_unique<session::Manager>(options);
    gManager->Init(rsaKeyPem());
    web::Request r;
    r.remoteAddr = "192.168.0.5:50000";
    std::string token, error;
    if (!gManager->Start("admin", nullptr, r, &token, &error)) fuzz::fail("no session: %s", error.c_str());
    FUZZ_CHECK(gManager->CheckToken(token).valid, "the session's own token is refused");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        gManager->CheckToken(rest);
        // Base64url: what decodes is the canonical text of its bytes.
        std::string bytes;
        if (session::jwt::Base64UrlDecode(rest, &bytes))
            FUZZ_CHECK(session::jwt::Base64UrlEncode(bytes) == rest, "two texts for the same bytes");
        FUZZ_CHECK(session::jwt::Base64UrlDecode(session::jwt::Base64UrlEncode(rest), &bytes) && bytes == rest,
                   "encoded bytes do not decode");
        break;
    }
    case 1: {
        std::string token, error, id;
        if (!session::jwt::Sign(gManager->GetKey(), rest, &token, &error)) fuzz::fail("signing: %s", error.c_str());
        const session::CheckResult result = gManager->CheckToken(token);
        const bool named = gManager->SessionIdOf(token, &id);
        // Claims under the session key are webd's own: a valid one names the live session.
        FUZZ_CHECK(!result.valid || (named && id == std::string(32, '1')), "a valid token for session %s", id.c_str());
        break;
    }
    case 2:
    case 3: {
        web::Request r;
        r.headers.push_back({data[0] % 4 == 2 ? "Authorization" : "Cookie", std::string(rest)});
        gManager->UserRequestCheck(&r);
        break;
    }
    }
    return 0;
}
