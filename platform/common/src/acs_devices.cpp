// Candidate devices of a door (pdu/acs_devices.h).

#include "pdu/acs_devices.h"

#include <cstring>

namespace {

// Copies a fixed-size text field up to its first NUL, or all N bytes when the field holds no
// terminator, so a name that fills its field is never read past its array.
template <size_t N>
std::string fieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// A reader may be a card lock, a keypad or a script device, while a lock or a sensor must be a
// card lock; every other role takes no configured device.
bool deviceFits(AcsDeviceRole role, uint32_t type)
{
    switch (role) {
    case AcsDeviceRole::Reader:
        return type == DEVICE_TYPE_CARD_LOCK || type == DEVICE_TYPE_KEYPAD || type == DEVICE_TYPE_SCRIPT;
    case AcsDeviceRole::Lock:
    case AcsDeviceRole::Sensor: return type == DEVICE_TYPE_CARD_LOCK;
    default: return false;
    }
}

// Digital inputs serve only two roles: door contacts of either polarity as sensors, plain inputs
// of either polarity as buttons.
bool dinFits(AcsDeviceRole role, uint32_t type)
{
    if (role == AcsDeviceRole::Sensor) {
        return type == INPUT_DIN_TYPE_DOOR_NC || type == INPUT_DIN_TYPE_DOOR_NO;
    }
    if (role == AcsDeviceRole::Button) {
        return type == INPUT_DIN_TYPE_INPUT_NO || type == INPUT_DIN_TYPE_INPUT_NC;
    }
    return false;
}

// An analog input is a candidate only when it is a NAMUR input asked for as a sensor, or a
// lock-type input asked for as a second factor.
bool ainFits(AcsDeviceRole role, uint32_t type)
{
    return (role == AcsDeviceRole::Sensor && type == INPUT_AIN_TYPE_NAMUR) ||
        (role == AcsDeviceRole::SecondFactor && type == INPUT_AIN_TYPE_LOCK);
}

}  // namespace

// Candidates come out in a fixed order: configured devices, then digital inputs, then analog
// inputs. A null settings pointer just skips that source, and each loop stops at the smaller of
// the stored count and the array size.
std::vector<AcsCandidate> acsCandidateDevices(AcsDeviceRole role, const DevicesSettings* devices,
                                              const InputsSettingsRecord* inputs)
{
    std::vector<AcsCandidate> out;
    if (devices) {
        for (int i = 0; i < devices->number && i < kDevicesMax; ++i) {
            // The accessors take a record they may hand back for changing.
            DeviceSettingsRecord* d = const_cast<DeviceSettingsRecord*>(&devices->devices[i]);
            const uint32_t type = deviceDeviceTypeGetFromConfig(d);
            if (deviceFits(role, type)) {
                out.push_back({d->uri, AcsCandidateSource::Device, i, type, fieldText(d->name)});
            } else if (role == AcsDeviceRole::Sensor && type == DEVICE_TYPE_DOORHUB) {
                if (const DoorhubConfig* hub = deviceDoorhubConfigGet(d)) {
                    out.push_back({doorhubDoorUriGet(d->uri), AcsCandidateSource::DoorhubDoor, i, type,
                                   fieldText(d->name) + "." + fieldText(hub->door.name)});
                }
            }
        }
    }
    if (inputs) {
        for (int i = 0; i < inputs->dinNumber && i < kInputsSettingsMaxDin; ++i) {
            const uint32_t type = inputDinTypeGet(&inputs->dins[i]);
            if (dinFits(role, type)) {
                out.push_back({inputsDinUriGet(i), AcsCandidateSource::Din, i, type, fieldText(inputs->dins[i].name)});
            }
        }
        for (int i = 0; i < inputs->ainNumber && i < kInputsSettingsMaxAin; ++i) {
            const uint32_t type = inputAinTypeGet(&inputs->ains[i]);
            if (ainFits(role, type)) {
                out.push_back({inputsAinUriGet(i), AcsCandidateSource::Ain, i, type, fieldText(inputs->ains[i].name)});
            }
        }
    }
    return out;
}

// Only analog inputs are searched, since devices is null. The loop does not stop at a match, so
// with two inputs of the same name the later one's uri is returned.
int32_t acsDevice2FAUriGetByName(const InputsSettingsRecord* inputs, const char* name)
{
    int32_t uri = -1;
    if (!name || !*name) {
        return uri;
    }
    for (const AcsCandidate& c : acsCandidateDevices(AcsDeviceRole::SecondFactor, nullptr, inputs)) {
        if (c.name == name) {
            uri = c.uri;
        }
    }
    return uri;
}

// The first second-factor candidate with this uri gives the name, and an empty string means none
// matched.
std::string acsDevice2FANameGetByUri(const InputsSettingsRecord* inputs, int32_t uri)
{
    for (const AcsCandidate& c : acsCandidateDevices(AcsDeviceRole::SecondFactor, nullptr, inputs)) {
        if (c.uri == uri) {
            return c.name;
        }
    }
    return "";
}

// Each call rebuilds the whole candidate list, so a check of several uris scans the settings once
// per uri.
bool acsDeviceFits(AcsDeviceRole role, int32_t uri, const DevicesSettings* devices, const InputsSettingsRecord* inputs)
{
    for (const AcsCandidate& c : acsCandidateDevices(role, devices, inputs)) {
        if (c.uri == uri) {
            return true;
        }
    }
    return false;
}

// Uris below 1 count as unset and are skipped. Readers are matched against devices only, so a
// reader uri that names an input is reported missing.
bool acsReadersMissing(const int32_t* uris, int count, const DevicesSettings* devices)
{
    for (int i = 0; i < count && i < kAcsMaxReaders; ++i) {
        if (uris[i] >= 1 && !acsDeviceFits(AcsDeviceRole::Reader, uris[i], devices, nullptr)) {
            return true;
        }
    }
    return false;
}

// Readers are checked first, then the lock, then the sensor, and only the first role found missing
// is reported.
bool acsDoorDeviceMissing(const AcsDoorConfig& door, const DevicesSettings* devices, const InputsSettingsRecord* inputs,
                          AcsDeviceRole* role)
{
    // The starting value is never returned: each branch that reaches the end sets found.
    AcsDeviceRole found = AcsDeviceRole::Reader;
    if (acsReadersMissing(door.reader_uris, door.readerNum, devices)) {
        found = AcsDeviceRole::Reader;
    } else if (door.lock_uri >= 1 && !acsDeviceFits(AcsDeviceRole::Lock, door.lock_uri, devices, inputs)) {
        found = AcsDeviceRole::Lock;
    } else if (door.sensor_uri >= 1 && !acsDeviceFits(AcsDeviceRole::Sensor, door.sensor_uri, devices, inputs)) {
        found = AcsDeviceRole::Sensor;
    } else {
        return false;
    }
    if (role) {
        *role = found;
    }
    return true;
}
