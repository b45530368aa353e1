// The drivers' run-time parts of a device record (DeviceRuntime::typeData).
// Process-local: never shared or stored.
#pragma once

#include <cstdint>

#include "driver_parts.h"
#include "pdu/devices.h"
#include "transfer.h"

namespace extdevd {

// Thermometer (type 0): its settings, then the last reading.
struct ThermometerRuntime {
    ThermometerConfig config;
    float temperature;   // last temperature taken from the 1-Wire registry
    uint32_t tempEvent;  // TempEvent of the last poll
    // The last threshold event (2-6), kept apart from "no fresh reading" so
    // that a reading inside a hysteresis band stays in its band.
    uint32_t thresholdEvent;
};

enum TempEvent : uint32_t {
    TEMP_EVENT_NONE = 0,
    TEMP_EVENT_NOT_FRESH = 1,
    TEMP_EVENT_LOW_ALARM = 2,
    TEMP_EVENT_HIGH_ALARM = 3,
    TEMP_EVENT_LOW_WARNING = 4,
    TEMP_EVENT_HIGH_WARNING = 5,
    TEMP_EVENT_NORMAL = 6,
};

// Flood sensor (type 6).
struct FloodRuntime {
    uint8_t address;  // applied
    bool floodDetected;
    bool alarmDetected;
    uint32_t alarmDelayRead;  // read back from the sensor
    uint32_t baudRead;        // bit/s
    bool baudReadDone;
    FloodConfig config;
    // What this run read (write tasks compare only what they read), and the
    // baud register as read, so a rate without a code (19200 is sent as
    // 9600's) is compared code to code.
    bool delayReadValid;
    bool codeReadValid;
    uint16_t baudCodeRead;
};

// Transfer switch (type 7): its address, then the protocol library's context.
struct AtsDeviceRuntime {
    uint8_t address;  // applied
    TransferSwitchContext context;
};

constexpr size_t kTypeDataSize = 2048;
static_assert(sizeof(AtsDeviceRuntime) <= kTypeDataSize);
static_assert(sizeof(ConditionerRuntime) <= kTypeDataSize && sizeof(ThermostatRuntime) <= kTypeDataSize &&
              sizeof(ExpanderRuntime) <= kTypeDataSize && sizeof(DoorhubRuntime) <= kTypeDataSize &&
              sizeof(HmiRuntime) <= kTypeDataSize && sizeof(CardLockRuntime) <= kTypeDataSize &&
              sizeof(ScriptDeviceRuntime) <= kTypeDataSize);

union TypeData {
    uint8_t address;  // first byte of every Modbus driver's part
    ThermometerRuntime thermometer;
    FloodRuntime flood;
    AtsDeviceRuntime ats;
    ConditionerRuntime conditioner;
    ThermostatRuntime thermostat;
    ExpanderRuntime expander;
    DoorhubRuntime doorhub;
    HmiRuntime hmi;
    CardLockRuntime lock;
    ScriptDeviceRuntime mpydev;
    uint8_t raw[kTypeDataSize];
};

}  // namespace extdevd
