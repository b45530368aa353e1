// The panel's self-test screens.
#include "selfcheck/screens.h"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "panel/fbdev.h"
#include "panel/font.h"
#include "panel/ui.h"
#include "pdu/files.h"
#include "selfcheck/clock.h"
#include "selfcheck/selfcheck.h"

// Handle of the refresh thread. displayInit's pthread_create sets it and displayDeinit joins it.
pthread_t thrDispUpd{};

namespace {

// Used both as the refresh thread's wait and as the tick each refresh adds to the display, so the
// display's clock moves 300 ms per refresh whoever triggers it.
constexpr int kUpdatePeriodMs = 300;
constexpr int kKeyPollMs = 500;
// There is a 500 ms sleep between polls but none after the last, so 61 polls make 60 sleeps and
// give a key about 30 s.
constexpr int kKeyPolls = 61;
constexpr int kErrNoDisplay = 76;
constexpr int kErrNoKey = 79;
constexpr int kErrWrongKey = 80;

// --- images ---

constexpr int kBoardWidth = 128, kBoardHeight = 64, kSquare = 8;
// The first 3 rows stay light, and the wedge narrows to 2 light pixels in the bottom row.
constexpr int kArrowWidth = 25, kArrowHeight = 23, kArrowTop = 3, kArrowTip = 2;

template <int W, int H>
struct Bits {
    // One bit per pixel, row after row with no row padding, least significant bit first, and a set
    // bit is a dark pixel: the 128×64 board takes 1024 bytes and the 25×23 arrow 72 (575 bits
    // rounded up).
    uint8_t bytes[(W * H + 7) / 8] = {};
    constexpr void setDark(int x, int y)
    {
        // Pixel (x, y) is bit y*W + x; in the arrow, (3, 1) is bit 28, which is bit 4 of byte 3.
        const int i = y * W + x;
        bytes[i / 8] = uint8_t(bytes[i / 8] | (1u << (i % 8)));
    }
};

constexpr Bits<kBoardWidth, kBoardHeight> checkerboard(bool darkFirst)
{
    Bits<kBoardWidth, kBoardHeight> b;
    for (int y = 0; y < kBoardHeight; ++y) {
        for (int x = 0; x < kBoardWidth; ++x) {
            // Squares alternate with the parity of column plus row index: with darkFirst false the
            // top-left square (0 + 0, even) stays light, with true it is dark, so the two boards
            // are exact inverses.
            if (((x / kSquare + y / kSquare) % 2 == 0) == darkFirst) {
                b.setDark(x, y);
            }
        }
    }
    return b;
}

// Light on top, then a light wedge narrowing from the full width to the tip
// between dark flanks.
constexpr Bits<kArrowWidth, kArrowHeight> arrow()
{
    Bits<kArrowWidth, kArrowHeight> b;
    // The index of the last wedge row counted from kArrowTop (19), used as the divisor that
    // spreads the 23-pixel narrowing.
    const int rows = kArrowHeight - 1 - kArrowTop;
    for (int y = kArrowTop; y < kArrowHeight; ++y) {
        // Light width shrinks linearly with rounding from +rows/2: at y = 3 it is 25 - 9/19 = 25,
        // and at y = 22 it is 25 - (23*19 + 9)/19 = 25 - 23 = 2.
        const int light = kArrowWidth - ((kArrowWidth - kArrowTip) * (y - kArrowTop) + rows / 2) / rows;
        // Centres the light run: in the bottom row left = (25 - 2)/2 = 11, so only columns 11 and
        // 12 stay light.
        const int left = (kArrowWidth - light) / 2;
        for (int x = 0; x < kArrowWidth; ++x) {
            if (x < left || x >= left + light) {
                b.setDark(x, y);
            }
        }
    }
    return b;
}

constexpr auto kBoardBits = checkerboard(false);
constexpr auto kBoardInvBits = checkerboard(true);
constexpr auto kArrowBits = arrow();

// --- the display ---

struct Screens {
    // Every call that touches display or fb holds it, so the refresh thread never draws while a
    // screen is being rebuilt.
    std::mutex lock;  // the drawing layer and the frame buffer
    panel::Display display{panel::Rotation::Deg0};
    panel::FrameBufferDevice fb{SELFTEST_FB_PATH};
    // Set only once the first frame is out and cleared by displayDeinit; the screen functions do
    // nothing while it is false.
    std::atomic<bool> running{false};
    // Guards only the stop decision, so displayDeinit's notify cannot fall between the thread's
    // check of running and its sleep.
    std::mutex wakeLock;
    std::condition_variable wake;
};

Screens& screens()
{
    static Screens s;
    return s;
}

void refreshLocked(Screens& s)
{
    // Advances the display's clock by one period and lets it do its due work, which reaches the
    // panel through the flush set in displayInit; the caller must hold s.lock.
    s.display.tickInc(kUpdatePeriodMs);
    s.display.timerHandler();
}

void addLabel(panel::Display& d, const char* text, int y)
{
    if (panel::Obj* label = d.createLabel()) {
        label->setText(text);
        label->setPos(textCenterX(text), y);
    }
}

void addImage(panel::Display& d, const panel::Image* image, int x, int y)
{
    if (panel::Obj* obj = d.createImage()) {
        obj->setImage(image);
        obj->setPos(x, y);
    }
}

// Runs draw on a clean screen, when the display runs.
template <typename F>
void showScreen(F draw)
{
    Screens& s = screens();
    if (!s.running) {
        return;
    }
    std::lock_guard<std::mutex> g(s.lock);
    // Cleaning first means a screen shows only what draw adds; the next refresh puts it on the
    // panel.
    s.display.clean();
    draw(s.display);
}

void showArrow(int x)
{
    showScreen([x](panel::Display& d) {
        addImage(d, &img_ArrowPointer, x, 30);
        addLabel(d, "PRESS", 15);
    });
}

// One key event from the device, when one is there.
bool readEvent(int fd, input_event* ev) { return read(fd, ev, sizeof *ev) == ssize_t(sizeof *ev); }

}  // namespace

const panel::Image img_CheckerBoard{"checkerboard", kBoardWidth, kBoardHeight, kBoardBits.bytes};
const panel::Image img_CheckerBoardInv{"checkerboard-inverse", kBoardWidth, kBoardHeight, kBoardInvBits.bytes};
const panel::Image img_ArrowPointer{"arrow", kArrowWidth, kArrowHeight, kArrowBits.bytes};

int8_t textCenterX(const char* text)
{
    // A null text is centred like an empty one; a text wider than the frame gives a negative x.
    const int x = (panel::kFrameWidth - panel::textWidth(text ? text : "")) / 2;
    return int8_t(std::clamp(x, -128, 127));
}

int displayInit()
{
    Screens& s = screens();
    // A second call while running changes nothing and returns 0.
    if (s.running) {
        return 0;
    }
    if (!pdu_file_exist(SELFTEST_FB_PATH)) {
        return kErrNoDisplay;
    }
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.display.clean();
        // Every flushed frame goes straight to the frame buffer; the lambda refers to the static
        // Screens, which outlives the call.
        s.display.setFlush([&s](const uint8_t* frame, int first, int last) { s.fb.flush(frame, first, last); });
        s.display.invalidateAll();
        s.fb.open();
        refreshLocked(s);
    }
    // Set before the thread starts, otherwise its loop could find it false and return at once.
    s.running = true;
    if (pthread_create(&thrDispUpd, nullptr, threadDispUpdate, nullptr) != 0) {
        s.running = false;
        return kErrNoDisplay;
    }
    return 0;
}

void displayDeinit()
{
    Screens& s = screens();
    if (!s.running) {
        return;
    }
    {
        std::lock_guard<std::mutex> g(s.wakeLock);
        // Changed under wakeLock, so the refresh thread either sees it before waiting or is woken
        // by the notify below.
        s.running = false;
    }
    s.wake.notify_all();
    // Joined before the frame buffer closes, so no flush can reach a closed device.
    pthread_join(thrDispUpd, nullptr);
    std::lock_guard<std::mutex> g(s.lock);
    s.fb.close();
}

void* threadDispUpdate(void*)
{
    Screens& s = screens();
    std::unique_lock<std::mutex> w(s.wakeLock);
    while (s.running) {
        // wakeLock is released during the refresh so displayDeinit is not held up by a slow draw;
        // s.lock guards the drawing itself.
        w.unlock();
        {
            std::lock_guard<std::mutex> g(s.lock);
            refreshLocked(s);
        }
        w.lock();
        // Sleeps one period but returns early once running turns false.
        s.wake.wait_for(w, std::chrono::milliseconds(kUpdatePeriodMs), [&s] { return !s.running; });
    }
    return nullptr;
}

void displayRefresh()
{
    Screens& s = screens();
    if (s.running) {
        std::lock_guard<std::mutex> g(s.lock);
        refreshLocked(s);
    }
}

void sendTestName(const char* name)
{
    // Null names and the two display tests are ignored, so their checkerboard and arrow screens
    // stay up.
    if (!name || std::strcmp(name, "DISPLAY BTNS") == 0 || std::strcmp(name, "DISPLAY") == 0) {
        return;  // the display tests' own screens stay
    }
    const bool calibration = std::strcmp(name, "EMETER CALIBRATION") == 0;
    // "DEFAULT BUTTON" shows PRESS over DEFAULT BUTTON, "EMETER CALIBRATION" shows EMETER over
    // CALIBRATION, and any other name shows TEST over the name itself.
    const char* first = std::strcmp(name, "DEFAULT BUTTON") == 0 ? "PRESS" : calibration ? "EMETER" : "TEST";
    const char* second = calibration ? "CALIBRATION" : name;
    showScreen([&](panel::Display& d) {
        addLabel(d, first, 15);
        addLabel(d, second, 30);
    });
}

void sendCheckerboardToDisplay()
{
    showScreen([](panel::Display& d) { addImage(d, &img_CheckerBoard, 0, 0); });
}

void sendInversedCheckerboardToDisplay()
{
    showScreen([](panel::Display& d) { addImage(d, &img_CheckerBoardInv, 0, 0); });
}

// x is the arrow's left edge: it spans columns 100–124 here, 54–78 for ENTER and 6–30 for DOWN.
void sendPressUpButton() { showArrow(100); }

void sendPressEnterButton() { showArrow(54); }

void sendPressDownButton() { showArrow(6); }

int getDisplayButtonInput(int keyCode)
{
    // Non-blocking, so each read returns at once when nothing is queued and the polling loop does
    // the waiting.
    const int fd = open(SELFTEST_KEYS_PATH, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return kErrNoKey;
    }
    input_event ev{};
    // Drains every queued event so that only presses after this call count.
    while (readEvent(fd, &ev)) {
        // what came before the question does not answer it
    }
    // The first key pressed decides; synchronisation reports and releases
    // left from before do not.
    int result = kErrNoKey;
    for (int poll = 0; poll < kKeyPolls && result == kErrNoKey; ++poll) {
        while (readEvent(fd, &ev)) {
            // Value 0 is a release, so any other key value (press or repeat) answers: a matching
            // code gives 0 and any other key kErrWrongKey.
            if (ev.type == EV_KEY && ev.value != 0) {
                result = ev.code == keyCode ? 0 : kErrWrongKey;
                break;
            }
        }
        if (result == kErrNoKey && poll + 1 < kKeyPolls) {
            selfcheck::sleepMs(kKeyPollMs);
        }
    }
    // The key asked for must also come up again.
    while (result == 0) {
        if (readEvent(fd, &ev)) {
            if (ev.type == EV_KEY && ev.code == keyCode && ev.value == 0) {
                break;
            }
            continue;
        }
        selfcheck::sleepMs(kKeyPollMs);
    }
    close(fd);
    return result;
}
