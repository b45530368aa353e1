// The Modbus RTU transport on one of the board's serial lines (libboard).
// A read may bring a frame in pieces or several frames at once: the line's
// framer (rtuframer.h) holds the bytes and hands over whole frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "board.h"
#include "rtuframer.h"

namespace modbusd {

class RtuServer {
public:
    using Serve = std::function<int(const uint8_t* frame, size_t length, uint8_t* reply, size_t* replyLength)>;

    ~RtuServer() { close(); }
    // Sets up serial line `line` (1-based) from the serial settings and opens
    // it for unit `unit`. false, logged, when the line cannot serve.
    bool open(int line, uint16_t unit);
    bool isOpen() const { return entry_ != nullptr; }
    // Takes the next frame off the line's buffer, reading when it holds none
    // (up to the line's first-byte time-out), and serves it.
    void pass(const Serve& serve);
    void close();

private:
    SerialBusEntry* entry_ = nullptr;
    modbus::RtuFramer framer_;
};

}  // namespace modbusd
