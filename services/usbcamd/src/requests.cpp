// The request socket "/tmp/usbd.sock": device-manager notices, snapshots and
// web stream control, one 372-byte datagram each. Snapshots are delivered
// by a worker beside the service's loop: a TFTP server that does not answer
// (6 s), a slow storage device or the camera's frame wait holds the worker
// alone, never the loop that feeds the web streams and takes the notices.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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

uint32_t snapshot(const UsbServiceRequest& r)
{
    const UsbCamRequestFields& c = r.cam;
    if (!c.fileName[0]) {
        syslog(LOG_ERR, "Snapshot request: file name is empty");
        return USB_STATUS_EMPTY_FILE_NAME;
    }
    if (c.port > 2) {
        return USB_STATUS_BAD_PORT;
    }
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

// The snapshot worker and its bounded queue. A request that waited past
// kSnapshotQueueLimit is answered failed without being delivered: its
// client hears in time that nothing was done.
class SnapshotWorker {
public:
    using Clock = std::chrono::steady_clock;

    void start()
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            syslog(LOG_ERR, "Snapshot worker not started: %s", e.what());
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

// Never destroyed: a process that ends without stopping it (an exit on a
// fatal error) must not meet a running thread's destructor, which aborts.
SnapshotWorker& gSnapshots = *new SnapshotWorker;

// Too many snapshots waiting: at most a line per sender and interval.
pdu::RateLimitedLog& busyLog()
{
    static pdu::RateLimitedLog log(LOG_WARNING, std::chrono::seconds(timing::kRefusedLogIntervalS));
    return log;
}

uint32_t webStream(const UsbServiceRequest& r)
{
    const unsigned port = r.cam.port;
    if (port > 2) {
        return USB_STATUS_BAD_PORT;
    }
    CameraPortState& p = state().ports[port];
    if (!p.connected.load()) {
        return USB_STATUS_NOT_CONNECTED;
    }
    if (!r.cam.on) {
        // A stream the camera's loss ended was counted out then: its stop,
        // however late, leaves the streams started since alone.
        if (r.cam.binding != 0 && r.cam.binding != p.webBinding) {
            return USB_STATUS_OK;
        }
        if (p.webUsers > 0 && --p.webUsers == 0) {
            syslog(LOG_INFO, "Web stream: stopping capture for port %u", port);
            usbCamCaptureStop(static_cast<int>(port), p.webBinding);
            p.webBinding = 0;
            if (p.clientCount == 0) {
                usbCamWebBufferFree(static_cast<int>(port));
            }
        }
        return USB_STATUS_OK;
    }
    if (p.webUsers++ > 0) {
        return USB_STATUS_OK;
    }
    syslog(LOG_INFO, "Web stream: starting capture for port %u", port);
    if (!usbCamCaptureStart(static_cast<int>(port), &p.webBinding, timing::kWebStreamOpenWaitMs)) {
        syslog(LOG_WARNING, "Web stream: failed to start capture for port %u", port);
        if (p.webUsers > 0) {
            --p.webUsers;
        }
        return USB_STATUS_FAILURE;
    }
    if (!usbCamWebBufferAlloc(static_cast<int>(port))) {
        syslog(LOG_ERR, "Web stream: failed to allocate frame buffer for port %u", port);
        usbCamCaptureStop(static_cast<int>(port), p.webBinding);
        p.webBinding = 0;
        if (p.webUsers > 0) {
            --p.webUsers;
        }
        return USB_STATUS_FAILURE;
    }
    return USB_STATUS_OK;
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
    gSnapshots.start();
    return true;
}

void usbCamRequestSocketClose()
{
    gSnapshots.stop();
    pdu::dgramServerClose(gSocket, PDU_USB_SERVICE_SOCKET);
    gSocket = -1;
    if (gTwin >= 0) {
        pdu::dgramClose(gTwin, pdu::dgramTwinPath(PDU_USB_SERVICE_SOCKET).c_str());
        gTwin = -1;
    }
}

void usbCamRequestsProcess()
{
    if (gSocket < 0) {
        return;
    }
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
            if (!gSnapshots.give(request, sender)) {
                busyLog().note(static_cast<uint32_t>(sender), "Snapshot requests: too many waiting, one refused");
                statusSend(request, sender, USB_STATUS_FAILURE);
            }
            break;
        case USB_REQUEST_WEB_STREAM: {
            UsbWebStreamAnswer answer{webStream(request), 0};
            if (request.cam.port < kPorts) {
                answer.binding = state().ports[request.cam.port].webBinding;
            }
            answerSend(request, sender, &answer, sizeof answer);
            break;
        }
        default: break;
        }
    }
}

}  // namespace usbcam
