// extdevd's command channel: request records as any local client may send
// them (408 bytes of the input), served against a table of one thermometer,
// a flood sensor on a played line (its answers from the input too), a
// disabled energy meter, a disabled flood sensor and an entry nobody can
// read.
//
// Checks: the answer is one byte, 0 or 1; a request type other than 1, 2 and
// 3 is answered 0; a list of no usable index is answered 1; a request for a
// disabled device or past the table is answered 0 and sends no frame.
#include <fcntl.h>
#include <mqueue.h>

#include <cstring>

#include "commands.h"
#include "core.h"
#include "extdevd_support.h"
#include "framework.h"

using namespace extdevd;

namespace {

constexpr const char* kReply = "/mq-extdev-reply-fuzz-1";

mqd_t replyQueue()
{
    static mqd_t q = [] {
        mq_unlink(kReply);
        mq_attr attr{};
        attr.mq_maxmsg = 1;
        attr.mq_msgsize = 1;
        return mq_open(kReply, O_RDWR | O_CREAT | O_NONBLOCK, 0600, &attr);
    }();
    return q;
}

void tableBuild()
{
    DevicesSettings& s = serviceState().settings;
    std::memset(&s, 0, sizeof s);
    const char* entries[] = {"Rack;1;1;0;0;1;2;0;0", "Leak;1;2;1;1;1;0;6;2", "Meter;0;3;0;0;0;2;1;2",
                             "Off;0;4;0;0;0;2;6;2", "Future;1;5;0;0;0;2;12;2"};
    for (const char* e : entries) {
        DeviceSettingsRecord& d = s.devices[s.number++];
        deviceListEntryParse(e, &d);
        deviceSetDefaultTemplateConfig(&d);
    }
    s.devices[1].config.flood.id = 7;
    devicesBuild(&serviceState().table, &s);
    devicesInitAll(&serviceState().table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = (fuzz::quietSyslog(), deviceOpsSetup(), tableBuild(), true);
    (void)once;
    FuzzedDataProvider in(data, size);
    fuzzline::gIn = &in;
    ExtdevRequest r{};
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(sizeof r);
    if (!bytes.empty()) std::memcpy(&r, bytes.data(), bytes.size());
    const bool answerWanted = in.ConsumeBool();
    if (answerWanted) std::snprintf(r.replyAddress, sizeof r.replyAddress, "%s", kReply);
    const ExtdevRequest sent = r;
    fuzzline::gRequests = 0;
    commandRequestServe(deviceTableGet(), &r, nullptr);

    char answer = -1;
    const bool answered = mq_receive(replyQueue(), &answer, 1, nullptr) == 1;
    if (!answerWanted) {
        FUZZ_CHECK(!answered, "an answer nobody asked for");
        return 0;
    }
    // Any other reply address a client writes is refused, so nothing else is answered.
    FUZZ_CHECK(answered && (answer == 0 || answer == 1), "answer %d", answered ? answer : -1);
    const int count = sent.count > kExtdevMaxIndexes ? kExtdevMaxIndexes : sent.count;
    bool usable = false;
    for (int k = 0; k < count; ++k) usable = usable || sent.index[k] == 1;
    switch (sent.type) {
    case EXTDEV_REQUEST_COMMAND_LIST:
        if (!usable) FUZZ_CHECK(answer == 1 && fuzzline::gRequests == 0, "a list without the sensor: %d", answer);
        break;
    case EXTDEV_REQUEST_COMMAND:
        if (sent.index[0] != 1) FUZZ_CHECK(answer == 0 && fuzzline::gRequests == 0, "index %u answered", sent.index[0]);
        if (sent.command.code != EXTDEV_CMD_FLOOD_ALARM_DISABLE) FUZZ_CHECK(answer == 0, "code %u", sent.command.code);
        break;
    case EXTDEV_REQUEST_UPDATE:
        FUZZ_CHECK(answer == (sent.index[0] == 2), "update of %u answered %d", sent.index[0], answer);
        break;
    default: FUZZ_CHECK(answer == 0 && fuzzline::gRequests == 0, "request type %u answered", sent.type);
    }
    return 0;
}
