// The external-device windows of the register map (conditioners,
// thermometers, flood sensors, card locks, thermostats): register 0 selects a
// device among those of the window's type in the devices settings, the
// others read its report entry and read and write its settings.
#pragma once

#include <cstdint>

namespace modbusd {

class DeviceWindows {
public:
    virtual ~DeviceWindows() = default;
    // offset >= 1; 0 done, or the exception code (3 for a selection that
    // names no device of the window's type or one absent from the report).
    virtual int read(int window, int selection, uint16_t offset, uint16_t* value) = 0;
    virtual int write(int window, int selection, uint16_t offset, uint16_t value) = 0;
};

}  // namespace modbusd
