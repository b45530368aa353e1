// The console's device settings words as an operator types them after
// "device N settings": the first byte picks the template (type 0 to 10),
// the rest is the line. The template's parser runs on a record that starts
// from the type's defaults and keeps what earlier inputs left; its view
// follows. No devices queue exists here, so the device requests end at the
// client's open.
//
// Checks: names stay within their fields and end in a NUL, the script
// device holds at most 10 parameters, the thermostat's priorities stay a
// permutation of 0 to 3, a refused word changes nothing.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd_handlers.h"
#include "device_templates.h"
#include "fuzz_util.h"

namespace {

DeviceSettingsRecord gRecords[DEVICE_TYPE_COUNT];
int gType = 0;

int parse(DeviceSettingsRecord& r, const char* word, OutputBuffer* ob)
{
    using namespace devtpl;
    bool model = false;
    switch (r.type) {
    case DEVICE_TYPE_THERMOMETER: return thermometerSettingsSet(deviceThermometerConfigGet(&r), word);
    case DEVICE_TYPE_CONDITIONER: return conditionerSettingsSet(deviceConditionerConfigGet(&r), word, &model);
    case DEVICE_TYPE_THERMOSTAT: return thermostatSettingsSet(deviceThermostatConfigGet(&r), word);
    case DEVICE_TYPE_CARD_LOCK: return lockSettingsSet(0, deviceLockConfigGet(&r), word, ob);
    case DEVICE_TYPE_KEYPAD: return hmiSettingsSet(deviceDisplayConfigGet(&r), word);
    case DEVICE_TYPE_FLOOD: return floodSettingsSet(0, deviceFloodConfigGet(&r), word, ob);
    case DEVICE_TYPE_ATS: return atsSettingsSet(deviceAtsConfigGet(&r), word);
    case DEVICE_TYPE_EXPANDER: return expanderSettingsSet(deviceExpanderConfigGet(&r), word, &model, 0);
    case DEVICE_TYPE_SCRIPT: return pydeviceSettingsSet(deviceMpydevConfigGet(&r), word, ob);
    case DEVICE_TYPE_DOORHUB: return doorhubSettingsSet(deviceDoorhubConfigGet(&r), word, ob);
    default: return CMD_NOT_SUPPORTED;
    }
}

void view(DeviceSettingsRecord& r, OutputBuffer* ob)
{
    using namespace devtpl;
    switch (r.type) {
    case DEVICE_TYPE_THERMOMETER: thermometerView(ob, r.config.thermometer); break;
    case DEVICE_TYPE_CONDITIONER: conditionerView(ob, r.config.conditioner); break;
    case DEVICE_TYPE_THERMOSTAT: thermostatView(ob, r.config.thermostat); break;
    case DEVICE_TYPE_CARD_LOCK: lockView(ob, r.config.lock); break;
    case DEVICE_TYPE_KEYPAD: hmiView(ob, r.config.hmi); break;
    case DEVICE_TYPE_FLOOD: floodView(ob, r.config.flood); break;
    case DEVICE_TYPE_ATS: atsView(ob, r.config.ats); break;
    case DEVICE_TYPE_EXPANDER: expanderView(ob, r.config.expander); break;
    case DEVICE_TYPE_SCRIPT: pydeviceView(ob, r.config.mpydev); break;
    case DEVICE_TYPE_DOORHUB: doorhubView(ob, r.config.doorhub); break;
    default: break;
    }
}

void checkName(const char (&name)[21], const char* what) { FUZZ_CHECK(name[20] == '\0', "%s holds no NUL", what); }

void checkRecord(const DeviceSettingsRecord& r)
{
    const uDevicesConfig_t& c = r.config;
    if (r.type == DEVICE_TYPE_THERMOSTAT) {
        unsigned seen = 0;
        for (uint8_t p : c.thermostat.sensorPrio) seen |= p < 4 ? 1u << p : 0x10u;
        FUZZ_CHECK(seen == 0xF, "priorities no longer a permutation (%x)", seen);
    }
    if (r.type == DEVICE_TYPE_SCRIPT) {
        FUZZ_CHECK(c.mpydev.paramCount <= kMpydevParamsMax, "%u parameters", c.mpydev.paramCount);
        for (const MpydevParam& p : c.mpydev.params) {
            FUZZ_CHECK(p.name[sizeof p.name - 1] == '\0', "parameter name holds no NUL");
            FUZZ_CHECK(p.value[sizeof p.value - 1] == '\0', "parameter value holds no NUL");
        }
    }
    if (r.type == DEVICE_TYPE_DOORHUB) {
        checkName(c.doorhub.internalNTC.name, "NTC name");
        checkName(c.doorhub.door.name, "door name");
        for (const DoorhubSensorConfig& s : c.doorhub.sensors) checkName(s.name, "sensor name");
    }
    if (r.type == DEVICE_TYPE_EXPANDER) {
        ExpanderConfig_t* e = const_cast<ExpanderConfig_t*>(&c.expander);
        FUZZ_CHECK(e->model <= EXPANDER_MODEL_EXDIO08, "model %u", e->model);
        for (uint8_t k = 0; k < 16; ++k) {
            if (const InputDinSettings* d = deviceExpanderGetDinConfig(e, k)) checkName(d->name, "input name");
            if (const InputAinSettings* a = deviceExpanderGetAinConfig(e, k)) checkName(a->name, "input name");
            if (const InputDoutSettings* o = deviceExpanderGetDoutConfig(e, k)) checkName(o->name, "output name");
        }
    }
}

// The stand-in of the device word: the first word goes to the parser.
int settingsRun(char** out)
{
    DeviceSettingsRecord& r = gRecords[gType];
    const DeviceSettingsRecord before = r;
    OutputBuffer ob;
    char* text = outputBufferAlloc(&ob, 4096);
    FUZZ_CHECK(text != nullptr, "no buffer");
    devtpl::Word word;
    word.next();
    const int rc = parse(r, word.text, &ob);
    if (rc != CMD_OK) FUZZ_CHECK(std::memcmp(&before, &r, sizeof r) == 0, "refused (%d) yet changed", rc);
    checkRecord(r);
    view(r, &ob);
    FUZZ_CHECK(std::strlen(text) <= 4096, "text past its buffer");
    *out = text;
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietSyslog();
    setenv("USER", "admin", 1);
    for (uint32_t t = 0; t < DEVICE_TYPE_COUNT; ++t) {
        gRecords[t].type = t;
        deviceSetDefaultTemplateConfig(&gRecords[t]);
    }
    static const CommandEntry table[] = {{"settings", settingsRun}};
    if (!commandTableBuildFrom(table, 1)) fuzz::fail("no command index");
    // The expander's tables go to the terminal.
    if (!std::freopen("/dev/null", "w", stdout)) fuzz::fail("no /dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    gType = data[0] % DEVICE_TYPE_COUNT;
    if (gType == DEVICE_TYPE_EMETER) return 0;
    const std::string line = "settings " + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    char* out = nullptr;
    commandDispatch(line.c_str(), &out);
    std::free(out);
    commandLineRelease();
    return 0;
}
