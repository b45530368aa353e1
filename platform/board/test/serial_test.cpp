// Serial lines against pseudo-terminals linked at the board's device paths.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "board.h"
#include "pty_link.h"

using namespace boardtest;
using Clock = std::chrono::steady_clock;

namespace {

class SerialLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!inSandbox()) GTEST_SKIP() << "needs the sandbox's private /dev";
        muxInit();
        peer_.linkAt("/dev/ttyS2");
        // A calm machine's 200 ms read time-out, stretched: a peer thread held
        // up on a loaded machine still answers within it.
        line_ = line8N1(2, std::min(255, pdusim::testkit::boundMs(200) / 100));
        ASSERT_NE(line_, nullptr);
        line_->frameGapUs = 0;
        ASSERT_EQ(serialInit(line_), 0);
    }
    void TearDown() override
    {
        if (line_) serialDeInit(line_);
        muxDeInit();
    }

    PtyEnd peer_;
    SerialBusEntry* line_ = nullptr;
};

TEST(SerialTable, LinesOfTheBoard)
{
    EXPECT_EQ(mbSize, 5);
    EXPECT_EQ(serialGetHandler(-1), nullptr);
    EXPECT_EQ(serialGetHandler(mbSize), nullptr);
    for (int n = 0; n < mbSize; ++n) ASSERT_EQ(serialGetHandler(n), &mb[n]);
    EXPECT_STREQ(mb[0].device, "");
    EXPECT_STREQ(mb[1].device, "/dev/ttyS1");
    EXPECT_EQ(mb[1].type, uint32_t(SERIAL_RS485));
    EXPECT_EQ(mb[4].type, uint32_t(SERIAL_RS232));
    // Line 0 is the 1-Wire bus: it can be routed, never opened.
    EXPECT_LT(serialInit(serialGetHandler(0)), 0);
    EXPECT_EQ(muxSelectBus(serialGetHandler(0)), 0);
    EXPECT_EQ(muxSelectedBus(), 0);
    // Not an entry of the table.
    SerialBusEntry copy = mb[1];
    EXPECT_LT(serialInit(&copy), 0);
    EXPECT_LT(serialConnect(nullptr), 0);
}

TEST(SerialTable, OpenFailuresAreReported)
{
    if (!inSandbox()) GTEST_SKIP() << "needs the sandbox's private /dev";
    SerialBusEntry* e = serialGetHandler(3);
    ::unlink("/dev/ttyS3");
    e->baud = 9600;
    EXPECT_EQ(serialInit(e), -2) << "no device";
    PtyEnd peer;
    peer.linkAt("/dev/ttyS3");
    struct Case {
        uint32_t baud;
        uint8_t data, stop;
        uint32_t parity;
        int result;
    } cases[] = {
        {9600, 8, 1, 'N', 0},  {12345, 8, 1, 'N', -3}, {9600, 9, 1, 'N', -3},
        {9600, 8, 3, 'N', -3}, {9600, 8, 1, 'X', -3},  {19200, 7, 2, 'E', 0},
    };
    for (const auto& c : cases) {
        e->baud = c.baud;
        e->dataBits = c.data;
        e->stopBits = c.stop;
        e->parity = c.parity;
        EXPECT_EQ(serialInit(e), c.result) << c.baud << " " << int(c.data) << char(c.parity) << int(c.stop);
    }
    termios t{};
    ASSERT_EQ(tcgetattr(e->fd, &t), 0);
    // A pseudo-terminal keeps speed and stop bits; it forces 8 bits, no parity.
    EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_EQ(serialDeInit(e), 0);
    EXPECT_EQ(serialDeInit(e), 0) << "closing twice is harmless";
    EXPECT_EQ(e->fd, -1);
}

TEST(SerialTable, TransparencyReportedBack)
{
    if (!inSandbox()) GTEST_SKIP() << "needs the sandbox's private /dev";
    PtyEnd peer;
    peer.linkAt("/dev/ttyS4");
    SerialBusEntry* e = serialGetHandler(4);
    e->baud = 115200;
    e->dataBits = 8;
    e->stopBits = 1;
    e->parity = 'N';
    struct Case {
        uint8_t transparent;
        uint32_t port, timeout;
        uint8_t active;
        uint32_t mode;
    } cases[] = {
        {1, 60003, 1, 1, SERIAL_TRANSPARENT_FULL},
        {1, 60003, 50, 1, SERIAL_TRANSPARENT_HALF},
        {0, 60003, 3, 0, SERIAL_TRANSPARENT_HALF},
        {1, 0, 1, 0, SERIAL_TRANSPARENT_FULL},
    };
    for (const auto& c : cases) {
        e->transparent = c.transparent;
        e->tcpPort = c.port;
        e->timeout = c.timeout;
        ASSERT_EQ(serialInit(e), 0);
        EXPECT_EQ(e->transparentActive, c.active) << c.port << " " << c.timeout;
        EXPECT_EQ(e->transparencyMode, c.mode) << c.port << " " << c.timeout;
        EXPECT_STREQ(e->device, "/dev/ttyS4");
    }
    serialDeInit(e);
    EXPECT_EQ(e->transparentActive, 0);
}

TEST_F(SerialLine, FrameOutAndBack)
{
    ASSERT_EQ(serialConnect(line_), 0);
    EXPECT_EQ(muxSelectedBus(), 2);
    const std::string request = bytes({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87});
    EXPECT_EQ(serialTxData(line_, reinterpret_cast<const uint8_t*>(request.data()), int(request.size())), 8);
    EXPECT_EQ(peer_.readBytes(request.size()), request);
    const std::string answer = bytes({0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40, 0x49, 0xAD});
    peer_.write(answer);
    uint8_t buf[256];
    int n = serialRxData(line_, buf, sizeof buf);
    ASSERT_EQ(n, int(answer.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(n)), answer);
    EXPECT_EQ(serialDisconnect(line_), -1) << "the answer ended the claim";
}

TEST_F(SerialLine, NothingWithinTheTimeOut)
{
    uint8_t buf[16];
    auto t0 = Clock::now();
    EXPECT_EQ(serialRxData(line_, buf, sizeof buf), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(190)) << "the time-out waits at least 200 ms";
    uint8_t b = 0;
    EXPECT_EQ(serialReadByte(line_, &b), 0);
}

TEST_F(SerialLine, SilenceEndsAFrame)
{
    // With a 100 ms frame gap, bursts 400 ms apart are two frames and pieces
    // 2 ms apart are one (gap, pause and time-out stretched alike on a slow
    // machine, where the writer may lag).
    line_->frameGapUs = uint32_t(pdusim::testkit::boundMs(100)) * 1000;
    line_->timeout = uint8_t(std::min(255, pdusim::testkit::boundMs(1000) / 100));
    std::thread writer([&] {
        peer_.write(bytes({1, 2, 3}));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        peer_.write(bytes({4, 5}));
        pdusim::testkit::settle(std::chrono::milliseconds(400));
        peer_.write(bytes({6, 7}));
    });
    uint8_t buf[64];
    EXPECT_EQ(serialRxData(line_, buf, sizeof buf), 5);
    EXPECT_EQ(buf[4], 5);
    EXPECT_EQ(serialRxData(line_, buf, sizeof buf), 2);
    EXPECT_EQ(buf[0], 6);
    writer.join();

    // A capacity smaller than the frame returns what fits; the rest follows.
    peer_.write(bytes({9, 8, 7, 6, 5}));
    EXPECT_EQ(serialRxData(line_, buf, 3), 3);
    EXPECT_EQ(serialRxData(line_, buf, sizeof buf), 2);
    EXPECT_EQ(buf[1], 5);

    // Byte by byte.
    peer_.write(bytes({0x42, 0x43}));
    uint8_t b = 0;
    EXPECT_EQ(serialReadByte(line_, &b), 1);
    EXPECT_EQ(b, 0x42);
    EXPECT_EQ(serialReadByte(line_, &b), 1);
    EXPECT_EQ(b, 0x43);
    EXPECT_EQ(serialWriteByte(line_, 0x55), 1);
    EXPECT_EQ(peer_.readBytes(1), bytes({0x55}));
}

TEST_F(SerialLine, UntilEndsAtACompleteFrame)
{
    const auto gap = pdusim::testkit::bound(std::chrono::seconds(30));
    line_->frameGapUs = uint32_t(std::chrono::microseconds(gap).count());  // a gap that would hold the call for 30 s
    peer_.write(bytes({1, 2, 3, 4}));
    auto t0 = Clock::now();
    uint8_t buf[16];
    int n = serialRxDataUntil(
        line_, buf, sizeof buf, [](const uint8_t*, int len, void*) { return len >= 4 ? 1 : 0; }, nullptr);
    EXPECT_EQ(n, 4);
    EXPECT_LT(Clock::now() - t0, gap * 2 / 3) << "did not wait for the gap";
    line_->frameGapUs = 0;
}

// Times the calling thread went to sleep of its own accord so far: a loaded
// machine's preemptions do not count.
long sleeps()
{
    std::ifstream in("/proc/thread-self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

// A frame whose length the caller knows comes byte by byte at 9600 baud: the
// call takes it whole, sleeping while the rest is on the wire rather than
// waking for each byte.
TEST_F(SerialLine, FrameOfKnownLengthSleepsWhileTheRestIsOnTheWire)
{
    line_->baud = 9600;
    ASSERT_EQ(serialInit(line_), 0);
    std::string frame;
    for (int i = 0; i < 24; ++i) frame += char(0x10 + i);
    std::thread writer([&] {
        // A little slower than the wire, paced on absolute times: a writer
        // held up on a loaded machine catches up, as a line's bytes keep to
        // their baud rate.
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < frame.size(); ++i) {
            peer_.write(std::string(1, frame[i]));
            std::this_thread::sleep_until(start + std::chrono::microseconds(1100) * (i + 1));
        }
    });
    auto missing = [](const uint8_t*, int len, void*) { return len >= 24 ? 0 : 24 - len; };
    uint8_t buf[64];
    // Counted by its own sleeps: a loaded machine's preemptions are no
    // wake-ups of the line's.
    long before = sleeps();
    int n = serialRxFrame(line_, buf, sizeof buf, missing, nullptr);
    long woken = sleeps() - before;
    writer.join();
    ASSERT_EQ(n, 24);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(n)), frame);
    ASSERT_GE(before, 0) << "no context switch count";
    EXPECT_LT(woken, 12) << "one wake-up per byte or so";
}

// A module that takes milliseconds to turn a request round: once the line
// has learned that, one sleep covers the whole answer instead of a sleep, a
// wait for the first bytes and a sleep for the rest.
TEST_F(SerialLine, LineLearnsTheModulesTurnaround)
{
    constexpr int kExchanges = 24, kWarmUp = 8;
    const std::string request = bytes({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87});
    const std::string answer = bytes({0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40, 0x49, 0xAD});
    std::thread module([&] {
        for (int i = 0; i < kExchanges; ++i) {
            std::string got;
            while (got.size() < request.size()) {
                pollfd p{peer_.master(), POLLIN, 0};
                if (::poll(&p, 1, pdusim::testkit::boundMs(30000)) <= 0) return;
                char buf[64];
                ssize_t n = ::read(peer_.master(), buf, request.size() - got.size());
                if (n <= 0) return;
                got.append(buf, size_t(n));
            }
            // The module's turnaround, then its answer in two pieces as a
            // slow module's UART hands them on.
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            peer_.write(answer.substr(0, 5));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            peer_.write(answer.substr(5));
        }
    });
    auto missing = [](const uint8_t*, int len, void*) { return len >= 11 ? 0 : 11 - len; };
    long before = 0;
    for (int i = 0; i < kExchanges; ++i) {
        if (i == kWarmUp) before = sleeps();
        ASSERT_EQ(serialTxData(line_, reinterpret_cast<const uint8_t*>(request.data()), int(request.size())), 8);
        uint8_t buf[64];
        ASSERT_EQ(serialRxFrame(line_, buf, sizeof buf, missing, nullptr), 11) << "exchange " << i;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 11), answer);
    }
    long slept = sleeps() - before;
    module.join();
    ASSERT_GE(before, 0) << "no voluntary_ctxt_switches";
    // Per exchange: the silence before the request and the one sleep for the
    // answer; five without the learned turnaround.
    EXPECT_LT(slept, (kExchanges - kWarmUp) * 7 / 2);
}

TEST_F(SerialLine, FlushDropsStaleInput)
{
    peer_.write(bytes({1, 2, 3}));
    // Until the line holds all three: bytes still on their way when the flush
    // runs would arrive after it.
    int queued = 0;
    const auto end = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(5));
    while ((ioctl(line_->fd, FIONREAD, &queued) != 0 || queued < 3) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(queued, 3);
    EXPECT_EQ(serialRxFlush(line_), 0);
    uint8_t buf[8];
    EXPECT_EQ(serialRxData(line_, buf, sizeof buf), 0);
}

TEST_F(SerialLine, HungUpLineReadsAsSilence)
{
    SerialBusEntry* e = line8N1(3, 1);
    {
        PtyEnd gone;
        gone.linkAt("/dev/ttyS3");
        ASSERT_EQ(serialInit(e), 0);
    }
    uint8_t buf[8];
    auto t0 = Clock::now();
    EXPECT_EQ(serialRxData(e, buf, sizeof buf), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90)) << "no busy loop on a dead line";
    serialDeInit(e);
}

TEST_F(SerialLine, ClaimIsPerThreadAndEndsWithTheAnswer)
{
    line_->timeout = 10;  // claims last 1.2 s past the owner's last send
    ASSERT_EQ(serialConnect(line_), 0);
    EXPECT_EQ(serialConnect(line_), 0) << "again from the owner";

    // Another thread waits for the claim and gets it once the owner's answer is in.
    std::atomic<int> other{99};
    std::atomic<bool> started{false};
    std::thread t([&] {
        started = true;
        other = serialConnect(line_);
        if (other == 0) serialDisconnect(line_);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(other.load(), 99) << "still waiting";
    peer_.write(bytes({1}));
    uint8_t b[4];
    EXPECT_EQ(serialRxData(line_, b, sizeof b), 1);
    t.join();
    EXPECT_EQ(other.load(), 0);

    // An owner that sends without reading (a broadcast) loses the claim
    // once the answer's time would be over.
    line_->timeout = 1;
    ASSERT_EQ(serialConnect(line_), 0);
    ASSERT_EQ(serialTxData(line_, b, 1), 1);
    std::thread u([&] {
        EXPECT_EQ(serialDisconnect(line_), -1) << "not the owner";
        other = serialConnect(line_);
        if (other == 0) serialDisconnect(line_);
    });
    u.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(serialDisconnect(line_), -1) << "the claim had passed on";

    // An owner that keeps the line busy makes the others give up.
    line_->timeout = 10;
    ASSERT_EQ(serialConnect(line_), 0);
    std::atomic<bool> done{false};
    std::thread v([&] {
        other = serialConnect(line_);
        done = true;
    });
    while (!done) {
        serialTxData(line_, b, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    v.join();
    EXPECT_EQ(other.load(), -2);
    EXPECT_EQ(serialDisconnect(line_), 0);
}

TEST_F(SerialLine, ClosedLineRefusesUse)
{
    serialDeInit(line_);
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(serialConnect(line_), -1);
    EXPECT_EQ(serialTxData(line_, b, 4), -1);
    EXPECT_EQ(serialRxData(line_, b, 4), -1);
    EXPECT_EQ(serialRxFlush(line_), -1);
    ASSERT_EQ(serialInit(line_), 0);
    EXPECT_EQ(serialTxData(line_, b, 0), 0);
}

TEST(Crc, ModbusCrc16)
{
    // Known frame: read 10 holding registers of unit 1.
    const uint8_t req[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    EXPECT_EQ(crc_modbus(req, 6), 0xCDC5);
    const uint8_t framed[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    EXPECT_EQ(crc_modbus(framed, 8), 0);
    EXPECT_EQ(crc_modbus(framed, 0), 0xFFFF);

    // The table against the bitwise definition, and the zero residue, on every length.
    uint8_t data[300];
    uint32_t seed = 12345;
    for (int len = 0; len <= 256; ++len) {
        for (int i = 0; i < len; ++i) data[i] = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
        uint16_t ref = 0xFFFF;
        for (int i = 0; i < len; ++i) {
            ref ^= data[i];
            for (int b = 0; b < 8; ++b) ref = (ref & 1) ? uint16_t((ref >> 1) ^ 0xA001) : uint16_t(ref >> 1);
        }
        uint16_t crc = crc_modbus(data, len);
        ASSERT_EQ(crc, ref) << len;
        data[len] = uint8_t(crc & 0xFF);
        data[len + 1] = uint8_t(crc >> 8);
        ASSERT_EQ(crc_modbus(data, len + 2), 0) << len;
    }
}

}  // namespace
