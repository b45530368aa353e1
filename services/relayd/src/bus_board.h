// The board's internal bus (serial line 1, "/dev/ttyS1", 115200 8N1, through
// libboard and libmbmaster), energy meter and breaker detectors behind
// relayd's bus interface.
#pragma once

#include "bus.h"

namespace relayd {

class BoardBus : public BusIo {
public:
    bool open() override;
    void close() override;
    int rawExchange(const uint8_t* frame, int length, uint8_t* answer, int capacity) override;
    void* deviceAdd(uint8_t address, void* user) override;
    void* deviceUser(void* device) override;
    void deviceSetErrorHook(void* device, ErrorHook hook) override;
    bool deviceAddReadTask(void* device, uint8_t function, uint16_t reg, uint16_t count, ReadCallback cb) override;
    bool deviceAddWriteTask(void* device, uint16_t reg, uint16_t value) override;
    bool deviceAddWriteRegisters(void* device, uint16_t reg, const uint16_t* values, int count) override;
    int deviceRun(void* device) override;
    void deviceRemove(void* device) override;
    int32_t emeterRead(EmeterQuantity quantity, int channel) override;
    EmeterSample emeterReadSample(int channel) override;
    EmeterEnergies emeterReadEnergies(int channel) override;
    bool emeterWrite(EmeterQuantity quantity, int channel, int32_t value) override;
    void emeterCalibrationLoadApply() override;
    int bankActive(int bank) override;
};

}  // namespace relayd
