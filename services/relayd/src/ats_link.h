// The internal transfer switch of the own unit (module of kind 4 at address
// 15, driven through libtransfer): its poll, the reconnect of a lost switch,
// settings applies and the front-panel buttons test. Every call runs with
// busLock held, except atsButtonsTest, which takes it.
#pragma once

#include "context.h"
#include "pdu/ats.h"
#include "pdu/relays.h"
#include "types.h"

namespace relayd {

constexpr uint8_t kInternalAtsAddress = 15;

// Makes module `m` of `unit` the switch, carrying `settings`.
void internalAtsSetup(BusModule* m, const InternalAtsSettingsRecord& settings);
void internalAtsInit(BusModule* m);
void internalAtsDeinit(BusModule* m);
void internalAtsPoll(CpduRecord* unit, BusModule* m);
// A lost switch probed again (once a reprobe interval): true when it answers.
// Its state still holds what it answered before the loss, so it is online
// again only once a poll answers (internalAtsPoll).
bool internalAtsReconnect(BusModule* m);
int internalAtsProbe(uint8_t address, ProgressFn progress);
// The own unit's switch, when it has one.
BusModule* internalAtsModule();
void internalAtsSettingsApply(const InternalAtsSettingsRecord& settings);
ChannelMeasure internalAtsMeasure(const BusModule* m);
// Request command 11: replies 7 when every step passed, else 8.
void atsButtonsTest(const RelaysRequest& request, ProgressFn progress);

}  // namespace relayd
