// The rig's frame link: frames on fake byte callbacks, and the command's
// retry on a pseudo-terminal at the rig line's path.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "pty_link.h"
#include "selfcheck/clock.h"
#include "selfcheck/selfcheck.h"

namespace {

std::deque<int16_t> rx;   // bytes the fake line delivers (-1: failure)
std::vector<uint8_t> tx;  // bytes written
selfcheck::FakeClock* fake = nullptr;

int16_t fakeRead()
{
    if (rx.empty()) {
        fake->waited(200);  // silence: a read time-out passes
        return 0;
    }
    int16_t b = rx.front();
    rx.pop_front();
    return b;
}

int16_t fakeWrite(uint8_t b)
{
    tx.push_back(b);
    return b;
}

class RigFrames : public testing::Test {
protected:
    void SetUp() override
    {
        rx.clear();
        tx.clear();
        fake = &clock_;
    }
    selfcheck::FakeClock clock_;
    selfcheck::ScopedClock use_{clock_};
};

TEST_F(RigFrames, SendsFrameAndJudgesAnswer)
{
    const uint8_t data[4] = {0x02, 0x01, 0x00, 0x01};
    struct Case {
        std::deque<int16_t> answer;
        int16_t result;
    } cases[] = {{{0x0F}, 0x0F}, {{0xF0}, -4}, {{}, 0}, {{-1}, -1}, {{0x33}, 0x33}};
    for (auto& c : cases) {
        rx = c.answer;
        tx.clear();
        EXPECT_EQ(dataOut(data, 1, fakeRead, fakeWrite), c.result);
        EXPECT_EQ(tx, (std::vector<uint8_t>{0xAA, 0x55, 0x5A, 0x01, 0x02, 0x01, 0x00, 0x01, 0x04}));
    }
    const uint8_t wrap[4] = {0xFF, 0x02, 0x00, 0x00};
    EXPECT_EQ(imitatorChecksum(wrap, 4), 0x01);
}

TEST_F(RigFrames, ReceivesFrame)
{
    struct Case {
        const char* what;
        std::deque<int16_t> bytes;
        int16_t result;
        std::vector<uint8_t> answer;
    } cases[] = {
        {"plain", {0xAA, 0x55, 0x5A, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x0D}, 0x0F, {0x0F}},
        {"stray AA restarts", {0x13, 0xAA, 0xAA, 0x55, 0x5A, 0x00, 0x00, 0x05, 0x00, 0x00, 0x05}, 0x0F, {0x0F}},
        {"broken preamble", {0xAA, 0x13, 0x5A, 0x55, 0x5A, 0x00, 0x00, 0x05, 0x00, 0x00, 0x05}, -3, {}},
        {"bad checksum", {0xAA, 0x55, 0x5A, 0x00, 0x00, 0x05, 0x00, 0x00, 0x06}, -4, {0xF0}},
        {"other command", {0xAA, 0x55, 0x5A, 0x01, 0x00, 0x05, 0x00, 0x00, 0x05}, -2, {}},
        {"cut", {0xAA, 0x55, 0x5A, 0x00, 0x00, -1}, -1, {}},
        {"silence", {}, -3, {}},
    };
    for (auto& c : cases) {
        rx = c.bytes;
        tx.clear();
        uint8_t data[4] = {};
        int64_t start = clock_.monotonicMs();
        EXPECT_EQ(dataIn(data, 0, 2, fakeRead, fakeWrite), c.result) << c.what;
        EXPECT_EQ(tx, c.answer) << c.what;
        if (c.result == 0x0F) {
            EXPECT_EQ(data[1], c.bytes[c.bytes.size() - 4]) << c.what;
        }
        // Silence ends the hunt after the given seconds on the library's clock.
        if (c.result == -3) {
            EXPECT_LE(clock_.monotonicMs() - start, 2200) << c.what;
        }
    }
}

// A rig on /dev/ttyS1 that ignores the first `deaf` frames and accepts the rest.
TEST(RigCommand, RetriesThenReconnects)
{
    if (!boardtest::inSandbox()) GTEST_SKIP() << "needs the sandbox's /dev";
    boardtest::PtyEnd rig;
    rig.linkAt("/dev/ttyS1");
    SerialBusEntry* line = serialGetHandler(1);
    ASSERT_EQ(initSerialForImitator(line, 1), 0);
    ASSERT_EQ(line->baud, 9600u);
    ASSERT_EQ(line->timeout, 2u);
    ASSERT_EQ(serialConnect(line), 0);
    for (int deaf : {0, 3, 6}) {
        int frames = 0;
        std::thread peer([&] {
            for (;;) {
                // By length, as the rig reads it: a loaded machine may hand a
                // frame over in pieces with pauses between them.
                std::string frame = rig.readBytes(9, pdusim::testkit::boundMs(2000));
                if (frame.empty()) return;
                ++frames;
                EXPECT_EQ(frame, boardtest::bytes({0xAA, 0x55, 0x5A, 0x01, 0x02, 0x09, 0x00, 0x01, 0x0C}));
                if (frames > deaf) {
                    rig.write(std::string(1, char(0x0F)));
                    return;
                }
            }
        });
        uint8_t answer = imitatorSet(0, 0x09, 0x00, 0x01);
        peer.join();
        EXPECT_EQ(answer, deaf < 6 ? 0x0F : 0x00) << deaf;
        EXPECT_EQ(frames, deaf < 6 ? deaf + 1 : 6) << deaf;
    }
    serialDisconnect(line);
    serialDeInit(line);
}

}  // namespace
