// Raw Modbus RTU frames that a service builds and sends itself, outside the
// Modbus master: address, function, data, then the CRC-16 of libboard's
// crc_modbus, low byte first. An answer is good when it is longer than 3
// bytes, the CRC over all of it is 0 and its function byte has no exception
// bit. Every hand-built frame of relayd and libtransfer is made, sent and
// judged here.
#pragma once

#include <cstdint>

namespace rawframe {

enum Function : uint8_t {
    kReadHolding = 3,
    kReadInput = 4,
    kWriteSingle = 6,
    kWriteMultiple = 16,
    kReportServerId = 17,
};

constexpr int kCapacity = 256;  // frames and answers
constexpr int kMaxWriteRegisters = 123;

struct Frame {
    uint8_t bytes[kCapacity];
    int length = 0;  // CRC included; 0 for a frame that could not be built
};

// The way to a line: one try sends the frame and reads the answer.
class Link {
public:
    virtual ~Link() = default;
    // Bytes received (at most capacity), 0 for none. A frame to address 0
    // (broadcast) gets no answer and none is read.
    virtual int rawExchange(const uint8_t* frame, int length, uint8_t* answer, int capacity) = 0;
};

// A serial line of the board: claims it, drops input that came late for an
// earlier try, sends, reads one frame, releases it.
class BoardLink : public Link {
public:
    explicit BoardLink(int line) : line_(line) {}
    int rawExchange(const uint8_t* frame, int length, uint8_t* answer, int capacity) override;

private:
    int line_;
};

// Builders. Values go out high byte first.
Frame writeSingle(uint8_t address, uint16_t reg, uint16_t value);
Frame writeMultiple(uint8_t address, uint16_t reg, const uint16_t* values, int count);
Frame readRegisters(uint8_t address, Function function, uint16_t reg, uint16_t count);
Frame reportServerId(uint8_t address);

bool answerGood(const uint8_t* answer, int length);

// Up to `tries` tries until a good answer: true on one.
bool send(Link& link, const Frame& frame, int tries);
// One try; the answer is read and not examined (display writes, broadcasts).
void sendOnce(Link& link, const Frame& frame);
// Up to `tries` tries until anything answers: the answer's length (0 none),
// the answer in `answer`. The caller judges it.
int exchange(Link& link, const Frame& frame, uint8_t* answer, int capacity, int tries);

}  // namespace rawframe
