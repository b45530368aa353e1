// The service's side of the device windows: the devices settings image, its
// reload on a change of the file, and the windows over it and the service's
// external-devices report copy.
#pragma once

#include <memory>

#include "pdu/devices.h"
#include "pdu/files.h"
#include "regmap.h"
#include "windows.h"

namespace modbusd {

class ServiceWindows {
public:
    ServiceWindows() : devices_(std::make_unique<DevicesSettings>()) {}

    void attach(PduRegisterMap& map, MapData& data)
    {
        windows_ = std::make_unique<SettingsWindows>(*devices_, data.extdev, [](const DevicesSettings* s) {
            // The service's own save is no change to reload.
            const int rc = devicesConfigSave(s);
            if (rc == 0) settingsDeviceLastChangeUpdate();
            return rc;
        });
        map.setDeviceWindows(windows_.get());
    }

    // Reloads the devices settings when their stamp moved (always when
    // first); true when loaded (or unchanged).
    bool reload(bool first)
    {
        if (!checkDeviceSettingsChanged() && !first) return true;
        return pduFileLoaded(devicesConfigLoad(devices_.get()));
    }

private:
    std::unique_ptr<DevicesSettings> devices_;
    std::unique_ptr<SettingsWindows> windows_;
};

}  // namespace modbusd
