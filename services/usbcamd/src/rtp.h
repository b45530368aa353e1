// RTP packetisation: JPEG frames by RFC 2435 (payload type 26), H.264 by
// RFC 6184 (single NAL unit and FU-A, payload type 96), the session
// descriptions, and RTSP's interleaved framing (RFC 2326, 10.12).
#pragma once

#include <netinet/in.h>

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

// Whether an H.264 reader that last passed on the store's frame number
// `sent` (0: none yet) may pass on frame number `seq`. A P-frame decodes only
// after its predecessor, so after a gap (or at the start) it waits for a
// keyframe: an access unit with an IDR slice, or one that opens with the
// parameter sets.
bool usbCamH264MaySend(uint32_t sent, uint32_t seq, const uint8_t* frame, size_t length);

// Writes one interleaved unit ('$', channel, length, packet) completely,
// without SIGPIPE; its length + 4, or -1 (also for a length of 0 or above 65535).
int usbCamInterleavedSend(int sock, uint8_t channel, const uint8_t* packet, size_t length);

// Over UDP to dest, or interleaved on sock.
bool usbCamRtpSendJpeg(int udpSock, const sockaddr_in* dest, bool interleaved, int rtspSock, uint8_t channel,
                       uint32_t ssrc, uint16_t* seq, uint32_t timestamp, const uint8_t* frame, size_t length,
                       uint16_t width, uint16_t height, const char** unfit = nullptr);
void usbCamRtpSendH264(int udpSock, const sockaddr_in* dest, bool interleaved, int rtspSock, uint8_t channel,
                       uint32_t ssrc, uint16_t* seq, uint32_t timestamp, const uint8_t* buffer, size_t length);

// Descriptions for DESCRIBE. For H.264: profile-level-id and the two
// parameter sets found in the buffers fetched by `fetch` (up to 6 calls; it
// returns false when no frame came).
std::string usbCamSdpJpeg(const char* mount);
std::string usbCamSdpH264(const char* mount, const std::function<bool(const uint8_t** data, size_t* length)>& fetch);

}  // namespace usbcam
