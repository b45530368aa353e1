// Access-control pieces of the library: the settings record and its store
// (file form, invariants, result codes, owner-only file), the door states
// from the reports, the request channel end to end; and the scripts
// settings' name rule.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <vector>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "pdu/acs_channel.h"
#include "pdu/acs_doors.h"
#include "pdu/acs_settings.h"
#include "pdu/ipc.h"
#include "pdu/scripts.h"
#include "pdusim/testkit.h"
#include "sandbox_log.h"
#include "test_support.h"

namespace {

// Builds a record that acsConfigSave accepts: two doors, one group, one zone and two users. It is
// zeroed first, so every field and index slot not set below is 0.
std::unique_ptr<AcsConfig> sample()
{
    auto c = std::make_unique<AcsConfig>();
    std::memset(c.get(), 0, sizeof *c);
    // Reader slots past the count read as empty (-1).
    for (int32_t& r : c->doors[0].reader_uris) r = -1;
    for (int32_t& r : c->doors[1].reader_uris) r = -1;
    for (int32_t& r : c->doorGroups[0].reader_uris) r = -1;
    c->traps = true;
    c->doorNum = 2;
    std::strcpy(c->doors[0].name, "d");
    c->doors[0].readerNum = 1;
    c->doors[0].reader_uris[0] = 5;
    // The lock doubles as door d's sensor (both uri 4), so the door's open state comes from the
    // lock's report.
    c->doors[0].lock_uri = 4;
    c->doors[0].sensor_uri = 4;
    c->doors[0].button_uri = -1;
    c->doors[0].device2FA_uri = -1;
    std::strcpy(c->doors[1].name, "back");
    // Door "back" has no lock; its sensor 200 is an input, its exit button is 201 and its second
    // factor is 301.
    c->doors[1].lock_uri = -1;
    c->doors[1].sensor_uri = 200;
    c->doors[1].hasButton = true;
    c->doors[1].button_uri = 201;
    c->doors[1].device2FA_uri = 301;
    c->doorGroupNum = 1;
    std::strcpy(c->doorGroups[0].name, "all");
    c->doorGroups[0].doorNum = 2;
    // doorIdxs[0] is still 0 from the memset, so group "all" holds doors 0 and 1.
    c->doorGroups[0].doorIdxs[1] = 1;
    c->zoneNum = 1;
    std::strcpy(c->zones[0].name, "z");
    c->zones[0].doorNum = 1;
    c->zones[0].doorGroupNum = 1;
    c->userNum = 2;
    std::strcpy(c->users[0].name, "u");
    std::strcpy(c->users[0].password, "1234");
    c->users[0].cardID = 1001;
    c->users[0].cardType = 1;
    // zoneIdxs[0] is 0 from the memset, so u belongs to zone z, which holds door 0 and group 0 the
    // same way; v has no zone and no PIN.
    c->users[0].zoneNum = 1;
    std::strcpy(c->users[1].name, "v");
    c->users[1].cardID = 0x1234567890ABCDEFULL;  // beyond a double's exact range
    c->users[1].cardType = 3;
    return c;
}

// Each test starts from an empty settings folder, so a refused save shows up as a file that does
// not exist.
class AcsSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::remove_all("/home/system/settings");
        std::filesystem::create_directories("/home/system/settings/pdu");
    }
};

TEST_F(AcsSettings, SavedRecordLoadsTheSameInAnOwnerOnlyFile)
{
    auto c = sample();
    ASSERT_EQ(acsConfigSave(c.get()), 0);
    struct stat st {};
    ASSERT_EQ(stat(PDU_ACS_SETTINGS_PATH, &st), 0);
    // The record file has mode 0600: only its owner can read and write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = std::make_unique<AcsConfig>();
    ASSERT_EQ(acsConfigLoad(back.get()), 0);
    // Compared byte for byte, so every field survives the round trip, the -1 reader slots
    // included.
    EXPECT_EQ(std::memcmp(c.get(), back.get(), sizeof *c), 0);
    EXPECT_EQ(back->users[1].cardID, 0x1234567890ABCDEFULL);
}

// Each case breaks one rule in a fresh copy of the sample. The save must return that case's code
// and must not create the file.
TEST_F(AcsSettings, StoreRefusesWhatTheEditorsRelyOn)
{
    struct Case {
        const char* what;
        void (*change)(AcsConfig&);
        int code;
    } cases[] = {
        {"empty door name", [](AcsConfig& c) { c.doors[1].name[0] = 0; }, kAcsSaveBadName},
        {"zone name twice",
         [](AcsConfig& c) {
             c.zoneNum = 2;
             std::strcpy(c.zones[1].name, "z");
         },
         kAcsSaveBadName},
        {"lock of two doors", [](AcsConfig& c) { c.doors[1].lock_uri = 4; }, kAcsSaveDeviceInUse},
        {"reader of two doors",
         [](AcsConfig& c) {
             c.doors[1].readerNum = 1;
             c.doors[1].reader_uris[0] = 5;
         },
         kAcsSaveDeviceInUse},
        {"card twice", [](AcsConfig& c) { c.users[1].cardID = 1001; }, kAcsSaveNotUnique},
        {"PIN twice", [](AcsConfig& c) { std::strcpy(c.users[1].password, "1234"); }, kAcsSaveNotUnique},
        {"door index out of use", [](AcsConfig& c) { c.zones[0].doorIdxs[0] = 2; }, -120},
        {"too many doors", [](AcsConfig& c) { c.doorNum = 21; }, -120},
    };
    for (const Case& k : cases) {
        auto c = sample();
        k.change(*c);
        EXPECT_EQ(acsConfigSave(c.get()), k.code) << k.what;
        EXPECT_FALSE(std::filesystem::exists(PDU_ACS_SETTINGS_PATH)) << k.what;
    }
    // Two users without a card or a PIN are fine.
    auto c = sample();
    // Card 0 means no card, so two users at 0 are not a duplicate.
    c->users[1].cardID = 0;
    c->users[0].cardID = 0;
    EXPECT_EQ(acsConfigSave(c.get()), 0);
}

TEST_F(AcsSettings, LoaderKeepsIndexesInUseAndCutsLists)
{
    // Door a lists ten readers and a lock past 16 bits. The zone's door list mixes a valid index,
    // indexes at or past the count, a negative and a fraction. The card is the largest 64-bit
    // value, written as text.
    testsupport::writeRaw(PDU_ACS_SETTINGS_PATH,
                          "{\"doors\":[{\"name\":\"a\",\"readers\":[1,2,3,4,5,6,7,8,9,10],\"lock\":70000}],"
                          "\"zones\":[{\"name\":\"z\",\"doors\":[0,1,5,-1,0.5],\"doorGroups\":[0]}],"
                          "\"users\":[{\"name\":\"u\",\"cardID\":\"18446744073709551615\",\"zones\":[0,1]}]}");
    auto c = std::make_unique<AcsConfig>();
    ASSERT_EQ(acsConfigLoad(c.get()), 0);
    EXPECT_EQ(c->doorNum, 1);
    // Only the first eight readers are kept.
    EXPECT_EQ(c->doors[0].readerNum, 8);
    // The out-of-range lock becomes -1, no lock.
    EXPECT_EQ(c->doors[0].lock_uri, -1);
    // Of 0, 1, 5, -1 and 0.5, only 0 names an existing door. Group index 0 goes because no group
    // exists, and user zone 1 goes because only zone 0 exists.
    EXPECT_EQ(c->zones[0].doorNum, 1);
    EXPECT_EQ(c->zones[0].doorGroupNum, 0);
    EXPECT_EQ(c->users[0].zoneNum, 1);
    EXPECT_EQ(c->users[0].cardID, 18446744073709551615ULL);
    // A top-level array is no settings object: the load fails and the record comes back empty, not
    // holding its previous contents.
    testsupport::writeRaw(PDU_ACS_SETTINGS_PATH, "[1]");
    EXPECT_NE(acsConfigLoad(c.get()), 0);
    EXPECT_EQ(c->doorNum + c->doorGroupNum + c->zoneNum + c->userNum, 0);
}

// A stored card number is read exactly as written, also beyond 2^53 as a
// bare number; a page saves what it loaded.
TEST_F(AcsSettings, StoredCardNumbersLoadAsWritten)
{
    struct Case {
        const char* written;
        uint64_t loaded;
    } cases[] = {
        {"4294967295", 4294967295ULL},
        {"4294967296", 4294967296ULL},
        {"4294968297", 4294968297ULL},
        {"18446744073709551615", 18446744073709551615ULL},
        {"\"18446744073709551615\"", 18446744073709551615ULL},
        {"18446744073709551616", 0},  // no 64-bit number: no card
        {"1e3", 1000},
        {"1001.5", 0},
        {"-1", 0},
    };
    // Each written form goes through three paths that must agree: the file loader,
    // acsConfigFromJson on the same text, and a save followed by a load. Values that are not a
    // 64-bit unsigned integer (2^64, a fraction, a negative) load as 0, no card. 1e3 is an exact
    // integer and loads as 1000.
    for (const Case& k : cases) {
        testsupport::writeRaw(PDU_ACS_SETTINGS_PATH,
                              std::string("{\"users\":[{\"name\":\"u\",\"cardID\":") + k.written + "}]}");
        auto c = std::make_unique<AcsConfig>();
        ASSERT_EQ(acsConfigLoad(c.get()), 0) << k.written;
        EXPECT_EQ(c->users[0].cardID, k.loaded) << k.written;
        auto text = std::make_unique<AcsConfig>();
        ASSERT_EQ(acsConfigFromJson(testsupport::readAll(PDU_ACS_SETTINGS_PATH).c_str(), text.get()), 0) << k.written;
        EXPECT_EQ(text->users[0].cardID, k.loaded) << k.written;
        // Saving a card above 32 bits succeeds: the store keeps numbers that acsCardFits rejects.
        ASSERT_EQ(acsConfigSave(c.get()), 0) << k.written;
        ASSERT_EQ(acsConfigLoad(text.get()), 0) << k.written;
        EXPECT_EQ(text->users[0].cardID, k.loaded) << k.written;
    }
}

// Card numbers are unique as the locks hold them: 32 bits. A stored number
// beyond them is never held, so it is no other user's card.
TEST_F(AcsSettings, CardsAreUniqueAsTheLocksHoldThem)
{
    // acsCardFits accepts exactly the 32-bit range, 0 through 2^32 - 1.
    for (uint64_t card : {0ULL, 1ULL, 4294967295ULL}) EXPECT_TRUE(acsCardFits(card)) << card;
    for (uint64_t card : {4294967296ULL, 4294968297ULL, 18446744073709551615ULL}) EXPECT_FALSE(acsCardFits(card));
    auto c = sample();
    c->users[1].cardID = 4294968297ULL;  // low 32 bits: 1001, user u's card
    // 2^32 + 1001 has the same low 32 bits as u's card 1001, yet the save passes: only cards that
    // fit are compared for uniqueness.
    EXPECT_EQ(acsConfigSave(c.get()), 0);
    c->users[1].cardID = 1001;
    EXPECT_EQ(acsConfigSave(c.get()), kAcsSaveNotUnique);
}

TEST_F(AcsSettings, ResetMakesTheNextCheckReportAChange)
{
    auto c = sample();
    ASSERT_EQ(acsConfigSave(c.get()), 0);
    // This first check takes in the change made by the save, so the next one reports none.
    checkAcsSettingsChanged();
    EXPECT_EQ(checkAcsSettingsChanged(), 0);
    // After the reset, exactly one check reports a change.
    settingsAcsLastChangeReset();
    EXPECT_NE(checkAcsSettingsChanged(), 0);
    EXPECT_EQ(checkAcsSettingsChanged(), 0);
}

TEST(AcsPassword, ComparesWithinTwentyCharacters)
{
    char entered[20];
    std::memcpy(entered, "12345678901234567890", 20);  // no terminator, as a request may hold it
    EXPECT_TRUE(acsPasswordEqual("12345678901234567890", entered));
    EXPECT_TRUE(acsPasswordEqual("1234", "1234"));
    // A length difference in either direction means no match.
    EXPECT_FALSE(acsPasswordEqual("1234", "12345"));
    EXPECT_FALSE(acsPasswordEqual("1234", "123"));
    // An empty password equals nothing, not even another empty one.
    EXPECT_FALSE(acsPasswordEqual("", ""));
}

// Builds a card-lock report entry at uri; every entry gives card 42 as the last one swiped.
ExtdevReportEntry lockEntry(SensorUri uri, uint8_t lockStatus, uint8_t open, uint32_t state = 11)
{
    ExtdevReportEntry e{};
    e.type = DEVICE_TYPE_CARD_LOCK;
    e.uri = uri;
    e.state = state;
    e.part.lock.lockStatus = lockStatus;
    e.part.lock.lockOpen = open;
    e.part.lock.lastSwipedCard = 42;
    e.part.lock.lastUnlockTimestamp = 1700000000;
    return e;
}

TEST(AcsDoors, StatesFromTheReports)
{
    auto c = sample();
    auto extdev = std::make_unique<ExtdevReport>();
    std::memset(extdev.get(), 0, sizeof *extdev);
    extdev->num = 1;
    extdev->device[0] = lockEntry(4, 1, 0);
    InputsReport inputs{};
    inputs.dinNumber = 1;
    inputs.dins[0].common.uri = 200;
    inputs.dins[0].state = DIN_STATE_OPEN;
    // block is passed to every call. It keeps a door's broken flag set until
    // acsResetBrokenDoorsState clears it.
    AcsBrokenDoorsState block{};
    AcsDoorStates s;
    acsGetDoorStates(&s, &block, c.get(), &inputs, extdev.get());
    ASSERT_EQ(s.doorNum, 2);
    EXPECT_STREQ(s.doors[0].name, "d");
    EXPECT_EQ(s.doors[0].lock, ACS_LOCK_LOCKED);
    // Door d's sensor is its lock, so the lock's closed report gives a closed door.
    EXPECT_EQ(s.doors[0].sensor, ACS_DOOR_SENSOR_CLOSED);
    EXPECT_EQ(s.doors[0].lastSwipedCard, 42u);
    EXPECT_EQ(s.doors[0].status, PDU_STATUS_NORMAL);
    // Door back names no lock and reads its sensor from input 200.
    EXPECT_EQ(s.doors[1].lock, ACS_LOCK_ABSENT);
    EXPECT_EQ(s.doors[1].sensor, ACS_DOOR_SENSOR_OPENED);
    // Forced open: opened while the lock stays locked.
    extdev->device[0] = lockEntry(4, 3, 0);
    acsGetDoorStates(&s, &block, c.get(), &inputs, extdev.get());
    EXPECT_EQ(s.doors[0].sensor, ACS_DOOR_SENSOR_OPENED);
    EXPECT_TRUE(s.doors[0].broken);
    EXPECT_EQ(s.doors[0].status, PDU_STATUS_ALARM);
    acsResetBrokenDoorsState(&block, &s);
    EXPECT_FALSE(s.doors[0].broken);
    // Opened after an unlock is no break-in; a lost lock is broken.
    extdev->device[0] = lockEntry(4, 2, 1);
    // The unlocked report comes before the open one.
    acsGetDoorStates(&s, &block, c.get(), &inputs, extdev.get());
    extdev->device[0] = lockEntry(4, 3, 1);
    acsGetDoorStates(&s, &block, c.get(), &inputs, extdev.get());
    EXPECT_FALSE(s.doors[0].broken);
    EXPECT_EQ(s.doors[0].lock, ACS_LOCK_UNLOCKED);
    extdev->device[0] = lockEntry(4, 3, 1, DEVICE_STATE_LOST);
    // The lock is lost and no input is reported, so both doors' sensors read broken.
    inputs.dinNumber = 0;
    acsGetDoorStates(&s, &block, c.get(), &inputs, extdev.get());
    EXPECT_EQ(s.doors[0].lock, ACS_LOCK_BROKEN);
    EXPECT_EQ(s.doors[0].sensor, ACS_DOOR_SENSOR_BROKEN);
    EXPECT_EQ(s.doors[1].sensor, ACS_DOOR_SENSOR_BROKEN);  // its input is in no report
}

TEST(AcsChannel, RequestsAndDoorStatesTravel)
{
    // Opens the server sockets; the request socket can be written by every account (0666).
    ASSERT_EQ(pduAcsServerBegin(), 0);
    struct stat st {};
    ASSERT_EQ(stat(PDU_ACS_SOCKET, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    AcsDoorStates empty{};
    // No thread answers yet, so the client gives up. Its request stays queued and is the one read
    // next.
    EXPECT_NE(pduAcsGetDoorStates(&empty), 0);  // nobody answers in time
    AcsRequest r{};
    ASSERT_EQ(pduAcsServerReceiveMonRequest(&r, 100), 0);
    EXPECT_EQ(r.type, ACS_REQUEST_DOOR_STATES);
    // answer 1 marks a request whose sender waits for a reply.
    EXPECT_EQ(r.answer, 1);
    EXPECT_EQ(pduAcsServerReceiveMonRequest(&r, 50), kAcsTimeout);

    // 22 characters go in; only the first 20 arrive.
    ASSERT_EQ(pduAcsPasswordEntered(17, "12345678901234567890xx"), 0);
    ASSERT_EQ(pduAcsServerReceive(&r, 1000), 0);
    EXPECT_EQ(r.type, ACS_REQUEST_PASSWORD);
    EXPECT_EQ(r.reader, 17);
    EXPECT_EQ(std::string(r.password, 20), "12345678901234567890");
    ASSERT_EQ(pduAcsCardSwiped(4, 42, 3), 0);
    ASSERT_EQ(pduAcsServerReceive(&r, 1000), 0);
    EXPECT_EQ(r.type, ACS_REQUEST_CARD);
    EXPECT_EQ(r.cardID, 42u);
    EXPECT_EQ(r.cardType, 3u);
    // An alarm quit travels on the same queue as card and password requests.
    ASSERT_EQ(acsAlarmQuit(), 0);
    ASSERT_EQ(pduAcsServerReceive(&r, 1000), 0);
    EXPECT_EQ(r.type, ACS_REQUEST_ALARM_QUIT);

    // Server side: takes the door-states request and answers it while the main thread waits in
    // pduAcsGetDoorStates.
    std::thread server([] {
        AcsRequest q{};
        if (pduAcsServerReceiveMonRequest(&q, 2000) == 0) {
            AcsDoorStatesAnswer a{};
            a.type = q.type;
            a.states.doorNum = 1;
            std::strcpy(a.states.doors[0].name, "d");
            pduAcsServerSendResponse(&q, &a);
        }
    });
    AcsDoorStates states{};
    EXPECT_EQ(pduAcsGetDoorStates(&states), 0);
    server.join();
    EXPECT_EQ(states.doorNum, 1);
    EXPECT_STREQ(states.doors[0].name, "d");
    pduAcsServerEnd();
    // Once the server has ended, a client send fails.
    EXPECT_NE(pduAcsCardSwiped(4, 42, 3), 0);
}

// An acsd that reads nothing (stopped, or kept busy): once its queues are
// full (root's own, the twins, too), each client call gives up within its
// wait instead of holding its caller (extdevd's loop, a web request) for
// good, and the requests lost are logged, once.
TEST(AcsChannel, AnAcsdThatReadsNothingHoldsNoClient)
{
    ASSERT_EQ(pduAcsServerBegin(), 0);
    const size_t mark = sandbox::logSynced().size();
    // Fills each of the four queues with empty requests from a non-blocking socket until the
    // kernel answers EAGAIN; the cap of 100000 only bounds the loop.
    for (const std::string& path : {std::string(PDU_ACS_SOCKET), std::string(PDU_ACS_MON_SOCKET),
                                    pdu::dgramTwinPath(PDU_ACS_SOCKET), pdu::dgramTwinPath(PDU_ACS_MON_SOCKET)}) {
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strcpy(to.sun_path, path.c_str());
        AcsRequest r{};
        int sent = 0;
        while (sent < 100000 && sendto(fd, &r, sizeof r, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
        EXPECT_GT(sent, 0);
        EXPECT_EQ(errno, EAGAIN);
        close(fd);
    }
    // The client calls run on another thread, so a call that blocks shows up as the wait running
    // out instead of hanging the test.
    auto calls = std::async(std::launch::async, [] {
        AcsDoorStates states{};
        return std::vector<int>{pduAcsCardSwiped(4, 42, 1), pduAcsPasswordEntered(4, "1234"), acsAlarmQuit(),
                                pduAcsGetDoorStates(&states)};
    });
    const bool ended = calls.wait_for(pdusim::testkit::bound(std::chrono::seconds(10))) == std::future_status::ready;
    pduAcsServerEnd();  // frees a client still waiting
    EXPECT_TRUE(ended);
    // Each of the four calls returns -1 against the full queues.
    EXPECT_EQ(calls.get(), (std::vector<int>{-1, -1, -1, -1}));
    const std::string log = sandbox::logSynced().substr(mark);
    // Counts the lines logged after the mark that name PDU_ACS_SOCKET: several failed calls still
    // give a single line.
    size_t told = 0;
    for (size_t p = log.find("Can't send ACS request to " PDU_ACS_SOCKET); p != std::string::npos;
         p = log.find("Can't send ACS request to " PDU_ACS_SOCKET, p + 1))
        ++told;
    EXPECT_EQ(told, 1u) << log;
}

// Another account's datagrams (refused, empty or short) are read and
// dropped within the receive's wait: they never end it, and each sender gets
// one log line per interval.
TEST(AcsChannel, RefusedDatagramsDoNotEndTheWait)
{
    // Needs a second local account; without one the test is skipped.
    const passwd* account = getpwnam("scriptuser");
    if (!account) GTEST_SKIP() << "the sandbox has no second account";
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    ASSERT_EQ(pduAcsServerBegin(), 0);
    const size_t mark = sandbox::logSynced().size();
    constexpr int kEach = 3;  // of each kind, to each socket: they fit the sockets' queues
    // The child sends as that account. It sets the group first, because once the user id is
    // dropped it can no longer change its group ids.
    const pid_t child = fork();
    if (child == 0) {
        if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        AcsRequest r{};
        r.type = ACS_REQUEST_CARD;
        r.cardID = 1001;
        for (const char* path : {PDU_ACS_SOCKET, PDU_ACS_MON_SOCKET}) {
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            std::strcpy(to.sun_path, path);
            // To each socket: kEach full-size requests, kEach empty datagrams and kEach of 7
            // bytes.
            for (size_t size : {sizeof r, size_t{0}, size_t{7}}) {
                for (int i = 0; i < kEach; ++i) {
                    // A failed or short send ends the child with 3, which the parent's status
                    // check catches.
                    if (sendto(fd, &r, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != ssize_t(size)) _exit(3);
                }
            }
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Root's requests behind them are what the receives give.
    ASSERT_EQ(pduAcsCardSwiped(4, 42, 1), 0);
    AcsRequest r{};
    ASSERT_EQ(pduAcsServerReceive(&r, 2000), 0);
    EXPECT_EQ(r.type, ACS_REQUEST_CARD);
    EXPECT_EQ(r.cardID, 42u);
    EXPECT_EQ(r.senderUid, 0u);
    std::thread client([] {
        AcsDoorStates states{};
        pduAcsGetDoorStates(&states);
    });
    const int received = pduAcsServerReceiveMonRequest(&r, 2000);
    AcsDoorStatesAnswer answer{};
    answer.type = ACS_REQUEST_DOOR_STATES;
    if (received == 0) pduAcsServerSendResponse(&r, &answer);
    client.join();
    ASSERT_EQ(received, 0);
    EXPECT_EQ(r.type, ACS_REQUEST_DOOR_STATES);
    // The earlier receives consumed every refused datagram, so a short wait finds the queue empty.
    EXPECT_EQ(pduAcsServerReceive(&r, 50), -1);  // nothing left
    pduAcsServerEnd();
    const std::string log = sandbox::logSynced().substr(mark);
    const std::string id = std::to_string(uid);
    auto count = [&](const std::string& what) {
        int n = 0;
        for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
        return n;
    };
    // kEach datagrams of each kind arrived from that uid, yet each kind is logged at most once
    // within the interval.
    EXPECT_EQ(count("ACS request from uid " + id + " refused"), 1) << log;
    EXPECT_EQ(count("ACS request of 0 bytes from uid " + id + " dropped"), 1) << log;
    EXPECT_EQ(count("ACS request of 7 bytes from uid " + id + " dropped"), 0) << log;  // counted, not logged
}

TEST(ScriptNames, OnlyPlainFileNames)
{
    // Refused: empty, any slash, a leading dot, "..", a double dot inside a name, and a control
    // character.
    for (const char* bad : {"", "/etc/passwd", "../x.py", "a/b.py", ".hidden.py", "..", "a..b.py", "tab\t.py"}) {
        EXPECT_FALSE(scriptIsFileNameSafe(bad)) << bad;
    }
    // Dots inside, upper case and no extension are allowed.
    for (const char* good : {"switch.py", "a.b.py", "UPPER.PY", "x"}) {
        EXPECT_TRUE(scriptIsFileNameSafe(good)) << good;
    }
}

}  // namespace
