// The module's pure parts: notification instances and rows from counts
// beyond their records' capacity.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "rows.h"
#include "traps.h"

using namespace snmpmod;

namespace {

std::vector<uint32_t> objects(std::initializer_list<uint32_t> tail) {
    std::vector<uint32_t> v = {1, 3, 6, 1, 4, 1, 32473, 1, 1};
    v.insert(v.end(), tail);
    return v;
}

TEST(Notifications, InstancesArePatchedPerEvent) {
    EXPECT_EQ(trapVariableOid(9, 4), objects({4, 1, 4, 5}));
    EXPECT_EQ(trapVariableOid(22, 2 * 256 + 3), objects({14, 2, 1, 5, 2, 4}));
    EXPECT_EQ(trapVariableOid(23, 1 * 256 + 0), objects({14, 3, 1, 6, 1, 1}));
    // Past the limit: the stored instance, also right after an event in range.
    EXPECT_EQ(trapVariableOid(7, 1), objects({2, 1, 3, 2}));
    EXPECT_EQ(trapVariableOid(7, 5), objects({2, 1, 3, 1}));
    EXPECT_EQ(trapVariableOid(19, 2 * 256 + 1), objects({50, 3, 1, 4, 2, 2}));
    EXPECT_TRUE(trapVariableOid(25, 0).empty());
    EXPECT_TRUE(trapVariableOid(2, 0).empty());
    EXPECT_EQ(trapRecord(25).trapOid, objects({1000, 25}));
    EXPECT_TRUE(trapRecord(99).trapOid.empty());
}

TEST(Rows, CountsBeyondCapacityAreCut) {
    auto c = std::make_unique<SnmpServiceContext>();
    std::memset(c.get(), 0, sizeof *c);
    c->relays.num = 9;
    for (auto& p : c->relays.pdu) {
        p.loadNum = 200;
        p.bankNum = 99;
        p.phaseNum = 7;
    }
    c->extdev.num = 255;
    for (auto& e : c->extdev.device) e.type = DEVICE_TYPE_SCRIPT;
    c->doors.doorNum = 40;
    c->settingsLoaded = true;
    c->inputsConfig.dinNumber = 9;
    EXPECT_EQ(buildRows(T_SOCKET, *c).size(), 42u);
    EXPECT_EQ(buildRows(T_PDU_BANK, *c).size(), 6u);
    EXPECT_EQ(buildRows(T_PDU_PHASE, *c).size(), 3u);
    EXPECT_EQ(buildRows(T_CPDU_SOCKET, *c).size(), 4u * 42);
    EXPECT_EQ(buildRows(T_CPDU_INFO, *c).size(), 4u);
    EXPECT_EQ(buildRows(T_PYTHON_DEVICE, *c).size(), 50u);
    EXPECT_EQ(buildRows(T_PYTHON_REGISTERS, *c).size(), 5000u);
    EXPECT_EQ(buildRows(T_ACS_DOORS, *c).size(), 20u);
    EXPECT_EQ(buildRows(T_DIN, *c).size(), 2u);
    EXPECT_TRUE(buildRows(T_ENERGY_METER, *c).empty());
    // Settings-fed tables stay empty until the settings were loaded.
    c->settingsLoaded = false;
    EXPECT_TRUE(buildRows(T_DIN, *c).empty());
}

TEST(Rows, DoorStatesAreMapped) {
    auto c = std::make_unique<SnmpServiceContext>();
    std::memset(c.get(), 0, sizeof *c);
    c->doors.doorNum = 4;
    const uint32_t locks[] = {0, 1, 2, 3};
    const uint32_t sensors[] = {1, 4, 0, 9};
    for (int k = 0; k < 4; ++k) {
        c->doors.doors[k].lock = locks[k];
        c->doors.doors[k].sensor = sensors[k];
        c->doors.doors[k].status = (PduStatus_t)(k == 3 ? 7 : k);
        c->doors.doors[k].lastSwipedCard = 0x1234567890ull;
    }
    const Rows rows = buildRows(T_ACS_DOORS, *c);
    ASSERT_EQ(rows.size(), 4u);
    const int32_t lock[] = {0, 1, 3, 2}, sensor[] = {0, 3, 2, 2}, status[] = {0, 1, 2, 0};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(rows[k].cells[3].value, lock[k]);
        EXPECT_EQ(rows[k].cells[2].value, sensor[k]);
        EXPECT_EQ(rows[k].cells[4].value, status[k]);
        EXPECT_EQ(rows[k].cells[6].type, CELL_GAUGE);
        EXPECT_EQ((uint32_t)rows[k].cells[6].value, 0x34567890u);
    }
}

}  // namespace
