// Notification records (traps.h).
#include "traps.h"

#include "enterprise.h"

namespace snmpmod {

namespace {

// Appends the given arcs to the shared prefix, so objects({4, 1, 4, 1}) is the prefix followed by
// 4.1.4.1.
std::vector<uint32_t> objects(std::initializer_list<uint32_t> tail)
{
    std::vector<uint32_t> v(kObjectsPrefix, kObjectsPrefix + kObjectsPrefixLength);
    v.insert(v.end(), tail);
    return v;
}

std::vector<SnmpTrapRecord> makeRecords()
{
    // vector(n) value-initializes each record (limit 0, twoLevels false, both OIDs empty); record
    // 0 is never filled and serves as the fallback for unknown ids.
    std::vector<SnmpTrapRecord> r(kTrapRecords);
    for (int id = 1; id < kTrapRecords; ++id) r[id].trapOid = objects({kNotificationsArc, (uint32_t)id});
    // Each stored variable OID ends in instance 1, or 1.1 for two levels; trapVariableOid
    // overwrites those arcs per event.
    auto var = [&](int id, uint16_t limit, std::initializer_list<uint32_t> tail, bool two = false) {
        r[id].limit = limit;
        r[id].varOid = objects(tail);
        r[id].twoLevels = two;
    };
    var(7, 2, {2, 1, 3, 1});
    var(8, 2, {3, 1, 3, 1});
    var(9, 42, {4, 1, 4, 1});
    var(10, 50, {5, 1, 3, 1});
    var(11, 50, {6, 1, 3, 1});
    var(12, 50, {7, 1, 3, 1});
    var(13, 50, {8, 1, 3, 1});
    var(14, 50, {11, 1, 4, 1});
    var(15, 6, {20, 1, 3, 1});
    var(16, 50, {12, 1, 3, 1});
    var(17, 50, {13, 1, 3, 1});
    // Cascaded units' banks and outlets: unit × 256 + index, units 1 to 4.
    var(19, 5 * 256, {50, 3, 1, 4, 1, 1}, true);
    var(20, 5 * 256, {50, 4, 1, 4, 1, 1}, true);
    var(21, 50, {14, 1, 1, 4, 1});
    var(22, 800, {14, 2, 1, 5, 1, 1}, true);
    var(23, 300, {14, 3, 1, 6, 1, 1}, true);
    // Sent for script devices: their table's status column.
    var(24, 50, {80, 1, 1, 3, 1});
    return r;
}

}  // namespace

const SnmpTrapRecord& trapRecord(int32_t id)
{
    static const std::vector<SnmpTrapRecord> records = makeRecords();
    // Zero, negative ids and ids of kTrapRecords or more all yield the empty record 0.
    return records[id > 0 && id < kTrapRecords ? id : 0];
}

std::vector<uint32_t> trapVariableOid(int32_t id, uint32_t index)
{
    const SnmpTrapRecord& r = trapRecord(id);
    std::vector<uint32_t> v = r.varOid;
    // Without a variable OID, or with an index at or past the limit, the copy goes out unpatched:
    // id 7 (limit 2) with index 5 keeps its stored 2.1.3.1.
    if (v.size() < 2 || index >= r.limit) return v;
    if (r.twoLevels) {
        // Index 515 = 2 × 256 + 3 gives arcs 2 and 4; only the low part is shifted by one.
        v[v.size() - 2] = index / 256;
        v[v.size() - 1] = index % 256 + 1;
    } else {
        // Instances are 1-based: index 4 gives a last arc of 5.
        v[v.size() - 1] = index + 1;
    }
    return v;
}

}  // namespace snmpmod
