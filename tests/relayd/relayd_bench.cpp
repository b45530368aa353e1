// relayd on the internal bus with pdusim pacing it at 115200 8N1: the own
// unit's poll-cycle time (between two reads of the first module's power
// block in pdusim's frame log) and the switching latency (a switch request
// put on "/mq-relays-input" to the function-6 frame's first byte on the
// line, to the reply, to the report showing it), scenario by scenario: the
// default rack, and the rack with a display module and the built-in transfer
// switch (what panel sync and the switch cost per cycle). A program, not a test.
//
//   sim/sandbox --build BUILD -- BUILD/bin/relayd_bench [switches] [scenario...]
//       [--relayd PATH]... [--rounds N]
//
// Several --relayd programs (a build before and after a change) are measured
// in turn, round after round, so that the load of a shared machine falls on
// each alike; every program's figures are pooled over the rounds. Without
// --relayd: BUILD/bin/relayd, one round. Programs of a build without
// sanitizers give the board's figures: sim/sandbox --build build-run -- ...
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "pdusim/testkit.h"
#include "relayd_harness.h"

using namespace relayd_e2e;

namespace {

double monoNow()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Time stamps (pdusim's CLOCK_MONOTONIC) of the logged request frames that
// start with `prefix` (hex), oldest first.
std::vector<double> frameTimes(const std::string& log, const std::string& prefix)
{
    std::vector<double> out;
    for (size_t p = log.find(" in " + prefix); p != std::string::npos; p = log.find(" in " + prefix, p + 1)) {
        size_t sp = log.rfind(' ', p - 1);
        size_t start = sp == std::string::npos ? 0 : sp + 1;
        out.push_back(std::atof(log.substr(start, p - start).c_str()));
    }
    return out;
}

struct Summary {
    size_t n = 0;
    double median = 0, p95 = 0, max = 0;
};

Summary summarise(std::vector<double> v)
{
    Summary s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, (size_t)(q * (double)(v.size() - 1) + 0.5))] * 1000; };
    s.n = v.size();
    s.median = at(0.5);
    s.p95 = at(0.95);
    s.max = at(1);
    return s;
}

// Samples of one program on one scenario, over every round.
struct Samples {
    std::vector<double> cycles, toFrame, toReply, toReport;
};

struct Result {
    std::string scenario;
    Summary cycle, toFrame, toReply, toReport;
};

bool runScenario(const std::string& name, const std::string& program, int switches, Samples* out)
{
    std::string path = pdusim::testkit::scenarioPath(name + ".json");
    if (std::system("rm -rf /home/system/settings/pdu /home/system/state /tmp/misc") != 0) return false;
    if (!placeFactoryFiles(path)) return false;
    pdusim::testkit::Options options;
    options.args = {"--pacing", "on"};
    pdusim::testkit::Simulator sim(name + ".json", options);
    int32_t started = (int32_t)time(nullptr) + 1;  // the segment may still hold the last run's report
    pid_t relayd = spawn({program});
    RelaysReport r{};
    if (!waitFor(
            [&] {
                return reportRead(&r) && r.lastTimeUpdated > started && r.pdu[0].loadNum > 6 &&
                    r.pdu[0].loads[6].current > 0;
            },
            30)) {
        std::fprintf(stderr, "%s: relayd did not publish\n", name.c_str());
        stopAndWait(relayd);
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Poll cycles: 10 s of the frame log.
    sim.command("framelog 1 clear");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::vector<double> starts = frameTimes(sim.command("framelog 1 4000"), "01040000000F");
    for (size_t i = 1; i < starts.size(); ++i) out->cycles.push_back(starts[i] - starts[i - 1]);

    // Switching the last outlet of the module at 2 (its relay 6, 0x0505).
    if (pduRelaysBegin("/mq-relays-out-bench") != 0) return false;
    int load = r.pdu[0].loadNum - 1;
    std::vector<double>& toFrame = out->toFrame;
    std::vector<double>& toReply = out->toReply;
    std::vector<double>& toReport = out->toReport;
    uint8_t state = r.pdu[0].loads[load].isOn ? 0 : 1;
    for (int i = 0; i < switches; ++i, state ^= 1) {
        sim.command("framelog 1 clear");
        pduRelaysFeedbackResponseClear("/bench.in");
        // Spread the requests over the poll cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(37 + 13 * (i % 7)));
        double t0 = monoNow();
        if (pduRelaysLoadSwitch(0, (uint8_t)load, state, "/bench.in") != 0) break;
        RelaysResponse reply{};
        bool replied = pduRelaysFeedbackResponseTimedGet("/bench.in", &reply, 5) == 0;
        double tReply = monoNow();
        bool shown = waitFor([&] { return reportRead(&r) && r.pdu[0].loads[load].isOn == state; }, 5);
        double tReport = monoNow();
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "02060505000%u", state);
        std::vector<double> f = frameTimes(sim.command("framelog 1"), prefix);
        if (!f.empty()) toFrame.push_back(f.front() - t0);
        if (replied) toReply.push_back(tReply - t0);
        if (shown) toReport.push_back(tReport - t0);
    }
    pduRelaysEnd();
    stopAndWait(relayd);
    return true;
}

void row(const char* what, const std::vector<Result>& results, Summary Result::*field)
{
    std::printf("%-32s", what);
    for (const Result& r : results) {
        const Summary& s = r.*field;
        std::printf("  n=%-3zu med %7.2f p95 %7.2f max %7.2f", s.n, s.median, s.p95, s.max);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    int switches = 30;
    int rounds = 1;
    bool switchesGiven = false;
    std::vector<std::string> names, programs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--relayd" && i + 1 < argc) {
            programs.push_back(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (!switchesGiven && !a.empty() && std::isdigit((unsigned char)a[0])) {
            switches = std::atoi(a.c_str());
            switchesGiven = true;
        } else {
            names.push_back(a);
        }
    }
    if (names.empty()) names = {"default", "display-ats"};
    if (programs.empty()) programs = {buildDir() + "/bin/relayd"};
    // samples[program][scenario], pooled over the rounds.
    std::vector<std::vector<Samples>> samples(programs.size(), std::vector<Samples>(names.size()));
    for (int round = 0; round < rounds; ++round)
        for (size_t p = 0; p < programs.size(); ++p)
            for (size_t n = 0; n < names.size(); ++n) {
                std::fprintf(stderr, "round %d: %s on %s\n", round + 1, programs[p].c_str(), names[n].c_str());
                if (!runScenario(names[n], programs[p], switches, &samples[p][n])) return 1;
            }
    std::printf("relayd on line 1 paced at 115200 8N1, %d switches per scenario and round, %d round(s), times in ms\n",
                switches, rounds);
    for (size_t p = 0; p < programs.size(); ++p) {
        std::vector<Result> results;
        for (size_t n = 0; n < names.size(); ++n) {
            const Samples& s = samples[p][n];
            results.push_back(
                {names[n], summarise(s.cycles), summarise(s.toFrame), summarise(s.toReply), summarise(s.toReport)});
        }
        std::printf("%s\n%-32s", programs[p].c_str(), "scenario");
        for (const Result& r : results) std::printf("  %-41s", r.scenario.c_str());
        std::printf("\n");
        row("own unit poll cycle", results, &Result::cycle);
        row("request -> function-6 frame", results, &Result::toFrame);
        row("request -> reply", results, &Result::toReply);
        row("request -> report shows it", results, &Result::toReport);
    }
    return 0;
}
