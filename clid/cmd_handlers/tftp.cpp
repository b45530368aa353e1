// tftp: the TFTP server of transfers, software update and the settings
// archive through it.

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd_handlers.h"
#include "pdu/archive.h"
#include "pdu/files.h"
#include "pdu/log.h"
#include "pdu/process.h"
#include "pdu/reboot.h"
#include "pdu/rights.h"
#include "pdu/ssl.h"
#include "pdu/tftp.h"
#include "pdu/util.h"

namespace {

// Every group but the network and the users.
constexpr SettingsSelection kTftpArchiveSelection{1, 1, 1, 0, 1, 1, 1, 0};

// Size of the message buffer the certificate commands allocate; their longest message is under 100
// characters.
constexpr uint32_t kCertOutputSize = 256;
// Longest file name or passphrase word read; each buffer is one byte larger for the terminator.
constexpr int kCertWordMax = 256;

// Only a result of exactly 1 counts as online; any other value is treated as offline. The server
// field is copied into a local buffer of the field's size before it is used.
bool serverOnline(const TftpConfig& config)
{
    char server[sizeof config.server];
    pduCopyField(server, config.server);
    return networkIsServerOnline(server, config.port) == 1;
}

// A downloaded file of this run only: a file of one use, private and
// removed whatever the outcome, so a key never stays behind.
class Download {
public:
    Download() = default;
    // Closing file_ closes only the duplicated descriptor; temp_ keeps its own.
    ~Download()
    {
        if (file_) {
            std::fclose(file_);
        }
    }
    // Copying is refused so that two objects never fclose the same FILE.
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    bool fetch(const char* remote, const TftpConfig& config)
    {
        // An unusable temp file fails the fetch before the transfer is tried.
        return temp_.ok() && tftpGetToFd(temp_.fd(), remote, &config) == 0;
    }
    // The downloaded file from its start; nullptr when it cannot be read.
    FILE* open()
    {
        // Later calls return the cached FILE, so calling open twice, as certLoad and caCertLoad
        // do, yields one stream. The descriptor is rewound first because the transfer leaves its
        // offset at the end.
        if (!file_ && temp_.ok() && lseek(temp_.fd(), 0, SEEK_SET) == 0) {
            // A duplicate is wrapped so that fclose in the destructor leaves temp_'s descriptor
            // alone; if fdopen fails, the duplicate is closed here.
            const int fd = dup(temp_.fd());
            file_ = fd < 0 ? nullptr : fdopen(fd, "rb");
            if (!file_ && fd >= 0) {
                close(fd);
            }
        }
        return file_;
    }

private:
    PduTempFile temp_{"clid-tftp"};
    FILE* file_ = nullptr;
};

// Maps one apply code to its message and command result; a null text means no message is added.
struct CertAnswer {
    int code;
    const char* text;
    int result;
};

// certLoad takes the result and text of the entry whose code matches; a code that is not in the
// table keeps the unknown-error text and CMD_BAD_VALUE.
constexpr CertAnswer kCertAnswers[] = {
    {SSL_APPLY_OK, nullptr, CMD_OK},
    {SSL_APPLY_BAD_KEY, "Can't apply SSL certificates, bad private key format\n", CMD_BAD_VALUE},
    {SSL_APPLY_BAD_CERT, "Can't apply SSL certificates, bad certificate format\n", CMD_BAD_VALUE},
    {SSL_APPLY_MISMATCH, "Can't apply SSL certificates, certificate and private key don't match each other\n",
     CMD_BAD_VALUE},
    {SSL_APPLY_CERT_SAVE_FAILED, "Can't save SSL certificate file\n", CMD_PROCESSING_ERROR},
    {6, "Can't save SSL certificate file\n", CMD_PROCESSING_ERROR},
    {SSL_APPLY_KEY_SAVE_FAILED, "Can't save SSL private key file\n", CMD_BAD_VALUE},
    {7, "Can't save SSL private key file\n", CMD_BAD_VALUE},
};

// The text goes into the command's buffer; the result is the command's.
int withText(OutputBuffer& ob, const char* text, int result)
{
    if (text) {
        outputBufferPrintf(&ob, "%s", text);
    }
    return result;
}

// Reads the certificate name, the key name and an optional passphrase. Both files are fetched
// before either is opened, and the passphrase buffer is wiped on each return after it has been
// read.
int certLoad(const TftpConfig& config, char** out)
{
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, kCertOutputSize);
    if (!*out) {
        return CMD_INTERNAL_ERROR;
    }
    char certName[kCertWordMax + 1] = {};
    char keyName[kCertWordMax + 1] = {};
    char pass[kCertWordMax + 1] = {};
    if (!argNext(certName, kCertWordMax)[0]) {
        return withText(ob, "Certificate fileName is not specified\n", CMD_BAD_VALUE);
    }
    if (!argNext(keyName, kCertWordMax)[0]) {
        return withText(ob, "Private key fileName is not specified\n", CMD_BAD_VALUE);
    }
    argNext(pass, kCertWordMax);
    if (!fileNameIsSafe(certName) || !fileNameIsSafe(keyName)) {
        explicit_bzero(pass, sizeof pass);
        return CMD_BAD_VALUE;
    }
    // The result begins as offline and is replaced as the steps go on: a processing error once the
    // server answers, then the table's result once the apply runs.
    int result = CMD_SERVER_OFFLINE;
    if (serverOnline(config)) {
        Download cert, key;
        result = CMD_PROCESSING_ERROR;
        // A failed fetch keeps CMD_PROCESSING_ERROR and adds no text; the key is not fetched when
        // the certificate fetch fails.
        if (!cert.fetch(certName, config) || !key.fetch(keyName, config)) {
            // the shell's own text
        } else if (!cert.open()) {
            withText(ob, "Can't open certificate file\n", result);
        } else if (!key.open()) {
            withText(ob, "Can't open key file\n", result);
        } else {
            // An empty passphrase is passed as null rather than as an empty string.
            const int rc = sslCertificatesApply(cert.open(), key.open(), pass[0] ? pass : nullptr);
            result = CMD_BAD_VALUE;
            const char* text = "Can't apply SSL certificates, unknown error\n";
            for (const CertAnswer& a : kCertAnswers) {
                if (a.code == rc) {
                    result = a.result;
                    text = a.text;
                }
            }
            withText(ob, text, result);
            // Only a full success is logged.
            if (result == CMD_OK) {
                pduEventLog(LOG_INFO, "User \"%s\" imported SSL certificate and private key", shellUser());
            }
        }
    }
    explicit_bzero(pass, sizeof pass);
    return result;
}

// Same order as certLoad for one file: name, name check, server, fetch, open, apply; each early
// failure returns its own code.
int caCertLoad(const TftpConfig& config, char** out)
{
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, kCertOutputSize);
    if (!*out) {
        return CMD_INTERNAL_ERROR;
    }
    char name[kCertWordMax + 1] = {};
    if (!argNext(name, kCertWordMax)[0]) {
        return withText(ob, "CA certificate fileName is not specified\n", CMD_BAD_VALUE);
    }
    if (!fileNameIsSafe(name)) {
        return CMD_BAD_VALUE;
    }
    if (!serverOnline(config)) {
        return CMD_SERVER_OFFLINE;
    }
    Download ca;
    if (!ca.fetch(name, config)) {
        return CMD_PROCESSING_ERROR;
    }
    if (!ca.open()) {
        return withText(ob, "Can't open CA certificate file\n", CMD_PROCESSING_ERROR);
    }
    // ca.open() returns the stream already opened by the check above.
    switch (sslCAcertificateApply(ca.open())) {
    case SSL_APPLY_OK: pduEventLog(LOG_INFO, "User \"%s\" imported CA SSL certificate", shellUser()); return CMD_OK;
    case SSL_APPLY_BAD_CERT:
        return withText(ob, "Can't apply SSL CA certificate, bad certificate format\n", CMD_BAD_VALUE);
    case SSL_APPLY_CERT_SAVE_FAILED:
    case 6: return withText(ob, "Can't save SSL CA certificate file\n", CMD_PROCESSING_ERROR);
    default: return withText(ob, "Can't apply SSL CA certificates, unknown error\n", CMD_BAD_VALUE);
    }
}

int softwareUpdate(const TftpConfig& config)
{
    char file[128] = {};
    // A name longer than 50 characters is treated like a missing one and gives CMD_ARG_MISSING.
    if (!argNext(file, 127)[0] || std::strlen(file) > 50) {
        return CMD_ARG_MISSING;
    }
    if (!fileNameIsSafe(file)) {
        return CMD_BAD_VALUE;
    }
    char server[sizeof config.server];
    pduCopyField(server, config.server);
    const std::string endpoint = std::string(server) + ":" + std::to_string(config.port);
    const char* const argv[] = {"/usr/bin/swupdate-client", "-t", endpoint.c_str(), file, nullptr};
    if (pduProgramRun(argv) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    // A reboot is requested only after the client program reports success.
    userRebootRequest();
    pduEventLog(LOG_INFO, "User \"%s\" updated the software with %s", shellUser(), file);
    return CMD_OK;
}

// exporting chooses the direction; both directions use kTftpArchiveSelection and log only on
// success.
int archive(bool exporting, const TftpConfig& config)
{
    char file[128] = {};
    if (!argNext(file, 127)[0] || std::strlen(file) > 50) {
        return CMD_ARG_MISSING;
    }
    if (!fileNameIsSafe(file)) {
        return CMD_BAD_VALUE;
    }
    if (!serverOnline(config)) {
        return CMD_SERVER_OFFLINE;
    }
    SettingsImportReport report;
    if ((exporting ? settingsExportToTftp(kTftpArchiveSelection, file)
                   : settingsImportFromTftp(kTftpArchiveSelection, file, shellUser(), -1, &report)) != 0) {
        importFailedShow(report);
        return CMD_PROCESSING_ERROR;
    }
    if (exporting) {
        pduEventLog(LOG_INFO, "User \"%s\" exported settings to TFTP server", shellUser());
    } else {
        pduEventLog(LOG_INFO, "User \"%s\" imported settings from TFTP server", shellUser());
    }
    return CMD_OK;
}

}  // namespace

int tftpCommand(char** out)
{
    shellIdsAlign();
    TftpConfig config{};
    // Settings that do not load show as the defaults, never written over.
    const bool usable = pduFileLoaded(tftpConfigLoad(&config));
    char word[128] = {};
    argNext(word, 127);
    // With no word, the settings are shown as loaded, without the change lock.
    if (!word[0]) {
        char server[sizeof config.server];
        pduCopyField(server, config.server);
        *out = outputText("Server: %s\nPort:   %d\n", server, config.port);
        // A failed allocation gives CMD_INTERNAL_ERROR.
        return *out ? CMD_OK : CMD_INTERNAL_ERROR;
    }
    // Each word is first matched here to find the right it needs, and that right is checked before
    // any dispatch, so btupdate still requires the update right before it reports
    // CMD_NOT_SUPPORTED.
    struct Form {
        const char* word;
        uint32_t right;
    } const forms[] = {{"server", USER_ACTION_TFTP},         {"port", USER_ACTION_TFTP},
                       {"swupdate", USER_ACTION_FW_UPDATE},  {"btupdate", USER_ACTION_FW_UPDATE},
                       {"certload", USER_ACTION_WEB_SERVER}, {"CAcertload", USER_ACTION_WEB_SERVER},
                       {"confimp", USER_ACTION_SETTINGS},    {"confexp", USER_ACTION_SETTINGS}};
    const Form* form = nullptr;
    for (const Form& f : forms) {
        if (std::strcmp(word, f.word) == 0) {
            form = &f;
        }
    }
    if (!form) {
        return CMD_UNKNOWN_ARG;
    }
    if (!userAllowed(form->right)) {
        return CMD_NO_PERMISSION;
    }
    if (std::strcmp(word, "swupdate") == 0) {
        return softwareUpdate(config);
    }
    if (std::strcmp(word, "confimp") == 0 || std::strcmp(word, "confexp") == 0) {
        // word[4] tells the two apart: e in confexp, i in confimp.
        return archive(word[4] == 'e', config);
    }
    if (std::strcmp(word, "certload") == 0) {
        return certLoad(config, out);
    }
    if (std::strcmp(word, "CAcertload") == 0) {
        return caCertLoad(config, out);
    }
    if (std::strcmp(word, "btupdate") == 0) {
        return CMD_NOT_SUPPORTED;
    }
    // A change goes onto the file as it is under its change lock.
    SettingsChangeLock lock(PDU_TFTP_SETTINGS_PATH);
    // The settings are read again under the lock so the change lands on what other writers stored;
    // a lock that is not held or a failed reload refuses the change.
    if (!lock.held() || !pduFileLoaded(tftpConfigLoad(&config))) {
        return CMD_PROCESSING_ERROR;
    }
    TftpConfig changed = config;
    char value[128] = {};
    // Only server and port reach this point, so the first letter chooses between them.
    if (word[0] == 's') {
        if (!argNext(value, 127)[0] || std::strlen(value) > 64 || !hostOrAddressValid(value)) {
            return CMD_BAD_VALUE;
        }
        // The field is zeroed first so that a shorter new name keeps none of the old one's bytes.
        std::memset(changed.server, 0, sizeof changed.server);
        pduCopyField(changed.server, value);
    } else {
        long port = 0;
        if (!parseNumberDec(argNext(value, 127), 1, 65535, &port)) {
            return CMD_BAD_VALUE;
        }
        changed.port = static_cast<uint16_t>(port);
    }
    // Setting the value already stored writes nothing and still returns CMD_OK.
    if (std::strcmp(changed.server, config.server) == 0 && changed.port == config.port) {
        return CMD_OK;
    }
    // usable comes from the first load, so a file that did not load then is not written even
    // though the reload under the lock succeeded.
    if (!usable || tftpConfigSave(&changed) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "User \"%s\" changed TFTP settings", shellUser());
    tftpConfigLog(&changed);
    return CMD_OK;
}
