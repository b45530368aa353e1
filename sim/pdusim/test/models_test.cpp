// Device models and the bus, driven by hand-built request frames.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>

#include "camera.h"
#include "control.h"
#include "mdu.h"
#include "rtc.h"
#include "scenario.h"
#include "rig.h"

using namespace pdusim;

using namespace pdusim::testrig;

namespace {

constexpr int kKeyHi = kDefaultAccessKey >> 16, kKeyLo = kDefaultAccessKey & 0xFFFF;

}  // namespace

TEST(Framing, SilenceWhereARealBusGivesNone)
{
    Rig r(R"({"type": "mdu", "address": 1, "family": 17, "variant": 22},
           {"type": "mdu", "id": "twin", "address": 1, "family": 17, "variant": 22, "plugged": false})");
    Bytes bad = readReq(1, 3, 1, 2);
    bad.back() ^= 1;
    auto out = r.bus().process(bad, r.now);
    EXPECT_FALSE(out.answer);
    EXPECT_EQ(out.note, "crc-error");
    EXPECT_EQ(r.bus().process(readReq(9, 3, 1, 2), r.now).note, "no-device");

    r.bus().frozen = true;
    EXPECT_EQ(r.send(readReq(1, 3, 1, 2)), -1);
    r.bus().frozen = false;

    // The unplugged twin stays off the wire; plugged in, both drive it.
    EXPECT_EQ(r.read(1, 3, 1, 2), (std::vector<int>{17, 22}));
    ASSERT_EQ(r.cmd("dev plug 1 twin"), "ok");
    out = r.bus().process(readReq(1, 3, 1, 2), r.now);
    ASSERT_TRUE(out.answer);
    EXPECT_EQ(out.note, "collision");
    EXPECT_FALSE(crcOk(*out.answer));
    ASSERT_EQ(r.cmd("dev unplug 1 1"), "ok");  // the first device at address 1
    EXPECT_EQ(r.cmd("dev get 1 mdu1 plugged"), "ok 0");

    // Exceptions: unknown function, unmapped register, bad quantity.
    EXPECT_EQ(r.send(frame({1, 0x2B, 0x0E, 1, 0})), 1);
    EXPECT_EQ(r.send(readReq(1, 4, 0x0F, 1)), 2);
    EXPECT_EQ(r.send(readReq(1, 3, 1, 126)), 3);
    // Any module answers the report-server-id probe.
    EXPECT_EQ(r.send(frame({1, 0x11})), 0);
}

TEST(Mdu, ModelTable)
{
    struct Case {
        int family, variant, relays, channels;
        bool display, bank;
        std::string name;
    };
    const Case cases[] = {
        {17, 52, 4, 4, false, true, "MM17.00M52"},  {11, 4, 3, 3, true, false, "MM01.11M4"},
        {0, 3, 0, 3, true, true, "MM01.11M3"},      {16, 2, 6, 6, false, false, "MM01.16M2"},
        {14, 5, 5, 0, false, false, "MM01.14M5"},   {21, 9, 0, 6, true, true, "MM21.00M9"},
        {17, 73, 0, 0, false, false, "MM17.00M73"}, {22, 1, 0, 0, false, false, "MM01.22M1"},
    };
    for (const Case& c : cases) {
        MduModel m = mduModelOf(c.family, c.variant);
        EXPECT_EQ(m.relays, c.relays) << c.name;
        EXPECT_EQ(m.channels, c.channels) << c.name;
        EXPECT_EQ(m.display, c.display) << c.name;
        EXPECT_EQ(m.bankMeter, c.bank) << c.name;
        EXPECT_EQ(mduModelName(c.family, c.variant), c.name);
    }
}

TEST(Mdu, IdentityMeasurementsAndEnergy)
{
    Rig r(R"({"type": "mdu", "address": 2, "family": 16, "variant": 2, "sw": "1.27", "accumulate": false,
            "channels": [{"voltage": 231.4, "current": 1.21, "pf": 0.5, "energy": 30410},
                         {}, {}, {}, {"voltage": 229.0, "current": 2.0, "energy": 12345}]},
           {"type": "mdu", "address": 3, "family": 11, "variant": 2, "sw": "1.26"})");
    EXPECT_EQ(r.read(2, 3, 1, 2), (std::vector<int>{16, 2}));
    EXPECT_EQ(r.reg(2, 4, 30), 0x011B);

    auto p = r.read(2, 4, 0, 15);
    ASSERT_EQ(p.size(), 15u);
    EXPECT_EQ(p[0], 23140);      // V x 100
    EXPECT_EQ(p[3], 121);        // A x 100
    EXPECT_EQ(p[6], 1400);       // 231.4 x 1.21 x 0.5 = 0.14 kW, x 10000
    EXPECT_EQ(p[12], 2800);      // apparent
    EXPECT_NEAR(p[9], 2425, 1);  // reactive
    auto p2 = r.read(2, 4, 0x24, 15);
    ASSERT_EQ(p2.size(), 15u);
    EXPECT_EQ(p2[1], 22900);  // channel 5 voltage
    EXPECT_EQ(r.read(2, 4, 0x100, 18)[0], 3041);
    EXPECT_EQ(r.read(2, 4, 0x100, 18)[4], 1234);

    // Software up to 1.26 has no energy counters; family 11 no second block.
    EXPECT_EQ(r.reg(3, 4, 0x100), -2);
    EXPECT_EQ(r.reg(3, 4, 0x24), -2);
    EXPECT_EQ(r.send(writeReq(3, 0x130, 1)), 2);

    EXPECT_EQ(r.send(writeReq(2, 0x130, 2)), 3);
    EXPECT_EQ(r.send(writeReq(2, 0x130, 1)), 0);
    EXPECT_EQ(r.read(2, 4, 0x100, 18), std::vector<int>(18, 0));

    // A word a model would not give by itself can be pinned.
    ASSERT_EQ(r.cmd("dev pin 1 2 input 3 0xFFFF"), "ok");
    EXPECT_EQ(r.reg(2, 4, 3), 0xFFFF);
    EXPECT_EQ(r.cmd("dev regs 1 2 2 3 input"), "ok 59D8 FFFF 0000");
}

TEST(Mdu, EnergyFollowsActivePower)
{
    Rig r(R"({"type": "mdu", "address": 1, "family": 17, "variant": 17, "sw": "1.31",
            "channels": [{"voltage": 200, "current": 5, "pf": 1, "energy": 100}]})");
    r.read(1, 4, 0x100, 6);
    r.now += 360;                       // 1 kW for a tenth of an hour
    EXPECT_EQ(r.reg(1, 4, 0x100), 20);  // 100 + 100 Wh, counted in 10 Wh
}

TEST(Mdu, RelaysAtTheirRegisters)
{
    Rig r(R"({"type": "mdu", "address": 1, "family": 11, "variant": 2},
           {"type": "mdu", "address": 2, "family": 17, "variant": 22, "allChannels": {"current": 1.0}},
           {"type": "mdu", "address": 3, "family": 17, "variant": 19},
           {"type": "mdu", "address": 4, "family": 0, "variant": 2})");
    // Three relays: control from 0x0005; family 11 (and family 0, which is 11) reports from 0x0015.
    for (int a : {1, 4}) {
        EXPECT_EQ(r.send(writeMany(a, 0x0005, {0, 1, 0})), 0) << a;
        EXPECT_EQ(r.read(a, 4, 0x15, 3), (std::vector<int>{0, 1, 0})) << a;
        EXPECT_EQ(r.reg(a, 4, 0x500), -2) << a;
    }
    EXPECT_EQ(r.reg(4, 3, 0x0001), 0);  // the module still says 0
    EXPECT_EQ(r.cmd("dev get 1 4 name"), "ok MM01.11M2");
    // Six relays: control and states at 0x0500; an open relay carries no current.
    EXPECT_EQ(r.send(writeReq(2, 0x0503, 0)), 0);
    EXPECT_EQ(r.read(2, 4, 0x500, 6), (std::vector<int>{1, 1, 1, 0, 1, 1}));
    EXPECT_EQ(r.reg(2, 4, 0x04), 100);
    EXPECT_EQ(r.reg(2, 4, 0x27), 0);
    EXPECT_EQ(r.reg(2, 4, 0x28), 100);
    EXPECT_EQ(r.send(writeReq(2, 0x0500, 2)), 3);
    // Three relays of another family: control at 0x0005, states at 0x0500.
    EXPECT_EQ(r.send(writeReq(3, 0x0006, 0)), 0);
    EXPECT_EQ(r.read(3, 4, 0x500, 3), (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(r.cmd("dev get 1 3 relay2"), "ok 0");

    // A relay that takes its time reports the old state until it has switched.
    ASSERT_EQ(r.cmd("dev set 1 3 relay_delay 0.2"), "ok");
    ASSERT_EQ(r.send(writeReq(3, 0x0005, 0)), 0);
    EXPECT_EQ(r.reg(3, 4, 0x500), 1);
    EXPECT_EQ(r.reg(3, 3, 0x0005), 0);
    r.now += 0.3;
    EXPECT_EQ(r.reg(3, 4, 0x500), 0);
    // Writes repeated while the relay is on its way keep the first deadline.
    ASSERT_EQ(r.send(writeReq(3, 0x0005, 1)), 0);
    for (int k = 0; k < 3; ++k) {
        r.now += 0.1;
        ASSERT_EQ(r.send(writeReq(3, 0x0005, 1)), 0);
    }
    EXPECT_EQ(r.reg(3, 4, 0x500), 1);
}

TEST(Mdu, IndicationAndDisplay)
{
    Rig r(R"({"type": "mdu", "address": 1, "family": 11, "variant": 4})");
    EXPECT_EQ(r.send(writeMany(1, 0x2500, {1, 1, 2, 0, 0, 1, 1})), 0);
    EXPECT_EQ(r.read(1, 3, 0x2500, 7), (std::vector<int>{1, 1, 2, 0, 0, 1, 1}));
    EXPECT_EQ(r.cmd("dev get 1 1 ind1"), "ok 1/2");

    // Power-up asks for everything; writing 0 clears the resend bit only.
    EXPECT_EQ(r.reg(1, 3, 0x0008), 0x0F);
    EXPECT_EQ(r.send(writeReq(1, 0x0008, 0)), 0);
    EXPECT_EQ(r.reg(1, 3, 0x0008), 0x0E);

    // Identity: "PDU-X", serial 0x01020304, 3.6.1, hw 5, 192.168.1.20/255.255.255.0,
    // gateway 192.168.1.1, MAC 00:11:22:33:44:55.
    EXPECT_EQ(r.send(writeMany(1, 0x0250, {0x5044, 0x552D, 0x5800, 0,      0,      0,      0,      0,      0,
                                           0,      0,      0,      0,      0,      0,      0,      0,      0,
                                           0,      0,      0x0102, 0x0304, 0x0601, 0x0500, 0x1401, 0xA8C0, 0xFFFF,
                                           0x00FF, 0xA8C0, 0x0101, 0x5544, 0x3322, 0x1100, 3,      0})),
              0);
    EXPECT_EQ(r.send(writeMany(1, 0x00C0, {2, 0x0103, 0x5465, 0x6D70, 0x3100, 0, 0})), 0);
    EXPECT_EQ(r.send(writeMany(1, 0x0080, {2, 1, 0x1780, 0})), 0);
    EXPECT_EQ(r.send(writeMany(1, 0x0200, {0x0301, 230, 0x0C4C, 0x0080})), 0);
    std::string panel = r.cmd("dev panel 1 1");
    for (const char* want : {"model=\"PDU-X\"", "serial=16909060", "sw=3.6.1", "hw=5", "ip=192.168.1.20",
                             "mask=255.255.255.0", "gw=192.168.1.1", "mac=00:11:22:33:44:55",
                             "outlets=[1:on/230/12.30/0.50]", "sensors=[2:1/3/\"Temp1\"=1:17800000]"})
        EXPECT_NE(panel.find(want), std::string::npos) << want << " in " << panel;

    // A push that ends with the end entry replaces the list; the end entry is no sensor,
    // and a shorter new list leaves nothing of the old one behind.
    const int kNoName[] = {0x6E6F, 0x206E, 0x616D, 0x6500, 0};
    auto entry = [&](int i, int code, const int* name) {
        return r.send(writeMany(1, 0x00C0, {i, code, name[0], name[1], name[2], name[3], name[4]}));
    };
    const int kA[] = {0x4100, 0, 0, 0, 0};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(entry(i, 0x0103, kA), 0);
    ASSERT_EQ(entry(3, 0, kNoName), 0);
    EXPECT_NE(r.cmd("dev panel 1 1").find("sensors=[0:1/3/\"A\",1:1/3/\"A\",2:1/3/\"A\"=1:17800000]"),
              std::string::npos)
        << r.cmd("dev panel 1 1");
    ASSERT_EQ(entry(0, 0x0204, kA), 0);
    ASSERT_EQ(entry(1, 0, kNoName), 0);
    EXPECT_NE(r.cmd("dev panel 1 1").find("sensors=[0:2/4/\"A\"]"), std::string::npos) << r.cmd("dev panel 1 1");
    // Outlets past the load count of a new phase header are gone.
    ASSERT_EQ(r.send(writeMany(1, 0x0200, {0x0100, 230, 0, 0})), 0);
    ASSERT_EQ(r.send(writeReq(1, 0x0230, 0x0001)), 0);
    EXPECT_NE(r.cmd("dev panel 1 1").find("outlets=[0:off/230/0.00/0.00]"), std::string::npos)
        << r.cmd("dev panel 1 1");

    // A module without a display has none of it.
    Rig plain(R"({"type": "mdu", "address": 1, "family": 11, "variant": 2})");
    EXPECT_EQ(plain.reg(1, 3, 0x0008), -2);
    EXPECT_EQ(plain.send(writeReq(1, 0x0250, 1)), 2);
}

TEST(Cascade, AddressingAndReset)
{
    Rig r(R"({"type": "mdu", "address": 1, "family": 17, "variant": 22},
           {"type": "cpdu", "id": "c", "modules": [{"family": 11, "variant": 4}, {"family": 16, "variant": 2}]})");
    EXPECT_EQ(r.read(224, 3, 1, 2), (std::vector<int>{11, 4}));
    EXPECT_EQ(r.read(225, 3, 1, 2), (std::vector<int>{16, 2}));
    for (int a : {224, 225}) {
        EXPECT_EQ(r.send(writeReq(a, 0x281C, 2)), 0);
        EXPECT_EQ(r.send(writeReq(a, 0x0040, 32)), 0);
    }
    EXPECT_EQ(r.send(readReq(224, 3, 1, 2)), -1);
    EXPECT_EQ(r.read(33, 3, 1, 2), (std::vector<int>{16, 2}));
    EXPECT_EQ(r.reg(32, 3, 0x281C), 2);
    // The broadcast reset sends every cascaded module back; the own unit's stay put.
    EXPECT_EQ(r.send(writeReq(0, 0x281C, 0)), -1);
    EXPECT_EQ(r.send(writeReq(0, 0x0040, 224)), -1);
    EXPECT_EQ(r.read(224, 3, 1, 2), (std::vector<int>{11, 4}));
    EXPECT_EQ(r.read(1, 3, 1, 2), (std::vector<int>{17, 22}));
    EXPECT_EQ(r.reg(224, 3, 0x281C), 0);
}

TEST(Control, PluggedBackInIsAPowerUp)
{
    Rig r(R"({"type": "mdu", "id": "own", "address": 1, "family": 11, "variant": 4, "relays": [1, 0, 1]},
           {"type": "cpdu", "id": "c", "unitId": 1, "modules": [{"family": 16, "variant": 2}]},
           {"type": "ats", "address": 15})");
    auto uptime = [&] {
        auto u = r.read(15, 4, 8, 2);
        return u.size() == 2 ? long(u[0]) << 16 | u[1] : -1;
    };
    // Changed while powered: relays, display, cascade address, switch uptime.
    ASSERT_EQ(r.send(writeMany(1, 0x0005, {0, 1, 0})), 0);
    ASSERT_EQ(r.send(writeReq(1, 0x0008, 0)), 0);
    ASSERT_EQ(r.send(writeMany(1, 0x00C0, {0, 0x0103, 0x4100, 0, 0, 0, 0})), 0);
    ASSERT_EQ(r.send(writeReq(16, 0x0040, 32)), 0);
    r.now = monoNow() + 1000;
    EXPECT_GE(uptime(), 1000);
    for (const char* d : {"own", "c.m0", "ats"}) ASSERT_EQ(r.cmd(std::string("dev unplug 1 ") + d), "ok");
    for (const char* d : {"own", "c.m0", "ats"}) ASSERT_EQ(r.cmd(std::string("dev plug 1 ") + d), "ok");
    r.now = monoNow() + 10;
    EXPECT_EQ(r.read(1, 4, 0x15, 3), (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(r.reg(1, 3, 0x0008), 0x0F);
    EXPECT_NE(r.cmd("dev panel 1 own").find("sensors=[]"), std::string::npos);
    EXPECT_EQ(r.send(readReq(32, 3, 1, 2)), -1);
    EXPECT_EQ(r.read(224, 3, 1, 2), (std::vector<int>{16, 2}));
    EXPECT_EQ(r.reg(224, 3, 0x281C), 0);
    EXPECT_LT(uptime(), 100);

    // A cable pulled and put back changes nothing.
    ASSERT_EQ(r.send(writeReq(224, 0x0040, 48)), 0);
    ASSERT_EQ(r.send(writeReq(1, 0x0008, 0)), 0);
    ASSERT_EQ(r.cmd("dev unplug 1 own"), "ok");
    ASSERT_EQ(r.cmd("dev unplug 1 c.m0"), "ok");
    EXPECT_EQ(r.send(readReq(48, 3, 1, 2)), -1);
    ASSERT_EQ(r.cmd("dev plug 1 own --keep"), "ok");
    ASSERT_EQ(r.cmd("dev plug 1 c.m0 --keep"), "ok");
    EXPECT_EQ(r.reg(1, 3, 0x0008), 0x0E);
    EXPECT_EQ(r.read(48, 3, 1, 2), (std::vector<int>{16, 2}));
    EXPECT_EQ(r.cmd("dev unplug 1 own --keep").rfind("err usage", 0), 0u);
}

TEST(Cascade, ConfigurationAreaBehindTheKey)
{
    Rig r(R"({"type": "cpdu", "unitId": 1, "model": "V-1MC1-AB", "banks": 2,
            "calibration": {"banks": [{"voltage": 1.0, "power": 0.9876, "current": 1.1}]},
            "modules": [{"family": 11, "variant": 4, "sockets": ["c13", "schuko", "c19"]},
                        {"family": 16, "variant": 2}]})");
    // Model text: character 2k in the low byte.
    auto m = r.read(16, 3, 0x2802, 26);
    ASSERT_EQ(m.size(), 26u);
    EXPECT_EQ(m[0], 0x2D56);
    EXPECT_EQ(m[3], 0x412D);
    EXPECT_EQ(m[4], 0x0042);
    EXPECT_EQ(r.read(16, 3, 0x4000, 5),
              (std::vector<int>{0x0104, 0x0B04, 0x0000 | 2 | 1 << 2 | 3 << 4, 0x1002, 0x0AAA}));
    auto c = r.read(16, 3, 0x2A00, 20);
    EXPECT_EQ(c[0], 2);
    EXPECT_EQ((std::vector<int>{c[1], c[2], c[3], c[4]}), (std::vector<int>{10000, 9876, 11000, 10000}));
    EXPECT_EQ(c[19], 9);                  // loads: 3 + 6 sockets
    EXPECT_EQ(r.reg(17, 3, 0x2802), -2);  // only the first module keeps the area

    // Loads count the known sockets up to the first unknown one, at most six per module.
    Rig odd(R"({"type": "cpdu", "unitId": 1, "modules": [
               {"family": 11, "variant": 4, "sockets": ["c13", "unknown", "c19"]},
               {"family": 17, "variant": 6, "sockets": ["c13", "c13", "c13", "c13", "c13", "c13", "c13", "c13"]},
               {"family": 11, "variant": 4, "sockets": ["unknown", "c13"]}]})");
    EXPECT_EQ(odd.reg(16, 3, 0x2A13), 1 + 6 + 0);

    // Gated writes are refused until the key is in, and a wrong key shuts the gate.
    EXPECT_EQ(r.send(writeReq(16, 0x2A00, 1)), 1);
    EXPECT_EQ(r.send(writeMany(16, 0x3000, {kKeyHi, kKeyLo ^ 1})), 3);
    EXPECT_EQ(r.send(writeReq(16, 0x2A00, 1)), 1);
    EXPECT_EQ(r.send(writeMany(16, 0x3000, {kKeyHi, kKeyLo})), 0);
    EXPECT_EQ(r.send(writeReq(16, 0x2A00, 1)), 0);
    EXPECT_EQ(r.reg(16, 3, 0x3000), -2);  // the key is write-only
    // The key is the same for every module, and each one judges it.
    EXPECT_EQ(r.send(writeMany(17, 0x3000, {kKeyHi, kKeyLo})), 0);
    EXPECT_EQ(r.send(writeMany(17, 0x3000, {kKeyHi ^ 1, kKeyLo})), 3);
    EXPECT_EQ(r.reg(17, 3, 0x3000), -2);
    r.now += Mdu::kGateOpenSeconds + 0.1;
    EXPECT_EQ(r.send(writeReq(16, 0x2A01, 1)), 1);

    // The sockets configuration is staged without the key and takes effect on the keyed commit.
    EXPECT_EQ(
        r.send(writeMany(16, 0x4000, {0x0102, 0x1116, 0x0002, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), 0);
    EXPECT_EQ(r.reg(16, 3, 0x4000), 0x0104);
    EXPECT_EQ(r.send(writeReq(16, 0x4014, 0)), 1);
    EXPECT_EQ(r.send(writeMany(16, 0x3000, {kKeyHi, kKeyLo})), 0);
    EXPECT_EQ(r.send(writeReq(16, 0x4014, 0)), 0);
    EXPECT_EQ(r.read(16, 3, 0x4000, 3), (std::vector<int>{0x0102, 0x1116, 0x0002}));
}

TEST(Ats, StateSettingsAndLines)
{
    Rig r(R"({"type": "ats", "address": 15, "sw": "1.9", "aVoltage": 231, "bVoltage": 228, "current": 10.6,
            "prior": "B"})");
    EXPECT_EQ(r.reg(15, 3, 0x1C), 2);  // as configured, toggle or not
    ASSERT_EQ(r.send(writeReq(15, 0x1C, 1)), 0);
    auto s = r.read(15, 4, 0, 10);
    ASSERT_EQ(s.size(), 10u);
    EXPECT_EQ((std::vector<int>{s[0], s[1], s[2], s[4], s[6], s[7]}), (std::vector<int>{231, 228, 5000, 1060, 0, 0}));
    EXPECT_EQ(r.reg(15, 4, 0x10), 1);
    EXPECT_EQ(r.read(15, 4, 0x2008, 2), (std::vector<int>{0x0109, 0x0200}));
    auto h = r.read(15, 3, 0x10, 14);
    ASSERT_EQ(h.size(), 14u);
    EXPECT_EQ(h[3], 160);  // 16.0 A in tenths from software 1.7 on

    // Line A out of its limits: the switch goes to B and says why.
    ASSERT_EQ(r.cmd("dev set 1 15 a_voltage 270"), "ok");
    EXPECT_EQ(r.reg(15, 4, 0x10), 2);
    EXPECT_EQ(r.reg(15, 4, 7), 1 << 4);
    // Priority B by register; the toggle register takes only 0 and 44000.
    ASSERT_EQ(r.cmd("dev set 1 15 a_voltage 231"), "ok");
    EXPECT_EQ(r.send(writeReq(15, 0x1C, 2)), 0);
    EXPECT_EQ(r.reg(15, 4, 0x10), 2);
    EXPECT_EQ(r.send(writeReq(15, 0x1D, 1)), 3);
    // A person at the switch may change the priority line only while the toggle is on.
    EXPECT_EQ(r.cmd("dev set 1 15 prior A").rfind("err ", 0), 0u);
    EXPECT_EQ(r.reg(15, 3, 0x1C), 2);
    EXPECT_EQ(r.send(writeReq(15, 0x1D, 44000)), 0);
    ASSERT_EQ(r.cmd("dev set 1 15 prior A"), "ok");
    EXPECT_EQ(r.reg(15, 3, 0x1C), 1);
    ASSERT_EQ(r.cmd("dev set 1 15 prior B"), "ok");
    EXPECT_EQ(r.send(writeReq(15, 0x12, 0)), 2);
    // Over the current limit.
    EXPECT_EQ(r.send(writeReq(15, 0x13, 100)), 0);
    EXPECT_EQ(r.reg(15, 4, 7) & 1, 1);

    // Display data; flags and model text only from software 1.9 on.
    EXPECT_EQ(r.send(writeMany(15, 0x200B, {0xC0A8, 0x0114, 0xC0A8, 0x0101, 24, 0, 0, 0, 0, 0, 0,
                                            0,      0,      0,      0,      0,  0, 0, 0, 0, 0, 64})),
              0);
    EXPECT_EQ(r.send(writeReq(15, 0x2021, 3)), 0);
    EXPECT_EQ(r.send(writeMany(15, 0x2022, {0x5644, 0x2D31})), 0);
    EXPECT_EQ(r.cmd("dev get 1 15 model"), "ok VD-1");
    ASSERT_EQ(r.cmd("dev set 1 15 sw 1.8"), "ok");
    EXPECT_EQ(r.send(writeReq(15, 0x2021, 3)), 2);

    // A new address takes effect after the answer, which leaves from the old one.
    auto out = r.bus().process(writeReq(15, 0x20, 20), r.now);
    ASSERT_TRUE(out.answer);
    EXPECT_EQ((*out.answer)[0], 15);
    EXPECT_EQ(r.reg(20, 3, 0x20), 20);
    EXPECT_EQ(r.send(readReq(15, 3, 0x20, 1)), -1);
}

TEST(Flood, LeakAlarmDelayAddressAndBaudCode)
{
    Rig r(R"({"type": "flood", "id": "leak", "address": 4, "delay": 30, "baudCode": 1})");
    r.now = monoNow();
    EXPECT_EQ(r.read(4, 3, 0x0000, 1), (std::vector<int>{0}));
    EXPECT_EQ(r.read(4, 3, 0x0032, 2), (std::vector<int>{0, 30}));
    EXPECT_EQ(r.reg(4, 3, 0x07D1), 1);
    EXPECT_EQ(r.reg(4, 3, 0x07D0), 4);
    EXPECT_EQ(r.reg(4, 4, 0x0000), -kExIllegalAddress) << "holding registers only";
    EXPECT_EQ(r.reg(4, 3, 0x0001), -kExIllegalAddress);

    // Water: the alarm sounds once it has been there for the delay.
    ASSERT_EQ(r.cmd("dev set 1 leak leak 1"), "ok");
    r.now = monoNow();
    EXPECT_EQ(r.reg(4, 3, 0x0000), 1);
    EXPECT_EQ(r.reg(4, 3, 0x0032), 0);
    r.now += 31;
    EXPECT_EQ(r.reg(4, 3, 0x0032), 1);
    // Silenced by the controller: the written value stays until the water is gone.
    EXPECT_EQ(r.send(writeReq(4, 0x0032, 10)), 0);
    r.now += 60;
    EXPECT_EQ(r.reg(4, 3, 0x0032), 10);
    ASSERT_EQ(r.cmd("dev set 1 leak leak 0"), "ok");
    EXPECT_EQ(r.reg(4, 3, 0x0032), 0);

    EXPECT_EQ(r.send(writeReq(4, 0x0033, 5)), 0);
    EXPECT_EQ(r.send(writeReq(4, 0x07D1, 2)), 0);
    EXPECT_EQ(r.send(writeReq(4, 0x07D1, 3)), kExIllegalValue);
    EXPECT_EQ(r.send(writeReq(4, 0x0000, 1)), kExIllegalAddress);
    EXPECT_EQ(r.read(4, 3, 0x0032, 2), (std::vector<int>{0, 5}));
    EXPECT_EQ(r.reg(4, 3, 0x07D1), 2);
    // An odd code the controller could not write can still be played.
    ASSERT_EQ(r.cmd("dev set 1 leak baud_code 7"), "ok");
    EXPECT_EQ(r.reg(4, 3, 0x07D1), 7);

    // A new address after the answer, which leaves from the old one.
    auto out = r.bus().process(writeReq(4, 0x07D0, 9), r.now);
    ASSERT_TRUE(out.answer);
    EXPECT_EQ((*out.answer)[0], 4);
    EXPECT_EQ(r.reg(9, 3, 0x07D0), 9);
    EXPECT_EQ(r.send(readReq(4, 3, 0x0000, 1)), -1);
    EXPECT_EQ(r.send(writeReq(9, 0x07D0, 0)), kExIllegalValue);
}

TEST(Ats, DefaultCurrentMaxInTheSwitchsOwnUnit)
{
    // Whole amperes before software 1.7, tenths from 1.7 on: 16 A either way, no overload at 10 A.
    struct Case {
        const char* sw;
        int raw;
    };
    for (const Case& c : {Case{"1.6", 16}, Case{"1.7", 160}, Case{"1.8", 160}, Case{"1.9", 160}}) {
        Rig r(std::string(R"({"type": "ats", "address": 15, "current": 10, "sw": ")") + c.sw + "\"}");
        EXPECT_EQ(r.reg(15, 3, 0x13), c.raw) << c.sw;
        EXPECT_EQ(r.reg(15, 4, 7) & 1, 0) << c.sw;
    }
}

TEST(Ats, PriorityToggleFromTheScenario)
{
    Rig r(R"({"type": "ats", "address": 15, "togglePrior": true})");
    EXPECT_EQ(r.reg(15, 3, 0x1D), 44000);
    EXPECT_EQ(r.cmd("dev set 1 15 prior none"), "ok");
    EXPECT_EQ(r.reg(15, 3, 0x1C), 0);
}

TEST(Ats, ButtonsTest)
{
    Rig r(R"({"type": "ats", "address": 15})");
    EXPECT_EQ(r.send(writeReq(15, 0x7E57, 0xB720)), 1);  // no key
    EXPECT_EQ(r.send(writeReq(15, 0x3000, kKeyHi)), 0);
    EXPECT_EQ(r.send(writeReq(15, 0x3001, kKeyLo)), 0);
    EXPECT_EQ(r.send(writeReq(15, 0x7E57, 0xB720)), 0);
    EXPECT_EQ(r.reg(15, 4, 0x7E58), 0);
    ASSERT_EQ(r.cmd("dev set 1 15 buttons 2"), "ok");
    EXPECT_EQ(r.reg(15, 4, 0x7E58), 2);
    EXPECT_EQ(r.send(writeReq(15, 0x7E57, 0xB721)), 0);  // a new step clears the press
    EXPECT_EQ(r.reg(15, 4, 0x7E58), 0);
    ASSERT_EQ(r.cmd("dev set 1 15 buttons_auto 1"), "ok");
    EXPECT_EQ(r.send(writeReq(15, 0x7E57, 0xB722)), 0);
    EXPECT_EQ(r.reg(15, 4, 0x7E58), 4);
    EXPECT_EQ(r.send(writeReq(15, 0x7E57, 0)), 0);
    EXPECT_EQ(r.reg(15, 4, 0x7E58), 0);
}

TEST(Scenario, ErrorsAreClear)
{
    struct Case {
        std::string json, want;
    };
    const Case cases[] = {
        {"{", "not valid JSON"},
        {R"({"lines": [{"devices": [{"type": "fan"}]}]})", "unknown device type \"fan\""},
        {R"({"lines": [{"devices": [{"type": "mdu", "address": 1}, {"type": "mdu", "address": 1}]}]})", "used twice"},
        {R"({"lines": [{"devices": [{"type": "mdu", "address": 300}]}]})", "\"address\" must be"},
        {R"({"lines": [{"format": "9X1"}]})", "\"format\""},
        {R"({"lines": [{"devices": [{"type": "mdu", "family": 17, "variant": 1, "channels": [{}]}]}]})",
         "1 channels given, the module has 0"},
        {R"({"board": {"a b": 1}})", "holds blanks"},
    };
    for (const Case& c : cases) {
        Sim sim;
        std::string err;
        EXPECT_FALSE(loadScenarioText(c.json, sim, err)) << c.json;
        EXPECT_NE(err.find(c.want), std::string::npos) << err;
    }
}

TEST(Scenario, OneExtendsAnotherByTheKeysItGives)
{
    Sim base, h264;
    std::string err;
    ASSERT_TRUE(loadScenarioFile(PDUSIM_SCENARIO_DIR "/default.json", base, err)) << err;
    ASSERT_TRUE(loadScenarioFile(PDUSIM_SCENARIO_DIR "/camera-h264.json", h264, err)) << err;
    EXPECT_EQ(h264.lines.size(), base.lines.size()) << "the rack of the scenario it extends";
    // The cameras' ports (their nodes come at plug).
    auto ports = [](Sim& sim) {
        std::string out;
        for (char c : cameraCommand(sim, {"cam", "list"}))
            if (c >= '0' && c <= '9') out += c;
        return out;
    };
    EXPECT_EQ(ports(base), "01");
    EXPECT_EQ(ports(h264), "012") << "its own cameras";

    const std::string folder = testing::TempDir() + "pdusim-extends";
    std::filesystem::create_directories(folder);
    auto write = [&](const char* name, const char* text) { std::ofstream(folder + "/" + name) << text; };
    write("a.json", R"({"extends": "b"})");
    write("b.json", R"({"extends": "a"})");
    write("c.json", R"({"extends": "../default"})");
    write("d.json", R"({"extends": "missing"})");
    write("e.json", R"({"extends": "f", "board": {"x": 1}})");
    write("f.json", R"([1])");
    const std::pair<const char*, const char*> cases[] = {
        {"a.json", "too deep"},
        {"c.json", "same folder"},
        {"d.json", "can't read scenario"},
        {"e.json", "not a JSON object"},
    };
    for (const auto& [name, want] : cases) {
        Sim sim;
        EXPECT_FALSE(loadScenarioFile(folder + "/" + name, sim, err)) << name;
        EXPECT_NE(err.find(want), std::string::npos) << name << ": " << err;
    }
}

TEST(Control, BoardStoreAndLog)
{
    Rig r(R"({"type": "mdu", "address": 1})", R"(, "board": {"emeter.0.voltage": 23012, "eeprom.model": "V-3MC3"})");
    EXPECT_EQ(r.cmd("board get emeter.0.voltage"), "ok 23012");
    EXPECT_EQ(r.cmd("board get nothing"), "err no such key nothing");
    EXPECT_EQ(r.cmd("board set note.text 2024-01-02 03:04:05"), "ok");
    EXPECT_EQ(r.cmd("board get note.text"), "ok 2024-01-02 03:04:05");
    EXPECT_EQ(r.cmd("board set empty"), "ok");
    EXPECT_EQ(r.cmd("board get empty"), "ok ");
    EXPECT_EQ(r.cmd("board list e"), "ok eeprom.model emeter.0.voltage empty");
    EXPECT_EQ(r.cmd("board del empty"), "ok");
    EXPECT_EQ(r.cmd("bogus"), "err unknown command bogus");
    EXPECT_EQ(r.cmd("dev get 1 7 name"), "err no device 7 on line 1");
    EXPECT_EQ(r.cmd("pacing 1 on"), "ok");
    EXPECT_EQ(r.cmd("pacing"), "ok 1=on");

    Line* l = r.sim.line(1);
    l->log.add({1.5, true, {1, 3}, "crc-error"});
    l->log.add({1.6, false, {1, 3, 0}, ""});
    EXPECT_EQ(r.cmd("framelog 1"), "ok 2 1.500000 in 0103 crc-error | 1.600000 out 010300");
    EXPECT_EQ(r.cmd("framelog 1 1"), "ok 1 1.600000 out 010300");
    EXPECT_EQ(r.cmd("framelog 1 clear"), "ok");
    EXPECT_EQ(r.cmd("framelog 1"), "ok 0");
}

// The clock chip against an injected host time: offset, drift, stop, states.
TEST(ClockChip, RunsFromTheHostClockWithOffsetDriftAndStops)
{
    Rtc rtc;
    const double t = 1700000000.25;
    int64_t s = 0;
    ASSERT_EQ(rtc.read(t, s), "");
    EXPECT_EQ(s, 1700000000);  // untouched: the host clock

    rtc.setOffset(t, -3600);
    ASSERT_EQ(rtc.read(t + 10, s), "");
    EXPECT_EQ(s, 1700000000 - 3600 + 10);

    // 100 ppm fast: 10000 s later it is 1 s ahead; the time before the change stands.
    rtc.setDrift(t + 10, 100);
    ASSERT_EQ(rtc.read(t + 10 + 10000, s), "");
    EXPECT_EQ(s, 1700000000 - 3600 + 10 + 10000 + 1);
    EXPECT_EQ(rtc.command({"rtc", "drift", "-100"}, t + 10 + 10000), "ok");
    ASSERT_EQ(rtc.read(t + 10 + 20000, s), "");
    EXPECT_EQ(s, 1700000000 - 3600 + 10 + 20000);

    // A write starts the second anew; a stopped chip keeps its time until it runs again.
    ASSERT_EQ(rtc.write(t, 1709287200), "");
    EXPECT_EQ(rtc.command({"rtc", "drift", "0"}, t), "ok");
    EXPECT_EQ(rtc.command({"rtc", "stop"}, t + 5.5), "ok");
    ASSERT_EQ(rtc.read(t + 100, s), "");
    EXPECT_EQ(s, 1709287205);
    EXPECT_EQ(rtc.command({"rtc", "run"}, t + 100), "ok");
    ASSERT_EQ(rtc.read(t + 102, s), "");
    EXPECT_EQ(s, 1709287207);
    auto status = rtc.command({"rtc"}, t + 102);
    EXPECT_NE(status.find("date=2024-03-01T10:00:07 "), std::string::npos) << status;
    EXPECT_NE(status.find(" writes=1 "), std::string::npos) << status;

    // Absent or failing: every access fails, nothing changes.
    int32_t c = 0;
    ASSERT_EQ(rtc.writeCorrection(-61), "");
    EXPECT_EQ(rtc.command({"rtc", "state", "absent"}, t), "ok");
    EXPECT_EQ(rtc.read(t, s), "absent");
    EXPECT_EQ(rtc.write(t, 1), "absent");
    EXPECT_EQ(rtc.writeCorrection(5), "absent");
    EXPECT_EQ(rtc.command({"rtc", "state", "fail"}, t), "ok");
    EXPECT_EQ(rtc.readCorrection(c), "io error");
    EXPECT_EQ(rtc.command({"rtc", "state", "ok"}, t), "ok");
    ASSERT_EQ(rtc.readCorrection(c), "");
    EXPECT_EQ(c, -61);
    EXPECT_EQ(rtc.command({"rtc", "correction"}, t), "ok -61");

    // System-clock sets are recorded, or refused.
    ASSERT_EQ(rtc.setSystemClock(t, 1709287200), "");
    EXPECT_EQ(rtc.command({"rtc", "sysclock", "fail"}, t), "ok");
    EXPECT_EQ(rtc.setSystemClock(t + 1, 5), "refused");
    EXPECT_EQ(rtc.command({"rtc", "sysclock"}, t + 1), "ok 1 1700000000.250=1709287200");

    EXPECT_EQ(rtc.command({"rtc", "drift", "x"}, t).rfind("err usage", 0), 0u);
    EXPECT_EQ(rtc.command({"rtc", "state", "gone"}, t).rfind("err usage", 0), 0u);
}
