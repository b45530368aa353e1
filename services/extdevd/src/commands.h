// The device command channel, server side: at most one request per pass.
#pragma once

#include "framework.h"

namespace extdevd {

void commandQueueServe(DeviceTable* table, HeartbeatCallback heartbeat);
// One request, as taken from the channel (the answer is sent here).
void commandRequestServe(DeviceTable* table, ExtdevRequest* request, HeartbeatCallback heartbeat);

}  // namespace extdevd
