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
        ASSERT_EQ(pduTrapQueueServerBegin(), 0);
        trapsTaken();
        ASSERT_TRUE(door_.start());
    }
    void TearDown() override { EXPECT_EQ(door_.stop(), 0); }

    int logged(const std::string& what) { return door_.logged(what); }
    bool logShows(const std::string& what, double seconds = kLogWait) { return door_.logShows(what, seconds); }
    std::string sim(const std::string& c) { return door_.sim(c); }
    // Whether acsd queued a notification with this text (TrapCode 25, index 0).
    bool trapped(const std::string& text)
    {
        for (const Trap& t : trapsTaken()) traps_.push_back(t);
        for (const Trap& t : traps_)
            if (t.id == 25 && t.index == 0 && t.text == text) return true;
        return false;
    }
    std::vector<Trap> traps_;

    DoorScenario door_;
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
    EXPECT_TRUE(waitFor([&] { return openWrites(frameLog(door_.simulator(), 2)) == 1; }, bound(10)));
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

// Requests of the scripts account, sent without pause to acsd's sockets,
// are refused, logged at a bounded rate and never end the service: PINs and
// cards are decided as without them, each within a second, and door states
// are answered.
TEST_F(AcsdExtdevd, ARequestFloodOfTheScriptsAccountLeavesEveryDecisionInTime)
{
    uid_t uid;
    gid_t gid;
    if (!scriptsAccount(&uid, &gid)) GTEST_SKIP() << "the sandbox has no scripts account";
    ASSERT_TRUE(logShows("was added to device \"Lock\"", bound(20)));
    ASSERT_EQ(sim("dev set 2 lock event 2"), "ok");
    const pid_t acsd = door_.acsd();
    const std::string refused = "ACS request from uid " + std::to_string(uid) + " refused";
    // Known and unknown PINs and cards in turn (the panel passes a PIN on
    // only when it differs from the one before).
    struct Decision {
        const char* command;
        const char* line;
    };
    const Decision decisions[] = {
        {"dev set 2 pad pin 1234", "(F) ACS: User \"u\" entered password, reader \"Pad\". Access is allowed"},
        {"dev set 2 lock swipe 1001",
         "(F) ACS: User \"u\" swiped card #1001(mifare_classic), reader \"Lock\". Access is allowed"},
        {"dev set 2 pad pin 4321", "(F) ACS: Unknown password was entered, reader \"Pad\""},
        {"dev set 2 lock swipe 77", "(F) ACS: Unknown card #77("},
    };
    constexpr int kRounds = 2;
    const double begin = monotonicNow();
    {
        RequestFlood flood(uid, gid);
        ASSERT_TRUE(flood.started(bound(5)));
        ASSERT_TRUE(logShows(refused, bound(5)));
        for (int round = 1; round <= kRounds; ++round) {
            for (const Decision& d : decisions) {
                ASSERT_EQ(sim(d.command), "ok");
                EXPECT_TRUE(waitFor([&] { return logged(d.line) == round; }, bound(1))) << d.command << ", " << round;
            }
        }
        EXPECT_TRUE(flood.running());
    }
    {
        RequestFlood flood(uid, gid, PDU_ACS_MON_SOCKET);
        ASSERT_TRUE(flood.started(bound(5)));
        AcsDoorStates states{};
        EXPECT_EQ(pduAcsGetDoorStates(&states), 0);
        EXPECT_EQ(states.doorNum, 1);
        EXPECT_TRUE(flood.running());
    }
    const double seconds = monotonicNow() - begin;
    int status = 0;
    EXPECT_EQ(waitpid(acsd, &status, WNOHANG), 0) << "acsd kept running";
    EXPECT_EQ(logged("Request-thread does not answer"), 0);
    EXPECT_EQ(logged("[ACS]: Finished"), 0);
    // One line per sender and interval, whatever was sent; nothing else.
    EXPECT_LE(logged(refused), 2 + static_cast<int>(seconds / kAcsRefusedLogIntervalS)) << seconds << " s";
    EXPECT_EQ(logged("ACS: Door-request receive error"), 0);
}

// While acsd provisions a lock it waits for extdevd; a PIN keyed meanwhile
// is read off the socket the flood keeps full, so extdevd's send of it
// returns, extdevd serves the card commands, every card reaches the lock and
// the PIN is decided once the provisioning is done.
TEST_F(AcsdExtdevd, APinKeyedWhileALockIsProvisionedDuringAFloodIsDecided)
{
    uid_t uid;
    gid_t gid;
    if (!scriptsAccount(&uid, &gid)) GTEST_SKIP() << "the sandbox has no scripts account";
    ASSERT_TRUE(logShows("was added to device \"Lock\"", bound(20)));
    RequestFlood flood(uid, gid);
    ASSERT_TRUE(flood.started(bound(5)));
    constexpr int kMore = 10;
    writeAcs("u", kMore);
    ASSERT_TRUE(logShows("(F) ACS: Card 5000(mifare_classic),p0 was added to device \"Lock\"", bound(20)));
    ASSERT_EQ(sim("dev set 2 pad pin 1234"), "ok");
    const std::string last =
        "(F) ACS: Card " + std::to_string(5000 + kMore - 1) + "(mifare_classic),p" + std::to_string(kMore - 1);
    EXPECT_TRUE(logShows(last + " was added to device \"Lock\"", bound(20)));
    EXPECT_TRUE(logShows("(F) ACS: User \"u\" entered password, reader \"Pad\". Access is allowed", bound(5)));
    EXPECT_EQ(logged("Can't add card"), 0);
    EXPECT_TRUE(flood.running());
}

}  // namespace
