// Input command client (the queue is described in pdu/inputscmd.h).
#include "pdu/inputscmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "pdu/ipc.h"

namespace {

// Sends one-word commands, tagged with the process ID and a running sequence number, to the inputs
// service over a message queue opened write-only and non-blocking. inputsCmdBegin must succeed
// before any command is sent; until then send returns -1. gMutex serializes open, close and
// sending.
std::mutex gMutex;
mqd_t gQueue = (mqd_t)-1;
uint32_t gSequence = 0;

int send(uint32_t cmd)
{
    std::lock_guard lock(gMutex);
    if (gQueue == (mqd_t)-1) return -1;
    InputsCommand c{cmd, (int32_t)getpid(), ++gSequence};
    // A timeout of 0 makes a full queue fail at once instead of waiting.
    return pdu::mqSend(gQueue, &c, sizeof c, 0);
}

}  // namespace

int inputsCmdBegin()
{
    std::lock_guard lock(gMutex);
    // A second call keeps the open queue and reports success.
    if (gQueue != (mqd_t)-1) return 0;
    gQueue = pdu::mqOpen(kInputsQueueName, O_WRONLY | O_NONBLOCK);
    return gQueue == (mqd_t)-1 ? -1 : 0;
}

void inputsCmdEnd()
{
    std::lock_guard lock(gMutex);
    if (gQueue != (mqd_t)-1) pdu::mqClose(gQueue);
    gQueue = (mqd_t)-1;
}

int inputsAins12Vreboot() { return send(INPUTS_CMD_AIN_12V_REBOOT); }
int inputsSerial12vReboot() { return send(INPUTS_CMD_RS485_12V_REBOOT); }
int inputsAlarmQuit() { return send(INPUTS_CMD_ALARM_QUIT); }
