// A device's queued messages (trap and mail flags, 100-character text), kept
// by the driver in its own run-time record.
#pragma once

#include <cstdint>

struct DeviceLogMessage {
    uint8_t trap;
    uint8_t mail;
    char text[100];
};
static_assert(sizeof(DeviceLogMessage) == 102);

constexpr int kDeviceLogQueueLength = 16;

// FIFO: two index bytes then 16 entries. Full: the oldest entry is dropped.
struct DeviceLogQueue {
    uint8_t head;
    uint8_t count;
    DeviceLogMessage entries[kDeviceLogQueueLength];
};
static_assert(sizeof(DeviceLogQueue) == 2 + 16 * 102);

void logMessagePush(DeviceLogQueue* queue, const DeviceLogMessage* message);
// Non-zero while a message was taken.
int logMessagePop(DeviceLogQueue* queue, DeviceLogMessage* message);
