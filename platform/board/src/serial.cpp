// Serial lines of the bus table, the bus multiplexer and the Modbus CRC.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal.h"

SerialBusEntry mb[board::kLineCount];

namespace board {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Extra wait for a claim held by another thread, beyond the line's read
// time-out: long enough for one exchange in progress to finish.
constexpr milliseconds kClaimGrace{1000};
// A claim lapses this long after its owner's connect or last send plus the
// read time-out: an owner that sends without reading (a broadcast) does not
// keep the line from the others.
constexpr milliseconds kClaimLapse{200};
// A caller that polls a closed line in a loop gets this pause per failure
// instead of spinning.
constexpr milliseconds kClosedLinePause{10};
// A module takes a while to turn a request round before its answer starts
// (milliseconds, not the 3.5 characters of the rule). A line learns that
// delay per addressed unit (the first byte of the last frame sent) from its
// answers, so that one sleep covers a whole answer: a late
// answer raises it at once by what it lacked plus this margin, an answer that
// was whole on waking lowers it by a 256th. Never more than the cap.
constexpr int kAnswerDelayMarginChars = 2;
constexpr microseconds kAnswerDelayCap{20000};

struct LineState {
    std::mutex io;  // the tty: open, close, send, receive
    std::atomic<bool> open{false};
    Clock::time_point wireFree{};                 // when the last byte sent is through
    Clock::time_point lastRxEnd{};                // end of the last frame received
    std::array<microseconds, 256> answerDelay{};  // learned turnaround beyond the rule, per unit
    uint8_t asked = 0;                            // the unit the last frame sent was for

    std::mutex claimMu;
    std::condition_variable claimCv;
    bool held = false;
    std::thread::id owner;
    Clock::time_point lapse{};  // the claim is free to take from then on
};

LineState g_lines[kLineCount];
std::atomic<int> g_muxBus{-1};

struct TableSetup {
    TableSetup()
    {
        for (int i = 0; i < kLineCount; ++i) {
            SerialBusEntry& e = mb[i];
            std::memset(&e, 0, sizeof e);
            e.baud = 115200;
            e.dataBits = 8;
            e.stopBits = 1;
            e.busUse = 1;
            e.parity = 'N';
            e.type = kLines[i].type;
            e.mode = 1;
            e.timeout = 1;
            std::strncpy(e.device, kLines[i].device, sizeof(e.device) - 1);
            e.line = kLines[i].line;
            e.fd = -1;
            e.priv = &g_lines[i];
        }
    }
} g_tableSetup;

int indexOf(const SerialBusEntry* entry)
{
    if (entry == nullptr || entry < mb || entry >= mb + kLineCount) return -1;
    return int(entry - mb);
}

bool speedOf(uint32_t baud, speed_t& speed)
{
    static const std::pair<uint32_t, speed_t> kSpeeds[] = {
        {1200, B1200},   {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (auto& s : kSpeeds) {
        if (s.first == baud) {
            speed = s.second;
            return true;
        }
    }
    return false;
}

bool parametersValid(const SerialBusEntry& e)
{
    speed_t s;
    return speedOf(e.baud, s) && e.dataBits >= 5 && e.dataBits <= 8 && (e.stopBits == 1 || e.stopBits == 2) &&
        (e.parity == 'N' || e.parity == 'O' || e.parity == 'E');
}

bool configure(int fd, const SerialBusEntry& e)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    speed_t speed = B115200;
    speedOf(e.baud, speed);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= kSizes[e.dataBits - 5] | CLOCAL | CREAD;
    if (e.parity != 'N') {
        t.c_cflag |= PARENB;
        if (e.parity == 'O') t.c_cflag |= PARODD;
        t.c_iflag |= INPCK;
    }
    if (e.stopBits == 2) t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// RS-485 direction control by the UART driver. Lines without it (RS-232
// ports, pseudo-terminals) refuse the request, which is fine.
void setRs485(int fd, bool on)
{
    serial_rs485 rs{};
    if (on) rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    ioctl(fd, TIOCSRS485, &rs);
}

// Microseconds one character takes on the wire.
double charTimeUs(const SerialBusEntry& e)
{
    unsigned bits = 1u + e.dataBits + (e.parity == 'N' ? 0u : 1u) + e.stopBits;
    uint32_t baud = e.baud ? e.baud : 115200;
    return double(bits) * 1e6 / double(baud);
}

microseconds frameGap(const SerialBusEntry& e)
{
    if (e.frameGapUs != 0) return microseconds(e.frameGapUs);
    auto rule = microseconds(int64_t(3.5 * charTimeUs(e) + 0.5));
    return std::max(rule, microseconds(SERIAL_MIN_FRAME_GAP_US));
}

// 1 readable, 0 deadline passed, -1 the line hung up or failed.
int waitReadable(int fd, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() < 0) left = std::chrono::nanoseconds(0);
        timespec ts{time_t(left.count() / 1000000000), long(left.count() % 1000000000)};
        pollfd pfd{fd, POLLIN, 0};
        int r = ppoll(&pfd, 1, &ts, nullptr);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return 0;
        if (pfd.revents & POLLIN) return 1;
        return -1;
    }
}

void releaseClaim(LineState& s, bool onlyOwner)
{
    std::lock_guard<std::mutex> lock(s.claimMu);
    if (!s.held || (onlyOwner && s.owner != std::this_thread::get_id())) return;
    s.held = false;
    s.claimCv.notify_all();
}

// The line's read time-out. The simulated board's modules are a process
// among the machine's others, which a crowded machine can hold back past the
// board's time-out: PDU_SIM_ANSWER_SCALE (1 to 10, for a test that needs
// every answer) stretches it. Unset, it is the board's own.
milliseconds answerTime(const SerialBusEntry& e)
{
    static const double scale = [] {
        const char* text = std::getenv("PDU_SIM_ANSWER_SCALE");
        double f = text != nullptr ? std::strtod(text, nullptr) : 1.0;
        return std::isfinite(f) ? std::clamp(f, 1.0, 10.0) : 1.0;
    }();
    return milliseconds(int64_t(double(e.timeout) * double(SERIAL_TIMEOUT_UNIT_MS) * scale + 0.5));
}

// The first byte may come this long after the call: the read time-out,
// counted from when the request is through (a long request at a low baud
// rate is still on the wire when the caller starts reading).
Clock::time_point firstByteDeadline(const SerialBusEntry& e, const LineState& s)
{
    auto start = std::max(Clock::now(), s.wireFree);
    return start + answerTime(e);
}

// lateBy: how long after the planned wake-up the answer was whole.
void learnAnswerDelay(LineState& s, const SerialBusEntry& e, Clock::duration lateBy)
{
    const auto margin = microseconds(int64_t(charTimeUs(e) * kAnswerDelayMarginChars + 0.5));
    const auto late = std::chrono::duration_cast<microseconds>(lateBy);
    microseconds& delay = s.answerDelay[s.asked];
    if (late > margin)
        delay = std::min(delay + late + margin, kAnswerDelayCap);
    else
        delay -= std::max(delay / 256, microseconds(std::min<int64_t>(1, delay.count())));
}

using FrameCheck = int (*)(const uint8_t*, int, void*);

// complete: non-zero once the frame is whole. missing: the bytes the frame
// still lacks, 0 once it is whole.
int receive(SerialBusEntry* entry, uint8_t* buffer, int capacity, FrameCheck complete, FrameCheck missing, void* arg,
            bool frame)
{
    int idx = indexOf(entry);
    if (idx < 0 || buffer == nullptr || capacity <= 0) return -1;
    LineState& s = g_lines[idx];
    int len = 0;
    {
        std::lock_guard<std::mutex> lock(s.io);
        if (entry->fd < 0) return -1;
        int fd = entry->fd;
        auto deadline = firstByteDeadline(*entry, s);
        Clock::time_point woke{};
        if (int whole = missing != nullptr ? missing(buffer, 0, arg) : 0; whole > 0) {
            // No answer is whole before the turnaround (3.5 characters of
            // silence and what the line has learned of its modules) and its
            // own time on the wire: one wake-up for all of it.
            auto earliest = std::max(Clock::now(), s.wireFree) +
                microseconds(int64_t(charTimeUs(*entry) * (3.5 + whole) + 0.5)) + s.answerDelay[s.asked];
            std::this_thread::sleep_until(std::min(earliest, deadline));
            woke = Clock::now();
        }
        int r = waitReadable(fd, deadline);
        bool failed = r < 0;
        auto gap = frameGap(*entry);
        // A caller that knows the frame's length waits longer for its rest.
        const bool knows = complete != nullptr || missing != nullptr;
        const microseconds midFrame = std::max<microseconds>(gap, answerTime(*entry));
        const bool rtu = entry->mode == 1;
        while (r > 0 && len < capacity) {
            ssize_t n = ::read(fd, buffer + len, size_t(frame ? capacity - len : 1));
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                n = 0;
            } else if (n <= 0) {
                failed = true;
                break;
            }
            len += int(n);
            if (!frame) break;
            if (complete != nullptr && len > 0 && complete(buffer, len, arg)) break;
            int left = missing != nullptr && len > 0 ? missing(buffer, len, arg) : -1;
            if (left == 0) {
                if (woke != Clock::time_point{}) learnAnswerDelay(s, *entry, Clock::now() - woke);
                break;
            }
            if (len >= capacity) break;
            if (rtu && len >= 4 && crc_modbus(buffer, len) == 0) break;
            // The rest cannot come faster than the baud rate: one wake-up for
            // it instead of one for each piece the UART hands on.
            if (left > 0)
                std::this_thread::sleep_for(std::min(microseconds(int64_t(charTimeUs(*entry) * left + 0.5)), midFrame));
            r = waitReadable(fd, Clock::now() + (knows ? midFrame : gap));
        }
        if (len > 0) {
            s.lastRxEnd = Clock::now();
        } else if (failed) {
            // Nobody at the other end (a hung-up pseudo-terminal): behave like
            // a silent line rather than return at once to a caller that polls
            // in a loop.
            std::this_thread::sleep_until(deadline);
        }
    }
    if (frame) releaseClaim(s, true);
    return len;
}

}  // namespace

}  // namespace board

using namespace board;

extern "C" {

SerialBusEntry* serialGetHandler(int line)
{
    if (line < 0 || line >= kLineCount) return nullptr;
    return &mb[line];
}

int serialInit(SerialBusEntry* entry)
{
    int idx = indexOf(entry);
    if (idx <= 0) return -1;
    if (!parametersValid(*entry)) {
        syslog(LOG_ERR, "Serial line %d: unsupported parameters %u %u%c%u", idx, entry->baud, unsigned(entry->dataBits),
               char(entry->parity ? entry->parity : '?'), unsigned(entry->stopBits));
        return -3;
    }
    LineState& s = g_lines[idx];
    std::lock_guard<std::mutex> lock(s.io);
    if (entry->fd >= 0) {
        ::close(entry->fd);
        entry->fd = -1;
        s.open = false;
    }
    std::memset(entry->device, 0, sizeof(entry->device));
    std::strncpy(entry->device, kLines[idx].device, sizeof(entry->device) - 1);
    entry->line = idx;
    entry->priv = &s;
    entry->transparentActive = (entry->transparent != 0 && entry->tcpPort != 0) ? 1 : 0;
    entry->transparencyMode = entry->timeout <= 1 ? SERIAL_TRANSPARENT_FULL : SERIAL_TRANSPARENT_HALF;

    int fd = ::open(entry->device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "Can't open serial port %s: %s", entry->device, std::strerror(errno));
        entry->transparentActive = 0;
        return -2;
    }
    if (!configure(fd, *entry)) {
        syslog(LOG_ERR, "Can't configure serial port %s: %s", entry->device, std::strerror(errno));
        ::close(fd);
        entry->transparentActive = 0;
        return -3;
    }
    setRs485(fd, entry->type == SERIAL_RS485);
    tcflush(fd, TCIOFLUSH);
    entry->fd = fd;
    s.wireFree = Clock::time_point{};
    s.lastRxEnd = Clock::time_point{};
    s.answerDelay.fill(microseconds(0));
    s.open = true;
    return 0;
}

int serialDeInit(SerialBusEntry* entry)
{
    int idx = indexOf(entry);
    if (idx < 0) return -1;
    LineState& s = g_lines[idx];
    {
        std::lock_guard<std::mutex> lock(s.io);
        if (entry->fd >= 0) ::close(entry->fd);
        entry->fd = -1;
        entry->transparentActive = 0;
        s.open = false;
    }
    releaseClaim(s, false);
    return 0;
}

int serialConnect(SerialBusEntry* entry)
{
    int idx = indexOf(entry);
    if (idx < 0) return -1;
    LineState& s = g_lines[idx];
    if (!s.open) {
        std::this_thread::sleep_for(kClosedLinePause);
        return -1;
    }
    {
        std::unique_lock<std::mutex> lock(s.claimMu);
        auto me = std::this_thread::get_id();
        auto readTimeout = answerTime(*entry);
        if (!(s.held && s.owner == me)) {
            auto deadline = Clock::now() + readTimeout + kClaimGrace;
            while (s.held && Clock::now() < s.lapse) {
                if (Clock::now() >= deadline) return -2;
                s.claimCv.wait_until(lock, std::min(deadline, s.lapse));
            }
            s.held = true;
            s.owner = me;
        }
        s.lapse = Clock::now() + readTimeout + kClaimLapse;
    }
    muxSelectBus(entry);
    return 0;
}

int serialDisconnect(SerialBusEntry* entry)
{
    int idx = indexOf(entry);
    if (idx < 0) return -1;
    LineState& s = g_lines[idx];
    std::lock_guard<std::mutex> lock(s.claimMu);
    if (!s.held || s.owner != std::this_thread::get_id()) return -1;
    s.held = false;
    s.claimCv.notify_all();
    return 0;
}

int serialTxData(SerialBusEntry* entry, const uint8_t* data, int length)
{
    int idx = indexOf(entry);
    if (idx < 0 || length < 0 || (data == nullptr && length > 0)) return -1;
    LineState& s = g_lines[idx];
    std::lock_guard<std::mutex> lock(s.io);
    if (entry->fd < 0) return -1;
    if (length == 0) return 0;
    s.asked = data[0];
    // RTU framing: a frame starts after at least 3.5 characters of silence,
    // also when we answer or ask right after a frame came in.
    if (s.lastRxEnd != Clock::time_point{}) {
        auto rule = microseconds(int64_t(3.5 * charTimeUs(*entry) + 0.5));
        std::this_thread::sleep_until(s.lastRxEnd + std::max(rule, microseconds(entry->interFrameUs)));
    }
    int sent = 0;
    while (sent < length) {
        ssize_t n = ::write(entry->fd, data + sent, size_t(length - sent));
        if (n > 0) {
            sent += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd pfd{entry->fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 1000) > 0 && (pfd.revents & POLLOUT)) continue;
        }
        syslog(LOG_ERR, "Serial port %s: write failed: %s", entry->device, n < 0 ? std::strerror(errno) : "stalled");
        return -1;
    }
    auto wire = microseconds(int64_t(charTimeUs(*entry) * length + 0.5));
    s.wireFree = std::max(Clock::now(), s.wireFree) + wire;
    {
        std::lock_guard<std::mutex> claim(s.claimMu);
        if (s.held && s.owner == std::this_thread::get_id()) s.lapse = s.wireFree + answerTime(*entry) + kClaimLapse;
    }
    return sent;
}

int serialRxData(SerialBusEntry* entry, uint8_t* buffer, int capacity)
{
    return receive(entry, buffer, capacity, nullptr, nullptr, nullptr, true);
}

int serialRxDataUntil(SerialBusEntry* entry, uint8_t* buffer, int capacity, int (*complete)(const uint8_t*, int, void*),
                      void* arg)
{
    return receive(entry, buffer, capacity, complete, nullptr, arg, true);
}

int serialRxFrame(SerialBusEntry* entry, uint8_t* buffer, int capacity, int (*missing)(const uint8_t*, int, void*),
                  void* arg)
{
    return receive(entry, buffer, capacity, nullptr, missing, arg, true);
}

int serialRxFlush(SerialBusEntry* entry)
{
    int idx = indexOf(entry);
    if (idx < 0) return -1;
    LineState& s = g_lines[idx];
    std::lock_guard<std::mutex> lock(s.io);
    if (entry->fd < 0) return -1;
    tcflush(entry->fd, TCIFLUSH);
    uint8_t junk[256];
    while (::read(entry->fd, junk, sizeof junk) > 0) {}
    return 0;
}

int serialRxSettle(SerialBusEntry* entry)
{
    int idx = indexOf(entry);
    if (idx < 0) return -1;
    LineState& s = g_lines[idx];
    std::lock_guard<std::mutex> lock(s.io);
    if (entry->fd < 0) return -1;
    auto gap = frameGap(*entry);
    auto limit = Clock::now() + std::max<microseconds>(gap, answerTime(*entry));
    int dropped = 0;
    uint8_t junk[256];
    while (waitReadable(entry->fd, std::min(limit, Clock::now() + gap)) > 0) {
        ssize_t n = ::read(entry->fd, junk, sizeof junk);
        if (n <= 0) break;
        dropped += int(n);
        s.lastRxEnd = Clock::now();
        if (Clock::now() >= limit) break;
    }
    return dropped;
}

int serialReadByte(SerialBusEntry* entry, uint8_t* byte)
{
    if (byte == nullptr) return -1;
    return receive(entry, byte, 1, nullptr, nullptr, nullptr, false);
}

int serialWriteByte(SerialBusEntry* entry, uint8_t byte) { return serialTxData(entry, &byte, 1) == 1 ? 1 : -1; }

int muxInit(void) { return 0; }

void muxDeInit(void) { g_muxBus = -1; }

// Each line has a UART of its own on this board; the multiplexer only
// decides where the 1-Wire master and the shared bus signals go, so routing
// is a matter of remembering the selection.
int muxSelectBus(SerialBusEntry* entry)
{
    int idx = indexOf(entry);
    if (idx < 0) return -1;
    g_muxBus = idx;
    return 0;
}

int muxSelectedBus(void) { return g_muxBus; }

uint16_t crc_modbus(const uint8_t* data, int length)
{
    static constexpr auto kTable = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = uint16_t(i);
            for (int b = 0; b < 8; ++b) c = (c & 1) ? uint16_t((c >> 1) ^ 0xA001) : uint16_t(c >> 1);
            t[i] = c;
        }
        return t;
    }();
    uint16_t crc = 0xFFFF;
    if (data == nullptr) return crc;
    for (int i = 0; i < length; ++i) crc = uint16_t((crc >> 8) ^ kTable[(crc ^ data[i]) & 0xFF]);
    return crc;
}

}  // extern "C"
