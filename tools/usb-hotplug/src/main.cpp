// usb-hotplug: run by the device manager with ACTION and MDEV set; tells the
// USB camera service that the device was bound ("add") or unbound (any other
// action).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pdu/usbcams.h"

int main()
{
    const char* action = std::getenv("ACTION");
    const char* mdev = std::getenv("MDEV");
    if (!action || !mdev) {
        std::puts("Didn't found ACTION and MDEV variables in ENV");
        return 1;
    }
    if (usbApiBegin() != 0) {
        std::puts("Failed to initialize USB camera events API");
        return 1;
    }
    usbServiceDeviceNotify(mdev, std::strcmp(action, "add") == 0);
    usbApiEnd();
    return 0;
}
