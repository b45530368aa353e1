// The Modbus engine against a recording register map: framing, the checks
// of each function code, exceptions, broadcasts and other units' exchanges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "engine.h"

using namespace modbus;

namespace {

using Bytes = std::vector<uint8_t>;

// Records each call as a string, so a test can check which map method ran and with which address
// and quantity. Every method returns the result that the case sets.
struct FakeMap : RegisterMap {
    int result = 0;
    std::vector<std::string> calls;
    int readCoils(uint16_t a, uint16_t q, uint8_t* bits, uint8_t) override
    {
        calls.push_back("coils " + std::to_string(a) + " " + std::to_string(q));
        // Coil bits 0x05 come back as the reply's single data byte in "read coils".
        bits[0] = 0x05;
        return result;
    }
    int readDiscreteInputs(uint16_t a, uint16_t q, uint8_t*, uint8_t) override
    {
        calls.push_back("inputs " + std::to_string(a) + " " + std::to_string(q));
        return result;
    }
    int readHoldingRegisters(uint16_t a, uint16_t q, uint16_t* regs, uint8_t) override
    {
        calls.push_back("holding " + std::to_string(a) + " " + std::to_string(q));
        // Register i reads 0x1000 + i, so two registers answer 10 00 10 01.
        for (int i = 0; i < q; ++i) regs[i] = (uint16_t)(0x1000 + i);
        return result;
    }
    int readInputRegisters(uint16_t a, uint16_t q, uint16_t*, uint8_t) override
    {
        calls.push_back("input " + std::to_string(a) + " " + std::to_string(q));
        return result;
    }
    int writeCoil(uint16_t a, bool on, uint8_t unit) override
    {
        // Only this call records the unit, so a broadcast shows up as "u0".
        calls.push_back("coil " + std::to_string(a) + " " + std::to_string(on) + " u" + std::to_string(unit));
        return result;
    }
    int writeRegister(uint16_t a, uint16_t v, uint8_t) override
    {
        calls.push_back("register " + std::to_string(a) + " " + std::to_string(v));
        return result;
    }
    int writeCoils(uint16_t a, uint16_t q, const uint8_t* bits, uint8_t) override
    {
        calls.push_back("coils= " + std::to_string(a) + " " + std::to_string(q) + " " + std::to_string(bits[0]));
        return result;
    }
};

// Builds an MBAP frame: transaction id 0x1234, the given protocol, a length of the unit byte plus
// the PDU, then the unit. A 5-byte PDU gives a length of 6 and a 12-byte frame.
Bytes tcp(uint16_t protocol, uint8_t unit, const Bytes& pdu)
{
    Bytes f = {0x12, 0x34, (uint8_t)(protocol >> 8), (uint8_t)protocol, 0, (uint8_t)(pdu.size() + 1), unit};
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
}

// Appends the CRC with its low byte first, as the RTU frames expect.
Bytes rtu(uint8_t unit, const Bytes& pdu)
{
    Bytes f = {unit};
    f.insert(f.end(), pdu.begin(), pdu.end());
    const uint16_t crc = crc_modbus(f.data(), (int)f.size());
    f.push_back((uint8_t)crc);
    f.push_back((uint8_t)(crc >> 8));
    return f;
}

struct Served {
    int rc;
    Bytes reply;
};

Served serveTcpFrame(FakeMap& map, const Bytes& frame)
{
    uint8_t reply[kFrameMax + 4];
    size_t n = 0;
    const int rc = serveTcp(frame.data(), frame.size(), map, reply, &n);
    return {rc, Bytes(reply, reply + n)};
}

Served serveRtuFrame(FakeMap& map, const Bytes& frame, uint8_t own = 1)
{
    uint8_t reply[kFrameMax];
    size_t n = 0;
    const int rc = serveRtu(frame.data(), frame.size(), own, map, reply, &n);
    return {rc, Bytes(reply, reply + n)};
}

TEST(ModbusEngine, CrcOfAKnownFrame)
{
    const Bytes f = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    // Because the CRC is appended low byte first, the CRC over the whole frame comes out 0.
    EXPECT_EQ(crc_modbus(f.data(), (int)f.size()), 0x0A84);
    const Bytes whole = rtu(1, {0x03, 0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(crc_modbus(whole.data(), (int)whole.size()), 0);
}

TEST(ModbusEngine, RequestChecksAndReplies)
{
    struct Case {
        const char* what;
        Bytes pdu;
        int mapResult;
        Bytes reply;  // PDU of the reply; empty: none
        const char* call;
    };
    // Highlights: 0x07D1 is 2001 coils and 0x7E is 126 registers, both over the limit, so both get
    // exception 3; 0xFFFF + 2 runs past the address space and gets 2. Map results 5, 9 and
    // kUnitMismatch all answer exception 4. A byte count of 247 with only one data byte gets no
    // reply, and 0x07B1 is 1969 coils.
    const Case cases[] = {
        {"read coils", {1, 0x00, 0x05, 0x00, 0x03}, 0, {1, 1, 0x05}, "coils 5 3"},
        {"2001 coils", {1, 0x00, 0x00, 0x07, 0xD1}, 0, {0x81, 3}, nullptr},
        {"0 coils", {1, 0x00, 0x00, 0x00, 0x00}, 0, {0x81, 3}, nullptr},
        {"past the address space", {1, 0xFF, 0xFF, 0x00, 0x02}, 0, {0x81, 2}, nullptr},
        {"read inputs", {2, 0x04, 0x00, 0x00, 0x02}, 0, {2, 1, 0x00}, "inputs 1024 2"},
        {"holding", {3, 0x07, 0x00, 0x00, 0x02}, 0, {3, 4, 0x10, 0x00, 0x10, 0x01}, "holding 1792 2"},
        {"126 registers", {3, 0x00, 0x00, 0x00, 0x7E}, 0, {0x83, 3}, nullptr},
        {"input registers refused", {4, 0x00, 0x00, 0x00, 0x01}, 2, {0x84, 2}, "input 0 1"},
        {"coil on", {5, 0x00, 0x03, 0xFF, 0x00}, 0, {5, 0x00, 0x03, 0xFF, 0x00}, "coil 3 1 u1"},
        {"coil 0x00FF", {5, 0x00, 0x03, 0x00, 0xFF}, 0, {0x85, 3}, nullptr},
        {"coil refused", {5, 0x00, 0x03, 0x00, 0x00}, 4, {0x85, 4}, "coil 3 0 u1"},
        {"coil busy", {5, 0x00, 0x03, 0x00, 0x00}, 6, {0x85, 6}, "coil 3 0 u1"},
        {"map result 5", {5, 0x00, 0x03, 0x00, 0x00}, 5, {0x85, 4}, "coil 3 0 u1"},
        {"other unit", {6, 0x0C, 0x00, 0x00, 0x01}, kUnitMismatch, {0x86, 4}, "register 3072 1"},
        {"map result 9", {6, 0x0C, 0x00, 0x00, 0x01}, 9, {0x86, 4}, "register 3072 1"},
        {"write coils",
         {15, 0x00, 0x00, 0x00, 0x0A, 0x02, 0x05, 0x01},
         0,
         {15, 0x00, 0x00, 0x00, 0x0A},
         "coils= 0 10 5"},
        {"write coils byte count", {15, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x05}, 0, {0x8F, 3}, nullptr},
        {"write coils byte count 247", {15, 0x00, 0x00, 0x00, 0x0A, 0xF7, 0x05}, 0, {}, nullptr},
        {"write coils 1969", {15, 0x00, 0x00, 0x07, 0xB1, 0xF6, 0x05}, 0, {0x8F, 3}, nullptr},
        {"function 16", {16, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01}, 0, {0x90, 1}, nullptr},
        {"function 43", {43, 14, 1, 0}, 0, {0xAB, 1}, nullptr},
        {"short", {3, 0x00}, 0, {}, nullptr},
    };
    // A fresh map for each case, so its calls hold only that case's request.
    for (const Case& c : cases) {
        FakeMap map;
        map.result = c.mapResult;
        const Served s = serveTcpFrame(map, tcp(0, 1, c.pdu));
        if (c.reply.empty()) {
            EXPECT_TRUE(s.reply.empty()) << c.what;
        } else {
            // The reply is the 7-byte MBAP header followed by the PDU. The transaction id is
            // echoed with protocol 0, and the low length byte counts the unit plus the PDU.
            ASSERT_EQ(s.reply.size(), 7 + c.reply.size()) << c.what;
            EXPECT_EQ(Bytes(s.reply.begin(), s.reply.begin() + 4), Bytes({0x12, 0x34, 0, 0})) << c.what;
            EXPECT_EQ(s.reply[5], c.reply.size() + 1) << c.what;
            EXPECT_EQ(Bytes(s.reply.begin() + 7, s.reply.end()), c.reply) << c.what;
        }
        if (c.call) {
            ASSERT_EQ(map.calls.size(), 1u) << c.what;
            EXPECT_EQ(map.calls[0], c.call) << c.what;
        } else {
            EXPECT_TRUE(map.calls.empty()) << c.what;
        }
    }
}

TEST(ModbusEngine, TcpFraming)
{
    FakeMap map;
    Served s = serveTcpFrame(map, tcp(1, 1, {3, 0x07, 0x00, 0x00, 0x01}));
    // Protocol 1 is not Modbus: no reply, and the map is not called.
    EXPECT_EQ(s.rc, RESULT_BAD_HEADER);
    EXPECT_TRUE(s.reply.empty());
    EXPECT_TRUE(map.calls.empty());

    const Bytes frame = tcp(0, 1, {3, 0x07, 0x00, 0x00, 0x01});
    // Five bytes cannot say the length yet, so the result is 0. With six, the total is 6 + the
    // length field 6, which is 12.
    EXPECT_EQ(tcpFrameLength(frame.data(), 5), 0);
    EXPECT_EQ(tcpFrameLength(frame.data(), 6), 12);
    Bytes huge = frame;
    huge[4] = 1;  // 256 + 6
    EXPECT_EQ(tcpFrameLength(huge.data(), huge.size()), -1);
    huge[4] = 0;
    // A length of 1 holds the unit byte only.
    huge[5] = 1;  // no function code
    EXPECT_EQ(tcpFrameLength(huge.data(), huge.size()), -1);
}

TEST(ModbusEngine, RtuAddressing)
{
    FakeMap map;
    Served s = serveRtuFrame(map, rtu(1, {3, 0x07, 0x00, 0x00, 0x01}));
    // A holding register read at 1792 answers 0x1000 in an RTU frame with its own CRC.
    EXPECT_EQ(s.reply, rtu(1, {3, 2, 0x10, 0x00}));

    // A broadcast is carried out and not answered.
    map.calls.clear();
    s = serveRtuFrame(map, rtu(0, {5, 0x00, 0x01, 0xFF, 0x00}));
    EXPECT_EQ(s.rc, RESULT_DONE);
    EXPECT_TRUE(s.reply.empty());
    ASSERT_EQ(map.calls.size(), 1u);
    EXPECT_EQ(map.calls[0], "coil 1 1 u0");
    map.result = 2;  // nor is a refused one
    EXPECT_TRUE(serveRtuFrame(map, rtu(0, {5, 0x00, 0x01, 0xFF, 0x00})).reply.empty());
    map.result = 0;

    // Another unit's request: nothing sent, its reply is checked.
    map.calls.clear();
    const Bytes request = rtu(7, {3, 0x00, 0x10, 0x00, 0x02});
    s = serveRtuFrame(map, request, 3);
    EXPECT_EQ(s.rc, RESULT_NOT_FOR_US);
    EXPECT_TRUE(s.reply.empty());
    EXPECT_TRUE(map.calls.empty());
    // The other unit's reply is checked against its request: a correct one is done; a flipped CRC
    // byte, a different unit, or a byte count of 2 for two registers (4 needed) each give their
    // own result code; an exception reply gives its code, 2.
    const Bytes good = rtu(7, {3, 4, 0, 1, 0, 2});
    EXPECT_EQ(checkForeignReply(request.data(), request.size(), good.data(), good.size()), RESULT_DONE);
    Bytes badCrc = good;
    badCrc.back() ^= 0xFF;
    EXPECT_EQ(checkForeignReply(request.data(), request.size(), badCrc.data(), badCrc.size()), RESULT_CRC);
    const Bytes otherUnit = rtu(8, {3, 4, 0, 1, 0, 2});
    EXPECT_EQ(checkForeignReply(request.data(), request.size(), otherUnit.data(), otherUnit.size()),
              RESULT_FOREIGN_UNIT);
    const Bytes shortCount = rtu(7, {3, 2, 0, 1});
    EXPECT_EQ(checkForeignReply(request.data(), request.size(), shortCount.data(), shortCount.size()),
              RESULT_FOREIGN_REPLY_BAD);
    const Bytes exceptionReply = rtu(7, {0x83, 2});
    EXPECT_EQ(checkForeignReply(request.data(), request.size(), exceptionReply.data(), exceptionReply.size()), 2);
    const Bytes write = rtu(7, {6, 0x00, 0x10, 0x00, 0x05});
    // A single-register write's reply is its request echoed, so the request itself passes as the
    // reply.
    EXPECT_EQ(checkForeignReply(write.data(), write.size(), write.data(), write.size()), RESULT_DONE);

    // A damaged frame and an unknown function are dropped without a reply.
    Bytes damaged = rtu(1, {3, 0x07, 0x00, 0x00, 0x01});
    // A PDU byte flipped after the CRC was taken.
    damaged[3] ^= 1;
    s = serveRtuFrame(map, damaged);
    EXPECT_EQ(s.rc, RESULT_CRC);
    EXPECT_TRUE(s.reply.empty());
    // Unlike over TCP, where function 16 gets exception 1, over RTU the unit's own unknown
    // function gets no reply.
    s = serveRtuFrame(map, rtu(1, {16, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01}));
    EXPECT_EQ(s.rc, RESULT_UNKNOWN_FUNCTION);
    EXPECT_TRUE(s.reply.empty());
    // Another unit's request is another unit's, whatever its function: its reply follows.
    EXPECT_EQ(serveRtuFrame(map, rtu(7, {16, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01})).rc, RESULT_NOT_FOR_US);
}

}  // namespace
