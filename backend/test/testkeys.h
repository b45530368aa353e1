// RSA keys made once per test program, in PEM.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>

namespace testkeys {

// Generates the 2048-bit key on the first call only. The function-local static hands every later
// call that same key, so all tests in the program share one key.
inline EVP_PKEY* rsa()
{
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

// Writes the key unencrypted as PEM: PKCS#8 when pkcs8 is set, otherwise the key type's
// traditional form. The memory BIO's bytes are copied into the string before the BIO is freed.
inline std::string pem(bool pkcs8, EVP_PKEY* key = rsa())
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (pkcs8) {
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
}

}  // namespace testkeys
