// relayd's transparent mode against pdusim: line 1 handed to the TCP bridge
// reaches the modules from a TCP client while relayd polls nothing; a change
// of the serial settings brings the normal mode back. A client that comes
// and goes again and again is logged at a bounded rate. A bridge whose port
// is taken leaves the line to the modules.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "pdusim/testkit.h"
#include "relayd_harness.h"

using namespace relayd_e2e;

namespace {

std::string serialSettings(bool transparent, int tt)
{
    auto line = [&](int n, bool t) {
        return "{\"type\":\"RS485\",\"baud\":115200,\"parity\":0,\"stopbit\":1,\"datalen\":8,\"port\":" +
            std::to_string(60000 + n) + ",\"transparent\":" + (t ? "true" : "false") +
            ",\"ro\":false,\"hw\":" + std::to_string(n ? 2 : 1) + ",\"tt\":" + std::to_string(tt) + "}";
    };
    return "{\"serial\":[" + line(0, transparent) + "," + line(1, false) + "]}";
}

uint16_t crc(const uint8_t* data, size_t n)
{
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= data[i];
        for (int b = 0; b < 8; ++b) c = (c & 1) ? (uint16_t)((c >> 1) ^ 0xA001) : (uint16_t)(c >> 1);
    }
    return c;
}

// One Modbus RTU exchange over the bridge's TCP port: the answer's bytes.
std::vector<uint8_t> exchange(int fd, std::vector<uint8_t> frame)
{
    uint16_t c = crc(frame.data(), frame.size());
    frame.push_back((uint8_t)c);
    frame.push_back((uint8_t)(c >> 8));
    if (send(fd, frame.data(), frame.size(), 0) != (ssize_t)frame.size()) return {};
    std::vector<uint8_t> answer;
    uint8_t buffer[256];
    waitFor(
        [&] {
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) answer.insert(answer.end(), buffer, buffer + n);
            return answer.size() >= 5 && crc(answer.data(), answer.size()) == 0;
        },
        bound(5));
    return answer;
}

int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(RelaydTransparent, LineOneThroughTheBridgeUntilTheSerialSettingsChange)
{
    ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR " /home/system/settings/pdu /home/system/state /tmp/misc"), 0);
    ASSERT_TRUE(placeFactoryFiles());
    pdusim::testkit::Simulator sim("default.json");
    // Line 1 offered as a transparent port; relayd reserves the line itself
    // (its modules are on it), so transparent mode is chosen. tt 1: half
    // transparency, a one-second answer wait.
    writeFile("/home/system/settings/pdu/serial.json", serialSettings(true, 1));
    pid_t relayd = spawn({buildDir() + "/bin/relayd"});
    ASSERT_TRUE(waitFor(
        [] { return syslogText().find("RELAYS: Listening transparent port 60000") != std::string::npos; }, bound(20)));
    EXPECT_NE(syslogText().find("RELAYS: Transparent server is working in half transparent mode"), std::string::npos);
    EXPECT_NE(readFile("/home/system/settings/pdu/serial.json").find("\"ro\":true"), std::string::npos);
    ASSERT_EQ(sim.command("framelog 1 clear"), "ok");

    int fd = connectTo(60000);
    ASSERT_GE(fd, 0);
    // Holding 0x0001-0x0002 of the module at 1: its family and variant (17, 22).
    std::vector<uint8_t> answer = exchange(fd, {1, 3, 0x00, 0x01, 0x00, 0x02});
    ASSERT_EQ(answer.size(), 9u);
    EXPECT_EQ(answer[0], 1);
    EXPECT_EQ(answer[1], 3);
    EXPECT_EQ(answer[4], 17);
    EXPECT_EQ(answer[6], 22);
    // A relay of the module at 2, switched by the client.
    answer = exchange(fd, {2, 6, 0x05, 0x02, 0x00, 0x00});
    ASSERT_EQ(answer.size(), 8u);
    EXPECT_EQ(sim.command("dev get 1 pdu.m2 relay3"), "ok 0");
    // Nothing but the client's two frames went over the line: relayd polls nothing.
    settle(std::chrono::milliseconds(1500));
    std::string frames = sim.command("framelog 1");
    EXPECT_EQ(countOf(frames, " in "), 2) << frames;
    EXPECT_EQ(syslogText().find("RELAYS: Modbus-thread started"), std::string::npos);

    // The settings change: the bridge stops, a new pass polls the line again.
    int started = countOf(syslogText(), "RELAYS: Started");
    writeFile("/home/system/settings/pdu/serial.json", serialSettings(false, 1));
    ASSERT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Started") > started; }, bound(15)));
    EXPECT_NE(syslogText().find("RELAYS: Transparent server: closed"), std::string::npos);
    RelaysReport r{};
    EXPECT_TRUE(
        waitFor([&] { return reportRead(&r) && r.pdu[0].loadNum == 12 && r.pdu[0].loads[6].current > 0; }, bound(10)));
    // The outlet the client switched off is switched on again: no saved state says otherwise.
    EXPECT_TRUE(waitFor([&] { return sim.command("dev get 1 pdu.m2 relay3") == "ok 1"; }, bound(5)));
    close(fd);
    int status = stopAndWait(relayd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// relayd's processor time so far, in clock ticks (user and system).
long cpuTicks(pid_t pid)
{
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    std::istringstream fields(stat.substr(at + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int k = 3; k <= 15 && fields >> field; ++k) {
        if (k == 14) utime = std::stol(field);
        if (k == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// A second client waits in the backlog while the first holds the port, and
// the bridge waits with it instead of turning without a pause; it is served
// once the first goes.
TEST(RelaydTransparent, ASecondClientWaitsWithoutTurningTheLoop)
{
    ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR " /home/system/settings/pdu /home/system/state /tmp/misc"), 0);
    ASSERT_TRUE(placeFactoryFiles());
    pdusim::testkit::Simulator sim("default.json");
    writeFile("/home/system/settings/pdu/serial.json", serialSettings(true, 1));
    int listening = countOf(syslogText(), "RELAYS: Listening transparent port 60000");
    pid_t relayd = spawn({buildDir() + "/bin/relayd"});
    ASSERT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Listening transparent port 60000") > listening; },
                        bound(20)));
    int first = connectTo(60000);
    ASSERT_GE(first, 0);
    ASSERT_EQ(exchange(first, {1, 3, 0x00, 0x01, 0x00, 0x02}).size(), 9u);
    int second = connectTo(60000);  // taken by the kernel, left in the backlog
    ASSERT_GE(second, 0);
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const long before = cpuTicks(relayd);
    const auto start = std::chrono::steady_clock::now();
    settle(std::chrono::seconds(2));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double busy = double(cpuTicks(relayd) - before) / double(ticksPerSecond);
    EXPECT_LT(busy, seconds / 2) << "relayd's processor time while a second client waits";
    close(first);
    EXPECT_EQ(exchange(second, {1, 3, 0x00, 0x01, 0x00, 0x02}).size(), 9u);
    close(second);
    int status = stopAndWait(relayd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Heartbeats relayd posted since the last call (drained as the supervisor does).
int heartbeatsTaken(sem_t* heartbeat)
{
    int n = 0;
    while (sem_trywait(heartbeat) == 0) ++n;
    return n;
}

// A client that connects and goes again and again: the bridge serves the
// next one all the same, and logs the comings and goings at a bounded rate.
TEST(RelaydTransparent, AClientComingAndGoingAgainAndAgainIsLoggedAtABoundedRate)
{
    ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR " /home/system/settings/pdu /home/system/state /tmp/misc"), 0);
    ASSERT_TRUE(placeFactoryFiles());
    pdusim::testkit::Simulator sim("default.json");
    writeFile("/home/system/settings/pdu/serial.json", serialSettings(true, 1));
    const std::string accepted = "Accepted the client on transparent port 60000";
    const std::string broken = "Connection is broken on transparent port 60000";
    int listening = countOf(syslogText(), "RELAYS: Listening transparent port 60000");  // tests before log it too
    pid_t relayd = spawn({buildDir() + "/bin/relayd"});
    ASSERT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Listening transparent port 60000") > listening; },
                        bound(20)));
    const std::string before = syslogText();
    constexpr int kVisits = 100;
    for (int n = 0; n < kVisits; ++n) {
        int fd = connectTo(60000);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // Served after every one of them.
    int last = connectTo(60000);
    ASSERT_GE(last, 0);
    EXPECT_EQ(exchange(last, {1, 3, 0x00, 0x01, 0x00, 0x02}).size(), 9u);
    const std::string after = syslogText().substr(before.size());
    EXPECT_GE(countOf(after, accepted), 1);
    EXPECT_LE(countOf(after, accepted), 10) << after;
    EXPECT_LE(countOf(after, broken), 10) << after;
    close(last);
    int status = stopAndWait(relayd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(RelaydTransparent, PortTakenByAnotherProgramLeavesTheLineToTheModules)
{
    ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR " /home/system/settings/pdu /home/system/state /tmp/misc"), 0);
    ASSERT_TRUE(placeFactoryFiles());
    pdusim::testkit::Simulator sim("default.json");
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // relayd must not hold it too
    ASSERT_GE(taken, 0);
    int one = 1;  // the test before may leave the port in TIME_WAIT
    setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(60000);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    writeFile("/home/system/settings/pdu/serial.json", serialSettings(true, 1));
    sem_unlink("/relayd");
    sem_t* heartbeat = sem_open("/relayd", O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(heartbeat, SEM_FAILED);
    pid_t relayd = spawn({buildDir() + "/bin/relayd"});
    ASSERT_TRUE(logged("RELAYS: Socket bind failed for port 60000", bound(20)));

    // The modules are polled, an outlet is switched, the heartbeat comes.
    RelaysReport r{};
    ASSERT_TRUE(
        waitFor([&] { return reportRead(&r) && r.pdu[0].loadNum == 12 && r.pdu[0].loads[6].current > 0; }, bound(20)));
    ASSERT_TRUE(waitFor([&] { return sim.command("dev get 1 pdu.m2 relay3") == "ok 1"; }, bound(5)));
    ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
    ASSERT_EQ(pduRelaysFeedbackResponseClear("/test.in"), 0);
    ASSERT_EQ(pduRelaysLoadSwitch(0, 8, 0, "/test.in"), 0);  // relay 3 of the module at 2
    RelaysResponse reply{};
    ASSERT_EQ(pduRelaysFeedbackResponseTimedGet("/test.in", &reply, boundSeconds(5)), 0);
    EXPECT_EQ(reply.code, (uint32_t)RELAYS_RESP_LOAD_SWITCHED);
    EXPECT_EQ(sim.command("dev get 1 pdu.m2 relay3"), "ok 0");
    pduRelaysEnd();
    heartbeatsTaken(heartbeat);
    int beats = 0;
    EXPECT_TRUE(waitFor([&] { return (beats += heartbeatsTaken(heartbeat)) >= 2; }, bound(15)));
    int status = 0;
    EXPECT_EQ(waitpid(relayd, &status, WNOHANG), 0);  // the same process throughout
    // One try: the next comes with new serial settings.
    std::string log = syslogText();
    EXPECT_EQ(countOf(log, "Socket bind failed for port 60000"), 1) << log;
    EXPECT_EQ(log.find("Transparent server thread does not answer"), std::string::npos);

    // The port is free and the settings change: the bridge takes the line.
    close(taken);
    int listening = countOf(log, "RELAYS: Listening transparent port 60000");  // the test before logs it too
    writeFile("/home/system/settings/pdu/serial.json", serialSettings(true, 1));
    EXPECT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Listening transparent port 60000") > listening; },
                        bound(20)));
    int fd = connectTo(60000);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> answer = exchange(fd, {1, 3, 0x00, 0x01, 0x00, 0x02});
    EXPECT_EQ(answer.size(), 9u);
    close(fd);
    sem_close(heartbeat);
    status = stopAndWait(relayd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
