// The request socket "/tmp/usbd.sock": device-manager notices, snapshots and
// web stream control, one 372-byte datagram each.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pdu/ipc.h"
#include "pdu/util.h"
#include "usbcam.h"

namespace usbcam {

namespace {

int gSocket = -1;

void statusSend(const UsbServiceRequest& request, uint32_t status)
{
    if (!request.replyPath[0]) {
        return;
    }
    if (gSocket < 0) {
        syslog(LOG_ERR, "Service socket is not available for response");
        return;
    }
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, request.replyPath, sizeof to.sun_path - 1);
    to.sun_path[sizeof to.sun_path - 1] = '\0';
    if (sendto(gSocket, &status, sizeof status, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 &&
        errno != ENOENT) {
        syslog(LOG_ERR, "Can't send response to %s: %s", to.sun_path, std::strerror(errno));
    }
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
        if (p.webUsers > 0 && --p.webUsers == 0) {
            syslog(LOG_INFO, "Web stream: stopping capture for port %u", port);
            usbCamCaptureStop(static_cast<int>(port));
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
    if (!usbCamCaptureStart(static_cast<int>(port))) {
        syslog(LOG_WARNING, "Web stream: failed to start capture for port %u", port);
        if (p.webUsers > 0) {
            --p.webUsers;
        }
        return USB_STATUS_FAILURE;
    }
    if (!usbCamWebBufferAlloc(static_cast<int>(port))) {
        syslog(LOG_ERR, "Web stream: failed to allocate frame buffer for port %u", port);
        usbCamCaptureStop(static_cast<int>(port));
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
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        syslog(LOG_ERR, "Can't create usb cam events socket: %s", std::strerror(errno));
        return false;
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        syslog(LOG_ERR, "Can't set non-blocking mode for usb events socket: %s", std::strerror(errno));
        close(fd);
        return false;
    }
    if (pdu::unixBindFresh(fd, PDU_USB_SERVICE_SOCKET) != 0) {
        syslog(LOG_ERR, "Can't bind usb cam events socket %s: %s", PDU_USB_SERVICE_SOCKET, std::strerror(errno));
        close(fd);
        return false;
    }
    if (chmod(PDU_USB_SERVICE_SOCKET, 0666) != 0) {
        syslog(LOG_WARNING, "Can't chmod %s: %s", PDU_USB_SERVICE_SOCKET, std::strerror(errno));
    }
    gSocket = fd;
    return true;
}

void usbCamRequestSocketClose()
{
    if (gSocket >= 0) {
        close(gSocket);
        gSocket = -1;
        unlink(PDU_USB_SERVICE_SOCKET);
    }
}

void usbCamRequestsProcess()
{
    if (gSocket < 0) {
        return;
    }
    UsbServiceRequest request{};
    for (;;) {
        const ssize_t n = recv(gSocket, &request, sizeof request, MSG_TRUNC);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                syslog(LOG_WARNING, "Error receiving USB request: %s", std::strerror(errno));
            }
            return;
        }
        // A short datagram ends this pass; a long one is served as its first 372 bytes.
        if (n < static_cast<ssize_t>(sizeof request)) {
            return;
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
            statusSend(request, snapshot(request));
            break;
        case USB_REQUEST_WEB_STREAM: statusSend(request, webStream(request)); break;
        default: break;
        }
    }
}

}  // namespace usbcam
