// Write operations on the devices settings (device_setters.h). A record that
// did not load is never saved; each change holds the devices' change lock
// from its load to its save; a refused or unsent lock request fails.
#include "device_setters.h"

#include <algorithm>
#include <cstring>

#include "pdu/devices.h"
#include "pdu/extdevcmd.h"
#include "pdu/files.h"
#include "pdu/inputs_settings.h"
#include "pdu/util.h"

namespace snmpmod {

namespace {

// How long a lock opening waits for extdevd's answer on the daemon's thread
// (extdevd serves a request per pass). No answer by then is no opening: the
// manager is told it failed, as the web and the console tell it.
constexpr int kLockAnswerTimeoutMs = 2000;

// The n-th device (from 1) of a type, nullptr when there is none.
DeviceSettingsRecord* nthDevice(DevicesSettings& s, uint32_t n, uint32_t type)
{
    uint32_t seen = 0;
    for (int i = 0; i < std::min<int>(s.number, kDevicesMax); ++i)
        if (s.devices[i].type == type && ++seen == n) return &s.devices[i];
    return nullptr;
}

bool inputHoldsName(const char* name)
{
    static InputsConfig inputs;
    if (!pduFileLoaded(inputsConfigLoad(&inputs))) return false;
    for (int k = 0; k < std::min<int>(inputs.dinNumber, kInputsSettingsMaxDin); ++k)
        if (std::strncmp(inputs.dins[k].name, name, sizeof inputs.dins[k].name) == 0) return true;
    for (int k = 0; k < std::min<int>(inputs.ainNumber, kInputsSettingsMaxAin); ++k)
        if (std::strncmp(inputs.ains[k].name, name, sizeof inputs.ains[k].name) == 0) return true;
    return false;
}

DevicesSettings gDevices;  // one image for the setters, not on the daemon's stack

}  // namespace

bool deviceNameTaken(const char* name)
{
    if (!pduFileLoaded(devicesConfigLoad(&gDevices))) return false;
    return devicesIsNameTaken(&gDevices, name) != 0;
}

int serviceSetDeviceName(uint32_t n, const char* name, uint32_t type)
{
    if (n == 0 || inputHoldsName(name)) return -1;
    const int rc = settingsChange(
        PDU_DEVICES_CONFIG_PATH, &gDevices, devicesConfigLoad,
        [&](DevicesSettings& c) {
            DeviceSettingsRecord* d = devicesIsNameTaken(&c, name) ? nullptr : nthDevice(c, n, type);
            if (!d) return -1;
            pduCopyField(d->name, name);
            return 0;
        },
        devicesConfigSave);
    return rc == 0 ? 0 : -1;
}

int serviceSetConditionerColumn(uint32_t n, int column, int32_t value)
{
    constexpr int kOtherModel = 1;  // a column of the other model: nothing to store
    const int rc = settingsChange(
        PDU_DEVICES_CONFIG_PATH, &gDevices, devicesConfigLoad,
        [&](DevicesSettings& c) {
            DeviceSettingsRecord* d = nthDevice(c, n, DEVICE_TYPE_CONDITIONER);
            if (!d) return -1;
            ConditionerConfig_t& k = d->config.conditioner;
            const uint8_t byte = (uint8_t)value;
            const uint16_t word = (uint16_t)value;
            // Columns 8 to 12 are model 0's, 17 to 24 model 1's; 16 is both models'.
            const bool model1Column = column >= 17;
            if (column != 16 && (k.model == 1) != model1Column) return kOtherModel;
            switch (column) {
            case 8: k.coolingStopPoint = (int8_t)byte; break;
            case 9: k.coolingHyst = byte; break;
            case 10: k.heatingStopPoint = (int8_t)byte; break;
            case 11: k.heatingHyst = byte; break;
            case 12: k.intFanStopPoint = (int8_t)byte; break;
            case 16: (k.model == 1 ? k.turn_on : k.onOff) = byte; break;
            case 17: k.temp_set = word; break;
            case 18: k.temp_sens_set = byte; break;
            case 19: k.hum_set = word; break;
            case 20: k.hum_sens_set = byte; break;
            case 21: k.temp_high = word; break;
            case 22: k.temp_low = (int16_t)word; break;
            case 23: k.hum_high = word; break;
            case 24: k.hum_low = word; break;
            default: return -1;
            }
            return 0;
        },
        devicesConfigSave);
    return rc == kOtherModel ? 0 : rc;
}

int serviceSetLockOpen(uint32_t n, uint8_t flag)
{
    if (flag == 0 || n == 0) return 0;
    if (!pduFileLoaded(devicesConfigLoad(&gDevices))) return -1;
    const DeviceSettingsRecord* lock = nthDevice(gDevices, n, DEVICE_TYPE_CARD_LOCK);
    if (!lock) return -1;
    const int position = (int)(lock - gDevices.devices);
    if (extdevApiBegin(false) != 0) return -1;
    ExtdevRequest request{};
    request.type = EXTDEV_REQUEST_COMMAND;
    request.count = 1;
    request.index[0] = (uint8_t)position;
    request.command.code = EXTDEV_CMD_LOCK_OPEN;
    uint8_t answer = 0;
    const int rc = extdevRequestSend(&request, &answer, kLockAnswerTimeoutMs);
    extdevApiEnd();
    return rc == 0 && answer != 0 ? 0 : -1;
}

}  // namespace snmpmod
