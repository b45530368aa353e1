// The external-devices command channel (pdu/extdevcmd.h).
#include "pdu/extdevcmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "pdu/ipc.h"

namespace {

constexpr mode_t kQueueMode = 0660;
// How long a request send may wait, in milliseconds, passed to pdu::mqSend.
constexpr int kSendWaitMs = 1000;
// A POSIX queue name: "/" and at most NAME_MAX characters.
constexpr size_t kQueueNameMax = 255;

// Made with a mode the umask cannot widen or narrow: owner and group only.
mqd_t queueMake(const char* name, long depth, long size)
{
    mqd_t q = pdu::mqCreate(name, depth, size, kQueueMode);
    if (q == (mqd_t)-1) return q;
    mq_attr present{};
    // A queue left by someone else with other messages or another owner is
    // not ours to use: made again.
    if (mq_getattr(q, &present) != 0 || present.mq_msgsize != size || fchmod((int)q, kQueueMode) != 0) {
        syslog(LOG_WARNING, "Queue %s is not as it must be, making it again", name);
        mq_close(q);
        mq_unlink(name);
        mq_attr attr{};
        attr.mq_maxmsg = depth;
        attr.mq_msgsize = size;
        // O_EXCL makes this fail, rather than reuse a queue, if another one appears under the name
        // between the unlink and this open.
        q = pdu::mqOpenPrivate(name, O_RDWR | O_CREAT | O_EXCL, kQueueMode, &attr);
        // Set again so the umask cannot leave the new queue with other permissions than 0660.
        if (q != (mqd_t)-1) fchmod((int)q, kQueueMode);
    }
    return q;
}

// ---- server -------------------------------------------------------------------

mqd_t gServer = (mqd_t)-1;

// ---- client -------------------------------------------------------------------

std::mutex gClientMutex;
// The client send queue, shared by every thread of the process: opened by the first
// extdevApiBegin, closed when the last user calls extdevApiEnd, and always used under
// gClientMutex.
mqd_t gClient = (mqd_t)-1;
// Number of extdevApiBegin calls not yet matched by extdevApiEnd.
int gClientUsers = 0;
// Incremented atomically for each waited request, so no two reply queues of one process share a
// name even across threads.
std::atomic<uint32_t> gReplySequence{0};

// Fails with kExtdevUnreachable when no client queue is open, that is, when no extdevApiBegin is
// active.
int sendPrepared(const ExtdevRequest& request)
{
    std::lock_guard lock(gClientMutex);
    if (gClient == (mqd_t)-1) return kExtdevUnreachable;
    return pdu::mqSend(gClient, &request, sizeof request, kSendWaitMs) == 0 ? 0 : kExtdevUnreachable;
}

// Opens the client queue for the length of one request; with wait, a non-zero answer byte means
// kExtdevDone and a zero byte kExtdevRefused, while without wait success means only that the
// request was queued; send errors pass through unchanged.
int operation(ExtdevRequest& request, bool wait = true, int timeoutMs = kExtdevAnswerTimeoutMs)
{
    if (extdevApiBegin() != 0) return kExtdevUnreachable;
    uint8_t answer = 0;
    int rc = extdevRequestSend(&request, wait ? &answer : nullptr, timeoutMs);
    extdevApiEnd();
    if (rc != 0) return rc;
    if (!wait) return kExtdevDone;
    return answer != 0 ? kExtdevDone : kExtdevRefused;
}

// A command for one device index; every other request field is left zero.
ExtdevRequest single(uint8_t index, uint32_t code)
{
    ExtdevRequest r{};
    r.type = EXTDEV_REQUEST_COMMAND;
    r.count = 1;
    r.index[0] = index;
    r.command.code = code;
    return r;
}

}  // namespace

// Accepts only the reply prefix followed by at least one letter, digit, "-" or "_", 255 characters
// at most: the prefix followed by "4321-5" passes, while the bare prefix or any name containing
// "/" is refused.
bool extdevReplyAddressValid(const char* address)
{
    if (address == nullptr) return false;
    const size_t prefix = std::strlen(kExtdevReplyPrefix);
    const size_t length = strnlen(address, sizeof(ExtdevRequest::replyAddress));
    if (length <= prefix || length > kQueueNameMax || std::strncmp(address, kExtdevReplyPrefix, prefix) != 0)
        return false;
    for (size_t i = prefix; i < length; ++i) {
        char c = address[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
            return false;
    }
    return true;
}

// Calling it again while the queue is open does nothing and returns 0.
int extdevServerBegin()
{
    if (gServer != (mqd_t)-1) return 0;
    gServer = queueMake(kExtdevQueueName, kExtdevQueueDepth, sizeof(ExtdevRequest));
    return gServer == (mqd_t)-1 ? -1 : 0;
}

// The request is zeroed before the copy, so a shorter message leaves its remaining fields 0, and
// the reply address is cut to end inside its field.
int extdevQueueReceive(ExtdevRequest* request)
{
    if (request == nullptr || gServer == (mqd_t)-1) return -1;
    alignas(ExtdevRequest) char buffer[sizeof(ExtdevRequest)];
    ssize_t n = pdu::mqReceive(gServer, buffer, sizeof buffer, 0);
    if (n <= 0) return -1;
    std::memset(request, 0, sizeof *request);
    std::memcpy(request, buffer, (size_t)n);
    request->replyAddress[sizeof request->replyAddress - 1] = '\0';
    return 0;
}

// The address is checked before it is opened, so answers go only to queues named under the reply
// prefix; the non-blocking open keeps a full reply queue from stalling the caller.
int extdevQueueAnswer(const char* replyAddress, uint8_t answer)
{
    if (!extdevReplyAddressValid(replyAddress)) {
        syslog(LOG_WARNING, "Extdev request: reply address \"%.64s\" refused", replyAddress ? replyAddress : "");
        return -1;
    }
    mqd_t q = pdu::mqOpen(replyAddress, O_WRONLY | O_NONBLOCK);
    if (q == (mqd_t)-1) return -1;  // the client gave up and removed it
    int rc = pdu::mqSend(q, &answer, 1, 0);
    pdu::mqClose(q);
    return rc;
}

// Closes the server queue without unlinking it, so the queue stays in place for clients.
void extdevServerEnd()
{
    if (gServer != (mqd_t)-1) pdu::mqClose(gServer);
    gServer = (mqd_t)-1;
}

// The bool argument is not used; each successful call must be matched by one extdevApiEnd.
int extdevApiBegin(bool)
{
    std::lock_guard lock(gClientMutex);
    if (gClient == (mqd_t)-1) {
        gClient = pdu::mqOpen(kExtdevQueueName, O_WRONLY | O_NONBLOCK);
        if (gClient == (mqd_t)-1) return kExtdevUnreachable;
    }
    ++gClientUsers;
    return 0;
}

// A call with no open users leaves the count at 0 rather than making it negative.
void extdevApiEnd()
{
    std::lock_guard lock(gClientMutex);
    if (gClientUsers > 0 && --gClientUsers == 0 && gClient != (mqd_t)-1) {
        pdu::mqClose(gClient);
        gClient = (mqd_t)-1;
    }
}

// A null request gives -123; without answer, the request goes out with an empty reply address and
// nothing is awaited.
int extdevRequestSend(ExtdevRequest* request, uint8_t* answer, int timeoutMs)
{
    if (request == nullptr) return -123;
    // Cleared on every call so no address left from an earlier use of the request goes out.
    std::memset(request->replyAddress, 0, sizeof request->replyAddress);
    if (answer == nullptr) return sendPrepared(*request);

    char name[64];
    // The name is the reply prefix, the process id and the sequence, for example the prefix
    // followed by "4321-5".
    std::snprintf(name, sizeof name, "%s%ld-%u", kExtdevReplyPrefix, (long)getpid(), ++gReplySequence);
    mq_unlink(name);  // left by an earlier process of this id
    // Depth 1 and message size 1 match the single answer byte that extdevQueueAnswer sends.
    mqd_t reply = queueMake(name, 1, 1);
    if (reply == (mqd_t)-1) return kExtdevUnreachable;
    std::snprintf(request->replyAddress, sizeof request->replyAddress, "%s", name);
    int rc = sendPrepared(*request);
    if (rc == 0) {
        uint8_t byte = 0;
        // Anything other than exactly one byte within timeoutMs, including a timeout, gives
        // kExtdevNoAnswer.
        rc = pdu::mqReceive(reply, &byte, 1, timeoutMs) == 1 ? 0 : kExtdevNoAnswer;
        if (rc == 0) *answer = byte;
    }
    // The reply queue is closed and unlinked on every path, so no queue is left behind for this
    // name.
    pdu::mqClose(reply);
    mq_unlink(name);
    return rc;
}

int extdevDeviceSWUpdate(uint8_t index)
{
    ExtdevRequest r{};
    r.type = EXTDEV_REQUEST_UPDATE;
    r.count = 1;
    r.index[0] = index;
    return operation(r);
}

int extdevVarlockOpen(uint8_t index)
{
    ExtdevRequest r = single(index, EXTDEV_CMD_LOCK_OPEN);
    return operation(r);
}

// A null list is accepted only with count 0; indexes beyond kExtdevMaxIndexes are dropped without
// notice.
int extdevVarlocksOpen(const uint8_t* indexes, uint8_t count)
{
    if (indexes == nullptr && count > 0) return -123;
    ExtdevRequest r{};
    r.type = EXTDEV_REQUEST_COMMAND_LIST;
    r.count = count > kExtdevMaxIndexes ? kExtdevMaxIndexes : count;
    if (r.count > 0) std::memcpy(r.index, indexes, r.count);
    r.command.code = EXTDEV_CMD_LOCK_OPEN;
    return operation(r);
}

// Command data: card in bytes 0 to 7 and card type in bytes 8 to 11, both in host byte order, then
// the name from byte 12 as at most 56 characters plus a terminating zero; longer names are cut.
int extdevVarlockCardAdd(uint8_t index, uint64_t card, uint32_t cardType, const char* employeeName)
{
    ExtdevRequest r = single(index, EXTDEV_CMD_LOCK_CARD_ADD);
    std::memcpy(r.command.data, &card, 8);
    std::memcpy(r.command.data + 8, &cardType, 4);
    if (employeeName != nullptr) std::snprintf(reinterpret_cast<char*>(r.command.data + 12), 57, "%s", employeeName);
    return operation(r);
}

int extdevVarlockCardDelete(uint8_t index, uint64_t card, uint32_t cardType)
{
    ExtdevRequest r = single(index, EXTDEV_CMD_LOCK_CARD_DELETE);
    std::memcpy(r.command.data, &card, 8);
    std::memcpy(r.command.data + 8, &cardType, 4);
    return operation(r);
}

int extdevVarlockCardmenuClear(uint8_t index)
{
    ExtdevRequest r = single(index, EXTDEV_CMD_LOCK_CARDMENU_CLEAR);
    return operation(r);
}

int extdevVarlockCardsClear(uint8_t index)
{
    ExtdevRequest r = single(index, EXTDEV_CMD_LOCK_CARDS_CLEAR);
    return operation(r);
}

// The 2-byte uri goes at byte 70 of the command data, in host byte order; the bytes before it stay
// zero.
int extdevVarlock2FAdeviceAssign(uint8_t index, uint16_t uri)
{
    ExtdevRequest r = single(index, EXTDEV_CMD_LOCK_2FA_ASSIGN);
    std::memcpy(r.command.data + 70, &uri, 2);
    return operation(r);
}

int extdevVarlock2FAdisable(uint8_t index)
{
    ExtdevRequest r = single(index, EXTDEV_CMD_LOCK_2FA_DISABLE);
    return operation(r);
}

int extdevVarfloodAlarmDisable(uint8_t index)
{
    ExtdevRequest r = single(index, EXTDEV_CMD_FLOOD_ALARM_DISABLE);
    return operation(r);
}

int extdevExpanderFactoryReset(uint8_t index)
{
    ExtdevRequest r = single(index, EXTDEV_CMD_EXPANDER_RESET);
    return operation(r);
}

int extdevDoorhubLockSearch(uint8_t index)
{
    ExtdevRequest r = single(index, EXTDEV_CMD_DOORHUB_LOCK_SEARCH);
    return operation(r);
}

// With wait 0, success means only that the request was queued.
int extdevDoorhubPowerStatusSet(uint8_t index, uint32_t status, int wait, int timeoutMs)
{
    ExtdevRequest r = single(index, EXTDEV_CMD_DOORHUB_POWER_STATUS);
    std::memcpy(r.command.data, &status, 4);
    return operation(r, wait != 0, timeoutMs);
}

int extdevThermostat1Wsearch(uint8_t index)
{
    ExtdevRequest r = single(index, EXTDEV_CMD_THERMOSTAT_1W_SEARCH);
    return operation(r);
}

// Any type not listed yields "unknown".
const char* extdevRequestTypeToStr(uint32_t type)
{
    switch (type) {
    case EXTDEV_REQUEST_UPDATE: return "update";
    case EXTDEV_REQUEST_COMMAND: return "command";
    case EXTDEV_REQUEST_COMMAND_LIST: return "command list";
    default: return "unknown";
    }
}
