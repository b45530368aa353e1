// The test bench's models against hand-built frames: the test stand's relay
// board and reference meter (Modbus RTU at 115200 8N1 only).
#include <gtest/gtest.h>

#include "rig.h"

using namespace pdusim;
using namespace pdusim::testrig;

namespace {

const char* kStand = R"({"type": "stand", "voltage": 231.5, "current": 4.2})";

}  // namespace

TEST(Stand, RegistersAsTheTestsReadThem) {
  Rig r(kStand);
  r.side = {115200, 1, false};
  struct Case {
    const char* what;
    Bytes request;
    Bytes answer;  // whole frame, CRC included; empty: silence
  };
  const Case cases[] = {
      // Relay board: register 1 holds the board code 14.
      {"relay board code", frame({2, 3, 0, 1, 0, 1}), frame({2, 3, 2, 0, 14})},
      // Six relays in one function-16 write; the answer repeats address and quantity.
      {"relays odd", frame({2, 0x10, 5, 0, 0, 6, 12, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}),
       frame({2, 0x10, 5, 0, 0, 6})},
      {"relays read back", frame({2, 3, 5, 0, 0, 6}), frame({2, 3, 12, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0})},
      {"relay 6 by function 6", frame({2, 6, 5, 5, 0, 1}), frame({2, 6, 5, 5, 0, 1})},
      {"relay value 2 refused", frame({2, 6, 5, 0, 0, 2}), frame({2, 0x86, 3})},
      // Reference meter: voltage in 0.01 V, the meter detected at register 1.
      {"voltage", frame({3, 4, 0, 0, 0, 1}), frame({3, 4, 2, 0x5A, 0x6E})},
      {"meter id", frame({3, 4, 0, 1, 0, 1}), frame({3, 4, 2, 0, 3})},
      {"current while off", frame({3, 4, 0, 3, 0, 1}), frame({3, 4, 2, 0, 0})},
      {"switch 1 on", frame({3, 6, 5, 0, 0, 1}), frame({3, 6, 5, 0, 0, 1})},
      {"current with one switch", frame({3, 4, 0, 3, 0, 1}), frame({3, 4, 2, 0, 0})},
      {"switch 2 on", frame({3, 6, 5, 1, 0, 1}), frame({3, 6, 5, 1, 0, 1})},
      {"switches read back", frame({3, 4, 5, 0, 0, 2}), frame({3, 4, 4, 0, 1, 0, 1})},
      {"current with both", frame({3, 4, 0, 3, 0, 1}), frame({3, 4, 2, 0x01, 0xA4})},
      {"power clamps", frame({3, 4, 0, 12, 0, 1}), frame({3, 4, 2, 0xFF, 0xFF})},
      {"switch 1 off", frame({3, 6, 5, 0, 0, 0}), frame({3, 6, 5, 0, 0, 0})},
      {"current off again", frame({3, 4, 0, 3, 0, 1}), frame({3, 4, 2, 0, 0})},
      {"no such register", frame({3, 4, 0x10, 0, 0, 1}), frame({3, 0x84, 2})},
  };
  for (const Case& c : cases) {
    auto out = r.bus().process(c.request, r.now, &r.side);
    if (c.answer.empty()) {
      EXPECT_FALSE(out.answer) << c.what;
    } else {
      ASSERT_TRUE(out.answer) << c.what;
      EXPECT_EQ(hex(*out.answer), hex(c.answer)) << c.what;
    }
  }
  EXPECT_EQ(r.cmd("dev get 1 stand.relays relay3"), "ok 1");
  EXPECT_EQ(r.cmd("dev get 1 stand.meter powered"), "ok 0");
}

TEST(Stand, HearsOnlyItsOwnSpeed) {
  Rig r(kStand);
  const SideFormat sides[] = {{9600, 1, false}, {115200, 2, false}, {115200, 1, true}, {0, 1, false}};
  for (const SideFormat& s : sides) {
    r.side = s;
    auto out = r.bus().process(frame({3, 4, 0, 1, 0, 1}), r.now, s.baud ? &s : nullptr);
    EXPECT_FALSE(out.answer) << s.baud << " " << s.stopBits << " " << s.odd;
    EXPECT_EQ(out.note, "mismatch");
  }
  r.side = {115200, 1, false};
  EXPECT_EQ(r.reg(3, 4, 1), 3);
}

TEST(Stand, ControlFieldsAndUnpoweredStand) {
  Rig r(kStand);
  r.side = {115200, 1, false};
  ASSERT_EQ(r.cmd("dev set 1 stand.relays code 12"), "ok");
  EXPECT_EQ(r.reg(2, 3, 1), 12);
  ASSERT_EQ(r.cmd("dev set 1 stand.meter switch1 1"), "ok");
  ASSERT_EQ(r.cmd("dev set 1 stand.meter switch2 1"), "ok");
  EXPECT_EQ(r.reg(3, 4, 3), 420);
  ASSERT_EQ(r.cmd("dev set 1 stand.meter mains 0"), "ok");
  EXPECT_EQ(r.reg(3, 4, 3), 0);
  EXPECT_EQ(r.reg(3, 4, 0), 0);
  EXPECT_EQ(r.reg(3, 4, 1), 3) << "the meter still answers";
  EXPECT_NE(r.cmd("dev set 1 stand.meter voltage 900").find("err"), std::string::npos);
  ASSERT_EQ(r.cmd("dev unplug 1 stand.meter"), "ok");
  EXPECT_EQ(r.reg(3, 4, 1), -1000);
}
