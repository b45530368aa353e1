// What the devices behind a door hub take from it: their address base and
// the hub's run-time part.
#pragma once

#include <cstdint>

#include "framework.h"

namespace extdevd {

// 50 + 5 x the hub's position among the door hubs (8-bit arithmetic): the
// value the hub's addrShift register gets.
uint8_t doorhubBaseAddress(uint16_t typeIndex);
// Which of the hub's offset settings a device behind it takes.
enum DoorhubOffset { DOORHUB_OFFSET_LOCK, DOORHUB_OFFSET_DISPLAY };
// The address of a device behind the door hub of `hubUri` in the devices
// settings: base address + the hub's lockAddr or displayAddr setting; false
// when the settings hold no such hub.
bool doorhubAddressFor(SensorUri hubUri, DoorhubOffset offset, uint8_t* address);
// The running hub of that uri (and its record), or nullptr.
const DoorhubRuntime* doorhubRuntimeFor(SensorUri hubUri, const DeviceRuntime** device);

}  // namespace extdevd
