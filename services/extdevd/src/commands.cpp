// The device command channel, server side.
#include "commands.h"

#include <syslog.h>

#include "pdu/extdevcmd.h"

namespace extdevd {

namespace {

// The device at a request's index, when the index is within the table.
DeviceRuntime* deviceAt(DeviceTable* table, uint8_t index)
{
    return index < kDevicesMax ? &table->devices[index] : nullptr;
}

// A command may go to a device that runs and whose type takes commands.
const DeviceTypeOps* commandable(const DeviceRuntime* d)
{
    if (d == nullptr || !deviceEnabled(d) || d->initFailed) return nullptr;
    const DeviceTypeOps* ops = deviceOps(d->type);
    return ops && ops->command ? ops : nullptr;
}

}  // namespace

void commandRequestServe(DeviceTable* table, ExtdevRequest* r, HeartbeatCallback heartbeat)
{
    uint8_t answer = 0;
    const int count = r->count > kExtdevMaxIndexes ? kExtdevMaxIndexes : r->count;
    switch (r->type) {
    case EXTDEV_REQUEST_COMMAND_LIST:
        answer = 1;
        for (int k = 0; k < count; ++k) {
            DeviceRuntime* d = deviceAt(table, r->index[k]);
            // Every device is commanded, whatever an earlier one answered.
            if (const DeviceTypeOps* ops = commandable(d)) answer = (ops->command(d, r->command) != 0) && answer;
        }
        break;
    case EXTDEV_REQUEST_UPDATE: {
        DeviceRuntime* d = deviceAt(table, r->index[0]);
        const DeviceTypeOps* ops = d ? deviceOps(d->type) : nullptr;
        if (ops == nullptr || ops->firmwareUpdate == nullptr) break;
        answer = 1;
        // Accepted: answered before the update, which blocks the service.
        if (r->replyAddress[0]) {
            extdevQueueAnswer(r->replyAddress, answer);
            r->replyAddress[0] = '\0';
        }
        ops->firmwareUpdate(d, heartbeat);
        // A disabled device was never started: nothing to stop, and nothing
        // is left open for it after the update.
        if (deviceEnabled(d)) {
            if (!d->initFailed && ops->deinit) ops->deinit(d);
            d->initFailed = false;
            if (ops->init && ops->init(d) < 0) {
                syslog(LOG_ERR, "Device %.20s can't be started after its update", d->name);
                d->initFailed = true;
                d->status = PDU_STATUS_WARNING;
                d->state = DEVICE_STATE_LOST;
            }
        }
        d->isNew = true;
        break;
    }
    case EXTDEV_REQUEST_COMMAND: {
        DeviceRuntime* d = deviceAt(table, r->index[0]);
        if (const DeviceTypeOps* ops = commandable(d)) answer = ops->command(d, r->command);
        break;
    }
    default: break;
    }
    if (r->replyAddress[0]) extdevQueueAnswer(r->replyAddress, answer);
}

void commandQueueServe(DeviceTable* table, HeartbeatCallback heartbeat)
{
    ExtdevRequest request{};
    if (extdevQueueReceive(&request) != 0) return;
    commandRequestServe(table, &request, heartbeat);
}

}  // namespace extdevd
