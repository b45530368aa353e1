// extdevd's script-device driver: request messages as a script may send them
// (4356 bytes of the input), served on a played line whose answers come from
// the input too (extdevd_support.h).
//
// Checks: the answer holds as many responses as the request had (at most
// 16), each with its request's tag; a write of 124 or more registers or
// coils is never sent.
#include <cstring>
#include <vector>

#include "core.h"
#include "drivers.h"
#include "extdevd_support.h"
#include "framework.h"
#include "mpydev.h"

using namespace extdevd;

namespace {

DeviceRuntime* setup()
{
    fuzz::quietSyslog();
    deviceOpsSetup();
    ServiceState& st = serviceState();
    std::memset(&st.settings, 0, sizeof st.settings);
    DeviceSettingsRecord& r = st.settings.devices[0];
    r.type = DEVICE_TYPE_SCRIPT;
    r.uri = 1;
    r.bus = 2;
    std::memcpy(r.name, "fuzz", 5);
    commonSetEnabled(&r.common, true);
    deviceSetDefaultTemplateConfig(&r);
    r.config.mpydev.id = 5;
    st.settings.number = 1;
    devicesBuild(&st.table, &st.settings);
    devicesInitAll(&st.table);
    return &st.table.devices[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static DeviceRuntime* d = setup();
    FUZZ_CHECK(!d->initFailed, "script device not started");
    FuzzedDataProvider in(data, size);
    static ScriptRequestMessage q;
    static ScriptResponseMessage a;
    std::memset(&q, 0, sizeof q);
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(sizeof q);
    if (!bytes.empty()) std::memcpy(&q, bytes.data(), bytes.size());
    fuzzline::gIn = &in;
    fuzzline::gRequests = 0;
    fuzzline::gAnyFrame = true;
    const int r = mpydevServe(d, q, a);
    FUZZ_CHECK(r == 1 || r == 3, "serve result %d", r);
    const int count = q.count > kScriptMaxRequests ? kScriptMaxRequests : q.count;
    FUZZ_CHECK(a.count == count, "%u answers to %d requests", a.count, count);
    for (int k = 0; k < count; ++k) {
        FUZZ_CHECK(a.responses[k].tag == q.requests[k].tag, "answer %d tag", k);
        const ScriptRequest& s = q.requests[k];
        if (s.type == SCRIPT_REQ_MODBUS_WRITE && (s.u.modbus.function == 15 || s.u.modbus.function == 16) &&
            s.u.modbus.count >= 124)
            FUZZ_CHECK(a.responses[k].ok == 0, "a write of %u sent", s.u.modbus.count);
    }
    ExtdevReportEntry e{};
    deviceOps(DEVICE_TYPE_SCRIPT)->reportFill(&e, d);
    return 0;
}
