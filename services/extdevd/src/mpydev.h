// The script-device driver's request handling, for the fuzz harness.
#pragma once

#include "framework.h"
#include "pyrpc.h"

namespace extdevd {

// Serves one request message on the device: the response message in `response`.
// 1 when its Modbus requests went through (or there were none), 3 when not.
int mpydevServe(DeviceRuntime* device, const ScriptRequestMessage& request, ScriptResponseMessage& response);

}  // namespace extdevd
