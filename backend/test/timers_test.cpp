#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "session/timers.h"
#include "utils/watchdog.h"

using namespace std::chrono_literals;

namespace {

// Lets the timer task reach its wait on the earliest deadline. How long it
// takes does not decide the outcome: a task that has not waited yet only
// makes a round harmless.
void letTaskWait() { std::this_thread::sleep_for(20ms); }

}  // namespace

// The task waits on the earliest timer; that timer is stopped during the wait
// and a new one wakes the task. A wait that kept a reference to the stopped
// timer's deadline reads freed memory on waking (AddressSanitizer).
TEST(ThreadTimers, TimerStoppedWhileTheTaskWaitsOnIt)
{
    session::ThreadTimers timers;
    std::atomic<int> fired{0};
    for (int round = 0; round < 5; ++round) {
        const auto id = timers.Start(1h, [&] { ++fired; });
        letTaskWait();
        EXPECT_TRUE(timers.Stop(id));
        std::promise<void> woke;
        timers.Start(0s, [&] { woke.set_value(); });
        woke.get_future().wait();
    }
    EXPECT_EQ(fired, 0);
}

TEST(ThreadTimers, FiresInDeadlineOrderAndStopsPendingOnly)
{
    session::ThreadTimers timers;
    std::mutex m;
    std::vector<int> order;
    std::promise<void> last;
    auto record = [&](int n) {
        std::lock_guard lock(m);
        order.push_back(n);
    };
    const auto stopped = timers.Start(30ms, [&] { record(9); });
    timers.Start(60ms, [&] {
        record(2);
        last.set_value();
    });
    const auto first = timers.Start(10ms, [&] { record(1); });
    EXPECT_TRUE(timers.Stop(stopped));
    last.get_future().wait();
    EXPECT_FALSE(timers.Stop(first)) << "fired already";
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ThreadTimers, ThrowingCallbackLeavesTheTaskRunning)
{
    session::ThreadTimers timers;
    std::promise<void> after;
    timers.Start(0s, [] { throw std::runtime_error("callback fault"); });
    timers.Start(5ms, [&] { after.set_value(); });
    after.get_future().wait();
}

// The same for the request watchdog: a guard dropped while the watchdog waits
// on its limit, then a new guard.
TEST(Watchdog, GuardDroppedWhileTheWatchdogWaitsOnIt)
{
    for (int round = 0; round < 5; ++round) {
        {
            auto guard = watchdog::Arm(std::chrono::hours(1), "Handler didn't exit after 3600 seconds timeout");
            letTaskWait();
        }
        auto next = watchdog::Arm(std::chrono::hours(1), "Handler didn't exit after 3600 seconds timeout");
        letTaskWait();
    }
}

// A task's later guard is held to its own limit, whether the timer left by
// an earlier guard fires before that limit or after it.
TEST(WatchdogDeathTest, LaterGuardOfATaskEndsTheProcessAtItsLimit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            {
                auto first = watchdog::Arm(std::chrono::milliseconds(20), "first");
            }
            auto second = watchdog::Arm(std::chrono::milliseconds(60), "second limit passed");
            std::this_thread::sleep_for(10s);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            {
                auto first = watchdog::Arm(std::chrono::hours(1), "first");
            }
            auto second = watchdog::Arm(std::chrono::milliseconds(20), "second limit passed");
            std::this_thread::sleep_for(10s);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(Watchdog, TimerFiringAfterTheGuardsAreGoneEndsNothing)
{
    {
        auto guard = watchdog::Arm(std::chrono::milliseconds(20), "ended with no guard held");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 20; ++i) {
        auto guard = watchdog::Arm(std::chrono::seconds(30), "ended with no guard held");
    }
}

TEST(WatchdogDeathTest, LimitPassedEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto guard = watchdog::Arm(std::chrono::milliseconds(1), "limit passed");
            std::this_thread::sleep_for(10s);
        },
        ::testing::ExitedWithCode(1), "");
}
