// JSON Web Tokens (RFC 7519), compact form, signed with RS256 and checked
// against the RSA algorithms, through OpenSSL directly.
#pragma once

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace session::jwt {

using Key = std::shared_ptr<EVP_PKEY>;

// The first PEM block of text, read as a PKCS #1 RSA private key, else as a
// PKCS #8 key holding an RSA key. Null when neither.
Key ParseRsaPrivateKeyPem(std::string_view pem);

std::string Base64UrlEncode(std::string_view bytes);
bool Base64UrlDecode(std::string_view text, std::string* bytes);

// header {"alg":"RS256","typ":"JWT"} . payload . signature
bool Sign(const Key& key, std::string_view payloadJson, std::string* token, std::string* error);

// Checks the form, that the header names RS256, RS384 or RS512 and that the
// signature verifies with key; returns the payload's JSON text.
bool Verify(const Key& key, std::string_view token, std::string* payloadJson);

}  // namespace session::jwt
