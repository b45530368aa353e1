/*
 * Tests the request API by calling requestHandle directly through the Requests fixture. The
 * fixture builds a zeroed request from script "me.py", a scripts copy with two entries and an
 * inputs copy with two inputs, and hooks that record their arguments in its own fields. The
 * library's save and load functions use the settings files under /home/system/settings, which
 * SetUp wipes before each test. Each test sets a payload, calls run with a request type and checks
 * the answer's kind, ok flag and data, the files on disk and the log lines since logStart. The
 * folder test and the socket tests drive the folder functions and a real request socket directly,
 * the last of them from a forked child under another uid.
 */
#include <sys/mount.h>
// The request API: each kind of request against the settings copies, the
// library's settings store and hooks of the test's own; the socket's
// sizes, senders and inboxes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "pdu/files.h"
#include "pdu/storage.h"
#include "process.h"
#include "requests.h"
#include "sandbox_log.h"
#include "timing.h"

using namespace scriptd;

namespace {

// Reads the whole file in binary mode; a file that cannot be read gives an empty string, because
// inserting an empty stream buffer writes nothing.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Requests : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starts every test with no saved settings files; the state folder holds the broadcast
        // file that LogAndBroadcast writes.
        std::filesystem::remove_all("/home/system/settings");
        std::filesystem::create_directories("/home/system/settings/pdu");
        std::filesystem::create_directories("/home/system/state");
        // The request is zeroed so that every field a test leaves alone is empty, inboxPath
        // included.
        req = std::make_unique<ScriptsServiceRequest>();
        std::memset(req.get(), 0, sizeof *req);
        ans = std::make_unique<ScriptsServiceResponse>();
        // "me.py" is the sender's name: it appears in the log lines asserted later, and it is the
        // script that may not disable or remove itself.
        std::strcpy(req->scriptName, "me.py");
        ctx.scripts.number = 2;
        std::strcpy(ctx.scripts.scripts[0].name, "me.py");
        std::strcpy(ctx.scripts.scripts[1].name, "other.py");
        // Only DIN1 is enabled, so DigitalOutputs can show that DOUT1 is refused while DOUT0 is
        // allowed.
        ctx.inputs.dinNumber = 2;
        ctx.inputs.dins[1].common.flags = kCommonEnabled;
        // Every hook stores its arguments and returns 0 for success; a test swaps in a hook with
        // another return value to check the failure path.
        hooks.outletSwitch = [this](uint8_t u, uint8_t o, uint8_t st) {
            switched = {u, o, st};
            return 0;
        };
        hooks.gpioSet = [this](int line, int level) {
            gpio = {line, level};
            return 0;
        };
        hooks.dataFolderRemove = [this](const char* name) { removedFolder = name; };
        hooks.doorhubPower = [this](uint8_t hub, uint32_t status) {
            doorhub = {hub, status};
            return 0;
        };
        hooks.broadcastPath = "/home/system/state/scripts_broadcast";
        // Offset into the sandbox log; newLog cuts everything before it, so each test sees only
        // its own lines.
        logStart = sandbox::logMark();
    }

    // Lines logged since the test began.
    std::string newLog() { return sandbox::logSynced().substr(logStart); }

    // Always fills the same answer object, so a reference kept from an earlier call shows the
    // result of the latest call.
    const ScriptsServiceResponse& run(uint32_t type)
    {
        req->type = type;
        requestHandle(ctx, hooks, *req, ans.get());
        return *ans;
    }

    Context ctx;
    RequestHooks hooks;
    std::unique_ptr<ScriptsServiceRequest> req;
    std::unique_ptr<ScriptsServiceResponse> ans;
    // The -1 sentinels show that a hook was never called.
    std::tuple<int, int, int> switched{-1, -1, -1};
    std::pair<int, int> gpio{-1, -1};
    std::pair<int, uint32_t> doorhub{-1, 0};
    std::string removedFolder;
    size_t logStart = 0;
};

// Zero, values past the known types and the largest uint32 all get the generic failed answer: kind
// 1 and ok 0, the same kind as a failed name lookup.
TEST_F(Requests, UnknownTypesGetKindOneNotOk)
{
    for (uint32_t type : {0u, 26u, 1000u, 0xffffffffu}) {
        const auto& a = run(type);
        EXPECT_EQ(a.kind, 1u) << type;
        EXPECT_EQ(a.ok, 0) << type;
    }
}

// Each get copies its settings copy into data; the comparison covers the whole inputs record and a
// fixed byte count for each of the other records.
TEST_F(Requests, GetsCopyTheSettings)
{
    struct Case {
        uint32_t type, kind;
        const void* rec;
        size_t size;
    } cases[] = {
        {SCRIPTS_REQ_INPUTS_GET, SCRIPTS_DATA_INPUTS, &ctx.inputs, sizeof ctx.inputs},
        {SCRIPTS_REQ_CPDUS_GET, SCRIPTS_DATA_CPDUS, &ctx.cpdus, 16288},
        {SCRIPTS_REQ_DEVICES_GET, SCRIPTS_DATA_DEVICES, &ctx.devices, 63404},
        {SCRIPTS_REQ_SCRIPTS_GET, SCRIPTS_DATA_SCRIPTS, &ctx.scripts, 1051},
        {SCRIPTS_REQ_INFO_GET, SCRIPTS_DATA_INFO, &ctx.info, 285},
        {SCRIPTS_REQ_LAN_GET, SCRIPTS_DATA_LAN, &ctx.lan, 308},
    };
    for (const Case& c : cases) {
        const auto& a = run(c.type);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.ok, 1);
        EXPECT_EQ(std::memcmp(a.data, c.rec, c.size), 0) << c.type;
    }
}

TEST_F(Requests, OutletSwitchGoesToTheRelayClient)
{
    // Unit 0, outlet 3, state 0 reach the hook unchanged; a nonzero return from the hook becomes
    // ok 0.
    req->payload.outlet = {0, 3, 0};
    EXPECT_EQ(run(SCRIPTS_REQ_OUTLET_SWITCH).ok, 1);
    EXPECT_EQ(switched, std::make_tuple(0, 3, 0));
    hooks.outletSwitch = [](uint8_t, uint8_t, uint8_t) { return 1; };
    EXPECT_EQ(run(SCRIPTS_REQ_OUTLET_SWITCH).ok, 0);
}

TEST_F(Requests, LogAndBroadcast)
{
    // LOG writes the text to syslog under the script's name, which gives the "local2.info me.py["
    // line checked below.
    std::strcpy(req->payload.text, "hello from the script");
    EXPECT_EQ(run(SCRIPTS_REQ_LOG).ok, 1);
    // A 200-byte text that starts with "first" is cut to its first 120 bytes in the broadcast
    // file, and the file gets mode 0644.
    std::string text(200, 'x');
    text.replace(0, 5, "first");
    std::strcpy(req->payload.text, text.c_str());
    EXPECT_EQ(run(SCRIPTS_REQ_BROADCAST).ok, 1);
    EXPECT_EQ(readFile(hooks.broadcastPath), text.substr(0, 120));
    struct stat st {};
    ASSERT_EQ(stat(hooks.broadcastPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // A failed write is answered 0.
    hooks.broadcastPath = "/home/system/no-such-folder/scripts_broadcast";
    EXPECT_EQ(run(SCRIPTS_REQ_BROADCAST).ok, 0);
    const std::string log = newLog();
    EXPECT_NE(log.find("local2.info me.py["), std::string::npos) << log;
    EXPECT_NE(log.find("]: hello from the script"), std::string::npos);
    EXPECT_NE(log.find("Broadcast file write failed: No such file or directory"), std::string::npos);
}

TEST_F(Requests, ScriptsCannotDisableOrRemoveThemselves)
{
    // Saving the copy first makes the file comparable byte for byte after the refused requests.
    ASSERT_EQ(scriptsConfigSave(&ctx.scripts), 0);
    const std::string before = readFile(PDU_SCRIPTS_SETTINGS_PATH);
    // Both disabling and removing target the sender itself: both are refused, and the copy's count
    // and the file stay as they were.
    std::strcpy(req->payload.target.name, "me.py");
    req->payload.target.enabled = 0;
    EXPECT_EQ(run(SCRIPTS_REQ_SCRIPT_ENABLE).ok, 0);
    EXPECT_EQ(run(SCRIPTS_REQ_SCRIPT_REMOVE).ok, 0);
    EXPECT_EQ(ctx.scripts.number, 2);
    EXPECT_EQ(readFile(PDU_SCRIPTS_SETTINGS_PATH), before);
    // A name that is not in the copy is refused.
    std::strcpy(req->payload.target.name, "nobody.py");
    EXPECT_EQ(run(SCRIPTS_REQ_SCRIPT_ENABLE).ok, 0);
    // Another script can be enabled, which is saved to the file, and then removed: the folder hook
    // gets its name and one entry is left in the file.
    std::strcpy(req->payload.target.name, "other.py");
    req->payload.target.enabled = 1;
    EXPECT_EQ(run(SCRIPTS_REQ_SCRIPT_ENABLE).ok, 1);
    ScriptsConfig saved;
    ASSERT_EQ(scriptsConfigLoad(&saved), 0);
    EXPECT_TRUE(saved.scripts[1].enabled);
    EXPECT_EQ(run(SCRIPTS_REQ_SCRIPT_REMOVE).ok, 1);
    EXPECT_EQ(removedFolder, "other.py");
    ASSERT_EQ(scriptsConfigLoad(&saved), 0);
    EXPECT_EQ(saved.number, 1);
}

TEST_F(Requests, SettingsSavesRefuseUnsafeScriptNames)
{
    // payload.raw carries a whole ScriptsConfig; a name with path parts fails the whole save,
    // while a plain name is accepted.
    ScriptsConfig c{};
    c.number = 1;
    std::strcpy(c.scripts[0].name, "../../etc/cron.py");
    std::memcpy(req->payload.raw, &c, sizeof c);
    EXPECT_EQ(run(SCRIPTS_REQ_SCRIPTS_SAVE).ok, 0);
    std::strcpy(c.scripts[0].name, "fine.py");
    std::memcpy(req->payload.raw, &c, sizeof c);
    EXPECT_EQ(run(SCRIPTS_REQ_SCRIPTS_SAVE).ok, 1);
    // Flag bytes other than 0 and 1 are saved as true.
    req->payload.raw[offsetof(ScriptsConfig, scripts) + offsetof(ScriptConfig, enabled)] = 0x42;
    req->payload.raw[offsetof(ScriptsConfig, scripts) + offsetof(ScriptConfig, hidden)] = 0xFF;
    EXPECT_EQ(run(SCRIPTS_REQ_SCRIPTS_SAVE).ok, 1);
    ScriptsConfig saved;
    ASSERT_EQ(scriptsConfigLoad(&saved), 0);
    EXPECT_TRUE(saved.scripts[0].enabled);
    EXPECT_FALSE(saved.scripts[0].restartOnFail);
    EXPECT_TRUE(saved.scripts[0].hidden);
}

// A script saves the whole record it was given: what another writer saved to
// other outlets since stays, and the script's own changes are added.
TEST_F(Requests, CpdusSaveKeepsWhatOthersSavedSinceTheScriptsCopy)
{
    // One MDU with three loads named a, b and c, built in a zeroed heap record and saved as the
    // file.
    auto file = std::make_unique<CpdusConfig>();
    std::memset(file.get(), 0, sizeof *file);
    std::strcpy(file->pdu.name, "PDU");
    file->pdu.mduNum = 1;
    MduConfig& m = file->pdu.mdu[0];
    m.address = 1;
    m.modelHi = 16;
    m.modelLow = 2;
    m.loadNum = 3;
    for (int k = 0; k < 3; ++k) {
        m.load[k].name[0] = static_cast<char>('a' + k);
        m.load[k].rt = 2;
    }
    ASSERT_EQ(cpdusConfigSave(file.get()), 0);
    // The context copy equals the file, so the get answer gives the script an exact copy.
    ctx.cpdus = *file;
    ASSERT_EQ(run(SCRIPTS_REQ_CPDUS_GET).ok, 1);
    auto mine = std::make_unique<CpdusConfig>();
    std::memcpy(mine.get(), ans->data, sizeof *mine);
    // Another writer changes load 1 in the file after the script took its copy.
    std::strcpy(m.load[1].name, "web");  // saved by a page meanwhile
    ASSERT_EQ(cpdusConfigSave(file.get()), 0);
    // The script renames load 0 and sets wd on load 2. After the save, all three changes are in
    // the file, and fields the script left alone keep the file's values (load 2 is still named
    // "c", load 0 has wd 0).
    std::strcpy(mine->pdu.mdu[0].load[0].name, "script");
    mine->pdu.mdu[0].load[2].wd = 1;
    std::memcpy(req->payload.raw, mine.get(), sizeof *mine);
    EXPECT_EQ(run(SCRIPTS_REQ_CPDUS_SAVE).ok, 1);
    auto back = std::make_unique<CpdusConfig>();
    ASSERT_EQ(cpdusConfigLoad(back.get()), 0);
    EXPECT_STREQ(back->pdu.mdu[0].load[0].name, "script");
    EXPECT_STREQ(back->pdu.mdu[0].load[1].name, "web");
    EXPECT_STREQ(back->pdu.mdu[0].load[2].name, "c");
    EXPECT_EQ(back->pdu.mdu[0].load[2].wd, 1);
    EXPECT_EQ(back->pdu.mdu[0].load[0].wd, 0);
    // Without a file to change nothing is written.
    std::filesystem::remove(PDU_CPDUS_CONFIG_PATH);
    EXPECT_EQ(run(SCRIPTS_REQ_CPDUS_SAVE).ok, 0);
    EXPECT_FALSE(std::filesystem::exists(PDU_CPDUS_CONFIG_PATH));
}

// A script saves the whole record it was given while another writer (a page,
// the console, SNMP) saved another entry of the same file since the script's
// copy: both changes stay. A list whose length changed since the copy takes
// no positional change of the script (answered failed, the file kept).
TEST_F(Requests, SavesKeepWhatOthersSavedSinceTheScriptsCopy)
{
    // Heap records that serve as the other writer's working copy and then as the loaded result for
    // the checks.
    auto inputs = std::make_unique<InputsSettingsRecord>();
    auto devices = std::make_unique<DevicesSettings>();
    auto scripts = std::make_unique<ScriptsConfig>();
    // Each store lambda saves a base file and loads it into ctx, so the get that follows answers
    // with the file's content.
    auto storeInputs = [&] {
        *inputs = {};
        inputs->dinNumber = 2;
        std::strcpy(inputs->dins[0].name, "d1");
        std::strcpy(inputs->dins[1].name, "d2");
        ASSERT_EQ(inputsConfigSave(inputs.get()), 0);
        ASSERT_TRUE(pduFileLoaded(inputsConfigLoad(&ctx.inputs)));
    };
    auto storeDevices = [&] {
        std::memset(devices.get(), 0, sizeof *devices);
        devices->number = 2;
        for (int k = 0; k < 2; ++k) {
            DeviceSettingsRecord& d = devices->devices[k];
            d.type = DEVICE_TYPE_DOORHUB;
            d.uri = static_cast<decltype(d.uri)>(12 + k);
            d.bus = 2;
            std::snprintf(d.name, sizeof d.name, "hub%d", k + 1);
            deviceSetDefaultTemplateConfig(&d);
        }
        ASSERT_EQ(devicesConfigSave(devices.get()), 0);
        ASSERT_TRUE(pduFileLoaded(devicesConfigLoad(&ctx.devices)));
    };
    auto storeScripts = [&] {
        ASSERT_EQ(scriptsConfigSave(&ctx.scripts), 0);
        ASSERT_TRUE(pduFileLoaded(scriptsConfigLoad(&ctx.scripts)));
    };
    // Each change lambda acts as another writer: it loads the current file, changes one field and
    // saves.
    auto changeInputs = [&](auto change) {
        ASSERT_TRUE(pduFileLoaded(inputsConfigLoad(inputs.get())));
        change(*inputs);
        ASSERT_EQ(inputsConfigSave(inputs.get()), 0);
    };
    auto changeDevices = [&](auto change) {
        ASSERT_TRUE(pduFileLoaded(devicesConfigLoad(devices.get())));
        change(*devices);
        ASSERT_EQ(devicesConfigSave(devices.get()), 0);
    };
    auto changeScripts = [&](auto change) {
        ASSERT_TRUE(pduFileLoaded(scriptsConfigLoad(scripts.get())));
        change(*scripts);
        ASSERT_EQ(scriptsConfigSave(scripts.get()), 0);
    };
    // The script's change, made on the copy it got (the request's payload).
    auto mine = [&](auto* rec) { return reinterpret_cast<decltype(rec)>(req->payload.raw); };
    // Each case holds a base store, the get and save types, the other writer's change, the
    // script's edit, the checks and the expected ok value.
    struct Case {
        const char* name;
        std::function<void()> store;
        uint32_t get, save;
        std::function<void()> other, script, check;
        int ok;
    } cases[] = {
        {"inputs", storeInputs, SCRIPTS_REQ_INPUTS_GET, SCRIPTS_REQ_INPUTS_SAVE,
         [&] { changeInputs([](InputsSettingsRecord& c) { std::strcpy(c.dins[0].name, "web"); }); },
         [&] { std::strcpy(mine(inputs.get())->dins[1].name, "script"); },
         [&] {
             ASSERT_TRUE(pduFileLoaded(inputsConfigLoad(inputs.get())));
             EXPECT_STREQ(inputs->dins[0].name, "web");
             EXPECT_STREQ(inputs->dins[1].name, "script");
         },
         1},
        {"devices", storeDevices, SCRIPTS_REQ_DEVICES_GET, SCRIPTS_REQ_DEVICES_SAVE,
         [&] { changeDevices([](DevicesSettings& c) { std::strcpy(c.devices[0].name, "web"); }); },
         [&] { std::strcpy(mine(devices.get())->devices[1].name, "script"); },
         [&] {
             ASSERT_TRUE(pduFileLoaded(devicesConfigLoad(devices.get())));
             EXPECT_STREQ(devices->devices[0].name, "web");
             EXPECT_STREQ(devices->devices[1].name, "script");
         },
         1},
        {"devices, list grown meanwhile", storeDevices, SCRIPTS_REQ_DEVICES_GET, SCRIPTS_REQ_DEVICES_SAVE,
         [&] {
             changeDevices([](DevicesSettings& c) {
                 c.devices[2] = c.devices[1];
                 c.devices[2].uri = 14;
                 std::strcpy(c.devices[2].name, "web");
                 c.number = 3;
             });
         },
         [&] { std::strcpy(mine(devices.get())->devices[1].name, "script"); },
         [&] {
             ASSERT_TRUE(pduFileLoaded(devicesConfigLoad(devices.get())));
             EXPECT_EQ(devices->number, 3);
             EXPECT_STREQ(devices->devices[1].name, "hub2");
             EXPECT_STREQ(devices->devices[2].name, "web");
         },
         0},
        {"scripts", storeScripts, SCRIPTS_REQ_SCRIPTS_GET, SCRIPTS_REQ_SCRIPTS_SAVE,
         [&] { changeScripts([](ScriptsConfig& c) { std::strcpy(c.scripts[0].comment, "web"); }); },
         [&] { mine(scripts.get())->scripts[1].enabled = true; },
         [&] {
             ASSERT_TRUE(pduFileLoaded(scriptsConfigLoad(scripts.get())));
             EXPECT_STREQ(scripts->scripts[0].comment, "web");
             EXPECT_TRUE(scripts->scripts[1].enabled);
         },
         1},
        {"script enabled", storeScripts, SCRIPTS_REQ_SCRIPTS_GET, SCRIPTS_REQ_SCRIPT_ENABLE,
         [&] { changeScripts([](ScriptsConfig& c) { std::strcpy(c.scripts[0].comment, "web2"); }); },
         [&] {
             std::memset(req->payload.raw, 0, sizeof req->payload.raw);
             std::strcpy(req->payload.target.name, "other.py");
             req->payload.target.enabled = 0;
         },
         [&] {
             ASSERT_TRUE(pduFileLoaded(scriptsConfigLoad(scripts.get())));
             EXPECT_STREQ(scripts->scripts[0].comment, "web2");
             EXPECT_FALSE(scripts->scripts[1].enabled);
         },
         1},
    };
    // Each case runs in this order: base file, get, copy of the whole answer data into the
    // payload, other writer's save, script's edit, save, checks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.store();
        ASSERT_EQ(run(c.get).ok, 1);
        std::memcpy(req->payload.raw, ans->data, sizeof ans->data);
        c.other();
        c.script();
        EXPECT_EQ(run(c.save).ok, c.ok);
        c.check();
    }
}

TEST_F(Requests, DevicesSaveAndDoorHubPower)
{
    // One door hub device with the default template config is saved as a whole record and read
    // back.
    auto devices = std::make_unique<DevicesSettings>();
    std::memset(devices.get(), 0, sizeof *devices);
    devices->number = 1;
    devices->devices[0].type = DEVICE_TYPE_DOORHUB;
    devices->devices[0].uri = 12;
    devices->devices[0].bus = 2;
    std::strcpy(devices->devices[0].name, "hub");
    deviceSetDefaultTemplateConfig(&devices->devices[0]);
    std::memcpy(req->payload.raw, devices.get(), sizeof *devices);
    EXPECT_EQ(run(SCRIPTS_REQ_DEVICES_SAVE).ok, 1);
    auto saved = std::make_unique<DevicesSettings>();
    ASSERT_EQ(devicesConfigLoad(saved.get()), 0);
    EXPECT_EQ(saved->number, 1);
    EXPECT_STREQ(saved->devices[0].name, "hub");

    // Hub 0 and status 3 reach the hook unchanged; a negative hook result becomes ok 0.
    req->payload.doorhub.doorhub = 0;
    req->payload.doorhub.status = 3;
    EXPECT_EQ(run(SCRIPTS_REQ_DOORHUB_POWER).ok, 1);
    EXPECT_EQ(doorhub, std::make_pair(0, 3u));
    hooks.doorhubPower = [](uint8_t, uint32_t) { return -125; };  // extdevd not there
    EXPECT_EQ(run(SCRIPTS_REQ_DOORHUB_POWER).ok, 0);
}

TEST_F(Requests, DigitalOutputs)
{
    // Index 2 is past the two inputs, so the request is refused and "Invalid DIN index 2" is
    // logged. Index 1 is refused because DIN1 is enabled, and the gpio hook stays unused. Index 0
    // reaches the hook with level 1.
    req->payload.dout = {2, 1};
    EXPECT_EQ(run(SCRIPTS_REQ_DOUT).ok, 0);
    req->payload.dout = {1, 1};  // DIN1 is enabled
    EXPECT_EQ(run(SCRIPTS_REQ_DOUT).ok, 0);
    EXPECT_EQ(gpio.first, -1);
    req->payload.dout = {0, 1};
    EXPECT_EQ(run(SCRIPTS_REQ_DOUT).ok, 1);
    EXPECT_EQ(gpio, std::make_pair(195, 1));
    const std::string log = newLog();
    EXPECT_NE(log.find("Script me.py: Invalid DIN index 2"), std::string::npos) << log;
    EXPECT_NE(log.find("Script me.py: Cannot control DOUT1 - DIN1 is enabled"), std::string::npos);
    EXPECT_NE(log.find("Script me.py: DOUT0 enabled"), std::string::npos);
}

TEST_F(Requests, NameResolution)
{
    std::strcpy(req->payload.resolve.host, "localhost");
    req->payload.resolve.ipv6 = 0;
    const auto& a = run(SCRIPTS_REQ_RESOLVE);
    EXPECT_EQ(a.kind, SCRIPTS_DATA_ADDRESS);
    EXPECT_EQ(a.ok, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(a.data), "127.0.0.1");
    std::strcpy(req->payload.resolve.host, "no-such-host.invalid");
    const auto& b = run(SCRIPTS_REQ_RESOLVE);
    EXPECT_EQ(b.kind, 1u);
    EXPECT_EQ(b.ok, 0);
}

TEST_F(Requests, FilesOnStorage)
{
    // A device is what is mounted on its slot folder.
    std::filesystem::create_directories("/run/media/storage0");
    // A 1 MiB tmpfs serves as storage slot 0. me.py's data folder is made because the copy cases
    // read from it.
    ASSERT_EQ(mount("tmpfs", "/run/media/storage0", "tmpfs", 0, "size=1m"), 0);
    std::filesystem::create_directories("/home/scriptuser/data/me.py");
    // Sets storage 0, a zeroed name field, the size and a data buffer filled with fill, and
    // returns the answer's ok flag.
    auto file = [&](uint32_t type, const char* name, uint32_t size, char fill = 'x') {
        req->payload.file.storage = 0;
        std::memset(req->payload.file.name, 0, sizeof req->payload.file.name);
        std::strcpy(req->payload.file.name, name);
        req->payload.file.size = size;
        std::memset(req->payload.file.data, fill, sizeof req->payload.file.data);
        return run(type).ok;
    };
    // 16384 bytes are written in full; 16385 is refused before any file is made, and the log names
    // the 16384-byte buffer.
    EXPECT_EQ(file(SCRIPTS_REQ_FILE_WRITE, "log.txt", 16384), 1);
    EXPECT_EQ(std::filesystem::file_size("/run/media/storage0/log.txt"), 16384u);
    EXPECT_EQ(file(SCRIPTS_REQ_FILE_WRITE, "big.txt", 16385), 0);
    EXPECT_FALSE(std::filesystem::exists("/run/media/storage0/big.txt"));
    // A read succeeds when the size asked for covers the file; asking for 100 bytes of the
    // 16384-byte file fails.
    EXPECT_EQ(file(SCRIPTS_REQ_FILE_READ, "log.txt", 16384, 0), 1);
    EXPECT_EQ(ans->data[16383], 'x');
    EXPECT_EQ(file(SCRIPTS_REQ_FILE_READ, "log.txt", 100), 0);  // longer than asked for
    for (uint32_t type :
         {SCRIPTS_REQ_FILE_WRITE, SCRIPTS_REQ_FILE_READ, SCRIPTS_REQ_FILE_REMOVE, SCRIPTS_REQ_FILE_COPY}) {
        // Every file request type refuses a name with "..", a slash, a leading dot, or an empty
        // name.
        for (const char* bad : {"../etc/passwd", "a/b", ".profile", ""}) {
            EXPECT_EQ(file(type, bad, 10), 0) << type << " " << bad;
        }
    }
    // A remove succeeds once and then fails, because the file is gone.
    EXPECT_EQ(file(SCRIPTS_REQ_FILE_REMOVE, "log.txt", 0), 1);
    EXPECT_FALSE(std::filesystem::exists("/run/media/storage0/log.txt"));
    EXPECT_EQ(file(SCRIPTS_REQ_FILE_REMOVE, "log.txt", 0), 0);
    // A copy takes a plain file of the script's data folder, never a link.
    std::ofstream("/home/scriptuser/data/me.py/out.csv") << "1,2\n";
    // A link from the data folder to a file outside it is refused as a copy source, and nothing is
    // made on storage.
    std::filesystem::create_symlink("/etc/hostname", "/home/scriptuser/data/me.py/link.csv");
    EXPECT_EQ(file(SCRIPTS_REQ_FILE_COPY, "out.csv", 0), 1);
    EXPECT_EQ(readFile("/run/media/storage0/out.csv"), "1,2\n");
    EXPECT_EQ(file(SCRIPTS_REQ_FILE_COPY, "link.csv", 0), 0);
    EXPECT_FALSE(std::filesystem::exists("/run/media/storage0/link.csv"));
    // Nor a second name of a root-only file (the account can make one where
    // the kernel does not protect hard links), nor a FIFO.
    std::ofstream("/home/scriptuser/secret") << "root only\n";  // on the same file system
    chmod("/home/scriptuser/secret", 0600);
    // The hard link sits in me.py's data folder but shares its inode with a 0600 file elsewhere in
    // the home.
    std::filesystem::create_hard_link("/home/scriptuser/secret", "/home/scriptuser/data/me.py/hard.csv");
    EXPECT_EQ(file(SCRIPTS_REQ_FILE_COPY, "hard.csv", 0), 0);
    EXPECT_FALSE(std::filesystem::exists("/run/media/storage0/hard.csv"));
    // A FIFO in the data folder is refused as a copy source as well.
    ASSERT_EQ(mkfifo("/home/scriptuser/data/me.py/fifo.csv", 0666), 0);
    EXPECT_EQ(file(SCRIPTS_REQ_FILE_COPY, "fifo.csv", 0), 0);
    // The list holds the one mounted slot, returned in data as a StorageList.
    const auto& list = run(SCRIPTS_REQ_STORAGE_LIST);
    EXPECT_EQ(list.kind, SCRIPTS_DATA_STORAGE);
    StorageList got;
    std::memcpy(&got, list.data, sizeof got);
    EXPECT_EQ(got.count, 1u);
    EXPECT_STREQ(got.devices[0].path, "/run/media/storage0");
    const std::string log = newLog();
    EXPECT_NE(log.find("Script me.py attempted to write file big.txt with size 16385 exceeding buffer size 16384"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Script me.py attempted to read file with unsafe name: ../etc/passwd"), std::string::npos);
    EXPECT_NE(log.find("Script me.py attempted to remove file with unsafe name: a/b"), std::string::npos);
    EXPECT_NE(log.find("Script me.py failed to copy file link.csv to storage 0: "), std::string::npos);
    // With the mount detached and /run/media removed, a write to storage 0 fails.
    ASSERT_EQ(umount2("/run/media/storage0", MNT_DETACH), 0);
    std::filesystem::remove_all("/run/media");
    EXPECT_EQ(file(SCRIPTS_REQ_FILE_WRITE, "x.txt", 1), 0);
}

// The account's folders sit in its home: it may put a link to any folder or
// file of root's at their names, or turn a folder into a link while root
// walks it. Root then gives, changes and removes nothing but the account's.
TEST(Folders, LinksTheAccountPutsInItsHomeLeadRootNowhere)
{
    namespace fs = std::filesystem;
    // Works in the real script home. The victim folder holds a file under gone.py and a 0600 file,
    // and owner plus mode are recorded with lstat so links are not followed.
    const fs::path home = PDU_SCRIPT_HOME_DIR;
    fs::remove_all(home / "data");
    fs::remove_all(home / "scripts");
    const fs::path victim = home / "victim";  // stands for /etc
    fs::remove_all(victim);
    fs::create_directories(victim / "gone.py");
    std::ofstream(victim / "gone.py" / "passwd") << "root's\n";
    std::ofstream(victim / "shadow") << "root's\n";
    chmod((victim / "shadow").c_str(), 0600);
    const auto owner = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return std::make_pair(st.st_uid, st.st_mode & 07777);
    };
    const auto folderBefore = owner(victim), fileBefore = owner(victim / "shadow");
    uid_t uid;
    gid_t gid;
    ASSERT_TRUE(scriptUserIds(&uid, &gid));

    // scripts and data become links to the victim folder. Removing "gone.py" must not follow the
    // link, and preparing the folders must replace both links with real folders of the account
    // with mode 0700, leaving the victim's owner and mode as they were.
    fs::create_directory_symlink(victim, home / "scripts");
    fs::create_directory_symlink(victim, home / "data");
    scriptDataFolderRemove("gone.py");  // through the link: would remove the victim's folder
    EXPECT_TRUE(fs::exists(victim / "gone.py" / "passwd"));
    scriptFoldersPrepare();
    EXPECT_EQ(owner(victim), folderBefore);
    for (const char* name : {"scripts", "data"}) {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(home / name))) << name;
        EXPECT_EQ(owner(home / name), std::make_pair(uid, static_cast<mode_t>(0700))) << name;
    }
    // A data folder that is a link to a root file is replaced by a real folder, and the file's
    // owner and mode stay.
    fs::create_symlink(victim / "shadow", home / "data" / "me.py");
    scriptDataFolderMake("me.py");
    EXPECT_EQ(owner(victim / "shadow"), fileBefore);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(home / "data" / "me.py")));
    EXPECT_EQ(owner(home / "data" / "me.py"), std::make_pair(uid, static_cast<mode_t>(0700)));
    // Removing a data folder that holds a link to another folder removes the link itself, not the
    // content behind it.
    fs::create_directory_symlink(victim, home / "data" / "me.py" / "inner");
    scriptDataFolderRemove("me.py");
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / "data" / "me.py")));
    EXPECT_TRUE(fs::exists(victim / "gone.py" / "passwd"));
    EXPECT_EQ(readFile(victim / "shadow"), "root's\n");
    fs::remove_all(victim);
}

// A datagram socket of our own at path.
int boundSocket(const std::string& path)
{
    // Unlinks first so that a socket file left by an earlier run does not make bind fail.
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// Fails the test unless the whole datagram goes out at once.
void sendTo(int fd, const std::string& path, const void* data, size_t size)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), (ssize_t)size);
}

TEST_F(Requests, SocketTakesOnlyWholeRequestsAndAnswersTheSendersInbox)
{
    // A /tmp path of its own, so the test does not touch the service's socket; the opened socket
    // file must have mode 0666.
    const std::string service = "/tmp/test-scriptsd.sock";
    const int server = requestSocketOpen(service.c_str());
    ASSERT_GE(server, 0);
    struct stat st {};
    ASSERT_EQ(stat(service.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    const int client = boundSocket("/tmp/test-inbox.sock");
    // A datagram one byte short and one one byte long are each consumed and answered 0; the third
    // receive waits out its 100 ms with nothing queued.
    std::vector<uint8_t> wrong(kScriptsRequestSize - 1), longer(kScriptsRequestSize + 1);
    sendTo(client, service, wrong.data(), wrong.size());
    sendTo(client, service, longer.data(), longer.size());
    auto got = std::make_unique<ScriptsServiceRequest>();
    uid_t sender = 99;
    EXPECT_EQ(requestReceive(server, 100, got.get(), &sender), 0);
    EXPECT_EQ(requestReceive(server, 100, got.get(), &sender), 0);
    EXPECT_EQ(requestReceive(server, 100, got.get(), &sender), 0);  // nothing left
    // The request names the client socket as its inbox; type 999 is unknown, so the answer is the
    // generic failed one.
    std::strcpy(req->inboxPath, "/tmp/test-inbox.sock");
    req->type = 999;
    sendTo(client, service, req.get(), sizeof *req);
    ASSERT_EQ(requestReceive(server, 1000, got.get(), &sender), 1);
    EXPECT_EQ(sender, getuid());
    requestHandle(ctx, hooks, *got, ans.get());
    ASSERT_EQ(requestAnswer(server, *got, sender, *ans), 0);
    // The buffer is 10 bytes larger than an answer, so the received length shows the datagram is
    // exactly kScriptsResponseSize.
    std::vector<uint8_t> answer(kScriptsResponseSize + 10);
    EXPECT_EQ(recv(client, answer.data(), answer.size(), MSG_DONTWAIT), (ssize_t)kScriptsResponseSize);
    EXPECT_EQ(answer[0], 1);
    EXPECT_EQ(answer[4], 0);
    // No inbox, or an inbox that is no socket: no answer.
    std::strcpy(got->inboxPath, "");
    EXPECT_NE(requestAnswer(server, *got, sender, *ans), 0);
    std::ofstream("/tmp/plain-file") << "x";
    std::strcpy(got->inboxPath, "/tmp/plain-file");
    EXPECT_NE(requestAnswer(server, *got, 4100, *ans), 0);
    const std::string log = newLog();
    EXPECT_NE(log.find("sendResponse: empty inbox path, skipping response"), std::string::npos) << log;
    close(client);
    close(server);
}

// Another account's requests are refused with one log line per interval,
// however many it sends.
TEST_F(Requests, AnotherAccountIsRefusedWithOneLinePerInterval)
{
    const std::string service = "/tmp/test-scriptsd.sock";
    const int server = requestSocketOpen(service.c_str());
    ASSERT_GE(server, 0);
    constexpr uid_t kOther = 4242;  // neither root nor scriptuser
    constexpr int kSent = 50;       // more than the socket holds: the sender waits for room
    // The child drops to uid and gid 4242 and sends full-size requests. It exits 2 when the ids
    // cannot be changed and 3 when a send fails.
    const pid_t child = fork();
    if (child == 0) {
        if (setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0) _exit(2);
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        std::vector<uint8_t> request(kScriptsRequestSize);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, service.c_str());
        for (int i = 0; i < kSent; ++i)
            if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) _exit(3);
        _exit(0);
    }
    auto got = std::make_unique<ScriptsServiceRequest>();
    uid_t sender = 99;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) EXPECT_EQ(requestReceive(server, 100, got.get(), &sender), 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "the sandbox maps no other account";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A zero timeout drains whatever is left after the child has exited.
    for (int i = 0; i < kSent; ++i) EXPECT_EQ(requestReceive(server, 0, got.get(), &sender), 0);  // what is left
    const std::string log = newLog();
    size_t lines = 0;
    // Counts the refusal lines for uid 4242; all 50 requests together must leave one.
    for (size_t p = log.find("Request from uid 4242 refused"); p != std::string::npos;
         p = log.find("Request from uid 4242 refused", p + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    close(server);
}

// The scripts account may send without pause: requests refused, failing or
// without an inbox to answer leave a bounded number of lines, the first few
// of each kind and then a count, not one line each.
TEST_F(Requests, RefusedAndUnanswerableRequestsAreLoggedAtABoundedRate)
{
    // 1000 refused DOUT requests, 1000 answers to an empty inbox and 1000 reads with a bad name.
    // Each line must appear at least once and at most kRefusedLogBurst plus one times, which
    // leaves room for a final count line.
    constexpr int kSent = 1000;
    std::strcpy(req->inboxPath, "");
    req->payload.dout = {2, 1};
    for (int i = 0; i < kSent; ++i) {
        EXPECT_EQ(run(SCRIPTS_REQ_DOUT).ok, 0);
        // Fails on the empty inbox path before the descriptor is used, so fd 0 is never written
        // to.
        EXPECT_NE(requestAnswer(0, *req, 4100, *ans), 0);
    }
    std::strcpy(req->payload.file.name, "../etc/shadow");
    for (int i = 0; i < kSent; ++i) EXPECT_EQ(run(SCRIPTS_REQ_FILE_READ).ok, 0);
    const std::string log = newLog();
    for (const char* line : {"sendResponse: empty inbox path, skipping response", "Script me.py: Invalid DIN index 2",
                             "Script me.py attempted to read file with unsafe name: ../etc/shadow"}) {
        size_t lines = 0;
        for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++lines;
        EXPECT_GE(lines, 1u) << line;
        EXPECT_LE(lines, timing::kRefusedLogBurst + 1) << line;
    }
}

}  // namespace
