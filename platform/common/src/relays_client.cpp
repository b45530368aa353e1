// Relay client: the caller's side of relayd's request queue.
//
// Every request carries the client's own queue as its receipt queue; relayd
// answers there with one byte as soon as it takes the request (a switch: once
// it accepted or refused it). A request call other than a switch succeeds
// when the request is queued: relayd may be restarting its workers, and
// requests wait in the queue until it serves them again. A switch succeeds
// only when relayd accepted it in time.
#include "pdu/relays.h"
#include "pdu/ipc.h"
#include "pdu/util.h"

#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

std::mutex gMutex;
mqd_t gRequests = (mqd_t)-1;
mqd_t gReceipts = (mqd_t)-1;
char gClientQueue[32];
// Requests sent with our receipt queue whose receipt has not been read yet:
// relayd posts one receipt for each, so while this stays within the receipt
// queue's depth no receipt can be lost, however late they are drained.
long gUnreceipted = 0;

// Switch tags, 1-63. Several threads of a client switch at once (webd's
// connections, modbusd's masters): each waits for its own tag's receipt,
// whoever drains the queue. A tag is not used again while a switch waits
// for it or its receipt is owed (a switch given up on): a late receipt
// never answers a later switch.
enum class Tag : uint8_t { Free, Waiting, Owed };
constexpr int kTags = kRelaysReceiptTagMask + 1;
Tag gTags[kTags];
int gTagReceipt[kTags];    // the receipt of a waiting tag, -1 none yet
uint32_t gTagSent[kTags];  // when an owed tag was sent (relaysClockMs)
uint8_t gLastTag = 0;
// One waiter polls the receipt queue at a time; the others wait for it to
// hand them their receipts.
bool gPolling = false;
std::condition_variable gReceiptsDrained;

mqd_t openReplyQueue(const char* name, int extraFlags)
{
    mq_attr attr{};
    attr.mq_maxmsg = kRelaysReplyQueueDepth;
    attr.mq_msgsize = sizeof(RelaysResponse);
    return pdu::mqOpenPrivate(name, O_RDWR | O_CREAT | extraFlags, 0770, &attr);
}

// Takes every receipt that waits, handing switch receipts to their tags.
void drainReceipts()
{
    if (gReceipts == (mqd_t)-1) return;
    // relayd's queue read empty before the drain: every request was taken, and
    // at most the one relayd holds right now still owes its receipt (a relayd
    // that ended between taking and receipting would otherwise stop us for good).
    mq_attr attr{};
    const bool taken = mq_getattr(gRequests, &attr) == 0 && attr.mq_curmsgs == 0;
    char buffer[64];
    ssize_t n;
    bool handed = false;
    while ((n = mq_receive(gReceipts, buffer, sizeof buffer, nullptr)) >= 0) {
        if (gUnreceipted > 0) --gUnreceipted;
        const RelaysReceipt value = n > 0 ? (RelaysReceipt)buffer[0] : 0;
        const int tag = value & kRelaysReceiptTagMask;
        if (tag == 0) continue;
        if (gTags[tag] == Tag::Waiting && gTagReceipt[tag] < 0) {
            gTagReceipt[tag] = value;
            handed = true;
        } else if (gTags[tag] == Tag::Owed) {
            gTags[tag] = Tag::Free;
        }
    }
    if (taken && gUnreceipted > 1) {
        gUnreceipted = 1;
        // The receipts of the switches given up on came or never will, but
        // for the last one sent, which relayd may still hold.
        int last = 0;
        for (int t = 1; t < kTags; ++t)
            if (gTags[t] == Tag::Owed && (last == 0 || (int32_t)(gTagSent[t] - gTagSent[last]) > 0)) last = t;
        for (int t = 1; t < kTags; ++t)
            if (gTags[t] == Tag::Owed && t != last) gTags[t] = Tag::Free;
    }
    if (handed) gReceiptsDrained.notify_all();
}

// A tag no switch waits for and none is owed, or 0. Round the tags, so that a
// tag freed by a guess (above) is the last to come again.
uint8_t tagTake()
{
    for (int k = 1; k < kTags; ++k) {
        const int t = (gLastTag + k - 1) % (kTags - 1) + 1;
        if (gTags[t] != Tag::Free) continue;
        gLastTag = (uint8_t)t;
        gTags[t] = Tag::Waiting;
        gTagReceipt[t] = -1;
        return (uint8_t)t;
    }
    return 0;
}

// Queues the request without waiting; false with errno EAGAIN when either
// queue has no room for it.
bool sendNow(const RelaysRequest* request)
{
    if (gReceipts != (mqd_t)-1 && gUnreceipted >= kRelaysReplyQueueDepth) {
        errno = EAGAIN;
        return false;
    }
    if (mq_send(gRequests, reinterpret_cast<const char*>(request), sizeof *request, 0) != 0) return false;
    if (gReceipts != (mqd_t)-1) ++gUnreceipted;
    return true;
}

// Waits until a queue descriptor (a file descriptor on Linux) is ready for
// `events` or the deadline passes.
bool waitQueue(mqd_t q, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{(int)q, events, 0};
        const int n = poll(&p, 1, left.count() > 0 ? (int)left.count() + 1 : 0);
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// One wait for receipts, the lock released meanwhile: as the one that polls
// the receipt queue, or for that one to drain it. False once the deadline
// has passed.
bool receiptWait(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline)
{
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (gPolling) {
        gReceiptsDrained.wait_until(lock, deadline);
        return true;
    }
    gPolling = true;
    const mqd_t q = gReceipts;
    lock.unlock();
    waitQueue(q, POLLIN, deadline);
    lock.lock();
    gPolling = false;
    drainReceipts();
    // Someone else may poll now.
    gReceiptsDrained.notify_all();
    return true;
}

std::chrono::steady_clock::time_point steadyAt(uint32_t clockMs)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds((int32_t)(clockMs - relaysClockMs()));
}

void copyName(char (&field)[32], const char* name)
{
    std::memset(field, 0, sizeof field);
    if (name != nullptr) pduCopyField(field, name);
}

RelaysRequest makeRequest(RelaysCommand cmd, int8_t cpdu, const char* replyQueue)
{
    RelaysRequest request{};
    request.cmd = cmd;
    request.cpdu = cpdu;
    copyName(request.replyQueue, replyQueue);
    return request;
}

}  // namespace

uint32_t relaysClockMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint32_t)((uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u);
}

bool relaysAcceptPassed(uint32_t acceptBefore, uint32_t nowMs)
{
    // Compared as a difference: the 32-bit clock wraps every 49 days.
    return acceptBefore != 0 && (int32_t)(nowMs - acceptBefore) > 0;
}

int pduRelaysBegin(const char* clientQueue)
{
    std::lock_guard lock(gMutex);
    if (gRequests != (mqd_t)-1) return 0;
    // The queue is relayd's, made as relayd makes it, so that a client started
    // before relayd waits in it rather than failing: the requests are served
    // when relayd comes.
    mq_attr requestAttr{};
    requestAttr.mq_maxmsg = kRelaysQueueDepth;
    requestAttr.mq_msgsize = kRelaysQueueMessageSize;
    mqd_t requests = pdu::mqOpenPrivate(kRelaysQueueName, O_WRONLY | O_CREAT | O_NONBLOCK, 0770, &requestAttr);
    if (requests == (mqd_t)-1) return -1;
    gRequests = requests;
    // Started from the process id, so that clients that share a receipt
    // queue (console sessions) seldom use the same tags.
    gLastTag = (uint8_t)(getpid() % kRelaysReceiptTagMask);
    copyName(gClientQueue, clientQueue);
    if (gClientQueue[0] != '\0') {
        mq_attr attr{};
        attr.mq_maxmsg = kRelaysReplyQueueDepth;
        attr.mq_msgsize = sizeof(RelaysReceipt);
        gReceipts = pdu::mqOpenPrivate(gClientQueue, O_RDWR | O_CREAT | O_NONBLOCK, 0770, &attr);
    }
    return 0;
}

void pduRelaysEnd()
{
    std::lock_guard lock(gMutex);
    if (gRequests != (mqd_t)-1) mq_close(gRequests);
    if (gReceipts != (mqd_t)-1) mq_close(gReceipts);
    gRequests = gReceipts = (mqd_t)-1;
    gClientQueue[0] = '\0';
    gUnreceipted = 0;
    for (Tag& t : gTags) t = Tag::Free;
}

int pduRelaysRequestSend(RelaysRequest* request)
{
    if (request == nullptr) return -1;
    std::lock_guard lock(gMutex);
    if (gRequests == (mqd_t)-1) return -1;
    drainReceipts();
    std::memcpy(request->receiptQueue, gClientQueue, sizeof request->receiptQueue);
    return sendNow(request) ? 0 : -1;
}

int pduRelaysSwitchSend(RelaysRequest* request, int waitMs, uint32_t arrivedMs)
{
    if (request == nullptr) return -1;
    if (waitMs < 4) waitMs = 4;
    // The wait counts from the request's arrival, whatever waited before it.
    const uint32_t start = arrivedMs != 0 ? arrivedMs : relaysClockMs();
    // relayd accepts until acceptBefore; the rest of the wait is for its save
    // and receipt of a switch it took just before then.
    const uint32_t acceptMs = (uint32_t)(waitMs - waitMs / 4);
    uint32_t acceptBefore = start + acceptMs;
    if (acceptBefore == 0) acceptBefore = 1;                                    // 0 would mean no limit
    if (relaysAcceptPassed(acceptBefore, relaysClockMs())) return kRelaysBusy;  // nothing queued
    const auto acceptBy = steadyAt(acceptBefore);
    const auto end = steadyAt(start + (uint32_t)waitMs);
    std::unique_lock lock(gMutex);
    // Without a receipt queue the acceptance cannot be known: nothing is sent.
    if (gRequests == (mqd_t)-1 || gReceipts == (mqd_t)-1) return -1;
    const uint8_t tag = tagTake();
    if (tag == 0) return kRelaysBusy;
    std::memcpy(request->receiptQueue, gClientQueue, sizeof request->receiptQueue);
    request->receiptTag = tag;
    request->acceptBefore = acceptBefore;
    for (;;) {
        drainReceipts();
        if (sendNow(request)) break;
        // Room comes with a receipt when too many are owed, else as relayd
        // takes a request; not queued in time, nothing will be switched.
        bool room = false;
        if (errno == EAGAIN && gUnreceipted >= kRelaysReplyQueueDepth) {
            room = receiptWait(lock, acceptBy);
        } else if (errno == EAGAIN) {
            const mqd_t q = gRequests;
            lock.unlock();
            room = waitQueue(q, POLLOUT, acceptBy);
            lock.lock();
        }
        if (!room || std::chrono::steady_clock::now() >= acceptBy) {
            gTags[tag] = Tag::Free;
            return kRelaysBusy;
        }
    }
    gTagSent[tag] = relaysClockMs();
    for (;;) {
        const int value = gTagReceipt[tag];
        if (value >= 0) {
            gTags[tag] = Tag::Free;
            if (!(value & kRelaysReceiptRefused)) return kRelaysAccepted;
            return (value & kRelaysReceiptLost) ? kRelaysLost : kRelaysBusy;
        }
        // Given up on: relayd refuses it once acceptBefore has passed. Its
        // receipt is owed until it comes.
        if (!receiptWait(lock, end)) {
            drainReceipts();
            if (gTagReceipt[tag] >= 0) continue;
            gTags[tag] = Tag::Owed;
            return kRelaysBusy;
        }
    }
}

int pduRelaysLoadSwitch(uint8_t cpdu, uint8_t load, uint8_t state, const char* replyQueue)
{
    RelaysRequest r = makeRequest(RELAYS_CMD_LOAD_SWITCH, (int8_t)cpdu, replyQueue);
    r.load = load;
    r.state = state ? 1 : 0;
    return pduRelaysSwitchSend(&r, kRelaysAcceptWaitMs);
}

int pduRelaysLoadsSwitch(uint8_t cpdu, uint8_t first, uint8_t count, const uint8_t* states, int waitMs,
                         uint32_t arrivedMs)
{
    if (states == nullptr || count == 0 || count > kRelaysMaxLoads) return -1;
    RelaysRequest r = makeRequest(RELAYS_CMD_LOADS_SWITCH, (int8_t)cpdu, nullptr);
    r.load = first;
    r.loadCount = count;
    for (int i = 0; i < count; ++i) r.loadStates[i] = states[i] ? 1 : 0;
    return pduRelaysSwitchSend(&r, waitMs, arrivedMs);
}

int pduRelaysLoadSwitchByGlobalIdx(uint8_t globalIdx, uint8_t state, const char* replyQueue)
{
    RelaysRequest r = makeRequest(RELAYS_CMD_LOAD_SWITCH_GLOBAL, 0, replyQueue);
    r.load = globalIdx;
    r.state = state ? 1 : 0;
    return pduRelaysSwitchSend(&r, kRelaysAcceptWaitMs);
}

int pduRelaysLoadReboot(uint8_t cpdu, uint8_t load, const char* replyQueue)
{
    RelaysRequest r = makeRequest(RELAYS_CMD_LOAD_REBOOT, (int8_t)cpdu, replyQueue);
    r.load = load;
    return pduRelaysRequestSend(&r);
}

int pduRelaysLoadRebootWdg(const char* replyQueue)
{
    RelaysRequest r = makeRequest(RELAYS_CMD_LOAD_REBOOT_WDG, 0, replyQueue);
    return pduRelaysRequestSend(&r);
}

int pduRelaysCpduAdd(const char* replyQueue)
{
    RelaysRequest r = makeRequest(RELAYS_CMD_CPDU_ADD, 0, replyQueue);
    return pduRelaysRequestSend(&r);
}

int pduRelaysCpdusReset(const char* replyQueue)
{
    RelaysRequest r = makeRequest(RELAYS_CMD_CPDUS_RESET, 0, replyQueue);
    return pduRelaysRequestSend(&r);
}

int pduRelaysCpduSelect(int8_t cpdu, const char* replyQueue)
{
    RelaysRequest r = makeRequest(RELAYS_CMD_CPDU_SELECT, cpdu, replyQueue);
    return pduRelaysRequestSend(&r);
}

int pduRelaysCpdusRescan(const char* replyQueue)
{
    RelaysRequest r = makeRequest(RELAYS_CMD_CPDUS_RESCAN, 0, replyQueue);
    return pduRelaysRequestSend(&r);
}

int pduRelaysCalibrationUpdate(uint8_t cpdu, const char* replyQueue)
{
    RelaysRequest r = makeRequest(RELAYS_CMD_CALIBRATION_UPDATE, (int8_t)cpdu, replyQueue);
    return pduRelaysRequestSend(&r);
}

int pduRelaysEnergyReset(uint8_t cpdu, const char* replyQueue)
{
    RelaysRequest r = makeRequest(RELAYS_CMD_ENERGY_RESET, (int8_t)cpdu, replyQueue);
    return pduRelaysRequestSend(&r);
}

int pduAtsButtonsTestStart(const char* replyQueue)
{
    RelaysRequest r = makeRequest(RELAYS_CMD_ATS_BUTTONS_TEST, 0, replyQueue);
    return pduRelaysRequestSend(&r);
}

int pduRelaysCpduFactoryConfWrite(uint8_t cpdu, const char* replyQueue)
{
    RelaysRequest r = makeRequest(RELAYS_CMD_FACTORY_CONF_WRITE, (int8_t)cpdu, replyQueue);
    return pduRelaysRequestSend(&r);
}

int pduRelaysCpduModelWrite(uint8_t cpdu, const char* model, const char* replyQueue)
{
    RelaysRequest r = makeRequest(RELAYS_CMD_MODEL_WRITE, (int8_t)cpdu, replyQueue);
    if (model != nullptr) std::strncpy(r.model, model, sizeof r.model - 1);
    return pduRelaysRequestSend(&r);
}

int pduRelaysCpduCalibrationRead(uint8_t cpdu, const char* replyQueue)
{
    RelaysRequest r = makeRequest(RELAYS_CMD_CALIBRATION_READ, (int8_t)cpdu, replyQueue);
    return pduRelaysRequestSend(&r);
}

int pduRelaysFeedbackResponseGet(const char* replyQueue, RelaysResponse* response)
{
    if (replyQueue == nullptr || response == nullptr) return -1;
    mqd_t q = openReplyQueue(replyQueue, O_NONBLOCK);
    if (q == (mqd_t)-1) return -1;
    char buffer[sizeof(RelaysResponse)];
    ssize_t n = mq_receive(q, buffer, sizeof buffer, nullptr);
    mq_close(q);
    if (n != (ssize_t)sizeof(RelaysResponse)) return -1;
    std::memcpy(response, buffer, sizeof *response);
    return 0;
}

int pduRelaysFeedbackResponseWait(const char* replyQueue, RelaysResponse* response, int wakeFd)
{
    if (replyQueue == nullptr || response == nullptr) return -1;
    // A message queue is a descriptor: one poll waits for a reply and the wake-up alike.
    mqd_t q = openReplyQueue(replyQueue, O_NONBLOCK);
    if (q == (mqd_t)-1) return -1;
    char buffer[sizeof(RelaysResponse)];
    int result = -1;
    for (;;) {
        ssize_t n = mq_receive(q, buffer, sizeof buffer, nullptr);
        if (n == (ssize_t)sizeof(RelaysResponse)) {
            std::memcpy(response, buffer, sizeof *response);
            result = 0;
            break;
        }
        if (n >= 0 || (errno != EAGAIN && errno != EINTR)) break;
        pollfd fds[2] = {{q, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int r = ::poll(fds, wakeFd >= 0 ? 2 : 1, -1);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && wakeFd >= 0 && (fds[1].revents & POLLIN) && !(fds[0].revents & POLLIN)) {
            result = 1;
            break;
        }
    }
    mq_close(q);
    return result;
}

int pduRelaysFeedbackResponseTimedGet(const char* replyQueue, RelaysResponse* response, int seconds)
{
    if (replyQueue == nullptr || response == nullptr) return -1;
    mqd_t q = openReplyQueue(replyQueue, 0);
    if (q == (mqd_t)-1) return -1;
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    char buffer[sizeof(RelaysResponse)];
    ssize_t n;
    do {
        n = mq_timedreceive(q, buffer, sizeof buffer, nullptr, &deadline);
    } while (n < 0 && errno == EINTR);
    mq_close(q);
    if (n != (ssize_t)sizeof(RelaysResponse)) return -1;
    std::memcpy(response, buffer, sizeof *response);
    return 0;
}

int pduRelaysFeedbackResponseClear(const char* replyQueue)
{
    if (replyQueue == nullptr) return -1;
    mqd_t q = openReplyQueue(replyQueue, O_NONBLOCK);
    if (q == (mqd_t)-1) return -1;
    char buffer[sizeof(RelaysResponse)];
    while (mq_receive(q, buffer, sizeof buffer, nullptr) >= 0) {}
    mq_close(q);
    return 0;
}
