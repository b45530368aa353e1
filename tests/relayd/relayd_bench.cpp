// Switching latency of relayd with pdusim pacing the internal bus at its baud
// rate: from a switch request put on "/mq-relays-input" to the function-6
// frame's first byte on the line (pdusim's frame log), to the reply, and to
// the relays report showing the new state. A program, not a test.
//
//   sim/sandbox --build BUILD -- BUILD/bin/relayd_bench [switches]
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "pdusim/testkit.h"
#include "relayd_harness.h"

using namespace relayd_e2e;

namespace {

double monoNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Time stamp (pdusim's CLOCK_MONOTONIC) of the first logged request frame
// that starts with `prefix` (hex); -1 when there is none.
double frameTime(const std::string& log, const std::string& prefix) {
    size_t p = log.find(" in " + prefix);
    if (p == std::string::npos) return -1;
    size_t sp = log.rfind(' ', p - 1);
    return std::atof(log.substr(sp + 1, p - sp - 1).c_str());
}

void summary(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("%-30s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, (size_t)(q * (double)(v.size() - 1) + 0.5))] * 1000; };
    std::printf("%-30s n=%zu  min %.2f  median %.2f  p95 %.2f  max %.2f ms\n", what, v.size(), at(0), at(0.5),
                at(0.95), at(1));
}

}  // namespace

int main(int argc, char** argv) {
    int switches = argc > 1 ? std::atoi(argv[1]) : 50;
    if (!placeFactoryFiles()) return 1;
    pdusim::testkit::Options options;
    options.args = {"--pacing", "on"};
    pdusim::testkit::Simulator sim("default.json", options);
    pid_t relayd = spawn({buildDir() + "/bin/relayd"});
    RelaysReport r{};
    if (!waitFor([&] { return reportRead(&r) && r.pdu[0].loadNum == 12 && r.pdu[0].loads[6].current > 0; }, 30)) {
        std::fprintf(stderr, "relayd did not publish\n");
        stopAndWait(relayd);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (pduRelaysBegin("/mq-relays-out-bench") != 0) return 1;
    std::vector<double> toFrame, toReply, toReport;
    uint8_t state = r.pdu[0].loads[5].isOn ? 0 : 1;
    for (int i = 0; i < switches; ++i, state ^= 1) {
        sim.command("framelog 1 clear");
        pduRelaysFeedbackResponseClear("/bench.in");
        // Spread the requests over the poll cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(37 + 13 * (i % 7)));
        double t0 = monoNow();
        if (pduRelaysLoadSwitch(0, 5, state, "/bench.in") != 0) break;
        RelaysResponse reply{};
        bool replied = pduRelaysFeedbackResponseTimedGet("/bench.in", &reply, 5) == 0;
        double tReply = monoNow();
        bool shown = waitFor([&] { return reportRead(&r) && r.pdu[0].loads[5].isOn == state; }, 5);
        double tReport = monoNow();
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "01060505000%u", state);
        double tFrame = frameTime(sim.command("framelog 1"), prefix);
        if (tFrame > 0) toFrame.push_back(tFrame - t0);
        if (replied) toReply.push_back(tReply - t0);
        if (shown) toReport.push_back(tReport - t0);
    }
    pduRelaysEnd();
    std::printf("relayd switching latency, line 1 paced at 115200 baud, %d switches\n", switches);
    summary("request -> function-6 frame", toFrame);
    summary("request -> reply", toReply);
    summary("request -> report shows it", toReport);
    stopAndWait(relayd);
    return 0;
}
