#include "port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace pdusim {

namespace {

// Without pacing the pty delivers a frame as it was written; a frame whose
// length and CRC check out is taken at once, anything else after this silence.
// (Paced, a frame ends after the line's own 3.5-character gap.)
constexpr double kUnpacedGap = 0.005;
// Paced answers leave in pieces of about this length.
constexpr double kPacedChunk = 0.001;
constexpr size_t kMaxFrame = 1024;

timespec toTimespec(double t)
{
    timespec ts;
    ts.tv_sec = time_t(t);
    ts.tv_nsec = long((t - double(ts.tv_sec)) * 1e9);
    if (ts.tv_nsec >= 1000000000L) {
        ++ts.tv_sec;
        ts.tv_nsec -= 1000000000L;
    }
    if (ts.tv_nsec < 0) ts.tv_nsec = 0;
    return ts;
}

void sleepUntil(double t)
{
    timespec ts = toTimespec(t);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

speed_t speedOf(int baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B115200;
    }
}

int baudOf(speed_t s)
{
    switch (s) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 0;
    }
}

bool makeParents(const std::string& path)
{
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1)) {
        std::string dir = path.substr(0, p);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

double monoNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

LinePort::~LinePort()
{
    stop();
    line_.toBoard = nullptr;
    unlink();
    {
        std::lock_guard<std::mutex> l(sim_.bench.terminal.mu);
        if (sim_.bench.terminal.master == board_.master) sim_.bench.terminal.master = -1;
    }
    for (Pty* p : {&board_, &far_})
        for (int fd : {p->master, p->slave})
            if (fd >= 0) ::close(fd);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

bool LinePort::openPty(Pty& pty, const std::string& path, const std::string& devRoot, bool replaceDevices,
                       std::string& err)
{
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) {
        err = std::string("can't open a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    char name[128];
    if (ptsname_r(pty.master, name, sizeof name) != 0) {
        err = std::string("can't name the pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    pty.pts = name;
    // Held open so the master never sees a hang-up between clients, and set raw
    // so nothing is echoed or cooked before a client sets its own mode.
    pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave < 0) {
        err = "can't open " + pty.pts + ": " + std::strerror(errno);
        return false;
    }
    termios tio{};
    if (tcgetattr(pty.slave, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, speedOf(line_.cfg.baud));
        cfsetospeed(&tio, speedOf(line_.cfg.baud));
        tio.c_cflag |= CLOCAL | CREAD;
        tcsetattr(pty.slave, TCSANOW, &tio);
    }

    pty.link = devRoot + path;
    if (!devRoot.empty() && !makeParents(pty.link)) {
        err = "can't make the folder of " + pty.link + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::lstat(pty.link.c_str(), &st) == 0) {
        if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && !replaceDevices) {
            err = pty.link + " is a real device; run pdusim inside the sandbox (or give --replace-devices)";
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            err = pty.link + " is a folder";
            return false;
        }
        if (::unlink(pty.link.c_str()) != 0) {
            err = "can't replace " + pty.link + ": " + std::strerror(errno);
            return false;
        }
    }
    if (::symlink(pty.pts.c_str(), pty.link.c_str()) != 0) {
        err = "can't link " + pty.link + " to " + pty.pts + ": " + std::strerror(errno);
        return false;
    }
    pty.linked = true;
    return true;
}

bool LinePort::open(const std::string& devRoot, bool replaceDevices, std::string& err)
{
    if (!openPty(board_, line_.cfg.path, devRoot, replaceDevices, err)) return false;
    if (!line_.cfg.farEnd.empty() && !openPty(far_, line_.cfg.farEnd, devRoot, replaceDevices, err)) return false;
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        err = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (sim_.bench.terminalLine == line_.cfg.number) {
        // The operator types into the board side of this line (bench.h).
        std::lock_guard<std::mutex> l(sim_.bench.terminal.mu);
        sim_.bench.terminal.master = board_.master;
    }
    line_.toBoard = [this](const Bytes& bytes) { transmit(board_.master, bytes); };
    return true;
}

void LinePort::unlinkPty(Pty& pty)
{
    if (!pty.linked) return;
    char target[256];
    ssize_t n = ::readlink(pty.link.c_str(), target, sizeof target - 1);
    if (n > 0) {
        target[n] = 0;
        if (pty.pts == target) ::unlink(pty.link.c_str());
    }
    pty.linked = false;
}

void LinePort::unlink()
{
    unlinkPty(board_);
    unlinkPty(far_);
}

void LinePort::start()
{
    thread_ = std::thread([this] { run(); });
}

void LinePort::stop()
{
    if (!thread_.joinable()) return;
    char c = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_[1], &c, 1);
    thread_.join();
}

void LinePort::writeAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            // Nobody reads the line: wait a little, then drop what is left.
            pollfd pf{fd, POLLOUT, 0};
            if (::poll(&pf, 1, 100) > 0) continue;
        }
        return;
    }
}

void LinePort::transmit(int fd, const Bytes& frame)
{
    if (fd < 0) return;
    if (!line_.pacing) {
        writeAll(fd, frame.data(), frame.size());
        return;
    }
    // Each piece is handed over when its last byte would have left the wire, so
    // the reader sees the whole frame exactly one frame time after the start.
    double bt = line_.cfg.byteTime();
    size_t per = std::max<size_t>(1, size_t(kPacedChunk / bt));
    double t0 = monoNow();
    for (size_t i = 0; i < frame.size();) {
        size_t end = std::min(frame.size(), i + per);
        sleepUntil(t0 + double(end) * bt);
        writeAll(fd, frame.data() + i, end - i);
        i = end;
    }
}

// A pseudo-terminal keeps the speed, the stop bits and the odd-parity flag
// the board side sets; Linux forces 8 data bits and clears the parity
// enable on it, so data bits and even parity cannot be told apart.
SideFormat LinePort::sideFormat(int slave) const
{
    SideFormat f;
    termios tio{};
    if (slave < 0 || tcgetattr(slave, &tio) != 0) return f;
    f.baud = baudOf(cfgetospeed(&tio));
    f.stopBits = (tio.c_cflag & CSTOPB) ? 2 : 1;
    f.odd = (tio.c_cflag & PARODD) != 0;
    return f;
}

bool LinePort::boardSideMatches() const
{
    SideFormat f = sideFormat(board_.slave);
    if (f.baud == 0) return true;
    return f.baud == line_.cfg.baud && f.stopBits == line_.cfg.stopBits && f.odd == (line_.cfg.parity == 'O');
}

// A byte-stream partner that takes what the board side sent: logged with its
// note and its answer, which goes back to the board side. False when none did.
bool LinePort::toPeers(const Bytes& frame, double firstByte)
{
    if (line_.peers.empty()) return false;
    const SideFormat f = sideFormat(board_.slave);
    for (auto& peer : line_.peers) {
        auto taken = peer->fromBoard(line_, frame, f, monoNow());
        if (!taken) continue;
        {
            std::lock_guard<std::mutex> l(sim_.mu);
            line_.log.add({firstByte, true, frame, taken->note});
            if (!taken->answer.empty()) line_.log.add({monoNow(), false, taken->answer, taken->note});
        }
        if (!taken->answer.empty()) transmit(board_.master, taken->answer);
        return true;
    }
    return false;
}

void LinePort::dispatch(Side side, const Bytes& frame, double firstByte, bool answer)
{
    if (side == BOARD && toPeers(frame, firstByte)) return;
    // What the board side sends at another speed or format is noise on the line.
    const bool heard = side == FAR || !line_.lineCheck || boardSideMatches();
    // The other side hears every frame on the line: the far end the board's,
    // the board the far end's (before a device answers it).
    if (far_.master >= 0 && heard) transmit(side == BOARD ? far_.master : board_.master, frame);
    Bus::Outcome out;
    {
        std::lock_guard<std::mutex> l(sim_.mu);
        double now = monoNow();
        if (heard) {
            SideFormat f = sideFormat(side == BOARD ? board_.slave : far_.slave);
            out = line_.bus.process(frame, now, &f);
        } else {
            out.note = "mismatch";
        }
        if (!answer && out.answer) {
            out.answer.reset();
            out.note += out.note.empty() ? "late" : " late";
        }
        std::string note = out.note;
        if (side == FAR) note += note.empty() ? "far" : " far";
        line_.log.add({firstByte, true, frame, note});
        ++line_.requests;
        if (out.answer) {
            line_.log.add({now, false, *out.answer, ""});
            ++line_.answers;
        }
    }
    if (!out.answer) return;
    // A device's answer is on the line for both sides.
    if (side == FAR) {
        transmit(far_.master, *out.answer);
        transmit(board_.master, *out.answer);
    } else {
        transmit(board_.master, *out.answer);
        if (far_.master >= 0) transmit(far_.master, *out.answer);
    }
}

void LinePort::receive(Side side, Receiver& r, bool readable)
{
    const int fd = side == BOARD ? board_.master : far_.master;
    const bool paced = line_.pacing;
    const double gap = paced ? line_.cfg.frameGap() : std::max(kUnpacedGap, line_.cfg.frameGap());
    if (readable) {
        uint8_t buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0 && side == BOARD) benchLineSent(sim_, line_.cfg.number, buf, size_t(n));
        if (n > 0) {
            double now = monoNow();
            if (paced) {
                double start = std::max(now, r.end);
                if (r.rx.empty()) r.first = start;
                r.end = start + double(n) * line_.cfg.byteTime();
            } else {
                if (r.rx.empty()) r.first = now;
                r.end = now;
            }
            // A Modbus frame has at most 256 bytes; a talker that never pauses
            // gets its stream cut here rather than buffered without end.
            if (r.rx.size() < kMaxFrame)
                r.rx.insert(r.rx.end(), buf, buf + std::min<size_t>(size_t(n), kMaxFrame - r.rx.size()));
            // Whole frames go at once when not paced. Paced, a whole frame with
            // more bytes behind it is cut too: the master left a gap between
            // them that a late read of the pty no longer shows. Such a frame was
            // given up by the master (it only sends again after an answer or its
            // time-out), so the device acts on it but its answer is not sent.
            for (;;) {
                auto len = requestLength(r.rx.data(), r.rx.size());
                if (!len || r.rx.size() < *len || (paced && r.rx.size() == *len)) break;
                Bytes head(r.rx.begin(), r.rx.begin() + long(*len));
                if (!crcOk(head)) break;
                r.rx.erase(r.rx.begin(), r.rx.begin() + long(*len));
                dispatch(side, head, r.first, r.rx.empty());
                r.first = monoNow();
                if (paced) r.end = r.first + double(r.rx.size()) * line_.cfg.byteTime();
            }
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            ::usleep(10000);
        }
    }
    if (!r.rx.empty() && monoNow() >= r.end + gap) {
        Bytes frame;
        frame.swap(r.rx);
        dispatch(side, frame, r.first, true);
    }
}

void LinePort::run()
{
    Receiver rx[2];
    for (;;) {
        const bool paced = line_.pacing;
        const double gap = paced ? line_.cfg.frameGap() : std::max(kUnpacedGap, line_.cfg.frameGap());
        pollfd pf[3] = {{wake_[0], POLLIN, 0}, {board_.master, POLLIN, 0}, {far_.master, POLLIN, 0}};
        const nfds_t count = far_.master >= 0 ? 3 : 2;
        timespec tmo{};
        timespec* tp = nullptr;
        double until = -1;
        for (const Receiver& r : rx)
            if (!r.rx.empty()) until = until < 0 ? r.end + gap : std::min(until, r.end + gap);
        if (until >= 0) {
            tmo = toTimespec(std::max(0.0, until - monoNow()));
            tp = &tmo;
        }
        int n = ::ppoll(pf, count, tp, nullptr);
        if (n < 0 && errno != EINTR) break;
        if (pf[0].revents) break;
        for (nfds_t i = 1; i < count; ++i) {
            const Side side = i == 1 ? BOARD : FAR;
            if (pf[i].revents & (POLLHUP | POLLERR) && !(pf[i].revents & POLLIN)) ::usleep(10000);
            receive(side, rx[side], (pf[i].revents & POLLIN) != 0);
        }
    }
}

}  // namespace pdusim
