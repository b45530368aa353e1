// Access decision latency with extdevd: a PIN on the access-control channel
// (as the keypad driver sends it) to the card lock's open write in pdusim's
// frame log (line 2 at 9600, paced), idle and while acsd provisions 30 cards.
// With "flood SECONDS": decisions (PINs keyed at the panel, cards swiped at
// the lock) while the scripts account sends requests to acsd's socket
// without pause for that long; each decision's time from the key or swipe
// to acsd's log line, acsd's pid before and after, and the access log's
// lines of the flood.
//
// A program, not a test. Run it in a sandbox:
//   sim/sandbox --build build -- build/bin/acsd_extdevd_bench [samples]
//   sim/sandbox --build build -- build/bin/acsd_extdevd_bench flood 25
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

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

int latency(int samples)
{
    DoorScenario door;
    if (!door.start() || !door.logShows("was added to device \"Lock\"", 30)) {
        std::fprintf(stderr, "acsd did not provision the lock\n");
        return 1;
    }
    std::vector<double> idle;
    for (int i = 0; i < samples; ++i) {
        idle.push_back(onePin(door.simulator()));
        usleep(700000);
    }
    show("idle", idle);
    std::vector<double> busy;
    const int provisions = door.logged("Applying ACS settings");
    writeAcs("u", 30);
    waitFor([&] { return door.logged("Applying ACS settings") > provisions; }, 10);
    for (int i = 0; i < 3; ++i) busy.push_back(onePin(door.simulator()));
    show("during provisioning", busy);
    return 0;
}

int flood(double seconds)
{
    uid_t uid;
    gid_t gid;
    if (!scriptsAccount(&uid, &gid)) {
        std::fprintf(stderr, "the sandbox has no scripts account (run as root)\n");
        return 1;
    }
    DoorScenario door;
    if (!door.start() || !door.logShows("was added to device \"Lock\"", 30)) {
        std::fprintf(stderr, "acsd did not provision the lock\n");
        return 1;
    }
    door.sim("dev set 2 lock event 2");
    const pid_t acsd = door.acsd();
    struct Decision {
        const char* command;
        const char* line;
    };
    const Decision decisions[] = {
        {"dev set 2 pad pin 1234", "(F) ACS: User \"u\" entered password, reader \"Pad\". Access is allowed"},
        {"dev set 2 lock swipe 1001",
         "(F) ACS: User \"u\" swiped card #1001(mifare_classic), reader \"Lock\". Access is allowed"},
        {"dev set 2 pad pin 4321", "(F) ACS: Unknown password was entered, reader \"Pad\""},
        {"dev set 2 lock swipe 77", "(F) ACS: Unknown card #77("},
    };
    const size_t mark = door.log().size();
    const double begin = monotonicNow();
    RequestFlood requests(uid, gid);
    requests.started(5);
    std::vector<double> times;
    int missed = 0;
    for (int n = 0; monotonicNow() - begin < seconds; ++n) {
        const Decision& d = decisions[n % 4];
        const int before = door.logged(d.line);
        const double at = monotonicNow();
        door.sim(d.command);
        if (waitFor([&] { return door.logged(d.line) > before; }, 5)) {
            times.push_back(monotonicNow() - at);
        } else {
            ++missed;
            std::printf("no decision within 5 s: %s\n", d.command);
        }
        usleep(300000);  // the panel takes the next PIN after a read of none
    }
    requests.stop();
    const double flooded = monotonicNow() - begin;
    const std::string log = door.log().substr(mark);
    int accessLines = 0, refused = 0;
    for (size_t p = 0; p < log.size();) {
        const size_t end = log.find('\n', p);
        const std::string line = log.substr(p, end == std::string::npos ? std::string::npos : end - p);
        if (line.rfind("local1.", 0) == 0) {
            ++accessLines;
            if (line.find("ACS request from uid") != std::string::npos) {
                ++refused;
                std::printf("  %s\n", line.c_str());
            }
        }
        p = end == std::string::npos ? log.size() : end + 1;
    }
    std::sort(times.begin(), times.end());
    std::printf("flood of %.1f s from uid %d: %zu decisions, %d missed", flooded, (int)uid, times.size(), missed);
    if (!times.empty())
        std::printf(", median %.0f ms, worst %.0f ms", times[times.size() / 2] * 1000, times.back() * 1000);
    std::printf("\nacsd pid %d before, %s after; \"Request-thread does not answer\" %d, \"Finished\" %d\n", (int)acsd,
                ::kill(acsd, 0) == 0 && door.acsd() == acsd ? "the same and running" : "gone",
                countOf(log, "Request-thread does not answer"), countOf(log, "[ACS]: Finished"));
    std::printf("access log (local1) lines during the flood: %d, of them refused-request lines: %d\n", accessLines,
                refused);
    return missed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], "flood") == 0) return flood(std::atof(argv[2]));
    return latency(argc > 1 ? std::atoi(argv[1]) : 10);
}
