// Test helper: queues notifications on the trap queue as the services do.
//   snmp_trapsend ID INDEX TEXT [ID INDEX TEXT ...]
#include <cstdio>
#include <cstdlib>

#include "pdu/trap.h"

int main(int argc, char** argv)
{
    if (argc < 4 || (argc - 1) % 3 != 0) {
        std::fprintf(stderr, "usage: snmp_trapsend ID INDEX TEXT [ID INDEX TEXT ...]\n");
        return 1;
    }
    if (pduTrapQueueClientBegin() != 0) {
        std::fprintf(stderr, "snmp_trapsend: the trap queue does not open\n");
        return 2;
    }
    int rc = 0;
    for (int i = 1; i + 2 < argc; i += 3)
        if (pduTrapQueueClientSend(std::atoi(argv[i]), (uint32_t)std::strtoul(argv[i + 1], nullptr, 10), "%s",
                                   argv[i + 2]) != 0)
            rc = 2;
    pduTrapQueueClientEnd();
    return rc;
}
