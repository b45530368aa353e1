// Input commands to inputd: the POSIX message queue "/mq-inputs-input"
// (10 messages of up to 128 bytes), made by inputd; the first 12 bytes of a
// message are an InputsCommand.
#pragma once

#include <cstddef>
#include <cstdint>

enum InputsCommandCode : uint32_t {
    INPUTS_CMD_AIN_12V_REBOOT = 0,    // analog-input 12 V rail off for 5 s
    INPUTS_CMD_RS485_12V_REBOOT = 1,  // RS-485 12 V rail off for 5 s
    INPUTS_CMD_ALARM_QUIT = 2,
};

constexpr const char* kInputsQueueName = "/mq-inputs-input";
constexpr long kInputsQueueDepth = 10;
constexpr long kInputsQueueMessageSize = 128;

struct InputsCommand {
    uint32_t cmd;       // InputsCommandCode; inputd ignores other values
    int32_t senderPid;  // the sender, for the record; inputd does not read it
    uint32_t sequence;  // the sender's count of commands; not read either
};
static_assert(sizeof(InputsCommand) == 12);
static_assert(offsetof(InputsCommand, senderPid) == 4);

// Client side, one per process. Begin: 0 when inputd's queue is open.
int inputsCmdBegin();
void inputsCmdEnd();
// Each queues one command without waiting: 0 when queued.
int inputsAins12Vreboot();
int inputsSerial12vReboot();
int inputsAlarmQuit();
