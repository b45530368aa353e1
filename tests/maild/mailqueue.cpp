// Puts notifications on maild's queue for the end-to-end tests:
//   mailqueue send TAG TEXT   as the services do (pduSMTPSend)
//   mailqueue raw TEXT        TEXT as it stands, whatever it is
#include <cstdio>
#include <cstring>

#include "pdu/ipc.h"
#include "pdu/mail.h"

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "send") == 0) {
        return pduSMTPSend(argv[2], argv[3]) == 0 ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "raw") == 0) {
        if (pduSMTPBegin() != 0) {
            return 1;
        }
        mqd_t q = pdu::mqCreate(kMailQueueName, kMailQueueDepth, kMailMessageSize, 0770);
        const int rc = pdu::mqSend(q, argv[2], std::strlen(argv[2]), 0);
        pdu::mqClose(q);
        return rc == 0 ? 0 : 1;
    }
    std::fprintf(stderr, "usage: mailqueue send TAG TEXT | raw TEXT\n");
    return 2;
}
