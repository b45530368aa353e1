// RTP packetisation: JPEG frames by RFC 2435 (payload type 26), H.264 by
// RFC 6184 (single NAL unit and FU-A, payload type 96), the session
// descriptions, and RTSP's interleaved framing (RFC 2326, 10.12).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace usbcam {

constexpr size_t kRtpPacketMax = 1600;
constexpr size_t kJpegChunkMax = 1400;
constexpr size_t kH264SingleMax = 1400;  // NAL units below this go whole
constexpr size_t kFuaPieceMax = 1398;

struct JpegFrameInfo {
    const uint8_t* scan = nullptr;
    size_t scanLength = 0;
    uint8_t qtables[128] = {};
    size_t qtablesLength = 0;
    uint16_t width = 0, height = 0;
    bool sizeFound = false;
    uint8_t type = 0;
    uint16_t restartInterval = 0;
    bool restartPresent = false;
    // Why RFC 2435 cannot carry the picture (its receivers rebuild the
    // headers from the type, Q and the standard Huffman tables); none: it can.
    const char* unfit = nullptr;
};

// Parses one JPEG picture; false when it has no scan or no end after it.
bool usbCamJpegParse(const uint8_t* frame, size_t length, JpegFrameInfo* info);

// Receives each packet as it is built; false stops the frame.
using RtpSink = std::function<bool(const uint8_t* packet, size_t length)>;

// The packets of one frame; seq advances by one per packet. A frame that
// does not parse, or that RTP/JPEG cannot carry (info.unfit), sends nothing;
// `unfit` (when given) receives the reason of the latter.
bool usbCamRtpJpegPackets(const uint8_t* frame, size_t length, uint16_t width, uint16_t height, uint32_t ssrc,
                          uint16_t* seq, uint32_t timestamp, const RtpSink& sink, const char** unfit = nullptr);
void usbCamRtpH264Packets(const uint8_t* buffer, size_t length, uint32_t ssrc, uint16_t* seq, uint32_t timestamp,
                          const RtpSink& sink);

// Calls each(nal, length) for the NAL units between start codes.
void usbCamH264ForEachNal(const uint8_t* buffer, size_t length,
                          const std::function<void(const uint8_t*, size_t)>& each);

// The newest sequence and picture parameter sets an H.264 camera sent. A
// camera may send them only before the first key picture of its stream, so
// the frame store keeps them for the key pictures that come without.
constexpr size_t kH264ParameterSetMax = 256;
struct H264ParameterSets {
    uint8_t sps[kH264ParameterSetMax] = {};
    uint16_t spsLength = 0;
    uint8_t pps[kH264ParameterSetMax] = {};
    uint16_t ppsLength = 0;
    bool complete() const { return spsLength > 0 && ppsLength > 0; }
};

// Copies one access unit of a camera into the frame store's `out`
// (capacity bytes) and returns the length stored (0: it does not fit). The
// parameter sets it carries are kept in *sets; a key picture (an IDR slice,
// or a picture that opens with parameter sets) that lacks them gets the
// known ones in front, right after its delimiter. *key: a decoder can start
// at the stored unit, a key picture with its parameter sets.
size_t usbCamH264Store(const uint8_t* unit, size_t length, H264ParameterSets* sets, uint8_t* out, size_t capacity,
                       bool* key);

// Whether an H.264 reader that last passed on the store's frame number
// `sent` (0: none yet) may pass on frame number `seq`, a key picture or not
// (usbCamH264Store). A P-frame decodes only after its predecessor, so after
// a gap (or at the start) it waits for a key picture.
bool usbCamH264MaySend(uint32_t sent, uint32_t seq, bool key);

// One RTSP connection's output: its answers and, for RTP over the
// connection, the interleaved units ('$', channel, length, packet). Each
// goes out whole or, for an RTP unit, not at all: what the socket does not
// take now waits and goes first, and an RTP unit that finds anything waiting
// is left out, so a client that cannot keep up loses whole packets, never
// the stream's framing. The socket is non-blocking; nothing here waits.
// A client that takes nothing of what waits for a long while is gone
// (stalled): its connection is ended rather than held.
class StreamOut {
public:
    using Clock = std::chrono::steady_clock;

    void reset(int sock, Clock::time_point now = Clock::now())
    {
        sock_ = sock;
        waiting_.clear();
        failed_ = false;
        taken_ = now;
    }
    // An interleaved unit: true when it went or waits whole; false when it
    // was left out, the length cannot be framed (0 or above 65535) or the
    // connection failed.
    bool unit(uint8_t channel, const uint8_t* packet, size_t length);
    // An answer, after what waits; false when the connection failed.
    bool text(const char* data, size_t length);
    // Sends what waits; false when the connection failed.
    bool flush();
    bool waiting() const { return !waiting_.empty(); }
    bool failed() const { return failed_; }
    // Something has waited and the client took no byte of it for `limit`.
    bool stalled(Clock::time_point now, Clock::duration limit) const { return waiting() && now - taken_ > limit; }

    // Answers that wait beyond this end the connection: its client reads nothing.
    static constexpr size_t kWaitingMax = 256 * 1024;

private:
    // Sends what it can of data; the rest waits.
    bool send(const uint8_t* data, size_t length);

    int sock_ = -1;
    std::string waiting_;
    bool failed_ = false;
    Clock::time_point taken_{};  // the last time the socket took bytes, or nothing waited
};

// Descriptions for DESCRIBE. For H.264: profile-level-id and the camera's
// two parameter sets (without them, a baseline profile and none).
std::string usbCamSdpJpeg(const char* mount);
std::string usbCamSdpH264(const char* mount, const H264ParameterSets& sets);

}  // namespace usbcam
