// extdevd's door hub, card lock and keypad panel drivers against what the
// devices answer on their line: polls, and the commands that need no wait
// (lock open, card-menu clear, power status, unknown codes), with every
// answer taken from the input (extdevd_support.h). The lock sits behind the
// hub; the panel behind it too.
//
// Checks: a poll's result is one of the driver's; statuses stay 0-2; the
// hub's indications stay within their levels; the lock's report fields stay
// within their ranges; a lost rule never runs past its limit.
#include <cstring>

#include "core.h"
#include "drivers.h"
#include "extdevd_support.h"
#include "framework.h"

using namespace extdevd;

namespace {

constexpr SensorUri kHub = 1, kLock = 3, kPanel = 4;

// The three devices, built once from a settings record (the lock's card list
// names no file: it reads empty, and no command here writes it).
void setup()
{
    fuzz::quietSyslog();
    deviceOpsSetup();
    ServiceState& st = serviceState();
    DevicesSettings& s = st.settings;
    std::memset(&s, 0, sizeof s);
    s.number = 3;
    const SensorUri uris[] = {kHub, kLock, kPanel};
    const uint32_t types[] = {DEVICE_TYPE_DOORHUB, DEVICE_TYPE_CARD_LOCK, DEVICE_TYPE_KEYPAD};
    for (int i = 0; i < 3; ++i) {
        DeviceSettingsRecord& r = s.devices[i];
        r.uri = uris[i];
        r.type = types[i];
        r.bus = 2;
        r.common.flags = kCommonEnabled;
    }
    DoorhubConfig& h = s.devices[0].config.doorhub;
    h.id = 1;
    h.baud = 9600;
    h.lockAddr = 1;
    h.displayAddr = 2;
    h.devicesBaud = 19200;
    h.door.common.flags = kCommonEnabled;
    h.door.doorTemplate = 1;
    h.internalNTC.common.flags = kCommonEnabled;
    h.internalNTC.almaj_h = 40;
    h.internalNTC.almin_h = 35;
    h.internalNTC.almin_l = 10;
    h.internalNTC.almaj_l = 5;
    for (DoorhubSensorConfig& c : h.sensors) {
        c.common.flags = kCommonEnabled;
        c.sensorTemplate = DOORHUB_SENSOR_HTS1;
        c.temp_alarm_high = 40;
        c.humid_alarm_high = 80;
    }
    CardLockConfig& l = s.devices[1].config.lock;
    l.waitOpeningLock = 8;
    l.device2FA_uri = -1;
    l.doorhubUri = kHub;
    std::memcpy(l.conf, "-", 2);
    HmiConfig& p = s.devices[2].config.hmi;
    p.address = 1;
    p.doorhubUri = kHub;
    p.fieldNum = 2;
    p.fields[0] = DisplayField{3, 5, (int32_t)doorhubSensorUriGet(kHub, 0)};
    p.fields[1] = DisplayField{1, 8, (int32_t)doorhubDoorUriGet(kHub)};
    devicesBuild(&st.table, &st.settings);
    devicesInitAll(&st.table);
}

void checkCommon(const DeviceRuntime& d, int r)
{
    FUZZ_CHECK(r >= POLL_LINE_TAKEN && r <= POLL_NO_ANSWER, "poll result %d", r);
    FUZZ_CHECK(d.status <= PDU_STATUS_ALARM, "status %u", d.status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = (setup(), true);
    (void)once;
    FuzzedDataProvider in(data, size);
    fuzzline::gIn = &in;
    DeviceTable& t = serviceState().table;
    DeviceRuntime& hub = t.devices[0];
    DeviceRuntime& lock = t.devices[1];
    DeviceRuntime& panel = t.devices[2];
    FUZZ_CHECK(hub.mbHandle == nullptr || !hub.initFailed, "hub not started");
    FUZZ_CHECK(lock.typeData.lock.address == 51 && panel.typeData.hmi.address == 52, "addresses %u %u",
               lock.typeData.lock.address, panel.typeData.hmi.address);
    // Each input starts from a device whose set-up reads may or may not be done.
    CardLockRuntime& l = lock.typeData.lock;
    l.openTimeWritten = true;
    l.modelRead = in.ConsumeBool();
    l.firmwareRead = in.ConsumeBool();

    for (int step = in.ConsumeIntegralInRange<int>(1, 12); step > 0 && in.remaining_bytes() > 0; --step) {
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: {
            ExtdevCommand c{};
            c.code = in.PickValueInArray<uint32_t>({EXTDEV_CMD_LOCK_OPEN, EXTDEV_CMD_LOCK_CARDMENU_CLEAR, 99});
            const uint8_t answer = deviceOps(lock.type)->command(&lock, c);
            FUZZ_CHECK(answer <= 1 && (c.code != 99 || answer == 0), "lock code %u answered %u", c.code, answer);
            break;
        }
        case 1: {
            ExtdevCommand c{};
            c.code = EXTDEV_CMD_DOORHUB_POWER_STATUS;
            const uint32_t v = in.ConsumeIntegral<uint32_t>();
            std::memcpy(c.data, &v, sizeof v);
            FUZZ_CHECK(deviceOps(hub.type)->command(&hub, c) == 1, "power status refused");
            break;
        }
        case 2:
        case 3: {
            const int r = deviceOps(lock.type)->poll(&lock);
            checkCommon(lock, r);
            ExtdevReportEntry e{};
            deviceOps(lock.type)->reportFill(&e, &lock);
            FUZZ_CHECK(e.part.lock.lockStatus <= 3 && e.part.lock.lockOpen <= 1 && e.part.lock.error <= 1,
                       "lock report %u %u %u", e.part.lock.lockStatus, e.part.lock.lockOpen, e.part.lock.error);
            break;
        }
        case 4: {
            const int r = deviceOps(panel.type)->poll(&panel);
            checkCommon(panel, r);
            FUZZ_CHECK(panel.errorCount <= 51, "panel errors %u", panel.errorCount);
            break;
        }
        default: {
            const int r = deviceOps(hub.type)->poll(&hub);
            checkCommon(hub, r);
            ExtdevReportEntry e{};
            deviceOps(hub.type)->reportFill(&e, &hub);
            const DoorhubReport& h = e.part.doorhub;
            FUZZ_CHECK(h.doorIndication <= 3 && h.sensorsStatus <= 3, "indications %u %u", h.doorIndication,
                       h.sensorsStatus);
            FUZZ_CHECK(h.door.open <= 1 && h.swVersion[sizeof h.swVersion - 1] == '\0', "door %u", h.door.open);
            break;
        }
        }
    }
    return 0;
}
