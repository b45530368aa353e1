// acsd's logic with lock commands of the test's own: decisions (password,
// card, door groups, readers, unknowns), the configuration check, the
// card-list provisioning (merged per lock, no card no entry), second-factor
// sync, inconsistent locks, door-state events and exit buttons.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "acs.h"
#include "pdu/labels.h"
#include "pdusim/testkit.h"

using namespace acsd;

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a log that
// does not exist yet counts as length 0.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The syslog file sits in the sandbox directory named by PDU_SANDBOX_DIR, or in /run/sandbox when
// that variable is unset.
std::string logPath()
{
    const char* dir = std::getenv("PDU_SANDBOX_DIR");
    return std::string(dir ? dir : "/run/sandbox") + "/syslog.log";
}

// Counts every match, overlapping ones too, because the search resumes one byte after each hit:
// "aa" in "aaa" counts 2.
size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) {
        ++n;
    }
    return n;
}

// Builds a zeroed, enabled device record. Only card locks get their extra fields: no second-factor
// device (-1), no door hub (-1), and the card-list file name, which provisioning compares against.
DeviceSettingsRecord device(const char* name, SensorUri uri, uint32_t type, const char* cards = "")
{
    DeviceSettingsRecord d;
    std::memset(&d, 0, sizeof d);
    std::strcpy(d.name, name);
    d.uri = uri;
    d.type = type;
    d.common.flags = kCommonEnabled;
    if (type == DEVICE_TYPE_CARD_LOCK) {
        d.config.lock.device2FA_uri = -1;
        d.config.lock.doorhubUri = -1;
        std::strcpy(d.config.lock.conf, cards);
    }
    return d;
}

// The reader count comes from the list, so door("d", {3, 4}, 4) has readers 3 and 4 and lock 4.
// The sensor, button and second-factor device are all set to -1, meaning none.
AcsDoorConfig door(const char* name, std::vector<int32_t> readers, int32_t lock)
{
    AcsDoorConfig d{};
    std::strcpy(d.name, name);
    d.readerNum = static_cast<uint8_t>(readers.size());
    for (size_t i = 0; i < readers.size(); ++i) {
        d.reader_uris[i] = readers[i];
    }
    d.lock_uri = lock;
    d.sensor_uri = -1;
    d.button_uri = -1;
    d.device2FA_uri = -1;
    return d;
}

// Each test starts from one door "d". Its readers are the keypad (3) and the lock (4), and its
// lock is 4. One zone holds that door, and one user "u" has PIN 1234 and card 1001 of type 1. The
// zone's and user's index lists rely on their first entries being 0 as created, so they point at
// door 0 and zone 0. The ops record what acsd asks for instead of driving hardware.
class Acs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Removes the saved settings and state so that configs and card lists saved by an earlier
        // test cannot change this one.
        std::filesystem::remove_all("/home/system/settings");
        std::filesystem::remove_all("/home/system/state");
        std::filesystem::create_directories("/home/system/settings/pdu");
        std::filesystem::create_directories("/home/system/state/devices");
        s = std::make_unique<Settings>();
        // Devices: keypad 3, card lock 4 ("lock" with its list), thermometer 6.
        s->devices.number = 3;
        s->devices.devices[0] = device("keypad", 3, DEVICE_TYPE_KEYPAD);
        s->devices.devices[1] = device("lock", 4, DEVICE_TYPE_CARD_LOCK, "lock4.json");
        s->devices.devices[2] = device("therm", 6, DEVICE_TYPE_THERMOMETER);
        AcsConfig& c = s->acs;
        c.doorNum = 1;
        c.doors[0] = door("d", {3, 4}, 4);
        c.zoneNum = 1;
        std::strcpy(c.zones[0].name, "z");
        c.zones[0].doorNum = 1;
        c.userNum = 1;
        std::strcpy(c.users[0].name, "u");
        std::strcpy(c.users[0].password, "1234");
        c.users[0].cardID = 1001;
        c.users[0].cardType = 1;
        c.users[0].zoneNum = 1;
        // A lock's index is its position in the device list, so "lock" at devices[1] shows up as
        // index 1 in opened and in every recorded command.
        ops.locksOpen = [this](const uint8_t* idx, uint8_t n) {
            opened.push_back(std::vector<uint8_t>(idx, idx + n));
            return 0;
        };
        ops.lockOpen = [this](uint8_t i) {
            opened.push_back({i});
            return 0;
        };
        ops.cardAdd = [this](uint8_t i, uint64_t card, uint32_t, const char* name) {
            commands.push_back("add " + std::to_string(i) + " " + std::to_string(card) + " " + name);
            return 0;
        };
        ops.cardDelete = [this](uint8_t i, uint64_t card, uint32_t) {
            commands.push_back("delete " + std::to_string(i) + " " + std::to_string(card));
            return 0;
        };
        ops.cardsClear = [this](uint8_t i) {
            commands.push_back("clear " + std::to_string(i));
            return 0;
        };
        ops.assign2FA = [this](uint8_t i, uint16_t uri) {
            commands.push_back("2fa " + std::to_string(i) + " " + std::to_string(uri));
            return 0;
        };
        ops.disable2FA = [this](uint8_t i) {
            commands.push_back("no2fa " + std::to_string(i));
            return 0;
        };
        // Traps, sleeps and heartbeats are only counted, so the tests never wait on the seconds
        // that acsd asks to sleep.
        ops.trap = [this](const char* text) { traps.push_back(text); };
        ops.sleep = [this](int sec) { slept += sec; };
        ops.heartbeat = [this] { ++beats; };
        // Uses facility LOCAL1, which the tests check for as "local1.info". Remembering the log's
        // size here lets newLog return only this test's lines.
        openlog("[ACS]", LOG_NDELAY, LOG_LOCAL1);
        logStart = readFile(logPath()).size();
    }

    // Syslog writes to the file asynchronously. This writes a unique mark and polls every 10 ms,
    // for as long as testkit's bound on 5 s allows, until the mark appears past logStart. Every
    // line logged before the mark is then in the text. The static counter keeps each mark
    // distinct, so an older mark never ends a later wait. On timeout it returns what is there, so
    // the failing assertion prints the log.
    std::string newLog()
    {
        static int marks = 0;
        const std::string mark = "log mark " + std::to_string(++marks);
        syslog(LOG_INFO, "%s", mark.c_str());
        for (auto end = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(5));
             std::chrono::steady_clock::now() < end;) {
            const std::string text = readFile(logPath());
            if (text.find(mark, logStart) != std::string::npos) {
                return text.substr(logStart);
            }
            usleep(10000);
        }
        return readFile(logPath()).substr(logStart);
    }

    Granted pin(int32_t reader, const char* code)
    {
        AcsRequest r{};
        r.type = ACS_REQUEST_PASSWORD;
        r.reader = reader;
        // The request is zero-initialised and the copy is bounded by the field's size, so a
        // shorter code stays zero-terminated and an empty code leaves the field all zeros.
        std::memcpy(r.password, code, strnlen(code, sizeof r.password));
        return acsRequestProcess(r, *s, ops);
    }

    // The default type 1 logs as mifare_classic. Type 2 logs as mifare_plus and type 3 as
    // em_marine, as the tests below show.
    Granted card(int32_t reader, uint64_t id, uint32_t type = 1)
    {
        AcsRequest r{};
        r.type = ACS_REQUEST_CARD;
        r.reader = reader;
        r.cardID = id;
        r.cardType = type;
        return acsRequestProcess(r, *s, ops);
    }

    std::unique_ptr<Settings> s;
    Ops ops;
    std::vector<std::vector<uint8_t>> opened;
    std::vector<std::string> commands, traps;
    int slept = 0, beats = 0;
    size_t logStart = 0;
};

TEST_F(Acs, PinAtTheKeypadOpensTheLockAndNeverLogsThePin)
{
    // With traps on, each of the two event lines (access allowed, door unlocked) also goes out as
    // a trap, hence the count of 2.
    s->acs.traps = true;
    const Granted g = pin(3, "1234");
    ASSERT_EQ(g.count, 1);
    EXPECT_EQ(g.doors[0], 0);
    ASSERT_EQ(opened.size(), 1u);
    // The keypad is not the door's lock, so acsd opens lock index 1 itself.
    EXPECT_EQ(opened[0], std::vector<uint8_t>{1});
    const std::string log = newLog();
    EXPECT_NE(log.find("local1.info"), std::string::npos);
    EXPECT_NE(log.find("(F) ACS: User \"u\" entered password, reader \"keypad\". Access is allowed"), std::string::npos)
        << log;
    EXPECT_NE(log.find("(F) ACS: User \"u\" unlocked the door \"d\" by password"), std::string::npos);
    // The PIN must appear nowhere in the log, not even inside another message.
    EXPECT_EQ(log.find("1234"), std::string::npos);
    EXPECT_EQ(traps.size(), 2u);
}

// Long names fill the event line (kept to its 127 bytes): it is cut at a
// character boundary, in syslog and in the trap alike.
TEST_F(Acs, EventLinesCutAtACharacterBoundary)
{
    s->acs.traps = true;
    std::string user;
    // Each round adds a 2-byte é and a 3-byte €, so 11 rounds give 55 bytes.
    for (int i = 0; i < 11; ++i) user += "\u00e9\u20ac";
    user += "a";  // 56 bytes: the reader's name reaches the cut
    std::strcpy(s->acs.users[0].name, user.c_str());
    // Six 3-byte € characters followed by "xy" make 20 bytes, so multi-byte characters lie where
    // the 127-byte cut falls.
    std::strcpy(s->devices.devices[0].name, "\u20ac\u20ac\u20ac\u20ac\u20ac\u20acxy");
    // 4294967295 is the largest 32-bit card number, which gives the longest number text.
    s->acs.users[0].cardID = 4294967295u;
    ASSERT_EQ(card(3, 4294967295u).count, 1);
    ASSERT_FALSE(traps.empty());
    for (const std::string& t : traps) {
        EXPECT_LE(t.size(), 127u);
        EXPECT_TRUE(pduUtf8Valid(t)) << t;
    }
    EXPECT_EQ(traps[0].rfind("User \"" + user + "\" swiped card #4294967295", 0), 0u) << traps[0];
    // A cut that lands inside a 3-byte character drops at most 2 bytes, so the line keeps at least
    // 125 of its 127.
    EXPECT_GE(traps[0].size(), 125u) << "cut near its end";
}

TEST_F(Acs, UnknownsAndDenials)
{
    // Traps stay off here because the fixture never enables them. The wrong PIN and the empty PIN
    // each log an unknown-password line, which is why 2 are counted below.
    EXPECT_EQ(pin(3, "9999").count, 0);
    EXPECT_EQ(pin(3, "").count, 0);  // an empty PIN matches nobody
    EXPECT_EQ(card(3, 42, 3).count, 0);
    // Reader 99 is no device, so the line names the reader "unknown".
    EXPECT_EQ(card(99, 42).count, 0);
    EXPECT_EQ(pin(6, "1234").count, 0);  // the user's zones lack this reader
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(traps.empty());  // traps off
    const std::string log = newLog();
    EXPECT_EQ(countOf(log, "(F) ACS: Unknown password was entered, reader \"keypad\""), 2u) << log;
    EXPECT_NE(log.find("(F) ACS: Unknown card #42(em_marine) was swiped, reader \"keypad\""), std::string::npos);
    EXPECT_NE(log.find("Unknown card #42(mifare_classic) was swiped, reader \"unknown\""), std::string::npos);
    EXPECT_NE(log.find("(F) ACS: User \"u\" entered password, reader \"therm\". Access is denied"), std::string::npos);
}

TEST_F(Acs, CardAtTheDoorsOwnLockGrantsWithoutOpening)
{
    // Type 2 logs as mifare_plus. A card read by the door's own lock is granted, but no open
    // command is sent.
    const Granted g = card(4, 1001, 2);
    EXPECT_EQ(g.count, 1);
    EXPECT_TRUE(opened.empty());
    const std::string log = newLog();
    EXPECT_NE(log.find("User \"u\" swiped card #1001(mifare_plus), reader \"lock\". Access is allowed"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("User \"u\" unlocked the door \"d\" by card #1001(mifare_plus)"), std::string::npos);
}

TEST_F(Acs, DoorGroupGrantsAllItsDoorsAndOpensTheirLocks)
{
    AcsConfig& c = s->acs;
    c.doorNum = 2;
    // Door "e" has neither readers nor a lock, so granting it opens nothing.
    c.doors[1] = door("e", {}, -1);
    c.doorGroupNum = 1;
    std::strcpy(c.doorGroups[0].name, "g");
    c.doorGroups[0].readerNum = 1;
    // The group's reader is the lock (4), and its door indices are 0 (as created) and 1 (set
    // here).
    c.doorGroups[0].reader_uris[0] = 4;
    c.doorGroups[0].doorNum = 2;
    c.doorGroups[0].doorIdxs[1] = 1;
    // The zone now reaches the doors only through the group. The group log line then replaces the
    // per-door line, and one open command is sent although the lock is the reader.
    c.zones[0].doorNum = 0;
    c.zones[0].doorGroupNum = 1;
    const Granted g = card(4, 1001);
    EXPECT_EQ(g.count, 2);
    ASSERT_EQ(opened.size(), 1u);  // through the group: acsd opens the lock
    const std::string log = newLog();
    EXPECT_NE(log.find("User \"u\" unlocked the door group \"g\" by card #1001(mifare_classic)"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("unlocked the door \""), std::string::npos);
}

TEST_F(Acs, ConfigCheckClearsDevicesThatDoNotFit)
{
    AcsConfig& c = s->acs;
    // Each change below is something the check must judge: a non-lock device as lock, a non-reader
    // as reader 2, a door contact as sensor, and an input that is not a second-factor device.
    c.doors[0].lock_uri = 6;  // a thermometer
    c.doors[0].reader_uris[1] = 6;
    c.doors[0].sensor_uri = 200;     // digital input 0, a door contact
    c.doors[0].device2FA_uri = 200;  // not an analog input of the lock template
    s->inputs.dinNumber = 1;
    s->inputs.dins[0].type = INPUT_DIN_TYPE_DOOR_NC;
    // acsd checks what it loaded; another writer adds a user after that load.
    ASSERT_EQ(acsConfigSave(&c), 0);
    {
        auto other = std::make_unique<AcsConfig>();
        ASSERT_EQ(acsConfigLoad(other.get()), 0);
        // Appends a user after the last one in the saved file.
        std::strcpy(other->users[other->userNum].name, "added meanwhile");
        other->users[other->userNum++].cardID = 4242;
        ASSERT_EQ(acsConfigSave(other.get()), 0);
    }
    // Returns true when the check changed something. The last lines show that a second call on the
    // fixed config returns false.
    EXPECT_TRUE(acsConfigCheck(c, s->inputs, s->devices));
    EXPECT_EQ(c.doors[0].lock_uri, -1);
    EXPECT_EQ(c.doors[0].reader_uris[1], -1);
    EXPECT_EQ(c.doors[0].reader_uris[0], 3);
    EXPECT_EQ(c.doors[0].sensor_uri, 200);
    EXPECT_EQ(c.doors[0].device2FA_uri, -1);
    auto saved = std::make_unique<AcsConfig>();
    ASSERT_EQ(acsConfigLoad(saved.get()), 0);
    EXPECT_EQ(saved->doors[0].lock_uri, -1);
    EXPECT_EQ(saved->doors[0].reader_uris[1], -1);
    EXPECT_EQ(saved->doors[0].reader_uris[0], 3);
    EXPECT_EQ(saved->doors[0].device2FA_uri, -1);
    // The check's save keeps the user the other writer added after acsd loaded its copy, instead
    // of overwriting the file with acsd's stale list.
    ASSERT_EQ(acsUserIdxGetByName(saved.get(), "added meanwhile"), saved->userNum - 1);
    const std::string log = newLog();
    EXPECT_NE(log.find("ACS: Lock device of door \"d\" is not found or invalid"), std::string::npos) << log;
    EXPECT_NE(log.find("ACS: Reader 2 device of door \"d\" is not found or invalid"), std::string::npos);
    EXPECT_NE(log.find("ACS: 2FA device of door \"d\" is not found or invalid. Deleting it, working in 1FA mode"),
              std::string::npos);
    EXPECT_NE(log.find("Saving new ACS config"), std::string::npos);
    EXPECT_FALSE(acsConfigCheck(c, s->inputs, s->devices));
}

TEST_F(Acs, ProvisioningAddsDeletesAndRenames)
{
    acsCardsProvision(s->acs, s->devices, ops);
    EXPECT_EQ(commands, std::vector<std::string>{"add 1 1001 u"});
    // One heartbeat for the provisioning pass.
    EXPECT_EQ(beats, 1);
    // The lock's own list now holds the card (the driver writes it).
    LockCardList list{};
    lockCardsAddUniqueCard(&list, 1001, 1, "u");
    ASSERT_EQ(lockCardsSave(&list, "lock4.json"), 0);
    commands.clear();
    acsCardsProvision(s->acs, s->devices, ops);
    EXPECT_TRUE(commands.empty());
    std::strcpy(s->acs.users[0].name, "renamed");
    acsCardsProvision(s->acs, s->devices, ops);
    // The holder's name is part of a list entry, so a rename deletes the old entry and adds the
    // new one.
    EXPECT_EQ(commands, (std::vector<std::string>{"delete 1 1001", "add 1 1001 renamed"}));
    const std::string log = newLog();
    EXPECT_NE(log.find("(F) ACS: Card 1001(mifare_classic),u was added to device \"lock\""), std::string::npos) << log;
    EXPECT_NE(log.find("(F) ACS: Card 1001(mifare_classic),u was deleted from device \"lock\""), std::string::npos);
}

TEST_F(Acs, TwoDoorsOnOneLockShareOneListAndUsersWithoutCardsStayOut)
{
    AcsConfig& c = s->acs;
    c.doorNum = 2;
    c.doors[1] = door("e", {}, 4);
    c.zoneNum = 2;
    std::strcpy(c.zones[1].name, "z2");
    c.zones[1].doorNum = 1;
    c.zones[1].doorIdxs[0] = 1;
    c.userNum = 3;
    std::strcpy(c.users[1].name, "w");
    c.users[1].cardID = 2002;
    c.users[1].cardType = 1;
    c.users[1].zoneNum = 1;
    c.users[1].zoneIdxs[0] = 1;
    // This user has no card (cardID stays 0), so no entry is made for them although their zones
    // include the lock.
    std::strcpy(c.users[2].name, "pin-only");
    c.users[2].zoneNum = 2;
    c.users[2].zoneIdxs[1] = 1;
    acsCardsProvision(c, s->devices, ops);
    EXPECT_EQ(commands, (std::vector<std::string>{"add 1 1001 u", "add 1 2002 w"}));
}

// A stored card number beyond the 32 bits of readers and locks is left out
// of the lock (it would be written as its low 32 bits: another card), with a
// line that says so; a swipe never matches it.
TEST_F(Acs, CardsTheLocksCannotHoldAreLeftOut)
{
    AcsConfig& c = s->acs;
    // The values are 2^32-1, 2^32, 2^32+1001 and the largest 64-bit number. Only the first fits.
    // Cut to its low 32 bits, 4294968297 would become 1001, the card of user "u".
    const uint64_t cards[] = {4294967295ULL, 4294967296ULL, 4294968297ULL, 18446744073709551615ULL};
    c.userNum = 5;
    for (int i = 0; i < 4; ++i) {
        // Users 1 to 4 use zone 0 through their zone index left at 0.
        AcsUserConfig& u = c.users[1 + i];
        std::snprintf(u.name, sizeof u.name, "big%d", i);
        u.cardID = cards[i];
        u.cardType = 1;
        u.zoneNum = 1;
    }
    acsCardsProvision(c, s->devices, ops);
    EXPECT_EQ(commands, (std::vector<std::string>{"add 1 1001 u", "add 1 4294967295 big0"}));
    const std::string log = newLog();
    for (int i = 1; i < 4; ++i) {
        const std::string line = "ACS: Card " + std::to_string(cards[i]) + " of user \"big" + std::to_string(i) +
            "\" is beyond the 32 bits of readers and locks: left out of the locks";
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // A swipe of 1001 still matches "u", not the oversized 2^32+1001.
    EXPECT_EQ(card(4, 1001).count, 1);
    EXPECT_EQ(card(4, 4294967295ULL).count, 1);
    const std::string swiped = newLog();
    EXPECT_NE(swiped.find("User \"u\" swiped card #1001"), std::string::npos) << swiped;
}

TEST_F(Acs, DoorsWithoutUsableLocksAreNamed)
{
    AcsConfig& c = s->acs;
    c.doorNum = 3;
    c.doors[1] = door("nolock", {}, -1);
    // Uses the thermometer (6) as the lock.
    c.doors[2] = door("wrong", {}, 6);
    c.zones[0].doorNum = 3;
    c.zones[0].doorIdxs[1] = 1;
    c.zones[0].doorIdxs[2] = 2;
    // The shared lock is disabled, so door "d" is refused as well. Each door's refusal names its
    // own cause.
    s->devices.devices[1].common.flags = 0;  // the lock is disabled
    acsCardsProvision(c, s->devices, ops);
    EXPECT_TRUE(commands.empty());
    const std::string log = newLog();
    EXPECT_NE(log.find("(F) ACS: Cant write cards to door \"d\". Lock device \"lock\" is disabled"), std::string::npos)
        << log;
    EXPECT_NE(log.find("(F) ACS: Cant write cards to door \"nolock\". Lock device is not selected"), std::string::npos);
    EXPECT_NE(log.find("(F) ACS: Cant write cards to door \"wrong\". Wrong lock device ID"), std::string::npos);
}

TEST_F(Acs, SecondFactorFollowsTheDoor)
{
    // The door's second-factor device is 300 while the lock has none (-1), so sync assigns it to
    // lock index 1.
    s->acs.doors[0].device2FA_uri = 300;
    acs2FASync(s->acs, s->devices, ops);
    EXPECT_EQ(commands, std::vector<std::string>{"2fa 1 300"});
    // Now the lock holds 300 and the door has none, so sync removes it.
    s->devices.devices[1].config.lock.device2FA_uri = 300;
    s->acs.doors[0].device2FA_uri = -1;
    commands.clear();
    acs2FASync(s->acs, s->devices, ops);
    EXPECT_EQ(commands, std::vector<std::string>{"no2fa 1"});
}

TEST_F(Acs, InconsistentLockIsClearedAndProvisionedAgain)
{
    auto extdev = std::make_unique<ExtdevReport>();
    std::memset(extdev.get(), 0, sizeof *extdev);
    extdev->num = 1;
    extdev->device[0].uri = 4;
    extdev->device[0].type = DEVICE_TYPE_CARD_LOCK;
    // A card lock reporting no error is left alone.
    acsInconsistentLocksClear(s->acs, s->devices, *extdev, ops);
    EXPECT_TRUE(commands.empty());
    auto c = std::make_unique<AcsConfig>(s->acs);
    ASSERT_EQ(acsConfigSave(c.get()), 0);
    // The first call takes in the change from the save just made, so the next call must return 0.
    checkAcsSettingsChanged();
    EXPECT_EQ(checkAcsSettingsChanged(), 0);
    extdev->device[0].part.lock.error = 1;
    // With the lock reporting an error, its list is cleared and acsd waits one second. The
    // settings change flag is raised so the cards are provisioned again.
    acsInconsistentLocksClear(s->acs, s->devices, *extdev, ops);
    EXPECT_EQ(commands, std::vector<std::string>{"clear 1"});
    EXPECT_EQ(slept, 1);
    EXPECT_NE(checkAcsSettingsChanged(), 0);
}

TEST_F(Acs, DoorListChangeKeepsEachDoorsHistory)
{
    s->acs.traps = true;
    AcsConfig& c = s->acs;
    c.doorNum = 2;
    c.doors[1] = door("back", {}, 7);
    c.doors[1].sensor_uri = 8;
    // The back door is open and broken, its latch set.
    AcsDoorStates previous{}, current{};
    for (AcsDoorState& d : previous.doors) {
        d.sensor = ACS_DOOR_SENSOR_CLOSED;
        d.lock = ACS_LOCK_LOCKED;
    }
    previous.doors[1].sensor = ACS_DOOR_SENSOR_OPENED;
    previous.doors[1].broken = true;
    current = previous;
    AcsBrokenDoorsState block{};
    block.broken[1] = 1;
    block.seen[1] = 1;
    AcsDoorConfig before[kAcsMaxDoors];
    std::memcpy(before, c.doors, sizeof before);
    // A door added in front, the first one renamed, the back door moved to the end.
    c.doorNum = 3;
    c.doors[2] = c.doors[1];
    c.doors[1] = c.doors[0];
    std::strcpy(c.doors[1].name, "front");
    c.doors[0] = door("new", {}, 9);
    // Takes the door list from before the change and its count of 2.
    acsDoorHistoryRemap(before, 2, c, &previous, &current, &block);
    EXPECT_EQ(block.broken[2], 1);
    EXPECT_EQ(block.seen[2], 1);
    EXPECT_EQ(block.broken[0], 0);
    EXPECT_EQ(block.broken[1], 0);
    EXPECT_TRUE(previous.doors[2].broken);
    EXPECT_EQ(previous.doors[2].sensor, (uint32_t)ACS_DOOR_SENSOR_OPENED);
    // The doors as they stand now: nothing of the back door is new.
    AcsDoorStates now = current;
    // The new door reads closed and locked, like every other door's state. The back door's history
    // has moved along with it, so no line is new and no trap goes out.
    now.doors[0].sensor = ACS_DOOR_SENSOR_CLOSED;
    now.doors[0].lock = ACS_LOCK_LOCKED;
    acsDoorEventsLog(c, previous, now, ops);
    EXPECT_TRUE(traps.empty()) << traps[0];
    // One door removed: the rest keep theirs.
    std::memcpy(before, c.doors, sizeof before);
    c.doorNum = 1;
    c.doors[0] = c.doors[2];
    // Only the back door remains, now at 0. Its broken state moves there, and slot 2 is cleared.
    acsDoorHistoryRemap(before, 3, c, &previous, &current, &block);
    EXPECT_EQ(block.broken[0], 1);
    EXPECT_TRUE(previous.doors[0].broken);
    EXPECT_EQ(block.broken[2], 0);
}

TEST_F(Acs, DoorEventsAndExitButtons)
{
    s->acs.traps = true;
    AcsDoorStates was{}, is{};
    was.doors[0].sensor = ACS_DOOR_SENSOR_CLOSED;
    is.doors[0].sensor = ACS_DOOR_SENSOR_OPENED;
    is.doors[0].lock = ACS_LOCK_UNLOCKED;
    // Closed to opened together with locked to unlocked makes two events and two traps.
    acsDoorEventsLog(s->acs, was, is, ops);
    was = is;
    // Lock state 5 is not a known state. It is logged at error level without the "(F)" prefix, and
    // together with the broken door it brings the traps to 4.
    is.doors[0].lock = 5;
    is.doors[0].broken = true;
    acsDoorEventsLog(s->acs, was, is, ops);
    EXPECT_EQ(traps.size(), 4u);
    // A held button opens once per press.
    s->acs.doors[0].hasButton = true;
    s->acs.doors[0].button_uri = 201;
    InputsReport inputs{};
    inputs.dinNumber = 2;
    // The button is found by its uri, not by its position in the list.
    inputs.dins[1].common.uri = 201;
    uint8_t memory[kAcsMaxDoors] = {};
    // The levels 1,1,1,0,1 make two presses. memory holds each door's last level, so only a change
    // to 1 opens the door: twice in total.
    for (uint8_t level : {1, 1, 1, 0, 1}) {
        inputs.dins[1].value.level = level;
        acsExitButtons(*s, inputs, memory, ops);
    }
    EXPECT_EQ(opened.size(), 2u);
    const std::string log = newLog();
    EXPECT_NE(log.find("(F) ACS: Door \"d\" is unlocked"), std::string::npos) << log;
    EXPECT_NE(log.find("(F) ACS: Door \"d\" is opened"), std::string::npos);
    EXPECT_NE(log.find("local1.err"), std::string::npos);
    EXPECT_NE(log.find("Door \"d\" in unknown lock state"), std::string::npos);
    EXPECT_EQ(log.find("(F) ACS: Door \"d\" in unknown lock state"), std::string::npos);
    EXPECT_NE(log.find("(F) ACS: Door \"d\" is broken"), std::string::npos);
    EXPECT_EQ(countOf(log, "(F) ACS: Door \"d\" is opened by exit button"), 2u);
}

}  // namespace
