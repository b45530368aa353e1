// The web servers' TLS material: a new server certificate with its key, a
// new certificate authority for mutual TLS, and the authority's download.
// Each upload passes through files of its own request (never a name the
// client chose), removed when the request ends. Right 6 is the route
// table's.

#include <cstdio>

#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "handlers/static.h"
#include "pdu/ssl.h"
#include "utils/utils.h"

namespace handlers {

using namespace pages;

namespace {

using File = std::unique_ptr<FILE, decltype(&std::fclose)>;

// The upload of field into a private file; false (replied) when missing or
// not written.
bool stage(web::Response& w, const std::vector<utils::FormFile>& files, const char* field, const char* missing,
           const char* createFailed, const char* writeFailed, PrivateFile& to)
{
    // The first form file whose field matches wins, and a later file sent under the same field is
    // never looked at.
    const utils::FormFile* file = nullptr;
    for (const auto& f : files) {
        if (f.field == field) {
            file = &f;
            break;
        }
    }
    // A missing upload is answered 400 before the private file's state is checked, so the client's
    // omission is reported even when the file could not be made.
    if (!file) {
        web::Error(w, missing, 400);
        return false;
    }
    if (!to.ok()) {
        web::Error(w, createFailed, 500);
        return false;
    }
    // Opened with "wb", which truncates the file; the File deleter closes it whenever stage
    // returns, on every path.
    File out(std::fopen(to.path().c_str(), "wb"), std::fclose);
    // A short write and a failed flush both count as not written. The flush puts the bytes into
    // the file before the caller reopens it by path for reading.
    if (!out || std::fwrite(file->content.data(), 1, file->content.size(), out.get()) != file->content.size() ||
        std::fflush(out.get()) != 0) {
        web::Error(w, writeFailed, 500);
        return false;
    }
    return true;
}

// The uploads come as a multipart form, and only so: any other body is
// no upload at all.
bool uploadParses(const web::Request& r)
{
    return utils::mediaTypeIs(r.headerValue("Content-Type"), "multipart/form-data") && utils::MultipartWellFormed(r);
}

// Plain-text reply that closes the connection. The Russian text is chosen only when the request's
// language is exactly "ru"; any other language gets the English one.
void answer(web::Response& w, const web::Request& r, int status, const char* english, const char* russian)
{
    w.set("Content-Type", "text/plain");
    w.set("Connection", "close");
    w.status = status;
    w.body = getLanguageFromRequest(r) == "ru" ? russian : english;
}

}  // namespace

void handleCertImportPost(web::Response& w, const web::Request& r, const std::string& user)
{
    if (!uploadParses(r)) {
        web::Error(w, "Failed to process upload", 400);
        return;
    }
    const auto files = utils::PostFormFiles(r);
    PrivateFile cert("webd-cert"), key("webd-key");
    // The || stops at the first failure, so when the certificate is missing the reply names it and
    // the key field is not looked at.
    if (!stage(w, files, "cert_file", "Certificate file is required", "Failed to process certificate file",
               "Failed to read certificate file", cert) ||
        !stage(w, files, "private_key_file", "Private key file is required", "Failed to process private key file",
               "Failed to read private key file", key))
        return;
    // Only the first "pass" value counts; an absent field gives an empty string.
    std::string pass = utils::FirstValue(utils::FormValues(r), "pass");
    File certIn(std::fopen(cert.path().c_str(), "rb"), std::fclose);
    File keyIn(std::fopen(key.path().c_str(), "rb"), std::fclose);
    if (!certIn || !keyIn) {
        web::Error(w, "Failed to process upload", 500);
        return;
    }
    std::string failed;
    // An empty "pass" is passed as null, so a blank field means no passphrase rather than an empty
    // one.
    const int rc = sslCertificatesApply(certIn.get(), keyIn.get(), pass.empty() ? nullptr : pass.c_str(), &failed);
    // The passphrase bytes are wiped right after the apply call, whatever its result, and before
    // any reply is built.
    explicit_bzero(pass.data(), pass.size());
    // Each known result code has its own reply; any code not listed gets 400 "Unknown error".
    switch (rc) {
    case SSL_APPLY_OK:
        answer(w, r, 200, "Certificate and private key have been imported successfully",
               "Сертификат и приватный ключ были успешно импортированы");
        // The audit entry is written only on success.
        audit("(F) User \"%s\" imported SSL certificate and private key", user);
        break;
    case SSL_APPLY_BAD_KEY: answer(w, r, 400, "Bad private key format", "Не удалось прочитать приватный ключ"); break;
    case SSL_APPLY_BAD_CERT: answer(w, r, 400, "Bad certificate format", "Не удалось прочитать сертификат"); break;
    case SSL_APPLY_MISMATCH:
        answer(w, r, 400, "Certificate and private key don't match",
               "Приватный ключ и сертификат не подходят друг другу");
        break;
    case SSL_APPLY_CERT_SAVE_FAILED:
    case SSL_APPLY_KEY_SAVE_FAILED: {
        // The old pair stays in use; the text says what could not be saved.
        const std::string english = "Certificate and private key not installed: " + failed;
        const std::string russian = "Сертификат и приватный ключ не установлены: " + failed;
        answer(w, r, 500, english.c_str(), russian.c_str());
        break;
    }
    default: answer(w, r, 400, "Unknown error", "Неизвестная ошибка"); break;
    }
}

void handleCACertImportPost(web::Response& w, const web::Request& r, const std::string& user)
{
    if (!uploadParses(r)) {
        web::Error(w, "Failed to process upload", 400);
        return;
    }
    const auto files = utils::PostFormFiles(r);
    PrivateFile ca("webd-ca");
    if (!stage(w, files, "ca_cert_file", "CA certificate file is required", "Failed to process certificate file",
               "Failed to read certificate file", ca))
        return;
    // Reopened by path for reading; stage already closed its write handle on return.
    File in(std::fopen(ca.path().c_str(), "rb"), std::fclose);
    if (!in) {
        web::Error(w, "Failed to process upload", 500);
        return;
    }
    // Only success and a bad certificate have their own texts; every other result answers 400
    // "Unknown error".
    switch (sslCAcertificateApply(in.get())) {
    case SSL_APPLY_OK:
        answer(w, r, 200, "CA certificate has been imported successfully", "CA сертификат успешно импортирован");
        audit("(F) User \"%s\" imported CA SSL certificate", user);
        break;
    case SSL_APPLY_BAD_CERT: answer(w, r, 400, "Bad certificate format", "Не удалось прочитать сертификат"); break;
    default: answer(w, r, 400, "Unknown error", "Неизвестная ошибка"); break;
    }
}

void handleCAExportGet(web::Response& w, const web::Request& r, const std::string&)
{
    ServeFile(w, r, "/home/system/settings/ssl/certs/", "ca.crt");
    // The type is replaced only on a 200, so an error reply from ServeFile keeps its own
    // Content-Type.
    if (w.status == 200) w.set("Content-Type", "application/tar");
}

}  // namespace handlers
