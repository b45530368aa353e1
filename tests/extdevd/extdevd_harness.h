// Helpers of extdevd's end-to-end tests and benchmark: run inside the
// sandbox, with pdusim on a scenario of external lines.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "pdu/extdev.h"
#include "pdu/extdevcmd.h"
#include "pdu/mail.h"
#include "pdu/reports.h"
#include "pdu/trap.h"
#include "pdusim/testkit.h"

namespace extdevd_e2e {

using e2e::binCommand;
using e2e::bound;
using e2e::buildDir;
using e2e::countOf;
using e2e::readFile;
using e2e::reportSegmentClear;
using e2e::run;
using e2e::settle;
using e2e::shellQuoted;
using e2e::sourceWord;
using e2e::spawn;
using e2e::stopAndWait;
using e2e::syslogText;
using e2e::waitFor;
using e2e::writeFile;

// How long a test waits for a line extdevd is still to log: only the bound
// for a line that never comes (the wait ends with the line).
inline const double kLogWait = e2e::waitBound();

constexpr const char* kSettings = "/home/system/settings/pdu";

// Line 1 reserved for relayd, line 2 at 9600, line 3 at 19200, line 4 RS-232.
inline std::string serialSettings(int line2Baud = 9600, bool line2Transparent = false, int line2Tt = 1)
{
    auto line = [](int n, int baud, bool transparent, int tt, bool ro, const char* type) {
        return "{\"type\":\"" + std::string(type) + "\",\"baud\":" + std::to_string(baud) +
            ",\"parity\":0,\"stopbit\":1,\"datalen\":8,\"port\":" + std::to_string(60000 + n - 1) +
            ",\"transparent\":" + (transparent ? "true" : "false") + ",\"ro\":" + (ro ? "true" : "false") +
            ",\"hw\":2,\"tt\":" + std::to_string(tt) + "}";
    };
    return "{\"serial\":[" + line(1, 115200, false, 1, true, "RS485") + "," +
        line(2, line2Baud, line2Transparent, line2Tt, false, "RS485") + "," + line(3, 19200, false, 1, false, "RS485") +
        "," + line(4, 9600, false, 1, false, "RS232") + "]}";
}

inline void writeSerial(const std::string& json) { writeFile(std::string(kSettings) + "/serial.json", json); }

// devices.json with these entries ("name;enabled;uri;traps;mails;monitoring;group;type;bus[;+]").
inline void writeDevices(const std::vector<std::string>& entries)
{
    std::string list;
    for (const std::string& e : entries) list += (list.empty() ? "\"" : ",\"") + e + "\"";
    writeFile(std::string(kSettings) + "/devices.json", "{\"devices\":[" + list + "]}");
}

inline void writeTemplate(int position, const std::string& json)
{
    writeFile(std::string(kSettings) + "/devices/" + std::to_string(position) + ".json", json);
}

// A copy of the external-devices report; false while extdevd has not made it.
inline bool reportRead(ExtdevReport* out)
{
    static ReportShmem handle;
    if (handle.addr == nullptr && reportShmemInit(REPORT_TYPE_EXTDEV, &handle) != 0) return false;
    static bool lockReady = reportLockApiInit(REPORT_TYPE_EXTDEV) == 0;
    (void)lockReady;
    return reportExtdevParse(&handle, out) == 0;
}

// Clears the report a previous extdevd left in the segment, so that what is
// read next is the new one's.
inline void reportClear() { reportSegmentClear(REPORT_TYPE_EXTDEV); }

// The report entry of a uri (nullptr when not listed).
inline const ExtdevReportEntry* entryOf(const ExtdevReport& r, SensorUri uri)
{
    for (int i = 0; i < r.num && i < kExtdevMaxDevices; ++i)
        if (r.device[i].uri == uri) return &r.device[i];
    return nullptr;
}

// Waits until the report's entry of uri satisfies the check.
inline bool waitEntry(SensorUri uri, const std::function<bool(const ExtdevReportEntry&)>& check, double seconds)
{
    auto report = std::make_unique<ExtdevReport>();
    return waitFor(
        [&] {
            if (!reportRead(report.get())) return false;
            const ExtdevReportEntry* e = entryOf(*report, uri);
            return e != nullptr && check(*e);
        },
        seconds);
}

// Requests of a line's frame log to an address, with their notes.
struct Frame {
    double t;
    bool in;
    std::string hex;
    std::string note;
};

inline std::vector<Frame> frameLog(const pdusim::testkit::Simulator& sim, int line, int n = 4096)
{
    std::string reply = sim.command("framelog " + std::to_string(line) + " " + std::to_string(n));
    std::vector<Frame> out;
    if (reply.rfind("ok ", 0) != 0) return out;
    std::istringstream in(reply.substr(3));
    int count = 0;
    in >> count;
    std::string rest;
    std::getline(in, rest);
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t bar = rest.find(" | ", pos);
        std::string item = rest.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
        pos = bar == std::string::npos ? rest.size() : bar + 3;
        std::istringstream f(item);
        Frame fr{};
        std::string dir;
        f >> fr.t >> dir >> fr.hex;
        fr.in = dir == "in";
        std::getline(f, fr.note);
        if (!fr.note.empty() && fr.note[0] == ' ') fr.note.erase(0, 1);
        if (!fr.hex.empty()) out.push_back(fr);
    }
    return out;
}

// CLOCK_MONOTONIC seconds, the clock of pdusim's frame log.
inline double monotonicNow()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

inline int hexByte(const std::string& hex, size_t k)
{
    return k * 2 + 2 <= hex.size() ? std::stoi(hex.substr(k * 2, 2), nullptr, 16) : -1;
}

// Requests sent to an address (optionally of one function).
inline int requestsTo(const std::vector<Frame>& log, int address, int function = -1, const std::string& note = "")
{
    int n = 0;
    for (const Frame& f : log)
        if (f.in && hexByte(f.hex, 0) == address && (function < 0 || hexByte(f.hex, 1) == function) &&
            (note.empty() || f.note.find(note) != std::string::npos))
            ++n;
    return n;
}

// True once a request to the address was answered right after `misses`
// requests in a row that it missed (pdusim's "dev unplug ... --for N").
inline bool answeredAfterMisses(const std::vector<Frame>& log, int address, int misses)
{
    int run = 0;
    for (const Frame& f : log) {
        if (!f.in || hexByte(f.hex, 0) != address) continue;
        if (f.note.find("unplugged") != std::string::npos) {
            ++run;
        } else {
            if (run == misses) return true;
            run = 0;
        }
    }
    return false;
}

// Notifications and mails taken since the last call (the test is the SNMP
// module and maild).
struct Trap {
    int32_t id;
    uint32_t index;
    std::string text;
};

inline std::vector<Trap> trapsTaken()
{
    std::vector<Trap> out;
    int32_t id;
    uint32_t index;
    char text[128];
    while (pduTrapQueueServerReceive(&id, &index, text) == 0) out.push_back({id, index, text});
    return out;
}

// Waits until at least n notifications were taken; all of them.
inline std::vector<Trap> trapsAwaited(size_t n, double seconds)
{
    std::vector<Trap> out;
    waitFor(
        [&] {
            for (Trap& t : trapsTaken()) out.push_back(std::move(t));
            return out.size() >= n;
        },
        seconds);
    return out;
}

inline std::vector<std::string> mailsTaken()
{
    std::vector<std::string> out;
    char buf[kMailMessageSize + 1];
    while (pduSMTPGet(buf, sizeof buf, 0) == 0) out.push_back(buf);
    return out;
}

}  // namespace extdevd_e2e
