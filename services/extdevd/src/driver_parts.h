// Run-time parts of the conditioner, thermostat, expander, door hub, keypad
// panel, card lock and script-device drivers (members of TypeData).
// Process-local: never shared or stored.
#pragma once

#include <cstdint>

#include "mbmaster.h"
#include "pdu/devicelog.h"
#include "pdu/devices.h"
#include "pyrpc.h"

namespace extdevd {

// ---- conditioner (type 2) ----

struct ConditionerModel0Config {
    uint8_t onOff;
    int8_t coolingStopPoint;
    uint8_t coolingHyst;
    int8_t heatingStopPoint;
    uint8_t heatingHyst;
    int8_t intFanStopPoint;
};

struct ConditionerModel0 {
    ConditionerModel0Config config;
    uint8_t statusFlags;  // bits 0-3
    int16_t onOffRead;
    int16_t temp0500;
    int16_t temp0502;
    int16_t temp0503;
    uint16_t value0504;
    uint16_t alarms;
    int16_t coolingStopPointRead;
    uint16_t coolingHystRead;
    int16_t heatingStopPointRead;
    uint16_t heatingHystRead;
    int16_t intFanStopPointRead;
    uint8_t stateLogged;
    uint8_t stateChanged;
};

struct ConditionerModel1Config {
    uint8_t turn_on;
    uint16_t temp_set;
    uint8_t temp_sens_set;
    uint16_t hum_set;
    uint8_t hum_sens_set;
    uint16_t temp_high;
    int16_t temp_low;
    uint16_t hum_high;
    uint16_t hum_low;
};

struct ConditionerModel1 {
    ConditionerModel1Config config;
    uint8_t statusFlags;  // bits 0-4
    int16_t returnAirTemp;
    int16_t supplyAirTemp;
    int16_t returnAirHum;
    uint32_t alarms;
    uint8_t onOffRead;             // 1 on, 0 off, 255 another code
    ConditionerModel1Config read;  // turn_on unused
    // The word last announced: events are raised against it, so a pass cut
    // short between the alarm tasks loses no raise or clear.
    uint32_t alarmsAnnounced;
};

struct ConditionerRuntime {
    uint8_t address;
    uint32_t model;
    union {
        ConditionerModel0 m0;
        ConditionerModel1 m1;
    };
    DeviceLogQueue messages;
};

// ---- thermostat (type 3) ----

struct ThermostatRuntime {
    uint8_t address;  // in use by the Modbus device
    ThermostatConfig_t config;
    int16_t t1;
    uint8_t t1State;
    int16_t t2;
    uint8_t t2State;
    int16_t intTemp;
    int16_t extTemp;
    uint8_t extState;
    int16_t thHumid;
    int16_t thTemp;
    uint8_t thState;
    uint8_t relay1, relay2, relay3;
    uint16_t alarmsHigh;
    uint16_t alarmsLow;
    uint16_t swVersion;  // high byte major, low byte minor
    uint16_t swVersion2;
    ThermostatConfig_t read;  // settings as read (otpHyst: the low byte)
    uint8_t configRead;       // the settings block was read in this pass
    uint8_t readBackDone;
    uint8_t stateLogged;
    DeviceLogQueue messages;
};

// ---- expander (type 8) ----

struct ExpanderChannel {
    uint32_t state;   // DinState_t, AinState_t or the output's state
    uint32_t status;  // PduStatus_t
    uint32_t previousStatus;
    uint8_t level;  // digital inputs; outputs: the mask bit last acknowledged
    float value;    // analog inputs, mA
};

struct ExpanderRuntime {
    uint8_t id;      // address in use
    uint32_t model;  // in use
    ExpanderChannel channels[16];
    ExpanderConfig_t config;  // the model's entries
    uint16_t outputsSent;     // the mask of the output write in flight
    bool outputsKnown;        // the expander acknowledged a mask in this run
};

// ---- door hub (type 10) ----

struct DoorhubSettingsImage {
    uint16_t powerControl;
    uint16_t acpIndication;
    uint16_t lnsIndication;
    uint16_t indicationMode;
    uint32_t sensTemplate[3];  // DoorhubSensorTemplate_t
    uint8_t addrShift;
    uint8_t lockAddr;
    uint8_t displayAddr;
    uint16_t devicesBaud;  // baud code
};

struct DoorhubRegisterImage {
    uint16_t swVersionWord;
    uint16_t hwVersionWord;
    uint32_t counter;
    bool doorContact;
    bool sensorLost[3];
    DoorhubSettingsImage current;
    int16_t ntcTemp;
    int16_t sensorTemp[3];
    uint16_t sensorHumid[3];
};

struct DoorhubLink {
    DoorhubRegisterImage image;
    DoorhubSettingsImage wanted;
    DeviceLogQueue log;
    MbDevice* readHandle;
    MbDevice* writeHandle;
};

struct DoorhubRuntime {
    uint8_t address;  // applied
    uint32_t baud;    // applied
    DoorhubConfig config;
    uint32_t ntcStatus, ntcState;
    uint32_t sensorStatus[3], sensorThState[3], sensorTempState[3];
    uint32_t doorStatus;
    bool doorOpen;
    uint32_t doorIndication, sensorsStatus, powerStatus;
    int32_t lastAnswer;  // wall-clock seconds
    DoorhubLink link;
};

// ---- keypad panel (type 5) ----

struct HmiRuntime {
    uint8_t address;  // applied
    uint32_t uri;
    HmiConfig config;
    float temperature, humidity, voltage, power;
    uint8_t door, lock, hit, smoke, motion, doorHandle, leak;
    uint16_t lastPin;  // a code passed on and not yet seen cleared
};

// ---- card lock (type 4) ----

struct CardLockRuntime {
    uint8_t address;
    CardLockConfig config;
    uint16_t firmware;
    uint32_t modelCode;
    uint16_t doorContact;
    bool unsupportedWarned;
    uint64_t lastSwipedCard;
    uint32_t lastSwipedCardType;
    int32_t lastSwipedTime;
    bool lastSwipedSuccess;
    int32_t lastUnlockTime, lastOpenTime, dataTime;
    uint64_t lastFailedCard;
    uint32_t lastFailedCardType;
    bool stampSeen;
    uint16_t stamp[6];
    bool countMismatch;
    bool unblocked;
    uint32_t unblockStart;  // monotonic seconds
    uint32_t mode;          // CardLockMode
    bool openTimeWritten, firmwareRead, modelRead;
    uint32_t lastEvent;  // CardLockEvent
    DeviceLogQueue messages;
    bool settingsChanged;
    uint16_t waitOpeningApplied;
};

// ---- script device (type 9) ----

struct ScriptDeviceRuntime {
    uint8_t address;
    MpydevConfig settings;
    char text1[128];
    char text2[128];
    uint32_t values[100];
    uint32_t lastRequestTime;  // monotonic seconds
    bool requestSeen;
    bool socketOpen;
};

}  // namespace extdevd
