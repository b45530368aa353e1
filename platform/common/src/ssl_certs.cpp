// TLS material of the web servers (pdu/ssl.h).

#include "pdu/ssl.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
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

// The server's key and certificate change as one pair: both new files are
// written aside first, the old ones kept beside them as links, and the
// mark of the swap made before the first rename. A swap that fails puts
// the old pair back; one that a process did not live to finish is settled
// at the next start: carried to its end, or taken back when it was cut
// while putting the old pair back.
const std::string kKeyPath = PDU_SSL_KEY_PATH;
const std::string kCertPath = PDU_SSL_CERT_PATH;
const std::string kSwapMark = std::string(PDU_SSL_KEY_PATH) + ".swap";
constexpr const char* kNew = ".new";
constexpr const char* kOld = ".old";

void syncFolderOf(const std::string& path)
{
    const std::string dir = path.substr(0, path.rfind('/'));
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void removeAside()
{
    for (const std::string& path : {kKeyPath, kCertPath}) {
        unlink((path + kNew).c_str());
        unlink((path + kOld).c_str());
    }
}

// The key and the certificate at these paths read and belong together.
bool pairMatches(const std::string& keyPath, const std::string& certPath)
{
    std::unique_ptr<FILE, decltype(&std::fclose)> keyFile(std::fopen(keyPath.c_str(), "re"), std::fclose);
    std::unique_ptr<FILE, decltype(&std::fclose)> certFile(std::fopen(certPath.c_str(), "re"), std::fclose);
    if (!keyFile || !certFile) {
        return false;
    }
    Key key(PEM_read_PrivateKey(keyFile.get(), nullptr, passCallback, nullptr), EVP_PKEY_free);
    Cert cert(PEM_read_X509(certFile.get(), nullptr, nullptr, nullptr), X509_free);
    return key && cert && X509_check_private_key(cert.get(), key.get()) == 1;
}

// With the change lock held: a swap cut short carried to its end when the
// new pair it leaves is whole, else taken back to the old pair (it was cut
// while a failed swap put the old pair back); what a swap left aside removed.
void settleHeld()
{
    if (exists(kSwapMark)) {
        const auto candidate = [](const std::string& path) { return exists(path + kNew) ? path + kNew : path; };
        const bool forward = pairMatches(candidate(kKeyPath), candidate(kCertPath));
        bool done = true;
        for (const std::string& path : {kKeyPath, kCertPath}) {
            const std::string from = path + (forward ? kNew : kOld);
            if (exists(from) && rename(from.c_str(), path.c_str()) != 0) {
                done = false;
            }
            syncFolderOf(path);
        }
        if (!done) {
            syslog(LOG_ERR, "SSL certificate and private key swap that ended unfinished can't be settled yet");
            return;
        }
        unlink(kSwapMark.c_str());
        syncFolderOf(kSwapMark);
        syslog(LOG_INFO, "SSL certificate and private key swap that ended unfinished: %s",
               forward ? "finished" : "the old pair put back");
    }
    removeAside();
}

}  // namespace

void sslCertificatesSettle()
{
    SettingsChangeLock lock(PDU_SSL_KEY_PATH);
    if (lock.held()) {
        settleHeld();
    }
}

namespace {

// The new key and certificate in place of the old pair, or the old pair
// kept whole: SSL_APPLY_OK, or the failure's code with *failed saying what.
int swapPair(const std::string& plainKey, const std::string& certText, std::string* failed)
{
    SettingsChangeLock lock(PDU_SSL_KEY_PATH);
    if (!lock.held()) {
        *failed = "the certificate files can't be locked";
        return SSL_APPLY_KEY_SAVE_FAILED;
    }
    settleHeld();
    if (save((kKeyPath + kNew).c_str(), plainKey, true) != 0) {
        removeAside();
        *failed = "the private key can't be written";
        return SSL_APPLY_KEY_SAVE_FAILED;
    }
    if (save((kCertPath + kNew).c_str(), certText, false) != 0) {
        removeAside();
        *failed = "the certificate can't be written";
        return SSL_APPLY_CERT_SAVE_FAILED;
    }
    // The old pair, to put back should a rename fail.
    for (const std::string& path : {kKeyPath, kCertPath}) {
        if (exists(path) && link(path.c_str(), (path + kOld).c_str()) != 0) {
            removeAside();
            *failed = "the certificate files as they are can't be kept";
            return SSL_APPLY_CERT_SAVE_FAILED;
        }
    }
    if (save(kSwapMark.c_str(), "", true) != 0) {
        removeAside();
        *failed = "the certificate files can't be swapped";
        return SSL_APPLY_CERT_SAVE_FAILED;
    }
    const bool keyPlaced = rename((kKeyPath + kNew).c_str(), kKeyPath.c_str()) == 0;
    const bool certPlaced = keyPlaced && rename((kCertPath + kNew).c_str(), kCertPath.c_str()) == 0;
    syncFolderOf(kKeyPath);
    syncFolderOf(kCertPath);
    if (!certPlaced) {
        *failed = keyPlaced ? "the certificate can't be put in place" : "the private key can't be put in place";
        // Back to the old pair; what can't go back is carried to its end later.
        bool back = true;
        if (keyPlaced) {
            back = exists(kKeyPath + kOld) ? rename((kKeyPath + kOld).c_str(), kKeyPath.c_str()) == 0
                                           : unlink(kKeyPath.c_str()) == 0;
            syncFolderOf(kKeyPath);
        }
        if (back) {
            unlink(kSwapMark.c_str());
            syncFolderOf(kSwapMark);
            removeAside();
        } else {
            *failed += " (settled at the next start)";
        }
        return keyPlaced ? SSL_APPLY_CERT_SAVE_FAILED : SSL_APPLY_KEY_SAVE_FAILED;
    }
    unlink(kSwapMark.c_str());
    syncFolderOf(kSwapMark);
    removeAside();
    return SSL_APPLY_OK;
}

}  // namespace

int sslCertificatesApply(FILE* certificate, FILE* key, const char* pass, std::string* why)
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
    std::string failed;
    const int rc = swapPair(plainKey, certText, &failed);
    OPENSSL_cleanse(plainKey.data(), plainKey.size());
    if (rc != SSL_APPLY_OK) {
        syslog(LOG_ERR, "SSL certificate and private key not installed: %s", failed.c_str());
        if (why) {
            *why = failed;
        }
        return rc;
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
