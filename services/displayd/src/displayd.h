// displayd: the front-panel display service.
//
// One thread. The service keeps one state record (Displayd) that holds the
// settings and report copies it shows, the page state, the keys and the game;
// every page is drawn with the panel toolkit (libpanel) on the 64x128 logical
// screen and flushed to the frame buffer. Pages read only the report copies.
#pragma once

#include <linux/input.h>
#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "devices_view.h"
#include "keys.h"
#include "panel/fbdev.h"
#include "panel/ui.h"
#include "pdu/display.h"
#include "pdu/extdev.h"
#include "pdu/inputs.h"
#include "pdu/inputs_settings.h"
#include "pdu/lan.h"
#include "pdu/model.h"
#include "pdu/relays.h"
#include "pdu/reports.h"
#include "platform.h"
#include "timing.h"

namespace displayd {

// Sections of the panel (`item`).
enum PageItem : uint32_t {
    ITEM_POWER = 0,
    ITEM_SOCKETS = 1,
    ITEM_ETHERNET = 2,
    ITEM_DEVICES = 3,
    ITEM_INFO = 4,
    ITEM_GAME_MODE = 6,
    ITEM_GAME_BOARD = 7,
    ITEM_GAME_END = 8,
};

// Page kinds (`kind`).
enum PageKind : uint32_t {
    KIND_MENU = 0,
    KIND_OVERVIEW = 1,
    KIND_DETAIL = 2,
    KIND_ADDRESS_EDIT = 3,
    KIND_SAVE_CONFIRM = 4,
    KIND_SCREENSAVER = 5,
    KIND_GAME = 6,
    KIND_ALERT = 7,
};

constexpr int kMenuItems = 5;
constexpr int kMaxAlertBanks = 6;
constexpr int kSocketRows = 9;
constexpr int kDeviceRows = 10;

struct PanelPageState {
    uint32_t item;
    uint32_t kind;
    uint8_t cursor;
    uint32_t phaseIdx;
    uint32_t bankIdx;
    uint32_t lanIdx;
    uint32_t octetIdx;
    uint32_t phaseNum;
    uint32_t bankNum;
    uint8_t loadNum;
    int8_t editStep;
    uint8_t saverX;
    uint8_t saverY;
    bool redraw;
    bool update;
    bool tripped[kMaxAlertBanks];
    uint8_t trippedCount;
    uint64_t snoozeMs;
};

struct PanelGameState {
    uint8_t vsCpu;
    uint8_t turn;
    int8_t cells[9];
    int32_t status;  // -1 running, 0 player 1 won, 1 player 2 or the controller won, 2 draw
    uint8_t boardChanged;
};

// Object slots shared by the pages (valid until the screen is next cleared).
struct PageObjects {
    panel::Obj* labels[22];
    panel::Obj* bars[6];
    panel::Obj* frame;
    panel::Obj* lines[4];
    panel::Obj* cells[9];
    panel::Obj* icon;
    panel::Obj* topRule;
    panel::Obj* alertImage;
};

// One entry of the combined DEVICES list.
struct DeviceEntry {
    enum Group { NONE, ONBOARD, DIN, AIN, EXTDEV } group;
    int index;
};

class Displayd {
public:
    // fbPath: the frame buffer device; empty for a display that is only drawn.
    explicit Displayd(Platform& platform, std::string fbPath = "/dev/fb0", std::string keyPath = "/dev/input/event0");
    ~Displayd();
    Displayd(const Displayd&) = delete;
    Displayd& operator=(const Displayd&) = delete;

    // --- service core ---
    // Attaches the three reports: 0, or 255 when one cannot be attached.
    int reportsAttach();
    void reportsDetach();
    // Start-up past the heartbeat: display settings (with retries), keys,
    // bring-up, the other settings. False ends the service (status 0).
    bool startUp();
    bool displaySettingsLoadWithRetry();
    bool settingsLoadAll();
    bool displayBringUp();
    void loadingScreenRun();
    bool reportsMatchSettings() const;
    void reportsRefresh();
    void settingsWatch(bool& reload);
    void breakerAlertCheck();
    void alertSnoozeStep();
    int breakersTrippedCount();
    // One 30-ms pass of the inner loop (without its sleep); false when the
    // page must be loaded again (the reload flag).
    bool pass();
    // One round while the panel is disabled; false when it was enabled again.
    bool disabledRound();
    bool enabled() const { return displaySettings.enabled != 0; }

    // --- keys ---
    void keyDeviceOpen();
    void keyDeviceClose();
    void keysPoll();
    void keyInputEvent(const input_event& ev);
    void keyTimingStep();
    void keyHeld(uint64_t now, uint64_t held);
    void screensaverStep();
    void keyEventPush();
    bool keyEventPop(PanelKeyEvent* event);

    // --- page model ---
    void pageStateInit();
    void pageResetToMenu();
    void updatePage();
    void keyEventDispatch(const PanelKeyEvent& event);
    void pageStepBack();
    void pageStepForward();
    void pageEnter();
    void pageEnterLong();
    void backlightSet(int value);
    void displaySettingsApply(const DisplaySettings& previous);
    bool lanSettingsEdited();
    void addressOctetStep(uint32_t field, int step);
    void saveSequence();

    // --- game ---
    void gameReset();
    int gameWinnerCheck() const;
    int gameCpuMoveChoose();
    void gameMovePlay(int cell);
    void gameStepBack();
    void gameStepForward();
    void gameEnter();
    void gameTick(uint64_t idleMs);

    // The combined DEVICES list: its count and entry i.
    int devicesCount() const;
    DeviceEntry deviceEntry(int i) const;

    // State, open to the tests.
    Platform& platform;
    panel::Display display;
    PanelPageState page{};
    PanelGameState game{};
    LanConfig lan{};
    DevicesView devices{};
    InputsSettingsRecord inputs{};
    DisplaySettings displaySettings{};
    ModelSettings model{};
    RelaysReport relays{};
    ExtdevReport extdev{};
    InputsReport inputsReport{};
    PageObjects obj{};
    uint64_t blinkMs = 0;
    // Keys.
    PanelKeyEvent key{};
    PanelKeyEvent queue[timing::kKeyQueueSize]{};
    int queueCount = 0;
    uint64_t idleMs = 0;
    bool saverOn = false;
    uint64_t saverTicks = 0;
    InputEventReader keyReader;
    // Reports and the loop.
    ReportShmem relaysShm, inputsShm, extdevShm;
    uint64_t lastRefreshMs = 0;

private:
    void drawPage();
    void pageStep(int step);  // -1 back, +1 forward
    void gameStep(int step);
    // Reloads the display settings after a change; false (the settings kept) when that fails.
    bool displaySettingsReload();
    // Pages (draw_*.cpp).
    void menuDraw();
    void powerOverviewDraw();
    void powerDetailDraw();
    void socketListDraw();
    void socketDetailDraw();
    void ethernetOverviewDraw();
    void ethernetDetailDraw();
    void addressEditDraw();
    void saveConfirmDraw();
    void devicesListDraw();
    void deviceDetailDraw();
    void infoDraw();
    void screensaverDraw();
    void alertDraw();
    void alertLinesSet();
    void gameModeDraw();
    void gameBoardDraw();
    void gameEndDraw();
    void loadingScreenShow(const char* text);
    // Toolkit helpers.
    panel::Obj* newLabel(int slot);
    panel::Obj* newBar(int slot, int w, int h);
    panel::Obj* newFrame(int w, int h);
    void topRuleCreate();
    void labelSet(int slot, const char* text, int align, int y);  // align: 0 left, 1 centred, 2 right
    void labelAt(int slot, const char* text, int x, int y);
    void barSet(int slot, int x, int y, int value);
    void labelHide(int slot, bool hidden);
    void backToMenu();
    void bankValuesShow(int bank, int currentSlot, int firstSlot, int yCurrent, bool currentRight, int y0, int barSlot,
                        int barY);
    int bankRating() const;
    int phaseRating() const;
    const LanIfaceConfig& lanIface() const { return lan.iface[page.lanIdx & 1]; }
    LanIfaceConfig& lanIface() { return lan.iface[page.lanIdx & 1]; }

    std::string keyPath_;
    int keyFd_ = -1;
    panel::FrameBufferDevice fb_;
    bool hasFb_;
    regex_t reHalves_{}, reOctets_{}, reMacHalves_{};
    bool regexReady_ = false;
    bool devicesListEmpty_ = false;  // how the DEVICES list was last built
};

// --- text placement (text.cpp) ---

// x of a text on the 64-pixel-wide screen by the width table: centred, or
// right-aligned two pixels before the right edge.
uint8_t textAlignX(const char* text, bool centred);
// Leading one bits of a dotted IPv4 mask; 0 for a text that does not convert.
int maskPrefixLength(const char* mask);
// The groups of a compiled expression matched against text (cut to 20
// characters); every group empty when the text does not match.
constexpr int kSplitText = 21;
void textSplit(const regex_t& expression, const char* text, char groups[][kSplitText], int count);
// Status words of the DEVICES list and of the device detail.
const char* statusShortWord(uint32_t status);
const char* statusLongWord(uint32_t status);
// Load percentage of a current against a rating, 0..100.
int loadPercent(float current, int ratingA);

extern const char* const kHalvesExpression;
extern const char* const kOctetsExpression;
extern const char* const kMacHalvesExpression;

}  // namespace displayd
