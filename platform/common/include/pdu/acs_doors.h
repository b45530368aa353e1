// The state of each door of the access-control settings, from the inputs
// and external-devices reports (acsd computes it; the door hubs, webd and
// the SNMP module read it through pduAcsGetDoorStates).
//
// How each field follows:
//   lock    no lock_uri: 3 (absent). The card lock entry of the report with
//           that uri: 0 locked, 1 unlocked (its lockOpen); 2 (broken) when
//           the lock is not in the report, is no card lock, or is lost or
//           still starting (entry state 1 or 2).
//   sensor  no sensor_uri: 3 (absent). The first source with that uri, in
//           this order: a card lock (its door contact: lockStatus 3 opened,
//           1 or 2 closed, 0 unknown), a door hub's door (open / closed, lost
//           4), a digital input (state 8 open 2, 7 closed 1, 0 lost 4, else
//           0), an analog input (NAMUR open 2, closed 1; open circuit, over
//           range, no power 4; else 0). A sensor that is in no report, or a
//           lock or hub that is lost: 4 (broken).
//   broken  latched when the door is seen to go from closed to opened while
//           its lock is locked (forced open); cleared when an access
//           decision grants the door (acsd clears its byte of the block) and
//           by an alarm quit (acsResetBrokenDoorsState).
//   status  2 (alarm) when broken, the lock broken or the sensor broken; else 0.
//   card fields and lastUnlockTimestamp: the lock's (0 without a lock).
//   dataTimestamp: the time of the computation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/acs.h"
#include "pdu/acs_settings.h"
#include "pdu/extdev.h"
#include "pdu/inputs.h"

enum : uint32_t {
    ACS_LOCK_ABSENT = 3,
};

// What the computation remembers between two calls (360 bytes): per door
// the broken latch (byte d, which acsd clears on a grant), and the sensor
// and lock states of the last computation with whether there was one.
struct AcsBrokenDoorsState {
    uint8_t broken[kAcsMaxDoors];
    uint8_t lastSensor[kAcsMaxDoors];
    uint8_t lastLock[kAcsMaxDoors];
    uint8_t seen[kAcsMaxDoors];
    uint8_t reserved[280];
};
static_assert(sizeof(AcsBrokenDoorsState) == 360);
static_assert(offsetof(AcsBrokenDoorsState, broken) == 0);

// Fills out (doorNum and the first doorNum doors, in the settings' order).
void acsGetDoorStates(AcsDoorStates* out, AcsBrokenDoorsState* block, const AcsConfig* config,
                      const InputsReport* inputs, const ExtdevReport* extdev);
// Clears every door's broken state, in the block and in states.
void acsResetBrokenDoorsState(AcsBrokenDoorsState* block, AcsDoorStates* states);
