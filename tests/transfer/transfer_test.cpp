// libtransfer against pdusim's transfer switch on line 1 (115200 8N1).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "mbmaster.h"
#include "pdusim/testkit.h"
#include "transfer.h"

namespace {

std::string scenario(const std::string& sw, const std::string& extra = "")
{
    return R"({"lines":[{"line":1,"devices":[{"type":"ats","sw":")" + sw + "\"" + extra + "}]}]}";
}

class Transfer : public ::testing::Test {
protected:
    void start(const std::string& sw, const std::string& extra = "")
    {
        sim_ = std::make_unique<pdusim::testkit::Simulator>(scenario(sw, extra));
        SerialBusEntry* e = serialGetHandler(1);
        ASSERT_NE(e, nullptr);
        e->baud = 115200;
        e->dataBits = 8;
        e->stopBits = 1;
        e->parity = 'N';
        ASSERT_EQ(serialInit(e), 0);
        ctx_ = std::make_unique<TransferSwitchContext>();
        ASSERT_EQ(atsInit(ctx_.get(), 15, 1), 0);
    }
    void TearDown() override
    {
        // ctx_ may be null, either because start never reached it or because a test reset it.
        if (ctx_) atsDeinit(ctx_.get());
        if (SerialBusEntry* e = serialGetHandler(1)) serialDeInit(e);
    }
    // Drains the context's message queue. Every message queued by a status change is expected to
    // be marked for both trap and mail.
    std::vector<std::string> messages()
    {
        std::vector<std::string> out;
        DeviceLogMessage m;
        while (logMessagePop(&ctx_->messages, &m)) {
            EXPECT_TRUE(m.trap && m.mail);
            out.emplace_back(m.text);
        }
        return out;
    }
    std::string sim(const std::string& c) { return sim_->command(c); }
    // Function-6 writes of one holding register in the frame log.
    int writesOf(const char* regHex)
    {
        // Counts every occurrence in the frame log. For example, writesOf("0013") counts " in
        // 0F060013", and the search restarts one character past each hit.
        std::string log = sim("framelog 1");
        std::string what = std::string(" in 0F06") + regHex;
        int n = 0;
        for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
        return n;
    }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    std::unique_ptr<TransferSwitchContext> ctx_;
};

TEST_F(Transfer, FirstSyncReadsVersionAndSettingsThenPolls)
{
    // The "extra" fields set the switch's measured values and its toggle flag. The settings
    // checked below are the simulator's own defaults.
    start("1.9", R"(,"aVoltage":231,"bVoltage":228,"current":5.5,"togglePrior":true)");
    EXPECT_EQ(atsSync(ctx_.get()), ATS_POLLED_CONFIG);
    EXPECT_STREQ(ctx_->config.version, "1.9/2.0");
    EXPECT_TRUE(ctx_->configKnown);
    EXPECT_EQ(ctx_->config.priorLine, ATS_PRIORITY_LINE_A);
    EXPECT_EQ(ctx_->config.u_max_a, 260);
    EXPECT_FLOAT_EQ(ctx_->config.current_max, 16.0f);
    EXPECT_FLOAT_EQ(ctx_->config.current_warn, 12.0f);
    EXPECT_EQ(ctx_->config.qualitySens, ATS_QUALITY_MEDIUM);
    EXPECT_TRUE(ctx_->config.toggle_prior_on_disp);
    EXPECT_EQ(ctx_->state.a_voltage, 231);
    EXPECT_EQ(ctx_->state.activeLine, ATS_ACTIVE_LINE_A);
    EXPECT_NEAR(ctx_->state.output_current, 5.5f, 0.001);
    // The first active line after atsInit is no switch.
    EXPECT_TRUE(messages().empty());
    // The settings are known now, so a plain sync only polls the state.
    EXPECT_EQ(atsSync(ctx_.get()), ATS_POLLED);
    // The priority line changed at the switch's display is followed (result 3).
    ASSERT_EQ(sim("dev set 1 ats prior B"), "ok");
    EXPECT_EQ(atsSync(ctx_.get()), ATS_POLLED_CONFIG);
    EXPECT_EQ(ctx_->config.priorLine, ATS_PRIORITY_LINE_B);
    // Line A goes away: the switch changes over.
    ASSERT_EQ(sim("dev set 1 ats b_voltage 20"), "ok");
    ASSERT_EQ(sim("dev set 1 ats a_voltage 20"), "ok");
    atsSync(ctx_.get());
    std::vector<std::string> m = messages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), "Active line switched: B -> off");
}

TEST_F(Transfer, OutputCurrentBelowTenHundredthsReadsZero)
{
    start("1.9");
    struct Case {
        const char* reg;
        float amps;
    };
    // The register holds hundredths of an amp. 1234 reads as 12.34 A and 10 as 0.1 A, but 9 is
    // taken as 0.
    for (const Case& c : {Case{"9", 0.0f}, Case{"10", 0.1f}, Case{"1234", 12.34f}}) {
        ASSERT_EQ(sim(std::string("dev pin 1 ats input 4 ") + c.reg), "ok");
        EXPECT_EQ(atsSync(ctx_.get()), ctx_->configKnown ? ATS_POLLED : ATS_POLLED_CONFIG);
        EXPECT_FLOAT_EQ(ctx_->state.output_current, c.amps) << c.reg;
    }
}

TEST_F(Transfer, AlarmChangesAreQueuedInBitOrder)
{
    start("1.9");
    ASSERT_EQ(sim("dev set 1 ats alarms 1"), "ok");
    atsSync(ctx_.get());
    // Bit 0 of the alarm register is the current overload.
    EXPECT_EQ(messages(), std::vector<std::string>{"Current overload alarm"});
    ASSERT_EQ(sim("dev set 1 ats alarms 0x10"), "ok");
    atsSync(ctx_.get());
    // The value 0x10 clears bit 0 and sets bit 4. The messages come lowest bit first, so the
    // cleared overload is queued before the new alarm.
    EXPECT_EQ(messages(), (std::vector<std::string>{"Current overload no alarm", "Line A high voltage alarm"}));
    // Unplugged: no answer, nothing queued, the state stays.
    ASSERT_EQ(sim("dev unplug 1 ats"), "ok");
    // The state is copied so that a sync that fails can be shown to leave the alarm flags
    // unchanged.
    AtsState before = ctx_->state;
    EXPECT_EQ(atsSync(ctx_.get()), ATS_NO_ANSWER);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(ctx_->state.alarmFlags, before.alarmFlags);
}

// The current limit's unit follows the switch's software; settings that
// agree with the switch are not written again.
TEST_F(Transfer, SettingsAreWrittenOnlyWhereTheyDiffer)
{
    struct Case {
        const char* sw;
        const char* stored;
    };
    // The same 20 A limit is stored as 0x0014 (20) under 1.6 and as 0x00C8 (200) under 1.7.
    for (const Case& c : {Case{"1.6", "0014"}, Case{"1.7", "00C8"}}) {
        SCOPED_TRACE(c.sw);
        start(c.sw);
        ASSERT_EQ(atsSync(ctx_.get()), ATS_POLLED_CONFIG);
        ASSERT_EQ(sim("framelog 1 clear"), "ok");
        ctx_->config.current_max = 20.0f;
        ctx_->config.u_max_a = 250;
        ctx_->config.qualitySens = ATS_QUALITY_UNKNOWN;  // written as 4, read back as 1
        EXPECT_EQ(atsSync(ctx_.get()), ATS_POLLED);
        EXPECT_EQ(sim("dev regs 1 ats 0x13 1 holding"), std::string("ok ") + c.stored);
        // 0x00FA is the 250 V written to u_max_a.
        EXPECT_EQ(sim("dev regs 1 ats 0x15 1 holding"), "ok 00FA");
        EXPECT_EQ(writesOf("0013"), 1);
        EXPECT_EQ(writesOf("0010"), 1);
        EXPECT_EQ(writesOf("0017"), 0);
        // The settings now agree with the switch, so three more syncs add no writes.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(atsSync(ctx_.get()), ATS_POLLED);
        EXPECT_EQ(writesOf("0010"), 1);
        EXPECT_EQ(writesOf("0013"), 1);
        // Each case ends with its own context and simulator, so the next start builds fresh ones.
        // TearDown then finds ctx_ null.
        atsDeinit(ctx_.get());
        ctx_.reset();
        sim_.reset();
    }
}

TEST_F(Transfer, DisplayAndModelTextByTheSwitchsSoftware)
{
    start("1.8");
    ASSERT_EQ(atsSync(ctx_.get()), ATS_POLLED_CONFIG);
    ASSERT_EQ(sim("framelog 1 clear"), "ok");
    EXPECT_EQ(atsPduModelSend(ctx_.get(), "V-1MC3-32-12xC13-A-MCL-1820-3-3PN"), ATS_OP_DONE);
    const uint8_t data[42] = {192, 168, 1, 20, 192, 168, 1, 1, 24};
    std::copy(data, data + 42, ctx_->displayData);
    ctx_->displayFlags = 3;
    EXPECT_EQ(atsDisplayDataSend(ctx_.get()), ATS_OP_DONE);
    std::string log = sim("framelog 1");
    // Under 1.8 neither text is written, yet the display address still reaches the switch.
    EXPECT_EQ(log.find(" in 0F102022"), std::string::npos);  // no model text before 1.9
    EXPECT_EQ(log.find(" in 0F062021"), std::string::npos);  // nor display flags
    EXPECT_NE(sim("dev info 1 ats").find("display_ip=192.168.1.20 display_prefix=24"), std::string::npos);
    // Only the simulated switch changes here. The context's version is set by hand so that the
    // next calls take the 1.9 path without a new sync.
    ASSERT_EQ(sim("dev set 1 ats sw 1.9"), "ok");
    std::snprintf(ctx_->config.version, sizeof ctx_->config.version, "1.9/2.0");
    EXPECT_EQ(atsPduModelSend(ctx_.get(), "V-1MC3-32-12xC13-A-MCL-1820-3-3PN"), ATS_OP_DONE);
    EXPECT_EQ(atsDisplayDataSend(ctx_.get()), ATS_OP_DONE);
    EXPECT_EQ(sim("dev get 1 ats model"), "ok V-1MC3-32-12xC13-A-MCL-1820-3-3PN");
    EXPECT_EQ(sim("dev get 1 ats display_flags"), "ok 3");
    ASSERT_EQ(sim("dev unplug 1 ats"), "ok");
    EXPECT_EQ(atsPduModelSend(ctx_.get(), "X"), ATS_OP_FAILED);
    EXPECT_EQ(atsDisplayDataSend(ctx_.get()), ATS_OP_FAILED);
}

TEST_F(Transfer, AddressAndPriorityWrites)
{
    start("1.9");
    EXPECT_EQ(atsChangePrior(ctx_.get(), ATS_PRIORITY_LINE_B), ATS_OP_DONE);
    // The switch reports line B as 2 and no priority as 0.
    EXPECT_EQ(sim("dev get 1 ats prior"), "ok 2");
    EXPECT_EQ(atsChangePrior(ctx_.get(), ATS_PRIORITY_NONE), ATS_OP_DONE);
    EXPECT_EQ(sim("dev get 1 ats prior"), "ok 0");
    EXPECT_EQ(atsChangeAddr(ctx_.get(), 21), ATS_OP_DONE);
    EXPECT_EQ(sim("dev get 1 ats address"), "ok 21");
    EXPECT_EQ(atsSync(ctx_.get()), ATS_POLLED_CONFIG);  // the devices followed
    // No answer at all: the devices move all the same.
    ASSERT_EQ(sim("dev unplug 1 21"), "ok");
    // The write goes unanswered, yet both the state device and the display device are moved to
    // address 30.
    EXPECT_EQ(atsChangeAddr(ctx_.get(), 30), ATS_OP_NO_ANSWER);
    EXPECT_EQ(ctx_->stateDevice->address, 30);
    EXPECT_EQ(ctx_->displayDevice->address, 30);
    atsDeinit(ctx_.get());
    // After atsDeinit the context refuses work, and atsInit rejects a null context with -1.
    EXPECT_EQ(atsSync(ctx_.get()), ATS_NOT_READY);
    EXPECT_EQ(atsChangePrior(ctx_.get(), 1), ATS_OP_NOT_READY);
    EXPECT_EQ(atsInit(nullptr, 15, 1), -1);
}

}  // namespace
