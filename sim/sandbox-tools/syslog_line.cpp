/*
 * Turns one datagram into a log-file line. It first reads and strips an optional <PRI> head of up
 * to three digits, at most 191. It then drops a BSD or ISO time stamp and trailing line breaks and
 * NULs, and prefixes the rest with the facility and priority names. The stamp checks test only
 * shape, not values.
 */
#include "syslog_line.h"

#include <array>
#include <cctype>

namespace sandbox {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "Mmm dd hh:mm:ss " as glibc writes it (day padded with a space).
bool isBsdStamp(std::string_view s)
{
    // s[15] is read, so all 16 bytes, trailing space included, must exist.
    if (s.size() < 16) return false;
    for (int i = 0; i < 3; ++i)
        if (!std::isalpha(static_cast<unsigned char>(s[i]))) return false;
    if (s[3] != ' ' || (s[4] != ' ' && !isDigit(s[4])) || !isDigit(s[5]) || s[6] != ' ') return false;
    const std::string_view t = s.substr(7, 8);
    return isDigit(t[0]) && isDigit(t[1]) && t[2] == ':' && isDigit(t[3]) && isDigit(t[4]) && t[5] == ':' &&
        isDigit(t[6]) && isDigit(t[7]) && s[15] == ' ';
}

// "YYYY-MM-DDThh:mm:ss[.frac][zone] " as some loggers write it; returns its length with the space.
size_t isoStampLength(std::string_view s)
{
    // Only a few positions are checked; the stamp runs to the first space anywhere, and a line
    // with no space keeps it.
    if (s.size() < 20 || !isDigit(s[0]) || !isDigit(s[3]) || s[4] != '-' || s[7] != '-' || s[10] != 'T') return 0;
    const size_t space = s.find(' ');
    return space == std::string_view::npos ? 0 : space + 1;
}

}  // namespace

std::string_view facilityName(int facility)
{
    static constexpr std::array<std::string_view, 24> names = {
        "kern",   "user",   "mail",     "daemon", "auth",   "syslog", "lpr",    "news",
        "uucp",   "cron",   "authpriv", "ftp",    "ntp",    "audit",  "alert",  "clock",
        "local0", "local1", "local2",   "local3", "local4", "local5", "local6", "local7"};
    // With <PRI> capped at 191, pri >> 3 is at most 23; other values give "unknown".
    return facility >= 0 && facility < static_cast<int>(names.size()) ? names[facility] : "unknown";
}

std::string_view priorityName(int priority)
{
    static constexpr std::array<std::string_view, 8> names = {"emerg",   "alert",  "crit", "err",
                                                              "warning", "notice", "info", "debug"};
    // Masking to the low three bits maps any int to a name.
    return names[priority & 7];
}

std::string syslogFileLine(std::string_view d)
{
    // 13: facility 1 (user) shifted left three, plus priority 5 (notice).
    int pri = (1 << 3) | 5;  // user.notice
    if (d.size() >= 3 && d[0] == '<') {
        size_t i = 1;
        int value = 0;
        while (i < d.size() && i <= 4 && isDigit(d[i])) value = value * 10 + (d[i++] - '0');
        // "<30>x" gives value 30, i 3 and d[3] '>', so pri is daemon.info and four bytes go; a
        // malformed head stays in the text.
        if (i > 1 && i <= 4 && i < d.size() && d[i] == '>' && value <= 191) {
            pri = value;
            d.remove_prefix(i + 1);
        }
    }
    if (isBsdStamp(d))
        d.remove_prefix(16);
    else if (const size_t n = isoStampLength(d))
        d.remove_prefix(n);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r' || d.back() == '\0')) d.remove_suffix(1);

    std::string line;
    line.reserve(d.size() + 20);
    line += facilityName(pri >> 3);
    line += '.';
    line += priorityName(pri & 7);
    line += ' ';
    // Inner breaks become spaces so the datagram stays one line.
    for (char c : d) line += (c == '\n' || c == '\r' || c == '\0') ? ' ' : c;
    return line;
}

}  // namespace sandbox
