// The service's side of the device windows: the devices settings image, its
// reload on a change of the file, and the windows over it and the service's
// external-devices report copy.
#pragma once

#include <cstring>
#include <memory>

#include "pdu/devices.h"
#include "pdu/files.h"
#include "regmap.h"
#include "windows.h"

namespace modbusd {

class ServiceWindows {
public:
    ServiceWindows()
        : devices_(std::make_unique<DevicesSettings>()), loaded_(std::make_unique<DevicesSettings>()),
          fresh_(std::make_unique<DevicesSettings>())
    {
    }

    void attach(PduRegisterMap& map, MapData& data)
    {
        windows_ = std::make_unique<SettingsWindows>(*devices_, data.extdev,
                                                     [this](const DevicesSettings* s) { return save(*s); });
        map.setDeviceWindows(windows_.get());
    }

    // Reloads the devices settings when their stamp moved (always when
    // first); true when loaded (or unchanged).
    bool reload(bool first)
    {
        if (!checkDeviceSettingsChanged() && !first) return true;
        const bool ok = pduFileLoaded(devicesConfigLoad(devices_.get()));
        *loaded_ = *devices_;
        return ok;
    }

private:
    // A register's change goes onto the file as it is now, read under the
    // devices' change lock: the devices the write changed (against the copy
    // last loaded), field by field, so another writer's change made since
    // stays. The service's own save is no change to reload, unless another
    // writer's change came with it.
    int save(const DevicesSettings& changed)
    {
        SettingsChangeLock lock(PDU_DEVICES_CONFIG_PATH);
        if (!lock.held()) return PDU_FILE_FAILURE;
        if (const int rc = devicesConfigLoad(fresh_.get())) return rc;
        // Under the lock nobody saves between this look and our save.
        const bool others = checkDeviceSettingsChanged() != 0;
        for (int i = 0; i < changed.number && i < kDevicesMax; ++i) {
            const DeviceSettingsRecord& was = loaded_->devices[i];
            if (std::memcmp(&changed.devices[i], &was, sizeof was) == 0) continue;
            DeviceSettingsRecord* now = deviceFindByUri(fresh_.get(), was.uri);
            if (now && now->type == was.type && changed.devices[i].type == was.type)
                deviceRecordMergeChanges(now, &was, &changed.devices[i]);
        }
        const int rc = devicesConfigSave(fresh_.get());
        if (rc == 0) {
            if (!others) settingsDeviceLastChangeUpdate();
            *devices_ = *fresh_;
            *loaded_ = *fresh_;
        } else if (others) {
            // The look above took the other writer's change as seen, and the
            // file stays as that writer left it: the next reload must take it.
            settingsDeviceLastChangeReset();
        }
        return rc;
    }

    std::unique_ptr<DevicesSettings> devices_;
    std::unique_ptr<DevicesSettings> loaded_;  // as last read from or written to the file
    std::unique_ptr<DevicesSettings> fresh_;
    std::unique_ptr<SettingsWindows> windows_;
};

}  // namespace modbusd
