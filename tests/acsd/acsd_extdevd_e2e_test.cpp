// acsd with extdevd against pdusim: a door hub with the card lock behind it,
// a second hub with the keypad panel, one door "d" whose readers are the
// panel and the lock, whose lock is the card lock and whose opening sensor
// is the first hub's door contact. acsd provisions the lock's cards through
// the card lock driver, opens it for a PIN typed at the panel, takes the
// lock's own card swipes, clears a lock whose counts disagree with its list,
// and answers the hub driver's door-state requests (a forced door is broken
// until the alarm quit).
#include <gtest/gtest.h>

#include "acsd_extdevd_setup.h"
#include "pdu/acs_channel.h"

using namespace extdevd_e2e;
using namespace acsd_extdevd;

namespace {

class AcsdExtdevd : public ::testing::Test {
protected:
    void SetUp() override
    {
        logStart_ = syslogText().size();
        reportClear();
        ASSERT_EQ(std::system("rm -rf /home/system/settings/pdu /home/system/state"), 0);
        sim_ = std::make_unique<pdusim::testkit::Simulator>(kScenario);
        writeSetup();
        ASSERT_EQ(pduTrapQueueServerBegin(), 0);
        trapsTaken();
        extdevd_ = spawn({buildDir() + "/bin/extdevd"});
        ASSERT_TRUE(waitFor([&] { return logged("[EXTDEV]: Started") > 0; }, kLogWait));
        ASSERT_TRUE(waitEntry(
            kLock,
            [](const ExtdevReportEntry& e) {
                return e.status == PDU_STATUS_NORMAL && e.state != DEVICE_STATE_STARTING;
            },
            bound(15)));
        acsd_ = spawn({buildDir() + "/bin/acsd"});
        ASSERT_TRUE(logShows("[ACS]: Started", bound(20)));
    }
    void TearDown() override
    {
        if (acsd_ > 0) {
            EXPECT_EQ(stopAndWait(acsd_), 0);
        }
        if (extdevd_ > 0) stopAndWait(extdevd_);
        sim_.reset();
    }

    int logged(const std::string& what) { return countOf(syslogText().substr(logStart_), what); }
    bool logShows(const std::string& what, double seconds = kLogWait)
    {
        return waitFor([&] { return logged(what) > 0; }, seconds);
    }
    std::string sim(const std::string& c) { return sim_->command(c); }
    // Whether acsd queued a notification with this text (TrapCode 25, index 0).
    bool trapped(const std::string& text)
    {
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

TEST_F(AcsdExtdevd, CardsProvisionedRenamedAndAnInconsistentLockWrittenAgain)
{
    ASSERT_TRUE(logShows("(F) ACS: Card 1001(mifare_classic),u was added to device \"Lock\"", bound(20)));
    EXPECT_EQ(sim("dev get 2 lock cards"), "ok 1001:12");
    EXPECT_EQ(readFile(kCards), R"({"cards":[{"cardID":1001,"cardType":1,"employeeName":"u"}]})");

    writeAcs("renamed");
    ASSERT_TRUE(logShows("(F) ACS: Card 1001(mifare_classic),renamed was added to device \"Lock\"", bound(20)));
    EXPECT_EQ(logged("(F) ACS: Card 1001(mifare_classic),u was deleted from device \"Lock\""), 1);
    EXPECT_EQ(sim("dev get 2 lock cards"), "ok 1001:12");
    EXPECT_EQ(readFile(kCards), R"({"cards":[{"cardID":1001,"cardType":1,"employeeName":"renamed"}]})");

    // A card the list does not know: the counts disagree, the lock is
    // cleared and written again.
    ASSERT_EQ(sim("dev set 2 lock card 777"), "ok");
    ASSERT_TRUE(logShows("ACS: Inconsistent data in VAR-LOCK \"Lock\" (door \"d\"), clearing cards", bound(20)));
    ASSERT_TRUE(waitFor([&] { return logged("(F) ACS: Card 1001(mifare_classic),renamed was added") == 2; }, kLogWait));
    EXPECT_TRUE(waitFor([&] { return sim("dev get 2 lock cards") == "ok 1001:12"; }, bound(10)))
        << sim("dev get 2 lock cards");
    EXPECT_TRUE(waitEntry(
        kLock, [](const ExtdevReportEntry& e) { return e.part.lock.error == 0; }, bound(10)));
}

TEST_F(AcsdExtdevd, PinAtThePanelOpensTheLockAndTheLocksOwnCardDoesNot)
{
    ASSERT_TRUE(logShows("was added to device \"Lock\"", bound(20)));
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    ASSERT_EQ(sim("dev set 2 pad pin 1234"), "ok");
    EXPECT_TRUE(logShows("(F) ACS: User \"u\" entered password, reader \"Pad\". Access is allowed"));
    EXPECT_TRUE(logShows("(F) ACS: User \"u\" unlocked the door \"d\" by password"));
    EXPECT_TRUE(waitFor([&] { return openWrites(frameLog(*sim_, 2)) == 1; }, bound(10)));
    EXPECT_EQ(sim("dev get 2 lock opens"), "ok 1");
    EXPECT_EQ(logged("1234"), 0) << "no log line holds the PIN";
    EXPECT_TRUE(
        waitFor([&] { return trapped("User \"u\" entered password, reader \"Pad\". Access is allowed"); }, bound(5)));

    // The lock opens for its own cards; acsd only logs.
    ASSERT_EQ(sim("dev set 2 lock event 2"), "ok");
    ASSERT_EQ(sim("dev set 2 lock swipe 1001"), "ok");
    EXPECT_TRUE(logShows("(F) ACS: User \"u\" swiped card #1001(mifare_classic), reader \"Lock\". Access is allowed"));
    EXPECT_EQ(sim("dev get 2 lock opens"), "ok 1");
}

TEST_F(AcsdExtdevd, TheHubsDoorFollowsAcsdsDoorStates)
{
    // The hub's door template is normally closed: no contact, an open door.
    EXPECT_TRUE(logShows("(F) ACS: Door \"d\" is opened"));
    EXPECT_TRUE(waitEntry(
        kHubA, [](const ExtdevReportEntry& e) { return e.part.doorhub.doorIndication == 1; }, bound(15)));
    ASSERT_EQ(sim("dev set 2 hubA door 1"), "ok");
    EXPECT_TRUE(logShows("(F) ACS: Door \"d\" is closed"));
    EXPECT_TRUE(waitEntry(
        kHubA, [](const ExtdevReportEntry& e) { return e.part.doorhub.doorIndication == 0; }, bound(10)));
    // Opened again without an unlock: broken, shown as an alarm, until
    // guard's alarm quit.
    ASSERT_EQ(sim("dev set 2 hubA door 0"), "ok");
    EXPECT_TRUE(logShows("(F) ACS: Door \"d\" is broken"));
    EXPECT_TRUE(waitEntry(
        kHubA, [](const ExtdevReportEntry& e) { return e.part.doorhub.doorIndication == 2; }, bound(10)));
    EXPECT_EQ(acsAlarmQuit(), 0);
    EXPECT_TRUE(logShows("ACS: Alarm quit request received"));
    EXPECT_TRUE(logShows("(F) ACS: Door \"d\" is not broken"));
    EXPECT_TRUE(waitEntry(
        kHubA, [](const ExtdevReportEntry& e) { return e.part.doorhub.doorIndication == 1; }, bound(10)));
}

}  // namespace
