// A worker's liveness judged by time, and log lines of outside parties at a
// bounded rate; both on a clock of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdu/liveness.h"
#include "pdu/ratelog.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = pdu::LivenessClock;
using Progress = pdu::ProgressWatch::Progress;

TEST(ProgressWatch, TimeNotLooksDecides)
{
    const Clock::time_point t0{};
    struct Look {
        int ms;  // since t0
        uint32_t counter;
        Progress expected;
    };
    const Look looks[] = {
        {0, 0, Progress::Still},  // the counter starts at 0, as the worker's
        {400, 1, Progress::Moved},   {19000, 1, Progress::Still},
        {20400, 1, Progress::Still},                               // exactly the limit still stands
        {20401, 1, Progress::Hung},  {20500, 2, Progress::Moved},  // moving again clears it
        {40500, 2, Progress::Still}, {40501, 2, Progress::Hung},
    };
    pdu::ProgressWatch watch(seconds(20));
    for (const Look& l : looks) EXPECT_EQ(watch.look(l.counter, t0 + milliseconds(l.ms)), l.expected) << l.ms;
}

// A watcher whose loop turns a thousand times a second (every datagram
// ends its wait) sees a worker that stands still for a second as still.
TEST(ProgressWatch, ManyLooksWithinTheLimitNeverHang)
{
    const Clock::time_point t0{};
    pdu::ProgressWatch watch(seconds(20));
    ASSERT_EQ(watch.look(7, t0), Progress::Moved);
    for (int i = 1; i <= 1000; ++i) ASSERT_EQ(watch.look(7, t0 + milliseconds(i)), Progress::Still) << i;
    watch.restart();
    EXPECT_EQ(watch.look(0, t0 + seconds(30)), Progress::Still);
    EXPECT_EQ(watch.look(0, t0 + seconds(51)), Progress::Hung);
}

class RateLog : public ::testing::Test {
protected:
    pdu::RateLimitedLog log_{3, seconds(10), [this](int priority, const std::string& line) {
                                 EXPECT_EQ(priority, 3);
                                 lines_.push_back(line);
                             }};
    std::vector<std::string> lines_;
    const pdu::RateLimitedLog::Clock::time_point t0_{};
};

TEST_F(RateLog, OneLinePerSenderAndIntervalWithItsCount)
{
    for (int i = 0; i < 1000; ++i) log_.note(4100, "from 4100", t0_ + milliseconds(i * 5));
    log_.note(4200, "from 4200", t0_ + seconds(1));
    log_.flush(t0_ + seconds(9));
    EXPECT_EQ(lines_, (std::vector<std::string>{"from 4100", "from 4200"}));
    // The interval is over: each sender's count, once.
    log_.flush(t0_ + seconds(10));
    log_.flush(t0_ + seconds(11));
    EXPECT_EQ(lines_, (std::vector<std::string>{"from 4100", "from 4200", "from 4100 (999 times in 10 s)"}));
    // Sent on: at most one line per interval, counted from the last line.
    for (int i = 0; i < 300; ++i) log_.note(4100, "from 4100", t0_ + seconds(12) + milliseconds(i * 20));
    EXPECT_EQ(lines_.size(), 3u);
    log_.note(4100, "from 4100", t0_ + seconds(20));
    EXPECT_EQ(lines_.back(), "from 4100 (301 times in 10 s)");
}

TEST_F(RateLog, AQuietSenderIsLoggedAtOnceAgain)
{
    log_.note(4100, "first", t0_);
    log_.flush(t0_ + seconds(10));  // nothing was counted: forgotten
    log_.note(4100, "again", t0_ + seconds(15));
    EXPECT_EQ(lines_, (std::vector<std::string>{"first", "again"}));
}

// A burst: the first lines of each interval go out as they come, the rest
// are counted; a sender still writes a bounded number of lines per interval.
TEST(RateLogBurst, TheFirstLinesOfAnIntervalGoOutAsTheyCome)
{
    std::vector<std::string> lines;
    const pdu::RateLimitedLog::Clock::time_point t0{};
    pdu::RateLimitedLog log(
        3, seconds(10), [&](int, const std::string& line) { lines.push_back(line); }, 3);
    for (int i = 0; i < 1000; ++i) log.note(7, "line " + std::to_string(i), t0 + milliseconds(i));
    EXPECT_EQ(lines, (std::vector<std::string>{"line 0", "line 1", "line 2"}));
    log.flush(t0 + seconds(10));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "line 999 (997 times in 10 s)");
    // The count line took the new interval's first place: two more go out.
    for (int i = 0; i < 5; ++i) log.note(7, "next " + std::to_string(i), t0 + seconds(11) + milliseconds(i));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()), (std::vector<std::string>{"next 0", "next 1"}));
    log.note(8, "another sender", t0 + seconds(12));
    EXPECT_EQ(lines.back(), "another sender");
}

TEST_F(RateLog, AFullTableLetsTheOldestSenderGoWithItsCount)
{
    for (uint32_t uid = 0; uid < 32; ++uid) {
        log_.note(uid, "from " + std::to_string(uid), t0_ + milliseconds(uid));
        log_.note(uid, "from " + std::to_string(uid), t0_ + milliseconds(uid));
    }
    ASSERT_EQ(lines_.size(), 32u);
    log_.note(99, "from 99", t0_ + seconds(1));
    ASSERT_EQ(lines_.size(), 34u);
    EXPECT_EQ(lines_[32], "from 0 (1 times in 1 s)");
    EXPECT_EQ(lines_[33], "from 99");
}

// Warnings about a shared name that a service meets at each try: once per
// change of state, however often they come, with how often they came.
class NameLog : public ::testing::Test {
protected:
    pdu::SharedNameLog log_{[this](int, const std::string& line) { lines_.push_back(line); }};
    std::vector<std::string> lines_;
    const pdu::SharedNameLog::Clock::time_point t0_{};
};

TEST_F(NameLog, OncePerChangeOfStateWithItsCount)
{
    // Two parties (the supervisor and the service) try each second for an
    // hour: the name is taken, then there is no room; another name too.
    for (int i = 0; i < 3600; ++i) {
        const auto now = t0_ + seconds(i);
        log_.warn("/relayd", 4, "taken", now);
        log_.warn("/relayd", 3, i % 2 ? "no room" : "taken", now);
        log_.warn("/webd", 4, "taken", now);
    }
    EXPECT_EQ(lines_, (std::vector<std::string>{"taken", "taken", "no room"}));
    log_.settled("/relayd", 6, "made");
    log_.settled("/webd", 6, "opened");
    EXPECT_EQ(std::vector<std::string>(lines_.begin() + 3, lines_.end()),
              (std::vector<std::string>{"made (7198 times more before, not logged)",
                                        "opened (3599 times more before, not logged)"}));
    // Settled without trouble: said only when asked always.
    log_.settled("/relayd", 6, "opened");
    log_.settled("/relayd", 6, "made", true);
    EXPECT_EQ(lines_.back(), "made");
    EXPECT_EQ(lines_.size(), 6u);
    // A new spell of trouble is said again.
    log_.warn("/relayd", 4, "taken", t0_ + seconds(3601));
    EXPECT_EQ(lines_.back(), "taken");
}

TEST_F(NameLog, AWarningBackAfterAQuietSpellGoesOutAgainWithItsCount)
{
    log_.warn("/q", 4, "taken", t0_);
    log_.warn("/q", 4, "taken", t0_ + seconds(1));
    log_.warn("/q", 4, "taken", t0_ + seconds(1) + pdu::SharedNameLog::kQuiet);
    EXPECT_EQ(lines_, (std::vector<std::string>{"taken", "taken (1 times more before, not logged)"}));
}

}  // namespace
