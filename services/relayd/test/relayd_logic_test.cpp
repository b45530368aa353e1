// relayd's logic against a model of the modules: switching and its reply,
// pending switches, lost modules, the report, the state file, supervision.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <mqueue.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fake_bus.h"
#include "loads.h"
#include "mainstep.h"
#include "pdu/cpdus.h"
#include "pdu/ledlevels.h"
#include "pdu/powerunit.h"
#include "pdu/reports.h"
#include "pdu/serial.h"
#include "pdusim/testkit.h"
#include "mdu.h"
#include "metering.h"
#include "modules.h"
#include "panel.h"
#include "requests.h"
#include "sandbox_log.h"
#include "supervision.h"
#include "timing.h"
#include "units.h"

namespace relayd {
namespace {

int64_t gNow = 1000;
int64_t fakeClock() { return gNow; }
void noPause(uint32_t) {}

struct Trap {
    int32_t id;
    uint32_t index;
    std::string text;
};
std::vector<Trap> gTraps;
void fakeTrap(int32_t id, uint32_t index, const char* text) { gTraps.push_back({id, index, text}); }

class Relayd : public ::testing::Test {
protected:
    test::FakeBus fake;

    void SetUp() override
    {
        busInstall(&fake);
        monotonicClockInstall(fakeClock);
        pauseInstall(noPause);
        trapSendInstall(fakeTrap);
        gTraps.clear();
        pendingSwitchClear();
        cpdusRemoveFrom(0);
    }
    void TearDown() override
    {
        cpdusRemoveFrom(0);
        pendingSwitchClear();
        monotonicClockInstall(nullptr);
        pauseInstall(nullptr);
        trapSendInstall(nullptr);
    }

    // Own unit with bus modules at 1 and 2 (6 + 4 outlets) and one bank.
    CpduRecord* ownUnit()
    {
        fake.mdus[1] = test::FakeMdu{};
        test::FakeMdu four;
        four.family = 14;
        four.variant = 4;
        four.relays = 4;
        fake.mdus[2] = four;
        CpduRecord* u = cpduAdd("PDU");
        u->modelSettings.flags = 0x01 | 0x02;
        u->modelSettings.bank = 1;
        u->baseAddress = 1;
        cpduModulesSetup(u, true, nullptr, nullptr);
        for (auto& m : u->modules)
            for (auto& r : m.relays) r.wanted = r.state;  // as after a restore
        return u;
    }

    RelaysRequest request(uint32_t cmd, int8_t cpdu, uint8_t load, uint8_t state, const char* reply = "")
    {
        RelaysRequest r{};
        r.cmd = cmd;
        r.cpdu = cpdu;
        r.load = load;
        r.state = state;
        std::strncpy(r.replyQueue, reply, sizeof r.replyQueue - 1);
        return r;
    }

    // Clients make their reply queues themselves.
    static void makeQueue(const char* name)
    {
        mq_unlink(name);
        mq_attr attr{};
        attr.mq_maxmsg = kRelaysReplyQueueDepth;
        attr.mq_msgsize = sizeof(RelaysResponse);
        mqd_t q = mq_open(name, O_RDWR | O_CREAT, 0600, &attr);
        ASSERT_NE(q, (mqd_t)-1);
        mq_close(q);
    }

    static bool takeReply(const char* queue, RelaysResponse* out)
    {
        mqd_t q = mq_open(queue, O_RDONLY | O_NONBLOCK);
        if (q == (mqd_t)-1) return false;
        char buffer[sizeof(RelaysResponse)];
        ssize_t n = mq_receive(q, buffer, sizeof buffer, nullptr);
        mq_close(q);
        if (n != (ssize_t)sizeof buffer) return false;
        std::memcpy(out, buffer, sizeof *out);
        return true;
    }
};

TEST(ModuleModel, TableAndNames)
{
    struct Case {
        uint8_t family, variant, sockets;
        uint8_t relays, channels, bankMeter;
        const char* name;
    };
    const Case cases[] = {
        {0, 2, 0, 3, 3, 0, "MM01.11M2"},  // family 0 is family 11
        {22, 1, 0, 0, 0, 0, "MM01.0M0"},  // outside the table
        {16, 73, 0, 0, 0, 0, "MM01.0M0"},   {17, 52, 0, 4, 4, 1, "MM17.00M52"},
        {16, 2, 4, 4, 4, 0, "MM01.16M2"},    // settings give fewer sockets
        {17, 68, 2, 0, 4, 1, "MM17.00M68"},  // a bank meter keeps its channels
        {21, 5, 0, 0, 6, 1, "MM21.00M5"},
    };
    for (const Case& c : cases) {
        BusModule m{};
        moduleModelSet(c.family, c.variant, c.sockets, &m);
        EXPECT_EQ(m.relayNum, c.relays) << c.name;
        EXPECT_EQ(m.channelNum, c.channels) << c.name;
        EXPECT_EQ(m.bankMeter, c.bankMeter) << c.name;
        EXPECT_STREQ(m.name, c.name);
    }
}

TEST(ModuleModel, EnergySupportNeedsNewerThan126)
{
    BusModule m{};
    moduleModelSet(16, 2, 0, &m);
    m.kind = MODULE_MDU;
    std::strcpy(m.swVersion, "1.26");
    EXPECT_FALSE(moduleEnergyResetSupported(&m));
    std::strcpy(m.swVersion, "1.27");
    EXPECT_TRUE(moduleEnergyResetSupported(&m));
}

TEST_F(Relayd, DecodersTakeAbsoluteValuesAndScale)
{
    BusModule m{};
    moduleModelSet(16, 2, 0, &m);
    void* dev = fake.deviceAdd(1, &m);
    std::vector<uint8_t> data{30};
    uint16_t words[15] = {23012, 23000, 22990, 0xFFFF, 150, 0, 2500, 0, 0, 1, 2, 3, 4, 5, 6};
    for (uint16_t w : words) {
        data.push_back((uint8_t)(w >> 8));
        data.push_back((uint8_t)w);
    }
    ASSERT_EQ(mduDecodePowerLow(dev, data.data(), (int)data.size()), 1);
    EXPECT_FLOAT_EQ(m.channels[0].voltage, 230.12f);
    EXPECT_FLOAT_EQ(m.channels[0].current, 0.01f);  // 0xFFFF is -1, not 655.35
    EXPECT_FLOAT_EQ(m.channels[1].current, 1.5f);
    EXPECT_FLOAT_EQ(m.channels[0].power, 0.25f);
    std::vector<uint8_t> energy{12};
    for (int i = 0; i < 6; ++i) {
        energy.push_back(0);
        energy.push_back((uint8_t)(i + 1));
    }
    ASSERT_EQ(mduDecodeEnergyActive(dev, energy.data(), (int)energy.size()), 1);
    EXPECT_EQ(m.channels[5].activeEnergy, 60u);
    EXPECT_EQ(mduDecodeRelayStates(fake.deviceAdd(1, nullptr), energy.data(), 13), 0);  // no module: nothing stored
}

TEST(Fixed88, Encoding)
{
    EXPECT_EQ(fixed88Encode(23.5f), 0x1780);
    EXPECT_EQ(fixed88Encode(-2.5f), 0xFE00);
    EXPECT_EQ(fixed88Encode(12.3f), 0x0C4C);
}

TEST_F(Relayd, SwitchWritesFunction6LogsNotifiesRepliesAndReports)
{
    CpduRecord* u = ownUnit();
    ASSERT_EQ(u->loadNum, 10u);
    EXPECT_STREQ(u->loads[7].name, "Socket8");
    makeQueue("/test-reply");
    // Outlet 7 is relay 1 of the 4-relay module at address 2: control 0x0501.
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 7, 1, "/test-reply"), nullptr);
    ASSERT_FALSE(fake.frames.empty());
    const std::vector<uint8_t>& f = fake.frames.front();
    EXPECT_EQ(f[0], 2);
    EXPECT_EQ(f[1], 6);
    EXPECT_EQ((f[2] << 8 | f[3]), 0x0501);
    EXPECT_EQ(f[5], 1);
    EXPECT_EQ(u->modules[1].relays[1].state, 1);
    ASSERT_EQ(gTraps.size(), 1u);
    EXPECT_EQ(gTraps[0].id, 9);
    EXPECT_EQ(gTraps[0].index, 7u);
    EXPECT_EQ(gTraps[0].text, "Relay state has been changed,cpduId=0,relayIdx=7,newState=1");
    RelaysResponse reply{};
    ASSERT_TRUE(takeReply("/test-reply", &reply));
    EXPECT_EQ(reply.code, 1u);
    EXPECT_EQ(reply.loadIdx, 7);
    EXPECT_EQ(reply.cpduId, 0);
    EXPECT_EQ(pendingSwitchCount(), 0u);
    static RelaysReport report;
    reportBuild(&report);
    EXPECT_EQ(report.num, 1);
    EXPECT_EQ(report.pdu[0].loadNum, 10);
    EXPECT_EQ(report.pdu[0].loads[7].isOn, 1);
    EXPECT_EQ(report.pdu[0].loads[7].isGone, 0);
    EXPECT_EQ(relaysStateText(), "{\"mdu\":[{\"addr\":1,\"relays\":[0,0,0,0,0,0]},{\"addr\":2,\"relays\":[0,1,0,0]}]}");
    mq_unlink("/test-reply");
}

TEST_F(Relayd, SwitchToPresentStateSendsNothingAndUnknownTargetsAreDropped)
{
    ownUnit();
    makeQueue("/test-reply");
    const RelaysRequest requests[] = {
        request(RELAYS_CMD_LOAD_SWITCH, 0, 3, 0, "/test-reply"),          // already off
        request(RELAYS_CMD_LOAD_SWITCH, 0, 10, 1, "/test-reply"),         // no such outlet
        request(RELAYS_CMD_LOAD_SWITCH, 1, 0, 1, "/test-reply"),          // no such unit
        request(RELAYS_CMD_LOAD_SWITCH_GLOBAL, 0, 10, 1, "/test-reply"),  // beyond the last load
        request(99, 0, 0, 1, "/test-reply"),                              // unknown command
    };
    for (const RelaysRequest& r : requests) requestDispatch(r, nullptr);
    EXPECT_TRUE(fake.frames.empty());
    EXPECT_TRUE(gTraps.empty());
    EXPECT_EQ(pendingSwitchCount(), 0u);  // nothing would ever confirm them
    RelaysResponse reply{};
    EXPECT_FALSE(takeReply("/test-reply", &reply));
    mq_unlink("/test-reply");
}

TEST_F(Relayd, ConfirmationAnswersTheNewestWaitingRequestOnly)
{
    CpduRecord* u = ownUnit();
    makeQueue("/test-a");
    makeQueue("/test-b");
    fake.mdus[1].acceptWrites = false;
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 2, 1, "/test-a"), nullptr);
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH_GLOBAL, 0, 2, 1, "/test-b"), nullptr);
    EXPECT_EQ(fake.framesOf(1, 6), 10);  // five tries each
    EXPECT_EQ(pendingSwitchCount(), 2u);
    fake.mdus[1].acceptWrites = true;
    mduPoll(u, &u->modules[0]);  // the poll writes every differing relay in one frame
    EXPECT_EQ(fake.framesOf(1, 16) >= 1, true);
    RelaysResponse reply{};
    EXPECT_TRUE(takeReply("/test-b", &reply));
    EXPECT_FALSE(takeReply("/test-a", &reply));
    EXPECT_EQ(pendingSwitchCount(), 1u);
    mq_unlink("/test-a");
    mq_unlink("/test-b");
}

// A client reads the report once it has its reply: by then the report shows
// the switch, also when one write confirms several waiting switches.
int gRepliedBeforeReported = 0;
void trapCheckingTheFirstReply(int32_t id, uint32_t index, const char* text)
{
    fakeTrap(id, index, text);
    mqd_t q = mq_open("/test-a", O_RDONLY | O_NONBLOCK);
    mq_attr attr{};
    mq_getattr(q, &attr);
    mq_close(q);
    if (attr.mq_curmsgs == 0) return;
    static RelaysReport report;
    if (reportRelaysParse(&ctx().report, &report) != 0 || !report.pdu[0].loads[0].isOn) ++gRepliedBeforeReported;
}

TEST_F(Relayd, ReplyComesOnceTheReportShowsTheSwitch)
{
    CpduRecord* u = ownUnit();
    ASSERT_EQ(reportShmemCreate(REPORT_TYPE_RELAYS, &ctx().report), 0);
    ASSERT_EQ(reportLockApiInit(REPORT_TYPE_RELAYS), 0);
    makeQueue("/test-a");
    makeQueue("/test-b");
    fake.mdus[1].acceptWrites = false;
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 0, 1, "/test-a"), nullptr);
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 1, 1, "/test-b"), nullptr);
    ASSERT_EQ(pendingSwitchCount(), 2u);
    fake.mdus[1].acceptWrites = true;
    gRepliedBeforeReported = 0;
    trapSendInstall(trapCheckingTheFirstReply);
    mduPoll(u, &u->modules[0]);  // one frame confirms both
    EXPECT_EQ(gTraps.size(), 2u);
    EXPECT_EQ(gRepliedBeforeReported, 0);
    RelaysResponse reply{};
    EXPECT_TRUE(takeReply("/test-a", &reply));
    EXPECT_TRUE(takeReply("/test-b", &reply));
    static RelaysReport report;
    ASSERT_EQ(reportRelaysParse(&ctx().report, &report), 0);
    EXPECT_TRUE(report.pdu[0].loads[0].isOn && report.pdu[0].loads[1].isOn);
    reportShmemDeinit(&ctx().report);
    mq_unlink("/test-a");
    mq_unlink("/test-b");
}

TEST_F(Relayd, PendingSwitchesAreBoundedAndExpire)
{
    ownUnit();
    fake.mdus[1].acceptWrites = false;
    for (int i = 0; i < timing::kPendingSwitchMax + 5; ++i)
        requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 0, (uint8_t)(i & 1)), nullptr);
    EXPECT_EQ(pendingSwitchCount(), (size_t)timing::kPendingSwitchMax);
    size_t sent = fake.frames.size();
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 0, 1), nullptr);
    EXPECT_EQ(fake.frames.size(), sent);  // refused: nothing switched
    gNow += timing::kPendingSwitchExpiryS + 1;
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 0, 1), nullptr);
    EXPECT_EQ(pendingSwitchCount(), 1u);
}

TEST_F(Relayd, LostModuleIsReportedGoneAndComesBack)
{
    CpduRecord* u = ownUnit();
    BusModule& m = u->modules[1];
    fake.mdus[2].answers = false;
    for (int i = 0; i < 5; ++i) mduPoll(u, &m);
    EXPECT_EQ(m.online, 1);  // five failures are not enough
    mduPoll(u, &m);
    EXPECT_EQ(m.online, 0);
    m.relays[0].wanted = 1;
    static RelaysReport report;
    reportBuild(&report);
    const RelaysReportLoad& gone = report.pdu[0].loads[6];
    EXPECT_EQ(gone.isGone, 1);
    EXPECT_EQ(gone.status, PDU_STATUS_ALARM);
    EXPECT_EQ(gone.isOn, 1);  // its wanted state
    // A request for an outlet of a lost module is dropped.
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 7, 1), nullptr);
    EXPECT_EQ(fake.framesOf(2, 6), 0);
    fake.mdus[2].answers = true;
    modulePoll(u, &m);
    EXPECT_EQ(m.online, 0);  // re-probed only after 60 s
    gNow += 61;
    modulePoll(u, &m);
    EXPECT_EQ(m.online, 1);
}

// Two banks whose measurements the test sets; a lost bank's meter leaves
// the last figures behind, as a meter gone offline does.
struct TestBank {
    bool valid;
    float current;
};
TestBank gTestBanks[2];
int gBreakerChecks = 0;

void testBankGet(CpduRecord* u, int b)
{
    BankState& bank = u->banks[b];
    bank.valid = gTestBanks[b].valid ? 1 : 0;
    if (!bank.valid) return;
    bank.current = gTestBanks[b].current;
    bank.voltage = 230.0f;
    bank.power = gTestBanks[b].current * 0.23f;
    bank.reactivePower = bank.power / 4;
    bank.apparentPower = bank.power * 1.1f;
}

void testBreakerCheck(CpduRecord* u, int b)
{
    ++gBreakerChecks;
    u->banks[b].breakerState = BANK_BREAKER_ON;
}

TEST_F(Relayd, LostBankIsLeftOutOfTotalsChecksAndFigures)
{
    CpduRecord* u = cpduAdd("PDU");
    u->modelSettings.flags = 0x02;
    u->modelSettings.bank = 2;
    driversSelect(u);  // phases from the two banks
    u->bankGet = testBankGet;
    u->bankStateGet = testBreakerCheck;
    struct Step {
        TestBank banks[2];
        float total;  // kW
        bool partial, lost, phase;
        int breakerChecks;
        const char* trap;  // the bank event of the step, "" for none
    };
    const Step steps[] = {
        // Bank 1 at 12 A is a warning.
        {{{true, 12}, {true, 5}}, 17 * 0.23f, false, false, true, 2, "PDU channel: 1. Warning!"},
        // Its meter lost: it is left out of the totals, unchecked, unchanged.
        {{{false, 0}, {true, 5}}, 5 * 0.23f, true, false, false, 1, ""},
        {{{false, 0}, {false, 0}}, 0, false, true, false, 0, ""},
        // Back with the level it had: nothing to announce.
        {{{true, 12}, {false, 0}}, 12 * 0.23f, true, false, false, 1, ""},
        {{{true, 5}, {true, 5}}, 10 * 0.23f, false, false, true, 2, "PDU channel: 1. Parameters are normal"},
    };
    static RelaysReport report;
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(n++);
        gTestBanks[0] = s.banks[0];
        gTestBanks[1] = s.banks[1];
        gTraps.clear();
        gBreakerChecks = 0;
        banksCompute(u);
        EXPECT_NEAR(u->totalPower, s.total, 1e-4);
        EXPECT_EQ(gBreakerChecks, s.breakerChecks);
        if (s.trap[0]) {
            ASSERT_EQ(gTraps.size(), 1u);
            EXPECT_EQ(gTraps[0].text.rfind(s.trap, 0), 0u) << gTraps[0].text;
        } else {
            EXPECT_TRUE(gTraps.empty()) << gTraps[0].text;
        }
        reportBuild(&report);
        const RelaysReportPdu& p = report.pdu[0];
        EXPECT_NEAR(p.pTotal, s.total, 1e-4);
        EXPECT_EQ(p.totalPowerIsPartial, s.partial ? 1 : 0);
        EXPECT_EQ(p.totalPowerIsLost, s.lost ? 1 : 0);
        EXPECT_EQ(p.phases[0].measureIsValid, s.phase ? 1 : 0);
        for (int b = 0; b < 2; ++b) {
            const RelaysReportBank& bank = p.banks[b];
            EXPECT_EQ(bank.measureIsValid, s.banks[b].valid ? 1 : 0) << b;
            if (s.banks[b].valid) continue;
            // No figure of a lost bank stays, in the report or in relayd.
            EXPECT_EQ(bank.current, 0.0f) << b;
            EXPECT_EQ(bank.breakerState, BANK_BREAKER_NOT_MONITORED) << b;
            EXPECT_EQ(u->banks[b].current, 0.0f) << b;
            EXPECT_EQ(u->banks[b].power, 0.0f) << b;
        }
        if (!s.phase) {
            EXPECT_EQ(p.phases[0].current, 0.0f);
        }
    }
}

// A restart of the run removes every unit and builds it again: the same unit
// (place, model and banks) goes on from the levels it announced, another one
// starts afresh.
TEST_F(Relayd, RestartOfTheRunAnnouncesOnlyRealChangesOfTheSameUnit)
{
    auto build = [](const char* model, uint8_t banks) {
        CpduRecord* u = cpduAdd("PDU");
        std::strcpy(u->model, model);
        u->modelSettings.flags = 0x02;
        u->modelSettings.bank = banks;
        driversSelect(u);
        u->bankGet = testBankGet;
        u->bankStateGet = testBreakerCheck;
        return u;
    };
    auto restart = [&](const char* model, uint8_t banks) {
        unitsHistoryKeep();
        cpdusRemoveFrom(0);
        build(model, banks);
        unitsHistoryTake();
    };
    auto compute = [](TestBank a, TestBank b) {
        gTestBanks[0] = a;
        gTestBanks[1] = b;
        gTraps.clear();
        banksCompute(cpduGet(0));
        std::vector<std::string> texts;
        for (const Trap& t : gTraps) texts.push_back(t.text.substr(0, t.text.find('.') + 1));
        return texts;
    };
    const std::vector<std::string> none;
    build("V-2", 2);
    EXPECT_EQ(compute({true, 12}, {true, 17}), (std::vector<std::string>{"PDU channel: 1.", "PDU channel: 2."}));
    restart("V-2", 2);
    EXPECT_EQ(compute({true, 12}, {true, 17}), none);
    // Twice in a row, and a bank lost over a restart keeps its level.
    restart("V-2", 2);
    EXPECT_EQ(compute({true, 12}, {false, 0}), none);
    restart("V-2", 2);
    EXPECT_EQ(compute({true, 12}, {true, 17}), none);
    // A change made while the run restarted is announced once.
    restart("V-2", 2);
    EXPECT_EQ(compute({true, 5}, {true, 17}), std::vector<std::string>{"PDU channel: 1."});
    EXPECT_EQ(compute({true, 5}, {true, 17}), none);
    // Another unit in its place: its levels are its own.
    restart("V-3", 2);
    EXPECT_EQ(compute({true, 5}, {true, 17}), std::vector<std::string>{"PDU channel: 2."});
    restart("V-3", 1);
    EXPECT_EQ(compute({true, 12}, {true, 0}), std::vector<std::string>{"PDU channel: 1."});
}

// A module display that asks for the phases (its status register says so)
// beside the fake modules.
class DisplayBus : public test::FakeBus {
public:
    int rawExchange(const uint8_t* frame, int length, uint8_t* answer, int capacity) override
    {
        if (length == 8 && frame[1] == 3 && (frame[2] << 8 | frame[3]) == 0x0008) {
            frames.emplace_back(frame, frame + length);
            const uint8_t a[] = {frame[0], 3, 2, 0, 0x08};
            std::memcpy(answer, a, sizeof a);
            const uint16_t crc = crc_modbus(answer, 5);
            answer[5] = (uint8_t)crc;
            answer[6] = (uint8_t)(crc >> 8);
            (void)capacity;
            return 7;
        }
        return test::FakeBus::rawExchange(frame, length, answer, capacity);
    }
    // The values of the last write of `count` registers at `reg` to `address`.
    std::vector<uint16_t> written(uint8_t address, uint16_t reg, int count) const
    {
        for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
            const std::vector<uint8_t>& f = *it;
            if (f.size() < 9 || f[0] != address || f[1] != 16 || (f[2] << 8 | f[3]) != reg ||
                (f[4] << 8 | f[5]) != count)
                continue;
            std::vector<uint16_t> v;
            for (int i = 0; i < count; ++i) v.push_back((uint16_t)(f[7 + 2 * i] << 8 | f[8 + 2 * i]));
            return v;
        }
        return {};
    }
};

// A phase made of two banks, one of whose meters is lost, goes to a module's
// display without a figure, as the bank does: not the other bank's alone.
TEST_F(Relayd, DisplayShowsNoFigureOfAPhaseThatLostABank)
{
    DisplayBus display;
    busInstall(&display);
    cpduAdd("PDU");
    CpduRecord* u = cpduAdd("CPDU1");
    u->modelSettings.flags = 0x02;
    u->modelSettings.bank = 2;
    driversSelect(u);
    u->bankGet = testBankGet;
    u->bankStateGet = testBreakerCheck;
    u->moduleNum = 1;
    BusModule& m = u->modules[0];
    m.kind = MODULE_MDU;
    m.address = 17;
    m.hasDisplay = 1;
    for (const auto& step : {std::pair<TestBank, TestBank>{{true, 5}, {true, 3}}, {{true, 5}, {false, 0}}}) {
        gTestBanks[0] = step.first;
        gTestBanks[1] = step.second;
        banksCompute(u);
        display.frames.clear();
        panelSync(u, &m);
        const std::vector<uint16_t> phase = display.written(17, 0x0231, 3);
        ASSERT_EQ(phase.size(), 3u);
        if (step.second.valid) {
            EXPECT_EQ(phase[0], 230);
            EXPECT_EQ(phase[1], fixed88Encode(8.0f));
        } else {
            EXPECT_EQ(phase, (std::vector<uint16_t>{0, 0, 0}));
        }
    }
    busInstall(&fake);
}

TEST_F(Relayd, LostModulesOutletsShowNoneOfItsLastReadings)
{
    CpduRecord* u = ownUnit();
    BusModule& m = u->modules[0];
    fake.mdus[1].input[0x0004] = 120;   // 1.2 A
    fake.mdus[1].input[0x0007] = 2760;  // 0.276 kW
    mduPoll(u, &m);
    static RelaysReport report;
    reportBuild(&report);
    ASSERT_FLOAT_EQ(report.pdu[0].loads[1].current, 1.2f);
    ASSERT_NE(report.pdu[0].loads[1].timestamp, 0);
    fake.mdus[1].answers = false;
    for (int i = 0; i < 6; ++i) mduPoll(u, &m);
    ASSERT_EQ(m.online, 0);
    reportBuild(&report);
    const RelaysReportLoad& gone = report.pdu[0].loads[1];
    EXPECT_EQ(gone.isGone, 1);
    EXPECT_EQ(gone.current, 0.0f);
    EXPECT_EQ(gone.power, 0.0f);
    EXPECT_EQ(gone.activeEnergy, 0u);
    EXPECT_EQ(gone.timestamp, 0);
}

TEST_F(Relayd, RebootSwitchesBackFromThePollCycleAndIsSavedInItsReturnState)
{
    CpduRecord* u = ownUnit();
    requestDispatch(request(RELAYS_CMD_LOAD_REBOOT, 0, 1, 0), nullptr);
    LoadRecord& load = u->loads[1];
    EXPECT_TRUE(load.rebootPending);
    EXPECT_EQ(loadRelayState(&load), 1);
    ASSERT_EQ(gTraps.size(), 1u);
    // Saved meanwhile (another switch, a pass end): the state it returns to.
    EXPECT_EQ(relaysStateText(), "{\"mdu\":[{\"addr\":1,\"relays\":[0,0,0,0,0,0]},{\"addr\":2,\"relays\":[0,0,0,0]}]}");
    gNow += 1;
    unitPollStep(u, nullptr);
    EXPECT_EQ(loadRelayState(&load), 1);  // the reload time is 2 s
    gNow += 1;
    unitPollStep(u, nullptr);
    EXPECT_FALSE(load.rebootPending);
    EXPECT_EQ(loadRelayState(&load), 0);
    ASSERT_EQ(gTraps.size(), 2u);
    EXPECT_EQ(gTraps[1].text, "Relay state has been changed,cpduId=0,relayIdx=1,newState=0");
}

// A reboot of an outlet that is rebooting keeps the state it returns to and
// only starts the wait again: however many reboots, the outlet comes back on.
TEST_F(Relayd, RebootOfARebootingOutletOnlyStartsTheWaitAgain)
{
    for (int reboots : {2, 3}) {
        cpdusRemoveFrom(0);
        CpduRecord* u = ownUnit();
        LoadRecord& load = u->loads[1];
        requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 1, 1), nullptr);
        ASSERT_EQ(loadRelayState(&load), 1);
        for (int i = 0; i < reboots; ++i) {  // one second apart, inside the reload time of 2 s
            if (i > 0) {
                gNow += 1;
                unitPollStep(u, nullptr);
            }
            requestDispatch(request(RELAYS_CMD_LOAD_REBOOT, 0, 1, 0), nullptr);
            EXPECT_EQ(loadRelayState(&load), 0) << reboots << " reboots, reboot " << i;
            EXPECT_EQ(relaysStateText().substr(0, 31), "{\"mdu\":[{\"addr\":1,\"relays\":[0,1") << reboots;
        }
        gNow += 1;
        unitPollStep(u, nullptr);
        EXPECT_EQ(loadRelayState(&load), 0) << reboots << " reboots: 2 s from the last one";
        gNow += 1;
        unitPollStep(u, nullptr);
        EXPECT_EQ(loadRelayState(&load), 1) << reboots << " reboots";
        EXPECT_FALSE(load.rebootPending);
        gNow += 10;
        unitPollStep(u, nullptr);
        EXPECT_EQ(loadRelayState(&load), 1) << reboots << " reboots";
    }
}

TEST_F(Relayd, RebootCutShortByARestartComesBackInItsReturnStateAndNothingElseSwitches)
{
    CpduRecord* u = ownUnit();
    requestDispatch(request(RELAYS_CMD_LOAD_REBOOT, 0, 1, 0), nullptr);
    ASSERT_EQ(loadRelayState(&u->loads[1]), 1);
    // A worker restart: the pass end saves and removes the units, the next
    // pass builds them again and restores.
    relaysStateSave();
    cpdusRemoveFrom(0);
    u = cpduAdd("PDU");
    u->modelSettings.flags = 0x01 | 0x02;
    u->modelSettings.bank = 1;
    u->baseAddress = 1;
    cpduModulesSetup(u, true, nullptr, nullptr);
    relaysStateRestore();
    EXPECT_EQ(loadRelayWanted(&u->loads[1]), 0);
    size_t traps = gTraps.size();
    gNow += 10;
    unitPollStep(u, nullptr);
    EXPECT_EQ(loadRelayState(&u->loads[1]), 0);
    EXPECT_EQ(loadRelayState(&u->loads[0]), 0);
    ASSERT_EQ(gTraps.size(), traps + 1);  // only the outlet that was rebooting
    EXPECT_EQ(gTraps.back().text, "Relay state has been changed,cpduId=0,relayIdx=1,newState=0");
}

std::string stateFile()
{
    std::stringstream text;
    text << std::ifstream(PDU_RELAYS_STATE_PATH).rdbuf();
    return text.str();
}

// What the state file held when the notification of a change was queued:
// the log line comes right after it.
std::vector<std::string> gSavedAtTrap;
void trapReadingTheStateFile(int32_t id, uint32_t index, const char* text)
{
    fakeTrap(id, index, text);
    gSavedAtTrap.push_back(stateFile());
}

// A switch is saved when it is accepted: before its receipt, before the
// module is written, before the change is logged, notified or answered;
// one whose module did not take the write yet is saved too, so a restart
// carries it out.
TEST_F(Relayd, SwitchIsSavedBeforeItsReceiptAndBeforeAnyoneHearsOfIt)
{
    ownUnit();
    makeQueue("/test-reply");
    std::remove(PDU_RELAYS_STATE_PATH);
    gSavedAtTrap.clear();
    trapSendInstall(trapReadingTheStateFile);
    const std::string on7 = "{\"mdu\":[{\"addr\":1,\"relays\":[0,0,0,0,0,0]},{\"addr\":2,\"relays\":[0,1,0,0]}]}";
    std::vector<std::string> savedAtReceipt;
    std::vector<size_t> framesAtReceipt;
    auto receipt = [&](Verdict verdict) {
        EXPECT_EQ(verdict, Verdict::Accepted);
        savedAtReceipt.push_back(stateFile());
        framesAtReceipt.push_back(fake.frames.size());
    };
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 7, 1, "/test-reply"), nullptr, receipt);
    EXPECT_EQ(savedAtReceipt, std::vector<std::string>{on7});
    EXPECT_EQ(framesAtReceipt, std::vector<size_t>{0});
    EXPECT_EQ(fake.framesOf(2, 6), 1);
    EXPECT_EQ(gSavedAtTrap, std::vector<std::string>{on7});
    RelaysResponse reply{};
    EXPECT_TRUE(takeReply("/test-reply", &reply));

    // The module does not take the write now: accepted and saved all the same.
    fake.mdus[1].acceptWrites = false;
    const std::string on0 = "{\"mdu\":[{\"addr\":1,\"relays\":[1,0,0,0,0,0]},{\"addr\":2,\"relays\":[0,1,0,0]}]}";
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH_GLOBAL, 0, 0, 1, "/test-reply"), nullptr, receipt);
    EXPECT_EQ(savedAtReceipt.back(), on0);
    EXPECT_EQ(gTraps.size(), 1u);
    fake.mdus[1].acceptWrites = true;
    CpduRecord* u = cpduGet(0);
    mduPoll(u, &u->modules[0]);
    EXPECT_EQ(gSavedAtTrap, (std::vector<std::string>{on7, on0}));
    EXPECT_TRUE(takeReply("/test-reply", &reply));
    EXPECT_EQ(stateFile(), on0);
    mq_unlink("/test-reply");
}

// A switch that waited in the queue past its acceptBefore is refused and
// changes nothing: its client has answered "not done".
TEST_F(Relayd, SwitchTakenTooLateIsRefusedAndChangesNothing)
{
    CpduRecord* u = ownUnit();
    std::vector<Verdict> answers;
    auto receipt = [&](Verdict verdict) { answers.push_back(verdict); };
    RelaysRequest late = request(RELAYS_CMD_LOAD_SWITCH, 0, 3, 1, "");
    late.acceptBefore = (uint32_t)(gNow * 1000) - 10;
    RelaysRequest lateWrite = request(RELAYS_CMD_LOADS_SWITCH, 0, 0, 0, "");
    lateWrite.loadCount = 2;
    lateWrite.loadStates[0] = lateWrite.loadStates[1] = 1;
    lateWrite.acceptBefore = late.acceptBefore;
    requestDispatch(late, nullptr, receipt);
    requestDispatch(lateWrite, nullptr, receipt);
    EXPECT_EQ(answers, (std::vector<Verdict>{Verdict::Refused, Verdict::Refused}));
    EXPECT_TRUE(fake.frames.empty());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(loadRelayWanted(&u->loads[i]), 0) << i;
    EXPECT_EQ(pendingSwitchCount(), 0u);
    late.acceptBefore = (uint32_t)(gNow * 1000) + 10000;
    requestDispatch(late, nullptr, receipt);
    EXPECT_EQ(answers.back(), Verdict::Accepted);
    EXPECT_EQ(loadRelayState(&u->loads[3]), 1);
}

// A clock a second later at each reading: a switch taken in its time ends
// its save after it.
int64_t tickingClock() { return gNow++; }

// A switch whose save ended after its acceptBefore is refused and taken
// back: its client has answered "not done" by then, so the saved states are
// the old ones again and nothing is switched.
TEST_F(Relayd, SwitchSavedTooLateIsTakenBack)
{
    CpduRecord* u = ownUnit();
    const std::string before = (relaysStateSave(), stateFile());
    std::vector<Verdict> answers;
    auto receipt = [&](Verdict verdict) { answers.push_back(verdict); };
    RelaysRequest one = request(RELAYS_CMD_LOAD_SWITCH, 0, 3, 1, "");
    RelaysRequest write = request(RELAYS_CMD_LOADS_SWITCH, 0, 0, 0, "");
    write.loadCount = 2;
    write.loadStates[0] = write.loadStates[1] = 1;
    for (RelaysRequest* r : {&one, &write}) {
        monotonicClockInstall(fakeClock);
        r->acceptBefore = (uint32_t)(gNow * 1000) + 500;
        monotonicClockInstall(tickingClock);
        requestDispatch(*r, nullptr, receipt);
    }
    monotonicClockInstall(fakeClock);
    EXPECT_EQ(answers, (std::vector<Verdict>{Verdict::Refused, Verdict::Refused}));
    EXPECT_TRUE(fake.frames.empty());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(loadRelayWanted(&u->loads[i]), 0) << i;
    EXPECT_EQ(stateFile(), before);
    EXPECT_EQ(pendingSwitchCount(), 0u);
}

// An outlet whose module does not answer (or one that does not exist): the
// switch is refused as lost, nothing is saved or switched; a write of
// several outlets with one such is refused whole.
TEST_F(Relayd, SwitchNobodyWouldCarryOutIsRefusedAsLost)
{
    CpduRecord* u = ownUnit();
    const std::string before = (relaysStateSave(), stateFile());
    u->modules[1].online = 0;  // outlets 7-10
    std::vector<Verdict> answers;
    auto receipt = [&](Verdict verdict) { answers.push_back(verdict); };
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 7, 1, ""), nullptr, receipt);
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH_GLOBAL, 0, 8, 1, ""), nullptr, receipt);
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 30, 1, ""), nullptr, receipt);
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 3, 0, 1, ""), nullptr, receipt);
    RelaysRequest write = request(RELAYS_CMD_LOADS_SWITCH, 0, 4, 0, "");
    write.loadCount = 4;  // outlets 5, 6 answer, 7, 8 do not
    std::memset(write.loadStates, 1, 4);
    requestDispatch(write, nullptr, receipt);
    EXPECT_EQ(answers, std::vector<Verdict>(5, Verdict::Lost));
    EXPECT_TRUE(fake.frames.empty());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(loadRelayWanted(&u->loads[i]), 0) << i;
    EXPECT_EQ(stateFile(), before);
    EXPECT_EQ(pendingSwitchCount(), 0u);
    // The outlets of the modules that answer still switch.
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 5, 1, ""), nullptr, receipt);
    EXPECT_EQ(answers.back(), Verdict::Accepted);
    EXPECT_EQ(loadRelayState(&u->loads[5]), 1);
}

// Several outlets in one request: one acceptance, one save, then each
// module's relays in one frame; outlets the unit does not have refuse it whole.
TEST_F(Relayd, WriteOfSeveralOutletsIsAcceptedWholeAndWrittenPerModule)
{
    CpduRecord* u = ownUnit();
    std::vector<Verdict> answers;
    std::vector<std::string> savedAtReceipt;
    auto receipt = [&](Verdict verdict) {
        answers.push_back(verdict);
        savedAtReceipt.push_back(stateFile());
    };
    RelaysRequest write = request(RELAYS_CMD_LOADS_SWITCH, 0, 4, 0, "");
    write.loadCount = 4;  // relays 5, 6 of the module at 1, 1, 2 of the one at 2
    const uint8_t states[4] = {1, 0, 1, 1};
    std::memcpy(write.loadStates, states, 4);
    requestDispatch(write, nullptr, receipt);
    EXPECT_EQ(answers, std::vector<Verdict>{Verdict::Accepted});
    EXPECT_EQ(savedAtReceipt.back(),
              "{\"mdu\":[{\"addr\":1,\"relays\":[0,0,0,0,1,0]},{\"addr\":2,\"relays\":[1,1,0,0]}]}");
    auto relayFrames = [&](uint8_t address) {
        int n = 0;
        for (auto& f : fake.frames)
            n += f.size() > 3 && f[0] == address && f[1] == 16 &&
                (f[2] << 8 | f[3]) == mduRelayControlBase(&u->modules[address - 1]);
        return n;
    };
    EXPECT_EQ(relayFrames(1), 1);
    EXPECT_EQ(relayFrames(2), 1);
    EXPECT_EQ(fake.framesOf(1, 6) + fake.framesOf(2, 6), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(loadRelayState(&u->loads[4 + i]), states[i]) << i;
    EXPECT_EQ(gTraps.size(), 3u);  // outlet 6 was off already

    const size_t frames = fake.frames.size();
    for (uint8_t first : {7, 10}) {
        RelaysRequest beyond = write;
        beyond.load = first;
        requestDispatch(beyond, nullptr, receipt);
        EXPECT_EQ(answers.back(), Verdict::Lost) << (int)first;
    }
    RelaysRequest none = write;
    none.loadCount = 0;
    requestDispatch(none, nullptr, receipt);
    EXPECT_EQ(answers.back(), Verdict::Lost);
    EXPECT_EQ(fake.frames.size(), frames);
}

// A switch whose new state cannot be saved is refused: nothing is switched
// and the outlet keeps what it had, its reboot included.
TEST_F(Relayd, SwitchThatCannotBeSavedIsRefused)
{
    CpduRecord* u = ownUnit();
    requestDispatch(request(RELAYS_CMD_LOAD_REBOOT, 0, 1, 0), nullptr);
    ASSERT_TRUE(u->loads[1].rebootPending);
    const size_t frames = fake.frames.size();
    // The state folder is a file now: no save can succeed.
    ASSERT_EQ(std::system("rm -rf /home/system/state.keep && mv /home/system/state /home/system/state.keep && "
                          "touch /home/system/state"),
              0);
    std::vector<Verdict> answers;
    auto receipt = [&](Verdict verdict) { answers.push_back(verdict); };
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 1, 1, ""), nullptr, receipt);
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 2, 1, ""), nullptr, receipt);
    RelaysRequest write = request(RELAYS_CMD_LOADS_SWITCH, 0, 3, 0, "");
    write.loadCount = 2;
    write.loadStates[0] = write.loadStates[1] = 1;
    requestDispatch(write, nullptr, receipt);
    ASSERT_EQ(std::system("rm -f /home/system/state && mv /home/system/state.keep /home/system/state"), 0);
    EXPECT_EQ(answers, std::vector<Verdict>(3, Verdict::Refused));
    EXPECT_EQ(fake.frames.size(), frames);
    EXPECT_TRUE(u->loads[1].rebootPending);
    EXPECT_EQ(loadRelayWanted(&u->loads[1]), 1);  // still in its reboot toggle
    for (int i = 2; i < 5; ++i) EXPECT_EQ(loadRelayWanted(&u->loads[i]), 0) << i;
    EXPECT_EQ(pendingSwitchCount(), 0u);
    EXPECT_FALSE(relaysStateUnsaved());
}

TEST_F(Relayd, UnitThatIsNotSetUpKeepsItsSavedStates)
{
    ownUnit();
    static CpduConfig settings{};
    settings.mduNum = 1;
    settings.mdu[0].address = 16;
    settings.mdu[0].modelHi = 16;
    settings.mdu[0].modelLow = 2;
    settings.mdu[0].loadNum = 6;
    CpduRecord* c = cpduAdd("CPDU1");
    c->baseAddress = 16;
    cpduModulesSetup(c, false, &settings, nullptr);  // nothing answers at 16
    ASSERT_FALSE(c->ready);
    ASSERT_EQ(c->loadNum, 6u);
    mkdir("/home/system/state", 0755);
    {
        std::ofstream f("/home/system/state/relays.st");
        f << "{\"mdu\":[{\"addr\":16,\"relays\":[1,1,0,1,1,1]}]}";
    }
    relaysStateSave();  // e.g. a switch on the own unit
    std::stringstream text;
    text << std::ifstream("/home/system/state/relays.st").rdbuf();
    EXPECT_EQ(text.str(),
              "{\"mdu\":[{\"addr\":1,\"relays\":[0,0,0,0,0,0]},{\"addr\":2,\"relays\":[0,0,0,0]},"
              "{\"addr\":16,\"relays\":[1,1,0,1,1,1]}]}");
}

// Receipt and reply queues a client has not made are made, so the answer
// waits there; names that are no client's queue are refused.
TEST_F(Relayd, ClientQueueNamesAreCheckedAndMissingOnesMade)
{
    ownUnit();
    mq_unlink(kRelaysQueueName);
    mq_attr attr{};
    attr.mq_maxmsg = kRelaysQueueDepth;
    attr.mq_msgsize = kRelaysQueueMessageSize;
    mqd_t requests = mq_open(kRelaysQueueName, O_RDWR | O_CREAT | O_NONBLOCK, 0770, &attr);
    ASSERT_NE(requests, (mqd_t)-1);
    makeQueue("/test-ok");
    mq_unlink("/not-made");
    mq_unlink("/not-made-receipt");
    RelaysRequest unterminated = request(RELAYS_CMD_LOAD_SWITCH, 0, 4, 1);
    std::memset(unterminated.replyQueue, 'q', sizeof unterminated.replyQueue);
    unterminated.replyQueue[0] = '/';
    RelaysRequest notMade = request(RELAYS_CMD_LOAD_SWITCH, 0, 0, 1, "/not-made");
    std::strcpy(notMade.receiptQueue, "/not-made-receipt");
    // Its own request queue as receipt and reply queue: a receipt posted there
    // would come back as a request.
    RelaysRequest own = request(RELAYS_CMD_LOAD_SWITCH, 0, 6, 1, kRelaysQueueName);
    std::strcpy(own.receiptQueue, kRelaysQueueName);
    const RelaysRequest taken[] = {
        notMade,
        request(RELAYS_CMD_LOAD_SWITCH, 0, 1, 1, "no-slash"),
        request(RELAYS_CMD_LOAD_SWITCH, 0, 2, 1, "/a/b"),
        request(RELAYS_CMD_LOAD_SWITCH, 0, 3, 1, "no-slash"),
        unterminated,
        request(RELAYS_CMD_LOAD_SWITCH, 0, 5, 1, "/test-ok"),
        own,
    };
    for (const RelaysRequest& r : taken) requestTake(r, nullptr);
    EXPECT_EQ(gTraps.size(), 7u);  // every switch is carried out
    mq_attr present{};
    ASSERT_EQ(mq_getattr(requests, &present), 0);
    EXPECT_EQ(present.mq_curmsgs, 0);
    mq_close(requests);
    RelaysResponse reply{};
    EXPECT_TRUE(takeReply("/not-made", &reply));
    EXPECT_EQ(reply.loadIdx, 0);
    mqd_t receipts = mq_open("/not-made-receipt", O_RDONLY | O_NONBLOCK);
    ASSERT_NE(receipts, (mqd_t)-1);
    char receipt[8];
    EXPECT_EQ(mq_receive(receipts, receipt, sizeof receipt, nullptr), 1);
    mq_close(receipts);
    EXPECT_TRUE(takeReply("/test-ok", &reply));
    EXPECT_EQ(reply.loadIdx, 5);
    const std::string log = sandbox::logSynced();
    auto count = [&](const std::string& what) {
        int n = 0;
        for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Refused client queue name \"no-slash\""), 1);
    EXPECT_EQ(count("Refused client queue name \"/a/b\""), 1);
    EXPECT_EQ(count("Refused client queue name \"/qqq"), 1);
    EXPECT_EQ(count("Refused client queue name \"/mq-relays-input\""), 1);
    for (const char* q : {"/test-ok", "/not-made", "/not-made-receipt", kRelaysQueueName}) mq_unlink(q);
}

TEST_F(Relayd, WatchdogRebootWantsTheOppositeStateAtNextPoll)
{
    CpduRecord* u = ownUnit();
    u->loads[0].watchdog = true;
    requestDispatch(request(RELAYS_CMD_LOAD_REBOOT_WDG, 0, 0, 0), nullptr);
    EXPECT_TRUE(u->loads[0].rebootPending);
    EXPECT_EQ(loadRelayWanted(&u->loads[0]), 1);
    EXPECT_FALSE(u->loads[1].rebootPending);
    EXPECT_TRUE(fake.frames.empty());
}

TEST_F(Relayd, ReportFiltersSmallValues)
{
    CpduRecord* u = ownUnit();
    fake.mdus[1].input[0x0003] = 5;     // 0.05 A
    fake.mdus[1].input[0x0006] = 100;   // 0.01 kW
    fake.mdus[1].input[0x0004] = 120;   // 1.2 A
    fake.mdus[1].input[0x0007] = 2760;  // 0.276 kW
    mduPoll(u, &u->modules[0]);
    static RelaysReport report;
    reportBuild(&report);
    EXPECT_EQ(report.pdu[0].loads[0].current, 0.0f);
    EXPECT_EQ(report.pdu[0].loads[0].power, 0.0f);
    EXPECT_FLOAT_EQ(report.pdu[0].loads[1].current, 1.2f);
    EXPECT_FLOAT_EQ(report.pdu[0].loads[1].power, 0.276f);
    EXPECT_EQ(report.pdu[0].bankNum, 1);
    EXPECT_EQ(report.pdu[0].phaseNum, 1);
    EXPECT_STREQ(report.pdu[0].phases[0].name, "L1");
}

TEST_F(Relayd, SwitchedOffControllableOutletIsNormalWhateverItsBank)
{
    CpduRecord* u = ownUnit();
    u->modules[0].outletIndication[0].bankStatus = 2;
    u->modules[0].relays[0].state = 0;
    u->modules[0].outletIndication[1].bankStatus = 2;
    u->modules[0].relays[1].state = 1;
    static RelaysReport report;
    reportBuild(&report);
    EXPECT_EQ(report.pdu[0].loads[0].status, PDU_STATUS_NORMAL);
    EXPECT_EQ(report.pdu[0].loads[1].status, PDU_STATUS_ALARM);
}

TEST_F(Relayd, ThreeRelayModuleIsSwitchedAtHolding5)
{
    test::FakeMdu three;
    three.family = 11;
    three.variant = 2;  // 3 relays, states read from 0x0015
    three.relays = 3;
    fake.mdus[1] = three;
    CpduRecord* u = cpduAdd("PDU");
    u->baseAddress = 1;
    cpduModulesSetup(u, true, nullptr, nullptr);
    ASSERT_EQ(u->loadNum, 3u);
    mduPoll(u, &u->modules[0]);          // wants every relay on: one function-16 frame from 0x0005
    ASSERT_EQ(fake.framesOf(1, 16), 2);  // relays, then the indication block
    EXPECT_EQ((fake.frames[0][2] << 8 | fake.frames[0][3]), 0x0005);
    requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 2, 0), nullptr);
    const std::vector<uint8_t>& f =
        fake.frames.back().size() == 8 ? fake.frames.back() : fake.frames[fake.frames.size() - 2];
    EXPECT_EQ(f[1], 6);
    EXPECT_EQ((f[2] << 8 | f[3]), 0x0007);
    EXPECT_EQ(fake.mdus[1].input[0x0017], 0);
}

TEST_F(Relayd, StateFileRestoreTakesMatchingAddressesOnly)
{
    CpduRecord* u = ownUnit();
    for (auto& m : u->modules)
        for (auto& r : m.relays) r.wanted = 1;
    mkdir("/home/system", 0755);
    mkdir("/home/system/state", 0755);
    FILE* f = std::fopen("/home/system/state/relays.st", "w");
    ASSERT_NE(f, nullptr);
    // Address 2 lists more relays than the module has; address 1 is missing.
    std::fputs("{\"mdu\":[{\"addr\":7,\"relays\":[0]},{\"addr\":2,\"relays\":[0,1,\"x\",0,0,0,0]},"
               "{\"addr\":2,\"relays\":[1,1,1,1]}]}",
               f);
    std::fclose(f);
    relaysStateRestore();
    EXPECT_EQ(relaysStateText(), "{\"mdu\":[{\"addr\":1,\"relays\":[1,1,1,1,1,1]},{\"addr\":2,\"relays\":[0,1,1,0]}]}");
}

std::atomic<bool> gPolling{false};
bool polling() { return gPolling; }
bool untilTrue(const std::function<bool()>& done);

// The Modbus-thread polls and publishes while requests switch outlets and
// look for new units: the report is built only under busLock, so it never
// reads a record that a poll or a switch is changing (a race that
// ThreadSanitizer reports in the tsan build).
TEST_F(Relayd, ReportIsBuiltUnderTheBusLockWhileTheModbusThreadPolls)
{
    ownUnit();
    fake.mdus[1].input[0x0004] = 120;
    ASSERT_EQ(reportShmemCreate(REPORT_TYPE_RELAYS, &ctx().report), 0);
    ASSERT_EQ(reportLockApiInit(REPORT_TYPE_RELAYS), 0);
    gPolling = true;
    static std::atomic<int> cycles{0};
    cycles = 0;
    std::thread modbus([] {
        while (polling()) {
            pollCycle(polling, nullptr);
            ++cycles;
        }
    });
    for (int i = 0; i < 40; ++i) {
        requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, (uint8_t)(i % 10), (uint8_t)(1 - (i / 10) % 2)), nullptr);
        if (i % 10 == 0) requestDispatch(request(RELAYS_CMD_CPDU_ADD, 0, 0, 0), nullptr);
    }
    // The switches may all have come before the thread's first whole cycle:
    // the currents below are read by one that began after them.
    const int before = cycles;
    EXPECT_TRUE(untilTrue([before] { return cycles >= before + 2; }));
    gPolling = false;
    modbus.join();
    static RelaysReport report;
    {
        std::lock_guard lock(ctx().busLock);
        reportPublish();
    }
    ASSERT_EQ(reportRelaysParse(&ctx().report, &report), 0);
    EXPECT_EQ(report.num, 1);
    EXPECT_EQ(report.pdu[0].loadNum, 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(report.pdu[0].loads[i].isOn, 0) << i;  // the last round switched off
    EXPECT_FLOAT_EQ(report.pdu[0].loads[1].current, 1.2f);
    reportShmemDeinit(&ctx().report);
}

bool untilTrue(const std::function<bool()>& done)
{
    auto end = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(10));
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool always() { return true; }

// A switch that comes while the Modbus-thread polls a unit takes the bus at
// the next gap between two exchanges, not after the unit's whole cycle.
TEST_F(Relayd, SwitchTakesTheBusBetweenTwoExchangesOfThePollCycle)
{
    CpduRecord* u = ownUnit();
    int reads = 0;
    int switchedBeforeSecondRead = -1;
    std::thread requester;
    fake.onExchange = [&](uint8_t address, uint8_t function, uint16_t) {
        if (address != 1 || (function != 3 && function != 4)) return;
        if (++reads == 1) {
            // Outlet 7: relay 1 of the module at 2, which is polled after this one.
            requester = std::thread([this] { requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 7, 1), nullptr); });
            EXPECT_TRUE(untilTrue([] { return ctx().busLock.switchesWaiting() == 1; }));
        } else if (reads == 2) {
            switchedBeforeSecondRead = fake.framesOf(2, 6);
        }
    };
    pollCycle(always, nullptr);
    ASSERT_TRUE(requester.joinable());
    requester.join();
    fake.onExchange = nullptr;
    EXPECT_EQ(switchedBeforeSecondRead, 1);
    EXPECT_EQ(u->modules[1].relays[1].state, 1);
    ASSERT_EQ(gTraps.size(), 1u);
    EXPECT_EQ(gTraps[0].text, "Relay state has been changed,cpduId=0,relayIdx=7,newState=1");
}

// Only switches come in at a gap: anyone else (a settings apply would rebuild
// the modules under the cycle) waits for the holder's end.
TEST(BusLock, OnlySwitchesComeInAtAGap)
{
    for (int round = 0; round < 20; ++round) {
        BusLock bus;
        bus.lock();  // the Modbus-thread in its cycle
        std::atomic<int> order{0};
        int otherAt = -1, switchAt = -1;
        std::thread other([&] {
            std::lock_guard lock(bus);
            otherAt = ++order;
        });
        ASSERT_TRUE(untilTrue([&] { return bus.othersWaiting() == 1; }));
        std::thread switcher([&] {
            bus.lockForSwitch();
            switchAt = ++order;
            bus.unlock();
        });
        ASSERT_TRUE(untilTrue([&] { return bus.switchesWaiting() == 1; }));
        bus.letSwitchesIn();
        int inAtTheGap = order.load();
        bus.unlock();
        other.join();
        switcher.join();
        EXPECT_EQ(inAtTheGap, 1) << round;
        EXPECT_EQ(switchAt, 1) << round;
        EXPECT_EQ(otherAt, 2) << round;
    }
}

// Relays flagged for the poll's block write count as confirmed only once it
// is answered: a switch waits while the write is tried again.
TEST_F(Relayd, SwitchWaitsForTheBlockWriteOfThePoll)
{
    CpduRecord* u = ownUnit();
    u->modules[1].relays[0].wanted = 1;  // outlet 6 waits for the poll (its state is 0)
    int tries = 0;
    int switchedBeforeRetry = -1;
    std::thread requester;
    fake.onExchange = [&](uint8_t address, uint8_t function, uint16_t reg) {
        if (address != 2 || function != 16 || reg != kRegRelayCtl) return;
        if (++tries == 1) {
            fake.mdus[2].acceptWrites = false;  // no answer to the first try
            requester = std::thread([this] { requestDispatch(request(RELAYS_CMD_LOAD_SWITCH, 0, 7, 1), nullptr); });
            EXPECT_TRUE(untilTrue([] { return ctx().busLock.switchesWaiting() == 1; }));
        } else {
            fake.mdus[2].acceptWrites = true;
            switchedBeforeRetry = fake.framesOf(2, 6);
        }
    };
    pollCycle(always, nullptr);
    ASSERT_TRUE(requester.joinable());
    requester.join();
    fake.onExchange = nullptr;
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(switchedBeforeRetry, 0);
    EXPECT_EQ(fake.framesOf(2, 6), 1);  // the switch came in after the block write
    EXPECT_EQ(u->modules[1].relays[0].state, 1);
    EXPECT_EQ(u->modules[1].relays[1].state, 1);
    ASSERT_EQ(gTraps.size(), 2u);
    EXPECT_EQ(gTraps[0].text, "Relay state has been changed,cpduId=0,relayIdx=6,newState=1");
    EXPECT_EQ(gTraps[1].text, "Relay state has been changed,cpduId=0,relayIdx=7,newState=1");
}

TEST(Thresholds, HysteresisOfTheDefaultLevels)
{
    const LedLevel lv{184.0f, 276.0f, 11.2f, 16.0f};
    char msg[160];
    struct Step {
        uint32_t previous;
        float i, u;
        uint32_t expected;
    };
    const Step steps[] = {
        {0, 16.0f, 230, 1},  // strict: 16.0 is only a warning
        {0, 16.01f, 230, 2}, {2, 15.21f, 230, 2}, {2, 15.2f, 230, 1},
        {0, 5, 182, 1},      {1, 5, 195.4f, 1},   {1, 5, 195.5f, 0},
    };
    for (const Step& s : steps)
        EXPECT_EQ(bankThresholdCheck(lv, s.previous, s.i, s.u, 0, msg, sizeof msg), s.expected) << s.i << " " << s.u;
}

// The supervision loop's iterations, one period apart.
Supervision::Clock::time_point iteration(int n)
{
    return Supervision::Clock::time_point{} + n * std::chrono::microseconds(timing::kSupervisionPeriodUs);
}

Supervision limits()
{
    return Supervision(timing::kHungLimitModbus, timing::kHungLimitRequest, timing::kHungLimitUpdate);
}

TEST(Supervision, HungWorkerAfterItsLimit)
{
    Supervision sup = limits();
    uint32_t counters[3] = {1, 1, 1};
    EXPECT_TRUE(sup.iterate(counters, iteration(0)).postHeartbeat);
    counters[0] = 2;
    counters[1] = 2;  // the Update-thread stands still from here on
    for (int i = 1; i <= 5; ++i) {
        SupervisionResult r = sup.iterate(counters, iteration(i));
        EXPECT_FALSE(r.postHeartbeat);
        EXPECT_FALSE(r.restart()) << i;
    }
    SupervisionResult r = sup.iterate(counters, iteration(6));
    EXPECT_TRUE(r.hung[2]);
    EXPECT_FALSE(r.hung[0]);
}

// Iterations that come faster than their period never make a worker hung
// sooner: the limit is time.
TEST(Supervision, FastIterationsDoNotShortenTheLimit)
{
    Supervision sup = limits();
    uint32_t counters[3] = {1, 1, 1};
    sup.iterate(counters, iteration(0));
    counters[0] = counters[1] = 2;
    for (int i = 1; i <= 1000; ++i)
        ASSERT_FALSE(sup.iterate(counters, iteration(0) + std::chrono::milliseconds(i)).restart()) << i;
    EXPECT_TRUE(sup.iterate(counters, iteration(6)).hung[2]);
}

// A worker stuck in a bus exchange holds busLock: supervision goes on.
TEST(MainThread, WorkerHoldingTheBusIsDeclaredHungAfterItsLimit)
{
    settingsCpdusLastChangeUpdate();
    settingsLedLevelsLastChangeUpdate();
    settingsCalibrationLastChangeUpdate();
    settingsSerialLastChangeUpdate();
    Context& c = ctx();
    c.workersRunning = true;
    c.modbusProgress = c.requestProgress = c.updateProgress = 0;  // as at program start
    std::atomic<bool> held{false}, release{false};
    std::thread stuck([&] {
        std::lock_guard lock(c.busLock);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A settings change meanwhile waits for the bus instead of blocking supervision.
    LedLevelsConfig levels{};
    levels.pduNum = 1;
    ASSERT_EQ(ledLevelsConfigSave(&levels), 0);
    int iterations = 0;
    MainStep step([&] { return iteration(iterations); });
    while (step.iterate() && iterations < 100) {
        ++iterations;
        ++c.requestProgress;
        ++c.updateProgress;
    }
    release = true;
    stuck.join();
    EXPECT_EQ(iterations, 41);  // declared hung more than 40 periods after the first iteration
    EXPECT_FALSE(c.workersRunning);
}

TEST(Supervision, ModbusThreadGetsItsLimitInTime)
{
    Supervision sup = limits();
    uint32_t counters[3] = {0, 1, 1};
    int iterations = 0;
    while (!sup.iterate(counters, iteration(iterations)).restart() && iterations < 100) {
        ++iterations;
        counters[1]++;
        counters[2]++;
    }
    // Hung at the first iteration more than 120 s (40 periods) after the
    // first one, which is the worker's reference.
    EXPECT_EQ(iterations, 41);
}

}  // namespace
}  // namespace relayd
