// modbusd's RTU framer on what a line's reads bring: the input is a series of
// reads, each a count byte (its low 6 bits; 0: the line stayed silent for
// the read's time-out) and that many bytes. Frames are taken off as the
// server takes them: a request to another unit than 1 awaits its reply.
// Checks, besides the sanitizers: a request is whole by the length rule and
// its CRC, a reply is a good reply to the awaited request, no frame is taken
// while the head still lacks bytes, nothing is taken twice.
#include <algorithm>
#include <cstring>

#include "board.h"
#include "engine.h"
#include "fuzz_util.h"
#include "rtuframer.h"

namespace {

constexpr uint8_t kOwnUnit = 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    modbus::RtuFramer framer;
    uint8_t awaited[modbus::kRtuFrameMax];
    size_t awaitedLength = 0;
    size_t fed = 0, taken = 0;
    size_t at = 0;
    while (at < size) {
        const size_t count = std::min<size_t>(data[at] & 0x3F, size - at - 1);
        ++at;
        size_t room = 0;
        uint8_t* tail = framer.tail(&room);
        FUZZ_CHECK(room >= count, "no room for a read of %zu bytes", count);
        std::memcpy(tail, data + at, count);
        at += count;
        framer.added(count);
        fed += count;
        const bool lacking = framer.missing(0) > 0;
        for (modbus::RtuFramer::Frame f = framer.next(count == 0); f.kind != modbus::RtuFramer::Kind::None;
             f = framer.next(false)) {
            FUZZ_CHECK(!lacking || count == 0, "a frame taken while the head lacked bytes");
            if (f.kind == modbus::RtuFramer::Kind::Resync) {
                awaitedLength = 0;
                break;
            }
            FUZZ_CHECK(f.length >= 4 && f.length <= modbus::kRtuFrameMax, "frame of %zu bytes", f.length);
            taken += f.length;
            FUZZ_CHECK(taken <= fed, "%zu bytes taken of %zu read", taken, fed);
            if (f.kind == modbus::RtuFramer::Kind::Reply) {
                FUZZ_CHECK(awaitedLength > 0, "a reply nobody awaited");
                FUZZ_CHECK(modbus::checkForeignReply(awaited, awaitedLength, f.bytes, f.length) >= 0,
                           "a reply that does not answer the request");
                awaitedLength = 0;
                continue;
            }
            FUZZ_CHECK(modbus::rtuRequestLength(f.bytes, f.length) == (int)f.length, "request of the wrong length");
            FUZZ_CHECK(crc_modbus(f.bytes, (int)f.length) == 0, "request with a bad CRC");
            awaitedLength = 0;
            if (f.bytes[0] != 0 && f.bytes[0] != kOwnUnit) {
                std::memcpy(awaited, f.bytes, f.length);
                awaitedLength = f.length;
                framer.awaitReply(f.bytes, f.length);
            }
        }
    }
    return 0;
}
