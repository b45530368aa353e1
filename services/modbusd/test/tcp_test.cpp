// The Modbus TCP transport against clients on loopback sockets: a full
// table never closes a master whose write is in hand, a write no worker took
// up yet goes with its client, and a newcomer closes a client stalled in a
// request before an idle one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pdusim/testkit.h"
#include "tcp.h"

namespace modbusd {
namespace {

using pdusim::testkit::bound;
using pdusim::testkit::boundMs;

// Writes wait until released; every frame's transaction id is recorded as
// its serving starts.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(server_.open(0,
                               [this](const uint8_t* frame, size_t length, uint32_t, uint8_t* reply, size_t* n) {
                                   const uint16_t tid = (uint16_t)(frame[0] << 8 | frame[1]);
                                   const bool write = length > modbus::kMbapHeader &&
                                       frame[modbus::kMbapHeader] == modbus::FC_WRITE_SINGLE_COIL;
                                   {
                                       std::unique_lock lock(mutex_);
                                       served_.insert(tid);
                                       changed_.notify_all();
                                       if (write) changed_.wait(lock, [this] { return released_; });
                                   }
                                   // The echo of a write, or a one-coil read's answer.
                                   if (write) {
                                       std::memcpy(reply, frame, length);
                                       *n = length;
                                   } else {
                                       std::memcpy(reply, frame, modbus::kMbapHeader + 1);
                                       reply[5] = 4;
                                       reply[modbus::kMbapHeader + 1] = 1;
                                       reply[modbus::kMbapHeader + 2] = 0;
                                       *n = modbus::kMbapHeader + 3;
                                   }
                                   return 0;
                               }),
                  0);
        port_ = server_.localPort();
        ASSERT_NE(port_, 0);
        loop_ = std::thread([this] {
            while (!quit_) server_.pass(20);
        });
    }

    void TearDown() override
    {
        release();
        quit_ = true;
        if (loop_.joinable()) loop_.join();
        server_.close();
        for (int fd : sockets_) ::close(fd);
    }

    int connectClient()
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0) << std::strerror(errno);
        sockets_.push_back(fd);
        return fd;
    }

    static std::vector<uint8_t> frame(uint16_t tid, uint8_t function)
    {
        // FC5 coil 0 on, or FC1 one coil from 0.
        const uint8_t second = function == modbus::FC_WRITE_SINGLE_COIL ? 0xFF : 0x00;
        const uint8_t count = function == modbus::FC_WRITE_SINGLE_COIL ? 0x00 : 0x01;
        return {(uint8_t)(tid >> 8), (uint8_t)tid, 0, 0, 0, 6, 1, function, 0, 0, second, count};
    }

    static void send(int fd, const std::vector<uint8_t>& bytes)
    {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
    }

    // The answer's transaction id, or -1 when the connection ended (or nothing came in time).
    static int answer(int fd)
    {
        uint8_t buffer[300];
        size_t got = 0;
        while (got < modbus::kMbapHeader || got < (size_t)modbus::tcpFrameLength(buffer, got)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, boundMs(5000)) <= 0) return -1;
            const ssize_t n = recv(fd, buffer + got, sizeof buffer - got, 0);
            if (n <= 0) return -1;
            got += (size_t)n;
        }
        return buffer[0] << 8 | buffer[1];
    }

    // Waits until every one of tids has started being served.
    bool servedAll(std::set<uint16_t> tids)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound(std::chrono::seconds(5)), [&] {
            for (uint16_t t : tids)
                if (!served_.count(t)) return false;
            return true;
        });
    }

    bool served(uint16_t tid)
    {
        std::lock_guard lock(mutex_);
        return served_.count(tid) != 0;
    }

    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    TcpServer server_;
    uint16_t port_ = 0;
    std::thread loop_;
    std::atomic<bool> quit_{false};
    std::vector<int> sockets_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<uint16_t> served_;
    bool released_ = false;
};

// A flood of connections that send nothing fills the table again and again:
// the masters whose writes are in hand keep their connections and hear the
// answers of what was carried out.
TEST_F(Fixture, FullTableNeverClosesAMasterWhoseWriteIsInHand)
{
    std::vector<int> masters;
    std::set<uint16_t> tids;
    for (uint16_t k = 1; k <= kTcpWorkers; ++k) {
        masters.push_back(connectClient());
        send(masters.back(), frame(k, modbus::FC_WRITE_SINGLE_COIL));
        tids.insert(k);
    }
    ASSERT_TRUE(servedAll(tids));
    for (int k = 0; k < 2 * kTcpMaxClients; ++k) connectClient();
    // The last newcomer is in once a read of its own is answered.
    const int last = connectClient();
    send(last, frame(100, modbus::FC_READ_COILS));
    EXPECT_EQ(answer(last), 100);
    release();
    for (size_t k = 0; k < masters.size(); ++k) EXPECT_EQ(answer(masters[k]), (int)k + 1) << "master " << k + 1;
}

// A master that goes while its write waits for a worker takes the write
// along: nobody would hear that it was carried out.
TEST_F(Fixture, WriteOfAClientGoneBeforeAWorkerTookItIsNotServed)
{
    std::vector<int> masters;
    std::set<uint16_t> tids;
    for (uint16_t k = 1; k <= kTcpWorkers; ++k) {
        masters.push_back(connectClient());
        send(masters.back(), frame(k, modbus::FC_WRITE_SINGLE_COIL));
        tids.insert(k);
    }
    ASSERT_TRUE(servedAll(tids));
    const int waiting = connectClient();
    send(waiting, frame(50, modbus::FC_WRITE_SINGLE_COIL));
    // Its write is queued once another client's read, sent after it, is answered.
    const int reader = connectClient();
    send(reader, frame(60, modbus::FC_READ_COILS));
    ASSERT_EQ(answer(reader), 60);
    ::close(waiting);
    sockets_.erase(std::find(sockets_.begin(), sockets_.end(), waiting));
    // The hang-up is taken, and its client dropped at the end of that pass,
    // before a read sent after it is answered, and before the next one.
    send(reader, frame(61, modbus::FC_READ_COILS));
    ASSERT_EQ(answer(reader), 61);
    send(reader, frame(62, modbus::FC_READ_COILS));
    ASSERT_EQ(answer(reader), 62);
    release();
    for (size_t k = 0; k < masters.size(); ++k) ASSERT_EQ(answer(masters[k]), (int)k + 1);
    // The queue is first in, first out: a write sent after the answers starts after the gone one would have.
    send(masters[0], frame(70, modbus::FC_WRITE_SINGLE_COIL));
    ASSERT_EQ(answer(masters[0]), 70);
    send(masters[0], frame(71, modbus::FC_WRITE_SINGLE_COIL));
    ASSERT_EQ(answer(masters[0]), 71);
    EXPECT_FALSE(served(50));
}

// A table full of clients stalled in the middle of a request (a byte now and
// then, slowloris) gives way to a newcomer by closing one of them, not the
// master that polls now and then.
TEST_F(Fixture, NewcomerClosesAStalledRequestBeforeAnIdleMaster)
{
    const int master = connectClient();
    send(master, frame(1, modbus::FC_READ_COILS));
    ASSERT_EQ(answer(master), 1);
    std::vector<int> stalled;
    for (int k = 1; k < kTcpMaxClients; ++k) {
        stalled.push_back(connectClient());
        send(stalled.back(), {0});
    }
    const int newcomer = connectClient();
    send(newcomer, frame(2, modbus::FC_READ_COILS));
    ASSERT_EQ(answer(newcomer), 2);
    send(master, frame(3, modbus::FC_READ_COILS));
    EXPECT_EQ(answer(master), 3);
}

}  // namespace
}  // namespace modbusd
