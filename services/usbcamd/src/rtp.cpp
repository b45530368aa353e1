// RTP packetisation and session descriptions (rtp.h).
#include "rtp.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pdu/util.h"

namespace usbcam {

namespace {

// RTP version 2 sits in the top two bits of the first byte. With padding, extension and CSRC count
// all zero, every header built here is the 12-byte fixed header.
constexpr uint8_t kRtpVersion = 0x80;
constexpr uint8_t kPtJpeg = 26;
constexpr uint8_t kPtH264 = 96;
// The marker is the top bit of the header's second byte, ORed with the payload type. A JPEG frame
// sets it on its last packet; H.264 sets it on every single-unit packet and on the last FU-A
// piece.
constexpr uint8_t kMarker = 0x80;
// NAL type 28 marks a fragmentation unit (FU-A) in RTP H.264 packetisation.
constexpr uint8_t kFuA = 28;
// H.264 NAL unit types.
constexpr int kNalIdr = 5;
constexpr int kNalSei = 6;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalDelimiter = 9;
// Fixed sizes: the RTP header, then the RTP/JPEG main header, restart marker header and
// quantization table header. The last three each sit in front of the scan data.
constexpr size_t kRtpHeader = 12;
constexpr size_t kJpegHeader = 8;
constexpr size_t kRestartHeader = 4;
constexpr size_t kQuantHeader = 4;
// Each base64 parameter set in the session description is cut to this many characters.
constexpr int kSdpParamMax = 255;

// Reads a big-endian 16-bit value, the byte order of JPEG segment lengths and fields.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Writes the 12 header bytes big-endian. `second` carries the marker bit and payload type
// together. For example, seq 0x1234 gives p[2]=0x12 and p[3]=0x34.
void putRtpHeader(uint8_t* p, uint8_t second, uint16_t seq, uint32_t timestamp, uint32_t ssrc)
{
    p[0] = kRtpVersion;
    p[1] = second;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[4] = static_cast<uint8_t>(timestamp >> 24);
    p[5] = static_cast<uint8_t>(timestamp >> 16);
    p[6] = static_cast<uint8_t>(timestamp >> 8);
    p[7] = static_cast<uint8_t>(timestamp);
    p[8] = static_cast<uint8_t>(ssrc >> 24);
    p[9] = static_cast<uint8_t>(ssrc >> 16);
    p[10] = static_cast<uint8_t>(ssrc >> 8);
    p[11] = static_cast<uint8_t>(ssrc);
}

// The tables of JPEG's Annex K (K.3), class and identifier 0x00, 0x01, 0x10,
// 0x11: code counts per length, then the symbols. RTP/JPEG has no room for
// others: receivers decode with these.
struct HuffTable {
    // The table's class/identifier byte as it appears first in a DHT table, compared with seg[p].
    uint8_t classId;
    // The table body after that byte, written as two hex digits per byte.
    const char* hex;
};
constexpr HuffTable kStdHuffman[] = {
    {0x00, "00010501010101010100000000000000000102030405060708090a0b"},
    {0x01, "00030101010101010101010000000000000102030405060708090a0b"},
    {0x10,
     "0002010303020403050504040000017d01020300041105122131410613516107227114328191a1082342b1c11552d1f0243362"
     "7282090a161718191a25262728292a3435363738393a434445464748494a535455565758595a636465666768696a7374757677"
     "78797a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4"
     "d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9fa"},
    {0x11,
     "0002010204040304070504040001027700010203110405213106124151076171132232810814429"
     "1a1b1c109233352f0156272d10a162434e125f11718191a262728292a35363738393a434445464748494a535455565758595a"
     "636465666768696a737475767778797a82838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8"
     "b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9eaf2f3f4f5f6f7f8f9fa"},
};

// Compares `length` bytes with a hex text, parsing two digits per byte. The length check comes
// first: a 28-byte body needs exactly 56 digits, so a table of any other size fails before
// parsing.
bool sameAsHex(const uint8_t* data, size_t length, const char* hex)
{
    if (std::strlen(hex) != 2 * length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        unsigned byte = 0;
        std::sscanf(hex + 2 * i, "%2x", &byte);
        if (data[i] != byte) {
            return false;
        }
    }
    return true;
}

// A Huffman table segment: every table must be one of the standard ones.
void readDht(const uint8_t* seg, size_t segLength, JpegFrameInfo* info)
{
    // seg points at the segment's length field, so the first table starts 2 bytes in.
    size_t p = 2;
    // A table needs its class byte plus 16 code counts, 17 bytes, before its symbols can be sized.
    // A remainder shorter than that ends the walk quietly.
    while (p + 17 <= segLength) {
        size_t count = 0;
        // The 16 counts sum to the number of symbol bytes that follow them.
        for (int i = 1; i <= 16; ++i) {
            count += seg[p + i];
        }
        const size_t size = 17 + count;
        if (p + size > segLength) {
            info->unfit = "malformed Huffman table";
            return;
        }
        // Picks the standard entry with the same class/identifier byte. An identifier not in the
        // list leaves standard null, and the table is refused.
        const HuffTable* standard = nullptr;
        for (const HuffTable& t : kStdHuffman) {
            standard = t.classId == seg[p] ? &t : standard;
        }
        // The comparison covers the 16 counts and the symbols, size - 1 bytes, so the bytes must
        // match, not only the shape.
        if (!standard || !sameAsHex(seg + p + 1, size - 1, standard->hex)) {
            info->unfit = "Huffman tables other than the standard ones";
            return;
        }
        p += size;
    }
}

void readSof(const uint8_t* seg, size_t segLength, JpegFrameInfo* info)
{
    // seg points at the length field; precision, height, width, count follow.
    if (segLength < 8) {
        return;
    }
    info->height = be16(seg + 3);
    info->width = be16(seg + 5);
    // A zero dimension leaves sizeFound false, and the packetiser then keeps the width and height
    // it was given.
    info->sizeFound = info->width && info->height;
    // RTP/JPEG carries each dimension as a byte in 8-pixel units, so 255 * 8 = 2040 is the largest
    // that fits.
    if (info->width > 2040 || info->height > 2040) {
        info->unfit = "a size above 2040";
    }
    const unsigned count = seg[7];
    if (count != 3) {
        info->unfit = "not three colour components";
    }
    // Each component takes 3 bytes (id, sampling, table), so three components need 8 + 9 = 17
    // bytes.
    if (count < 3 || segLength < 3 * count + 8) {
        return;
    }
    const uint8_t* comps = seg + 8;
    int sampling[3] = {-1, -1, -1};
    // Sampling is placed by component id 1..3. Ids outside that range leave a slot at -1.
    for (unsigned c = 0; c < count; ++c) {
        const uint8_t id = comps[c * 3];
        if (id >= 1 && id <= 3) {
            sampling[id - 1] = comps[c * 3 + 1];
        }
    }
    // When ids 1..3 were not all found, the first three components are taken in order instead.
    if (sampling[0] < 0 || sampling[1] < 0 || sampling[2] < 0) {
        for (int c = 0; c < 3; ++c) {
            sampling[c] = comps[c * 3 + 1];
        }
    }
    // RFC 2435 knows 4:2:2 (type 0) and 4:2:0 (type 1) only.
    auto hv = [](int s, int h, int v) { return (s >> 4) == h && (s & 15) == v; };
    info->type = 0;
    if (hv(sampling[1], 1, 1) && hv(sampling[2], 1, 1) && hv(sampling[0], 2, 2)) {
        info->type = 1;
    } else if (!(hv(sampling[1], 1, 1) && hv(sampling[2], 1, 1) && hv(sampling[0], 2, 1))) {
        info->unfit = "sampling other than 4:2:2 or 4:2:0";
    }
}

// Collects 8-bit tables 0 and 1. A 16-bit table takes 128 bytes and marks the frame unfit when its
// id is 0 or 1. Tables with other ids are skipped, and a truncated table ends the walk without a
// reason.
void readDqt(const uint8_t* seg, size_t segLength, uint8_t tables[2][64], bool have[2], JpegFrameInfo* info)
{
    size_t p = 2;
    while (p < segLength) {
        const uint8_t pq = seg[p] >> 4;
        const uint8_t tq = seg[p] & 15;
        const size_t size = pq == 0 ? 64 : 128;
        if (p + 1 + size > segLength) {
            return;
        }
        if (pq == 0 && tq <= 1) {
            std::memcpy(tables[tq], seg + p + 1, 64);
            have[tq] = true;
        } else if (tq <= 1) {
            info->unfit = "16-bit quantization tables";
        }
        p += 1 + size;
    }
}

}  // namespace

// Walks the header segments up to the start of scan and fills info, then finds the scan between
// the SOS header and the first EOI. It returns true even when info->unfit names a reason; callers
// check that field apart.
bool usbCamJpegParse(const uint8_t* frame, size_t length, JpegFrameInfo* info)
{
    *info = JpegFrameInfo{};
    if (!frame) {
        return false;
    }
    uint8_t tables[2][64];
    bool have[2] = {false, false};
    size_t i = 0;
    // The segment bound check below keeps i at most length, so this subtraction never wraps.
    while (length - i >= 5) {
        // Bytes other than 0xFF are stepped over one at a time, so fill and stray bytes do not
        // stop the walk.
        if (frame[i] != 0xFF) {
            ++i;
            continue;
        }
        const uint8_t marker = frame[i + 1];
        // SOI and EOI have no length field, only the two marker bytes.
        if (marker == 0xD8 || marker == 0xD9) {
            i += 2;
            continue;
        }
        // The header walk ends at SOS. The scan is found by a separate search from the frame's
        // start.
        if (marker == 0xDA) {
            break;
        }
        const size_t segLength = be16(frame + i + 2);
        // A length under 2 or past the buffer ends the walk. Whatever was read before it stays in
        // info.
        if (segLength < 2 || i + 2 + segLength > length) {
            break;
        }
        const uint8_t* seg = frame + i + 2;
        // Baseline and progressive frames are both read for size and sampling. Progressive coding
        // is then refused.
        if (marker == 0xC0 || marker == 0xC2) {
            readSof(seg, segLength, info);
            if (marker == 0xC2) {
                info->unfit = "progressive coding";
            }
        } else if (marker == 0xC4) {
            readDht(seg, segLength, info);
        } else if (marker == 0xDD && segLength == 4) {
            info->restartInterval = be16(seg + 2);
            info->restartPresent = info->restartInterval != 0;
        } else if (marker == 0xDB) {
            readDqt(seg, segLength, tables, have, info);
        }
        i += segLength + 2;
    }
    // Builds 128 bytes, luma table first, then chroma. When only one table was found it fills both
    // halves; for example, table 1 alone is copied twice.
    if (have[0] || have[1]) {
        std::memcpy(info->qtables, tables[have[0] ? 0 : 1], 64);
        std::memcpy(info->qtables + 64, tables[have[1] ? 1 : 0], 64);
        info->qtablesLength = 128;
    }
    size_t sos = 0;
    bool found = false;
    for (; sos + 1 < length; ++sos) {
        if (frame[sos] == 0xFF && frame[sos + 1] == 0xDA) {
            found = true;
            break;
        }
    }
    // SOS needs its two marker bytes and its 2-byte length inside the frame.
    if (!found || sos + 4 > length) {
        return false;
    }
    const size_t sosLength = be16(frame + sos + 2);
    // The SOS length counts its own length field, so the scan starts 2 + sosLength after the
    // marker.
    const size_t scanStart = sos + 2 + sosLength;
    if (sosLength < 2 || scanStart >= length) {
        return false;
    }
    // JPEG byte stuffing writes a 0xFF in entropy-coded data as FF 00, so the first FF D9 ends the
    // scan. scanLength leaves the EOI out.
    for (size_t e = scanStart; e + 1 < length; ++e) {
        if (frame[e] == 0xFF && frame[e + 1] == 0xD9) {
            info->scan = frame + scanStart;
            info->scanLength = e - scanStart;
            return true;
        }
    }
    return false;
}

// Sends one JPEG frame as RTP/JPEG packets through sink, all with the same timestamp. It returns
// false when parsing fails, when the frame is unfit (the reason goes to *unfit if given) or when
// sink refuses a packet. *seq advances once per packet handed to sink.
bool usbCamRtpJpegPackets(const uint8_t* frame, size_t length, uint16_t width, uint16_t height, uint32_t ssrc,
                          uint16_t* seq, uint32_t timestamp, const RtpSink& sink, const char** unfit)
{
    JpegFrameInfo info;
    if (!usbCamJpegParse(frame, length, &info)) {
        return false;
    }
    if (info.unfit) {
        if (unfit) {
            *unfit = info.unfit;
        }
        return false;
    }
    if (info.sizeFound) {
        width = info.width;
        height = info.height;
    }
    const bool restart = info.restartPresent && info.restartInterval;
    // Adding 64 to the type tells receivers that a restart marker header follows the main header.
    const uint8_t type = static_cast<uint8_t>(info.type + (restart ? 64 : 0));
    // Q of 255 means the tables travel in-band, and only the first packet carries them. Q is 0
    // when no table was found.
    const uint8_t q = info.qtablesLength ? 255 : 0;
    uint8_t packet[kRtpPacketMax];
    size_t offset = 0;
    // The do-while sends one packet even for an empty scan, so the frame's marker packet always
    // goes out.
    do {
        const bool first = offset == 0;
        // Bytes ahead of the scan data. For example, a first packet with restart markers and two
        // tables has 12 + 8 + 4 + 4 + 128 = 156.
        size_t head = kRtpHeader + kJpegHeader + (restart ? kRestartHeader : 0);
        if (first && q == 255) {
            head += kQuantHeader + info.qtablesLength;
        }
        size_t chunk = info.scanLength - offset;
        if (chunk > kJpegChunkMax) chunk = kJpegChunkMax;
        if (chunk > kRtpPacketMax - head) chunk = kRtpPacketMax - head;
        // The last packet is the one that reaches the scan's end, and only it carries the marker
        // bit.
        const bool last = offset + chunk >= info.scanLength;
        putRtpHeader(packet, static_cast<uint8_t>(last ? (kMarker | kPtJpeg) : kPtJpeg), (*seq)++, timestamp, ssrc);
        uint8_t* p = packet + kRtpHeader;
        p[0] = 0;
        // The fragment offset is 24 bits and counts bytes of scan data, not of packets. Byte 0 is
        // the type-specific field, left 0.
        p[1] = static_cast<uint8_t>(offset >> 16);
        p[2] = static_cast<uint8_t>(offset >> 8);
        p[3] = static_cast<uint8_t>(offset);
        p[4] = type;
        p[5] = q;
        // Dimensions are rounded up to 8-pixel units; a width of 641 gives 81.
        p[6] = static_cast<uint8_t>((width + 7) / 8);
        p[7] = static_cast<uint8_t>((height + 7) / 8);
        p += kJpegHeader;
        if (restart) {
            p[0] = static_cast<uint8_t>(info.restartInterval >> 8);
            p[1] = static_cast<uint8_t>(info.restartInterval);
            // Restart header with the first and last bits set and the count all ones, which marks
            // each packet as carrying whole restart intervals.
            p[2] = 0xFF;
            p[3] = 0xFF;
            p += kRestartHeader;
        }
        if (first && q == 255) {
            // Quantization header: a zero byte, precision 0 (8-bit tables), then the 16-bit length
            // of the tables that follow.
            p[0] = 0;
            p[1] = 0;
            p[2] = static_cast<uint8_t>(info.qtablesLength >> 8);
            p[3] = static_cast<uint8_t>(info.qtablesLength);
            std::memcpy(p + kQuantHeader, info.qtables, info.qtablesLength);
            p += kQuantHeader + info.qtablesLength;
        }
        std::memcpy(p, info.scan + offset, chunk);
        p += chunk;
        // A refused packet ends the frame at once. Later chunks are not sent.
        if (!sink(packet, static_cast<size_t>(p - packet))) {
            return false;
        }
        offset += chunk;
    } while (offset < info.scanLength);
    return true;
}

namespace {

// Calls each(nal, length) for the NAL units between start codes, in order,
// until it returns false.
template <typename Each>
void walkNals(const uint8_t* buffer, size_t length, Each each)
{
    // A buffer shorter than 4 bytes yields no units.
    if (!buffer || length < 4) {
        return;
    }
    // The position just after the next start code from `from`, and where
    // that start code begins (its leading zero byte included).
    const auto next = [&](size_t from, size_t* codeAt) {
        // Finds 00 00 01. When a 00 comes just before it, the start code is taken as 4 bytes, but
        // only if that byte lies after `from`, so the previous unit's start code is never reused.
        // Example: 00 00 00 01 65 gives codeAt 0 and returns 4.
        for (size_t i = from; i + 2 < length; ++i) {
            if (buffer[i] == 0 && buffer[i + 1] == 0 && buffer[i + 2] == 1) {
                *codeAt = i > from && buffer[i - 1] == 0 ? i - 1 : i;
                return i + 3;
            }
        }
        *codeAt = length;
        // With no further start code, the unit runs to the end of the buffer.
        return length;
    };
    size_t codeAt = 0;
    // Bytes before the first start code belong to no unit and are dropped.
    size_t start = next(0, &codeAt);
    while (start < length) {
        const size_t nextStart = next(start, &codeAt);
        // Adjacent start codes give an empty span, which is skipped rather than passed on.
        if (codeAt > start && !each(buffer + start, codeAt - start)) {
            return;
        }
        start = nextStart;
    }
}

// NAL types 1 to 5 are slices; type 5 is an IDR slice.
bool isSlice(int type) { return type >= 1 && type <= kNalIdr; }

// Writes a 4-byte start code and the unit at *at and advances it. The caller has checked the room.
void putNal(uint8_t* out, size_t* at, const uint8_t* nal, size_t length)
{
    static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
    std::memcpy(out + *at, kStartCode, sizeof kStartCode);
    std::memcpy(out + *at + sizeof kStartCode, nal, length);
    *at += sizeof kStartCode + length;
}

}  // namespace

// Visits every unit; the callback has no way to stop the walk.
void usbCamH264ForEachNal(const uint8_t* buffer, size_t length, const std::function<void(const uint8_t*, size_t)>& each)
{
    walkNals(buffer, length, [&](const uint8_t* nal, size_t n) {
        each(nal, n);
        return true;
    });
}

// Copies one access unit into out and keeps its first SPS and PPS in sets for later pictures. A
// key picture without its own sets gets the stored ones inserted after a leading delimiter.
// Returns 0, with nothing copied, for a null, empty or over-capacity unit.
size_t usbCamH264Store(const uint8_t* unit, size_t length, H264ParameterSets* sets, uint8_t* out, size_t capacity,
                       bool* key)
{
    *key = false;
    if (!unit || length == 0 || length > capacity) {
        return 0;
    }
    // The units before the first slice: the picture's own parameter sets,
    // whether it opens with them, and where a delimiter in front ends.
    const uint8_t* sps = nullptr;
    const uint8_t* pps = nullptr;
    size_t spsLength = 0, ppsLength = 0;
    size_t afterDelimiter = 0;
    // Stays true while only a delimiter or SEI has been seen. An SPS or PPS arriving then marks
    // the picture as opening with its sets.
    bool first = true;  // no unit yet but the delimiter and SEI
    bool opensWithSets = false;
    bool idr = false;
    int index = 0;
    // Only units before the first slice are looked at; that slice's type decides whether the
    // picture is IDR.
    walkNals(unit, length, [&](const uint8_t* nal, size_t n) {
        const int type = nal[0] & 0x1F;
        if (isSlice(type)) {
            idr = type == kNalIdr;
            return false;
        }
        // A delimiter counts only as the very first unit. Otherwise afterDelimiter stays 0 and
        // insertion goes to the front.
        if (type == kNalDelimiter && index == 0) {
            afterDelimiter = static_cast<size_t>(nal - unit) + n;
        }
        if (type == kNalSps && !sps) {
            sps = nal;
            spsLength = n;
        } else if (type == kNalPps && !pps) {
            pps = nal;
            ppsLength = n;
        }
        if (first && (type == kNalSps || type == kNalPps)) {
            opensWithSets = true;
        }
        if (type != kNalDelimiter && type != kNalSei) {
            first = false;
        }
        ++index;
        return true;
    });
    // A set longer than kH264ParameterSetMax is not stored, and the previous one is kept.
    if (sps && spsLength <= kH264ParameterSetMax) {
        std::memcpy(sets->sps, sps, spsLength);
        sets->spsLength = static_cast<uint16_t>(spsLength);
    }
    if (pps && ppsLength <= kH264ParameterSetMax) {
        std::memcpy(sets->pps, pps, ppsLength);
        sets->ppsLength = static_cast<uint16_t>(ppsLength);
    }
    const bool keyPicture = idr || opensWithSets;
    // Bytes to insert: a 4-byte start code plus each stored set the unit lacks. For example, a
    // missing PPS of 4 bytes gives 8.
    const size_t missing = (sps ? 0 : 4 + sets->spsLength) + (pps ? 0 : 4 + sets->ppsLength);
    // Insertion needs a complete stored pair and room in out. Otherwise the unit is copied as it
    // is, and it counts as key only when nothing was missing.
    if (keyPicture && missing > 0 && sets->complete() && length + missing <= capacity) {
        std::memcpy(out, unit, afterDelimiter);
        size_t at = afterDelimiter;
        if (!sps) {
            putNal(out, &at, sets->sps, sets->spsLength);
        }
        if (!pps) {
            putNal(out, &at, sets->pps, sets->ppsLength);
        }
        std::memcpy(out + at, unit + afterDelimiter, length - afterDelimiter);
        *key = true;
        return length + missing;
    }
    std::memcpy(out, unit, length);
    *key = keyPicture && missing == 0;
    return length;
}

// A key picture may always go. Any other picture goes only right after the last one sent (sent 7,
// seq 8), and never before something has been sent (sent 0).
bool usbCamH264MaySend(uint32_t sent, uint32_t seq, bool key) { return key || (sent != 0 && seq == sent + 1); }

// Each unit under kH264SingleMax becomes one packet carrying the marker bit. Larger units are
// split into FU-A pieces, and only the last piece has the marker.
void usbCamRtpH264Packets(const uint8_t* buffer, size_t length, uint32_t ssrc, uint16_t* seq, uint32_t timestamp,
                          const RtpSink& sink)
{
    // The NAL walk cannot be stopped, so after a refusal the remaining units are passed over here.
    bool stopped = false;
    usbCamH264ForEachNal(buffer, length, [&](const uint8_t* nal, size_t n) {
        if (stopped) {
            return;
        }
        uint8_t packet[kRtpPacketMax];
        if (n < kH264SingleMax) {
            putRtpHeader(packet, kMarker | kPtH264, (*seq)++, timestamp, ssrc);
            std::memcpy(packet + kRtpHeader, nal, n);
            stopped = !sink(packet, kRtpHeader + n);
            return;
        }
        // The FU indicator keeps the NRI bits of the unit's header and takes type 28.
        const uint8_t indicator = static_cast<uint8_t>((nal[0] & 0x60) | kFuA);
        const uint8_t nalType = nal[0] & 0x1F;
        // The unit's header byte is not sent as data: offset starts at 1, and its type travels in
        // each FU header.
        for (size_t offset = 1; offset < n && !stopped;) {
            size_t piece = n - offset;
            if (piece > kFuaPieceMax) piece = kFuaPieceMax;
            const bool first = offset == 1;
            const bool last = offset + piece >= n;
            putRtpHeader(packet, static_cast<uint8_t>(last ? (kMarker | kPtH264) : kPtH264), (*seq)++, timestamp, ssrc);
            packet[kRtpHeader] = indicator;
            // FU header: start bit 0x80 on the first piece, end bit 0x40 on the last, then the
            // unit's original type.
            packet[kRtpHeader + 1] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | nalType);
            std::memcpy(packet + kRtpHeader + 2, nal + offset, piece);
            stopped = !sink(packet, kRtpHeader + 2 + piece);
            offset += piece;
        }
    });
}

// Sends without blocking. Bytes the socket cannot take now are appended to waiting_ for flush. A
// zero return or any error other than EINTR or EAGAIN marks the stream failed for good. taken_
// notes the last time bytes were accepted.
bool StreamOut::send(const uint8_t* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::send(sock_, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            taken_ = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        failed_ = true;
        return false;
    }
    waiting_.append(reinterpret_cast<const char*>(data) + done, length - done);
    return true;
}

bool StreamOut::flush()
{
    if (failed_) {
        return false;
    }
    if (waiting_.empty()) {
        return true;
    }
    // The backlog is moved out before resending, because send appends whatever is left over to
    // waiting_. The clear() leaves waiting_ surely empty after the move.
    const std::string rest = std::move(waiting_);
    waiting_.clear();
    return send(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
}

// Frames a packet for an RTSP interleaved stream: '$', channel, then a 16-bit length. A packet is
// refused when any backlog remains, so packets are dropped rather than queued. Only the unsent
// tail of one that was started waits.
bool StreamOut::unit(uint8_t channel, const uint8_t* packet, size_t length)
{
    if (length == 0 || length > 65535 || !flush() || !waiting_.empty()) {
        return false;
    }
    taken_ = Clock::now();  // nothing waited until now
    // 65535 is the largest length the 16-bit field can hold, plus 4 bytes of framing.
    uint8_t framed[65535 + 4];
    framed[0] = '$';
    framed[1] = channel;
    framed[2] = static_cast<uint8_t>(length >> 8);
    framed[3] = static_cast<uint8_t>(length);
    std::memcpy(framed + 4, packet, length);
    return send(framed, length + 4);
}

// Text is never dropped: behind a backlog it is queued up to kWaitingMax bytes in all. Beyond that
// the stream fails.
bool StreamOut::text(const char* data, size_t length)
{
    if (!flush()) {
        return false;
    }
    if (!waiting_.empty()) {
        if (waiting_.size() + length > kWaitingMax) {
            failed_ = true;
            return false;
        }
        waiting_.append(data, length);
        return true;
    }
    taken_ = Clock::now();  // nothing waited until now
    return send(reinterpret_cast<const uint8_t*>(data), length);
}

std::string usbCamSdpJpeg(const char* mount)
{
    // snprintf cuts the description at the buffer's size, so an overlong mount yields a truncated
    // description.
    char text[768];
    std::snprintf(text, sizeof text,
                  "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=USB-CAM\r\nt=0 0\r\nm=video 0 RTP/AVP 26\r\n"
                  "a=rtpmap:26 JPEG/90000\r\na=control:%s\r\n",
                  mount);
    return text;
}

std::string usbCamSdpH264(const char* mount, const H264ParameterSets& sets)
{
    const std::string sps(reinterpret_cast<const char*>(sets.sps), sets.spsLength);
    const std::string pps(reinterpret_cast<const char*>(sets.pps), sets.ppsLength);
    // base64_encode's result is freed here with std::free. Any CR or LF in its output is dropped
    // so the value stays on one line.
    auto encode = [](const std::string& nal) {
        size_t n = 0;
        char* text = base64_encode(reinterpret_cast<const unsigned char*>(nal.data()), nal.size(), &n);
        std::string out;
        for (size_t i = 0; text && i < n; ++i) {
            if (text[i] != '\r' && text[i] != '\n') {
                out += text[i];
            }
        }
        std::free(text);
        return out.substr(0, kSdpParamMax);
    };
    // Used when sets are missing or the SPS is 4 bytes or shorter. In that case the
    // sprop-parameter-sets value is left as a bare comma.
    char profile[8] = "42E01E";
    std::string spsText, ppsText;
    if (!sps.empty() && !pps.empty() && sps.size() > 4) {
        // profile-level-id is the three bytes after the SPS header byte, written as six hex
        // digits.
        std::snprintf(profile, sizeof profile, "%02X%02X%02X", static_cast<uint8_t>(sps[1]),
                      static_cast<uint8_t>(sps[2]), static_cast<uint8_t>(sps[3]));
        spsText = encode(sps);
        ppsText = encode(pps);
    }
    char text[768];
    std::snprintf(text, sizeof text,
                  "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=USB-CAM\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                  "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=%s;"
                  "sprop-parameter-sets=%s,%s\r\na=control:%s\r\n",
                  profile, spsText.c_str(), ppsText.c_str(), mount);
    return text;
}

}  // namespace usbcam
