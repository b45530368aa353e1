// The devices and inputs a door may use, drawn from the external-devices
// and inputs settings: one walk for every front end. Candidates come in this
// order: the external devices in settings order, then the digital inputs,
// then the analog inputs. A device's enabled flag does not matter.
//
//   reader  card locks, keypad panels and script devices
//   lock    card locks
//   sensor  card locks; a door hub's door (with a door-hub block) as
//           "<hub>.<door>" with the door's uri; digital inputs doornc/doorno;
//           analog inputs namur
//   button  digital inputs inputno/inputnc
//   2FA     analog inputs of the lock template (the only ones acsd takes)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdu/acs_settings.h"
#include "pdu/devices.h"
#include "pdu/inputs_settings.h"
#include "pdu/sensors.h"

enum class AcsDeviceRole { Reader, Lock, Sensor, Button, SecondFactor };

enum class AcsCandidateSource { Device, DoorhubDoor, Din, Ain };

struct AcsCandidate {
    int32_t uri;
    AcsCandidateSource source;
    int index;         // position in the devices list or among the inputs of its kind
    uint32_t type;     // DeviceType_t for devices and hub doors, else the input's template
    std::string name;  // the device's or input's name; "<hub>.<door>" for a hub door
};

// Either record may be null (then its part is left out).
std::vector<AcsCandidate> acsCandidateDevices(AcsDeviceRole role, const DevicesSettings* devices,
                                              const InputsSettingsRecord* inputs);

// Second-factor inputs by name (the last of that name) and by uri: -1 / ""
// when there is none.
int32_t acsDevice2FAUriGetByName(const InputsSettingsRecord* inputs, const char* name);
std::string acsDevice2FANameGetByUri(const InputsSettingsRecord* inputs, int32_t uri);

// True when uri names a candidate of the role: the one rule by which acsd
// keeps a door's reference and the fronts accept one.
bool acsDeviceFits(AcsDeviceRole role, int32_t uri, const DevicesSettings* devices, const InputsSettingsRecord* inputs);
// The first of a door's readers, lock and opening sensor, in this order, that
// names no candidate of its role (a uri below 1 names none and is not
// judged): acsd would replace it with -1 at its next check, so a front
// refuses the door rather than report it stored. True, with the role, when
// there is one. The same for the readers of a door group.
bool acsDoorDeviceMissing(const AcsDoorConfig& door, const DevicesSettings* devices, const InputsSettingsRecord* inputs,
                          AcsDeviceRole* role);
bool acsReadersMissing(const int32_t* uris, int count, const DevicesSettings* devices);
