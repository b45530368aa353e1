// Real peers on extdevd's lines: mbpoll reads the flood sensor and the
// transfer switch on the pty while extdevd is stopped, and through the
// transparent bridge (socat links a pty to the bridge's TCP port) while
// extdevd runs with line 2 handed over; its devices on that line then show
// "Device is not available", and come back when the line is taken back.
#include <gtest/gtest.h>

#include "extdevd_harness.h"

using namespace extdevd_e2e;

namespace {

const char* kScenario = R"({"lines": [
  {"line": 2, "device": "/dev/ttyS2", "baud": 9600, "pacing": true, "devices": [
    {"type": "flood", "id": "floor", "address": 2, "delay": 12},
    {"type": "ats", "id": "ats", "address": 15, "aVoltage": 231, "bVoltage": 229}]},
  {"line": 3, "device": "/dev/ttyS3", "baud": 19200, "pacing": true, "devices": [
    {"type": "flood", "id": "ups", "address": 1}]},
  {"line": 4, "device": "/dev/ttyS4", "baud": 9600}]})";

// Values of an mbpoll read: lines "[ref]: \tvalue".
std::vector<long> mbpollValues(const std::string& out)
{
    // Each value follows a "]: \t" separator, which is 4 characters long; text without it, such as
    // mbpoll's header, is skipped. Example: "[50]: \t0\n[51]: \t12" gives {0, 12}.
    std::vector<long> v;
    size_t pos = 0;
    while ((pos = out.find("]: \t", pos)) != std::string::npos) {
        pos += 4;
        v.push_back(std::strtol(out.c_str() + pos, nullptr, 10));
    }
    return v;
}

class ExtdevdPeers : public ::testing::Test {
protected:
    void SetUp() override
    {
        logStart_ = syslogText().size();
        reportClear();
        ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR " /home/system/settings/pdu"), 0);
        sim_ = std::make_unique<pdusim::testkit::Simulator>(kScenario);
        writeSerial(serialSettings());
        writeTemplate(1, R"({"id":2,"alarmdelay":12,"baud":9600})");
        writeTemplate(2, R"({"id":1,"alarmdelay":0,"baud":19200})");
        writeDevices({"Floor;1;1;0;0;1;2;6;2", "UPS room;1;2;0;0;1;2;6;3"});
    }
    void TearDown() override
    {
        // socat is stopped with SIGTERM before extdevd.
        if (socat_ > 0) stopAndWait(socat_, SIGTERM);
        if (extdevd_ > 0) stopAndWait(extdevd_);
        sim_.reset();
    }
    int logged(const std::string& what) { return countOf(syslogText().substr(logStart_), what); }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t extdevd_ = -1;
    pid_t socat_ = -1;
    size_t logStart_ = 0;
};

TEST_F(ExtdevdPeers, MbpollOnThePtyWhileExtdevdIsStopped)
{
    const std::string base = "mbpoll -m rtu -b 9600 -P none -0 -1 -o " + pdusim::testkit::mbpollTimeout(1) + " " +
        sim_->device("/dev/ttyS2") + " ";
    // Registers 50 and 51; the second value is the scenario's delay of 12.
    EXPECT_EQ(mbpollValues(run(base + "-a 2 -t 4 -r 50 -c 2")), (std::vector<long>{0, 12}));
    EXPECT_EQ(mbpollValues(run(base + "-a 2 -t 4 -r 2001 -c 1")), (std::vector<long>{2}));
    // Input registers 0 and 1 give the scenario's aVoltage 231 and bVoltage 229.
    EXPECT_EQ(mbpollValues(run(base + "-a 15 -t 3 -r 0 -c 2")), (std::vector<long>{231, 229}));
    EXPECT_EQ(mbpollValues(run(base + "-a 15 -t 3 -r 16 -c 1")), (std::vector<long>{1})) << "active line A";
}

TEST_F(ExtdevdPeers, MbpollThroughTheBridgeWhileTheLineIsHandedOver)
{
    int before = logged("[EXTDEV]: Started");
    extdevd_ = spawn({buildDir() + "/bin/extdevd"});
    ASSERT_TRUE(waitFor([&] { return logged("[EXTDEV]: Started") > before; }, kLogWait));
    ASSERT_TRUE(waitEntry(
        1, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(10)));

    writeSerial(serialSettings(9600, true, 3));
    ASSERT_TRUE(waitFor([&] { return logged("[EXTDEV]: Started") > before + 1; }, kLogWait));
    ASSERT_TRUE(waitEntry(
        1, [](const ExtdevReportEntry& e) { return e.status == PDU_STATUS_WARNING; }, bound(5)));
    EXPECT_TRUE(waitFor([&] { return logged("(F) Floor:Normal -> Warning, Device is not available") > 0; }, kLogWait));
    EXPECT_TRUE(waitEntry(
        2, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(5)))
        << "line 3 is not handed over";

    // socat links /tmp/vtty to the bridge's TCP port; mbpoll waits until the link exists.
    socat_ = spawn({"/usr/bin/socat", "pty,link=/tmp/vtty,raw,echo=0", "TCP:127.0.0.1:60001"});
    ASSERT_TRUE(waitFor([] { return access("/tmp/vtty", F_OK) == 0; }, bound(5)));
    const std::string base =
        "mbpoll -m rtu -b 9600 -P none -0 -1 -o " + pdusim::testkit::mbpollTimeout(2) + " /tmp/vtty ";
    EXPECT_EQ(mbpollValues(run(base + "-a 2 -t 4 -r 50 -c 2")), (std::vector<long>{0, 12}));
    EXPECT_EQ(mbpollValues(run(base + "-a 15 -t 3 -r 0 -c 1")), (std::vector<long>{231}));
    // Setting socat_ to -1 keeps TearDown from signalling the process again.
    stopAndWait(socat_, SIGTERM);
    socat_ = -1;

    writeSerial(serialSettings());
    ASSERT_TRUE(waitEntry(
        1, [](const ExtdevReportEntry& e) { return e.status == PDU_STATUS_NORMAL && e.state == DEVICE_STATE_NO_WATER; },
        bound(10)));
}

}  // namespace
