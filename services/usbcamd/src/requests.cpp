// The request socket "/tmp/usbd.sock": device-manager notices, snapshots and
// web stream control, one 372-byte datagram each. Snapshots are delivered
// by a worker per camera beside the service's loop: a TFTP server that does
// not answer (6 s), a slow storage device or the camera's open and frame
// wait hold that camera's worker alone, never another camera's snapshots
// nor the loop that feeds the web streams and takes the notices. A web
// stream's start that waits for its camera's open is answered from a later
// pass, so the loop never waits on a camera.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pdu/ipc.h"
#include "pdu/ratelog.h"
#include "pdu/util.h"
#include "timing.h"
#include "usbcam.h"

namespace usbcam {

namespace {

int gSocket = -1;
// Its twin, root's own way in (pdu/ipc.h dgramTwinBind), read first.
int gTwin = -1;

// The answer goes only to a socket of the one who asked.
void answerSend(const UsbServiceRequest& request, uid_t sender, const void* answer, size_t size)
{
    if (!request.replyPath[0]) {
        return;
    }
    if (gSocket < 0) {
        syslog(LOG_ERR, "Service socket is not available for response");
        return;
    }
    char path[sizeof request.replyPath];
    pduCopyField(path, sizeof path, request.replyPath);
    if (pdu::dgramSendToOwner(pdu::dgramAnswerSocket(gSocket, gTwin), path, sender, answer, size) < 0 &&
        errno != ENOENT) {
        syslog(LOG_ERR, "Can't send response to %s: %s", path, std::strerror(errno));
    }
}

void statusSend(const UsbServiceRequest& request, uid_t sender, uint32_t status)
{
    answerSend(request, sender, &status, sizeof status);
}

// Any account can send to the socket: at most a line per sender and interval.
pdu::RateLimitedLog& refusedLog()
{
    static pdu::RateLimitedLog log(LOG_WARNING, std::chrono::seconds(timing::kRefusedLogIntervalS));
    return log;
}

// Only root (the device manager's hook, the web back end, the console and
// the services) may ask anything of the service.
bool senderServed(uid_t uid)
{
    if (pdu::senderTrusted(uid)) {
        return true;
    }
    refusedLog().note(uid, "USB request from uid " + std::to_string(static_cast<int>(uid)) + " refused");
    return false;
}

// What a snapshot request is refused with before its camera's worker takes
// it; USB_STATUS_OK when it goes to the worker.
uint32_t snapshotRefusal(const UsbServiceRequest& r)
{
    if (!r.cam.fileName[0]) {
        syslog(LOG_ERR, "Snapshot request: file name is empty");
        return USB_STATUS_EMPTY_FILE_NAME;
    }
    return r.cam.port < kPorts ? USB_STATUS_OK : USB_STATUS_BAD_PORT;
}

uint32_t snapshot(const UsbServiceRequest& r)
{
    const UsbCamRequestFields& c = r.cam;
    if (!state().ports[c.port].connected.load()) {
        return USB_STATUS_NOT_CONNECTED;
    }
    bool delivered;
    switch (c.target) {
    case USB_SNAPSHOT_TFTP: delivered = usbCamSnapshotTftp(c.port, c.fileName); break;
    case USB_SNAPSHOT_STORAGE: delivered = usbCamSnapshotStorage(c.port, c.storageIdx, c.fileName); break;
    case USB_SNAPSHOT_TMP: delivered = usbCamSnapshotTmp(c.port, c.fileName); break;
    case USB_SNAPSHOT_SCRIPT: delivered = usbCamSnapshotScript(c.port, c.scriptName, c.fileName); break;
    default: return USB_STATUS_FAILURE;
    }
    // The client learns whether the picture arrived, not only that it was asked for.
    return delivered ? USB_STATUS_OK : USB_STATUS_FAILURE;
}

// A camera's snapshot worker and its bounded queue. A request that waited
// past kSnapshotQueueLimit is answered failed without being delivered: its
// client hears in time that nothing was done.
class SnapshotWorker {
public:
    using Clock = std::chrono::steady_clock;

    void start(int port)
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            syslog(LOG_ERR, "Snapshot worker of port %d not started: %s", port, e.what());
        }
    }

    // The requests still waiting are answered failed.
    void stop()
    {
        std::deque<Job> left;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            left.swap(jobs_);
        }
        ready_.notify_all();
        for (const Job& j : left) {
            statusSend(j.request, j.sender, USB_STATUS_FAILURE);
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // False when the queue is full (or no worker runs): nothing was taken.
    bool give(const UsbServiceRequest& request, uid_t sender)
    {
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable() || stopping_ || jobs_.size() >= timing::kSnapshotQueueMax) {
                return false;
            }
            jobs_.push_back({request, sender, Clock::now()});
        }
        ready_.notify_one();
        return true;
    }

private:
    struct Job {
        UsbServiceRequest request;
        uid_t sender;
        Clock::time_point arrived;
    };

    void run()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) {
                    return;
                }
                job = jobs_.front();
                jobs_.pop_front();
            }
            if (Clock::now() - job.arrived > timing::kSnapshotQueueLimit) {
                syslog(LOG_WARNING, "Snapshot request waited too long, not taken");
                statusSend(job.request, job.sender, USB_STATUS_FAILURE);
                continue;
            }
            statusSend(job.request, job.sender, snapshot(job.request));
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// One per camera port. Never destroyed: a process that ends without
// stopping them (an exit on a fatal error) must not meet a running
// thread's destructor, which aborts.
std::array<SnapshotWorker, kPorts>& gSnapshots = *new std::array<SnapshotWorker, kPorts>;

// Too many snapshots waiting: at most a line per sender and interval.
pdu::RateLimitedLog& busyLog()
{
    static pdu::RateLimitedLog log(LOG_WARNING, std::chrono::seconds(timing::kRefusedLogIntervalS));
    return log;
}

void webStreamAnswer(const UsbServiceRequest& r, uid_t sender, uint32_t status)
{
    UsbWebStreamAnswer answer{status, 0};
    if (r.cam.port < kPorts) {
        answer.binding = state().ports[r.cam.port].webRound;
    }
    answerSend(r, sender, &answer, sizeof answer);
}

// One web stream of the port goes: the last one stops the capture.
void webStreamRelease(unsigned port)
{
    CameraPortState& p = state().ports[port];
    if (p.webUsers > 0 && --p.webUsers == 0) {
        syslog(LOG_INFO, "Web stream: stopping capture for port %u", port);
        usbCamCaptureStop(static_cast<int>(port), p.webBinding);
        p.webBinding = 0;
        p.webRound = 0;
        if (p.clientCount == 0) {
            usbCamWebBufferFree(static_cast<int>(port));
        }
    }
}

uint32_t gLastWebRound = 0;

// A web stream start counted, whose answer waits for its camera.
struct WebStart {
    UsbServiceRequest request;
    uid_t sender;
    uint32_t round;                            // the port's web streams it was counted in
    std::chrono::steady_clock::time_point by;  // failed then if its capture has not even begun
};
std::vector<WebStart> gWebStarts;

// Where the capture of the port's web streams stands. They take their
// capture start unless they hold one, never waiting for it: a camera still
// on its way out of the last stop is asked again at the next pass, until
// the start's own limit.
CaptureState webCapture(unsigned port, std::chrono::steady_clock::time_point by)
{
    CameraPortState& p = state().ports[port];
    if (p.webBinding == 0 && !usbCamCaptureStart(static_cast<int>(port), &p.webBinding, 0)) {
        // A port without a camera bound has nothing to wait for.
        const bool waits = usbCamPortBound(static_cast<int>(port)) && std::chrono::steady_clock::now() < by;
        return waits ? CaptureState::Opening : CaptureState::Failed;
    }
    return usbCamCaptureState(static_cast<int>(port), p.webBinding);
}

// Answers the starts whose camera streams (done), failed or hangs (failed:
// the start is counted out again).
void webStartsSettle()
{
    for (auto it = gWebStarts.begin(); it != gWebStarts.end();) {
        const unsigned port = it->request.cam.port;
        CameraPortState& p = state().ports[port];
        uint32_t status = USB_STATUS_FAILURE;
        if (it->round == p.webRound) {
            const CaptureState capture = webCapture(port, it->by);
            if (capture == CaptureState::Opening) {
                ++it;
                continue;
            }
            if (capture == CaptureState::Streaming) {
                status = USB_STATUS_OK;
            } else {
                syslog(LOG_WARNING, "Web stream: failed to start capture for port %u", port);
                webStreamRelease(port);
            }
        }
        // Else the streams it was counted in have ended (the camera was
        // lost or gave no pictures) and with them its count.
        webStreamAnswer(it->request, it->sender, status);
        it = gWebStarts.erase(it);
    }
}

void webStream(const UsbServiceRequest& r, uid_t sender)
{
    const unsigned port = r.cam.port;
    if (port > 2) {
        return webStreamAnswer(r, sender, USB_STATUS_BAD_PORT);
    }
    CameraPortState& p = state().ports[port];
    if (!p.connected.load()) {
        return webStreamAnswer(r, sender, USB_STATUS_NOT_CONNECTED);
    }
    if (!r.cam.on) {
        // Streams that were ended (the camera lost or silent) were counted
        // out then: their stop, however late, leaves the streams started
        // since alone.
        if (r.cam.binding == 0 || r.cam.binding == p.webRound) {
            webStreamRelease(port);
        }
        return webStreamAnswer(r, sender, USB_STATUS_OK);
    }
    if (p.webUsers == 0) {
        syslog(LOG_INFO, "Web stream: starting capture for port %u", port);
        if (!usbCamWebBufferAlloc(static_cast<int>(port))) {
            syslog(LOG_ERR, "Web stream: failed to allocate frame buffer for port %u", port);
            return webStreamAnswer(r, sender, USB_STATUS_FAILURE);
        }
        if (++gLastWebRound == 0) {
            ++gLastWebRound;  // 0 names none
        }
        p.webRound = gLastWebRound;
    }
    ++p.webUsers;
    // Answered once the camera streams, fails or hangs (never waited for here).
    gWebStarts.push_back({r, sender, p.webRound,
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(timing::kCaptureOpenLimitMs)});
    webStartsSettle();
}

}  // namespace

bool usbCamRequestSocketOpen()
{
    // Root's twin first: a shared folder kept full only puts off the shared
    // name.
    gTwin = pdu::dgramTwinBind(PDU_USB_SERVICE_SOCKET);
    if (gTwin < 0 || fcntl(gTwin, F_SETFL, fcntl(gTwin, F_GETFL) | O_NONBLOCK) != 0) {
        if (gTwin >= 0) {
            pdu::dgramClose(gTwin, pdu::dgramTwinPath(PDU_USB_SERVICE_SOCKET).c_str());
            gTwin = -1;
        }
        return false;
    }
    const int fd = pdu::dgramServerOpen(PDU_USB_SERVICE_SOCKET, 0666);
    if (fd < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        syslog(LOG_ERR, "Can't bind usb cam events socket %s: %s", PDU_USB_SERVICE_SOCKET, std::strerror(errno));
        pdu::dgramServerClose(fd, PDU_USB_SERVICE_SOCKET);
        pdu::dgramClose(gTwin, pdu::dgramTwinPath(PDU_USB_SERVICE_SOCKET).c_str());
        gTwin = -1;
        return false;
    }
    gSocket = fd;
    for (int port = 0; port < kPorts; ++port) {
        gSnapshots[static_cast<size_t>(port)].start(port);
    }
    return true;
}

void usbCamRequestSocketClose()
{
    for (SnapshotWorker& worker : gSnapshots) {
        worker.stop();
    }
    for (const WebStart& w : gWebStarts) {
        webStreamAnswer(w.request, w.sender, USB_STATUS_FAILURE);
    }
    gWebStarts.clear();
    pdu::dgramServerClose(gSocket, PDU_USB_SERVICE_SOCKET);
    gSocket = -1;
    if (gTwin >= 0) {
        pdu::dgramClose(gTwin, pdu::dgramTwinPath(PDU_USB_SERVICE_SOCKET).c_str());
        gTwin = -1;
    }
}

bool usbCamWebStartsWaiting() { return !gWebStarts.empty(); }

void usbCamRequestsProcess()
{
    if (gSocket < 0) {
        return;
    }
    webStartsSettle();
    refusedLog().flush();
    busyLog().flush();
    UsbServiceRequest request{};
    // Any account may send: a few requests a pass, so that one that keeps
    // the socket full holds neither the pass nor the heartbeat; root's come
    // first, on the twin.
    for (int taken = 0; taken < timing::kRequestsPerPass; ++taken) {
        uid_t sender;
        const ssize_t n = pdu::dgramReceiveCredFirst(gTwin, gSocket, &request, sizeof request, 0, &sender);
        if (n == 0) {
            return;  // nothing more
        }
        // An empty or short datagram is skipped; a long one is served as its
        // first 372 bytes.
        if (n < static_cast<ssize_t>(sizeof request)) {
            continue;
        }
        if (!senderServed(sender)) {
            continue;
        }
        switch (request.type) {
        case USB_REQUEST_DEVICE_BOUND:
            request.deviceName[sizeof request.deviceName - 1] = '\0';
            syslog(LOG_INFO, "USB device %s binded", request.deviceName);
            if (std::strstr(request.deviceName, "video")) {
                usbCamBind(request.deviceName);
            }
            break;
        case USB_REQUEST_DEVICE_UNBOUND:
            request.deviceName[sizeof request.deviceName - 1] = '\0';
            syslog(LOG_INFO, "USB device %s unbinded", request.deviceName);
            if (std::strstr(request.deviceName, "video")) {
                usbCamUnbind(request.deviceName);
            }
            break;
        case USB_REQUEST_SNAPSHOT:
            request.cam.fileName[sizeof request.cam.fileName - 1] = '\0';
            request.cam.scriptName[sizeof request.cam.scriptName - 1] = '\0';
            if (const uint32_t refused = snapshotRefusal(request); refused != USB_STATUS_OK) {
                statusSend(request, sender, refused);
            } else if (!gSnapshots[request.cam.port].give(request, sender)) {
                busyLog().note(static_cast<uint32_t>(sender), "Snapshot requests: too many waiting, one refused");
                statusSend(request, sender, USB_STATUS_FAILURE);
            }
            break;
        case USB_REQUEST_WEB_STREAM: webStream(request, sender); break;
        default: break;
        }
    }
}

}  // namespace usbcam
