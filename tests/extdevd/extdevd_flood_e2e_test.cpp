// extdevd's flood sensors against pdusim's model: a new sensor's own
// settings taken over, lost and found again with their event line,
// notification and mail, water, the command channel (alarm disable and the
// requests that are refused), an address changed in place, and a rate the
// sensor's baud register cannot hold.
#include <gtest/gtest.h>

#include "extdevd_harness.h"

using namespace extdevd_e2e;

namespace {

const char* kScenario = R"({"lines": [
  {"line": 2, "device": "/dev/ttyS2", "baud": 9600, "pacing": true, "devices": [
    {"type": "flood", "id": "floor", "address": 2},
    {"type": "flood", "id": "fresh", "address": 4, "delay": 30, "baudCode": 1},
    {"type": "flood", "id": "off", "address": 5}]},
  {"line": 3, "device": "/dev/ttyS3", "baud": 19200, "pacing": true, "devices": [
    {"type": "flood", "id": "ups", "address": 1}]},
  {"line": 4, "device": "/dev/ttyS4", "baud": 9600}]})";

constexpr SensorUri kFloor = 1, kFresh = 2, kUps = 3;

class ExtdevdFlood : public ::testing::Test {
protected:
    void SetUp() override
    {
        logStart_ = syslogText().size();
        reportClear();
        ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR " /home/system/settings/pdu"), 0);
        ASSERT_EQ(pduTrapQueueServerBegin(), 0);
        trapsTaken();
        mailsTaken();
        sim_ = std::make_unique<pdusim::testkit::Simulator>(kScenario);
        writeSerial(serialSettings());
        writeTemplate(1, R"({"id":2,"alarmdelay":0,"baud":9600})");
        writeTemplate(2, R"({"id":4,"alarmdelay":0,"baud":9600})");
        writeTemplate(3, R"({"id":1,"alarmdelay":0,"baud":19200})");
        writeTemplate(4, R"({"id":5,"alarmdelay":0,"baud":9600})");
        writeDevices(
            {"Floor;1;1;1;1;1;0;6;2", "Fresh;1;2;1;1;1;0;6;2;+", "UPS room;1;3;0;0;1;2;6;3", "Off;0;4;0;0;0;2;6;2"});
        int before = started();
        extdevd_ = spawn({buildDir() + "/bin/extdevd"});
        ASSERT_TRUE(waitFor([&] { return started() > before; }, kLogWait));
        ASSERT_TRUE(waitEntry(
            kFloor, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(10)));
    }
    void TearDown() override
    {
        if (extdevd_ > 0) stopAndWait(extdevd_);
        sim_.reset();
        pduTrapQueueServerEnd();
    }
    int logged(const std::string& what) { return countOf(syslogText().substr(logStart_), what); }
    int started() { return logged("[EXTDEV]: Started"); }
    bool logShows(const std::string& what)
    {
        return waitFor([&] { return logged(what) > 0; }, kLogWait);
    }
    std::string sim(const std::string& c) { return sim_->command(c); }
    std::string ctl(const std::string& args) { return run(binCommand("extdevctl") + " " + args); }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t extdevd_ = -1;
    size_t logStart_ = 0;
};

TEST_F(ExtdevdFlood, ANewSensorsOwnSettingsBecomeTheSettings)
{
    ASSERT_TRUE(waitFor(
        [] {
            std::string t = readFile(std::string(kSettings) + "/devices/2.json");
            return t.find("\"alarmdelay\":30") != std::string::npos && t.find("\"baud\":4800") != std::string::npos;
        },
        bound(10)))
        << readFile(std::string(kSettings) + "/devices/2.json");
    // The new-device mark goes in a write of its own after the template's.
    EXPECT_TRUE(waitFor(
        [] { return readFile(std::string(kSettings) + "/devices.json").find('+') == std::string::npos; }, bound(5)))
        << readFile(std::string(kSettings) + "/devices.json");
    EXPECT_TRUE(waitEntry(
        kFresh, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(3)));
    // The store's line is in the log (it comes before the save); a second
    // one would follow within a pass or two.
    ASSERT_TRUE(logShows("Update device config (initiated by device)"));
    settle(std::chrono::seconds(1));
    EXPECT_EQ(logged("Update device config (initiated by device)"), 1);
    // Nothing was ever written to it: its settings are the ones it holds.
    EXPECT_EQ(requestsTo(frameLog(*sim_, 2), 4, 6), 0);
    EXPECT_EQ(sim("dev get 2 fresh delay"), "ok 30");
    EXPECT_EQ(sim("dev get 2 fresh baud_code"), "ok 1");
    EXPECT_EQ(started(), 1) << "the service's own save is no change";
}

TEST_F(ExtdevdFlood, LostAtTheSeventhFailedPollAndFoundAgain)
{
    // Six polls in a row without an answer: the sensor stays. A status event
    // of the sixth would have been queued before the next poll was sent.
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    ASSERT_EQ(sim("dev unplug 2 floor --for 6"), "ok");
    ASSERT_TRUE(waitFor([&] { return answeredAfterMisses(frameLog(*sim_, 2), 2, 6); }, bound(10)));
    EXPECT_TRUE(trapsTaken().empty());
    EXPECT_TRUE(mailsTaken().empty());

    // The seventh: lost, with its event line, notification and mail; the
    // answer after it finds the sensor again.
    const std::string lost = "Floor:Normal -> Warning, No connection";
    const std::string found = "Floor:Warning -> Normal, No water";
    ASSERT_EQ(sim("dev unplug 2 floor --for 7"), "ok");
    auto traps = trapsAwaited(2, bound(10));
    ASSERT_EQ(traps.size(), 2u);
    EXPECT_EQ(traps[0].id, TRAP_FLOOD);
    EXPECT_EQ(traps[0].index, 0u) << "the first flood sensor of the list";
    EXPECT_EQ(traps[0].text, lost);
    EXPECT_EQ(traps[1].text, found);
    auto mails = mailsTaken();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_NE(mails[0].find("\"tag\":\"Extdev report\""), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find(lost), std::string::npos);
    EXPECT_TRUE(logShows("(F) " + lost));
    EXPECT_TRUE(logShows("(F) " + found));

    // Unplugged for good: shown lost until it is plugged in again.
    ASSERT_EQ(sim("dev unplug 2 floor"), "ok");
    ASSERT_TRUE(waitEntry(
        kFloor,
        [](const ExtdevReportEntry& e) { return e.status == PDU_STATUS_WARNING && e.state == DEVICE_STATE_LOST; },
        bound(10)));
    ASSERT_EQ(sim("dev plug 2 floor"), "ok");
    ASSERT_TRUE(waitEntry(
        kFloor,
        [](const ExtdevReportEntry& e) { return e.status == PDU_STATUS_NORMAL && e.state == DEVICE_STATE_NO_WATER; },
        bound(5)));
}

TEST_F(ExtdevdFlood, WaterAndTheAlarmSilencedOverTheChannel)
{
    ASSERT_EQ(sim("dev set 2 floor leak 1"), "ok");
    ASSERT_TRUE(waitEntry(
        kFloor,
        [](const ExtdevReportEntry& e) {
            return e.state == DEVICE_STATE_WATER && e.status == PDU_STATUS_ALARM && deviceFloodGetFloodDetected(&e) &&
                deviceFloodGetAlarmDetected(&e);
        },
        bound(5)));
    EXPECT_TRUE(logShows("(F) Floor:Normal -> Alarm, Water detected"));
    EXPECT_EQ(sim("dev get 2 floor alarm"), "ok 1");
    EXPECT_EQ(ctl("flood-alarm-disable 0"), "done\n");
    EXPECT_EQ(sim("dev get 2 floor alarm"), "ok 10");
    EXPECT_EQ(extdevVarfloodAlarmDisable(0), kExtdevDone) << "libcommon's operation itself";

    ASSERT_EQ(sim("dev set 2 floor leak 0"), "ok");
    ASSERT_TRUE(waitEntry(
        kFloor, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(5)));
    EXPECT_TRUE(logShows("(F) Floor:Alarm -> Normal, No water"));
}

TEST_F(ExtdevdFlood, AnAlarmHeldAcrossARestartOfTheRunIsAnnouncedOnce)
{
    const std::string raised = "Floor:Normal -> Alarm, Water detected";
    ASSERT_EQ(sim("dev set 2 floor leak 1"), "ok");
    auto traps = trapsAwaited(1, bound(10));
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_EQ(traps[0].text, raised);
    ASSERT_EQ(mailsTaken().size(), 1u);
    ASSERT_TRUE(logShows("(F) " + raised));

    // Another device enabled: the run restarts, the leak goes on.
    writeDevices({"Floor;1;1;1;1;1;0;6;2", "Fresh;1;2;1;1;1;0;6;2", "UPS room;1;3;0;0;1;2;6;3", "Off;1;4;0;0;0;2;6;2"});
    ASSERT_TRUE(waitFor([&] { return started() == 2; }, kLogWait));
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    ASSERT_TRUE(waitFor([&] { return requestsTo(frameLog(*sim_, 2), 2, 3) >= 9; }, bound(10)))
        << "three polls of the sensor in the new run";
    EXPECT_TRUE(waitEntry(
        kFloor,
        [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_WATER && e.status == PDU_STATUS_ALARM; },
        bound(3)));
    EXPECT_TRUE(trapsTaken().empty()) << "the alarm is not new";
    EXPECT_TRUE(mailsTaken().empty());
    EXPECT_EQ(logged(raised), 1);

    // Its end is a change: announced once.
    const std::string cleared = "Floor:Alarm -> Normal, No water";
    ASSERT_EQ(sim("dev set 2 floor leak 0"), "ok");
    traps = trapsAwaited(1, bound(10));
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_EQ(traps[0].text, cleared);
    EXPECT_EQ(mailsTaken().size(), 1u);
}

TEST_F(ExtdevdFlood, RequestsThatAreRefusedOrNotAnswered)
{
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    EXPECT_EQ(ctl("flood-alarm-disable 3"), "refused\n") << "a disabled sensor";
    EXPECT_EQ(ctl("request 7 8 0"), "refused\n") << "no such request type";
    EXPECT_EQ(ctl("request 2 9 0"), "refused\n") << "another type's code";
    EXPECT_EQ(ctl("request 3 8"), "done\n") << "an empty list";
    EXPECT_EQ(ctl("request 3 8 0 2 3 60"), "done\n") << "the disabled one and the one past the list are skipped";
    EXPECT_EQ(ctl("update 0"), "refused\n") << "a flood sensor has no update";
    EXPECT_EQ(requestsTo(frameLog(*sim_, 2), 5), 0) << "no frame for the disabled sensor";
    EXPECT_EQ(sim("dev get 2 floor alarm"), "ok 10");
    // No answer wanted: carried out all the same.
    ASSERT_EQ(sim("dev set 2 floor alarm 0"), "ok");
    EXPECT_EQ(ctl("request-quiet 2 8 0"), "sent\n");
    EXPECT_TRUE(waitFor([&] { return sim("dev get 2 floor alarm") == "ok 10"; }, bound(3)));
    // A sensor that does not answer three times.
    ASSERT_EQ(sim("dev unplug 2 floor"), "ok");
    EXPECT_EQ(ctl("flood-alarm-disable 0"), "refused\n");
    ASSERT_EQ(sim("dev plug 2 floor --keep"), "ok");
}

TEST_F(ExtdevdFlood, AnAddressChangedInPlace)
{
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    writeTemplate(1, R"({"id":6,"alarmdelay":0,"baud":9600})");
    writeDevices({"Floor;1;1;1;1;1;0;6;2", "Fresh;1;2;1;1;1;0;6;2", "UPS room;1;3;0;0;1;2;6;3", "Off;0;4;0;0;0;2;6;2"});
    ASSERT_TRUE(waitFor([&] { return sim("dev get 2 floor address") == "ok 6"; }, bound(5)));
    ASSERT_TRUE(waitFor([&] { return requestsTo(frameLog(*sim_, 2), 6, 3) > 0; }, bound(3)));
    auto log = frameLog(*sim_, 2);
    size_t write = 0;
    while (write < log.size() && !(log[write].in && log[write].hex.rfind("020607D00006", 0) == 0)) ++write;
    ASSERT_LT(write, log.size()) << "the address register written at the old address";
    for (size_t k = write + 1; k < log.size(); ++k)
        EXPECT_FALSE(log[k].in && hexByte(log[k].hex, 0) == 2) << "no poll at the old address after it";
    EXPECT_TRUE(waitEntry(
        kFloor, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(3)));
    EXPECT_EQ(started(), 1);
}

TEST_F(ExtdevdFlood, ARateWithoutACodeIsNotWrittenEveryPoll)
{
    // 19200 has no code: it is sent as 9600's, which the sensor holds
    // already. Three polls (three reads each), no write.
    auto reads = [&] { return requestsTo(frameLog(*sim_, 3), 1, 3); };
    ASSERT_TRUE(waitFor([&] { return reads() >= 9; }, bound(10)));
    EXPECT_EQ(requestsTo(frameLog(*sim_, 3), 1, 6), 0);
    // A code the sensor should not hold is corrected once, then left.
    ASSERT_EQ(sim("dev set 3 ups baud_code 7"), "ok");
    ASSERT_TRUE(waitFor([&] { return sim("dev get 3 ups baud_code") == "ok 2"; }, bound(3)));
    const int before = reads();
    ASSERT_TRUE(waitFor([&] { return reads() >= before + 9; }, bound(10)));
    EXPECT_EQ(requestsTo(frameLog(*sim_, 3), 1, 6), 1);
}

}  // namespace
