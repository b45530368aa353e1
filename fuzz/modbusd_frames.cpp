// modbusd's engine and register map on frames from outside: the input is a
// byte stream as a Modbus TCP client sends it (cut into frames by the MBAP
// length as the server does) and, the same bytes, RTU frames cut at every
// 0xFF byte. The map reads a fixture of copies and records its actions.
// Checks, besides the sanitizers: every reply is a well-formed answer to its
// request (same transaction and unit, function or function | 0x80, the MBAP
// length of what follows; an RTU reply ends with its CRC).
#include <cstring>
#include <memory>

#include "board.h"
#include "engine.h"
#include "fuzz_util.h"
#include "regmap.h"

namespace {

struct QuietActions : modbusd::MapActions {
    int relaysLoadSwitch(uint8_t, uint8_t outlet, uint8_t) override { return outlet % 3 == 2 ? -1 : 0; }
    int inputsConfigSave(const InputsConfig*) override { return 0; }
    void hwRevision(char* b, size_t n) override { std::snprintf(b, n, "GEN3v4"); }
    void swVersion(char* b, size_t n) override { std::snprintf(b, n, "3.6.12"); }
};

modbusd::MapData& fixture() {
    static std::unique_ptr<modbusd::MapData> d = [] {
        auto p = std::make_unique<modbusd::MapData>();
        p->unitID = 1;
        p->relays.num = 3;
        p->relays.pdu[0].loadNum = 12;
        p->relays.pdu[0].bankNum = 2;
        p->relays.pdu[0].phaseNum = 1;
        p->relays.pdu[1].loadNum = 255;   // a damaged count
        p->relays.pdu[2].loadNum = 42;
        p->inputs.dinNumber = 200;
        p->inputs.ainNumber = 200;
        p->inputsConfig.dinNumber = 2;
        p->inputsConfig.obNumber = 1;
        p->inputsConfig.dins[1].type = INPUT_DIN_TYPE_HTS1;
        return p;
    }();
    return *d;
}

void checkTcpReply(const uint8_t* req, const uint8_t* reply, size_t n) {
    if (n == 0) return;
    FUZZ_CHECK(n >= 9 && n <= modbus::kFrameMax + 4, "TCP reply of %zu bytes", n);
    FUZZ_CHECK(std::memcmp(reply, req, 4) == 0 && reply[6] == req[6], "reply header differs from the request's");
    FUZZ_CHECK(((size_t)reply[4] << 8 | reply[5]) == n - 6, "MBAP length does not match");
    FUZZ_CHECK(reply[7] == req[7] || reply[7] == (req[7] | 0x80), "reply function %u to function %u", reply[7], req[7]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietSyslog();
    QuietActions actions;
    modbusd::PduRegisterMap map(fixture(), actions);
    uint8_t reply[modbus::kFrameMax + 4];
    size_t n;
    // TCP: frames by their MBAP length, as a client's stream.
    size_t at = 0;
    while (at < size) {
        const int total = modbus::tcpFrameLength(data + at, size - at);
        if (total <= 0 || (size_t)total > size - at) break;
        modbus::serveTcp(data + at, (size_t)total, map, reply, &n);
        checkTcpReply(data + at, reply, n);
        at += (size_t)total;
    }
    // RTU: frames cut at 0xFF, each also with its CRC made good.
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != 0xFF) continue;
        const size_t len = i - start;
        if (len > 0 && len <= modbus::kFrameMax - 2) {
            uint8_t frame[modbus::kFrameMax];
            std::memcpy(frame, data + start, len);
            for (int good = 0; good < 2; ++good) {
                size_t flen = len;
                if (good) {
                    const uint16_t crc = crc_modbus(frame, (int)len);
                    frame[len] = (uint8_t)crc;
                    frame[len + 1] = (uint8_t)(crc >> 8);
                    flen = len + 2;
                }
                const int rc = modbus::serveRtu(frame, flen, 1, map, reply, &n);
                if (n > 0) {
                    FUZZ_CHECK(crc_modbus(reply, (int)n) == 0, "RTU reply without its CRC");
                    FUZZ_CHECK(reply[0] == frame[0] && (reply[1] == frame[1] || reply[1] == (frame[1] | 0x80)),
                               "RTU reply to another request");
                }
                if (rc == modbus::RESULT_NOT_FOR_US)
                    modbus::checkForeignReply(frame, flen, data + start, len);
            }
        }
        start = i + 1;
    }
    return 0;
}
