// Status of a report entry, shared by every live-data report.
#pragma once

#include <cstdint>

enum PduStatus_t : uint32_t {
    PDU_STATUS_NORMAL = 0,
    PDU_STATUS_WARNING = 1,  // also: a bank without a valid measurement
    PDU_STATUS_ALARM = 2,    // critical level, or the entry's device is gone
    PDU_STATUS_OTHER = 3,
};
static_assert(sizeof(PduStatus_t) == 4);

// Text of a status for logs and pages ("Normal", "Warning", "Alarm", "Unknown").
const char* pduDecodeStatus(PduStatus_t status);
