// The access-control request channel (pdu/acs_channel.h).

#include "pdu/acs_channel.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "pdu/ipc.h"
#include "pdu/ratelog.h"
#include "pdu/util.h"

namespace {

std::mutex gServerMutex;
int gMain = -1;
int gMon = -1;
// Their twins, root's own way in (pdu/ipc.h dgramTwinBind).
int gMainTwin = -1;
int gMonTwin = -1;

std::mutex gClientMutex;
int gClient = -1;

// Only root and acsd's own user may ask for anything of acsd.
bool senderAllowed(uid_t uid) { return pdu::senderTrusted(uid); }

// Any account can send to the sockets: what it sends is refused at a
// bounded log rate, one line per sender and interval.
pdu::RateLimitedLog& refusedLog()
{
    static pdu::RateLimitedLog log(LOG_ERR, std::chrono::seconds(kAcsRefusedLogIntervalS));
    return log;
}

pdu::RateLimitedLog& droppedLog()
{
    static pdu::RateLimitedLog log(LOG_ERR, std::chrono::seconds(kAcsRefusedLogIntervalS));
    return log;
}

// One request within timeoutMs, from the twin first. A datagram that is
// refused or not a request does not end the wait: only a request, the
// time-out or an error does, so nobody but a sender acsd serves makes its
// loops turn faster.
int receive(int twin, int fd, AcsRequest* request, int timeoutMs)
{
    if (fd < 0 || !request) {
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (bool first = true;; first = false) {
        const Clock::time_point now = Clock::now();
        refusedLog().flush(now);
        droppedLog().flush(now);
        if (!first && now >= deadline) {
            return kAcsTimeout;
        }
        const int left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        AcsRequest r{};
        uid_t uid;
        const ssize_t n = pdu::dgramReceiveCredFirst(twin, fd, &r, sizeof r, left < 0 ? 0 : left, &uid);
        if (n == 0) {
            return kAcsTimeout;
        }
        // Every datagram carries its sender's credentials: an empty one
        // (counted as an error) still names its sender.
        if (n < 0 && uid == static_cast<uid_t>(-1)) {
            return -1;
        }
        if (n != static_cast<ssize_t>(sizeof r)) {
            droppedLog().note(uid,
                              "ACS request of " + std::to_string(n < 0 ? 0 : n) + " bytes from uid " +
                                  std::to_string(static_cast<int>(uid)) + " dropped");
            continue;
        }
        if (!senderAllowed(uid)) {
            refusedLog().note(uid, "ACS request from uid " + std::to_string(static_cast<int>(uid)) + " refused");
            continue;
        }
        r.replyPath[sizeof r.replyPath - 1] = '\0';
        r.senderUid = uid;
        *request = r;
        return 0;
    }
}

// A send to acsd's full queue gives up after kAcsSendWaitMs.
void sendWaitBound(int fd)
{
    const timeval wait{kAcsSendWaitMs / 1000, (kAcsSendWaitMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

int clientOpen()
{
    const int fd = pdu::dgramClientOpen();
    if (fd >= 0) {
        sendWaitBound(fd);
    }
    return fd;
}

// A request that does not get through (a card swiped, a PIN entered while
// acsd is away or its queue of root's requests is full) is told, a line per
// kind of failure and interval.
pdu::RateLimitedLog& lostLog()
{
    static pdu::RateLimitedLog log(LOG_WARNING, std::chrono::seconds(kAcsRefusedLogIntervalS));
    return log;
}

int clientSend(AcsRequest& request)
{
    std::lock_guard<std::mutex> g(gClientMutex);
    if (gClient < 0) {
        gClient = clientOpen();
    }
    if (gClient < 0) {
        return -1;
    }
    if (pdu::dgramSendToService(gClient, PDU_ACS_SOCKET, &request, sizeof request) == sizeof request) {
        return 0;
    }
    const int error = errno;
    lostLog().note(static_cast<uint32_t>(error),
                   std::string("Can't send ACS request to " PDU_ACS_SOCKET ": ") + std::strerror(error));
    errno = error;
    return -1;
}

}  // namespace

namespace {

// Each socket bound goes with its name.
void serverClose()
{
    auto close = [](int& fd, const std::string& path) {
        if (fd >= 0) {
            pdu::dgramClose(fd, path.c_str());
        }
        fd = -1;
    };
    pdu::dgramServerClose(gMain, PDU_ACS_SOCKET);
    pdu::dgramServerClose(gMon, PDU_ACS_MON_SOCKET);
    gMain = gMon = -1;
    close(gMainTwin, pdu::dgramTwinPath(PDU_ACS_SOCKET));
    close(gMonTwin, pdu::dgramTwinPath(PDU_ACS_MON_SOCKET));
}

}  // namespace

int pduAcsServerBegin()
{
    std::lock_guard<std::mutex> g(gServerMutex);
    // Root's twins first: a shared folder kept full only puts off the
    // shared names.
    gMainTwin = pdu::dgramTwinBind(PDU_ACS_SOCKET);
    gMonTwin = pdu::dgramTwinBind(PDU_ACS_MON_SOCKET);
    gMain = pdu::dgramServerOpen(PDU_ACS_SOCKET, 0666);
    gMon = pdu::dgramServerOpen(PDU_ACS_MON_SOCKET, 0666);
    if (gMain < 0 || gMon < 0 || gMainTwin < 0 || gMonTwin < 0) {
        serverClose();
        return -1;
    }
    return 0;
}

int pduAcsServerReceive(AcsRequest* request, int timeoutMs)
{
    const int rc = receive(gMainTwin, gMain, request, timeoutMs);
    return rc == 0 ? 0 : -1;
}

int pduAcsServerReceiveMonRequest(AcsRequest* request, int timeoutMs)
{
    return receive(gMonTwin, gMon, request, timeoutMs);
}

int pduAcsServerSendResponse(const AcsRequest* request, const AcsDoorStatesAnswer* answer)
{
    if (!request || !answer || gMon < 0) {
        return -1;
    }
    char path[sizeof request->replyPath];
    pduCopyField(path, sizeof path, request->replyPath);
    // The answer goes only to a socket of the one who asked.
    return pdu::dgramSendToOwner(pdu::dgramAnswerSocket(gMon, gMonTwin), path, request->senderUid, answer,
                                 sizeof *answer) == sizeof *answer
        ? 0
        : -1;
}

void pduAcsServerEnd()
{
    std::lock_guard<std::mutex> g(gServerMutex);
    serverClose();
}

int pduAcsApiBegin()
{
    std::lock_guard<std::mutex> g(gClientMutex);
    if (gClient < 0) {
        gClient = clientOpen();
    }
    return gClient >= 0 ? 0 : -1;
}

void pduAcsApiEnd()
{
    std::lock_guard<std::mutex> g(gClientMutex);
    pdu::dgramClose(gClient);
    gClient = -1;
}

int pduAcsPasswordEntered(int32_t reader, const char* password)
{
    AcsRequest r{};
    r.type = ACS_REQUEST_PASSWORD;
    r.reader = reader;
    if (password) {
        // 20 characters fill the field without a terminator.
        std::memcpy(r.password, password, strnlen(password, sizeof r.password));
    }
    const int rc = clientSend(r);
    std::memset(r.password, 0, sizeof r.password);
    return rc;
}

int pduAcsCardSwiped(int32_t reader, uint64_t cardID, uint32_t cardType)
{
    AcsRequest r{};
    r.type = ACS_REQUEST_CARD;
    r.reader = reader;
    r.cardID = cardID;
    r.cardType = cardType;
    return clientSend(r);
}

int acsAlarmQuit()
{
    AcsRequest r{};
    r.type = ACS_REQUEST_ALARM_QUIT;
    return clientSend(r);
}

int pduAcsGetDoorStates(AcsDoorStates* states, int timeoutMs)
{
    if (!states) {
        return -1;
    }
    // A reply socket per call: callers of several threads never read each
    // other's answers, and no other account can answer in acsd's place.
    std::string reply;
    const int fd = pdu::dgramReplySocketOpen("acs-reply", &reply);
    if (fd < 0) {
        return -1;
    }
    const char* path = reply.c_str();
    sendWaitBound(fd);
    AcsRequest r{};
    r.type = ACS_REQUEST_DOOR_STATES;
    r.answer = 1;
    pduCopyField(r.replyPath, sizeof r.replyPath, path);
    int rc = -1;
    if (pdu::dgramSendToService(fd, PDU_ACS_MON_SOCKET, &r, sizeof r) == sizeof r) {
        AcsDoorStatesAnswer a{};
        const ssize_t n = pdu::dgramReceive(fd, &a, sizeof a, timeoutMs);
        if (n == sizeof a && a.type == ACS_REQUEST_DOOR_STATES && a.states.doorNum <= kAcsMaxDoors) {
            *states = a.states;
            rc = 0;
        }
    }
    pdu::dgramClose(fd, path);
    return rc;
}
