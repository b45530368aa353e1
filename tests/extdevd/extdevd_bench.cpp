// extdevd's poll pass on one paced line: N devices on line 2 at 9600 and at
// 19200 8N1. For each N, one pass as pdusim's frame log shows it (from the
// first request of the first device to the last answer of the last) next to
// the wire time of its frames plus the 5 ms pauses after each device; per
// rate, the largest N whose pass fits the 500 ms period.
//
// A program, not a test. Run it in a sandbox:
//   sim/sandbox --build build -- build/bin/extdevd_bench [max-N]
// Devices: flood sensors, and transfer switches as every third device when
// extdevd drives them (EXTDEVD_BENCH_ATS=1).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "extdevd_harness.h"

using namespace extdevd_e2e;

namespace {

struct Pass {
    double seconds = 0;  // first request to last answer
    double wire = 0;     // the frames' bytes at the line's rate, plus the pauses
    int frames = 0;
    bool ok = false;
};

bool withSwitches()
{
    const char* e = std::getenv("EXTDEVD_BENCH_ATS");
    return e && *e == '1';
}

int addressOf(int k) { return k + 1; }
bool isSwitch(int k) { return withSwitches() && k % 3 == 2; }

// One run: N devices at a rate; the median pass of a few.
Pass measure(int baud, int n)
{
    std::string devices;
    std::vector<std::string> entries;
    (void)std::system("rm -rf /home/system/settings/pdu");
    for (int k = 0; k < n; ++k) {
        const int a = addressOf(k);
        devices += std::string(k ? "," : "") + R"({"id": "d)" + std::to_string(k) + R"(", )" +
            (isSwitch(k) ? R"("type": "ats", "address": )" : R"("type": "flood", "address": )") + std::to_string(a) +
            "}";
        entries.push_back("d" + std::to_string(k) + ";1;" + std::to_string(k + 1) + ";0;0;0;2;" +
                          (isSwitch(k) ? "7" : "6") + ";2");
        writeTemplate(k + 1,
                      isSwitch(k) ? R"({"id":)" + std::to_string(a) + "}"
                                  : R"({"id":)" + std::to_string(a) + R"(,"alarmdelay":0,"baud":9600})");
    }
    pdusim::testkit::Simulator sim(R"({"lines": [{"line": 2, "device": "/dev/ttyS2", "baud": )" + std::to_string(baud) +
                                   R"(, "pacing": true, "devices": [)" + devices + "]}]}");
    writeSerial(serialSettings(baud));
    writeDevices(entries);
    reportClear();
    pid_t extdevd = spawn({buildDir() + "/bin/extdevd"});
    // A few passes after every device answered once.
    waitFor(
        [&] {
            auto r = std::make_unique<ExtdevReport>();
            return reportRead(r.get()) && r->num == n && r->device[n - 1].state != DEVICE_STATE_STARTING;
        },
        30);
    sim.command("framelog 2 clear");
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    std::vector<Frame> log = frameLog(sim, 2);
    stopAndWait(extdevd);

    const double byteTime = 10.0 / baud;
    const int first = addressOf(0), last = addressOf(n - 1);
    // A pass starts at the first request of the first device's poll (after
    // another device's frames, or after the idle rest of the period: one
    // device alone); it ends with the last frame of the last device before
    // the next pass starts.
    std::vector<size_t> starts;
    for (size_t i = 0; i < log.size(); ++i) {
        if (!log[i].in || hexByte(log[i].hex, 0) != first) continue;
        const bool idleBefore = i > 0 && log[i].t - (log[i - 1].t + (double)log[i - 1].hex.size() / 2 * byteTime) > 0.1;
        if (i == 0 || hexByte(log[i - 1].hex, 0) != first || idleBefore) starts.push_back(i);
    }
    std::vector<Pass> passes;
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        size_t end = starts[k];
        for (size_t j = starts[k]; j < starts[k + 1]; ++j)
            if (hexByte(log[j].hex, 0) == last) end = j;
        Pass p;
        for (size_t j = starts[k]; j <= end; ++j) {
            p.wire += (double)log[j].hex.size() / 2 * byteTime;
            ++p.frames;
        }
        p.seconds = log[end].t + (double)log[end].hex.size() / 2 * byteTime - log[starts[k]].t;
        p.wire += n * 0.005;
        p.ok = true;
        passes.push_back(p);
    }
    if (passes.empty()) return Pass{};
    std::sort(passes.begin(), passes.end(), [](const Pass& a, const Pass& b) { return a.seconds < b.seconds; });
    return passes[passes.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const int maxN = argc > 1 ? std::atoi(argv[1]) : 50;
    std::printf("extdevd poll pass, pacing on, devices on line 2 (%s)\n",
                withSwitches() ? "flood sensors, every third a transfer switch" : "flood sensors");
    for (int baud : {9600, 19200}) {
        std::printf("\n%d 8N1\n%4s %10s %10s %7s\n", baud, "N", "pass ms", "wire ms", "frames");
        std::map<int, Pass> seen;
        auto at = [&](int n) {
            if (!seen.count(n)) {
                seen[n] = measure(baud, n);
                std::printf("%4d %10.1f %10.1f %7d\n", n, seen[n].seconds * 1000, seen[n].wire * 1000, seen[n].frames);
                std::fflush(stdout);
            }
            return seen[n];
        };
        at(1);
        Pass ten = at(std::min(10, maxN));
        // The cost per device from the two, then the largest N within the
        // period, confirmed by measuring around it.
        double perDevice = (ten.seconds - at(1).seconds) / (std::min(10, maxN) - 1);
        int guess = perDevice > 0 ? (int)((0.5 - at(1).seconds) / perDevice) + 1 : maxN;
        guess = std::max(1, std::min(guess, maxN));
        int best = 0;
        for (int n = std::max(1, guess - 2); n <= std::min(maxN, guess + 2); ++n)
            if (at(n).ok && at(n).seconds <= 0.5) best = std::max(best, n);
        std::printf("largest N within 500 ms at %d: %d%s\n", baud, best, best == maxN ? " (the most tried)" : "");
    }
    return 0;
}
