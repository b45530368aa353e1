// The devices of one serial line and how a request frame reaches them.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device.h"

namespace pdusim {

struct FrameLogEntry {
    double t = 0;    // monotonic seconds of the frame's first byte
    bool in = true;  // true: sent by the board, false: sent by a device
    Bytes bytes;
    std::string note;  // why a request got no answer, exceptions, collisions
};

// How the sending side has set its end of the line (as the pty shows it).
struct SideFormat {
    int baud = 0;  // 0: unknown
    int stopBits = 1;
    bool odd = false;
};

class Bus {
public:
    struct Outcome {
        std::optional<Bytes> answer;  // whole frame, CRC included
        std::string note;
    };

    // One received frame (as cut by the line's silence rule). Devices with a
    // speed of their own hear it only when `side` is at that speed, 8N1.
    Outcome process(const Bytes& frame, double now, const SideFormat* side = nullptr);

    Device* add(std::unique_ptr<Device> d)
    {
        devices.push_back(std::move(d));
        return devices.back().get();
    }
    // By id, or the first device answering at a numeric address.
    Device* find(const std::string& selector) const;

    std::vector<std::unique_ptr<Device>> devices;
    bool frozen = false;
};

class FrameLog {
public:
    explicit FrameLog(size_t capacity = 4096) : cap_(capacity) {}
    void add(FrameLogEntry e)
    {
        entries_.push_back(std::move(e));
        while (entries_.size() > cap_) entries_.pop_front();
        ++total_;
    }
    void clear() { entries_.clear(); }
    const std::deque<FrameLogEntry>& entries() const { return entries_; }
    uint64_t total() const { return total_; }
    // "<t> in|out <hex>[ <note>]" entries joined by " | ", the last n.
    std::string render(size_t n) const;

private:
    size_t cap_;
    uint64_t total_ = 0;
    std::deque<FrameLogEntry> entries_;
};

}  // namespace pdusim
