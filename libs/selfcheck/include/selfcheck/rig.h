// The test rig's frame link on RS-485 #1 (9600 8N1).
//
// Frame, both ways, 9 bytes: AA 55 5A, command (1 from us, 0 in the rig's
// data reply), four data bytes, their sum modulo 256. The receiver answers
// one byte: 0x0F accepted, 0xF0 bad checksum.
//
// Command 1 data: subcommand (RIG_SET, RIG_GET_INPUT), then for RIG_SET the
// digital-input mask (bit i drives DIN i+1), the analog-input mask (bit i
// feeds AIN i+1 with 10 mA) and a RigLoadCode. The rig answers RIG_GET_INPUT
// with a data frame (command 0) whose byte 1 holds the relays it reads.
#pragma once

#include <cstdint>

enum RigSubcommand : uint8_t {
    RIG_SET = 2,
    RIG_GET_INPUT = 3,
};

enum RigLoadCode : uint8_t {
    RIG_LOAD_NONE = 0x01,
    RIG_LOAD_LINK_485 = 0x03,  // RS-485 #1 and #2 linked
    RIG_LOAD_SNS_85MA = 0x09,
    RIG_LOAD_SNS_30MA = 0x11,
    RIG_LOAD_SNS_115MA = 0x19,
    RIG_LOAD_OUT_850MA = 0x21,
    RIG_LOAD_OUT_300MA = 0x41,
    RIG_LOAD_OUT_1150MA = 0x61,
};

enum : uint8_t {
    RIG_COMMAND = 1,
    RIG_DATA = 0,
    RIG_ACK = 0x0F,
    RIG_NAK = 0xF0,
};

// Results of dataOut/dataIn besides the acknowledge byte.
enum : int16_t {
    RIG_RX_FAILURE = -1,
    RIG_WRONG_COMMAND = -2,
    RIG_NO_PREAMBLE = -3,
    RIG_BAD_CHECKSUM = -4,
};

// Byte source: the next byte (0..255), or -1 on a receive failure. The
// library's serial callbacks yield 0 when nothing came within the read time-out.
typedef int16_t (*RigReadByte)(void);
// Byte sink: the byte sent, or -1.
typedef int16_t (*RigWriteByte)(uint8_t byte);

uint8_t imitatorChecksum(const uint8_t* data, int length);

// Sends one frame; the one-byte answer: 0x0F accepted, -4 for 0xF0, else what was read.
int16_t dataOut(const uint8_t data[4], uint8_t command, RigReadByte readByte, RigWriteByte writeByte);
// Receives one frame into data: 0x0F (what the acknowledging write returned)
// when accepted; -3 no preamble within seconds, -1 receive failure, -2 other
// command byte (not answered), -4 bad checksum (answered 0xF0).
int16_t dataIn(uint8_t data[4], uint8_t command, uint16_t seconds, RigReadByte readByte, RigWriteByte writeByte);

// Command 1 to the rig: up to 3 sends, then the line is reconnected and up
// to 3 more. The last answer (0x0F accepted).
uint8_t imitatorSendCommand(int board, const uint8_t data[4]);
// SET(digital, analog, load) as one command.
uint8_t imitatorSet(int board, uint8_t digitalMask, uint8_t analogMask, uint8_t load);

// Byte callbacks on serial lines 1 (the rig) and 2.
int16_t imitatorReadByte(void);
int16_t imitatorWriteByte(uint8_t byte);
int16_t rs485Line2ReadByte(void);
int16_t rs485Line2WriteByte(uint8_t byte);
