// The panel's self-test screens on the simulated board's frame buffer and keys.
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "panel/frame.h"
#include "panel/png.h"
#include "panel/ui.h"
#include "pdusim/testkit.h"
#include "selfcheck/clock.h"
#include "selfcheck/screens.h"

using pdusim::testkit::Simulator;

namespace {

const char* kScenario = R"({"lines": []})";

// The frame as it stands (128 x 64, one byte a pixel, 1 lit).
std::vector<uint8_t> framePicture()
{
    std::ifstream in("/dev/fb0", std::ios::binary);
    std::string frame((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    frame.resize(panel::kFrameBytes, '\0');
    std::vector<uint8_t> picture(size_t(panel::kFrameWidth) * panel::kFrameHeight);
    for (int y = 0; y < panel::kFrameHeight; ++y) {
        for (int x = 0; x < panel::kFrameWidth; ++x) {
            picture[size_t(y * panel::kFrameWidth + x)] =
                panel::framePixel(reinterpret_cast<const uint8_t*>(frame.data()), x, y) ? 1 : 0;
        }
    }
    return picture;
}

std::vector<uint8_t> shownNow()
{
    displayRefresh();
    return framePicture();
}

// A clock whose sleeps run the next queued action first: what the operator
// does while the test waits, in order, without depending on timing.
class OperatorClock : public selfcheck::FakeClock {
public:
    std::deque<std::function<void()>> actions;
    void sleepMs(int64_t ms) override
    {
        if (!actions.empty()) {
            auto a = std::move(actions.front());
            actions.pop_front();
            a();
        }
        FakeClock::sleepMs(ms);
    }
};

class ScreensTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(displayInit(), 0); }
    void TearDown() override { displayDeinit(); }
    Simulator sim{kScenario};
};

TEST_F(ScreensTest, CheckerboardsMatchTheirReference)
{
    // The reference: 8 x 8 squares over 128 x 64, the top-left one white.
    std::vector<uint8_t> reference(size_t(panel::kFrameWidth) * panel::kFrameHeight);
    for (int y = 0; y < panel::kFrameHeight; ++y) {
        for (int x = 0; x < panel::kFrameWidth; ++x) {
            reference[size_t(y * panel::kFrameWidth + x)] = ((x / 8) % 2 == (y / 8) % 2) ? 1 : 0;
        }
    }
    ASSERT_TRUE(panel::pngWrite("/run/sandbox/checkerboard-reference.png", reference.data(), panel::kFrameWidth,
                                panel::kFrameHeight));

    sendCheckerboardToDisplay();
    const std::vector<uint8_t> shown = shownNow();
    ASSERT_TRUE(
        panel::pngWrite("/run/sandbox/checkerboard.png", shown.data(), panel::kFrameWidth, panel::kFrameHeight));
    std::vector<uint8_t> a, b;
    int w = 0, h = 0;
    ASSERT_TRUE(panel::pngRead("/run/sandbox/checkerboard-reference.png", a, w, h));
    ASSERT_TRUE(panel::pngRead("/run/sandbox/checkerboard.png", b, w, h));
    EXPECT_EQ(a, b);

    sendInversedCheckerboardToDisplay();
    const std::vector<uint8_t> inverse = shownNow();
    for (size_t i = 0; i < reference.size(); ++i) {
        ASSERT_EQ(inverse[i], 1 - reference[i]) << i;
    }
    // The display tests' own names leave their screen as it is.
    sendTestName("DISPLAY");
    sendTestName("DISPLAY BTNS");
    EXPECT_EQ(shownNow(), inverse);
}

TEST_F(ScreensTest, TextsAndArrowsWhereThePanelWantsThem)
{
    EXPECT_EQ(textCenterX("TEST"), 52);
    EXPECT_EQ(textCenterX("CALIBRATION"), 33);
    EXPECT_EQ(textCenterX(""), 64);

    // Labels at the centred x and the fixed lines y 15 and 30.
    const struct {
        const char* name;
        const char* first;
        int firstX;
        const char* second;
        int secondX;
    } cases[] = {
        {"EMETER CALIBRATION", "EMETER", textCenterX("EMETER"), "CALIBRATION", 33},
        {"RS-485 #1", "TEST", 52, "RS-485 #1", textCenterX("RS-485 #1")},
        {"DEFAULT BUTTON", "PRESS", textCenterX("PRESS"), "DEFAULT BUTTON", textCenterX("DEFAULT BUTTON")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panel::Display want(panel::Rotation::Deg0);
        panel::Obj* first = want.createLabel();
        first->setText(c.first);
        first->setPos(c.firstX, 15);
        panel::Obj* second = want.createLabel();
        second->setText(c.second);
        second->setPos(c.secondX, 30);
        want.timerHandler();
        sendTestName(c.name);
        displayRefresh();
        std::ifstream in("/dev/fb0", std::ios::binary);
        std::string frame((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(frame, std::string(reinterpret_cast<const char*>(want.frame()), panel::kFrameBytes));
    }

    // The arrow over each key: three light rows, then a light wedge down to
    // two pixels between dark flanks.
    const struct {
        void (*show)();
        int x;
    } arrows[] = {{sendPressUpButton, 100}, {sendPressEnterButton, 54}, {sendPressDownButton, 6}};
    for (const auto& a : arrows) {
        SCOPED_TRACE(a.x);
        a.show();
        const std::vector<uint8_t> p = shownNow();
        auto lightIn = [&](int y) {
            int n = 0;
            for (int x = a.x; x < a.x + 25; ++x) {
                n += p[size_t(y * panel::kFrameWidth + x)];
            }
            return n;
        };
        for (int y = 30; y < 33; ++y) {
            EXPECT_EQ(lightIn(y), 25) << y;
        }
        EXPECT_EQ(lightIn(52), 2);
        EXPECT_EQ(p[size_t(52 * panel::kFrameWidth + a.x)], 0);
        EXPECT_EQ(p[size_t(52 * panel::kFrameWidth + a.x + 24)], 0);
        for (int y = 34; y < 53; ++y) {
            EXPECT_LE(lightIn(y), lightIn(y - 1)) << y;
        }
    }
}

TEST_F(ScreensTest, KeyAnswers)
{
    OperatorClock clock;
    selfcheck::ScopedClock use(clock);

    // Nobody presses: 61 looks, 500 ms apart.
    EXPECT_EQ(getDisplayButtonInput(kPanelKeyUp), 79);
    EXPECT_EQ(clock.slept(), 60 * 500);

    // A press from before the question does not count; the asked key pressed
    // and released does.
    ASSERT_EQ(sim.command("key down UP"), "ok");
    clock.actions = {[&] { sim.command("key up UP"); }, [&] { sim.command("key down UP"); },
                     [&] { sim.command("key up UP"); }};
    EXPECT_EQ(getDisplayButtonInput(kPanelKeyUp), 0);
    EXPECT_TRUE(clock.actions.empty());

    // Another key first: 80 at once, without waiting for its release.
    clock.actions = {[&] { sim.command("key down ENTER"); }};
    EXPECT_EQ(getDisplayButtonInput(kPanelKeyUp), 80);
    sim.command("key up ENTER");

    // Events other than keys do not decide.
    clock.actions = {[&] { sim.command("key event 3 0 5"); }, [&] { sim.command("key down DOWN"); },
                     [&] { sim.command("key up DOWN"); }};
    EXPECT_EQ(getDisplayButtonInput(kPanelKeyDown), 0);
}

TEST(Screens, WithoutTheDisplay)
{
    displayDeinit();  // never started: nothing happens
    ASSERT_NE(access("/dev/fb0", F_OK), 0);
    EXPECT_EQ(displayInit(), 76);
    sendTestName("RTC");
    sendCheckerboardToDisplay();
    sendPressUpButton();
    displayRefresh();
    EXPECT_EQ(getDisplayButtonInput(kPanelKeyUp), 79);
    displayDeinit();
}

TEST(Screens, InitTwiceRunsOneThread)
{
    Simulator sim(kScenario);
    ASSERT_EQ(displayInit(), 0);
    const pthread_t first = thrDispUpd;
    EXPECT_EQ(displayInit(), 0);
    EXPECT_TRUE(pthread_equal(first, thrDispUpd));
    // Screens drawn while the update thread draws: one lock keeps them apart.
    for (int i = 0; i < 200; ++i) {
        sendTestName(i % 2 ? "RTC" : "EEPROM");
        sendCheckerboardToDisplay();
    }
    displayDeinit();
    displayDeinit();
    // Up again after a stop.
    EXPECT_EQ(displayInit(), 0);
    displayDeinit();
}

}  // namespace
