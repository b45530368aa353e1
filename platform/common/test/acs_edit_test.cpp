// The access-control editing helpers shared by webd, clid and acsd: the
// store's rules, removals, name lookups, card-type words, candidate devices,
// the ACS log's merges and clearing, the settings archive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pdu/acs_devices.h"
#include "pdu/acs_files.h"
#include "pdu/acs_settings.h"
#include "pdu/eventlog.h"
#include "pdu/process.h"
#include "sandbox_log.h"
#include "test_support.h"

namespace {

using testsupport::readAll;
using testsupport::writeRaw;

// Doors A (reader 4, lock 3, sensor 3), B (reader 5, lock 6, sensor 200) and
// C; group G of A and C; zones Z (A, G) and Y (C); users ann (Z, Y) and bob (Y).
std::unique_ptr<AcsConfig> sample()
{
    // The store's empty record comes first. Then each door's lock, sensor, button and second
    // factor are set to -1, none, before A and B get their devices.
    auto c = std::make_unique<AcsConfig>();
    acsConfigEmpty(c.get());
    const char* doors[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
        AcsDoorConfig& d = c->doors[i];
        std::strcpy(d.name, doors[i]);
        d.device2FA_uri = -1;
        d.button_uri = -1;
        d.lock_uri = -1;
        d.sensor_uri = -1;
    }
    c->doorNum = 3;
    c->doors[0].readerNum = 1;
    c->doors[0].reader_uris[0] = 4;
    // Door A's lock is also its sensor (uri 3). One door may name a device twice; two doors may
    // not share one.
    c->doors[0].lock_uri = 3;
    c->doors[0].sensor_uri = 3;
    c->doors[1].readerNum = 1;
    c->doors[1].reader_uris[0] = 5;
    c->doors[1].lock_uri = 6;
    c->doors[1].sensor_uri = 200;
    c->doorGroupNum = 1;
    std::strcpy(c->doorGroups[0].name, "G");
    c->doorGroups[0].doorNum = 2;
    // Group G holds door 0 (A) and door 2 (C).
    c->doorGroups[0].doorIdxs[0] = 0;
    c->doorGroups[0].doorIdxs[1] = 2;
    c->zoneNum = 2;
    std::strcpy(c->zones[0].name, "Z");
    c->zones[0].doorNum = 1;
    c->zones[0].doorGroupNum = 1;
    std::strcpy(c->zones[1].name, "Y");
    c->zones[1].doorNum = 1;
    c->zones[1].doorIdxs[0] = 2;
    c->userNum = 2;
    std::strcpy(c->users[0].name, "ann");
    std::strcpy(c->users[0].password, "1234");
    c->users[0].cardID = 513;
    c->users[0].cardType = 1;
    c->users[0].zoneNum = 2;
    c->users[0].zoneIdxs[1] = 1;
    std::strcpy(c->users[1].name, "bob");
    std::strcpy(c->users[1].password, "5678");
    c->users[1].cardID = 514;
    c->users[1].cardType = 1;
    c->users[1].zoneNum = 1;
    c->users[1].zoneIdxs[0] = 1;
    return c;
}

class AcsEdit : public ::testing::Test {
protected:
    // Clears the settings and log folders and removes the main log and its rotated copy, so each
    // test sees only what it writes.
    void SetUp() override
    {
        std::filesystem::remove_all("/home/system/settings");
        std::filesystem::remove_all("/home/system/logs");
        std::filesystem::create_directories("/home/system/settings/pdu");
        std::filesystem::create_directories("/var/log");
        std::filesystem::remove(PDU_MAIN_LOG_PATH);
        std::filesystem::remove(PDU_MAIN_LOG_ROTATED_PATH);
    }
};

// Each case breaks one rule in a fresh sample: names with a quote or control character, a name
// used twice, an empty name, a device used by two doors or in two roles, a shared card or PIN, an
// index past its count.
TEST_F(AcsEdit, StoreRules)
{
    struct Case {
        const char* what;
        void (*change)(AcsConfig&);
        int code;
    } cases[] = {
        {"name with a quote", [](AcsConfig& c) { std::strcpy(c.doors[1].name, "B\"x"); }, kAcsSaveBadName},
        {"name with a control character", [](AcsConfig& c) { std::strcpy(c.users[1].name, "b\tb"); }, kAcsSaveBadName},
        {"group name of another group",
         [](AcsConfig& c) {
             c.doorGroupNum = 2;
             std::strcpy(c.doorGroups[1].name, "G");
         },
         kAcsSaveBadName},
        {"empty zone name", [](AcsConfig& c) { c.zones[1].name[0] = 0; }, kAcsSaveBadName},
        {"sensor of another door", [](AcsConfig& c) { c.doors[2].sensor_uri = 200; }, kAcsSaveDeviceInUse},
        {"another door's lock as sensor", [](AcsConfig& c) { c.doors[2].sensor_uri = 3; }, kAcsSaveDeviceInUse},
        {"another door's reader as lock", [](AcsConfig& c) { c.doors[2].lock_uri = 5; }, kAcsSaveDeviceInUse},
        {"card of another user", [](AcsConfig& c) { c.users[1].cardID = 513; }, kAcsSaveNotUnique},
        {"PIN of another user", [](AcsConfig& c) { std::strcpy(c.users[1].password, "1234"); }, kAcsSaveNotUnique},
        {"group door past the count", [](AcsConfig& c) { c.doorGroups[0].doorIdxs[1] = 3; }, -120},
        {"user zone past the count", [](AcsConfig& c) { c.users[0].zoneIdxs[1] = 2; }, -120},
    };
    // A refused save must return the case's code and leave no file behind.
    for (const Case& k : cases) {
        auto c = sample();
        k.change(*c);
        EXPECT_EQ(acsConfigSave(c.get()), k.code) << k.what;
        EXPECT_FALSE(std::filesystem::exists(PDU_ACS_SETTINGS_PATH)) << k.what;
    }
    // Doors without a lock (0 or -1) do not share one; a second factor below 1 is none.
    auto c = sample();
    // 0 and -1 both mean no lock, so two doors at 0 share nothing.
    c->doors[1].lock_uri = 0;
    c->doors[2].lock_uri = 0;
    c->doors[2].device2FA_uri = 0;
    ASSERT_EQ(acsConfigSave(c.get()), 0);
    auto back = std::make_unique<AcsConfig>();
    ASSERT_EQ(acsConfigLoad(back.get()), 0);
    // A second factor stored as 0 loads back as -1.
    EXPECT_EQ(back->doors[2].device2FA_uri, -1);
}

// A name an older build stored with a control character (or bytes that are
// no UTF-8) blocks no save of the other items; a name given anew is checked.
TEST_F(AcsEdit, NamesStoredBeforePassAsTheyAre)
{
    auto c = sample();
    ASSERT_EQ(acsConfigSave(c.get()), 0);
    // The saved record's JSON text, edited below to stand for a file written by an older build.
    std::string text = acsConfigToJson(c.get());
    const auto rename = [&text](const std::string& from, const std::string& to) {
        // Replaces only the first quoted occurrence of the name, so each name used here must
        // appear once in the text.
        text.replace(text.find("\"" + from + "\""), from.size() + 2, "\"" + to + "\"");
    };
    rename("bob", "b\\u0007b");
    // The appended byte is not valid UTF-8 on its own.
    rename("Y", "Zone \xfc");
    writeRaw(PDU_ACS_SETTINGS_PATH, text);
    // The loader keeps both names as they are stored.
    ASSERT_EQ(acsConfigLoad(c.get()), 0);
    ASSERT_STREQ(c->users[1].name,
                 "b\x07"
                 "b");
    c->users[0].cardID = 600;  // another user's field changes
    // Changing only ann's card saves, even though two stored names would fail the name rules.
    EXPECT_EQ(acsConfigSave(c.get()), 0);
    // The same kinds of name given anew as ann's name are refused: a control character, a byte
    // that is not UTF-8, a quote.
    for (const char* name : {"c\x07"
                             "c",
                             "Zone \xfd", "d\"d"}) {
        auto next = std::make_unique<AcsConfig>(*c);
        std::strcpy(next->users[0].name, name);
        EXPECT_EQ(acsConfigSave(next.get()), kAcsSaveBadName) << name;
    }
    // Giving ann bob's stored name is refused as a duplicate, although that name itself was
    // accepted as stored.
    std::strcpy(c->users[0].name,
                "b\x07"
                "b");
    EXPECT_EQ(acsConfigSave(c.get()), kAcsSaveBadName) << "a name twice";
}

TEST_F(AcsEdit, RemovalsKeepEveryPositionNamingItsItem)
{
    auto c = sample();
    // Door A goes: G keeps C (now position 1), Z loses its door, Y's C moves to 1.
    ASSERT_EQ(acsConfigRemoveDoor(c.get(), "A"), 0);
    EXPECT_EQ(c->doorNum, 2);
    EXPECT_STREQ(c->doors[0].name, "B");
    ASSERT_EQ(c->doorGroups[0].doorNum, 1);
    EXPECT_EQ(c->doorGroups[0].doorIdxs[0], 1);
    EXPECT_EQ(c->zones[0].doorNum, 0);
    EXPECT_EQ(c->zones[1].doorIdxs[0], 1);
    // The freed last door slot is cleared.
    EXPECT_EQ(c->doors[2].name[0], 0);
    // acsConfigCheck passes, so no list points past the new counts.
    EXPECT_EQ(acsConfigCheck(c.get()), 0);
    // Zone Z goes: ann keeps Y at position 0, bob's Y moves too.
    ASSERT_EQ(acsConfigRemoveZoneByIdx(c.get(), 0), 0);
    ASSERT_EQ(c->users[0].zoneNum, 1);
    EXPECT_EQ(c->users[0].zoneIdxs[0], 0);
    EXPECT_EQ(c->users[1].zoneIdxs[0], 0);
    // Removing G leaves zone Z with no group.
    ASSERT_EQ(acsConfigRemoveDoorGroup(c.get(), "G"), 0);
    EXPECT_EQ(c->zones[0].doorGroupNum, 0);
    // A removed user leaves nothing behind: the next add starts from zero.
    ASSERT_EQ(acsConfigRemoveUser(c.get(), "ann"), 0);
    EXPECT_STREQ(c->users[0].name, "bob");
    const AcsUserConfig zero{};
    // The slot bob vacated is all zero bytes, compared with a value-initialised user.
    EXPECT_EQ(std::memcmp(&c->users[1], &zero, sizeof zero), 0);
    EXPECT_EQ(acsConfigCheck(c.get()), 0);

    // Error codes: a missing name, an index equal to the count (one user is left, so 1 is past
    // it), and a negative index.
    EXPECT_EQ(acsConfigRemoveDoor(c.get(), "nope"), kAcsNotFound);
    EXPECT_EQ(acsConfigRemoveUserByIdx(c.get(), 1), kAcsBadPosition);
    EXPECT_EQ(acsConfigRemoveDoorByIdx(c.get(), -1), kAcsBadPosition);
}

TEST_F(AcsEdit, LookupsAndCardWords)
{
    auto c = sample();
    EXPECT_EQ(acsDoorIdxGetByName(c.get(), "C"), 2);
    // Lookups compare names case-sensitively; an empty name is never found.
    EXPECT_EQ(acsDoorIdxGetByName(c.get(), "c"), kAcsNotFound);
    EXPECT_EQ(acsDoorGroupIdxGetByName(c.get(), "G"), 0);
    EXPECT_EQ(acsZoneIdxGetByName(c.get(), "Y"), 1);
    EXPECT_EQ(acsUserIdxGetByName(c.get(), "bob"), 1);
    EXPECT_EQ(acsUserIdxGetByName(c.get(), ""), kAcsNotFound);

    struct Word {
        const char* text;
        uint32_t web, console;
    } words[] = {{"mifare_classic", 1, 1}, {"mifare_plus", 2, 2}, {"em_marine", 3, 3},
                 {"hid_prox", 4, 3},       {"MIFARE_PLUS", 1, 0}, {"", 1, 0},
                 {"unknown", 1, 0}};
    // Web parsing falls back to 1 for an unknown, empty or differently cased word. Console parsing
    // returns 0 for those and gives hid_prox 3 where the web gives 4.
    for (const Word& w : words) {
        EXPECT_EQ(acsWebCardTypeFromText(w.text), w.web) << w.text;
        EXPECT_EQ(acsConsoleCardTypeParse(w.text), w.console) << w.text;
    }
    // Numbers out of range, 0 or 9, print as mifare_classic.
    EXPECT_STREQ(acsWebCardTypeText(4), "hid_prox");
    EXPECT_STREQ(acsWebCardTypeText(0), "mifare_classic");
    EXPECT_STREQ(acsWebCardTypeText(9), "mifare_classic");
}

TEST_F(AcsEdit, CandidateDevicesInOneOrder)
{
    auto devices = std::make_unique<DevicesSettings>();
    std::memset(devices.get(), 0, sizeof *devices);
    struct Dev {
        const char* name;
        uint8_t type;
        SensorUri uri;
    } list[] = {{"Hub", DEVICE_TYPE_DOORHUB, 1},
                {"L1", DEVICE_TYPE_CARD_LOCK, 3},
                {"K1", DEVICE_TYPE_KEYPAD, 4},
                {"S", DEVICE_TYPE_SCRIPT, 5},
                {"T", DEVICE_TYPE_THERMOMETER, 6}};
    for (const Dev& d : list) {
        // Each record gets its name, uri and type, then its type's default template.
        DeviceSettingsRecord& r = devices->devices[devices->number++];
        std::strcpy(r.name, d.name);
        r.uri = d.uri;
        deviceConfigSetType(&r, d.type);
        deviceSetDefaultTemplateConfig(&r);
    }
    // The doorhub's door is named Front; it is offered as a sensor under the device and door names
    // joined by a dot.
    std::strcpy(deviceDoorhubConfigGet(&devices->devices[0])->door.name, "Front");
    auto inputs = std::make_unique<InputsSettingsRecord>();
    std::memset(inputs.get(), 0, sizeof *inputs);
    inputs->dinNumber = 2;
    std::strcpy(inputs->dins[0].name, "dc");
    inputs->dins[0].type = INPUT_DIN_TYPE_DOOR_NC;
    std::strcpy(inputs->dins[1].name, "exit");
    inputs->dins[1].type = INPUT_DIN_TYPE_INPUT_NO;
    inputs->ainNumber = 2;
    std::strcpy(inputs->ains[0].name, "nm");
    inputs->ains[0].type = INPUT_AIN_TYPE_NAMUR;
    std::strcpy(inputs->ains[1].name, "pin");
    inputs->ains[1].type = INPUT_AIN_TYPE_LOCK;

    // Renders a role's candidates as "name=uri " pairs in the order acsCandidateDevices returns
    // them.
    auto names = [&](AcsDeviceRole role) {
        std::string out;
        for (const AcsCandidate& c : acsCandidateDevices(role, devices.get(), inputs.get())) {
            out += c.name + "=" + std::to_string(c.uri) + " ";
        }
        return out;
    };
    const std::string hubDoor = std::to_string(doorhubDoorUriGet(1));
    // Readers: the card lock, keypad and script device; the doorhub and thermometer are not
    // offered.
    EXPECT_EQ(names(AcsDeviceRole::Reader), "L1=3 K1=4 S=5 ");
    EXPECT_EQ(names(AcsDeviceRole::Lock), "L1=3 ");
    // Sensors: device entries first in settings order, then digital inputs, then analog ones. Of
    // the four inputs, only the NC door input and the namur input are offered.
    EXPECT_EQ(names(AcsDeviceRole::Sensor),
              "Hub.Front=" + hubDoor + " L1=3 dc=" + std::to_string(inputsDinUriGet(0)) +
                  " nm=" + std::to_string(inputsAinUriGet(0)) + " ");
    // Buttons: the NO digital input. Second factors: the lock-type analog input only.
    EXPECT_EQ(names(AcsDeviceRole::Button), "exit=" + std::to_string(inputsDinUriGet(1)) + " ");
    EXPECT_EQ(names(AcsDeviceRole::SecondFactor), "pin=" + std::to_string(inputsAinUriGet(1)) + " ");
    EXPECT_EQ(acsDevice2FAUriGetByName(inputs.get(), "pin"), inputsAinUriGet(1));
    EXPECT_EQ(acsDevice2FAUriGetByName(inputs.get(), "nm"), -1);  // namur is no second factor
    EXPECT_EQ(acsDevice2FANameGetByUri(inputs.get(), inputsAinUriGet(1)), "pin");
    // An analog input that is not a second factor gives an empty name.
    EXPECT_EQ(acsDevice2FANameGetByUri(inputs.get(), inputsAinUriGet(0)), "");
    // Null settings give no candidates.
    EXPECT_TRUE(acsCandidateDevices(AcsDeviceRole::Sensor, nullptr, nullptr).empty());

    // A door naming a device not in the settings, or not of its role's kind,
    // is found out (acsd would drop the reference); below 1 names none.
    struct DoorCase {
        const char* what;
        std::vector<int32_t> readers;
        int32_t lock, sensor;
        bool missing;
        AcsDeviceRole role;
    } doors[] = {
        {"all present", {3, 4, 5}, 3, doorhubDoorUriGet(1), false, AcsDeviceRole::Reader},
        {"nothing named", {-1}, -1, 0, false, AcsDeviceRole::Reader},
        {"a reader not yet present", {3, 11}, 3, 3, true, AcsDeviceRole::Reader},
        {"a thermometer as reader", {6}, 3, 3, true, AcsDeviceRole::Reader},
        {"a lock not yet present", {3}, 11, 3, true, AcsDeviceRole::Lock},
        {"a keypad as lock", {3}, 4, 3, true, AcsDeviceRole::Lock},
        {"an exit button as sensor", {3}, 3, inputsDinUriGet(1), true, AcsDeviceRole::Sensor},
        {"a uri past 16 bits", {3}, 3, 65536 + 3, true, AcsDeviceRole::Sensor},
    };
    // Values below 1 name nothing, so "nothing named" is not missing. A device absent from the
    // settings, of the wrong kind, or with a uri past 16 bits is.
    for (const DoorCase& k : doors) {
        AcsDoorConfig d{};
        d.readerNum = static_cast<uint8_t>(k.readers.size());
        std::copy(k.readers.begin(), k.readers.end(), d.reader_uris);
        d.lock_uri = k.lock;
        d.sensor_uri = k.sensor;
        // Preset to Button, a role no case expects, so a missing write would show.
        AcsDeviceRole role = AcsDeviceRole::Button;
        // Returns whether any device the door names is absent or of the wrong kind, and stores the
        // role it was found in.
        EXPECT_EQ(acsDoorDeviceMissing(d, devices.get(), inputs.get(), &role), k.missing) << k.what;
        if (k.missing) {
            EXPECT_EQ(role, k.role) << k.what;
        }
    }
    const int32_t groupReaders[] = {3, 12};
    // Only the first count readers are looked at: with 2 it sees 12, which is absent; with 1 it
    // sees only 3.
    EXPECT_TRUE(acsReadersMissing(groupReaders, 2, devices.get()));
    EXPECT_FALSE(acsReadersMissing(groupReaders, 1, devices.get()));
}

TEST_F(AcsEdit, LogIsTheAccessStreamSinceItsStart)
{
    // Only the local1 lines reach the merge; daemon lines are left out.
    writeRaw(PDU_MAIN_LOG_PATH, "daemon.info RELAYS: Started\nlocal1.info ACS[1]: (F) one\n");
    testsupport::TempDir tmp;
    const std::string merged = tmp.file("merged");
    ASSERT_EQ(mergeCurrentAcsLogs(merged.c_str()), 0);
    EXPECT_EQ(readAll(merged), "local1.info ACS[1]: (F) one\n");
    // After the clear, the merge is empty, even though the main log still holds the line.
    ASSERT_EQ(acsLogClear(), 0);
    ASSERT_EQ(mergeCurrentAcsLogs(merged.c_str()), 0);
    EXPECT_EQ(readAll(merged), "");
    // A local1 line appended after the clear is merged again.
    FILE* f = std::fopen(PDU_MAIN_LOG_PATH, "a");
    std::fputs("local1.err [CLI][2]: (F) two\ndaemon.info X: y\n", f);
    std::fclose(f);
    ASSERT_EQ(mergeCurrentAcsLogs(merged.c_str()), 0);
    EXPECT_EQ(readAll(merged), "local1.err [CLI][2]: (F) two\n");
    // The system log keeps every line.
    EXPECT_NE(readAll(PDU_MAIN_LOG_PATH).find("(F) one"), std::string::npos);

    // Archives that are snapshots of the log add each line once; the current log follows.
    std::filesystem::create_directories(PDU_LOG_ARCHIVE_DIR);
    writeRaw(tmp.file("a"), "local1.info a: 1\n");
    writeRaw(tmp.file("b"), "local1.info a: 1\nlocal1.info a: 2\n");
    // Compresses the two temp files into archives m-1 and m-2; the same command is run again below
    // after new contents are written.
    const std::string cmd = "gzip -c " + tmp.file("a") + " > " PDU_LOG_ARCHIVE_DIR "/m-1.gz && gzip -c " +
        tmp.file("b") + " > " PDU_LOG_ARCHIVE_DIR "/m-2.gz";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_EQ(mergeCompressedAcsLogs(merged.c_str()), 0);
    // "a: 1" is in both snapshots but comes out once, and the current log's lines follow the
    // archives'.
    EXPECT_EQ(readAll(merged),
              "local1.info a: 1\nlocal1.info a: 2\nlocal1.info ACS[1]: (F) one\n"
              "local1.err [CLI][2]: (F) two\n");

    // Archives that each hold what the log gained since the copy before,
    // while the current log still holds all of it: each line once.
    std::filesystem::remove_all(PDU_LOG_ARCHIVE_DIR);
    std::filesystem::create_directories(PDU_LOG_ARCHIVE_DIR);
    writeRaw(PDU_MAIN_LOG_PATH, "local1.info a: 1\ndaemon.info X: y\nlocal1.info a: 2\nlocal1.info a: 3\n");
    writeRaw(tmp.file("a"), "local1.info a: 1\ndaemon.info X: y\n");
    writeRaw(tmp.file("b"), "local1.info a: 2\n");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_EQ(mergeCompressedAcsLogs(merged.c_str()), 0);
    // Here the archives don't overlap, but the current log repeats both; each local1 line still
    // comes out once and the daemon line is dropped.
    EXPECT_EQ(readAll(merged), "local1.info a: 1\nlocal1.info a: 2\nlocal1.info a: 3\n");
}

// Archive tests run on the same clean folders, with a temp dir for the archive.
class AcsArchive : public AcsEdit {
protected:
    testsupport::TempDir tmp;
    std::string archive() { return tmp.file("acs.sett"); }
    // A gzip tar made by tar itself from the folder `dir` with `members`.
    void pack(const std::string& args)
    {
        // tar's messages are discarded; only its exit status is checked.
        const std::string cmd = "tar -czf " + archive() + " " + args + " 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
};

TEST_F(AcsArchive, ExportThenImportWithAndWithoutUsers)
{
    auto c = sample();
    ASSERT_EQ(acsConfigSave(c.get()), 0);
    ASSERT_EQ(acsSettingsExport(archive().c_str()), 0);
    const std::string path = archive();
    // Lists the exported archive with tar -tzf: its only member is acs.json.
    const char* const argv[] = {"/bin/tar", "-tzf", path.c_str(), nullptr};
    char out[256] = {};
    ASSERT_EQ(pduProgramOutput(argv, out, sizeof out), 0);
    EXPECT_STREQ(out, "acs.json\n");

    // Every user deleted, then the archive with its users: ann and bob come back.
    auto empty = sample();
    // Saving with userNum 0 drops every user from the stored record.
    empty->userNum = 0;
    ASSERT_EQ(acsConfigSave(empty.get()), 0);
    // true imports the users too; the loaded record then prints as the same JSON as the original.
    ASSERT_EQ(acsSettingsImport(archive().c_str(), true), 0);
    auto back = std::make_unique<AcsConfig>();
    ASSERT_EQ(acsConfigLoad(back.get()), 0);
    EXPECT_EQ(acsConfigToJson(back.get()), acsConfigToJson(c.get()));

    // Without users: the stored user keeps the zones the archive has, by name.
    auto other = sample();
    other->userNum = 1;
    std::strcpy(other->users[0].name, "eve");
    other->zoneNum = 2;
    std::strcpy(other->zones[0].name, "Y");  // eve's zones: Y (pos 0) and Q (pos 1)
    std::strcpy(other->zones[1].name, "Q");
    other->users[0].zoneNum = 2;
    other->users[0].zoneIdxs[0] = 0;
    other->users[0].zoneIdxs[1] = 1;
    ASSERT_EQ(acsConfigSave(other.get()), 0);
    // false keeps the stored users. eve's zones are matched by name against the archive's zones Z
    // and Y, so Q, which the archive lacks, drops out and Y is found at its new index.
    ASSERT_EQ(acsSettingsImport(archive().c_str(), false), 0);
    ASSERT_EQ(acsConfigLoad(back.get()), 0);
    ASSERT_EQ(back->userNum, 1);
    EXPECT_STREQ(back->users[0].name, "eve");
    ASSERT_EQ(back->users[0].zoneNum, 1);
    EXPECT_STREQ(back->zones[back->users[0].zoneIdxs[0]].name, "Y");
    EXPECT_EQ(back->zoneNum, 2);
    // The zones themselves now come from the archive.
    EXPECT_STREQ(back->zones[0].name, "Z");
}

// What a controller stores from an older build (a door name with a control
// character, a card beyond what the locks carry) comes back from its own
// archive; the same card given to another user does not.
TEST_F(AcsArchive, TheControllersOwnArchiveComesBackWithWhatItStores)
{
    auto c = sample();
    ASSERT_EQ(acsConfigSave(c.get()), 0);
    std::string stored = readAll(PDU_ACS_SETTINGS_PATH);
    const auto replace = [](std::string* text, const std::string& from, const std::string& to) {
        const size_t at = text->find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text->replace(at, from.size(), to);
    };
    // Edits the stored file as an older build might have written it: door A's name gets a BEL, and
    // bob's card becomes 2^40, above the 32 bits the locks hold.
    replace(&stored, "\"name\":\"A\"", "\"name\":\"A\\u0007\"");
    replace(&stored, "\"cardID\":514", "\"cardID\":1099511627776");
    writeRaw(PDU_ACS_SETTINGS_PATH, stored);
    ASSERT_EQ(acsSettingsExport(archive().c_str()), 0);
    const std::string exported = readAll(PDU_ACS_SETTINGS_PATH);
    // Importing the controller's own archive in either mode leaves the file byte for byte as
    // exported.
    EXPECT_EQ(acsSettingsImport(archive().c_str(), true), 0);
    EXPECT_EQ(acsSettingsImport(archive().c_str(), false), 0);
    EXPECT_EQ(readAll(PDU_ACS_SETTINGS_PATH), exported);

    // bob's card named for ann instead: ann has no such card.
    replace(&stored, "\"name\":\"bob\"", "\"name\":\"bo\"");
    const std::string d = tmp.file("other");
    std::filesystem::create_directories(d);
    writeRaw(d + "/acs.json", stored);
    // A foreign archive in which the user with the 2^40 card is named bo, which the stored record
    // does not match, so the import is refused and the file stays as exported.
    pack("-C " + d + " acs.json");
    EXPECT_EQ(acsSettingsImport(archive().c_str(), true), kAcsArchiveBadFormat);
    EXPECT_EQ(readAll(PDU_ACS_SETTINGS_PATH), exported);
}

TEST_F(AcsArchive, ImportRefusesAnythingButTheSettingsFileAlone)
{
    auto c = sample();
    ASSERT_EQ(acsConfigSave(c.get()), 0);
    // Every refused import below must leave the stored file as it was.
    const std::string before = readAll(PDU_ACS_SETTINGS_PATH);
    const std::string good = acsConfigToJson(c.get());
    const std::string d = tmp.file("d");
    std::filesystem::create_directories(d + "/sub");
    // Folder d holds the good file and variants: another name, a nested copy, a non-object record,
    // a record with one card twice, and records with cards beyond 32 bits.
    writeRaw(d + "/acs.json", good);
    writeRaw(d + "/other.json", good);
    writeRaw(d + "/sub/acs.json", good);
    std::filesystem::create_directories(d + "/bad");
    writeRaw(d + "/bad/acs.json", "[1]");
    std::filesystem::create_directories(d + "/dup");
    writeRaw(d + "/dup/acs.json", "{\"users\":[{\"name\":\"a\",\"cardID\":5},{\"name\":\"b\",\"cardID\":5}]}");
    // Cards the locks cannot hold: 2^32, 2^32 + 1001, 2^64 - 1 (bare and as text).
    const char* const big[] = {"4294967296", "4294968297", "18446744073709551615", "\"18446744073709551615\""};
    for (int i = 0; i < 4; ++i) {
        std::filesystem::create_directories(d + "/big" + std::to_string(i));
        writeRaw(d + "/big" + std::to_string(i) + "/acs.json",
                 std::string("{\"users\":[{\"name\":\"a\",\"cardID\":") + big[i] + "}]}");
    }
    struct Case {
        const char* what;
        std::string args;
    } cases[] = {
        {"two members", "-C " + d + " acs.json other.json"},
        {"another name", "-C " + d + " other.json"},
        {"in a folder", "-C " + d + " sub/acs.json"},
        {"absolute path", "-P " + d + "/acs.json"},
        {"dot-dot", "-P -C " + d + " --transform s,^,../, acs.json"},
        {"not an object", "-C " + d + "/bad acs.json"},
        {"a refused record", "-C " + d + "/dup acs.json"},
        {"a card of 2^32", "-C " + d + "/big0 acs.json"},
        {"a card of 2^32 + 1001", "-C " + d + "/big1 acs.json"},
        {"a card of 2^64 - 1", "-C " + d + "/big2 acs.json"},
        {"a card of 2^64 - 1 as text", "-C " + d + "/big3 acs.json"},
    };
    // Each case is a set of tar arguments; -P keeps the absolute path or the added ../ prefix in
    // the member name.
    for (const Case& k : cases) {
        pack(k.args);
        EXPECT_EQ(acsSettingsImport(archive().c_str(), true), kAcsArchiveBadFormat) << k.what;
        EXPECT_EQ(readAll(PDU_ACS_SETTINGS_PATH), before) << k.what;
    }
    // A file that is not gzip and a path that does not exist give different codes.
    writeRaw(archive(), "not a gzip file at all");
    EXPECT_EQ(acsSettingsImport(archive().c_str(), true), kAcsArchiveBadFormat);
    EXPECT_EQ(acsSettingsImport(tmp.file("none").c_str(), true), kAcsArchiveMissing);
    EXPECT_EQ(readAll(PDU_ACS_SETTINGS_PATH), before);

    // A small archive of a settings file that unpacks to far more than any
    // record: refused once it unpacks past what one can fill, before tar
    // would read it to its end.
    std::filesystem::create_directories(d + "/huge");
    writeRaw(d + "/huge/acs.json", "");
    // A 64 MiB file of zero bytes, set by resizing; gzip shrinks it below 1 MiB, as the next line
    // checks.
    std::filesystem::resize_file(d + "/huge/acs.json", 64 << 20);
    pack("-C " + d + "/huge acs.json");
    ASSERT_LT(std::filesystem::file_size(archive()), 1u << 20);
    // Marks the log, so only this import's lines are searched.
    const size_t mark = sandbox::logMark();
    EXPECT_EQ(acsSettingsImport(archive().c_str(), true), kAcsArchiveBadFormat);
    EXPECT_NE(sandbox::logSynced().substr(mark).find("ACS settings archive refused: no gzip file of at most"),
              std::string::npos);
    EXPECT_EQ(readAll(PDU_ACS_SETTINGS_PATH), before);
}

TEST(AcsArchiveListing, OneRegularSettingsFile)
{
    // Each listing is tar's verbose format, one line per member: mode, owner, size, date, time,
    // name.
    struct Case {
        const char* listing;
        bool valid;
    } cases[] = {
        {"-rw------- root/root 10 2026-12-12 23:41 acs.json\n", true},
        {"-rw------- root/root 10 2026-12-12 23:41 ./acs.json\n", true},
        {"lrwxrwxrwx root/root 0 2026-12-12 23:41 acs.json -> /etc/passwd\n", false},
        {"hrw------- root/root 0 2026-12-12 23:41 acs.json link to x\n", false},
        {"-rw------- root/root 10 2026-12-12 23:41 /acs.json\n", false},
        {"-rw------- root/root 10 2026-12-12 23:41 ../acs.json\n", false},
        {"-rw------- root/root 10 2026-12-12 23:41 acs.json\n-rw------- root/root 1 2026-12-12 23:41 b\n", false},
        {"-rw------- root/root 10 acs.json\n", false},
        {"", false},
    };
    // Valid only for one regular file named acs.json or ./acs.json with every field present. A
    // symlink, a hard link, an absolute or ../ name, a second member, a line missing its time
    // fields, or an empty listing fails.
    for (const Case& k : cases) {
        EXPECT_EQ(acsArchiveListingValid(k.listing), k.valid) << k.listing;
    }
}

}  // namespace
