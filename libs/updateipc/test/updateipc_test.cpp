// libupdateipc: escaping, and the lines made from the daemon's progress and
// notification records, fed through a socket pair as the daemon sends them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "network_ipc.h"
#include "progress_ipc.h"
#include "updateipc.h"

namespace {

TEST(Snescape, EscapesAndCuts)
{
    const char* src = "a\"b\\c";
    char dst[16];
    EXPECT_EQ(snescape(dst, 16, src), 7);
    EXPECT_STREQ(dst, "a\\\"b\\\\c");
    char small[3] = {'x', 'y', 'z'};
    EXPECT_EQ(snescape(small, 3, src), 7);
    EXPECT_STREQ(small, "a");
    char two[2] = {'x', 'y'};
    EXPECT_EQ(snescape(two, 2, src), 0);
    EXPECT_EQ(two[0], 'x');
    EXPECT_EQ(two[1], 'y');
    // Cut in the middle of an escape: no lone backslash at the end.
    char four[4];
    EXPECT_EQ(snescape(four, 4, "ab\"c"), 5);
    EXPECT_STREQ(four, "ab");
    char five[5];
    snescape(five, 5, "ab\"c");
    EXPECT_STREQ(five, "ab\\\"");
}

class Lines : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        fwUpdateReset();
    }
    void TearDown() override
    {
        close(fds_[1]);
        if (fds_[0] >= 0) close(fds_[0]);
    }
    std::string progress(unsigned status, unsigned source, unsigned steps, unsigned step, unsigned percent,
                         const char* image, const char* info = "")
    {
        progress_msg m{};
        m.magic = 0;
        m.status = (RECOVERY_STATUS)status;
        m.source = (sourcetype)source;
        m.nsteps = steps;
        m.cur_step = step;
        m.cur_percent = percent;
        std::snprintf(m.cur_image, sizeof m.cur_image, "%s", image);
        m.infolen = (unsigned)std::strlen(info);
        std::snprintf(m.info, sizeof m.info, "%s", info);
        EXPECT_EQ(write(fds_[1], &m, sizeof m), (ssize_t)sizeof m);
        char line[512];
        int n = getProgressMessage(&fds_[0], line);
        if (n < 0) return "-1";
        EXPECT_EQ(n, (int)std::strlen(line));
        return line;
    }
    int fds_[2] = {-1, -1};
};

std::string step(int number, int s, const char* name, int percent)
{
    char b[256];
    std::snprintf(b, sizeof b,
                  "{\"type\":\"step\",\"number\":\"%d\",\"step\":\"%d\",\"name\":\"%s\",\"percent\":\"%d\"}\r\n",
                  number, s, name, percent);
    return b;
}

TEST_F(Lines, ProgressRulesInTheirOrder)
{
    char line[512];
    EXPECT_EQ(fwUpdateProgressMessageGetLastStatus(line), 0);
    EXPECT_EQ(fwUpdateProgressMessageGetLastProgress(line), 0);
    EXPECT_EQ(progress(2, 1, 2, 0, 0, "first.img"), "{\"type\":\"status\",\"status\":\"RUN\"}\r\n");
    // The same status again goes on to the source rule, then the step rule.
    EXPECT_EQ(progress(2, 1, 2, 0, 0, "first.img"), "{\"type\":\"source\",\"source\":\"WEBSERVER\"}\r\n");
    // Step 0: no name even with an image in the message; nothing new: -1.
    EXPECT_EQ(progress(2, 1, 2, 0, 5, "first.img"), step(2, 0, "", 5));
    EXPECT_EQ(progress(8, 1, 2, 0, 5, "first.img"), "-1");
    EXPECT_EQ(progress(8, 1, 2, 1, 40, "first.img"), step(2, 1, "first.img", 40));
    // An info text is reported under the key "source", escaped, and changes nothing else.
    EXPECT_EQ(progress(8, 1, 2, 1, 40, "first.img", "say \"hi\""),
              "{\"type\":\"info\",\"source\":\"say \\\"hi\\\"\"}\r\n");
    EXPECT_EQ(progress(8, 1, 2, 2, 10, "second.img"), step(2, 2, "second.img", 10));
    // The last-progress line names the image of the step it reports.
    EXPECT_EQ(fwUpdateProgressMessageGetLastProgress(line), (int)step(2, 2, "second.img", 10).size());
    EXPECT_EQ(std::string(line), step(2, 2, "second.img", 10));
    // Every failure gives a status line, also the second in a row.
    EXPECT_EQ(progress(4, 1, 2, 2, 10, "second.img"), "{\"type\":\"status\",\"status\":\"FAILURE\"}\r\n");
    EXPECT_EQ(progress(4, 1, 2, 2, 10, "second.img"), "{\"type\":\"status\",\"status\":\"FAILURE\"}\r\n");
    int n = fwUpdateProgressMessageGetLastStatus(line);
    EXPECT_EQ(n, (int)std::strlen(line));
    EXPECT_STREQ(line, "{\"type\":\"status\",\"status\":\"FAILURE\"}\r\n");
    EXPECT_EQ(progress(9, 7, 2, 2, 10, ""), "{\"type\":\"status\",\"status\":\"UNKNOWN\"}\r\n");
    EXPECT_EQ(progress(9, 7, 2, 2, 10, ""), "{\"type\":\"source\",\"source\":\"UNKNOWN\"}\r\n");
    // After a reset a progress-only message from a new source gives the source line first.
    fwUpdateReset();
    EXPECT_EQ(fwUpdateProgressMessageGetLastStatus(line), 0);
    EXPECT_EQ(progress(8, 4, 1, 0, 0, "x.img"), "{\"type\":\"source\",\"source\":\"LOCAL\"}\r\n");
    EXPECT_EQ(progress(8, 4, 1, 0, 3, "x.img"), step(1, 0, "", 3));
    EXPECT_EQ(fwUpdateProgressMessageGetLastProgress(line), (int)step(1, 0, "", 3).size());
    EXPECT_EQ(std::string(line), step(1, 0, "", 3));
}

// The replay of the last lines is the caller's to send on: nothing of it
// goes to the caller's standard output.
TEST_F(Lines, ReplayWritesNothingToStandardOutput)
{
    char line[512];
    EXPECT_EQ(progress(2, 1, 2, 0, 0, "first.img"), "{\"type\":\"status\",\"status\":\"RUN\"}\r\n");
    EXPECT_EQ(progress(8, 1, 2, 0, 0, "first.img"), "{\"type\":\"source\",\"source\":\"WEBSERVER\"}\r\n");
    EXPECT_EQ(progress(8, 1, 2, 1, 40, "first.img"), step(2, 1, "first.img", 40));
    testing::internal::CaptureStdout();
    const int status = fwUpdateProgressMessageGetLastStatus(line);
    const int last = fwUpdateProgressMessageGetLastProgress(line);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_GT(status, 0);
    EXPECT_GT(last, 0);
}

TEST_F(Lines, ShortRecordsAndBadDescriptorsGiveNothing)
{
    char line[4160];
    EXPECT_EQ(getProgressMessage(nullptr, line), -1);
    int bad = -1;
    EXPECT_EQ(getProgressMessage(&bad, line), -1);
    EXPECT_EQ(getNotifierMessage(&bad, line), -1);
    char half[100] = {};
    ASSERT_EQ(write(fds_[1], half, sizeof half), (ssize_t)sizeof half);
    close(fds_[1]);
    fds_[1] = dup(fds_[0]);  // keep TearDown's close harmless
    EXPECT_EQ(getProgressMessage(&fds_[0], line), -1);
}

TEST_F(Lines, NotificationsByLevel)
{
    struct Case {
        int level;
        const char* text;
        const char* line;
    };
    const Case cases[] = {
        {1, "bad \"image\"", "{\"type\":\"message\",\"level\":\"3\",\"text\":\"bad \\\"image\\\"\"}\r\n"},
        {2, "w", "{\"type\":\"message\",\"level\":\"4\",\"text\":\"w\"}\r\n"},
        {3, "i", "{\"type\":\"message\",\"level\":\"6\",\"text\":\"i\"}\r\n"},
        {4, "t", "{\"type\":\"message\",\"level\":\"7\",\"text\":\"t\"}\r\n"},
        {3, "", nullptr},  // an empty text gives no line
    };
    EXPECT_EQ(getNotifierBufferRequirements(), 4160);
    EXPECT_EQ(getProgressBufferRequirements(), 512);
    for (const Case& c : cases) {
        ipc_message m{};
        m.magic = IPC_MAGIC;
        m.data.notify.level = c.level;
        std::snprintf(m.data.notify.msg, sizeof m.data.notify.msg, "%s", c.text);
        ASSERT_EQ(write(fds_[1], &m, sizeof m), (ssize_t)sizeof m);
        char line[4160];
        int n = getNotifierMessage(&fds_[0], line);
        if (c.line == nullptr) {
            EXPECT_EQ(n, -1);
        } else {
            EXPECT_EQ(n, (int)std::strlen(c.line));
            EXPECT_STREQ(line, c.line);
        }
    }
}

TEST(Uploader, BadArgumentsWriteNothing)
{
    EXPECT_EQ(writeUploaderIpc(-1, "x", 1), -1);
    EXPECT_EQ(writeUploaderIpc(0, nullptr, 1), -1);
    EXPECT_EQ(writeUploaderIpc(0, "x", 0), -1);
    closeIpc(-1);
}

}  // namespace
