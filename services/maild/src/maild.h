// maild: notification mails from "/mq-smtp-input" over SMTP to the two
// recipients of the SMTP settings, and the status report after every boot
// and every change of those settings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "pdu/smtp.h"

namespace maild {

// ---------------------------------------------------------------- SMTP layer

// The four steps of opening a session, in the order the server sees them.
enum SmtpStep : int {
    SMTP_STEP_CONNECT = 0,
    SMTP_STEP_AUTH = 1,
    SMTP_STEP_FROM = 2,
    SMTP_STEP_TO = 3,
    SMTP_STEP_COUNT = 4,
};

enum SmtpSecurity : int {
    SMTP_SECURITY_STARTTLS = 0,  // plain text, TLS as soon as the server offers it
    SMTP_SECURITY_TLS = 1,       // TLS from the first byte
};

struct SmtpMessage {
    std::string server;
    uint16_t port = 0;
    SmtpSecurity security = SMTP_SECURITY_STARTTLS;
    bool authenticate = false;  // AUTH PLAIN with user and password
    std::string user, password;
    std::string fromName, fromAddress;
    std::string toName, toAddress;
    std::string subject;
    std::string text;
    std::string messageId;  // "<unique@host>"; none when empty
    // The session ends by then at the latest (none: its own limits only),
    // and at once when *abort is set (a stop, a settings change).
    std::chrono::steady_clock::time_point deadline{};
    const std::atomic<bool>* abort = nullptr;
};

// One session: the steps that succeeded before the first failure, and
// whether the mail itself was accepted after all four.
struct SmtpOutcome {
    int stepsPassed = 0;  // 0..4
    bool sent = false;
    std::string error;  // the client library's text of the failure
};

// One whole session over libcurl.
SmtpOutcome smtpCurlSend(const SmtpMessage& message);
// The message as it goes after DATA: headers, blank line, body, CRLF lines.
std::string smtpMessageText(const SmtpMessage& message, int64_t unixTime);
// A Message-ID (RFC 5322, 3.6.4) unique to this mail, on the host's name
// (letters, digits, '-' and '.' of it; "pdu" when none is left).
std::string smtpMessageId(const char* hostName, int64_t unixTime);

// ------------------------------------------------------------- the service

struct StateFile {
    uint8_t sendStatusReport = 1;
    uint8_t mailWorks = 1;
};
StateFile stateFileRead(const char* path);
// "0\n%u\n\n" after a start, "1\n1\n\n" after a settings change.
void stateFileWrite(const char* path, const StateFile& state);

// A queued notification: 1 with tag and msg, 0 when one of them is missing
// (dropped silently), -1 when the text is not JSON (*error: the parser's
// position text).
int mailNotificationParse(const char* text, std::string* tag, std::string* msg, std::string* error);

struct Hooks {
    std::function<SmtpOutcome(const SmtpMessage&)> send = smtpCurlSend;
    std::function<void(int seconds)> wait;               // the status report's settle time
    std::function<int(char* buffer, size_t size)> take;  // one notification, 0 taken
    std::function<std::string()> addressLine;            // first line of every mail body
    std::function<std::string()> timeLine;               // "System time: ..." line
    std::function<std::string()> rebootText;
    const std::atomic<bool>* abort = nullptr;  // set: the sessions end at once
};

class Mailer {
public:
    explicit Mailer(Hooks hooks);

    // Settings, state file, display names and port text; always succeeds.
    void configLoad(const char* stateFile);
    bool statusReport();
    void queueTake();
    bool send(const std::string& subject, const std::string& text);

    SmtpConfig& config() { return config_; }
    StateFile& state() { return state_; }
    const std::string& senderName() const { return senderName_; }

private:
    bool sessionSend(int slot, const std::string& subject, const std::string& body,
                     std::chrono::steady_clock::time_point deadline);
    void stepFailed(int attempt, int step, const std::string& recipient, const std::string& error);
    void stepsPassed(int attempt, int count);

    Hooks hooks_;
    SmtpConfig config_{};
    StateFile state_;
    std::string senderName_;
    bool stepLogged_[2][SMTP_STEP_COUNT] = {};
};

// Boot cause from the watchdog device, released again after the read.
std::string rebootCauseText(const char* device);
// The IPv4 line of the body: "(DHCP) <eth0 address>" or the static address.
std::string mailAddressLine();
// "System time: " and the first line of date +"%D %H:%M".
std::string mailTimeLine();

}  // namespace maild
