// The camera model (camera.h). Each camera runs a frame clock and one thread
// per open connection; the connection threads answer libboard's video calls
// with the V4L2 semantics of a UVC camera: formats and sizes, try/set/get
// format, stream parameters, controls with ranges, memory-mapped buffers,
// stream on/off, EBUSY and ENODEV.
#include "camera.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pdu/usbcams.h"
#include "sim.h"
#include "video.h"

namespace fs = std::filesystem;

namespace pdusim {

namespace {

using Clock = std::chrono::steady_clock;

// QUERYBUF hands out index * step as a buffer's offset, and the MMAP request divides by the step.
// For example, buffer 3 sits at 50331648, and an offset that is not a whole multiple is refused.
constexpr uint32_t kBufferOffsetStep = 1u << 24;  // buffer n is mapped at n * step
// Upper bound for REQBUFS counts, for the scenario's "buffers" and for the buffers fault.
constexpr uint32_t kMaxBuffers = 32;

// Sizes keep the scenario's order. plug starts each camera on the first size of the first format.
struct FormatSpec {
    uint32_t fourcc = 0;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
};

// min and max bound the S_CTRL and extended-control writes. plug puts value back to def.
struct Control {
    uint32_t id = 0;
    std::string name;
    uint32_t type = V4L2_CTRL_TYPE_INTEGER;
    int64_t min = 0, max = 0, step = 1, def = 0, value = 0;
    bool set = false;  // written since the camera was plugged
};

// memfd is what the client maps, after receiving it over the socket. addr is the simulator's own
// mapping, used to write frames. length is w*h*2 without page rounding. queued is true from QBUF
// until the clock fills the buffer or STREAMOFF clears it.
struct Buffer {
    int memfd = -1;
    void* addr = nullptr;
    size_t length = 0;
    uint32_t bytesused = 0;
    uint32_t sequence = 0;
    timeval stamp{};
    bool queued = false;
};

// Throws for any code that is not exactly four characters. v4l2_fourcc puts the first character in
// the low byte.
uint32_t fourccOf(const std::string& s)
{
    if (s.size() != 4) throw std::runtime_error("format \"" + s + "\" is not a four-character code");
    return v4l2_fourcc(s[0], s[1], s[2], s[3]);
}

// The inverse of fourccOf: the low byte becomes the first character.
std::string fourccText(uint32_t f)
{
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char((f >> (8 * i)) & 0xff);
    return s;
}

// Splits a concatenation of JPEG pictures at their start-of-image markers
// (0xFF 0xD8 0xFF cannot appear inside the entropy-coded data).
std::vector<std::string> splitJpeg(const std::string& all)
{
    std::vector<std::string> out;
    size_t start = std::string::npos;
    // Stopping at size-3 keeps all+i+2 in range. Bytes before the first marker are dropped, and
    // input with no marker gives an empty list.
    for (size_t i = 0; i + 2 < all.size(); ++i) {
        if ((unsigned char)all[i] == 0xFF && (unsigned char)all[i + 1] == 0xD8 && (unsigned char)all[i + 2] == 0xFF) {
            if (start != std::string::npos) out.push_back(all.substr(start, i - start));
            start = i;
        }
    }
    if (start != std::string::npos) out.push_back(all.substr(start));
    return out;
}

// Splits an Annex B stream into access units at its access unit delimiters
// (NAL type 9), as a camera hands out one picture per buffer.
std::vector<std::string> splitH264(const std::string& all)
{
    std::vector<size_t> cuts;
    for (size_t i = 0; i + 4 < all.size(); ++i) {
        // Only 4-byte start codes followed by a type-9 NAL header cut the stream. Anything before
        // the first delimiter is dropped.
        if (all[i] == 0 && all[i + 1] == 0 && all[i + 2] == 0 && all[i + 3] == 1 && (all[i + 4] & 0x1f) == 9)
            cuts.push_back(i);
    }
    std::vector<std::string> out;
    for (size_t k = 0; k < cuts.size(); ++k) {
        size_t end = k + 1 < cuts.size() ? cuts[k + 1] : all.size();
        out.push_back(all.substr(cuts[k], end - cuts[k]));
    }
    if (out.empty() && !all.empty()) out.push_back(all);
    return out;
}

// An access unit without its sequence and picture parameter sets (NAL types
// 7 and 8).
std::string withoutParameterSets(const std::string& unit)
{
    // A start code is found by its three-byte form, and its position moves back one byte when a
    // leading zero makes it the four-byte form. Skipping the next two bytes stops one code from
    // being matched twice.
    std::vector<size_t> codes;  // where each unit's start code begins
    for (size_t i = 0; i + 2 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            codes.push_back(i > 0 && unit[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    // Bytes before the first start code are kept unchanged.
    std::string out = unit.substr(0, codes.empty() ? unit.size() : codes[0]);
    for (size_t k = 0; k < codes.size(); ++k) {
        const size_t end = k + 1 < codes.size() ? codes[k + 1] : unit.size();
        const size_t header = unit.find('\x01', codes[k]) + 1;  // just after the start code
        // A NAL with no header byte inside its span counts as type 0 and is kept.
        const int type = header < end ? unit[header] & 0x1f : 0;
        if (type != 7 && type != 8) out.append(unit, codes[k], end - codes[k]);
    }
    return out;
}

// Every frame carries the camera's frame counter, which runs on across its
// capture sessions (sim/README.md): a test tells from a picture whether it
// was taken after its request.
constexpr uint32_t kMarkBits = 32;  // cells across a YUYV picture's top rows
constexpr uint32_t kMarkRows = 16;
constexpr unsigned char kMarkLow = 16, kMarkHigh = 235;  // a cell's luma for 0 and 1
// The id of the H.264 SEI message (user data unregistered) that carries it;
// no zero bytes, so the message needs no emulation prevention.
constexpr char kMarkUuid[16] = {'p', 'd', 'u', 's', 'i', 'm', '.', 'f', 'r', 'a', 'm', 'e', 'm', 'a', 'r', 'k'};

std::string markText(uint64_t mark) { return "pdusim frame " + std::to_string(mark); }

// The low 32 bits of the mark as cells over the first rows, the most
// significant first: white for 1, black for 0, as wide as a 32nd of the
// picture (an even number of pixels, so no YUYV pair straddles two).
void markYuyv(unsigned char* p, uint32_t width, uint32_t height, uint64_t mark)
{
    // The cell width is a 32nd of the picture, rounded down to an even number. Width 640 gives 20
    // px, width 100 gives 2 px, and any width under 64 gives 0, so no mark is drawn.
    const uint32_t cell = (width / kMarkBits) & ~1u;
    if (cell == 0) return;
    for (uint32_t y = 0; y < std::min(height, kMarkRows); ++y) {
        unsigned char* row = p + size_t(y) * width * 2;
        for (uint32_t bit = 0; bit < kMarkBits; ++bit) {
            // Bit 0 of the row takes bit 31 of the mark, so the mark reads left to right with the
            // most significant bit first.
            const unsigned char luma = (mark >> (kMarkBits - 1 - bit)) & 1 ? kMarkHigh : kMarkLow;
            for (uint32_t x = bit * cell; x < (bit + 1) * cell; x += 2) {
                // Each YUYV pair is Y0 U Y1 V. Both lumas take the cell's level and both chroma
                // bytes are neutral, so every cell is pure grey.
                row[x * 2] = row[x * 2 + 2] = luma;
                row[x * 2 + 1] = row[x * 2 + 3] = 128;
            }
        }
    }
}

// A JPEG picture with the mark as a comment segment right after its start
// marker.
std::string markJpeg(const std::string& picture, uint64_t mark)
{
    const std::string text = markText(mark);
    // The JPEG segment length is two bytes, big-endian, and counts those two bytes plus the text.
    const size_t length = text.size() + 2;  // the length counts itself
    // The first two bytes are the start-of-image marker. The FF FE comment segment goes right
    // after them.
    std::string out = picture.substr(0, 2);
    out += "\xFF\xFE";
    out += char(length >> 8);
    out += char(length & 0xFF);
    out += text;
    // The min keeps a picture shorter than two bytes from throwing.
    out.append(picture, std::min<size_t>(2, picture.size()));
    return out;
}

// An access unit with the mark as an SEI message of user data
// (unregistered) right before its first slice, as an encoder places its own.
std::string markH264(const std::string& unit, uint64_t mark)
{
    const std::string text = markText(mark);
    std::string sei("\x00\x00\x00\x01\x06\x05", 6);  // SEI unit, payload type 5
    // The payload size fits in one byte: the 16-byte id plus "pdusim frame " and at most 20 digits
    // comes to 49 at most.
    sei += char(sizeof kMarkUuid + text.size());
    sei.append(kMarkUuid, sizeof kMarkUuid);
    sei += text;
    sei += '\x80';  // the stop bit
    size_t at = unit.size();
    // The first slice is a NAL of type 1 or 5. A four-byte start code is cut before its leading
    // zero. A unit with no slice gets the SEI at its end.
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            const int type = unit[i + 3] & 0x1f;
            if (type == 1 || type == 5) {
                at = i > 0 && unit[i - 1] == 0 ? i - 1 : i;
                break;
            }
        }
    }
    return unit.substr(0, at) + sei + unit.substr(at);
}

}  // namespace

// One simulated camera. Its device node is a SOCK_SEQPACKET socket that libboard talks to. mu_
// guards everything below; cv_ wakes hung opens, pollers and the frame clock.
class Camera {
public:
    // Scenario values.
    int port = 0;
    std::string node;  // "video0"; empty: the lowest free number at plug
    std::string vendor = "046d", product = "0825";
    std::vector<FormatSpec> formats;
    uint32_t nativeFps = 30;
    std::vector<uint32_t> rates;  // rates a time-per-frame request may get
    bool timePerFrame = true;
    // When non-zero, REQBUFS grants exactly this many buffers, whatever count the client asks for.
    uint32_t grantBuffers = 0;  // 0: as many as asked
    std::vector<Control> controls;
    bool plugged = true;
    bool moving = true;  // the YUYV pattern's block moves with each frame
    // H.264: the clip's parameter sets go in front of each of its key
    // pictures; false: only in front of the stream's first, as some cameras
    // send them.
    bool setsWithEveryKey = true;
    // framesFor reads "<kind>_<w>x<h>.<kind>" files from this directory.
    std::string framesDir;

    // The destructor removes the camera without announcing it to the USB service.
    ~Camera() { unplug(false); }

    bool plug(const std::string& devRoot, std::string& err, bool announce);
    void unplug(bool announce);
    void gone();
    std::string info();
    std::string fault(const std::vector<std::string>& a);

private:
    void acceptLoop();
    void serve(int fd);
    void clockLoop();
    void handle(int fd, int conn, const std::vector<char>& msg);
    int ioctl(int conn, uint32_t request, std::vector<char>& arg);
    int pollWait(int timeoutMs);
    void releaseBuffersLocked();
    void produceLocked();
    const std::vector<std::string>& framesFor(uint32_t fourcc, uint32_t w, uint32_t h);
    Control* control(uint32_t id);
    std::pair<uint32_t, uint32_t> nearestSize(const FormatSpec& f, uint32_t w, uint32_t h) const;
    const FormatSpec* formatSpec(uint32_t fourcc) const;
    void fillFormat(v4l2_format& f, uint32_t fourcc, uint32_t w, uint32_t h) const;
    void makeSysfs();
    void removeSysfs();

    std::mutex mu_;
    std::condition_variable cv_;
    std::string devRoot_, nodePath_, sysDevice_, sysClass_;
    int listen_ = -1;
    // Atomic because acceptLoop tests it without holding mu_.
    std::atomic<bool> serving_{false};
    bool gone_ = false;
    std::thread accept_, clock_;
    std::map<int, std::thread> conns_;  // fd -> its thread
    int nextConn_ = 1;
    // Connection ids count up from 1, so 0 always means that no connection holds the buffers.
    int owner_ = 0;           // connection that holds the buffers
    int busyOpens_ = 0;       // fault: opens that fail with EBUSY
    bool hangOpens_ = false;  // fault: opens that get no answer until it is cleared or the camera goes
    bool stalled_ = false;    // fault: the camera answers but makes no frames until it is cleared
    int badFrames_ = 0;       // fault: frames delivered broken
    uint32_t fourcc_ = 0, width_ = 0, height_ = 0;
    // A granted rate of fpsDen_/fpsNum_ frames per second; fpsDen_ 0 means nativeFps.
    uint32_t fpsNum_ = 1, fpsDen_ = 0;  // granted time per frame (0: native)
    std::vector<Buffer> buffers_;
    // queue_ holds the buffers the client queued, in the order the clock fills them. done_ holds
    // the filled buffers waiting for DQBUF.
    std::deque<uint32_t> queue_, done_;
    bool streaming_ = false;
    uint32_t sequence_ = 0;
    // frames_ counts every frame made since the camera was created and is the mark drawn into it.
    // opens_ also counts opens that fail or hang.
    uint64_t frames_ = 0, opens_ = 0;
    // STREAMON resets it, so each stream starts on the file's first picture.
    uint64_t fileFrame_ = 0;   // next picture of the frame file
    // info reports its size. REQBUFS and the other release paths clear it.
    std::set<uint32_t> used_;  // buffers queued since they were requested
    // Keyed by file name and read once. A missing file is cached as an empty list.
    std::map<std::string, std::vector<std::string>> frameFiles_;
};

class CameraRig {
public:
    std::vector<std::unique_ptr<Camera>> cameras;
    std::string devRoot;
    bool started = false;
    // The first camera on the port; loadCameras refuses a port that is given twice.
    Camera* at(int port)
    {
        for (auto& c : cameras)
            if (c->port == port) return c.get();
        return nullptr;
    }
};

namespace {

// Creates the rig the first time, so each command and loader shares one rig for the whole run.
std::shared_ptr<CameraRig> rigOf(Sim& sim)
{
    if (!sim.cameras) sim.cameras = std::make_shared<CameraRig>();
    return sim.cameras;
}

// True while the stream is good; the sysfs writers ignore the result.
bool writeText(const std::string& path, const std::string& text)
{
    std::ofstream f(path);
    f << text;
    return bool(f);
}

}  // namespace

// --- plugging ---------------------------------------------------------------

bool Camera::plug(const std::string& devRoot, std::string& err, bool announce)
{
    // Plugging a camera that is already serving succeeds and changes nothing.
    std::unique_lock lock(mu_);
    if (serving_) return true;
    devRoot_ = devRoot;
    gone_ = false;
    std::string name = node;
    // Picks the first /dev/videoN under devRoot that lstat does not find, trying N from 0 to 63.
    // If all 64 exist, name stays empty.
    if (name.empty()) {
        for (int n = 0; n < 64; ++n) {
            std::string p = devRoot + "/dev/video" + std::to_string(n);
            struct stat st {};
            if (lstat(p.c_str(), &st) != 0) {
                name = "video" + std::to_string(n);
                break;
            }
        }
    }
    nodePath_ = devRoot + "/dev/" + name;
    ::unlink(nodePath_.c_str());
    listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strncpy keeps sun_path NUL-terminated; a longer path is cut short.
    std::strncpy(addr.sun_path, nodePath_.c_str(), sizeof addr.sun_path - 1);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 8) != 0) {
        err = "camera " + std::to_string(port) + ": can't serve " + nodePath_ + ": " + std::strerror(errno);
        if (listen_ >= 0) ::close(listen_);
        listen_ = -1;
        return false;
    }
    ::chmod(nodePath_.c_str(), 0666);
    node = name;
    // Controls, format, size and rate go back to their plug-time values, so a replugged camera
    // starts fresh. frames_ is not reset, so the marks keep counting up.
    for (auto& c : controls) {
        c.value = c.def;
        c.set = false;
    }
    fourcc_ = formats.empty() ? 0 : formats[0].fourcc;
    width_ = formats.empty() || formats[0].sizes.empty() ? 0 : formats[0].sizes[0].first;
    height_ = formats.empty() || formats[0].sizes.empty() ? 0 : formats[0].sizes[0].second;
    fpsDen_ = 0;
    makeSysfs();
    // serving_ is set before the threads start, because both loops end as soon as it is false.
    serving_ = true;
    plugged = true;
    accept_ = std::thread([this] { acceptLoop(); });
    clock_ = std::thread([this] { clockLoop(); });
    // The USB service is told only after mu_ is released.
    lock.unlock();
    if (announce) usbServiceDeviceNotify(name.c_str(), true);
    return true;
}

// Ends every connection (the client then sees ENODEV) and stops the clock.
void Camera::gone()
{
    // The threads are moved out under mu_ and joined without it, because each of them takes mu_
    // itself. A serve thread that ends after the swap no longer finds itself in conns_ and just
    // closes its socket.
    std::map<int, std::thread> conns;
    std::thread accept, clock;
    {
        std::lock_guard lock(mu_);
        if (!serving_) return;
        serving_ = false;
        gone_ = true;
        // shutdown makes each connection's blocked recv return, which ends its serve loop.
        for (auto& [fd, t] : conns_) ::shutdown(fd, SHUT_RDWR);
        // Wakes opens held by the hang fault (they now see gone_), pending polls, and the frame
        // clock.
        cv_.notify_all();
        conns.swap(conns_);
        accept.swap(accept_);
        clock.swap(clock_);
    }
    if (accept.joinable()) accept.join();
    if (clock.joinable()) clock.join();
    for (auto& [fd, t] : conns) {
        if (t.joinable()) t.join();
    }
    // Buffers are freed only after every thread has stopped using them.
    std::lock_guard lock(mu_);
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
    ::unlink(nodePath_.c_str());
    streaming_ = false;
    owner_ = 0;
    releaseBuffersLocked();
}

void Camera::unplug(bool announce)
{
    // nodePath_ stays set after a gone fault, so a camera that has ever been plugged is announced
    // as removed.
    const bool was = serving_ || !nodePath_.empty();
    gone();
    {
        std::lock_guard lock(mu_);
        removeSysfs();
        plugged = false;
    }
    if (announce && was && !node.empty()) usbServiceDeviceNotify(node.c_str(), false);
}

void Camera::makeSysfs()
{
    // A UVC camera on the board's hub: /sys/devices/.../usb1/1-1/1-1.<p+1> with
    // its interface 1-1.<p+1>:1.0 holding the video4linux node.
    const std::string hubPort = std::string(getGenericPortIdentifier(1u << port)).substr(2);
    const std::string usbName = "1-1." + hubPort;
    const std::string usbDir = devRoot_ + "/sys/devices/platform/pdusim-ehci/usb1/1-1/" + usbName;
    const std::string iface = usbDir + "/" + usbName + ":1.0";
    std::error_code ec;
    // node already holds the name plug chose, so the sysfs entry matches /dev.
    fs::create_directories(iface + "/video4linux/" + node, ec);
    writeText(usbDir + "/idVendor", vendor + "\n");
    writeText(usbDir + "/idProduct", product + "\n");
    writeText(usbDir + "/devpath", std::string(getGenericPortIdentifier(1u << port)) + "\n");
    writeText(usbDir + "/product", "Simulated Camera " + std::to_string(port) + "\n");
    writeText(iface + "/video4linux/" + node + "/name", "Simulated Camera\n");
    fs::create_directories(devRoot_ + "/sys/class/video4linux", ec);
    sysClass_ = devRoot_ + "/sys/class/video4linux/" + node;
    // Any old class entry of the same name is removed so that the device symlink can be made
    // again.
    fs::remove_all(sysClass_, ec);
    fs::create_directories(sysClass_, ec);
    fs::create_symlink(iface, sysClass_ + "/device", ec);
    sysDevice_ = usbDir;
}

void Camera::removeSysfs()
{
    std::error_code ec;
    if (!sysClass_.empty()) fs::remove_all(sysClass_, ec);
    if (!sysDevice_.empty()) fs::remove_all(sysDevice_, ec);
    sysClass_.clear();
    sysDevice_.clear();
}

// --- serving ----------------------------------------------------------------

void Camera::acceptLoop()
{
    // The 100 ms poll lets the loop notice serving_ going false without needing a wakeup.
    while (serving_) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        // serving_ is checked again under mu_, so a connection accepted while gone() runs is
        // closed rather than added after conns_ has been swapped out.
        if (!serving_) {
            ::close(fd);
            return;
        }
        conns_[fd] = std::thread([this, fd] { serve(fd); });
    }
}

void Camera::serve(int fd)
{
    int conn;
    {
        std::lock_guard lock(mu_);
        // Each connection gets a new id; owner_ and the EBUSY checks compare against these ids.
        conn = nextConn_++;
    }
    // Sized for the largest message. With SOCK_SEQPACKET each recv returns exactly one message.
    std::vector<char> msg(sizeof(VideoWireHead) + VIDEO_WIRE_MAX);
    for (;;) {
        ssize_t n = ::recv(fd, msg.data(), msg.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // A closed peer (0 bytes) or a message shorter than the header ends the connection.
        if (n < ssize_t(sizeof(VideoWireHead))) break;
        handle(fd, conn, std::vector<char>(msg.begin(), msg.begin() + n));
    }
    std::lock_guard lock(mu_);
    // When the owning connection closes, streaming stops and its buffers are freed, so another
    // connection can take the camera.
    if (owner_ == conn) {
        // The owner closed the device: streaming ends and its buffers go.
        streaming_ = false;
        owner_ = 0;
        releaseBuffersLocked();
    }
    // gone() takes the thread out and closes; otherwise the thread ends here.
    auto it = conns_.find(fd);
    if (it != conns_.end()) {
        it->second.detach();
        conns_.erase(it);
        ::close(fd);
    } else {
        ::close(fd);
    }
}

void Camera::handle(int fd, int conn, const std::vector<char>& msg)
{
    VideoWireHead head;
    std::memcpy(&head, msg.data(), sizeof head);
    std::vector<char> data(msg.begin() + sizeof head, msg.end());
    // The reply holds the result, the errno and the length of the data sent after it.
    VideoWireReply reply{0, 0, 0};
    int passFd = -1;
    switch (head.op) {
    case VIDEO_WIRE_OPEN: {
        std::unique_lock lock(mu_);
        ++opens_;
        // opens_ counts this open even while it waits. With the hang fault set, the open blocks
        // until the fault is cleared or the camera goes away.
        cv_.wait(lock, [this] { return !hangOpens_ || gone_; });
        if (gone_) {
            reply = {-1, ENODEV, 0};
        } else if (busyOpens_ > 0) {
            --busyOpens_;
            reply = {-1, EBUSY, 0};
        }
        data.clear();
        break;
    }
    case VIDEO_WIRE_IOCTL: {
        int rc = ioctl(conn, head.request, data);
        // ioctl returns 0 or -errno. data goes back with whatever the request wrote into it.
        reply = {rc < 0 ? -1 : 0, rc < 0 ? -rc : 0, uint32_t(data.size())};
        break;
    }
    case VIDEO_WIRE_MMAP: {
        uint64_t req[2] = {0, 0};
        // The request is the offset and the length to map. A body of the wrong size counts as
        // offset 0 and length 0.
        if (data.size() == sizeof req) std::memcpy(req, data.data(), sizeof req);
        std::lock_guard lock(mu_);
        uint64_t index = req[0] / kBufferOffsetStep;
        // The offset must be a whole multiple of the step, and the length no more than the
        // buffer's length. For example, offset 2<<24 with length 614400 selects buffer 2 if it is
        // at least that large.
        if (req[0] % kBufferOffsetStep || index >= buffers_.size() || req[1] > buffers_[index].length) {
            reply = {-1, EINVAL, 0};
        } else {
            // The buffer's memfd is sent with SCM_RIGHTS, so the client receives its own
            // descriptor of the same memory to map.
            passFd = buffers_[index].memfd;
        }
        data.clear();
        break;
    }
    case VIDEO_WIRE_POLL: {
        int32_t wait = 0;
        if (data.size() == sizeof wait) std::memcpy(&wait, data.data(), sizeof wait);
        // The timeout is in ms, and a negative value waits with no limit.
        reply.result = pollWait(wait);
        data.clear();
        break;
    }
    default: reply = {-1, ENOTTY, 0}; data.clear();
    }
    std::vector<char> out(sizeof reply + data.size());
    std::memcpy(out.data(), &reply, sizeof reply);
    if (!data.empty()) std::memcpy(out.data() + sizeof reply, data.data(), data.size());
    iovec iov{out.data(), out.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passFd >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof passFd);
    }
    ::sendmsg(fd, &m, MSG_NOSIGNAL);
}

int Camera::pollWait(int timeoutMs)
{
    std::unique_lock lock(mu_);
    // Wakes when the camera stops serving or a filled buffer is waiting.
    auto ready = [&] { return !serving_ || !done_.empty(); };
    if (timeoutMs < 0)
        cv_.wait(lock, ready);
    else
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    // A stopped camera reports a hangup even if filled buffers remain.
    if (!serving_) return POLLERR | POLLHUP;
    if (!done_.empty()) return POLLIN | POLLRDNORM;
    // Not streaming: a V4L2 node reports an error to a poll for frames.
    return streaming_ ? 0 : POLLERR;
}

// --- V4L2 requests ----------------------------------------------------------

Control* Camera::control(uint32_t id)
{
    for (auto& c : controls)
        if (c.id == id) return &c;
    return nullptr;
}

const FormatSpec* Camera::formatSpec(uint32_t fourcc) const
{
    for (auto& f : formats)
        if (f.fourcc == fourcc) return &f;
    return nullptr;
}

std::pair<uint32_t, uint32_t> Camera::nearestSize(const FormatSpec& f, uint32_t w, uint32_t h) const
{
    // Picks the size with the smallest sum of width and height differences, and the earlier size
    // on a tie. For sizes 640x480 and 1280x720, a request of 1000x600 is 480 from the first and
    // 400 from the second, so it gets 1280x720. sizes must not be empty; loadCameras makes sure of
    // that.
    std::pair<uint32_t, uint32_t> best = f.sizes.front();
    long bestDistance = -1;
    for (auto& s : f.sizes) {
        long d = std::labs(long(s.first) - long(w)) + std::labs(long(s.second) - long(h));
        if (bestDistance < 0 || d < bestDistance) {
            best = s;
            bestDistance = d;
        }
    }
    return best;
}

void Camera::fillFormat(v4l2_format& f, uint32_t fourcc, uint32_t w, uint32_t h) const
{
    f.fmt.pix.pixelformat = fourcc;
    f.fmt.pix.width = w;
    f.fmt.pix.height = h;
    f.fmt.pix.field = V4L2_FIELD_NONE;
    // A compressed format has no line pitch, so it reports 0.
    f.fmt.pix.bytesperline = fourcc == V4L2_PIX_FMT_YUYV ? w * 2 : 0;
    // Always w*h*2, for compressed formats too, which is the buffer length REQBUFS allocates.
    f.fmt.pix.sizeimage = w * h * 2;
    f.fmt.pix.colorspace = fourcc == V4L2_PIX_FMT_YUYV ? V4L2_COLORSPACE_SRGB : V4L2_COLORSPACE_JPEG;
}

void Camera::releaseBuffersLocked()
{
    // Unmaps the simulator's own mapping and closes each memfd, then empties both queues and the
    // used set.
    for (auto& b : buffers_) {
        if (b.addr) ::munmap(b.addr, b.length);
        if (b.memfd >= 0) ::close(b.memfd);
    }
    buffers_.clear();
    queue_.clear();
    done_.clear();
    used_.clear();
}

template <typename T>
T* argAs(std::vector<char>& arg)
{
    // Returns null when the argument is too short. For the fixed-size requests, ioctl has already
    // required the exact size.
    return arg.size() >= sizeof(T) ? reinterpret_cast<T*>(arg.data()) : nullptr;
}

// The request on its argument; 0 or the negative errno.
int Camera::ioctl(int conn, uint32_t request, std::vector<char>& arg)
{
    // The whole request runs under mu_, so it never overlaps a frame being filled.
    std::lock_guard lock(mu_);
    if (!serving_) return -ENODEV;
    // The extended-control requests carry a variable-length array, so their case checks their size
    // itself.
    if (request != VIDIOC_S_EXT_CTRLS && request != VIDIOC_G_EXT_CTRLS && request != VIDIOC_TRY_EXT_CTRLS &&
        arg.size() != _IOC_SIZE(request))
        return -EINVAL;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* c = argAs<v4l2_capability>(arg);
        *c = {};
        std::strcpy(reinterpret_cast<char*>(c->driver), "uvcvideo");
        std::snprintf(reinterpret_cast<char*>(c->card), sizeof c->card, "Simulated Camera %d", port);
        // The bus info uses port+1, as the sysfs name 1-1.<p+1> does.
        std::snprintf(reinterpret_cast<char*>(c->bus_info), sizeof c->bus_info, "usb-pdusim-1.%d", port + 1);
        c->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        c->capabilities = c->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto* f = argAs<v4l2_fmtdesc>(arg);
        // The index runs over formats in scenario order. Every format except YUYV is flagged as
        // compressed.
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= formats.size()) return -EINVAL;
        uint32_t index = f->index;
        *f = {};
        f->index = index;
        f->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f->pixelformat = formats[index].fourcc;
        f->flags = formats[index].fourcc == V4L2_PIX_FMT_YUYV ? 0 : V4L2_FMT_FLAG_COMPRESSED;
        std::snprintf(reinterpret_cast<char*>(f->description), sizeof f->description, "%s",
                      fourccText(formats[index].fourcc).c_str());
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = argAs<v4l2_frmsizeenum>(arg);
        const FormatSpec* f = formatSpec(s->pixel_format);
        if (!f || s->index >= f->sizes.size()) return -EINVAL;
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete.width = f->sizes[s->index].first;
        s->discrete.height = f->sizes[s->index].second;
        return 0;
    }
    case VIDIOC_G_FMT: {
        auto* f = argAs<v4l2_format>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        fillFormat(*f, fourcc_, width_, height_);
        return 0;
    }
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
        auto* f = argAs<v4l2_format>(arg);
        // TRY and S pick the same format and nearest size; only S stores them.
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || formats.empty()) return -EINVAL;
        const FormatSpec* spec = formatSpec(f->fmt.pix.pixelformat);
        if (!spec) spec = &formats[0];  // drivers fall back to a format of their own
        auto size = nearestSize(*spec, f->fmt.pix.width, f->fmt.pix.height);
        if (request == VIDIOC_S_FMT) {
            // Buffer length depends on the size, so S_FMT is refused once buffers exist or a
            // stream is running.
            if (!buffers_.empty() || streaming_) return -EBUSY;
            fourcc_ = spec->fourcc;
            width_ = size.first;
            height_ = size.second;
        }
        fillFormat(*f, spec->fourcc, size.first, size.second);
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto* p = argAs<v4l2_streamparm>(arg);
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        if (request == VIDIOC_S_PARM) {
            // With timePerFrame off, setting the rate fails with ENOTTY and G_PARM reports no
            // TIMEPERFRAME capability.
            if (!timePerFrame) return -ENOTTY;
            const v4l2_fract t = p->parm.capture.timeperframe;
            // A zero numerator or denominator leaves the granted rate as it is. Otherwise the
            // nearest offered rate wins, and on a tie the earlier one, with nativeFps first. For
            // example, 1/12 s against rates 30,15,10,5 gets 10, which is 2 away, while 15 is 3
            // away.
            if (t.numerator && t.denominator) {
                // The nearest rate the camera offers.
                const double want = double(t.denominator) / t.numerator;
                uint32_t best = nativeFps;
                for (uint32_t r : rates)
                    if (std::abs(double(r) - want) < std::abs(double(best) - want)) best = r;
                fpsNum_ = 1;
                fpsDen_ = best;
            }
        }
        // The reply is rebuilt: the granted time per frame, or 1/nativeFps when none has been
        // granted.
        std::memset(&p->parm, 0, sizeof p->parm);
        p->parm.capture.capability = timePerFrame ? V4L2_CAP_TIMEPERFRAME : 0;
        p->parm.capture.timeperframe = {fpsDen_ ? fpsNum_ : 1, fpsDen_ ? fpsDen_ : nativeFps};
        p->parm.capture.readbuffers = 2;
        return 0;
    }
    case VIDIOC_QUERYCTRL: {
        auto* q = argAs<v4l2_queryctrl>(arg);
        const Control* c = nullptr;
        // With NEXT_CTRL, the answer is the smallest id above the given one, whatever order the
        // list is in. NEXT_CTRL|0 gives the lowest id.
        if (q->id & V4L2_CTRL_FLAG_NEXT_CTRL) {
            const uint32_t after = q->id & ~V4L2_CTRL_FLAG_NEXT_CTRL;
            for (auto& k : controls)
                if (k.id > after && (!c || k.id < c->id)) c = &k;
        } else {
            c = control(q->id);
        }
        if (!c) return -EINVAL;
        *q = {};
        q->id = c->id;
        q->type = c->type;
        std::snprintf(reinterpret_cast<char*>(q->name), sizeof q->name, "%s", c->name.c_str());
        // The legacy structure holds 32-bit values, so 64-bit limits are clamped to that range.
        q->minimum = int32_t(std::clamp<int64_t>(c->min, INT32_MIN, INT32_MAX));
        q->maximum = int32_t(std::clamp<int64_t>(c->max, INT32_MIN, INT32_MAX));
        q->step = uint32_t(c->step);
        q->default_value = int32_t(std::clamp<int64_t>(c->def, INT32_MIN, INT32_MAX));
        return 0;
    }
    case VIDIOC_QUERY_EXT_CTRL: {
        auto* q = argAs<v4l2_query_ext_ctrl>(arg);
        // Without NEXT_CTRL the exact id is looked up. With it, that lookup is discarded and the
        // next id is searched for.
        const Control* c = control(q->id & ~V4L2_CTRL_FLAG_NEXT_CTRL);
        if (q->id & V4L2_CTRL_FLAG_NEXT_CTRL) {
            c = nullptr;
            const uint32_t after = q->id & ~V4L2_CTRL_FLAG_NEXT_CTRL;
            for (auto& k : controls)
                if (k.id > after && (!c || k.id < c->id)) c = &k;
        }
        if (!c) return -EINVAL;
        *q = {};
        q->id = c->id;
        q->type = c->type;
        std::snprintf(q->name, sizeof q->name, "%s", c->name.c_str());
        q->minimum = c->min;
        q->maximum = c->max;
        q->step = uint64_t(c->step);
        q->default_value = c->def;
        q->elem_size = c->type == V4L2_CTRL_TYPE_INTEGER64 ? 8 : 4;
        q->elems = 1;
        q->nr_of_dims = 0;
        return 0;
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
        auto* v = argAs<v4l2_control>(arg);
        Control* c = control(v->id);
        if (!c) return -EINVAL;
        if (c->type == V4L2_CTRL_TYPE_INTEGER64) return -EINVAL;  // only through the extended calls
        if (request == VIDIOC_S_CTRL) {
            // A value outside min..max gives ERANGE and leaves the control as it was.
            if (v->value < c->min || v->value > c->max) return -ERANGE;
            c->value = v->value;
            c->set = true;
        }
        v->value = int32_t(c->value);
        return 0;
    }
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS: {
        auto* e = argAs<v4l2_ext_controls>(arg);
        // The argument must be exactly the header followed by count entries.
        if (!e || arg.size() != sizeof *e + size_t(e->count) * sizeof(v4l2_ext_control)) return -EINVAL;
        auto* list = reinterpret_cast<v4l2_ext_control*>(arg.data() + sizeof *e);
        for (uint32_t i = 0; i < e->count; ++i) {
            Control* c = control(list[i].id);
            if (!c) {
                e->error_idx = i;
                return -EINVAL;
            }
            // 64-bit controls use value64; all others use the 32-bit value.
            const int64_t v = c->type == V4L2_CTRL_TYPE_INTEGER64 ? list[i].value64 : list[i].value;
            if (request == VIDIOC_G_EXT_CTRLS) {
                if (c->type == V4L2_CTRL_TYPE_INTEGER64)
                    list[i].value64 = c->value;
                else
                    list[i].value = int32_t(c->value);
            } else if (v < c->min || v > c->max) {
                e->error_idx = i;
                return -ERANGE;
            } else if (request == VIDIOC_S_EXT_CTRLS) {
                c->value = v;
                c->set = true;
            }
        }
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* r = argAs<v4l2_requestbuffers>(arg);
        if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) return -EINVAL;
        // Only the connection that owns the buffers can request them again. A stream has to be
        // stopped first.
        if (owner_ && owner_ != conn) return -EBUSY;
        if (streaming_) return -EBUSY;
        // Old buffers are always freed first. A count of 0 frees them and gives up ownership.
        releaseBuffersLocked();
        if (r->count == 0) {
            owner_ = 0;
            return 0;
        }
        // For example, asking for 40 gives 32, and with the buffers fault at 2, asking for 8 gives
        // 2.
        uint32_t count = grantBuffers ? grantBuffers : std::min(r->count, kMaxBuffers);
        const size_t length = size_t(width_) * height_ * 2;
        const long page = sysconf(_SC_PAGESIZE);
        // The memfd is sized up to whole pages so that it can be mapped. For example, 100x100
        // needs 20000 bytes and gets 20480 with 4096-byte pages.
        const size_t mapped = (length + size_t(page) - 1) / size_t(page) * size_t(page);
        for (uint32_t i = 0; i < count; ++i) {
            Buffer b;
            b.memfd = memfd_create("pdusim-camera", MFD_CLOEXEC);
            if (b.memfd < 0 || ftruncate(b.memfd, off_t(mapped)) != 0) {
                if (b.memfd >= 0) ::close(b.memfd);
                // Any failed allocation frees every buffer made so far.
                releaseBuffersLocked();
                return -ENOMEM;
            }
            b.addr = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, b.memfd, 0);
            if (b.addr == MAP_FAILED) {
                ::close(b.memfd);
                releaseBuffersLocked();
                return -ENOMEM;
            }
            b.length = length;
            buffers_.push_back(b);
        }
        owner_ = conn;
        r->count = count;
        r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
        auto* b = argAs<v4l2_buffer>(arg);
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        // Any connection can query a buffer, but only the owner can queue and dequeue.
        if (request != VIDIOC_QUERYBUF && owner_ != conn) return -EBUSY;
        if (request == VIDIOC_DQBUF) {
            if (b->memory != V4L2_MEMORY_MMAP) return -EINVAL;
            if (!streaming_) return -EINVAL;
            // With no filled buffer, DQBUF returns EAGAIN at once; the client waits through poll.
            if (done_.empty()) return -EAGAIN;
            uint32_t i = done_.front();
            done_.pop_front();
            b->index = i;
        }
        if (b->index >= buffers_.size()) return -EINVAL;
        Buffer& buf = buffers_[b->index];
        if (request == VIDIOC_QBUF) {
            // A buffer already queued cannot be queued again.
            if (buf.queued) return -EINVAL;
            buf.queued = true;
            queue_.push_back(b->index);
            used_.insert(b->index);
        }
        b->length = uint32_t(buf.length);
        b->memory = V4L2_MEMORY_MMAP;
        // The offset the client maps with, which the MMAP handler checks against the step.
        b->m.offset = b->index * kBufferOffsetStep;
        // bytesused is only meaningful for a dequeued, filled buffer.
        b->bytesused = request == VIDIOC_DQBUF ? buf.bytesused : 0;
        b->sequence = buf.sequence;
        b->timestamp = buf.stamp;
        b->field = V4L2_FIELD_NONE;
        b->flags = V4L2_BUF_FLAG_MAPPED | (buf.queued ? V4L2_BUF_FLAG_QUEUED : 0) | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
        if (request == VIDIOC_DQBUF) b->flags |= V4L2_BUF_FLAG_DONE;
        return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
        auto* t = argAs<int>(arg);
        if (*t != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        if (owner_ && owner_ != conn) return -EBUSY;
        if (request == VIDIOC_STREAMON) {
            // STREAMON needs buffers. The sequence restarts with each stream, while the mark
            // (frames_) does not.
            if (buffers_.empty()) return -EINVAL;
            streaming_ = true;
            sequence_ = 0;
            fileFrame_ = 0;  // a stream begins with the file's first (key) picture
        } else {
            // STREAMOFF drops both queued and filled buffers; the client has to queue them again
            // before the next stream.
            streaming_ = false;
            queue_.clear();
            done_.clear();
            for (auto& b : buffers_) b.queued = false;
        }
        // Wakes pollers, so that after STREAMOFF they get POLLERR.
        cv_.notify_all();
        return 0;
    }
    default: return -ENOTTY;
    }
}

// --- frames -------------------------------------------------------------------

const std::vector<std::string>& Camera::framesFor(uint32_t fourcc, uint32_t w, uint32_t h)
{
    // Only H.264 has a file kind of its own; every other format uses the mjpeg file. For example,
    // H.264 at 1280x720 reads "h264_1280x720.h264". YUYV never gets here.
    const std::string kind = fourcc == V4L2_PIX_FMT_H264 ? "h264" : "mjpeg";
    const std::string name = kind + "_" + std::to_string(w) + "x" + std::to_string(h) + "." + kind;
    auto it = frameFiles_.find(name);
    if (it != frameFiles_.end()) return it->second;
    // A missing or unreadable file reads as empty, so there are no pictures and frames are
    // delivered with bytesused 0.
    std::ifstream f(framesDir + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string all = ss.str();
    auto& frames = frameFiles_[name];
    frames = kind == "h264" ? splitH264(all) : splitJpeg(all);
    return frames;
}

// Fills the first queued buffer with the next frame.
void Camera::produceLocked()
{
    // A tick with nothing queued makes no frame and does not count one, so marks stay consecutive
    // over delivered frames.
    if (!streaming_ || queue_.empty()) return;
    const uint32_t i = queue_.front();
    queue_.pop_front();
    Buffer& b = buffers_[i];
    b.queued = false;
    auto* p = static_cast<unsigned char*>(b.addr);
    const uint32_t seq = sequence_++;
    // The mark is the count before this frame, so the first frame ever made carries 0.
    const uint64_t mark = frames_;
    if (fourcc_ == V4L2_PIX_FMT_YUYV) {
        // Eight colour bars with a white block that moves with every frame.
        static const unsigned char bars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                                 {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
        // The block moves 16 px per frame and wraps at the width. At width 640, frame 41 puts it
        // at 656 % 640 = 16. When the block does not move, it sits at the width, outside the
        // picture.
        const uint32_t blockX = moving ? (seq * 16) % (width_ ? width_ : 1) : width_;
        for (uint32_t y = 0; y < height_; ++y) {
            unsigned char* row = p + size_t(y) * width_ * 2;
            for (uint32_t x = 0; x < width_; x += 2) {
                // The bar is x*8/width. At width 640, x=400 falls in bar 5.
                const unsigned char* c = bars[x * 8 / width_];
                // The block is 64x64 and starts a third of the way down the picture.
                const bool block = y >= height_ / 3 && y < height_ / 3 + 64 && x >= blockX && x < blockX + 64;
                row[x * 2] = block ? 235 : c[0];
                row[x * 2 + 1] = block ? 128 : c[1];
                row[x * 2 + 2] = block ? 235 : c[0];
                row[x * 2 + 3] = block ? 128 : c[2];
            }
        }
        markYuyv(p, width_, height_, mark);
        b.bytesused = width_ * height_ * 2;
        if (badFrames_ > 0) b.bytesused /= 2;
    } else {
        const auto& frames = framesFor(fourcc_, width_, height_);
        if (frames.empty()) {
            b.bytesused = 0;
        } else {
            const bool streamStart = fileFrame_ == 0;
            // Pictures repeat in a cycle. Since fileFrame_ starts at 0 with each stream, the
            // stream opens on the file's first picture.
            const std::string& picture = frames[fileFrame_++ % frames.size()];
            std::string frame;
            if (fourcc_ != V4L2_PIX_FMT_H264)
                frame = markJpeg(picture, mark);
            else if (setsWithEveryKey || streamStart)
                frame = markH264(picture, mark);
            else
                frame = markH264(withoutParameterSets(picture), mark);
            // A picture longer than the buffer is cut to the buffer's length.
            const size_t n = std::min(frame.size(), b.length);
            std::memcpy(p, frame.data(), n);
            b.bytesused = uint32_t(n);
            if (badFrames_ > 0) {
                // A broken H.264 frame is cut to at most 100 bytes.
                if (fourcc_ == V4L2_PIX_FMT_H264)
                    b.bytesused = std::min<uint32_t>(b.bytesused, 100);
                else
                    p[0] = p[1] = 0;  // no start-of-image marker
            }
        }
    }
    // Each frame made uses up one of the bad-frame fault's count.
    if (badFrames_ > 0) --badFrames_;
    ++frames_;
    b.sequence = seq;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The timestamp is monotonic time in microseconds, which matches the TIMESTAMP_MONOTONIC flag.
    b.stamp = {now.tv_sec, now.tv_nsec / 1000};
    done_.push_back(i);
    cv_.notify_all();
}

void Camera::clockLoop()
{
    std::unique_lock lock(mu_);
    auto next = Clock::now();
    while (serving_) {
        // The rate is worked out again on each tick, so a new S_PARM applies from the next frame.
        // At 15 fps, frames are 66666 µs apart.
        const uint32_t rate = fpsDen_ ? std::max<uint32_t>(1, fpsDen_ / std::max<uint32_t>(1, fpsNum_)) : nativeFps;
        next += std::chrono::microseconds(1000000 / std::max<uint32_t>(1, rate));
        // A late tick restarts the schedule from now rather than making a burst of frames to catch
        // up.
        if (next < Clock::now()) next = Clock::now();
        // The wait releases mu_. A stalled camera keeps ticking but fills nothing.
        cv_.wait_until(lock, next, [&] { return !serving_; });
        if (!serving_) break;
        if (!stalled_) produceLocked();
    }
}

// --- control commands ---------------------------------------------------------

std::string Camera::info()
{
    std::lock_guard lock(mu_);
    std::ostringstream o;
    o << "ok port=" << port << " node=" << node << " plugged=" << (plugged ? 1 : 0) << " gone=" << (gone_ ? 1 : 0)
      << " format=" << fourccText(fourcc_) << " size=" << width_ << "x" << height_
      << " fps=" << (fpsDen_ ? fpsDen_ / std::max<uint32_t>(1, fpsNum_) : nativeFps)
      << " tpf=" << (timePerFrame ? 1 : 0) << " buffers=" << buffers_.size() << " used=" << used_.size()
      << " streaming=" << (streaming_ ? 1 : 0) << " frames=" << frames_ << " opens=" << opens_;
    // "(default)" marks controls not written since the last plug.
    for (auto& c : controls) o << " " << c.name << "=" << c.value << (c.set ? "" : "(default)");
    return o.str();
}

std::string Camera::fault(const std::vector<std::string>& a)
{
    // a: cam fault <port> busy|gone|hang [0]|stall [0]|badframes N|buffers N
    const std::string& kind = a[3];
    // N is the fifth word; text that is not a number reads as 0.
    long n = a.size() > 4 ? std::strtol(a[4].c_str(), nullptr, 10) : 0;
    // gone takes mu_ itself, so it runs before the lock is taken. It leaves plugged and the sysfs
    // entries as they are; only the node and the connections go.
    if (kind == "gone") {
        gone();
        return "ok";
    }
    std::lock_guard lock(mu_);
    // busy with no N makes the next single open fail.
    if (kind == "busy")
        busyOpens_ = a.size() > 4 ? int(n) : 1;
    else if (kind == "hang") {
        // hang with no argument, or with a non-zero one, holds opens. "hang 0" clears the fault,
        // and the notify releases opens already waiting.
        hangOpens_ = a.size() <= 4 || n != 0;
        cv_.notify_all();
    } else if (kind == "stall")
        stalled_ = a.size() <= 4 || n != 0;
    else if (kind == "badframes")
        badFrames_ = int(n);
    else if (kind == "buffers")
        grantBuffers = uint32_t(std::clamp<long>(n, 0, kMaxBuffers));
    else
        return "err usage: cam fault <port> busy [N]|gone|hang [0]|stall [0]|badframes N|buffers N";
    return "ok";
}

// --- scenario -----------------------------------------------------------------

namespace {

struct ControlName {
    const char* name;
    uint32_t id;
    uint32_t type;
    int64_t min, max, step, def;
};

const ControlName kControlNames[] = {
    {"brightness", V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, -64, 64, 1, 0},
    {"quality", V4L2_CID_JPEG_COMPRESSION_QUALITY, V4L2_CTRL_TYPE_INTEGER, 1, 100, 1, 85},
    {"bitrate", V4L2_CID_MPEG_VIDEO_BITRATE, V4L2_CTRL_TYPE_INTEGER, 100000, 8000000, 1000, 4000000},
    {"pixel_rate", V4L2_CID_PIXEL_RATE, V4L2_CTRL_TYPE_INTEGER64, 10000000, 200000000, 1, 100000000},
    {"frame_rate_limit", V4L2_CID_CAMERA_CLASS_BASE + 0x80, V4L2_CTRL_TYPE_INTEGER, 1, 30, 1, 30},
};

const cJSON* member(const cJSON* o, const char* n) { return cJSON_GetObjectItemCaseSensitive(o, n); }

// An absent member gives def. A present one must be a whole number within lo..hi, or the load
// fails naming the camera and member. For example, "fps": 29.97 fails.
long intOf(const cJSON* o, const char* n, long def, long lo, long hi, const std::string& where)
{
    const cJSON* j = member(o, n);
    if (!j) return def;
    if (!cJSON_IsNumber(j) || j->valuedouble != double(long(j->valuedouble)) || j->valuedouble < lo ||
        j->valuedouble > hi)
        throw std::runtime_error(where + ": \"" + n + "\" must be a whole number from " + std::to_string(lo) + " to " +
                                 std::to_string(hi));
    return long(j->valuedouble);
}

}  // namespace

void loadCameras(const cJSON* list, Sim& sim)
{
    if (!cJSON_IsArray(list)) throw std::runtime_error("\"cameras\" is not a list");
    auto rig = rigOf(sim);
    // A framesDir in the scenario wins over PDUSIM_FRAMES_DIR, which wins over the built-in
    // directory.
    const char* env = std::getenv("PDUSIM_FRAMES_DIR");
    int k = 0;
    for (const cJSON* c = list->child; c; c = c->next, ++k) {
        const std::string where = "camera " + std::to_string(k);
        if (!cJSON_IsObject(c)) throw std::runtime_error(where + " is not an object");
        auto cam = std::make_unique<Camera>();
        // The port defaults to the camera's position in the list.
        cam->port = int(intOf(c, "port", k, 0, kUsbMaxCameras - 1, where));
        if (rig->at(cam->port))
            throw std::runtime_error(where + ": port " + std::to_string(cam->port) + " is given twice");
        if (const cJSON* n = member(c, "node"); cJSON_IsString(n)) cam->node = n->valuestring;
        if (const cJSON* v = member(c, "vendor"); cJSON_IsString(v)) cam->vendor = v->valuestring;
        if (const cJSON* v = member(c, "product"); cJSON_IsString(v)) cam->product = v->valuestring;
        cam->nativeFps = uint32_t(intOf(c, "fps", 30, 1, 120, where));
        // These flags are on unless the scenario gives an explicit false.
        cam->timePerFrame = !cJSON_IsFalse(member(c, "timePerFrame"));
        cam->grantBuffers = uint32_t(intOf(c, "buffers", 0, 0, kMaxBuffers, where));
        cam->plugged = !cJSON_IsFalse(member(c, "plugged"));
        cam->moving = !cJSON_IsFalse(member(c, "moving"));
        if (const cJSON* p = member(c, "parameterSets"); p) {
            if (!cJSON_IsString(p) ||
                (std::string(p->valuestring) != "every" && std::string(p->valuestring) != "first"))
                throw std::runtime_error(where + ": \"parameterSets\" is \"every\" or \"first\"");
            cam->setsWithEveryKey = std::string(p->valuestring) == "every";
        }
        cam->framesDir = env ? env : PDUSIM_FRAMES_DIR;
        if (const cJSON* d = member(c, "framesDir"); cJSON_IsString(d)) cam->framesDir = d->valuestring;
        const cJSON* rates = member(c, "rates");
        for (const cJSON* r = rates ? rates->child : nullptr; r; r = r->next)
            if (cJSON_IsNumber(r) && r->valueint > 0) cam->rates.push_back(uint32_t(r->valueint));
        if (cam->rates.empty()) cam->rates = {cam->nativeFps, 15, 10, 5};
        const cJSON* formats = member(c, "formats");
        if (!cJSON_IsArray(formats) || !formats->child)
            throw std::runtime_error(where + ": \"formats\" must be a list");
        for (const cJSON* f = formats->child; f; f = f->next) {
            FormatSpec spec;
            const cJSON* code = member(f, "format");
            if (!cJSON_IsString(code))
                throw std::runtime_error(where + ": a format needs \"format\" (MJPG, YUYV, H264)");
            spec.fourcc = fourccOf(code->valuestring);
            for (const cJSON* s = member(f, "sizes") ? member(f, "sizes")->child : nullptr; s; s = s->next) {
                int w = 0, h = 0;
                // Sizes are "WxH" with both at least 2 and an even width, so YUYV pairs and mark
                // cells never split a pixel pair.
                if (!cJSON_IsString(s) || std::sscanf(s->valuestring, "%dx%d", &w, &h) != 2 || w < 2 || h < 2 || w % 2)
                    throw std::runtime_error(where + ": sizes are texts like \"1280x720\" (even width)");
                spec.sizes.emplace_back(uint32_t(w), uint32_t(h));
            }
            if (spec.sizes.empty()) throw std::runtime_error(where + ": format " + code->valuestring + " has no sizes");
            cam->formats.push_back(spec);
        }
        // Brightness always; quality with MJPEG, bitrate with H.264; others on request.
        std::vector<std::string> wanted = {"brightness"};
        for (auto& f : cam->formats) {
            if (f.fourcc == V4L2_PIX_FMT_MJPEG) wanted.push_back("quality");
            if (f.fourcc == V4L2_PIX_FMT_H264) wanted.push_back("bitrate");
        }
        const cJSON* ctrls = member(c, "controls");
        for (const cJSON* x = ctrls ? ctrls->child : nullptr; x; x = x->next) {
            const cJSON* n = member(x, "name");
            if (!cJSON_IsString(n)) throw std::runtime_error(where + ": a control needs a \"name\"");
            wanted.push_back(n->valuestring);
        }
        for (auto& name : wanted) {
            const ControlName* known = nullptr;
            for (auto& cn : kControlNames)
                if (name == cn.name) known = &cn;
            // A requested name that is not in kControlNames fails the load.
            if (!known) throw std::runtime_error(where + ": unknown control " + name);
            bool have = false;
            for (auto& ctl : cam->controls) have = have || ctl.id == known->id;
            if (have) continue;
            Control ctl;
            ctl.id = known->id;
            ctl.name = known->name;
            ctl.type = known->type;
            ctl.min = known->min;
            ctl.max = known->max;
            ctl.step = known->step;
            ctl.def = known->def;
            // min, max and default come from every scenario entry with this name, with later
            // entries winning. Values that are not numbers are ignored.
            for (const cJSON* x = ctrls ? ctrls->child : nullptr; x; x = x->next) {
                const cJSON* n = member(x, "name");
                if (!cJSON_IsString(n) || name != n->valuestring) continue;
                if (const cJSON* v = member(x, "min"); cJSON_IsNumber(v)) ctl.min = int64_t(v->valuedouble);
                if (const cJSON* v = member(x, "max"); cJSON_IsNumber(v)) ctl.max = int64_t(v->valuedouble);
                if (const cJSON* v = member(x, "default"); cJSON_IsNumber(v)) ctl.def = int64_t(v->valuedouble);
            }
            ctl.value = ctl.def;
            cam->controls.push_back(ctl);
        }
        // Sorted by id, so the controls list in id order.
        std::sort(cam->controls.begin(), cam->controls.end(), [](auto& a, auto& b) { return a.id < b.id; });
        rig->cameras.push_back(std::move(cam));
    }
}

// Plugs the cameras marked plugged, without announcing them. It stops at the first failure and
// leaves the cameras plugged before it serving.
bool startCameras(Sim& sim, const std::string& devRoot, std::string& err)
{
    auto rig = rigOf(sim);
    rig->devRoot = devRoot;
    rig->started = true;
    for (auto& c : rig->cameras) {
        if (c->plugged && !c->plug(devRoot, err, false)) return false;
    }
    return true;
}

// Every camera is removed without being announced.
void stopCameras(Sim& sim)
{
    if (!sim.cameras) return;
    for (auto& c : sim.cameras->cameras) c->unplug(false);
}

std::string cameraCommand(Sim& sim, const std::vector<std::string>& a)
{
    const char* usage = "err usage: cam list | cam info <port> | cam plug|unplug <port> | cam fault <port> busy "
                        "[N]|gone|hang [0]|stall [0]|badframes N|buffers N";
    auto rig = rigOf(sim);
    if (a.size() == 2 && a[1] == "list") {
        std::string out = "ok";
        // Each camera is listed as "port:node", or "port:-" while unplugged.
        for (auto& c : rig->cameras) out += " " + std::to_string(c->port) + ":" + (c->plugged ? c->node : "-");
        return out;
    }
    if (a.size() < 3) return usage;
    char* end = nullptr;
    long port = std::strtol(a[2].c_str(), &end, 10);
    // A port word with trailing text finds no camera.
    Camera* cam = *end ? nullptr : rig->at(int(port));
    if (!cam) return "err no camera on port " + a[2];
    if (a[1] == "info" && a.size() == 3) return cam->info();
    if (a[1] == "plug" && a.size() == 3) {
        std::string err;
        // plug needs the devRoot that startCameras records.
        if (!rig->started) return "err cameras not started";
        return cam->plug(rig->devRoot, err, true) ? "ok" : "err " + err;
    }
    if (a[1] == "unplug" && a.size() == 3) {
        cam->unplug(true);
        return "ok";
    }
    if (a[1] == "fault" && a.size() >= 4) return cam->fault(a);
    return usage;
}

}  // namespace pdusim
