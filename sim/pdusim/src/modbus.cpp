/*
 * Computes the Modbus RTU CRC-16 and uses it to append or check a frame's trailer, works out a
 * request's full length from its function code, and converts bytes to and from hex text.
 */
#include "modbus.h"

#include <cctype>

namespace pdusim {

uint16_t crc16(const uint8_t* data, size_t len)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        // Bitwise CRC, least significant bit first, with the reflected polynomial 0xA001.
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

void appendCrc(Bytes& frame)
{
    uint16_t c = crc16(frame);
    frame.push_back(uint8_t(c));
    frame.push_back(uint8_t(c >> 8));
}

// Over a frame whose last two bytes are its own CRC, low byte first, the CRC comes out zero.
bool crcOk(const Bytes& frame) { return frame.size() >= 4 && crc16(frame) == 0; }

std::optional<size_t> requestLength(const uint8_t* d, size_t len)
{
    if (len < 2) return std::nullopt;
    switch (d[1]) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06: return 8;
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x11: return 4;
    case 0x08: return 8;
    case 0x0F:
    case 0x10:
        if (len < 7) return std::nullopt;
        // Byte 6 is the data byte count: 7 head bytes, the data, then 2 CRC bytes, so a count of 4
        // gives 13.
        return size_t(9) + d[6];
    case 0x16: return 10;
    case 0x17:
        if (len < 11) return std::nullopt;
        // Byte 10 is the write byte count: 11 head bytes, the data, then 2 CRC bytes.
        return size_t(13) + d[10];
    default: return std::nullopt;
    }
}

std::string hex(const Bytes& b, bool spaced)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    s.reserve(b.size() * 3);
    for (size_t i = 0; i < b.size(); ++i) {
        if (spaced && i) s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

std::optional<Bytes> parseHex(const std::string& s)
{
    Bytes out;
    int hi = -1;
    for (char c : s) {
        // Separators are skipped anywhere, even between the two digits of one byte.
        if (c == ' ' || c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10);
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    // An odd number of digits is rejected.
    if (hi >= 0) return std::nullopt;
    return out;
}

}  // namespace pdusim
