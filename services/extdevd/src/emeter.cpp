// The energy meter (type 1) keeps its place in the settings and the report's
// common head and is never addressed on a bus: its row does nothing.
#include "drivers.h"

namespace extdevd {

namespace {

int init(DeviceRuntime*) { return 0; }
void deinit(DeviceRuntime*) {}
void firmwareUpdate(DeviceRuntime*, HeartbeatCallback heartbeat)
{
    if (heartbeat) heartbeat();
}
int poll(DeviceRuntime*) { return 0; }
void settingsApply(DeviceRuntime*, const uDevicesConfig_t*) {}

}  // namespace

DeviceTypeOps emeterOps()
{
    DeviceTypeOps ops{};
    ops.init = init;
    ops.deinit = deinit;
    ops.firmwareUpdate = firmwareUpdate;
    ops.poll = poll;
    ops.settingsApply = settingsApply;
    return ops;
}

}  // namespace extdevd
