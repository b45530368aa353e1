/*
 * Builds Modbus RTU request frames and sends them over a Link with three retry policies. Each
 * builder starts with begin (address and function), appends 16-bit fields high byte first with
 * put16 and finishes with seal, which appends crc_modbus low byte first. A Frame of length 0 is
 * one that could not be built, and each sender returns at once on it. send retries until
 * answerGood accepts an answer, exchange until any bytes come back, and sendOnce tries once.
 */
#include "rawframe.h"

#include "board.h"

namespace rawframe {

namespace {

Frame begin(uint8_t address, Function function)
{
    Frame f;
    f.bytes[0] = address;
    f.bytes[1] = function;
    f.length = 2;
    return f;
}

void put16(Frame& f, uint16_t v)
{
    f.bytes[f.length++] = (uint8_t)(v >> 8);
    f.bytes[f.length++] = (uint8_t)v;
}

Frame& seal(Frame& f)
{
    uint16_t crc = crc_modbus(f.bytes, f.length);
    f.bytes[f.length++] = (uint8_t)crc;
    f.bytes[f.length++] = (uint8_t)(crc >> 8);
    return f;
}

}  // namespace

int BoardLink::rawExchange(const uint8_t* frame, int length, uint8_t* answer, int capacity)
{
    SerialBusEntry* entry = serialGetHandler(line_);
    // Fewer than 4 bytes cannot hold address, function and CRC, so nothing is sent; an unclaimable
    // line also gives 0, read as no answer.
    if (entry == nullptr || length < 4 || serialConnect(entry) != 0) return 0;
    serialRxFlush(entry);  // a late answer of an earlier try must not count
    int got = 0;
    // Address 0 is a broadcast: it is sent but not read, so 0 is returned.
    if (serialTxData(entry, frame, length) == length && frame[0] != 0) {
        got = serialRxData(entry, answer, capacity);
        if (got < 0) got = 0;
    }
    serialDisconnect(entry);
    return got;
}

Frame writeSingle(uint8_t address, uint16_t reg, uint16_t value)
{
    Frame f = begin(address, kWriteSingle);
    put16(f, reg);
    put16(f, value);
    return seal(f);
}

Frame writeMultiple(uint8_t address, uint16_t reg, const uint16_t* values, int count)
{
    // 123 registers make 7 header bytes, 246 data and 2 CRC: 255, within kCapacity.
    if (count < 1 || count > kMaxWriteRegisters || values == nullptr) return Frame{};
    Frame f = begin(address, kWriteMultiple);
    put16(f, reg);
    put16(f, (uint16_t)count);
    f.bytes[f.length++] = (uint8_t)(2 * count);
    for (int i = 0; i < count; ++i) put16(f, values[i]);
    return seal(f);
}

Frame readRegisters(uint8_t address, Function function, uint16_t reg, uint16_t count)
{
    Frame f = begin(address, function);
    put16(f, reg);
    put16(f, count);
    return seal(f);
}

Frame reportServerId(uint8_t address)
{
    Frame f = begin(address, kReportServerId);
    return seal(f);
}

bool answerGood(const uint8_t* answer, int length)
{
    // The CRC over a frame including its own CRC bytes is 0; bit 7 of the function byte marks a
    // Modbus exception answer.
    return answer != nullptr && length > 3 && crc_modbus(answer, length) == 0 && (answer[1] & 0x80) == 0;
}

bool send(Link& link, const Frame& frame, int tries)
{
    if (frame.length == 0) return false;
    uint8_t answer[kCapacity];
    for (int t = 0; t < tries; ++t)
        if (answerGood(answer, link.rawExchange(frame.bytes, frame.length, answer, sizeof answer))) return true;
    return false;
}

void sendOnce(Link& link, const Frame& frame)
{
    if (frame.length == 0) return;
    uint8_t answer[kCapacity];
    link.rawExchange(frame.bytes, frame.length, answer, sizeof answer);
}

int exchange(Link& link, const Frame& frame, uint8_t* answer, int capacity, int tries)
{
    if (frame.length == 0) return 0;
    for (int t = 0; t < tries; ++t) {
        int n = link.rawExchange(frame.bytes, frame.length, answer, capacity);
        if (n > 0) return n;
    }
    return 0;
}

}  // namespace rawframe
