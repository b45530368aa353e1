// usbcamd's parts without a camera: RTP packets, session descriptions, the
// RTSP readers, the JPEG encoder, the latest-frame store and the file-name rule.

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "rtp.h"
#include "pdusim/testkit.h"
#include "rtsp_parse.h"
#include "sandbox_log.h"
#include "usbcam.h"

namespace {

using namespace usbcam;
using Bytes = std::vector<uint8_t>;

// Appends the value big-endian, high byte first; the casts keep only the low 16 bits, so 640
// becomes 0x02, 0x80.
void put16(Bytes& b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// The fields are filled by position in the test tables, so their order is part of how every case
// reads; a new field goes at the end or every brace list shifts. The defaults give a 640x480
// baseline picture with three components, two 8-bit quantization tables and 3000 scan bytes.
struct JpegSpec {
    int tables = 2;  // quantization tables 0 and 1, or only 0
    // Sampling byte of the first component only; the other two are fixed at 0x11, so 0x22 is what
    // the cases call 4:2:0 and 0x21 what they call 4:2:2.
    uint8_t lumaSampling = 0x22;
    unsigned restart = 0;  // 0: no DRI segment
    // Bytes after the SOS header; makeJpeg fills them with values 0 to 250, so no 0xFF and no
    // marker ever appears inside the scan.
    size_t scan = 3000;
    // Clearing sos or eoi gives a frame the packetiser refuses outright, as FramesThatAreNotSent
    // checks.
    bool sos = true;
    bool eoi = true;
    unsigned width = 640, height = 480;
    bool progressive = false;
    int huffman = 0;  // 0 none, 1 the standard tables, 2 tables of its own
    int components = 3;
    // Switches each DQT to 16-bit entries, which the packetiser refuses.
    bool dqt16 = false;
};

// The standard luminance DC table (JPEG Annex K.3.3.1).
const Bytes kStdLumaDc = {0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// A JPEG picture as far as the packetiser looks at it.
Bytes makeJpeg(const JpegSpec& s)
{
    // Every picture starts with SOI.
    Bytes b = {0xFF, 0xD8};
    // DQT length 67 is 2 length bytes, 1 precision/id byte and 64 entries; with dqt16 it is 2 + 1
    // + 128 = 131. Entries are t * 100 + i, so table 1 starts at 100 and table 0 at 0, which lets
    // RtpJpeg.EdgeCases tell the two tables apart inside a packet.
    for (int t = 0; t < s.tables; ++t) {
        b.insert(b.end(), {0xFF, 0xDB});
        put16(b, s.dqt16 ? 131 : 67);
        // A high nibble of 1 marks 16-bit entries.
        b.push_back(static_cast<uint8_t>(t | (s.dqt16 ? 0x10 : 0)));
        for (int i = 0; i < (s.dqt16 ? 128 : 64); ++i) b.push_back(static_cast<uint8_t>(t * 100 + i));
    }
    if (s.huffman) {
        Bytes table = kStdLumaDc;
        // Index 0 is the class/id byte, so this swaps the counts of 2-bit and 3-bit codes (1 and
        // 5): the same twelve values with different lengths, a table that is no longer the
        // standard one.
        if (s.huffman == 2) std::swap(table[2], table[3]);  // other code lengths
        b.insert(b.end(), {0xFF, 0xC4});
        // The segment length counts its own two bytes as well as the table.
        put16(b, static_cast<unsigned>(table.size() + 2));
        b.insert(b.end(), table.begin(), table.end());
    }
    // 0xC0 is a baseline frame header, 0xC2 a progressive one.
    b.insert(b.end(), {0xFF, static_cast<uint8_t>(s.progressive ? 0xC2 : 0xC0)});
    // 8 header bytes plus 3 per component: 17 for colour, 11 for the one-component grey case.
    put16(b, static_cast<unsigned>(8 + 3 * s.components));
    b.push_back(8);
    put16(b, s.height);
    put16(b, s.width);
    b.push_back(static_cast<uint8_t>(s.components));
    // Id, sampling and table byte for each component; taking the first 3 * components bytes leaves
    // only the luma entry for grey.
    const Bytes comps = {1, s.lumaSampling, 0, 2, 0x11, 1, 3, 0x11, 1};
    b.insert(b.end(), comps.begin(), comps.begin() + 3 * s.components);
    // A DRI segment appears only for a non-zero interval, and that interval is what the
    // restart-marker header must echo.
    if (s.restart) {
        b.insert(b.end(), {0xFF, 0xDD});
        put16(b, 4);
        put16(b, s.restart);
    }
    if (s.sos) {
        b.insert(b.end(), {0xFF, 0xDA});
        // Length 12 is 2 + 1 count byte + 3 x 2 component bytes + 3 spectral/approximation bytes;
        // it names three components even when the frame header has one.
        put16(b, 12);
        b.insert(b.end(), {3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0});
    }
    for (size_t i = 0; i < s.scan; ++i) b.push_back(static_cast<uint8_t>(i % 251));
    if (s.eoi) b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

std::vector<Bytes> jpegPackets(const Bytes& frame, uint16_t* seq, bool* ok = nullptr)
{
    std::vector<Bytes> out;
    const bool r = usbCamRtpJpegPackets(frame.data(), frame.size(), 1, 1, 0x11223344, seq, 0xAABBCCDD,
                                        [&](const uint8_t* p, size_t n) {
                                            out.emplace_back(p, p + n);
                                            return true;
                                        });
    if (ok) *ok = r;
    return out;
}

// Reads the 24-bit fragment offset that follows the 12-byte RTP header and the type-specific byte;
// 1400 arrives as 0x00 0x05 0x78.
unsigned offsetOf(const Bytes& p) { return static_cast<unsigned>(p[13] << 16 | p[14] << 8 | p[15]); }

// Only "video" followed by one to three digits passes: four digits, signs, suffixes, leading
// space, path pieces and null are all refused.
TEST(Discovery, OnlyVideoNodeNamesAreBound)
{
    for (const char* good : {"video0", "video9", "video12", "video255"})
        EXPECT_TRUE(usbCamKernelNameValid(good)) << good;
    for (const char* bad : {"", "video", "video-1", "video0x", "video1234", "../tmp/video0", "../../../../tmp/video0",
                            "video0/../../tmp", "sda1", "xvideo0", " video0"})
        EXPECT_FALSE(usbCamKernelNameValid(bad)) << bad;
    EXPECT_FALSE(usbCamKernelNameValid(nullptr));
}

TEST(RtpJpeg, EdgeCases)
{
    // For each case: the packet count, the JPEG type byte, whether a restart header follows, and
    // the fragment offset each packet must carry. With 3000 scan bytes the cases expect 1400-byte
    // fragments at 0, 1400 and 2800; the restart cases add 64 to the plain type (65 and 64).
    struct Case {
        const char* what;
        JpegSpec spec;
        size_t packets;
        uint8_t type;
        bool restartHeader;
        std::vector<unsigned> offsets;
    } cases[] = {
        {"4:2:0, no restart, 3000 bytes", {}, 3, 1, false, {0, 1400, 2800}},
        {"4:2:2", {2, 0x21}, 3, 0, false, {0, 1400, 2800}},
        {"standard Huffman tables", {2, 0x22, 0, 3000, true, true, 640, 480, false, 1}, 3, 1, false, {0, 1400, 2800}},
        {"4:2:0 with restart", {2, 0x22, 16}, 3, 65, true, {0, 1400, 2800}},
        {"4:2:2 with restart", {2, 0x21, 8}, 3, 64, true, {0, 1400, 2800}},
        {"one table", {1}, 3, 1, false, {0, 1400, 2800}},
        {"small", {2, 0x22, 0, 10}, 1, 1, false, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes frame = makeJpeg(c.spec);
        // Starting at 65534 makes a three-packet frame use 65534, 65535 and 0, so wrapping is part
        // of every case with more than two packets.
        uint16_t seq = 65534;
        const auto packets = jpegPackets(frame, &seq);
        ASSERT_EQ(packets.size(), c.packets);
        EXPECT_EQ(seq, static_cast<uint16_t>(65534 + c.packets)) << "one sequence number per packet, wrapping";
        size_t scanBytes = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            const Bytes& p = packets[i];
            const bool last = i + 1 == packets.size();
            // 0x80 is RTP version 2 with no padding, extension or CSRC.
            EXPECT_EQ(p[0], 0x80);
            // Payload type 26 (0x1A), plus the marker bit 0x80 on the frame's last packet only,
            // giving 0x9A.
            EXPECT_EQ(p[1], last ? 0x9A : 0x1A);
            EXPECT_EQ(p[2] << 8 | p[3], static_cast<uint16_t>(65534 + i));
            EXPECT_EQ(std::vector<uint8_t>(p.begin() + 4, p.begin() + 12),
                      (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44}));
            EXPECT_EQ(p[12], 0);
            EXPECT_EQ(offsetOf(p), c.offsets[i]);
            EXPECT_EQ(p[16], c.type);
            // Q 255 means the quantization tables travel in-band, in the first packet's table
            // header.
            EXPECT_EQ(p[17], 255);
            // Width and height are sent in units of 8 pixels.
            EXPECT_EQ(p[18], 80) << "640 / 8";
            EXPECT_EQ(p[19], 60) << "480 / 8";
            size_t head = 20;
            // Restart header: the DRI interval, then 0xFF 0xFF, the first and last bits set with
            // the count all ones, so each packet claims the whole frame.
            if (c.restartHeader) {
                EXPECT_EQ(p[20] << 8 | p[21], static_cast<int>(c.spec.restart));
                EXPECT_EQ(p[22], 0xFF);
                EXPECT_EQ(p[23], 0xFF);
                head += 4;
            }
            // Only the packet at offset 0 carries the table header: zero byte, precision 0, length
            // 128 (two 64-entry tables). With one DQT, the second slot repeats table 0 and so
            // starts with 0 instead of 100.
            if (i == 0) {
                EXPECT_EQ(p[head], 0);
                EXPECT_EQ(p[head + 1], 0);
                EXPECT_EQ(p[head + 2] << 8 | p[head + 3], 128);
                EXPECT_EQ(p[head + 4], c.spec.tables == 2 ? 0 : 0) << "table 0 first";
                EXPECT_EQ(p[head + 4 + 64], c.spec.tables == 2 ? 100 : 0) << "table 1, or table 0 again";
                head += 4 + 128;
            }
            // Every packet stays within kRtpPacketMax and every payload within kJpegChunkMax.
            EXPECT_LE(p.size(), kRtpPacketMax);
            EXPECT_LE(p.size() - head, kJpegChunkMax);
            scanBytes += p.size() - head;
        }
        // The payloads together hold exactly the scan bytes, so none of the JPEG's own headers are
        // copied into the stream.
        EXPECT_EQ(scanBytes, c.spec.scan);
    }
}

TEST(RtpJpeg, FramesThatAreNotSent)
{
    // The first spec lacks SOS, the second EOI; each must give no packets, a false result and an
    // untouched sequence number.
    for (JpegSpec s : {JpegSpec{2, 0x22, 0, 100, false, true}, JpegSpec{2, 0x22, 0, 100, true, false}}) {
        uint16_t seq = 0;
        bool ok = true;
        EXPECT_TRUE(jpegPackets(makeJpeg(s), &seq, &ok).empty());
        EXPECT_FALSE(ok);
        EXPECT_EQ(seq, 0);
    }
    // Without tables: Q 0 and no table header.
    uint16_t seq = 0;
    // With zero DQT segments the packet carries Q 0 and no table header, so it is only the 20
    // header bytes plus the 50 scan bytes.
    const auto packets = jpegPackets(makeJpeg({0, 0x22, 0, 50}), &seq);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0][17], 0);
    EXPECT_EQ(packets[0].size(), 20u + 50u);
}

// What RFC 2435 cannot carry is not sent at all (its receivers would show
// garbage), and the reason is told.
TEST(RtpJpeg, FramesRtpJpegCannotCarry)
{
    // reason is a substring of the text the packetiser reports through its last argument. "too
    // wide" uses 4096, past the 255 x 8 = 2040 pixels a width byte in 8-pixel units can hold.
    struct Case {
        const char* what;
        JpegSpec spec;
        const char* reason;
    } cases[] = {
        {"4:4:4", {2, 0x11}, "sampling other than 4:2:2 or 4:2:0"},
        {"4:1:1", {2, 0x41}, "sampling other than 4:2:2 or 4:2:0"},
        {"Huffman tables of its own", {2, 0x22, 0, 100, true, true, 640, 480, false, 2}, "Huffman tables"},
        {"progressive", {2, 0x22, 0, 100, true, true, 640, 480, true}, "progressive"},
        {"grey", {2, 0x22, 0, 100, true, true, 640, 480, false, 0, 1}, "three colour components"},
        {"16-bit tables", {2, 0x22, 0, 100, true, true, 640, 480, false, 0, 3, true}, "16-bit"},
        {"too wide", {2, 0x22, 0, 100, true, true, 4096, 480}, "2040"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes frame = makeJpeg(c.spec);
        uint16_t seq = 7;
        const char* unfit = nullptr;
        size_t sent = 0;
        // The trailing &unfit receives the reason; on refusal the sink is never called and seq
        // stays 7.
        EXPECT_FALSE(usbCamRtpJpegPackets(
            frame.data(), frame.size(), 1, 1, 1, &seq, 0,
            [&](const uint8_t*, size_t) {
                ++sent;
                return true;
            },
            &unfit));
        EXPECT_EQ(sent, 0u);
        EXPECT_EQ(seq, 7);
        ASSERT_NE(unfit, nullptr);
        EXPECT_NE(std::string(unfit).find(c.reason), std::string::npos) << unfit;
    }
}

// Header byte, then filler bytes from 1 to 200, so no zero bytes and no false start code appear
// inside a unit.
Bytes nal(uint8_t header, size_t size)
{
    Bytes b = {header};
    for (size_t i = 1; i < size; ++i) b.push_back(static_cast<uint8_t>(i % 200 + 1));
    return b;
}

TEST(RtpH264, SingleUnitsAndFragments)
{
    // A unit up to 1399 bytes goes whole after the 12-byte header. Larger ones become FU-A packets
    // with two bytes of FU indicator and header and up to 1398 unit bytes each; the unit's own
    // header byte is not copied, so 1400 bytes split as 1398 + 1, and 4000 bytes (3999 after the
    // header) as 1398 + 1398 + 1203.
    struct Case {
        size_t size;
        std::vector<size_t> pieces;  // payload bytes after the FU header; empty: one packet
    } cases[] = {{10, {}}, {1399, {}}, {1400, {1398, 1}}, {1399 + 1398, {1398, 1398}}, {4000, {1398, 1398, 1203}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // A 4-byte start code before the first unit and a 3-byte one before the second, so both
        // forms must be found.
        Bytes buffer = {0, 0, 0, 1};
        const Bytes unit = nal(0x65, c.size);
        buffer.insert(buffer.end(), unit.begin(), unit.end());
        buffer.insert(buffer.end(), {0, 0, 1});
        const Bytes second = nal(0x41, 5);
        buffer.insert(buffer.end(), second.begin(), second.end());
        std::vector<Bytes> packets;
        uint16_t seq = 7;
        usbCamRtpH264Packets(buffer.data(), buffer.size(), 1, &seq, 9, [&](const uint8_t* p, size_t n) {
            packets.emplace_back(p, p + n);
            return true;
        });
        // One packet per fragment (or one for a whole unit), plus one for the five-byte second
        // unit.
        const size_t expected = (c.pieces.empty() ? 1 : c.pieces.size()) + 1;
        ASSERT_EQ(packets.size(), expected);
        EXPECT_EQ(seq, 7 + expected);
        if (c.pieces.empty()) {
            // 0xE0 is payload type 96 with the marker bit; the whole unit carries it even though
            // another unit follows in the buffer.
            EXPECT_EQ(packets[0][1], 0xE0);
            EXPECT_EQ(Bytes(packets[0].begin() + 12, packets[0].end()), unit);
        } else {
            Bytes joined = {0x65};
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                const Bytes& p = packets[i];
                const bool first = i == 0, last = i + 1 == c.pieces.size();
                EXPECT_EQ(p[1], last ? 0xE0 : 0x60);
                // The FU indicator keeps the 0x60 NRI bits of header 0x65 with type 28; the FU
                // header sets 0x80 on the first fragment, 0x40 on the last and keeps type 5.
                EXPECT_EQ(p[12], 0x60 | 28) << "NRI of the unit, type FU-A";
                EXPECT_EQ(p[13], (first ? 0x80 : 0) | (last ? 0x40 : 0) | 5);
                EXPECT_EQ(p.size() - 14, c.pieces[i]);
                joined.insert(joined.end(), p.begin() + 14, p.end());
            }
            // Putting the header byte back in front of the fragment payloads must rebuild the unit
            // byte for byte.
            EXPECT_EQ(joined, unit);
        }
        EXPECT_EQ(Bytes(packets.back().begin() + 12, packets.back().end()), second);
    }
    // A buffer holding only a start code yields no packets and leaves seq at 0.
    std::vector<Bytes> none;
    uint16_t seq = 0;
    const uint8_t tiny[] = {0, 0, 1};
    usbCamRtpH264Packets(tiny, sizeof tiny, 1, &seq, 0, [&](const uint8_t*, size_t) { return true; });
    EXPECT_EQ(seq, 0);
}

// An access unit of the given NAL unit types, each behind a start code.
Bytes accessUnit(std::initializer_list<uint8_t> types)
{
    Bytes b;
    for (uint8_t type : types) {
        b.insert(b.end(), {0, 0, 0, 1});
        const Bytes unit = nal(static_cast<uint8_t>(0x60 | type), 8);
        b.insert(b.end(), unit.begin(), unit.end());
    }
    return b;
}

// The NAL unit types of a stored access unit, in order.
std::vector<int> nalTypes(const uint8_t* unit, size_t length)
{
    std::vector<int> types;
    usbCamH264ForEachNal(unit, length, [&](const uint8_t* n, size_t) { types.push_back(n[0] & 0x1F); });
    return types;
}

// The walk shares one H264ParameterSets, so each step sees the sets stored by the earlier ones. A
// type-5 picture before any SPS and PPS is not reported as key; after the first key picture with
// sets, later key pictures get the stored SPS and PPS put after the delimiter 9, or at the very
// front without one. A picture bringing its own PPS gets only the SPS. Sets that come after a
// slice do not make the picture key.
TEST(RtpH264, TheStoreKeepsParameterSetsForKeyPicturesWithout)
{
    // A camera that sends its parameter sets once, before its first key
    // picture; later key pictures get them in front, after the delimiter.
    struct Step {
        const char* what;
        Bytes unit;
        bool key;
        std::vector<int> stored;
    } walk[] = {
        {"a P picture before any parameter set", accessUnit({9, 6, 1}), false, {9, 6, 1}},
        {"a key picture before any", accessUnit({9, 5}), false, {9, 5}},
        {"the first key picture, with its sets", accessUnit({9, 7, 8, 6, 5}), true, {9, 7, 8, 6, 5}},
        {"a P picture", accessUnit({9, 6, 1}), false, {9, 6, 1}},
        {"a later key picture", accessUnit({9, 6, 5}), true, {9, 7, 8, 6, 5}},
        {"one without a delimiter", accessUnit({5}), true, {7, 8, 5}},
        {"one with its own PPS", accessUnit({9, 8, 5}), true, {9, 7, 8, 5}},
        {"an I picture behind fresh sets", accessUnit({9, 7, 8, 1}), true, {9, 7, 8, 1}},
        {"sets after the slice count for nothing", accessUnit({9, 1, 7, 8}), false, {9, 1, 7, 8}},
    };
    H264ParameterSets sets;
    for (const Step& step : walk) {
        SCOPED_TRACE(step.what);
        // 256 bytes is room enough for every step's unit plus inserted sets.
        std::vector<uint8_t> out(256);
        bool key = true;
        // The return value is the stored length and 0 means nothing was stored; key is preset to
        // true so a false from the call is seen.
        const size_t n = usbCamH264Store(step.unit.data(), step.unit.size(), &sets, out.data(), out.size(), &key);
        ASSERT_GT(n, 0u);
        EXPECT_EQ(key, step.key);
        EXPECT_EQ(nalTypes(out.data(), n), step.stored);
    }
    // The stored sets are the camera's bytes, whole.
    const Bytes sps = {0x67, 0x42, 0xC0, 0x1F, 0xDA};
    const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
    Bytes unit = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1};
    unit.insert(unit.end(), sps.begin(), sps.end());
    unit.insert(unit.end(), {0, 0, 1});
    unit.insert(unit.end(), pps.begin(), pps.end());
    unit.insert(unit.end(), {0, 0, 1, 0x65, 0x88, 0x84});
    std::vector<uint8_t> out(64);
    bool key = false;
    // A unit that brings its own sets is stored unchanged, and the sets kept are its exact SPS and
    // PPS bytes.
    ASSERT_EQ(usbCamH264Store(unit.data(), unit.size(), &sets, out.data(), out.size(), &key), unit.size());
    EXPECT_EQ(Bytes(sets.sps, sets.sps + sets.spsLength), sps);
    EXPECT_EQ(Bytes(sets.pps, sets.pps + sets.ppsLength), pps);
    const Bytes bare = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x88, 0x84};
    // The inserted sets each get a 4-byte start code, while the original unit had a 3-byte one
    // before its PPS, so the result is unit.size() + 1 bytes.
    ASSERT_EQ(usbCamH264Store(bare.data(), bare.size(), &sets, out.data(), out.size(), &key), unit.size() + 1);
    EXPECT_TRUE(key);
    Bytes expected = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1};
    expected.insert(expected.end(), sps.begin(), sps.end());
    expected.insert(expected.end(), {0, 0, 0, 1});
    expected.insert(expected.end(), pps.begin(), pps.end());
    expected.insert(expected.end(), {0, 0, 1, 0x65, 0x88, 0x84});
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(expected.size())), expected);
    // Without room for the sets the picture is stored as it came, not as a key picture.
    out.assign(bare.size(), 0);
    ASSERT_EQ(usbCamH264Store(bare.data(), bare.size(), &sets, out.data(), out.size(), &key), bare.size());
    EXPECT_FALSE(key);
    EXPECT_EQ(Bytes(out.begin(), out.end()), bare);
    // A unit longer than the output buffer stores nothing and returns 0.
    EXPECT_EQ(usbCamH264Store(unit.data(), unit.size(), &sets, out.data(), out.size(), &key), 0u) << "too long";
}

// sent is the number of the last access unit passed on; 0 here stands for nothing sent yet.
TEST(RtpH264, FramesAfterAGapWaitForAKeyPicture)
{
    struct Step {
        uint32_t seq;
        bool key;
        bool sent;
    } walk[] = {
        {3, false, false},                     // a new reader starts at a key picture
        {4, true, true},   {5, false, true},   // in order
        {6, false, true},  {8, false, false},  // 7 was missed
        {9, false, false},                     // and still breaks this one
        {11, true, true},  {12, false, true},  // resumes
        {2, false, false},                     // a restarted store's numbers
    };
    // Step by step: 3 is refused because a new reader must start at a key picture; key 4 and then
    // 5 and 6 follow in order; 8 after the missing 7 is refused, and so is 9 because the last one
    // sent is still 6; key 11 resumes and 12 follows; 2, below the last one sent, is refused
    // without a key picture.
    uint32_t sent = 0;
    for (const Step& step : walk) {
        SCOPED_TRACE(step.seq);
        const bool may = usbCamH264MaySend(sent, step.seq, step.key);
        EXPECT_EQ(may, step.sent);
        // Only units actually sent move the mark forward, so a refused unit keeps the gap open.
        if (may) {
            sent = step.seq;
        }
    }
}

TEST(Sdp, JpegAndH264Descriptions)
{
    // The JPEG description uses static payload type 26 and names the mount as its control.
    EXPECT_EQ(usbCamSdpJpeg("cam1"),
              "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=USB-CAM\r\nt=0 0\r\nm=video 0 RTP/AVP 26\r\n"
              "a=rtpmap:26 JPEG/90000\r\na=control:cam1\r\n");
    // An SPS, a PPS and a key slice, each behind a start code, so storing it fills sets.
    const Bytes frame = {0, 0,    0,    1,    0x67, 0x42, 0xC0, 0x1F, 0xDA, 0,    0,   0,
                         1, 0x68, 0xCE, 0x3C, 0x80, 0,    0,    1,    0x65, 0x88, 0x84};
    H264ParameterSets sets;
    std::vector<uint8_t> out(frame.size());
    bool key = false;
    ASSERT_EQ(usbCamH264Store(frame.data(), frame.size(), &sets, out.data(), out.size(), &key), frame.size());
    // profile-level-id is the SPS's three bytes after its header (42 C0 1F), and
    // sprop-parameter-sets lists the stored SPS then PPS in base64.
    const std::string sdp = usbCamSdpH264("cam2", sets);
    EXPECT_NE(sdp.find("profile-level-id=42C01F;sprop-parameter-sets=Z0LAH9o=,aM48gA==\r\na=control:cam2\r\n"),
              std::string::npos)
        << sdp;
    // With no stored sets the description still carries a fixed profile and an empty sprop list.
    const std::string none = usbCamSdpH264("cam3", H264ParameterSets{});
    EXPECT_NE(none.find("profile-level-id=42E01E;sprop-parameter-sets=,\r\n"), std::string::npos) << none;
}

TEST(RtspParse, RequestLinesAndHeaders)
{
    // A missing CSeq reads as 1, and the header name matches in any case. The mount is the last
    // path segment, empty after a trailing slash or when there is no URL, and empty text gives an
    // empty method.
    struct Case {
        const char* text;
        int cseq;
        const char* method;
        const char* mount;
    } cases[] = {
        {"OPTIONS rtsp://h:8554/cam1 RTSP/1.0\r\nCSeq: 7\r\n\r\n", 7, "OPTIONS", "cam1"},
        {"OPTIONS rtsp://h/cam2 RTSP/1.0\r\ncseq: 9\r\n\r\n", 9, "OPTIONS", "cam2"},
        {"OPTIONS rtsp://h/cam2 RTSP/1.0\r\n\r\n", 1, "OPTIONS", "cam2"},
        {"DESCRIBE cam3 RTSP/1.0\r\n\r\n", 1, "DESCRIBE", "cam3"},
        {"SETUP rtsp://h/cam1/ RTSP/1.0\r\n\r\n", 1, "SETUP", ""},
        {"GET_PARAMETER\r\n", 1, "GET_PARAMETER", ""},
        {"", 1, "", ""},
    };
    for (const Case& c : cases) {
        const RtspRequestLine r = rtspParseRequest(c.text);
        EXPECT_EQ(r.cseq, c.cseq) << c.text;
        EXPECT_EQ(r.method, c.method) << c.text;
        EXPECT_EQ(r.mount, c.mount) << c.text;
    }
    // The cases map cam1 to 0 and cam3 to 2, accept a leading zero in cam01, and refuse cam0,
    // cam4, non-digits, a bare "cam" and an empty name with -1.
    for (auto [mount, port] : std::vector<std::pair<const char*, int>>{
             {"cam1", 0}, {"cam3", 2}, {"cam0", -1}, {"cam4", -1}, {"camx", -1}, {"cam", -1}, {"cam01", 0}, {"", -1}}) {
        EXPECT_EQ(usbCamMountPort(mount), port) << mount;
    }
}

TEST(RtspParse, BasicCredentials)
{
    // The scheme matches in any case and spaces or tabs before the token are skipped. An empty
    // password passes, a missing colon or an empty decoded name gives NoColon, and a name longer
    // than 20 characters is cut to 20.
    struct Case {
        const char* header;
        RtspAuthResult result;
        const char* user;
        const char* password;
    } cases[] = {
        {" Basic dXNlcjpwdw==\r\n", RtspAuthResult::Ok, "user", "pw"},
        {" basic \tdXNlcjpwdw==", RtspAuthResult::Ok, "user", "pw"},
        {" Basic dXNlcjo=", RtspAuthResult::Ok, "user", ""},
        {" Digest abc", RtspAuthResult::NoBasic, "", ""},
        {" Basic \r\n", RtspAuthResult::EmptyToken, "", ""},
        {" Basic ***", RtspAuthResult::BadBase64, "", ""},
        {" Basic dXNlcg==", RtspAuthResult::NoColon, "", ""},
        {" Basic OnB3", RtspAuthResult::NoColon, "", ""},
        // "\0bc:pw": the name ends at its NUL before its first character.
        {" Basic AGJjOnB3", RtspAuthResult::NoColon, "", ""},
        // 24 characters of name: cut to 20.
        {" Basic YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4OnB3", RtspAuthResult::Ok, "abcdefghijklmnopqrst", "pw"},
    };
    for (const Case& c : cases) {
        std::string user, password;
        size_t token = 0, decoded = 0;
        // token and decoded receive lengths from the parser; this test checks only the result,
        // user and password.
        EXPECT_EQ(rtspParseBasic(c.header, &user, &password, &token, &decoded), c.result) << c.header;
        if (c.result == RtspAuthResult::Ok) {
            EXPECT_EQ(user, c.user);
            EXPECT_EQ(password, c.password);
        }
    }
}

TEST(RtspParse, TransportsAndInterleavedUnits)
{
    // TCP is recognised in any case and the channels default to 0 and 1. A channel pair above 255
    // falls back to 0-1, a single channel 4 leaves the RTCP channel at 0, and client ports 0 or
    // above 65535 read as 0.
    struct Case {
        const char* header;
        bool tcp;
        int rtp, rtcp, port;
    } cases[] = {
        {" RTP/AVP;unicast;client_port=5000-5001", false, 0, 1, 5000},
        {" RTP/AVP/TCP;interleaved=2-3", true, 2, 3, 0},
        {" rtp/avp/tcp;unicast", true, 0, 1, 0},
        {" RTP/AVP/TCP;interleaved=300-301", true, 0, 1, 0},
        {" RTP/AVP/TCP;interleaved=4", true, 4, 0, 0},
        {" RTP/AVP;multicast", false, 0, 1, 0},
        {" RTP/AVP;client_port=0-1", false, 0, 1, 0},
        {" RTP/AVP;client_port=70000-70001", false, 0, 1, 0},
    };
    for (const Case& c : cases) {
        const RtspTransport t = rtspParseTransport(c.header);
        EXPECT_EQ(t.tcp, c.tcp) << c.header;
        EXPECT_EQ(t.rtpChannel, c.rtp) << c.header;
        EXPECT_EQ(t.rtcpChannel, c.rtcp) << c.header;
        EXPECT_EQ(t.clientPort, c.port) << c.header;
    }
    // Two interleaved frames, '$', channel and 16-bit length: 4 + 3 bytes, then 4 + 1 bytes, 12 in
    // all, followed by the start of RTSP text.
    const unsigned char rtcp[] = {'$', 1, 0, 3, 9, 9, 9, '$', 1, 0, 1, 7, 'O', 'P'};
    size_t incomplete = 99;
    // The whole frames are consumed and the text is left for the RTSP reader.
    EXPECT_EQ(rtspInterleavedPrefix(rtcp, sizeof rtcp, &incomplete), 12u);
    EXPECT_EQ(incomplete, 0u);
    // Five bytes hold the first frame's header and one payload byte of three; all five are
    // consumed and 2 more are reported owed.
    EXPECT_EQ(rtspInterleavedPrefix(rtcp, 5, &incomplete), 5u);
    EXPECT_EQ(incomplete, 2u);
    // Text that does not start with '$' consumes nothing.
    EXPECT_EQ(rtspInterleavedPrefix(rtcp + 12, 2, &incomplete), 0u);
}

// Decodes a JPEG with libjpeg into RGB.
std::vector<uint8_t> decode(const uint8_t* jpeg, size_t length, unsigned* w, unsigned* h)
{
    // libjpeg decoding with its standard error manager; the output is forced to RGB so the colour
    // checks can read three bytes per pixel.
    jpeg_decompress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg, static_cast<unsigned long>(length));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    *w = info.output_width;
    *h = info.output_height;
    std::vector<uint8_t> rgb(static_cast<size_t>(*w) * *h * 3);
    // Decodes one scanline at a time straight into its row of the RGB buffer.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = rgb.data() + static_cast<size_t>(info.output_scanline) * *w * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return rgb;
}

TEST(JpegEncode, FlatColoursLineLengthsAndLimits)
{
    // YUYV input values and the RGB they must decode to within 3. The cases cover video-range
    // black (16), white (235), an over-range 255 that must still be white, and a saturated red.
    struct Case {
        uint8_t y, u, v;
        int r, g, b;
    } cases[] = {{16, 128, 128, 0, 0, 0},
                 {235, 128, 128, 255, 255, 255},
                 {255, 128, 128, 255, 255, 255},
                 {81, 90, 240, 255, 0, 0}};
    std::vector<uint8_t> out(1 << 20);
    for (const Case& c : cases) {
        // 64x16 pixels at 2 bytes each; every 4 bytes are Y, U, Y, V for two pixels.
        std::vector<uint8_t> yuyv(64 * 16 * 2);
        for (size_t i = 0; i < yuyv.size(); i += 4) {
            yuyv[i] = c.y;
            yuyv[i + 1] = c.u;
            yuyv[i + 2] = c.y;
            yuyv[i + 3] = c.v;
        }
        size_t length = 0;
        // A line length of 0 is accepted here, and out is large enough for the whole picture.
        ASSERT_TRUE(usbCamJpegEncode(yuyv.data(), 64, 16, 0, 95, out.data(), out.size(), &length));
        unsigned w = 0, h = 0;
        const auto rgb = decode(out.data(), length, &w, &h);
        ASSERT_EQ(w, 64u);
        ASSERT_EQ(h, 16u);
        EXPECT_NEAR(rgb[0], c.r, 3) << int(c.y);
        EXPECT_NEAR(rgb[1], c.g, 3) << int(c.y);
        EXPECT_NEAR(rgb[2], c.b, 3) << int(c.y);
    }
    // 1280 bytes per line is a 640-pixel YUYV line, all bytes 128.
    std::vector<uint8_t> frame(1280 * 480, 128);
    size_t length = 0;
    EXPECT_TRUE(usbCamJpegEncode(frame.data(), 640, 480, 0, 75, out.data(), out.size(), &length));
    // 1000 bytes is less than 2 x 640 = 1280, so the lines cannot hold the picture.
    EXPECT_FALSE(usbCamJpegEncode(frame.data(), 640, 480, 1000, 75, out.data(), out.size(), &length))
        << "a line shorter than twice the width";
    // At width 400 a line needs 800 bytes; 1000 is accepted and the extra 200 per line are
    // skipped.
    EXPECT_TRUE(usbCamJpegEncode(frame.data(), 400, 480, 1000, 75, out.data(), out.size(), &length))
        << "a longer line is skipped over";
    EXPECT_FALSE(usbCamJpegEncode(frame.data(), 641, 10, 0, 75, out.data(), out.size(), &length)) << "odd width";
    EXPECT_FALSE(usbCamJpegEncode(frame.data(), 0, 10, 0, 75, out.data(), out.size(), &length));
    EXPECT_FALSE(usbCamJpegEncode(nullptr, 64, 16, 0, 75, out.data(), out.size(), &length));
    // A 100-byte output cannot hold the encoded picture, so the call fails.
    EXPECT_FALSE(usbCamJpegEncode(frame.data(), 640, 480, 0, 75, out.data(), 100, &length)) << "too small";
}

// A client that reads nothing: units that find its socket full are left out
// whole, the one the socket took part of goes on once there is room, and
// answers go after it; the stream read afterwards is whole units and texts.
TEST(StreamOut, WholeUnitsOrNone)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Small send and receive buffers make the socket pair fill after a few thousand bytes, so most
    // of the 200 units find it full.
    const int small = 4096;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // reset binds the writer to the socket; every call below goes through it.
    StreamOut out;
    out.reset(pair[0]);
    Bytes packet(1000);
    int sent = 0, left = 0;
    // The first payload byte holds the unit's index (below 200, so it fits a byte) for the order
    // check after reading.
    for (int n = 0; n < 200; ++n) {
        packet[0] = static_cast<uint8_t>(n);
        (out.unit(0, packet.data(), packet.size()) ? sent : left) += 1;
    }
    // unit returns false for a unit it leaves out whole.
    EXPECT_GT(left, 0) << "a socket that takes nothing more";
    // The unit the socket took only part of stays queued, and waiting reports it.
    EXPECT_TRUE(out.waiting()) << "the unit the socket took part of";
    const char answer[] = "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n";
    // An answer is queued after the partial unit, not dropped.
    EXPECT_TRUE(out.text(answer, sizeof answer - 1));
    // Units offered while the answer waits are refused, so the answer cannot be held up behind new
    // video.
    EXPECT_FALSE(out.unit(0, packet.data(), packet.size())) << "behind a waiting answer";
    // The client reads all; each flush sends what waits.
    std::string stream;
    char buffer[65536];
    // Flush and read in turns until nothing waits and the answer has arrived, bounded by the test
    // kit's scaled timeout.
    for (auto end = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(10));
         (out.waiting() || stream.find("CSeq: 9") == std::string::npos) && std::chrono::steady_clock::now() < end;) {
        EXPECT_TRUE(out.flush());
        const ssize_t n = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) stream.append(buffer, static_cast<size_t>(n));
    }
    // Collects whatever is still in the socket after the loop.
    ssize_t n;
    while ((n = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) stream.append(buffer, static_cast<size_t>(n));
    size_t at = 0;
    int units = 0, last = -1;
    // Walks '$' frames: a 16-bit length in bytes 2–3, then the payload, whose first byte is the
    // unit's index and must rise.
    while (at < stream.size() && stream[at] == '$') {
        ASSERT_LE(at + 4, stream.size());
        const size_t length = static_cast<uint8_t>(stream[at + 2]) << 8 | static_cast<uint8_t>(stream[at + 3]);
        ASSERT_EQ(length, packet.size());
        ASSERT_LE(at + 4 + length, stream.size()) << "a unit cut short";
        const int number = static_cast<uint8_t>(stream[at + 4]);
        EXPECT_GT(number, last) << "in order";
        last = number;
        ++units;
        at += 4 + length;
    }
    // Every accepted unit arrives whole and no refused one arrives.
    EXPECT_EQ(units, sent);
    // What follows the last unit must be exactly the answer.
    EXPECT_EQ(stream.substr(at), answer) << "the answer after the units, whole";
    // The connection gone: a failure, never a signal.
    close(pair[1]);
    // With the peer closed, writing fails; the chain stops at the first false, and the test
    // running on shows no signal ended the process.
    EXPECT_FALSE(out.unit(0, packet.data(), packet.size()) && out.text(answer, sizeof answer - 1) && out.flush());
    EXPECT_TRUE(out.failed());
    close(pair[0]);
}

// What waits for a client that takes nothing marks it stalled once the
// limit has passed since the socket last took a byte; a byte taken starts
// the limit anew, and nothing waiting is never stalled.
TEST(StreamOut, StalledOnlyWhileTheClientTakesNothing)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int small = 4096;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // 30 seconds, but only the timestamps handed to stalled matter, so the test never waits that
    // long.
    const auto limit = std::chrono::seconds(30);
    StreamOut out;
    out.reset(pair[0]);
    // Nothing is queued, so even twice the limit later is not stalled.
    EXPECT_FALSE(out.stalled(StreamOut::Clock::now() + 2 * limit, limit)) << "nothing waits";
    Bytes packet(1000);
    // Offers units only until one is left partly sent.
    for (int n = 0; n < 200 && !out.waiting(); ++n) out.unit(0, packet.data(), packet.size());
    ASSERT_TRUE(out.waiting());
    const auto since = StreamOut::Clock::now();
    EXPECT_FALSE(out.stalled(since, limit));
    // One second past the limit since the last byte was taken counts as stalled.
    EXPECT_TRUE(out.stalled(since + limit + std::chrono::seconds(1), limit));
    // The client reads: what waits goes, and the limit starts anew.
    char buffer[65536];
    // Empties the receiving side so the queued rest can go.
    while (recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {}
    EXPECT_TRUE(out.flush());
    const auto taken = StreamOut::Clock::now();
    // The flush that moved bytes restarts the limit, so one second short of it is not stalled.
    EXPECT_FALSE(out.stalled(taken + limit - std::chrono::seconds(1), limit));
    close(pair[0]);
    close(pair[1]);
}

TEST(FrameStore, ReadersGetOnlyNewerFrames)
{
    // A local slot with a 64-byte frame buffer; readable must be true before any reader gets a
    // frame.
    CaptureSlot slot;
    std::vector<uint8_t> store(64);
    slot.frame = store.data();
    __atomic_store_n(&slot.readable, true, __ATOMIC_RELEASE);
    // Clear starts the store over before the first publication.
    usbCamFrameClear(&slot);
    uint32_t seen = 0;
    // seen is the last frame number this reader took; with nothing published, a zero timeout
    // returns null at once.
    EXPECT_EQ(usbCamFrameWait(&slot, &seen, 0), nullptr) << "nothing published";
    // Publication happens under frameMutex, as in each publishing path in these tests.
    auto publish = [&](uint8_t value) {
        std::lock_guard lock(slot.frameMutex);
        store[0] = value;
        usbCamFramePublish(&slot, 1, 640, 480);
    };
    publish(1);
    const uint8_t* f = usbCamFrameWait(&slot, &seen, 0);
    ASSERT_EQ(f, store.data());
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(slot.readers, 1u);
    // Releasing twice leaves readers at 0 instead of wrapping below it.
    usbCamFrameRelease(&slot, f);
    usbCamFrameRelease(&slot, f);
    EXPECT_EQ(slot.readers, 0u) << "never below 0";
    // Frame 1 is no longer newer than seen, so there is nothing to return.
    EXPECT_EQ(usbCamFrameWait(&slot, &seen, 0), nullptr) << "same number again: nothing";
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        publish(2);
    });
    // Blocks until the thread publishes frame 2, bounded by the scaled timeout.
    f = usbCamFrameWait(&slot, &seen, pdusim::testkit::boundMs(2000));
    later.join();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(seen, 2u);
    usbCamFrameRelease(&slot, f);
    // Missed consumes a number without publishing, so after 1 and 2 it uses 3 and the next
    // publication is 4.
    usbCamFrameMissed(&slot);  // a captured frame that was not published
    publish(4);
    f = usbCamFrameWait(&slot, &seen, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(seen, 4u) << "the missed frame's number is skipped";
    usbCamFrameRelease(&slot, f);
    // A seen above anything published is taken as coming from a restarted store, so the current
    // frame 4 is returned.
    seen = 50;  // a reader of a store that was restarted
    f = usbCamFrameWait(&slot, &seen, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(seen, 4u);
    usbCamFrameRelease(&slot, f);
    // Clearing readable under frameMutex and notifying wakes a blocked reader, which gets null
    // long before its 5000 timeout.
    std::thread closing([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::lock_guard lock(slot.frameMutex);
        __atomic_store_n(&slot.readable, false, __ATOMIC_RELEASE);
        slot.frameCond.notify_all();
    });
    EXPECT_EQ(usbCamFrameWait(&slot, &seen, 5000), nullptr) << "a slot being freed gives nothing at once";
    closing.join();
}

// A reader that starts from the mark takes only a frame published after
// it: never the one the store kept from an earlier capture, also when that
// capture's last frames were missed.
TEST(FrameStore, TheMarkLeavesOutWhatTheStoreKept)
{
    constexpr int kPort = 1;
    // The process-wide registry slot for port 1, bound under the registry's mutex as a real camera
    // would be; it is unbound and emptied at the end because other tests share the registry.
    CaptureSlot& slot = registry().slots[kPort];
    std::vector<uint8_t> store(64);
    {
        std::lock_guard lock(registry().mutex);
        slot.inUse = true;
        slot.port = kPort;
    }
    slot.frame = store.data();
    __atomic_store_n(&slot.readable, true, __ATOMIC_RELEASE);
    usbCamFrameClear(&slot);
    auto publish = [&] {
        std::lock_guard lock(slot.frameMutex);
        usbCamFramePublish(&slot, 1, 640, 480);
    };
    // An empty store marks 0, so its first frame counts as new, and an unbound port also gives 0.
    EXPECT_EQ(usbCamFrameMark(kPort), 0u) << "an empty store: its first frame is new";
    EXPECT_EQ(usbCamFrameMark(kPort + 1), 0u) << "no camera bound";
    publish();
    // Frame 1 is published, then two more numbers are used up without publishing.
    usbCamFrameMissed(&slot);
    usbCamFrameMissed(&slot);
    // The mark must leave out the kept frame 1 even though the store's latest number is now 3.
    uint32_t seen = usbCamFrameMark(kPort);
    EXPECT_EQ(usbCamFrameWait(&slot, &seen, 0), nullptr) << "the kept frame";
    publish();
    const uint8_t* f = usbCamFrameWait(&slot, &seen, 0);
    ASSERT_NE(f, nullptr);
    // The next publication is number 4 and is handed over.
    EXPECT_EQ(seen, 4u);
    usbCamFrameRelease(&slot, f);
    // The camera bound anew meanwhile: its store starts over, and its first
    // frame is new.
    seen = usbCamFrameMark(kPort);
    // The mark is taken before the store starts over, so it is above the new numbers.
    usbCamFrameClear(&slot);
    publish();
    f = usbCamFrameWait(&slot, &seen, 0);
    ASSERT_NE(f, nullptr);
    // After Clear the first publication is 1, and the reader still gets it, as with a restarted
    // store.
    EXPECT_EQ(seen, 1u);
    usbCamFrameRelease(&slot, f);
    {
        std::lock_guard lock(registry().mutex);
        slot.inUse = false;
    }
    // Leaves the shared slot unreadable, empty and without a buffer for later tests.
    __atomic_store_n(&slot.readable, false, __ATOMIC_RELEASE);
    usbCamFrameClear(&slot);
    slot.frame = nullptr;
}

TEST(FrameStore, DescriptorWakesOnEachPublication)
{
    CaptureSlot slot;
    std::vector<uint8_t> store(64);
    slot.frame = store.data();
    // One descriptor shared by every slot; each publication makes it readable.
    const int fd = usbCamFrameEventFd();
    ASSERT_GE(fd, 0);
    // Draining first so an earlier publication cannot satisfy the poll.
    usbCamFrameEventDrain();
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "drained";
    std::thread capture([&] {
        std::lock_guard lock(slot.frameMutex);
        usbCamFramePublish(&slot, 1, 640, 480);
    });
    // The publish on another thread must make the descriptor readable within the bounded wait.
    EXPECT_EQ(poll(&p, 1, pdusim::testkit::boundMs(2000)), 1) << "a publication wakes the waiter";
    capture.join();
    // After draining it stays quiet until the next publication.
    usbCamFrameEventDrain();
    EXPECT_EQ(poll(&p, 1, 0), 0) << "drained up to the next publication";
}

// A camera is marked lost by its own bad frames alone: sound frames that the
// store's readers keep out (a reader held up mid-copy on a busy machine) are
// missed, and the camera streams on.
TEST(FrameStore, OnlyBadFramesMarkTheCameraLost)
{
    constexpr int kPort = 2;
    struct Case {
        const char* what;
        bool sound;        // a whole JPEG picture
        bool readerHolds;  // a reader holds the store meanwhile
        bool lost;
    };
    // Sound frames refused because a reader holds the store are missed but keep the camera, while
    // bad frames mark it lost whether or not a reader holds the store.
    const Case cases[] = {
        {"sound frames its readers keep out", true, true, false},
        {"bad frames", false, false, true},
        {"bad frames while a reader holds the store", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 2048 bytes with SOI at the start and EOI at the end; zeroing the first byte is enough to
        // make it bad.
        Bytes picture(2048, 0x55);
        picture[0] = 0xFF, picture[1] = 0xD8;
        picture[picture.size() - 2] = 0xFF, picture[picture.size() - 1] = 0xD9;
        if (!c.sound) picture[0] = 0;  // no start-of-image marker
        std::vector<uint8_t> store(picture.size());
        CaptureSlot slot;
        slot.port = kPort;
        slot.frame = store.data();
        // The slot's buffer 0 points at the picture, so processing buffer index 0 reads it.
        slot.bufAddr[0] = picture.data();
        slot.bufCount = 1;
        slot.keepRunning = true;
        __atomic_store_n(&slot.readable, true, __ATOMIC_RELEASE);
        usbCamFrameClear(&slot);
        // The port starts out connected so losing it can be seen.
        state().ports[kPort].connected = true;
        {
            // Publishing once gives a frame number 1 for a reader to hold.
            std::lock_guard lock(slot.frameMutex);
            usbCamFramePublish(&slot, 1, 640, 480);
        }
        uint32_t seen = 0;
        // Only in the holding cases does a reader take frame 1 and keep it.
        const uint8_t* held = c.readerHolds ? usbCamFrameWait(&slot, &seen, 0) : nullptr;
        v4l2_buffer b{};
        b.index = 0;
        b.bytesused = static_cast<uint32_t>(picture.size());
        // Twice kBadFrameLimit frames, so the bad cases must cross the limit while the sound ones
        // never do.
        for (int i = 0; i < 2 * timing::kBadFrameLimit; ++i) {
            // The result tells whether the frame was sound, whether or not it got published.
            EXPECT_EQ(usbCamFrameProcess(&slot, b), c.sound) << "frame " << i;
        }
        // Only bad frames clear connected and keepRunning.
        EXPECT_EQ(state().ports[kPort].connected.load(), !c.lost);
        EXPECT_EQ(slot.keepRunning, !c.lost);
        // Held sound frames and bad frames both leave frame 1 as the last published.
        EXPECT_EQ(slot.publishedSeq, 1u) << "nothing published while held or bad";
        usbCamFrameRelease(&slot, held);
        if (c.sound) {
            EXPECT_TRUE(usbCamFrameProcess(&slot, b));
            // Once the reader lets go, a sound frame is published; seq also counts the frames
            // missed before, and publishedSeq catches up to it.
            EXPECT_EQ(slot.publishedSeq, slot.seq) << "published once the reader let go";
            EXPECT_EQ(slot.frameLen, picture.size());
        }
    }
    // The port state is shared, so it is reset for other tests.
    state().ports[kPort].connected = false;
}

TEST(Snapshot, FileNameRule)
{
    // Relative names pass, even with a directory; empty, absolute, ".." and null names fail, and
    // so does a name merely containing "..", such as "x..jpg".
    for (auto [name, ok] : std::vector<std::pair<const char*, bool>>{{"x.jpg", true},
                                                                     {"shots/x.jpg", true},
                                                                     {"", false},
                                                                     {"/etc/x.jpg", false},
                                                                     {"../x.jpg", false},
                                                                     {"x..jpg", false},
                                                                     {nullptr, false}}) {
        EXPECT_EQ(usbCamSnapshotNameValid(name), ok) << (name ? name : "null");
    }
}

// The request record's 51-byte name field cannot carry it: the file rule is
// checked on the delivery itself.
TEST(Snapshot, PathOfMoreThan255CharactersIsRefused)
{
    // The port is connected so the refusal cannot come from an unbound camera.
    state().ports[0].connected = true;
    // A 251-character name that the test's own title treats as a path of more than 255 characters.
    const std::string name(251, 'x');
    EXPECT_FALSE(usbCamSnapshotTmp(0, name.c_str()));
    state().ports[0].connected = false;
    // logSynced returns the sandbox log text, so the refusal message can be searched for.
    const std::string log = sandbox::logSynced();
    EXPECT_NE(log.find("Snapshot request: file path too long"), std::string::npos);
    // No capture start failure in the log shows the request was refused before any capture began.
    EXPECT_EQ(log.find("capture start failed"), std::string::npos) << "refused before any capture";
}

}  // namespace
