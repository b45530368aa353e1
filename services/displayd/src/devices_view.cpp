// Interim: the devices settings' loader is not in libcommon yet. Until it is,
// the view stays empty and the loading screen does not wait for devices.
#include "devices_view.h"

#include <cstring>

namespace displayd {

int devicesViewLoad(DevicesView* view)
{
    std::memset(view, 0, sizeof *view);
    return 0;
}

int devicesViewChanged()
{
    return 0;
}

void devicesViewStampUpdate() {}

const char* devicesViewPath()
{
    return "/home/system/settings/pdu/devices.json";
}

}  // namespace displayd
