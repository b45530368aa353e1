// usbcamd: the USB camera service. Its state, the capture registry with the
// latest-frame stores, and the operations its parts call on each other.
//
// Threads: the main thread (requests, discovery, web stream sockets,
// report), a snapshot worker per port, the RTSP server thread and one
// capture thread per started camera. Port records are written by the main thread and read
// elsewhere through atomics; the cameras and users settings are guarded by
// the settings lock; the capture slots by the registry lock and their frame
// locks (never the registry lock while a frame lock is held).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "pdu/usbcams.h"
#include "pdu/users.h"
#include "rtp.h"
#include "timing.h"

struct v4l2_buffer;

namespace usbcam {

constexpr int kPorts = 3;
constexpr int kStreamClients = 10;
constexpr size_t kFrameMax = 2097152;
constexpr int kMaxCaptureBuffers = 4;

enum FormatCode : uint32_t {
    FORMAT_MJPEG = 0,
    FORMAT_H264 = 1,
    FORMAT_YUYV = 2,
};

struct CameraPortState {
    char deviceName[32] = {};  // "/dev/video0"; empty: no camera bound
    std::atomic<uint32_t> maxResolution{0};
    std::atomic<bool> connected{false};
    uint32_t webUsers = 0;
    uint32_t webBinding = 0;  // the binding the web streams' capture start was made on
    // The number the port's web streams run under, new each time they start
    // from none (0: none run): a stop names it, so the late stop of streams
    // that were ended leaves those started since alone.
    uint32_t webRound = 0;
    int32_t listenFd = -1;
    int32_t clientFds[kStreamClients] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    uint8_t clientCount = 0;
};

struct UsbServiceState {
    std::mutex settingsMutex;  // cams and users
    UsbCamerasConfig cams{};
    UsersConfig users{};
    CameraPortState ports[kPorts];
};

UsbServiceState& state();
// Copies of the settings, taken under the settings lock.
UsbCameraConfig camSettings(int port);
void camSettingsStoreResolution(int port, uint32_t resolution);
// Saves the port's resolution, as the state holds it, onto the cameras file
// as it is now, under its change lock (the web and the console change the
// rest of it); 0 when saved.
int usbCamSettingsSave(int port);

uint64_t monotonicMs();

// --- capture registry (capture.cpp) -------------------------------------------

struct CaptureSlot {
    // Registry lock.
    bool inUse = false;
    uint32_t borrowers = 0;
    bool closing = false;
    bool readable = false;
    bool keepRunning = false;
    bool started = false;
    bool threadRunning = false;  // the capture thread has not ended yet
    uint32_t captureUsers = 0;
    // The binding's own number, new at each bind and 0 while free: a capture
    // start belongs to the binding it was made on, so a holder from before
    // an unplug neither stops a camera that came back nor waits on it.
    uint32_t binding = 0;
    std::thread thread;
    // The capture thread still waits on its camera's open, which may hang:
    // freeing the slot lets it go rather than wait for it.
    bool opening = false;
    // When the capture thread began to open the camera.
    std::chrono::steady_clock::time_point openSince{};

    // Set at binding.
    uint8_t port = 0;
    char devPath[21] = {};
    UsbCameraConfig settings{};

    // The capture thread's own.
    uint16_t width = 0, height = 0;
    uint32_t bytesPerLine = 0;
    std::atomic<uint32_t> format{FORMAT_MJPEG};
    // The capture has chosen `format` since the binding: until then it is
    // only the default, whatever the camera sends.
    std::atomic<bool> formatKnown{false};
    std::atomic<int> fd{-1};
    bool softwareDrop = false;
    uint32_t frameIntervalMs = 0;
    uint64_t lastFrameMs = 0;
    void* bufAddr[kMaxCaptureBuffers] = {};
    uint32_t bufLen[kMaxCaptureBuffers] = {};
    uint32_t bufCount = 0;
    uint8_t badFrames = 0;

    // Latest-frame store: frame lock.
    std::mutex frameMutex;
    std::condition_variable frameCond;
    uint8_t* frame = nullptr;  // kFrameMax bytes, allocated once per slot
    uint32_t frameLen = 0;
    uint32_t frameFormat = FORMAT_MJPEG;  // the format code the frame was captured in
    bool frameKey = false;                // a reader can start at it (FrameInfo::key)
    H264ParameterSets h264Sets;           // an H.264 camera's, since its binding
    uint32_t publishedSeq = 0;
    std::chrono::steady_clock::time_point publishedAt{};  // of publishedSeq
    uint16_t frameWidth = 0, frameHeight = 0;
    uint32_t readers = 0;
    bool available = false;
    uint32_t seq = 0;  // every captured frame takes the next number, published or not
};

struct CaptureRegistry {
    CaptureRegistry();
    ~CaptureRegistry();
    CaptureRegistry(const CaptureRegistry&) = delete;
    CaptureRegistry& operator=(const CaptureRegistry&) = delete;

    std::mutex mutex;
    std::condition_variable cond;
    CaptureSlot slots[kPorts];
    int frameEvent = -1;  // eventfd: counts publications of every slot
    uint32_t lastBinding = 0;
};

CaptureRegistry& registry();

// What a reader of the store learns of the frame it took.
struct FrameInfo {
    uint32_t length = 0;
    uint16_t width = 0, height = 0;
    uint32_t format = FORMAT_MJPEG;  // the format code it was captured in (JPEG but for FORMAT_H264)
    // A reader can start at it: any JPEG picture; of H.264, a key picture
    // with its parameter sets in front, which decodes without the frames
    // before it.
    bool key = false;
};

void usbCamFrameClear(CaptureSlot* slot);
void usbCamFrameReset(CaptureSlot* slot);
// Frame lock held, readers 0, the frame bytes in place.
void usbCamFramePublish(CaptureSlot* slot, uint32_t length, uint16_t width, uint16_t height,
                        uint32_t format = FORMAT_MJPEG, bool key = true);
// A captured frame that is not published still takes its number, so that a
// reader sees from the next number that it missed one.
void usbCamFrameMissed(CaptureSlot* slot);
const uint8_t* usbCamFrameWait(CaptureSlot* slot, uint32_t* lastSeen, int timeoutMs);
void usbCamFrameRelease(CaptureSlot* slot, const uint8_t* frame);
// A descriptor that turns readable when any camera publishes a frame, for a
// reader that also waits on sockets; -1 when none could be made (such a
// reader then finds frames on its own timeout).
int usbCamFrameEventFd();
// Makes it unreadable again up to the next publication: drained first, then
// the stores read, so no publication goes unseen.
void usbCamFrameEventDrain();
// When the port's camera last published a frame (the clock's epoch for none).
std::chrono::steady_clock::time_point usbCamFramePublishedAt(int port);

CaptureSlot* usbCamSlotAcquire(int port);
void usbCamSlotRelease(CaptureSlot* slot);
// A capture start and its stop: *binding receives the binding the start
// was made on, and the stop undoes it only on that binding (a camera bound
// anew since has starts of its own). The start waits for the camera to
// stream or fail, up to waitMs (below 0: as long as an open may take) and
// never past timing::kCaptureOpenLimitMs from the open's beginning: a
// loop's own start waits little or not at all, as a camera's open may hang,
// and counts while the camera still opens (its frames come once it streams).
bool usbCamCaptureStart(int port, uint32_t* binding, int waitMs = -1);
void usbCamCaptureStop(int port, uint32_t binding);
// True while the capture of a start made on `binding` still runs (or still
// opens the camera): false once the camera was unbound or rebound, or its
// capture ended by an error.
bool usbCamCaptureRunning(int port, uint32_t binding);
enum class CaptureState {
    Streaming,
    Opening,  // within timing::kCaptureOpenLimitMs of the open's beginning
    Failed,   // ended, unbound or rebound, or its open hangs past the limit
};
// Where the capture of a start made on `binding` stands.
CaptureState usbCamCaptureState(int port, uint32_t binding);
// Registry lock held (through lock); the slot in use.
void usbCamSlotFree(CaptureSlot* slot, std::unique_lock<std::mutex>& lock);
int usbCamOpenDevicesCount(const CaptureSlot* slot);
// Port of a mount name ("cam1".."cam3"), -1 for none.
int usbCamMountPort(const char* mount);
bool usbCamFrameByMount(const char* mount, uint32_t* lastSeen, uint8_t* buffer, size_t capacity, FrameInfo* info,
                        int timeoutMs);
uint32_t usbCamFormatByMount(const char* mount);
// The format of the port's camera once a capture has chosen it since the
// binding; false while it is not known (no capture has run, or no camera).
bool usbCamFormatKnown(int port, uint32_t* format);
// The parameter sets the port's H.264 camera sent since its binding; false
// while it has sent none.
bool usbCamH264Sets(int port, H264ParameterSets* sets);
// True while a camera is bound to the port.
bool usbCamPortBound(int port);
// The last-seen number of a reader that takes only frames published from
// now on (0 when the port has no camera bound).
uint32_t usbCamFrameMark(int port);
// The first picture published after the call that stands on its own,
// newly allocated (free with std::free): the first frame must come within
// timeoutMs once the camera streams; of an H.264 camera it is the next key
// picture (with its parameter sets), which must come within
// timing::kKeyPictureLimitMs. Every snapshot delivery grabs its frame here.
bool usbCamSnapshotTake(int port, uint8_t** frame, uint32_t* length, int timeoutMs);

// When a viewer last had a picture: the one rule by which a viewer without
// pictures ends (timing::kFrameSilenceLimit), whatever the cause. Fed with
// when a picture was there, it keeps the latest.
class FrameWatch {
public:
    using Clock = std::chrono::steady_clock;
    void fed(Clock::time_point at = Clock::now()) { last_ = std::max(last_, at); }
    bool starved(Clock::time_point now = Clock::now()) const { return now - last_ >= timing::kFrameSilenceLimit; }

private:
    Clock::time_point last_ = Clock::now();
};

// --- capture thread (capture_thread.cpp) ---------------------------------------

// What a capture thread starts with, copied under the registry lock: its
// slot may be freed, and bound anew, while it still waits on the open.
struct CaptureTicket {
    uint32_t binding = 0;
    uint8_t port = 0;
    char devPath[21] = {};
};
void usbCamCaptureThread(CaptureSlot* slot, CaptureTicket ticket);
void usbCamDeviceClose(CaptureSlot* slot);
// Checks one dequeued buffer and publishes it; false when the camera got it
// wrong (bad frames in a row mark the camera lost).
bool usbCamFrameProcess(CaptureSlot* slot, const v4l2_buffer& buffer);

// --- JPEG (jpeg.cpp) -----------------------------------------------------------

bool usbCamJpegEncode(const uint8_t* yuyv, uint32_t width, uint32_t height, uint32_t lineLength, int quality,
                      uint8_t* destination, size_t capacity, size_t* length);

// --- discovery and binding (discovery.cpp) -------------------------------------

// A video node's kernel name as the device manager reports it: "video" and
// one to three digits, nothing else.
bool usbCamKernelNameValid(const char* name);
bool usbCamIsUsbCamera(const char* devPath);
bool usbCamDevpathRead(const char* name, char* devpath, size_t size);
int usbCamPortFromDevpath(const char* devpath);
void usbCamBind(const char* kernelName);
void usbCamUnbind(const char* kernelName);
void usbCamScan();
void usbCamStopAll();

// --- web stream sockets (stream.cpp) ------------------------------------------

bool usbCamStreamSocketsOpen();
void usbCamStreamSocketsClose();
bool usbCamStreamPoll(int timeoutMs);
// The port's web streams start from none: their buffer, and their first
// frame is one published from now on.
bool usbCamWebBufferAlloc(int port);
void usbCamWebBufferFree(int port);
void usbCamStreamClientDrop(int port, int place);
void usbCamStreamClientsClose(int port);
// The port's camera is lost or gives no pictures: its web streams end
// (their clients are closed, so that the web back end ends its streams and
// the browsers ask again), their capture start goes back and the starts
// still waiting for the camera are answered failed.
void usbCamWebStreamsEnd(int port);
// Once a pass: the port's web streams end when its camera is lost, or
// when they had no picture for timing::kFrameSilenceLimit while clients
// wait for them.
void usbCamWebStreamsCheck(int port);

// --- snapshots (snapshot.cpp) --------------------------------------------------

bool usbCamSnapshotNameValid(const char* name);
// Each returns true when the picture was delivered.
bool usbCamSnapshotTftp(int port, const char* fileName);
bool usbCamSnapshotStorage(int port, uint8_t storageIdx, const char* fileName);
bool usbCamSnapshotTmp(int port, const char* fileName);
bool usbCamSnapshotScript(int port, const char* scriptName, const char* fileName);

// --- RTSP (rtsp.cpp) -----------------------------------------------------------

bool usbCamRtspStart();
void usbCamRtspStop();

// --- second network port (netport.cpp) -----------------------------------------

void usbCamNetUp(const char* name);
void usbCamNetDown(const char* name);
void usbCamBridgeUp();
void usbCamBridgeDown();

// --- requests (requests.cpp) ---------------------------------------------------

bool usbCamRequestSocketOpen();
void usbCamRequestSocketClose();
// Serves the waiting requests and answers the web stream starts whose
// camera now streams, failed or hangs.
void usbCamRequestsProcess();
// Web stream starts wait for their camera's open beside the loop: the loop
// passes quickly meanwhile.
bool usbCamWebStartsWaiting();

}  // namespace usbcam
