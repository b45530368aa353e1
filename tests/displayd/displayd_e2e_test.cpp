// displayd as a process on the simulated board: its start and stop, the
// menu on pdusim's frame buffer against its reference picture, keys pressed
// through pdusim, the backlight, and a breaker tripped on the board reaching
// the panel through relayd.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "panel/frame.h"
#include "panel/png.h"
#include "pdu/reports.h"
#include "pdusim/testkit.h"

namespace {

std::string bin(const std::string& program)
{
    const char* b = std::getenv("PDU_BUILD_DIR");
    return std::string(b ? b : "build") + "/bin/" + program;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::system(("mkdir -p " + path.substr(0, path.rfind('/'))).c_str());
    std::ofstream(path, std::ios::trunc) << text;
}

std::string syslogText()
{
    const char* d = std::getenv("PDU_SANDBOX_DIR");
    return readFile(std::string(d ? d : "/run/sandbox") + "/syslog.log");
}

// Waits end on the event; their bound only stops a test that would hang.
const double kBound = pdusim::testkit::bound(30);

bool waitFor(const std::function<bool()>& done, double seconds = kBound)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

pid_t spawn(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int exitCode(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void fixture(const std::string& json)
{
    FILE* p = popen((pdusim::testkit::binCommand("reportfixture") + " write -").c_str(), "w");
    ASSERT_NE(p, nullptr);
    std::fputs(json.c_str(), p);
    ASSERT_EQ(pclose(p), 0) << json;
}

void removeReport(ReportType_t type)
{
    const int id = shmget(reportKey(type), 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

std::vector<uint8_t> reference(const std::string& name)
{
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    EXPECT_TRUE(panel::pngRead(std::string(DISPLAYD_PICTURES) + "/" + name + ".png", pixels, w, h)) << name;
    return pixels;
}

class DisplaydE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(std::system("rm -rf /home/system/settings /home/system/state /tmp/misc"), 0);
        for (ReportType_t t : {REPORT_TYPE_RELAYS, REPORT_TYPE_INPUTS, REPORT_TYPE_EXTDEV}) removeReport(t);
        sim_ = std::make_unique<pdusim::testkit::Simulator>(pdusim::testkit::scenarioPath("default.json"));
    }
    void TearDown() override
    {
        for (pid_t* p : {&displayd_, &relayd_})
            if (*p > 0) {
                kill(*p, SIGINT);
                exitCode(*p);
                *p = -1;
            }
        sim_.reset();
    }

    // The settings of a controller whose inputs are all off and whose only
    // device is an enabled keypad panel: the fixture's empty inputs and
    // external-devices reports match them (a keypad panel reports nothing).
    void settings(int timeout = 5)
    {
        writeFile("/home/system/settings/pdu/devices.json", "{\"devices\":[\"Keypad;1;1;0;0;0;2;5;2\"]}");
        writeFile("/home/system/settings/pdu/lan.json",
                  "{\"activeIfaceNum\":1,\"iface\":[{\"ip\":\"192.168.0.10\",\"mask\":\"255.255.255.0\","
                  "\"gate\":\"192.168.0.1\",\"dhcp\":false}],\"bridged\":false,\"dns\":[\"\",\"\"]}");
        writeFile("/home/system/settings/pdu/inputs.json", "{\"ob\":[],\"din\":[],\"ain\":[]}");
        writeFile("/home/system/settings/pdu/display.json",
                  "{\"enabled\":1,\"rotated\":0,\"brightness\":200,\"timeout\":" + std::to_string(timeout) + "}");
    }

    void startDisplayd()
    {
        displayd_ = spawn({bin("displayd")});
        ASSERT_GT(displayd_, 0);
    }

    std::string sim(const std::string& cmd) { return sim_->command(cmd); }

    // The panel's picture now, as pdusim saves it, and the backlight it reports.
    std::vector<uint8_t> picture(int* backlight = nullptr)
    {
        const std::string path = "/tmp/panel.png";
        const std::string reply = sim("fb png " + path);
        EXPECT_EQ(reply.rfind("ok backlight=", 0), 0u) << reply;
        if (backlight) *backlight = std::atoi(reply.c_str() + std::strlen("ok backlight="));
        std::vector<uint8_t> pixels;
        int w = 0, h = 0;
        EXPECT_TRUE(panel::pngRead(path, pixels, w, h));
        return pixels;
    }

    bool showsWithin(const std::vector<uint8_t>& want, double seconds = kBound)
    {
        return waitFor([&] { return picture() == want; }, seconds);
    }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t displayd_ = -1;
    pid_t relayd_ = -1;
};

const char* kUnit =
    "[{\"report\":\"relays\",\"num\":1,\"pdu\":[{\"name\":\"PDU\","
    "\"banks\":[{\"voltage\":229.6,\"current\":3.2,\"power\":0.736,\"activeEnergy\":2346,\"breakerState\":1},"
    "{\"voltage\":230.3,\"current\":6.1,\"power\":1.403,\"activeEnergy\":3346,\"breakerState\":1}],"
    "\"phases\":[{\"voltage\":230.4,\"current\":6.4,\"power\":1.472}],\"loads\":[{\"isOn\":1}]}]},"
    "{\"report\":\"inputs\"},{\"report\":\"extdev\"}]";

}  // namespace

TEST_F(DisplaydE2e, WithoutARelaysReportItEnds255)
{
    settings();
    const size_t before = syslogText().size();
    startDisplayd();
    EXPECT_EQ(exitCode(displayd_), 255);
    displayd_ = -1;
    EXPECT_TRUE(waitFor([&] {
        return syslogText().find("Unable To Initialize Relays Report Shared Memory", before) != std::string::npos;
    }));
}

TEST_F(DisplaydE2e, MenuOnTheBoardKeysBacklightAndStop)
{
    settings();
    fixture(kUnit);
    startDisplayd();
    const std::vector<uint8_t> menu = reference("menu");
    EXPECT_TRUE(showsWithin(menu)) << "the menu";
    int backlight = 0;
    picture(&backlight);
    EXPECT_EQ(backlight, 200);

    // UP then DOWN move the frame and back; ENTER opens POWER; held, back to the menu.
    ASSERT_EQ(sim("key UP"), "ok");
    std::vector<uint8_t> up;
    ASSERT_TRUE(waitFor([&] { return (up = picture()) != menu; }));
    ASSERT_EQ(sim("key DOWN"), "ok");
    ASSERT_TRUE(showsWithin(menu));
    ASSERT_EQ(sim("key ENTER"), "ok");
    ASSERT_TRUE(waitFor([&] { return picture() != menu; }));
    ASSERT_EQ(sim("key ENTER 900"), "ok");
    ASSERT_TRUE(showsWithin(menu));

    // Other keys and events change nothing: UP pressed after them (keys are
    // taken in order) moves the frame exactly as it did from the menu.
    ASSERT_EQ(sim("key down 30"), "ok");
    ASSERT_EQ(sim("key up 30"), "ok");
    ASSERT_EQ(sim("key event 3 103 1"), "ok");
    ASSERT_EQ(sim("key UP"), "ok");
    EXPECT_TRUE(showsWithin(up)) << "UP after the other keys";
    ASSERT_EQ(sim("key DOWN"), "ok");
    ASSERT_TRUE(showsWithin(menu));

    // Held 900 ms on the menu: turned (and saved); held again: upright.
    ASSERT_EQ(sim("key ENTER 900"), "ok");
    std::vector<uint8_t> turned(menu.rbegin(), menu.rend());
    EXPECT_TRUE(showsWithin(turned)) << "the menu upside down";
    EXPECT_NE(readFile("/home/system/settings/pdu/display.json").find("\"rotated\":1"), std::string::npos);
    ASSERT_EQ(sim("key ENTER 900"), "ok");
    EXPECT_TRUE(showsWithin(menu));
    // Held while the service got no processor (a busy board): press and
    // release are read together, and the hold still counts as long.
    ASSERT_EQ(kill(displayd_, SIGSTOP), 0);
    ASSERT_EQ(sim("key ENTER 900"), "ok");
    ASSERT_EQ(kill(displayd_, SIGCONT), 0);
    EXPECT_TRUE(showsWithin(turned)) << "a long press read late";

    const size_t before = syslogText().size();
    kill(displayd_, SIGINT);
    EXPECT_EQ(exitCode(displayd_), 0);
    displayd_ = -1;
    EXPECT_TRUE(waitFor([&] { return syslogText().find("[DISPLAY]: Exited", before) != std::string::npos; }));
}

TEST_F(DisplaydE2e, ScreensaverDimsAndAKeyLightsAgain)
{
    settings(0);
    fixture(kUnit);
    startDisplayd();
    int backlight = 0;
    ASSERT_TRUE(waitFor([&] {
        picture(&backlight);
        return backlight == 40;
    }));
    ASSERT_EQ(sim("key down UP"), "ok");
    EXPECT_TRUE(waitFor([&] {
        picture(&backlight);
        return backlight == 200;
    }));
    ASSERT_EQ(sim("key up UP"), "ok");
}

TEST_F(DisplaydE2e, LoadingScreenStopsOnSigint)
{
    settings();
    fixture("[{\"report\":\"relays\",\"num\":1,\"pdu\":[{\"name\":\"PDU\"}]},{\"report\":\"inputs\"},{\"report\":"
            "\"extdev\"}]");
    startDisplayd();
    EXPECT_TRUE(showsWithin(reference("loading"))) << "no phases: the loading screen";
    const size_t before = syslogText().size();
    kill(displayd_, SIGINT);
    EXPECT_EQ(exitCode(displayd_), 0) << "the loading screen ends on a stop";
    displayd_ = -1;
    EXPECT_TRUE(waitFor([&] { return syslogText().find("[DISPLAY]: Exited", before) != std::string::npos; }));
}

// A breaker tripped on the board (the voltage behind it gone): relayd reports
// it, the panel shows the alert.
TEST_F(DisplaydE2e, BreakerTrippedOnTheBoardThroughRelayd)
{
    ASSERT_EQ(std::system((pdusim::testkit::binCommand("pdufactory") + " >/dev/null").c_str()), 0);
    settings();
    fixture("[{\"report\":\"inputs\"},{\"report\":\"extdev\"}]");
    relayd_ = spawn({bin("relayd")});
    ASSERT_TRUE(waitFor([] { return syslogText().find("RELAYS: Started") != std::string::npos; }));
    startDisplayd();
    // relayd's first report on the panel: the menu, before the breaker trips.
    ASSERT_TRUE(showsWithin(reference("menu"))) << "the menu from relayd's report";
    // The default rack's first bank: its breaker cuts the outlet module behind it.
    ASSERT_EQ(sim("dev set 1 1 ch*.voltage 0"), "ok");
    // The title blinks: either phase of the alert page is fine.
    const std::vector<uint8_t> alert = reference("alert-2-first");
    std::vector<uint8_t> dark = alert;
    for (int y = 0; y < 27; ++y)
        for (int x = 0; x < panel::kScreenWidth; ++x) dark[size_t(y * panel::kScreenWidth + x)] = panel::kLight;
    EXPECT_TRUE(waitFor([&] {
        const std::vector<uint8_t> now = picture();
        return now == alert || now == dark;
    })) << "the alert for L1.1";
    ASSERT_EQ(sim("dev set 1 1 ch*.voltage 231.4"), "ok");
    EXPECT_TRUE(showsWithin(reference("menu"))) << "cleared: the menu";
}
