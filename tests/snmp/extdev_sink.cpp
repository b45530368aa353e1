// Test helper: the server end of extdevd's command channel, for a test
// without extdevd. Prints one line per request it takes and answers ANSWER.
//   snmp_extdev_sink ANSWER     (runs until SIGTERM or SIGINT)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "pdu/extdevcmd.h"

namespace {
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: snmp_extdev_sink ANSWER\n");
        return 1;
    }
    const uint8_t answer = (uint8_t)std::atoi(argv[1]);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    if (extdevServerBegin() != 0) {
        std::fprintf(stderr, "snmp_extdev_sink: the channel does not open\n");
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (!gStop) {
        ExtdevRequest r;
        if (extdevQueueReceive(&r) != 0) {
            const timespec pause{0, 20 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            continue;
        }
        std::printf("request type=%u count=%u index=%u code=%u\n", r.type, r.count, r.index[0], r.command.code);
        std::fflush(stdout);
        if (r.replyAddress[0]) extdevQueueAnswer(r.replyAddress, answer);
    }
    extdevServerEnd();
    return 0;
}
