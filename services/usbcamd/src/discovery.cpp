// Camera discovery and binding: V4L2 nodes whose sysfs device lies on a USB
// device, mapped to a camera port by the USB path.
#include <limits.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pdu/util.h"
#include "timing.h"
#include "usbcam.h"

namespace usbcam {

namespace {

// Limits the walk from a video node's sysfs device folder towards the root; a USB device folder
// that lies further up than this is not found.
constexpr int kWalkLevels = 16;
// Only /dev/video0 to /dev/video9 are probed by usbCamScan.
constexpr int kScanNodes = 10;

const char* baseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Reads at most size-1 bytes of the file's first line and strips the trailing CR/LF, so "046d\n"
// gives "046d"; on a failed read out is left empty and false is returned.
bool readFirstLine(const std::string& path, char* out, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        return false;
    }
    const bool ok = std::fgets(out, static_cast<int>(size), f) != nullptr;
    std::fclose(f);
    if (!ok) {
        out[0] = '\0';
        return false;
    }
    out[std::strcspn(out, "\r\n")] = '\0';
    return true;
}

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// Walks from the node's sysfs device towards the root (at most 16 levels)
// to the first folder for which found() holds; that folder, or "".
template <typename Found>
std::string walkUp(const char* kernelName, Found found)
{
    // The sysfs device link is resolved to its real folder first, so the walk climbs the physical
    // device tree rather than the class folder.
    const std::string link = std::string("/sys/class/video4linux/") + kernelName + "/device";
    char real[PATH_MAX];
    if (!realpath(link.c_str(), real)) {
        return {};
    }
    std::string dir = real;
    for (int level = 0; level < kWalkLevels; ++level) {
        if (found(dir)) {
            return dir;
        }
        const size_t slash = dir.find_last_of('/');
        // A path with its only slash at index 0 has "/" as parent; at "/" the parent equals dir,
        // which ends the walk with "".
        const std::string parent = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
        if (parent == dir) {
            return {};
        }
        dir = parent;
    }
    return {};
}

// Marks the port disconnected, empties its device name and ends its web streams; every caller runs
// it after releasing the registry mutex.
void clearPort(int port)
{
    CameraPortState& p = state().ports[port];
    p.connected = false;
    p.deviceName[0] = '\0';
    usbCamWebStreamsEnd(port);
}

}  // namespace

bool usbCamKernelNameValid(const char* name)
{
    // Accepts "video" followed by one to three digits: "video12" passes, while "video",
    // "video1234" and any name holding a slash fail.
    if (!name || std::strncmp(name, "video", 5) != 0 || !name[5]) {
        return false;
    }
    size_t digits = 0;
    for (const char* p = name + 5; *p; ++p, ++digits) {
        if (*p < '0' || *p > '9' || digits >= 3) {
            return false;
        }
    }
    return true;
}

bool usbCamIsUsbCamera(const char* devPath)
{
    const char* name = baseName(devPath);
    // Needs read and write access to the node itself before sysfs is consulted at all.
    if (std::strncmp(name, "video", 5) != 0 || access(devPath, R_OK | W_OK) != 0) {
        return false;
    }
    const std::string link = std::string("/sys/class/video4linux/") + name + "/device";
    char real[PATH_MAX];
    // A device path without "/usb" in it cannot belong to a USB camera, so the walk is skipped.
    if (!realpath(link.c_str(), real) || !std::strstr(real, "/usb")) {
        return false;
    }
    const std::string usb =
        walkUp(name, [](const std::string& d) { return readable(d + "/idVendor") && readable(d + "/idProduct"); });
    if (usb.empty()) {
        return false;
    }
    char vendor[64], product[64];
    // Both IDs must be readable and non-empty; a folder whose idVendor holds only a newline is
    // rejected.
    return readFirstLine(usb + "/idVendor", vendor, sizeof vendor) && vendor[0] &&
        readFirstLine(usb + "/idProduct", product, sizeof product) && product[0];
}

bool usbCamDevpathRead(const char* name, char* devpath, size_t size)
{
    // The nearest ancestor holding a devpath file is taken, and baseName lets callers pass either
    // "video3" or "/dev/video3".
    const std::string dir = walkUp(baseName(name), [](const std::string& d) { return readable(d + "/devpath"); });
    char line[64];
    if (dir.empty() || !readFirstLine(dir + "/devpath", line, sizeof line)) {
        return false;
    }
    pduCopyField(devpath, static_cast<unsigned>(size), line);
    return true;
}

int usbCamPortFromDevpath(const char* devpath)
{
    // Port p is looked up with the mask 1<<p, and the first port whose identifier occurs anywhere
    // in devpath wins, so the check runs in port order.
    for (int port = 0; port < kPorts; ++port) {
        const char* id = getGenericPortIdentifier(1u << port);
        if (id && std::strstr(devpath, id)) {
            return port;
        }
    }
    return -1;
}

void usbCamBind(const char* kernelName)
{
    // Anyone on the machine may send the request: a name with a path in it
    // would have root open and probe a file of the sender's choosing.
    if (!usbCamKernelNameValid(kernelName)) {
        syslog(LOG_WARNING, "USB device name is not a video node, skipping bind");
        return;
    }
    // "/dev/" plus at most "video999" is 13 characters, well inside the buffer.
    char devPath[21];
    std::snprintf(devPath, sizeof devPath, "/dev/%s", kernelName);
    char devpath[64];
    if (!usbCamDevpathRead(kernelName, devpath, sizeof devpath)) {
        syslog(LOG_WARNING, "Can't detect USB devpath for %s, skipping bind", devPath);
        return;
    }
    const int port = usbCamPortFromDevpath(devpath);
    if (port < 0) {
        syslog(LOG_WARNING, "Unknown USB camera port %s for %s, skipping bind", devpath, devPath);
        return;
    }
    CaptureRegistry& r = registry();
    bool otherBound = false;
    bool replaced = false;
    {
        std::unique_lock lock(r.mutex);
        CaptureSlot& slot = r.slots[port];
        if (slot.inUse) {
            // The same node again is news only when its capture failed (a
            // camera that came back without a notice that it left): it is
            // bound anew, as is another node of the port.
            if (std::strncmp(slot.devPath, devPath, sizeof slot.devPath) == 0 && state().ports[port].connected.load()) {
                return;
            }
            // The old binding is freed before the slot is reused, and the port is cleared once the
            // lock is dropped.
            usbCamSlotFree(&slot, lock);
            replaced = true;
        }
        slot.inUse = true;
        slot.port = static_cast<uint8_t>(port);
        // Each bind gets a fresh nonzero number; on wrap-around 0 is skipped, so 0 can mean no
        // binding.
        if (++r.lastBinding == 0) {
            ++r.lastBinding;  // 0 names no binding
        }
        slot.binding = r.lastBinding;
        pduCopyField(slot.devPath, devPath);
        slot.settings = camSettings(port);
        slot.width = slot.height = 0;
        slot.bytesPerLine = 0;
        slot.keepRunning = slot.started = slot.threadRunning = slot.opening = false;
        slot.captureUsers = 0;
        slot.fd = -1;
        slot.format = FORMAT_MJPEG;
        slot.formatKnown = false;
        {
            std::lock_guard frameLock(slot.frameMutex);
            // The slot is marked readable under the frame mutex with a release store, which orders
            // the reset fields above before the flag.
            __atomic_store_n(&slot.readable, true, __ATOMIC_RELEASE);
        }
        if (!slot.frame) {
            // One store per port for the service's lifetime.
            slot.frame = static_cast<uint8_t*>(std::malloc(kFrameMax));
        }
        usbCamFrameClear(&slot);
        // Notes whether any other port holds a binding; in that case the spacing delay is taken
        // after the lock is released.
        for (const CaptureSlot& other : r.slots) {
            otherBound = otherBound || (&other != &slot && other.inUse);
        }
    }
    if (replaced) {
        clearPort(port);  // what served the camera before has ended with it
    }
    // The port state is set last, outside the registry lock, so the port reads as connected only
    // once its slot is filled.
    CameraPortState& p = state().ports[port];
    pduCopyField(p.deviceName, devPath);
    p.maxResolution = 0;
    p.connected = true;
    if (otherBound) {
        usleep(timing::kBindSpacingMs * 1000);
    }
}

void usbCamUnbind(const char* kernelName)
{
    if (!usbCamKernelNameValid(kernelName)) {
        return;
    }
    char devPath[21];
    std::snprintf(devPath, sizeof devPath, "/dev/%s", kernelName);
    CaptureRegistry& r = registry();
    int port = -1;
    {
        std::unique_lock lock(r.mutex);
        for (CaptureSlot& slot : r.slots) {
            // Unbinding looks the node up by device path and not by port, so a node that was never
            // bound changes nothing.
            if (slot.inUse && std::strncmp(slot.devPath, devPath, sizeof slot.devPath) == 0) {
                port = slot.port;
                usbCamSlotFree(&slot, lock);
                break;
            }
        }
    }
    if (port >= 0) {
        clearPort(port);
    }
}

void usbCamScan()
{
    bool taken[kPorts] = {};
    // Nodes are probed from the lowest number, and taken keeps any later node of an already bound
    // port from replacing the first.
    for (int n = 0; n < kScanNodes; ++n) {
        char path[32];
        std::snprintf(path, sizeof path, "/dev/video%d", n);
        if (!usbCamIsUsbCamera(path)) {
            continue;
        }
        char devpath[64];
        if (!usbCamDevpathRead(path, devpath, sizeof devpath)) {
            continue;
        }
        const int port = usbCamPortFromDevpath(devpath);
        if (port < 0 || taken[port]) {
            continue;
        }
        taken[port] = true;
        // path + 5 skips "/dev/", handing usbCamBind the bare kernel name it validates.
        usbCamBind(path + 5);
        usleep(timing::kScanSpacingMs * 1000);
    }
}

void usbCamStopAll()
{
    CaptureRegistry& r = registry();
    // Each port is freed under its own lock, and the port is cleared only after that lock is
    // released.
    for (int port = 0; port < kPorts; ++port) {
        bool freed = false;
        {
            std::unique_lock lock(r.mutex);
            if (r.slots[port].inUse) {
                usbCamSlotFree(&r.slots[port], lock);
                freed = true;
            }
        }
        if (freed) {
            clearPort(port);
        }
    }
}

}  // namespace usbcam
