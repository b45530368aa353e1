// USB cameras: settings area, request-channel client, port texts (pdu/usbcams.h).
//
// File form of "usb_cameras.json" (ours):
//   {"cams":[{"resolution":R,"fps":F,"brightness":B,"rtspEnabled":E}, ...]}
// R 0 (640x480) or 1 (1280x720); F 1..60; B -32768..32767; E true/false.
// Entry n is port n; at most three entries are read and every member of an
// entry is required. Fewer entries leave the later ports at their defaults.
#include "pdu/ipc.h"
#include "pdu/usbcams.h"

#include "pdu/scripts.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pdu/files.h"
#include "pdu/lan.h"
#include "pdu/util.h"

namespace {

constexpr int kDefaultFps = 30;
constexpr int kWebStreamWaitMs = 10000;
constexpr int kSnapshotWaitMs = 30000;
constexpr int kNoticeSendWaitMs = 1000;  // a device notice, which has no answer

// The value must also be whole: 30 passes, but 30.5 fails even though it lies in 1..60.
bool numberIn(const cJSON* item, double min, double max)
{
    return cJSON_IsNumber(item) && item->valuedouble >= min && item->valuedouble <= max &&
        item->valuedouble == static_cast<double>(static_cast<long>(item->valuedouble));
}

bool entryValid(const UsbCameraConfig& c)
{
    // Checked before saving. Brightness has no check here because its type already holds only the
    // range the file allows.
    return c.resolution <= USB_CAMERA_RESOLUTION_1280X720 && c.fps >= 1 && c.fps <= 60;
}

int parseCams(const cJSON* root, UsbCamerasConfig* out)
{
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "cams");
    if (!cJSON_IsObject(root) || !cJSON_IsArray(list)) {
        return PDU_FILE_BAD_CONTENT;
    }
    // Ports start at their defaults, so a list with fewer entries than ports changes only the
    // first ones. A bad entry fails the whole load, and the caller then falls back to defaults.
    usbCamerasConfigDefaultsGet(out);
    int n = 0;
    const cJSON* item;
    cJSON_ArrayForEach(item, list)
    {
        // Entries past the last port are ignored rather than rejected.
        if (n >= kUsbMaxCameras) {
            break;
        }
        const cJSON* res = cJSON_GetObjectItemCaseSensitive(item, "resolution");
        const cJSON* fps = cJSON_GetObjectItemCaseSensitive(item, "fps");
        const cJSON* bright = cJSON_GetObjectItemCaseSensitive(item, "brightness");
        const cJSON* rtsp = cJSON_GetObjectItemCaseSensitive(item, "rtspEnabled");
        if (!numberIn(res, 0, 1) || !numberIn(fps, 1, 60) || !numberIn(bright, -32768, 32767) || !cJSON_IsBool(rtsp)) {
            return PDU_FILE_BAD_CONTENT;
        }
        UsbCameraConfig& c = out->cams[n++];
        c.resolution = static_cast<uint32_t>(res->valueint);
        c.fps = static_cast<uint8_t>(fps->valueint);
        c.brightness = static_cast<int16_t>(bright->valueint);
        c.rtspEnabled = cJSON_IsTrue(rtsp);
    }
    return PDU_FILE_OK;
}

// One request with its own reply socket (in the private folder: no other
// account can answer in the service's place); the status or -1. A web
// stream's binding, when the answer carries one, goes to *binding.
int requestSend(UsbServiceRequest* request, int waitMs, uint32_t* binding = nullptr)
{
    // A wait of 0 marks a notice: it is sent from a plain client socket and gets no answer and no
    // reply path.
    const bool replied = waitMs > 0;
    std::string reply;
    const int fd = replied ? pdu::dgramReplySocketOpen("usbapi", &reply) : pdu::dgramClientOpen();
    if (fd < 0) {
        return -1;
    }
    if (replied) {
        pduCopyField(request->replyPath, reply.c_str());
    }
    // Other accounts can keep the service's socket full: the send waits no
    // longer than the answer would.
    const int sendWaitMs = replied ? waitMs : kNoticeSendWaitMs;
    // The milliseconds are split into seconds and microseconds. For example, 10000 becomes {10, 0}
    // and 1500 becomes {1, 500000}.
    const timeval sendWait{sendWaitMs / 1000, (sendWaitMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof sendWait);
    int result = -1;
    if (pdu::dgramSendToService(fd, PDU_USB_SERVICE_SOCKET, request, sizeof *request) ==
        static_cast<ssize_t>(sizeof *request)) {
        result = 0;
        if (replied) {
            UsbWebStreamAnswer answer{};
            const ssize_t n = pdu::dgramReceive(fd, &answer, sizeof answer, waitMs);
            // The status counts as soon as its field has arrived. The binding is copied only when
            // the whole answer came, and is 0 otherwise.
            result = n >= static_cast<ssize_t>(sizeof answer.status) ? static_cast<int>(answer.status) : -1;
            if (binding && result >= 0) {
                *binding = n == static_cast<ssize_t>(sizeof answer) ? answer.binding : 0;
            }
        }
    }
    // The reply path is passed back only when a reply socket was made, so its socket file can be
    // removed along with it.
    pdu::dgramClose(fd, replied ? reply.c_str() : nullptr);
    return result;
}

int snapshot(uint8_t port, uint32_t target, const char* fileName, uint8_t storageIdx, const char* scriptName)
{
    UsbServiceRequest r{};
    r.type = USB_REQUEST_SNAPSHOT;
    r.cam.port = port;
    pduCopyField(r.cam.fileName, fileName ? fileName : "");
    r.cam.target = target;
    // A script snapshot carries the script's name and leaves storageIdx at 0. Every other target
    // carries the storage index instead.
    if (target == USB_SNAPSHOT_SCRIPT) {
        pduCopyField(r.cam.scriptName, scriptName ? scriptName : "");
    } else {
        r.cam.storageIdx = storageIdx;
    }
    return requestSend(&r, kSnapshotWaitMs);
}

}  // namespace

void usbCamerasConfigDefaultsGet(UsbCamerasConfig* config)
{
    if (!config) {
        return;
    }
    *config = UsbCamerasConfig{};
    for (UsbCameraConfig& c : config->cams) {
        c.resolution = USB_CAMERA_RESOLUTION_640X480;
        c.fps = kDefaultFps;
        c.brightness = 0;
        c.rtspEnabled = true;
    }
}

int usbCamerasConfigLoad(UsbCamerasConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_USB_CAMERAS_SETTINGS_PATH);
    UsbCamerasConfig parsed;
    if (rc == PDU_FILE_OK) {
        rc = session.root ? parseCams(session.root, &parsed) : PDU_FILE_BAD_CONTENT;
    }
    jsonReadSessionClose(&session);
    if (rc != PDU_FILE_OK) {
        if (rc != PDU_FILE_DEFAULTS) syslog(LOG_ERR, "Can't load USB cameras settings (%d), using defaults", rc);
        usbCamerasConfigDefaultsGet(config);
        return rc;
    }
    *config = parsed;
    return PDU_FILE_OK;
}

int usbCamerasConfigSave(const UsbCamerasConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    // Every port is checked before anything is built, so an invalid entry writes nothing.
    for (const UsbCameraConfig& c : config->cams) {
        if (!entryValid(c)) {
            return PDU_FILE_BAD_CONTENT;
        }
    }
    cJSON* root = cJSON_CreateObject();
    cJSON* list = root ? cJSON_AddArrayToObject(root, "cams") : nullptr;
    if (!list) {
        cJSON_Delete(root);
        return PDU_FILE_NO_MEMORY;
    }
    // All ports are written, so the file always holds a full list, even when earlier files had
    // fewer entries.
    for (const UsbCameraConfig& c : config->cams) {
        cJSON* item = cJSON_CreateObject();
        if (!item) {
            cJSON_Delete(root);
            return PDU_FILE_NO_MEMORY;
        }
        cJSON_AddNumberToObject(item, "resolution", c.resolution);
        cJSON_AddNumberToObject(item, "fps", c.fps);
        cJSON_AddNumberToObject(item, "brightness", c.brightness);
        cJSON_AddBoolToObject(item, "rtspEnabled", c.rtspEnabled);
        cJSON_AddItemToArray(list, item);
    }
    pdu_make_parents(PDU_USB_CAMERAS_SETTINGS_PATH);
    const int rc = jsonWriteFile(PDU_USB_CAMERAS_SETTINGS_PATH, root);
    cJSON_Delete(root);
    return rc;
}

void usbCamerasConfigLog(const UsbCamerasConfig* config)
{
    if (!config) {
        return;
    }
    for (int i = 0; i < kUsbMaxCameras; ++i) {
        const UsbCameraConfig& c = config->cams[i];
        syslog(LOG_INFO, "USB camera %d: resolution %s, fps %u, brightness %d, RTSP %s", i,
               c.resolution == USB_CAMERA_RESOLUTION_1280X720 ? "1280x720" : "640x480", c.fps, c.brightness,
               c.rtspEnabled ? "on" : "off");
    }
}

PDU_DEFINE_SETTINGS_STAMP(checkUsbCamsSettingsChanged, settingsUsbCamsLastChangeUpdate, PDU_USB_CAMERAS_SETTINGS_PATH)

int usbApiBegin() { return 0; }

void usbApiEnd() {}

int usbServiceWebStreamControl(uint8_t port, uint8_t on, uint32_t* binding)
{
    UsbServiceRequest r{};
    r.type = USB_REQUEST_WEB_STREAM;
    r.cam.port = port;
    r.cam.on = on;
    // Turning a stream off sends the caller's binding and takes nothing back. Turning it on asks
    // requestSend to store the new binding in *binding.
    if (!on) {
        r.cam.binding = binding ? *binding : 0;
        return requestSend(&r, kWebStreamWaitMs);
    }
    return requestSend(&r, kWebStreamWaitMs, binding);
}

int usbServiceSnapshotTftp(uint8_t port, const char* fileName)
{
    return snapshot(port, USB_SNAPSHOT_TFTP, fileName, 0, nullptr);
}

int usbServiceSnapshotStorageIdx(uint8_t port, uint8_t storageIdx, const char* fileName)
{
    return snapshot(port, USB_SNAPSHOT_STORAGE, fileName, storageIdx, nullptr);
}

int usbServiceSnapshotDirectory(uint8_t port, const char* fileName)
{
    return snapshot(port, USB_SNAPSHOT_TMP, fileName, 0, nullptr);
}

int usbServiceSnapshotScript(uint8_t port, const char* scriptName, const char* fileName)
{
    return snapshot(port, USB_SNAPSHOT_SCRIPT, fileName, 0, scriptName);
}

int usbServiceDeviceNotify(const char* deviceName, bool added)
{
    if (!deviceName || !*deviceName) {
        return -1;
    }
    UsbServiceRequest r{};
    r.type = added ? USB_REQUEST_DEVICE_BOUND : USB_REQUEST_DEVICE_UNBOUND;
    pduCopyField(r.deviceName, deviceName);
    // A wait of 0 sends the notice without waiting for an answer, so 0 means only that the send
    // succeeded.
    return requestSend(&r, 0);
}

bool usbSnapshotNameIsSafe(const char* name)
{
    // The length check keeps the name under kUsbSnapshotFileNameSize, so it fits the request field
    // with its terminating zero. Quotes and backslashes are also refused.
    return scriptIsFileNameSafe(name) && std::strlen(name) < static_cast<size_t>(kUsbSnapshotFileNameSize) &&
        !std::strpbrk(name, "\"'\\");
}

const char* usbGetErrorString(int code)
{
    switch (code) {
    case USB_STATUS_OK: return "Success";
    case USB_STATUS_EMPTY_FILE_NAME: return "File name is empty";
    case USB_STATUS_BAD_PORT: return "Invalid camera port";
    case USB_STATUS_NOT_CONNECTED: return "Camera is not connected";
    case USB_STATUS_FAILURE: return "Camera service failure";
    // -1 is what requestSend returns when the service could not be reached or gave no answer.
    case -1: return "Camera service is not available";
    default: return "Unknown camera service error";
    }
}

int usbServiceGetRTSPUrl(char* buffer, uint16_t size, uint8_t port, uint8_t selector)
{
    if (!buffer || size == 0 || port >= kUsbMaxCameras) {
        return -1;
    }
    LanConfig lan{};
    const char* address = "0.0.0.0";
    if (pduFileLoaded(lanConfigLoad(&lan))) {
        lanConfigResolveDhcpAddress(&lan);
        const int i = lan.mode == LAN_MODE_BRIDGE ? 0 : (selector ? 1 : 0);
        if (lan.iface[i].ip[0]) {
            address = lan.iface[i].ip;
        }
    }
    // The address is capped at 15 characters, the longest dotted IPv4 text, and ports are counted
    // from 1: port 0 becomes ".../cam1". A result that does not fit empties the buffer and returns
    // -1.
    const int n = std::snprintf(buffer, size, "rtsp://%.15s:%u/cam%u", address, kUsbRtspPort, port + 1u);
    if (n < 0 || n >= size) {
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}

const char* getGenericPortIdentifier(uint32_t portMask)
{
    // The board's three camera sockets hang off the hub on root port 1.
    switch (portMask) {
    // Only the single-bit masks 1, 2 and 4 map to a socket; any other mask, including a mix of
    // bits, gives null.
    case 1: return "1.1";
    case 2: return "1.2";
    case 4: return "1.3";
    default: return nullptr;
    }
}
