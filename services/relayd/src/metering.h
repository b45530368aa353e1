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
// The saved active energy of a load (added to its module's reading).
uint32_t energyBaseOfLoad(const CpduRecord* unit, int load);
// Threshold check of one bank with hysteresis; returns the new status and the
// message (empty when the rule composes none).
uint32_t bankThresholdCheck(const LedLevel& levels, uint32_t previous, float current, float voltage, int bank,
                            char* message, size_t size);

}  // namespace relayd
