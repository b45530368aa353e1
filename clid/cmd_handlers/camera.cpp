// camera: the three USB camera ports, their settings (usbcamd rereads the
// file) and snapshots through usbcamd to the TFTP server or a storage device.

#include <syslog.h>

#include <cstring>

#include "cmd_handlers.h"
#include "pdu/files.h"
#include "pdu/log.h"
#include "pdu/reports.h"
#include "pdu/rights.h"
#include "pdu/scripts.h"
#include "pdu/storage.h"
#include "pdu/usbcams.h"

namespace {

// Serves the camera command for the three USB camera ports. The settings file and the USB report
// are read first. With no word it prints a table of all ports, and a port number alone prints that
// port's details with its RTSP URL. A port number with a setting word checks the right, changes
// one field and saves only if the record differs. snapshot is handed to usbcamd between
// usbApiBegin and usbApiEnd.
constexpr long kFpsMin = 5;
constexpr long kFpsMax = 60;
constexpr long kBrightnessMin = -64;
constexpr long kBrightnessMax = 64;

// Takes a 0-based port; any index from 3 up shows as Unknown.
const char* portName(unsigned port)
{
    static const char* const names[] = {"USB", "USB-2", "USB-3"};
    return port < 3 ? names[port] : "Unknown";
}

const char* resolutionText(uint32_t resolution)
{
    // Any value other than 1280x720 is shown as 640x480.
    return resolution == USB_CAMERA_RESOLUTION_1280X720 ? "1280x720" : "640x480";
}

const char* yesNo(bool v) { return v ? "yes" : "no"; }

// Scans at most r.num entries and never past kUsbMaxCameras, so a bad count in the report cannot
// overrun cameras.
bool cameraConnected(unsigned port, const UsbReport& r)
{
    for (int i = 0; i < r.num && i < kUsbMaxCameras; ++i)
        if (r.cameras[i].portIdx == port) return true;
    return false;
}

// Returns 0 when the report has no camera on the port; the resolution check compares the requested
// value against it.
uint32_t cameraMaxResolution(unsigned port, const UsbReport& r)
{
    for (int i = 0; i < r.num && i < kUsbMaxCameras; ++i)
        if (r.cameras[i].portIdx == port) return r.cameras[i].maxResolution;
    return 0;
}

// Takes snapshot tftp FILE or snapshot storage INDEX FILE. The storage index is 1-based for the
// user and sent 0-based, so index 0 means TFTP.
int snapshotCommand(unsigned port, char** out)
{
    char target[128] = {};
    char file[2000] = {};
    if (!argNext(target, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    long index = 0;
    if (std::strcmp(target, "storage") == 0) {
        char idx[128] = {};
        if (!argNext(idx, 127)[0]) {
            *out = strdup("Storage index required\n\r");
            return CMD_ARG_MISSING;
        }
        // The upper bound is the count of storage devices present now; with none, no index passes.
        if (!parseNumberDec(idx, 1, storageGetNumber(), &index)) {
            return CMD_BAD_VALUE;
        }
    } else if (std::strcmp(target, "tftp") != 0) {
        return CMD_UNKNOWN_ARG;
    }
    if (!argNext(file, sizeof file - 1)[0]) {
        *out = strdup("Provide a file name for snapshot!\n\r");
        return CMD_ARG_MISSING;
    }
    if (!usbSnapshotNameIsSafe(file)) {
        return CMD_BAD_VALUE;
    }
    if (usbApiBegin() != 0) {
        *out = strdup("Failed to init USB API\n\r");
        return CMD_PROCESSING_ERROR;
    }
    const auto p = static_cast<uint8_t>(port);
    const int rc = index > 0 ? usbServiceSnapshotStorageIdx(p, static_cast<uint8_t>(index - 1), file)
                             : usbServiceSnapshotTftp(p, file);
    usbApiEnd();
    if (rc != 0) {
        *out = outputText("Snapshot request failed: %s\n\r", usbGetErrorString(rc));
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "User \"%s\" took a snapshot from camera %u to %s", shellUser(), port + 1, target);
    return CMD_OK;
}

}  // namespace

int cameraCommand(char** out)
{
    UsbCamerasConfig config{};
    if (!pduFileLoaded(usbCamerasConfigLoad(&config))) {
        // Never saved over: a failed load holds the defaults.
        *out = strdup("Failed to load USB cameras config\n\r");
        return CMD_PROCESSING_ERROR;
    }
    UsbReport report{};
    ReportShmem handle;
    if (reportShmemInit(REPORT_TYPE_USB, &handle) == 0) {
        reportLockApiInit(REPORT_TYPE_USB);
        // A report that fails to parse is reset to empty, so every port shows as not connected; if
        // the shared memory cannot be opened, the report simply stays empty.
        if (reportUsbParse(&handle, &report) != 0) report = UsbReport{};
        reportShmemDeinit(&handle);
        reportLockApiDeinit(REPORT_TYPE_USB);
    }
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        OutputBuffer ob;
        *out = outputBufferAlloc(&ob, 1024);
        if (!*out) return CMD_PROCESSING_ERROR;
        outputBufferPrintf(&ob,
                           "USB camera ports:\n\r| # | Port        | Resolution    | FPS | Connected | RTSP |\r\n"
                           "|---|-------------|---------------|-----|-----------|------|\r\n");
        for (unsigned p = 0; p < kUsbMaxCameras; ++p) {
            const UsbCameraConfig& c = config.cams[p];
            outputBufferPrintf(&ob, "| %u | %-11s | %-13s | %3u | %-9s | %-4s |\n\r", p + 1, portName(p),
                               resolutionText(c.resolution), c.fps, yesNo(cameraConnected(p, report)),
                               yesNo(c.rtspEnabled));
        }
        return CMD_OK;
    }
    unsigned long n = 0;
    if (!parseUnsignedNumber(word, 1, kUsbMaxCameras, &n)) {
        return CMD_OUT_OF_RANGE;
    }
    // Users count ports from 1 and the config array from 0: port word 2 selects cams[1].
    const auto port = static_cast<unsigned>(n - 1);
    UsbCameraConfig& c = config.cams[port];
    if (!argNext(word, 127)[0]) {
        char url[256] = {};
        usbServiceGetRTSPUrl(url, sizeof url, static_cast<uint8_t>(port), 0);
        *out = outputText("Port %u (%s):\n\r    Connected: %s\n\r    RTSP Mount: %s\n\r    Resolution: %s\n\r"
                          "    FPS: %u\n\r    Brightness: %d\n\r    RTSP Enabled: %s\n\r",
                          port + 1, portName(port), yesNo(cameraConnected(port, report)), url,
                          resolutionText(c.resolution), c.fps, c.brightness, yesNo(c.rtspEnabled));
        return *out ? CMD_OK : CMD_PROCESSING_ERROR;
    }
    // Unknown words are rejected before the right is checked, so they report CMD_UNKNOWN_ARG to
    // every user.
    const bool known = std::strcmp(word, "resolution") == 0 || std::strcmp(word, "rtsp") == 0 ||
        std::strcmp(word, "fps") == 0 || std::strcmp(word, "brightness") == 0 || std::strcmp(word, "snapshot") == 0;
    if (!known) {
        return CMD_UNKNOWN_ARG;
    }
    if (!userAllowed(USER_ACTION_CAMERAS)) {
        return CMD_NO_PERMISSION;
    }
    if (std::strcmp(word, "snapshot") == 0) {
        return snapshotCommand(port, out);
    }
    char value[128] = {};
    if (!argNext(value, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    // Kept to detect a change that sets a field to its current value, which is then neither saved
    // nor logged.
    const UsbCameraConfig before = c;
    if (std::strcmp(word, "resolution") == 0) {
        uint32_t r;
        // Each resolution also takes a short alias: 1 for 640x480 and 2 for 1280x720.
        if (std::strcmp(value, "640x480") == 0 || std::strcmp(value, "1") == 0) {
            r = USB_CAMERA_RESOLUTION_640X480;
        } else if (std::strcmp(value, "1280x720") == 0 || std::strcmp(value, "2") == 0) {
            r = USB_CAMERA_RESOLUTION_1280X720;
        } else {
            return CMD_BAD_VALUE;
        }
        // A port with no camera has a maximum of 0, so the check depends on the value of the
        // requested constant.
        if (r > cameraMaxResolution(port, report)) {
            return CMD_BAD_VALUE;
        }
        c.resolution = r;
    } else if (std::strcmp(word, "rtsp") == 0) {
        if (std::strcmp(value, "on") != 0 && std::strcmp(value, "off") != 0) {
            return CMD_BAD_VALUE;
        }
        // on and off differ in their second letter, so it alone sets the flag.
        c.rtspEnabled = value[1] == 'n';
    } else if (std::strcmp(word, "fps") == 0) {
        unsigned long fps = 0;
        if (!parseUnsignedNumber(value, kFpsMin, kFpsMax, &fps)) {
            return CMD_BAD_VALUE;
        }
        c.fps = static_cast<uint8_t>(fps);
    } else {
        long b = 0;
        if (!parseNumberDec(value, kBrightnessMin, kBrightnessMax, &b)) {
            return CMD_BAD_VALUE;
        }
        c.brightness = static_cast<int16_t>(b);
    }
    if (std::memcmp(&before, &c, sizeof c) == 0) {
        return CMD_SAME_VALUE;
    }
    shellIdsAlign();
    const int saved = usbCamerasConfigSave(&config);
    if (saved != 0) {
        *out = strdup(saved == -120 ? "Failed to save: duplicate camera names detected\n\r"
                                    : "Failed to save USB cameras config\n\r");
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "User \"%s\" changed camera %u settings", shellUser(), port + 1);
    return CMD_OK;
}
