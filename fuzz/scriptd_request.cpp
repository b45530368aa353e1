// scriptd's request datagrams: whatever root or scriptuser sends, served as
// the request thread serves it, against settings copies of its own. The
// TFTP load and the name resolution are left out (they reach the network);
// relay, GPIO and data-folder hooks are the harness's. Checks: the answer's
// kind is one of the API's and ok is 0 or 1.
#include <cstring>
#include <memory>

#include "fuzz_util.h"
#include "requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quietSyslog();
    static scriptd::Context ctx;
    static scriptd::RequestHooks hooks = [] {
        scriptd::RequestHooks h;
        h.outletSwitch = [](uint8_t, uint8_t, uint8_t) { return 0; };
        h.gpioSet = [](int, int) { return 0; };
        h.dataFolderRemove = [](const char*) {};
        h.broadcastPath = "/tmp/scripts_broadcast";
        return h;
    }();
    auto request = std::make_unique<ScriptsServiceRequest>();
    std::memset(request.get(), 0, sizeof *request);
    std::memcpy(request.get(), data, size < sizeof *request ? size : sizeof *request);
    if (request->type == SCRIPTS_REQ_LOAD_TFTP || request->type == SCRIPTS_REQ_RESOLVE) {
        request->type = SCRIPTS_REQ_LOG;
    }
    auto answer = std::make_unique<ScriptsServiceResponse>();
    scriptd::requestHandle(ctx, hooks, *request, answer.get());
    FUZZ_CHECK(answer->kind >= 1 && answer->kind <= 9, "answer kind %u", answer->kind);
    FUZZ_CHECK(answer->ok <= 1, "ok %u", answer->ok);
    FUZZ_CHECK(ctx.scripts.number <= kScriptsMax, "scripts count %u", ctx.scripts.number);
    return 0;
}
