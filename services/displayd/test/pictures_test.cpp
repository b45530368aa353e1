// Reference pictures: every page and layout of the panel, rendered from
// reportfixture reports and fixture settings and compared pixel for pixel
// with the PNGs kept in pictures/. Only an explicit command writes them:
//   cmake --build build --target displayd-pictures
// (the test with PDU_PICTURES_UPDATE=1). A picture that differs is left in
// the sandbox's state folder (pictures/) beside the failure.
#include <sys/stat.h>

#include <cstdio>
#include <set>

#include "panel/png.h"
#include "pdu/identity.h"
#include "pdusim/testkit.h"
#include "rig.h"

using namespace displayd;
using rig::Panel;

namespace {

// DISPLAYD_TEST_DIR must expand to a string literal, because each path is built by joining
// literals at compile time. fixtureFile reads its descriptions under fixtures, and check reads or
// writes its references under pictures.
const std::string kFixtures = DISPLAYD_TEST_DIR "/fixtures";
const std::string kPictures = DISPLAYD_TEST_DIR "/pictures";

// Only a value whose first character is '1' counts. An unset variable, "0" or "yes" leaves the
// pictures compared, while "10" would still count as updating.
bool updating()
{
    const char* u = std::getenv("PDU_PICTURES_UPDATE");
    return u && *u == '1';
}

// One reportfixture description (an object or a list) written into the segments.
void fixture(const std::string& json)
{
    // The description is fed to reportfixture through the pipe, so the tool's standard input
    // carries the JSON rather than a file.
    const std::string cmd = pdusim::testkit::binCommand("reportfixture") + " write -";
    FILE* p = popen(cmd.c_str(), "w");
    ASSERT_NE(p, nullptr);
    std::fputs(json.c_str(), p);
    // pclose gives the tool's wait status, so any nonzero exit fails the assertion with the JSON
    // that was refused printed beside it.
    ASSERT_EQ(pclose(p), 0) << json;
}

// The file's text goes to reportfixture as it stands; nothing here parses or checks it.
void fixtureFile(const std::string& name) { fixture(rig::readFile(kFixtures + "/" + name)); }

// The own unit: phases x banks with loads outlets, some breakers tripped.
std::string relaysJson(int phases, int banks, int loads, std::set<int> tripped = {})
{
    // Every value is derived from the index. For bank 1 this gives voltage 230.3, current 6.10,
    // power 1.403 (current x 0.23) and energy 3346. A bank in tripped gets breakerState 2, and any
    // other bank gets 1.
    std::string j = "{\"report\":\"relays\",\"num\":1,\"pdu\":[{\"name\":\"PDU\",\"banks\":[";
    // Each entry printed below stays far under 256 characters, so snprintf never cuts one off.
    char item[256];
    for (int b = 0; b < banks; ++b) {
        std::snprintf(item, sizeof item,
                      "%s{\"measureIsValid\":1,\"voltage\":%.1f,\"current\":%.2f,\"power\":%.3f,\"activeEnergy\":%d,"
                      "\"breakerState\":%d}",
                      b ? "," : "", 229.6 + 0.7 * b, 3.2 + 2.9 * b, (3.2 + 2.9 * b) * 0.23, 2346 + 1000 * b,
                      tripped.count(b) ? 2 : 1);
        j += item;
    }
    j += "],\"phases\":[";
    for (int p = 0; p < phases; ++p) {
        std::snprintf(item, sizeof item, "%s{\"measureIsValid\":1,\"voltage\":%.1f,\"current\":%.2f,\"power\":%.3f}",
                      p ? "," : "", 230.4 - 0.8 * p, 6.4 + 5.5 * p, (6.4 + 5.5 * p) * 0.23);
        j += item;
    }
    j += "],\"loads\":[";
    for (int l = 0; l < loads; ++l) {
        std::snprintf(item, sizeof item, "%s{\"isOn\":%d,\"bankIdx\":%d,\"current\":%.2f,\"power\":%.3f}", l ? "," : "",
                      l % 5 == 3 ? 0 : 1, banks == 2 ? l * 2 / (loads ? loads : 1) : 0, 0.12 * (l + 1),
                      0.12 * (l + 1) * 0.23);
        j += item;
    }
    // The closing characters end the loads array, the unit object, the pdu array and the report
    // object, in that order.
    return j + "]}]}";
}

class Pictures : public ::testing::Test {
protected:
    // Runs once for the whole suite. Settings and the simulator are shared by every test, and only
    // the reports written by each test and its SetUp differ between tests.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(std::system("rm -rf /home/system/settings /tmp/misc"), 0);
        sim_ = new pdusim::testkit::Simulator(R"({"lines": [], "board": {"eeprom.crossboard_serial": "2107004512"}})");
        rig::writeFile(PDU_LAN_CONFIG_PATH, rig::readFile(kFixtures + "/lan.json"));
        rig::writeFile(PDU_INPUTS_CONFIG_PATH, "{\"ob\":[],\"din\":[],\"ain\":[]}");
        rig::writeFile(PDU_MODEL_PARAMS_PATH, "{\"bank\":2,\"max_current_bank\":0,\"max_current_phase\":0}");
        rig::writeFile(PDU_DISPLAY_SETTINGS_PATH, "{\"enabled\":1,\"rotated\":0,\"brightness\":200,\"timeout\":5}");
        rig::writeFile(PDU_ETH0_MAC_PATH, "02:02:4f:67:2f:a1\n");
        rig::writeFile(PDU_ETH1_MAC_PATH, "02:02:4f:67:2f:a2\n");
        rig::writeFile(PDU_SERIAL_NUMBER_PATH, "2107004512\n");
        rig::writeFile(PDU_HW_REVISION_PATH, "3.2\n");
        rig::writeFile("/tmp/misc/model", "V-1MC3-32-12xC13-A-MCL-1820-3-3PN\n");
        rig::writeFile("/etc/swrevision", "3.6.0\n");
        // Creates the folder that check writes differing pictures into, using the same default
        // sandbox path as check. The result of mkdir is not checked, so a folder that already
        // exists is no error.
        mkdir((std::string(std::getenv("PDU_SANDBOX_DIR") ? std::getenv("PDU_SANDBOX_DIR") : "/run/sandbox") +
               "/pictures")
                  .c_str(),
              0755);
    }
    static void TearDownTestSuite()
    {
        delete sim_;
        sim_ = nullptr;
    }

    // Each test starts from one phase, two banks and twelve outlets. It also gets inputs and
    // external-device reports that carry only their type, so fixtures written by an earlier test
    // do not carry over.
    void SetUp() override
    {
        fixture(relaysJson(1, 2, 12));
        fixture("[{\"report\":\"inputs\"},{\"report\":\"extdev\"}]");
    }

    // A panel with the reports as they are now, its page state taken from them.
    std::unique_ptr<Panel> panelNow()
    {
        // Goes straight to pageStateInit and never runs the loading screen that Panel::start runs.
        // EXPECT is used rather than ASSERT because gtest's fatal assertions only compile in
        // functions returning void.
        auto p = std::make_unique<Panel>();
        EXPECT_EQ(p->d.reportsAttach(), 0);
        EXPECT_TRUE(p->d.startUp());
        p->d.pageStateInit();
        return p;
    }

    void show(Panel& p, uint32_t kind, uint32_t item, uint8_t cursor = 0)
    {
        // The page is set directly, with no key navigation. Both flags are raised so the forced
        // page is drawn by the updatePage call that follows.
        p.d.page.kind = kind;
        p.d.page.item = item;
        p.d.page.cursor = cursor;
        p.d.page.redraw = p.d.page.update = true;
        p.d.updatePage();
    }

    // The panel's picture as a person sees it, against pictures/<name>.png.
    void check(Panel& p, const std::string& name)
    {
        // As Panel::passes does after its passes, the display's timer handler runs first so the
        // frame holds the latest drawing before it is read.
        p.d.display.timerHandler();
        uint8_t picture[panel::kScreenPixels];
        panel::frameToPicture(p.d.display.frame(), picture);
        const std::string reference = kPictures + "/" + name + ".png";
        // When updating, the reference is overwritten and nothing is compared, so the test passes
        // whenever the PNG can be written.
        if (updating()) {
            std::string error;
            ASSERT_TRUE(panel::pngWrite(reference, picture, panel::kScreenWidth, panel::kScreenHeight, &error))
                << error;
            return;
        }
        std::vector<uint8_t> want;
        int w = 0, h = 0;
        std::string error;
        ASSERT_TRUE(panel::pngRead(reference, want, w, h, &error)) << name << ": " << error;
        // The size is asserted before the loop, because the loop reads kScreenPixels entries of
        // want.
        ASSERT_EQ(w, panel::kScreenWidth);
        ASSERT_EQ(h, panel::kScreenHeight);
        int differ = 0;
        // Every differing pixel is counted rather than stopping at the first, so the failure
        // message reports how far apart the pictures are.
        for (size_t i = 0; i < panel::kScreenPixels; ++i) differ += want[i] != picture[i];
        // The rendered picture is saved to the sandbox only when it differs. The result of that
        // pngWrite is ignored, so the failure below is reported either way.
        if (differ) {
            const char* dir = std::getenv("PDU_SANDBOX_DIR");
            panel::pngWrite(std::string(dir ? dir : "/run/sandbox") + "/pictures/" + name + ".png", picture,
                            panel::kScreenWidth, panel::kScreenHeight);
        }
        // The display's dump is attached to the failure message so the drawn objects can be read
        // next to the pixel count.
        EXPECT_EQ(differ, 0) << name << " differs from its reference in " << differ << " pixels\n"
                             << p.d.display.dump();
    }

    static pdusim::testkit::Simulator* sim_;
};

pdusim::testkit::Simulator* Pictures::sim_ = nullptr;

}  // namespace

TEST_F(Pictures, LoadingScreenAndMenu)
{
    // Uses a bare Panel instead of panelNow, since this test needs loadingScreenRun to run. The
    // relays report is emptied and parsed first so the loading screen starts with no unit.
    Panel p;
    ASSERT_EQ(p.d.reportsAttach(), 0);
    ASSERT_TRUE(p.d.startUp());
    fixture(relaysJson(0, 0, 0));
    reportRelaysParse(&p.d.relaysShm, &p.d.relays);
    int steps = 0;
    // Only the first sleep inside loadingScreenRun does anything. It captures the loading picture
    // and then writes the usual 1x2 unit with twelve outlets for the loading screen to find on a
    // later look.
    p.platform.onSleep = [&] {
        if (++steps == 1) {
            check(p, "loading");
            fixture(relaysJson(1, 2, 12));
        }
    };
    p.d.loadingScreenRun();
    check(p, "menu");
    // Two Up presses from the menu's starting item bring the selection to the entry pictured as
    // menu-ethernet.
    p.press(kKeyUp);
    p.press(kKeyUp);
    check(p, "menu-ethernet");
}

TEST_F(Pictures, PowerLayoutsAndDetails)
{
    struct Layout {
        const char* name;
        int phases, banks;
        bool detail;
    } layouts[] = {{"power-none", 0, 0, false},
                   {"power-1x1", 1, 1, false},
                   {"power-1x2", 1, 2, true},
                   {"power-3x3", 3, 3, true},
                   {"power-3x6", 3, 6, true}};
    // Each layout gets its own report and a fresh panel, because panelNow takes its page state
    // from the reports present when it is built. The two layouts without detail, power-none and
    // power-1x1, get only an overview picture.
    for (const Layout& l : layouts) {
        fixture(relaysJson(l.phases, l.banks, 0));
        auto p = panelNow();
        show(*p, KIND_OVERVIEW, ITEM_POWER);
        check(*p, l.name);
        if (l.detail) {
            p->press(kKeyEnter);
            p->press(kKeyUp);  // the second line or phase
            check(*p, std::string(l.name) + "-detail");
        }
    }
}

TEST_F(Pictures, Sockets)
{
    // With twelve outlets the overview needs two pages, and Up moves to the second. Detail cursor
    // 3 shows an outlet that is off, because relaysJson switches load 3 off (3 % 5 == 3).
    fixture(relaysJson(1, 2, 12));
    auto p = panelNow();
    show(*p, KIND_OVERVIEW, ITEM_SOCKETS);
    check(*p, "sockets-1");
    p->press(kKeyUp);
    check(*p, "sockets-2");
    show(*p, KIND_DETAIL, ITEM_SOCKETS, 0);
    check(*p, "socket-on");
    show(*p, KIND_DETAIL, ITEM_SOCKETS, 3);
    check(*p, "socket-off");
    // A new panel is built for the empty case; the earlier panel would still show the twelve
    // outlets it started with.
    fixture(relaysJson(1, 2, 0));
    auto none = panelNow();
    show(*none, KIND_OVERVIEW, ITEM_SOCKETS);
    check(*none, "sockets-none");
}

TEST_F(Pictures, Ethernet)
{
    // The interfaces pictured come from the lan.json fixture copied into the LAN settings for the
    // suite.
    auto p = panelNow();
    show(*p, KIND_OVERVIEW, ITEM_ETHERNET);
    check(*p, "ethernet-static");
    p->press(kKeyUp);
    check(*p, "ethernet-dhcp");
    p->press(kKeyUp);
    p->press(kKeyEnter);
    check(*p, "ethernet-detail");
    p->press(kKeyEnter);
    p->press(kKeyEnter);
    p->press(kKeyDown);  // the second octet of the address up
    check(*p, "address-edit");
    // Each Enter is held 900 ms, so press runs 30 passes while the key is down, compared with 3
    // passes for the 100 ms default.
    p->press(kKeyEnter, 900);
    p->press(kKeyEnter, 900);
    check(*p, "save-confirmation");
}

TEST_F(Pictures, DevicesListAndDetails)
{
    {
        // This first panel lives in its own scope and sees only the bare inputs and extdev reports
        // written by SetUp.
        auto p = panelNow();
        show(*p, KIND_OVERVIEW, ITEM_DEVICES);
        check(*p, "devices-empty");
    }
    fixtureFile("inputs-all.json");
    fixtureFile("extdev-all.json");
    auto p = panelNow();
    show(*p, KIND_OVERVIEW, ITEM_DEVICES);
    check(*p, "devices-full");
    static const char* const kEntries[] = {
        "onboard-hit",   "din-door",   "din-hts1",  "ain-smoke",    "ain-broken",      "thermometer", "conditioner-0",
        "conditioner-1", "thermostat", "card-lock", "flood-sensor", "transfer-switch", "energy-meter"};
    // The count of 13 matches kEntries, and cursor i selects the entry named at the same position.
    for (int i = 0; i < 13; ++i) {
        show(*p, KIND_DETAIL, ITEM_DEVICES, uint8_t(i));
        check(*p, std::string("detail-") + kEntries[i]);
    }
    // Every digital input type and analog input state, one at a time.
    for (int type : {1, 2, 3, 4, 5, 6, 8, 9}) {
        fixture("{\"report\":\"inputs\",\"dins\":[{\"name\":\"Input " + std::to_string(type) +
                "\",\"type\":" + std::to_string(type) + ",\"level\":1}]}");
        reportInputsParse(&p->d.inputsShm, &p->d.inputsReport);
        show(*p, KIND_DETAIL, ITEM_DEVICES, 0);
        check(*p, "detail-din-type" + std::to_string(type));
    }
    struct Ain {
        int type, state;
    } ains[] = {{0, 1}, {0, 4}, {1, 7}, {1, 8}, {2, 5}, {2, 6}, {3, 9}, {3, 10}};
    for (const Ain& a : ains) {
        fixture("{\"report\":\"inputs\",\"ains\":[{\"name\":\"Analog\",\"type\":" + std::to_string(a.type) +
                ",\"state\":" + std::to_string(a.state) + "}]}");
        reportInputsParse(&p->d.inputsShm, &p->d.inputsReport);
        show(*p, KIND_DETAIL, ITEM_DEVICES, 0);
        check(*p, "detail-ain-type" + std::to_string(a.type) + "-state" + std::to_string(a.state));
    }
}

TEST_F(Pictures, InfoAndScreensaver)
{
    auto p = panelNow();
    show(*p, KIND_OVERVIEW, ITEM_INFO, 0);
    check(*p, "info-unit");
    show(*p, KIND_OVERVIEW, ITEM_INFO, 1);
    check(*p, "info-controller");
    // The screensaver position is fixed before the page is shown, so the picture lands in the same
    // place on every run and can be compared pixel for pixel.
    p->d.page.saverX = 7;
    p->d.page.saverY = 40;
    show(*p, KIND_SCREENSAVER, ITEM_POWER);
    check(*p, "screensaver");
}

TEST_F(Pictures, AlertByBankCount)
{
    struct Case {
        const char* name;
        int phases, banks;
        std::set<int> tripped;
    } cases[] = {{"alert-1", 1, 1, {0}},
                 {"alert-2", 1, 2, {0, 1}},
                 {"alert-2-first", 1, 2, {0}},
                 {"alert-3", 3, 3, {0, 1, 2}},
                 {"alert-6", 3, 6, {0, 3, 4}}};
    for (const Case& c : cases) {
        fixture(relaysJson(c.phases, c.banks, 0, c.tripped));
        auto p = panelNow();
        // No keys or passes run here: breakerAlertCheck and one updatePage must be enough to bring
        // up the alert. The kind is asserted before comparing, so a missing alert fails plainly
        // rather than as a pixel difference.
        p->d.breakerAlertCheck();
        p->d.updatePage();
        ASSERT_EQ(p->d.page.kind, KIND_ALERT);
        check(*p, c.name);
    }
}

TEST_F(Pictures, Game)
{
    auto p = panelNow();
    show(*p, KIND_OVERVIEW, ITEM_INFO, 0);
    // Up is held 2500 ms, which is 83 passes of 30 ms with the 10 ms remainder added to the clock
    // before the release.
    p->press(kKeyUp, 2500);
    check(*p, "game-mode");
    p->press(kKeyEnter);
    p->press(kKeyEnter);  // the centre; the controller takes corner 0
    p->press(kKeyDown);
    p->press(kKeyDown);
    p->press(kKeyDown);
    p->press(kKeyDown);
    p->press(kKeyEnter);  // cell 8; the controller takes 2
    p->press(kKeyUp);
    p->press(kKeyUp);
    check(*p, "game-board");
    p->press(kKeyEnter);  // cell 6: the controller wins on the top row
    check(*p, "game-won");
    // 110 passes advance the clock 3300 ms with no key pressed, between the won picture and the
    // end picture.
    p->passes(110);
    check(*p, "game-end");
}
