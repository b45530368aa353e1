// Metering: one unit's poll cycle, banks and phases, thresholds, indicators.
#pragma once

#include "context.h"
#include "types.h"

namespace relayd {

void driversSelect(CpduRecord* unit);
void meteringCycle(CpduRecord* unit);
void banksCompute(CpduRecord* unit);
void indicationUpdate(CpduRecord* unit);
void moduleIndicationInit(CpduRecord* unit);
PhaseMeasure phaseMeasureGet(CpduRecord* unit, int phase);
// Energy fold: the counters go into the saved bases (own unit: saved),
// then the modules' counters are reset.
void energyFold(CpduRecord* unit);
// Request command 10: every energy of the unit back to zero.
void energyReset(CpduRecord* unit);
void energySavedLoad(CpduRecord* unit);
// 1 applied; 0 refused (bank or load count differs from the unit's).
int calibrationApply(CpduRecord* unit, const PduCalibrationConfig* config);
// The saved active energy of a load (added to its module's reading).
uint32_t energyBaseOfLoad(const CpduRecord* unit, int load);
// Threshold check of one bank with hysteresis; returns the new status and the
// message (empty when the rule composes none).
uint32_t bankThresholdCheck(const LedLevel& levels, uint32_t previous, float current, float voltage, int bank,
                            char* message, size_t size);

}  // namespace relayd
