#include "bus_board.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "mdu.h"

namespace relayd {

namespace {

constexpr const char* kLinePath = "/dev/ttyS1";
constexpr int kAnswerTimeoutMs = 60;   // first byte of an answer
constexpr int kByteGapMs = 20;         // silence that ends an answer early

struct Task {
    uint8_t function;
    uint16_t reg, count;
    ReadCallback cb;
    uint16_t value;
};

struct Device {
    void* user;   // first word: the caller's record
    uint8_t address;
    ErrorHook hook = nullptr;
    std::vector<Task> tasks;
};

int64_t nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Expected answer length of a request frame (without exception).
int expectedLength(const uint8_t* frame) {
    switch (frame[1]) {
    case 3:
    case 4: return 5 + 2 * (frame[4] << 8 | frame[5]);
    case 6:
    case 16: return 8;
    default: return 256;
    }
}

}  // namespace

bool BoardBus::open() {
    fd_ = ::open(kLinePath, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return false;
    termios tio{};
    if (tcgetattr(fd_, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE);
        tio.c_cflag |= CS8 | CLOCAL | CREAD;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        tcsetattr(fd_, TCSANOW, &tio);
    }
    return true;
}

void BoardBus::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int BoardBus::rawExchange(const uint8_t* frame, int length, uint8_t* answer, int capacity) {
    if (fd_ < 0 || length < 2) return 0;
    tcflush(fd_, TCIFLUSH);   // a late answer of an earlier try must not count
    int off = 0;
    while (off < length) {
        ssize_t n = ::write(fd_, frame + off, (size_t)(length - off));
        if (n <= 0) return 0;
        off += (int)n;
    }
    int want = expectedLength(frame);
    if (frame[0] == 0) return 0;   // broadcast: no answer
    int got = 0;
    int64_t deadline = nowMs() + kAnswerTimeoutMs;
    while (got < capacity) {
        int wait = (int)(deadline - nowMs());
        if (wait <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, wait) <= 0) break;
        ssize_t n = ::read(fd_, answer + got, (size_t)(capacity - got));
        if (n <= 0) break;
        got += (int)n;
        if (got >= 2 && (answer[1] & 0x80) && got >= 5) break;
        if (got >= want) break;
        deadline = nowMs() + kByteGapMs;
    }
    return got;
}

void* BoardBus::deviceAdd(uint8_t address, void* user) {
    return new Device{user, address, nullptr, {}};
}

void* BoardBus::deviceUser(void* device) { return static_cast<Device*>(device)->user; }

void BoardBus::deviceSetErrorHook(void* device, ErrorHook hook) { static_cast<Device*>(device)->hook = hook; }

bool BoardBus::deviceAddReadTask(void* device, uint8_t function, uint16_t reg, uint16_t count, ReadCallback cb) {
    static_cast<Device*>(device)->tasks.push_back({function, reg, count, cb, 0});
    return true;
}

bool BoardBus::deviceAddWriteTask(void* device, uint16_t reg, uint16_t value) {
    static_cast<Device*>(device)->tasks.push_back({6, reg, 1, nullptr, value});
    return true;
}

int BoardBus::deviceRun(void* device) {
    Device* d = static_cast<Device*>(device);
    int all = 1;
    for (const Task& t : d->tasks) {
        uint8_t frame[8] = {d->address, t.function, (uint8_t)(t.reg >> 8), (uint8_t)t.reg, 0, 0};
        if (t.function == 6) {
            frame[4] = (uint8_t)(t.value >> 8);
            frame[5] = (uint8_t)t.value;
        } else {
            frame[4] = (uint8_t)(t.count >> 8);
            frame[5] = (uint8_t)t.count;
        }
        uint16_t crc = modbusCrc(frame, 6);
        frame[6] = (uint8_t)crc;
        frame[7] = (uint8_t)(crc >> 8);
        uint8_t answer[256];
        int n = rawExchange(frame, 8, answer, sizeof answer);
        bool good = answerGood(answer, n) && answer[0] == d->address && answer[1] == t.function;
        if (good && t.cb != nullptr) {
            int dataLen = n - 4;   // byte count and registers, without address, function and CRC
            if (dataLen < 1 || answer[2] + 1 > dataLen) good = false;
            else t.cb(device, answer + 2, answer[2] + 1);
        }
        if (!good) {
            all = 0;
            if (d->hook) d->hook(device, n == 0 ? 2 : 3);
        }
    }
    return all;
}

void BoardBus::deviceRemove(void* device) { delete static_cast<Device*>(device); }

// The on-board energy meter is read through the board library once it is in
// place; until then it reads as zero.
int32_t BoardBus::emeterRead(EmeterQuantity, int) { return 0; }
void BoardBus::emeterWrite(EmeterQuantity, int, int32_t) {}
void BoardBus::emeterCalibrationLoadApply() {}

}  // namespace relayd
