// The external RS-485 device models, driven by hand-built request frames.
#include <gtest/gtest.h>

#include "extdev_models.h"
#include "rig.h"

using namespace pdusim;
using namespace pdusim::testrig;

namespace {

std::string field(Rig& r, const std::string& dev, const std::string& f) { return r.cmd("dev get 1 " + dev + " " + f); }

}  // namespace

TEST(Conditioner, BothRegisterMaps)
{
    // As these checks use them, read gives the registers or a single negative exception code, and
    // reg gives one register or a negative code. send gives 0 for a normal answer, the exception
    // code, or -1 for silence.
    Rig r(R"({"type": "conditioner", "id": "c0", "address": 5, "model": 0},
           {"type": "conditioner", "id": "c1", "address": 6, "model": 1})");
    // Model 0: the blocks its driver reads, writes where the map takes them.
    for (auto [reg, count] : std::vector<std::pair<int, int>>{
             {0x0101, 4}, {0x0500, 5}, {0x0600, 24}, {0x0700, 4}, {0x070A, 1}, {0x0801, 1}})
        EXPECT_EQ(r.read(5, 3, reg, count).size(), size_t(count)) << std::hex << reg;
    // 0x0618 is one past the 24-register block at 0x0600.
    EXPECT_EQ(r.reg(5, 3, 0x0618), -kExIllegalAddress);
    EXPECT_EQ(r.reg(5, 3, 0x0400), -kExIllegalAddress) << "a model-1 register";
    ASSERT_EQ(r.cmd("dev set 1 c0 alarm10 1"), "ok");
    EXPECT_EQ(r.reg(5, 3, 0x060E), 1) << "compressor alarm";
    ASSERT_EQ(r.cmd("dev set 1 c0 flag3 1"), "ok");
    EXPECT_EQ(r.reg(5, 3, 0x0104), 1);
    EXPECT_EQ(r.send(writeMany(5, 0x0700, {0xFFFB, 2, 18, 3})), 0);
    // 0xFFFB written at 0x0700 is -5 as a signed 16-bit value.
    EXPECT_NE(r.cmd("dev info 1 c0").find("coolingStopPoint=-5"), std::string::npos);
    EXPECT_EQ(r.send(writeMany(5, 0x0500, {1})), kExIllegalAddress) << "measurements are read only";
    ASSERT_EQ(r.cmd("dev set 1 c0 write_fail 1"), "ok");
    EXPECT_EQ(r.send(writeMany(5, 0x0801, {1})), kExDeviceFailure);
    // With write_fail set, the write is refused with a device failure and the register keeps 0.
    EXPECT_EQ(field(r, "c0", "h.0x0801"), "ok 0");

    // Model 1.
    for (auto [reg, count] : std::vector<std::pair<int, int>>{{0x0100, 1},
                                                              {0x0105, 1},
                                                              {0x010D, 1},
                                                              {0x0200, 2},
                                                              {0x0214, 1},
                                                              {0x0300, 8},
                                                              {0x0400, 1},
                                                              {0x0500, 5},
                                                              {0x051D, 3},
                                                              {0x0529, 2},
                                                              {0x0560, 1},
                                                              {0x0569, 7}})
        EXPECT_EQ(r.read(6, 3, reg, count).size(), size_t(count)) << std::hex << reg;
    // Model 1 reports off as 0x17, and after onoff it reports 0x15.
    EXPECT_EQ(r.reg(6, 3, 0x0400), 0x17) << "off";
    ASSERT_EQ(r.cmd("dev set 1 c1 onoff 1"), "ok");
    EXPECT_EQ(r.reg(6, 3, 0x0400), 0x15);
    ASSERT_EQ(r.cmd("dev set 1 c1 alarm30 0x20"), "ok");
    EXPECT_EQ(r.reg(6, 3, 0x056E), 0x20);
    ASSERT_EQ(r.cmd("dev set 1 c1 returnAirTemp 0x7FFF"), "ok");
    // The 0x7FFF value set on the control side passes to the bus unchanged.
    EXPECT_EQ(r.reg(6, 3, 0x0100), 0x7FFF);
    EXPECT_EQ(r.send(writeMany(6, 0x0300, {220, 5, 500, 10, 300, 0xFFCE, 800, 200})), 0);
    // The signed set point 0xFFCE (-50) is stored and read back raw.
    EXPECT_EQ(r.reg(6, 3, 0x0305), 0xFFCE);
    EXPECT_EQ(r.send(writeMany(6, 0x0400, {23})), 0);
    // Writing 23, which is 0x17, switches the unit off again.
    EXPECT_EQ(r.reg(6, 3, 0x0400), 0x17);
    // A read taking the failing register fails whole; the others answer.
    ASSERT_EQ(r.cmd("dev set 1 c1 read_fail 0x056F"), "ok");
    // 0x056F is the last of the seven registers from 0x0569, so that read fails, while 0x0560 is
    // unaffected.
    EXPECT_EQ(r.read(6, 3, 0x0569, 7), std::vector<int>{-kExDeviceFailure});
    EXPECT_EQ(r.read(6, 3, 0x0560, 1).size(), 1u);
    // A read_fail value of -1 disarms the failure.
    ASSERT_EQ(r.cmd("dev set 1 c1 read_fail -1"), "ok");
    EXPECT_EQ(r.read(6, 3, 0x0569, 7).size(), 7u);
}

TEST(Thermostat, BlockSizeCommandsAndAddress)
{
    Rig r(R"({"type": "thermostat", "id": "t", "address": 3, "version": 533, "version2": 258},
           {"type": "thermostat", "id": "old", "address": 9, "version": 277})");
    EXPECT_EQ(r.reg(3, 4, 28), 533);
    EXPECT_EQ(r.read(3, 4, 0, 35).size(), 35u);
    // version2 258 is 0x0102, and it reads at input register 34.
    EXPECT_EQ(r.reg(3, 4, 34), 0x0102);
    // Version 277 exposes only 34 input registers, so a request for 35 fails whole.
    EXPECT_EQ(r.read(9, 4, 0, 35), std::vector<int>{-kExIllegalAddress}) << "version 277: 34 registers";
    EXPECT_EQ(r.read(9, 4, 0, 34).size(), 34u);
    EXPECT_EQ(r.read(3, 4, 0x0100, 2).size(), 2u);
    EXPECT_EQ(r.read(3, 3, 0, 54).size(), 54u);
    EXPECT_EQ(r.read(3, 3, 0x0110, 7).size(), 7u);
    // 1-Wire search: register 14 takes 1 and reads it back.
    EXPECT_EQ(r.send(writeReq(3, 14, 1)), 0);
    EXPECT_EQ(r.reg(3, 3, 14), 1);
    EXPECT_NE(r.cmd("dev info 1 t").find("searches=1"), std::string::npos);
    // The overheat hysteresis is a byte in the controller.
    EXPECT_EQ(r.send(writeReq(3, 26, 300)), 0);
    // 300 does not fit in a byte, and 300 - 256 = 44 is what reads back.
    EXPECT_EQ(r.reg(3, 3, 26), 44);
    ASSERT_EQ(r.cmd("dev set 1 t alarmsLow 0x0800"), "ok");
    // alarmsLow appears in input register 25.
    EXPECT_EQ(r.reg(3, 4, 25), 0x0800);
    // A new address: answered at the old one, then the controller is at the new one.
    EXPECT_EQ(r.send(writeReq(3, 39, 4)), 0);
    // The old address 3 is now silent, so send returns -1.
    EXPECT_EQ(r.send(readReq(3, 4, 28, 1)), -1);
    EXPECT_EQ(r.reg(4, 4, 28), 533);
}

TEST(Expander, ModelsOutputsResetAndAddress)
{
    Rig r(R"({"type": "expander", "id": "mix", "address": 7, "model": "EXMIX14"},
           {"type": "expander", "id": "din", "address": 8, "model": "EXDIN16"},
           {"type": "expander", "id": "dio", "address": 9, "model": "EXDIO08", "fields": {"din2": 1}})");
    // Only din2 is set, which gives bit 2 = 0x0004.
    EXPECT_EQ(r.reg(9, 3, 0x0090), 0x0004);
    EXPECT_EQ(r.send(writeReq(7, 0x0080, 4)), 0) << "output 2 on";
    EXPECT_EQ(r.reg(7, 3, 0x0080), 4);
    EXPECT_NE(r.cmd("dev info 1 mix").find("output_writes=1"), std::string::npos);
    ASSERT_EQ(r.cmd("dev set 1 mix ain1 200"), "ok");
    // ain1 is the second of the six analog registers from 0x00A0.
    EXPECT_EQ(r.read(7, 3, 0x00A0, 6), (std::vector<int>{0, 200, 0, 0, 0, 0}));
    EXPECT_EQ(r.reg(8, 3, 0x0080), -kExIllegalAddress) << "EXDIN16 has no outputs";
    EXPECT_EQ(r.reg(9, 3, 0x00A0), -kExIllegalAddress) << "EXDIO08 has no analog inputs";
    ASSERT_EQ(r.cmd("dev set 1 din inputs 0x8001"), "ok");
    EXPECT_EQ(r.reg(8, 3, 0x0090), 0x8001);
    // Address register.
    EXPECT_EQ(r.send(writeReq(8, 0x00FD, 12)), 0);
    // After the move to address 12, the inputs set before are still there.
    EXPECT_EQ(r.reg(12, 3, 0x0090), 0x8001);
    // Factory reset at 255 (one expander on that line here).
    Rig one(R"({"type": "expander", "id": "x", "address": 20, "model": "EXDIO08"})");
    // Outputs are set to 0x81 first, so the reset visibly clears them.
    EXPECT_EQ(one.send(writeReq(20, 0x0080, 0x81)), 0);
    // At 0x00FB only the value 0 is accepted as a reset.
    EXPECT_EQ(one.send(writeReq(255, 0x00FB, 1)), kExIllegalValue);
    EXPECT_EQ(one.send(writeReq(255, 0x00FB, 0)), 0);
    // After the reset the expander answers at address 1 with its outputs cleared.
    EXPECT_EQ(one.reg(1, 3, 0x0080), 0) << "at the factory address, outputs off";
    // The old address 20 no longer answers.
    EXPECT_EQ(one.send(readReq(20, 3, 0x0090, 1)), -1);
}

TEST(Doorhub, InputBlockMirrorSearchAndDevicesBehind)
{
    Rig r(R"({"type": "doorhub", "id": "hub", "address": 10, "sw": 262},
           {"type": "keypad", "id": "kp", "address": 40, "hub": "hub"},
           {"type": "cardlock", "id": "lock", "address": 41, "hub": "hub"})");
    // The hub's clock is taken from monotonic time, so its counter has grown since start.
    r.now = monoNow();
    auto block = r.read(10, 4, 0, 37);
    ASSERT_EQ(block.size(), 37u);
    EXPECT_EQ(block[1], 0x0106);
    // Input registers 5 and 6 form one 32-bit counter, high word first.
    EXPECT_GT((block[5] << 16) | block[6], 5) << "counter past 5 from the start";
    // 7 sets bits 0 to 2.
    EXPECT_EQ(block[11], 7) << "three sensors present";
    // Settings registers read back in inputs 15-25.
    EXPECT_EQ(r.send(writeReq(10, 0x0002, 0x0123)), 0);
    EXPECT_EQ(r.send(writeMany(10, 0x0032, {1, 2, 0})), 0);
    EXPECT_EQ(r.send(writeReq(10, 0x03FD, 1192)), 0);
    block = r.read(10, 4, 0, 37);
    // Holding 0x0002 reads back at input 16, 0x0032 to 0x0034 at inputs 19 to 21, and 0x03FD at
    // input 25.
    EXPECT_EQ(block[16], 0x0123);
    EXPECT_EQ(std::vector<int>(block.begin() + 19, block.begin() + 22), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(block[25], 1192);
    ASSERT_EQ(r.cmd("dev set 1 hub door 1"), "ok");
    ASSERT_EQ(r.cmd("dev set 1 hub present2 0"), "ok");
    EXPECT_EQ(r.reg(10, 4, 10), 2);
    // Turning off present2 removes 2 from the mask, so 7 becomes 5.
    EXPECT_EQ(r.reg(10, 4, 11), 5);
    // Devices behind: addrShift + their offsets.
    EXPECT_EQ(r.send(writeReq(10, 0x00C8, 55)), 0);
    EXPECT_EQ(r.send(writeReq(10, 0x00C9, 2)), 0);
    EXPECT_EQ(r.send(writeReq(10, 0x00CA, 3)), 0);
    EXPECT_EQ(r.read(58, 3, 0x5000, 11).size(), 11u) << "keypad at 55 + 3";
    EXPECT_EQ(r.read(57, 3, 32, 22).size(), 22u) << "lock at 55 + 2";
    // Once behind the hub, the keypad no longer answers at its configured address 40.
    EXPECT_EQ(r.send(readReq(40, 3, 0x5000, 1)), -1) << "not at its own address";

    // Lock search: running for the search time, then its outcome.
    EXPECT_EQ(r.reg(10, 3, 400), 0);
    EXPECT_EQ(r.send(writeReq(10, 400, 1)), 0);
    EXPECT_EQ(r.reg(10, 3, 400), 1);
    // The search stays running at 2.9 s and has ended by 3.1 s.
    r.now += 2.9;
    EXPECT_EQ(r.reg(10, 3, 400), 1);
    r.now += 0.2;
    // When the search ends, register 400 shows its outcome: 2 here, and 0 below once search_result
    // is 0.
    EXPECT_EQ(r.reg(10, 3, 400), 2);
    // The cast holds because the id "hub" was configured as a doorhub.
    auto* hub = static_cast<Doorhub*>(r.bus().find("hub"));
    ASSERT_TRUE(hub->set("search_result", "0", r.now).ok);
    EXPECT_EQ(r.send(writeReq(10, 400, 1)), 0);
    r.now += 3.5;
    EXPECT_EQ(r.reg(10, 3, 400), 0);
    // Address and baud registers.
    EXPECT_EQ(r.send(writeReq(10, 1001, 1192)), 0);
    EXPECT_EQ(r.send(writeReq(10, 1000, 11)), 0);
    // The baud register is written before the address, and it is then read back at the new address
    // 11.
    EXPECT_EQ(r.reg(11, 3, 1001), 1192);
}

TEST(Keypad, DisplayAndPin)
{
    Rig r(R"({"type": "keypad", "id": "kp", "address": 30})");
    EXPECT_EQ(r.send(writeMany(30, 0x5000, {0xFFFD, 45, 230, 12, 0, 0, 0, 0, 0, 0, 1})), 0);
    EXPECT_EQ(r.send(writeMany(30, 0x0380, {0x5A2D, 0x5002, 0x5A2D, 0x5000, 0x5A2D, 0x5001, 0x5A2D, 0x5004})), 0);
    // 0x5003 holds the fourth value written, which is 12.
    EXPECT_EQ(r.reg(30, 3, 0x5003), 12);
    // The last of the eight registers from 0x0380 reads 0x5004.
    EXPECT_EQ(r.reg(30, 3, 0x0387), 0x5004);
    EXPECT_EQ(r.reg(30, 3, 0x500B), 0);
    ASSERT_EQ(r.cmd("dev set 1 kp pin 1234"), "ok");
    EXPECT_EQ(r.reg(30, 3, 0x500B), 1234);
    EXPECT_EQ(r.reg(30, 3, 0x500B), 1234) << "held until cleared";
    ASSERT_EQ(r.cmd("dev set 1 kp refuse_clear 1"), "ok");
    // With refuse_clear set, clearing fails with a device failure and the PIN stays.
    EXPECT_EQ(r.send(writeReq(30, 0x500B, 0)), kExDeviceFailure);
    EXPECT_EQ(r.reg(30, 3, 0x500B), 1234);
    ASSERT_EQ(r.cmd("dev set 1 kp refuse_clear 0"), "ok");
    EXPECT_EQ(r.send(writeReq(30, 0x500B, 0)), 0);
    EXPECT_EQ(r.reg(30, 3, 0x500B), 0);
}

TEST(CardLock, CardsSwipesOpenAndClear)
{
    Rig r(R"({"type": "cardlock", "id": "lock", "address": 12, "firmware": 260, "modelCode": 5393})");
    r.now = monoNow();
    // The firmware 260 reads at register 1, and the model code 5393 is the first register of the
    // block at 20.
    EXPECT_EQ(r.reg(12, 3, 1), 260);
    EXPECT_EQ(r.read(12, 3, 20, 7)[0], 5393);
    auto block = r.read(12, 3, 32, 22);
    ASSERT_EQ(block.size(), 22u);
    // Card word 513 (bytes 01 02 00 00, least significant first).
    EXPECT_EQ(r.send(writeMany(12, 0x0043, {0, 0x0102, 0x0000})), 0);
    // After the card is added, register 50 reads 1.
    EXPECT_EQ(r.reg(12, 3, 50), 1);
    // Card frame, type 3 (format 0x30) card 65536 (bytes 00 00 01 00).
    EXPECT_EQ(r.send(writeMany(12, 0x0060, {0x0130, 0, 0, 0, 0x0000, 0x0100})), 0);
    EXPECT_EQ(r.reg(12, 3, 53), 0x0001);
    EXPECT_EQ(field(r, "lock", "cards"), "ok 513:12,65536:3");
    EXPECT_EQ(r.send(writeMany(12, 0x0060, {0x011A, 0, 0, 0, 0x0900, 0x0000})), 0);
    EXPECT_EQ(r.reg(12, 3, 53), 0x0101) << "type 4 in the high byte";
    EXPECT_EQ(r.send(writeMany(12, 0x0047, {0, 0x0102, 0x0000})), 0);
    // Writing the same card at 0x0047 sets register 50 back to 0.
    EXPECT_EQ(r.reg(12, 3, 50), 0);

    // A swipe: event code, card in 40-41, the stamp moves.
    int stamp = r.reg(12, 3, 42);
    ASSERT_EQ(r.cmd("dev set 1 lock event 2"), "ok");
    ASSERT_EQ(r.cmd("dev set 1 lock swipe 513"), "ok");
    block = r.read(12, 3, 32, 22);
    EXPECT_EQ(block[38 - 32], 2);
    EXPECT_EQ(block[40 - 32], 0x0102);
    EXPECT_EQ(block[41 - 32], 0);
    EXPECT_NE(block[42 - 32], stamp);
    ASSERT_EQ(r.cmd("dev set 1 lock door 1"), "ok");
    EXPECT_EQ(r.reg(12, 3, 32), 1);

    // Open, open time, delete all, address.
    EXPECT_EQ(r.send(writeReq(12, 0x2001, 50)), 0);
    // At 0x2004 only 0x33 is accepted, and each accepted open is counted in opens.
    EXPECT_EQ(r.send(writeReq(12, 0x2004, 0x22)), kExIllegalValue);
    EXPECT_EQ(r.send(writeReq(12, 0x2004, 0x33)), 0);
    EXPECT_EQ(field(r, "lock", "opens"), "ok 1");
    EXPECT_EQ(r.send(writeReq(12, 0x2006, 0x11)), 0);
    // 0x11 at 0x2006 deletes every card, so the list shows "-" and register 53 returns to 0.
    EXPECT_EQ(field(r, "lock", "cards"), "ok -");
    EXPECT_EQ(r.reg(12, 3, 53), 0);
    EXPECT_EQ(r.send(writeReq(12, 0x2000, 14)), 0);
    // After the address write, the lock answers at 14 with the same firmware.
    EXPECT_EQ(r.reg(14, 3, 1), 260);
}

TEST(RegDev, EveryFunctionAndRawEcho)
{
    // The h., i. and d. prefixes preload a holding register, an input register and a discrete
    // input.
    Rig r(R"({"type": "regdev", "id": "rd", "address": 33, "fields": {"h.5": 7, "i.2": 9, "d.3": 1}})");
    EXPECT_EQ(r.reg(33, 3, 5), 7);
    EXPECT_EQ(r.reg(33, 4, 2), 9);
    // Function 5 with the value 0xFF00 sets coil 4.
    EXPECT_EQ(r.send(frame({33, 5, 0, 4, 0xFF, 0})), 0);
    EXPECT_EQ(field(r, "rd", "c.4"), "ok 1");
    // Function 15 writes 10 coils from 8 with the bytes 0x05 and 0x02. Bits 0 and 2 set coils 8
    // and 10, and bit 1 of the second byte sets coil 17.
    EXPECT_EQ(r.send(frame({33, 15, 0, 8, 0, 10, 2, 0x05, 0x02})), 0);
    EXPECT_EQ(field(r, "rd", "c.10"), "ok 1");
    EXPECT_EQ(field(r, "rd", "c.17"), "ok 1");
    // Reading the same 10 coils returns byte count 2 followed by the same two bytes.
    auto coils = r.bus().process(frame({33, 1, 0, 8, 0, 10}), r.now);
    ASSERT_TRUE(coils.answer);
    EXPECT_EQ((*coils.answer)[2], 2);
    EXPECT_EQ((*coils.answer)[3], 0x05);
    EXPECT_EQ((*coils.answer)[4], 0x02);
    auto discrete = r.bus().process(frame({33, 2, 0, 0, 0, 8}), r.now);
    ASSERT_TRUE(discrete.answer);
    // Discrete input 3 is bit 3 of the first byte, which gives 0x08.
    EXPECT_EQ((*discrete.answer)[3], 0x08);
    EXPECT_EQ(r.send(writeMany(33, 0, {1, 2, 3})), 0);
    EXPECT_EQ(r.read(33, 3, 0, 3), (std::vector<int>{1, 2, 3}));
    // Register 256 is out of range.
    EXPECT_EQ(r.reg(33, 3, 256), -kExIllegalAddress);
    // A function it does not know: the frame comes back as it came.
    Bytes raw = frame({33, 0x41, 1, 2, 3});
    auto out = r.bus().process(raw, r.now);
    ASSERT_TRUE(out.answer);
    EXPECT_EQ(*out.answer, raw);
}
