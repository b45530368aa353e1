// The test bench's models against hand-built frames: the test stand's relay
// board and reference meter (Modbus RTU at 115200 8N1 only), the test rig's
// frames (9600 8N1 only), the inputs it drives, its supply limiters and link.
#include <gtest/gtest.h>

#include "../src/rig.h"
#include "rig.h"

using namespace pdusim;
using namespace pdusim::testrig;

namespace {

// Parses hex into Bytes and dereferences the result directly, so it is only given well-formed hex
// from the tables.
Bytes hex2(const std::string& h) { return *parseHex(h); }

// The registers scale these values by 100. 231.5 V becomes 23150 = 0x5A6E, and 4.2 becomes 420 =
// 0x01A4, as the frames below expect.
const char* kStand = R"({"type": "stand", "voltage": 231.5, "current": 4.2})";

}  // namespace

TEST(Stand, RegistersAsTheTestsReadThem)
{
    // Sets the sender's format to 115200 8N1, the only one the stand answers.
    Rig r(kStand);
    r.side = {115200, 1, false};
    struct Case {
        const char* what;
        Bytes request;
        Bytes answer;  // whole frame, CRC included; empty: silence
    };
    // The cases run in order on one Rig and share its state, so the relay writes and switch
    // settings of earlier cases decide the answers of later ones.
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
    // Each request passes through the bus at r.now with r.side as the sender's format. An empty
    // expected answer means the stand must stay silent.
    for (const Case& c : cases) {
        auto out = r.bus().process(c.request, r.now, &r.side);
        if (c.answer.empty()) {
            EXPECT_FALSE(out.answer) << c.what;
        } else {
            ASSERT_TRUE(out.answer) << c.what;
            // Compared as hex text, so a mismatch prints readable bytes.
            EXPECT_EQ(hex(*out.answer), hex(c.answer)) << c.what;
        }
    }
    // relay3 is 1 from the write of 1,0,1,0,1,0 at 0x0500. With only switch 2 left on, the meter
    // reports powered 0.
    EXPECT_EQ(r.cmd("dev get 1 stand.relays relay3"), "ok 1");
    EXPECT_EQ(r.cmd("dev get 1 stand.meter powered"), "ok 0");
}

TEST(Stand, HearsOnlyItsOwnSpeed)
{
    Rig r(kStand);
    // The wrong formats are 9600 baud, two stop bits, odd parity, and no format at all (baud 0,
    // passed as nullptr). Each must draw no answer and the note "mismatch".
    const SideFormat sides[] = {{9600, 1, false}, {115200, 2, false}, {115200, 1, true}, {0, 1, false}};
    for (const SideFormat& s : sides) {
        r.side = s;
        auto out = r.bus().process(frame({3, 4, 0, 1, 0, 1}), r.now, s.baud ? &s : nullptr);
        EXPECT_FALSE(out.answer) << s.baud << " " << s.stopBits << " " << s.odd;
        EXPECT_EQ(out.note, "mismatch");
    }
    r.side = {115200, 1, false};
    // Back at 115200 8N1, the same meter-id read gets 3.
    EXPECT_EQ(r.reg(3, 4, 1), 3);
}

TEST(Stand, ControlFieldsAndUnpoweredStand)
{
    Rig r(kStand);
    r.side = {115200, 1, false};
    // A code set by command is what register 1 of unit 2 then returns.
    ASSERT_EQ(r.cmd("dev set 1 stand.relays code 12"), "ok");
    EXPECT_EQ(r.reg(2, 3, 1), 12);
    ASSERT_EQ(r.cmd("dev set 1 stand.meter switch1 1"), "ok");
    ASSERT_EQ(r.cmd("dev set 1 stand.meter switch2 1"), "ok");
    // With both switches on, the current reads 420, that is 4.2 × 100.
    EXPECT_EQ(r.reg(3, 4, 3), 420);
    ASSERT_EQ(r.cmd("dev set 1 stand.meter mains 0"), "ok");
    // With mains off, current and voltage read 0, yet the meter still answers its id read.
    EXPECT_EQ(r.reg(3, 4, 3), 0);
    EXPECT_EQ(r.reg(3, 4, 0), 0);
    EXPECT_EQ(r.reg(3, 4, 1), 3) << "the meter still answers";
    EXPECT_NE(r.cmd("dev set 1 stand.meter voltage 900").find("err"), std::string::npos);
    ASSERT_EQ(r.cmd("dev unplug 1 stand.meter"), "ok");
    // An unplugged meter reads as -1000 through reg.
    EXPECT_EQ(r.reg(3, 4, 1), -1000);
}

namespace {

// A bench of line 1 (rig and stand) and line 2 (the rig's link partner);
// what each line's board side receives is kept.
class RigBench {
public:
    RigBench()
    {
        std::string err;
        const char* json = R"({"lines": [{"line": 1, "baud": 9600, "devices": [{"type": "rig"}, {"type": "stand"}]},
                                     {"line": 2, "baud": 9600}]})";
        if (!loadScenarioText(json, sim, err)) throw std::runtime_error(err);
        // Every byte delivered to a line's board side is appended to received[n-1]. The lambdas
        // capture this, so they point at this bench object.
        for (int n : {1, 2})
            sim.line(n)->toBoard = [this, n](const Bytes& b) {
                received[n - 1].insert(received[n - 1].end(), b.begin(), b.end());
            };
    }
    // What the rig makes of bytes the board side of line n sent: its note and
    // answer, or "-" when it left them to the line's devices.
    std::pair<std::string, std::string> send(const Bytes& bytes, int n = 1, SideFormat side = {9600, 1, false})
    {
        // Each send advances the clock by 10 ms, so consecutive pieces count as close together. A
        // test that wants a gap adds to now itself, as the split-frame case does with 1.0.
        now += 0.01;
        auto t = sim.rig->fromBoard(*sim.line(n), bytes, side, now);
        if (!t) return {"-", ""};
        return {t->note, hex(t->answer)};
    }
    // Layout is preamble AA 55 5A, the command, the data, then the low 8 bits of the data sum plus
    // delta. For example, rigFrame(1, {2, 3, 0, 1}, 1) ends in 07 instead of 06.
    static Bytes rigFrame(int command, std::initializer_list<int> data, int delta = 0)
    {
        Bytes f{0xAA, 0x55, 0x5A, uint8_t(command)};
        int s = 0;
        for (int d : data) {
            f.push_back(uint8_t(d));
            s += d;
        }
        f.push_back(uint8_t(s + delta));
        return f;
    }
    // A SET request whose data are 2, the DIN bits, the AIN bits and a load code. set(0, 0, 1)
    // gives AA 55 5A 01 02 00 00 01 03.
    static Bytes set(int din, int ain, int load) { return rigFrame(1, {2, din, ain, load}); }
    std::string get(const std::string& key)
    {
        std::string v;
        // Returns "-" when the model holds no value for the key.
        return sim.model.get(key, v, now) ? v : "-";
    }
    void board(const std::string& key, const std::string& value) { sim.model.set(key, value, now); }
    std::string ask(const std::string& c) { return runCommand(sim, c); }

    Sim sim;
    double now = 100.0;
    Bytes received[2];
};

}  // namespace

TEST(RigFrames, AnswersAsTheLinkTellsIt)
{
    RigBench b;
    // Two relays are set so that GET_INPUT has something to report.
    b.board("relay.sig", "1");
    b.board("relay.2", "1");
    struct Case {
        const char* what;
        Bytes bytes;
        std::string note, answer;  // note "-": left to the devices
        SideFormat side = {9600, 1, false};
    } cases[] = {
        {"SET accepted",
         hex2("AA555A0102010001"
              "04"),
         "rig set", "0F"},
        {"bad sum refused", RigBench::rigFrame(1, {2, 3, 0, 1}, 1), "rig bad-checksum", "F0"},
        {"stray AA restarts the preamble",
         hex2("13AAAA555A0102000001"
              "03"),
         "rig set", "0F"},
        {"GET_INPUT: ack, then relays sig and 2", RigBench::rigFrame(1, {3, 0, 0, 0}), "rig get-input",
         "0FAA555A000009000009"},
        {"the controller's ack of the data frame", {0x0F}, "rig", ""},
        {"115200 is the stand's", RigBench::set(0, 0, 1), "-", "", {115200, 1, false}},
        {"9600 8N2 is noise", RigBench::set(0, 0, 1), "-", "", {9600, 2, false}},
        {"9600 8O1 is noise", RigBench::set(0, 0, 1), "-", "", {9600, 1, true}},
    };
    // All cases share one bench. The lone 0F sent after the GET_INPUT answer is taken by the rig,
    // noted "rig", and answered with nothing.
    for (const Case& c : cases) {
        auto [note, answer] = b.send(c.bytes, 1, c.side);
        EXPECT_EQ(note, c.note) << c.what;
        EXPECT_EQ(answer, c.answer) << c.what;
    }
    // The last SET the rig accepted was the stray-AA one with DIN 0. The three frames in other
    // formats went to the line's devices.
    EXPECT_EQ(b.get("gpio.192"), "0") << "the last SET drove nothing";

    // A frame split over two pieces (a slow writer) is one frame.
    Bytes f = RigBench::set(3, 0, 1);
    // The first four bytes are only the preamble and the command: the rig keeps them and answers
    // nothing yet.
    EXPECT_EQ(b.send(Bytes(f.begin(), f.begin() + 4)), std::make_pair(std::string("rig"), std::string("")));
    EXPECT_EQ(b.send(Bytes(f.begin() + 4, f.end())).second, "0F");
    // set(3, ...) includes DIN 2, hence gpio.193 reads 1.
    EXPECT_EQ(b.get("gpio.193"), "1");
    // A piece left alone for a while is dropped: the next frame counts whole.
    b.send(Bytes(f.begin(), f.begin() + 6));
    // A full second passes after the six-byte piece, long enough for the rig to drop it.
    b.now += 1.0;
    EXPECT_EQ(b.send(RigBench::set(0, 0, 1)).second, "0F");
    // gpio.193 returns to 0, showing that the stale piece was not joined to the new frame.
    EXPECT_EQ(b.get("gpio.193"), "0");
}

TEST(RigFrames, FaultSwitches)
{
    RigBench b;
    // rigFault returns an empty string on success and a message otherwise.
    ASSERT_EQ(rigFault(b.sim, "double-answer", true), "");
    EXPECT_EQ(b.send(RigBench::set(0, 0, 1)).second, "0F0F");
    // Under double-answer both the ack and the data frame are sent twice.
    EXPECT_EQ(b.send(RigBench::rigFrame(1, {3, 0, 0, 0})).second, "0FAA555A0000000000000FAA555A000000000000");
    ASSERT_EQ(rigFault(b.sim, "double-answer", false), "");
    ASSERT_EQ(rigFault(b.sim, "bad-checksum", true), "");
    // Under bad-checksum the data frame's last byte is 01, although its data bytes sum to 0.
    EXPECT_EQ(b.send(RigBench::rigFrame(1, {3, 0, 0, 0})).second, "0FAA555A000000000001");
    ASSERT_EQ(rigFault(b.sim, "rig-silent", true), "");
    // Under rig-silent the rig takes nothing, so DIN 1 stays 0 on the next line.
    EXPECT_EQ(b.send(RigBench::set(1, 0, 1)).first, "-");
    EXPECT_EQ(b.get("gpio.192"), "0");
    EXPECT_EQ(rigFault(b.sim, "shouting", true), "unknown fault shouting");
    EXPECT_EQ(b.ask("rig").substr(0, 3), "ok ");
    // The rig's status lists the active faults comma-joined. double-answer is already off here.
    EXPECT_NE(b.ask("rig").find("faults=bad-checksum,rig-silent"), std::string::npos) << b.ask("rig");
    rigClearFaults(b.sim);
    // "-" stands for no active faults.
    EXPECT_NE(b.ask("rig").find("faults=-"), std::string::npos);
    EXPECT_EQ(b.send(RigBench::set(1, 0, 1)).second, "0F");
    EXPECT_EQ(b.get("gpio.192"), "1");
    Sim none;
    // A Sim with no scenario loaded has no rig to fault.
    EXPECT_EQ(rigFault(none, "din2", true), "no rig in this scenario");
}

TEST(RigInputs, DigitalAndAnalogInputsAndTheOutputLoop)
{
    RigBench b;
    struct Case {
        const char* what;
        int din, ain;
        const char* fault;
        std::string din1, din2, ain1, ain2;  // adc in mV over 75 ohm
    } cases[] = {
        {"nothing", 0, 0, nullptr, "0", "0", "0", "0"},
        {"DIN 1", 1, 0, nullptr, "1", "0", "0", "0"},
        {"DIN 2", 2, 0, nullptr, "0", "1", "0", "0"},
        {"both, AIN 2", 3, 2, nullptr, "1", "1", "0", "750"},
        {"AIN 1", 0, 1, nullptr, "0", "0", "750", "0"},
        {"DIN 2 never driven", 3, 3, "din2", "1", "0", "750", "750"},
        {"AIN 1 never fed", 3, 3, "ain1", "1", "1", "0", "750"},
    };
    for (const Case& c : cases) {
        // Faults are cleared before each case, so one case's fault does not carry into the next.
        rigClearFaults(b.sim);
        if (c.fault) {
            ASSERT_EQ(rigFault(b.sim, c.fault, true), "");
        }
        ASSERT_EQ(b.send(RigBench::set(c.din, c.ain, 1)).second, "0F") << c.what;
        EXPECT_EQ(b.get("gpio.192"), c.din1) << c.what;
        EXPECT_EQ(b.get("gpio.193"), c.din2) << c.what;
        EXPECT_EQ(b.get("adc.5"), c.ain1) << c.what;
        EXPECT_EQ(b.get("adc.7"), c.ain2) << c.what;
    }
    // A level set by hand is something else driving the input; 0 leaves it to the rig.
    rigClearFaults(b.sim);
    // A hand-set 1 holds the input high. A hand-set 0 hands it back, so the following SET with DIN
    // 1 shows through.
    b.board("gpio.192", "1");
    EXPECT_EQ(b.get("gpio.192"), "1");
    b.board("gpio.192", "0");
    EXPECT_EQ(b.get("gpio.192"), "0");
    b.send(RigBench::set(1, 0, 1));
    EXPECT_EQ(b.get("gpio.192"), "1");
    // Returns the rig's DIN bits to 0 before the output-loop checks.
    b.send(RigBench::set(0, 0, 1));

    // DOUT n (195, 194) as an output at 0 pulls DIN n to 1; an input line or a 1 does not.
    b.board("gpio.195", "0");
    EXPECT_EQ(b.get("gpio.192"), "0") << "not an output";
    b.board("gpio.195.dir", "out");
    b.board("gpio.194.dir", "out");
    b.board("gpio.194", "1");
    // gpio.195 is now an output at 0 and pulls gpio.192. gpio.194 is an output at 1 and leaves
    // gpio.193 at 0.
    EXPECT_EQ(b.get("gpio.192"), "1");
    EXPECT_EQ(b.get("gpio.193"), "0");
    ASSERT_EQ(rigFault(b.sim, "dout", true), "");
    // The dout fault cuts the pull.
    EXPECT_EQ(b.get("gpio.192"), "0");
    rigClearFaults(b.sim);
    b.board("gpio.195.dir", "released");
    EXPECT_EQ(b.get("gpio.192"), "0") << "a released output pulls no more";
}

TEST(RigSupplies, LoadsKeepThemUpTooMuchTripsTheLimiter)
{
    struct Supply {
        const char* name;
        const char* gpio;
        const char* adc;
        int small[2];  // load codes that keep it up
        int big;       // trips it
    } supplies[] = {
        {"12V_SNS", "gpio.196", "adc.1", {0x09, 0x11}, 0x19},
        {"12V_OUT", "gpio.148", "adc.2", {0x21, 0x41}, 0x61},
    };
    const std::string up = "1668";  // 12 V x 139
    for (const Supply& s : supplies) {
        // A fresh bench for each supply, so a trip or a fault on one cannot carry into the other.
        RigBench b;
        EXPECT_EQ(b.get(s.adc), "0") << s.name << ": switched off";
        b.board(s.gpio, "1");
        EXPECT_EQ(b.get(s.adc), up) << s.name;
        for (int load : s.small) {
            b.send(RigBench::set(0, 0, load));
            EXPECT_EQ(b.get(s.adc), up) << s.name << " load " << load;
        }
        b.send(RigBench::set(0, 0, s.big));
        EXPECT_EQ(b.get(s.adc), "0") << s.name << ": tripped";
        // A reset needs both a small load and a fresh 0-to-1 edge. The next three checks each
        // leave one of them out, and only the last pulse does both.
        b.board(s.gpio, "0");
        b.board(s.gpio, "1");
        EXPECT_EQ(b.get(s.adc), "0") << s.name << ": a pulse under the load does not reset it";
        b.send(RigBench::set(0, 0, 0x01));
        EXPECT_EQ(b.get(s.adc), "0") << s.name << ": the load off alone does not reset it";
        b.board(s.gpio, "1");
        EXPECT_EQ(b.get(s.adc), "0") << s.name << ": no edge";
        b.board(s.gpio, "0");
        b.board(s.gpio, "1");
        EXPECT_EQ(b.get(s.adc), up) << s.name << ": load off, switch pulsed";
        // Switched on under too big a load: it trips at once.
        b.board(s.gpio, "0");
        b.send(RigBench::set(0, 0, s.big));
        b.board(s.gpio, "1");
        EXPECT_EQ(b.get(s.adc), "0") << s.name;
        // The rig's status text reports the trip as a field ending in _tripped=1.
        EXPECT_NE(b.ask("rig").find("_tripped=1"), std::string::npos);

        // Faults: no trip; no reset; never on; never off.
        rigClearFaults(b.sim);
        ASSERT_EQ(rigFault(b.sim, "no-trip", true), "");
        b.send(RigBench::set(0, 0, s.big));
        EXPECT_EQ(b.get(s.adc), up) << s.name << ": no trip";
        rigClearFaults(b.sim);
        ASSERT_EQ(rigFault(b.sim, "no-reset", true), "");
        // Under no-reset, the big load trips the supply, and even lowering the load and pulsing
        // the switch leave it off.
        b.send(RigBench::set(0, 0, s.big));
        b.send(RigBench::set(0, 0, 0x01));
        b.board(s.gpio, "0");
        b.board(s.gpio, "1");
        EXPECT_EQ(b.get(s.adc), "0") << s.name << ": no reset";
        rigClearFaults(b.sim);
        ASSERT_EQ(rigFault(b.sim, "supply-never-on", true), "");
        EXPECT_EQ(b.get(s.adc), "0") << s.name;
        // never-on is switched off before never-off is switched on, so the two faults are never
        // active together.
        ASSERT_EQ(rigFault(b.sim, "supply-never-on", false), "");
        ASSERT_EQ(rigFault(b.sim, "supply-never-off", true), "");
        b.board(s.gpio, "0");
        EXPECT_EQ(b.get(s.adc), up) << s.name << ": never off";
    }
}

TEST(RigLink, Load03LinksTheLines)
{
    RigBench b;
    // Four ASCII bytes, 74 65 73 74 in hex.
    const Bytes text = {'t', 'e', 's', 't'};
    EXPECT_EQ(b.send(text, 2).first, "-") << "unlinked, line 2 is not the rig's";
    EXPECT_TRUE(b.received[1].empty());
    ASSERT_EQ(b.send(RigBench::set(0, 0, 0x03)).second, "0F");
    EXPECT_EQ(b.send(text, 1).first, "rig link");
    EXPECT_EQ(hex(b.received[1]), "74657374") << "line 1 reaches line 2";
    EXPECT_EQ(b.send({'o', 'k'}, 2, {115200, 1, false}).first, "-") << "not the rig's speed: the line's devices'";
    EXPECT_EQ(hex(b.received[0]), "6F6B") << "line 2 reaches line 1, a wire carries any speed";
    // Through the link the rig hears line 2 too, and answers there.
    auto [note, answer] = b.send(RigBench::set(0, 0, 0x03), 2);
    EXPECT_EQ(note, "rig set link");
    EXPECT_EQ(answer, "0F");
    // Load code 0x01 unlinks the lines again.
    ASSERT_EQ(b.send(RigBench::set(0, 0, 0x01)).second, "0F");
    // Cleared so the check below sees only bytes sent after the unlink.
    b.received[1].clear();
    b.send(text, 1);
    EXPECT_TRUE(b.received[1].empty()) << "unlinked again";
    ASSERT_EQ(rigFault(b.sim, "loop", true), "");
    b.send(RigBench::set(0, 0, 0x03));
    b.send(text, 1);
    EXPECT_TRUE(b.received[1].empty()) << "the loop fault links nothing";
}

TEST(RigDetector, FollowsTheStandsRelays)
{
    RigBench b;
    // Sets the stand's relays directly, with no bus traffic.
    b.sim.stand->relays = {1, 0, 1, 0, 1, 0};
    std::string bits;
    for (int i = 0; i < 6; ++i) bits += b.get("acp." + std::to_string(i));
    EXPECT_EQ(bits, "101010");
    ASSERT_EQ(rigFault(b.sim, "detector", true), "");
    EXPECT_EQ(b.get("acp.0"), "0");
    // There is no acp.6 key, so get returns "-".
    EXPECT_EQ(b.get("acp.6"), "-") << "six inputs";
}

// The bench's scenario fields: what a scenario may not ask of the bench.
TEST(BenchScenario, BadFieldsAreRefused)
{
    struct Case {
        const char* extra;
        const char* error;  // part of the message
    } cases[] = {
        {R"("storage": [{"port": "usb9"}])", "port is usbc, usba1, usba2 or sd"},
        {R"("storage": {"port": "sd"})", "\"storage\" is not a list"},
        {R"("storage": [{"port": "sd", "id": "two words"}])", "id holds blanks"},
        {R"("sysfs": {"/etc/passwd": "x"})", "not a plain path below /sys/"},
        {R"("sysfs": {"/sys/../etc/x": "x"})", "not a plain path below /sys/"},
        {R"("sysfs": {"/sys/class/net/eth1/speed": 1000})", "the content is a text"},
        {R"("terminal": 3)", "terminal line 3 is not a line of the scenario"},
    };
    for (const Case& c : cases) {
        Sim sim;
        std::string err;
        std::string json = std::string(R"({"lines": [{"line": 1}], )") + c.extra + "}";
        EXPECT_FALSE(loadScenarioText(json, sim, err)) << c.extra;
        // The loader's message must contain the expected text.
        EXPECT_NE(err.find(c.error), std::string::npos) << c.extra << ": " << err;
    }
    Sim sim;
    std::string err;
    ASSERT_TRUE(loadScenarioFile(PDUSIM_SCENARIO_DIR "/bench.json", sim, err)) << err;
    EXPECT_EQ(sim.bench.storage.size(), 4u);
    EXPECT_EQ(sim.bench.terminalLine, 2);
    // The sysfs entries keep the scenario's order, and the first one is eth1's speed.
    EXPECT_EQ(sim.bench.sysfs.front().first, "/sys/class/net/eth1/speed");
}
