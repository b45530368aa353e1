// Messages on inputd's queue "/mq-inputs-input" as any sender may put them
// there (up to 128 bytes), taken one per pass.
//
// Checks: codes other than 0 to 2, and messages too short for a code, do
// nothing.
#include <fcntl.h>
#include <mqueue.h>

#include <cerrno>
#include <cstring>

#include "fuzz_util.h"
#include "inputd.h"
#include "pdu/inputscmd.h"
#include "pdu/ipc.h"

namespace {

class StillTimers : public inputd::TimerBackend {
public:
    bool create(inputd::TimerHandle* t, void (*)(void*), void*) override
    {
        t->valid = true;
        return true;
    }
    bool arm(inputd::TimerHandle*, uint32_t) override { return true; }
    void destroy(inputd::TimerHandle* t) override { t->valid = false; }
    int64_t rawSeconds() override { return 1000; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietSyslog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static StillTimers timers;
    static inputd::InputsState s;
    static mqd_t sender = (mqd_t)-1;
    if (s.queue == (mqd_t)-1) {
        s.timers = &timers;
        FUZZ_CHECK(inputd::inputsQueueOpen(s) == 0, "no queue");
        sender = pdu::mqOpen(kInputsQueueName, O_WRONLY | O_NONBLOCK);
    }
    if (size > (size_t)kInputsQueueMessageSize) size = kInputsQueueMessageSize;
    FUZZ_CHECK(pdu::mqSend(sender, data, size, 0) == 0, "send failed");
    const bool restarting = s.ainRail.restarting || s.rs485Rail.restarting;
    uint32_t cmd = 0xFFFFFFFF;
    if (size >= 4) std::memcpy(&cmd, data, 4);
    inputd::inputsCommandTake(s);
    // A take cut short by the fuzzer's own timer signal leaves its message: not kept for the next input.
    char buffer[kInputsQueueMessageSize];
    while (pdu::mqReceive(s.queue, buffer, sizeof buffer, 0) > 0) {}
    if (cmd > INPUTS_CMD_ALARM_QUIT)
        FUZZ_CHECK((s.ainRail.restarting || s.rs485Rail.restarting) == restarting, "unknown code acted on");
    s.ainRail.restarting = s.rs485Rail.restarting = false;
    return 0;
}
