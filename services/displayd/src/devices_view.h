// What the panel takes from the external-devices settings: how many devices
// the list holds, and each one's type and enabled flag (the loading screen
// waits until the report holds every enabled device that reports).
#pragma once

#include <cstdint>

namespace displayd {

constexpr int kDevicesViewMax = 50;

struct DevicesView {
    uint8_t count;
    struct {
        uint32_t type;  // DeviceType_t
        bool enabled;
    } device[kDevicesViewMax];
};

// 0 loaded; the loader's code otherwise (the view is then empty).
int devicesViewLoad(DevicesView* view);
// The devices settings' change stamp: check and refresh.
int devicesViewChanged();
void devicesViewStampUpdate();
const char* devicesViewPath();

}  // namespace displayd
