// Test helpers: serial lines made of pseudo-terminals, linked at the board's
// device paths inside the sandbox's private /dev.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "board.h"
#include "pdusim/testkit.h"

namespace boardtest {

// The fixed device paths exist only in the sandbox's private /dev.
inline bool inSandbox() { return std::getenv("PDU_SANDBOX_DIR") != nullptr; }

// Board line n set to 115200 8N1 with an answer time-out in 100 ms units;
// the caller adds what else its test needs, then calls serialInit.
inline SerialBusEntry* line8N1(int n, uint8_t timeout)
{
    SerialBusEntry* e = serialGetHandler(n);
    if (e) {
        e->baud = 115200;
        e->dataBits = 8;
        e->stopBits = 1;
        e->parity = 'N';
        e->timeout = timeout;
    }
    return e;
}

// One pseudo-terminal: the test holds the master end, the slave end is
// linked at a device path. The slave stays open here too, in raw mode, so
// nothing is echoed and the master never sees a hang-up between users.
class PtyEnd {
public:
    PtyEnd()
    {
        char name[64];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        path_ = name;
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyEnd()
    {
        if (!link_.empty()) ::unlink(link_.c_str());
        ::close(master_);
        ::close(slave_);
    }
    PtyEnd(const PtyEnd&) = delete;
    PtyEnd& operator=(const PtyEnd&) = delete;

    void linkAt(const std::string& device)
    {
        ::unlink(device.c_str());
        if (::symlink(path_.c_str(), device.c_str()) != 0) throw std::runtime_error("symlink " + device);
        link_ = device;
    }
    int master() const { return master_; }
    const std::string& path() const { return path_; }

    // Reads `n` bytes over as many reads as they take, as the board reads a
    // frame of known length; fewer only when `waitMs` pass without a byte.
    std::string readBytes(size_t n, int waitMs = pdusim::testkit::boundMs(1000)) const
    {
        std::string out;
        while (out.size() < n) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0) return out;
            char buf[512];
            ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) return out;
            out.append(buf, size_t(got));
        }
        return out;
    }

    // Reads what arrives until `quietMs` pass without a byte (or `firstMs`
    // without any): for frames of a length the test does not know.
    std::string readFrame(int firstMs = pdusim::testkit::boundMs(1000),
                          int quietMs = pdusim::testkit::boundMs(20)) const
    {
        std::string out;
        int wait = firstMs;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, wait) <= 0) return out;
            char buf[512];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return out;
            out.append(buf, size_t(n));
            wait = quietMs;
        }
    }
    void write(const std::string& bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += size_t(n);
            else {
                pollfd p{master_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::string link_;
};

// Two pseudo-terminals joined back to back: a program that opens `peerPath()`
// (a libmodbus slave, say) talks to whoever opened the device linked with
// linkAt(), as over a cable.
class PtyCable {
public:
    PtyCable()
    {
        if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { relay(); });
    }
    ~PtyCable()
    {
        char c = 0;
        [[maybe_unused]] ssize_t r = ::write(stop_[1], &c, 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    void linkAt(const std::string& device) { board_.linkAt(device); }
    const std::string& peerPath() const { return peer_.path(); }

private:
    static bool copy(int from, int to)
    {
        char buf[1024];
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) return true;
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = ::write(to, buf + done, size_t(n - done));
            if (w > 0)
                done += w;
            else {
                pollfd p{to, POLLOUT, 0};
                if (::poll(&p, 1, 100) < 0) return false;
            }
        }
        return true;
    }
    void relay()
    {
        for (;;) {
            pollfd p[3] = {{board_.master(), POLLIN, 0}, {peer_.master(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) continue;
            if (p[2].revents) return;
            if (p[0].revents & POLLIN) copy(board_.master(), peer_.master());
            if (p[1].revents & POLLIN) copy(peer_.master(), board_.master());
        }
    }

    PtyEnd board_;
    PtyEnd peer_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

inline std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) s.push_back(char(b));
    return s;
}

}  // namespace boardtest
