/*
 * Tests for the sign-in limits, driven by a clock the fixture sets by hand. An AddressGate admits
 * an attempt per address key or refuses it with a wait, and each failure adds to that key's debt.
 * A LoginPool runs sign-in jobs on a fixed number of workers, taking those of fewer failures first
 * and dropping jobs not begun by their deadline.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "handlers/signin_limits.h"

using namespace std::chrono_literals;
using signin::AddressGate;
using signin::Clock;

namespace {

class GateTest : public ::testing::Test {
protected:
    // The gate reads time only through this lambda, so tests move time by changing now and never
    // sleep.
    AddressGate gate{signin::GateTuning{2s, 3, 60s, 8}, [this] { return now; }};
    Clock::time_point now = Clock::time_point{} + 1h;

    // Lets an attempt through and fails it; false when refused.
    bool fail(const std::string& address, Clock::duration delay = {})
    {
        Clock::duration wait{};
        auto attempt = gate.Admit(address, &wait);
        if (!attempt) return false;
        attempt->Failed(delay);
        return true;
    }

    Clock::duration waitOf(const std::string& address)
    {
        Clock::duration wait{};
        // An admitted attempt is dropped here at once without failing, which leaves the address's
        // debt as it was.
        return gate.Admit(address, &wait) ? Clock::duration::zero() : wait;
    }
};

}  // namespace

TEST_F(GateTest, FreeFailuresThenTheAddressWaitsOutItsDebt)
{
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fail("192.0.2.1")) << i;
    EXPECT_TRUE(fail("192.0.2.1")) << "a debt of the free failures' worth still lets one through";
    EXPECT_EQ(waitOf("192.0.2.1"), 4s) << "the fourth cost twice the least";
    EXPECT_EQ(waitOf("192.0.2.2"), 0s) << "another address is not held";
    now += 3s;
    EXPECT_EQ(waitOf("192.0.2.1"), 1s);
    now += 1s;
    EXPECT_TRUE(fail("192.0.2.1"));
    // The expected waits fit costs of 2, 2, 2, 4, 8 and 16 s less a 6 s allowance. After the 4 s
    // wait, 6 s is owed; adding 8 s gives 14 s, or an 8 s wait.
    EXPECT_EQ(waitOf("192.0.2.1"), 8s) << "each failure past the free ones doubles";
    now += 8s;
    EXPECT_TRUE(fail("192.0.2.1"));
    EXPECT_EQ(waitOf("192.0.2.1"), 16s);
    // A failure says how long it leaves its address refused.
    Clock::duration wait{};
    // Failed() returns the wait the failure leaves, so it is 0 s while the free failures last.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(gate.Admit("192.0.2.5", &wait)->Failed(), 0s) << i;
    EXPECT_EQ(gate.Admit("192.0.2.5", &wait)->Failed(), 4s);
    // Paid up, the address starts afresh.
    now += 1h;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(fail("192.0.2.1")) << i;
}

TEST_F(GateTest, CostsAreCappedAndFollowTheLoginStacksDelay)
{
    EXPECT_TRUE(fail("192.0.2.1", 5s));
    EXPECT_EQ(waitOf("192.0.2.1"), 0s);
    EXPECT_TRUE(fail("192.0.2.1", 5s));
    EXPECT_EQ(waitOf("192.0.2.1"), 4s) << "10 s owed, 6 s let through";
    // Each round pays off the current wait before failing again, so only the cap, not leftover
    // debt, limits the final wait.
    for (int i = 0; i < 20; ++i) {
        now += waitOf("192.0.2.9");
        ASSERT_TRUE(fail("192.0.2.9")) << i;
    }
    EXPECT_EQ(waitOf("192.0.2.9"), 60s) << "never more than the cap per failure";
}

TEST_F(GateTest, AttemptsInProgressCountAsFailures)
{
    Clock::duration wait{};
    std::vector<std::unique_ptr<AddressGate::Attempt>> running;
    for (int i = 0; i < 4; ++i) {
        running.push_back(gate.Admit("192.0.2.1", &wait));
        ASSERT_TRUE(running.back()) << i;
    }
    EXPECT_FALSE(gate.Admit("192.0.2.1", &wait)) << "a burst gets the free failures' worth at once";
    EXPECT_EQ(wait, 2s);
    // Destroying an attempt that never called Failed() takes back its charge, so the next Admit
    // succeeds.
    running.pop_back();  // ended without failing (a right password)
    EXPECT_TRUE(gate.Admit("192.0.2.1", &wait));
    EXPECT_EQ(running.front()->Failures(), 0);
}

TEST_F(GateTest, AddressesCountByTheirNetwork)
{
    EXPECT_EQ(AddressGate::KeyOf("2001:db8:1:2::5"), AddressGate::KeyOf("2001:db8:1:2:ffff::9"));
    EXPECT_NE(AddressGate::KeyOf("2001:db8:1:2::5"), AddressGate::KeyOf("2001:db8:1:3::5"));
    EXPECT_NE(AddressGate::KeyOf("192.0.2.1"), AddressGate::KeyOf("192.0.2.2"));
    // The four addresses share one /64, so their failures build one debt that a fifth address of
    // that network inherits.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(fail("2001:db8:1:2::" + std::to_string(i + 1))) << i;
    EXPECT_GT(waitOf("2001:db8:1:2::77"), 0s);
}

TEST_F(GateTest, TheTableKeepsItsSizeAndTheHeaviestDebts)
{
    for (int i = 0; i < 4; ++i) fail("192.0.2.1");
    for (int n = 2; n < 40; ++n) {
        fail("192.0.2." + std::to_string(n));
        // Stepping time by 1 ms gives each entry its own moment as the table fills past its size
        // of 8.
        now += 1ms;
    }
    EXPECT_LE(gate.Kept(), 8u);
    EXPECT_GT(waitOf("192.0.2.1"), 0s) << "the address that owes most is kept";
}

TEST(LoginPool, FewerFailuresGoFirstAndLateJobsAreDropped)
{
    signin::LoginPool pool(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blockerStarted{false};
    const auto far = Clock::now() + 60s;
    // The blocker holds the pool's single worker until released, so later jobs must queue.
    auto blocker = std::async(std::launch::async, [&] {
        return pool.Run(
            [&] {
                blockerStarted = true;
                released.wait();
            },
            0, "a", far);
    });
    while (!blockerStarted) std::this_thread::yield();
    std::mutex mutex;
    std::vector<std::string> order;
    auto job = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            order.push_back(name);
        };
    };
    auto attacker = std::async(std::launch::async, [&] { return pool.Run(job("attacker"), 5, "b", far); });
    while (pool.Waiting() < 1) std::this_thread::yield();
    auto operatorJob = std::async(std::launch::async, [&] { return pool.Run(job("operator"), 0, "c", far); });
    while (pool.Waiting() < 2) std::this_thread::yield();
    // This Run blocks the test thread while the worker is still held, so the job's 50 ms deadline
    // passes before it can begin.
    EXPECT_FALSE(pool.Run(job("late"), 0, "d", Clock::now() + 50ms)) << "not begun by its deadline";
    release.set_value();
    EXPECT_TRUE(blocker.get());
    EXPECT_TRUE(attacker.get());
    EXPECT_TRUE(operatorJob.get());
    EXPECT_EQ(order, (std::vector<std::string>{"operator", "attacker"}));
    EXPECT_EQ(pool.Waiting(), 0u);
}
