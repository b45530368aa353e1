// Access decision latency with extdevd: a PIN on the access-control channel
// (as the keypad driver sends it) to the card lock's open write in pdusim's
// frame log (line 2 at 9600, paced), idle and while acsd provisions 30 cards.
//
// A program, not a test. Run it in a sandbox:
//   sim/sandbox --build build -- build/bin/acsd_extdevd_bench [samples]
#include <algorithm>
#include <cstdio>

#include "acsd_extdevd_setup.h"
#include "pdu/acs_channel.h"

using namespace extdevd_e2e;
using namespace acsd_extdevd;

namespace {

// Seconds from the PIN to the open write; -1 when none came within 30 s.
double onePin(pdusim::testkit::Simulator& sim)
{
    sim.command("framelog 2 clear");
    const double sent = monotonicNow();
    pduAcsPasswordEntered(4, "1234");
    double at = -1;
    waitFor(
        [&] {
            for (const Frame& f : frameLog(sim, 2)) {
                if (openWrites({f}) == 1 && f.t >= sent) {
                    at = f.t;
                    return true;
                }
            }
            return false;
        },
        30);
    return at < 0 ? -1 : at - sent;
}

void show(const char* name, std::vector<double> s)
{
    std::sort(s.begin(), s.end());
    if (s.empty() || s.front() < 0) {
        std::printf("%-22s no open write\n", name);
        return;
    }
    std::printf("%-22s n=%zu median %.1f ms, worst %.1f ms\n", name, s.size(), s[s.size() / 2] * 1000, s.back() * 1000);
}

}  // namespace

int main(int argc, char** argv)
{
    const int samples = argc > 1 ? std::atoi(argv[1]) : 10;
    reportClear();
    if (std::system("rm -rf /home/system/settings/pdu /home/system/state") != 0) return 1;
    pdusim::testkit::Simulator sim(kScenario);
    writeSetup();
    const size_t logStart = syslogText().size();
    auto logged = [&](const std::string& what) { return countOf(syslogText().substr(logStart), what); };
    const pid_t extdevd = spawn({buildDir() + "/bin/extdevd"});
    waitEntry(
        kLock,
        [](const ExtdevReportEntry& e) { return e.status == PDU_STATUS_NORMAL && e.state != DEVICE_STATE_STARTING; },
        30);
    const pid_t acsd = spawn({buildDir() + "/bin/acsd"});
    if (!waitFor([&] { return logged("was added to device \"Lock\"") > 0; }, 30)) {
        std::fprintf(stderr, "acsd did not provision the lock\n");
        return 1;
    }
    std::vector<double> idle;
    for (int i = 0; i < samples; ++i) {
        idle.push_back(onePin(sim));
        usleep(700000);
    }
    show("idle", idle);
    std::vector<double> busy;
    const int provisions = logged("Applying ACS settings");
    writeAcs("u", 30);
    waitFor([&] { return logged("Applying ACS settings") > provisions; }, 10);
    for (int i = 0; i < 3; ++i) busy.push_back(onePin(sim));
    show("during provisioning", busy);
    stopAndWait(acsd);
    stopAndWait(extdevd);
    return 0;
}
