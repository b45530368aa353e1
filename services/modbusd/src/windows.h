// The external-device windows of the register map (conditioners,
// thermometers, flood sensors, card locks, thermostats): register 0 selects a
// device among those of the window's type in the devices settings, the
// others read its report entry and read and write its settings.
#pragma once

#include <cstdint>
#include <functional>

#include "pdu/devices.h"
#include "pdu/extdev.h"

namespace modbusd {

class DeviceWindows {
public:
    virtual ~DeviceWindows() = default;
    // offset >= 1; 0 done, or the exception code (3 for a selection that
    // names no device of the window's type or one absent from the report,
    // and for a reading of a device that has none: lost or not answered yet).
    virtual int read(int window, int selection, uint16_t offset, uint16_t* value) = 0;
    virtual int write(int window, int selection, uint16_t offset, uint16_t value) = 0;
};

// The windows over a devices settings image and an external-devices report
// copy (both the service's, read and changed under its lock). A write
// changes the image and saves it; a failed save leaves the image as it was.
class SettingsWindows : public DeviceWindows {
public:
    using Save = std::function<int(const DevicesSettings*)>;
    SettingsWindows(DevicesSettings& devices, const ExtdevReport& report, Save save)
        : devices_(devices), report_(report), save_(std::move(save))
    {
    }

    int read(int window, int selection, uint16_t offset, uint16_t* value) override;
    int write(int window, int selection, uint16_t offset, uint16_t value) override;

private:
    DeviceSettingsRecord* selected(int window, int selection);
    const ExtdevReportEntry* entry(const DeviceSettingsRecord& device) const;

    DevicesSettings& devices_;
    const ExtdevReport& report_;
    Save save_;
};

}  // namespace modbusd
