// modbusd's engine and register map on frames from outside: the input is a
// byte stream as a Modbus TCP client sends it (cut into frames by the MBAP
// length as the server does) and, the same bytes, RTU frames cut at every
// 0xFF byte. The map reads a fixture of copies (and a devices settings image
// for its device windows, copied per input) and records its actions.
// Checks, besides the sanitizers: every reply is a well-formed answer to its
// request (same transaction and unit, function or function | 0x80, the MBAP
// length of what follows; an RTU reply ends with its CRC).
#include <cstring>
#include <memory>

#include "board.h"
#include "engine.h"
#include "fuzz_util.h"
#include "regmap.h"
#include "windows.h"

namespace {

// One device of each window's type, conditioners of models 0, 1 and 7, and a
// thermometer without a report entry.
constexpr uint32_t kDeviceTypes[8] = {DEVICE_TYPE_CONDITIONER, DEVICE_TYPE_THERMOMETER, DEVICE_TYPE_FLOOD,
                                      DEVICE_TYPE_CARD_LOCK,   DEVICE_TYPE_THERMOSTAT,  DEVICE_TYPE_CONDITIONER,
                                      DEVICE_TYPE_CONDITIONER, DEVICE_TYPE_THERMOMETER};

struct QuietActions : modbusd::MapActions {
    int relaysLoadsSwitch(uint8_t, uint8_t first, uint8_t count, const uint8_t*, int, uint32_t) override
    {
        return (first + count) % 3 == 2 ? -1 : (first + count) % 3;  // failed, accepted or busy
    }
    int inputsConfigSave(const InputsConfig*) override { return 0; }
    void hwRevision(char* b, size_t n) override { std::snprintf(b, n, "GEN3v4"); }
    void swVersion(char* b, size_t n) override { std::snprintf(b, n, "3.6.12"); }
};

modbusd::MapData& fixture()
{
    static std::unique_ptr<modbusd::MapData> d = [] {
        auto p = std::make_unique<modbusd::MapData>();
        p->unitID = 1;
        p->relays.num = 3;
        p->relays.pdu[0].loadNum = 12;
        p->relays.pdu[0].bankNum = 2;
        p->relays.pdu[0].phaseNum = 1;
        p->relays.pdu[1].loadNum = 255;  // a damaged count
        p->relays.pdu[2].loadNum = 42;
        p->inputs.dinNumber = 200;
        p->inputs.ainNumber = 200;
        p->inputsConfig.dinNumber = 2;
        p->inputsConfig.obNumber = 1;
        p->inputsConfig.dins[1].type = INPUT_DIN_TYPE_HTS1;
        // Report entries for the devices of the image below but the last.
        for (int i = 0; i < 7; ++i) {
            p->extdev.device[i].type = kDeviceTypes[i];
            p->extdev.device[i].uri = (SensorUri)(i + 1);
            std::memset(p->extdev.device[i].part.raw, 0x80 + i, sizeof p->extdev.device[i].part.raw);
        }
        p->extdev.num = 7;
        return p;
    }();
    return *d;
}

const DevicesSettings& devicesFixture()
{
    static std::unique_ptr<DevicesSettings> d = [] {
        auto p = std::make_unique<DevicesSettings>();
        for (int i = 0; i < 8; ++i) {
            p->devices[i].type = kDeviceTypes[i];
            p->devices[i].uri = (SensorUri)(i + 1);
            std::memset(p->devices[i].config.raw, 0xF0 + i, sizeof p->devices[i].config.raw);
        }
        p->devices[0].config.conditioner.model = 0;
        p->devices[5].config.conditioner.model = 1;
        p->devices[6].config.conditioner.model = 7;  // a model the map does not know
        p->number = 8;
        return p;
    }();
    return *d;
}

void checkTcpReply(const uint8_t* req, const uint8_t* reply, size_t n)
{
    if (n == 0) return;
    FUZZ_CHECK(n >= 9 && n <= modbus::kFrameMax + 4, "TCP reply of %zu bytes", n);
    FUZZ_CHECK(std::memcmp(reply, req, 4) == 0 && reply[6] == req[6], "reply header differs from the request's");
    FUZZ_CHECK(((size_t)reply[4] << 8 | reply[5]) == n - 6, "MBAP length does not match");
    FUZZ_CHECK(reply[7] == req[7] || reply[7] == (req[7] | 0x80), "reply function %u to function %u", reply[7], req[7]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quietSyslog();
    QuietActions actions;
    modbusd::PduRegisterMap map(fixture(), actions);
    auto devices = std::make_unique<DevicesSettings>(devicesFixture());
    modbusd::SettingsWindows windows(*devices, fixture().extdev, [](const DevicesSettings* s) {
        return s->devices[0].config.raw[5] & 1 ? -1 : 0;  // some saves fail
    });
    map.setDeviceWindows(&windows);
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
                if (rc == modbus::RESULT_NOT_FOR_US) modbus::checkForeignReply(frame, flen, data + start, len);
            }
        }
        start = i + 1;
    }
    return 0;
}
