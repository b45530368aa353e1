// relayd's request records: what a client (or anything that can write to
// "/mq-relays-input") posts, taken as the request thread takes it (up to the
// message size, the rest zero), receipt and reply queue names included, and
// dispatched against an own unit of two modeled modules (6 and 4 outlets).
// The input is a sequence of messages of the queue's size; between two, the
// Modbus-thread's poll step runs and a few seconds pass.
#include <mqueue.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fake_bus.h"
#include "relayd_support.h"

namespace {

relayd::test::FakeBus gBus;

void ownUnit()
{
    gBus.mdus.clear();
    gBus.frames.clear();
    gBus.mdus[1] = relayd::test::FakeMdu{};
    relayd::test::FakeMdu four;
    four.family = 14;
    four.variant = 4;
    four.relays = 4;
    gBus.mdus[2] = four;
    relayd::CpduRecord* u = relayd::cpduAdd("PDU");
    u->modelSettings.flags = 0x01 | 0x02;
    u->modelSettings.bank = 1;
    u->baseAddress = 1;
    std::lock_guard bus(relayd::ctx().busLock);
    relayd::cpduModulesSetup(u, true, nullptr, nullptr);
    for (auto& m : u->modules)
        for (auto& r : m.relays) r.wanted = r.state;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzrelayd::setUp(&gBus);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzrelayd::reset();
    ownUnit();
    std::vector<std::string> queues;
    for (size_t at = 0; at < size && at < 64 * (size_t)kRelaysQueueMessageSize; at += kRelaysQueueMessageSize) {
        size_t n = std::min(size - at, (size_t)kRelaysQueueMessageSize);
        RelaysRequest request{};
        std::memcpy(&request, data + at, std::min(n, sizeof request));
        for (const auto* field : {&request.receiptQueue, &request.replyQueue}) {
            std::string name = relayd::clientQueueName(*field);
            if (!name.empty()) queues.push_back(name);
        }
        relayd::requestTake(request, nullptr);
        std::lock_guard bus(relayd::ctx().busLock);
        for (int u = 0; u < relayd::cpduCount(); ++u) relayd::unitPollStep(relayd::cpduGet(u), nullptr);
        fuzzrelayd::gNow += 3;
    }
    // Queues a client would have made are not left to pile up across inputs.
    for (const std::string& q : queues) mq_unlink(q.c_str());
    relayd::cpdusRemoveFrom(0);
    return 0;
}
