// The parts of the firmware-update routes that unit tests reach: the pump
// that moves an uploaded image into the install channel, and the tag of the
// progress lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "utils/multipart.h"

namespace handlers::fwupdate {

// Moves the content of every part of a multipart body, in order, into the
// install channel, one piece at a time; a channel that takes nothing of a
// piece for the stall limit, a write error or a body that fails ends it. A
// channel the daemon has closed (EPIPE, ECONNRESET from the writer) takes
// no more: the rest of the body is read and dropped.
class Pump {
public:
    // The channel's write: bytes taken, 0 when full, negative on an error.
    using Writer = std::function<int(const char* data, int length)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sleep = std::function<void(std::chrono::microseconds)>;

    explicit Pump(Writer writer, Clock clock = nullptr, Sleep sleep = nullptr);
    // true when every part went in whole; false with the logged text.
    bool Run(utils::MultipartStream& parts, std::string* error);
    uint64_t Written() const { return written_; }
    bool ClosedByDaemon() const { return closed_; }

private:
    // 1 a piece written, 0 the part's end, -1 with *error.
    int writeChunk(utils::MultipartStream& parts, std::string* error);

    Writer writer_;
    Clock clock_;
    Sleep sleep_;
    uint64_t written_ = 0;
    bool closed_ = false;
};

// A progress or notification line tagged with the update owner under
// "instance", keys in lexical order; a line that is no JSON object as it is.
std::string TagLine(const std::string& line);

}  // namespace handlers::fwupdate
