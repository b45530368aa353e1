// The test rig's frame link (selfcheck/rig.h).
#include "selfcheck/rig.h"

#include "board.h"
#include "internal.h"
#include "selfcheck/clock.h"
#include "selfcheck/selfcheck.h"

namespace {

constexpr uint8_t kPreamble[3] = {0xAA, 0x55, 0x5A};
constexpr int kSendTries = 3;

int16_t readByteOn(int lineNumber)
{
    SerialBusEntry* line = serialGetHandler(lineNumber);
    uint8_t byte = 0;
    int got = serialReadByte(line, &byte);
    if (got < 0) return -1;
    if (got == 0) {
        // Silence reads as 0; the time it took counts on the library's clock.
        selfcheck::clock().waited(int64_t(line->timeout) * SERIAL_TIMEOUT_UNIT_MS);
        return 0;
    }
    return byte;
}

int16_t writeByteOn(int lineNumber, uint8_t byte)
{
    return serialWriteByte(serialGetHandler(lineNumber), byte) == 1 ? byte : -1;
}

// One try of a command. What the line holds before the frame goes out is left
// from an earlier exchange (an answer that came after its read had timed out,
// or the answer to a frame sent again): taken as this frame's answer it would
// report the rig done before it has seen the frame.
// A try whose answer did not come within the read's time listens once more
// before the frame is sent again: an answer still on its way is this
// frame's (the rig did take it), and is not left to answer the next one.
int16_t commandTry(const uint8_t data[4])
{
    serialRxFlush(serialGetHandler(selfcheck::kRigLine));
    const int16_t answer = dataOut(data, RIG_COMMAND, imitatorReadByte, imitatorWriteByte);
    return answer == 0 ? imitatorReadByte() : answer;
}

}  // namespace

uint8_t imitatorChecksum(const uint8_t* data, int length)
{
    uint8_t sum = 0;
    for (int i = 0; i < length; ++i) sum = uint8_t(sum + data[i]);
    return sum;
}

int16_t imitatorReadByte(void) { return readByteOn(selfcheck::kRigLine); }
int16_t imitatorWriteByte(uint8_t byte) { return writeByteOn(selfcheck::kRigLine, byte); }
int16_t rs485Line2ReadByte(void) { return readByteOn(selfcheck::kOperatorLine); }
int16_t rs485Line2WriteByte(uint8_t byte) { return writeByteOn(selfcheck::kOperatorLine, byte); }

int16_t dataOut(const uint8_t data[4], uint8_t command, RigReadByte readByte, RigWriteByte writeByte)
{
    for (uint8_t b : kPreamble) writeByte(b);
    writeByte(command);
    for (int i = 0; i < 4; ++i) writeByte(data[i]);
    writeByte(imitatorChecksum(data, 4));
    int16_t answer = readByte();
    return answer == RIG_NAK ? int16_t(RIG_BAD_CHECKSUM) : answer;
}

int16_t dataIn(uint8_t data[4], uint8_t command, uint16_t seconds, RigReadByte readByte, RigWriteByte writeByte)
{
    const int64_t start = selfcheck::nowMs();
    int state = 0;
    bool found = false;
    while (!found && selfcheck::nowMs() - start < int64_t(seconds) * 1000) {
        int16_t b = readByte();
        if (b == kPreamble[0])
            state = 1;
        else if (b == kPreamble[1])
            state = state == 1 ? 2 : 0;
        else if (b == kPreamble[2] && state == 2)
            found = true;
        else
            state = 0;
    }
    if (!found) return RIG_NO_PREAMBLE;
    int16_t got = readByte();
    if (got < 0) return RIG_RX_FAILURE;
    if (got != command) return RIG_WRONG_COMMAND;
    for (int i = 0; i < 4; ++i) {
        got = readByte();
        if (got < 0) return RIG_RX_FAILURE;
        data[i] = uint8_t(got);
    }
    int16_t sum = readByte();
    if (sum < 0) return RIG_RX_FAILURE;
    if (uint8_t(sum) == imitatorChecksum(data, 4)) return writeByte(RIG_ACK);
    writeByte(RIG_NAK);
    return RIG_BAD_CHECKSUM;
}

uint8_t imitatorSendCommand(int board, const uint8_t data[4])
{
    // Every board reaches the rig on RS-485 #1: the daughter and cross boards
    // are tested through the main board's line.
    (void)board;
    int16_t answer = 0;
    for (int i = 0; i < kSendTries; ++i) {
        answer = commandTry(data);
        if (answer == RIG_ACK) return RIG_ACK;
    }
    SerialBusEntry* line = serialGetHandler(selfcheck::kRigLine);
    serialDisconnect(line);
    serialConnect(line);
    for (int i = 0; i < kSendTries; ++i) {
        answer = commandTry(data);
        if (answer == RIG_ACK) return RIG_ACK;
    }
    return uint8_t(answer);
}

uint8_t imitatorSet(int board, uint8_t digitalMask, uint8_t analogMask, uint8_t load)
{
    const uint8_t data[4] = {RIG_SET, digitalMask, analogMask, load};
    return imitatorSendCommand(board, data);
}
