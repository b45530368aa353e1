// The Modbus server engine (engine.h).
#include "engine.h"

#include <cstring>

#include "board.h"

namespace modbus {

namespace {

// The Modbus protocol limits: 2000 bits or 125 registers per read, and 1968 coils per write, which
// is 246 data bytes × 8.
constexpr uint16_t kMaxReadBits = 2000;
constexpr uint16_t kMaxReadRegisters = 125;
constexpr uint16_t kMaxWriteCoils = 1968;
constexpr uint8_t kMaxWriteCoilsBytes = 246;
// The largest byte count accepted in a reply from another device on the line.
constexpr uint8_t kMaxForeignByteCount = 250;
// Unit 0 on RTU is broadcast: the request is served, but no reply is sent.
constexpr uint8_t kBroadcast = 0;

// Modbus fields are big-endian, high byte first.
uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

void putBe16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// Fixed part of a request PDU after the function code; 0 for an unknown one.
size_t fixedPart(uint8_t fc)
{
    // The 4 bytes are address plus quantity or value. Write multiple coils adds one byte, the byte
    // count, before its data.
    switch (fc) {
    case FC_READ_COILS:
    case FC_READ_DISCRETE_INPUTS:
    case FC_READ_HOLDING_REGISTERS:
    case FC_READ_INPUT_REGISTERS:
    case FC_WRITE_SINGLE_COIL:
    case FC_WRITE_SINGLE_REGISTER: return 4;
    case FC_WRITE_MULTIPLE_COILS: return 5;
    default: return 0;
    }
}

// Builds the exception reply: the function code with the exception flag, then the code. A code
// outside the known ones, such as a negative rc from the map, becomes EX_DEVICE_FAILURE.
size_t exception(uint8_t fc, int code, uint8_t* reply)
{
    reply[0] = (uint8_t)(fc | kExceptionFlag);
    const bool known = (code >= EX_ILLEGAL_FUNCTION && code <= EX_DEVICE_FAILURE) || code == EX_DEVICE_BUSY;
    reply[1] = (uint8_t)(known ? code : EX_DEVICE_FAILURE);
    return 2;
}

}  // namespace

// RESULT_TIMEOUT means the PDU is too short so far, and no reply is built. Every check that does
// reply fills `reply` and returns RESULT_DONE with replyLength set.
int servePdu(const uint8_t* pdu, size_t length, uint8_t unit, RegisterMap& map, uint8_t* reply, size_t* replyLength)
{
    *replyLength = 0;
    if (length < 1) return RESULT_TIMEOUT;
    const uint8_t fc = pdu[0];
    const size_t fixed = fixedPart(fc);
    // An unknown function gets its exception before any length check, since its fixed part is
    // unknown.
    if (fixed == 0) {
        *replyLength = exception(fc, EX_ILLEGAL_FUNCTION, reply);
        return RESULT_DONE;
    }
    if (length < 1 + fixed) return RESULT_TIMEOUT;
    const uint16_t address = be16(pdu + 1);
    // For reads and write multiple coils, `second` is a quantity; for single writes it is the
    // value.
    const uint16_t second = be16(pdu + 3);  // quantity or value
    int rc = 0;
    size_t n = 0;
    switch (fc) {
    case FC_READ_COILS:
    case FC_READ_DISCRETE_INPUTS: {
        if (second < 1 || second > kMaxReadBits)
            return *replyLength = exception(fc, EX_ILLEGAL_VALUE, reply), RESULT_DONE;
        // The sum is taken in 32 bits so it cannot wrap: address 65535 with quantity 2 gives
        // 65537, which is refused.
        if ((uint32_t)address + second > 65536)
            return *replyLength = exception(fc, EX_ILLEGAL_ADDRESS, reply), RESULT_DONE;
        uint8_t bits[kMaxReadBits / 8 + 1];
        // Zeroing leaves the unused high bits of the last byte at 0.
        std::memset(bits, 0, sizeof bits);
        rc = fc == FC_READ_COILS ? map.readCoils(address, second, bits, unit)
                                 : map.readDiscreteInputs(address, second, bits, unit);
        if (rc == 0) {
            // Bits are packed eight per byte: 12 coils take (12 + 7) / 8 = 2 bytes.
            const uint8_t count = (uint8_t)((second + 7) / 8);
            reply[0] = fc;
            reply[1] = count;
            std::memcpy(reply + 2, bits, count);
            n = 2 + count;
        }
        break;
    }
    case FC_READ_HOLDING_REGISTERS:
    case FC_READ_INPUT_REGISTERS: {
        if (second < 1 || second > kMaxReadRegisters)
            return *replyLength = exception(fc, EX_ILLEGAL_VALUE, reply), RESULT_DONE;
        if ((uint32_t)address + second > 65536)
            return *replyLength = exception(fc, EX_ILLEGAL_ADDRESS, reply), RESULT_DONE;
        uint16_t regs[kMaxReadRegisters] = {};
        rc = fc == FC_READ_HOLDING_REGISTERS ? map.readHoldingRegisters(address, second, regs, unit)
                                             : map.readInputRegisters(address, second, regs, unit);
        if (rc == 0) {
            reply[0] = fc;
            // With at most 125 registers, 2 × 125 = 250 still fits the one-byte count.
            reply[1] = (uint8_t)(2 * second);
            for (uint16_t i = 0; i < second; ++i) putBe16(reply + 2 + 2 * i, regs[i]);
            n = 2 + 2 * (size_t)second;
        }
        break;
    }
    case FC_WRITE_SINGLE_COIL:
        // A single coil accepts only 0xFF00 for on and 0x0000 for off.
        if (second != 0x0000 && second != 0xFF00)
            return *replyLength = exception(fc, EX_ILLEGAL_VALUE, reply), RESULT_DONE;
        rc = map.writeCoil(address, second != 0, unit);
        break;
    case FC_WRITE_SINGLE_REGISTER: rc = map.writeRegister(address, second, unit); break;
    case FC_WRITE_MULTIPLE_COILS: {
        // pdu[5] lies inside the 1 + 5 bytes already checked above.
        const uint8_t byteCount = pdu[5];
        // An oversized byte count returns RESULT_BYTE_COUNT with no reply, before the quantity is
        // even checked.
        if (byteCount > kMaxWriteCoilsBytes) return RESULT_BYTE_COUNT;
        if (second < 1 || second > kMaxWriteCoils)
            return *replyLength = exception(fc, EX_ILLEGAL_VALUE, reply), RESULT_DONE;
        if ((uint32_t)address + second > 65536)
            return *replyLength = exception(fc, EX_ILLEGAL_ADDRESS, reply), RESULT_DONE;
        // The byte count must match the quantity exactly: 10 coils need 2 bytes.
        if (byteCount == 0 || byteCount != (second + 7) / 8)
            return *replyLength = exception(fc, EX_ILLEGAL_VALUE, reply), RESULT_DONE;
        // The coil data itself may not have arrived yet.
        if (length < 6 + (size_t)byteCount) return RESULT_TIMEOUT;
        rc = map.writeCoils(address, second, pdu + 6, unit);
        break;
    }
    }
    // A nonzero rc from the map becomes the exception code, after passing through exception()'s
    // range check.
    if (rc != 0) {
        *replyLength = exception(fc, rc, reply);
        return RESULT_DONE;
    }
    // The echo copies the function code, the address and the value or quantity, which are the
    // request's first 5 bytes.
    if (n == 0) {  // the writes echo address and value or quantity
        std::memcpy(reply, pdu, 5);
        n = 5;
    }
    *replyLength = n;
    return RESULT_DONE;
}

// The MBAP length field at bytes 4 and 5 counts the unit byte plus the PDU. It returns 0 when more
// bytes are needed and -1 for a field below 2 or at least 256; for example, a field of 6 gives a
// 12-byte frame.
int tcpFrameLength(const uint8_t* buffer, size_t length)
{
    if (length < 6) return 0;
    const uint16_t field = be16(buffer + 4);
    if (field < 2 || field >= 256) return -1;
    return 6 + field;
}

int serveTcp(const uint8_t* frame, size_t length, RegisterMap& map, uint8_t* reply, size_t* replyLength)
{
    *replyLength = 0;
    const int total = tcpFrameLength(frame, length);
    // The protocol id at bytes 2 and 3 must be 0.
    if (total < 0 || be16(frame + 2) != 0) return RESULT_BAD_HEADER;
    if (total == 0 || (size_t)total > length) return RESULT_TIMEOUT;
    size_t pduLength = 0;
    const int rc =
        servePdu(frame + kMbapHeader, (size_t)total - kMbapHeader, frame[6], map, reply + kMbapHeader, &pduLength);
    if (rc != RESULT_DONE || pduLength == 0) return rc;
    std::memcpy(reply, frame, 4);  // transaction and protocol id
    // The length field counts the unit byte as well: PDU length + 1.
    putBe16(reply + 4, (uint16_t)(pduLength + 1));
    reply[6] = frame[6];
    *replyLength = kMbapHeader + pduLength;
    return RESULT_DONE;
}

int serveRtu(const uint8_t* frame, size_t length, uint8_t ownUnit, RegisterMap& map, uint8_t* reply,
             size_t* replyLength)
{
    *replyLength = 0;
    if (length < 4) return RESULT_TIMEOUT;
    // The CRC taken over the whole frame, its own two bytes included, is 0 exactly when the frame
    // is intact.
    if (crc_modbus(frame, (int)length) != 0) return RESULT_CRC;
    const uint8_t unit = frame[0];
    const uint8_t fc = frame[1];
    // Frames for other units are left alone.
    if (unit != kBroadcast && unit != ownUnit) return RESULT_NOT_FOR_US;
    // Unlike TCP, an unknown function gets a result code here, not an exception reply.
    if (fixedPart(fc) == 0) return RESULT_UNKNOWN_FUNCTION;
    size_t pduLength = 0;
    // The PDU excludes the unit byte and the two CRC bytes.
    const int rc = servePdu(frame + 1, length - 3, unit, map, reply + 1, &pduLength);
    // Broadcast requests are carried out, but their reply is dropped.
    if (rc != RESULT_DONE || pduLength == 0 || unit == kBroadcast) return rc;
    reply[0] = unit;
    const uint16_t crc = crc_modbus(reply, (int)(1 + pduLength));
    // The CRC is sent low byte first.
    reply[1 + pduLength] = (uint8_t)crc;
    reply[2 + pduLength] = (uint8_t)(crc >> 8);
    *replyLength = 3 + pduLength;
    return RESULT_DONE;
}

// Returns the expected length of a request from its first bytes, 0 when more bytes are needed, and
// -1 for an unknown function or a frame too long. The fixed 8 bytes are unit, function, 4 bytes
// and CRC. Multiple writes are 7 header bytes plus data plus CRC, so a byte count of 4 gives 13.
int rtuRequestLength(const uint8_t* head, size_t length)
{
    if (length < 2) return 0;
    switch (head[1]) {
    case FC_READ_COILS:
    case FC_READ_DISCRETE_INPUTS:
    case FC_READ_HOLDING_REGISTERS:
    case FC_READ_INPUT_REGISTERS:
    case FC_WRITE_SINGLE_COIL:
    case FC_WRITE_SINGLE_REGISTER: return 8;
    case FC_WRITE_MULTIPLE_COILS:
    case FC_WRITE_MULTIPLE_REGISTERS: {
        if (length < 7) return 0;
        const size_t total = 9 + (size_t)head[6];
        return total <= kRtuFrameMax ? (int)total : -1;
    }
    default: return -1;
    }
}

// A read reply is unit, function, count, data and CRC: 5 + count, so two registers (count 4) give
// 9 bytes. Write replies echo 4 bytes and are always 8 bytes long.
int rtuReplyLength(const uint8_t* head, size_t length)
{
    if (length < 2) return 0;
    if (head[1] & kExceptionFlag) return 5;  // unit, function, exception code, CRC
    switch (head[1]) {
    case FC_READ_COILS:
    case FC_READ_DISCRETE_INPUTS:
    case FC_READ_HOLDING_REGISTERS:
    case FC_READ_INPUT_REGISTERS: {
        if (length < 3) return 0;
        const size_t total = 5 + (size_t)head[2];
        return total <= kRtuFrameMax ? (int)total : -1;
    }
    case FC_WRITE_SINGLE_COIL:
    case FC_WRITE_SINGLE_REGISTER:
    case FC_WRITE_MULTIPLE_COILS:
    case FC_WRITE_MULTIPLE_REGISTERS: return 8;
    default: return -1;
    }
}

// Checks a reply from another device to a forwarded request, in this order: unit, function,
// length, content, and CRC last. For a valid exception reply it returns the device's exception
// code.
int checkForeignReply(const uint8_t* request, size_t requestLength, const uint8_t* reply, size_t replyLength)
{
    if (requestLength < 8 || replyLength < 2) return RESULT_FOREIGN_REPLY_BAD;
    if (reply[0] != request[0]) return RESULT_FOREIGN_UNIT;
    const uint8_t fc = request[1];
    const bool exceptional = reply[1] == (fc | kExceptionFlag);
    if (reply[1] != fc && !exceptional) return RESULT_FOREIGN_REPLY_BAD;
    const int expected = rtuReplyLength(reply, replyLength);
    if (expected <= 0 || replyLength != (size_t)expected) return RESULT_FOREIGN_REPLY_BAD;
    if (exceptional) {
        if (reply[2] < EX_ILLEGAL_FUNCTION || reply[2] > EX_DEVICE_FAILURE) return RESULT_FOREIGN_REPLY_BAD;
    } else if (fc <= FC_READ_INPUT_REGISTERS) {
        if (reply[2] > kMaxForeignByteCount) return RESULT_FOREIGN_REPLY_BAD;
        if ((fc == FC_READ_HOLDING_REGISTERS || fc == FC_READ_INPUT_REGISTERS) && reply[2] != 2 * be16(request + 4))
            return RESULT_FOREIGN_REPLY_BAD;
    } else if (std::memcmp(reply + 2, request + 2, 4) != 0) {
        return RESULT_FOREIGN_REPLY_BAD;
    }
    if (crc_modbus(reply, (int)replyLength) != 0) return RESULT_CRC;
    return exceptional ? reply[2] : RESULT_DONE;
}

}  // namespace modbus
