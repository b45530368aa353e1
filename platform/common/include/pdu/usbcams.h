// USB cameras: the cameras settings area, the request channel of usbcamd
// ("/tmp/usbd.sock") with its client calls, and the board's USB port texts.
//
// Settings file "/home/system/settings/pdu/usb_cameras.json" (form written
// down beside the loader, usbcams.cpp):
//   {"cams":[{"resolution":0|1,"fps":1..60,"brightness":-32768..32767,"rtspEnabled":B}, x3]}
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"
#include "pdu/paths.h"
#include "pdu/usb.h"

#define PDU_USB_CAMERAS_SETTINGS_PATH "/home/system/settings/pdu/usb_cameras.json"
#define PDU_USB_SERVICE_SOCKET "/tmp/usbd.sock"
#define PDU_USB_CAM_STREAM_SOCKET_FMT "/tmp/usb-cam-stream-%d.sock"
// Snapshots in transit to the web's download (snapshot target 2) are the
// service's and the web back end's alone: a folder of the private runtime
// tree, where no other account can put a name in their way.
#define PDU_USB_SNAPSHOT_DIR PDU_PRIVATE_RUN_DIR "/snapshots"
constexpr uint16_t kUsbRtspPort = 8554;

struct UsbCameraConfig {
    uint32_t resolution;  // UsbCameraResolution_t
    uint8_t fps;          // 1 to 60
    uint8_t pad0;
    int16_t brightness;  // clamped to the camera's range when applied
    bool rtspEnabled;    // the port's RTSP mount may be played
    uint8_t pad1[3];
};
static_assert(sizeof(bool) == 1);
static_assert(sizeof(UsbCameraConfig) == 12);
static_assert(offsetof(UsbCameraConfig, fps) == 4);
static_assert(offsetof(UsbCameraConfig, brightness) == 6);
static_assert(offsetof(UsbCameraConfig, rtspEnabled) == 8);

struct UsbCamerasConfig {
    UsbCameraConfig cams[kUsbMaxCameras];
};
static_assert(sizeof(UsbCamerasConfig) == 36);

// Defaults: 640x480, 30 frames per second, brightness 0, RTSP enabled.
void usbCamerasConfigDefaultsGet(UsbCamerasConfig* config);
// 0 when loaded; a missing file gives the defaults and PDU_FILE_DEFAULTS (a
// new controller has none). A file that cannot be read or holds a value out of range gives
// the defaults, a log line and a negative code (files.h); it is never
// rewritten by the failed load.
int usbCamerasConfigLoad(UsbCamerasConfig* config);
// Refuses (PDU_FILE_BAD_CONTENT) a record with a value out of range; 0 when
// written, atomically.
int usbCamerasConfigSave(const UsbCamerasConfig* config);
void usbCamerasConfigLog(const UsbCamerasConfig* config);

PDU_DECLARE_SETTINGS_STAMP(checkUsbCamsSettingsChanged, settingsUsbCamsLastChangeUpdate)

// ---------------------------------------------------------------------------
// Request channel: one datagram of exactly 372 bytes on "/tmp/usbd.sock",
// little-endian. The service answers types 2 and 3 with a 4-byte status sent
// to replyPath (nothing when replyPath is empty); a web stream's answer
// carries the camera's binding after it (UsbWebStreamAnswer).

enum UsbServiceRequestType : uint32_t {
    USB_REQUEST_DEVICE_BOUND = 0,
    USB_REQUEST_DEVICE_UNBOUND = 1,
    USB_REQUEST_SNAPSHOT = 2,
    USB_REQUEST_WEB_STREAM = 3,
};

enum UsbSnapshotTarget : uint32_t {
    USB_SNAPSHOT_TFTP = 0,
    USB_SNAPSHOT_STORAGE = 1,
    USB_SNAPSHOT_TMP = 2,
    USB_SNAPSHOT_SCRIPT = 3,
};

enum UsbServiceStatus : uint32_t {
    USB_STATUS_OK = 0,
    USB_STATUS_EMPTY_FILE_NAME = 2,
    USB_STATUS_BAD_PORT = 3,
    USB_STATUS_NOT_CONNECTED = 4,
    USB_STATUS_FAILURE = 6,
};

constexpr int kUsbSnapshotFileNameSize = 51;
constexpr int kUsbScriptNameSize = 52;
constexpr int kUsbSocketPathSize = 108;

struct UsbCamRequestFields {
    uint8_t port;  // 4
    union {
        char fileName[kUsbSnapshotFileNameSize];  // 5: snapshot file name
        uint8_t on;                               // 5: web stream start (nonzero) / stop
    };
    union {
        uint32_t target;   // 56: UsbSnapshotTarget
        uint32_t binding;  // 56: web stream stop: the binding its start was answered with, 0 any
    };
    union {
        uint8_t storageIdx;                   // 60: target 1
        char scriptName[kUsbScriptNameSize];  // 60: target 3
    };
};
static_assert(sizeof(UsbCamRequestFields) == 108);

struct UsbServiceRequest {
    uint32_t type;  // UsbServiceRequestType
    union {
        char deviceName[kUsbSocketPathSize];  // types 0, 1: kernel name ("video0")
        UsbCamRequestFields cam;              // types 2, 3
    };
    char replyPath[kUsbSocketPathSize];  // types 2, 3: the client's socket, "" = no reply
    uint8_t reserved[152];
};
static_assert(sizeof(UsbServiceRequest) == 372);
static_assert(offsetof(UsbServiceRequest, deviceName) == 4);
static_assert(offsetof(UsbServiceRequest, cam) + offsetof(UsbCamRequestFields, fileName) == 5);
static_assert(offsetof(UsbServiceRequest, cam) + offsetof(UsbCamRequestFields, on) == 5);
static_assert(offsetof(UsbServiceRequest, cam) + offsetof(UsbCamRequestFields, target) == 56);
static_assert(offsetof(UsbServiceRequest, cam) + offsetof(UsbCamRequestFields, binding) == 56);
static_assert(offsetof(UsbServiceRequest, cam) + offsetof(UsbCamRequestFields, storageIdx) == 60);
static_assert(offsetof(UsbServiceRequest, cam) + offsetof(UsbCamRequestFields, scriptName) == 60);
static_assert(offsetof(UsbServiceRequest, replyPath) == 112);
static_assert(offsetof(UsbServiceRequest, reserved) == 220);

// A web stream's answer: the status, then the number the port's web streams
// run under (new each time they start from none; 0: none). A stream's stop
// names the number its start was answered with, so that a late stop of
// streams the service ended (their camera lost or silent) never stops ones
// started since.
struct UsbWebStreamAnswer {
    uint32_t status;
    uint32_t binding;
};
static_assert(sizeof(UsbWebStreamAnswer) == 8);

// Client calls of the web back end, the console and other services. Each
// call binds a reply socket of its own in the private folder (only root may
// answer there), so threads may call at once. Results: the service's status (UsbServiceStatus), or -1 when the
// request could not be sent or no answer came within the wait (a snapshot
// waits up to 30 s: the delivery runs before the answer).
int usbApiBegin();
void usbApiEnd();
// A web stream's start (on nonzero: *binding, when given, receives the
// binding it started on, 0 from a service that names none) or stop (of the
// start that answered *binding; without one, of whichever runs).
int usbServiceWebStreamControl(uint8_t port, uint8_t on, uint32_t* binding = nullptr);
int usbServiceSnapshotTftp(uint8_t port, const char* fileName);
int usbServiceSnapshotStorageIdx(uint8_t port, uint8_t storageIdx, const char* fileName);
int usbServiceSnapshotDirectory(uint8_t port, const char* fileName);
int usbServiceSnapshotScript(uint8_t port, const char* scriptName, const char* fileName);
// The device manager's notice (types 0 and 1); no answer. 0 when sent.
int usbServiceDeviceNotify(const char* deviceName, bool added);
// The snapshot names' rule, web, console and usbcamd alike: one plain file
// name by the scripts' rule (scriptIsFileNameSafe), shorter than 51 bytes,
// no quote or backslash (a download names the file in Content-Disposition).
bool usbSnapshotNameIsSafe(const char* name);
// Text of a status code ("Camera is not connected", ...).
const char* usbGetErrorString(int code);
// "rtsp://<address>:8554/cam<port + 1>" with the address of the controller's
// interface `selector` (0 eth0, 1 eth1; bridged: the bridge's). 0 when the
// buffer holds it; -1 for a port above 2, a missing buffer or one too small.
int usbServiceGetRTSPUrl(char* buffer, uint16_t size, uint8_t port, uint8_t selector);

// The text that names the physical USB port of mask 1, 2 or 4 (ports 0, 1,
// 2) inside a USB device path ("devpath"); null for any other mask.
const char* getGenericPortIdentifier(uint32_t portMask);
