/*
 * Creates the simulated front panel's files under a root folder and answers control commands on
 * them. open makes a zero-filled frame file and a key FIFO that this process keeps open, and under
 * a dev root a backlight file; close removes the two files open made. command reads the frame file
 * back into a PNG, reports the backlight, or writes key records through sendEvent, each key change
 * followed by a SYN_REPORT, with the bench key fault applied to key words. A timed press either
 * sleeps through its hold or fills a Pending whose callback sends the release once its deadline
 * has passed.
 */
#include "panel.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "control.h"
#include "device.h"
#include "panel/frame.h"
#include "panel/png.h"
#include "sim.h"

namespace pdusim {

namespace {

constexpr const char* kFrameBuffer = "/dev/fb0";
constexpr const char* kKeyDevice = "/dev/input/event0";
constexpr const char* kBacklight = "/sys/class/backlight/ssd1307fb0/brightness";
constexpr long kDefaultHoldMs = 100;

// Creates each ancestor folder of path in turn, but not the last component; the search starts at
// index 1 so a leading slash is not tried as an empty name. For "/a/b/c" it makes "/a" and then
// "/a/b". Folders that already exist are accepted; any other mkdir failure returns false with
// errno set.
bool makeParents(const std::string& path)
{
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1)) {
        std::string dir = path.substr(0, p);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The three names map to their Linux key codes; anything else must parse as a number in 0..0xFFFF,
// the range of input_event's 16-bit code field.
std::optional<int> keyCode(const std::string& s)
{
    if (s == "ENTER") return KEY_ENTER;
    if (s == "UP") return KEY_UP;
    if (s == "DOWN") return KEY_DOWN;
    auto v = parseInt(s);
    if (!v || *v < 0 || *v > 0xFFFF) return std::nullopt;
    return int(*v);
}

std::string err(const std::string& t) { return "err " + t; }

}  // namespace

Panel::~Panel() { close(); }

// Each path is devRoot joined to the absolute device path, so an empty root uses the real paths.
bool Panel::open(const std::string& devRoot, bool replace, std::string& e)
{
    fbPath_ = devRoot + kFrameBuffer;
    keyPath_ = devRoot + kKeyDevice;
    backlightPath_ = devRoot + kBacklight;
    struct stat st {};
    // lstat does not follow a link; a missing path or a regular file left by an earlier run is
    // replaced without replace.
    if (::lstat(fbPath_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !replace) {
        e = fbPath_ + " is a device; not replaced (--replace-devices)";
        return false;
    }
    if (!makeParents(fbPath_)) {
        e = "can't make the folder of " + fbPath_ + ": " + std::strerror(errno);
        return false;
    }
    ::unlink(fbPath_.c_str());
    {
        // A board powers up with a dark frame.
        std::ofstream fb(fbPath_, std::ios::binary | std::ios::trunc);
        std::string zeros(panel::kFrameBytes, '\0');
        if (!(fb << zeros)) {
            e = "can't make " + fbPath_;
            return false;
        }
    }
    // Set once the file exists, so a later failure in open still lets close remove it.
    madeFb_ = true;

    // An existing FIFO is replaced freely; any other kind of file needs replace.
    if (::lstat(keyPath_.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode) && !replace) {
        e = keyPath_ + " is a device; not replaced (--replace-devices)";
        return false;
    }
    if (!makeParents(keyPath_)) {
        e = "can't make the folder of " + keyPath_ + ": " + std::strerror(errno);
        return false;
    }
    ::unlink(keyPath_.c_str());
    if (::mkfifo(keyPath_.c_str(), 0660) != 0) {
        e = "can't make " + keyPath_ + ": " + std::strerror(errno);
        return false;
    }
    madeKeys_ = true;
    // Held open for reading and writing, so writes never wait for a reader; a
    // full FIFO drops events as the kernel's event buffer does.
    keys_ = ::open(keyPath_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // On failure madeKeys_ is already set, so close still unlinks the FIFO.
    if (keys_ < 0) {
        e = "can't open " + keyPath_ + ": " + std::strerror(errno);
        return false;
    }

    // Only under a non-empty dev root and only when the file is missing; an existing brightness is
    // kept, and failing to create it does not fail open.
    if (!devRoot.empty() && ::access(backlightPath_.c_str(), F_OK) != 0 && makeParents(backlightPath_)) {
        std::ofstream(backlightPath_) << "255\n";
    }
    return true;
}

// Can be called more than once: the flags and descriptor are reset, while the paths are kept for
// the accessors.
void Panel::close()
{
    if (keys_ >= 0) {
        ::close(keys_);
        keys_ = -1;
    }
    if (madeKeys_) ::unlink(keyPath_.c_str());
    if (madeFb_) ::unlink(fbPath_.c_str());
    madeKeys_ = madeFb_ = false;
}

// With O_NONBLOCK a full FIFO makes write fail at once, so this returns false rather than
// blocking.
bool Panel::sendEvent(unsigned type, unsigned code, int value, const timeval* at)
{
    if (keys_ < 0) return false;
    struct input_event ev {};
    timeval now{};
    if (at != nullptr)
        now = *at;
    else
        gettimeofday(&now, nullptr);
    ev.input_event_sec = now.tv_sec;
    ev.input_event_usec = now.tv_usec;
    // Callers keep type and code within 0..0xFFFF, so these casts lose nothing.
    ev.type = uint16_t(type);
    ev.code = uint16_t(code);
    ev.value = value;
    // Smaller than PIPE_BUF: a record is written whole or not at all.
    return ::write(keys_, &ev, sizeof ev) == ssize_t(sizeof ev);
}

// First whitespace-separated word of the file; "-" when the file is missing or empty.
std::string Panel::backlight() const
{
    std::ifstream in(backlightPath_);
    std::string v;
    if (!(in >> v)) return "-";
    return v;
}

// a[0] is read without a size check, so callers pass at least one word.
std::string Panel::command(const std::vector<std::string>& a, Pending* pending)
{
    if (!isOpen()) return err("no panel");
    const std::string& cmd = a[0];
    if (cmd == "backlight") return "ok " + backlight();
    if (cmd == "fb") {
        if (a.size() != 3 || a[1] != "png") return err("usage: fb png FILE");
        std::ifstream in(fbPath_, std::ios::binary);
        std::string frame((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // resize also cuts a longer file to exactly one frame.
        frame.resize(panel::kFrameBytes, '\0');  // a short file reads as a dark rest
        uint8_t picture[panel::kScreenPixels];
        panel::frameToPicture(reinterpret_cast<const uint8_t*>(frame.data()), picture);
        std::string why;
        if (!panel::pngWrite(a[2], picture, panel::kScreenWidth, panel::kScreenHeight, &why)) return err(why);
        return "ok backlight=" + backlight();
    }
    if (cmd != "key") return err("unknown command " + cmd);
    // What a press of `code` sends under the bench's key fault: nothing, or
    // another key (UP and DOWN swapped, ENTER as UP).
    auto pressed = [this](unsigned code) -> std::optional<unsigned> {
        // keyFault_ is atomic, so setKeyFault may run on another thread while a command is served.
        switch (keyFault_.load()) {
        case KeyFault::Lost: return std::nullopt;
        case KeyFault::Wrong: return code == KEY_UP ? KEY_DOWN : KEY_UP;
        default: return code;
        }
    };
    const char* usage = "usage: key ENTER|UP|DOWN [held-ms] | key down|up CODE | key event TYPE CODE VALUE";
    if (a.size() >= 2 && (a[1] == "down" || a[1] == "up")) {
        auto code = a.size() == 3 ? keyCode(a[2]) : std::nullopt;
        if (!code) return err(usage);
        auto sent = pressed(unsigned(*code));
        // A lost press is answered "ok", just like a delivered one.
        if (!sent) return "ok";
        if (!sendEvent(EV_KEY, *sent, a[1] == "down" ? 1 : 0) || !sendEvent(EV_SYN, SYN_REPORT, 0))
            return err("key queue full");
        return "ok";
    }
    // Raw events skip the key fault, and their value has no range check.
    if (a.size() == 5 && a[1] == "event") {
        auto type = parseInt(a[2]), code = parseInt(a[3]), value = parseInt(a[4]);
        if (!type || !code || !value || *type < 0 || *type > 0xFFFF || *code < 0 || *code > 0xFFFF) return err(usage);
        return sendEvent(unsigned(*type), unsigned(*code), int(*value)) ? "ok" : err("key queue full");
    }
    if (a.size() < 2 || a.size() > 3 || (a[1] != "ENTER" && a[1] != "UP" && a[1] != "DOWN")) return err(usage);
    long hold = kDefaultHoldMs;
    if (a.size() == 3) {
        auto v = parseInt(a[2]);
        if (!v || *v < 0 || *v > 600000) return err(usage);
        hold = long(*v);
    }
    // keyCode cannot fail here, because a[1] was just checked to be one of its three names.
    auto sent = pressed(unsigned(*keyCode(a[1])));
    if (!sent) return "ok";
    const unsigned code = *sent;
    // The release is stamped the hold after the press, as a keypad stamps it
    // when the key comes up, however late a busy simulation writes it.
    timeval down{};
    gettimeofday(&down, nullptr);
    // For a hold of 1500 ms this gives {1, 500000}, and timeradd carries any microsecond overflow
    // into the seconds.
    const timeval holdTime{hold / 1000, (hold % 1000) * 1000};
    timeval up{};
    timeradd(&down, &holdTime, &up);
    if (!sendEvent(EV_KEY, code, 1, &down) || !sendEvent(EV_SYN, SYN_REPORT, 0, &down)) return err("key queue full");
    auto release = [this, code, up](double) -> std::optional<std::string> {
        if (!sendEvent(EV_KEY, code, 0, &up) || !sendEvent(EV_SYN, SYN_REPORT, 0, &up)) return err("key queue full");
        return std::string("ok");
    };
    // With nowhere to park the release, the calling thread sleeps through the hold and answers
    // with the release's result.
    if (!pending) {
        usleep(useconds_t(hold) * 1000);
        return *release(0);
    }
    *pending = Pending{monoNow() + double(hold) / 1000.0,
                       [release, deadline = monoNow() + double(hold) / 1000.0](double t) -> std::optional<std::string> {
                           // The caller polls this with the current monotonic time; before the
                           // deadline it returns nullopt, meaning the press is still held.
                           if (t < deadline) return std::nullopt;
                           return release(t);
                       }};
    // An empty answer tells the caller that pending was filled.
    return "";
}

}  // namespace pdusim
