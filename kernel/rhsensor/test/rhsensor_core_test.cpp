// The driver's decoder, median filter and output format, as the module runs
// them, on edge tables of made-up readings.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "rhsensor_core.h"
#include "rhsensor_frames.h"

namespace {

// One reading: an edge table and how many of its edges count.
struct Reading {
    rhsensor_edge edges[RHSENSOR_MAX_EDGES];
    u32 count;
};

Reading frame(const u8 b[5])
{
    Reading r{};
    // Readings start at 1 s; rhsensor_frame_edges always fills all 86 edges.
    r.count = rhsensor_frame_edges(b, 1000000000LL, r.edges);
    return r;
}

Reading frameOf(s32 rh, s32 t)
{
    u8 b[5];
    rhsensor_frame_bytes(rh, t, b);
    return frame(b);
}

// Formats one object with the module's own format and arguments.
std::string printed(int pin, const rhsensor_print& p)
{
    char text[160];
    std::snprintf(text, sizeof text, RHSENSOR_ENTRY_FMT, RHSENSOR_ENTRY_ARGS(pin, p));
    return text;
}

TEST(RhsensorDecode, Frames)
{
    // rc is what rhsensor_reading_end returns; rh and t are the raw values it leaves in stats.
    struct Case {
        const char* what;
        u8 bytes[5];
        u32 count;  // edges recorded (0: the whole reading)
        int timedOut;
        int rc;
        s32 rh, t;
    } cases[] = {
        {"a good frame", {0x01, 0xC8, 0x00, 0xE1, 0xAA}, 0, 0, 0, 456, 225},
        {"100.1 % refused", {0x03, 0xE9, 0x00, 0xE1, 0xCD}, 0, 0, -1, 1001, 225},
        {"100.0 % taken", {0x03, 0xE8, 0x00, 0xE1, 0xCC}, 0, 0, 0, 1000, 225},
        {"-0.5 degrees", {0x01, 0xC8, 0x80, 0x05, 0x4E}, 0, 0, 0, 456, -5},
        {"bad checksum", {0x01, 0xC8, 0x00, 0xE1, 0xAB}, 0, 0, -1, 0, 0},
        {"85 edges after a time-out", {0x01, 0xC8, 0x00, 0xE1, 0xAA}, 85, 1, 0, 456, 225},
        {"84 edges after a time-out", {0x01, 0xC8, 0x00, 0xE1, 0xAA}, 84, 1, -1, 0, 0},
    };
    // Worked cases: 0x03+0xE9+0x00+0xE1 = 0x1CD passes the checksum with 1001 tenths, which is
    // over 1000, so every position fails yet stats.rh keeps 1001. Eighty-four edges after a
    // time-out are refused before decoding, so rh and t stay 0.
    for (const Case& k : cases) {
        Reading r = frame(k.bytes);
        ASSERT_EQ(r.count, (u32)RHSENSOR_MAX_EDGES);
        if (k.count) r.count = k.count;
        // Fresh stats for each case, so exactly one of smn and fmn becomes 1.
        rhsensor_stats stats{};
        rhsensor_print p{};
        EXPECT_EQ(rhsensor_reading_end(&stats, r.edges, r.count, k.timedOut, 0, 1700000000, &p), k.rc) << k.what;
        EXPECT_EQ(stats.rh, k.rh) << k.what;  // kept even when the humidity is refused
        EXPECT_EQ(stats.t, k.t) << k.what;
        EXPECT_EQ(stats.smn + stats.fmn, 1u) << k.what;
    }
}

TEST(RhsensorDecode, ShiftedBitTimesAndStrayEdges)
{
    // A late interrupt stretches a bit's low time past 70 us: no position passes.
    Reading r = frameOf(456, 225);
    // The edges move together from bit 1's rising edge on, so only bit 1's low time grows, to 50 +
    // 25 = 75 us. Every other start position fails its response timing.
    for (u32 i = 7; i < r.count; ++i) r.edges[i].time += 25000;
    s32 rh = 0, t = 0;
    EXPECT_EQ(rhsensor_decode(r.edges, r.count, &rh, &t), -1);
    // An interrupted wait fails the reading whatever was recorded.
    Reading good = frameOf(456, 225);
    rhsensor_stats stats{};
    rhsensor_print p{};
    EXPECT_EQ(rhsensor_reading_end(&stats, good.edges, good.count, 0, 1, 1700000000, &p), -1);
    EXPECT_STREQ(p.err, "no data");
    EXPECT_EQ(stats.fmn, 1u);
}

TEST(RhsensorFilter, OneOutlierDoesNotPass)
{
    rhsensor_stats stats{};
    // Trace: the first reading seeds five 456s. 460 gives 456,456,456,456,460 and 900 gives
    // 456,456,456,460,900, median 456 both times. 458 then replaces a seed, giving
    // 456,456,458,460,900, median 458.
    const s32 readings[] = {456, 460, 900, 458};
    const char* want[] = {"45.6", "45.6", "45.6", "45.8"};
    for (int i = 0; i < 4; ++i) {
        Reading r = frameOf(readings[i], 225);
        rhsensor_print p{};
        ASSERT_EQ(rhsensor_reading_end(&stats, r.edges, r.count, 0, 0, 1700000000 + i, &p), 0);
        char rh[16];
        std::snprintf(rh, sizeof rh, "%i.%i", (int)(p.rh / 10), (int)(p.rh % 10));
        EXPECT_STREQ(rh, want[i]) << i;
    }
    EXPECT_EQ(stats.smn, 4u);
}

// A sensor away long enough to be counted lost comes back with its own
// reading, not the median of the ones from before; a few failed readings in
// between keep the filter.
TEST(RhsensorFilter, ASensorBackFromALossStartsItsFilterAgain)
{
    struct Case {
        u32 failed;
        const char* first;  // the humidity printed by the first good reading after them
    } cases[] = {{RHSENSOR_LOST_AFTER - 1, "40.0"}, {RHSENSOR_LOST_AFTER, "60.0"}};
    // Five readings of 400 fill the filter. After 29 failures, 600 joins four 400s and the median
    // stays 400; after 30, the filter starts again at 600.
    for (const Case& k : cases) {
        rhsensor_stats stats{};
        rhsensor_print p{};
        for (int i = 0; i < 5; ++i) {
            Reading r = frameOf(400, 225);
            ASSERT_EQ(rhsensor_reading_end(&stats, r.edges, r.count, 0, 0, 1700000000 + i, &p), 0);
        }
        // A good table passed as interrupted, so each of these readings fails whatever it holds.
        Reading none = frameOf(400, 225);
        for (u32 i = 0; i < k.failed; ++i)
            ASSERT_EQ(rhsensor_reading_end(&stats, none.edges, none.count, 0, 1, 1700000010 + i, &p), -1);
        Reading back = frameOf(600, 225);
        ASSERT_EQ(rhsensor_reading_end(&stats, back.edges, back.count, 0, 0, 1700000100, &p), 0);
        char rh[16];
        std::snprintf(rh, sizeof rh, "%i.%i", (int)(p.rh / 10), (int)(p.rh % 10));
        EXPECT_STREQ(rh, k.first) << k.failed << " failed readings";
    }
}

TEST(RhsensorFilter, MedianOfTheLastFive)
{
    rhsensor_filter f;
    filter_init(&f, 10);
    // Slots are replaced in turn: after 50, 40, 30 and 20 the window is 50,40,30,20,10, median 30.
    // Three 5s and then 60 keep 5, and 80 replacing the first 5 gives 5,5,60,70,80, median 60.
    const s32 in[] = {50, 40, 30, 20, 20, 5, 5, 5, 60, 70, 80};
    const s32 want[] = {10, 10, 30, 30, 30, 20, 20, 5, 5, 5, 60};
    for (size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(filter_insert(&f, in[i]), want[i]) << i;
}

TEST(RhsensorFormat, Objects)
{
    rhsensor_stats stats{};
    // The sign is printed apart from the digits because -5 / 10 is 0, which %i alone would print
    // without a minus.
    Reading r = frameOf(456, -5);
    rhsensor_print p{};
    ASSERT_EQ(rhsensor_reading_end(&stats, r.edges, r.count, 0, 0, 1700000000, &p), 0);
    EXPECT_EQ(printed(192, p),
              "{\"pinIn\":192,\"rh\":45.6,\"t\":-0.5,\"err\":\"ok\",\"ts\":1700000000,\"smn\":1,\"fmn\":0}");
    Reading warm = frameOf(456, 225);
    ASSERT_EQ(rhsensor_reading_end(&stats, warm.edges, warm.count, 0, 0, 1700000005, &p), 0);
    EXPECT_EQ(printed(193, p),
              "{\"pinIn\":193,\"rh\":45.6,\"t\":-0.5,\"err\":\"ok\",\"ts\":1700000005,\"smn\":2,\"fmn\":0}")
        << "the median of four -0.5 and one 22.5 is still -0.5";
    // A positive value reads as a blank and the digits.
    rhsensor_stats fresh{};
    // The fresh stats seed their filter with 225, so t prints as 22.5.
    ASSERT_EQ(rhsensor_reading_end(&fresh, warm.edges, warm.count, 0, 0, 1700000000, &p), 0);
    EXPECT_EQ(printed(5, p),
              "{\"pinIn\":5,\"rh\":45.6,\"t\": 22.5,\"err\":\"ok\",\"ts\":1700000000,\"smn\":1,\"fmn\":0}");
    // Ten edges after a time-out fail before decoding, so rh and t print as zeros while ts keeps
    // the last good reading's 1700000005.
    ASSERT_EQ(rhsensor_reading_end(&stats, warm.edges, 10, 1, 0, 1700000010, &p), -1);
    EXPECT_EQ(printed(193, p),
              "{\"pinIn\":193,\"rh\":0.0,\"t\": 0.0,\"err\":\"no data\",\"ts\":1700000005,\"smn\":2,\"fmn\":1}");
}

}  // namespace
