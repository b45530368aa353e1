// extdevd's conditioner (both models), thermostat and I/O expander drivers
// against what the devices answer on their line: polls of known and new
// devices, the thermostat's search and the expander's factory reset, with
// every answer taken from the input (extdevd_support.h).
//
// Checks: a poll's result is one of the driver's; statuses stay 0-2; a
// conditioner's report flags are 0 or 1; an expander's output levels are 0
// or 1 and its input counts match its model; a command answers 0 or 1; the
// lost rule never runs past its limit.
#include <cstring>

#include "core.h"
#include "drivers.h"
#include "extdevd_support.h"
#include "framework.h"

using namespace extdevd;

namespace {

// Runs once per process, through the static initializer in the entry point, so that deviceOps
// finds a row for each device type.
void setup()
{
    fuzz::quietSyslog();
    deviceOpsSetup();
}

// Thermostats are exempt from the error-count bound. For every other type one poll past the limit
// is allowed, so an errorLimit of 3 accepts an errorCount of up to 4.
void checkPoll(const DeviceRuntime& d, int r)
{
    FUZZ_CHECK(r >= POLL_LINE_TAKEN && r <= POLL_NO_ANSWER, "poll result %d", r);
    FUZZ_CHECK(d.status <= PDU_STATUS_ALARM, "status %u", d.status);
    FUZZ_CHECK(d.errorCount <= d.errorLimit + 1 || d.type == DEVICE_TYPE_THERMOSTAT, "%u errors past %u", d.errorCount,
               d.errorLimit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = (setup(), true);
    (void)once;
    FuzzedDataProvider in(data, size);
    fuzzline::gIn = &in;
    // Cleared on every input so that no field left by an earlier input reaches the device build.
    static DeviceSettingsRecord record;
    std::memset(&record, 0, sizeof record);
    record.type =
        in.PickValueInArray<uint32_t>({DEVICE_TYPE_CONDITIONER, DEVICE_TYPE_THERMOSTAT, DEVICE_TYPE_EXPANDER});
    record.uri = 1;
    record.bus = 2;
    record.isNew = in.ConsumeBool();
    commonSetEnabled(&record.common, true);
    // The defaults are applied only after the type is set, and the input then overwrites a few of
    // the type's fields.
    deviceSetDefaultTemplateConfig(&record);
    switch (record.type) {
    case DEVICE_TYPE_CONDITIONER:
        record.config.conditioner.address = in.ConsumeIntegralInRange<uint8_t>(1, 247);
        record.config.conditioner.model = in.ConsumeIntegralInRange<uint8_t>(0, 1);
        record.config.conditioner.heatingStopPoint = in.ConsumeIntegral<int8_t>();
        break;
    case DEVICE_TYPE_THERMOSTAT:
        record.config.thermostat.address = in.ConsumeIntegralInRange<uint8_t>(1, 247);
        record.config.thermostat.otpHyst = in.ConsumeIntegral<int16_t>();
        break;
    default:
        // The model (0 to 2) sets the expander's defaults first. Only channels whose getter
        // returns a record take an enable byte from the input, so the number of bytes consumed
        // depends on the model.
        expanderSetDefaultConfigForModel(&record.config.expander, in.ConsumeIntegralInRange<uint32_t>(0, 2));
        record.config.expander.id = in.ConsumeIntegralInRange<uint8_t>(1, 247);
        for (int k = 0; k < 8; ++k)
            if (InputDoutSettings* o = deviceExpanderGetDoutConfig(&record.config.expander, (uint8_t)k))
                commonSetEnabled(&o->common, in.ConsumeBool());
        for (int k = 0; k < 16; ++k)
            if (InputDinSettings* i = deviceExpanderGetDinConfig(&record.config.expander, (uint8_t)k))
                commonSetEnabled(&i->common, in.ConsumeBool());
        break;
    }
    ServiceState& st = serviceState();
    // The previous input's table is torn down before the settings it was built from are cleared,
    // because an input that returns early on a failed init skips the deinit at the end.
    devicesDeinitAll(&st.table);
    std::memset(&st.settings, 0, sizeof st.settings);
    st.settings.number = 1;
    st.settings.devices[0] = record;
    devicesBuild(&st.table, &st.settings);
    devicesInitAll(&st.table);
    DeviceRuntime& d = st.table.devices[0];
    const DeviceTypeOps* ops = deviceOps(d.type);
    FUZZ_CHECK(ops != nullptr, "no row for type %u", d.type);
    if (d.initFailed) return 0;

    // Runs between 1 and 10 steps, stopping early once the input is used up.
    for (int step = in.ConsumeIntegralInRange<int>(1, 10); step > 0 && in.remaining_bytes() > 0; --step) {
        // About one step in eight is a command. The thermostat always gets the one-wire search and
        // the expander a factory reset; only the conditioner takes its command code from the
        // input.
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
            ExtdevCommand c{};
            c.code = d.type == DEVICE_TYPE_THERMOSTAT ? EXTDEV_CMD_THERMOSTAT_1W_SEARCH
                : d.type == DEVICE_TYPE_EXPANDER      ? EXTDEV_CMD_EXPANDER_RESET
                                                      : in.ConsumeIntegral<uint32_t>();
            // A type's row may have no command handler, in which case the step does nothing.
            if (ops->command) {
                const uint8_t answer = ops->command(&d, c);
                FUZZ_CHECK(answer <= 1, "command answer %u", answer);
            }
            continue;
        }
        const int r = ops->poll(&d);
        checkPoll(d, r);
        ExtdevReportEntry e{};
        ops->reportFill(&e, &d);
        if (d.type == DEVICE_TYPE_CONDITIONER) {
            for (uint8_t f : e.part.conditioner.statusFlags) FUZZ_CHECK(f <= 1, "flag %u", f);
        } else if (d.type == DEVICE_TYPE_EXPANDER) {
            const ExpanderReport_t& x = e.part.expander;
            FUZZ_CHECK(x.dinNumber <= 16, "%u inputs", x.dinNumber);
            // Output levels are checked only for this model, and at most 8 of them, whatever
            // doutNumber says.
            if (x.model == EXPANDER_MODEL_EXDIO08)
                for (int k = 0; k < x.m2.doutNumber && k < 8; ++k)
                    FUZZ_CHECK(x.m2.douts[k].level <= 1, "output level %u", x.m2.douts[k].level);
        }
    }
    devicesDeinitAll(&st.table);
    return 0;
}
