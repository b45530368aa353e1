// The receive buffer of a Modbus RTU line (rtuframer.h).
#include "rtuframer.h"

#include <algorithm>
#include <cstring>

#include "board.h"

namespace modbus {

namespace {

constexpr size_t kRtuFrameMin = 4;  // unit, function, CRC

}  // namespace

uint8_t* RtuFramer::tail(size_t* room)
{
    if (start_ > 0) {
        std::memmove(buffer_, buffer_ + start_, length_);
        start_ = 0;
    }
    *room = sizeof buffer_ - length_;
    return buffer_ + length_;
}

void RtuFramer::added(size_t count) { length_ = std::min(length_ + count, sizeof buffer_ - start_); }

// A frame at `bytes`: the awaited reply when one is awaited and it is one,
// else a request. Another unit's reply that was not awaited cannot be told
// from noise: it goes as a frame that cannot be framed.
RtuFramer::Head RtuFramer::judge(const uint8_t* bytes, size_t length) const
{
    Head head;
    auto consider = [&](int total, Kind kind) {
        if (total < 0 || head.whole > 0) return;
        const size_t lacks = total == 0 ? 1 : (size_t)total > length ? (size_t)total - length : 0;
        if (lacks > 0) {
            head.lacks = head.lacks == 0 ? lacks : std::min(head.lacks, lacks);
            return;
        }
        const bool good = kind == Kind::Reply ? checkForeignReply(request_, requestLength_, bytes, (size_t)total) >= 0
                                              : crc_modbus(bytes, total) == 0;
        if (good) {
            head.whole = (size_t)total;
            head.kind = kind;
        }
    };
    if (requestLength_ > 0 && length > 0 && bytes[0] == request_[0]) {
        if (length < 2)
            head.lacks = 1;
        else if ((bytes[1] & ~kExceptionFlag) == request_[1])
            consider(rtuReplyLength(bytes, length), Kind::Reply);
    }
    consider(rtuRequestLength(bytes, length), Kind::Request);
    if (head.whole > 0) head.lacks = 0;
    return head;
}

size_t RtuFramer::missing(size_t more) const
{
    const size_t length = std::min(length_ + more, sizeof buffer_ - start_);
    return judge(buffer_ + start_, length).lacks;
}

RtuFramer::Frame RtuFramer::take(size_t skip, const Head& head)
{
    Frame frame{head.kind, buffer_ + start_ + skip, head.whole};
    start_ += skip + head.whole;
    length_ -= skip + head.whole;
    requestLength_ = 0;  // a request starts a new exchange; a reply ends one
    return frame;
}

RtuFramer::Frame RtuFramer::next(bool silent)
{
    if (length_ == 0) {
        if (silent) requestLength_ = 0;
        return {};
    }
    const uint8_t* bytes = buffer_ + start_;
    const Head head = judge(bytes, length_);
    if (head.whole > 0) return take(0, head);
    if (head.lacks > 0 && !silent) return {};
    // The head is no frame, or one the line left unfinished: a whole frame
    // behind it is still served.
    for (size_t skip = 1; skip + kRtuFrameMin <= length_; ++skip) {
        const Head later = judge(bytes + skip, length_ - skip);
        if (later.whole > 0) return take(skip, later);
    }
    start_ = length_ = 0;
    requestLength_ = 0;
    return {silent ? Kind::None : Kind::Resync, nullptr, 0};
}

void RtuFramer::awaitReply(const uint8_t* request, size_t length)
{
    requestLength_ = 0;
    if (request == nullptr || length < kRtuFrameMin || length > sizeof request_) return;
    std::memcpy(request_, request, length);
    requestLength_ = length;
}

void RtuFramer::clear() { start_ = length_ = requestLength_ = 0; }

}  // namespace modbus
