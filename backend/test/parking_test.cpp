#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "main/parking.h"
#include "pdusim/testkit.h"

namespace {

using namespace std::chrono_literals;
using Clock = server::Parking::Clock;

const auto kWait = pdusim::testkit::bound(30s);  // bound of every wait on the pool
constexpr int kMinTasks = 3;

// Reads what the client's end receives until pred holds on it, its end
// comes, or kWait passes.
bool readUntil(int fd, std::string* got, const std::function<bool(const std::string&)>& pred, bool* ended = nullptr)
{
    const auto until = Clock::now() + kWait;
    while (!pred(*got)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (ended) {
                *ended = true;
            }
            return pred(*got);
        }
        got->append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// The client's end sees its end (the pool closed or shut down the other).
bool endsWithin(int fd)
{
    std::string ignored;
    bool ended = false;
    readUntil(
        fd, &ignored, [](const std::string&) { return false; }, &ended);
    return ended;
}

// Served by the pool: answers each whole line it holds with "ok LINE\n"
// (after the test's hook, which may block) and asks to be parked for idle.
class LineClient final : public server::Parking::Client {
public:
    LineClient(int fd, Clock::duration idle, std::function<void(const std::string&)> hook,
               std::shared_ptr<std::atomic<int>> destroyed)
        : fd_(fd), idle_(idle), hook_(std::move(hook)), destroyed_(std::move(destroyed))
    {
    }
    ~LineClient() override
    {
        ::close(fd_);
        destroyed_->fetch_add(1);
    }

    std::optional<Clock::time_point> resume() override
    {
        char buffer[256];  // small: pipelined lines take several reads
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return std::nullopt;
            }
            if (n < 0) {
                break;
            }
            held_.append(buffer, static_cast<std::size_t>(n));
        }
        for (std::size_t end; (end = held_.find('\n')) != std::string::npos;) {
            const std::string line = held_.substr(0, end);
            held_.erase(0, end + 1);
            if (hook_) {
                hook_(line);
            }
            const std::string reply = "ok " + line + "\n";
            if (::send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
                return std::nullopt;
            }
        }
        return Clock::now() + idle_;
    }

private:
    int fd_;
    Clock::duration idle_;
    std::function<void(const std::string&)> hook_;
    std::shared_ptr<std::atomic<int>> destroyed_;
    std::string held_;
};

// A gate that handlers wait at until the test opens it.
class Gate {
public:
    void wait()
    {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, kWait, [this] { return open_; });
        --waiting_;
    }
    bool waitForWaiters(int n)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return waiting_ >= n; });
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

class ParkingTest : public ::testing::Test {
protected:
    ParkingTest()
    {
        server::Parking::Tuning tuning;
        tuning.leads = 2;
        tuning.minTasks = kMinTasks;
        tuning.maxTasks = 16;
        tuning.tick = 2ms;
        tuning.taskIdle = 200ms;
        start(tuning);
    }

    void start(const server::Parking::Tuning& tuning)
    {
        std::string error;
        pool_ = server::Parking::Start(tuning, &error);
        EXPECT_TRUE(pool_) << error;
    }

    ~ParkingTest() override
    {
        gate_.open();
        stopAndRelease();
        for (int fd : peers_) {
            ::close(fd);
        }
    }

    // Stops the pool and waits until its tasks have let it go.
    void stopAndRelease()
    {
        if (!pool_) {
            return;
        }
        std::weak_ptr<server::Parking> gone = pool_;
        pool_->stop();
        pool_.reset();
        const auto until = Clock::now() + kWait;
        while (!gone.expired() && Clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(gone.expired()) << "the pool's tasks end after its stop";
    }

    // A connection parked in the pool; returns the client's end.
    int connect(Clock::duration firstWait = 1h, Clock::duration idle = 1h,
                std::function<void(const std::string&)> hook = nullptr, uint64_t key = 0)
    {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0) << std::strerror(errno);
        peers_.push_back(pair[1]);
        EXPECT_TRUE(pool_->add(pair[0], std::make_unique<LineClient>(pair[0], idle, std::move(hook), destroyed_),
                               Clock::now() + firstWait, key));
        return pair[1];
    }

    // A pool of one task, which the test keeps busy.
    void startOne()
    {
        stopAndRelease();
        server::Parking::Tuning one;
        one.leads = 1;
        one.minTasks = 1;
        one.maxTasks = 1;
        one.tick = 2ms;
        start(one);
    }

    static void say(int fd, const std::string& text)
    {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }

    static bool answered(int fd, const std::string& expected)
    {
        std::string got;
        return readUntil(fd, &got, [&](const std::string& g) { return g.size() >= expected.size(); }) &&
            got == expected;
    }

    std::shared_ptr<server::Parking> pool_;
    std::shared_ptr<std::atomic<int>> destroyed_ = std::make_shared<std::atomic<int>>(0);
    std::deque<int> peers_;
    Gate gate_;
};

}  // namespace

// Many connections send their lines in pieces and several at once: each
// gets every answer, in order, whatever was buffered when it was parked.
TEST_F(ParkingTest, PipelinedLinesOfManyConnectionsAnsweredInOrder)
{
    constexpr int kConnections = 64;
    constexpr int kLines = 40;
    std::vector<int> peers;
    std::vector<std::string> expected(kConnections);
    for (int c = 0; c < kConnections; ++c) {
        peers.push_back(connect());
    }
    for (int round = 0; round < 4; ++round) {
        for (int c = 0; c < kConnections; ++c) {
            std::string burst;
            for (int l = 0; l < kLines / 4; ++l) {
                const std::string line = "c" + std::to_string(c) + " line " + std::to_string(round * kLines / 4 + l);
                burst += line + "\n";
                expected[c] += "ok " + line + "\n";
            }
            // Cut anywhere, even inside a line.
            const std::size_t cut = (burst.size() * (c % 7 + 1)) / 8;
            say(peers[c], burst.substr(0, cut));
            say(peers[c], burst.substr(cut));
        }
    }
    for (int c = 0; c < kConnections; ++c) {
        EXPECT_TRUE(answered(peers[c], expected[c])) << "connection " << c;
    }
}

// Connections blocked in their handlers hold nobody up: the lead that
// serves them is replaced, a task more being started when none is free,
// and the others, even those taken in the same batch, are answered
// meanwhile. Once the blocked ones are done, the surplus tasks end.
TEST_F(ParkingTest, BlockedHandlersHoldNobodyUp)
{
    constexpr int kBlocked = kMinTasks + 2;  // more than the pool keeps
    std::vector<int> blocked;
    for (int n = 0; n < kBlocked; ++n) {
        blocked.push_back(connect(1h, 1h, [this](const std::string& line) {
            if (line == "block") {
                gate_.wait();
            }
        }));
    }
    const int other = connect();
    for (int n = 0; n < kBlocked; ++n) {
        // The next one and another connection's line come at once.
        say(blocked[n], "block\n");
        say(other, "free " + std::to_string(n) + "\n");
        EXPECT_TRUE(answered(other, "ok free " + std::to_string(n) + "\n")) << n;
    }
    EXPECT_TRUE(gate_.waitForWaiters(kBlocked));
    EXPECT_GT(pool_->tasks(), kBlocked);
    gate_.open();
    for (int n = 0; n < kBlocked; ++n) {
        EXPECT_TRUE(answered(blocked[n], "ok block\n")) << n;
    }
    const auto until = Clock::now() + kWait;
    while (pool_->tasks() > kMinTasks && Clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(pool_->tasks(), kMinTasks) << "surplus tasks end after their idle time";
    say(other, "again\n");
    EXPECT_TRUE(answered(other, "ok again\n"));
}

// A connection parked past its deadline is closed, a new one that sends
// nothing as well as one kept alive after a request; the others stay.
TEST_F(ParkingTest, ParkedPastTheDeadlineClosed)
{
    const int silent = connect(50ms);
    const int kept = connect(1h, 50ms);
    const int patient = connect(1h, 1h);
    say(kept, "one\n");
    EXPECT_TRUE(answered(kept, "ok one\n"));
    say(patient, "one\n");
    EXPECT_TRUE(answered(patient, "ok one\n"));
    EXPECT_TRUE(endsWithin(silent));
    EXPECT_TRUE(endsWithin(kept));
    const auto until = Clock::now() + kWait;
    while (destroyed_->load() < 2 && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(destroyed_->load(), 2);
    say(patient, "two\n");
    EXPECT_TRUE(answered(patient, "ok two\n"));
}

// Bytes that came before their connection's deadline are served when a
// task is free at last, even after the deadline and after the timer that
// judges it: a machine too busy to take them up in time must not cost the
// client its connection. One that sent nothing is still closed.
TEST_F(ParkingTest, BytesInTimeServedLate)
{
    startOne();
    const int busy = connect(1h, 1h, [this](const std::string&) { gate_.wait(); });
    say(busy, "slow\n");
    ASSERT_TRUE(gate_.waitForWaiters(1));
    // The silent one's deadline passes first: the timer fires while the
    // task is busy; the other's line comes after that and before its own.
    const auto silentBy = Clock::now() + 20ms;
    const int silent = connect(20ms);
    const auto lateBy = Clock::now() + 2s;
    const int late = connect(2s);
    while (Clock::now() <= silentBy + 5ms) {
        std::this_thread::sleep_for(1ms);
    }
    say(late, "hello\n");
    const bool inTime = Clock::now() < lateBy;
    while (Clock::now() <= lateBy) {
        std::this_thread::sleep_for(5ms);
    }
    gate_.open();
    EXPECT_TRUE(answered(busy, "ok slow\n"));
    EXPECT_TRUE(endsWithin(silent));
    if (inTime) {
        EXPECT_TRUE(answered(late, "ok hello\n"));
    }
}

// A connection closed for a newcomer is reaped by its key on the calling
// task: what it holds goes at once, even while every task of the pool is
// busy. One that a task serves is not (its task sees its socket shut down).
TEST_F(ParkingTest, ReapedAtOnceWhileEveryTaskIsBusy)
{
    startOne();
    const int busy = connect(
        1h, 1h, [this](const std::string&) { gate_.wait(); }, 7);
    say(busy, "slow\n");
    ASSERT_TRUE(gate_.waitForWaiters(1));
    std::vector<int> parked;
    for (uint64_t key = 10; key < 20; ++key) {
        parked.push_back(connect(1h, 1h, nullptr, key));
    }
    for (uint64_t key = 10; key < 20; ++key) {
        EXPECT_TRUE(pool_->reap(key)) << key;
        EXPECT_EQ(destroyed_->load(), static_cast<int>(key - 9)) << "closed on the calling task";
    }
    for (int fd : parked) {
        EXPECT_TRUE(endsWithin(fd));
    }
    EXPECT_FALSE(pool_->reap(10)) << "gone already";
    EXPECT_FALSE(pool_->reap(7)) << "served by a task";
    EXPECT_FALSE(pool_->reap(99));
    gate_.open();
    EXPECT_TRUE(answered(busy, "ok slow\n"));
    // Its key still reaps it once it is parked again.
    const auto until = Clock::now() + kWait;
    while (!pool_->reap(7) && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(endsWithin(busy));
}

// A stop ends the parked connections at once and lets a handler in
// progress finish its answer; every connection is closed once the pool's
// tasks are gone, and newcomers are refused.
TEST_F(ParkingTest, StopEndsParkedConnections)
{
    std::vector<int> parked;
    for (int n = 0; n < 8; ++n) {
        parked.push_back(connect());
    }
    say(parked[0], "warm\n");
    EXPECT_TRUE(answered(parked[0], "ok warm\n"));
    const int busy = connect(1h, 1h, [this](const std::string&) { gate_.wait(); });
    say(busy, "slow\n");
    EXPECT_TRUE(gate_.waitForWaiters(1));
    pool_->stop();
    for (int fd : parked) {
        EXPECT_TRUE(endsWithin(fd));
    }
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    peers_.push_back(pair[1]);
    EXPECT_FALSE(
        pool_->add(pair[0], std::make_unique<LineClient>(pair[0], 1h, nullptr, destroyed_), Clock::now() + 1h));
    gate_.open();
    EXPECT_TRUE(answered(busy, "ok slow\n"));
    stopAndRelease();
    EXPECT_TRUE(endsWithin(busy));
    // The last task out runs the pool's destructor, which closes what is
    // left: the pool counts as gone as that begins.
    const auto until = Clock::now() + kWait;
    while (destroyed_->load() < 8 + 1 + 1 && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(destroyed_->load(), 8 + 1 + 1);
}
