// The service state, the capture registry and the latest-frame stores.
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <system_error>

#include "pdu/files.h"
#include "pdu/util.h"
#include "timing.h"
#include "usbcam.h"

namespace usbcam {

UsbServiceState& state()
{
    static UsbServiceState s;
    return s;
}

CaptureRegistry::CaptureRegistry() : frameEvent(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (frameEvent < 0) {
        syslog(LOG_WARNING, "Frame store: no event descriptor (%s), readers poll", std::strerror(errno));
    }
}

CaptureRegistry::~CaptureRegistry()
{
    if (frameEvent >= 0) {
        close(frameEvent);
    }
}

CaptureRegistry& registry()
{
    static CaptureRegistry r;
    return r;
}

UsbCameraConfig camSettings(int port)
{
    UsbServiceState& s = state();
    std::lock_guard lock(s.settingsMutex);
    return s.cams.cams[port];
}

void camSettingsStoreResolution(int port, uint32_t resolution)
{
    UsbServiceState& s = state();
    std::lock_guard lock(s.settingsMutex);
    s.cams.cams[port].resolution = resolution;
}

int usbCamSettingsSave(int port)
{
    const uint32_t resolution = camSettings(port).resolution;
    UsbCamerasConfig now;
    return settingsChange(
        PDU_USB_CAMERAS_SETTINGS_PATH, &now, usbCamerasConfigLoad,
        [&](UsbCamerasConfig& c) { c.cams[port].resolution = resolution; }, usbCamerasConfigSave);
}

uint64_t monotonicMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// --- latest-frame store --------------------------------------------------------

void usbCamFrameClear(CaptureSlot* slot)
{
    std::lock_guard lock(slot->frameMutex);
    slot->frameLen = 0;
    slot->frameFormat = FORMAT_MJPEG;
    slot->frameKey = false;
    slot->h264Sets = {};
    slot->publishedSeq = 0;
    slot->publishedAt = {};
    slot->frameWidth = slot->frameHeight = 0;
    slot->readers = 0;
    slot->available = false;
    slot->seq = 0;
}

void usbCamFrameReset(CaptureSlot* slot)
{
    std::lock_guard lock(slot->frameMutex);
    slot->readers = 0;
    slot->available = false;
}

void usbCamFramePublish(CaptureSlot* slot, uint32_t length, uint16_t width, uint16_t height, uint32_t format, bool key)
{
    slot->frameLen = length;
    slot->frameFormat = format;
    slot->frameKey = key;
    slot->frameWidth = width;
    slot->frameHeight = height;
    slot->publishedSeq = ++slot->seq;
    slot->publishedAt = std::chrono::steady_clock::now();
    slot->available = true;
    slot->frameCond.notify_all();
    if (const int fd = registry().frameEvent; fd >= 0) {
        const uint64_t one = 1;
        // Only a counter at its limit refuses, and that one is readable anyway.
        [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
    }
}

void usbCamFrameMissed(CaptureSlot* slot)
{
    std::lock_guard lock(slot->frameMutex);
    ++slot->seq;
}

int usbCamFrameEventFd() { return registry().frameEvent; }

void usbCamFrameEventDrain()
{
    if (const int fd = registry().frameEvent; fd >= 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
    }
}

namespace {

// readable is a registry field; readers of the store look at it under the
// frame lock too, so it is only changed with both locks held.
bool slotReadable(CaptureSlot* slot) { return __atomic_load_n(&slot->readable, __ATOMIC_ACQUIRE); }

void setReadable(CaptureSlot* slot, bool value) { __atomic_store_n(&slot->readable, value, __ATOMIC_RELEASE); }

}  // namespace

const uint8_t* usbCamFrameWait(CaptureSlot* slot, uint32_t* lastSeen, int timeoutMs)
{
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    if (timeoutMs > 0) {
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    const auto until = std::chrono::system_clock::time_point(std::chrono::seconds(deadline.tv_sec) +
                                                             std::chrono::nanoseconds(deadline.tv_nsec));
    std::unique_lock lock(slot->frameMutex);
    for (;;) {
        if (!slotReadable(slot)) {
            return nullptr;
        }
        if (slot->available) {
            if (slot->publishedSeq < *lastSeen) {
                *lastSeen = 0;  // the store was restarted
            }
            if (slot->publishedSeq > *lastSeen) {
                ++slot->readers;
                *lastSeen = slot->publishedSeq;
                return slot->frame;
            }
        }
        if (timeoutMs < 1) {
            return nullptr;
        }
        if (slot->frameCond.wait_until(lock, until) == std::cv_status::timeout) {
            // One last look: a publication may have come with the timeout.
            if (slotReadable(slot) && slot->available && slot->publishedSeq > *lastSeen) {
                continue;
            }
            return nullptr;
        }
    }
}

void usbCamFrameRelease(CaptureSlot* slot, const uint8_t* frame)
{
    if (!slot || frame != slot->frame) {
        return;
    }
    std::lock_guard lock(slot->frameMutex);
    if (slot->readers > 0) {
        --slot->readers;
    }
}

// --- registry -------------------------------------------------------------------

CaptureSlot* usbCamSlotAcquire(int port)
{
    if (port < 0 || port >= kPorts) {
        return nullptr;
    }
    CaptureRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    CaptureSlot& slot = r.slots[port];
    if (!slot.inUse || slot.closing || slot.port != port) {
        return nullptr;
    }
    ++slot.borrowers;
    return &slot;
}

void usbCamSlotRelease(CaptureSlot* slot)
{
    if (!slot) {
        return;
    }
    CaptureRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    if (slot->borrowers > 0) {
        --slot->borrowers;
    }
    if (slot->borrowers == 0 && slot->closing) {
        r.cond.notify_all();
    }
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kOpenLimit = std::chrono::milliseconds(timing::kCaptureOpenLimitMs);

// Creates the capture thread, which opens the camera and streams (registry
// lock held).
bool captureThreadCreate(CaptureSlot* slot)
{
    slot->keepRunning = true;
    {
        std::lock_guard frameLock(slot->frameMutex);
        setReadable(slot, true);
    }
    CaptureTicket ticket;
    ticket.binding = slot->binding;
    ticket.port = slot->port;
    pduCopyField(ticket.devPath, slot->devPath);
    slot->badFrames = 0;
    slot->opening = true;
    slot->openSince = Clock::now();
    try {
        slot->thread = std::thread(usbCamCaptureThread, slot, ticket);
        slot->threadRunning = true;
    } catch (const std::system_error&) {
        syslog(LOG_ERR, "Can't start capture thread for %s", slot->devPath);
        slot->keepRunning = false;
        slot->opening = false;
        return false;
    }
    return true;
}

}  // namespace

bool usbCamCaptureStart(int port, uint32_t* binding, int waitMs)
{
    *binding = 0;
    if (port < 0 || port >= kPorts || !state().ports[port].connected.load()) {
        return false;
    }
    CaptureRegistry& r = registry();
    std::unique_lock lock(r.mutex);
    CaptureSlot* slot = &r.slots[port];
    if (!slot->inUse || slot->closing) {
        return false;
    }
    const uint32_t bound = slot->binding;
    // Counted on the binding it was made on: a slot freed meanwhile has
    // dropped every count, and is not this start's to undo.
    const auto undo = [&] {
        if (slot->inUse && slot->binding == bound && slot->captureUsers > 0) {
            --slot->captureUsers;
        }
        return false;
    };
    // Every wait of this start together lasts at most waitMs, or as long as
    // an open may take.
    const auto until = Clock::now() + (waitMs < 0 ? kOpenLimit : std::chrono::milliseconds(waitMs));
    const auto waitFor = [&](auto ready, Clock::time_point by) { return r.cond.wait_until(lock, by, ready); };
    const uint32_t before = slot->captureUsers++;
    // The last stop's thread is on its way out.
    if (before == 0 && slot->started && !waitFor([&] { return !slot->started; }, until)) {
        return undo();
    }
    // A thread that ended by itself is joined here, so the slot never holds
    // two, and a new one is started.
    if (slot->thread.joinable() && !slot->threadRunning) {
        std::thread old = std::move(slot->thread);
        lock.unlock();
        old.join();
        lock.lock();
        if (!slot->inUse || slot->closing || slot->binding != bound) {
            return undo();
        }
    }
    if (!slot->threadRunning && !captureThreadCreate(slot)) {
        return undo();
    }
    // It serves this start once it streams, and not when it is on its way
    // out. A start whose wait ended while the camera still opens counts: its
    // frames come once the camera streams. An open that hangs is waited for
    // no longer than its limit, however many starts come.
    waitFor([&] { return slot->started || !slot->keepRunning; }, std::min(until, slot->openSince + kOpenLimit));
    if (!slot->keepRunning || slot->binding != bound) {
        return undo();
    }
    *binding = bound;
    return true;
}

void usbCamCaptureStop(int port, uint32_t binding)
{
    if (port < 0 || port >= kPorts || binding == 0) {
        return;
    }
    CaptureRegistry& r = registry();
    std::thread taken;
    {
        std::lock_guard lock(r.mutex);
        CaptureSlot& slot = r.slots[port];
        if (!slot.inUse || slot.binding != binding || slot.captureUsers == 0) {
            return;
        }
        if (--slot.captureUsers == 0 && (slot.keepRunning || slot.thread.joinable())) {
            slot.keepRunning = false;
            // A thread still opening the camera may hang there: it ends by
            // itself once the open returns and is joined by the next start
            // or the unbind, never waited for here.
            if (slot.started || !slot.threadRunning) {
                taken = std::move(slot.thread);
            }
        }
    }
    if (taken.joinable()) {
        taken.join();
    }
}

bool usbCamCaptureRunning(int port, uint32_t binding)
{
    if (port < 0 || port >= kPorts || binding == 0) {
        return false;
    }
    CaptureRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    const CaptureSlot& slot = r.slots[port];
    return slot.inUse && !slot.closing && slot.binding == binding && slot.threadRunning && slot.keepRunning;
}

CaptureState usbCamCaptureState(int port, uint32_t binding)
{
    if (port < 0 || port >= kPorts || binding == 0) {
        return CaptureState::Failed;
    }
    CaptureRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    const CaptureSlot& slot = r.slots[port];
    if (!slot.inUse || slot.closing || slot.binding != binding || !slot.threadRunning || !slot.keepRunning) {
        return CaptureState::Failed;
    }
    if (slot.started) {
        return CaptureState::Streaming;
    }
    return Clock::now() - slot.openSince < kOpenLimit ? CaptureState::Opening : CaptureState::Failed;
}

namespace {

void captureThreadStop(CaptureSlot* slot)
{
    CaptureRegistry& r = registry();
    std::thread taken;
    bool opening;
    {
        std::lock_guard lock(r.mutex);
        slot->captureUsers = 0;
        slot->keepRunning = false;
        taken = std::move(slot->thread);
        opening = slot->opening;
    }
    if (opening && taken.joinable()) {
        // An open that may hang is not waited for: once it returns, the
        // thread finds its slot freed (closing, or bound anew) and closes
        // what it opened without touching the slot.
        taken.detach();
    } else if (taken.joinable()) {
        usleep(timing::kThreadStopSettleMs * 1000);
        taken.join();
    }
    std::unique_lock lock(r.mutex);
    // A capture stop joins the thread it took outside the lock: until that
    // thread has closed the camera and told its end, the slot is still its
    // own (an open under way never touches the slot again).
    r.cond.wait(lock, [&] { return !slot->threadRunning || slot->opening; });
    slot->started = false;
    r.cond.notify_all();
}

}  // namespace

void usbCamSlotFree(CaptureSlot* slot, std::unique_lock<std::mutex>& lock)
{
    CaptureRegistry& r = registry();
    slot->closing = true;
    slot->keepRunning = false;
    {
        std::lock_guard frameLock(slot->frameMutex);
        setReadable(slot, false);
        slot->frameCond.notify_all();
    }
    r.cond.wait(lock, [&] { return slot->borrowers == 0; });
    lock.unlock();
    captureThreadStop(slot);
    usbCamDeviceClose(slot);
    usbCamFrameReset(slot);
    lock.lock();
    slot->inUse = false;
    slot->closing = false;
    slot->borrowers = 0;
    slot->keepRunning = slot->started = slot->threadRunning = slot->opening = false;
    slot->captureUsers = 0;
    slot->binding = 0;
    slot->port = 0;
    slot->devPath[0] = '\0';
    slot->settings = {};
    slot->width = slot->height = 0;
    slot->bytesPerLine = 0;
    slot->format = FORMAT_MJPEG;
    slot->formatKnown = false;
    slot->fd = -1;
    slot->softwareDrop = false;
    slot->frameIntervalMs = 0;
    slot->lastFrameMs = 0;
    slot->bufCount = 0;
    slot->badFrames = 0;
    usbCamFrameClear(slot);
}

int usbCamOpenDevicesCount(const CaptureSlot* slot)
{
    CaptureRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    int n = 0;
    for (const CaptureSlot& s : r.slots) {
        if (&s != slot && s.inUse && s.fd.load() != -1) {
            ++n;
        }
    }
    return n;
}

int usbCamMountPort(const char* mount)
{
    uint32_t n = 0;
    if (!mount || std::strncmp(mount, "cam", 3) != 0 || !parseUnsignedNumber(mount + 3, 1, 3, &n)) {
        return -1;
    }
    return static_cast<int>(n) - 1;
}

bool usbCamFrameByMount(const char* mount, uint32_t* lastSeen, uint8_t* buffer, size_t capacity, FrameInfo* info,
                        int timeoutMs)
{
    if (!mount || !*mount || !lastSeen || !buffer || !capacity || !info) {
        return false;
    }
    *info = {};
    const int port = usbCamMountPort(mount);
    CaptureSlot* slot = usbCamSlotAcquire(port);
    if (!slot) {
        return false;
    }
    bool ok = false;
    if (const uint8_t* frame = usbCamFrameWait(slot, lastSeen, timeoutMs)) {
        // The capture thread leaves the store alone while readers hold it.
        const uint32_t n = slot->frameLen;
        if (n <= capacity) {
            std::memcpy(buffer, frame, n);
            info->length = n;
            info->width = slot->frameWidth;
            info->height = slot->frameHeight;
            info->format = slot->frameFormat;
            info->key = slot->frameKey;
            ok = true;
        }
        usbCamFrameRelease(slot, frame);
    }
    usbCamSlotRelease(slot);
    return ok;
}

std::chrono::steady_clock::time_point usbCamFramePublishedAt(int port)
{
    CaptureSlot* slot = usbCamSlotAcquire(port);
    if (!slot) {
        return {};
    }
    std::chrono::steady_clock::time_point at;
    {
        std::lock_guard lock(slot->frameMutex);
        at = slot->available ? slot->publishedAt : std::chrono::steady_clock::time_point{};
    }
    usbCamSlotRelease(slot);
    return at;
}

bool usbCamPortBound(int port)
{
    if (port < 0 || port >= kPorts) {
        return false;
    }
    CaptureRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.slots[port].inUse;
}

uint32_t usbCamFormatByMount(const char* mount)
{
    const int port = usbCamMountPort(mount);
    if (port < 0) {
        return FORMAT_MJPEG;
    }
    CaptureRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    const CaptureSlot& slot = r.slots[port];
    return slot.inUse ? slot.format.load() : static_cast<uint32_t>(FORMAT_MJPEG);
}

bool usbCamFormatKnown(int port, uint32_t* format)
{
    if (port < 0 || port >= kPorts) {
        return false;
    }
    CaptureRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    const CaptureSlot& slot = r.slots[port];
    if (!slot.inUse || slot.closing || !slot.formatKnown.load()) {
        return false;
    }
    *format = slot.format.load();
    return true;
}

bool usbCamH264Sets(int port, H264ParameterSets* sets)
{
    CaptureSlot* slot = usbCamSlotAcquire(port);
    if (!slot) {
        return false;
    }
    {
        std::lock_guard lock(slot->frameMutex);
        *sets = slot->h264Sets;
    }
    usbCamSlotRelease(slot);
    return sets->complete();
}

uint32_t usbCamFrameMark(int port)
{
    CaptureSlot* slot = usbCamSlotAcquire(port);
    if (!slot) {
        return 0;
    }
    uint32_t mark;
    {
        std::lock_guard lock(slot->frameMutex);
        // The stored frame's number, not the count of captured ones: frames
        // missed since would make a reader take the store for restarted.
        mark = slot->publishedSeq;
    }
    usbCamSlotRelease(slot);
    return mark;
}

bool usbCamSnapshotTake(int port, uint8_t** frameOut, uint32_t* lengthOut, int timeoutMs)
{
    *frameOut = nullptr;
    *lengthOut = 0;
    // The store keeps the last frame of an earlier capture (a viewer's, a
    // snapshot's) after it stopped: only a frame published from now on is
    // a picture of the moment asked for.
    uint32_t lastSeen = usbCamFrameMark(port);
    uint32_t binding = 0;
    if (!usbCamCaptureStart(port, &binding)) {
        syslog(LOG_WARNING, "Snapshot request: capture start failed for port %u", static_cast<unsigned>(port));
        return false;
    }
    bool ok = false;
    if (CaptureSlot* slot = usbCamSlotAcquire(port)) {
        // A camera that sends nothing is given up on soon. An H.264 camera's
        // picture decodes on its own only at a key picture: its frames are
        // passed over up to the next one, which a camera whose stream just
        // began sends first.
        using Clock = std::chrono::steady_clock;
        const auto asked = Clock::now();
        bool any = false, key = false;
        for (;;) {
            const auto limit = std::chrono::milliseconds(any ? timing::kKeyPictureLimitMs : timeoutMs);
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(asked + limit - Clock::now()).count();
            const uint8_t* frame = left > 0 ? usbCamFrameWait(slot, &lastSeen, static_cast<int>(left)) : nullptr;
            if (!frame) {
                break;
            }
            any = true;
            // Held by this reader: the capture thread leaves the store alone.
            key = slot->frameKey;
            const uint32_t n = slot->frameLen;
            if (key) {
                if (auto* copy = static_cast<uint8_t*>(std::malloc(n ? n : 1))) {
                    std::memcpy(copy, frame, n);
                    *frameOut = copy;
                    *lengthOut = n;
                    ok = true;
                }
            }
            usbCamFrameRelease(slot, frame);
            if (key) {
                break;
            }
        }
        if (!any) {
            syslog(LOG_WARNING, "Snapshot request: no new frame from port %u within %d ms", static_cast<unsigned>(port),
                   timeoutMs);
        } else if (!key) {
            syslog(LOG_WARNING, "Snapshot request: no key picture from port %u within %d ms",
                   static_cast<unsigned>(port), timing::kKeyPictureLimitMs);
        }
        usbCamSlotRelease(slot);
    }
    usbCamCaptureStop(port, binding);
    return ok;
}

}  // namespace usbcam
