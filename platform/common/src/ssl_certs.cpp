// TLS material of the web servers (pdu/ssl.h).

#include "pdu/ssl.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstring>
#include <memory>
#include <string>

#include "pdu/files.h"

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

constexpr size_t kMaxMaterial = 1024 * 1024;

bool readAll(FILE* file, std::string* out)
{
    if (!file || std::fseek(file, 0, SEEK_SET) != 0) {
        return false;
    }
    out->clear();
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        out->append(chunk, n);
        if (out->size() > kMaxMaterial) {
            return false;
        }
    }
    return !std::ferror(file);
}

// Every certificate of the text parses, and there is at least one.
Cert firstCertificate(const std::string& text)
{
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    Cert first(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    return first;
}

int passCallback(char* buffer, int size, int, void* data)
{
    const char* pass = static_cast<const char*>(data);
    if (!pass) {
        return -1;  // an encrypted key without a pass phrase does not read
    }
    const int n = static_cast<int>(std::strlen(pass));
    if (n > size) {
        return -1;
    }
    std::memcpy(buffer, pass, static_cast<size_t>(n));
    return n;
}

int save(const char* path, const std::string& text, bool secret)
{
    pdu_make_parents(path);
    // A key is its owner's alone from its first byte, and its mode is on
    // storage with it.
    const int rc = secret ? pduFileReplacePrivate(path, text.data(), text.size())
                          : pduFileReplaceLocked(path, text.data(), text.size(), true);
    return rc == 0 ? 0 : -1;
}

}  // namespace

int sslCertificatesApply(FILE* certificate, FILE* key, const char* pass)
{
    std::string certText, keyText;
    if (!readAll(certificate, &certText)) {
        return SSL_APPLY_BAD_CERT;
    }
    Cert cert = firstCertificate(certText);
    if (!cert) {
        return SSL_APPLY_BAD_CERT;
    }
    if (!readAll(key, &keyText)) {
        return SSL_APPLY_BAD_KEY;
    }
    Bio keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())), BIO_free);
    Key pkey(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, passCallback, const_cast<char*>(pass)) : nullptr,
             EVP_PKEY_free);
    OPENSSL_cleanse(keyText.data(), keyText.size());
    if (!pkey) {
        return SSL_APPLY_BAD_KEY;
    }
    if (X509_check_private_key(cert.get(), pkey.get()) != 1) {
        return SSL_APPLY_MISMATCH;
    }
    Bio out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || PEM_write_bio_PrivateKey(out.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return SSL_APPLY_KEY_SAVE_FAILED;
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    std::string plainKey(data, static_cast<size_t>(length));
    const int keySaved = save(PDU_SSL_KEY_PATH, plainKey, true);
    OPENSSL_cleanse(plainKey.data(), plainKey.size());
    if (keySaved != 0) {
        syslog(LOG_ERR, "Can't save SSL private key file");
        return SSL_APPLY_KEY_SAVE_FAILED;
    }
    if (save(PDU_SSL_CERT_PATH, certText, false) != 0) {
        syslog(LOG_ERR, "Can't save SSL certificate file");
        return SSL_APPLY_CERT_SAVE_FAILED;
    }
    return SSL_APPLY_OK;
}

int sslCAcertificateApply(FILE* certificate)
{
    std::string text;
    if (!readAll(certificate, &text) || !firstCertificate(text)) {
        return SSL_APPLY_BAD_CERT;
    }
    if (save(PDU_SSL_CA_PATH, text, false) != 0) {
        syslog(LOG_ERR, "Can't save SSL CA certificate file");
        return SSL_APPLY_CERT_SAVE_FAILED;
    }
    return SSL_APPLY_OK;
}
