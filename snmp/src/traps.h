// The notification records: per TrapCode the notification OID E.1.1.1000.id
// and the variable OID its text is sent under, patched with the event's
// instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace snmpmod {

constexpr int kTrapRecords = 26;

struct SnmpTrapRecord {
    uint16_t limit;  // indexes below it are patched into the variable OID
    std::vector<uint32_t> trapOid;
    std::vector<uint32_t> varOid;  // empty: the text goes under snmpTrapOID.0
    bool twoLevels;                // index = high × 256 + low
};

const SnmpTrapRecord& trapRecord(int32_t id);  // record 0 (empty) for an unknown id
// The variable OID for one event: a copy of the record's, patched when the
// index is below the record's limit (last = index + 1; two levels: index /
// 256 and index % 256 + 1). The stored record is never changed, so one
// event never carries another's instance.
std::vector<uint32_t> trapVariableOid(int32_t id, uint32_t index);

}  // namespace snmpmod
