// The receive buffer of a Modbus RTU line. It holds what was read and takes
// whole frames off it by the length their function code gives (engine.h),
// checked by their CRC. A late read on a loaded machine brings several frames
// at once (another unit's request and its reply, a reply and the next
// request), a slow line a frame in pieces: what lies beyond a frame stays for
// the next one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine.h"

namespace modbus {

class RtuFramer {
public:
    enum class Kind {
        None,     // no whole frame (yet)
        Request,  // a request to any unit
        Reply,    // the reply to the other unit's request given to awaitReply
        Resync,   // a frame that fails its CRC or cannot be framed, and nothing
                  // whole behind it: dropped; the line's silence marks the next
    };
    struct Frame {
        Kind kind = Kind::None;
        const uint8_t* bytes = nullptr;  // valid until the next call
        size_t length = 0;
    };

    // Where the next read goes; *room: how many bytes fit there.
    uint8_t* tail(size_t* room);
    void added(size_t count);
    // Bytes the frame at the head still lacks, counting `more` bytes read
    // behind the buffer (at tail()) and not added yet; 0 once next() can
    // give something.
    size_t missing(size_t more) const;
    // The next frame. `silent`: the line stayed silent for a read's time-out,
    // so a frame begun in the buffer gets no more bytes and an awaited reply
    // is not coming.
    Frame next(bool silent);
    // After a request to another unit: its reply may be the next frame.
    void awaitReply(const uint8_t* request, size_t length);
    void clear();

private:
    struct Head {
        size_t whole = 0;  // length of the whole, good frame there; 0: none
        Kind kind = Kind::None;
        size_t lacks = 0;  // else the bytes it still lacks; 0: it cannot be one
    };
    Head judge(const uint8_t* bytes, size_t length) const;
    Frame take(size_t skip, const Head& head);

    uint8_t buffer_[2 * kRtuFrameMax];
    size_t start_ = 0;
    size_t length_ = 0;
    uint8_t request_[kRtuFrameMax];
    size_t requestLength_ = 0;  // 0: no reply awaited
};

}  // namespace modbus
