// The monitoring services as processes on the simulated board: the guard path
// from a door contact to the web pages and the status LED, the ping watchdog
// power-cycling outlets through relayd, HTS-1 sensors through the driver,
// analog inputs on their rail, ledd, and a guard settings file too large.
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "pdu/cpdus.h"
#include "pdu/files.h"
#include "pdu/guard.h"
#include "pdu/info.h"
#include "pdu/inputs.h"
#include "pdu/inputs_settings.h"
#include "pdu/mail.h"
#include "pdu/pingwdg.h"
#include "pdu/statled.h"
#include "pdu/trap.h"
#include "pdusim/testkit.h"
#include "relayd_harness.h"

using namespace relayd_e2e;

namespace {

const std::string kSettings = "/home/system/settings/pdu";

struct Trap {
    int32_t id;
    uint32_t index;
    std::string text;
};

std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

class Monitoring : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(std::system((sourceWord("sim/webd/setup") + " --account admin test-pw-1 >/dev/null").c_str()), 0);
    }
    void SetUp() override
    {
        ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR
                              " /home/system/settings/pdu /home/system/state /tmp/misc /run/pdu/hts1"),
                  0);
        ASSERT_TRUE(placeFactoryFiles());
        // Reports of the services of an earlier test are gone, as after a reboot.
        ASSERT_EQ(std::system("for k in inputs guard relays; do reportfixture remove $k >/dev/null 2>&1; done; true"),
                  0);
        sim_ = std::make_unique<pdusim::testkit::Simulator>("default.json");
        mq_unlink(kTrapQueueName);
        mq_unlink(kMailQueueName);
        ASSERT_EQ(pduTrapQueueServerBegin(), 0);
        ASSERT_EQ(pduSMTPBegin(), 0);
        InfoConfig info{};
        std::strcpy(info.name, "Rack7");
        ASSERT_EQ(infoConfigSave(&info), 0);
    }
    void TearDown() override
    {
        for (auto it = services_.rbegin(); it != services_.rend(); ++it) stopAndWait(*it);
        services_.clear();
        pduTrapQueueServerEnd();
        pduSMTPEnd();
        sim_.reset();
    }

    pid_t start(const std::string& program)
    {
        pid_t pid = spawn({buildDir() + "/bin/" + program});
        services_.push_back(pid);
        return pid;
    }
    void stop(pid_t pid)
    {
        stopAndWait(pid);
        services_.erase(std::remove(services_.begin(), services_.end(), pid), services_.end());
    }
    std::string sim(const std::string& cmd) { return sim_->command(cmd); }
    bool logHas(const std::string& what, double seconds = bound(10))
    {
        return waitFor([&] { return syslogText().find(what) != std::string::npos; }, seconds);
    }
    std::vector<Trap> traps()
    {
        std::vector<Trap> out;
        Trap t;
        char text[128];
        while (pduTrapQueueServerReceive(&t.id, &t.index, text) == 0) {
            t.text = text;
            out.push_back(t);
        }
        return out;
    }
    std::vector<std::string> mails()
    {
        std::vector<std::string> out;
        char buffer[kMailMessageSize + 1];
        while (pduSMTPGet(buffer, sizeof buffer, 0) == 0) out.push_back(buffer);
        return out;
    }
    // A copy of a report of this test's services (attached afresh each time).
    template <typename Report>
    bool copyOf(ReportType_t type, Report* r)
    {
        ReportShmem handle;
        if (reportShmemInit(type, &handle) != 0) return false;
        reportLockApiInit(type);
        bool ok = reportCopyOut(&handle, r, sizeof *r) == 0;
        reportShmemDeinit(&handle);
        return ok && r->lastTimeUpdated != 0;
    }
    bool inputs(InputsReport* r) { return copyOf(REPORT_TYPE_INPUTS, r); }
    bool guard(GuardReport* r) { return copyOf(REPORT_TYPE_GUARD, r); }
    void guardFile(bool armed)
    {
        GuardConfig c{};
        guardConfigDefaults(&c);
        c.enable = armed;
        ASSERT_EQ(guardConfigSave(&c), 0);
    }
    // The changes of a line since `from` entries: (time, value).
    std::vector<std::pair<double, int>> history(int line)
    {
        std::string h = sim("board history gpio." + std::to_string(line));
        std::vector<std::pair<double, int>> out;
        std::istringstream in(h.substr(3));
        std::string item;
        in >> item;  // the count
        while (in >> item) {
            size_t eq = item.find('=');
            out.emplace_back(std::stod(item.substr(0, eq)), std::stoi(item.substr(eq + 1)));
        }
        return out;
    }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    std::vector<pid_t> services_;
};

// ---------------------------------------------------------------------------

TEST_F(Monitoring, GuardPathFromTheDoorContactToThePagesAndTheLed)
{
    writeFile(
        kSettings + "/inputs.json",
        "{\"ob\":[\"Hit sensor;1;0;0;0;0;2;0\"],\"din\":[\"Door;1;0;1;1;1;1;0\",\"din2;0;0;0;0;0;2;9\"],\"ain\":[]}");
    guardFile(true);
    writeFile(kSettings + "/http_https.json", "{\"http\":true,\"https\":false,\"mTLS\":false,\"logout_timeout\":600}");
    start("inputd");
    start("guardd");
    start("ledd");
    start("webd-test");
    InputsReport r{};
    ASSERT_TRUE(waitFor([&] { return inputs(&r) && r.dinNumber == 1 && std::string(r.dins[0].common.name) == "Door"; },
                        bound(15)));
    GuardReport g{};
    ASSERT_TRUE(waitFor([&] { return guard(&g) && g.guardIsOn == 1; }, bound(10)));
    traps();
    mails();

    ASSERT_EQ(sim("board set gpio.192 1"), "ok");
    ASSERT_TRUE(waitFor([&] { return inputs(&r) && r.dins[0].common.status == PDU_STATUS_ALARM; }, bound(5)));
    EXPECT_EQ(r.dins[0].state, DIN_STATE_OPEN);
    EXPECT_TRUE(logHas("]: (F) Door:Normal -> Alarm,1 - Open"));
    ASSERT_TRUE(waitFor([&] { return guard(&g) && g.status == PDU_STATUS_ALARM; }, bound(5)));
    EXPECT_EQ(g.alarmIsOn, 1);
    EXPECT_TRUE(logHas("]: (F) Guard group sensor has triggered"));
    EXPECT_TRUE(logHas("]: (F) PDU:Rack7 state changed Normal -> Alarm"));
    EXPECT_TRUE(logHas("]: (F) Signal activated"));
    EXPECT_EQ(readFile("/home/system/state/guard.st"), "{\"s\":2}\r");
    auto t = traps();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0].id, TRAP_DIN);
    EXPECT_EQ(t[0].index, 0u);
    EXPECT_EQ(t[0].text, "Door:Normal -> Alarm,1");
    std::string allMails;
    for (const std::string& m : mails()) allMails += m + "\n";
    EXPECT_NE(allMails.find("{\"tag\":\"Inputs report\",\"msg\":\"Door:Normal -> Alarm,1 - Open\"}"), std::string::npos)
        << allMails;
    EXPECT_NE(allMails.find("{\"tag\":\"GUARD\",\"msg\":\"PDU:Rack7 state changed Normal -> Alarm\"}"),
              std::string::npos);

    // The web pages.
    // Asked again until webd listens, for as long as a loaded machine may
    // take to start it.
    std::string auth = run("curl -s --retry 1000 --retry-connrefused --retry-delay 1 --retry-max-time " +
                           std::to_string(boundSeconds(60)) + " --max-time " + std::to_string(boundSeconds(20)) +
                           " -d 'login=admin&password=test-pw-1' http://127.0.0.1/auth.fcgi");
    size_t at = auth.find("\"token\":\"");
    ASSERT_NE(at, std::string::npos) << auth;
    std::string token = auth.substr(at + 9, auth.find('"', at + 9) - at - 9);
    std::string page = run("curl -s -H 'Cookie: jwt=" + token + "' http://127.0.0.1/guard.fcgi");
    for (const char* want : {"\"s\":2", "\"a\":1", "\"g\":1"}) EXPECT_NE(page.find(want), std::string::npos) << page;
    std::string mon = run("curl -s -H 'Cookie: jwt=" + token + "' http://127.0.0.1/mon.fcgi");
    at = mon.find("\"n\":\"Door\"");
    ASSERT_NE(at, std::string::npos) << mon;
    EXPECT_NE(mon.find("\"a\":\"Alarm\"", at), std::string::npos) << mon;

    // The status LED blinks red: lines (1, 0) red lit and (1, 1) dark, a second each.
    settle(std::chrono::milliseconds(1500));  // ledd's next pattern step
    size_t before = history(130).size(), reds = history(129).size();
    std::vector<std::pair<double, int>> green;
    ASSERT_TRUE(waitFor([&] { return (green = history(130)).size() >= before + 3; }, bound(5)));
    // A step is a second's pause and then the lines' writes, which a loaded
    // machine makes later, never earlier: a step of 1 s, not one of the
    // faster patterns (0.5 s, 0.25 s) nor a slower one.
    for (size_t i = green.size() - 2; i < green.size(); ++i) {
        EXPECT_GE(green[i].first - green[i - 1].first, 0.7);
        EXPECT_LE(green[i].first - green[i - 1].first, bound(1.8));
    }
    EXPECT_EQ(history(129).size(), reds);
    EXPECT_EQ(sim("board get gpio.129"), "ok 1");

    // Closing the contact keeps the alarm; the confirmation ends it.
    ASSERT_EQ(sim("board set gpio.192 0"), "ok");
    settle(std::chrono::milliseconds(1500));
    ASSERT_TRUE(guard(&g));
    EXPECT_EQ(g.status, PDU_STATUS_ALARM);
    ASSERT_EQ(pduGuardBegin(), 0);
    ASSERT_EQ(pduGuardAlarmQuit("test"), 0);
    EXPECT_TRUE(logHas("Alarm quit request received"));
    EXPECT_TRUE(waitFor([&] { return guard(&g) && g.status == PDU_STATUS_NORMAL && g.alarmIsOn == 0; }, bound(5)));
    pduGuardEnd();

    // guardd restarts in the state it saved.
    ASSERT_EQ(sim("board set gpio.192 1"), "ok");
    ASSERT_TRUE(waitFor([&] { return guard(&g) && g.status == PDU_STATUS_ALARM; }, bound(5)));
    ASSERT_EQ(sim("board set gpio.192 0"), "ok");
    stop(services_[1]);
    int mark = countOf(syslogText(), "Guard started with globalState=Alarm");
    start("guardd");
    EXPECT_TRUE(
        waitFor([&] { return countOf(syslogText(), "Guard started with globalState=Alarm") > mark; }, bound(10)));
}

TEST_F(Monitoring, PingWatchdogPowerCyclesTheMarkedOutletsThroughRelayd)
{
    // The watched host: a network namespace joined by a veth pair.
    ASSERT_EQ(
        std::system(("unshare -n sleep 600 & echo $! > /tmp/peer; sleep " + std::to_string(bound(0.3)) +
                     "; p=$(cat /tmp/peer); ip link add wdg0 type veth peer name wdg1 && ip link set wdg1 netns $p &&"
                     "ip addr add 10.77.0.1/24 dev wdg0 && ip link set wdg0 up &&"
                     "nsenter -t $p -n ip addr add 10.77.0.2/24 dev wdg1 && nsenter -t $p -n ip link set wdg1 up")
                        .c_str()),
        0);
    start("relayd");
    RelaysReport rr{};
    ASSERT_TRUE(waitFor([&] { return reportRead(&rr) && rr.pdu[0].loadNum == 12 && rr.pdu[0].loads[6].current > 0; },
                        bound(30)));
    ASSERT_TRUE(waitFor([] { return pdu_file_exist(PDU_CPDUS_CONFIG_PATH); }, bound(10)));
    CpdusConfig sockets{};
    ASSERT_EQ(cpdusConfigLoad(&sockets), 0);
    cpdusConfigLoadWatchdogSet(&sockets, -1, 0, 0, true);  // outlet 1 of the own unit
    ASSERT_EQ(cpdusConfigSave(&sockets), 0);
    settle(std::chrono::seconds(4));  // relayd takes the settings up

    PingwdgConfig c{};
    pingwdgConfigDefaults(&c);
    std::strcpy(c.server, "10.77.0.2");
    c.enable = 1;
    c.poll_period = 1;
    c.poll_tries = 1;
    ASSERT_EQ(pingwdgConfigSave(&c), 0);
    ASSERT_EQ(sim("framelog 1 clear"), "ok");
    start("pingwatchd");
    // While the host answers: nothing.
    settle(std::chrono::seconds(4));
    EXPECT_EQ(syslogText().find("Ping target is unavailable"), std::string::npos);
    EXPECT_EQ(sim("framelog 1").find(" in 011005000006"), std::string::npos);

    ASSERT_EQ(std::system("nsenter -t $(cat /tmp/peer) -n ip link set wdg1 down"), 0);
    ASSERT_TRUE(logHas("]: (F) Ping target is unavailable. Reloading selected equipment", bound(20)));
    // Off (the module's relays written together, outlet 1 first), then on
    // again after the outlet's reload time (2 s).
    const std::string offFrame = " in 0110050000060C0000", onFrame = " in 010605000001";
    ASSERT_TRUE(waitFor(
        [&] {
            std::string log = sim("framelog 1");
            size_t off = log.find(offFrame);
            return off != std::string::npos && log.find(onFrame, off) != std::string::npos;
        },
        bound(10)));
    std::string log = sim("framelog 1");
    size_t off = log.find(offFrame);
    size_t on = log.find(onFrame, off);
    ASSERT_NE(off, std::string::npos) << log;
    ASSERT_LT(off, on);
    auto timeBefore = [&](size_t at) { return std::stod(log.substr(log.rfind(' ', at - 1) + 1)); };
    EXPECT_GT(timeBefore(on) - timeBefore(off), 1.5);
    EXPECT_TRUE(waitFor([&] { return reportRead(&rr) && rr.pdu[0].loads[0].isOn; }, bound(5)));
    EXPECT_TRUE(rr.pdu[0].loads[1].isOn);  // not marked for the watchdog
    std::system("kill $(cat /tmp/peer)");
}

TEST_F(Monitoring, HumiditySensorsThroughTheDriver)
{
    writeFile(kSettings + "/inputs.json",
              "{\"ob\":[],\"din\":[\"Rack top;1;0;0;0;1;2;7\",\"Rack bottom;1;0;0;0;1;2;7\"],\"ain\":[]}");
    writeFile(kSettings + "/inputs/din/1.json", "{\"temp_alarm_high\":40}");
    writeFile(kSettings + "/inputs/din/2.json", "{}");
    ASSERT_EQ(sim("board set hts1.192.temp 23.4"), "ok");
    ASSERT_EQ(sim("board set hts1.192.rh 41.2"), "ok");
    ASSERT_EQ(sim("board set hts1.193.mode missing"), "ok");
    ASSERT_EQ(pduPrivateFileWrite(PDU_HTS1_STAT_FLAG_PATH, "", 0), 0);
    ASSERT_EQ(pduPrivateFileWrite(PDU_HTS1_STAT_PERIOD_PATH, "10\n", 3), 0);
    pid_t inputd = start("inputd");
    EXPECT_TRUE(waitFor(
        [&] { return sim("rhsensor status").rfind("ok loaded pinsIn=192,193 pinsOut=195,194", 0) == 0; }, bound(10)));
    std::string release = run("uname -r");
    release.pop_back();
    EXPECT_NE(readFile("/run/sandbox/standins.log")
                  .find("insmod /lib/modules/" + release +
                        "/kernel/drivers/iio/humidity/rhsensor.ko pinsIn=192,193 pinsOut=195,194"),
              std::string::npos);
    InputsReport r{};
    ASSERT_TRUE(
        waitFor([&] { return inputs(&r) && r.dinNumber == 2 && r.dins[0].value.hts1.temperature > 23; }, bound(15)));
    EXPECT_FLOAT_EQ(r.dins[0].value.hts1.temperature, 23.4f);
    EXPECT_FLOAT_EQ(r.dins[0].value.hts1.humidity, 41.2f);
    EXPECT_GT(r.dins[0].value.hts1.dataTimestamp, 0);
    EXPECT_EQ(r.dins[0].state, DIN_STATE_HTS1_NORMAL);
    EXPECT_EQ(r.dins[1].common.status, PDU_STATUS_NORMAL);  // missing, but not yet 30 reads
    EXPECT_TRUE(logHas("HTS-1 statistic collection is enabled, period: 10"));
    EXPECT_TRUE(waitFor([] { return !readFile(PDU_HTS1_STAT_DIR "/hts1_stat_1.csv").empty(); }, bound(20)));
    std::string line = readFile(PDU_HTS1_STAT_DIR "/hts1_stat_0.csv");
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 3) << line;
    // A new temperature passes the driver's median of five: it reaches the
    // report after three reads, about 5 s apart.
    ASSERT_EQ(sim("board set hts1.192.temp 24.0"), "ok");
    EXPECT_TRUE(waitFor([&] { return inputs(&r) && r.dins[0].value.hts1.temperature > 23.5f; }, bound(40)));
    stop(inputd);
    EXPECT_EQ(sim("rhsensor status"), "ok unloaded");
}

TEST_F(Monitoring, OneWriteOfTheInputsFileIsAppliedOnce)
{
    const std::string path = kSettings + "/inputs.json";
    writeFile(path, "{\"ob\":[],\"din\":[\"Door;0;0;0;0;1;1;0\"],\"ain\":[]}");
    start("inputd");
    InputsReport r{};
    ASSERT_TRUE(waitFor([&] { return inputs(&r); }, bound(15)));
    ASSERT_EQ(r.dinNumber, 0) << "a disabled input is not reported";
    const size_t mark = syslogText().size();
    auto count = [&](const std::string& what) {
        const std::string log = syslogText();
        int n = 0;
        for (size_t at = log.find(what, mark); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    // A writer that empties and fills the file in place under its lock:
    // inputd notices the empty file, waits for the lock and reads the filled
    // one, whose enabled input changes the layout (a full restart).
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLKW, &lock), 0);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    EXPECT_TRUE(waitFor([&] { return count("Applying new settings") == 1; }, bound(10)));
    const std::string filled = "{\"ob\":[],\"din\":[\"Door;1;0;0;0;1;1;0\"],\"ain\":[]}";
    ASSERT_EQ(pwrite(fd, filled.data(), filled.size(), 0), static_cast<ssize_t>(filled.size()));
    close(fd);  // the lock goes with it
    // The restart, then passes of the restarted service: the change is applied once.
    ASSERT_TRUE(waitFor([&] { return count("]: Started") == 1; }, bound(15)));
    ASSERT_TRUE(waitFor([&] { return inputs(&r) && r.dinNumber == 1; }, bound(15)));
    EXPECT_STREQ(r.dins[0].common.name, "Door");
    const int32_t seen = r.lastTimeUpdated;
    ASSERT_TRUE(waitFor([&] { return inputs(&r) && r.lastTimeUpdated >= seen + 2; }, bound(15)));
    EXPECT_EQ(count("Applying new settings"), 1);
}

TEST_F(Monitoring, SmokeDetectorAndTheRailsOnTheTransferSwitch)
{
    writeFile(kSettings + "/inputs.json",
              "{\"ob\":[],\"din\":[],\"ain\":[\"Smoke;1;0;1;0;1;0;0\",\"ain2;0;0;0;0;0;2;1\"]}");
    ASSERT_EQ(sim("board set ain.1.smoke 0"), "ok");
    start("inputd");
    InputsReport r{};
    ASSERT_TRUE(waitFor([&] { return inputs(&r) && r.ainNumber == 1 && r.ains[0].state == AIN_STATE_SMOKE_NORMAL; },
                        bound(15)));
    traps();
    size_t cuts = history(196).size();
    ASSERT_EQ(sim("board set ain.1.smoke 1"), "ok");
    EXPECT_TRUE(logHas("First trigger of smoke sensor \"Smoke\", rebooting 12V"));
    // The detector stays in alarm through its rail's restart (5 s): an alarm.
    ASSERT_TRUE(waitFor([&] { return inputs(&r) && r.ains[0].common.status == PDU_STATUS_ALARM; }, bound(15)));
    EXPECT_EQ(r.ains[0].state, AIN_STATE_SMOKE);
    auto rail = history(196);
    ASSERT_GE(rail.size(), cuts + 2);
    EXPECT_EQ(rail[cuts].second, 0);
    // The rail is off 5 s, counted from when its cut was written; a loaded
    // machine only adds to that.
    EXPECT_GE(rail[cuts + 1].first - rail[cuts].first, 4.9);
    EXPECT_LE(rail[cuts + 1].first - rail[cuts].first, 5.0 + bound(2.0));
    auto t = traps();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].id, TRAP_AIN);
    EXPECT_EQ(t[0].text.rfind("Smoke:Normal -> Alarm, Value:12.0", 0), 0u);

    // The own unit's transfer switch feeds no line: both rails off, once.
    ASSERT_EQ(std::system("echo '[{\"report\":\"relays\",\"pdu\":[{\"hasInternalAts\":1,"
                          "\"internalAts\":{\"state\":{\"activeLine\":1}}}]}]' | reportfixture write -"),
              0);
    EXPECT_TRUE(
        waitFor([&] { return sim("board get gpio.196") == "ok 0" && sim("board get gpio.148") == "ok 0"; }, bound(5)));
    settle(std::chrono::seconds(2));
    EXPECT_EQ(countOf(syslogText(), "(F) Disabling AINs 12V, caused by ATS output disable..."), 1);
    EXPECT_EQ(countOf(syslogText(), "(F) Disabling RS-485 12V, caused by ATS output disable..."), 1);
}

TEST_F(Monitoring, LeddShowsTheGuardTheButtonAndTheLogins)
{
    guardFile(false);
    start("guardd");
    start("ledd");
    GuardReport g{};
    ASSERT_TRUE(waitFor([&] { return guard(&g); }, bound(10)));
    settle(std::chrono::milliseconds(2500));
    // Disarmed: green steady (red 0, green 1).
    EXPECT_EQ(sim("board get gpio.129"), "ok 0");
    EXPECT_EQ(sim("board get gpio.130"), "ok 1");
    size_t greens = history(130).size();
    settle(std::chrono::milliseconds(2500));
    EXPECT_EQ(history(130).size(), greens);
    // Armed: the green element blinks.
    guardFile(true);
    ASSERT_TRUE(waitFor([&] { return guard(&g) && g.guardIsOn == 1; }, bound(5)));
    settle(std::chrono::milliseconds(3500));
    EXPECT_GE(history(129).size(), 3u);
    // The reset button held (until ledd has seen it, once a pass): logged once.
    ASSERT_EQ(sim("board set gpio.128 0"), "ok");
    EXPECT_TRUE(logHas("]: Reset button pressed"));
    ASSERT_EQ(sim("board set gpio.128 1"), "ok");
    EXPECT_EQ(countOf(syslogText(), "]: Reset button pressed"), 1);
    // Two logins and one logout keep LAN 1's LED lit.
    ASSERT_EQ(statledApiBegin(), 0);
    ASSERT_EQ(statledServUserSet(0, STATLED_SERV_USER_LOGIN, "admin"), 0);
    ASSERT_EQ(statledServUserSet(0, STATLED_SERV_USER_LOGIN, "admin"), 0);
    ASSERT_EQ(statledServUserSet(0, STATLED_SERV_USER_LOGOUT, "admin"), 0);
    EXPECT_TRUE(waitFor([&] { return sim("board get gpio.143") == "ok 0"; }, bound(3)));
    settle(std::chrono::milliseconds(1500));
    EXPECT_EQ(sim("board get gpio.143"), "ok 0");
    ASSERT_EQ(statledServUserSet(0, STATLED_SERV_USER_LOGOUT, "admin"), 0);
    EXPECT_TRUE(waitFor([&] { return sim("board get gpio.143") == "ok 1"; }, bound(3)));
    statledApiEnd();
}

// A settings file it cannot use never ends guardd (the supervisor would only
// start it again and again): it says why and runs on the defaults.
TEST_F(Monitoring, GuardFileTooLargeLeavesGuarddOnTheDefaults)
{
    writeFile(kSettings + "/guard.json",
              "{\"enabled\":true,\"alarm\":{\"delay\":30,\"time\":60},\"x\":\"" + std::string(50, 'x') + "\"}");
    size_t size = readFile(kSettings + "/guard.json").size();
    ASSERT_GT(size, 100u);
    pid_t pid = spawn({buildDir() + "/bin/guardd"});
    const std::string tag = "GUARD[" + std::to_string(pid) + "]: ";
    EXPECT_TRUE(waitFor(
        [&] {
            return logHas(tag + "File " + kSettings + "/guard.json too large (" + std::to_string(size) + " bytes)");
        },
        bound(10)));
    EXPECT_TRUE(waitFor(
        [&] { return logHas(tag + "Guard settings \"" + kSettings + "/guard.json\" not used, using the defaults"); },
        bound(10)));
    GuardReport g{};
    EXPECT_TRUE(waitFor([&] { return guard(&g); }, bound(10)));
    EXPECT_EQ(g.guardIsOn, 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
    kill(pid, SIGINT);
    ASSERT_TRUE(waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, bound(10)));
    EXPECT_TRUE(logHas(tag + "Finished"));
}

}  // namespace
