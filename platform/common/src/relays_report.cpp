// Relays report reader and the small helpers around its records.
#include "pdu/relays.h"

// A null handle or copy fails with -1; otherwise a whole RelaysReport is copied.
int reportRelaysParse(const ReportShmem* handle, RelaysReport* copy)
{
    if (handle == nullptr || copy == nullptr) return -1;
    return reportCopyOut(handle, copy, sizeof(RelaysReport));
}

// Splits a bank index by bank count: 2 banks share phase 0, 3 banks take one phase each, and 6
// banks pair up per phase (bank 5 gives phase 2, slot 1). Other counts give 0, 0, and a null
// output is skipped.
void bankAndPhaseIndexesGet(uint8_t bank, uint8_t bankNum, uint8_t* phaseIdx, uint8_t* idxInPhase)
{
    uint8_t phase = 0, inPhase = 0;
    switch (bankNum) {
    case 2: inPhase = bank; break;
    case 3: phase = bank; break;
    case 6:
        phase = bank / 2;
        inPhase = bank % 2;
        break;
    default: break;
    }
    if (phaseIdx) *phaseIdx = phase;
    if (idxInPhase) *idxInPhase = inPhase;
}

// Inverse of the split above: with 6 banks, phase 2 slot 1 gives 5; unknown counts give 0.
uint8_t bankIndexFromPhase(uint8_t phaseIdx, uint8_t idxInPhase, uint8_t bankNum)
{
    switch (bankNum) {
    case 2: return idxInPhase;
    case 3: return phaseIdx;
    case 6: return (uint8_t)(2 * phaseIdx + idxInPhase);
    default: return 0;
    }
}

const char* pduDecodeStatus(PduStatus_t status)
{
    switch (status) {
    case PDU_STATUS_NORMAL: return "Normal";
    case PDU_STATUS_WARNING: return "Warning";
    case PDU_STATUS_ALARM: return "Alarm";
    default: return "Unknown";
    }
}
