// The register map on fixture copies: which unit serves which coils, the
// metering and outlet registers, information, on-board input and windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pdu/devices.h"
#include "pdu/util.h"
#include "regmap.h"
#include "service_windows.h"
#include "timing.h"
#include "windows.h"

using namespace modbusd;

namespace {

struct FakeActions : MapActions {
    std::vector<std::string> switched;
    int saves = 0;
    int saveResult = 0;
    int identityReads = 0;
    const char* hw = "GEN3v4";
    int answer = kRelaysAccepted;    // relayd's answer to each switching request
    std::vector<int> waits;          // each request's wait
    std::vector<uint32_t> arrivals;  // and its arrival
    // One entry per request: "unit:first=states", e.g. "0:3=101".
    int relaysLoadsSwitch(uint8_t unit, uint8_t first, uint8_t count, const uint8_t* states, int waitMs,
                          uint32_t arrivedMs) override
    {
        waits.push_back(waitMs);
        arrivals.push_back(arrivedMs);
        std::string request = std::to_string(unit) + ":" + std::to_string(first) + "=";
        for (int i = 0; i < count; ++i) request += states[i] ? '1' : '0';
        switched.push_back(request);
        return answer;
    }
    // The test's copy stands for the file.
    int inputsConfigLoad(InputsConfig*) override { return 0; }
    int inputsConfigSave(const InputsConfig*) override
    {
        ++saves;
        return saveResult;
    }
    void hwRevision(char* b, size_t n) override
    {
        ++identityReads;
        std::snprintf(b, n, "%s", hw);
    }
    void swVersion(char* b, size_t n) override
    {
        ++identityReads;
        std::snprintf(b, n, "3.6.12");
    }
};

class RegisterMapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        data_ = std::make_unique<MapData>();
        data_->unitID = 1;
        map_ = std::make_unique<PduRegisterMap>(*data_, actions_);
    }

    void units(std::initializer_list<int> loads)
    {
        data_->relays.num = (uint8_t)loads.size();
        int u = 0;
        for (int n : loads) {
            data_->relays.pdu[u].loadNum = (uint8_t)n;
            for (int k = 0; k < n && k < kRelaysMaxLoads; ++k)
                data_->relays.pdu[u].loads[k].isOn = (uint8_t)((k + u) % 2);
            ++u;
        }
    }

    int readInput(uint16_t a, uint16_t q, std::vector<uint16_t>* out)
    {
        out->assign(q, 0xEEEE);
        return map_->readInputRegisters(a, q, out->data(), 1);
    }
    int readHolding(uint16_t a, uint16_t q, std::vector<uint16_t>* out)
    {
        out->assign(q, 0xEEEE);
        return map_->readHoldingRegisters(a, q, out->data(), 1);
    }

    std::unique_ptr<MapData> data_;
    FakeActions actions_;
    std::unique_ptr<PduRegisterMap> map_;
};

TEST_F(RegisterMapTest, CoilsByUnit)
{
    units({10, 10});
    uint8_t bits[8] = {};
    EXPECT_EQ(map_->readCoils(0, 10, bits, 1), 0);
    EXPECT_EQ(bits[0], 0xAA);  // outlets 1, 3, 5, 7 on
    EXPECT_EQ(map_->readCoils(0, 11, bits, 1), 2);
    EXPECT_EQ(map_->readCoils(80, 10, bits, 1), 0);
    EXPECT_EQ(map_->readCoils(85, 6, bits, 1), 2);
    EXPECT_EQ(map_->readCoils(0, 1, bits, 2), modbus::kUnitMismatch);
    EXPECT_EQ(map_->writeCoil(3, true, 1), 0);
    EXPECT_EQ(map_->writeCoil(89, false, 1), 0);
    EXPECT_EQ(map_->writeCoil(10, true, 1), 2);
    EXPECT_EQ(actions_.switched, (std::vector<std::string>{"0:3=1", "1:9=0"}));

    // Unit 2 (base 0) serves what unit 0 cannot.
    units({8, 0, 12});
    std::memset(bits, 0, sizeof bits);
    EXPECT_EQ(map_->readCoils(0, 12, bits, 1), 0);
    EXPECT_EQ(bits[0], 0xAA);
    EXPECT_EQ(bits[1], 0x0A);

    // A count beyond the report's 42 outlets serves those 42 only.
    units({255});
    uint8_t many[32] = {};
    EXPECT_EQ(map_->readCoils(0, 42, many, 1), 0);
    EXPECT_EQ(map_->readCoils(0, 43, many, 1), 2);
    EXPECT_EQ(map_->writeCoil(42, true, 1), 2);
}

// A write of several coils is one request to relayd, the whole of it or
// nothing: answered once relayd accepted it, busy (exception 6) when relayd
// did not accept it within the wait, a failure (4) when it could not be sent.
TEST_F(RegisterMapTest, CoilWritesAreOneRequestAcceptedOrBusy)
{
    units({12, 42});
    const uint8_t bits[2] = {0x0F, 0x0A};  // 0-3 on, 4-8 off, 9 on, 10 off, 11 on
    EXPECT_EQ(map_->writeCoils(0, 12, bits, 1), 0);
    const uint8_t off[6] = {};
    EXPECT_EQ(map_->writeCoils(kCoilsUnit1Base, 42, off, 1), 0);
    EXPECT_EQ(map_->writeCoil(kCoilsUnit1Base + 41, true, 1), 0);
    EXPECT_EQ(actions_.switched,
              (std::vector<std::string>{"0:0=111100000101", "1:0=" + std::string(42, '0'), "1:41=1"}));
    for (int w : actions_.waits) EXPECT_EQ(w, kRelaysWaitMs);
    // The wait counts from the request's arrival, as the server gives it.
    map_->setArrival(12345);
    EXPECT_EQ(map_->writeCoil(5, false, 1), 0);
    EXPECT_EQ(actions_.arrivals.back(), 12345u);
    actions_.answer = kRelaysLost;
    EXPECT_EQ(map_->writeCoil(5, false, 1), modbus::EX_DEVICE_FAILURE) << "an outlet nobody would switch";
    actions_.answer = kRelaysBusy;
    EXPECT_EQ(map_->writeCoils(4, 3, bits, 1), modbus::EX_DEVICE_BUSY);
    EXPECT_EQ(map_->writeCoil(5, false, 1), modbus::EX_DEVICE_BUSY);
    actions_.answer = -1;
    EXPECT_EQ(map_->writeCoils(4, 3, bits, 1), modbus::EX_DEVICE_FAILURE);
    EXPECT_EQ(map_->writeCoil(5, false, 1), modbus::EX_DEVICE_FAILURE);
    EXPECT_EQ(actions_.switched.size(), 9u);
}

TEST_F(RegisterMapTest, MeteringAndOutletRegisters)
{
    units({12});
    RelaysReportPdu& p = data_->relays.pdu[0];
    p.phaseNum = 1;
    p.phases[0].measureIsValid = 1;
    p.phases[0].voltage = 231.46f;
    p.phases[0].current = 5.556f;
    p.phases[0].power = 1234.5f;
    p.phases[0].energyIsValid = 1;
    p.phases[0].activeEnergy = 123455;
    p.pTotal = 1234.5f;
    p.bankNum = 2;
    p.banks[1].measureIsValid = 1;
    p.banks[1].voltage = 229.8f;
    p.banks[1].current = -1.0f;  // reads 0
    p.energyIsValid = 0;
    p.totalActiveEnergy = 999;
    p.loads[11].bankIdx = 1;
    p.loads[11].current = 0.94f;
    p.loads[11].power = 201.2f;
    p.loads[11].energyIsValid = 1;
    p.loads[11].activeEnergy = 24105;
    p.loads[41].energyIsValid = 1;  // beyond loadNum: 0
    p.loads[41].activeEnergy = 50000;

    std::vector<uint16_t> r;
    ASSERT_EQ(readInput(2048, 58, &r), 0);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[1], 2315);
    EXPECT_EQ(r[2], 0);  // phase 2 absent
    EXPECT_EQ(r[4], 556);
    EXPECT_EQ(r[7], 12345);
    EXPECT_EQ(r[10], 12345);
    EXPECT_EQ(r[11], 2);
    EXPECT_EQ(r[13], 2298);
    EXPECT_EQ(r[19], 0);
    EXPECT_EQ(r[48], 12346);
    EXPECT_EQ(r[57], 0);  // energy not valid
    EXPECT_EQ(readInput(2048, 59, &r), 2);
    EXPECT_EQ(readInput(2100, 8, &r), 2);

    ASSERT_EQ(readInput(0, 125, &r), 0);
    EXPECT_EQ(r[0], 12);
    EXPECT_EQ(r[12], 2298);  // outlet 12's bank voltage
    EXPECT_EQ(r[57 + 11], 94);
    EXPECT_EQ(r[113 + 11], 2012);
    ASSERT_EQ(readInput(150, 61, &r), 0);
    EXPECT_EQ(r[169 + 11 - 150], 2411);
    ASSERT_EQ(readInput(210, 1, &r), 0);
    EXPECT_EQ(r[0], 0);
    p.loadNum = 42;
    ASSERT_EQ(readInput(210, 1, &r), 0);
    EXPECT_EQ(r[0], 5000);  // outlet 42's energy / 10
    EXPECT_EQ(readInput(210, 2, &r), 2);
    EXPECT_EQ(readInput(300, 1, &r), 2);
}

// A read of any part of the metering and outlet areas gives that part of
// the whole area; gaps and what the report does not hold read 0, counts above
// the report's capacity serve that capacity.
TEST_F(RegisterMapTest, MeteringAndOutletSlicesMatchTheWholeArea)
{
    units({40});
    RelaysReportPdu& p = data_->relays.pdu[0];
    p.phaseNum = 9;  // above the 3 phases a report holds
    p.bankNum = 2;
    for (int i = 0; i < kRelaysMaxPhases; ++i) {
        p.phases[i] = {};
        p.phases[i].measureIsValid = 1;
        p.phases[i].voltage = 230.0f + (float)i;
        p.phases[i].current = 1.0f + (float)i;
        p.phases[i].power = 100.0f + (float)i;
        p.phases[i].energyIsValid = 1;
        p.phases[i].activeEnergy = 1000u + (uint32_t)i * 10;
    }
    for (int i = 0; i < kRelaysMaxBanks; ++i) {  // banks 3 to 6 beyond bankNum
        p.banks[i].measureIsValid = 1;
        p.banks[i].voltage = 220.0f + (float)i;
        p.banks[i].current = 2.0f + (float)i;
        p.banks[i].power = 300.0f + (float)i;
        p.banks[i].energyIsValid = 1;
        p.banks[i].activeEnergy = 2000u + (uint32_t)i * 10;
    }
    for (int k = 0; k < kRelaysMaxLoads; ++k) {  // outlets 41 and 42 beyond loadNum
        p.loads[k].bankIdx = (uint8_t)(k % 2);
        p.loads[k].current = 0.1f * (float)k;
        p.loads[k].power = (float)k;
        p.loads[k].energyIsValid = 1;
        p.loads[k].activeEnergy = 100u * (uint32_t)k;
    }

    std::vector<uint16_t> whole, part;
    ASSERT_EQ(readInput(2048, 58, &whole), 0);
    EXPECT_EQ(whole[0], 9);
    EXPECT_EQ(whole[3], 2320);   // the third phase, the last a report holds
    EXPECT_EQ(whole[13], 2210);  // bank 2
    EXPECT_EQ(whole[14], 0);     // bank 3: beyond bankNum
    EXPECT_EQ(whole[31], 201);   // bank 2's energy
    EXPECT_EQ(whole[50], 102);   // phase 3's energy
    for (int o : {36, 47, 51, 56}) EXPECT_EQ(whole[o], 0) << o;
    for (int a = 0; a < 58; ++a)
        for (int q = 1; a + q <= 58; ++q) {
            ASSERT_EQ(readInput((uint16_t)(2048 + a), (uint16_t)q, &part), 0);
            ASSERT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + a)) << a << "+" << q;
        }

    std::vector<uint16_t> outlets(211);
    for (int a = 0; a < 211; a += 125) {
        const int q = std::min(125, 211 - a);
        ASSERT_EQ(readInput((uint16_t)a, (uint16_t)q, &part), 0);
        std::copy(part.begin(), part.end(), outlets.begin() + a);
    }
    EXPECT_EQ(outlets[0], 40);
    EXPECT_EQ(outlets[1 + 39], 2210);   // outlet 40's bank (2) voltage
    EXPECT_EQ(outlets[1 + 40], 0);      // outlet 41: beyond loadNum
    EXPECT_EQ(outlets[57 + 39], 390);   // its current
    EXPECT_EQ(outlets[113 + 39], 390);  // its power
    EXPECT_EQ(outlets[169 + 39], 390);  // its energy
    for (int o : {43, 56, 99, 112, 155, 168, 209, 210}) EXPECT_EQ(outlets[o], 0) << o;
    for (int a = 0; a < 211; a += 7)
        for (int q : {1, 2, 13, 56, 125}) {
            if (a + q > 211) continue;
            ASSERT_EQ(readInput((uint16_t)a, (uint16_t)q, &part), 0);
            ASSERT_TRUE(std::equal(part.begin(), part.end(), outlets.begin() + a)) << a << "+" << q;
        }
}

// Where the report says a source gives no reading (a lost bank meter and the
// phase built on it, the totals of a unit whose meters are all lost, a lost
// module's outlets), its registers read 0, the map's form of a value without
// a figure, whatever the report still holds; an HTS-1 sensor that does not
// answer gives no reading (exception 3) while its thresholds still read.
TEST_F(RegisterMapTest, SourcesWithoutAReadingGiveNone)
{
    units({2});
    RelaysReportPdu& p = data_->relays.pdu[0];
    p.phaseNum = 2;
    p.bankNum = 2;
    for (int i = 0; i < 2; ++i) {
        p.phases[i].measureIsValid = p.banks[i].measureIsValid = i == 0;
        p.phases[i].voltage = p.banks[i].voltage = 230.0f;
        p.phases[i].current = p.banks[i].current = 2.0f;
        p.phases[i].power = p.banks[i].power = 460.0f;
        p.loads[i].bankIdx = (uint8_t)i;
        p.loads[i].isGone = i == 1;
        p.loads[i].current = 1.5f;
        p.loads[i].power = 345.0f;
        p.loads[i].energyIsValid = 1;
        p.loads[i].activeEnergy = 1000;
    }
    p.pTotal = 920.0f;
    std::vector<uint16_t> r;
    ASSERT_EQ(readInput(2048, 58, &r), 0);
    EXPECT_EQ((std::vector<uint16_t>{r[1], r[4], r[7], r[12], r[18], r[24]}),
              (std::vector<uint16_t>{2300, 200, 4600, 2300, 200, 4600}));
    EXPECT_EQ((std::vector<uint16_t>{r[2], r[5], r[8], r[13], r[19], r[25]}), std::vector<uint16_t>(6, 0));
    EXPECT_EQ(r[10], 9200);
    p.totalPowerIsLost = 1;
    ASSERT_EQ(readInput(2048, 58, &r), 0);
    EXPECT_EQ(r[10], 0);
    std::vector<uint16_t> outlets;
    ASSERT_EQ(readInput(0, 125, &outlets), 0);
    outlets.resize(211);
    ASSERT_EQ(readInput(125, 86, &r), 0);
    std::copy(r.begin(), r.end(), outlets.begin() + 125);
    // Outlet 1 measured on bank 1; outlet 2's module is lost.
    EXPECT_EQ((std::vector<uint16_t>{outlets[1], outlets[57], outlets[113], outlets[169]}),
              (std::vector<uint16_t>{2300, 150, 3450, 100}));
    EXPECT_EQ((std::vector<uint16_t>{outlets[2], outlets[58], outlets[114], outlets[170]}),
              std::vector<uint16_t>(4, 0));

    InputsConfig& s = data_->inputsConfig;
    s.dinNumber = 1;
    s.dins[0].type = INPUT_DIN_TYPE_HTS1;
    s.dins[0].tail.hts1.tempAlarmHigh = 35.5f;
    InputsReportDin& d = data_->inputs.dins[data_->inputs.dinNumber++];
    d.common.uri = inputsDinUriGet(0);
    d.type = INPUT_DIN_TYPE_HTS1;
    d.state = DIN_STATE_LOST;
    d.value.hts1.temperature = 22.5f;
    d.value.hts1.humidity = 41.0f;
    ASSERT_EQ(map_->writeRegister(5120, 1, 1), 0);
    EXPECT_EQ(readHolding(5121, 1, &r), 3);
    EXPECT_EQ(readHolding(5122, 1, &r), 3);
    ASSERT_EQ(readHolding(5123, 1, &r), 0);
    EXPECT_EQ(r[0], 355);
    d.state = DIN_STATE_HTS1_NORMAL;
    ASSERT_EQ(readHolding(5121, 2, &r), 0);
    EXPECT_EQ(r, (std::vector<uint16_t>{225, 410}));
}

TEST_F(RegisterMapTest, InputsInformationAndOnboard)
{
    InputsReport& in = data_->inputs;
    in.dinNumber = 2;
    in.dins[0].common.uri = inputsDinUriGet(0);
    in.dins[0].type = INPUT_DIN_TYPE_DOOR_NC;
    in.dins[0].value.level = 1;
    in.dins[1].common.uri = inputsDinUriGet(1);
    in.dins[1].type = INPUT_DIN_TYPE_HTS1;
    in.dins[1].value.raw[0] = 1;  // a sensor's value bytes are no level
    in.ainNumber = 1;
    in.ains[0].common.uri = inputsAinUriGet(1);
    in.ains[0].value = 12.345f;
    uint8_t bits[1] = {};
    EXPECT_EQ(map_->readDiscreteInputs(1024, 2, bits, 1), 0);
    EXPECT_EQ(bits[0], 1);
    EXPECT_EQ(map_->readDiscreteInputs(1025, 2, bits, 1), 2);
    std::vector<uint16_t> r;
    ASSERT_EQ(readInput(1536, 2, &r), 0);
    EXPECT_EQ(r, (std::vector<uint16_t>{0, 1234}));

    std::strcpy(data_->relays.pdu[0].name, "Rack");
    data_->guard.status = (PduStatus_t)2;
    data_->guard.alarmIsOn = 1;
    data_->guardConfig.enable = 1;
    // The identity texts are read once: they do not change while the service runs.
    actions_.hw = "";
    ASSERT_EQ(readHolding(1792, 1, &r), 0);
    EXPECT_EQ(r[0], 0) << "no hardware revision yet";
    actions_.hw = "GEN3v4";
    actions_.identityReads = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(readHolding(1792, 9, &r), 0);
        EXPECT_EQ(r, (std::vector<uint16_t>{4, 3, 6, 12, ('R' << 8) | 'a', ('c' << 8) | 'k', 2, 1, 1}));
    }
    EXPECT_EQ(actions_.identityReads, 2) << "a missing text is read again; each text once";
    EXPECT_EQ(readHolding(1792, 10, &r), 2);
    EXPECT_EQ(map_->writeRegister(1792, 1, 1), 2);

    // The on-board input's settings bytes: exception 3 without the input.
    EXPECT_EQ(readHolding(2561, 1, &r), 3);
    data_->inputsConfig.obNumber = 1;
    data_->inputsConfig.onboards[0].hit.impactDuration = 5;
    data_->inputsConfig.onboards[0].hit.impactStrength = 60;
    ASSERT_EQ(readHolding(2560, 3, &r), 0);
    EXPECT_EQ(r, (std::vector<uint16_t>{0, 5, 60}));
    EXPECT_EQ(readHolding(2560, 4, &r), 2);
    EXPECT_EQ(map_->writeRegister(2562, 70, 1), 0);
    EXPECT_EQ(data_->inputsConfig.onboards[0].hit.impactStrength, 70);
    EXPECT_EQ(map_->writeRegister(2563, 70, 1), 2);
    actions_.saveResult = -125;
    EXPECT_EQ(map_->writeRegister(2561, 9, 1), 4);
}

TEST_F(RegisterMapTest, Windows)
{
    std::vector<uint16_t> r;
    // Register 0 alone reads the selection; anything else needs a valid one.
    ASSERT_EQ(readHolding(3072, 1, &r), 0);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(readHolding(3072, 2, &r), 3);
    EXPECT_EQ(map_->writeRegister(3584, 7, 1), 0);
    ASSERT_EQ(readHolding(3584, 1, &r), 0);
    EXPECT_EQ(r[0], 7);
    EXPECT_EQ(map_->selection(WINDOW_THERMOMETER), 7);

    // The humidity-sensor window reads the inputs settings and report.
    InputsConfig& s = data_->inputsConfig;
    s.dinNumber = 2;
    s.dins[1].type = INPUT_DIN_TYPE_HTS1;
    s.dins[1].tail.hts1.tempAlarmHigh = 35.5f;
    s.dins[1].tail.hts1.humidWarnLow = 20.0f;
    EXPECT_EQ(map_->writeRegister(5120, 1, 1), 0);
    EXPECT_EQ(readHolding(5121, 1, &r), 3);  // number 1 is not a sensor (type 0)
    EXPECT_EQ(map_->writeRegister(5120, 2, 1), 0);
    EXPECT_EQ(readHolding(5121, 1, &r), 3);  // not in the report
    data_->inputs.dinNumber = 1;
    data_->inputs.dins[0].common.uri = inputsDinUriGet(1);
    data_->inputs.dins[0].value.hts1.temperature = 22.57f;
    data_->inputs.dins[0].value.hts1.humidity = 41.0f;
    ASSERT_EQ(readHolding(5120, 13, &r), 0);
    EXPECT_EQ(r[1], 225);
    EXPECT_EQ(r[2], 410);
    EXPECT_EQ(r[3], 355);
    EXPECT_EQ(r[10], 200);
    EXPECT_EQ(readHolding(5120, 14, &r), 2);
    EXPECT_EQ(map_->writeRegister(5123, 401, 1), 0);
    EXPECT_FLOAT_EQ(s.dins[1].tail.hts1.tempAlarmHigh, 40.1f);
    EXPECT_EQ(actions_.saves, 1);
    EXPECT_EQ(map_->writeRegister(5121, 1, 1), 2);
}

class DeviceWindowsTest : public RegisterMapTest {
protected:
    void SetUp() override
    {
        RegisterMapTest::SetUp();
        devices_ = std::make_unique<DevicesSettings>();
        windows_ = std::make_unique<SettingsWindows>(*devices_, data_->extdev, [this](const DevicesSettings* s) {
            ++saves_;
            saved_ = s->devices[0].config.raw[3];
            return saveResult_;
        });
        map_->setDeviceWindows(windows_.get());
    }

    DeviceSettingsRecord& device(uint32_t type, SensorUri uri)
    {
        DeviceSettingsRecord& d = devices_->devices[devices_->number++];
        d.type = type;
        d.uri = uri;
        return d;
    }
    ExtdevReportEntry& entry(uint32_t type, SensorUri uri)
    {
        ExtdevReportEntry& e = data_->extdev.device[data_->extdev.num++];
        e.type = type;
        e.uri = uri;
        return e;
    }

    std::unique_ptr<DevicesSettings> devices_;
    std::unique_ptr<SettingsWindows> windows_;
    int saves_ = 0, saved_ = 0, saveResult_ = 0;
};

TEST_F(DeviceWindowsTest, ConditionersByModel)
{
    DeviceSettingsRecord& a = device(DEVICE_TYPE_CONDITIONER, 21);
    a.config.conditioner.onOff = 1;
    a.config.conditioner.coolingStopPoint = 25;
    a.config.conditioner.heatingStopPoint = -5;
    device(DEVICE_TYPE_THERMOSTAT, 22);
    DeviceSettingsRecord& b = device(DEVICE_TYPE_CONDITIONER, 23);
    b.config.conditioner.model = 1;
    b.config.conditioner.temp_set = 235;
    b.config.conditioner.temp_low = -50;
    ExtdevReportEntry& ea = entry(DEVICE_TYPE_CONDITIONER, 21);
    ea.status = PDU_STATUS_ALARM;
    ea.part.conditioner.alarms = 0x10005;
    ea.part.conditioner.temp0500 = 231;
    ea.part.conditioner.temp0503 = -35;
    entry(DEVICE_TYPE_CONDITIONER, 23).part.conditioner.returnAirHum = 456;

    std::vector<uint16_t> r;
    ASSERT_EQ(map_->writeRegister(3072, 1, 1), 0);
    ASSERT_EQ(readHolding(3072, 7, &r), 0);
    EXPECT_EQ(r, (std::vector<uint16_t>{1, 1, 231, 0, 0, 2, 5}));  // a negative temperature reads 0
    ASSERT_EQ(readHolding(3082, 5, &r), 0);
    EXPECT_EQ(r[0], 25);
    EXPECT_EQ(r[2], 0xFFFB);                 // signed byte, sign-extended
    EXPECT_EQ(readHolding(3079, 1, &r), 2);  // model 1's
    EXPECT_EQ(readHolding(3072, 24, &r), 2);

    ASSERT_EQ(map_->writeRegister(3072, 2, 1), 0);
    ASSERT_EQ(readHolding(3079, 3, &r), 0);
    EXPECT_EQ(r[2], 456);
    ASSERT_EQ(readHolding(3087, 6, &r), 0);
    EXPECT_EQ(r[2], 235);
    EXPECT_EQ(r[5], 0xFFCE);
    EXPECT_EQ(readHolding(3074, 1, &r), 2);  // model 0's

    // Writes: a settings register saves; a report register is refused.
    ASSERT_EQ(map_->writeRegister(3072, 1, 1), 0);
    EXPECT_EQ(map_->writeRegister(3082, 30, 1), 0);
    EXPECT_EQ(saves_, 1);
    EXPECT_EQ(saved_, 30);
    EXPECT_EQ(map_->writeRegister(3074, 1, 1), 2);
    saveResult_ = -1;
    EXPECT_EQ(map_->writeRegister(3082, 40, 1), 4);
    EXPECT_EQ(a.config.conditioner.coolingStopPoint, 30) << "the image stays as saved";

    // The thermostat is no conditioner: selection 3 is not valid here.
    ASSERT_EQ(map_->writeRegister(3072, 3, 1), 0);
    EXPECT_EQ(readHolding(3073, 1, &r), 3);
    EXPECT_EQ(map_->writeRegister(3073, 1, 1), 3);
}

TEST_F(DeviceWindowsTest, ThermometerFloodLockThermostat)
{
    DeviceSettingsRecord& t = device(DEVICE_TYPE_THERMOMETER, 31);
    t.config.thermometer.temp_alm_high = 40;
    t.config.thermometer.temp_wrn_low = -10;
    device(DEVICE_TYPE_THERMOMETER, 32);
    DeviceSettingsRecord& f = device(DEVICE_TYPE_FLOOD, 33);
    f.config.flood.baud = 9600;
    f.config.flood.alarmdelay = 30;
    f.config.flood.id = 7;
    DeviceSettingsRecord& l = device(DEVICE_TYPE_CARD_LOCK, 34);
    l.config.lock.model = 2;
    l.config.lock.address = 12;
    DeviceSettingsRecord& h = device(DEVICE_TYPE_THERMOSTAT, 35);
    h.config.thermostat.tempMax = 285;
    h.config.thermostat.otpLevel = -20;
    entry(DEVICE_TYPE_THERMOMETER, 31).part.thermometer.temperature = -4.5f;
    entry(DEVICE_TYPE_THERMOMETER, 32).part.thermometer.temperature = 22.57f;
    ExtdevReportEntry& ef = entry(DEVICE_TYPE_FLOOD, 33);
    ef.part.flood.floodDetected = 1;
    entry(DEVICE_TYPE_CARD_LOCK, 34).part.lock.lockOpen = 1;
    ExtdevReportEntry& eh = entry(DEVICE_TYPE_THERMOSTAT, 35);
    eh.part.thermostat.thHumid = 41.37f;
    eh.part.thermostat.relay3 = 1;

    std::vector<uint16_t> r;
    ASSERT_EQ(map_->writeRegister(3584, 1, 1), 0);
    ASSERT_EQ(readHolding(3584, 7, &r), 0);
    EXPECT_EQ(r, (std::vector<uint16_t>{1, 0, 0xFFF6, 0, 0, 40, 0}));
    EXPECT_EQ(readHolding(3584, 8, &r), 2);
    ASSERT_EQ(map_->writeRegister(3584, 2, 1), 0);
    ASSERT_EQ(readHolding(3585, 1, &r), 0);
    EXPECT_EQ(r[0], 225);
    EXPECT_EQ(map_->writeRegister(3585, 1, 1), 2);

    ASSERT_EQ(map_->writeRegister(4096, 1, 1), 0);
    ASSERT_EQ(readHolding(4097, 6, &r), 0);
    EXPECT_EQ(r, (std::vector<uint16_t>{1, 0, 0, 9600, 30, 7}));
    EXPECT_EQ(map_->writeRegister(4099, 1, 1), 0);
    EXPECT_EQ(f.config.flood.baud, 65536u + 9600);

    ASSERT_EQ(map_->writeRegister(4352, 1, 1), 0);
    ASSERT_EQ(readHolding(4353, 6, &r), 0);
    EXPECT_EQ(r, (std::vector<uint16_t>{0, 0, 1, 2, 12, 0}));
    EXPECT_EQ(map_->writeRegister(4356, 3, 1), 2);  // the model is read only
    EXPECT_EQ(map_->writeRegister(4358, 15, 1), 0);
    EXPECT_EQ(l.config.lock.waitOpeningLock, 15);

    ASSERT_EQ(map_->writeRegister(4608, 1, 1), 0);
    ASSERT_EQ(readHolding(4608, 31, &r), 0);
    EXPECT_EQ(r[4], 413);
    EXPECT_EQ(r[9], 1);
    EXPECT_EQ(r[12], 285);
    EXPECT_EQ(r[25], 0xFFEC);
    EXPECT_EQ(readHolding(4608, 32, &r), 2);
    EXPECT_EQ(map_->writeRegister(4612, 1, 1), 2);
    EXPECT_EQ(map_->writeRegister(4620, 300, 1), 0);
    EXPECT_EQ(h.config.thermostat.tempMax, 300);
}

// A device without a reading (lost, or not answered since its start) gives
// none: every register it measures answers exception 3, as for a device
// missing from the report, so does a read that takes one; its flag words,
// states and booleans read 0 (nothing set); its status and settings still
// read, and once it answers its readings and flags are back.
TEST_F(DeviceWindowsTest, DevicesWithoutAReadingGiveNone)
{
    struct Case {
        const char* kind;
        uint32_t type;
        uint8_t model;
        uint16_t window;  // its base: the selection register
        int selection;
        std::vector<uint16_t> readings, flags, others;  // offsets
    };
    const Case cases[] = {
        {"conditioner 0", DEVICE_TYPE_CONDITIONER, 0, 3072, 1, {2, 3, 4}, {6}, {1, 5, 10, 14}},
        {"conditioner 1", DEVICE_TYPE_CONDITIONER, 1, 3072, 2, {7, 8, 9}, {}, {1, 15, 22}},
        {"thermometer", DEVICE_TYPE_THERMOMETER, 0, 3584, 1, {1}, {}, {2, 6}},
        {"flood sensor", DEVICE_TYPE_FLOOD, 0, 4096, 1, {}, {1, 2}, {3, 6}},
        {"card lock", DEVICE_TYPE_CARD_LOCK, 0, 4352, 1, {}, {1, 2, 3}, {4, 5, 6}},
        {"thermostat", DEVICE_TYPE_THERMOSTAT, 0, 4608, 1, {1, 2, 3, 4, 5, 6}, {7, 8, 9}, {10, 30}},
    };
    SensorUri uri = 40;
    for (const Case& k : cases) {
        device(k.type, uri).config.raw[1] = k.model;
        std::memset(entry(k.type, uri).part.raw, 0x42, kExtdevTypePartSize);
        ++uri;
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        ExtdevReportEntry& e = data_->extdev.device[i];
        ASSERT_EQ(map_->writeRegister(k.window, (uint16_t)k.selection, 1), 0);
        std::vector<uint16_t> r;
        for (const uint32_t state :
             {(uint32_t)DEVICE_STATE_LOST, (uint32_t)DEVICE_STATE_STARTING, (uint32_t)DEVICE_STATE_NORMAL}) {
            e.state = state;
            const bool read = state == DEVICE_STATE_NORMAL;
            for (uint16_t o : k.readings)
                EXPECT_EQ(readHolding((uint16_t)(k.window + o), 1, &r), read ? 0 : 3) << k.kind << " " << o;
            for (uint16_t o : k.flags) {
                ASSERT_EQ(readHolding((uint16_t)(k.window + o), 1, &r), 0) << k.kind << " " << o;
                EXPECT_EQ(r[0] != 0, read) << k.kind << " " << o << " in state " << state;
            }
            for (uint16_t o : k.others)
                EXPECT_EQ(readHolding((uint16_t)(k.window + o), 1, &r), 0) << k.kind << " " << o;
            if (!k.readings.empty()) {
                const uint16_t first = k.readings.front(), count = (uint16_t)(k.readings.back() - first + 1);
                EXPECT_EQ(readHolding((uint16_t)(k.window + first), count, &r), read ? 0 : 3) << k.kind;
            }
        }
    }
}

// The service's windows over the stored devices file. Another writer's file
// that a register write cannot be saved onto (a name stored twice, as older
// firmware let it): the write fails, and the other writer's change is still
// taken up at the next reload.
TEST_F(RegisterMapTest, AnotherWritersDevicesChangeStillCountsWhenAWindowsSaveFails)
{
    auto stored = std::make_unique<DevicesSettings>();
    DeviceSettingsRecord& t = stored->devices[stored->number++];
    t.type = DEVICE_TYPE_THERMOMETER;
    t.uri = 31;
    pduCopyField(t.name, "t1");
    t.config.thermometer.temp_alm_high = 40;
    DeviceSettingsRecord& f = stored->devices[stored->number++];
    f.type = DEVICE_TYPE_FLOOD;
    f.uri = 32;
    pduCopyField(f.name, "leak");
    ASSERT_EQ(devicesConfigSave(stored.get()), 0);
    ExtdevReportEntry& e = data_->extdev.device[data_->extdev.num++];
    e.type = DEVICE_TYPE_THERMOMETER;
    e.uri = 31;
    ServiceWindows service;
    service.attach(*map_, *data_);
    ASSERT_TRUE(service.reload(true));

    std::stringstream text;
    text << std::ifstream(PDU_DEVICES_CONFIG_PATH).rdbuf();
    std::string other = text.str();
    const size_t at = other.find("\"leak;");
    ASSERT_NE(at, std::string::npos) << other;
    other.replace(at, 6, "\"t1;");
    const std::string next = std::string(PDU_DEVICES_CONFIG_PATH) + ".new";
    std::ofstream(next) << other;
    ASSERT_EQ(std::rename(next.c_str(), PDU_DEVICES_CONFIG_PATH), 0);

    ASSERT_EQ(map_->writeRegister(3584, 1, 1), 0);
    EXPECT_NE(map_->writeRegister(3589, 45, 1), 0) << "the high alarm level cannot be saved";
    EXPECT_NE(checkDeviceSettingsChanged(), 0) << "the next reload takes up the other writer's file";
}

TEST(RegisterConversion, NegativeZeroAndSixteenBits)
{
    EXPECT_EQ(toRegister(-3.0, true), 0);
    EXPECT_EQ(toRegister(2.5, true), 3);
    EXPECT_EQ(toRegister(2.9, false), 2);
    EXPECT_EQ(toRegister(70000.0, false), 70000 - 65536);
}

}  // namespace
