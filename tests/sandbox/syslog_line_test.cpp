// The collector's line format, from raw datagrams as loggers send them.
#include "syslog_line.h"

#include <gtest/gtest.h>

namespace {

TEST(SyslogLine, DatagramsBecomeFacilityPriorityAndRest)
{
    const struct {
        const char* datagram;
        const char* line;
    } cases[] = {
        // glibc, daemon.info, ident without and with pid
        {"<30>Jan  5 10:01:02 RELAYS: Started", "daemon.info RELAYS: Started"},
        {"<140>Dec 31 23:59:59 ACS[812]: Door 1 opened", "local1.warning ACS[812]: Door 1 opened"},
        {"<131>Feb 10 01:02:03 UPDATE: (F) Update failed\n", "local0.err UPDATE: (F) Update failed"},
        {"<0>Mar  1 00:00:00 kernel: panic", "kern.emerg kernel: panic"},
        {"<191>Mar  1 00:00:00 X: last", "local7.debug X: last"},
        {"<13>Mar  1 00:00:00 user: a\nb\r\n", "user.notice user: a b"},
        {"<85>Mar  1 00:00:00 sshd[1]: ok", "authpriv.notice sshd[1]: ok"},
        // ISO time stamp (some loggers), no time stamp at all
        {"<29>2024-05-06T07:08:09.123456+00:00 ntpd[3]: sync", "daemon.notice ntpd[3]: sync"},
        {"<27>pductl: no stamp", "daemon.err pductl: no stamp"},
        // no valid priority: kept whole as user.notice
        {"plain text", "user.notice plain text"},
        {"<192>Mar  1 00:00:00 X: y", "user.notice <192>Mar  1 00:00:00 X: y"},
        {"<3a>x", "user.notice <3a>x"},
        {"<30>", "daemon.info "},
        {"", "user.notice "},
    };
    for (const auto& c : cases) EXPECT_EQ(sandbox::syslogFileLine(c.datagram), c.line) << c.datagram;
}

TEST(SyslogLine, EmbeddedNulDoesNotCutTheLine)
{
    const std::string d("<30>Jan  5 10:01:02 A: x\0y", 26);
    EXPECT_EQ(sandbox::syslogFileLine(d), "daemon.info A: x y");
}

}  // namespace
