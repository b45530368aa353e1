// USB cameras: their settings, RTSP addresses, snapshots through usbcamd and
// the live picture, a multipart stream of the frames usbcamd hands out on its
// per-camera stream socket (JPEG pictures, or an H.264 camera's access units
// from a key picture on, each part labelled as what it is). The camera
// right refuses with 403.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "datasources/datasources.h"
#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "pdu/ipc.h"
#include "pdu/storage.h"
#include "pdu/usbcams.h"
#include "session/session.h"
#include "types/decode.h"
#include "utils/utils.h"

namespace handlers {

using namespace pages;

namespace {

constexpr int kFpsMin = 5, kFpsMax = 60;
constexpr int kBrightnessMin = -64, kBrightnessMax = 64;
constexpr int kConnectAttempts = 10;
constexpr auto kConnectPause = std::chrono::milliseconds(200);
constexpr auto kFirstFrameLimit = std::chrono::seconds(5);
constexpr auto kStartReadLimit = std::chrono::milliseconds(200);
constexpr auto kFrameReadLimit = std::chrono::seconds(5);
constexpr uint32_t kFrameMax = 2097152;

// What a picture of usbcamd's is: JPEG, or an H.264 camera's access unit
// (a byte stream, which begins with a start code).
const char* pictureType(std::string_view picture)
{
    const bool startCode =
        picture.starts_with(std::string_view("\0\0\1", 3)) || picture.starts_with(std::string_view("\0\0\0\1", 4));
    return startCode ? "video/h264" : "image/jpeg";
}

bool isCameraConnected(uint8_t port)
{
    std::vector<types::UsbCameraData> cameras;
    std::string error;
    if (!datasources::GetUsbCamerasReport(&cameras, &error)) return false;
    for (const auto& c : cameras) {
        if (c.PortIdx == port) return true;
    }
    return false;
}

std::string portRange() { return format("portIdx must be 0..%d", usbGetPortsNumber() - 1); }

// The query's portIdx: 400 and false unless it names a USB port.
bool portQuery(web::Response& w, const web::Request& r, uint8_t* port)
{
    bool present = false;
    const std::string value = utils::FirstValue(web::ParseQuery(r.rawQuery), "portIdx", &present);
    if (!present) {
        web::Error(w, "portIdx parameter is required", 400);
        return false;
    }
    int64_t n = 0;
    std::string error;
    if (!utils::ParseInteger(value, &n, &error)) {
        web::Error(w, "Invalid portIdx parameter", 400);
        return false;
    }
    if (n < 0 || n >= usbGetPortsNumber()) {
        web::Error(w, portRange(), 400);
        return false;
    }
    *port = static_cast<uint8_t>(n);
    return true;
}

// An integer member within [low, high]; absent leaves *out.
bool intIn(const cJSON* object, const char* key, int64_t low, int64_t high, int64_t* out)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!v || cJSON_IsNull(v)) return true;
    if (!cJSON_IsNumber(v) || std::floor(v->valuedouble) != v->valuedouble || v->valuedouble < low ||
        v->valuedouble > high)
        return false;
    *out = static_cast<int64_t>(v->valuedouble);
    return true;
}

// A snapshot name from the request: 400 and false unless it may name a file.
bool snapshotName(web::Response& w, const std::string& name)
{
    if (usbSnapshotNameIsSafe(name.c_str()) && name.find('\0') == std::string::npos) return true;
    web::Error(w, "Invalid parameter: fileName", 400);
    return false;
}

// The snapshot bodies' members.
bool decodeSnapshot(web::Response& w, const web::Request& r, int64_t* port, int64_t* storage, std::string* name)
{
    json::Document doc;
    std::string error;
    if (!doc.Parse(r.body, &error) || !json::ExpectObject(doc.Root(), "main.cameraSnapshotBody", &error) ||
        !json::GetInt(doc.Root(), "portIdx", port, &error) || !json::GetString(doc.Root(), "fileName", name, &error) ||
        (storage && !json::GetInt(doc.Root(), "storageIdx", storage, &error))) {
        web::Error(w, error, 400);
        return false;
    }
    if (name->empty()) {
        web::Error(w, "fileName is required", 400);
        return false;
    }
    if (*port < 0 || *port >= usbGetPortsNumber()) {
        web::Error(w, portRange(), 400);
        return false;
    }
    return snapshotName(w, *name);
}

enum class ReadResult { Ok, Timeout, End, Error, Ended };

// Reads exactly length bytes by deadline. A time-out with nothing read is
// Timeout; once bytes have come, the rest has until lateDeadline. Ended
// when the descriptor ended (the session's) turns readable first.
ReadResult readExact(int fd, int ended, char* data, size_t length, std::chrono::steady_clock::time_point deadline,
                     std::chrono::steady_clock::time_point lateDeadline, int* error)
{
    size_t got = 0;
    while (got < length) {
        const auto now = std::chrono::steady_clock::now();
        const auto until = got == 0 ? deadline : std::max(deadline, lateDeadline);
        if (now >= until) return ReadResult::Timeout;
        pollfd p[2] = {{fd, POLLIN, 0}, {ended, POLLIN, 0}};
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
        const int ready = poll(p, ended >= 0 ? 2 : 1, ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            return ReadResult::Error;
        }
        if (ended >= 0 && p[1].revents != 0) return ReadResult::Ended;
        if (ready == 0) continue;
        const ssize_t n = read(fd, data + got, length - got);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            *error = errno;
            return ReadResult::Error;
        }
        if (n == 0) return ReadResult::End;
        got += static_cast<size_t>(n);
    }
    return ReadResult::Ok;
}

// True once the descriptor ended (the session's) is readable, waiting at
// most wait for it.
bool endedWithin(int ended, std::chrono::milliseconds wait)
{
    if (ended < 0) {
        std::this_thread::sleep_for(wait);
        return false;
    }
    pollfd p{ended, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(wait.count()));
    return ready > 0 && p.revents != 0;
}

// The stream socket's descriptor; -1 with why when it cannot be had, or
// when the session ended first (*sessionEnded).
int connectStream(uint8_t port, int ended, bool* sessionEnded, std::string* error)
{
    char path[sizeof(sockaddr_un::sun_path)];
    std::snprintf(path, sizeof path, PDU_USB_CAM_STREAM_SOCKET_FMT, port);
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // usbcamd's twin of root's alone, which a full /tmp never keeps
        // away; at the shared name only usbcamd's own listener: another
        // account's there while the service is away would show pictures of
        // its choosing.
        if (fd >= 0 && pdu::unixConnectService(fd, path) == 0) return fd;
        *error = format("dial unix %s: connect: %s", path, std::strerror(errno));
        if (fd >= 0) close(fd);
        if (attempt < kConnectAttempts && endedWithin(ended, kConnectPause)) {
            *sessionEnded = true;
            return -1;
        }
    }
    return -1;
}

// Switches usbcamd's web stream of a port off on every way out: the stop of
// the binding it started on, which a camera that came back meanwhile does not
// share.
class StreamUse {
public:
    StreamUse(uint8_t port, uint32_t binding) : port_(port), binding_(binding) {}
    ~StreamUse() { usbServiceWebStreamControl(port_, 0, &binding_); }
    StreamUse(const StreamUse&) = delete;
    StreamUse& operator=(const StreamUse&) = delete;

private:
    uint8_t port_;
    uint32_t binding_;
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// While a stream is written, ends it when its session ends: a write that
// waits for a client that reads nothing would otherwise keep the stream
// until the client reads again or the write stall time has passed. However
// the stream ends, the client sees its end at once, before the camera is
// let go (which waits on usbcamd).
class EndWatch {
public:
    EndWatch(int ended, web::Stream* out) : ended_(ended), out_(out)
    {
        if (ended_ < 0 || stop_.get() < 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~EndWatch()
    {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(stop_.get(), &one, sizeof one);
            thread_.join();
        }
        out_->Abort();
    }
    EndWatch(const EndWatch&) = delete;
    EndWatch& operator=(const EndWatch&) = delete;

private:
    void run()
    {
        pollfd p[2] = {{ended_, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        while (poll(p, 2, -1) < 0 && errno == EINTR) {}
        if (p[0].revents != 0 && p[1].revents == 0) out_->Abort();
    }

    const int ended_;
    web::Stream* const out_;
    Fd stop_{eventfd(0, EFD_CLOEXEC)};
    std::thread thread_;
};

}  // namespace

// The settings write's body: a list of items with only the five keys, each
// an integer in its type's range (rtspEnabled a boolean). The keys the read
// adds about the port ("connected", "maxResolution", "pixelFormat") are
// passed over, so that the page takes back what it shows.
bool DecodeCameraItems(const std::string& body, std::vector<CameraItem>* items)
{
    json::Document doc;
    std::string error;
    if (!doc.Parse(body, &error) || !cJSON_IsArray(doc.Root())) return false;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, doc.Root())
    {
        if (!cJSON_IsObject(item)) return false;
        for (const cJSON* m = item->child; m; m = m->next) {
            const std::string key = m->string ? m->string : "";
            static const char* const kKnown[] = {"portIdx",     "resolution", "fps",           "brightness",
                                                 "rtspEnabled", "connected",  "maxResolution", "pixelFormat"};
            if (std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown)) return false;
        }
        CameraItem c;
        if (!intIn(item, "portIdx", 0, 255, &c.portIdx) || !intIn(item, "resolution", 0, 255, &c.resolution) ||
            !intIn(item, "fps", 0, 255, &c.fps) || !intIn(item, "brightness", -32768, 32767, &c.brightness))
            return false;
        const cJSON* rtsp = cJSON_GetObjectItemCaseSensitive(item, "rtspEnabled");
        if (rtsp && !cJSON_IsNull(rtsp)) {
            if (!cJSON_IsBool(rtsp)) return false;
            c.rtspEnabled = cJSON_IsTrue(rtsp);
        }
        items->push_back(c);
    }
    return true;
}

void handleCameraConfigGet(web::Response& w, const web::Request&, const std::string&)
{
    UsbCamerasConfig config{};
    if (!pduFileLoaded(usbCamerasConfigLoad(&config))) return web::Error(w, "Failed to load camera config", 500);
    const auto ports = datasources::GetUsbCamerasFullInfo();
    json::Writer j;
    j.BeginArray();
    for (size_t i = 0; i < usbGetPortsNumber(); ++i) {
        const bool known = i < kUsbMaxCameras;
        const UsbCameraConfig c = known ? config.cams[i] : UsbCameraConfig{};
        const types::UsbCameraData info = i < ports.size() ? ports[i] : types::UsbCameraData{};
        j.BeginObject()
            .Key("portIdx")
            .Uint(known ? i : 0)
            .Key("resolution")
            .Uint(c.resolution)
            .Key("fps")
            .Uint(c.fps)
            .Key("brightness")
            .Int(c.brightness)
            .Key("rtspEnabled")
            .Bool(c.rtspEnabled)
            .Key("connected")
            .Bool(known && info.Connected)
            .Key("maxResolution")
            .Uint(known ? info.MaxResolution : 0)
            .Key("pixelFormat")
            .Uint(0)
            .EndObject();
    }
    j.EndArray();
    reply(w, j, "Failed to serialize camera config");
}

void handleCameraConfigPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_USB_CAMERAS_SETTINGS_PATH);
    if (!changeLocked(w, lock, "Failed to save camera config")) return;
    UsbCamerasConfig config{};
    if (!pduFileLoaded(usbCamerasConfigLoad(&config))) return web::Error(w, "Failed to load camera config", 500);
    const int ports = usbGetPortsNumber();
    std::vector<CameraItem> items;
    if (!DecodeCameraItems(r.body, &items)) return web::Error(w, kWrongJson, 400);
    for (const auto& c : items) {
        if (c.portIdx >= ports || c.portIdx >= kUsbMaxCameras) return web::Error(w, "Invalid parameter: portIdx", 400);
        if (c.resolution > 1) return web::Error(w, "Invalid parameter: resolution", 400);
        if (c.fps < kFpsMin || c.fps > kFpsMax)
            return web::Error(w, format("fps should be between %d and %d", kFpsMin, kFpsMax), 400);
        if (c.brightness < kBrightnessMin || c.brightness > kBrightnessMax)
            return web::Error(w, format("brightness should be between %d and %d", kBrightnessMin, kBrightnessMax), 400);
    }
    for (const auto& c : items) {
        UsbCameraConfig& cam = config.cams[c.portIdx];
        cam.resolution = static_cast<uint32_t>(c.resolution);
        cam.fps = static_cast<uint8_t>(c.fps);
        cam.brightness = static_cast<int16_t>(c.brightness);
        cam.rtspEnabled = c.rtspEnabled;
    }
    if (usbCamerasConfigSave(&config) != 0) return web::Error(w, "Failed to save camera config", 500);
    audit("(F) User \"%s\" changed camera settings", user);
    w.status = 200;
    w.body = "Camera config saved";
}

void handleCameraRtspUrlGet(web::Response& w, const web::Request& r, const std::string&)
{
    uint8_t port = 0;
    if (!portQuery(w, r, &port)) return;
    if (!isCameraConnected(port)) return web::Error(w, "Camera not connected", 404);
    json::Writer j;
    j.BeginObject().Key("urls").BeginArray();
    int found = 0;
    for (uint8_t selector = 0; selector < 2; ++selector) {
        char url[256] = {};
        if (usbServiceGetRTSPUrl(url, sizeof url, port, selector) == 0) {
            j.String(url);
            ++found;
        }
    }
    j.EndArray().EndObject();
    if (found == 0) return web::Error(w, "Failed to get RTSP URL", 500);
    reply(w, j, "Failed to serialize camera config");
}

void handleCameraSnapshotDownloadGet(web::Response& w, const web::Request& r, const std::string& user)
{
    uint8_t port = 0;
    if (!portQuery(w, r, &port)) return;
    bool present = false;
    const std::string name = utils::FirstValue(web::ParseQuery(r.rawQuery), "fileName", &present);
    if (!present) return web::Error(w, "fileName parameter is required", 400);
    if (!snapshotName(w, name)) return;
    if (!isCameraConnected(port)) return web::Error(w, "Camera not connected", 400);
    if (usbServiceSnapshotDirectory(port, name.c_str()) != 0) return web::Error(w, "Failed to save snapshot", 500);
    // The service's file for this download, in their private folder.
    const std::string path = std::string(PDU_USB_SNAPSHOT_DIR) + "/" + name;
    std::string content;
    const int fd = pduOpenRead(path.c_str());
    if (fd < 0) return web::Error(w, "File not found", 404);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
    if (n < 0) logger::GetInstance().Println({"Error sending file:", std::strerror(errno)});
    close(fd);
    unlink(path.c_str());
    logger::GetInstance().Printf("(F) User \"%s\" downloaded a snapshot of camera %u", user.c_str(), port + 1);
    w.set("Content-Type", pictureType(content));
    w.set("Content-Disposition", format("inline; filename=\"%s\"", name.c_str()));
    w.status = 200;
    w.body = std::move(content);
}

void handleCameraSnapshotTftpPost(web::Response& w, const web::Request& r, const std::string& user)
{
    int64_t port = 0;
    std::string name;
    if (!decodeSnapshot(w, r, &port, nullptr, &name)) return;
    if (!isCameraConnected(static_cast<uint8_t>(port))) return web::Error(w, "Camera not connected", 400);
    if (usbServiceSnapshotTftp(static_cast<uint8_t>(port), name.c_str()) != 0)
        return web::Error(w, "Failed to save snapshot to TFTP", 400);
    logger::GetInstance().Printf("(F) User \"%s\" took a snapshot from camera %u to TFTP server", user.c_str(),
                                 static_cast<unsigned>(port + 1));
    w.status = 200;
    w.body = "Snapshot saved to TFTP";
}

void handleCameraSnapshotStoragePost(web::Response& w, const web::Request& r, const std::string& user)
{
    int64_t port = 0, storage = 0;
    std::string name;
    if (!decodeSnapshot(w, r, &port, &storage, &name)) return;
    if (usbGetPortsNumber() == 1) return web::Error(w, "Cannot have camera and storage on the same port", 400);
    if (!isCameraConnected(static_cast<uint8_t>(port))) return web::Error(w, "Camera not connected", 400);
    auto list = std::make_unique<StorageList>();
    storageGetAll(list.get());
    if (storage < 0 || storage >= static_cast<int64_t>(list->count))
        return web::Error(w, "Storage device not found", 400);
    if (usbServiceSnapshotStorageIdx(static_cast<uint8_t>(port), static_cast<uint8_t>(storage), name.c_str()) != 0)
        return web::Error(w, "Failed to save snapshot to storage", 400);
    logger::GetInstance().Printf("(F) User \"%s\" took a snapshot from camera %u to storage %u", user.c_str(),
                                 static_cast<unsigned>(port + 1), static_cast<unsigned>(storage + 1));
    w.status = 200;
    w.body = "Snapshot saved to storage";
}

void handleCameraStreamGet(web::Response& w, const web::Request& r, const std::string&)
{
    uint8_t port = 0;
    if (!portQuery(w, r, &port)) return;
    // The stream ends with its session.
    const session::ContextPtr session = session::ChannelContext(r);
    if (!session) return web::Error(w, "Invalid token", 403);
    const int ended = session->PollFd();
    if (!isCameraConnected(port)) return web::Error(w, "Camera not connected", 404);
    uint32_t binding = 0;
    if (usbServiceWebStreamControl(port, 1, &binding) != 0) return web::Error(w, "Failed to start stream", 500);
    StreamUse use(port, binding);
    std::string error;
    bool sessionEnded = false;
    Fd sock(connectStream(port, ended, &sessionEnded, &error));
    // A session that ended while the stream started gets no stream.
    if (sessionEnded || endedWithin(ended, std::chrono::milliseconds(0))) return web::Error(w, "Invalid token", 403);
    if (sock.get() < 0)
        return web::Error(
            w, format("Failed to connect to camera stream after %d retries: %s", kConnectAttempts, error.c_str()), 500);
    using clock = std::chrono::steady_clock;
    const auto firstFrameBy = clock::now() + kFirstFrameLimit;
    w.set("Content-Type", "multipart/x-mixed-replace; boundary=--frame");
    w.set("Cache-Control", "no-cache");
    w.set("Pragma", "no-cache");
    w.status = 200;
    auto out = web::BeginStream(w, r);
    if (!out) return;
    const EndWatch watch(ended, out.get());
    // One frame buffer per stream, reused for every frame.
    std::vector<char> frame(kFrameMax);
    bool seen = false;
    auto& log = logger::GetInstance();
    for (;;) {
        const auto now = clock::now();
        if (!seen && now >= firstFrameBy) {
            log.Printf(
                "Camera stream timeout: camera did not start within %llds",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kFirstFrameLimit).count()));
            out->Write("Camera stream timeout\n");
            return;
        }
        const auto readBy = now +
            (seen ? std::chrono::duration_cast<clock::duration>(kFrameReadLimit)
                  : std::chrono::duration_cast<clock::duration>(kStartReadLimit));
        unsigned char head[4];
        int err = 0;
        const ReadResult got = readExact(sock.get(), ended, reinterpret_cast<char*>(head), sizeof head, readBy,
                                         now + kFrameReadLimit, &err);
        if (got == ReadResult::Ended) return;
        if (got == ReadResult::Timeout) {
            if (!seen) continue;
            log.Print("Error reading frame length: i/o timeout (connection may be stale after service restart)");
            return;
        }
        if (got == ReadResult::End) return;
        if (got == ReadResult::Error) {
            log.Printf("Error reading frame length: %s", std::strerror(err));
            return;
        }
        const uint32_t length =
            (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
        if (length == 0 || length > kFrameMax) {
            log.Printf("Invalid frame length: %u", length);
            return;
        }
        const auto frameBy = clock::now() + kFrameReadLimit;
        const ReadResult body = readExact(sock.get(), ended, frame.data(), length, frameBy, frameBy, &err);
        if (body == ReadResult::Ended) return;
        if (body != ReadResult::Ok) {
            log.Printf("Error reading frame: %s",
                       body == ReadResult::Timeout   ? "i/o timeout"
                           : body == ReadResult::End ? "unexpected EOF"
                                                     : std::strerror(err));
            return;
        }
        const std::string part = format("\r\n--frame\r\nContent-Type: %s\r\nContent-Length: %u\r\n\r\n",
                                        pictureType(std::string_view(frame.data(), length)), length);
        out->Write(part);
        // The browser has gone when a write fails: the stream ends there.
        if (!out->Write(std::string_view(frame.data(), length))) return;
        seen = true;
    }
}

}  // namespace handlers
