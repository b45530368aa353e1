// acsd with extdevd against pdusim: a door hub with the card lock behind it,
// a second hub with the keypad panel, one door "d" whose readers are the
// panel and the lock, whose lock is the card lock and whose opening sensor
// is the first hub's door contact. acsd provisions the lock's cards through
// the card lock driver, opens it for a PIN typed at the panel, takes the
// lock's own card swipes, clears a lock whose counts disagree with its list,
// and answers the hub driver's door-state requests (a forced door is broken
// until the alarm quit).
#include <gtest/gtest.h>
#include <stdio.h>

#include "extdevd_harness.h"
#include "pdu/acs_channel.h"
#include "pdu/lockcards.h"
#include "pdu/sensors.h"

using namespace extdevd_e2e;

namespace {

const char* kScenario = R"({"lines": [
  {"line": 2, "device": "/dev/ttyS2", "baud": 9600, "pacing": true, "devices": [
    {"type": "doorhub", "id": "hubA", "address": 1, "sw": 263},
    {"type": "doorhub", "id": "hubB", "address": 2, "sw": 262},
    {"type": "cardlock", "id": "lock", "address": 9, "hub": "hubA"},
    {"type": "keypad", "id": "pad", "address": 9, "hub": "hubB"}]},
  {"line": 3, "device": "/dev/ttyS3", "baud": 19200},
  {"line": 4, "device": "/dev/ttyS4", "baud": 9600}]})";

constexpr SensorUri kHubA = 1, kLock = 3;
constexpr int kLockAddress = 51;   // hub index 0 shifts by 50, the lock sits at 1 behind it
const std::string kCards = std::string(PDU_LOCK_CARDS_DIR) + "/lockA.json";
const std::string kAcs = std::string(kSettings) + "/acs.json";

// Written whole: acsd never reads half a file.
void writeAtomic(const std::string& path, const std::string& text) {
    writeFile(path + ".tmp", text);
    ASSERT_EQ(::rename((path + ".tmp").c_str(), path.c_str()), 0);
}

void writeAcs(const std::string& userName) {
    const std::string door = std::to_string(doorhubDoorUriGet(kHubA));
    writeAtomic(kAcs, R"({"traps":true,"doors":[{"name":"d","readers":[4,3],"lock":3,"sensor":)" + door +
                          R"(,"hasButton":false,"button":-1,"device2FA":-1}],"doorGroups":[],)"
                          R"("zones":[{"name":"z","doors":[0],"doorGroups":[]}],)"
                          R"("users":[{"name":")" + userName +
                          R"(","cardID":1001,"cardType":1,"password":"1234","zones":[0]}]})");
}

// Writes of the open value to the lock's open register.
int openWrites(const std::vector<Frame>& log) {
    int n = 0;
    for (const Frame& f : log) {
        if (f.in && hexByte(f.hex, 0) == kLockAddress && hexByte(f.hex, 1) == 6 && hexByte(f.hex, 2) == 0x20 &&
            hexByte(f.hex, 3) == 0x04 && hexByte(f.hex, 5) == 0x33) {
            ++n;
        }
    }
    return n;
}

class AcsdExtdevd : public ::testing::Test {
protected:
    void SetUp() override {
        logStart_ = syslogText().size();
        reportClear();
        ASSERT_EQ(std::system("rm -rf /home/system/settings/pdu /home/system/state"), 0);
        sim_ = std::make_unique<pdusim::testkit::Simulator>(kScenario);
        writeSerial(serialSettings());
        writeDevices({"Hub A;1;1;0;0;1;2;10;2", "Hub B;1;2;0;0;1;2;10;2", "Lock;1;3;1;1;1;2;4;2",
                      "Pad;1;4;0;0;0;2;5;2"});
        writeTemplate(1, R"({"id":1,"baud":9600,"lockAddr":1,"displayAddr":2,"devicesBaud":19200})");
        writeTemplate(2, R"({"id":2,"baud":9600,"lockAddr":1,"displayAddr":3,"devicesBaud":19200})");
        writeTemplate(3, R"({"id":1,"open_timeout":8,"cards":"lockA.json","dh":1,"device2FA":-1})");
        writeTemplate(4, R"({"addr":1,"dh":2,"fields":[{"type":"sens","icon":"power","uri":-1}]})");
        writeFile(kCards, R"({"cards":[]})");
        writeAcs("u");
        ASSERT_EQ(pduTrapQueueServerBegin(), 0);
        trapsTaken();
        extdevd_ = spawn({buildDir() + "/bin/extdevd"});
        ASSERT_TRUE(waitFor([&] { return logged("[EXTDEV]: Started") > 0; }, 20));
        ASSERT_TRUE(waitEntry(kLock, [](const ExtdevReportEntry& e) { return e.status == PDU_STATUS_NORMAL &&
                                                                              e.state != DEVICE_STATE_STARTING; }, 15));
        acsd_ = spawn({buildDir() + "/bin/acsd"});
        ASSERT_TRUE(logShows("[ACS]: Started", 20));
    }
    void TearDown() override {
        if (acsd_ > 0) {
            EXPECT_EQ(stopAndWait(acsd_), 0);
        }
        if (extdevd_ > 0) stopAndWait(extdevd_);
        sim_.reset();
    }

    int logged(const std::string& what) { return countOf(syslogText().substr(logStart_), what); }
    bool logShows(const std::string& what, double seconds = 10) {
        return waitFor([&] { return logged(what) > 0; }, seconds);
    }
    std::string sim(const std::string& c) { return sim_->command(c); }
    // Whether acsd queued a notification with this text (TrapCode 25, index 0).
    bool trapped(const std::string& text) {
        for (const Trap& t : trapsTaken()) traps_.push_back(t);
        for (const Trap& t : traps_)
            if (t.id == 25 && t.index == 0 && t.text == text) return true;
        return false;
    }
    std::vector<Trap> traps_;

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t extdevd_ = -1, acsd_ = -1;
    size_t logStart_ = 0;
};

TEST_F(AcsdExtdevd, CardsProvisionedRenamedAndAnInconsistentLockWrittenAgain) {
    ASSERT_TRUE(logShows("(F) ACS: Card 1001(mifare_classic),u was added to device \"Lock\"", 20));
    EXPECT_EQ(sim("dev get 2 lock cards"), "ok 1001:12");
    EXPECT_EQ(readFile(kCards), R"({"cards":[{"cardID":1001,"cardType":1,"employeeName":"u"}]})");

    writeAcs("renamed");
    ASSERT_TRUE(logShows("(F) ACS: Card 1001(mifare_classic),renamed was added to device \"Lock\"", 20));
    EXPECT_EQ(logged("(F) ACS: Card 1001(mifare_classic),u was deleted from device \"Lock\""), 1);
    EXPECT_EQ(sim("dev get 2 lock cards"), "ok 1001:12");
    EXPECT_EQ(readFile(kCards), R"({"cards":[{"cardID":1001,"cardType":1,"employeeName":"renamed"}]})");

    // A card the list does not know: the counts disagree, the lock is
    // cleared and written again.
    ASSERT_EQ(sim("dev set 2 lock card 777"), "ok");
    ASSERT_TRUE(logShows("ACS: Inconsistent data in VAR-LOCK \"Lock\" (door \"d\"), clearing cards", 20));
    ASSERT_TRUE(waitFor([&] { return logged("(F) ACS: Card 1001(mifare_classic),renamed was added") == 2; }, 20));
    EXPECT_TRUE(waitFor([&] { return sim("dev get 2 lock cards") == "ok 1001:12"; }, 10)) << sim("dev get 2 lock cards");
    EXPECT_TRUE(waitEntry(kLock, [](const ExtdevReportEntry& e) { return e.part.lock.error == 0; }, 10));
}

TEST_F(AcsdExtdevd, PinAtThePanelOpensTheLockAndTheLocksOwnCardDoesNot) {
    ASSERT_TRUE(logShows("was added to device \"Lock\"", 20));
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    ASSERT_EQ(sim("dev set 2 pad pin 1234"), "ok");
    EXPECT_TRUE(logShows("(F) ACS: User \"u\" entered password, reader \"Pad\". Access is allowed"));
    EXPECT_TRUE(logShows("(F) ACS: User \"u\" unlocked the door \"d\" by password"));
    EXPECT_TRUE(waitFor([&] { return openWrites(frameLog(*sim_, 2)) == 1; }, 10));
    EXPECT_EQ(sim("dev get 2 lock opens"), "ok 1");
    EXPECT_EQ(logged("1234"), 0) << "no log line holds the PIN";
    EXPECT_TRUE(waitFor([&] { return trapped("User \"u\" entered password, reader \"Pad\". Access is allowed"); }, 5));

    // The lock opens for its own cards; acsd only logs.
    ASSERT_EQ(sim("dev set 2 lock event 2"), "ok");
    ASSERT_EQ(sim("dev set 2 lock swipe 1001"), "ok");
    EXPECT_TRUE(logShows("(F) ACS: User \"u\" swiped card #1001(mifare_classic), reader \"Lock\". Access is allowed"));
    EXPECT_EQ(sim("dev get 2 lock opens"), "ok 1");
}

TEST_F(AcsdExtdevd, TheHubsDoorFollowsAcsdsDoorStates) {
    // The hub's door template is normally closed: no contact, an open door.
    EXPECT_TRUE(logShows("(F) ACS: Door \"d\" is opened"));
    EXPECT_TRUE(waitEntry(kHubA, [](const ExtdevReportEntry& e) { return e.part.doorhub.doorIndication == 1; }, 15));
    ASSERT_EQ(sim("dev set 2 hubA door 1"), "ok");
    EXPECT_TRUE(logShows("(F) ACS: Door \"d\" is closed"));
    EXPECT_TRUE(waitEntry(kHubA, [](const ExtdevReportEntry& e) { return e.part.doorhub.doorIndication == 0; }, 10));
    // Opened again without an unlock: broken, shown as an alarm, until
    // guard's alarm quit.
    ASSERT_EQ(sim("dev set 2 hubA door 0"), "ok");
    EXPECT_TRUE(logShows("(F) ACS: Door \"d\" is broken"));
    EXPECT_TRUE(waitEntry(kHubA, [](const ExtdevReportEntry& e) { return e.part.doorhub.doorIndication == 2; }, 10));
    EXPECT_EQ(acsAlarmQuit(), 0);
    EXPECT_TRUE(logShows("ACS: Alarm quit request received"));
    EXPECT_TRUE(logShows("(F) ACS: Door \"d\" is not broken"));
    EXPECT_TRUE(waitEntry(kHubA, [](const ExtdevReportEntry& e) { return e.part.doorhub.doorIndication == 1; }, 10));
}

}  // namespace
