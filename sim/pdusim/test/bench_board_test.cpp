// The bench scenario as the board's libraries meet it, in a sandbox: the
// sysfs entries in the sandbox's own /sys, the storage devices, the hit
// detector's line, the thermometers, the operator's terminal on line 2, and
// each of the bench's fault switches on and off again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "board.h"
#include "lwow.h"
#include "pdu/storage.h"
#include "pdusim/testkit.h"

using pdusim::testkit::Simulator;

namespace {

// Reads a whole file as text. A path that cannot be opened yields an empty string, so an
// expectation on a missing sysfs entry fails as a mismatch rather than as an exception.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True when the path exists at all, file or directory. It serves both for entries that must appear
// and for entries that a fault or a stop must take away.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Each test gets its own fixture, so each one starts a fresh Simulator on bench.json with every
// fault switch off.
class BenchBoard : public testing::Test {
protected:
    void SetUp() override
    {
        // Without the sandbox variable the board's libraries would meet the host's own devices, so
        // the whole test is skipped instead.
        if (!getenv("PDU_SANDBOX_DIR")) GTEST_SKIP() << "needs the sandbox";
        sim_ = std::make_unique<Simulator>("bench.json");
    }
    // Switches one named bench fault through the simulator's command channel and requires the
    // answer "ok". As a gtest ASSERT inside a helper, a refusal ends only this call and not the
    // calling test.
    void fault(const std::string& name, bool on)
    {
        ASSERT_EQ(sim_->command("bench fault " + name + (on ? " on" : " off")), "ok") << name;
    }
    // Returns the simulator's raw answer for one board key: "ok <value>" or an "err ..." text.
    std::string get(const std::string& key) { return sim_->command("board get " + key); }
    std::unique_ptr<Simulator> sim_;
};

// The device on a storage port: its index, or -1.
int storageOn(uint32_t port)
{
    // Zero-initialised, so the loop below runs no times unless storageGetAll sets a count.
    StorageList list{};
    storageGetAll(&list);
    // Takes the first listed device on the port. With none there it returns -1, which the callers'
    // ASSERT_GE catches.
    for (uint32_t i = 0; i < list.count; ++i)
        if (list.devices[i].port == port) return int(list.devices[i].index);
    return -1;
}

// Written and read back through the storage layer: the text read.
std::string roundTrip(int index)
{
    // The text is followed by zeros up to 256 bytes, and the whole buffer is passed, so the zeros
    // are written too.
    char buffer[256] = "Hello World! -- VARNO AUTOMATION";
    // The last argument picks the direction: 0 for this write and 1 for the read below. A non-zero
    // result becomes a marker string that can never equal the expected text.
    if (storageFileRW(index, "test.txt", buffer, sizeof buffer, 0) != 0) return "write failed";
    // Zeroed and returned through its first zero byte, so only the text up to its terminator is
    // compared.
    char back[256] = {};
    if (storageFileRW(index, "test.txt", back, sizeof back, 1) != 0) return "read failed";
    // Removes the file so that the next round trip on the same device starts without it. The
    // result of the removal is not checked.
    storageFileRemove(index, "test.txt");
    return back;
}

// The thermometers libboard's 1-Wire kit finds and reads.
std::vector<float> temperatures()
{
    lwow_t ow{};
    // Uses the Linux low-level driver. The instance is deinitialised at the end of each call, so
    // every call does a fresh search.
    lwow_init(&ow, &lwow_ll_drv_linux, nullptr);
    // The search is given room for four ROM codes.
    lwow_rom_t roms[4] = {};
    size_t found = 0;
    std::vector<float> out;
    if (lwow_search_devices(&ow, roms, 4, &found) == lwowOK)
        for (size_t i = 0; i < found; ++i) {
            float t = 0;
            // Only devices that lwow reports as DS18B20 are read, and a failed read drops that
            // device. The vector therefore holds readings in search order and can be shorter than
            // the count found.
            if (lwow_ds18x20_is_b(&ow, &roms[i]) && lwow_ds18x20_read(&ow, &roms[i], &t)) out.push_back(t);
        }
    lwow_deinit(&ow);
    return out;
}

// Key codes waiting in the panel's key device (presses only).
std::vector<int> pressedKeys()
{
    std::vector<int> codes;
    // Opened non-blocking, so the read loop ends once the queued events are used up instead of
    // waiting for new ones.
    int fd = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    if (fd < 0) return codes;
    input_event ev{};
    while (read(fd, &ev, sizeof ev) == ssize_t(sizeof ev))
        if (ev.type == EV_KEY && ev.value == 1) codes.push_back(ev.code);
    close(fd);
    return codes;
}

TEST_F(BenchBoard, SysfsEntriesInTheSandbox)
{
    EXPECT_EQ(readFile("/sys/class/net/eth1/speed"), "1000\n");
    EXPECT_TRUE(exists("/sys/kernel/pcf8574m/"));
    EXPECT_TRUE(exists("/sys/kernel/m90e32as_emeter//channel4"));

    // Each fault is switched off again before the next one, and the entry returns to its bench
    // value in between, so no case depends on another fault.
    fault("eth1-100", true);
    EXPECT_EQ(readFile("/sys/class/net/eth1/speed"), "100\n");
    fault("eth1-100", false);
    EXPECT_EQ(readFile("/sys/class/net/eth1/speed"), "1000\n");
    fault("eth1-missing", true);
    EXPECT_FALSE(exists("/sys/class/net/eth1"));
    fault("eth1-missing", false);
    EXPECT_EQ(readFile("/sys/class/net/eth1/speed"), "1000\n");
    // chip2 takes away only channel4, while the m90e32as_emeter directory itself stays.
    fault("chip2", true);
    EXPECT_FALSE(exists("/sys/kernel/m90e32as_emeter/channel4"));
    EXPECT_TRUE(exists("/sys/kernel/m90e32as_emeter"));
    fault("chip2", false);
    EXPECT_TRUE(exists("/sys/kernel/m90e32as_emeter/channel4"));

    // A stopped bench takes its entries away again.
    ASSERT_EQ(sim_->stop(), 0);
    // After the stop, both a network entry and a kernel entry are gone.
    EXPECT_FALSE(exists("/sys/class/net/eth1"));
    EXPECT_FALSE(exists("/sys/kernel/pcf8574m"));
}

TEST_F(BenchBoard, StorageOnEveryPort)
{
    // Every one of the four ports must carry a device that returns the written text unchanged.
    for (uint32_t port : {STORAGE_PORT_USBC, STORAGE_PORT_USBA1, STORAGE_PORT_USBA2, STORAGE_PORT_SD}) {
        int index = storageOn(port);
        ASSERT_GE(index, 0) << port;
        EXPECT_EQ(roundTrip(index), "Hello World! -- VARNO AUTOMATION") << port;
    }
    // The USB-2 stick's medium fails: written, read back, not the same.
    fault("usb2-corrupt", true);
    // The usb2-corrupt fault acts on the USBA1 port. The USBA2 round trip on the next line shows
    // that the other stick is untouched.
    std::string back = roundTrip(storageOn(STORAGE_PORT_USBA1));
    EXPECT_NE(back, "Hello World! -- VARNO AUTOMATION");
    EXPECT_EQ(roundTrip(storageOn(STORAGE_PORT_USBA2)), "Hello World! -- VARNO AUTOMATION");
    fault("usb2-corrupt", false);
    EXPECT_EQ(roundTrip(storageOn(STORAGE_PORT_USBA1)), "Hello World! -- VARNO AUTOMATION");

    // The corruption is switched on before the devices go missing, to show that it survives their
    // removal and reappearance.
    fault("usb2-corrupt", true);
    fault("storage-missing", true);
    StorageList list{};
    storageGetAll(&list);
    EXPECT_EQ(list.count, 0u);
    fault("storage-missing", false);
    storageGetAll(&list);
    // Once storage-missing is off, all four devices are listed again.
    EXPECT_EQ(list.count, 4u);
    EXPECT_GE(storageOn(STORAGE_PORT_SD), 0);
    EXPECT_NE(roundTrip(storageOn(STORAGE_PORT_USBA1)), "Hello World! -- VARNO AUTOMATION")
        << "plugged again, still failing";
    fault("usb2-corrupt", false);
}

TEST_F(BenchBoard, LinesAndSensors)
{
    // The hit detector's line follows its active level: 2 holds it low, 0 lets it go.
    ASSERT_EQ(hitDetectorSetActiveLevel(2), 1);
    EXPECT_EQ(hitDetectorGetGPIO(), 0);
    ASSERT_EQ(hitDetectorSetActiveLevel(0), 1);
    EXPECT_EQ(hitDetectorGetGPIO(), 1);
    // An active level of 3 is refused with a return of 0.
    EXPECT_EQ(hitDetectorSetActiveLevel(3), 0);
    fault("hit", true);
    ASSERT_EQ(hitDetectorSetActiveLevel(2), 1);
    // Under the hit fault the line reads 1 even with level 2 in force. When the fault goes off,
    // the line reads 0 without the level being set again.
    EXPECT_EQ(hitDetectorGetGPIO(), 1);
    fault("hit", false);
    EXPECT_EQ(hitDetectorGetGPIO(), 0);

    // Two DS18B20 in the room's range.
    EXPECT_EQ(temperatures(), (std::vector<float>{25.0f, 26.5f}));
    // Trace: one-sensor drops the second reading. sensor-80 added on top changes nothing visible.
    // Once one-sensor goes off, the second sensor reappears reading 80.0.
    fault("one-sensor", true);
    EXPECT_EQ(temperatures(), (std::vector<float>{25.0f}));
    fault("sensor-80", true);
    EXPECT_EQ(temperatures(), (std::vector<float>{25.0f}));
    fault("one-sensor", false);
    EXPECT_EQ(temperatures(), (std::vector<float>{25.0f, 80.0f}));
    fault("sensor-80", false);
    EXPECT_EQ(temperatures(), (std::vector<float>{25.0f, 26.5f}));

    // The DEFAULT button pressed, and a button that never goes down.
    ASSERT_EQ(gpioLineInitInput(128, 0), 0);
    ASSERT_TRUE(sim_->ok("board set gpio.128 0"));
    EXPECT_EQ(gpioLineLevelGet(128), 0);
    fault("no-press", true);
    EXPECT_EQ(gpioLineLevelGet(128), 1);
    fault("no-press", false);
    EXPECT_EQ(gpioLineLevelGet(128), 0);
    gpioLineDeinit(128);

    // A failing EEPROM takes no writes; what it held stays.
    EXPECT_TRUE(sim_->ok("board set eeprom.scratch 5A"));
    fault("eeprom", true);
    // Under the eeprom fault a write answers "err io error", while reads and eepromExists still
    // work.
    EXPECT_EQ(sim_->command("board set eeprom.scratch A5"), "err io error");
    EXPECT_EQ(get("eeprom.scratch"), "ok 5A");
    EXPECT_EQ(eepromExists(), 1);
    fault("eeprom", false);
    EXPECT_TRUE(sim_->ok("board set eeprom.scratch A5"));

    // The clock chip stopped, or not there.
    fault("rtc-stopped", true);
    // The rtc command's text reports the chip's state as running=0 or running=1.
    EXPECT_NE(sim_->command("rtc").find("running=0"), std::string::npos);
    fault("rtc-stopped", false);
    EXPECT_NE(sim_->command("rtc").find("running=1"), std::string::npos);
    fault("rtc-absent", true);
    EXPECT_EQ(get("rtc.time"), "err absent");
    fault("rtc-absent", false);
    // rfind with position 0 checks only that the answer begins with "ok ".
    EXPECT_EQ(get("rtc.time").rfind("ok ", 0), 0u);
}

TEST_F(BenchBoard, PanelKeysAndStand)
{
    // Drains events left over from earlier, so the next check sees only this test's presses.
    pressedKeys();
    ASSERT_TRUE(sim_->ok("key UP 1"));
    EXPECT_EQ(pressedKeys(), std::vector<int>{KEY_UP});
    fault("no-key", true);
    // Under no-key neither a counted press nor a "key down" reaches the event device.
    ASSERT_TRUE(sim_->ok("key UP 1"));
    ASSERT_TRUE(sim_->ok("key down ENTER"));
    EXPECT_EQ(pressedKeys(), std::vector<int>{});
    fault("no-key", false);
    fault("wrong-key", true);
    ASSERT_TRUE(sim_->ok("key UP 1"));
    ASSERT_TRUE(sim_->ok("key ENTER 1"));
    ASSERT_TRUE(sim_->ok("key DOWN 1"));
    // Under wrong-key the presses UP, ENTER and DOWN arrive as DOWN, UP, UP.
    EXPECT_EQ(pressedKeys(), (std::vector<int>{KEY_DOWN, KEY_UP, KEY_UP}));
    fault("wrong-key", false);

    fault("unit2-12", true);
    // unit2-12 makes the stand's relay board report code 12 instead of 14.
    EXPECT_EQ(sim_->command("dev get 1 stand.relays code"), "ok 12");
    fault("unit2-12", false);
    EXPECT_EQ(sim_->command("dev get 1 stand.relays code"), "ok 14");
    fault("stand-silent", true);
    // "devices 1" lists each unit as name:type:state, and both stand units show unplugged while
    // the stand is silent.
    const std::string silent = sim_->command("devices 1");
    EXPECT_NE(silent.find("stand.relays:standrelays:unplugged"), std::string::npos) << silent;
    EXPECT_NE(silent.find("stand.meter:standmeter:unplugged"), std::string::npos) << silent;
    fault("stand-silent", false);
    EXPECT_EQ(sim_->command("devices 1").find("unplugged"), std::string::npos);
}

TEST_F(BenchBoard, FaultSwitchesAsAWhole)
{
    // An unknown name is refused by name. A state word other than on or off gives a usage error.
    EXPECT_EQ(sim_->command("bench fault no-such"), "err unknown fault no-such");
    EXPECT_EQ(sim_->command("bench fault hit maybe").rfind("err usage", 0), 0u);
    EXPECT_NE(sim_->command("bench list").find(" usb2-corrupt"), std::string::npos);
    fault("hit", true);
    // Switching a fault on twice leaves one entry, so "bench faults" lists it once. The two active
    // faults appear space-separated after "ok".
    fault("hit", true);  // twice on is once on
    fault("one-sensor", true);
    EXPECT_EQ(sim_->command("bench faults"), "ok hit one-sensor");
    ASSERT_EQ(sim_->command("bench clear"), "ok");
    EXPECT_EQ(sim_->command("bench faults"), "ok");
    // After the clear, both 1-Wire ROM codes are listed again.
    EXPECT_EQ(get("onewire.roms"), "ok 28ff5e0c01180401 28ff5e0c01180402");
    // The hit fault exposes no board key of its own.
    EXPECT_EQ(get("hit.stuck"), "err no such key hit.stuck");
}

TEST_F(BenchBoard, OperatorTerminalOnLine2)
{
    // O_NOCTTY keeps the serial line from becoming the process's controlling terminal.
    int fd = open("/dev/ttyS2", O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // Raw mode with no translation, so the newline goes out as one byte and "y\r\n" comes back
    // byte for byte.
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    // The message ends in a newline, which the bench's capture shows as the two characters
    // backslash and n.
    const std::string message = "Отправьте любой символ в консоль для теста RS485-2\n";
    ASSERT_EQ(write(fd, message.data(), message.size()), ssize_t(message.size()));
    // Waits up to 10000 ms for the text ending in RS485-2 and a newline. The C++ "\\n" passes a
    // backslash and an n, which the bench reads as an escape.
    EXPECT_EQ(sim_->command("bench term wait RS485-2\\n 10000"), "ok");
    std::string got = sim_->command("bench term");
    EXPECT_EQ(got, "ok " + message.substr(0, message.size() - 1) + "\\n");
    // Reading the capture empties it, so a second read returns a bare "ok".
    EXPECT_EQ(sim_->command("bench term"), "ok");
    EXPECT_EQ(sim_->command("bench term wait nothing 50"), "err timeout");

    ASSERT_EQ(sim_->command("bench term send y\\r\\n"), "ok");
    std::string typed;
    pollfd pf{fd, POLLIN, 0};
    // Reads until three bytes have come or poll gives up. Up to 8 bytes are taken at a time,
    // because the reply may arrive in several pieces.
    while (typed.size() < 3 && poll(&pf, 1, pdusim::testkit::boundMs(10000)) == 1) {
        char c[8];
        ssize_t n = read(fd, c, sizeof c);
        if (n <= 0) break;
        typed.append(c, size_t(n));
    }
    EXPECT_EQ(typed, "y\r\n");
    // An unknown escape such as \q is refused with "err bad escape".
    EXPECT_EQ(sim_->command("bench term send bad\\q").rfind("err bad escape", 0), 0u);
    close(fd);
}

}  // namespace
