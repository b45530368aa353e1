// Door states of the access-control service: the answer to a door-state
// request (up to 20 doors, in the order of the access-control settings).
// The request channel and its client calls come with the access-control
// service; the record is here for its readers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/status.h"

constexpr int kAcsMaxDoors = 20;

enum AcsDoorSensorState_t : uint32_t {
    ACS_DOOR_SENSOR_UNKNOWN = 0,
    ACS_DOOR_SENSOR_CLOSED = 1,
    ACS_DOOR_SENSOR_OPENED = 2,
    ACS_DOOR_SENSOR_ABSENT = 3,
    ACS_DOOR_SENSOR_BROKEN = 4,
};

enum AcsLockState_t : uint32_t {
    ACS_LOCK_LOCKED = 0,
    ACS_LOCK_UNLOCKED = 1,
    ACS_LOCK_BROKEN = 2,
};

#pragma pack(push, 4)
struct AcsDoorState {
    PduStatus_t status;
    char name[21];
    uint8_t pad0[3];
    uint32_t sensor;  // AcsDoorSensorState_t
    uint32_t lock;    // AcsLockState_t
    bool broken;
    uint8_t pad1[3];
    uint64_t lastSwipedCard;
    uint32_t lastSwipedCardType;  // RfidCardType_t
    int32_t lastSwipedCardTimestamp;
    bool lastSwipedCardSuccess;
    uint8_t pad2[3];
    int32_t lastUnlockTimestamp;
    int32_t dataTimestamp;
    uint8_t pad3[4];
};
#pragma pack(pop)
static_assert(sizeof(AcsDoorState) == 72);
static_assert(offsetof(AcsDoorState, name) == 4);
static_assert(offsetof(AcsDoorState, sensor) == 28);
static_assert(offsetof(AcsDoorState, lock) == 32);
static_assert(offsetof(AcsDoorState, broken) == 36);
static_assert(offsetof(AcsDoorState, lastSwipedCard) == 40);
static_assert(offsetof(AcsDoorState, lastSwipedCardType) == 48);
static_assert(offsetof(AcsDoorState, lastSwipedCardTimestamp) == 52);
static_assert(offsetof(AcsDoorState, lastSwipedCardSuccess) == 56);
static_assert(offsetof(AcsDoorState, lastUnlockTimestamp) == 60);
static_assert(offsetof(AcsDoorState, dataTimestamp) == 64);

struct AcsDoorStates {
    uint8_t doorNum;
    uint8_t pad0[7];
    AcsDoorState doors[kAcsMaxDoors];
};
static_assert(sizeof(AcsDoorStates) == 1448);
static_assert(offsetof(AcsDoorStates, doors) == 8);
