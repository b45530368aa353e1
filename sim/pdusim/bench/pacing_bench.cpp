// Pacing benchmark: how long a libmodbus read of 100 holding registers takes
// through pdusim with pacing on, against the time the line rate gives.
//
//   sim/sandbox --build build -- build/bin/pdusim_bench [reads]
// Outside a sandbox it runs under a private folder in /tmp.
#include <modbus/modbus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pdusim/testkit.h"

namespace {

// Durations in seconds over the measured reads.
struct Result {
    double median, mean, min, max;
};

// Starts a simulator with one paced line at the given baud and format, then times reads + 3 reads
// and keeps the last ones; any failure ends the process.
Result measure(int baud, const char* format, int reads)
{
    std::string scenario = std::string(R"({"lines": [{"line": 1, "device": "/dev/ttyS1", "pacing": true, "baud": )") +
        std::to_string(baud) + R"(, "format": ")" + format +
        R"(", "devices": [{"type": "cpdu", "unitId": 1, "modules": [{"family": 16, "variant": 2}]}]}]})";
    pdusim::testkit::Options opt;
    // With neither variable set, the run gets its own temporary root, removed at the end.
    if (!std::getenv("PDU_SANDBOX_DIR") && !std::getenv("PDUSIM_TEST_ROOT")) {
        char tmpl[] = "/tmp/pdusim-bench-XXXXXX";
        if (!mkdtemp(tmpl)) std::exit(1);
        opt.root = tmpl;
    }
    pdusim::testkit::Simulator sim(scenario, opt);
    // The format string is split by position: "8E1" gives parity 'E', 8 data bits and 1 stop bit.
    modbus_t* m = modbus_new_rtu(sim.device().c_str(), baud, format[1], format[0] - '0', format[2] - '0');
    if (!m || modbus_connect(m) != 0) {
        std::fprintf(stderr, "can't open %s\n", sim.device().c_str());
        std::exit(1);
    }
    modbus_set_slave(m, 16);
    // Two seconds leaves ample room: one read at 9600 baud takes about 222 ms on the wire.
    modbus_set_response_timeout(m, 2, 0);
    uint16_t regs[100];
    std::vector<double> t;
    for (int i = 0; i < reads + 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (modbus_read_registers(m, 0x2A00, 100, regs) != 100) {
            std::fprintf(stderr, "read failed: %s\n", modbus_strerror(errno));
            std::exit(1);
        }
        double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (i >= 3) t.push_back(d);  // the first reads settle the line
    }
    modbus_close(m);
    modbus_free(m);
    // Only a root made here is removed, and only after the simulator has stopped.
    if (!opt.root.empty()) {
        sim.stop();
        std::string cmd = "rm -rf " + opt.root;
        [[maybe_unused]] int r = std::system(cmd.c_str());
    }
    std::sort(t.begin(), t.end());
    double sum = 0;
    for (double d : t) sum += d;
    // With an even count the upper middle is taken: 50 reads give t[25]. measure always has at
    // least one read, so t is never empty.
    return {t[t.size() / 2], sum / double(t.size()), t.front(), t.back()};
}

}  // namespace

int main(int argc, char** argv)
{
    int reads = argc > 1 ? std::atoi(argv[1]) : 50;
    // A non-number gives atoi 0, which falls back to 50.
    if (reads < 1) reads = 50;
    struct Case {
        int baud;
        const char* format;
        // Characters on the wire per byte: start, 8 data, optional parity, stop, so 8N1 is 10 and
        // 8E1 is 11.
        int bits;
    };
    for (Case c : {Case{115200, "8N1", 10}, Case{19200, "8E1", 11}, Case{9600, "8N1", 10}}) {
        // 8 request bytes, 5 + 200 answer bytes; the device answers after 3.5 characters
        // of silence (1.75 ms above 19200 baud).
        double wire = (8 + 205) * double(c.bits) / c.baud;
        // At 9600 baud: wire = 213 × 10 / 9600 ≈ 221.9 ms and gap = 3.5 × 10 / 9600 ≈ 3.65 ms.
        double gap = c.baud > 19200 ? 0.00175 : 3.5 * c.bits / c.baud;
        // Below 19200 baud a fifth of the reads, at least 5, are made: 50 gives 10.
        Result r = measure(c.baud, c.format, c.baud < 19200 ? std::max(5, reads / 5) : reads);
        std::printf("%6d baud %s: 100 registers in %.2f ms median (mean %.2f, min %.2f, max %.2f); "
                    "line time %.2f ms on the wire, %.2f ms with the 3.5-character gap: %+.1f %%\n",
                    c.baud, c.format, r.median * 1e3, r.mean * 1e3, r.min * 1e3, r.max * 1e3, wire * 1e3,
                    (wire + gap) * 1e3, (r.median / (wire + gap) - 1) * 100);
    }
    return 0;
}
