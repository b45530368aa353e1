// The RTU line's framer on what reads bring on a busy line: frames joined,
// split, another unit's exchanges, exceptions, noise and damaged frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "rtuframer.h"

using namespace modbus;

namespace {

using Bytes = std::vector<uint8_t>;

// The unit this test's server plays: serveRead waits for no reply to requests sent to this unit or
// to unit 0, the broadcast address.
constexpr uint8_t kOwnUnit = 1;

// Builds a whole RTU frame: the unit, the PDU, then the CRC over both, low byte first. For
// example, rtu(1, {3, 0x08, 0x00, 0x00, 0x02}) is 1 + 5 + 2 = 8 bytes.
Bytes rtu(uint8_t unit, const Bytes& pdu)
{
    Bytes f = {unit};
    f.insert(f.end(), pdu.begin(), pdu.end());
    const uint16_t crc = crc_modbus(f.data(), (int)f.size());
    f.push_back((uint8_t)crc);
    f.push_back((uint8_t)(crc >> 8));
    return f;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Bytes [from, to) of b, with to clamped to b's size so that the default runs to the end.
// part(kOwnRead, 3) is bytes 3 to 7.
Bytes part(const Bytes& b, size_t from, size_t to = SIZE_MAX)
{
    return Bytes(b.begin() + from, b.begin() + std::min(to, b.size()));
}

std::string hex(const uint8_t* b, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    // Two lowercase digits per byte, high nibble first, so 0x0A becomes "0a".
    for (size_t i = 0; i < n; ++i) s += {digits[b[i] >> 4], digits[b[i] & 15]};
    return s;
}

// These give the same strings serveRead builds, so expected and taken lists compare as plain text.
std::string request(const Bytes& f) { return "request " + hex(f.data(), f.size()); }
std::string reply(const Bytes& f) { return "reply " + hex(f.data(), f.size()); }

const Bytes kOwnRead = rtu(1, {3, 0x08, 0x00, 0x00, 0x02});
const Bytes kOwnWrite = rtu(1, {5, 0x00, 0x03, 0xFF, 0x00});
// A write of 10 coils with its byte count 2 at index 6: 8 PDU bytes, 11 bytes in all. Splitting it
// at byte 5 leaves the framer without that count.
const Bytes kOwnCoils = rtu(1, {15, 0x00, 0x00, 0x00, 0x0A, 0x02, 0xFF, 0x03});
const Bytes kBroadcast = rtu(0, {5, 0x00, 0x01, 0xFF, 0x00});
const Bytes kFarRead = rtu(7, {3, 0x00, 0x01, 0x00, 0x02});
const Bytes kFarReply = rtu(7, {3, 4, 0x00, 0x11, 0x00, 0x16});
// A function code with its high bit set and one exception byte: 5 bytes, the length the rule gives
// for 0x83 as a reply.
const Bytes kFarException = rtu(7, {0x83, 2});
const Bytes kFarRegisters = rtu(7, {16, 0x00, 0x10, 0x00, 0x02, 0x04, 0, 1, 0, 2});
const Bytes kFarRegistersReply = rtu(7, {16, 0x00, 0x10, 0x00, 0x02});

Bytes damaged(Bytes f)
{
    // Flips one bit of byte 3. The unit and function code are untouched, so the length still
    // decodes but the CRC no longer matches.
    f[3] ^= 0x40;
    return f;
}

Bytes longReply()
{
    // A byte count of 250 gives 1 + 2 + 250 + 2 = 255 bytes, the longest FC3 reply LengthRule
    // accepts. 252 already yields -1.
    Bytes pdu = {3, 250};
    for (int i = 0; i < 250; ++i) pdu.push_back((uint8_t)i);
    return rtu(7, pdu);
}

// One read of the line; an empty one: the line stayed silent for the read's time-out.
struct Case {
    const char* name;
    // Each entry is the bytes one read delivers, and an empty entry stands for silence on the
    // line.
    std::vector<Bytes> reads;
    std::vector<std::vector<std::string>> taken;  // per read, what the server is handed
};

// Takes every frame a read made whole, as the server does: a request to
// another unit awaits that unit's reply.
std::vector<std::string> serveRead(RtuFramer& framer, const Bytes& read)
{
    std::vector<std::string> taken;
    size_t room = 0;
    uint8_t* tail = framer.tail(&room);
    // A read must fit the framer's free space, or the copy below would run past it.
    EXPECT_LE(read.size(), room);
    std::copy(read.begin(), read.end(), tail);
    framer.added(read.size());
    // Only the first next() of a silent read is told of the silence. Frames are then taken until
    // None, so one read can hand over several.
    for (RtuFramer::Frame f = framer.next(read.empty()); f.kind != RtuFramer::Kind::None; f = framer.next(false)) {
        if (f.kind == RtuFramer::Kind::Resync) {
            taken.push_back("resync");
            // Nothing more is taken from a read once the framer resyncs. The next read starts
            // afresh, as the CRC case shows.
            break;
        }
        const bool isRequest = f.kind == RtuFramer::Kind::Request;
        taken.push_back((isRequest ? "request " : "reply ") + hex(f.bytes, f.length));
        // After a request to another unit, the framer must expect that unit's reply. Without this
        // the reply is not handed over, as "another unit's reply nobody awaited" shows.
        if (isRequest && f.bytes[0] != 0 && f.bytes[0] != kOwnUnit) framer.awaitReply(f.bytes, f.length);
    }
    return taken;
}

TEST(RtuFramer, WhatReadsBring)
{
    const Bytes lr = longReply();
    // Asks for 125 registers, 250 bytes, which matches lr's byte count.
    const Bytes farLongRead = rtu(7, {3, 0x00, 0x00, 0x00, 125});
    const Case cases[] = {
        {"two requests in one read", {join({kOwnRead, kOwnWrite})}, {{request(kOwnRead), request(kOwnWrite)}}},
        {"a request split over two reads", {part(kOwnRead, 0, 3), part(kOwnRead, 3)}, {{}, {request(kOwnRead)}}},
        {"a write of coils split before its byte count",
         {part(kOwnCoils, 0, 5), part(kOwnCoils, 5, 9), part(kOwnCoils, 9)},
         {{}, {}, {request(kOwnCoils)}}},
        {"another unit's request and its reply in one read",
         {join({kFarRead, kFarReply})},
         {{request(kFarRead), reply(kFarReply)}}},
        {"that reply and the next request in one read",
         {kFarRead, join({kFarReply, kOwnRead})},
         {{request(kFarRead)}, {reply(kFarReply), request(kOwnRead)}}},
        {"request, reply and the next request in one read",
         {join({kFarRead, kFarReply, kOwnRead})},
         {{request(kFarRead), reply(kFarReply), request(kOwnRead)}}},
        {"an exception reply",
         {join({kFarRead, kFarException, kOwnWrite})},
         {{request(kFarRead), reply(kFarException), request(kOwnWrite)}}},
        {"a write of registers to another unit and its reply",
         {join({kFarRegisters, kFarRegistersReply, kOwnRead})},
         {{request(kFarRegisters), reply(kFarRegistersReply), request(kOwnRead)}}},
        {"a long reply in pieces",
         {farLongRead, part(lr, 0, 2), part(lr, 2, 100), part(lr, 100), kOwnRead},
         {{request(farLongRead)}, {}, {}, {reply(lr)}, {request(kOwnRead)}}},
        {"the other unit stays silent", {kFarRead, {}, kOwnRead}, {{request(kFarRead)}, {}, {request(kOwnRead)}}},
        {"the master moves on before the other unit answers",
         {join({kFarRead, kOwnRead})},
         {{request(kFarRead), request(kOwnRead)}}},
        {"a broadcast awaits no reply", {join({kBroadcast, kOwnRead})}, {{request(kBroadcast), request(kOwnRead)}}},
        {"noise, then a valid frame", {join({{0xFF, 0x13, 0x00}, kOwnRead})}, {{request(kOwnRead)}}},
        {"a frame that fails its CRC", {damaged(kOwnRead), kOwnRead}, {{"resync"}, {request(kOwnRead)}}},
        {"a damaged frame, then a valid one in the same read",
         {join({damaged(kOwnRead), kOwnWrite})},
         {{request(kOwnWrite)}}},
        {"another unit's reply nobody awaited", {join({kFarReply, kOwnRead})}, {{request(kOwnRead)}}},
        {"a function without a length rule", {rtu(1, {0x2B, 0x0E, 0x01, 0x00})}, {{"resync"}}},
        {"the line falls silent in the middle of a frame",
         {part(kOwnRead, 0, 5), {}, kOwnWrite},
         {{}, {}, {request(kOwnWrite)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh framer for each case, so buffered bytes or an awaited reply never carry over
        // from one case to the next.
        RtuFramer framer;
        ASSERT_EQ(c.reads.size(), c.taken.size());
        for (size_t i = 0; i < c.reads.size(); ++i)
            EXPECT_EQ(serveRead(framer, c.reads[i]), c.taken[i]) << "read " << i;
    }
}

TEST(RtuFramer, ReadsEndOnceAFrameIsWhole)
{
    // What serialRxFrame is told the frame still lacks, the bytes it read so far counted.
    RtuFramer framer;
    size_t room = 0;
    // With nothing buffered, one byte is asked for.
    EXPECT_EQ(framer.missing(0), 1u);
    // The bytes are copied into the tail but not added, so missing() counts them only through its
    // argument: missing(2) is 8 - 2 = 6, missing(8) is 0.
    std::copy(kOwnRead.begin(), kOwnRead.end(), framer.tail(&room));
    EXPECT_EQ(framer.missing(2), 6u);
    EXPECT_EQ(framer.missing(8), 0u);

    RtuFramer coils;
    std::copy(kOwnCoils.begin(), kOwnCoils.end(), coils.tail(&room));
    // Three bytes counted: the unit, FC15 and the address high byte. The byte count at index 6 is
    // still ahead.
    coils.added(3);
    EXPECT_EQ(coils.missing(0), 1u);  // the byte count is still to come
    // 3 counted + 4 read = 7 bytes, the byte count 2 included, so the frame's 11 bytes need 11 - 7
    // = 4 more.
    EXPECT_EQ(coils.missing(4), kOwnCoils.size() - 7);
    EXPECT_EQ(coils.missing(kOwnCoils.size() - 3), 0u);
}

TEST(RtuFramer, LengthRule)
{
    // request and reply are whole-frame lengths with the CRC: 0 means the head is too short to
    // tell, and -1 means no rule or a frame past RTU's size.
    struct Row {
        Bytes head;
        int request, reply;
    };
    const Row rows[] = {
        {{1}, 0, 0},
        {{1, 3}, 8, 0},
        {{1, 3, 250}, 8, 255},
        {{1, 3, 252}, 8, -1},  // beyond an RTU frame
        {{1, 5}, 8, 8},
        {{1, 6}, 8, 8},
        {{1, 15, 0, 0, 0, 10}, 0, 8},
        {{1, 15, 0, 0, 0, 10, 2}, 11, 8},
        {{1, 16, 0, 0, 0, 2, 4}, 13, 8},
        {{1, 16, 0, 0, 0, 2, 248}, -1, 8},
        {{1, 0x83}, -1, 5},
        {{1, 0x2B}, -1, -1},
    };
    // Each head is checked against both rules, since one unit's bytes may be either a request or a
    // reply.
    for (const Row& r : rows) {
        EXPECT_EQ(rtuRequestLength(r.head.data(), r.head.size()), r.request) << hex(r.head.data(), r.head.size());
        EXPECT_EQ(rtuReplyLength(r.head.data(), r.head.size()), r.reply) << hex(r.head.data(), r.head.size());
    }
}

}  // namespace
