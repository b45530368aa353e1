// extdevd's access devices against pdusim: two door hubs, a card lock behind
// the first and a keypad panel behind the second, with acs_peer standing in
// for access control (it records the passwords and cards it is sent and
// answers door states from a file).
#include <gtest/gtest.h>

#include "extdevd_harness.h"
#include "pdu/lockcards.h"
#include "pdu/sensors.h"

using namespace extdevd_e2e;

namespace {

const char* kScenario = R"({"lines": [
  {"line": 2, "device": "/dev/ttyS2", "baud": 9600, "pacing": true, "devices": [
    {"type": "doorhub", "id": "hubA", "address": 1, "sw": 263},
    {"type": "doorhub", "id": "hubB", "address": 2, "sw": 262},
    {"type": "cardlock", "id": "lock", "address": 9, "hub": "hubA"},
    {"type": "keypad", "id": "pad", "address": 9, "hub": "hubB"},
    {"type": "cardlock", "id": "lock2", "address": 7}]},
  {"line": 3, "device": "/dev/ttyS3", "baud": 19200},
  {"line": 4, "device": "/dev/ttyS4", "baud": 9600}]})";

constexpr SensorUri kHubA = 1, kLock = 3;
const std::string kRecord = "/tmp/acs-record.txt";
const std::string kDoors = "/tmp/acs-doors.json";
const std::string kCards = std::string(PDU_LOCK_CARDS_DIR) + "/lockA.json";

class ExtdevdAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        logStart_ = syslogText().size();
        reportClear();
        ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR " /home/system/settings/pdu /home/system/state /tmp/acs-*"),
                  0);
        sim_ = std::make_unique<pdusim::testkit::Simulator>(kScenario);
        writeSerial(serialSettings());
        writeFile(kDoors, R"({"doors": []})");
        acs_ = spawn({buildDir() + "/bin/acs_peer", kRecord, kDoors});
        writeDevices({"Hub A;1;1;0;0;1;2;10;2", "Hub B;1;2;0;0;1;2;10;2", "Lock;1;3;1;1;1;2;4;2", "Pad;1;4;0;0;0;2;5;2",
                      "Off lock;0;5;0;0;0;2;4;2"});
        writeTemplate(1, R"({"id":1,"baud":9600,"lockAddr":1,"displayAddr":2,"devicesBaud":19200})");
        writeTemplate(2, R"({"id":2,"baud":9600,"lockAddr":1,"displayAddr":3,"devicesBaud":19200})");
        writeTemplate(3, R"({"id":1,"open_timeout":8,"cards":"lockA.json","dh":1,"device2FA":-1})");
        writeTemplate(4, R"({"addr":1,"dh":2,"fields":[{"type":"sens","icon":"power","uri":-1}]})");
        writeTemplate(5, R"({"id":7,"open_timeout":8,"cards":"lockOff.json","dh":-1,"device2FA":-1})");
        writeFile(kCards, R"({"cards":[]})");
        trapsTaken();
        mailsTaken();
    }
    void TearDown() override
    {
        if (extdevd_ > 0) stopAndWait(extdevd_);
        if (acs_ > 0) stopAndWait(acs_, SIGTERM);
        sim_.reset();
    }

    int logged(const std::string& what) { return countOf(syslogText().substr(logStart_), what); }
    bool logShows(const std::string& what, double seconds = kLogWait)
    {
        return waitFor([&] { return logged(what) > 0; }, seconds);
    }
    void start()
    {
        int before = logged("[EXTDEV]: Started");
        extdevd_ = spawn({buildDir() + "/bin/extdevd"});
        ASSERT_TRUE(waitFor([&] { return logged("[EXTDEV]: Started") > before; }, kLogWait));
        ASSERT_TRUE(waitEntry(
            kHubA, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NORMAL; }, bound(10)));
        ASSERT_TRUE(waitEntry(
            kLock,
            [](const ExtdevReportEntry& e) {
                return e.status == PDU_STATUS_NORMAL && e.state != DEVICE_STATE_STARTING;
            },
            bound(10)));
    }
    std::string sim(const std::string& c) { return sim_->command(c); }
    std::string ctl(const std::string& args) { return run(binCommand("extdevctl") + " " + args); }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t extdevd_ = -1;
    pid_t acs_ = -1;
    size_t logStart_ = 0;
};

TEST_F(ExtdevdAccess, DevicesBehindTheHubsAnswerAtTheHubsShiftPlusTheirOffset)
{
    start();
    // Hub index 0: shift 50, its lock at 51; hub index 1: shift 55, its panel at 58.
    EXPECT_EQ(sim("dev get 2 hubA h.200"), "ok 50");
    EXPECT_EQ(sim("dev get 2 hubB h.200"), "ok 55");
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    ASSERT_TRUE(waitFor([&] { return requestsTo(frameLog(*sim_, 2), 58, 16) >= 2; }, bound(5)));
    auto log = frameLog(*sim_, 2);
    EXPECT_GT(requestsTo(log, 51, 3), 0);
    EXPECT_EQ(requestsTo(log, 7), 0) << "a disabled lock gets no frame";
    // The hub holds what it is told: 3 s of polls write nothing.
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    const double from = monotonicNow();
    ASSERT_TRUE(waitFor(
        [&] {
            auto l = frameLog(*sim_, 2);
            return requestsTo(l, 1, 4) >= 3 && !l.empty() && l.back().t - from >= 3;
        },
        bound(30)));
    log = frameLog(*sim_, 2);
    EXPECT_EQ(requestsTo(log, 1, 6) + requestsTo(log, 1, 16), 0);
    // SW 1.7 at 19200 gets 1192; SW 1.6 never gets the devices' rate.
    EXPECT_EQ(sim("dev get 2 hubA h.1021"), "ok 1192");
    EXPECT_EQ(sim("dev get 2 hubB h.1021"), "ok 0");
}

TEST_F(ExtdevdAccess, DoorContactSearchAndPowerStatus)
{
    start();
    ASSERT_EQ(sim("dev set 2 hubA door 1"), "ok");
    EXPECT_TRUE(waitEntry(
        kHubA, [](const ExtdevReportEntry& e) { return e.part.doorhub.door.open == 1; }, bound(5)));
    // No door of access control names the hub: indication unknown (3).
    EXPECT_TRUE(waitEntry(
        kHubA, [](const ExtdevReportEntry& e) { return e.part.doorhub.doorIndication == 3; }, bound(5)));

    ASSERT_EQ(sim("dev set 2 hubA search_time 3"), "ok");
    EXPECT_EQ(ctl("doorhub-lock-search 0"), "done\n");
    EXPECT_TRUE(logShows("Hub A: Var-lock auto search completed successfully in 3 s"));
    ASSERT_EQ(sim("dev set 2 hubA search_time 1"), "ok");
    ASSERT_EQ(sim("dev set 2 hubA search_result 3"), "ok");
    EXPECT_EQ(ctl("doorhub-lock-search 0"), "refused\n");
    EXPECT_TRUE(logShows("Hub A: Var-lock auto search failed"));

    EXPECT_EQ(ctl("doorhub-power 0 7"), "done\n");
    EXPECT_TRUE(waitEntry(
        kHubA, [](const ExtdevReportEntry& e) { return e.part.doorhub.powerStatus == 7; }, bound(5)));
}

TEST_F(ExtdevdAccess, DoorIndicationFollowsAccessControl)
{
    const SensorUri door = doorhubDoorUriGet(kHubA);
    writeFile("/home/system/settings/pdu/acs.json",
              "{\"doors\":[{\"name\":\"Front\",\"sensor\":" + std::to_string(door) + ",\"lock\":3}]}");
    writeFile(kDoors, R"({"doors": [{"sensor": 2, "lock": 0}]})");
    start();
    // An answer that came late on a loaded machine counts as a miss, after
    // which extdevd asks again only kRetryS later: each wait allows for one.
    constexpr double kRetryS = 10;
    EXPECT_TRUE(waitEntry(
        kHubA, [](const ExtdevReportEntry& e) { return e.part.doorhub.doorIndication == 1; }, bound(5) + kRetryS));
    writeFile(kDoors, R"({"doors": [{"sensor": 1, "lock": 0}]})");
    EXPECT_TRUE(waitEntry(
        kHubA, [](const ExtdevReportEntry& e) { return e.part.doorhub.doorIndication == 0; }, bound(8) + kRetryS));
    // Access control silent: unknown, not "normal".
    writeFile(kDoors, R"({"silent": true, "doors": [{"sensor": 1, "lock": 0}]})");
    EXPECT_TRUE(waitEntry(
        kHubA, [](const ExtdevReportEntry& e) { return e.part.doorhub.doorIndication == 3; }, bound(10)));
}

// Access control that takes door-state requests and answers none: after a
// miss extdevd asks again only a while later, so its passes (one command
// each) go on at their pace instead of waiting at each door hub's poll.
TEST_F(ExtdevdAccess, ASilentAccessControlHoldsNoPass)
{
    const SensorUri door = doorhubDoorUriGet(kHubA);
    writeFile("/home/system/settings/pdu/acs.json",
              "{\"doors\":[{\"name\":\"Front\",\"sensor\":" + std::to_string(door) + ",\"lock\":3}]}");
    writeFile(kDoors, R"({"silent": true, "doors": [{"sensor": 1, "lock": 0}]})");
    start();
    ASSERT_TRUE(waitFor([] { return countOf(readFile(kRecord), "door-states") > 0; }, bound(10)));
    const int asked = countOf(readFile(kRecord), "door-states");
    const auto began = std::chrono::steady_clock::now();
    // Eight commands: eight passes.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(ctl("doorhub-power 0 " + std::to_string(k % 2)), "done\n");
    // Asked again once every 10 s at most, however long the passes took.
    const int tens = int(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 10);
    EXPECT_LE(countOf(readFile(kRecord), "door-states") - asked, 2 + tens) << "door-state requests over eight passes";
}

TEST_F(ExtdevdAccess, CardsAddedSwipedAndDeleted)
{
    start();
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    EXPECT_EQ(ctl("card-add 2 513 1 Ann"), "done\n");
    EXPECT_EQ(readFile(kCards), R"({"cards":[{"cardID":513,"cardType":1,"employeeName":"Ann"}]})");
    auto log = frameLog(*sim_, 2);
    EXPECT_EQ(requestsTo(log, 51, 16), 1);
    for (const Frame& f : log) {
        if (f.in && hexByte(f.hex, 0) == 51 && hexByte(f.hex, 1) == 16) {
            EXPECT_EQ(f.hex.substr(0, 12), "331000430003") << "the card word at 0x0043";
        }
    }
    EXPECT_EQ(sim("dev get 2 lock cards"), "ok 513:12");
    EXPECT_EQ(ctl("card-add 2 514 1 Ann"), "refused\n");
    EXPECT_TRUE(logShows("Not unique name"));

    ASSERT_EQ(sim("dev set 2 lock event 2"), "ok");
    ASSERT_EQ(sim("dev set 2 lock swipe 513"), "ok");
    EXPECT_TRUE(waitEntry(
        kLock, [](const ExtdevReportEntry& e) { return e.part.lock.lastSwipedCard == 513; }, bound(5)));
    EXPECT_TRUE(logShows("Lock: unlock by card Ann#513("));
    EXPECT_TRUE(waitFor([] { return readFile(kRecord).find("card 3 513 1\n") != std::string::npos; }, bound(5)))
        << readFile(kRecord);

    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    EXPECT_EQ(ctl("lock-open 2"), "done\n");
    EXPECT_EQ(sim("dev get 2 lock opens"), "ok 1");
    int opens = 0;
    for (const Frame& f : frameLog(*sim_, 2))
        if (f.in && f.hex.rfind("330620040033", 0) == 0) ++opens;
    EXPECT_EQ(opens, 1) << "0x33 written to 0x2004";

    EXPECT_EQ(ctl("cards-clear 2"), "done\n");
    EXPECT_EQ(readFile(kCards), R"({"cards":[]})");
    EXPECT_EQ(sim("dev get 2 lock cards"), "ok -");

    // Bad input: an unknown lock command, and a disabled lock.
    EXPECT_EQ(ctl("request 2 99 2"), "refused\n");
    EXPECT_TRUE(logShows("Unknown lock cmd: 99"));
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    EXPECT_EQ(ctl("lock-open 4"), "refused\n");
    EXPECT_EQ(requestsTo(frameLog(*sim_, 2), 7), 0);
}

// The lock keeps 32 bits of a card number, and one number once in its card
// word: a card it cannot hold, or would keep as one it has, is refused; a
// number beyond 32 bits left in a list from before leaves the list without a
// word to the lock (its low 32 bits may be another card).
TEST_F(ExtdevdAccess, CardsAreTakenAsTheLockHoldsThem)
{
    writeFile(kCards, R"({"cards":[{"cardID":4294968297,"cardType":1,"employeeName":"Old"}]})");
    start();
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    EXPECT_EQ(ctl("card-delete 2 4294968297 1"), "done\n");
    EXPECT_EQ(requestsTo(frameLog(*sim_, 2), 51, 16), 0) << "nothing written to the lock";
    EXPECT_EQ(readFile(kCards), R"({"cards":[]})");
    EXPECT_EQ(ctl("card-add 2 4294968297 1 Big"), "refused\n");
    EXPECT_EQ(ctl("card-add 2 18446744073709551615 1 Huge"), "refused\n");
    EXPECT_TRUE(logShows("Lock: Can't add card 18446744073709551615(mifare_classic),Huge. Card number beyond 32 bits"));
    EXPECT_EQ(ctl("card-add 2 4294967295 1 Max"), "done\n");
    EXPECT_EQ(ctl("card-add 2 4294967295 2 Plus"), "refused\n");  // the same card word
    EXPECT_EQ(sim("dev get 2 lock cards"), "ok 4294967295:12");
    EXPECT_EQ(readFile(kCards), R"({"cards":[{"cardID":4294967295,"cardType":1,"employeeName":"Max"}]})");
}

// A door group's open commands every lock of its list, also those after a
// lock that is offline; the answer says that not every lock opened.
TEST_F(ExtdevdAccess, AGroupOpenReachesEveryLockPastAnOfflineOne)
{
    writeDevices({"Hub A;1;1;0;0;1;2;10;2", "Hub B;1;2;0;0;1;2;10;2", "Lock;1;3;1;1;1;2;4;2", "Pad;1;4;0;0;0;2;5;2",
                  "Lock 2;1;5;0;0;0;2;4;2"});
    writeTemplate(5, R"({"id":7,"open_timeout":8,"cards":"lockB.json","dh":-1,"device2FA":-1})");
    writeFile(std::string(PDU_LOCK_CARDS_DIR) + "/lockB.json", R"({"cards":[]})");
    start();
    ASSERT_TRUE(waitEntry(
        5, [](const ExtdevReportEntry& e) { return e.state != DEVICE_STATE_STARTING && e.state != DEVICE_STATE_LOST; },
        bound(10)));
    ASSERT_EQ(sim("dev unplug 2 lock"), "ok");
    EXPECT_EQ(ctl("locks-open 2 4"), "refused\n");
    EXPECT_EQ(sim("dev get 2 lock2 opens"), "ok 1") << "the lock after the offline one";
    ASSERT_EQ(sim("dev plug 2 lock --keep"), "ok");
    EXPECT_EQ(ctl("locks-open 2 4"), "done\n");
    EXPECT_EQ(sim("dev get 2 lock opens"), "ok 1");
    EXPECT_EQ(sim("dev get 2 lock2 opens"), "ok 2");
}

// A card list that cannot be saved: the lock's change is done and answered,
// the message says the list was not saved.
TEST_F(ExtdevdAccess, ADeleteWhoseListCannotBeSavedSaysSo)
{
    start();
    EXPECT_EQ(ctl("card-add 2 513 1 Ann"), "done\n");
    EXPECT_EQ(sim("dev get 2 lock cards"), "ok 513:12");
    // A folder in the file's place: the list's rename over it fails.
    ASSERT_EQ(std::system(("rm -f " + kCards + " && mkdir -p " + kCards + "/kept").c_str()), 0);
    EXPECT_EQ(ctl("card-delete 2 513 1"), "done\n");
    EXPECT_EQ(sim("dev get 2 lock cards"), "ok -");
    EXPECT_TRUE(logShows("Lock: Card 513(mifare_classic) deleted, can't save card list"));
    EXPECT_EQ(ctl("cards-clear 2"), "done\n");
    EXPECT_TRUE(logShows("Lock: All cards deleted, can't save card list"));
    EXPECT_EQ(logged("successfully deleted"), 0);
}

TEST_F(ExtdevdAccess, AWrongSecondFactorDeviceIsDropped)
{
    // A digital input is no second-factor device.
    const std::string lockFile = std::string(kSettings) + "/devices/3.json";
    writeTemplate(
        3, R"({"id":1,"open_timeout":8,"cards":"lockA.json","dh":1,"device2FA":)" + std::to_string(kUriDinBase) + "}");
    // While the inputs settings cannot be read nothing is known to be wrong
    // (a missing file would be the model's default inputs).
    writeFile(std::string(kSettings) + "/inputs.json", "{");
    start();
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    ASSERT_TRUE(waitFor([&] { return requestsTo(frameLog(*sim_, 2), 51, 3) >= 3; }, bound(5)));
    EXPECT_EQ(logged("wrong 2FA device selected"), 0);
    EXPECT_NE(readFile(lockFile).find("\"device2FA\":" + std::to_string(kUriDinBase)), std::string::npos);

    writeFile(std::string(kSettings) + "/inputs.json", R"({"ob":[],"din":["Door;1;0;0;0;0;2;0"],"ain":[]})");
    EXPECT_TRUE(logShows("wrong 2FA device selected"));
    EXPECT_TRUE(waitFor([&] { return readFile(lockFile).find("\"device2FA\":-1") != std::string::npos; }, bound(5)))
        << readFile(lockFile);
}

TEST_F(ExtdevdAccess, KeypadPinGoesToAccessControlOnce)
{
    start();
    ASSERT_EQ(sim("dev set 2 pad pin 1234"), "ok");
    EXPECT_TRUE(waitFor([] { return readFile(kRecord).find("password 4 1234\n") != std::string::npos; }, bound(5)))
        << readFile(kRecord);
    EXPECT_TRUE(waitFor([&] { return sim("dev get 2 pad h.20491") == "ok 0"; }, bound(5)));
    EXPECT_EQ(logged("1234"), 0) << "no log line holds the PIN";

    // A clear the panel refuses: the code is passed on once.
    ASSERT_EQ(sim("dev set 2 pad refuse_clear 1"), "ok");
    ASSERT_EQ(sim("dev set 2 pad pin 4321"), "ok");
    ASSERT_TRUE(waitFor([] { return readFile(kRecord).find("password 4 4321\n") != std::string::npos; }, bound(5)));
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    ASSERT_TRUE(waitFor([&] { return requestsTo(frameLog(*sim_, 2), 58, 6) >= 3; }, bound(8)));
    EXPECT_EQ(countOf(readFile(kRecord), "password 4 4321"), 1);
    ASSERT_EQ(sim("dev set 2 pad refuse_clear 0"), "ok");
    EXPECT_TRUE(waitFor([&] { return sim("dev get 2 pad h.20491") == "ok 0"; }, bound(5)));
    EXPECT_EQ(countOf(readFile(kRecord), "password 4 4321"), 1);
}

}  // namespace
