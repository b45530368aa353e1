// extdevd's flood sensor driver against what a sensor answers on its line:
// polls of a known and of a new sensor, an address change, the alarm
// disable command, with every answer taken from the input (extdevd_support.h).
//
// Checks: a poll's result is one of the driver's; after an answered poll the
// state says water or no water as the leak register did; a new sensor whose
// settings were taken stores a rate the sensor's code names; the report's
// flags are 0 or 1; the lost rule never runs past the limit.
#include <cstring>

#include "drivers.h"
#include "extdevd_support.h"
#include "flood.h"
#include "framework.h"

using namespace extdevd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = (fuzz::quietSyslog(), deviceOpsSetup(), true);
    (void)once;
    FuzzedDataProvider in(data, size);
    fuzzline::gIn = &in;
    const DeviceTypeOps* ops = deviceOps(DEVICE_TYPE_FLOOD);
    FUZZ_CHECK(ops != nullptr && ops->poll && ops->command, "no flood sensor row");

    static DeviceRuntime d;
    std::memset(&d, 0, sizeof d);
    d.type = DEVICE_TYPE_FLOOD;
    d.bus = in.ConsumeIntegralInRange<uint32_t>(1, 4);
    d.isNew = in.ConsumeBool();
    d.state = DEVICE_STATE_STARTING;
    uDevicesConfig_t config{};
    config.flood.id = in.ConsumeIntegralInRange<uint8_t>(1, 247);
    config.flood.alarmdelay = in.ConsumeIntegral<uint16_t>();
    config.flood.baud = in.PickValueInArray<uint32_t>({2400, 4800, 9600, 19200, 0});
    ops->settingsApply(&d, &config);
    if (ops->init(&d) != 0) return 0;

    for (int step = in.ConsumeIntegralInRange<int>(1, 12); step > 0 && in.remaining_bytes() > 0; --step) {
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: {
            config.flood.id = in.ConsumeIntegralInRange<uint8_t>(1, 247);
            ops->settingsApply(&d, &config);
            FUZZ_CHECK(d.typeData.flood.address == config.flood.id && d.mbHandle->address == config.flood.id,
                       "the driver did not move to address %u", config.flood.id);
            break;
        }
        case 1: {
            ExtdevCommand c{};
            c.code = in.ConsumeBool() ? EXTDEV_CMD_FLOOD_ALARM_DISABLE : in.ConsumeIntegral<uint32_t>();
            uint8_t answer = ops->command(&d, c);
            FUZZ_CHECK(answer <= 1, "command answer %u", answer);
            if (c.code != EXTDEV_CMD_FLOOD_ALARM_DISABLE) FUZZ_CHECK(answer == 0, "code %u answered", c.code);
            break;
        }
        default: {
            const bool wasNew = d.isNew;
            d.lineTaken = in.ConsumeIntegralInRange<int>(0, 15) == 0;
            int r = ops->poll(&d);
            FUZZ_CHECK(r >= POLL_LINE_TAKEN && r <= POLL_NO_ANSWER, "poll result %d", r);
            if (d.lineTaken) {
                FUZZ_CHECK(r == POLL_LINE_TAKEN && d.status == PDU_STATUS_WARNING, "line taken: %d", r);
                break;
            }
            if (r == POLL_ANSWERED || r == POLL_SETTINGS_CHANGED) {
                FUZZ_CHECK(d.errorCount == 0, "answered with %u errors counted", d.errorCount);
                FUZZ_CHECK(d.typeData.flood.floodDetected
                               ? (d.state == DEVICE_STATE_WATER && d.status == PDU_STATUS_ALARM)
                               : (d.state == DEVICE_STATE_NO_WATER && d.status == PDU_STATUS_NORMAL),
                           "state %u status %u", d.state, d.status);
            }
            if (r == POLL_SETTINGS_CHANGED) {
                FUZZ_CHECK(wasNew && !d.isNew, "settings taken from a sensor that was not new");
                const uint32_t baud = d.typeData.flood.config.baud;
                FUZZ_CHECK(baud == 2400 || baud == 4800 || baud == 9600 || baud == config.flood.baud, "rate %u", baud);
            }
            FUZZ_CHECK(d.errorCount <= d.errorLimit + 1, "%u errors past the limit %u", d.errorCount, d.errorLimit);
            ExtdevReportEntry e{};
            ops->reportFill(&e, &d);
            FUZZ_CHECK(e.part.flood.floodDetected <= 1 && e.part.flood.alarmDetected <= 1, "report flags");
            break;
        }
        }
    }
    ops->deinit(&d);
    return 0;
}
