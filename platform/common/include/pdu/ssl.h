// TLS material of the web servers: the server certificate with its private
// key, and the certificate authority that client certificates are checked
// against in mutual TLS.
#pragma once

#include <cstdio>
#include <string>

#define PDU_SSL_CERT_PATH "/home/system/settings/ssl/certs/www.crt"
#define PDU_SSL_KEY_PATH "/home/system/settings/ssl/private/www.key"
#define PDU_SSL_CA_PATH "/home/system/settings/ssl/certs/ca.crt"

// Result codes of the apply calls.
enum SslApplyResult : int {
    SSL_APPLY_OK = 0,
    SSL_APPLY_BAD_KEY = 1,   // no private key (or a wrong pass phrase)
    SSL_APPLY_BAD_CERT = 2,  // no PEM certificate
    SSL_APPLY_MISMATCH = 3,  // the key is not the certificate's
    SSL_APPLY_CERT_SAVE_FAILED = 4,
    SSL_APPLY_KEY_SAVE_FAILED = 5,
};

// Reads a PEM certificate (its chain may follow) and a PEM private key
// (encrypted with pass when given) from the open files, from their start,
// and installs them: the certificate file as it came, the key decrypted,
// readable by its owner only. Each file is replaced whole; nothing is
// installed unless both check out, and the two change as one pair: a save
// that fails keeps the old pair whole (*why, when given, says what failed).
int sslCertificatesApply(FILE* certificate, FILE* key, const char* pass, std::string* why = nullptr);
// A swap of the pair that a process did not live to finish, carried to its
// end; run where the pair is read at start.
void sslCertificatesSettle();
// Reads PEM certificates from the open file and installs it as the
// authority file.
int sslCAcertificateApply(FILE* certificate);
