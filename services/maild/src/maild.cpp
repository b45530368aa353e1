// maild's mail logic: settings and state file, status report, notifications,
// one SMTP session per recipient with a retry without authentication.
#include "maild.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <cJSON.h>

#include "pdu/cpdus.h"
#include "pdu/files.h"
#include "pdu/identity.h"
#include "pdu/info.h"
#include "pdu/lan.h"
#include "pdu/mail.h"
#include "pdu/process.h"
#include "pdu/relays.h"
#include "pdu/util.h"
#include "timing.h"

namespace maild {

namespace {

// Display name in every To header, and the name logged for a failed recipient on the retry without
// authentication instead of the address.
constexpr const char* kRecipientDisplayName = "User";
// The sender name "GEN2:<name>:<address>:#<serial>" is cut to this many characters by snprintf.
constexpr size_t kSenderNameMax = 150;
// The status report body is cut to this many characters.
constexpr size_t kStatusTextMax = 511;

// Value of line `line` (from 0) of the state file; 1 when it is missing.
int lineValue(const std::string& text, int line)
{
    size_t start = 0;
    for (int i = 0; i < line; ++i) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            return 1;
        }
        start = nl + 1;
    }
    if (start >= text.size()) {
        return 1;
    }
    return std::atoi(text.c_str() + start);
}

// A slot counts as empty when its address is empty or the literal text "undefined".
bool slotUsed(const char* address) { return address[0] != '\0' && std::strcmp(address, "undefined") != 0; }

}  // namespace

StateFile stateFileRead(const char* path)
{
    // At most 63 bytes are read; on a failed or empty read both fields keep their default of 1.
    char buffer[64] = {};
    StateFile state;
    const int n = pdu_file_read(path, buffer, sizeof buffer - 1);
    if (n > 0) {
        const std::string text(buffer, static_cast<size_t>(n));
        // Any value other than 1, including text atoi cannot read, becomes 0.
        state.sendStatusReport = static_cast<uint8_t>(lineValue(text, 0) == 1);
        state.mailWorks = static_cast<uint8_t>(lineValue(text, 1) == 1);
    }
    return state;
}

void stateFileWrite(const char* path, const StateFile& state)
{
    char text[32];
    const int n =
        std::snprintf(text, sizeof text, "%u\n%u\n\n", state.sendStatusReport ? 1u : 0u, state.mailWorks ? 1u : 0u);
    pduPrivateFileWrite(path, text, static_cast<size_t>(n));
}

int mailNotificationParse(const char* text, std::string* tag, std::string* msg, std::string* error)
{
    const char* end = nullptr;
    // A null text is parsed as empty text, which fails and returns -1.
    cJSON* root = cJSON_ParseWithOpts(text ? text : "", &end, 0);
    if (!root) {
        // error may be null; tag and msg may not, as they are written on success.
        if (error) {
            *error = end ? end : "";
        }
        return -1;
    }
    const cJSON* t = cJSON_GetObjectItemCaseSensitive(root, "tag");
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(root, "msg");
    int rc = 0;
    if (cJSON_IsString(t) && cJSON_IsString(m)) {
        *tag = t->valuestring;
        *msg = m->valuestring;
        rc = 1;
    }
    // The strings were copied out before the tree that owns them is freed.
    cJSON_Delete(root);
    return rc;
}

std::string rebootCauseText(const char* device)
{
    const int fd = open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return "Unable to acquire watchdogfile";
    }
    int status = 0;
    // The result is kept rather than returned at once, so the device is released even when the
    // ioctl fails.
    const bool read = ioctl(fd, WDIOC_GETBOOTSTATUS, &status) == 0;
    // Opening the device armed the watchdog: the magic close disarms it
    // again, so the board is not reset behind our back.
    if (write(fd, "V", 1) != 1) {
        syslog(LOG_ERR, "Can't release watchdog: %s", std::strerror(errno));
    }
    close(fd);
    if (!read) {
        return "Error: Cannot read reboot status";
    }
    // Any nonzero boot status is reported as a watchdog reset.
    return std::string("Last boot is caused by : ") + (status != 0 ? "Watchdog" : "Power-On-Reset");
}

std::string mailAddressLine()
{
    LanConfig lan{};
    lanConfigLoad(&lan);
    // A static address is taken from the first interface's settings without asking the kernel.
    if (!lan.iface[0].dhcp) {
        char ip[16];
        pduCopyField(ip, lan.iface[0].ip);
        return ip;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        syslog(LOG_ERR, "Unable to open socket for ioctl");
        return "(DHCP) Unable to get ip address";
    }
    ifreq req{};
    req.ifr_addr.sa_family = AF_INET;
    std::strncpy(req.ifr_name, "eth0", IFNAMSIZ - 1);
    const int rc = ioctl(fd, SIOCGIFADDR, &req);
    // errno is saved before close, which may change it.
    const int error = errno;
    close(fd);
    if (rc != 0) {
        syslog(LOG_ERR, "Error getting up IP address. %s", std::strerror(error));
        return "(DHCP) Unable to get ip address";
    }
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&req.ifr_addr)->sin_addr, ip, sizeof ip);
    std::string line = std::string("(DHCP) ") + ip;
    return line.substr(0, 23);
}

std::string mailTimeLine()
{
    char out[128] = {};
    const char* const argv[] = {paths::kDate, "+%D %H:%M", nullptr};
    std::string line = "System time: ";
    // On failure the line is the bare prefix.
    if (pduProgramOutput(argv, out, sizeof out) != 0) {
        syslog(LOG_ERR, "Can't get system time");
        return line;
    }
    std::string text(out);
    const size_t nl = text.find('\n');
    // The newline is kept: "01/02/25 10:00\n" gives "System time: 01/02/25 10:00\n", and send's
    // own "\n" then leaves a blank line before the text.
    return line + (nl == std::string::npos ? text : text.substr(0, nl + 1));
}

Mailer::Mailer(Hooks hooks) : hooks_(std::move(hooks)) {}

void Mailer::configLoad(const char* stateFile)
{
    smtpConfigLoad(&config_);
    state_ = stateFileRead(stateFile);
    InfoConfig info{};
    infoConfigLoad(&info);
    char serial[13] = {};
    int serialNumber = 0;
    // Without a serial number the name ends in "#0"; atoi drops leading zeros, so "000001" gives
    // "#1".
    if (pduSerialNumberGet(serial, sizeof serial) != 0) {
        syslog(LOG_ERR, "Can't get serial number");
    } else {
        serialNumber = std::atoi(serial);
    }
    char name[kSenderNameMax + 1];
    std::snprintf(name, sizeof name, "GEN2:%s:%s:#%d", info.name, info.address, serialNumber);
    senderName_ = name;
}

bool Mailer::statusReport()
{
    // Reboot cause, version and MAC are read before the settle time, relays and modules after it.
    const std::string reboot = hooks_.rebootText ? hooks_.rebootText() : rebootCauseText(paths::kWatchdog);
    char version[16] = {};
    pduSwVersionGet(version, sizeof version);
    char mac[20] = {};
    pduEth0MacAddressGet(mac, sizeof mac);
    if (hooks_.wait) {
        hooks_.wait(timing::kStatusReportWaitS);
    }
    // Zeroed first: when the shared memory cannot be opened, the relay channel count reads 0.
    auto relays = std::make_unique<RelaysReport>();
    std::memset(relays.get(), 0, sizeof *relays);
    ReportShmem handle;
    if (reportShmemInit(REPORT_TYPE_RELAYS, &handle) == 0) {
        reportRelaysParse(&handle, relays.get());
        reportShmemDeinit(&handle);
    }
    auto cpdus = std::make_unique<CpdusConfig>();
    std::memset(cpdus.get(), 0, sizeof *cpdus);
    cpdusConfigLoad(cpdus.get());
    // Modules of the unit itself plus those of the first cpdu.
    const int modules = cpdus->pdu.mduNum + cpdus->cpdu[0].mduNum;
    const int channels = relays->pdu[0].loadNum;
    char text[kStatusTextMax + 1];
    std::snprintf(text, sizeof text,
                  "Reboot case: %s\r\nMAC:         %s\r\nFirmware version: %s\r\nMDU connected:    %d\r\n"
                  "Relay channels (without cpdu and mdu):   %d \r\n",
                  reboot.c_str(), mac, version, modules, channels);
    // Goes out like a notification: to each used slot, with the address and time lines in front.
    return send("Status report", text);
}

void Mailer::queueTake()
{
    char buffer[kMailMessageSize + 1] = {};
    const int rc = hooks_.take ? hooks_.take(buffer, sizeof buffer) : pduSMTPGet(buffer, sizeof buffer, 0);
    // Nonzero means nothing was taken this time.
    if (rc != 0) {
        return;
    }
    std::string tag, msg, error;
    const int parsed = mailNotificationParse(buffer, &tag, &msg, &error);
    if (parsed < 0) {
        syslog(LOG_ERR, "Invalid json format: %s", error.c_str());
    } else if (parsed > 0) {
        send(tag, msg);
    }
}

void Mailer::stepFailed(int attempt, int step, const std::string& recipient, const std::string& error)
{
    // One flag per attempt and step: the same failure repeated over many mails is logged once,
    // until that step passes again.
    bool& logged = stepLogged_[attempt][step];
    if (logged) {
        return;
    }
    logged = true;
    const char* e = error.c_str();
    switch (step) {
    case SMTP_STEP_CONNECT: syslog(LOG_ERR, "Can't connect to %s - %s", config_.server, e); break;
    case SMTP_STEP_AUTH:
        syslog(LOG_ERR, "Can't authorization on %s - %s with %s", config_.server, e,
               attempt == 0 ? "SMTP_AUTH_PLAIN" : "SMTP_AUTH_NONE");
        break;
    case SMTP_STEP_FROM: syslog(LOG_ERR, "Can't add address send from %s - %s", senderName_.c_str(), e); break;
    default:
        syslog(LOG_ERR, "Can't add address send to %s - %s", attempt == 0 ? recipient.c_str() : kRecipientDisplayName,
               e);
        break;
    }
}

void Mailer::stepsPassed(int attempt, int count)
{
    // Clears the flags of the steps that passed: count 2 clears CONNECT and AUTH, so a later
    // failure there is logged anew.
    for (int i = 0; i < count && i < SMTP_STEP_COUNT; ++i) {
        stepLogged_[attempt][i] = false;
    }
}

bool Mailer::sessionSend(int slot, const std::string& subject, const std::string& body,
                         std::chrono::steady_clock::time_point deadline)
{
    SmtpMessage m;
    m.deadline = deadline;
    m.abort = hooks_.abort;
    m.server = config_.server;
    m.port = config_.port;
    // Without "ssl" the session starts in plain text and takes STARTTLS when offered.
    m.security = config_.ssl ? SMTP_SECURITY_TLS : SMTP_SECURITY_STARTTLS;
    m.user = config_.user;
    m.password = config_.password;
    m.fromName = senderName_;
    // The login user also serves as envelope and header sender address.
    m.fromAddress = config_.user;
    m.toName = kRecipientDisplayName;
    m.toAddress = config_.address[slot];
    m.subject = subject;
    m.text = body;
    // AUTH PLAIN first; a session that could not be opened with it is tried
    // again without authentication.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The mail's time is over, or the service ends: no more tries.
        if (std::chrono::steady_clock::now() >= deadline || (hooks_.abort && hooks_.abort->load())) {
            break;
        }
        m.authenticate = attempt == 0;
        SmtpOutcome out = hooks_.send(m);
        stepsPassed(attempt, out.stepsPassed);
        // All four steps passed: the result stands as it is, with no retry even when the message
        // itself was refused.
        if (out.stepsPassed >= SMTP_STEP_COUNT) {
            return out.sent;
        }
        // stepsPassed names the failed step: 1 means AUTH failed, which is logged before the try
        // without authentication.
        stepFailed(attempt, out.stepsPassed, m.toAddress, out.error);
    }
    std::fill(m.password.begin(), m.password.end(), '\0');
    return false;
}

bool Mailer::send(const std::string& subject, const std::string& text)
{
    // One deadline shared by both recipients and both attempts, so a slow first slot leaves less
    // time for the second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timing::kMailDeadlineS);
    bool sent = false;
    for (int slot = 0; slot < 2; ++slot) {
        if (!slotUsed(config_.address[slot])) {
            continue;
        }
        // The body is built per slot, so the address and time lines are read afresh for each
        // recipient.
        std::string body = hooks_.addressLine ? hooks_.addressLine() : mailAddressLine();
        body += "\n";
        body += hooks_.timeLine ? hooks_.timeLine() : mailTimeLine();
        body += "\n";
        body += text;
        // The mail counts as sent when any one slot accepted it.
        if (sessionSend(slot, subject, body, deadline)) {
            sent = true;
        }
    }
    if (sent) {
        syslog(LOG_INFO, "Send email for %s", subject.c_str());
    } else {
        syslog(LOG_ERR, "Can't send email for %s", subject.c_str());
    }
    return sent;
}

}  // namespace maild
