// The display service in-process: text placement, the start-up and its
// retries, the pages' objects, keys and their timing, the address edit and
// its save, the screensaver, the circuit-breaker alert and the game.
#include <fcntl.h>
#include <math.h>
#include <sys/shm.h>
#include <unistd.h>

#include "pdu/devices.h"
#include "pdu/identity.h"
#include "pdu/netstate.h"
#include "pdusim/testkit.h"
#include "rig.h"

using namespace displayd;
using rig::Panel;

namespace {

class DisplaydPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(std::system("rm -rf /home/system/settings /home/system/state /tmp/misc"), 0);
        rig::writeSettings();
        rig::writeEmptyReports(rig::unitReport(1, 2, 12));
    }
};

void toMenuItem(Panel& p, int item)
{
    for (int i = 0; i < item; ++i) p.press(kKeyUp);
}

}  // namespace

// --- text placement ---

TEST(DisplaydText, AlignmentPrefixesSplitsAndOctetSteps)
{
    struct Align {
        const char* text;
        bool centred;
        int x;
    } aligns[] = {{"MENU", true, 19},     {"DHCP", false, 39},     {"Loading.  ", true, 8},
                  {"WWWWWWWWW", true, 0}, {"WWWWWWWWW", false, 0}, {"", true, 32}};
    for (const Align& a : aligns) EXPECT_EQ(textAlignX(a.text, a.centred), a.x) << a.text;

    struct Mask {
        const char* mask;
        int prefix;
    } masks[] = {{"255.255.255.0", 24}, {"255.0.255.0", 8}, {"0.0.0.0", 0}, {"junk", 0}, {"255.255.255.255", 32}};
    for (const Mask& m : masks) EXPECT_EQ(maskPrefixLength(m.mask), m.prefix) << m.mask;

    regex_t halves, octets, mac;
    ASSERT_EQ(regcomp(&halves, kHalvesExpression, REG_EXTENDED), 0);
    ASSERT_EQ(regcomp(&octets, kOctetsExpression, REG_EXTENDED), 0);
    ASSERT_EQ(regcomp(&mac, kMacHalvesExpression, REG_EXTENDED), 0);
    struct Split {
        const regex_t* re;
        const char* text;
        const char* first;
        const char* second;
    } splits[] = {{&halves, "192.168.0.10", "192.168", "0.10"},
                  {&halves, "", "", ""},
                  {&halves, "no address", "", ""},
                  {&mac, "02:02:4f:67:2f:a1", "02:02:4f", "67:2f:a1"},
                  {&mac, "02-02-4F-67-2F-A1", "02-02-4F", "67-2F-A1"},
                  {&mac, "02:02:4f:67:2f", "", ""},
                  {&octets, "10.20.30.40", "10", "20"}};
    for (const Split& s : splits) {
        char groups[4][kSplitText];
        textSplit(*s.re, s.text, groups, s.re == &octets ? 4 : 2);
        EXPECT_STREQ(groups[0], s.first) << s.text;
        EXPECT_STREQ(groups[1], s.second) << s.text;
    }
    regfree(&halves);
    regfree(&octets);
    regfree(&mac);

    rig::FakePlatform platform;
    displayd::Displayd d(platform, "");
    struct Step {
        const char* before;
        uint32_t octet;
        int step;
        const char* after;
    } steps[] = {{"192.168.0.255", 3, 1, "192.168.0.0"},
                 {"192.168.0.0", 3, -3, "192.168.0.253"},
                 {"", 1, 5, "0.5.0.0"},
                 {"10.1.2.3", 0, 0, "10.1.2.3"},
                 {"300.1.1.1", 1, 1, "44.2.1.1"}};
    for (const Step& s : steps) {
        std::snprintf(d.lan.iface[0].ip, sizeof d.lan.iface[0].ip, "%s", s.before);
        d.page.octetIdx = s.octet;
        d.addressOctetStep(0, s.step);
        EXPECT_STREQ(d.lan.iface[0].ip, s.after) << s.before;
    }
    d.addressOctetStep(3, 1);  // no such field: nothing
}

TEST(DisplaydText, LoadPercentages)
{
    struct Case {
        float current;
        int rating;
        int percent;
    } cases[] = {{20, 16, 100}, {20, 32, 62}, {50, 16, 100}, {-3, 16, 0}, {0, 0, 0}, {1e30f, 16, 100}, {7.9f, 16, 49}};
    for (const Case& c : cases) EXPECT_EQ(loadPercent(c.current, c.rating), c.percent) << c.current;
    EXPECT_EQ(loadPercent(nanf(""), 16), 0);
}

// Records of the host's layout, whole or split across reads.
TEST(DisplaydText, InputEventRecordsArePutTogether)
{
    InputEventReader reader;
    std::vector<input_event> seen;
    input_event ev[3]{};
    for (int i = 0; i < 3; ++i) {
        ev[i].type = EV_KEY;
        ev[i].code = uint16_t(100 + i);
        ev[i].value = i;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(ev);
    const size_t cut = sizeof(input_event) + 5;
    std::memcpy(reader.space(), bytes, cut);
    reader.took(cut, [&](const input_event& e) { seen.push_back(e); });
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(reader.held(), 5u);
    std::memcpy(reader.space(), bytes + cut, sizeof ev - cut);
    reader.took(sizeof ev - cut, [&](const input_event& e) { seen.push_back(e); });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].code, 102);
    EXPECT_EQ(reader.held(), 0u);
    EXPECT_EQ(reader.room(), sizeof(input_event) * timing::kMaxKeyRecords);
}

// --- start-up ---

TEST_F(DisplaydPanel, StartsOnTheMenuWithTheObjectsInPlace)
{
    Panel p;
    ASSERT_TRUE(p.start());
    EXPECT_EQ(p.d.page.kind, KIND_MENU);
    const panel::ObjectInfo* menu = p.label("MENU");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->x, 19);
    EXPECT_EQ(menu->y, 3);
    for (int cursor = 0; cursor < 5; ++cursor) {
        ASSERT_EQ(p.frames().size(), 1u);
        EXPECT_EQ(p.frames()[0].y, 23 + 22 * cursor);
        EXPECT_EQ(p.frames()[0].w, 64);
        EXPECT_EQ(p.frames()[0].h, 14);
        p.press(kKeyUp);
    }
    EXPECT_EQ(p.frames()[0].y, 23);  // wrapped
    p.press(kKeyDown);
    EXPECT_EQ(p.frames()[0].y, 23 + 22 * 4);
    EXPECT_EQ(p.platform.lastBacklight(), 200);
    EXPECT_EQ(p.d.page.phaseNum, 1u);
    EXPECT_EQ(p.d.page.bankNum, 2u);
    EXPECT_EQ(p.d.page.loadNum, 12);
}

TEST_F(DisplaydPanel, MissingFilesGiveDefaultsAndMalformedDisplaySettingsGiveThemAfterTheRetries)
{
    // No display settings at all: the defaults.
    ASSERT_EQ(unlink(PDU_DISPLAY_SETTINGS_PATH), 0);
    {
        Panel p;
        ASSERT_TRUE(p.start());
        EXPECT_EQ(p.d.displaySettings.brightness, 200);
        EXPECT_EQ(p.platform.slept, 0u);
    }
    // A malformed file: six loads 5 s apart, a heartbeat every 250 ms, then
    // the failure and the defaults: a file never keeps the panel down. The
    // file stays.
    for (const std::string bad : {"{\"enabled\":1,\"rotated\":", "{\"enabled\":\"yes\"}"}) {
        rig::writeFile(PDU_DISPLAY_SETTINGS_PATH, bad);
        Panel p;
        const size_t before = rig::syslogText().size();
        ASSERT_EQ(p.d.reportsAttach(), 0);
        p.d.displaySettings.brightness = 99;
        EXPECT_TRUE(p.d.startUp()) << bad;
        EXPECT_EQ(p.d.displaySettings.brightness, 200) << bad;
        EXPECT_EQ(p.platform.slept, 5u * 5000u);
        EXPECT_EQ(p.platform.heartbeats, 5 * 20);
        EXPECT_EQ(rig::readFile(PDU_DISPLAY_SETTINGS_PATH), bad);
        pdusim::testkit::settle(std::chrono::milliseconds(200));
        EXPECT_NE(rig::syslogText().substr(before).find("Loading Display Config Failed!"), std::string::npos);
    }

    // Loaded at the sixth try: the service starts.
    Panel late;
    ASSERT_EQ(late.d.reportsAttach(), 0);
    int sleeps = 0;
    late.platform.onSleep = [&] {
        if (++sleeps == 5 * 20 - 1) rig::writeSettings();
    };
    EXPECT_TRUE(late.d.startUp());
}

TEST_F(DisplaydPanel, NoRelaysReportIs255)
{
    ReportShmem h;
    ASSERT_EQ(reportShmemInit(REPORT_TYPE_RELAYS, &h), 0);
    ASSERT_EQ(shmctl(h.shmId, IPC_RMID, nullptr), 0);
    reportShmemDeinit(&h);
    Panel p;
    EXPECT_EQ(p.d.reportsAttach(), 255);
}

TEST_F(DisplaydPanel, LoadingScreenWaitsForPhasesAndMatchingCountsAndEndsOnAStop)
{
    rig::writeEmptyReports(rig::unitReport(0, 0, 0));
    Panel p;
    ASSERT_EQ(p.d.reportsAttach(), 0);
    ASSERT_TRUE(p.d.startUp());
    int steps = 0;
    p.platform.onSleep = [&] {
        if (++steps == 4) rig::writeReport(REPORT_TYPE_RELAYS, rig::unitReport(1, 1, 0));
    };
    p.d.loadingScreenRun();
    EXPECT_EQ(steps, 4);  // the report is copied again after each step
    EXPECT_EQ(p.d.page.kind, KIND_MENU);

    // An enabled digital input that the report lacks holds the loading screen;
    // without phases it would wait for ever: a stop ends it.
    rig::writeFile(PDU_INPUTS_CONFIG_PATH, "{\"ob\":[],\"din\":[\"Door;1;0;0;0;1;1;0\"],\"ain\":[]}");
    steps = 0;
    p.platform.onSleep = [&] {
        if (++steps == 4) p.platform.run = false;  // the settings' settling wait, then three steps
    };
    EXPECT_FALSE(p.passes(1)) << "changed inputs reload the menu";
    EXPECT_EQ(steps, 4);
    EXPECT_TRUE(p.shows("Loading..."));
}

// --- pages ---

TEST_F(DisplaydPanel, PowerLayoutsAndTheirDetails)
{
    struct Place {
        const char* text;
        char align;  // L left, C centred, R right-aligned
        int y;
    };
    struct Case {
        int phases, banks;
        std::vector<Place> labels;
    } cases[] = {
        {1, 1, {{"L1", 'C', 14}, {"2.0A", 'C', 36}, {"229V", 'C', 47}, {"1.35kWh", 'C', 69}}},
        {1, 2, {{"L1.1", 'L', 3}, {"2.0A", 'R', 3}, {"L1.2", 'L', 69}, {"3.0A", 'R', 69}, {"2.35kWh", 'C', 102}}},
        {3, 3, {{"L2", 'L', 47}, {"5.0A", 'R', 47}, {"231V", 'L', 58}, {"1.00kW", 'R', 58}}},
        {3, 6, {{"L2.2", 'L', 69}, {"L3.2", 'L', 112}, {"7.0A", 'R', 112}}},
        {0, 0, {{"NO PHASES", 'C', 58}}},
    };
    for (const Case& c : cases) {
        rig::writeEmptyReports(rig::unitReport(c.phases, c.banks, 0));
        Panel p;
        if (c.phases == 0) {
            // Without phases the loading screen never ends: the page is drawn directly.
            ASSERT_EQ(p.d.reportsAttach(), 0);
            ASSERT_TRUE(p.d.startUp());
            p.d.pageStateInit();
        } else {
            ASSERT_TRUE(p.start());
        }
        p.d.page.kind = KIND_OVERVIEW;
        p.d.page.item = ITEM_POWER;
        p.d.page.redraw = p.d.page.update = true;
        p.d.updatePage();
        for (const Place& at : c.labels) {
            const panel::ObjectInfo* o = p.label(at.text);
            ASSERT_NE(o, nullptr) << c.phases << "x" << c.banks << " " << at.text;
            const int x = at.align == 'L' ? 0 : textAlignX(at.text, at.align == 'C');
            EXPECT_EQ(o->x, x) << at.text;
            EXPECT_EQ(o->y, at.y) << at.text;
        }
    }
    // The detail of L2 on six banks shows banks 2 and 3.
    rig::writeEmptyReports(rig::unitReport(3, 6, 0));
    Panel p;
    ASSERT_TRUE(p.start());
    p.press(kKeyEnter);
    p.press(kKeyEnter);
    ASSERT_EQ(p.d.page.kind, KIND_DETAIL);
    p.press(kKeyUp);
    EXPECT_EQ(p.d.page.phaseIdx, 1u);
    EXPECT_TRUE(p.shows("L2.1"));
    EXPECT_TRUE(p.shows("L2.2"));
    EXPECT_TRUE(p.shows("4.0A"));  // bank 2
    EXPECT_TRUE(p.shows("5.0A"));  // bank 3
    // Load bars: bank 3 draws 5 A of the 32 A a six-bank unit's bank is rated.
    int bars = 0;
    for (const auto& o : p.d.display.objects())
        if (o.kind == panel::ObjKind::Bar && o.h == 6 && o.y == 113) {
            EXPECT_EQ(o.value, 15);
            ++bars;
        }
    EXPECT_EQ(bars, 1);
    p.press(kKeyEnter, 900);  // back to the overview
    EXPECT_EQ(p.d.page.kind, KIND_OVERVIEW);
}

TEST_F(DisplaydPanel, SocketListPagesAndDetails)
{
    struct Case {
        int loads;
        int pages;
        int lastRows;
    } cases[] = {{18, 2, 9}, {10, 2, 1}, {9, 1, 9}, {255, 5, 6}};
    for (const Case& c : cases) {
        rig::writeEmptyReports(rig::unitReport(1, 2, c.loads));
        Panel p;
        ASSERT_TRUE(p.start());
        p.press(kKeyUp);
        p.press(kKeyEnter);
        ASSERT_EQ(p.d.page.item, ITEM_SOCKETS);
        for (int page = 1; page < c.pages; ++page) p.press(kKeyUp);
        EXPECT_EQ(p.d.page.cursor, c.pages - 1) << c.loads;
        int shown = 0;
        for (int row = 0; row < kSocketRows; ++row) shown += !p.d.display.objects()[size_t(row) + 2].hidden;
        EXPECT_EQ(shown, c.lastRows) << c.loads;
        p.press(kKeyUp);
        EXPECT_EQ(p.d.page.cursor, c.pages == 1 ? 0 : 0) << "wraps";
    }
    rig::writeEmptyReports(rig::unitReport(1, 2, 12));
    Panel p;
    ASSERT_TRUE(p.start());
    p.press(kKeyUp);
    p.press(kKeyEnter);
    EXPECT_TRUE(p.shows("Sock.  1"));
    EXPECT_TRUE(p.shows("SOCKETS"));
    p.press(kKeyEnter);
    EXPECT_TRUE(p.shows("Socket 1"));
    EXPECT_TRUE(p.shows("ON"));
    EXPECT_TRUE(p.shows("229V"));
    p.press(kKeyUp);  // outlet 2 is off
    EXPECT_TRUE(p.shows("Socket 2"));
    EXPECT_TRUE(p.shows("IS OFF"));
    int values = 0;
    for (const auto& o : p.d.display.objects()) values += o.kind == panel::ObjKind::Label && !o.hidden;
    EXPECT_EQ(values, 2);  // only the title and "IS OFF"
    p.press(kKeyDown);
    p.press(kKeyDown);
    EXPECT_TRUE(p.shows("Socket 12"));

    // No outlets: "NO SOCKETS" and ENTER stays.
    rig::writeEmptyReports(rig::unitReport(1, 2, 0));
    Panel none;
    ASSERT_TRUE(none.start());
    none.press(kKeyUp);
    none.press(kKeyEnter);
    none.press(kKeyEnter);
    EXPECT_EQ(none.d.page.kind, KIND_OVERVIEW);
    EXPECT_TRUE(none.shows("NO"));
}

TEST_F(DisplaydPanel, ReadingsWhoseMeterIsLostShowNoFigure)
{
    RelaysReport r = rig::unitReport(1, 2, 12);
    RelaysReportPdu& u = r.pdu[0];
    // The second bank's meter is lost (relayd clears its figures), and with
    // it the phase; outlet 1's module is lost.
    u.banks[1] = RelaysReportBank{};
    u.banks[1].phaseIdx = 0;
    u.banks[1].idxInPhase = 1;
    u.banks[1].status = PDU_STATUS_WARNING;
    u.phases[0] = RelaysReportPhase{};
    std::snprintf(u.phases[0].name, sizeof u.phases[0].name, "L1");
    u.loads[0].isGone = 1;
    u.loads[0].current = u.loads[0].power = 0;
    rig::writeEmptyReports(r);
    Panel p;
    ASSERT_TRUE(p.start());
    p.d.page.kind = KIND_OVERVIEW;
    p.d.page.item = ITEM_POWER;
    p.d.page.redraw = p.d.page.update = true;
    p.d.updatePage();
    EXPECT_TRUE(p.shows("2.0A")) << "the first bank as measured";
    EXPECT_TRUE(p.shows("229V"));
    for (const char* lost : {"--A", "--V", "--kW", "--kWh"}) EXPECT_TRUE(p.shows(lost)) << lost;
    EXPECT_FALSE(p.shows("0.0A"));
    EXPECT_FALSE(p.shows("0V"));
    for (const auto& o : p.d.display.objects()) {
        if (o.kind == panel::ObjKind::Bar && o.h == 6 && o.y == 113) {
            EXPECT_EQ(o.value, 0) << "no load bar";
        }
    }

    // The lost outlet: neither its readings nor its bank's voltage.
    Panel s;
    ASSERT_TRUE(s.start());
    s.press(kKeyUp);
    s.press(kKeyEnter);
    s.press(kKeyEnter);
    EXPECT_TRUE(s.shows("Socket 1"));
    EXPECT_TRUE(s.shows("LOST"));
    EXPECT_FALSE(s.shows("ON"));
    int values = 0;
    for (const auto& o : s.d.display.objects()) values += o.kind == panel::ObjKind::Label && !o.hidden;
    EXPECT_EQ(values, 2) << "only the title and LOST";

    rig::writeSettings(0);
    Panel saver;
    ASSERT_TRUE(saver.start());
    saver.passes(1);
    ASSERT_EQ(saver.d.page.kind, KIND_SCREENSAVER);
    EXPECT_TRUE(saver.shows("L1 --V"));
    EXPECT_TRUE(saver.shows("--kW"));
}

TEST_F(DisplaydPanel, EthernetPagesAndTheAddressEdit)
{
    rig::writeFile(PDU_ETH0_MAC_PATH, "02:02:4f:67:2f:a1\n");
    Panel p;
    ASSERT_TRUE(p.start());
    toMenuItem(p, 2);
    p.press(kKeyEnter);
    EXPECT_TRUE(p.shows("LAN 1"));
    EXPECT_FALSE(p.shows("DHCP"));
    EXPECT_TRUE(p.shows("IP (/24)"));
    EXPECT_TRUE(p.shows("192.168"));
    EXPECT_TRUE(p.shows("0.10"));
    EXPECT_TRUE(p.shows("02:02:4f"));
    EXPECT_TRUE(p.shows("67:2f:a1"));
    // LAN 2 is on DHCP: shown as such, not editable; its MAC is unreadable: empty halves.
    p.press(kKeyUp);
    EXPECT_TRUE(p.shows("LAN 2"));
    EXPECT_TRUE(p.shows("DHCP"));
    EXPECT_EQ(p.label("DHCP")->x, 39);
    p.press(kKeyEnter);
    EXPECT_EQ(p.d.page.kind, KIND_OVERVIEW);
    p.press(kKeyUp);

    // The detail, the edit of the gateway's last octet: 1 -> 255 -> 0 (wraps).
    p.press(kKeyEnter);
    ASSERT_EQ(p.d.page.kind, KIND_DETAIL);
    EXPECT_EQ(p.frames()[0].y, 26);
    p.press(kKeyDown);  // field - 1: the gateway
    EXPECT_EQ(p.frames()[0].y, 100);
    p.press(kKeyEnter);
    ASSERT_EQ(p.d.page.kind, KIND_ADDRESS_EDIT);
    EXPECT_TRUE(p.shows("GATE"));
    EXPECT_TRUE(p.shows("config"));
    for (int i = 0; i < 3; ++i) p.press(kKeyEnter);
    EXPECT_EQ(p.frames()[0].x, 22);
    EXPECT_EQ(p.frames()[0].y, 101);
    p.press(kKeyUp);  // UP lowers: 1 -> 0
    p.press(kKeyUp);  // 0 -> 255
    EXPECT_STREQ(p.d.lan.iface[0].gw, "192.168.0.255");
    p.press(kKeyDown);  // 255 -> 0
    EXPECT_STREQ(p.d.lan.iface[0].gw, "192.168.0.0");
    p.press(kKeyDown);
    p.press(kKeyDown);
    p.press(kKeyDown);
    EXPECT_STREQ(p.d.lan.iface[0].gw, "192.168.0.3");

    // Held DOWN repeats every 300 ms from 1100 ms on with a growing step: 2, 3, 4.
    p.keyEvent(kKeyDown, 1);
    p.passes(50);  // 1.5 s
    p.keyEvent(kKeyDown, 0);
    p.passes(1);
    EXPECT_STREQ(p.d.lan.iface[0].gw, "192.168.0.8");

    // Long ENTER: the edited address asks to be saved; NO takes the stored one back.
    p.press(kKeyEnter, 900);
    ASSERT_EQ(p.d.page.kind, KIND_DETAIL);
    p.press(kKeyEnter, 900);
    ASSERT_EQ(p.d.page.kind, KIND_SAVE_CONFIRM);
    EXPECT_TRUE(p.shows("CONFIG?"));
    EXPECT_EQ(p.frames()[0].x, 7);
    p.press(kKeyUp);
    EXPECT_EQ(p.frames()[0].x, 42);
    p.press(kKeyEnter);
    EXPECT_EQ(p.d.page.kind, KIND_DETAIL);
    EXPECT_EQ(p.d.page.cursor, 2);
    EXPECT_STREQ(p.d.lan.iface[0].gw, "192.168.0.1");

    // Edited again and saved with YES: lan.json, the applied files, confirmed;
    // the saved file reloads the panel through the loading screen to the menu.
    p.press(kKeyEnter);
    for (int i = 0; i < 3; ++i) p.press(kKeyEnter);
    p.press(kKeyDown);
    p.press(kKeyEnter, 900);
    p.press(kKeyEnter, 900);
    ASSERT_EQ(p.d.page.kind, KIND_SAVE_CONFIRM);
    const size_t before = rig::syslogText().size();
    p.keyEvent(kKeyEnter, 1);
    p.platform.now += 100;
    p.keyEvent(kKeyEnter, 0);
    EXPECT_FALSE(p.passes(2)) << "the saved settings reload the display";
    EXPECT_EQ(p.d.page.kind, KIND_MENU);
    EXPECT_NE(rig::readFile(PDU_LAN_CONFIG_PATH).find("\"192.168.0.2\""), std::string::npos);
    EXPECT_NE(rig::readFile("/home/system/settings/interfaces").find("gateway 192.168.0.2"), std::string::npos);
    uint8_t flag = 9;
    ASSERT_EQ(networkSettingsFlagGet(&flag), 0);
    EXPECT_EQ(flag, 0) << "confirmed right after the apply";
    pdusim::testkit::settle(std::chrono::milliseconds(200));
    EXPECT_NE(rig::syslogText().substr(before).find("Network Settings changed, reloading display..."),
              std::string::npos);
}

// The panel's saves put only what it changed onto the file as stored now:
// what another front end saved since the panel loaded the file stays.
TEST_F(DisplaydPanel, PanelSavesKeepWhatOthersSavedMeanwhile)
{
    Panel p;
    ASSERT_TRUE(p.start());
    // An address edited on the panel while the web changes the name servers.
    std::snprintf(p.d.lan.iface[0].gw, sizeof p.d.lan.iface[0].gw, "%s", "192.168.0.7");
    LanConfig other;
    ASSERT_TRUE(pduFileLoaded(lanConfigLoad(&other)));
    std::snprintf(other.dns[1], sizeof other.dns[1], "%s", "9.9.9.9");
    ASSERT_EQ(lanConfigSave(&other), 0);
    p.d.page.kind = KIND_SAVE_CONFIRM;
    p.d.page.item = ITEM_ETHERNET;
    p.d.page.cursor = 0;
    p.d.saveSequence();
    const std::string lan = rig::readFile(PDU_LAN_CONFIG_PATH);
    EXPECT_NE(lan.find("\"192.168.0.7\""), std::string::npos) << lan;
    EXPECT_NE(lan.find("\"9.9.9.9\""), std::string::npos) << lan;

    // The rotation turned on the menu while the console changed the brightness.
    Panel q;
    ASSERT_TRUE(q.start());
    DisplaySettings display;
    ASSERT_TRUE(pduFileLoaded(displayConfigLoad(&display)));
    display.brightness = 77;
    ASSERT_EQ(displayConfigSave(&display), 0);
    q.d.page.kind = KIND_MENU;
    q.d.pageEnterLong();
    ASSERT_TRUE(pduFileLoaded(displayConfigLoad(&display)));
    EXPECT_EQ(display.brightness, 77);
    EXPECT_EQ(display.rotated, q.d.displaySettings.rotated);
}

TEST_F(DisplaydPanel, SaveSequenceStopsAtTheFirstFailure)
{
    Panel p;
    ASSERT_TRUE(p.start());
    // The settings folder cannot take the file: the save fails, nothing is applied or confirmed.
    ASSERT_EQ(std::system("rm -rf /home/system/settings/pdu && touch /home/system/settings/pdu"), 0);
    ASSERT_EQ(networkSettingsFlagSetModified(), 0);
    const size_t before = rig::syslogText().size();
    p.d.page.kind = KIND_SAVE_CONFIRM;
    p.d.page.item = ITEM_ETHERNET;
    p.d.page.cursor = 0;
    p.d.saveSequence();
    pdusim::testkit::settle(std::chrono::milliseconds(200));
    const std::string log = rig::syslogText().substr(before);
    EXPECT_NE(log.find("Error Saving LAN1 Config!"), std::string::npos) << log;
    EXPECT_EQ(log.find("Applying"), std::string::npos) << log;
    EXPECT_EQ(log.find("Confirming"), std::string::npos) << log;
    EXPECT_FALSE(rig::readFile("/home/system/settings/interfaces").size() > 0);
    uint8_t flag = 0;
    ASSERT_EQ(networkSettingsFlagGet(&flag), 0);
    EXPECT_EQ(flag, 1) << "not confirmed";
    EXPECT_EQ(p.d.page.kind, KIND_DETAIL);
}

// --- keys ---

TEST_F(DisplaydPanel, HeldEnterTogglesTheRotationOnTheMenuAndLeavesAnOverviewOnce)
{
    Panel p;
    ASSERT_TRUE(p.start());
    const std::vector<uint8_t> upright(p.d.display.frame(), p.d.display.frame() + panel::kFrameBytes);
    // 900 ms on the menu: the rotation toggles at 800 ms, is saved, and the
    // saved file reloads the display.
    p.keyEvent(kKeyEnter, 1);
    bool reloaded = !p.passes(30);
    p.platform.now += 0;
    p.keyEvent(kKeyEnter, 0);
    reloaded |= !p.passes(2);
    EXPECT_TRUE(reloaded);
    EXPECT_EQ(p.d.displaySettings.rotated, 1);
    EXPECT_NE(rig::readFile(PDU_DISPLAY_SETTINGS_PATH).find("\"rotated\":1"), std::string::npos);
    EXPECT_EQ(p.d.display.rotation(), panel::Rotation::Deg270);
    // The same menu, upside down on the frame.
    const uint8_t* turned = p.d.display.frame();
    for (int y = 0; y < panel::kFrameHeight; ++y)
        for (int x = 0; x < panel::kFrameWidth; ++x)
            ASSERT_EQ(panel::framePixel(turned, x, y),
                      panel::framePixel(upright.data(), panel::kFrameWidth - 1 - x, panel::kFrameHeight - 1 - y));
    EXPECT_EQ(p.d.page.kind, KIND_MENU);

    // Held on, the menu toggles again every 2 s (each one saved).
    p.keyEvent(kKeyEnter, 1);
    p.passes(30);  // 900 ms: first toggle
    EXPECT_EQ(p.d.displaySettings.rotated, 0);
    p.passes(70);  // 3 s: a second one at 2.8 s
    EXPECT_EQ(p.d.displaySettings.rotated, 1);
    p.keyEvent(kKeyEnter, 0);
    p.passes(2);

    // Rotated, UP steps back and DOWN forward.
    p.press(kKeyDown);
    EXPECT_EQ(p.d.page.cursor, 1);

    // Held on an overview: the menu at 800 ms, then nothing more for that press.
    p.press(kKeyEnter);
    ASSERT_EQ(p.d.page.kind, KIND_OVERVIEW);
    ASSERT_EQ(p.d.page.item, ITEM_SOCKETS);
    p.keyEvent(kKeyEnter, 1);
    p.passes(100);
    p.keyEvent(kKeyEnter, 0);
    p.passes(1);
    EXPECT_EQ(p.d.page.kind, KIND_MENU);
    EXPECT_EQ(p.d.page.cursor, 1) << "the frame on the item left";
    EXPECT_EQ(p.d.displaySettings.rotated, 1) << "no toggle from that press";
}

TEST_F(DisplaydPanel, PressesReadLateAreJudgedByTheKeyDevicesTimes)
{
    // A busy processor reads a key's records late: the times the key device
    // stamped on them say how long the key was held, not when they were read.
    Panel p;
    ASSERT_TRUE(p.start());
    auto record = [&](int value, uint64_t ms) {
        input_event ev{};
        ev.input_event_sec = time_t(ms / 1000);
        ev.input_event_usec = suseconds_t(ms % 1000 * 1000);
        ev.type = EV_KEY;
        ev.code = kKeyEnter;
        ev.value = value;
        p.d.keyInputEvent(ev);
    };
    // Pressed 100 ms, the release read 900 ms after the press: a short press.
    const uint64_t t0 = p.platform.now;
    record(1, t0);
    p.platform.now += 900;
    record(0, t0 + 100);
    p.passes(1);
    EXPECT_EQ(p.d.page.kind, KIND_OVERVIEW) << "ENTER opened the item";
    // Held 900 ms, press and release read in one pass: a long press, back to the menu.
    const uint64_t t1 = p.platform.now;
    p.platform.now += 900;
    record(1, t1);
    record(0, t1 + 900);
    p.passes(1);
    EXPECT_EQ(p.d.page.kind, KIND_MENU) << "held ENTER went back";
}

TEST_F(DisplaydPanel, OtherEventsAreIgnoredAndTheQueueHoldsTwenty)
{
    Panel p;
    ASSERT_TRUE(p.start());
    const size_t backlights = p.platform.backlight.size();
    p.keyEvent(30, 1);  // another key
    p.keyEvent(30, 0);
    p.passes(1);
    EXPECT_EQ(p.d.page.cursor, 0);
    EXPECT_EQ(p.platform.backlight.size(), backlights) << "not even activity";

    // Short presses between two passes: the 21st is dropped.
    for (int i = 0; i < 21; ++i) {
        p.keyEvent(kKeyUp, 1);
        p.keyEvent(kKeyUp, 0);
    }
    EXPECT_EQ(p.d.queueCount, 20);
    p.passes(1);
    EXPECT_EQ(p.d.page.cursor, 0) << "20 steps round the five items";
    // A release after 801 ms without a long action does nothing.
    p.keyEvent(kKeyUp, 1);
    p.platform.now += 801;
    p.keyEvent(kKeyUp, 0);
    p.passes(1);
    EXPECT_EQ(p.d.page.cursor, 0);
}

TEST_F(DisplaydPanel, KeysFromTheDeviceInTheHostsRecordLayout)
{
    const char* fifo = "/tmp/event0";
    ASSERT_EQ(mkfifo(fifo, 0600), 0);
    const int writer = open(fifo, O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    Panel p(fifo);
    ASSERT_TRUE(p.start());
    auto send = [&](uint16_t type, uint16_t code, int value) {
        input_event ev{};
        ev.type = type;
        ev.code = code;
        ev.value = value;
        ASSERT_EQ(write(writer, &ev, sizeof ev), ssize_t(sizeof ev));
    };
    send(EV_KEY, kKeyUp, 1);
    send(EV_SYN, 0, 0);
    send(EV_ABS, kKeyUp, 0);  // another type with a key's code: ignored
    send(EV_KEY, kKeyUp, 0);
    send(EV_SYN, 0, 0);
    p.passes(2);
    EXPECT_EQ(p.d.page.cursor, 1);
    // Half a record now, the rest later.
    input_event ev{};
    ev.type = EV_KEY;
    ev.code = kKeyUp;
    ev.value = 1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&ev);
    ASSERT_EQ(write(writer, bytes, 10), 10);
    p.passes(1);
    ASSERT_EQ(write(writer, bytes + 10, sizeof ev - 10), ssize_t(sizeof ev - 10));
    send(EV_KEY, kKeyUp, 0);
    p.passes(2);
    EXPECT_EQ(p.d.page.cursor, 2);
    close(writer);
}

TEST_F(DisplaydPanel, ScreensaverAfterTheTimeoutAndBackOnAKey)
{
    rig::writeSettings(0);  // timeout 0: at once
    Panel p;
    ASSERT_TRUE(p.start());
    p.passes(1);
    ASSERT_EQ(p.d.page.kind, KIND_SCREENSAVER);
    EXPECT_EQ(p.platform.lastBacklight(), 40);
    EXPECT_TRUE(p.shows("L1 230V"));
    EXPECT_TRUE(p.shows("0.90kW"));
    // The text moves one pixel every 30 passes: eleven steps right, then down.
    p.passes(30 * 11);
    EXPECT_EQ(p.d.page.saverX, 0);
    EXPECT_EQ(p.d.page.saverY, 1);
    const panel::ObjectInfo* text = p.label("L1 230V");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->y, 1);
    // The first key event lights the panel again, even a held UP that does nothing else.
    p.keyEvent(kKeyUp, 1);
    EXPECT_EQ(p.platform.lastBacklight(), 200);
    p.passes(40);
    p.keyEvent(kKeyUp, 0);
    p.passes(1);
    EXPECT_EQ(p.d.page.kind, KIND_SCREENSAVER);
    p.press(kKeyEnter);
    EXPECT_EQ(p.d.page.kind, KIND_MENU);

    // Five minutes without a key.
    rig::writeSettings(5);
    Panel later;
    ASSERT_TRUE(later.start());
    later.passes(9990);
    EXPECT_EQ(later.d.page.kind, KIND_MENU);
    later.passes(20);
    EXPECT_EQ(later.d.page.kind, KIND_SCREENSAVER);
}

// Switched off from the settings: the panel keeps its last picture and only
// polls the settings; a malformed change keeps them; switched on again, the
// loading screen and then the menu.
TEST_F(DisplaydPanel, DisabledKeepsTheLastPictureAndStartsAgainWithTheLoadingScreen)
{
    Panel p;
    ASSERT_TRUE(p.start());
    p.press(kKeyUp);
    ASSERT_EQ(p.d.page.cursor, 1);
    const std::vector<uint8_t> shown(p.d.display.frame(), p.d.display.frame() + panel::kFrameBytes);

    rig::writeFile(PDU_DISPLAY_SETTINGS_PATH, "{\"enabled\":0,\"rotated\":0,\"brightness\":200,\"timeout\":5}");
    p.platform.now += timing::kPassMs;
    EXPECT_FALSE(p.d.pass()) << "the change reloads";
    EXPECT_FALSE(p.d.enabled());
    const uint64_t slept = p.platform.slept;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(p.d.disabledRound());
    EXPECT_EQ(p.platform.slept - slept, 3000u) << "a settings poll every second";
    EXPECT_EQ(std::vector<uint8_t>(p.d.display.frame(), p.d.display.frame() + panel::kFrameBytes), shown);

    const std::string bad = "{\"enabled\":";
    rig::writeFile(PDU_DISPLAY_SETTINGS_PATH, bad);
    const size_t before = rig::syslogText().size();
    EXPECT_TRUE(p.d.disabledRound());
    EXPECT_FALSE(p.d.enabled()) << "the settings in use are kept";
    EXPECT_EQ(rig::readFile(PDU_DISPLAY_SETTINGS_PATH), bad);
    pdusim::testkit::settle(std::chrono::milliseconds(200));
    EXPECT_NE(rig::syslogText().substr(before).find("Display Settings changed, but reload failed"), std::string::npos);

    rig::writeSettings();
    EXPECT_FALSE(p.d.disabledRound()) << "enabled again";
    ASSERT_TRUE(p.d.enabled());
    int steps = 0;
    p.platform.onSleep = [&] { ++steps; };
    p.d.loadingScreenRun();
    EXPECT_EQ(steps, 0) << "the reports match: the loading screen ends at once";
    EXPECT_EQ(p.d.page.kind, KIND_MENU);
    EXPECT_EQ(p.d.page.cursor, 0);
    p.passes(1);
    EXPECT_TRUE(p.shows("MENU"));
}

TEST_F(DisplaydPanel, MillisecondsPastThirtyTwoBits)
{
    Panel p;
    p.platform.now = (uint64_t(1) << 31) - 400;  // 24.8 days up: the press spans 2^31 ms
    ASSERT_TRUE(p.start());
    p.press(kKeyEnter, 900);  // a long press on the menu
    EXPECT_EQ(p.d.displaySettings.rotated, 1);
}

// --- circuit-breaker alert ---

namespace {

void trip(int phases, int banks, std::initializer_list<int> tripped)
{
    RelaysReport r = rig::unitReport(phases, banks, 12);
    for (int b : tripped) r.pdu[0].banks[b].breakerState = BANK_BREAKER_TRIPPED;
    rig::writeReport(REPORT_TYPE_RELAYS, r);
}

std::vector<std::string> alertRows(const Panel& p)
{
    std::vector<std::string> rows;
    for (const auto& o : p.d.display.objects())
        if (o.kind == panel::ObjKind::Label && !o.hidden && o.y >= 90)
            rows.push_back(o.text + "@" + std::to_string(o.y));
    return rows;
}

}  // namespace

TEST_F(DisplaydPanel, AlertComesWithinASecondBlinksSnoozesAndClears)
{
    Panel p;
    ASSERT_TRUE(p.start());
    trip(1, 2, {0});
    int passes = 0;
    while (p.d.page.kind != KIND_ALERT && passes < 34) {
        p.passes(1);
        ++passes;
    }
    ASSERT_EQ(p.d.page.kind, KIND_ALERT) << "within 1 s";
    const panel::ObjectInfo* title = p.label("CURCUIT");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->y, 3);
    EXPECT_EQ(title->x, textAlignX("CURCUIT", true));
    // The title blinks at 1 Hz, the line name stays.
    int shownPasses = 0;
    for (int i = 0; i < 100; ++i) {
        p.passes(1);
        shownPasses += p.shows("CURCUIT") ? 1 : 0;
        ASSERT_EQ(p.shows("CURCUIT"), p.shows("BREAK"));
        ASSERT_TRUE(p.shows("L1.1")) << i;
    }
    EXPECT_NEAR(shownPasses, 50, 2);
    EXPECT_EQ(p.label("L1.1")->y, 102);

    // A key: the menu, and the alert again 5 minutes later while still tripped.
    p.press(kKeyDown);
    EXPECT_EQ(p.d.page.kind, KIND_MENU);
    p.passes(9900);  // 297 s
    EXPECT_EQ(p.d.page.kind, KIND_MENU);
    p.passes(200);
    EXPECT_EQ(p.d.page.kind, KIND_ALERT);

    // Cleared: the menu.
    trip(1, 2, {});
    p.passes(20);
    EXPECT_EQ(p.d.page.kind, KIND_MENU);
    EXPECT_EQ(p.d.page.cursor, 0);
}

TEST_F(DisplaydPanel, AlertOverEveryPageButTheAddressEdit)
{
    struct Route {
        const char* name;
        std::function<void(Panel&)> go;
        uint32_t kind;
    } routes[] = {
        {"devices", [](Panel& p) { toMenuItem(p, 3), p.press(kKeyEnter); }, KIND_OVERVIEW},
        {"ethernet", [](Panel& p) { toMenuItem(p, 2), p.press(kKeyEnter); }, KIND_OVERVIEW},
        {"info", [](Panel& p) { toMenuItem(p, 4), p.press(kKeyEnter); }, KIND_OVERVIEW},
        {"game", [](Panel& p) { toMenuItem(p, 4), p.press(kKeyEnter), p.press(kKeyUp, 2500); }, KIND_GAME},
        {"screensaver", [](Panel& p) { p.passes(10010); }, KIND_SCREENSAVER},
    };
    for (const Route& r : routes) {
        trip(1, 2, {});
        Panel p;
        ASSERT_TRUE(p.start());
        r.go(p);
        ASSERT_EQ(p.d.page.kind, r.kind) << r.name;
        trip(1, 2, {1});
        p.passes(34);
        EXPECT_EQ(p.d.page.kind, KIND_ALERT) << r.name;
        EXPECT_TRUE(p.shows("L1.2")) << r.name;
        EXPECT_EQ(p.platform.lastBacklight(), 200) << r.name;
    }

    trip(1, 2, {});
    Panel p;
    ASSERT_TRUE(p.start());
    toMenuItem(p, 2);
    p.press(kKeyEnter);
    p.press(kKeyEnter);
    p.press(kKeyEnter);
    ASSERT_EQ(p.d.page.kind, KIND_ADDRESS_EDIT);
    trip(1, 2, {0, 1});
    p.passes(100);
    EXPECT_EQ(p.d.page.kind, KIND_ADDRESS_EDIT) << "the edit is not interrupted";
    p.press(kKeyEnter, 900);  // back to the detail: the alert shows
    p.passes(2);
    EXPECT_EQ(p.d.page.kind, KIND_ALERT);
    EXPECT_TRUE(p.shows("L1.1, L1.2"));
}

TEST_F(DisplaydPanel, AlertLinesByBankCount)
{
    struct Case {
        int phases, banks;
        std::initializer_list<int> tripped;
        std::vector<std::string> rows;
    } cases[] = {
        {1, 1, {0}, {"L1.1@102"}},
        {1, 2, {1}, {"L1.2@102"}},
        {3, 3, {0, 2}, {"L1.1@102", "L3.1@113"}},
        {3, 3, {0, 1, 2}, {"L1.1@94", "L2.1@105", "L3.1@116"}},
        {3, 6, {0, 3, 4}, {"L1.1, L2.2@102", "L3.1@113"}},
        {3, 6, {0, 1, 2, 3, 4, 5}, {"L1.1, L1.2@94", "L2.1, L2.2@105", "L3.1, L3.2@116"}},
    };
    for (const Case& c : cases) {
        rig::writeEmptyReports(rig::unitReport(c.phases, c.banks, 0));
        Panel p;
        ASSERT_TRUE(p.start());
        trip(c.phases, c.banks, c.tripped);
        p.passes(20);
        ASSERT_EQ(p.d.page.kind, KIND_ALERT) << c.banks;
        EXPECT_EQ(alertRows(p), c.rows) << c.phases << "x" << c.banks;
    }
}

// --- DEVICES ---

namespace {

constexpr const char* kInputsJson = "{\"ob\":[\"Hit;1;0;0;0;1;0;0\"],"
                                    "\"din\":[\"FrontDoor;1;0;0;0;1;1;0\",\"Climate;1;0;0;0;1;0;7\"],"
                                    "\"ain\":[\"Smoke;1;0;0;0;1;0;0\",\"Water;1;0;0;0;1;0;2\"]}";

InputsReport inputsReport()
{
    InputsReport r{};
    r.obNumber = 1;
    r.dinNumber = 2;
    r.ainNumber = 2;
    std::snprintf(r.onboards[0].common.name, sizeof r.onboards[0].common.name, "Hit");
    r.onboards[0].hitDetected = 1;
    std::snprintf(r.dins[0].common.name, sizeof r.dins[0].common.name, "FrontDoor");
    r.dins[0].type = INPUT_DIN_TYPE_DOOR_NC;
    r.dins[0].value.level = 1;
    r.dins[0].common.status = PDU_STATUS_ALARM;
    std::snprintf(r.dins[1].common.name, sizeof r.dins[1].common.name, "Climate");
    r.dins[1].type = INPUT_DIN_TYPE_HTS1;
    r.dins[1].state = DIN_STATE_HTS1_NORMAL;
    r.dins[1].value.hts1.temperature = 23.456f;
    r.dins[1].value.hts1.humidity = 41.5f;
    std::snprintf(r.ains[0].common.name, sizeof r.ains[0].common.name, "Smoke");
    r.ains[0].type = INPUT_AIN_TYPE_SMOKE;
    r.ains[0].state = AIN_STATE_SMOKE_NORMAL;
    std::snprintf(r.ains[1].common.name, sizeof r.ains[1].common.name, "Water");
    r.ains[1].type = INPUT_AIN_TYPE_FLOOD;
    r.ains[1].state = AIN_STATE_OPEN_CIRCUIT;
    r.ains[1].common.status = PDU_STATUS_WARNING;
    return r;
}

ExtdevReport extdevReport(int count, std::initializer_list<uint32_t> types)
{
    ExtdevReport r{};
    r.num = uint8_t(count);
    int i = 0;
    for (uint32_t t : types) {
        r.device[i].type = t;
        std::snprintf(r.device[i].name, sizeof r.device[i].name, "Device%02d", i + 1);
        ++i;
    }
    for (; i < kExtdevMaxDevices; ++i) std::snprintf(r.device[i].name, sizeof r.device[i].name, "Device%02d", i + 1);
    return r;
}

}  // namespace

TEST_F(DisplaydPanel, DevicesListAndDetail)
{
    rig::writeFile(PDU_INPUTS_CONFIG_PATH, kInputsJson);
    rig::writeFile(PDU_INPUTS_TEMPLATE_DIR "/ob/1.json", "{\"impact_duration\":10,\"impact_strength\":20}");
    rig::writeFile(PDU_INPUTS_TEMPLATE_DIR "/din/2.json", "{}");
    rig::writeFile(PDU_MODEL_PARAMS_PATH, "{\"bank\":2,\"din\":2,\"ain\":2,\"has_accelerometer\":1}");
    rig::writeReport(REPORT_TYPE_INPUTS, inputsReport());
    Panel p;
    ASSERT_TRUE(p.start());
    // Thermometer (0) then energy meter (1), a type without a reading.
    ExtdevReport ext = extdevReport(2, {0, 1});
    float t = 21.5f;
    std::memcpy(ext.device[0].part.raw, &t, sizeof t);
    rig::writeReport(REPORT_TYPE_EXTDEV, ext);
    toMenuItem(p, 3);
    p.press(kKeyEnter);
    p.passes(20);
    struct Row {
        const char* name;
        const char* status;
        int y;
    } rows[] = {{"Accel", "OK", 21}, {"FrontD", "ALRM", 32}, {"Climat", "OK", 43},
                {"Smoke", "OK", 54}, {"Water", "WRN", 65},   {"Device", "OK", 76}};
    for (const Row& r : rows) {
        const panel::ObjectInfo* o = p.label(r.name);
        ASSERT_NE(o, nullptr) << r.name;
        EXPECT_EQ(o->y, r.y) << r.name;
        EXPECT_FALSE(o->hidden) << r.name;
    }
    EXPECT_TRUE(p.shows("ALRM"));
    EXPECT_TRUE(p.shows("WRN"));

    struct Detail {
        const char* title;
        const char* upper;
        const char* lower;
        const char* image;  // "" hidden
        const char* status;
    } details[] = {{"DEVICE 1", "HIT", "DETECTED", "hit", "OK"},
                   {"DEVICE 2", "DOOR", "OPENED", "door", "ALARM"},
                   {"DEVICE 3", "23.46 C", "41.50 %", "thermometer", "OK"},
                   {"DEVICE 4", "SMOKE NOT", "DETECTED", "smoke", "OK"},
                   {"DEVICE 5", "LINE", "BROKEN", "line", "WARNING"},
                   {"DEVICE 6", "", "21.50 C", "thermometer", "OK"},
                   {"DEVICE 7", "", "", "", "OK"}};
    p.press(kKeyEnter);
    for (const Detail& d : details) {
        EXPECT_TRUE(p.shows(d.title)) << d.title;
        const auto objects = p.d.display.objects();
        const panel::ObjectInfo& upper = objects[3];
        const panel::ObjectInfo& lower = objects[4];
        EXPECT_EQ(upper.text, d.upper) << d.title;
        EXPECT_EQ(upper.y, 80);
        EXPECT_EQ(lower.text, d.lower) << d.title;
        EXPECT_EQ(lower.y, 91);
        const panel::ObjectInfo& icon = objects[5];
        EXPECT_EQ(icon.kind, panel::ObjKind::Image);
        EXPECT_EQ(icon.hidden, std::string(d.image).empty()) << d.title;
        if (*d.image) {
            EXPECT_EQ(icon.text, d.image) << d.title;
        }
        EXPECT_EQ(icon.x, 16);
        EXPECT_EQ(icon.y, 36);
        EXPECT_TRUE(p.shows(d.status)) << d.title;
        p.press(kKeyUp);
    }
    EXPECT_TRUE(p.shows("DEVICE 1")) << "wraps";
    p.press(kKeyEnter, 900);
    EXPECT_EQ(p.d.page.kind, KIND_OVERVIEW);
    EXPECT_EQ(p.d.page.cursor, 3);
}

// An entry whose source is lost shows no figure: not the last temperature of
// a lost HTS-1 sensor, nor a lost device's last reading (a thermometer's 0,
// a flood, a lock, a transfer switch), nor one not answered since its start.
TEST_F(DisplaydPanel, LostEntriesShowNoReading)
{
    rig::writeFile(PDU_INPUTS_CONFIG_PATH, kInputsJson);
    rig::writeFile(PDU_INPUTS_TEMPLATE_DIR "/ob/1.json", "{\"impact_duration\":10,\"impact_strength\":20}");
    rig::writeFile(PDU_INPUTS_TEMPLATE_DIR "/din/2.json", "{}");
    rig::writeFile(PDU_MODEL_PARAMS_PATH, "{\"bank\":2,\"din\":2,\"ain\":2,\"has_accelerometer\":1}");
    InputsReport in = inputsReport();
    in.dins[1].state = DIN_STATE_LOST;
    in.dins[1].common.status = PDU_STATUS_ALARM;
    rig::writeReport(REPORT_TYPE_INPUTS, in);
    Panel p;
    ASSERT_TRUE(p.start());
    ExtdevReport ext = extdevReport(6,
                                    {DEVICE_TYPE_THERMOMETER, DEVICE_TYPE_FLOOD, DEVICE_TYPE_CARD_LOCK, DEVICE_TYPE_ATS,
                                     DEVICE_TYPE_THERMOSTAT, DEVICE_TYPE_FLOOD});
    const uint32_t states[] = {DEVICE_STATE_LOST,     DEVICE_STATE_LOST, DEVICE_STATE_LOST,
                               DEVICE_STATE_STARTING, DEVICE_STATE_LOST, DEVICE_STATE_WATER};
    for (int i = 0; i < 6; ++i) {
        ext.device[i].state = states[i];
        ext.device[i].status = i == 5 ? PDU_STATUS_ALARM : PDU_STATUS_WARNING;
    }
    ext.device[1].part.raw[0] = 1;   // the flood it last saw
    ext.device[2].part.raw[51] = 1;  // the lock's door as last read
    ext.device[5].part.raw[0] = 1;   // a flood that answers
    rig::writeReport(REPORT_TYPE_EXTDEV, ext);
    toMenuItem(p, 3);
    p.press(kKeyEnter);
    p.passes(20);
    p.press(kKeyEnter);
    struct Detail {
        const char* title;
        const char* upper;
        const char* lower;
        const char* image;
    } details[] = {{"DEVICE 3", "", "NO DATA", "thermometer"},    {"DEVICE 6", "", "NO DATA", "thermometer"},
                   {"DEVICE 7", "", "NO DATA", "flood"},          {"DEVICE 8", "", "NO DATA", "lock"},
                   {"DEVICE 9", "", "NO DATA", "transferSwitch"}, {"DEVICE 10", "", "NO DATA", "thermometer"},
                   {"DEVICE 11", "FLOOD", "DETECTED", "flood"}};
    for (const Detail& d : details) {
        for (int i = 0; i < 12 && !p.shows(d.title); ++i) p.press(kKeyUp);
        ASSERT_TRUE(p.shows(d.title)) << d.title;
        const auto objects = p.d.display.objects();
        EXPECT_EQ(objects[3].text, d.upper) << d.title;
        EXPECT_EQ(objects[4].text, d.lower) << d.title;
        EXPECT_FALSE(objects[5].hidden) << d.title;
        EXPECT_EQ(objects[5].text, d.image) << d.title;
    }
}

// The loading screen waits for every enabled device that reports, not for a
// keypad panel (it reports nothing) nor for a disabled one; a changed devices
// list on the menu reloads the panel.
TEST_F(DisplaydPanel, LoadingScreenWaitsForEnabledDevicesButNotAKeypadPanel)
{
    rig::writeFile(PDU_DEVICES_CONFIG_PATH, "{\"devices\":[\"Keypad;1;1;0;0;0;2;5;2\",\"Spare;0;2;0;0;0;2;0;0\"]}");
    Panel p;
    int steps = 0;
    p.platform.onSleep = [&] {
        if (++steps == 10) p.platform.run = false;
    };
    ASSERT_TRUE(p.start());
    EXPECT_EQ(steps, 0) << "nothing to wait for";
    EXPECT_EQ(p.d.page.kind, KIND_MENU);

    rig::writeFile(PDU_DEVICES_CONFIG_PATH, "{\"devices\":[\"Keypad;1;1;0;0;0;2;5;2\",\"Thermo;1;2;0;0;0;2;0;0\"]}");
    const size_t before = rig::syslogText().size();
    steps = 0;
    p.platform.onSleep = [&] {
        // The settling wait of the watch, then three steps of the loading screen.
        if (++steps == 4) rig::writeReport(REPORT_TYPE_EXTDEV, extdevReport(1, {0}));
    };
    EXPECT_FALSE(p.passes(1)) << "the changed list reloads the panel";
    EXPECT_EQ(steps, 4) << "the thermometer held the loading screen until it reported";
    EXPECT_EQ(p.d.page.kind, KIND_MENU);
    pdusim::testkit::settle(std::chrono::milliseconds(200));
    EXPECT_NE(rig::syslogText().substr(before).find("Devices Settings changed, reloading display..."),
              std::string::npos);
}

TEST_F(DisplaydPanel, CountsPastTheRecordsAreDrawnToTheirCapacity)
{
    // 60 devices in a report of 50: nine rows, entries up to the 50th.
    Panel p;
    ASSERT_TRUE(p.start());
    rig::writeReport(REPORT_TYPE_EXTDEV, extdevReport(60, {}));
    toMenuItem(p, 3);
    p.press(kKeyEnter);
    p.passes(20);
    int rows = 0;
    for (const auto& o : p.d.display.objects())
        rows += o.kind == panel::ObjKind::Label && !o.hidden && o.text.rfind("Device", 0) == 0;
    EXPECT_EQ(rows, 9) << p.d.display.dump();
    EXPECT_EQ(p.d.devicesCount(), 50);
    p.press(kKeyEnter);
    p.press(kKeyDown);
    EXPECT_TRUE(p.shows("DEVICE 50"));
    EXPECT_TRUE(p.shows("Device50"));

    // Seven banks: no layout, and only six breakers are looked at.
    RelaysReport r = rig::unitReport(3, 7, 0);
    r.pdu[0].bankNum = 7;
    rig::writeEmptyReports(r);
    Panel seven;
    ASSERT_TRUE(seven.start());
    seven.press(kKeyEnter);
    int labels = 0;
    for (const auto& o : seven.d.display.objects()) labels += o.kind == panel::ObjKind::Label;
    EXPECT_EQ(labels, 0);
    EXPECT_EQ(seven.d.breakersTrippedCount(), 0);
}

// --- the game ---

namespace {

void moveTo(Panel& p, int cell)
{
    for (int i = 0; i < 9 && p.d.page.cursor != cell; ++i) p.press(kKeyDown);  // DOWN: the next cell
    ASSERT_EQ(p.d.page.cursor, cell);
}

void openGame(Panel& p, bool vsCpu)
{
    toMenuItem(p, 4);
    p.press(kKeyEnter);
    p.press(kKeyUp, 2500);
    ASSERT_EQ(p.d.page.kind, KIND_GAME);
    ASSERT_EQ(p.d.page.item, ITEM_GAME_MODE);
    EXPECT_TRUE(p.shows("SELECT"));
    if (!vsCpu) p.press(kKeyUp);
    EXPECT_EQ(p.frames()[0].x, vsCpu ? 6 : 39);
    p.press(kKeyEnter);
    ASSERT_EQ(p.d.page.item, ITEM_GAME_BOARD);
    EXPECT_EQ(p.d.page.cursor, 4);
}

void play(Panel& p, int cell)
{
    moveTo(p, cell);
    p.press(kKeyEnter);
}

}  // namespace

TEST(DisplaydGame, MoveRules)
{
    rig::FakePlatform platform;
    displayd::Displayd d(platform, "");
    struct Case {
        const char* board;  // 9 cells: . empty, o player 1, x the controller
        int winner;
        int cpu;
    } cases[] = {
        {"....o....", -1, 0},  // centre taken: the first corner
        {"o........", -1, 4},  // the centre
        {"xx.oo....", -1, 2},  // it can win or block: it wins
        {"x...x.oo.", -1, 8},  // wins on the diagonal before blocking the row
        {"oo..x....", -1, 2},  // blocks
        {"o.x.x.o.o", -1, 3},  // blocks: the first cell that completes a line of the player's
        {"oxo.x.xox", -1, 3},  // the first empty edge
        {"ooo.x.x..", 0, -2}, {"x..x..x..", 1, -2}, {"..x.x.x..", 1, -2}, {"oxoxxooox", 2, -1},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 9; ++i) d.game.cells[i] = c.board[i] == 'o' ? 0 : c.board[i] == 'x' ? 1 : -1;
        EXPECT_EQ(d.gameWinnerCheck(), c.winner) << c.board;
        if (c.cpu != -2) {
            EXPECT_EQ(d.gameCpuMoveChoose(), c.cpu) << c.board;
        }
    }
}

TEST_F(DisplaydPanel, GameAgainstTheControllerItWins)
{
    Panel p;
    ASSERT_TRUE(p.start());
    openGame(p, true);
    EXPECT_TRUE(p.shows("PLAYER 1"));
    play(p, 4);
    EXPECT_EQ(p.d.game.cells[0], 1) << "centre: it takes corner 0";
    play(p, 8);
    EXPECT_EQ(p.d.game.cells[2], 1);
    play(p, 6);  // leaves (0, 1, 2) open: a win beats the block at 7
    EXPECT_EQ(p.d.game.cells[1], 1);
    EXPECT_EQ(p.d.game.cells[7], -1);
    EXPECT_TRUE(p.shows("CPU WON"));
    EXPECT_TRUE(p.frames()[0].hidden);
    // Keys after the end keep the board; the end page 3 s after the last one.
    p.passes(90);
    p.press(kKeyDown);
    p.passes(95);
    EXPECT_EQ(p.d.page.item, ITEM_GAME_BOARD);
    p.passes(10);
    ASSERT_EQ(p.d.page.item, ITEM_GAME_END);
    EXPECT_TRUE(p.shows("CPU"));
    EXPECT_TRUE(p.shows("WON"));
    EXPECT_TRUE(p.shows("RESTART?"));
    p.press(kKeyEnter);  // YES
    EXPECT_EQ(p.d.page.item, ITEM_GAME_MODE);
}

TEST_F(DisplaydPanel, GameAgainstTheControllerDrawsAndNoGoesToInfo)
{
    Panel p;
    ASSERT_TRUE(p.start());
    openGame(p, true);
    p.d.displaySettings.timeout = 0;  // anywhere else the screensaver would start at once
    for (int cell : {4, 2, 3, 1, 8}) play(p, cell);
    EXPECT_EQ(p.d.game.status, 2);
    EXPECT_TRUE(p.shows("DRAW"));
    p.passes(110);
    ASSERT_EQ(p.d.page.item, ITEM_GAME_END);
    EXPECT_EQ(p.d.page.kind, KIND_GAME) << "never the screensaver";
    EXPECT_TRUE(p.shows("DRAW"));
    EXPECT_EQ(p.label("DRAW")->y, 14);
    p.press(kKeyUp);
    EXPECT_EQ(p.frames()[0].x, 42);
    p.press(kKeyEnter);  // NO: the INFO unit page
    EXPECT_EQ(p.d.page.kind, KIND_OVERVIEW);
    EXPECT_EQ(p.d.page.item, ITEM_INFO);
    EXPECT_TRUE(p.shows("PDU"));
}

TEST_F(DisplaydPanel, GameBetweenTwoPlayers)
{
    Panel p;
    ASSERT_TRUE(p.start());
    openGame(p, false);
    const char* titles[] = {"PLAYER 2", "PLAYER 1", "PLAYER 2", "PLAYER 1", "PLAYER 2"};
    int k = 0;
    for (int cell : {4, 0, 1, 3, 8}) {
        play(p, cell);
        EXPECT_TRUE(p.shows(titles[k++])) << cell;
    }
    play(p, 6);  // player 2: 0, 3, 6
    EXPECT_EQ(p.d.game.status, 1);
    EXPECT_TRUE(p.shows("GAME ENDED"));
    p.passes(110);
    EXPECT_TRUE(p.shows("PLAYER 2"));
    EXPECT_TRUE(p.shows("WON"));
}
