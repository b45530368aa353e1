// A serial line played by a harness for extdevd's Modbus drivers: libboard's
// line calls stand in here (an executable's definitions come before the
// shared libraries'), and each answer the master reads is taken from the
// input: silence, the answer a device gives with data of the input, an
// exception, or bytes of the input as the line delivers them.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "board.h"
#include "fuzz_util.h"

namespace fuzzline {

inline FuzzedDataProvider* gIn = nullptr;
inline SerialBusEntry gLine{};
inline std::vector<uint8_t> gRequest;  // the last request sent
inline int gRequests = 0;
// A script device's raw frames go out as the script wrote them.
inline bool gAnyFrame = false;

inline void appendCrc(std::vector<uint8_t>& frame)
{
    uint16_t crc = crc_modbus(frame.data(), (int)frame.size());
    frame.push_back(uint8_t(crc & 0xFF));
    frame.push_back(uint8_t(crc >> 8));
}

inline std::vector<uint8_t> answer()
{
    std::vector<uint8_t> a;
    if (gRequest.size() < 6 || gIn == nullptr) return a;
    const uint8_t fc = gRequest[1];
    const uint16_t count = uint16_t(gRequest[4] << 8 | gRequest[5]);
    switch (gIn->ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return a;
    case 1:
    case 2: {
        a = {gRequest[0], fc};
        if (fc == 3 || fc == 4) {
            a.push_back(uint8_t(2 * count));
            for (int i = 0; i < 2 * count; ++i) a.push_back(gIn->ConsumeIntegral<uint8_t>());
        } else {
            a.insert(a.end(), gRequest.begin() + 2, gRequest.begin() + 6);
        }
        appendCrc(a);
        return a;
    }
    case 3:
        a = {gRequest[0], uint8_t(fc | 0x80), gIn->ConsumeIntegral<uint8_t>()};
        appendCrc(a);
        return a;
    default:
        a = gIn->ConsumeBytes<uint8_t>(gIn->ConsumeIntegralInRange<size_t>(0, 40));
        if (gIn->ConsumeBool()) appendCrc(a);
        return a;
    }
}

}  // namespace fuzzline

extern "C" {

// Lines 1-4 are the played line; 0 is the 1-Wire bus (no tty).
SerialBusEntry* serialGetHandler(int line)
{
    if (line < 0 || line > 4) return nullptr;
    fuzzline::gLine.line = line;
    return &fuzzline::gLine;
}
int serialConnect(SerialBusEntry*) { return 0; }
int serialDisconnect(SerialBusEntry*) { return 0; }
int serialRxFlush(SerialBusEntry*) { return 0; }
int serialRxSettle(SerialBusEntry*) { return 0; }

int serialTxData(SerialBusEntry*, const uint8_t* data, int length)
{
    FUZZ_CHECK(fuzzline::gAnyFrame || (length >= 4 && crc_modbus(data, length) == 0),
               "a request of %d bytes without its CRC", length);
    fuzzline::gRequest.assign(data, data + length);
    ++fuzzline::gRequests;
    return length;
}

int serialRxDataUntil(SerialBusEntry*, uint8_t* buffer, int capacity,
                      int (*complete)(const uint8_t* buffer, int length, void* arg), void* arg)
{
    std::vector<uint8_t> a = fuzzline::answer();
    int n = 0;
    for (uint8_t byte : a) {
        if (n >= capacity) break;
        buffer[n++] = byte;
        if (complete(buffer, n, arg)) break;
    }
    return n;
}

int serialRxFrame(SerialBusEntry*, uint8_t* buffer, int capacity,
                  int (*missing)(const uint8_t* buffer, int length, void* arg), void* arg)
{
    std::vector<uint8_t> a = fuzzline::answer();
    int n = 0;
    for (uint8_t byte : a) {
        if (n >= capacity) break;
        buffer[n++] = byte;
        if (missing(buffer, n, arg) == 0) break;
    }
    return n;
}

}  // extern "C"
