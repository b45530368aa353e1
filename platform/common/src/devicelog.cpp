/*
 * Keeps device log messages in a fixed ring inside a DeviceLogQueue the caller owns: head indexes
 * the oldest entry, and count says how many follow it. Pushing onto a full queue drops the oldest.
 */
#include "pdu/devicelog.h"

namespace {

// A record that was never cleared must not send us out of the array.
void sanitize(DeviceLogQueue* queue)
{
    if (queue->head >= kDeviceLogQueueLength || queue->count > kDeviceLogQueueLength) {
        queue->head = 0;
        queue->count = 0;
    }
}

}  // namespace

void logMessagePush(DeviceLogQueue* queue, const DeviceLogMessage* message)
{
    if (!queue || !message) {
        return;
    }
    sanitize(queue);
    if (queue->count == kDeviceLogQueueLength) {
        // When the queue is full, head moves past the oldest entry, so its slot becomes the one
        // written.
        queue->head = static_cast<uint8_t>((queue->head + 1) % kDeviceLogQueueLength);
        --queue->count;
    }
    DeviceLogMessage& slot = queue->entries[(queue->head + queue->count) % kDeviceLogQueueLength];
    slot = *message;
    // The text is terminated even when the caller's message filled the array.
    slot.text[sizeof slot.text - 1] = '\0';
    ++queue->count;
}

int logMessagePop(DeviceLogQueue* queue, DeviceLogMessage* message)
{
    if (!queue) {
        return 0;
    }
    sanitize(queue);
    if (queue->count == 0) {
        return 0;
    }
    if (message) {
        *message = queue->entries[queue->head];
    }
    queue->head = static_cast<uint8_t>((queue->head + 1) % kDeviceLogQueueLength);
    --queue->count;
    return 1;
}
