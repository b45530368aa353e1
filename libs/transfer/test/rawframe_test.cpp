// The raw-frame helper: the bytes it builds, how it judges answers and how
// often it tries, against a link that plays the line.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "rawframe.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const rawframe::Frame& f) { return Bytes(f.bytes, f.bytes + f.length); }

// Answers from a script, one per try; records what was sent.
struct ScriptLink : rawframe::Link {
    std::deque<Bytes> answers;
    std::vector<Bytes> sent;
    int rawExchange(const uint8_t* frame, int length, uint8_t* answer, int capacity) override
    {
        sent.emplace_back(frame, frame + length);
        if (answers.empty()) return 0;
        Bytes a = answers.front();
        answers.pop_front();
        int n = (int)a.size() < capacity ? (int)a.size() : capacity;
        std::copy(a.begin(), a.begin() + n, answer);
        return n;
    }
};

TEST(RawFrame, BuildersGiveTheFramesOnTheLine)
{
    // The usual read example of the Modbus documents, CRC low byte first.
    EXPECT_EQ(bytesOf(rawframe::readRegisters(1, rawframe::kReadHolding, 0x0000, 10)),
              (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    // Relay 6 of the module at 1 switched off, as relayd has always sent it.
    Bytes off = bytesOf(rawframe::writeSingle(1, 0x0505, 0));
    ASSERT_EQ(off.size(), 8u);
    EXPECT_EQ(Bytes(off.begin(), off.begin() + 6), (Bytes{0x01, 0x06, 0x05, 0x05, 0x00, 0x00}));
    const uint16_t key[2] = {0x3A5C, 0x71E9};
    Bytes k = bytesOf(rawframe::writeMultiple(16, 0x3000, key, 2));
    EXPECT_EQ(Bytes(k.begin(), k.end() - 2), (Bytes{16, 0x10, 0x30, 0x00, 0x00, 0x02, 0x04, 0x3A, 0x5C, 0x71, 0xE9}));
    EXPECT_EQ(bytesOf(rawframe::reportServerId(5)).size(), 4u);
    // Every frame ends with its own CRC: the judge takes it as an answer.
    for (const Bytes& b : {off, k, bytesOf(rawframe::reportServerId(5))})
        EXPECT_TRUE(rawframe::answerGood(b.data(), (int)b.size()));
    // Counts a frame cannot carry build nothing.
    uint16_t many[200] = {};
    EXPECT_EQ(rawframe::writeMultiple(1, 0, many, 124).length, 0);
    EXPECT_EQ(rawframe::writeMultiple(1, 0, many, 0).length, 0);
}

TEST(RawFrame, AnswersAreJudgedAndTriesCounted)
{
    rawframe::Frame f = rawframe::writeSingle(7, 0x0010, 3);
    Bytes echo = bytesOf(f);
    Bytes badCrc = echo;
    badCrc[3] ^= 1;
    // An exception answer whose CRC checks out (built as a frame of function 0x86).
    Bytes exception = bytesOf(rawframe::readRegisters(7, rawframe::Function(0x86), 0x0200, 0));
    struct Case {
        std::deque<Bytes> answers;
        int tries;
        bool good;
        size_t sent;
    };
    const Case cases[] = {
        {{Bytes{7, 6, 0}, badCrc, echo}, 5, true, 3},  // too short, damaged, then good
        {{}, 2, false, 2},                             // silence: every try used
        {{echo}, 1, true, 1},
        {{exception, exception, echo}, 2, false, 2},
    };
    for (const Case& c : cases) {
        ScriptLink link;
        link.answers = c.answers;
        EXPECT_EQ(rawframe::send(link, f, c.tries), c.good);
        EXPECT_EQ(link.sent.size(), c.sent);
    }
    EXPECT_FALSE(rawframe::answerGood(exception.data(), (int)exception.size()));
    EXPECT_FALSE(rawframe::answerGood(echo.data(), 3));
    EXPECT_TRUE(rawframe::answerGood(echo.data(), (int)echo.size()));
    // Read form: the first answer of any kind, unjudged; send-once tries once.
    ScriptLink link;
    link.answers = {Bytes{}, Bytes{0xFF, 0x00}};
    uint8_t answer[16];
    EXPECT_EQ(rawframe::exchange(link, rawframe::reportServerId(3), answer, sizeof answer, 2), 2);
    EXPECT_EQ(answer[0], 0xFF);
    link.sent.clear();
    rawframe::sendOnce(link, rawframe::writeSingle(0, 0x281C, 0));
    EXPECT_EQ(link.sent.size(), 1u);
}

}  // namespace
