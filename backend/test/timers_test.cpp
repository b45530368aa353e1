#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "pdusim/testkit.h"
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
    // Started out of their order. The stopped one's deadline lies between
    // the two that fire, so one that still fired would break the order; it
    // is far enough off that a loaded machine stops it before it is due, and
    // the last one as far again.
    const auto step = pdusim::testkit::bound(250ms);
    const auto stopped = timers.Start(10ms + step, [&] { record(9); });
    timers.Start(10ms + 2 * step, [&] {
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

// A guard past its limit gives its request up, once, off the guarded task,
// which runs on; a later guard of the task is held to its own limit, whether
// the timer left by an earlier guard fires before that limit or after it.
TEST(Watchdog, LimitPassedGivesTheRequestUpAndTheTaskRunsOn)
{
    for (const auto earlier : {20ms, 3600000ms}) {
        {
            auto first = watchdog::Arm(earlier, "first");
        }
        std::promise<std::thread::id> gaveUp;
        std::atomic<int> calls{0};
        auto guard = watchdog::Arm(30ms, "second limit passed", [&] {
            if (++calls == 1) gaveUp.set_value(std::this_thread::get_id());
        });
        auto given = gaveUp.get_future();
        ASSERT_EQ(given.wait_for(pdusim::testkit::bound(30s)), std::future_status::ready);
        EXPECT_NE(given.get(), std::this_thread::get_id());
        EXPECT_TRUE(watchdog::GivenUp());
        EXPECT_EQ(watchdog::Left(), 0ms);
        EXPECT_EQ(watchdog::Running(), 1) << "the handler has not returned yet";
        EXPECT_TRUE(guard.End());
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(watchdog::Running(), 0);
        EXPECT_FALSE(watchdog::GivenUp());
    }
}

// A handler sees the time its request has left: the outermost guard's, a
// nested one's limit notwithstanding.
TEST(Watchdog, LeftIsTheOutermostGuardsTime)
{
    EXPECT_EQ(watchdog::Left(), std::chrono::milliseconds::max()) << "no guard";
    auto outer = watchdog::Arm(10s, "outer");
    auto inner = watchdog::Arm(1s, "inner");
    const auto left = watchdog::Left();
    EXPECT_LE(left, 10s);
    EXPECT_GT(left, 1s);
    inner.End();
    outer.End();
    EXPECT_EQ(watchdog::Left(), std::chrono::milliseconds::max());
}

TEST(Watchdog, TimerFiringAfterTheGuardsAreGoneEndsNothing)
{
    std::atomic<int> calls{0};
    {
        auto guard = watchdog::Arm(std::chrono::milliseconds(20), "ended with no guard held", [&] { ++calls; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 20; ++i) {
        auto guard = watchdog::Arm(std::chrono::seconds(30), "ended with no guard held", [&] { ++calls; });
        EXPECT_FALSE(guard.End());
    }
    EXPECT_EQ(calls, 0);
}

// The guard's end waits for a give-up that is running, so that the callback
// never outlives what it uses.
TEST(Watchdog, EndWaitsForARunningGiveUp)
{
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    auto guard = watchdog::Arm(1ms, "limit passed", [&] {
        entered.set_value();
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    entered.get_future().wait();
    EXPECT_TRUE(guard.End());
    EXPECT_TRUE(finished);
}

// A fault fails the request alone: 500, and the process runs on. Given up
// at the limit, the request's answer is the timeout's.
TEST(Watchdog, ServeAnswersFaultsAndRequestsGivenUp)
{
    web::Response fault;
    watchdog::Serve(std::chrono::seconds(10), "limit", fault, [] { throw std::runtime_error("test fault"); });
    EXPECT_EQ(fault.status, 500);
    web::Response late;
    watchdog::Serve(std::chrono::seconds(1), "limit", late, [&] {
        late.status = 200;
        while (!watchdog::GivenUp()) std::this_thread::sleep_for(10ms);
    });
    EXPECT_EQ(late.status, 503);
    EXPECT_EQ(late.body, "Request timed out\n");
    web::Response fine;
    watchdog::Serve(std::chrono::seconds(10), "limit", fine, [&] { fine.body = "ok"; });
    EXPECT_EQ(fine.status, 200);
    EXPECT_EQ(fine.body, "ok");
}
