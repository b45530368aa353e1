// netconfirm SECONDS: started detached by networkSettingsApply once the
// network files are written. Takes the interfaces down and up again with the
// new settings, then waits for the operator's confirmation (the network
// state byte cleared by networkSettingsConfirm: the confirmation page, a
// sign-in or the console). When none comes within SECONDS, the confirmed
// settings kept by lanConfigSave are restored, written out and taken up, and
// the state is confirmed again, so a change that cut the operator off
// undoes itself.

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "pdu/files.h"
#include "pdu/lan.h"
#include "pdu/netstate.h"
#include "pdu/util.h"

namespace {

volatile sig_atomic_t stopped = 0;

void onTerm(int) { stopped = 1; }

bool ownPidFile()
{
    char text[32] = {};
    return pdu_file_read(PDU_NETCONFIRM_PID_PATH, text, sizeof text - 1) > 0 &&
        std::strtol(text, nullptr, 10) == static_cast<long>(getpid());
}

void dropPidFile()
{
    if (ownPidFile()) unlink(PDU_NETCONFIRM_PID_PATH);
}

int restore()
{
    char* text = nullptr;
    {
        JsonReadSession session;
        if (jsonSettingsReadOpen(&session, PDU_LAN_CONFIRMED_PATH) != 0) {
            syslog(LOG_ERR, "No confirmed network settings to restore, the new ones stay");
            return -1;
        }
        if (session.root) text = strdup(session.text);
        jsonReadSessionClose(&session);
    }
    if (!text) {
        syslog(LOG_ERR, "The confirmed network settings are unreadable, the new ones stay");
        return -1;
    }
    const int rc = pduFileReplaceLocked(PDU_LAN_CONFIG_PATH, text, std::strlen(text));
    std::free(text);
    if (rc != 0) return rc;
    LanConfig config;
    if (!pduFileLoaded(lanConfigLoad(&config)) || lanConfigApply(&config) != 0) return -1;
    return networkInterfacesRestart();
}

}  // namespace

int main(int argc, char** argv)
{
    openlog("netconfirm", LOG_PID, LOG_DAEMON);
    uint32_t seconds = 0;
    if (argc != 2 || !parseUnsignedNumber(argv[1], 1, 86400, &seconds)) {
        std::fprintf(stderr, "usage: netconfirm SECONDS\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    char pid[32];
    const int n = std::snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
    pdu_make_parents(PDU_NETCONFIRM_PID_PATH);
    pduFileReplaceLocked(PDU_NETCONFIRM_PID_PATH, pid, static_cast<size_t>(n), false);

    networkInterfacesRestart();
    syslog(LOG_INFO, "Network settings applied, waiting %u s for their confirmation", seconds);

    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (stopped) {
            // A newer change took over (or the system stops).
            dropPidFile();
            return 0;
        }
        if (networkSettingsAreConfirmed()) {
            syslog(LOG_INFO, "Network settings confirmed");
            dropPidFile();
            return 0;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= static_cast<time_t>(seconds)) break;
        const timespec pause{0, 200 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    syslog(LOG_WARNING, "(F) Network settings were not confirmed in %u s, the previous settings are restored", seconds);
    const int rc = restore();
    networkSettingsConfirm();
    dropPidFile();
    return rc == 0 ? 0 : 1;
}
