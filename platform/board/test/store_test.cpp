// Board I/O through a stand-in controller on /run/pdusim.sock.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "lwow.h"
#include "pty_link.h"

namespace {

// The controller's protocol, as little as the tests need: board get/mget/set
// on a key/value map; it can drop every connection after a reply, go silent
// or refuse mget as a controller from before it.
class FakeController {
public:
    // bind fails on an existing path, so a socket file left by an earlier run is removed first.
    // The stop pipe lets the destructor wake the serving thread.
    FakeController()
    {
        ::unlink(kPath);
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, kPath);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0)
            throw std::runtime_error("bind");
        if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { run(); });
    }
    // The byte on the stop pipe makes run's poll return and its loop end. The thread is joined
    // before its descriptors are closed, so it never polls a closed one.
    ~FakeController()
    {
        char c = 0;
        [[maybe_unused]] ssize_t r = ::write(stop_[1], &c, 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
        ::close(listen_);
        ::unlink(kPath);
    }
    // put, value and erase take mu_ because the serving thread reads kv_ in answer at the same
    // time.
    void put(const std::string& k, const std::string& v)
    {
        std::lock_guard<std::mutex> l(mu_);
        kv_[k] = v;
    }
    std::string value(const std::string& k)
    {
        std::lock_guard<std::mutex> l(mu_);
        auto it = kv_.find(k);
        return it == kv_.end() ? "<none>" : it->second;
    }
    void erase(const std::string& k)
    {
        std::lock_guard<std::mutex> l(mu_);
        kv_.erase(k);
    }
    // Counts every connection accepted over the controller's life; a test compares it to see
    // whether the board reuses its connection.
    int connections() const { return connections_; }
    // Counts each line received, including those a silent controller leaves unanswered.
    std::atomic<int> requests{0};
    // Closes the connection after the first reply; any further lines already buffered on it go
    // unanswered.
    std::atomic<bool> dropAfterReply{false};
    // Lines are read and counted but never answered, and the connection stays open.
    std::atomic<bool> silent{false};
    // mget falls through to "err unknown".
    std::atomic<bool> refuseMget{false};

    static constexpr const char* kPath = "/run/pdusim.sock";

private:
    // Parses "board <sub> <key> ...". A missing key, or any verb other than board, is "err bad
    // command"; an unknown sub, or a refused mget, is "err unknown".
    std::string answer(const std::string& line)
    {
        std::istringstream in(line);
        std::string verb, sub, key;
        in >> verb >> sub >> key;
        std::lock_guard<std::mutex> l(mu_);
        if (verb != "board" || key.empty()) return "err bad command";
        if (sub == "get") {
            auto it = kv_.find(key);
            return it == kv_.end() ? "err no such key " + key : "ok " + it->second;
        }
        if (sub == "set") {
            // The value is all of the line after the key and one separator, spaces included:
            // "board set gpio.5 1" gives p = 16 and the value "1". A line that ends at the key
            // stores "".
            size_t p = line.find(key, 9) + key.size();
            kv_[key] = p < line.size() ? line.substr(p + 1) : "";
            return "ok";
        }
        if (sub == "del") return kv_.erase(key) ? "ok" : "err no such key " + key;
        // One token per key, in order; a missing key, an empty value or one holding a space reads
        // "-", so the reply keeps one token per key. With a = "1" and b missing, "board mget a b"
        // gives "ok 1 -".
        if (sub == "mget" && !refuseMget) {
            std::string out = "ok";
            // k is cleared before each read, so a failed read at the end leaves it empty and stops
            // the loop.
            for (std::string k = key; !k.empty(); k.clear(), in >> k) {
                auto it = kv_.find(k);
                bool fits = it != kv_.end() && !it->second.empty() && it->second.find(' ') == std::string::npos;
                out += " " + (fits ? it->second : std::string("-"));
            }
            return out;
        }
        return "err unknown";
    }

    // One thread serves everything. p[0] is the stop pipe, p[1] the listening socket, and p[i]
    // belongs to clients[i - 2]. Closed connections are collected in gone and removed only after
    // the scan, so that mapping holds throughout.
    void run()
    {
        struct Client {
            int fd;
            std::string in;
        };
        std::vector<Client> clients;
        for (;;) {
            std::vector<pollfd> p{{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
            for (auto& c : clients) p.push_back({c.fd, POLLIN, 0});
            // A failed poll (EINTR, say) is simply retried.
            if (::poll(p.data(), p.size(), -1) < 0) continue;
            // Any event on the stop pipe ends the thread.
            if (p[0].revents) break;
            if (p[1].revents & POLLIN) {
                int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    clients.push_back({fd, ""});
                    ++connections_;
                }
            }
            std::vector<int> gone;
            for (size_t i = 2; i < p.size(); ++i) {
                if (!p[i].revents) continue;
                Client& c = clients[i - 2];
                char buf[1024];
                // End of file or a read error ends the connection.
                ssize_t n = ::read(c.fd, buf, sizeof buf);
                if (n <= 0) {
                    gone.push_back(c.fd);
                    continue;
                }
                // Input is buffered until a newline. One read may carry part of a line or several
                // lines.
                c.in.append(buf, size_t(n));
                size_t nl;
                while ((nl = c.in.find('\n')) != std::string::npos) {
                    std::string line = c.in.substr(0, nl);
                    c.in.erase(0, nl + 1);
                    ++requests;
                    if (silent) continue;
                    std::string reply = answer(line) + "\n";
                    [[maybe_unused]] ssize_t w = ::write(c.fd, reply.data(), reply.size());
                    // The break leaves the rest of the buffer unanswered; the close happens after
                    // the scan.
                    if (dropAfterReply) {
                        gone.push_back(c.fd);
                        break;
                    }
                }
            }
            for (int fd : gone) {
                ::close(fd);
                std::erase_if(clients, [fd](const Client& c) { return c.fd == fd; });
            }
        }
        // Connections still open when the thread stops are closed here.
        for (auto& c : clients) ::close(c.fd);
    }

    int listen_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mu_;
    std::map<std::string, std::string> kv_;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Each test gets a fresh controller bound at kPath, which exists only inside the sandbox's private
// /run.
class Board : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!boardtest::inSandbox()) GTEST_SKIP() << "needs the sandbox's private /run";
        ctl_ = std::make_unique<FakeController>();
    }
    std::unique_ptr<FakeController> ctl_;
};

TEST_F(Board, GpioLines)
{
    // A level can only be set on a line already made an output.
    EXPECT_EQ(gpioLineLevelSet(196, 1), -1) << "not an output yet";
    ASSERT_EQ(gpioLineInitOutput(196), 0);
    EXPECT_EQ(ctl_->value("gpio.196.dir"), "out");
    // Any nonzero level is stored as "1".
    EXPECT_EQ(gpioLineLevelSet(196, 5), 0);
    EXPECT_EQ(ctl_->value("gpio.196"), "1");
    EXPECT_EQ(gpioLineLevelGet(196), 1);
    EXPECT_EQ(gpioLineLevelSet(196, 0), 0);
    EXPECT_EQ(gpioLineDeinit(196), 0);
    EXPECT_EQ(ctl_->value("gpio.196"), "0") << "the level stays after release";
    EXPECT_EQ(ctl_->value("gpio.196.dir"), "released");
    // Only a line that is set up can be released or read.
    EXPECT_EQ(gpioLineDeinit(196), -1);
    EXPECT_EQ(gpioLineLevelGet(196), -1);

    ASSERT_EQ(gpioLineInitInput(128, 0), 0);
    EXPECT_EQ(ctl_->value("gpio.128.dir"), "in");
    EXPECT_EQ(ctl_->value("gpio.128.flag"), "0");
    // The input has no "gpio.128" key yet.
    EXPECT_EQ(gpioLineLevelGet(128), -1) << "an unknown level is a failure, not 0";
    ctl_->put("gpio.128", "1");
    EXPECT_EQ(gpioLineLevelGet(128), 1);
    ctl_->put("gpio.128", "garbage");
    EXPECT_EQ(gpioLineLevelGet(128), -1);
    EXPECT_EQ(gpioLineLevelSet(128, 1), -1) << "an input";
    gpioLineDeinit(128);

    EXPECT_EQ(gpioLineSetInputEdge(36, 2), 0);
    EXPECT_EQ(ctl_->value("gpio.36.edge"), "2");
    // 2 is stored as given; 4 is refused.
    EXPECT_EQ(gpioLineSetInputEdge(36, 4), -1);
    EXPECT_EQ(gpioLineInitOutput(-1), -1);
}

TEST_F(Board, AdcChannels)
{
    ctl_->put("adc.2", "11900");
    // Reading needs adcChannelInit first, even with the value present.
    EXPECT_EQ(adcChannelValueGet(2), -1) << "not set up";
    ASSERT_EQ(adcChannelInit(2), 0);
    EXPECT_EQ(adcChannelValueGet(2), 11900);
    ctl_->erase("adc.2");
    EXPECT_EQ(adcChannelValueGet(2), -1);
    // A negative stored value reads as a failure.
    ctl_->put("adc.2", "-5");
    EXPECT_EQ(adcChannelValueGet(2), -1);
    EXPECT_EQ(adcChannelDeinit(2), 0);
    EXPECT_EQ(adcChannelDeinit(2), -1);
    EXPECT_EQ(adcRestart(), 0);
    EXPECT_EQ(adcRestart(), 0);
    // Each restart is counted by the controller under "adc.restarts".
    EXPECT_EQ(ctl_->value("adc.restarts"), "2");
}

TEST_F(Board, EnergyMeter)
{
    const char* names[] = {"voltage",        "current",       "power",           "reactive_power",
                           "apparent_power", "active_energy", "reactive_energy", "apparent_energy"};
    // Each value is 1000 * ch + q + 1, so a reading tells which key it came from; channel 3's
    // reactive_power (q = 3) is 3004.
    for (int ch = 0; ch < EMETER_CHANNELS; ++ch)
        for (int q = 0; q < 8; ++q)
            ctl_->put("emeter." + std::to_string(ch) + "." + names[q], std::to_string(1000 * ch + q + 1));
    // Overrides channel 4's power (4003) with a negative reading, skipped in the loop and checked
    // after it.
    ctl_->put("emeter.4.power", "-1500");
    for (int ch = 0; ch < EMETER_CHANNELS; ++ch) {
        EXPECT_EQ(emeterReadVoltage(ch), 1000 * ch + 1);
        EXPECT_EQ(emeterReadCurrent(ch), 1000 * ch + 2);
        if (ch != 4) {
            EXPECT_EQ(emeterReadPower(ch), 1000 * ch + 3);
        }
        EXPECT_EQ(emeterReadReactivePower(ch), 1000 * ch + 4);
        EXPECT_EQ(emeterReadApparentPower(ch), 1000 * ch + 5);
        EXPECT_EQ(emeterReadActiveAccEnergy(ch), uint32_t(1000 * ch + 6));
        EXPECT_EQ(emeterReadReactiveAccEnergy(ch), uint32_t(1000 * ch + 7));
        EXPECT_EQ(emeterReadApparentAccEnergy(ch), uint32_t(1000 * ch + 8));
    }
    EXPECT_EQ(emeterReadPower(4), -1500);
    // Channels out of range, and a missing key, read as 0 rather than a failure.
    EXPECT_EQ(emeterReadVoltage(6), 0);
    EXPECT_EQ(emeterReadVoltage(-1), 0);
    ctl_->erase("emeter.0.voltage");
    EXPECT_EQ(emeterReadVoltage(0), 0);

    EXPECT_EQ(emeterWriteActiveAccEnergy(3, 0), 0);
    // A value above INT32_MAX must come back intact through the unsigned energy calls.
    EXPECT_EQ(emeterWriteReactiveAccEnergy(3, 4000000000u), 0);
    EXPECT_EQ(emeterWriteApparentAccEnergy(3, 7), 0);
    EXPECT_EQ(ctl_->value("emeter.3.active_energy"), "0");
    EXPECT_EQ(emeterReadReactiveAccEnergy(3), 4000000000u);
    EXPECT_EQ(emeterReadApparentAccEnergy(3), 7u);
    EXPECT_EQ(emeterWriteActiveAccEnergy(6, 0), -1);

    EXPECT_EQ(emeterWriteVoltageGain(5, 42000), 0);
    EXPECT_EQ(emeterReadVoltageGain(5), 42000);
    EXPECT_EQ(emeterWriteCurrentGain(5, 15000), 0);
    EXPECT_EQ(emeterReadCurrentGain(5), 15000);
    ctl_->put("emeter.5.current_gain", "70000");
    // A stored gain beyond 16 bits reads as 0.
    EXPECT_EQ(emeterReadCurrentGain(5), 0);
}

TEST_F(Board, EnergyMeterChannelInOneRequest)
{
    const char* names[] = {"voltage",        "current",       "power",           "reactive_power",
                           "apparent_power", "active_energy", "reactive_energy", "apparent_energy"};
    for (int q = 0; q < 8; ++q) ctl_->put("emeter.2." + std::string(names[q]), std::to_string(100 + q));
    ctl_->put("emeter.2.power", "-1500");
    ctl_->put("emeter.2.reactive_energy", "4000000000");
    // The missing current, and an apparent energy that is not one number, must both read as 0.
    ctl_->erase("emeter.2.current");               // the chip gives no current
    ctl_->put("emeter.2.apparent_energy", "1 2");  // nor a number

    // The same readings through mget and, from a controller that refuses
    // it, key by key.
    struct Case {
        bool refuse;
        int readingRequests, energyRequests;
    };
    // With mget, each call is one request. When mget is refused, the counts are one more than the
    // keys (five readings, three energies), because the refused mget is counted too.
    for (const Case& c : {Case{false, 1, 1}, Case{true, 6, 4}}) {
        ctl_->refuseMget = c.refuse;
        int before = ctl_->requests;
        EmeterReadings r;
        // The 0x55 fill shows any field the call left unwritten.
        std::memset(&r, 0x55, sizeof r);
        ASSERT_EQ(emeterReadReadings(2, &r), 0) << c.refuse;
        EXPECT_EQ(ctl_->requests - before, c.readingRequests) << c.refuse;
        EXPECT_EQ(r.voltage, 100) << c.refuse;
        EXPECT_EQ(r.current, 0) << c.refuse;
        EXPECT_EQ(r.power, -1500) << c.refuse;
        EXPECT_EQ(r.reactivePower, 103) << c.refuse;
        EXPECT_EQ(r.apparentPower, 104) << c.refuse;

        before = ctl_->requests;
        EmeterAccEnergies e;
        std::memset(&e, 0x55, sizeof e);
        ASSERT_EQ(emeterReadAccEnergies(2, &e), 0) << c.refuse;
        EXPECT_EQ(ctl_->requests - before, c.energyRequests) << c.refuse;
        EXPECT_EQ(e.active, 105u) << c.refuse;
        EXPECT_EQ(e.reactive, 4000000000u) << c.refuse;
        EXPECT_EQ(e.apparent, 0u) << c.refuse;
    }
    ctl_->refuseMget = false;

    EmeterReadings r;
    std::memset(&r, 0x55, sizeof r);
    // An out-of-range channel fails, yet still zeroes the struct.
    EXPECT_EQ(emeterReadReadings(EMETER_CHANNELS, &r), -1);
    EXPECT_EQ(r.voltage, 0);
    EXPECT_EQ(emeterReadAccEnergies(0, nullptr), -1);
    ctl_.reset();
    std::memset(&r, 0x55, sizeof r);
    // With the controller gone the call fails and the struct is zeroed, as on a bad channel.
    EXPECT_EQ(emeterReadReadings(2, &r), -1) << "controller gone";
    EXPECT_EQ(r.voltage, 0);
    EXPECT_EQ(r.apparentPower, 0);
}

TEST_F(Board, EepromBanksAndHitDetector)
{
    char buf[16];
    // With no serial stored the EEPROM counts as absent, and the serial call leaves an empty
    // string.
    EXPECT_EQ(eepromExists(), 0);
    EXPECT_EQ(eepromSerialNumberGet(buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    ctl_->put("eeprom.serial", "SN 0123456789ABCDEF");
    EXPECT_EQ(eepromExists(), 1);
    EXPECT_EQ(eepromSerialNumberGet(buf, sizeof buf), 0);
    // A 16-byte buffer takes 15 of the 19 characters and the NUL.
    EXPECT_STREQ(buf, "SN 0123456789AB") << "cut to the buffer";
    // "eeprom.present" = "0" wins over a stored serial.
    ctl_->put("eeprom.present", "0");
    EXPECT_EQ(eepromExists(), 0);
    ctl_->put("eeprom.hwrev", "2.1");
    EXPECT_EQ(eepromHwRevisionGet(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "2.1");
    char mac[20];
    ctl_->put("eeprom.mac1", "02:00:00:00:00:02");
    EXPECT_EQ(eepromMacAddressGet(1, mac, sizeof mac), 0);
    EXPECT_STREQ(mac, "02:00:00:00:00:02");
    EXPECT_EQ(eepromMacAddressGet(2, mac, sizeof mac), -1);
    // An unset cross-board serial reads as 0.
    EXPECT_EQ(eepromGetCrossBoardSerial(), 0u);
    EXPECT_EQ(eepromPutCrossBoardSerial(2400123), 0);
    EXPECT_EQ(eepromGetCrossBoardSerial(), 2400123u);

    // A bank with no key is unknown (-1), not inactive.
    EXPECT_EQ(acpIsBankActive(0), -1);
    ctl_->put("acp.0", "1");
    ctl_->put("acp.5", "0");
    EXPECT_EQ(acpIsBankActive(0), 1);
    EXPECT_EQ(acpIsBankActive(5), 0);

    // Without "hit.present" the chip is not found.
    EXPECT_EQ(hitDetectorInit(), 0) << "no chip";
    ctl_->put("hit.present", "1");
    EXPECT_EQ(hitDetectorInit(), 1);
    EXPECT_EQ(hitDetectorSetActiveLevel(0), 1);
    // With no "hit.gpio" key the line reads 1.
    EXPECT_EQ(hitDetectorGetGPIO(), 1) << "resting at the inactive level";
    ctl_->put("hit.gpio", "0");
    EXPECT_EQ(hitDetectorGetGPIO(), 0);
    EXPECT_EQ(hitDetectorSetImpactLength(30), 1);
    EXPECT_EQ(hitDetectorSetImpactStrength(5), 1);
    EXPECT_EQ(ctl_->value("hit.length"), "30");
    EXPECT_EQ(ctl_->value("hit.strength"), "5");
    // The self-test's setting 2 is one of the chip's; 3 is none.
    EXPECT_EQ(hitDetectorSetActiveLevel(2), 1);
    EXPECT_EQ(ctl_->value("hit.active_level"), "2");
    EXPECT_EQ(hitDetectorSetActiveLevel(3), 0);
    EXPECT_EQ(hitDetectorSetActiveLevel(-1), 0);
    hitDetectorDeinit();
}

TEST_F(Board, EepromConfigurationArea)
{
    uint32_t version = 7;
    // No EEPROM: every service call fails.
    EXPECT_EQ(eepromTest(), 0);
    EXPECT_EQ(eepromReadVersion(&version), -1);
    EXPECT_EQ(eepromWriteVersion(2), -1);
    EXPECT_EQ(eepromSetup(2), -1);
    EXPECT_EQ(eepromClear(), -1);
    EXPECT_EQ(eepromPrintLayout(), -1);
    EXPECT_EQ(eepromWriteCalibrationConfig(), -1);

    ctl_->put("eeprom.present", "1");
    ctl_->put("eeprom.serial", "2107004512");
    EXPECT_EQ(eepromTest(), 1);
    EXPECT_NE(ctl_->value("eeprom.test"), "<none>");
    EXPECT_EQ(eepromReadVersion(&version), 0);
    EXPECT_EQ(version, 0u) << "never set up";
    // Versions 0 and 4 are refused and 2 is accepted.
    EXPECT_EQ(eepromWriteVersion(0), -1);
    EXPECT_EQ(eepromWriteVersion(4), -1);
    EXPECT_EQ(eepromWriteVersion(2), 0);
    EXPECT_EQ(eepromReadVersion(&version), 0);
    EXPECT_EQ(version, 2u);
    ctl_->put("eeprom.version", "x");
    EXPECT_EQ(eepromReadVersion(&version), -1) << "unreadable";

    ::mkdir("/home/system/settings", 0755);
    EmeterCalibration gains;
    emeterCalibrationSettingsDefault(&gains);
    gains.channel[2].voltageGain = 42000;
    ASSERT_EQ(emeterCalibrationSettingsSave(&gains), 0);
    EXPECT_EQ(eepromWriteCalibrationConfig(), 0);
    ::unlink(EMETER_CALIBRATION_PATH);
    // The copy written before the unlink stays: channel 2 carries its 42000 voltage gain and the
    // other channels carry the defaults from emeterCalibrationSettingsDefault.
    EXPECT_EQ(eepromWriteCalibrationConfig(), -1) << "no settings: nothing to copy";
    EXPECT_EQ(ctl_->value("eeprom.calibration"),
              "59891/15479 59891/15479 42000/15479 59891/15479 59891/15479 59891/15479");
    EXPECT_EQ(eepromPutCrossBoardSerial(2400123), 0);

    // Setup writes the version and drops the calibration and the cross-board serial.
    EXPECT_EQ(eepromSetup(1), 0);
    EXPECT_EQ(ctl_->value("eeprom.version"), "1");
    EXPECT_EQ(ctl_->value("eeprom.calibration"), "<none>");
    EXPECT_EQ(ctl_->value("eeprom.crossboard_serial"), "<none>");
    EXPECT_EQ(ctl_->value("eeprom.serial"), "2107004512") << "identity kept";
    EXPECT_EQ(eepromClear(), 0);
    EXPECT_EQ(ctl_->value("eeprom.version"), "<none>");
    EXPECT_EQ(eepromClear(), 0) << "an erased area again";
    // The layout is printed on stdout, captured here for the checks below.
    testing::internal::CaptureStdout();
    EXPECT_EQ(eepromPrintLayout(), 0);
    const std::string layout = testing::internal::GetCapturedStdout();
    EXPECT_EQ(layout.rfind("EEPROM layout, configuration version 0:\n  serial ", 0), 0u) << layout;
    EXPECT_NE(layout.find("  crossboard_serial          (empty)\n"), std::string::npos) << layout;

    // A chip that takes no writes.
    ctl_->put("eeprom.fail", "1");
    EXPECT_EQ(eepromTest(), 0);
    EXPECT_EQ(eepromWriteVersion(3), -1);
    EXPECT_EQ(eepromPutCrossBoardSerial(2400124), -1);
    EXPECT_EQ(eepromSetup(3), -1);
    EXPECT_EQ(eepromClear(), -1);
    EXPECT_EQ(ctl_->value("eeprom.crossboard_serial"), "<none>");
}

// Twenty calls are expected over one connection. Then the controller drops after every reply, and
// each call must reconnect and still succeed.
TEST_F(Board, ConnectionIsKeptAndMadeAgain)
{
    ASSERT_EQ(gpioLineInitOutput(5), 0);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(gpioLineLevelSet(5, i & 1), 0);
    int kept = ctl_->connections();
    EXPECT_LE(kept, 1) << "one connection for all calls";

    ctl_->dropAfterReply = true;  // the controller closes after every reply
    for (int i = 0; i < 5; ++i) ASSERT_EQ(gpioLineLevelSet(5, i & 1), 0) << i;
    ctl_->dropAfterReply = false;

    ctl_.reset();  // controller gone
    // With the controller gone, each call fails the way it reports failure: -1 for the GPIO, 0 for
    // a reading and for presence.
    EXPECT_EQ(gpioLineLevelSet(5, 1), -1);
    EXPECT_EQ(emeterReadVoltage(0), 0);
    EXPECT_EQ(eepromExists(), 0);
    ctl_ = std::make_unique<FakeController>();  // and back
    // The next call after the controller returns connects again and succeeds.
    EXPECT_EQ(gpioLineLevelSet(5, 1), 0);
    EXPECT_EQ(ctl_->value("gpio.5"), "1");
    gpioLineDeinit(5);
}

// A controller that reads but never answers must make the call give up with -1 rather than block.
TEST_F(Board, SilentControllerTimesOut)
{
    ctl_->silent = true;
    EXPECT_EQ(acpIsBankActive(1), -1);
    ctl_->silent = false;
    ctl_->put("acp.1", "1");
    EXPECT_EQ(acpIsBankActive(1), 1) << "no late reply is taken for the next request";
}

// Eight threads make a hundred rounds each through the one connection. No call may fail, and no
// second connection may be made.
TEST_F(Board, SharedByThreads)
{
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 100; ++i) {
                uint32_t v = uint32_t(t * 1000 + i);
                if (emeterWriteActiveAccEnergy(t % 6, v) != 0) ++bad;
                if (emeterWriteVoltageGain(t % 6, uint16_t(v)) != 0) ++bad;
                std::string key = "eeprom.mac" + std::to_string(t % 2);
                char buf[8];
                eepromMacAddressGet(t % 2, buf, sizeof buf);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LE(ctl_->connections(), 1);
}

// The child makes its own calls after fork, so the controller sees at least two connections and
// every answer in both processes is right.
TEST_F(Board, ForkedChildTalksOnItsOwn)
{
    ctl_->put("acp.2", "1");
    ASSERT_EQ(acpIsBankActive(2), 1);
    pid_t pid = fork();
    if (pid == 0) {
        int ok = 0;
        for (int i = 0; i < 50; ++i) ok += acpIsBankActive(2) == 1;
        _exit(ok == 50 ? 0 : 1);
    }
    int ok = 0;
    for (int i = 0; i < 50; ++i) ok += acpIsBankActive(2) == 1;
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(ok, 50);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GE(ctl_->connections(), 2);
}

TEST_F(Board, OneWireThermometers)
{
    lwow_t ow{};
    // Initialising without a driver is a parameter error.
    EXPECT_EQ(lwow_init(&ow, nullptr, nullptr), lwowERRPAR);
    ASSERT_EQ(lwow_init(&ow, &lwow_ll_drv_linux, nullptr), lwowOK);
    ASSERT_EQ(muxSelectBus(serialGetHandler(SERIAL_LINE_ONEWIRE)), 0);
    lwow_rom_t roms[16];
    size_t found = 99;
    // With no "onewire.roms" key the search finds nothing and sets found to 0.
    EXPECT_EQ(lwow_search_devices(&ow, roms, 16, &found), lwowERRNODEV);
    EXPECT_EQ(found, 0u);

    // Four tokens, one malformed. Ids are matched without regard to case: 10AA is listed in upper
    // case, its temperature key in lower case.
    ctl_->put("onewire.roms", "28ff0a1b2c3d4e01 10AA000000000002 junk 28ff0a1b2c3d4e03");
    ctl_->put("onewire.28ff0a1b2c3d4e01.temp", "23.5");
    ctl_->put("onewire.10aa000000000002.temp", "-10.25");
    ctl_->put("onewire.28ff0a1b2c3d4e03.temp", "130");  // beyond the sensor's range
    EXPECT_EQ(lwow_search_devices(&ow, roms, 16, &found), lwowOK);
    ASSERT_EQ(found, 3u) << "the malformed id is skipped";
    // ROM bytes follow the hex pairs in the order written, so "28" is rom[0] and the final "01" is
    // rom[7].
    EXPECT_EQ(roms[0].rom[0], 0x28);
    EXPECT_EQ(roms[0].rom[7], 0x01);
    EXPECT_EQ(roms[1].rom[1], 0xAA);
    // found is capped by the capacity passed.
    EXPECT_EQ(lwow_search_devices(&ow, roms, 2, &found), lwowOK);
    EXPECT_EQ(found, 2u) << "no more than asked for";

    float t = 0;
    EXPECT_EQ(lwow_ds18x20_start(&ow, &roms[0]), 1);
    EXPECT_EQ(lwow_ds18x20_read(&ow, &roms[0], &t), 1);
    EXPECT_FLOAT_EQ(t, 23.5f);
    EXPECT_EQ(lwow_ds18x20_is_b(&ow, &roms[0]), 1);
    EXPECT_EQ(lwow_ds18x20_read(&ow, &roms[1], &t), 1);
    EXPECT_FLOAT_EQ(t, -10.25f);
    EXPECT_EQ(lwow_ds18x20_is_b(&ow, &roms[1]), 0);
    lwow_search_devices(&ow, roms, 16, &found);
    // The 130-degree reading lies beyond the sensor's range, so reading it fails.
    EXPECT_EQ(lwow_ds18x20_read(&ow, &roms[2], &t), 0);

    // A copy of the ROM stays usable after the id leaves the list, so the calls fail rather than
    // read stale data.
    lwow_rom_t gone = roms[0];
    ctl_->put("onewire.roms", "10aa000000000002");  // unplugged
    EXPECT_EQ(lwow_ds18x20_start(&ow, &gone), 0);
    EXPECT_EQ(lwow_ds18x20_read(&ow, &gone, &t), 0);

    // A failing sensor stays on the bus but neither converts nor reads; a
    // failing bus cannot be searched.
    ctl_->put("onewire.10aa000000000002.fail", "1");
    EXPECT_EQ(lwow_ds18x20_start(&ow, &roms[1]), 0);
    EXPECT_EQ(lwow_ds18x20_read(&ow, &roms[1], &t), 0);
    ctl_->put("onewire.10aa000000000002.fail", "0");
    EXPECT_EQ(lwow_ds18x20_read(&ow, &roms[1], &t), 1);
    ctl_->put("onewire.search.fail", "1");
    EXPECT_EQ(lwow_search_devices(&ow, roms, 16, &found), lwowERRTXRX);
    ctl_->put("onewire.search.fail", "0");
    EXPECT_EQ(lwow_search_devices(&ow, roms, 16, &found), lwowOK);

    ctl_.reset();
    // With the controller gone, the search reports a transfer error.
    EXPECT_EQ(lwow_search_devices(&ow, roms, 16, &found), lwowERRTXRX);
    lwow_deinit(&ow);
    // After lwow_deinit, starting a conversion fails.
    EXPECT_EQ(lwow_ds18x20_start(&ow, &roms[1]), 0);
}

// ---- Calibration of the energy-meter chips ----

std::string readFile(const char* path)
{
    // Returns the whole file, or an empty string when it cannot be opened.
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces the file's contents, creating it if needed.
void writeFile(const char* path, const std::string& text)
{
    std::ofstream f(path, std::ios::trunc);
    f << text;
}

TEST_F(Board, CalibrationStoredLoadedApplied)
{
    ::mkdir("/home/system/settings", 0755);
    ::unlink(EMETER_CALIBRATION_PATH);
    EmeterCalibration c;
    // The 0xAB fill shows that a failed load still writes the default gains into c.
    std::memset(&c, 0xAB, sizeof c);
    EXPECT_LT(emeterCalibrationSettingsLoad(&c), 0) << "no file";
    for (auto& ch : c.channel) {
        EXPECT_EQ(ch.voltageGain, EMETER_DEFAULT_VOLTAGE_GAIN);
        EXPECT_EQ(ch.currentGain, EMETER_DEFAULT_CURRENT_GAIN);
    }
    EXPECT_NE(access(EMETER_CALIBRATION_PATH, F_OK), 0) << "a failed load writes nothing";

    // Distinct gains per channel, so the checks below show which channel ended up where.
    for (int i = 0; i < EMETER_CHANNELS; ++i) {
        c.channel[i].voltageGain = uint16_t(40000 + i);
        c.channel[i].currentGain = uint16_t(1 + i);
    }
    ASSERT_EQ(emeterCalibrationSettingsSave(&c), 0);
    EXPECT_EQ(readFile(EMETER_CALIBRATION_PATH).rfind("{\"channels\":[{\"voltage_gain\":40000,\"current_gain\":1}", 0),
              0u);
    EmeterCalibration back;
    ASSERT_EQ(emeterCalibrationSettingsLoad(&back), 0);
    // Saving and loading must give back every byte of the struct.
    EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0);

    // Apply writes each channel's gains to the controller under "emeter.<ch>.voltage_gain" and
    // "emeter.<ch>.current_gain".
    ASSERT_EQ(emeterCalibrationSettingsApply(&back), 0);
    EXPECT_EQ(ctl_->value("emeter.5.voltage_gain"), "40005");
    EXPECT_EQ(ctl_->value("emeter.0.current_gain"), "1");
    EXPECT_EQ(emeterReadVoltageGain(3), 40003);

    // Bad files give the defaults and stay as they are.
    const std::string bad[] = {
        "not json",
        "{\"channels\":[]}",
        "{\"channels\":[{\"voltage_gain\":0,\"current_gain\":1},{},{},{},{},{}]}",
        "{\"channels\":[{\"voltage_gain\":70000,\"current_gain\":1},{\"voltage_gain\":1,\"current_gain\":1},"
        "{\"voltage_gain\":1,\"current_gain\":1},{\"voltage_gain\":1,\"current_gain\":1},"
        "{\"voltage_gain\":1,\"current_gain\":1},{\"voltage_gain\":1,\"current_gain\":1}]}",
    };
    // Each bad file makes the load fail with the defaults and leaves the file unchanged.
    for (const auto& text : bad) {
        writeFile(EMETER_CALIBRATION_PATH, text);
        EXPECT_LT(emeterCalibrationSettingsLoad(&back), 0) << text;
        EXPECT_EQ(back.channel[0].voltageGain, EMETER_DEFAULT_VOLTAGE_GAIN) << text;
        EXPECT_EQ(readFile(EMETER_CALIBRATION_PATH), text);
    }

    // A channel stored as 0 (a model with fewer channels) keeps its default.
    writeFile(EMETER_CALIBRATION_PATH,
              "{\"channels\":[{\"voltage_gain\":60100,\"current_gain\":15500},"
              "{\"voltage_gain\":0,\"current_gain\":0},{\"voltage_gain\":0,\"current_gain\":0},"
              "{\"voltage_gain\":0,\"current_gain\":0},{\"voltage_gain\":0,\"current_gain\":0},"
              "{\"voltage_gain\":0,\"current_gain\":0}]}");
    // A channel stored with zero gains loads with the defaults while the others keep their stored
    // values.
    ASSERT_EQ(emeterCalibrationSettingsLoad(&back), 0);
    EXPECT_EQ(back.channel[0].voltageGain, 60100);
    EXPECT_EQ(back.channel[0].currentGain, 15500);
    EXPECT_EQ(back.channel[1].voltageGain, EMETER_DEFAULT_VOLTAGE_GAIN);
    EXPECT_EQ(back.channel[5].currentGain, EMETER_DEFAULT_CURRENT_GAIN);

    EmeterCalibration d;
    emeterCalibrationSettingsDefault(&d);
    EXPECT_EQ(d.channel[5].currentGain, EMETER_DEFAULT_CURRENT_GAIN);
    ctl_.reset();
    // Applying fails when the controller is gone, and a load with no struct fails.
    EXPECT_EQ(emeterCalibrationSettingsApply(&d), -1) << "chips out of reach";
    EXPECT_LT(emeterCalibrationSettingsLoad(nullptr), 0);
}

}  // namespace
