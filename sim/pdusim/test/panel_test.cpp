// The board's front panel as displayd and people meet it: the frame buffer
// file, its picture through `fb png`, the backlight file, and key presses
// arriving as whole input_event records in the host's layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "panel/png.h"
#include "panel/ui.h"
#include "pdusim/testkit.h"

using pdusim::testkit::Simulator;

namespace {

const char* kScenario = R"({"lines": []})";

// Every record that arrives within ms.
std::vector<input_event> readEvents(int fd, int ms)
{
    std::vector<input_event> out;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
        input_event ev;
        if (read(fd, &ev, sizeof ev) != ssize_t(sizeof ev)) break;
        out.push_back(ev);
    }
    return out;
}

double seconds(const input_event& ev) { return double(ev.input_event_sec) + double(ev.input_event_usec) / 1e6; }

}  // namespace

TEST(PdusimPanel, FrameBufferPictureAndBacklight)
{
    Simulator sim(kScenario);
    std::ifstream fb0("/dev/fb0", std::ios::binary);
    std::string frame((std::istreambuf_iterator<char>(fb0)), std::istreambuf_iterator<char>());
    EXPECT_EQ(frame, std::string(panel::kFrameBytes, '\0'));  // dark at power-up

    // Drawn at 90 degrees, as the panel is mounted, the picture is the page.
    panel::Display page;
    panel::Obj* title = page.createLabel();
    title->setText("MENU");
    title->setPos(19, 3);
    panel::Obj* frameBox = page.createBar();
    frameBox->setSize(64, 14);
    frameBox->setPos(0, 23);
    page.timerHandler();
    {
        std::ofstream out("/dev/fb0", std::ios::binary);
        out.write(reinterpret_cast<const char*>(page.frame()), panel::kFrameBytes);
    }
    std::ofstream("/sys/class/backlight/ssd1307fb0/brightness") << "40\n";
    EXPECT_EQ(sim.command("fb png /tmp/menu.png"), "ok backlight=40");
    std::vector<uint8_t> picture;
    int w = 0, h = 0;
    ASSERT_TRUE(panel::pngRead("/tmp/menu.png", picture, w, h));
    ASSERT_EQ(w, panel::kScreenWidth);
    ASSERT_EQ(h, panel::kScreenHeight);
    EXPECT_EQ(std::memcmp(picture.data(), page.picture(), panel::kScreenPixels), 0);
    EXPECT_EQ(sim.command("backlight"), "ok 40");

    // pdusimctl takes a relative file from its own folder.
    EXPECT_EQ(
        std::system(("cd /tmp && " + pdusim::testkit::binCommand("pdusimctl") + " fb png rel.png >/dev/null").c_str()),
        0);
    EXPECT_EQ(access("/tmp/rel.png", F_OK), 0);
    EXPECT_EQ(sim.command("fb png /no/such/folder/x.png").rfind("err ", 0), 0u);
    EXPECT_EQ(sim.command("fb"), "err usage: fb png FILE");
}

TEST(PdusimPanel, KeysArriveAsWholeEventRecords)
{
    Simulator sim(kScenario);
    int fd = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);

    ASSERT_EQ(sim.command("key ENTER 300"), "ok");  // answered once released
    std::vector<input_event> ev = readEvents(fd, 100);
    ASSERT_EQ(ev.size(), 4u);
    struct Want {
        unsigned type, code;
        int value;
    } want[] = {{EV_KEY, KEY_ENTER, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_ENTER, 0}, {EV_SYN, SYN_REPORT, 0}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ev[i].type, want[i].type) << i;
        EXPECT_EQ(ev[i].code, want[i].code) << i;
        EXPECT_EQ(ev[i].value, want[i].value) << i;
    }
    EXPECT_GE(seconds(ev[2]) - seconds(ev[0]), 0.29);

    struct Case {
        const char* cmd;
        unsigned type, code;
        int value;
    } cases[] = {{"key down UP", EV_KEY, KEY_UP, 1},
                 {"key up 108", EV_KEY, KEY_DOWN, 0},
                 {"key down 30", EV_KEY, 30, 1},
                 {"key event 3 0 5", EV_ABS, 0, 5}};
    for (const Case& c : cases) {
        ASSERT_EQ(sim.command(c.cmd), "ok") << c.cmd;
        ev = readEvents(fd, 50);
        ASSERT_GE(ev.size(), 1u) << c.cmd;
        EXPECT_EQ(ev[0].type, c.type) << c.cmd;
        EXPECT_EQ(ev[0].code, c.code) << c.cmd;
        EXPECT_EQ(ev[0].value, c.value) << c.cmd;
    }
    for (const char* bad : {"key LEFT", "key ENTER -1", "key down", "key event 1 2"})
        EXPECT_EQ(sim.command(bad).rfind("err usage", 0), 0u) << bad;

    // A press held by one client does not hold up the others.
    std::string held;
    std::thread press([&] { held = sim.command("key UP 400"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim.command("ping"), "ok pdusim");
    press.join();
    EXPECT_EQ(held, "ok");
    close(fd);

    // Stopped, the board takes its panel files away.
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_NE(access("/dev/input/event0", F_OK), 0);
    EXPECT_NE(access("/dev/fb0", F_OK), 0);
}
