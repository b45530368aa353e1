// The whole simulated board: its serial lines with their devices, and the
// board store that libboard reads and writes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "board.h"
#include "bus.h"
#include "panel.h"
#include "stand.h"

namespace pdusim {

class CameraRig;
class RigModel;
struct Line;

// A byte-stream partner on a line besides its Modbus devices (the test rig,
// an operator's terminal). It sees what the board side sends, cut as the line
// cuts frames, with the speed and format the board side has set.
class LinePeer {
public:
    struct Taken {
        std::string note;  // for the frame log
        Bytes answer;      // sent back to the board side (may be empty)
    };
    virtual ~LinePeer() = default;
    // Called on the line's own thread, without the Sim's lock. nullopt leaves
    // the bytes to the line's devices.
    virtual std::optional<Taken> fromBoard(Line& line, const Bytes& bytes, const SideFormat& side, double now) = 0;
};

struct LineConfig {
    int number = 1;
    std::string path = "/dev/ttyS1";
    int baud = 115200;
    int dataBits = 8;
    char parity = 'N';
    int stopBits = 1;
    bool pacing = false;
    // The far end of the line for an outside Modbus master: a second
    // pseudo-terminal linked at this path ("" none). What it sends reaches the
    // board side and the devices; what the board side and the devices send
    // reaches it.
    std::string farEnd;
    // Deaf while the board side's speed or format (as set on the pty) differs
    // from the line's own: a device set to another speed hears only noise.
    bool lineCheck = false;

    // Bits a byte takes on the wire: start, data, parity, stop.
    int bitsPerByte() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
    double byteTime() const { return double(bitsPerByte()) / baud; }
    // Inter-frame silence: 3.5 characters, fixed at 1.75 ms above 19200 baud.
    double frameGap() const { return baud > 19200 ? 0.00175 : 3.5 * byteTime(); }
};

struct Line {
    explicit Line(LineConfig s) : cfg(std::move(s)), pacing(cfg.pacing), lineCheck(cfg.lineCheck) {}
    LineConfig cfg;
    Bus bus;
    FrameLog log;
    std::atomic<bool> pacing;
    std::atomic<bool> lineCheck;
    uint64_t requests = 0;
    uint64_t answers = 0;
    // Byte-stream partners, fixed once the scenario is loaded.
    std::vector<std::shared_ptr<LinePeer>> peers;
    // Writes bytes to the board side (paced as the line when pacing is on);
    // set by the line's port before its thread starts, empty without a port.
    std::function<void(const Bytes&)> toBoard;
};

class BoardStore {
public:
    bool get(const std::string& key, std::string& value) const
    {
        std::lock_guard<std::mutex> l(mu_);
        auto it = kv_.find(key);
        if (it == kv_.end()) return false;
        value = it->second;
        return true;
    }
    void set(const std::string& key, const std::string& value)
    {
        std::lock_guard<std::mutex> l(mu_);
        kv_[key] = value;
    }
    bool erase(const std::string& key)
    {
        std::lock_guard<std::mutex> l(mu_);
        return kv_.erase(key) > 0;
    }
    std::vector<std::string> keys(const std::string& prefix) const
    {
        std::lock_guard<std::mutex> l(mu_);
        std::vector<std::string> out;
        for (auto it = kv_.lower_bound(prefix); it != kv_.end() && it->first.rfind(prefix, 0) == 0; ++it)
            out.push_back(it->first);
        return out;
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> kv_;
};

class Sim {
public:
    Line* line(int number)
    {
        for (auto& l : lines)
            if (l->cfg.number == number) return l.get();
        return nullptr;
    }

    // Guards every line's devices, bus state and frame log.
    std::mutex mu;
    std::vector<std::unique_ptr<Line>> lines;
    BoardStore board;
    // Touched by the control thread only.
    BoardModel model{board};
    // The front panel: frame buffer, keys, backlight (its own file handles).
    Panel panel;
    uint32_t accessKey = 0;
    // The production test stand (stand.h), shared by every line it is wired
    // to; null without one.
    std::shared_ptr<StandState> stand;
    // The test rig on RS-485 #1 (rig.h); null without one.
    std::shared_ptr<RigModel> rig;
    // USB cameras (camera.h); made when the scenario or a command needs them.
    std::shared_ptr<CameraRig> cameras;
    // The test bench around the board (bench.h): storage, sysfs entries, the
    // operator's terminal, fault switches.
    BenchSetup bench;
};

// Monotonic seconds.
double monoNow();

}  // namespace pdusim
