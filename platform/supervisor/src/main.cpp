// supervisor: runs the services of the service list and watches their
// heartbeats. Usage: supervisor [-e] [-f list-file]
//   -e  also print the log lines on standard error
//   -f  read another list file than the system's own
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pdu/archive.h"
#include "pdu/paths.h"
#include "supervisor.h"

int main(int argc, char** argv)
{
    std::string list = PDU_SERVICE_LIST;
    int logOptions = LOG_NDELAY;
    int opt;
    while ((opt = getopt(argc, argv, "ef:h")) != -1) {
        switch (opt) {
        case 'e': logOptions |= LOG_PERROR; break;
        case 'f': list = optarg; break;
        default: std::fprintf(stderr, "usage: %s [-e] [-f list-file]\n", argv[0]); return opt == 'h' ? 0 : 2;
        }
    }
    openlog("supervisor", logOptions, LOG_DAEMON);
    // A settings import cut short by the power's loss goes back before any service reads the files.
    settingsImportRecover();
    int rc = sup::Supervisor(list).run();
    closelog();
    return rc;
}
