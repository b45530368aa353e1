// usbcamd's readers of what players and cameras send: one received RTSP
// chunk (interleaved units, the request line, CSeq, Authorization with its
// Basic credentials, Transport), and the same bytes as a camera's frame for
// the JPEG and H.264 packetisers and for the H.264 frame store (twice, the
// second time with the parameter sets the first one taught it).
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "rtp.h"
#include "rtsp_parse.h"
#include "usbcam.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t incomplete = 0;
    const size_t skipped = usbcam::rtspInterleavedPrefix(data, size, &incomplete);
    FUZZ_CHECK(skipped <= size, "skipped past the chunk");
    FUZZ_CHECK(incomplete == 0 || skipped == size, "a cut unit must end the chunk");
    const std::string text(reinterpret_cast<const char*>(data) + skipped, size - skipped);
    const char* request = text.c_str();  // as the server reads it: up to the first NUL

    const usbcam::RtspRequestLine line = usbcam::rtspParseRequest(request);
    FUZZ_CHECK(line.method.size() <= 15 && line.url.size() <= 255, "request line longer than read");
    FUZZ_CHECK(line.mount.find('/') == std::string::npos, "mount with a slash");
    const int port = usbcam::usbCamMountPort(line.mount.c_str());
    FUZZ_CHECK(port >= -1 && port <= 2, "mount port %d", port);

    if (const char* header = usbcam::rtspFindHeader(request, "Authorization:")) {
        std::string user, password;
        size_t token = 0, decoded = 0;
        if (usbcam::rtspParseBasic(header, &user, &password, &token, &decoded) == usbcam::RtspAuthResult::Ok) {
            FUZZ_CHECK(!user.empty() && user.size() <= 20 && password.size() <= 255, "credentials out of range");
        }
    }
    if (const char* header = usbcam::rtspFindHeader(request, "Transport:")) {
        const usbcam::RtspTransport t = usbcam::rtspParseTransport(header);
        FUZZ_CHECK(t.rtpChannel >= 0 && t.rtpChannel <= 255 && t.rtcpChannel >= 0 && t.rtcpChannel <= 255,
                   "channel out of range");
        FUZZ_CHECK(t.clientPort >= 0 && t.clientPort <= 65535, "client port out of range");
    }

    uint16_t seq = 0;
    size_t total = 0;
    const auto sink = [&](const uint8_t* packet, size_t n) {
        FUZZ_CHECK(n >= 12 && n <= usbcam::kRtpPacketMax, "packet of %zu bytes", n);
        FUZZ_CHECK(packet[0] == 0x80, "RTP version");
        total += n;
        return true;
    };
    usbcam::usbCamRtpJpegPackets(data, size, 640, 480, 1, &seq, 0, sink);
    usbcam::usbCamRtpH264Packets(data, size, 1, &seq, 0, sink);
    FUZZ_CHECK(total <= 4 * size + 64 * (size_t(seq) + 1), "more bytes out than the frame explains");

    usbcam::H264ParameterSets sets;
    std::string stored(size + 2 * (4 + usbcam::kH264ParameterSetMax), '\0');
    for (int pass = 0; pass < 2; ++pass) {
        bool key = false;
        const size_t n =
            usbcam::usbCamH264Store(data, size, &sets, reinterpret_cast<uint8_t*>(stored.data()), stored.size(), &key);
        FUZZ_CHECK(size == 0 ? n == 0 : n >= size && n <= stored.size(), "stored %zu of %zu bytes", n, size);
        FUZZ_CHECK(sets.spsLength <= usbcam::kH264ParameterSetMax && sets.ppsLength <= usbcam::kH264ParameterSetMax,
                   "parameter sets past their room");
        if (n > size) {
            FUZZ_CHECK(key, "parameter sets put in front of a picture that is no key picture");
        }
        if (key) {
            // The stored unit carries both parameter sets before its first slice.
            bool sps = false, pps = false, slice = false;
            usbcam::usbCamH264ForEachNal(reinterpret_cast<const uint8_t*>(stored.data()), n,
                                         [&](const uint8_t* nal, size_t) {
                                             const int type = nal[0] & 0x1F;
                                             slice = slice || (type >= 1 && type <= 5);
                                             sps = sps || (!slice && type == 7);
                                             pps = pps || (!slice && type == 8);
                                         });
            FUZZ_CHECK(sps && pps, "a key picture without its parameter sets");
        }
    }
    return 0;
}
