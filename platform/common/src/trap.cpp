/*
 * Passes trap notifications, each an id, an index and a short text, from any number of senders to
 * one reader through a named POSIX message queue. Either side may open the queue first, since both
 * create it with the same depth and record size, and it is opened non-blocking. One mutex guards
 * both process-wide handles, so a process can be client and server at once. The client side also
 * opens itself on its first send, while the server must call pduTrapQueueServerBegin before
 * pduTrapQueueServerReceive returns anything.
 */
#include "pdu/trap.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "pdu/ipc.h"
#include "pdu/util.h"

namespace {

constexpr mqd_t kNoQueue = static_cast<mqd_t>(-1);
constexpr mode_t kTrapQueueMode = 0660;

std::mutex gMutex;
mqd_t gClient = kNoQueue;
mqd_t gServer = kNoQueue;

// Either end may come first; both create the queue with the same shape.
mqd_t openQueue(int access)
{
    mq_attr attr{};
    attr.mq_maxmsg = kTrapQueueDepth;
    attr.mq_msgsize = sizeof(TrapQueueRecord);
    return pdu::mqOpenPrivate(kTrapQueueName, access | O_CREAT | O_NONBLOCK, kTrapQueueMode, &attr);
}

}  // namespace

int pduTrapQueueClientBegin()
{
    std::lock_guard<std::mutex> g(gMutex);
    // A second Begin call reuses the open handle instead of opening the queue again.
    if (gClient == kNoQueue) {
        gClient = openQueue(O_WRONLY);
    }
    return gClient == kNoQueue ? -1 : 0;
}

int pduTrapQueueClientSend(int32_t id, uint32_t index, const char* format, ...)
{
    TrapQueueRecord record{};
    record.id = id;
    record.index = index;
    if (format) {
        // A text longer than the record is cut at a character boundary.
        va_list args;
        va_start(args, format);
        pduFormatField(record.text, sizeof record.text, format, args);
        va_end(args);
    }
    std::lock_guard<std::mutex> g(gMutex);
    // Send opens the queue on demand, so pduTrapQueueClientBegin is optional. A failed open is
    // retried on the next send.
    if (gClient == kNoQueue) {
        gClient = openQueue(O_WRONLY);
        if (gClient == kNoQueue) {
            return -1;
        }
    }
    // Never waits: with the queue full the notification is dropped.
    return mq_send(gClient, reinterpret_cast<const char*>(&record), sizeof record, 0) == 0 ? 0 : -1;
}

void pduTrapQueueClientEnd()
{
    std::lock_guard<std::mutex> g(gMutex);
    // The handle is reset whatever mqClose did, so a later send or Begin opens the queue again.
    pdu::mqClose(gClient);
    gClient = kNoQueue;
}

int pduTrapQueueServerBegin()
{
    std::lock_guard<std::mutex> g(gMutex);
    if (gServer == kNoQueue) {
        gServer = openQueue(O_RDONLY);
    }
    return gServer == kNoQueue ? -1 : 0;
}

int pduTrapQueueServerReceive(int32_t* id, uint32_t* index, char text[128])
{
    std::lock_guard<std::mutex> g(gMutex);
    // Unlike the client side, receiving without pduTrapQueueServerBegin fails and does not open
    // the queue.
    if (gServer == kNoQueue) {
        return -1;
    }
    mq_attr attr{};
    if (mq_getattr(gServer, &attr) != 0) {
        return -1;
    }
    // mq_receive fails when the buffer is smaller than the queue's message size. The queue may
    // have been created with larger messages, so the buffer takes the larger of that size and one
    // record.
    std::vector<char> buffer(static_cast<size_t>(attr.mq_msgsize) > sizeof(TrapQueueRecord)
                                 ? static_cast<size_t>(attr.mq_msgsize)
                                 : sizeof(TrapQueueRecord));
    // The queue is non-blocking, so with nothing waiting this returns -1 at once instead of
    // waiting.
    ssize_t n = mq_receive(gServer, buffer.data(), buffer.size(), nullptr);
    if (n < 0) {
        return -1;
    }
    TrapQueueRecord record{};
    // A message shorter than a record leaves the remaining fields zero, and a longer one is cut to
    // one record. The text is then forced to end in a zero.
    std::memcpy(&record, buffer.data(),
                static_cast<size_t>(n) < sizeof record ? static_cast<size_t>(n) : sizeof record);
    record.text[sizeof record.text - 1] = '\0';
    if (id) {
        *id = record.id;
    }
    if (index) {
        *index = record.index;
    }
    if (text) {
        std::memcpy(text, record.text, sizeof record.text);
    }
    return 0;
}

void pduTrapQueueServerEnd()
{
    std::lock_guard<std::mutex> g(gMutex);
    pdu::mqClose(gServer);
    gServer = kNoQueue;
}

const char* trapToText(int32_t id)
{
    switch (id) {
    case TRAP_REBOOT: return "reboot";
    case TRAP_HIT_DETECTOR: return "hitDetector";
    case TRAP_DIN: return "din";
    case TRAP_AIN: return "ain";
    case TRAP_RELAY: return "relay";
    case TRAP_CONDITIONER: return "conditioner";
    case 11: return "energyMeter";
    case TRAP_THERMOMETER: return "thermometer";
    case TRAP_THERMOSTAT: return "thermostat";
    case TRAP_LOCK: return "lock";
    case TRAP_PDU_BANK: return "pduBank";
    case TRAP_EXT_ATS: return "extAts";
    case TRAP_FLOOD: return "flood";
    case TRAP_INTERNAL_ATS: return "internalAts";
    case TRAP_CPDU_BANK: return "cpduBank";
    case TRAP_CPDU_SOCKET: return "cpduSocket";
    case TRAP_EXPANDER: return "expander";
    case TRAP_EXPANDER_DIN: return "expanderDin";
    case TRAP_EXPANDER_AIN: return "expanderAin";
    case TRAP_SCRIPT_DEVICE: return "scriptDevice";
    case TRAP_ACS: return "acs";
    default: return "unknown";
    }
}
