// One SMTP session over libcurl: connection (implicit TLS, or STARTTLS
// whenever the server offers it), AUTH PLAIN or none, sender, recipient and
// the message, in one transfer. Which step failed is read from the last
// command curl sent.
//
// Without "ssl" the session still takes STARTTLS when the server offers it:
// AUTH PLAIN (RFC 4616) carries the password as it stands, and that RFC
// keeps it to protected channels. A server without STARTTLS gets plain text.
#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "maild.h"
#include "timing.h"

namespace maild {

namespace {

struct Transfer {
    std::string text;
    size_t offset = 0;
    int lastCommand = -1;  // SmtpStep of the last command sent, SMTP_STEP_COUNT for DATA and after
};

// Progress of a transfer: a nonzero answer aborts it.
int abortCheck(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool>*>(abort)->load() ? 1 : 0;
}

size_t readBody(char* buffer, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t room = size * count;
    const size_t left = t->text.size() - t->offset;
    const size_t n = left < room ? left : room;
    std::memcpy(buffer, t->text.data() + t->offset, n);
    t->offset += n;
    return n;
}

bool startsWith(const char* data, size_t size, const char* word)
{
    const size_t n = std::strlen(word);
    if (size < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if ((data[i] & ~0x20) != (word[i] & ~0x20)) {
            return false;
        }
    }
    return true;
}

// Sees only the commands we send (never their arguments, which hold the
// credentials of AUTH).
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    if (type != CURLINFO_HEADER_OUT) {
        return 0;
    }
    auto* t = static_cast<Transfer*>(user);
    if (startsWith(data, size, "EHLO") || startsWith(data, size, "HELO") || startsWith(data, size, "STARTTLS")) {
        t->lastCommand = SMTP_STEP_CONNECT;
    } else if (startsWith(data, size, "AUTH")) {
        t->lastCommand = SMTP_STEP_AUTH;
    } else if (startsWith(data, size, "MAIL")) {
        t->lastCommand = SMTP_STEP_FROM;
    } else if (startsWith(data, size, "RCPT")) {
        t->lastCommand = SMTP_STEP_TO;
    } else if (startsWith(data, size, "DATA")) {
        t->lastCommand = SMTP_STEP_COUNT;
    } else if (t->lastCommand == SMTP_STEP_AUTH) {
        // The continuation of an exchange of AUTH.
    }
    return 0;
}

// Header text without line breaks: nothing from a subject or a name may
// start a header of its own.
std::string headerSafe(const std::string& text)
{
    std::string out;
    for (char c : text) {
        out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    }
    return out;
}

bool isAscii(const std::string& text)
{
    for (unsigned char c : text) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

std::string base64(const std::string& in)
{
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (uint8_t)in[i] << 16 | (uint8_t)in[i + 1] << 8 | (uint8_t)in[i + 2];
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += table[v >> 6 & 63];
        out += table[v & 63];
    }
    if (i + 1 == in.size()) {
        const uint32_t v = (uint8_t)in[i] << 16;
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const uint32_t v = (uint8_t)in[i] << 16 | (uint8_t)in[i + 1] << 8;
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += table[v >> 6 & 63];
        out += '=';
    }
    return out;
}

// An RFC 2047 word for text that is not plain ASCII.
std::string headerWord(const std::string& text)
{
    const std::string safe = headerSafe(text);
    return isAscii(safe) ? safe : "=?UTF-8?B?" + base64(safe) + "?=";
}

std::string mailbox(const std::string& name, const std::string& address)
{
    std::string quoted;
    for (char c : headerSafe(name)) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    const std::string display = isAscii(quoted) ? "\"" + quoted + "\"" : headerWord(name);
    return display + " <" + headerSafe(address) + ">";
}

// Line ends as CRLF, whatever the text used.
std::string crlf(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            out += '\r';
        }
        out += text[i];
    }
    return out;
}

std::string wrap76(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i += 76) {
        out += text.substr(i, 76) + "\r\n";
    }
    return out;
}

std::string urlOf(const SmtpMessage& m)
{
    const bool literal6 = m.server.find(':') != std::string::npos;
    std::string host = literal6 ? "[" + m.server + "]" : m.server;
    return std::string(m.security == SMTP_SECURITY_TLS ? "smtps://" : "smtp://") + host + ":" + std::to_string(m.port) +
        "/pdu";
}

}  // namespace

std::string smtpMessageText(const SmtpMessage& m, int64_t unixTime)
{
    char date[64] = {};
    const time_t t = static_cast<time_t>(unixTime);
    tm local{};
    localtime_r(&t, &local);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &local);
    std::string head;
    head += std::string("Date: ") + date + "\r\n";
    if (!m.messageId.empty()) head += "Message-ID: " + m.messageId + "\r\n";
    head += "From: " + mailbox(m.fromName, m.fromAddress) + "\r\n";
    head += "To: " + mailbox(m.toName, m.toAddress) + "\r\n";
    head += "Subject: " + headerWord(m.subject) + "\r\n";
    head += "MIME-Version: 1.0\r\n";
    head += "Content-Type: text/plain; charset=UTF-8\r\n";
    // Text goes out in its canonical form (RFC 2045): CRLF line ends, the last
    // line ended too, whatever the transfer encoding.
    std::string body = crlf(m.text);
    if (body.size() < 2 || body.compare(body.size() - 2, 2, "\r\n") != 0) body += "\r\n";
    bool plain = isAscii(body);
    for (size_t start = 0; plain && start < body.size();) {
        const size_t end = body.find("\r\n", start);
        const size_t len = (end == std::string::npos ? body.size() : end) - start;
        plain = len <= 998;
        start = end == std::string::npos ? body.size() : end + 2;
    }
    if (plain) {
        head += "Content-Transfer-Encoding: 7bit\r\n\r\n";
        return head + body;
    }
    head += "Content-Transfer-Encoding: base64\r\n\r\n";
    return head + wrap76(base64(body));
}

std::string smtpMessageId(const char* hostName, int64_t unixTime)
{
    std::string host;
    for (const char* p = hostName ? hostName : ""; *p; ++p) {
        const char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')
            host += c;
    }
    while (!host.empty() && host.front() == '.') host.erase(0, 1);
    while (!host.empty() && host.back() == '.') host.pop_back();
    for (size_t dots; (dots = host.find("..")) != std::string::npos;) host.erase(dots, 1);
    if (host.empty()) host = "pdu";
    // Time, process, a per-process count and a random word: unique even for
    // two mails within a second, from two processes.
    static std::atomic<unsigned> count{0};
    static const unsigned salt = std::random_device{}();
    char local[80];
    std::snprintf(local, sizeof local, "%lld.%d.%u.%08x", static_cast<long long>(unixTime), static_cast<int>(getpid()),
                  count++, salt);
    return std::string("<") + local + "@" + host + ">";
}

SmtpOutcome smtpCurlSend(const SmtpMessage& message)
{
    SmtpMessage m = message;
    const int64_t now = std::time(nullptr);
    if (m.messageId.empty()) {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        m.messageId = smtpMessageId(host, now);
    }
    SmtpOutcome out;
    CURL* curl = curl_easy_init();
    if (!curl) {
        out.error = "Out of memory";
        return out;
    }
    Transfer t;
    t.text = smtpMessageText(m, now);
    char errors[CURL_ERROR_SIZE] = {};
    const std::string url = urlOf(m);
    const std::string from = "<" + headerSafe(m.fromAddress) + ">";
    const std::string to = "<" + headerSafe(m.toAddress) + ">";
    curl_slist* rcpt = curl_slist_append(nullptr, to.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timing::kSmtpConnectTimeoutS);
    long timeoutMs = timing::kSmtpSessionTimeoutS * 1000;
    if (m.deadline != std::chrono::steady_clock::time_point{}) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m.deadline - std::chrono::steady_clock::now());
        timeoutMs = std::max<long>(1, std::min<long>(timeoutMs, (long)left.count()));
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    if (m.abort) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortCheck);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, m.abort);
    }
    curl_easy_setopt(curl, CURLOPT_USE_SSL, m.security == SMTP_SECURITY_TLS ? CURLUSESSL_ALL : CURLUSESSL_TRY);
    // No CA is configured for the mail server (its settings name an address,
    // often with a certificate of its own): the certificate is not checked.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    if (m.authenticate) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, m.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, m.password.c_str());
        curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    }
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &t);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    if (rc == CURLE_OK) {
        out.stepsPassed = SMTP_STEP_COUNT;
        out.sent = true;
        return out;
    }
    out.error = errors[0] ? errors : curl_easy_strerror(rc);
    if (rc == CURLE_LOGIN_DENIED) {
        out.stepsPassed = SMTP_STEP_AUTH;
    } else if (t.lastCommand < 0) {
        out.stepsPassed = SMTP_STEP_CONNECT;
    } else {
        out.stepsPassed = t.lastCommand;
    }
    return out;
}

}  // namespace maild
