// Access to the internal bus (serial line 1), the board's energy meter and
// its bank breaker detectors.
//
// Everything relayd does on the bus goes through this interface: raw frames
// that relayd builds itself, and devices of the Modbus master with their read
// tasks. The service installs the board implementation (bus_board.cpp);
// unit tests install a model of the modules. Every implementation calls
// busExchangeGap (context.h) before each exchange, also between the tasks of
// a device run (the board's through the master's exchange hook).
#pragma once

#include <cstdint>

#include "rawframe.h"

namespace relayd {

// Read-task callback: the device, the response data (byte count, then the
// registers high byte first) and its length. Returns 1 when it stored the values.
using ReadCallback = int (*)(void* device, const uint8_t* data, int length);
// Called by the master on an exchange error of the device, with its kind.
using ErrorHook = void (*)(void* device, int kind);

enum EmeterQuantity : int {
    EMETER_VOLTAGE,
    EMETER_CURRENT,
    EMETER_POWER,
    EMETER_REACTIVE_POWER,
    EMETER_APPARENT_POWER,
    EMETER_ACTIVE_ENERGY,
    EMETER_REACTIVE_ENERGY,
    EMETER_APPARENT_ENERGY,
};

// One channel's instantaneous quantities and its energies, raw as emeterRead.
struct EmeterSample {
    int32_t voltage = 0;        // 0.01 V
    int32_t current = 0;        // mA
    int32_t power = 0;          // W
    int32_t reactivePower = 0;  // var
    int32_t apparentPower = 0;  // VA
};
struct EmeterEnergies {
    uint32_t active = 0;    // Wh
    uint32_t reactive = 0;  // varh
    uint32_t apparent = 0;  // VAh
};

// Raw frames (rawframe.h) go to line 1 through the bus as their link.
class BusIo : public rawframe::Link {
public:
    virtual bool open() = 0;
    virtual void close() = 0;

    // Modbus master devices on line 1. user is handed back by deviceUser().
    virtual void* deviceAdd(uint8_t address, void* user) = 0;
    virtual void* deviceUser(void* device) = 0;
    virtual void deviceSetErrorHook(void* device, ErrorHook hook) = 0;
    virtual bool deviceAddReadTask(void* device, uint8_t function, uint16_t reg, uint16_t count, ReadCallback cb) = 0;
    virtual bool deviceAddWriteTask(void* device, uint16_t reg, uint16_t value) = 0;  // function 6
    // Function 16: `count` registers from `reg`.
    virtual bool deviceAddWriteRegisters(void* device, uint16_t reg, const uint16_t* values, int count) = 0;
    // Runs each task once, in order: 1 when all were answered.
    virtual int deviceRun(void* device) = 0;
    virtual void deviceRemove(void* device) = 0;

    // On-board energy meter (raw units of the chip: 0.01 V, mA, W, Wh).
    virtual int32_t emeterRead(EmeterQuantity quantity, int channel) = 0;
    // A channel's five quantities, or its three energies, at once: one request
    // to the board instead of one per quantity on every pass.
    virtual EmeterSample emeterReadSample(int channel)
    {
        return {emeterRead(EMETER_VOLTAGE, channel), emeterRead(EMETER_CURRENT, channel),
                emeterRead(EMETER_POWER, channel), emeterRead(EMETER_REACTIVE_POWER, channel),
                emeterRead(EMETER_APPARENT_POWER, channel)};
    }
    virtual EmeterEnergies emeterReadEnergies(int channel)
    {
        return {(uint32_t)emeterRead(EMETER_ACTIVE_ENERGY, channel),
                (uint32_t)emeterRead(EMETER_REACTIVE_ENERGY, channel),
                (uint32_t)emeterRead(EMETER_APPARENT_ENERGY, channel)};
    }
    // Writes an accumulated energy of the chip: true when written.
    virtual bool emeterWrite(EmeterQuantity quantity, int channel, int32_t value) = 0;
    virtual void emeterCalibrationLoadApply() = 0;
    // The board's breaker detector of a bank: 1 voltage present, 0 not, -1 failure.
    virtual int bankActive(int bank) = 0;
};

BusIo& bus();
void busInstall(BusIo* io);  // tests; the service installs the board one

}  // namespace relayd
