// The Modbus server engine: one request in, one reply (or none) out, for
// the TCP framing (MBAP header) and the RTU framing (unit, PDU, CRC). It
// holds no state and allocates nothing: frames live in fixed buffers. The
// transports (tcp.cpp; rtu.cpp with its line's framer, rtuframer.h) cut the
// byte streams into frames and hand them here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace modbus {

enum FunctionCode : uint8_t {
    FC_READ_COILS = 1,
    FC_READ_DISCRETE_INPUTS = 2,
    FC_READ_HOLDING_REGISTERS = 3,
    FC_READ_INPUT_REGISTERS = 4,
    FC_WRITE_SINGLE_COIL = 5,
    FC_WRITE_SINGLE_REGISTER = 6,
    FC_WRITE_MULTIPLE_COILS = 15,
    FC_WRITE_MULTIPLE_REGISTERS = 16,  // not served; framed for other units' exchanges
};
constexpr uint8_t kExceptionFlag = 0x80;  // of a reply's function code

enum ExceptionCode : uint8_t {
    EX_ILLEGAL_FUNCTION = 1,
    EX_ILLEGAL_ADDRESS = 2,
    EX_ILLEGAL_VALUE = 3,
    EX_DEVICE_FAILURE = 4,
    // The device cannot take the request now: nothing was done, the master
    // may send it again later.
    EX_DEVICE_BUSY = 6,
};

// Engine results (negative: the request was not served).
enum Result : int {
    RESULT_DONE = 0,  // served (a reply or an exception was made), or idle
    RESULT_FOREIGN_REPLY_BAD = -2,
    RESULT_TIMEOUT = -3,  // the frame is shorter than its function needs
    RESULT_READ_ERROR = -4,
    RESULT_CRC = -5,
    RESULT_BAD_HEADER = -6,    // MBAP protocol id not 0 or length 256 or more
    RESULT_FOREIGN_UNIT = -7,  // another unit's reply names another unit
    RESULT_BYTE_COUNT = -8,    // FC 15 byte count above 246
    RESULT_NOT_FOR_US = -9,    // RTU request to another unit: its reply follows
    RESULT_UNKNOWN_FUNCTION = -10,
};

constexpr size_t kFrameMax = 260;
constexpr size_t kRtuFrameMax = 256;  // unit, PDU of at most 253 bytes, CRC
constexpr size_t kMbapHeader = 7;     // transaction, protocol, length, unit
constexpr int kUnitMismatch = -7;     // a map operation's answer to another unit id

// The register map's operations. Each gives 0 (done), 1..4 or 6 (that
// exception) or another value (exception 4); `unit` is the request's unit id.
class RegisterMap {
public:
    virtual ~RegisterMap() = default;
    virtual int readCoils(uint16_t address, uint16_t quantity, uint8_t* bits, uint8_t unit) = 0;
    virtual int readDiscreteInputs(uint16_t address, uint16_t quantity, uint8_t* bits, uint8_t unit) = 0;
    virtual int readHoldingRegisters(uint16_t address, uint16_t quantity, uint16_t* regs, uint8_t unit) = 0;
    virtual int readInputRegisters(uint16_t address, uint16_t quantity, uint16_t* regs, uint8_t unit) = 0;
    virtual int writeCoil(uint16_t address, bool on, uint8_t unit) = 0;
    virtual int writeRegister(uint16_t address, uint16_t value, uint8_t unit) = 0;
    virtual int writeCoils(uint16_t address, uint16_t quantity, const uint8_t* bits, uint8_t unit) = 0;
};

// Serves one PDU (function code and data) for `unit`. Fills reply with the
// reply PDU (function code and data, or function | 0x80 and the exception
// code) and its length; *replyLength 0: nothing to send. Returns RESULT_DONE,
// or the failure (no reply then).
int servePdu(const uint8_t* pdu, size_t length, uint8_t unit, RegisterMap& map, uint8_t* reply, size_t* replyLength);

// TCP: one whole MBAP frame. The reply frame (header echoed, length set) is
// written to reply; *replyLength 0: nothing to send. An unknown function
// gets exception 1 (its bytes are the frame's, so the stream stays in step).
int serveTcp(const uint8_t* frame, size_t length, RegisterMap& map, uint8_t* reply, size_t* replyLength);
// Length of the MBAP frame at the head of a stream buffer: 0 while fewer
// than 6 bytes are there; -1 when the header is bad (protocol id not 0,
// length 0 or 256 or more: the stream cannot be followed).
int tcpFrameLength(const uint8_t* buffer, size_t length);

// Length of the RTU frame (unit, PDU, CRC) at the head of a buffer as its
// function code gives it: a request (reads and single writes 8 bytes, the
// multiple writes 9 and their byte count) or a reply (reads 5 and their byte
// count, writes 8, exceptions 5). 0 while too few bytes are there to tell;
// -1 for a function code without a length rule or a length beyond an RTU frame.
int rtuRequestLength(const uint8_t* head, size_t length);
int rtuReplyLength(const uint8_t* head, size_t length);

// RTU: one whole frame (unit, PDU, CRC) for own unit `ownUnit`. A broadcast
// (unit 0) is carried out without a reply; a request to another unit gives
// RESULT_NOT_FOR_US, and the caller checks the next frame, that unit's
// reply, with checkForeignReply, whatever its function. An unknown function
// code to this unit is discarded.
int serveRtu(const uint8_t* frame, size_t length, uint8_t ownUnit, RegisterMap& map, uint8_t* reply,
             size_t* replyLength);
// Checks another unit's reply to the request frame: RESULT_DONE for a good
// reply, 1..4 for its exception, or RESULT_FOREIGN_UNIT, RESULT_FOREIGN_REPLY_BAD, RESULT_CRC.
int checkForeignReply(const uint8_t* request, size_t requestLength, const uint8_t* reply, size_t replyLength);

}  // namespace modbus
