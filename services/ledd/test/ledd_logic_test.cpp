// ledd's patterns, reset button and login requests on the simulated board,
// with the blink step's pause counted instead of slept.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "pdu/ipc.h"
#include "pdusim/testkit.h"
#include "sandbox_log.h"
#include "statled.h"
#include "timing.h"

using namespace ledd;

namespace {

class Ledd : public ::testing::Test {
protected:
    void SetUp() override
    {
        s.lines = lines.get();
        s.sleep = [this](int ms) { pauses.push_back(ms); };
        s.guardCopy = [this](GuardReport* r) {
            *r = guard;
            return true;
        };
        logStart = sandbox::logMark();
        ASSERT_EQ(statledInit(s), 0);
    }
    void TearDown() override { statledDeinit(s); }

    int logCount(const std::string& what)
    {
        std::string text = sandbox::logSynced().substr(logStart);
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }
    // One pass of the main loop; the LED lines as (red, green) afterwards.
    std::pair<int, int> pass()
    {
        statledGuardColours(s);
        statledButtonCheck(s);
        statledBlinkStep(s);
        statledRequestsDrain(s);
        return {gpioLineLevelGet(timing::kRedLine), gpioLineLevelGet(timing::kGreenLine)};
    }
    std::vector<std::pair<int, int>> passes(int n)
    {
        std::vector<std::pair<int, int>> out;
        for (int i = 0; i < n; ++i) out.push_back(pass());
        return out;
    }
    void send(const void* data, size_t length)
    {
        int fd = pdu::dgramClientOpen();
        ASSERT_EQ(pdu::dgramSendTo(fd, PDU_STATLED_SOCKET_PATH, data, length), (ssize_t)length);
        pdu::dgramClose(fd);
    }
    void login(int lan, const char* user, uint8_t on = 1)
    {
        StatLedRequest r{};
        r.lanIdx = (uint8_t)lan;
        r.on = on;
        std::snprintf(r.user, sizeof r.user, "%s", user);
        send(&r, sizeof r);
        statledRequestsDrain(s);
    }
    std::string lanLed(int lan) { return sim.command("board get gpio." + std::to_string(timing::kLanLedLines[lan])); }

    pdusim::testkit::Simulator sim{R"({"lines": [], "board": {"gpio.128": 1}})"};
    std::unique_ptr<LedLines> lines = boardLedLines();
    StatledState s;
    GuardReport guard{};
    std::vector<int> pauses;
    size_t logStart = 0;
};

using Lines = std::vector<std::pair<int, int>>;

TEST_F(Ledd, PatternsFollowTheGuardReport)
{
    // Red starts lit as the lines are requested.
    EXPECT_EQ(sim.command("board get gpio.129"), "ok 1");
    EXPECT_EQ(sim.command("board get gpio.130"), "ok 0");
    // Disarmed and normal: red 0, green 1, steadily, 1 s a step.
    EXPECT_EQ(passes(3), (Lines{{0, 1}, {0, 1}, {0, 1}}));
    EXPECT_EQ(pauses, (std::vector<int>{1000, 1000, 1000}));
    // Armed: green toggles with red 0 (both values 0 drive both lines to 1).
    guard.guardIsOn = 1;
    EXPECT_EQ(passes(4), (Lines{{1, 1}, {0, 1}, {1, 1}, {0, 1}}));
    // Warning or alarm: red toggles with green 0.
    guard.status = PDU_STATUS_ALARM;
    Lines alarm = passes(4);
    EXPECT_EQ(alarm[0], alarm[2]);
    EXPECT_NE(alarm[0], alarm[1]);
    EXPECT_TRUE((alarm[0] == std::pair<int, int>{1, 0}) || (alarm[1] == std::pair<int, int>{1, 0}));
    // An entrance delay with the state normal: red and green alternate every 500 ms.
    guard.status = PDU_STATUS_NORMAL;
    guard.entranceTriggered = 1;
    pauses.clear();
    Lines entrance = passes(4);
    EXPECT_EQ(pauses, (std::vector<int>{500, 500, 500, 500}));
    EXPECT_EQ(entrance[1], (std::pair<int, int>{1 - entrance[0].first, 1 - entrance[0].second}));
    EXPECT_NE(entrance[1].first, entrance[1].second);
    // The line history the board kept carries the same story.
    EXPECT_EQ(sim.command("board history gpio.130 1").substr(0, 5), "ok 1 ");
}

TEST_F(Ledd, ResetButtonHeldOverridesThePattern)
{
    guard.guardIsOn = 1;
    ASSERT_TRUE(sim.ok("board set gpio.128 0"));
    pauses.clear();
    Lines held = passes(20);
    EXPECT_EQ(pauses, std::vector<int>(20, 250));
    for (size_t i = 1; i < held.size(); ++i) EXPECT_NE(held[i], held[i - 1]) << i;
    EXPECT_EQ(logCount("Reset button pressed"), 1);
    // Still held after 20 passes: steady green.
    EXPECT_EQ(passes(2), (Lines{{0, 1}, {0, 1}}));
    ASSERT_TRUE(sim.ok("board set gpio.128 1"));
    pauses.clear();
    passes(2);
    EXPECT_EQ(pauses, (std::vector<int>{1000, 1000}));  // back to the armed pattern
    EXPECT_FALSE(s.fast);
    // A button that cannot be read changes nothing.
    ASSERT_TRUE(sim.ok("board del gpio.128"));
    passes(1);
    EXPECT_EQ(s.buttonCounter, 0);
}

TEST_F(Ledd, LoginsLightTheirLanLed)
{
    EXPECT_EQ(lanLed(0), "ok 1");
    login(0, "admin");
    login(0, "admin");
    EXPECT_EQ(lanLed(0), "ok 0");
    EXPECT_EQ(lanLed(1), "ok 1");
    login(0, "admin", 0);
    EXPECT_EQ(lanLed(0), "ok 0");  // one login left
    login(0, "admin", 5);          // any value but 1 is a logout
    EXPECT_EQ(lanLed(0), "ok 1");
    login(0, "nobody", 0);  // a user not in the list: nothing
    EXPECT_EQ(s.lanLogins[0], 0u);
    // Names compare in their first 50 characters.
    std::string longName(60, 'x');
    login(1, longName.c_str());
    login(1, std::string(50, 'x').c_str(), 0);
    EXPECT_EQ(lanLed(1), "ok 1");
}

TEST_F(Ledd, BadRequestsAreDropped)
{
    StatLedRequest r{};
    r.lanIdx = 0;
    r.on = 1;
    std::snprintf(r.user, sizeof r.user, "admin");
    char longer[sizeof r + 1] = {};
    std::memcpy(longer, &r, sizeof r);
    send(&r, sizeof r - 1);  // 52 bytes
    send(longer, sizeof longer);
    statledRequestsDrain(s);
    EXPECT_EQ(s.lanLogins[0], 0u);
    r.lanIdx = 2;
    send(&r, sizeof r);
    r.lanIdx = 200;
    send(&r, sizeof r);
    r.lanIdx = 1;
    r.user[0] = '\0';
    send(&r, sizeof r);
    statledRequestsDrain(s);
    EXPECT_EQ(s.lanLogins[1], 0u);
    EXPECT_EQ(logCount("Invalid lanIdx: 2 (must be 0 or 1)"), 1);
    EXPECT_EQ(logCount("Invalid lanIdx: 200 (must be 0 or 1)"), 1);
    EXPECT_EQ(logCount("Empty username in SERV LED request"), 1);
    // The lists are bounded: new names past the bound are not counted.
    for (size_t i = 0; i < timing::kMaxUsersPerLan + 5; ++i) login(0, ("user" + std::to_string(i)).c_str());
    EXPECT_EQ(s.users[0].size(), timing::kMaxUsersPerLan);
    EXPECT_EQ(s.lanLogins[0], timing::kMaxUsersPerLan);
    login(0, "user0");  // a known name still counts
    EXPECT_EQ(s.lanLogins[0], timing::kMaxUsersPerLan + 1);
}

TEST_F(Ledd, SocketOpenToEveryoneAndGoneAtTheEnd)
{
    struct stat st {};
    ASSERT_EQ(stat(PDU_STATLED_SOCKET_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    login(0, "admin");
    statledDeinit(s);
    EXPECT_NE(stat(PDU_STATLED_SOCKET_PATH, &st), 0);
    EXPECT_EQ(lanLed(0), "ok 1");
    EXPECT_EQ(s.lanLogins[0], 0u);
    ASSERT_EQ(statledInit(s), 0);  // for TearDown
}

// Every account may send to the socket: one that keeps it full never holds
// the pass (a drain takes a bounded number of requests, the rest wait for
// the next pass), and its bad requests leave a bounded number of warnings.
TEST_F(Ledd, AFullSocketIsReadOverPassesAndItsWarningsAreBounded)
{
    StatLedRequest r{};
    r.lanIdx = 0;
    r.on = 1;
    std::snprintf(r.user, sizeof r.user, "flood");
    const int fd = pdu::dgramClientOpen();
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strcpy(to.sun_path, PDU_STATLED_SOCKET_PATH);
    auto fill = [&] {
        int queued = 0;
        while (sendto(fd, &r, sizeof r, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof r)
            ++queued;
        return queued;
    };
    const int queued = fill();
    ASSERT_GT(queued, timing::kRequestsPerPass);
    statledRequestsDrain(s);
    EXPECT_EQ(s.lanLogins[0], static_cast<uint32_t>(timing::kRequestsPerPass));
    while (s.lanLogins[0] < static_cast<uint32_t>(queued)) statledRequestsDrain(s);
    EXPECT_EQ(s.lanLogins[0], static_cast<uint32_t>(queued));
    // Bad requests without pause: the warnings of a burst, then counted.
    r.lanIdx = 7;
    for (int round = 0; round < 100; ++round) {
        fill();
        statledRequestsDrain(s);
    }
    pdu::dgramClose(fd);
    EXPECT_GE(logCount("Invalid lanIdx: 7 (must be 0 or 1)"), 1);
    EXPECT_LE(logCount("Invalid lanIdx: 7 (must be 0 or 1)"), static_cast<int>(timing::kWarningBurst) + 1);
}

// Other accounts may send to the shared socket and keep its queue full: the
// web back end's and the console's notices (root's, through the socket's
// twin) get through all the same and are taken first. A notice that cannot
// be delivered is told to its sender, who logs it at a bounded rate.
TEST_F(Ledd, RootsNoticesGetThroughAnotherAccountsFlood)
{
    if (!getpwuid(4100)) GTEST_SKIP() << "the sandbox maps no second account";
    int counted[2];
    ASSERT_EQ(pipe(counted), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (setresgid(4100, 4100, 4100) != 0 || setresuid(4100, 4100, 4100) != 0) _exit(2);
        StatLedRequest r{};
        r.lanIdx = 1;
        r.on = 1;
        std::snprintf(r.user, sizeof r.user, "flood");
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strcpy(to.sun_path, PDU_STATLED_SOCKET_PATH);
        int queued = 0;
        while (sendto(fd, &r, sizeof r, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof r)
            ++queued;
        (void)!write(counted[1], &queued, sizeof queued);
        _exit(errno == EAGAIN ? 0 : 1);
    }
    int queued = 0;
    ASSERT_EQ(read(counted[0], &queued, sizeof queued), (ssize_t)sizeof queued);
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_EQ(status, 0);
    ASSERT_GT(queued, 0) << "the account's datagrams fill the queue";
    ASSERT_EQ(statledApiBegin(), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(statledServUserSet(0, STATLED_SERV_USER_LOGIN, "admin"), 0) << i;
    statledRequestsDrain(s);
    EXPECT_EQ(s.lanLogins[0], 3u);
    EXPECT_EQ(s.lanLogins[1], 0u);
    EXPECT_EQ(lanLed(0), "ok 0");
    // The service gone: every notice fails, told once.
    statledDeinit(s);
    for (int i = 0; i < 20; ++i) EXPECT_NE(statledServUserSet(0, STATLED_SERV_USER_LOGOUT, "admin"), 0) << i;
    EXPECT_EQ(logCount("Can't send LED request to " PDU_STATLED_SOCKET_PATH), 1);
    statledApiEnd();
    close(counted[0]);
    close(counted[1]);
    ASSERT_EQ(statledInit(s), 0);  // for TearDown
}

}  // namespace
