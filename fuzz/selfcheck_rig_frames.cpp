// The test rig's frames as the controller receives them (libselfcheck's
// dataIn and dataOut): whatever bytes the line delivers, read failures and
// silence included, on a test clock so silence ends the preamble hunt.
//
// Checks: dataIn returns one of its codes; an accepted frame was answered
// with 0x0F and holds data whose sum is the checksum that came; a bad
// checksum is answered with 0xF0; other outcomes send nothing. dataOut
// always sends the nine bytes of one frame and returns what the line gave.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz_util.h"
#include "selfcheck/clock.h"
#include "selfcheck/rig.h"

namespace {

FuzzedDataProvider* gIn = nullptr;
std::vector<uint8_t> gSent;
selfcheck::FakeClock gClock;
int gLastByte = -1;

int16_t readByte()
{
    // Silence reads as 0 after a read time-out, as on the line.
    gLastByte = 0;
    if (gIn->remaining_bytes() == 0) {
        gClock.waited(200);
        return 0;
    }
    uint8_t kind = gIn->ConsumeIntegral<uint8_t>();
    if (kind == 0xFE) return -1;
    if (kind == 0xFD) {
        gClock.waited(200);
        return 0;
    }
    gLastByte = gIn->ConsumeIntegral<uint8_t>();
    return int16_t(gLastByte);
}

int16_t writeByte(uint8_t b)
{
    gSent.push_back(b);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    gIn = &in;
    selfcheck::ScopedClock use(gClock);
    const uint8_t command = in.ConsumeBool() ? 0 : 1;
    if (in.ConsumeBool()) {
        uint8_t out[4] = {in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(),
                          in.ConsumeIntegral<uint8_t>()};
        gSent.clear();
        int16_t r = dataOut(out, command, readByte, writeByte);
        FUZZ_CHECK(gSent.size() == 9 && gSent[3] == command && gSent[8] == imitatorChecksum(out, 4),
                   "dataOut sent a wrong frame");
        FUZZ_CHECK(r == -4 || r == -1 || (r >= 0 && r <= 255 && r != 0xF0), "dataOut returned %d", r);
    }
    while (in.remaining_bytes() > 0) {
        uint8_t got[4] = {};
        gSent.clear();
        int16_t r = dataIn(got, command, uint16_t(in.ConsumeIntegralInRange<int>(0, 3)), readByte, writeByte);
        switch (r) {
        case 0x0F:
            FUZZ_CHECK(gSent.size() == 1 && gSent[0] == 0x0F, "accepted frame not answered 0x0F");
            FUZZ_CHECK(gLastByte == imitatorChecksum(got, 4), "accepted a frame with a wrong checksum");
            break;
        case -4: FUZZ_CHECK(gSent.size() == 1 && gSent[0] == 0xF0, "bad checksum not answered 0xF0"); break;
        case -1:
        case -2:
        case -3: FUZZ_CHECK(gSent.empty(), "answered a frame it did not take (%d)", r); break;
        default: fuzz::fail("dataIn returned %d", r);
        }
    }
    return 0;
}
