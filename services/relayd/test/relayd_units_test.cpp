// relayd's power units against a model of the modules: model codes, cascade
// discovery and addressing, energy folds and counter run-backs on an
// injectable clock, bank and phase aggregation per unit kind, breaker
// detection, calibration and LED-level settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cascade.h"
#include "fake_bus.h"
#include "loads.h"
#include "mdu.h"
#include "metering.h"
#include "modules.h"
#include "pdu/files.h"
#include "pdu/ledlevels.h"
#include "pdu/model.h"
#include "pdu/powerunit.h"
#include "requests.h"
#include "timing.h"
#include "units.h"

namespace relayd {
namespace {

int64_t gNow = 5000;
int64_t fakeClock() { return gNow; }
void noPause(uint32_t) {}
std::vector<std::pair<int32_t, std::string>> gTraps;
void fakeTrap(int32_t id, uint32_t index, const char* text)
{
    gTraps.push_back({id, std::to_string(index) + " " + text});
}

TEST(ModelCode, GrammarCases)
{
    struct Case {
        const char* code;
        int result;
        uint8_t bank, relay, flags;
        const char* hw;
    };
    const Case cases[] = {
        {"V-3MC3-3x32-36xC13-A-MCL-1820-3-3PN", 0, 6, 36, 0x01 | 0x02 | 0x04 | 0x08 | 0x20 | 0x40 | 0x80, "3.2"},
        {"V-3MC3-3x32-36xC13-A-MCL-440-3-3PN", 0, 6, 36, 0xEF, "3.1"},
        {"V-1MC1-16-8xC13-C19-A-MCL-1620-1-2P", 0, 1, 9, 0x01 | 0x02 | 0x04 | 0x08 | 0x20,
         "1.2"},                                                       // pdusim's cascaded unit
        {"V-1MC3-32-12xC13-A-MCL-1820-3-3PN", 0, 2, 12, 0x2F, "3.2"},  // pdusim's default rack
        {"V-3MC3-3x32-36xC13-A-MCL", 1, 0, 0, 0, ""},                  // last option without a dash
        {"V-3MC3-3x32-(C13-C13)-MCL-1820", 1, 0, 0, 0, ""},            // a type twice in one group
        {"V-3MC3-3x32-(C13)-(C13)-MCL-1820", 0, 6, 2, 0xEF, "3.2"},
        {"V-3MC3-3x32-1C13-MCL-1820", 1, 0, 0, 0, ""},         // a count of 1
        {"V-1MC1-3x32-6xC13-MCL-1820", 3, 6, 6, 0x2F, "1.2"},  // family 1, three phases, generation 1
        {"V-3MC10-16-6xC13-MCL-1820", 2, 1, 6, 0, ""},         // generation 10
        {"V-3MC0-16-6xC13-MCL-1820", 1, 0, 0, 0, ""},
        {"V-3MC8-3x32-6xC13-MCL-300", 2, 6, 6, 0, ""},          // generation 8 on a short build
        {"V-1MC1-1x16-9xC13-A-MCL-1620-1-1P", 1, 0, 0, 0, ""},  // not the grammar's supply
    };
    for (const Case& c : cases) {
        ModelSettings m{};
        EXPECT_EQ(modelParse(c.code, &m), c.result) << c.code;
        if (c.result != 0 && c.result != 3) continue;
        EXPECT_EQ(m.bank, c.bank) << c.code;
        EXPECT_EQ(m.relay, c.relay) << c.code;
        EXPECT_EQ(m.flags, c.flags) << c.code;
        EXPECT_STREQ(m.model, c.hw) << c.code;
    }
    ModelSettings m{};
    ASSERT_EQ(modelParse("V-3MC3-3x32-36xC13-A-MCL-1820-3-3PN", &m), 0);
    EXPECT_EQ(m.din, 2);
    EXPECT_EQ(m.max_current_bank, 16);
    EXPECT_EQ(m.max_current_phase, 32);
    EXPECT_EQ(m.has_circuit_breaker, 1u);
}

class Units : public ::testing::Test {
protected:
    test::FakeBus fake;

    void SetUp() override
    {
        busInstall(&fake);
        monotonicClockInstall(fakeClock);
        pauseInstall(noPause);
        trapSendInstall(fakeTrap);
        gTraps.clear();
        cpdusRemoveFrom(0);
        mkdir("/home/system/settings", 0755);
        mkdir("/home/system/settings/pdu", 0755);
        mkdir("/home/system/state", 0755);
        mkdir("/tmp/misc", 0755);
        unlink(PDU_ACC_ENERGY_PATH);
        unlink(PDU_CALIBRATION_CONFIG_PATH);
        unlink(PDU_LED_LEVELS_CONFIG_PATH);
    }
    void TearDown() override
    {
        cpdusRemoveFrom(0);
        monotonicClockInstall(nullptr);
        pauseInstall(nullptr);
        trapSendInstall(nullptr);
    }

    // The own unit of the modules set up in fake, metered from now on.
    static CpduRecord* meteredOwnUnit()
    {
        CpduRecord* u = cpduAdd("PDU");
        u->modelSettings.flags = 0x01;
        u->baseAddress = 1;
        cpduModulesSetup(u, true, nullptr, nullptr);
        u->lastEnergySave = gNow;
        return u;
    }
    static test::FakeMdu mdu(uint8_t family, uint8_t variant, uint8_t relays)
    {
        test::FakeMdu m;
        m.family = family;
        m.variant = variant;
        m.relays = relays;
        return m;
    }
    // Channel c of the module at address a: V, A, kW and active energy (Wh).
    void channel(uint8_t a, int c, float v, float i, float p, uint32_t wh)
    {
        auto& in = fake.mdus[a].input;
        uint16_t base = c < 3 ? kRegPowerLow : kRegPowerHigh;
        int k = c % 3;
        in[(uint16_t)(base + k)] = (uint16_t)(v * 100);
        in[(uint16_t)(base + 3 + k)] = (uint16_t)(i * 100);
        in[(uint16_t)(base + 6 + k)] = (uint16_t)(p * 10000);
        in[(uint16_t)(kRegEnergy + c)] = (uint16_t)(wh / 10);
    }

    // A ready cascaded unit 1 built from the bus with the given model flags and banks.
    CpduRecord* cascaded(uint8_t flags, uint8_t banks, bool breakers = false)
    {
        CpduRecord* own = cpduAdd("PDU");
        own->modelSettings.flags = 0x01;
        CpduRecord* u = cpduAdd("CPDU1");
        u->baseAddress = 16;
        // The model read fails on the model bus: the settings' code is parsed,
        // then the test sets the flags it wants.
        static CpduConfig settings{};
        std::strcpy(settings.model, "V-1MC1-16-9xC13-A-MCL-1620-1-2P");
        cpduModulesSetup(u, true, &settings, nullptr);
        u->modelSettings.flags = flags;
        u->modelSettings.bank = banks;
        u->modelSettings.has_circuit_breaker = breakers ? 1 : 0;
        driversSelect(u);
        loadsBuild(u, nullptr);
        return u;
    }
};

TEST_F(Units, DiscoveryAddressesTheUnaddressedUnitAndReadsItsSockets)
{
    test::FakeMdu first = mdu(11, 4, 3), second = mdu(16, 2, 6);
    second.cascadeSlot = 1;
    // Sockets configuration in the first module: 2 modules, c13 c13 c19 / six c13.
    first.holding[kRegSocketsConfig] = 0x0104;
    first.holding[kRegSocketsConfig + 1] = 0x0B04;
    first.holding[kRegSocketsConfig + 2] = 0b111010;
    first.holding[kRegSocketsConfig + 3] = 0x1002;
    first.holding[kRegSocketsConfig + 4] = 0b101010101010;
    const char* model = "V-1MC1-16-9xC13-A-MCL-1620-1-2P";
    for (int k = 0; k < 26; ++k) {
        uint8_t lo = k * 2 < (int)std::strlen(model) ? model[2 * k] : 0;
        uint8_t hi = k * 2 + 1 < (int)std::strlen(model) ? model[2 * k + 1] : 0;
        first.holding[(uint16_t)(kRegModelText + k)] = (uint16_t)(hi << 8 | lo);
    }
    fake.mdus[224] = first;
    fake.mdus[225] = second;
    CpduRecord* own = cpduAdd("PDU");
    own->modelSettings.flags = 0x01;
    CpduRecord* u = cpduDiscover(nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->cpduId, 1);
    EXPECT_EQ(u->baseAddress, 16);
    EXPECT_STREQ(u->model, model);
    EXPECT_TRUE(u->ready);
    EXPECT_EQ(fake.mdus.count(16) + fake.mdus.count(17), 2u);
    EXPECT_EQ(fake.mdus[16].holding[kRegCpduId], 1);
    ASSERT_EQ(u->moduleNum, 2u);
    EXPECT_EQ(u->modules[0].address, 16);
    EXPECT_EQ(u->modules[1].address, 17);
    ASSERT_EQ(u->loadNum, 9u);
    EXPECT_EQ(u->loads[2].socketType, SOCKET_TYPE_C19);
    EXPECT_EQ(u->loads[3].socketType, SOCKET_TYPE_C13);
    EXPECT_STREQ(u->loads[0].name, "C1-Socket1");
    // Nothing answers at 224 any more: a second discovery finds nothing.
    EXPECT_EQ(cpduDiscover(nullptr), nullptr);
    EXPECT_EQ(cpduCount(), 2);
}

TEST_F(Units, DiscoveryWithoutAUsableModelRemovesTheUnit)
{
    fake.mdus[224] = mdu(16, 2, 6);
    fake.mdus[224].holding[kRegModelText] = 0;  // no model: settings-less set-up fails the model check
    cpduAdd("PDU");
    EXPECT_EQ(cpduDiscover(nullptr), nullptr);
    EXPECT_EQ(cpduCount(), 1);
}

TEST_F(Units, DiscoveryFailsWhenAModuleDoesNotAnswerAtItsNewAddress)
{
    test::FakeMdu first = mdu(16, 2, 6), second = mdu(16, 2, 6);
    second.cascadeSlot = 5;  // takes a wrong address after addressing
    const char* model = "V-1MC1-16-9xC13-A-MCL-1620-1-2P";
    for (int k = 0; k < 16; ++k)
        first.holding[(uint16_t)(kRegModelText + k)] =
            (uint16_t)((uint8_t)model[2 * k + 1] << 8 | (uint8_t)model[2 * k]);
    fake.mdus[224] = first;
    fake.mdus[225] = second;
    cpduAdd("PDU");
    EXPECT_EQ(cpduDiscover(nullptr), nullptr);
    EXPECT_EQ(cpduCount(), 1);
}

TEST_F(Units, OnboardMeterPassReadsEachChannelAtOnceInItsUnits)
{
    CpduRecord* u = cpduAdd("PDU");
    u->modelSettings.flags = 0x01 | 0x02;
    u->modelSettings.bank = 2;
    onboardMeterAdd(u);
    BusModule& m = u->modules[0];
    ASSERT_EQ(m.channelNum, 2);
    for (int ch = 0; ch < 2; ++ch)
        for (int q = EMETER_VOLTAGE; q <= EMETER_APPARENT_ENERGY; ++q) fake.emeter[q * 16 + ch] = 1000 * (ch + 1) + q;
    fake.emeter[EMETER_ACTIVE_ENERGY * 16 + 1] = (int32_t)4000000000u;  // the chip's counter is unsigned
    onboardMeterPoll(&m);                                               // the first pass reads the energies too
    for (int ch = 0; ch < 2; ++ch) {
        const ChannelMeasure& c = m.channels[ch];
        int32_t base = 1000 * (ch + 1);
        EXPECT_FLOAT_EQ(c.voltage, (float)(base + EMETER_VOLTAGE) / 100.0f) << ch;
        EXPECT_FLOAT_EQ(c.current, (float)(base + EMETER_CURRENT) / 1000.0f) << ch;
        EXPECT_FLOAT_EQ(c.power, (float)(base + EMETER_POWER) / 1000.0f) << ch;
        EXPECT_FLOAT_EQ(c.reactivePower, (float)(base + EMETER_REACTIVE_POWER) / 1000.0f) << ch;
        EXPECT_FLOAT_EQ(c.apparentPower, (float)(base + EMETER_APPARENT_POWER) / 1000.0f) << ch;
        EXPECT_EQ(c.reactiveEnergy, (uint32_t)(base + EMETER_REACTIVE_ENERGY)) << ch;
        EXPECT_EQ(c.apparentEnergy, (uint32_t)(base + EMETER_APPARENT_ENERGY)) << ch;
    }
    EXPECT_EQ(m.channels[0].activeEnergy, 1000u + EMETER_ACTIVE_ENERGY);
    EXPECT_EQ(m.channels[1].activeEnergy, 4000000000u);
    EXPECT_EQ(fake.emeterSampleReads, 2);
    EXPECT_EQ(fake.emeterEnergyReads, 2);
    // Passes in between read the instantaneous quantities only.
    fake.emeter[EMETER_ACTIVE_ENERGY * 16] = 7;
    for (int i = 1; i < 10; ++i) onboardMeterPoll(&m);
    EXPECT_EQ(fake.emeterSampleReads, 20);
    EXPECT_EQ(fake.emeterEnergyReads, 2);
    EXPECT_EQ(m.channels[0].activeEnergy, 1000u + EMETER_ACTIVE_ENERGY);
    onboardMeterPoll(&m);
    EXPECT_EQ(m.channels[0].activeEnergy, 7u);
}

TEST_F(Units, OnboardMeterThatRefusesItsResetCountsItsEnergyOnce)
{
    CpduRecord* u = cpduAdd("PDU");
    u->modelSettings.flags = 0x01 | 0x02;
    u->modelSettings.bank = 1;
    onboardMeterAdd(u);
    driversSelect(u);
    u->ready = 1;
    fake.emeter[EMETER_VOLTAGE * 16] = 23000;
    fake.emeter[EMETER_ACTIVE_ENERGY * 16] = 9000;
    fake.emeterRefusesWrites = true;
    meteringCycle(u);
    EXPECT_EQ(u->banks[0].activeEnergy, 9000u);
    energyFold(u);
    for (int i = 0; i < 12; ++i) meteringCycle(u);  // energies are read every tenth poll
    EXPECT_EQ(u->banks[0].activeEnergy, 9000u);
    fake.emeterRefusesWrites = false;
    energyFold(u);
    EXPECT_EQ(fake.emeter[EMETER_ACTIVE_ENERGY * 16], 0);
    for (int i = 0; i < 12; ++i) meteringCycle(u);
    EXPECT_EQ(u->banks[0].activeEnergy, 9000u);
}

TEST_F(Units, EnergyFoldsAfterMoreThan600SecondsAndSavesTheOwnUnitsBases)
{
    fake.mdus[1] = mdu(16, 2, 6);
    channel(1, 0, 230, 1, 0.2f, 5000);
    CpduRecord* u = meteredOwnUnit();
    meteringCycle(u);
    EXPECT_EQ(loadMeasureGet(&u->loads[0]).activeEnergy, 5000u);
    gNow += timing::kEnergyFoldIntervalS;
    meteringCycle(u);
    EXPECT_EQ(fake.mdus[1].holding.count(kRegEnergyReset), 0u);  // 600 s: not yet
    gNow += 1;
    meteringCycle(u);
    EXPECT_EQ(fake.mdus[1].holding[kRegEnergyReset], 1);
    EXPECT_EQ(u->energyBase.loadActive[0], 5000u);
    EXPECT_EQ(u->modules[0].channels[0].activeEnergy, 0u);
    EXPECT_EQ(loadMeasureGet(&u->loads[0]).activeEnergy, 5000u);
    AccEnergyRecord saved{};
    ASSERT_EQ(accEnergyLoad(&saved), 1);
    EXPECT_EQ(saved.loadActive[0], 5000u);
    // The module counts on from zero: the total goes on.
    channel(1, 0, 230, 1, 0.2f, 120);
    meteringCycle(u);
    EXPECT_EQ(loadMeasureGet(&u->loads[0]).activeEnergy, 5120u);
}

TEST_F(Units, FoldSavesTheNewBasesBeforeTheModulesAreReset)
{
    fake.mdus[1] = mdu(16, 2, 6);
    channel(1, 0, 230, 1, 0.2f, 5000);
    AccEnergyRecord atReset{};
    int resets = 0;
    fake.mdus[1].onEnergyReset = [&] {
        ++resets;
        accEnergyLoad(&atReset);  // a power cut here must not lose the 5000 Wh
    };
    CpduRecord* u = meteredOwnUnit();
    meteringCycle(u);
    gNow += timing::kEnergyFoldIntervalS + 1;
    meteringCycle(u);
    fake.mdus[1].onEnergyReset = nullptr;
    ASSERT_EQ(resets, 1);
    EXPECT_EQ(atReset.loadActive[0], 5000u);
    EXPECT_EQ(loadMeasureGet(&u->loads[0]).activeEnergy, 5000u);
}

TEST_F(Units, ModuleSilentAtSetUpGetsItsVersionAndEnergiesWhenItAnswers)
{
    fake.mdus[1] = mdu(16, 2, 6);
    fake.mdus[2] = mdu(16, 2, 6);
    fake.mdus[2].answers = false;
    channel(2, 0, 230, 1, 0.2f, 5000);
    static CpduConfig settings{};
    settings.mduNum = 2;
    for (int i = 0; i < 2; ++i) {
        settings.mdu[i].address = (uint8_t)(i + 1);
        settings.mdu[i].modelHi = 16;
        settings.mdu[i].modelLow = 2;
        settings.mdu[i].loadNum = 6;
    }
    CpduRecord* u = cpduAdd("PDU");
    u->modelSettings.flags = 0x01;
    u->baseAddress = 1;
    cpduModulesSetup(u, false, &settings, nullptr);
    ASSERT_TRUE(u->ready);
    BusModule& m = u->modules[1];
    ASSERT_EQ(m.online, 0);
    EXPECT_STREQ(m.swVersion, "");
    fake.mdus[2].answers = true;
    gNow += timing::kReprobeIntervalS + 1;
    meteringCycle(u);  // re-probed
    EXPECT_EQ(m.online, 1);
    EXPECT_STREQ(m.swVersion, "1.31");
    EXPECT_TRUE(u->loads[6].energySupported);
    meteringCycle(u);
    EXPECT_EQ(loadMeasureGet(&u->loads[6]).activeEnergy, 5000u);
    // ... and the fold resets it like the others.
    gNow += timing::kEnergyFoldIntervalS + 1;
    meteringCycle(u);
    EXPECT_EQ(fake.mdus[2].holding[kRegEnergyReset], 1);
    EXPECT_EQ(loadMeasureGet(&u->loads[6]).activeEnergy, 5000u);
}

// A module lost and back shows the figure it reads once back, never the one
// it had before it was lost: an outlet module of the own unit and the bank
// meter of a cascaded unit.
TEST_F(Units, AModuleBackShowsOnlyWhatItReadsOnceBack)
{
    struct Case {
        const char* what;
        uint8_t address;
    } cases[] = {{"outlet module", 2}, {"cascaded unit's bank meter", 16}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SetUp();
        fake.mdus.clear();
        fake.mdus[1] = mdu(16, 2, 6);
        fake.mdus[2] = mdu(16, 2, 6);
        fake.mdus[16] = mdu(21, 1, 0);
        channel(k.address, 0, 230, 3, 0.6f, 100);
        CpduRecord* u = k.address == 16 ? cascaded(0x01 | 0x02, 1) : meteredOwnUnit();
        // The figure the report shows: -1 for none.
        auto shown = [&]() {
            static RelaysReport r;
            reportBuild(&r);
            if (k.address == 16) return r.pdu[1].banks[0].measureIsValid ? r.pdu[1].banks[0].current : -1.0f;
            return r.pdu[0].loads[6].isGone ? -1.0f : r.pdu[0].loads[6].current;
        };
        meteringCycle(u);
        ASSERT_NEAR(shown(), 3, 0.01);
        fake.mdus[k.address].answers = false;
        for (int i = 0; i <= timing::kLostAfterFailures; ++i) meteringCycle(u);
        ASSERT_EQ(shown(), -1.0f);
        channel(k.address, 0, 230, 5, 1.0f, 200);
        fake.mdus[k.address].answers = true;
        gNow += timing::kReprobeIntervalS + 1;
        for (int i = 0; i < 3; ++i) {
            meteringCycle(u);
            const float v = shown();
            EXPECT_TRUE(v == -1.0f || std::abs(v - 5) < 0.01) << "cycle " << i << " shows " << v;
        }
        EXPECT_NEAR(shown(), 5, 0.01);
        TearDown();
    }
}

TEST_F(Units, DiscoveryWithAFullRegistryAddsNothing)
{
    fake.mdus[224] = mdu(16, 2, 6);
    for (int i = 0; i < kMaxUnits; ++i) ASSERT_NE(cpduAdd(i ? "CPDU" : "PDU"), nullptr);
    EXPECT_EQ(cpduDiscover(nullptr), nullptr);
    EXPECT_EQ(cpduCount(), kMaxUnits);
    EXPECT_EQ(fake.mdus.count(224), 1u);  // left unaddressed
}

TEST_F(Units, CounterRunBackIsAddedAndFoldedInTheSameCycle)
{
    fake.mdus[1] = mdu(16, 2, 6);
    channel(1, 0, 230, 1, 0.2f, 5000);
    CpduRecord* u = meteredOwnUnit();
    meteringCycle(u);
    channel(1, 0, 230, 1, 0.2f, 20);  // the module restarted
    meteringCycle(u);
    EXPECT_EQ(fake.mdus[1].holding[kRegEnergyReset], 1);  // folded at once
    EXPECT_EQ(u->lastEnergySave, gNow);
    EXPECT_EQ(loadMeasureGet(&u->loads[0]).activeEnergy, 5020u);
}

TEST_F(Units, FailedModuleResetCountsItsEnergyOnce)
{
    fake.mdus[1] = mdu(16, 2, 6);
    fake.mdus[1].refuseEnergyReset = true;
    channel(1, 0, 230, 1, 0.2f, 5000);
    CpduRecord* u = meteredOwnUnit();
    meteringCycle(u);
    gNow += timing::kEnergyFoldIntervalS + 1;
    meteringCycle(u);  // fold; the module refuses its reset
    EXPECT_EQ(loadMeasureGet(&u->loads[0]).activeEnergy, 5000u);
    meteringCycle(u);  // the module still holds its 5000 Wh
    EXPECT_EQ(loadMeasureGet(&u->loads[0]).activeEnergy, 5000u);
    // A counter run-back whose fold cannot reset the module: counted once too.
    channel(1, 0, 230, 1, 0.2f, 30);
    meteringCycle(u);
    EXPECT_EQ(loadMeasureGet(&u->loads[0]).activeEnergy, 5030u);
    channel(1, 0, 230, 1, 0.2f, 40);
    meteringCycle(u);
    EXPECT_EQ(loadMeasureGet(&u->loads[0]).activeEnergy, 5040u);
    // Command 10 with a refusing module: what the module holds stays counted once.
    energyReset(u);
    meteringCycle(u);
    EXPECT_EQ(loadMeasureGet(&u->loads[0]).activeEnergy, 40u);
    fake.mdus[1].refuseEnergyReset = false;
    energyReset(u);
    meteringCycle(u);
    EXPECT_EQ(loadMeasureGet(&u->loads[0]).activeEnergy, 0u);
}

TEST_F(Units, SavedEnergiesComeBackAtStart)
{
    AccEnergyRecord r{};
    r.bankNum = 2;
    r.bankActive[1] = 777;
    r.loadNum = 1;
    r.loadActive[0] = 42;
    ASSERT_EQ(accEnergySave(&r), 0);
    CpduRecord* u = cpduAdd("PDU");
    energySavedLoad(u);
    EXPECT_EQ(u->energyBase.bankActive[1], 777u);
    EXPECT_EQ(energyBaseOfLoad(u, 0), 42u);
}

TEST_F(Units, SixBankCascadedUnitWithPerOutletEnergyReordersTheBankMeter)
{
    fake.mdus[16] = mdu(21, 1, 0);
    for (int c = 0; c < 6; ++c) channel(16, c, 200 + c, (float)c + 1, 0.1f * (c + 1), 1000 * (c + 1));
    CpduRecord* u = cascaded(0x01 | 0x02 | 0x80, 6);
    meteringCycle(u);
    EXPECT_NEAR(u->banks[2].voltage, 201, 0.01);  // bank 2 <- channel 1
    EXPECT_NEAR(u->banks[1].voltage, 203, 0.01);  // bank 1 <- channel 3
    EXPECT_TRUE(u->banks[2].energyValid);
    EXPECT_EQ(u->banks[2].activeEnergy, 2000u);
    // Phase p = banks 2p and 2p+1: currents add, voltages average.
    PhaseMeasure ph = phaseMeasureGet(u, 0);
    EXPECT_NEAR(ph.current, 1 + 4, 0.01);
    EXPECT_NEAR(ph.voltage, (200 + 203) / 2.0, 0.01);
    EXPECT_EQ(u->banks[0].breakerState, 3u);  // no breakers
}

TEST_F(Units, SixBankCascadedUnitWithoutBit7ReadsBankMeterPairs)
{
    fake.mdus[16] = mdu(11, 8, 0);  // two channels, bank meter
    test::FakeMdu pair = mdu(11, 8, 0);
    fake.mdus[18] = pair;
    channel(16, 0, 230, 1, 0.2f, 10);
    channel(16, 1, 0, 0, 0, 10);
    channel(18, 1, 232, 3, 0.6f, 10);
    CpduRecord* u = cascaded(0x01 | 0x02, 6, true);
    meteringCycle(u);
    EXPECT_NEAR(u->banks[0].voltage, 230, 0.01);
    EXPECT_EQ(u->banks[1].voltage, 0);            // 0 V stays 0
    EXPECT_NEAR(u->banks[5].voltage, 232, 0.01);  // module 18 (offset 2), channel 1
    EXPECT_FALSE(u->banks[0].energyValid);
    EXPECT_EQ(u->banks[2].valid, 0);  // no module at offset 1
    PhaseMeasure ph = phaseMeasureGet(u, 0);
    EXPECT_NEAR(ph.voltage, 230, 0.01);       // one bank at 0 V: the other's voltage
    EXPECT_EQ(u->banks[0].breakerState, 0u);  // breakers, not watched
}

TEST_F(Units, OwnUnitBanksComeFromTheEnergyMeterAndTheBoardSeesTrips)
{
    CpduRecord* u = cpduAdd("PDU");
    u->modelSettings.flags = 0x01 | 0x02;
    u->modelSettings.bank = 6;
    u->modelSettings.has_circuit_breaker = 1;
    onboardMeterAdd(u);
    driversSelect(u);
    u->ready = 1;
    for (int ch = 0; ch < 6; ++ch) {
        fake.emeter[EMETER_VOLTAGE * 16 + ch] = 23000 + ch * 10;
        fake.emeter[EMETER_CURRENT * 16 + ch] = 1000 * (ch + 1);
    }
    meteringCycle(u);
    EXPECT_NEAR(u->banks[1].voltage, 230.3f, 0.001);  // bank 1 <- channel 3
    EXPECT_NEAR(u->banks[1].current, 4.0f, 0.001);
    EXPECT_EQ(u->banks[1].breakerState, 1u);
    fake.bankDetector[1] = 0;
    meteringCycle(u);
    meteringCycle(u);
    EXPECT_EQ(u->banks[1].breakerState, 1u);  // two inactive answers
    meteringCycle(u);
    EXPECT_EQ(u->banks[1].breakerState, 2u);  // the third in a row
    EXPECT_EQ(u->banks[1].current, 0);
    // An energy fold reads the energies only: the tripped bank stays zeroed
    // and the unit's total power stays the sum of its banks.
    float total = u->totalPower;
    energyFold(u);
    EXPECT_EQ(u->banks[1].current, 0);
    EXPECT_EQ(u->banks[1].power, 0);
    EXPECT_EQ(u->banks[1].breakerState, 2u);
    EXPECT_EQ(u->totalPower, total);
    fake.bankDetector[1] = 1;
    meteringCycle(u);
    EXPECT_EQ(u->banks[1].breakerState, 1u);
}

TEST_F(Units, LoadsByModuleCountNeitherTheInternalSwitchNorTheMeter)
{
    // 2 banks: the modules at 1 (3 outlets) and 2 (6 outlets) on banks 1 and 2,
    // with and without the internal switch as module 0.
    for (bool withSwitch : {false, true}) {
        cpdusRemoveFrom(0);
        CpduRecord* u = cpduAdd("PDU");
        u->modelSettings.flags = withSwitch ? 0x01 | 0x10 : 0x01;
        u->modelSettings.bank = 2;
        if (withSwitch) {
            BusModule& ats = u->modules[u->moduleNum++];
            ats.kind = MODULE_INTERNAL_ATS;
            ats.address = 15;
            ats.bankMeter = 1;
        }
        driversSelect(u);
        u->baseAddress = 1;
        onboardMeterAdd(u);
        fake.mdus[1] = mdu(11, 4, 3);
        fake.mdus[2] = mdu(16, 2, 6);
        cpduModulesSetup(u, true, nullptr, nullptr);
        ASSERT_EQ(u->loadNum, 9u) << withSwitch;
        for (uint32_t k = 0; k < u->loadNum; ++k)
            EXPECT_EQ(u->loads[k].bankIndex, k < 3 ? 0 : 1) << "switch " << withSwitch << " load " << k;
    }
}

TEST_F(Units, SpecialModelSumsOutletChannelsPerBankAndTakesPhasesFromTheMeter)
{
    CpduRecord* u = cpduAdd("PDU");
    std::strcpy(u->model, "V-3MC3-3x32-36xC13-A-MCL-1820-3-3PN");
    ASSERT_EQ(modelParse(u->model, &u->modelSettings), 0);
    u->baseAddress = 1;
    onboardMeterAdd(u);
    EXPECT_EQ(u->modules[0].channelNum, 3);
    for (uint8_t a = 1; a <= 6; ++a) fake.mdus[a] = mdu(17, 22, 6);
    cpduModulesSetup(u, true, nullptr, nullptr);
    ASSERT_TRUE(u->ready);
    fake.emeter[EMETER_VOLTAGE * 16 + 1] = 23100;  // phase 2
    fake.emeter[EMETER_ACTIVE_ENERGY * 16 + 1] = 700;
    u->energyBase.phaseActive[1] = 50;
    // Bank 2 (module at 3): currents above 0.1 A and powers above 0.02 kW add up.
    channel(3, 0, 231, 2.0f, 0.40f, 100);
    channel(3, 1, 231, 0.05f, 0.01f, 20);
    channel(3, 4, 231, 1.0f, 0.20f, 30);
    meteringCycle(u);
    EXPECT_NEAR(u->banks[2].current, 3.0f, 0.001);
    EXPECT_NEAR(u->banks[2].power, 0.60f, 0.0001);
    EXPECT_NEAR(u->banks[2].voltage, 231.0f, 0.001);  // phase 2's voltage from the meter
    EXPECT_EQ(u->banks[2].activeEnergy, 150u);
    EXPECT_EQ(u->banks[2].breakerState, 1u);  // voltage check: module's first channel above 160 V
    PhaseMeasure ph = phaseMeasureGet(u, 1);
    EXPECT_EQ(ph.activeEnergy, 750u);
    // Loads by load order: 36 outlets over 6 banks.
    EXPECT_EQ(u->loads[5].bankIndex, 0);
    EXPECT_EQ(u->loads[6].bankIndex, 1);
    EXPECT_EQ(u->loads[35].bankIndex, 5);
}

TEST_F(Units, BankAlarmsRaiseEventsAndNotificationsAndFeedTheIndicators)
{
    fake.mdus[16] = mdu(21, 1, 0);
    channel(16, 0, 230, 5, 1.0f, 0);
    fake.mdus[17] = mdu(16, 2, 6);
    CpduRecord* u = cascaded(0x01 | 0x02 | 0x80, 1);
    meteringCycle(u);
    gTraps.erase(std::remove_if(gTraps.begin(), gTraps.end(), [](auto& t) { return t.first != 19; }), gTraps.end());
    EXPECT_TRUE(gTraps.empty());  // normal from the start: no change
    channel(16, 0, 230, 16.01f, 3.0f, 0);
    meteringCycle(u);
    gTraps.erase(std::remove_if(gTraps.begin(), gTraps.end(), [](auto& t) { return t.first != 19; }), gTraps.end());
    ASSERT_EQ(gTraps.size(), 1u);
    EXPECT_EQ(gTraps[0].first, 19);
    EXPECT_EQ(gTraps[0].second, "256 CPDU1 channel: 1. Critical current value exceeded: 16.01A. Threshold: 16.00A");
    EXPECT_EQ(u->banks[0].status, 2u);
    EXPECT_EQ(u->modules[1].outletIndication[0].bankStatus, 2u);
}

TEST_F(Units, InvalidCalibrationIsReplacedByDefaultsAndSaved)
{
    CpduRecord* u = cpduAdd("PDU");
    u->modelSettings.bank = 6;
    PduCalibrationConfig c{};
    cpduCalibrationConfigDefault(&c, 3, 0);
    c.banks[0].voltageGain = 1.5f;
    ASSERT_EQ(pduCalibrationConfigSave(&c), 0);
    EXPECT_EQ(calibrationLoad(u), 0);
    PduCalibrationConfig saved{};
    ASSERT_EQ(pduCalibrationConfigLoad(&saved), 0);
    EXPECT_EQ(saved.bankNum, 6);
    EXPECT_EQ(saved.banks[0].voltageGain, 1.0f);
    // A fitting record is applied.
    saved.banks[4].currentGain = 1.25f;
    ASSERT_EQ(pduCalibrationConfigSave(&saved), 0);
    EXPECT_EQ(calibrationLoad(u), 1);
    EXPECT_EQ(u->bankGains[4].currentGain, 1.25f);
}

TEST_F(Units, LedLevelsOfFewerUnitsApplyAndAreRewrittenWithAllUnits)
{
    CpduRecord* own = cpduAdd("PDU");
    own->modelSettings.bank = 2;
    CpduRecord* c1 = cpduAdd("CPDU1");
    c1->modelSettings.bank = 1;
    LedLevelsConfig file{};
    file.pduNum = 1;
    file.pdu_led_levels[0].levelsNum = 2;
    file.pdu_led_levels[0].led_levels[1] = {190, 250, 10, 12};
    ASSERT_EQ(ledLevelsConfigSave(&file), 0);
    EXPECT_EQ(ledLevelsApply(), 0);
    EXPECT_EQ(own->ledLevels[1].i_critical, 12);
    EXPECT_EQ(ledLevelsStore(), 1);
    LedLevelsConfig back{};
    ASSERT_EQ(ledLevelsConfigLoad(&back), 0);
    EXPECT_EQ(back.pduNum, 2);
    EXPECT_EQ(back.pdu_led_levels[1].levelsNum, 1);
    EXPECT_EQ(back.pdu_led_levels[1].led_levels[0].i_critical, 16);
    EXPECT_EQ(ledLevelsApply(), 1);
}

TEST_F(Units, UnitNotReadyIsRefreshedOncePer60Seconds)
{
    static CpdusConfig empty{};
    ASSERT_EQ(cpdusConfigSave(&empty), 0);
    unlink(PDU_FACTORY_SOCKETS_PATH);
    CpduRecord* u = cpduAdd("PDU");
    u->modelSettings.flags = 0x01;
    u->baseAddress = 1;
    cpduModulesSetup(u, true, nullptr, nullptr);
    EXPECT_FALSE(u->ready);
    fake.mdus[1] = mdu(16, 2, 6);
    unitPollStep(u, nullptr);
    EXPECT_FALSE(u->ready);  // not yet
    gNow += timing::kRefreshIntervalS + 1;
    unitPollStep(u, nullptr);
    EXPECT_TRUE(u->ready);
    EXPECT_EQ(u->loadNum, 6u);
}

// A unit record of the sockets settings: one module of six outlets at
// address, outlet k named prefix + k.
void unitRecordFill(CpduConfig* unit, const char* name, uint8_t address, const char* prefix)
{
    std::memset(unit, 0, sizeof *unit);
    std::strcpy(unit->name, name);
    std::strcpy(unit->model, "V-1MC1-16-9xC13-A-MCL-1620-1-2P");
    unit->mduNum = 1;
    MduConfig& m = unit->mdu[0];
    m.address = address;
    m.modelHi = 16;
    m.modelLow = 2;
    m.loadNum = 6;
    for (int k = 0; k < 6; ++k) {
        std::snprintf(m.load[k].name, sizeof m.load[k].name, "%s%d", prefix, k + 1);
        m.load[k].rt = (uint8_t)(3 + k);
        m.load[k].wd = k == 2;
    }
}

// A cascaded unit that becomes ready on its refresh stores every unit; what
// the other writers saved meanwhile (here the own unit's names, reboot
// delays and watchdog flags, which relayd still holds from before) stays in
// the file and reaches the own unit's outlets as well.
TEST_F(Units, RefreshStoreKeepsTheNamesOthersSavedAndTakesThemUp)
{
    fake.mdus[1] = mdu(16, 2, 6);
    CpduRecord* own = cpduAdd("PDU");
    own->modelSettings.flags = 0x01;
    own->baseAddress = 1;
    cpduModulesSetup(own, true, nullptr, nullptr);
    ASSERT_TRUE(own->ready);
    const std::string before = own->loads[0].name;
    CpduRecord* c1 = cpduAdd("CPDU1");
    c1->baseAddress = 16;
    cpduModulesSetup(c1, true, nullptr, nullptr);
    ASSERT_FALSE(c1->ready);
    static CpdusConfig saved{};
    unitRecordFill(&saved.pdu, "Rack A", 1, "web-");
    saved.cpduNum = 1;
    unitRecordFill(&saved.cpdu[0], "Far", 16, "far-");
    ASSERT_EQ(cpdusConfigSave(&saved), 0);
    ASSERT_EQ(before, own->loads[0].name);  // nothing applied it yet
    fake.mdus[16] = mdu(16, 2, 6);
    gNow += timing::kRefreshIntervalS + 1;
    {
        std::lock_guard bus(ctx().busLock);
        unitPollStep(c1, nullptr);
    }
    ASSERT_TRUE(c1->ready);
    static CpdusConfig back{};
    ASSERT_EQ(cpdusConfigLoad(&back), 0);
    ASSERT_EQ(back.cpduNum, 1);
    EXPECT_STREQ(back.pdu.name, "Rack A");
    ASSERT_EQ(back.pdu.mduNum, 1);
    ASSERT_EQ(back.cpdu[0].mduNum, 1);
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(std::string(back.pdu.mdu[0].load[k].name), "web-" + std::to_string(k + 1));
        EXPECT_EQ(back.pdu.mdu[0].load[k].rt, 3 + k);
        EXPECT_EQ(back.pdu.mdu[0].load[k].wd, k == 2 ? 1 : 0);
        EXPECT_EQ(std::string(back.cpdu[0].mdu[0].load[k].name), "far-" + std::to_string(k + 1));
        EXPECT_EQ(std::string(own->loads[k].name), "web-" + std::to_string(k + 1));
        EXPECT_EQ(own->loads[k].rebootDelay, 3u + k);
        EXPECT_EQ(own->loads[k].watchdog, k == 2);
    }
    EXPECT_STREQ(own->name, "Rack A");
}

// Another writer's save reaches the units at the Modbus-thread's next cycle;
// a file that no longer fits them ends the pass.
TEST_F(Units, SavedSettingsAreFollowedInPlaceOrEndThePass)
{
    fake.mdus[1] = mdu(16, 2, 6);
    CpduRecord* own = cpduAdd("PDU");
    own->modelSettings.flags = 0x01;
    own->baseAddress = 1;
    cpduModulesSetup(own, true, nullptr, nullptr);
    static CpdusConfig file{};
    unitRecordFill(&file.pdu, "PDU", 1, "n-");
    ASSERT_EQ(cpdusConfigSave(&file), 0);
    ctx().workersRunning = true;
    std::lock_guard bus(ctx().busLock);
    cpdusSettingsFollow();
    EXPECT_STREQ(own->loads[5].name, "n-6");
    EXPECT_EQ(own->loads[2].watchdog, true);
    EXPECT_TRUE(ctx().workersRunning);
    file.pdu.mduNum = 2;
    file.pdu.mdu[1] = file.pdu.mdu[0];
    file.pdu.mdu[1].address = 2;
    ASSERT_EQ(cpdusConfigSave(&file), 0);
    cpdusSettingsFollow();
    EXPECT_FALSE(ctx().workersRunning);
}

}  // namespace
}  // namespace relayd
