// pdusim as a process, reached over its pty by independent Modbus masters
// (mbpoll, libmodbus) and over its control socket by pdusimctl.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pdusim/testkit.h"

using pdusim::testkit::bound;
using pdusim::testkit::boundMs;
using pdusim::testkit::mbpollTimeout;
using pdusim::testkit::Simulator;

namespace {

const char* kScenario = R"({
  "lines": [{"line": 1, "device": "/dev/ttyS1", "baud": 115200, "devices": [
    {"type": "mdu", "id": "m2", "address": 2, "family": 17, "variant": 22, "sw": "1.31", "accumulate": false,
     "allChannels": {"voltage": 231.4, "pf": 1},
     "channels": [{"current": 1.21, "energy": 30410}, {"current": 0.5}, {}, {"current": 2.0}]},
    {"type": "ats", "address": 15, "aVoltage": 231, "bVoltage": 228, "current": 10.6},
    {"type": "cpdu", "unitId": 1, "modules": [{"family": 11, "variant": 4}]}
  ]}],
  "board": {"emeter.0.voltage": 23012}
})";

// Runs cmd through the shell and returns what it wrote to stdout; stderr is not captured. If popen
// fails the result is empty and status is left untouched.
std::string run(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int st = pclose(p);
    // A command killed by a signal gives -1 instead of an exit code, so a check for status 0 fails
    // on a crash.
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Values of an mbpoll read: lines "[ref]: \tvalue".
std::vector<long> mbpollValues(const std::string& out)
{
    // Each "]: \t" marker yields one decimal value parsed right after it, and text that is not a
    // number parses as 0. When mbpoll got no answer it prints no marker and the vector is empty,
    // which the tests use to detect silence.
    std::vector<long> v;
    size_t pos = 0;
    while ((pos = out.find("]: \t", pos)) != std::string::npos) {
        pos += 4;
        v.push_back(std::strtol(out.c_str() + pos, nullptr, 10));
    }
    return v;
}

// Deleter for Master that closes the port, then frees the context; unique_ptr only calls it for a
// non-null pointer.
struct ModbusDeleter {
    void operator()(modbus_t* m) const
    {
        modbus_close(m);
        modbus_free(m);
    }
};
using Master = std::unique_ptr<modbus_t, ModbusDeleter>;

// libmodbus takes whole seconds and the microseconds below one apart.
bool setAnswerTimeout(modbus_t* m, double seconds)
{
    // Splits the timeout for libmodbus: 0.2 gives 0 s and 200000 µs, and 1.5 gives 1 s and 500000
    // µs.
    const auto whole = uint32_t(seconds);
    return modbus_set_response_timeout(m, whole, uint32_t((seconds - whole) * 1e6)) == 0;
}

Master openMaster(const Simulator& sim, int slave, double timeout = bound(0.5))
{
    Master m(modbus_new_rtu(sim.device().c_str(), 115200, 'N', 8, 1));
    if (!m || modbus_connect(m.get()) != 0) return nullptr;
    modbus_set_slave(m.get(), slave);
    if (!setAnswerTimeout(m.get(), timeout)) return nullptr;
    return m;
}

// Runs pdusimctl against this simulator's control socket. Trailing newlines are stripped so
// answers compare exactly with strings such as "ok" or "ok 0", and status receives the tool's exit
// code.
std::string ctl(const Simulator& sim, const std::string& args, int* status = nullptr)
{
    std::string out = run(pdusim::testkit::binCommand("pdusimctl") + " -s " + sim.socket() + " " + args, status);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The frame log once it shows `text`, or as it is after a bound: a frame that
// got no answer is logged when the line's thread has taken it, which on a
// loaded machine may come after the master gave up waiting.
std::string frameLogShowing(const Simulator& sim, const std::string& args, const std::string& text)
{
    // Polls every 20 ms until text appears or the bounded five seconds pass. On expiry the last
    // log is returned as is, so the caller's find check fails instead of the test hanging.
    const auto end = std::chrono::steady_clock::now() + bound(std::chrono::seconds(5));
    std::string log = ctl(sim, "framelog " + args);
    while (log.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = ctl(sim, "framelog " + args);
    }
    return log;
}

}  // namespace

// The -0 option makes references zero-based and -1 polls only once, so each run returns after a
// single exchange; -t 4 selects holding registers and -t 3 input registers.
TEST(PdusimE2e, MbpollReadsWhatTheScenarioSets)
{
    Simulator sim(kScenario);
    std::string base = "mbpoll -m rtu -b 115200 -P none -0 -1 -o " + mbpollTimeout() + " " + sim.device() + " ";
    // The mdu at address 2 answers with the family 17 and variant 22 from the scenario.
    EXPECT_EQ(mbpollValues(run(base + "-a 2 -t 4 -r 1 -c 2")), (std::vector<long>{17, 22}));
    // Voltage 231.4 appears three times as 23140, then the currents 1.21, 0.5 and the empty third
    // channel read as 121, 50 and 0.
    EXPECT_EQ(mbpollValues(run(base + "-a 2 -t 3 -r 0 -c 6")), (std::vector<long>{23140, 23140, 23140, 121, 50, 0}));
    // The first channel's energy of 30410 reads back as 3041 at register 256.
    EXPECT_EQ(mbpollValues(run(base + "-a 2 -t 3 -r 256 -c 1")), (std::vector<long>{3041}));
    // The ats at 15 answers with its aVoltage 231 and bVoltage 228.
    EXPECT_EQ(mbpollValues(run(base + "-a 15 -t 3 -r 0 -c 2")), (std::vector<long>{231, 228}));
    // The -u option asks for the report-slave-ID answer, which is then searched for the module
    // string.
    EXPECT_NE(run(base + "-a 16 -u").find("MM01.11M4"), std::string::npos);
    // The frame log shows the exchanges, with their direction.
    std::string log = ctl(sim, "framelog 1 2");
    // Calling rfind from position 0 only checks a prefix, so the log answer must begin with "ok 2
    // ".
    EXPECT_EQ(log.rfind("ok 2 ", 0), 0u) << log;
    EXPECT_NE(log.find(" in 1011CC7C"), std::string::npos) << log;
    EXPECT_NE(log.find(" out 1011"), std::string::npos) << log;
}

TEST(PdusimE2e, RelayWriteChangesWhatTheModuleReports)
{
    Simulator sim(kScenario);
    Master m = openMaster(sim, 2);
    ASSERT_TRUE(m);
    uint16_t states[6], currents[3];
    // Relay states sit in input registers from 0x0500, and the first relay starts closed.
    ASSERT_EQ(modbus_read_input_registers(m.get(), 0x0500, 6, states), 6);
    EXPECT_EQ(states[0], 1);
    // Writing holding register 0x0500 with 0 opens relay 1.
    ASSERT_EQ(modbus_write_register(m.get(), 0x0500, 0), 1);
    ASSERT_EQ(modbus_read_input_registers(m.get(), 0x0500, 6, states), 6);
    EXPECT_EQ(states[0], 0);
    // The currents follow the relay: channel 1 drops to 0, while channel 2 keeps its 0.5 A, read
    // as 50.
    ASSERT_EQ(modbus_read_input_registers(m.get(), 0x0003, 3, currents), 3);
    EXPECT_EQ(currents[0], 0);  // an open relay carries no current
    EXPECT_EQ(currents[1], 50);
    // The control side names the device by bus address 2 here and by its id m2 below; both reach
    // the same mdu.
    EXPECT_EQ(ctl(sim, "dev get 1 2 relay1"), "ok 0");
    // Switching from the control side shows on the bus too.
    EXPECT_EQ(ctl(sim, "dev set 1 m2 relay1 1"), "ok");
    ASSERT_EQ(modbus_read_input_registers(m.get(), 0x0500, 1, states), 1);
    EXPECT_EQ(states[0], 1);
    // A bad value is refused with an exception.
    errno = 0;
    // errno was cleared just above, so a value left by an earlier call cannot satisfy the
    // EMBXILVAL check.
    EXPECT_EQ(modbus_write_register(m.get(), 0x0500, 7), -1);
    EXPECT_EQ(errno, EMBXILVAL);
}

TEST(PdusimE2e, UnpluggedDeviceAndFrozenLineTimeOut)
{
    Simulator sim(kScenario);
    Master m = openMaster(sim, 2);
    ASSERT_TRUE(m);
    // The reads that must time out wait a short time; the others the kit's.
    const auto expectTimeout = [&](auto read) {
        ASSERT_TRUE(setAnswerTimeout(m.get(), 0.2));
        // errno is reset so that only this read's failure can produce ETIMEDOUT.
        errno = 0;
        EXPECT_EQ(read(), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        // An ASSERT inside the lambda returns only from the lambda, so a failure here lets the
        // test body go on.
        ASSERT_TRUE(setAnswerTimeout(m.get(), bound(0.5)));
    };
    uint16_t r[2];
    // This read first proves that address 2 answers, so the timeout below can only come from the
    // unplug.
    ASSERT_EQ(modbus_read_registers(m.get(), 1, 2, r), 2);
    ASSERT_EQ(ctl(sim, "dev unplug 1 2"), "ok");
    expectTimeout([&] { return modbus_read_registers(m.get(), 1, 2, r); });
    // The unanswered frame is logged as unplugged, possibly after the master gave up, hence the
    // polling helper.
    EXPECT_NE(frameLogShowing(sim, "1 1", "unplugged").find("unplugged"), std::string::npos);
    ASSERT_EQ(ctl(sim, "dev plug 1 2"), "ok");
    ASSERT_EQ(modbus_read_registers(m.get(), 1, 2, r), 2);

    // A freeze acts on the whole line: the ats at 15, a different device, times out too.
    ASSERT_EQ(ctl(sim, "freeze 1"), "ok");
    // The same open connection is re-aimed at slave 15, so no new master is needed.
    modbus_set_slave(m.get(), 15);
    expectTimeout([&] { return modbus_read_input_registers(m.get(), 0, 2, r); });
    ASSERT_EQ(ctl(sim, "unfreeze 1"), "ok");
    EXPECT_EQ(modbus_read_input_registers(m.get(), 0, 2, r), 2);
}

// A line with its check on hears nothing while the board side is set to
// another speed or format; mbpoll is the board side here.
TEST(PdusimE2e, CheckedLineIsDeafToAnotherSpeedOrFormat)
{
    Simulator sim(R"({"lines": [{"line": 2, "device": "/dev/ttyS2", "baud": 9600, "lineCheck": true, "devices": [
    {"type": "flood", "address": 3, "delay": 7}]}]})");
    std::string base = "mbpoll -m rtu -P none -0 -1 -o " + mbpollTimeout() + " -a 3 -t 4 -r 51 -c 1 ";
    // At the line's own 9600 the device answers register 51 with 7, the delay value from the
    // scenario.
    EXPECT_EQ(mbpollValues(run(base + "-b 9600 " + sim.device("/dev/ttyS2"))), (std::vector<long>{7}));
    EXPECT_TRUE(mbpollValues(run(base + "-b 4800 " + sim.device("/dev/ttyS2"))).empty());
    EXPECT_NE(frameLogShowing(sim, "2 1", "mismatch").find("mismatch"), std::string::npos);
    // The -s 2 option keeps 9600 but sends two stop bits, and this format mismatch is refused as
    // well.
    EXPECT_TRUE(mbpollValues(run(base + "-b 9600 -s 2 " + sim.device("/dev/ttyS2"))).empty());
    // With the check off, "lines" reports check=off and the 4800-baud request is answered.
    ASSERT_EQ(ctl(sim, "line check 2 off"), "ok");
    EXPECT_NE(ctl(sim, "lines").find("check=off"), std::string::npos);
    EXPECT_EQ(mbpollValues(run(base + "-b 4800 " + sim.device("/dev/ttyS2"))), (std::vector<long>{7}));
}

TEST(PdusimE2e, FramesEndWhereTheMasterLeftOff)
{
    // Each pacing mode gets a fresh simulator, so both ways of timing frames are checked.
    for (const char* pacing : {"off", "on"}) {
        Simulator sim(kScenario, {.args = {"--pacing", pacing}});
        // The pty is opened directly, without libmodbus, so the test controls exactly how the
        // bytes arrive.
        int fd = open(sim.device().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios tio{};
        tcgetattr(fd, &tio);
        // Raw mode makes the terminal layer pass every byte unchanged, including bytes it would
        // otherwise treat as control characters.
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
        // Two requests in one write: the first was given up by its master, so only
        // the second is answered.
        const uint8_t two[] = {0x02, 0x03, 0x00, 0x01, 0x00, 0x02, 0x95, 0xF8,
                               0x0F, 0x04, 0x00, 0x00, 0x00, 0x01, 0x30, 0xE4};
        // Both 8-byte frames go out in one write, so the simulator sees them back to back.
        ASSERT_EQ(write(fd, two, sizeof two), ssize_t(sizeof two));
        uint8_t ans[64];
        size_t got = 0;
        pollfd pf{fd, POLLIN, 0};
        while (got < 7 && poll(&pf, 1, boundMs(1000)) > 0) got += size_t(read(fd, ans + got, sizeof ans - got));
        ASSERT_EQ(got, 7u) << pacing;
        // The answer's first byte and its register value match the ats at 15 and its aVoltage 231.
        EXPECT_EQ(ans[0], 0x0F);
        EXPECT_EQ((ans[3] << 8 | ans[4]), 231);
        // A damaged frame gets no answer.
        const uint8_t bad[] = {0x02, 0x03, 0x00, 0x01, 0x00, 0x02, 0x95, 0xF9};
        // This copy of the first frame differs only in its last CRC byte.
        ASSERT_EQ(write(fd, bad, sizeof bad), ssize_t(sizeof bad));
        EXPECT_EQ(poll(&pf, 1, 100), 0);
        close(fd);
        // The wait is for the crc-error entry, which is logged after the late one, and then both
        // entries are checked.
        std::string log = frameLogShowing(sim, "1", "95F9 crc-error");
        EXPECT_NE(log.find(" in 020300010002"
                           "95F8 late"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(" in 020300010002"
                           "95F9 crc-error"),
                  std::string::npos)
            << log;
    }
}

TEST(PdusimE2e, PacingTakesAtLeastTheWireTime)
{
    Simulator sim(kScenario, {.args = {"--pacing", "on"}});
    // The master gets a 1 s bound because the paced answer of 100 registers takes longer than a
    // short read.
    Master m = openMaster(sim, 16, bound(1.0));
    ASSERT_TRUE(m);
    uint16_t regs[100];
    ASSERT_EQ(modbus_read_registers(m.get(), 0x2A00, 100, regs), 100);  // settles the line
    // Request 8 bytes, answer 5 + 200 bytes, 10 bits each at 115200 baud.
    const double wire = (8 + 205) * 10 / 115200.0;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(modbus_read_registers(m.get(), 0x2A00, 100, regs), 100);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, wire);
    EXPECT_EQ(ctl(sim, "pacing"), "ok 1=on");
}

TEST(PdusimE2e, ControlSocketServesManyClients)
{
    Simulator sim(kScenario);
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    // There are eight threads, each with its own key k0 to k7. No two threads write the same key,
    // so each get must return exactly what that thread has just set.
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                std::string key = "k" + std::to_string(t);
                // The value contains a space, which checks that a multi-word value is stored
                // whole.
                std::string value = "v " + std::to_string(i);
                if (sim.command("board set " + key + " " + value) != "ok") ++bad;
                if (sim.command("board get " + key) != "ok " + value) ++bad;
            }
        });
    // A client that holds its connection open without a command blocks nobody.
    int idle = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sim.socket().c_str());
    // The idle client connects, sends "board get" with no key and no newline, then keeps the
    // connection open until every thread has finished.
    ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(send(idle, "board get", 9, 0), 9);
    // These joins finish only if the idle connection does not hold up the other clients.
    for (auto& t : ts) t.join();
    close(idle);
    EXPECT_EQ(bad, 0);
    int st = -1;
    // An "ok" answer gives exit status 0, and an "err" answer gives status 1 with the key named.
    EXPECT_EQ(ctl(sim, "board get emeter.0.voltage", &st), "ok 23012");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(ctl(sim, "board get missing", &st), "err no such key missing");
    EXPECT_EQ(st, 1);
}

TEST(PdusimE2e, StopsCleanlyAndRemovesItsLinks)
{
    Simulator sim(kScenario);
    struct stat st;
    // While the simulator runs, the device path is a symbolic link.
    ASSERT_EQ(lstat(sim.device().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // stop returns a wait status, and WIFEXITED is false if the process was killed.
    int status = sim.stop();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // After the stop, neither the device link nor the control socket is left behind.
    EXPECT_NE(lstat(sim.device().c_str(), &st), 0);
    EXPECT_NE(lstat(sim.socket().c_str(), &st), 0);
}

// The external RS-485 device models as an independent master sees them.
TEST(PdusimE2e, ExternalDeviceModelsAgainstLibmodbusAndMbpoll)
{
    // One line carries all seven external device types, each at its own address.
    Simulator sim(R"({"lines": [{"line": 1, "device": "/dev/ttyS1", "baud": 115200, "devices": [
    {"type": "conditioner", "id": "ac", "address": 2, "model": 0},
    {"type": "thermostat", "id": "th", "address": 3, "version": 533},
    {"type": "expander", "id": "io", "address": 4, "model": "EXDIO08", "fields": {"din0": 1, "din2": 1}},
    {"type": "doorhub", "id": "hub", "address": 5, "sw": 263},
    {"type": "keypad", "id": "kp", "address": 6, "hub": "hub"},
    {"type": "cardlock", "id": "lock", "address": 7, "hub": "hub"},
    {"type": "regdev", "id": "rd", "address": 8}
  ]}]})");
    Master ac = openMaster(sim, 2);
    ASSERT_TRUE(ac);
    uint16_t regs[64];
    ASSERT_EQ(ctl(sim, "dev set 1 ac alarm10 1"), "ok");
    // alarm10 appears at 0x0600 + 0x0E.
    ASSERT_EQ(modbus_read_registers(ac.get(), 0x0600, 24, regs), 24);
    EXPECT_EQ(regs[0x0E], 1);
    // 0xFFFB is -5 as a signed 16-bit value, but the control side reports the raw 65531.
    uint16_t points[4] = {0xFFFB, 2, 18, 3};
    ASSERT_EQ(modbus_write_registers(ac.get(), 0x0700, 4, points), 4);
    EXPECT_EQ(ctl(sim, "dev get 1 ac h.0x0700"), "ok 65531");

    Master th = openMaster(sim, 3);
    // The thermostat answers 35 input registers, with version 533 at index 28.
    ASSERT_EQ(modbus_read_input_registers(th.get(), 0, 35, regs), 35);
    EXPECT_EQ(regs[28], 533);
    ASSERT_EQ(modbus_write_register(th.get(), 14, 1), 1);
    ASSERT_EQ(modbus_read_registers(th.get(), 14, 1, regs), 1);
    EXPECT_EQ(regs[0], 1);

    Master io = openMaster(sim, 4);
    // Setting din0 and din2 sets bits 0 and 2, which gives 0x0005.
    ASSERT_EQ(modbus_read_registers(io.get(), 0x0090, 1, regs), 1);
    EXPECT_EQ(regs[0], 0x0005);
    ASSERT_EQ(modbus_write_register(io.get(), 0x0080, 4), 1);
    EXPECT_EQ(ctl(sim, "dev get 1 io h.0x0080"), "ok 4");

    // Door hub: devices behind it follow its addrShift and offsets.
    Master hub = openMaster(sim, 5);
    // The hub's sw value of 263 appears in input register 1.
    ASSERT_EQ(modbus_read_input_registers(hub.get(), 0, 37, regs), 37);
    EXPECT_EQ(regs[1], 263);
    // The shift 55 and the offsets 2 and 3 put the lock at 57 and the keypad at 58.
    ASSERT_EQ(modbus_write_register(hub.get(), 0x00C8, 55), 1);
    ASSERT_EQ(modbus_write_register(hub.get(), 0x00C9, 2), 1);
    ASSERT_EQ(modbus_write_register(hub.get(), 0x00CA, 3), 1);
    // Input register 22 mirrors the 55 just written.
    ASSERT_EQ(modbus_read_input_registers(hub.get(), 22, 3, regs), 3);
    EXPECT_EQ(regs[0], 55);
    ASSERT_EQ(ctl(sim, "dev set 1 kp pin 1234"), "ok");
    std::string base = "mbpoll -m rtu -b 115200 -P none -0 -1 -o " + mbpollTimeout() + " " + sim.device() + " ";
    // mbpoll reaches the keypad at 55 + 3 and reads the PIN set on the control side.
    EXPECT_EQ(mbpollValues(run(base + "-a 58 -t 4 -r 0x500B -c 1")), (std::vector<long>{1234}));
    // Writing 0 to 0x500B clears the PIN, and mbpoll's output is not needed.
    run(base + "-a 58 -t 4 -r 0x500B 0");
    EXPECT_EQ(ctl(sim, "dev get 1 kp h.0x500B"), "ok 0");
    ASSERT_EQ(ctl(sim, "dev set 1 lock swipe 513"), "ok");
    Master lock = openMaster(sim, 57);
    ASSERT_EQ(modbus_read_registers(lock.get(), 32, 22, regs), 22);
    // The block starts at register 32, so index reg - 32 is used: event 2 sits at 38, and card 513
    // appears as 0x0102 at 40.
    EXPECT_EQ(regs[38 - 32], 2);
    EXPECT_EQ(regs[40 - 32], 0x0102);

    // Plain register device: coils and registers as mbpoll writes them.
    run(base + "-a 8 -t 0 -r 3 1");
    EXPECT_EQ(ctl(sim, "dev get 1 rd c.3"), "ok 1");
    // This writes 7 and 8 to holding registers 10 and 11.
    run(base + "-a 8 -t 4 -r 10 7 8");
    EXPECT_EQ(mbpollValues(run(base + "-a 8 -t 4 -r 10 -c 2")), (std::vector<long>{7, 8}));
    Master rd = openMaster(sim, 8);
    uint8_t bits[4];
    // The read covers coils 2 and 3, so bits[1] is coil 3.
    ASSERT_EQ(modbus_read_bits(rd.get(), 2, 2, bits), 2);
    EXPECT_EQ(bits[1], 1);
}

// The test stand on line 2: mbpoll at the stand's 115200 reads the relay
// board's code and the reference meter, switches the stand on; at the line's
// own 9600 the stand hears nothing.
TEST(PdusimE2e, MbpollReachesTheTestStandAtItsSpeedOnly)
{
    Simulator sim(R"({"lines": [{"line": 2, "device": "/dev/ttyS2", "baud": 9600, "devices": [
    {"type": "stand", "voltage": 229.9, "current": 1.5}]}]})");
    std::string dev = sim.device("/dev/ttyS2");
    std::string base = "mbpoll -m rtu -b 115200 -P none -0 -1 -o " + mbpollTimeout() + " ";
    // The relay board at 2 answers at 115200 with its code 14, even though the line runs at 9600.
    EXPECT_EQ(mbpollValues(run(base + "-a 2 -t 4 -r 1 -c 1 " + dev)), (std::vector<long>{14}));
    // The meter voltage 229.9 reads as 22990.
    EXPECT_EQ(mbpollValues(run(base + "-a 3 -t 3 -r 0 -c 4 " + dev)), (std::vector<long>{22990, 3, 0, 0}));
    int status = -1;
    // Each write is checked only by mbpoll's exit status.
    run(base + "-a 3 -t 4 -r 1280 " + dev + " 1", &status);
    EXPECT_EQ(status, 0);
    run(base + "-a 3 -t 4 -r 1281 " + dev + " 1", &status);
    EXPECT_EQ(status, 0);
    // With 1280 and 1281 set, the meter reports the current 1.5 as 150.
    EXPECT_EQ(mbpollValues(run(base + "-a 3 -t 3 -r 3 -c 1 " + dev)), (std::vector<long>{150}));
    EXPECT_EQ(mbpollValues(run(base + "-a 3 -t 3 -r 1280 -c 2 " + dev)), (std::vector<long>{1, 1}));
    // Six alternating values at 1280 show up as relays=101010.
    run(base + "-a 2 -t 4 -r 1280 " + dev + " 1 0 1 0 1 0", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ctl(sim, "dev info 2 stand.relays"),
              "ok id=stand.relays type=standrelays address=2 baud=115200 code=14 relays=101010 plugged=1");
    // At 9600 the stand gives no answer, so mbpoll prints no values.
    EXPECT_TRUE(
        mbpollValues(run("mbpoll -m rtu -b 9600 -P none -0 -1 -o " + mbpollTimeout() + " -a 3 -t 3 -r 1 -c 1 " + dev))
            .empty());
    EXPECT_NE(frameLogShowing(sim, "2 1", "mismatch").find("mismatch"), std::string::npos);
}
