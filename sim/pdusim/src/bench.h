// The production test bench around the board: the storage devices plugged at
// start, the sysfs entries the self-test reads, the operator's terminal on a
// serial line, and the bench's fault switches.
//
// Scenario (loaded by scenario.cpp into Sim::bench):
//   "storage": [{"port": "usba1", "size": "1M", "name": "...", "id": "..."}]
//              plugged at start as by `storage plug`, pulled again at stop
//   "sysfs":   {"/sys/class/net/eth1/speed": "1000\n", "/sys/kernel/pcf8574m/": ""}
//              files (a path ending in "/" is a folder) made at start; where
//              the folder above is the host's sysfs a private overlay is
//              laid over it first (inside the sandbox's mount namespace), and
//              taken off again at stop; under --dev-root they go below it
//   "terminal": 2   the serial line whose board side is the operator's
//              terminal (0: none)
//
// Control (`bench ...`):
//   bench fault NAME [on|off]   a fault of the table in bench.cpp
//   bench faults                the faults switched on
//   bench list                  every fault
//   bench clear                 every fault off
//   bench term                  "ok <text>": what the board sent on the
//                               terminal line since the last read (C escapes)
//   bench term send TEXT        the rest of the line (escapes \n \r \t \\ \xHH)
//                               reaches the board as typed
//   bench term wait TEXT MS     "ok" once the board has sent TEXT (in what is
//                               unread), else "err timeout"
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pdusim {

class Sim;
struct Pending;

struct BenchStorage {
    std::string port;  // usbc, usba1, usba2, sd
    std::string size;  // "1M"
    std::string name, id;
};

// The operator's terminal: bytes the board sent on the line, not yet read,
// and the pty master to type into (set by the line's port).
struct Terminal {
    std::mutex mu;
    std::string unread;
    int master = -1;
};

struct BenchSetup {
    std::vector<BenchStorage> storage;
    std::vector<std::pair<std::string, std::string>> sysfs;  // path, content
    int terminalLine = 0;
    Terminal terminal;

    // Made at start, undone at stop.
    std::vector<std::string> overlays;  // folders with a private layer
    std::vector<std::string> made;      // sysfs folders and files made outside them
    std::vector<int> plugged;           // storage numbers (1-based)
    std::string devRoot;
    std::set<std::string> faults;  // switched on
    // Board keys a fault holds: the value before it (none: no key), put back
    // when it ends; the stand's board code likewise.
    std::map<std::string, std::optional<std::string>> savedKeys;
    uint16_t savedBoardCode = 0;
    std::mutex mu;  // faults
};

// At start, after the lines and the panel: plugs the storage devices and makes
// the sysfs entries. false with err when one cannot be made.
bool startBench(Sim& sim, const std::string& devRoot, std::string& err);
void stopBench(Sim& sim);

// The `bench` control word (a[0] == "bench").
std::string benchCommand(Sim& sim, const std::string& line, const std::vector<std::string>& a, Pending* pending);

// The board side of line `line` sent these bytes (the port's thread).
void benchLineSent(Sim& sim, int line, const uint8_t* data, size_t n);

}  // namespace pdusim
