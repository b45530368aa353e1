// Bus driver of one metering and switching module (MDU) on line 1.
// Every call runs with busLock held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "context.h"
#include "types.h"

namespace relayd {

// Register map.
constexpr uint16_t kRegPowerLow = 0x0000;   // input: channels 1-3, 5 groups of 3
constexpr uint16_t kRegPowerHigh = 0x0024;  // input: channels 4-6
constexpr uint16_t kRegEnergy = 0x0100;     // input: active, reactive, apparent x 6
constexpr uint16_t kRegRelayStateF11 = 0x0015;
constexpr uint16_t kRegRelayState = 0x0500;
constexpr uint16_t kRegSwVersion = 0x001E;
constexpr uint16_t kRegFamily = 0x0001;         // holding: family, variant
constexpr uint16_t kRegRelayCtlSmall = 0x0005;  // fewer than 4 relays
constexpr uint16_t kRegRelayCtl = 0x0500;
constexpr uint16_t kRegBaseAddress = 0x0040;
constexpr uint16_t kRegEnergyReset = 0x0130;
constexpr uint16_t kRegIndication = 0x2500;
constexpr uint16_t kRegCpduId = 0x281C;

// Big-endian word at *pos of buf, advancing pos by 2; 0 without buffer or position.
uint16_t regU16Get(const uint8_t* buf, int* pos);
uint16_t fixed88Encode(float value);
void fixed88Put(uint8_t* frame, float value);

bool mduEnergySupported(const BusModule* module);
uint16_t mduRelayControlBase(const BusModule* module);

void mduModbusCreate(BusModule* module);
void mduModbusRemove(BusModule* module);
int mduRun(BusModule* module);  // one mbProtocolHandler on the module's device

void mduRelaysWrite(BusModule* module);
int mduRelayWrite(BusModule* module, int index);
int mduOutletIndicationWrite(BusModule* module, int index);
void mduIndicationWrite(BusModule* module);
void mduIndicationModeWrite(BusModule* module);
int mduProbe(BusModule* module, uint8_t address, ProgressFn progress);
int mduCpduIdSet(uint8_t address, uint8_t id);
int mduInitialAddressSet(uint8_t address, uint8_t base);
int mduEnergyReset(BusModule* module);  // 1 when the module took it

// Decoders of the read tasks (also used by tests on recorded answers).
int mduDecodePowerLow(void* device, const uint8_t* data, int length);
int mduDecodePowerHigh(void* device, const uint8_t* data, int length);
int mduDecodePowerHighShort(void* device, const uint8_t* data, int length);
int mduDecodeEnergyActive(void* device, const uint8_t* data, int length);
int mduDecodeEnergyAll(void* device, const uint8_t* data, int length);
int mduDecodeRelayStates(void* device, const uint8_t* data, int length);
int mduDecodeIndication(void* device, const uint8_t* data, int length);

}  // namespace relayd
