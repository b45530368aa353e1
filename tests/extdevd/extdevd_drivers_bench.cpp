// Bus time of extdevd's climate, expander and access drivers on one paced
// line, at 9600 and at 19200 8N1, as pdusim's frame log shows it:
//   - each driver alone (the card lock and the keypad panel behind a door
//     hub): its poll from its first request to its last answer, the number of
//     exchanges, and the wire time of those frames (10 bits a byte);
//   - a mixed line (a door hub with its lock and panel, a model-1
//     conditioner, a thermostat and an expander): every device's poll, the
//     whole pass and the period it keeps next to the 500 ms it aims at;
//   - on the mixed line, a door contact changed at the hub until extdevd's
//     report shows it;
//   - a script device's round trip: a request message from the script side
//     (one holding-register read; a text alone) until its answer.
// Each figure is the median of the passes (or tries) seen, with the largest.
//
// A program, not a test. Run it in a sandbox:
//   sim/sandbox --build build -- build/bin/extdevd_drivers_bench [seconds [drivers|mixed|script]]
// (a build without sanitizers gives the board's figures: build/ has them).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "extdevd_harness.h"
#include "pdu/lockcards.h"
#include "pyrpc.h"

using namespace extdevd_e2e;

namespace {

struct Device {
    std::string label;
    int address;  // what its frames carry
};

struct Case {
    std::string name;
    std::string scenario;  // the devices of line 2 (JSON array items)
    std::vector<std::string> entries;
    std::vector<std::string> templates;  // 1.json, 2.json ...
    std::vector<Device> measured;        // in table order: the first starts a pass
    // The request that begins a pass (hex, from the address on), for a lone
    // device whose poll outlasts the period (no other frames, no rest, mark
    // where a pass begins); empty: the first device's first request.
    std::string passStart = "";
};

const std::string kHubTemplate = R"({"id":1,"baud":9600,"lockAddr":1,"displayAddr":2,"devicesBaud":9600})";
const std::string kLockTemplate = R"({"id":1,"open_timeout":8,"cards":"lockA.json","dh":1,"device2FA":-1})";
const std::string kPadTemplate =
    R"({"addr":1,"dh":1,"fields":[{"type":"sens","icon":"temp","uri":-1},{"type":"label","icon":"power","uri":-1}]})";
const std::string kCond0Template =
    R"({"id":10,"model":0,"turn_on":true,"temp_cold_off":25,"temp_cold_off_hist":2,"temp_hot_on":-5,)"
    R"("temp_hot_on_hist":2,"temp_fan_off":30})";
const std::string kCond1Template = R"({"id":11,"model":1,"turn_on":false})";
const std::string kThermoTemplate = R"({"id":3,"on_off":true})";
const std::string kExpDio08Template = R"({"id":13,"model":2,"din":["Door;1;0;1;1;1;2;0","Smoke;1;0;1;1;1;2;3",)"
                                      R"("Leak;1;0;1;1;1;2;5","in4;0;0;0;0;0;2;0","in5;0;0;0;0;0;2;0",)"
                                      R"("in6;0;0;0;0;0;2;0","in7;0;0;0;0;0;2;0","in8;0;0;0;0;0;2;0"],)"
                                      R"("dout":["Fan;1;0;0;0;0;2;0","Light;0;0;0;0;0;2;0","Horn;0;0;0;0;0;2;0",)"
                                      R"("o4;0;0;0;0;0;2;0","o5;0;0;0;0;0;2;0","o6;0;0;0;0;0;2;0",)"
                                      R"("o7;0;0;0;0;0;2;0","o8;0;0;0;0;0;2;0"]})";
const std::string kExpMix14Template = R"({"id":12,"model":0,"din":["Door;1;0;1;1;1;2;0","d2;1;0;0;0;0;2;8",)"
                                      R"("d3;0;0;0;0;0;2;8","d4;0;0;0;0;0;2;8"],)"
                                      R"("ain":["Namur;1;0;0;0;0;2;1","Flood;1;0;0;0;0;2;2","a3;0;0;0;0;0;2;0",)"
                                      R"("a4;0;0;0;0;0;2;0","a5;0;0;0;0;0;2;0","a6;0;0;0;0;0;2;0"],)"
                                      R"("dout":["Fan;1;0;0;0;0;2;0","o2;0;0;0;0;0;2;0","o3;0;0;0;0;0;2;0",)"
                                      R"("o4;0;0;0;0;0;2;0"]})";

const char* kHubDevice = R"({"type": "doorhub", "id": "hub", "address": 1, "sw": 263})";
const char* kLockDevice = R"({"type": "cardlock", "id": "lock", "address": 9, "hub": "hub"})";
const char* kPadDevice = R"({"type": "keypad", "id": "pad", "address": 9, "hub": "hub"})";
const char* kCond0Device = R"({"type": "conditioner", "id": "cond0", "address": 10, "model": 0})";
const char* kCond1Device = R"({"type": "conditioner", "id": "cond1", "address": 11, "model": 1})";
const char* kThermoDevice = R"({"type": "thermostat", "id": "thermo", "address": 3, "version": 533})";
const char* kDio08Device = R"({"type": "expander", "id": "dio08", "address": 13, "model": "EXDIO08"})";
const char* kMix14Device = R"({"type": "expander", "id": "mix14", "address": 12, "model": "EXMIX14"})";

std::vector<Case> driverCases()
{
    return {
        {"conditioner model 0", kCond0Device, {"Cond;1;1;0;0;1;2;2;2"}, {kCond0Template}, {{"conditioner m0", 10}}},
        {"conditioner model 1",
         kCond1Device,
         {"Cond;1;1;0;0;1;2;2;2"},
         {kCond1Template},
         {{"conditioner m1", 11}},
         "0B030100"},
        {"thermostat", kThermoDevice, {"Thermo;1;1;0;0;1;2;3;2"}, {kThermoTemplate}, {{"thermostat", 3}}},
        {"expander EXDIO08", kDio08Device, {"Exp;1;1;0;0;1;2;8;2"}, {kExpDio08Template}, {{"expander EXDIO08", 13}}},
        {"expander EXMIX14", kMix14Device, {"Exp;1;1;0;0;1;2;8;2"}, {kExpMix14Template}, {{"expander EXMIX14", 12}}},
        {"door hub", kHubDevice, {"Hub;1;1;0;0;1;2;10;2"}, {kHubTemplate}, {{"door hub", 1}}},
        {"card lock",
         std::string(kHubDevice) + "," + kLockDevice,
         {"Hub;1;1;0;0;1;2;10;2", "Lock;1;2;0;0;1;2;4;2"},
         {kHubTemplate, kLockTemplate},
         {{"door hub", 1}, {"card lock", 51}}},
        {"keypad panel",
         std::string(kHubDevice) + "," + kPadDevice,
         {"Hub;1;1;0;0;1;2;10;2", "Pad;1;2;0;0;0;2;5;2"},
         {kHubTemplate, kPadTemplate},
         {{"door hub", 1}, {"keypad panel", 52}}},
    };
}

Case mixedLine()
{
    return {"mixed line",
            std::string(kHubDevice) + "," + kLockDevice + "," + kPadDevice + "," + kCond1Device + "," + kThermoDevice +
                "," + kDio08Device,
            {"Hub;1;1;0;0;1;2;10;2", "Lock;1;2;0;0;1;2;4;2", "Pad;1;3;0;0;0;2;5;2", "Cond;1;4;0;0;1;2;2;2",
             "Thermo;1;5;0;0;1;2;3;2", "Exp;1;6;0;0;1;2;8;2"},
            {kHubTemplate, kLockTemplate, kPadTemplate, kCond1Template, kThermoTemplate, kExpDio08Template},
            {{"door hub", 1},
             {"card lock", 51},
             {"keypad panel", 52},
             {"conditioner m1", 11},
             {"thermostat", 3},
             {"expander EXDIO08", 13}}};
}

double frameEnd(const Frame& f, double byteTime) { return f.t + (double)f.hex.size() / 2 * byteTime; }

struct Span {
    std::vector<double> seconds, wire;
    std::vector<int> exchanges;
};

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double largest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

int medianInt(std::vector<int> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A running line: pdusim with the case's devices at a rate, extdevd once
// every reported device answered and its first writes are done.
class Line {
public:
    Line(const Case& c, int baud)
    {
        (void)std::system("rm -rf /home/system/settings/pdu /home/system/state /tmp/acs-*");
        sim_ = std::make_unique<pdusim::testkit::Simulator>(
            R"({"lines": [{"line": 2, "device": "/dev/ttyS2", "baud": )" + std::to_string(baud) +
            R"(, "pacing": true, "devices": [)" + c.scenario + "]}]}");
        writeSerial(serialSettings(baud));
        writeDevices(c.entries);
        for (size_t k = 0; k < c.templates.size(); ++k) writeTemplate((int)k + 1, c.templates[k]);
        writeFile(std::string(PDU_LOCK_CARDS_DIR) + "/lockA.json", R"({"cards":[]})");
        reportClear();
        extdevd_ = spawn({buildDir() + "/bin/extdevd"});
        ready_ = waitFor(
            [&] {
                auto r = std::make_unique<ExtdevReport>();
                if (!reportRead(r.get()) || r->num == 0) return false;
                for (int i = 0; i < r->num; ++i)
                    if (r->device[i].state == DEVICE_STATE_STARTING) return false;
                return true;
            },
            30);
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    ~Line() { stopAndWait(extdevd_); }

    bool ready() const { return ready_; }
    pdusim::testkit::Simulator& sim() { return *sim_; }

private:
    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t extdevd_ = -1;
    bool ready_ = false;
};

struct Passes {
    std::map<int, Span> byAddress;
    std::vector<double> pass, period;
};

// Splits the log into passes at the first request of the first device after
// another device's frames or after an idle rest, then times each device's
// frames within every pass.
Passes splitPasses(const std::vector<Frame>& log, const Case& c, int baud)
{
    const double byteTime = 10.0 / baud;
    const int first = c.measured.front().address;
    std::vector<size_t> starts;
    for (size_t i = 0; i < log.size(); ++i) {
        if (!log[i].in || hexByte(log[i].hex, 0) != first) continue;
        if (!c.passStart.empty()) {
            if (log[i].hex.rfind(c.passStart, 0) == 0) starts.push_back(i);
            continue;
        }
        const bool idleBefore = i > 0 && log[i].t - frameEnd(log[i - 1], byteTime) > 0.1;
        if (i == 0 || hexByte(log[i - 1].hex, 0) != first || idleBefore) starts.push_back(i);
    }
    Passes out;
    // The first start may cut a pass short and the last pass may be cut by
    // the log's end: only passes with a start on both sides count.
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        if (k == 0 && starts[0] == 0) continue;
        const size_t b = starts[k], e = starts[k + 1];
        out.pass.push_back(frameEnd(log[e - 1], byteTime) - log[b].t);
        out.period.push_back(log[e].t - log[b].t);
        for (const Device& d : c.measured) {
            size_t lo = e, hi = b;
            int exchanges = 0;
            double wire = 0;
            for (size_t j = b; j < e; ++j) {
                if (hexByte(log[j].hex, 0) != d.address) continue;
                lo = std::min(lo, j);
                hi = std::max(hi, j);
                wire += (double)log[j].hex.size() / 2 * byteTime;
                if (log[j].in) ++exchanges;
            }
            if (lo > hi) continue;
            Span& s = out.byAddress[d.address];
            s.seconds.push_back(frameEnd(log[hi], byteTime) - log[lo].t);
            s.wire.push_back(wire);
            s.exchanges.push_back(exchanges);
        }
    }
    return out;
}

Passes measurePasses(Line& line, const Case& c, int baud, double seconds)
{
    (void)line.sim().command("framelog 2 clear");
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return splitPasses(frameLog(line.sim(), 2), c, baud);
}

void printDevices(const Passes& p, const Case& c)
{
    for (const Device& d : c.measured) {
        auto it = p.byAddress.find(d.address);
        if (it == p.byAddress.end()) {
            std::printf("  %-18s  no frames\n", d.label.c_str());
            continue;
        }
        const Span& s = it->second;
        std::printf("  %-18s %5d %9.1f %9.1f %9.1f\n", d.label.c_str(), medianInt(s.exchanges),
                    median(s.seconds) * 1000, largest(s.seconds) * 1000, median(s.wire) * 1000);
    }
}

// The hub's door contact changed until the report shows the door's new
// state, at moments spread over the pass.
void doorLatency(Line& line, double passSeconds)
{
    auto open = [] {
        auto r = std::make_unique<ExtdevReport>();
        const ExtdevReportEntry* e = reportRead(r.get()) ? entryOf(*r, 1) : nullptr;
        return e ? (int)e->part.doorhub.door.open : -1;
    };
    int contact = 0;
    (void)line.sim().command("dev set 2 hub door 0");
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::vector<double> times;
    int missed = 0;
    for (int k = 0; k < 24; ++k) {
        // A change seen ends just after the hub's poll: the next one comes
        // at a moment spread over a whole pass (golden-ratio steps).
        const double phase = std::fmod(0.618034 * (k + 1), 1.0);
        std::this_thread::sleep_for(std::chrono::duration<double>(0.05 + phase * passSeconds));
        const int before = open();
        contact ^= 1;
        const double t0 = monotonicNow();
        (void)line.sim().command("dev set 2 hub door " + std::to_string(contact));
        double took = -1;
        while (monotonicNow() - t0 < 5) {
            if (open() != before) {
                took = monotonicNow() - t0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (took < 0)
            ++missed;
        else
            times.push_back(took);
    }
    std::printf("  door change to report: median %.1f ms, largest %.1f ms (%zu changes, %d not seen in 5 s)\n",
                median(times) * 1000, largest(times) * 1000, times.size(), missed);
}

// The script side's round trip: one message, its answer.
void scriptRoundTrip(int baud)
{
    Case c{"script device",
           R"({"type": "regdev", "id": "pump", "address": 5, "fields": {"h.0": 4660, "h.1": 22136}})",
           {"pump;1;1;0;0;1;2;9;2"},
           {R"({"id":5,"dh":-1,"params":[]})"},
           {{"script device", 5}}};
    Line line(c, baud);
    if (!waitFor([] { return access("/tmp/mpydev-pump-serv.sock", F_OK) == 0; }, 20)) {
        std::printf("  script device: no socket\n");
        return;
    }
    auto request = std::make_unique<ScriptRequestMessage>();
    auto answer = std::make_unique<ScriptResponseMessage>();
    auto measure = [&](bool read) {
        std::vector<double> times;
        int failed = 0;
        for (int k = 0; k < 20; ++k) {
            std::memset(request.get(), 0, sizeof *request);
            request->count = 1;
            ScriptRequest& q = request->requests[0];
            if (read) {
                q.type = SCRIPT_REQ_MODBUS_READ;
                q.u.modbus.function = 3;
                q.u.modbus.first = 0;
                q.u.modbus.count = 2;
            } else {
                q.type = SCRIPT_REQ_TEXT1;
                std::snprintf(q.u.text, sizeof q.u.text, "try %d", k);
            }
            q.tag = (uint32_t)k;
            const double t0 = monotonicNow();
            if (mpydevSendRequests("pump", request.get()) != MPYDEV_OK ||
                mpydevRecieveResponses("pump", answer.get(), 3000) != MPYDEV_OK || answer->count != 1 ||
                answer->responses[0].ok != 1) {
                ++failed;
                continue;
            }
            times.push_back(monotonicNow() - t0);
            std::this_thread::sleep_for(std::chrono::milliseconds(41 + 97 * (k % 5)));
        }
        std::printf("  %-34s median %6.1f ms, largest %6.1f ms (%zu answered, %d failed)\n",
                    read ? "one read of 2 holding registers:" : "text1 alone (no frame):", median(times) * 1000,
                    largest(times) * 1000, times.size(), failed);
    };
    measure(true);
    measure(false);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const std::string only = argc > 2 ? argv[2] : "";  // "drivers", "mixed" or "script"
    auto wanted = [&](const char* part) { return only.empty() || only == part; };
    std::printf("extdevd drivers on one paced line (line 2, 8N1); figures are medians over %.0f s of passes\n",
                seconds);
    for (int baud : {9600, 19200}) {
        if (wanted("drivers")) {
            std::printf("\n== %d baud: each driver alone ==\n", baud);
            std::printf("  %-18s %5s %9s %9s %9s\n", "device", "exch", "poll ms", "max ms", "wire ms");
            for (const Case& c : driverCases()) {
                Line line(c, baud);
                if (!line.ready()) {
                    std::printf("  %s: not ready\n", c.name.c_str());
                    continue;
                }
                Passes p = measurePasses(line, c, baud, seconds);
                // Only the case's own device (the hub in front of a lock or a
                // panel is measured by its own case).
                Case own = c;
                own.measured.erase(own.measured.begin(), own.measured.end() - 1);
                printDevices(p, own);
            }
        }

        const Case mixed = mixedLine();
        if (wanted("mixed")) {
            std::printf("\n== %d baud: mixed line ==\n", baud);
            std::printf("  %-18s %5s %9s %9s %9s\n", "device", "exch", "poll ms", "max ms", "wire ms");
            if (Line line(mixed, baud); !line.ready()) {
                std::printf("  not ready\n");
            } else {
                Passes p = measurePasses(line, mixed, baud, seconds);
                printDevices(p, mixed);
                double wire = 0;
                int exchanges = 0;
                for (const auto& [address, s] : p.byAddress) {
                    wire += median(s.wire);
                    exchanges += medianInt(s.exchanges);
                }
                std::printf(
                    "  whole pass: %d exchanges, %.1f ms (largest %.1f), wire %.1f ms; period %.1f ms (largest %.1f) "
                    "against 500 ms; %zu passes\n",
                    exchanges, median(p.pass) * 1000, largest(p.pass) * 1000, wire * 1000, median(p.period) * 1000,
                    largest(p.period) * 1000, p.pass.size());
                doorLatency(line, median(p.period));
            }
        }

        if (wanted("script")) {
            std::printf("\n== %d baud: script device round trip ==\n", baud);
            scriptRoundTrip(baud);
        }
    }
    return 0;
}
