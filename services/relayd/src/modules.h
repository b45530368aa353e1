// Module layer: the model table and the per-kind operations.
#pragma once

#include "context.h"
#include "types.h"

namespace relayd {

struct MduModel {
    uint8_t relays;
    uint8_t channels;
    uint8_t flags;  // bit 0 hasDisplay, bit 1 bankMeter
};
MduModel mduModelLookup(uint8_t family, uint8_t variant);

void moduleModelSet(uint8_t family, uint8_t variant, uint8_t sockets, BusModule* module);
void moduleInit(BusModule* module);
void moduleDeinit(BusModule* module);
void modulePoll(CpduRecord* unit, BusModule* module);

void mduStateReset(BusModule* module);
void mduPoll(CpduRecord* unit, BusModule* module);
void mduReprobe(CpduRecord* unit, BusModule* module);
void onboardMeterPoll(BusModule* module);

RelayItem* moduleRelayItem(BusModule* module, int i);
int moduleRelayCount(const BusModule* module);
ChannelMeasure moduleChannelMeasure(const BusModule* module, int i);
int moduleChannelCount(const BusModule* module);
int moduleSocketCount(const BusModule* module);
bool moduleOnline(const BusModule* module);
bool moduleEnergyResetSupported(const BusModule* module);
// Resets the module's energy counters: true when done (relayd's copy is then
// zero); false when not supported or refused (the copy follows the module).
bool moduleEnergyReset(BusModule* module);

}  // namespace relayd
