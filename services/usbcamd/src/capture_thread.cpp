// The capture thread of one camera: open, negotiate, set the controls, map
// the buffers, stream, and turn each buffer into a checked frame of the
// slot's latest-frame store. Every call on the device goes through
// libboard's video functions (the kernel's V4L2 on the board).
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "timing.h"
#include "usbcam.h"
#include "video.h"

namespace usbcam {

namespace {

// Pairs a V4L2 fourcc with a log name and the slot's format code. selectFormat copies the code
// into slot->format once the driver keeps that fourcc.
struct FormatEntry {
    uint32_t fourcc;
    const char* name;
    uint32_t code;
};
// In order of preference.
constexpr FormatEntry kFormats[] = {
    {V4L2_PIX_FMT_H264, "H.264", FORMAT_H264},
    {V4L2_PIX_FMT_MJPEG, "MJPEG", FORMAT_MJPEG},
    {V4L2_PIX_FMT_YUYV, "YUYV", FORMAT_YUYV},
};

// The JPEG quality goes to the camera's compression control for MJPEG and to usbCamJpegEncode for
// YUYV frames.
constexpr int kMjpegQuality = 50;
constexpr int kYuyvJpegQuality = 75;
// H.264 bitrates in bits per second: 2 Mb/s when the negotiated size is 1280x720, 1 Mb/s for any
// other size. formatControls clamps the value to the control's range.
constexpr int kBitrateHd = 2000000;
constexpr int kBitrateSd = 1000000;
// A compressed payload shorter than these sizes counts as a bad frame.
constexpr uint32_t kMinMjpegBytes = 1024;
constexpr uint32_t kMinH264Bytes = 256;
// The MJPEG end marker is looked for only in this many final bytes, so even a large frame costs at
// most 511 comparisons.
constexpr uint32_t kMjpegTailSearch = 512;
// Free RAM below this many megabytes only triggers a warning. Allocation is still attempted.
constexpr unsigned long kLowMemoryMb = 4;

// Every ioctl in this file passes through libboard's videoIoctl, and its result comes back as is,
// with 0 meaning success.
int xioctl(int fd, unsigned long request, void* arg) { return videoIoctl(fd, request, arg); }

void sleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

bool listsFormat(int fd, uint32_t fourcc)
{
    // Indexes the driver's format list from 0 upward. The first failing call, whether it runs past
    // the end or is any other error, ends the search as "not listed".
    for (uint32_t i = 0;; ++i) {
        v4l2_fmtdesc d{};
        d.index = i;
        d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &d) != 0) {
            return false;
        }
        if (d.pixelformat == fourcc) {
            return true;
        }
    }
}

bool probeHdMjpeg(int fd)
{
    // Index 0 is asked first. A stepwise or continuous size range shows up as its first entry, so
    // the else branch decides on the range's maxima alone.
    for (uint32_t i = 0;; ++i) {
        v4l2_frmsizeenum s{};
        s.index = i;
        s.pixel_format = V4L2_PIX_FMT_MJPEG;
        if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &s) != 0) {
            return false;
        }
        if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            // Any single discrete size of at least 1280x720 marks the camera as HD-capable.
            if (s.discrete.width >= 1280 && s.discrete.height >= 720) {
                return true;
            }
        } else {
            return s.stepwise.max_width >= 1280 && s.stepwise.max_height >= 720;
        }
    }
}

bool queryControl(int fd, uint32_t id, v4l2_queryctrl* q)
{
    // The struct is zeroed so no stale fields reach the driver. A control that is present but
    // disabled reports false, the same as a missing one.
    std::memset(q, 0, sizeof *q);
    q->id = id;
    return xioctl(fd, VIDIOC_QUERYCTRL, q) == 0 && !(q->flags & V4L2_CTRL_FLAG_DISABLED);
}

bool setControl(int fd, uint32_t id, int32_t value)
{
    v4l2_control c{};
    c.id = id;
    c.value = value;
    return xioctl(fd, VIDIOC_S_CTRL, &c) == 0;
}

bool setExtControl64(int fd, uint32_t id, int64_t value)
{
    v4l2_ext_control c{};
    c.id = id;
    c.value64 = value;
    v4l2_ext_controls cs{};
    // Writes the current value of one 64-bit control, which the plain VIDIOC_S_CTRL call cannot
    // carry.
    cs.which = V4L2_CTRL_WHICH_CUR_VAL;
    cs.count = 1;
    cs.controls = &c;
    return xioctl(fd, VIDIOC_S_EXT_CTRLS, &cs) == 0;
}

bool nameHas(const char* name, std::initializer_list<const char*> words)
{
    for (const char* w : words) {
        if (std::strstr(name, w)) {
            return true;
        }
    }
    return false;
}

// Walks one control class from its first control; the first one set wins.
bool reduceInClass(CaptureSlot* slot, int fd, uint32_t ctrlClass, const char* label,
                   std::initializer_list<const char*> words, bool allow64)
{
    // OR-ing NEXT_CTRL into the class base asks the driver for the first control with a higher id,
    // so the walk needs no known control ids.
    uint32_t id = ctrlClass | V4L2_CTRL_FLAG_NEXT_CTRL;
    for (;;) {
        v4l2_query_ext_ctrl q{};
        q.id = id;
        // The driver returns controls in ascending id order. The walk therefore ends with false as
        // soon as no control follows or the next one belongs to another class.
        if (xioctl(fd, VIDIOC_QUERY_EXT_CTRL, &q) != 0 || V4L2_CTRL_ID2CLASS(q.id) != ctrlClass) {
            return false;
        }
        // The next id is set up before any skip, so every continue moves the walk forward.
        id = q.id | V4L2_CTRL_FLAG_NEXT_CTRL;
        if ((q.flags & V4L2_CTRL_FLAG_DISABLED) || !nameHas(q.name, words)) {
            continue;
        }
        bool ok = false;
        // Only plain integer controls, plus 64-bit ones when allow64 is set, are written, always
        // at their minimum. Menus and other types are passed over, as are controls whose write
        // fails.
        if (q.type == V4L2_CTRL_TYPE_INTEGER) {
            ok = setControl(fd, q.id, static_cast<int32_t>(q.minimum));
        } else if (allow64 && q.type == V4L2_CTRL_TYPE_INTEGER64) {
            ok = setExtControl64(fd, q.id, q.minimum);
        }
        if (ok) {
            syslog(LOG_INFO, "Camera %s: set %s control '%s' to minimum for bandwidth reduction", slot->devPath, label,
                   q.name);
            return true;
        }
    }
}

// Tries one strategy after another and stops at the first control it sets: pixel rate, then link
// frequency, then rate-like IMAGE_PROC controls, then CAMERA controls, then driver-private
// controls.
void bandwidthReduce(CaptureSlot* slot, int fd)
{
    v4l2_query_ext_ctrl q{};
    q.id = V4L2_CID_PIXEL_RATE;
    if (xioctl(fd, VIDIOC_QUERY_EXT_CTRL, &q) == 0 && !(q.flags & V4L2_CTRL_FLAG_DISABLED) &&
        q.type == V4L2_CTRL_TYPE_INTEGER64) {
        // Takes the midpoint between the minimum and the default. For example, minimum 10 and
        // default 100 give 10 + 45 = 55. A default at or below the minimum gives the minimum.
        const int64_t value = q.default_value > q.minimum ? q.minimum + (q.default_value - q.minimum) / 2 : q.minimum;
        if (setExtControl64(fd, q.id, value)) {
            syslog(LOG_INFO, "Camera %s: set pixel rate to %lld (range %lld-%lld) for bandwidth reduction",
                   slot->devPath, static_cast<long long>(value), static_cast<long long>(q.minimum),
                   static_cast<long long>(q.maximum));
            return;
        }
    }
    q = {};
    q.id = V4L2_CID_LINK_FREQ;
    // Link frequency is an integer menu, so its minimum is a menu index, not a frequency in hertz.
    if (xioctl(fd, VIDIOC_QUERY_EXT_CTRL, &q) == 0 && !(q.flags & V4L2_CTRL_FLAG_DISABLED) &&
        q.type == V4L2_CTRL_TYPE_INTEGER_MENU && setControl(fd, q.id, static_cast<int32_t>(q.minimum))) {
        syslog(LOG_INFO, "Camera %s: set link frequency to minimum %d for bandwidth reduction", slot->devPath,
               static_cast<int>(q.minimum));
        return;
    }
    if (reduceInClass(slot, fd, V4L2_CTRL_CLASS_IMAGE_PROC, "IMAGE_PROC", {"rate", "Rate", "freq", "Freq"}, true)) {
        return;
    }
    if (reduceInClass(slot, fd, V4L2_CTRL_CLASS_CAMERA, "CAMERA", {"rate", "Rate", "fps", "FPS", "frame", "Frame"},
                      false)) {
        return;
    }
    // Scans private ids upward from V4L2_CID_PRIVATE_BASE. EINVAL ends the scan, and any other
    // error just skips to the next id.
    for (uint32_t id = V4L2_CID_PRIVATE_BASE;; ++id) {
        v4l2_queryctrl pq{};
        pq.id = id;
        if (xioctl(fd, VIDIOC_QUERYCTRL, &pq) != 0) {
            if (errno == EINVAL) {
                return;
            }
            continue;
        }
        const char* name = reinterpret_cast<const char*>(pq.name);
        if ((pq.flags & V4L2_CTRL_FLAG_DISABLED) || pq.type != V4L2_CTRL_TYPE_INTEGER ||
            !nameHas(name,
                     {"bandwidth", "Bandwidth", "rate", "Rate", "limit", "Limit", "bitrate", "Bitrate", "compression",
                      "Compression"})) {
            continue;
        }
        // Uses one third of the way up the range. For example, range 0 to 90 gives 30.
        const int value = pq.minimum + (pq.maximum - pq.minimum) / 3;
        if (setControl(fd, id, value)) {
            syslog(LOG_INFO, "Camera %s: set private control '%s' (ID 0x%08x) to %d for bandwidth reduction",
                   slot->devPath, name, id, value);
            return;
        }
    }
}

void buffersUnmap(CaptureSlot* slot)
{
    // Also bounded by the array size, so a bufCount larger than kMaxCaptureBuffers cannot index
    // past bufAddr.
    for (uint32_t i = 0; i < slot->bufCount && i < kMaxCaptureBuffers; ++i) {
        if (slot->bufAddr[i]) {
            videoMunmap(slot->bufAddr[i], slot->bufLen[i]);
        }
        slot->bufAddr[i] = nullptr;
        slot->bufLen[i] = 0;
    }
    // A count of zero lets later calls treat the slot as holding no mappings.
    slot->bufCount = 0;
}

bool buffersInit(CaptureSlot* slot, int fd)
{
    // Releasing old mappings first keeps repeated calls from leaking them.
    buffersUnmap(slot);
    struct sysinfo si {};
    if (sysinfo(&si) == 0) {
        // freeram counts units of mem_unit bytes. The product is taken in 64 bits and shifted by
        // 20 to give megabytes, so 1000000 units of 4096 bytes come to 3906 MB.
        const unsigned long freeMb =
            static_cast<unsigned long>((static_cast<unsigned long long>(si.freeram) * si.mem_unit) >> 20);
        if (freeMb < kLowMemoryMb) {
            syslog(LOG_WARNING, "Low memory: %lu MB free (minimum 4 MB required). Camera %s may fail to initialize.",
                   freeMb, slot->devPath);
        }
    }
    v4l2_requestbuffers req{};
    // Asks for two mmap buffers first and falls back to one. The driver may also grant a different
    // count, which is used as given.
    req.count = 2;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // A driver may return success yet grant zero buffers, which is handled like a failure.
    if (xioctl(fd, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) {
        if (errno == ENOMEM) {
            syslog(LOG_WARNING, "Out of memory allocating %u buffers for %s (attempt %d/3). Trying fewer buffers...",
                   2u, slot->devPath, 1);
        } else {
            syslog(LOG_WARNING, "Failed to allocate %u buffers for %s: %s (attempt %d/3)", 2u, slot->devPath,
                   std::strerror(errno), 1);
        }
        req = {};
        req.count = 1;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) {
            syslog(LOG_ERR, "Couldn't allocate memory for %s after all attempts: %s", slot->devPath,
                   std::strerror(errno ? errno : ENOMEM));
            return false;
        }
    }
    // The grant is capped at kMaxCaptureBuffers, the size of the slot's address and length arrays.
    const uint32_t count = req.count < kMaxCaptureBuffers ? req.count : kMaxCaptureBuffers;
    for (uint32_t i = 0; i < count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(fd, VIDIOC_QUERYBUF, &b) != 0) {
            syslog(LOG_ERR, "Failed to assign buffer: %s", std::strerror(errno));
            buffersUnmap(slot);
            return false;
        }
        void* address = videoMmap(fd, b.length, b.m.offset);
        if (address == MAP_FAILED) {
            if (errno == ENOMEM) {
                syslog(LOG_ERR, "Out of memory mapping buffer %d (size %zu) for %s. System may be low on memory.",
                       static_cast<int>(i), static_cast<size_t>(b.length), slot->devPath);
            } else {
                syslog(LOG_ERR, "Failed to map buffer %d (size %zu) for %s: %s", static_cast<int>(i),
                       static_cast<size_t>(b.length), slot->devPath, std::strerror(errno));
            }
            buffersUnmap(slot);
            return false;
        }
        slot->bufAddr[i] = address;
        slot->bufLen[i] = b.length;
        // bufCount grows with each buffer that is mapped. A later failure therefore lets
        // buffersUnmap release exactly the buffers already mapped.
        slot->bufCount = i + 1;
    }
    // Every buffer is queued so the driver has somewhere to write once streaming starts. If a
    // queue call fails, the mappings stay in place for usbCamDeviceClose to release.
    for (uint32_t i = 0; i < slot->bufCount; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(fd, VIDIOC_QBUF, &b) != 0) {
            syslog(LOG_ERR, "Failed to set a queue of buffers failed: %s", std::strerror(errno));
            return false;
        }
    }
    return true;
}

bool selectFormat(CaptureSlot* slot, int fd)
{
    // Only the 1280X720 setting asks for HD. Every other value requests 640x480.
    const bool hd = slot->settings.resolution == USB_CAMERA_RESOLUTION_1280X720;
    const uint32_t width = hd ? 1280 : 640;
    const uint32_t height = hd ? 720 : 480;
    // Each call builds a fresh request, because the driver writes its adjusted values back into
    // the struct it is given.
    auto request = [&](uint32_t fourcc) {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = width;
        f.fmt.pix.height = height;
        f.fmt.pix.pixelformat = fourcc;
        f.fmt.pix.field = V4L2_FIELD_ANY;
        return f;
    };
    // H.264 gets a direct S_FMT without a TRY_FMT check, and it wins whenever the driver keeps
    // that fourcc.
    if (listsFormat(fd, V4L2_PIX_FMT_H264)) {
        v4l2_format f = request(V4L2_PIX_FMT_H264);
        // S_FMT can succeed while substituting another pixel format, so the format returned is
        // checked as well.
        if (xioctl(fd, VIDIOC_S_FMT, &f) == 0 && f.fmt.pix.pixelformat == V4L2_PIX_FMT_H264) {
            slot->format = FORMAT_H264;
            syslog(LOG_INFO, "Camera %s: auto-selected format H.264 (direct set)", slot->devPath);
            return true;
        }
    }
    for (const FormatEntry& e : kFormats) {
        // H.264 was already tried above, so the loop goes on to MJPEG and then YUYV, and only for
        // fourccs the driver lists.
        if (e.fourcc == V4L2_PIX_FMT_H264 || !listsFormat(fd, e.fourcc)) {
            continue;
        }
        // TRY_FMT works on its own copy, so whatever it adjusts cannot change the S_FMT request.
        v4l2_format tryFormat = request(e.fourcc);
        v4l2_format f = request(e.fourcc);
        if (xioctl(fd, VIDIOC_TRY_FMT, &tryFormat) == 0 && xioctl(fd, VIDIOC_S_FMT, &f) == 0 &&
            f.fmt.pix.pixelformat == e.fourcc) {
            slot->format = e.code;
            syslog(LOG_INFO, "Camera %s: auto-selected format %s", slot->devPath, e.name);
            return true;
        }
    }
    syslog(LOG_ERR, "Camera %s: failed to set any supported format (H264/MJPEG/YUYV)", slot->devPath);
    return false;
}

void readFormatBack(CaptureSlot* slot, int fd)
{
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_G_FMT, &f) == 0) {
        // The driver may have adjusted the requested size. The actual values are stored, truncated
        // to 16 bits.
        slot->width = static_cast<uint16_t>(f.fmt.pix.width);
        slot->height = static_cast<uint16_t>(f.fmt.pix.height);
        slot->bytesPerLine = f.fmt.pix.bytesperline;
        // Only YUYV overrides the format chosen earlier. Other fourccs leave slot->format as
        // selectFormat set it.
        if (f.fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV) {
            slot->format = FORMAT_YUYV;
        }
        return;
    }
    // If the first read fails, one more read is made. A success here has no stride from the
    // driver, so the stride is computed as two bytes per pixel, which is 1280 for a width of 640.
    f = {};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_G_FMT, &f) == 0) {
        slot->width = static_cast<uint16_t>(f.fmt.pix.width);
        slot->height = static_cast<uint16_t>(f.fmt.pix.height);
        slot->bytesPerLine = f.fmt.pix.width * 2;
        return;
    }
    // When both reads fail, the width and height already in the slot stay in use.
    syslog(LOG_WARNING, "Changing resolution failed for %s, using values: %ux%u", slot->devPath, slot->width,
           slot->height);
}

// The resolution the camera gives, when the settings ask for another: kept
// in usbcamd's settings at once; true when the settings file is to have it
// too. Its save waits for the file's change lock (another writer may hold
// it), so it is made once the camera streams: a writer's turn is no part of
// the camera's open, which a start waits for within a limit.
bool correctResolution(CaptureSlot* slot)
{
    // Only the two sizes the settings know are mapped. Any other negotiated size leaves the
    // settings unchanged.
    int resolution = -1;
    if (slot->width == 640 && slot->height == 480) {
        resolution = USB_CAMERA_RESOLUTION_640X480;
    } else if (slot->width == 1280 && slot->height == 720) {
        resolution = USB_CAMERA_RESOLUTION_1280X720;
    }
    if (resolution < 0 || static_cast<uint32_t>(resolution) == slot->settings.resolution) {
        return false;
    }
    slot->settings.resolution = static_cast<uint32_t>(resolution);
    camSettingsStoreResolution(slot->port, static_cast<uint32_t>(resolution));
    return true;
}

void frameRate(CaptureSlot* slot, int fd)
{
    const unsigned fps = slot->settings.fps;
    // An fps outside 1 to 60 returns before any reset, so the thinning state from an earlier run
    // stays as it was.
    if (fps < 1 || fps > 60) {
        return;
    }
    // Starts from hardware pacing. Each failure path below switches over to software thinning.
    slot->softwareDrop = false;
    slot->frameIntervalMs = 0;
    slot->lastFrameMs = 0;
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_G_PARM, &p) != 0) {
        syslog(LOG_WARNING, "Can't query FPS support for %s: %s", slot->devPath, std::strerror(errno));
        slot->softwareDrop = true;
    } else if (p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) {
        p.parm.capture.timeperframe.numerator = 1;
        p.parm.capture.timeperframe.denominator = fps;
        if (xioctl(fd, VIDIOC_S_PARM, &p) != 0) {
            syslog(LOG_WARNING, "Setting FPS settings failed for %s: %s", slot->devPath, std::strerror(errno));
            slot->softwareDrop = true;
        } else {
            const v4l2_fract t = p.parm.capture.timeperframe;
            // Reads back what the driver granted. 1/30 gives 30, 1001/30000 gives 29 by integer
            // division, and a zero numerator gives 0.
            const unsigned granted = t.numerator ? t.denominator / t.numerator : 0;
            if (granted != fps) {
                syslog(LOG_INFO, "Camera %s: FPS coerced from %u to %u", slot->devPath, fps, granted);
            }
        }
    } else {
        syslog(LOG_WARNING, "FPS control not supported for %s, using software framedrop", slot->devPath);
        slot->softwareDrop = true;
    }
    if (slot->softwareDrop) {
        // The thinning interval in milliseconds uses integer division: 30 fps gives 33 ms and 60
        // fps gives 16 ms.
        slot->frameIntervalMs = 1000 / fps;
        if (slot->frameIntervalMs < 1) {
            slot->frameIntervalMs = 1;
        }
    }
}

void formatControls(CaptureSlot* slot, int fd)
{
    v4l2_queryctrl q{};
    // Format-specific controls come first. The brightness step below runs for every format.
    switch (slot->format.load()) {
    case FORMAT_MJPEG:
        if (setControl(fd, V4L2_CID_JPEG_COMPRESSION_QUALITY, kMjpegQuality)) {
            syslog(LOG_INFO, "Camera %s: set MJPEG quality to %d for bandwidth reduction", slot->devPath,
                   kMjpegQuality);
        }
        bandwidthReduce(slot, fd);
        break;
    case FORMAT_H264:
        if (queryControl(fd, V4L2_CID_MPEG_VIDEO_BITRATE, &q)) {
            int value = slot->width == 1280 && slot->height == 720 ? kBitrateHd : kBitrateSd;
            // Clamps to the driver's range. A range of 500000 to 1500000 turns the HD value of
            // 2000000 into 1500000.
            value = value < q.minimum ? q.minimum : value > q.maximum ? q.maximum : value;
            if (!setControl(fd, V4L2_CID_MPEG_VIDEO_BITRATE, value)) {
                syslog(LOG_WARNING, "Setting bitrate failed for %s: %s", slot->devPath, std::strerror(errno));
            }
        }
        break;
    case FORMAT_YUYV: bandwidthReduce(slot, fd); break;
    }
    // The brightness setting is clamped into the control's range. For example, 300 with a range of
    // 0 to 255 becomes 255.
    if (queryControl(fd, V4L2_CID_BRIGHTNESS, &q)) {
        int value = slot->settings.brightness;
        value = value < q.minimum ? q.minimum : value > q.maximum ? q.maximum : value;
        if (!setControl(fd, V4L2_CID_BRIGHTNESS, value)) {
            syslog(LOG_WARNING, "Setting brightness failed for %s: %s", slot->devPath, std::strerror(errno));
        }
    }
}

// Ends the thread's claim on the slot and wakes every waiting start.
void reportEnd(CaptureSlot* slot)
{
    CaptureRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    slot->keepRunning = false;
    slot->started = false;
    slot->threadRunning = false;
    r.cond.notify_all();
}

bool keepRunning(CaptureSlot* slot)
{
    // Reads the flag under the registry mutex, the same lock that the stop path here and reportEnd
    // use to write it.
    CaptureRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    return slot->keepRunning;
}

// These three errno values mean the device handle or the device itself is gone, so retrying cannot
// help.
bool deviceGone(int error) { return error == EBADF || error == ENODEV || error == ENXIO; }

}  // namespace

void usbCamDeviceClose(CaptureSlot* slot)
{
    const int fd = slot->fd.load();
    // A negative fd means the device is already closed, so a second call does nothing.
    if (fd < 0) {
        return;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The stream is stopped before the buffers are unmapped, so the driver no longer writes into
    // the mappings as they go away.
    videoIoctl(fd, VIDIOC_STREAMOFF, &type);
    buffersUnmap(slot);
    videoClose(fd);
    slot->fd = -1;
}

bool usbCamFrameProcess(CaptureSlot* slot, const v4l2_buffer& buffer)
{
    // Checks the buffer index, the payload size and the mapping. A rejected buffer counts as
    // missed and returns false, but does not add to badFrames.
    if (buffer.index >= slot->bufCount || buffer.bytesused == 0 || !slot->bufAddr[buffer.index]) {
        usbCamFrameMissed(slot);
        return false;
    }
    uint64_t now = 0;
    // Software thinning drops any frame that comes sooner than frameIntervalMs after the last
    // published one. A lastFrameMs of 0 lets the first frame through.
    if (slot->softwareDrop && slot->frameIntervalMs > 0) {
        now = monotonicMs();
        if (slot->lastFrameMs && now - slot->lastFrameMs < slot->frameIntervalMs) {
            usbCamFrameMissed(slot);
            // Returning true means the caller still requeues the buffer and the bad-frame count
            // stays as it is.
            return true;  // thinned out
        }
    }
    const auto* data = static_cast<const uint8_t*>(slot->bufAddr[buffer.index]);
    const uint32_t used = buffer.bytesused;
    // A sound frame that the store's readers keep out (each holds the store
    // for a copy; a busy machine may hold one up mid-copy) is missed, never
    // bad: only the camera's own bad frames mark it lost.
    bool good = false;
    // good means the camera sent a sound frame, and published means it reached the store. A frame
    // can be good without being published when readers hold the store.
    bool published = false;
    const uint32_t format = slot->format.load();
    if (format == FORMAT_YUYV) {
        // Uses the driver's stride when known, otherwise two bytes per pixel.
        const uint32_t line = slot->bytesPerLine ? slot->bytesPerLine : slot->width * 2u;
        // The payload must cover every line. For example, 480 lines of 1280 bytes need 614400
        // bytes. The product is computed in 64 bits so it cannot overflow.
        if (static_cast<uint64_t>(slot->height) * line <= used) {
            std::lock_guard lock(slot->frameMutex);
            size_t length = 0;
            if (slot->readers != 0) {
                good = true;
            } else if (usbCamJpegEncode(data, slot->width, slot->height, line, kYuyvJpegQuality, slot->frame, kFrameMax,
                                        &length)) {
                usbCamFramePublish(slot, static_cast<uint32_t>(length), slot->width, slot->height, FORMAT_YUYV, true);
                good = published = true;
            }
        }
    } else {
        // A compressed frame must fit in the store's kFrameMax bytes and reach the minimum size
        // for its format.
        bool shape = used >= (format == FORMAT_MJPEG ? kMinMjpegBytes : kMinH264Bytes) && used <= kFrameMax;
        if (shape && format == FORMAT_MJPEG) {
            // The JPEG start marker must open the frame.
            shape = data[0] == 0xFF && data[1] == 0xD8;
            bool end = false;
            // The end marker is searched for only near the tail. For example, with used = 2000 the
            // search runs from byte 1488 up to the last pair of bytes.
            for (uint32_t i = used > kMjpegTailSearch ? used - kMjpegTailSearch : 0; shape && i + 1 < used; ++i) {
                if (data[i] == 0xFF && data[i + 1] == 0xD9) {
                    end = true;
                    break;
                }
            }
            shape = shape && end;
        }
        if (shape) {
            good = true;
            std::lock_guard lock(slot->frameMutex);
            if (slot->readers == 0 && format == FORMAT_H264) {
                bool key = false;
                // The H.264 path stores the frame through usbCamH264Store with the slot's
                // parameter sets, and publishes whatever length and key flag that call reports.
                const size_t stored = usbCamH264Store(data, used, &slot->h264Sets, slot->frame, kFrameMax, &key);
                usbCamFramePublish(slot, static_cast<uint32_t>(stored), slot->width, slot->height, format, key);
                published = true;
            } else if (slot->readers == 0) {
                // The size check above keeps used within kFrameMax, so this copy fits the store.
                std::memcpy(slot->frame, data, used);
                usbCamFramePublish(slot, used, slot->width, slot->height, format, true);
                published = true;
            }
        }
    }
    if (!published) {
        usbCamFrameMissed(slot);
    }
    if (!good) {
        // Counts consecutive bad frames. At the limit, the loop's keepRunning flag is cleared
        // under the registry mutex and the port is marked disconnected.
        if (++slot->badFrames >= timing::kBadFrameLimit) {
            syslog(LOG_ERR, "Camera %s: sending bad frames, marking camera as disconnected", slot->devPath);
            {
                std::lock_guard lock(registry().mutex);
                slot->keepRunning = false;
            }
            state().ports[slot->port].connected = false;
        }
        return false;
    }
    // Any good frame resets the run of bad frames.
    slot->badFrames = 0;
    // The interval restarts only from a published frame, so a frame kept out by readers does not
    // delay the next one.
    if (published && slot->softwareDrop && slot->frameIntervalMs > 0) {
        slot->lastFrameMs = now;
    }
    return true;
}

void usbCamCaptureThread(CaptureSlot* slot, CaptureTicket ticket)
{
    // The port state comes from the ticket, not the slot, so it can be reached before ownership is
    // checked.
    CameraPortState& port = state().ports[ticket.port];

    // Until the open returns the slot is not touched: it may be freed, and
    // bound anew, meanwhile (an open may hang).
    int fd = -1;
    int error = 0;
    // Open is retried up to kOpenAttempts times, pausing between tries but not after the last one.
    // errno is kept for the error log.
    for (int attempt = 1; attempt <= timing::kOpenAttempts; ++attempt) {
        fd = videoOpen(ticket.devPath, O_RDWR);
        if (fd >= 0) {
            break;
        }
        error = errno;
        if (error == EBUSY) {
            syslog(LOG_WARNING, "V4L2 device %s is busy, retrying...", ticket.devPath);
        }
        if (attempt < timing::kOpenAttempts) {
            sleepMs(timing::kOpenRetryMs);
        }
    }
    bool ours;
    {
        CaptureRegistry& r = registry();
        std::lock_guard lock(r.mutex);
        // The slot still belongs to this thread only if it is not closing, still in use and bound
        // to the ticket's binding. fd and the end of opening are recorded under the same lock.
        ours = !slot->closing && slot->inUse && slot->binding == ticket.binding;
        if (ours) {
            slot->opening = false;
            slot->fd = fd;
        }
    }
    if (!ours) {
        // Let go while it opened: nobody waits for it any more.
        if (fd >= 0) {
            videoClose(fd);
        }
        return;
    }
    // A failed open is still reported through reportEnd, so a start waiting on the slot wakes up.
    if (fd < 0) {
        syslog(LOG_ERR, "V4L2 open failed for %s: %s", ticket.devPath, std::strerror(error));
        reportEnd(slot);
        return;
    }
    if (!keepRunning(slot)) {
        // Stopped while the open took its time.
        usbCamDeviceClose(slot);
        reportEnd(slot);
        return;
    }

    // Every failure after the open closes the device and releases the slot in this order.
    auto earlyEnd = [&] {
        usbCamDeviceClose(slot);
        reportEnd(slot);
    };

    // After a settling pause, the maximum resolution the port reports is decided by the MJPEG size
    // probe alone, whichever format is picked next.
    sleepMs(timing::kProbeSettleMs);
    port.maxResolution = probeHdMjpeg(fd) ? USB_CAMERA_RESOLUTION_1280X720 : USB_CAMERA_RESOLUTION_640X480;
    if (!selectFormat(slot, fd)) {
        earlyEnd();
        return;
    }
    readFormatBack(slot, fd);
    // The order matters. The format must be read back before correctResolution and formatControls
    // use width and height, and the buffers are sized only after the format is final.
    slot->formatKnown = true;
    const bool resolutionCorrected = correctResolution(slot);
    frameRate(slot, fd);
    formatControls(slot, fd);
    if (!buffersInit(slot, fd)) {
        earlyEnd();
        return;
    }
    // When other devices are already open, stream start waits kStreamOnSpacingMs.
    if (usbCamOpenDevicesCount(slot) > 0) {
        sleepMs(timing::kStreamOnSpacingMs);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) != 0) {
        syslog(LOG_ERR, "Couldn't launch a stream for %s: %s", slot->devPath, std::strerror(errno));
        // A stream that fails to start marks the port disconnected before the slot is released.
        port.connected = false;
        earlyEnd();
        return;
    }
    port.connected = true;
    {
        CaptureRegistry& r = registry();
        std::lock_guard lock(r.mutex);
        // started is set and waiters are woken only once streaming runs, so a start returns once
        // frames can flow.
        slot->started = true;
        r.cond.notify_all();
    }
    if (resolutionCorrected) {
        usbCamSettingsSave(slot->port);
    }

    // Counts consecutive poll, DQBUF and QBUF errors. Timeouts and successful dequeues reset it,
    // and reaching kCaptureErrorLimit ends the loop.
    int errors = 0;
    while (keepRunning(slot)) {
        short revents = 0;
        // Waits at most kCaptureWaitMs, so a cleared keepRunning is noticed even when the camera
        // sends nothing.
        const int rc = videoPoll(fd, POLLIN, timing::kCaptureWaitMs, &revents);
        if (rc < 0) {
            if (errno == EBADF || errno == ENODEV) {
                syslog(LOG_ERR, "Error occured for %s: device may be disconnected (%s)", slot->devPath,
                       std::strerror(errno));
                break;
            }
            if (++errors >= timing::kCaptureErrorLimit) {
                break;
            }
            continue;
        }
        if (rc == 0) {
            errors = 0;
            continue;
        }
        // Error flags on the descriptor end capture at once, with no retry.
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            syslog(LOG_ERR, "Device %s error flags: 0x%x (device may be disconnected)", slot->devPath,
                   static_cast<unsigned>(revents));
            break;
        }
        if (!(revents & POLLIN)) {
            continue;
        }
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_DQBUF, &b) != 0) {
            if (deviceGone(errno)) {
                syslog(LOG_ERR, "Couldn't access %s: device may be disconnected (%s)", slot->devPath,
                       std::strerror(errno));
                break;
            }
            if (++errors >= timing::kCaptureErrorLimit) {
                break;
            }
            continue;
        }
        errors = 0;
        // A false result ends the loop only when processing has cleared keepRunning. Otherwise the
        // buffer is requeued so the driver does not run out of buffers.
        if (!usbCamFrameProcess(slot, b) && !keepRunning(slot)) {
            break;
        }
        if (xioctl(fd, VIDIOC_QBUF, &b) != 0) {
            if (deviceGone(errno)) {
                syslog(LOG_ERR, "Device %s may be disconnected (%s)", slot->devPath, std::strerror(errno));
                break;
            }
            if (++errors >= timing::kCaptureErrorLimit) {
                syslog(LOG_ERR, "Too many QBUF errors for %s, exiting", slot->devPath);
                break;
            }
        }
    }

    bool byError;
    {
        CaptureRegistry& r = registry();
        std::lock_guard lock(r.mutex);
        // keepRunning still set means the loop left through one of its own breaks, not because the
        // flag was cleared. Only that case is logged here and marks the port disconnected.
        byError = slot->keepRunning;
    }
    if (byError) {
        syslog(LOG_WARNING, "Capture thread for %s stopped due to error/disconnection", slot->devPath);
        port.connected = false;
    }
    // The device is closed before reportEnd, so waiters that wake up find the fd already released.
    usbCamDeviceClose(slot);
    reportEnd(slot);
}

}  // namespace usbcam
