// The guard path's latency: from `board set gpio.192 1` (a guard-group door
// contact opening, the guard armed) to the inputs report's change, to the
// guard report's alarm and to the queued "GUARD" mail, over many runs, beside
// the two 500 ms passes (inputd's, then guardd's) that bound it. A program,
// not a test.
//
//   sim/sandbox --build BUILD -- BUILD/bin/monitoring_bench [runs]
#include <mqueue.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <vector>

#include "pdu/guard.h"
#include "pdu/inputs.h"
#include "pdu/mail.h"
#include "pdusim/testkit.h"
#include "relayd_harness.h"

using namespace relayd_e2e;

namespace {

// Monotonic seconds as a double, unaffected by changes to the wall clock.
double monoNow()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Maps the report's shared segment, copies the whole report into *r, and unmaps it again; returns
// false when the segment is absent or the copy fails. Each poll pays for a full init and deinit.
template <typename Report>
bool copyOf(ReportType_t type, Report* r)
{
    ReportShmem handle;
    if (reportShmemInit(type, &handle) != 0) return false;
    reportLockApiInit(type);
    bool ok = reportCopyOut(&handle, r, sizeof *r) == 0;
    reportShmemDeinit(&handle);
    return ok;
}

struct Summary {
    size_t n = 0;
    double median = 0, max = 0;
};

// Takes a sorted copy; the median is element n/2, the upper one for an even n (v[20] of 40).
// Values are converted from seconds to ms.
Summary summarise(std::vector<double> v)
{
    Summary s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.n = v.size();
    s.median = v[v.size() / 2] * 1000;
    s.max = v.back() * 1000;
    return s;
}

// Polls until done() or the time is up; the time it answered.
template <typename F>
double until(F done, double limit)
{
    double end = monoNow() + limit;
    while (monoNow() < end) {
        if (done()) return monoNow();
        usleep(500);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Defaults to 40 runs; text that atoi cannot read gives 0 runs and prints only the headers.
    int runs = argc > 1 ? std::atoi(argv[1]) : 40;
    if (std::system("rm -rf /home/system/settings/pdu /home/system/state /tmp/misc") != 0) return 1;
    if (!placeFactoryFiles()) return 1;
    // One digital input named Door, and an enabled guard with an alarm delay of 30.
    writeFile("/home/system/settings/pdu/inputs.json", "{\"ob\":[],\"din\":[\"Door;1;0;0;0;1;1;0\"],\"ain\":[]}");
    writeFile("/home/system/settings/pdu/guard.json", "{\"enabled\":true,\"alarm\":{\"delay\":30,\"time\":0}}");
    pdusim::testkit::Simulator sim("default.json");
    // Removes a leftover mail queue so that an earlier run's mail is not read as this one's.
    mq_unlink(kMailQueueName);
    pduSMTPBegin();
    pid_t inputd = spawn({buildDir() + "/bin/inputd"});
    pid_t guardd = spawn({buildDir() + "/bin/guardd"});
    InputsReport in{};
    GuardReport g{};
    // Measuring starts only once inputd reports one input and guardd reports the guard on.
    if (!waitFor([&] { return copyOf(REPORT_TYPE_INPUTS, &in) && in.dinNumber == 1; }, 15) ||
        !waitFor([&] { return copyOf(REPORT_TYPE_GUARD, &g) && g.guardIsOn; }, 15)) {
        std::fprintf(stderr, "the services did not start\n");
        return 1;
    }
    pduGuardBegin();
    std::vector<double> toInputs, toGuard, toMail;
    char mail[kMailMessageSize + 1];
    for (int i = 0; i < runs; ++i) {
        // Drains the queue so that tMail can only come from this opening.
        while (pduSMTPGet(mail, sizeof mail, 0) == 0) {}
        // Spread the opening over the services' passes.
        usleep(100000 + (useconds_t)(i * 37 % 500) * 1000);
        double t0 = monoNow();
        sim.command("board set gpio.192 1");
        double tInputs = -1, tGuard = -1, tMail = -1;
        // Each run gets 5 s; a stage not seen by then is left out of its list, so a list's n can
        // fall below runs.
        double end = t0 + 5;
        while (monoNow() < end && (tInputs < 0 || tGuard < 0 || tMail < 0)) {
            if (tInputs < 0 && copyOf(REPORT_TYPE_INPUTS, &in) && in.dins[0].common.status == PDU_STATUS_ALARM)
                tInputs = monoNow();
            if (tGuard < 0 && copyOf(REPORT_TYPE_GUARD, &g) && g.status == PDU_STATUS_ALARM && g.alarmIsOn)
                tGuard = monoNow();
            if (tMail < 0) {
                while (pduSMTPGet(mail, sizeof mail, 0) == 0)
                    if (std::strstr(mail, "\"tag\":\"GUARD\"")) tMail = monoNow();
            }
            usleep(500);
        }
        if (tInputs > 0) toInputs.push_back(tInputs - t0);
        if (tGuard > 0) toGuard.push_back(tGuard - t0);
        if (tMail > 0) toMail.push_back(tMail - t0);
        // Back to normal: the contact closed, the alarm confirmed.
        sim.command("board set gpio.192 0");
        until([&] { return copyOf(REPORT_TYPE_INPUTS, &in) && in.dins[0].common.status == PDU_STATUS_NORMAL; }, 5);
        // Confirms the alarm so that the next run starts from a normal guard report.
        pduGuardAlarmQuit("bench");
        until([&] { return copyOf(REPORT_TYPE_GUARD, &g) && g.status == PDU_STATUS_NORMAL; }, 5);
    }
    // Pairs with the pduGuardBegin above.
    pduGuardEnd();
    stopAndWait(guardd);
    stopAndWait(inputd);
    std::printf("guard path, %d runs, times in ms from `board set gpio.192 1`\n", runs);
    std::printf("bound: inputd's pass (500) + guardd's pass (500) = 1000 at worst, 500 on average\n");
    for (auto [what, v] :
         {std::pair{"inputs report status 2", &toInputs}, std::pair{"guard report alarm, signal on", &toGuard},
          std::pair{"\"GUARD\" mail queued", &toMail}}) {
        Summary s = summarise(*v);
        std::printf("%-32s n=%-3zu median %7.1f  worst %7.1f\n", what, s.n, s.median, s.max);
    }
    return 0;
}
