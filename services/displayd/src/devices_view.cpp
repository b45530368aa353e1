// The panel's view of the external-devices settings, taken from the
// configuration library's record.
#include "devices_view.h"

#include <algorithm>
#include <cstring>

#include "pdu/devices.h"
#include "pdu/files.h"
#include "pdu/sensors.h"

namespace displayd {

static_assert(kDevicesViewMax == kDevicesMax);

int devicesViewLoad(DevicesView* view)
{
    std::memset(view, 0, sizeof *view);
    // The whole record is about 64 KB and the service has one thread: one
    // copy, reused by every load.
    static DevicesSettings settings;
    const int rc = devicesConfigLoad(&settings);
    if (!pduFileLoaded(rc)) {
        return rc;
    }
    view->count = uint8_t(std::min<int>(settings.number, kDevicesMax));
    for (int i = 0; i < view->count; ++i) {
        view->device[i].type = settings.devices[i].type;
        view->device[i].enabled = (settings.devices[i].common.flags & kCommonEnabled) != 0;
    }
    return 0;
}

int devicesViewChanged() { return checkDeviceSettingsChanged(); }

void devicesViewStampUpdate() { settingsDeviceLastChangeUpdate(); }

const char* devicesViewPath() { return PDU_DEVICES_CONFIG_PATH; }

}  // namespace displayd
