// Modbus RTU framing shared by the line engine and the device models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pdusim {

using Bytes = std::vector<uint8_t>;

// Standard exception codes.
enum : uint8_t {
    kExIllegalFunction = 0x01,  // also "not allowed in the device's present state"
    kExIllegalAddress = 0x02,
    kExIllegalValue = 0x03,
    kExDeviceFailure = 0x04,
};

uint16_t crc16(const uint8_t* data, size_t len);
inline uint16_t crc16(const Bytes& b) { return crc16(b.data(), b.size()); }

// Appends the CRC, low byte first.
void appendCrc(Bytes& frame);

// True when the frame is at least 4 bytes and ends with its own CRC.
bool crcOk(const Bytes& frame);

// Length of a request frame (CRC included) judged from its head, when the
// function code tells it; nullopt when more bytes are needed or the function
// gives no length.
std::optional<size_t> requestLength(const uint8_t* data, size_t len);

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void putBe16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

std::string hex(const Bytes& b, bool spaced = false);
std::optional<Bytes> parseHex(const std::string& s);

}  // namespace pdusim
