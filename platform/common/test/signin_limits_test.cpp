#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <security/pam_appl.h>

#include "pdu/signin_limits.h"

using namespace std::chrono_literals;
using signin::AddressGate;
using signin::Clock;

namespace {

class GateTest : public ::testing::Test {
protected:
    AddressGate gate{signin::GateTuning{2s, 3, 60s, 5min, 8, 30min}, [this] { return now; }};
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

    // A look that a refusal counts in the standing, an attempt let through
    // not (its check begins).
    Clock::duration waitOf(const std::string& address)
    {
        Clock::duration wait{};
        auto attempt = gate.Admit(address, &wait);
        if (!attempt) return wait;
        attempt->Checked();
        return Clock::duration::zero();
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
    EXPECT_EQ(waitOf("192.0.2.1"), 8s) << "each failure past the free ones doubles";
    now += 8s;
    EXPECT_TRUE(fail("192.0.2.1"));
    EXPECT_EQ(waitOf("192.0.2.1"), 16s);
    // A failure says how long it leaves its address refused.
    Clock::duration wait{};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(gate.Admit("192.0.2.5", &wait)->Failed(), 0s) << i;
    EXPECT_EQ(gate.Admit("192.0.2.5", &wait)->Failed(), 4s);
    // An hour later its record has faded: the address starts afresh.
    now += 1h;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(fail("192.0.2.1")) << i;
    EXPECT_EQ(waitOf("192.0.2.1"), 4s);
}

// A guesser who waits out each debt and a few seconds more: the debt is
// paid, but the record of its failures fades only over minutes, so each
// guess goes on costing the cap, about one guess a minute.
TEST_F(GateTest, APaidDebtIsNotForgotten)
{
    const std::string guesser = "192.0.2.1";
    int guesses = 0;
    const auto start = now;
    while (now - start < 10min) {
        ASSERT_TRUE(fail(guesser));
        ++guesses;
        now += waitOf(guesser) + 7s;
    }
    EXPECT_LE(guesses, 20) << "at most a few free ones and then one a minute";
    EXPECT_GE(guesses, 10);
}

TEST_F(GateTest, ARecordFadesOverMinutes)
{
    const std::string guesser = "192.0.2.1";
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(fail(guesser));
        now += waitOf(guesser);
    }
    EXPECT_GT(gate.Standing(guesser), 6.0);
    // Once it stops, its record fades within the hour, and the address is
    // forgotten.
    now += 30min;
    EXPECT_LT(gate.Standing(guesser), 1.0);
    now += 30min;
    EXPECT_EQ(gate.Standing(guesser), 0.0);
    EXPECT_EQ(gate.Standing("192.0.2.99"), 0.0) << "never failed";
}

// An address from which a sign-in succeeded is trusted for a while; a typo
// or two leave that trust, failures past the free ones end it, and a
// success comes back to it only once their record has faded. Its debts
// stay all the same.
TEST_F(GateTest, ASuccessTrustsItsAddressUntilItIsHeldBack)
{
    Clock::duration wait{};
    gate.Admit("192.0.2.3", &wait)->Succeeded("admin", 1);
    EXPECT_EQ(gate.Standing("192.0.2.3"), AddressGate::kTrusted);
    EXPECT_EQ(gate.Standing("192.0.2.4"), 0.0);
    now += 29min;
    EXPECT_EQ(gate.Standing("192.0.2.3"), AddressGate::kTrusted);
    now += 2min;
    EXPECT_EQ(gate.Standing("192.0.2.3"), 0.0) << "for the trust time";
    gate.Admit("192.0.2.3", &wait)->Succeeded("admin", 1);
    EXPECT_TRUE(fail("192.0.2.3"));
    EXPECT_EQ(gate.Standing("192.0.2.3"), AddressGate::kTrusted) << "a typo";
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(fail("192.0.2.3"));
    EXPECT_EQ(gate.Standing("192.0.2.3"), AddressGate::kTrusted) << "the free failures";
    EXPECT_TRUE(fail("192.0.2.3"));
    EXPECT_GT(waitOf("192.0.2.3"), 0s);
    EXPECT_NEAR(gate.Standing("192.0.2.3"), 5.0, 0.01) << "held back (and refused once): its trust ends";
    now += waitOf("192.0.2.3");
    gate.Admit("192.0.2.3", &wait)->Succeeded("admin", 1);
    EXPECT_GT(gate.Standing("192.0.2.3"), 3.0) << "a success meanwhile does not bring it back";
    now += 10min;
    EXPECT_EQ(gate.Standing("192.0.2.3"), AddressGate::kTrusted) << "once the record has faded";
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(fail("192.0.2.6"));
    gate.Admit("192.0.2.5", &wait)->Succeeded("admin", 1);
    EXPECT_GT(waitOf("192.0.2.6"), 0s) << "a success of another address changes nothing";
}

// Trust is worth what the sign-in that earned it is worth: a user without
// rights earns none, and the most earned within the trust time counts.
TEST_F(GateTest, ASignInWorthNothingEarnsNoTrust)
{
    Clock::duration wait{};
    gate.Admit("192.0.2.20", &wait)->Succeeded("viewer", 0);
    EXPECT_EQ(gate.Standing("192.0.2.20"), 0.0);
    EXPECT_EQ(gate.OrderOfKey(AddressGate::KeyOf("192.0.2.20")).worth, 0.0);
    gate.Admit("192.0.2.20", &wait)->Succeeded("admin", 7);
    gate.Admit("192.0.2.20", &wait)->Succeeded("viewer", 0);
    EXPECT_EQ(gate.Standing("192.0.2.20"), AddressGate::kTrusted);
    EXPECT_EQ(gate.OrderOfKey(AddressGate::KeyOf("192.0.2.20")).worth, 7.0);
}

// A failure says whether its address was refused already: of attempts let
// through together, only the one that makes it refused is its first.
TEST_F(GateTest, AFailureSaysWhetherItsAddressWasHeldAlready)
{
    Clock::duration wait{};
    std::vector<std::unique_ptr<AddressGate::Attempt>> running;
    for (int i = 0; i < 4; ++i) running.push_back(gate.Admit("192.0.2.8", &wait));
    bool wasHeld = true;
    EXPECT_EQ(running[0]->Failed({}, &wasHeld), 2s) << "with the three others still running";
    EXPECT_FALSE(wasHeld);
    EXPECT_EQ(running[1]->Failed({}, &wasHeld), 4s);
    EXPECT_TRUE(wasHeld);
}

// An attempt that the server turned away (the login pool busy, a time-out,
// its place given to another) is let go unchecked: it costs its address no
// debt and holds it back never, however often; only a refused check is paid
// for. It counts in the address's standing, fading within minutes: a trusted
// address keeps its trust through a refusal or two, not while it keeps
// asking and is refused again and again.
TEST_F(GateTest, AttemptsTurnedAwayCostNoDebt)
{
    Clock::duration wait{};
    gate.Admit("192.0.2.7", &wait)->Succeeded("admin", 1);
    for (int i = 0; i < 2; ++i) {
        auto attempt = gate.Admit("192.0.2.7", &wait);
        ASSERT_TRUE(attempt) << i;
    }
    EXPECT_EQ(gate.Standing("192.0.2.7"), AddressGate::kTrusted);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(gate.Admit("192.0.2.8", &wait)) << i;
        ASSERT_TRUE(gate.Admit("192.0.2.7", &wait)) << i;
    }
    EXPECT_EQ(waitOf("192.0.2.8"), 0s);
    EXPECT_GT(gate.Standing("192.0.2.8"), 40.0);
    EXPECT_GT(gate.Standing("192.0.2.7"), 40.0) << "its trust stands aside while it is refused";
    EXPECT_TRUE(fail("192.0.2.8"));
    EXPECT_EQ(waitOf("192.0.2.8"), 0s) << "a first failure after them is a first failure";
    now += 10min;
    EXPECT_LT(gate.Standing("192.0.2.8"), 1.1);
    EXPECT_EQ(gate.Standing("192.0.2.7"), AddressGate::kTrusted);
    // The check began: the login stack's own failure is no refusal.
    gate.Admit("192.0.2.9", &wait)->Checked();
    EXPECT_EQ(gate.Standing("192.0.2.9"), 0.0);
}

// A refusal says whether the address owes for failures or only has too
// many attempts in progress; either counts in its standing.
TEST_F(GateTest, ARefusalSaysWhetherTheAddressOwes)
{
    Clock::duration wait{};
    std::vector<std::unique_ptr<AddressGate::Attempt>> running;
    for (int i = 0; i < 4; ++i) running.push_back(gate.Admit("192.0.2.1", &wait));
    bool owing = true;
    EXPECT_FALSE(gate.Admit("192.0.2.1", &wait, &owing));
    EXPECT_FALSE(owing);
    EXPECT_NEAR(gate.Standing("192.0.2.1"), 1.0, 0.01);
    for (auto& attempt : running) attempt->Checked();
    running.clear();
    for (int i = 0; i < 4; ++i) fail("192.0.2.1");
    EXPECT_FALSE(gate.Admit("192.0.2.1", &wait, &owing));
    EXPECT_TRUE(owing);
}

// What a login stack's result lays on the credentials: every code of the
// stack, only those that refuse the credentials or the account charged.
TEST(CredentialsRefused, OnlyTheCredentialsAreTheClients)
{
    const std::map<int, bool> refused{
        {PAM_SUCCESS, false},
        {PAM_OPEN_ERR, false},
        {PAM_SYMBOL_ERR, false},
        {PAM_SERVICE_ERR, false},
        {PAM_SYSTEM_ERR, false},
        {PAM_BUF_ERR, false},
        {PAM_PERM_DENIED, true},
        {PAM_AUTH_ERR, true},
        {PAM_CRED_INSUFFICIENT, false},
        {PAM_AUTHINFO_UNAVAIL, false},
        {PAM_USER_UNKNOWN, true},
        {PAM_MAXTRIES, true},
        {PAM_NEW_AUTHTOK_REQD, true},
        {PAM_ACCT_EXPIRED, true},
        {PAM_SESSION_ERR, false},
        {PAM_CRED_UNAVAIL, false},
        {PAM_CRED_EXPIRED, true},
        {PAM_CRED_ERR, false},
        {PAM_NO_MODULE_DATA, false},
        {PAM_CONV_ERR, false},
        {PAM_AUTHTOK_ERR, true},
        {PAM_AUTHTOK_RECOVERY_ERR, false},
        {PAM_AUTHTOK_LOCK_BUSY, false},
        {PAM_AUTHTOK_DISABLE_AGING, false},
        {PAM_TRY_AGAIN, false},
        {PAM_IGNORE, false},
        {PAM_ABORT, false},
        {PAM_AUTHTOK_EXPIRED, true},
        {PAM_MODULE_UNKNOWN, false},
        {PAM_BAD_ITEM, false},
        {PAM_CONV_AGAIN, false},
        {PAM_INCOMPLETE, false},
    };
    EXPECT_EQ(refused.size(), static_cast<size_t>(_PAM_RETURN_VALUES)) << "every code of the stack";
    for (const auto& [status, charged] : refused) {
        EXPECT_EQ(signin::CredentialsRefused(status), charged) << status;
    }
    EXPECT_FALSE(signin::CredentialsRefused(_PAM_RETURN_VALUES + 5)) << "a code the stack may come to use";
}

TEST_F(GateTest, CostsAreCappedAndFollowTheLoginStacksDelay)
{
    EXPECT_TRUE(fail("192.0.2.1", 5s));
    EXPECT_EQ(waitOf("192.0.2.1"), 0s);
    EXPECT_TRUE(fail("192.0.2.1", 5s));
    EXPECT_EQ(waitOf("192.0.2.1"), 4s) << "10 s owed, 6 s let through";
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
    running.pop_back();  // ended without failing (a right password)
    EXPECT_TRUE(gate.Admit("192.0.2.1", &wait));
}

TEST_F(GateTest, AddressesCountByTheirNetwork)
{
    EXPECT_EQ(AddressGate::KeyOf("2001:db8:1:2::5"), AddressGate::KeyOf("2001:db8:1:2:ffff::9"));
    EXPECT_NE(AddressGate::KeyOf("2001:db8:1:2::5"), AddressGate::KeyOf("2001:db8:1:3::5"));
    EXPECT_NE(AddressGate::KeyOf("192.0.2.1"), AddressGate::KeyOf("192.0.2.2"));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(fail("2001:db8:1:2::" + std::to_string(i + 1))) << i;
    EXPECT_GT(waitOf("2001:db8:1:2::77"), 0s);
}

TEST_F(GateTest, TheTableKeepsItsSizeAndTheHeaviestDebts)
{
    for (int i = 0; i < 4; ++i) fail("192.0.2.1");
    for (int n = 2; n < 40; ++n) {
        fail("192.0.2." + std::to_string(n));
        now += 1ms;
    }
    EXPECT_LE(gate.Kept(), 8u);
    EXPECT_GT(waitOf("192.0.2.1"), 0s) << "the address that owes most is kept";
}

// A flood from more addresses than the table keeps makes room among its
// own: an operator's address trusted before it stays trusted, and an
// address that owes time keeps its debt while there are others to forget.
TEST_F(GateTest, AFloodOfManyAddressesForgetsNoTrustedOne)
{
    Clock::duration wait{};
    gate.Admit("192.0.2.200", &wait)->Succeeded("admin", 1);
    for (int i = 0; i < 4; ++i) fail("192.0.2.201");
    for (int n = 1; n < 100; ++n) {
        fail("198.51.100." + std::to_string(n));
        now += 1ms;
    }
    EXPECT_LE(gate.Kept(), 8u);
    EXPECT_EQ(gate.Standing("192.0.2.200"), AddressGate::kTrusted);
    EXPECT_GT(waitOf("192.0.2.201"), 0s);
}

// What an address was refused without a check counts in its standing, one
// each, halving every minute; a refusal of something else its sign-in needs
// (a place in a full table of sessions) too.
TEST_F(GateTest, RefusalsCountAndFade)
{
    Clock::duration wait{};
    for (int i = 0; i < 20; ++i) gate.Admit("192.0.2.50", &wait);
    gate.Refused("192.0.2.52");
    EXPECT_NEAR(gate.Standing("192.0.2.50"), 20.0, 0.01);
    EXPECT_NEAR(gate.Standing("192.0.2.52"), 1.0, 0.01) << "a place refused";
    EXPECT_EQ(gate.Standing("192.0.2.53"), 0.0) << "never seen";
    now += 1min;
    EXPECT_NEAR(gate.Standing("192.0.2.50"), 10.0, 0.01) << "it fades";
    now += 10min;
    EXPECT_EQ(gate.Standing("192.0.2.50"), 0.0);
}

namespace {

// One step of an address's past, so many seconds before its sign-in waits
// in the login pool's line.
struct Step {
    enum Kind {
        Fail,     // the login stack refused its password
        Refuse,   // turned away without a check (the pool busy, its place given to another)
        Succeed,  // signed in as account, worth so much
    } kind;
    int ago;
    std::string account{};
    double worth = 0;
};

struct Address {
    std::string name;
    std::vector<Step> past;
};

// n steps, one every period seconds, the last so many seconds ago.
std::vector<Step> repeated(Step::Kind kind, int n, int period, int last = 1)
{
    std::vector<Step> steps;
    for (int i = 0; i < n; ++i) steps.push_back({kind, last + i * period});
    return steps;
}

struct RankCase {
    std::string what;
    std::vector<Address> addresses;  // their sign-ins join the line in this order
    std::vector<std::string> expected;
    bool firstRuns = false;  // the first address's sign-in runs meanwhile, on the pool's other task
};

// The order in which a pool of two tasks, one held meanwhile, runs one
// sign-in of each address, all waiting together, after their pasts as the
// gate saw them. With firstRuns, the held task runs the first address's
// sign-in (it does not wait).
std::vector<std::string> rankOrder(const std::vector<Address>& addresses, bool firstRuns)
{
    const Clock::time_point start = Clock::time_point{} + 1h;
    Clock::time_point now = start;
    AddressGate gate{signin::GateTuning{2s, 3, 60s, 5min, 64, 30min}, [&now] { return now; }};
    const auto address = [](size_t i) { return "192.0.2." + std::to_string(i + 1); };
    struct Event {
        Clock::time_point at;
        size_t who;
        Step step;
    };
    std::vector<Event> events;
    for (size_t i = 0; i < addresses.size(); ++i) {
        for (const Step& step : addresses[i].past) events.push_back({start - std::chrono::seconds(step.ago), i, step});
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    for (const Event& e : events) {
        now = e.at;
        Clock::duration wait{};
        auto attempt = gate.Admit(address(e.who), &wait);
        EXPECT_TRUE(attempt) << addresses[e.who].name;
        if (attempt && e.step.kind == Step::Fail) attempt->Failed();
        if (attempt && e.step.kind == Step::Succeed) attempt->Succeeded(e.step.account, e.step.worth);
    }
    now = start;
    signin::LoginPool pool(2, 64, [&gate](const std::string& key) { return gate.OrderOfKey(key); });
    const auto far = Clock::now() + 60s;
    // Holds a task until released.
    struct Held {
        std::promise<void> release;
        std::future<signin::LoginPool::Outcome> outcome;
    };
    const auto hold = [&](Held& held, const std::string& key) {
        std::shared_future<void> released = held.release.get_future().share();
        std::atomic<bool> started{false};
        held.outcome = std::async(std::launch::async, [&pool, &started, released, key, far] {
            return pool.Run(
                [&started, released] {
                    started = true;
                    released.wait();
                },
                key, far);
        });
        while (!started) std::this_thread::yield();
    };
    Held running, blocker;
    hold(running, firstRuns ? AddressGate::KeyOf(address(0)) : "running");
    hold(blocker, "blocker");
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<std::future<signin::LoginPool::Outcome>> jobs;
    for (size_t i = firstRuns ? 1 : 0; i < addresses.size(); ++i) {
        const std::string name = addresses[i].name;
        const std::string key = AddressGate::KeyOf(address(i));
        const uint64_t before = pool.Handed();
        jobs.push_back(std::async(std::launch::async, [&, name, key] {
            return pool.Run(
                [&, name] {
                    std::lock_guard lock(mutex);
                    order.push_back(name);
                },
                key, far);
        }));
        while (pool.Handed() == before) std::this_thread::yield();
    }
    blocker.release.set_value();
    EXPECT_EQ(blocker.outcome.get(), signin::LoginPool::Outcome::Ran);
    for (auto& job : jobs) EXPECT_EQ(job.get(), signin::LoginPool::Outcome::Ran);
    running.release.set_value();
    EXPECT_EQ(running.outcome.get(), signin::LoginPool::Outcome::Ran);
    return order;
}

}  // namespace

// Where an address stands, one rule: its failures and its sign-ins refused
// without a check each count, fading (refusals within minutes); trust puts
// one sign-in of its account at a time first, by the account's worth.
TEST(LoginPoolRank, TheRankRule)
{
    using K = Step::Kind;
    const auto loop = repeated(K::Refuse, 20, 3);  // asks again and again, never checked
    const std::vector<RankCase> cases = {
        {"a trusted address goes before one never seen, which goes before one with a record",
         {{"failed", {{K::Fail, 20}}}, {"clean", {}}, {"trusted", {{K::Succeed, 60, "admin", 30}}}},
         {"trusted", "clean", "failed"}},
        {"a loop that keeps asking and is never checked goes behind an operator who failed once, and behind a "
         "clean one",
         {{"loop", loop}, {"typo", {{K::Fail, 20}}}, {"clean", {}}},
         {"clean", "typo", "loop"}},
        {"however slowly it comes to ask (once a quarter minute)",
         {{"loop", repeated(K::Refuse, 8, 15)}, {"typo", {{K::Fail, 5}}}},
         {"typo", "loop"}},
        {"an operator refused once or twice still goes before it",
         {{"loop", loop}, {"typo", {{K::Fail, 30}, {K::Refuse, 20}, {K::Refuse, 10}}}},
         {"typo", "loop"}},
        {"its refusals fade once it stops",
         {{"typo", {{K::Fail, 60}}}, {"stopped", repeated(K::Refuse, 20, 3, 600)}},
         {"stopped", "typo"}},
        {"a failure and refusals add up",
         {{"typo", {{K::Fail, 10}, {K::Refuse, 8}, {K::Refuse, 6}}}, {"refused", {{K::Refuse, 5}, {K::Refuse, 3}}}},
         {"refused", "typo"}},
        {"a trusted address goes first, its typo kept",
         {{"clean", {}}, {"trusted", {{K::Succeed, 60, "admin", 30}, {K::Fail, 30}}}},
         {"trusted", "clean"}},
        {"but not while it is refused again and again",
         {{"trusted", {{K::Succeed, 60, "oper", 7}, {K::Refuse, 9}, {K::Refuse, 7}, {K::Refuse, 5}, {K::Refuse, 3}}},
          {"clean", {}}},
         {"clean", "trusted"}},
        {"an account's trust counts once: its sign-ins count as its own, wherever they come from; while one "
         "runs, the others go behind a clean address",
         {{"oper1", {{K::Succeed, 60, "oper", 7}}},
          {"oper2", {{K::Succeed, 50, "oper", 7}}},
          {"oper3", {{K::Succeed, 40, "oper", 7}}},
          {"admin", {}}},
         {"admin", "oper2", "oper3"},
         true},
        {"each of them counts as a refusal would: an admin who mistyped once goes before them",
         {{"oper1", {{K::Succeed, 60, "oper", 7}}},
          {"oper2", {{K::Succeed, 50, "oper", 7}}},
          {"oper3", {{K::Succeed, 40, "oper", 7}}},
          {"typo", {{K::Fail, 20}}}},
         {"typo", "oper2", "oper3"},
         true},
        {"of trusts, the one worth more first",
         {{"oper", {{K::Succeed, 60, "oper", 7}}}, {"admin", {{K::Succeed, 60, "admin", 30}}}},
         {"admin", "oper"}},
        {"a user without rights earns no trust",
         {{"viewer", {{K::Succeed, 60, "viewer", 0}, {K::Refuse, 3}}}, {"clean", {}}},
         {"clean", "viewer"}},
    };
    for (const RankCase& c : cases) {
        EXPECT_EQ(rankOrder(c.addresses, c.firstRuns), c.expected) << c.what;
    }
}

// A pool of one task, kept busy by a first job until released; standings
// by key as the test sets them.
class LoginPoolTest : public ::testing::Test {
protected:
    LoginPoolTest()
    {
        blocker_ = std::async(std::launch::async, [this] {
            return pool_.Run(
                [this] {
                    blockerStarted_ = true;
                    released_.wait();
                },
                "blocker", far_);
        });
        while (!blockerStarted_) std::this_thread::yield();
    }
    ~LoginPoolTest() override { release(); }

    void release()
    {
        if (!releasedSet_) {
            releasedSet_ = true;
            release_.set_value();
            EXPECT_EQ(blocker_.get(), signin::LoginPool::Outcome::Ran);
        }
    }

    // A job that notes its name when it runs, waited for in the background.
    std::future<signin::LoginPool::Outcome> submit(const std::string& name, const std::string& key)
    {
        const uint64_t before = pool_.Handed();
        auto result = std::async(std::launch::async, [this, name, key] {
            return pool_.Run(
                [this, name] {
                    std::lock_guard lock(mutex_);
                    order_.push_back(name);
                },
                key, far_);
        });
        // In the queue, or refused at once.
        while (pool_.Handed() == before) {
            std::this_thread::yield();
        }
        return result;
    }

    // Three loops' jobs (of these keys) fill the queue, then the operator's
    // (key "operator") takes the last one's place and runs first.
    void operatorGoesFirst(const std::vector<std::string>& loopKeys)
    {
        auto loop1 = submit("loop1", loopKeys[0]);
        auto loop2 = submit("loop2", loopKeys[1]);
        auto loop3 = submit("loop3", loopKeys[2]);
        auto operatorJob = submit("operator", "operator");
        EXPECT_EQ(loop3.get(), signin::LoginPool::Outcome::Refused);
        release();
        EXPECT_EQ(operatorJob.get(), signin::LoginPool::Outcome::Ran);
        loop1.get();
        loop2.get();
        EXPECT_EQ(order(), (std::vector<std::string>{"operator", "loop1", "loop2"}));
    }

    std::vector<std::string> order()
    {
        std::lock_guard lock(mutex_);
        return order_;
    }

    std::mutex mutex_;
    std::map<std::string, double> standing_;
    std::map<std::string, double> worth_;
    std::vector<std::string> order_;
    const Clock::time_point far_ = Clock::now() + 60s;
    signin::LoginPool pool_{1, 3, [this](const std::string& key) {
                                std::lock_guard lock(mutex_);
                                return signin::Order{standing_[key], worth_[key], key};
                            }};
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<bool> blockerStarted_{false};
    bool releasedSet_ = false;
    std::future<signin::LoginPool::Outcome> blocker_;
};

TEST_F(LoginPoolTest, AnAddressWithoutFailuresGoesFirstAndLateJobsAreDropped)
{
    standing_["attacker"] = 5;
    auto attacker = submit("attacker", "attacker");
    auto operatorJob = submit("operator", "operator");
    EXPECT_EQ(pool_.Run([] {}, "late", Clock::now() + 50ms), signin::LoginPool::Outcome::TimedOut)
        << "not begun by its deadline";
    release();
    EXPECT_EQ(attacker.get(), signin::LoginPool::Outcome::Ran);
    EXPECT_EQ(operatorJob.get(), signin::LoginPool::Outcome::Ran);
    EXPECT_EQ(order(), (std::vector<std::string>{"operator", "attacker"}));
    EXPECT_EQ(pool_.Waiting(), 0u);
}

// An address refused again and again goes behind one refused now and then,
// which takes the place of the last of a full queue.
TEST_F(LoginPoolTest, AnAddressRefusedMoreGoesBehind)
{
    for (const char* loop : {"loop1", "loop2", "loop3"}) standing_[loop] = 30;
    standing_["operator"] = 2;
    operatorGoesFirst({"loop1", "loop2", "loop3"});
}

// A trusted address goes first with one sign-in at a time: while one of
// its sign-ins runs, the others it asks at once wait behind a clean
// newcomer, so an account looping its own password keeps nobody out.
TEST(LoginPoolRank, ATrustedAddressGoesFirstWithOneSignInAtATime)
{
    signin::LoginPool pool(2, 8, [](const std::string& key) {
        return key == "loop" ? signin::Order{0, 3, "loop"} : signin::Order{0};
    });
    const auto far = Clock::now() + 60s;
    std::mutex mutex;
    std::vector<std::string> order;
    // One task runs the loop's sign-in, the other a sign-in of another's.
    std::promise<void> releaseLoop, releaseOther;
    std::shared_future<void> loopReleased = releaseLoop.get_future().share();
    std::shared_future<void> otherReleased = releaseOther.get_future().share();
    std::atomic<int> started{0};
    auto hold = [&](const char* key, std::shared_future<void> released) {
        return std::async(std::launch::async, [&, key, released] {
            return pool.Run(
                [&, released] {
                    ++started;
                    released.wait();
                },
                key, far);
        });
    };
    auto running = hold("loop", loopReleased);
    auto other = hold("other", otherReleased);
    while (started < 2) std::this_thread::yield();
    std::vector<std::future<signin::LoginPool::Outcome>> jobs;
    for (const auto& [name, key] : {std::pair{"loop2", "loop"}, std::pair{"newcomer", "newcomer"}}) {
        const uint64_t before = pool.Handed();
        jobs.push_back(std::async(std::launch::async, [&, name = std::string(name), key = std::string(key)] {
            return pool.Run(
                [&, name] {
                    std::lock_guard lock(mutex);
                    order.push_back(name);
                },
                key, far);
        }));
        while (pool.Handed() == before) std::this_thread::yield();
    }
    releaseOther.set_value();
    other.get();
    for (auto& job : jobs) EXPECT_EQ(job.get(), signin::LoginPool::Outcome::Ran);
    releaseLoop.set_value();
    running.get();
    EXPECT_EQ(order, (std::vector<std::string>{"newcomer", "loop2"}));
}

// Of trusted addresses, the one whose trust is worth more goes first, and
// takes the place of the last of a full queue.
TEST_F(LoginPoolTest, OfTrustedAddressesTheOneWorthMoreGoesFirst)
{
    worth_["loop"] = 1;
    worth_["operator"] = 7;
    standing_["operator"] = 2;
    operatorGoesFirst({"loop", "loop", "loop"});
}

// Standings are taken as the jobs are ranked: an address that fails while
// its job waits goes back behind one that has not.
TEST_F(LoginPoolTest, StandingsCountWhenAJobIsChosen)
{
    auto first = submit("first", "a");
    auto second = submit("second", "b");
    {
        std::lock_guard lock(mutex_);
        standing_["a"] = 0.5;
    }
    release();
    first.get();
    second.get();
    EXPECT_EQ(order(), (std::vector<std::string>{"second", "first"}));
}

// The queue holds three: a newcomer that ranks before the last takes its
// place (that one is refused at once), one that does not is refused. Among
// addresses alike, the second job of one address ranks behind the first
// of another.
TEST_F(LoginPoolTest, AFullQueueKeepsTheBestRanked)
{
    standing_["flood"] = 4;
    auto flood1 = submit("flood1", "flood");
    auto flood2 = submit("flood2", "flood");
    auto fresh1 = submit("fresh1", "fresh");
    auto fresh2 = submit("fresh2", "fresh");
    EXPECT_EQ(flood2.get(), signin::LoginPool::Outcome::Refused) << "the last in rank goes";
    auto flood3 = submit("flood3", "flood");
    EXPECT_EQ(flood3.get(), signin::LoginPool::Outcome::Refused) << "ranks last itself";
    auto other = submit("other", "other");
    EXPECT_EQ(flood1.get(), signin::LoginPool::Outcome::Refused);
    auto operatorJob = submit("operator", "operator");
    EXPECT_EQ(fresh2.get(), signin::LoginPool::Outcome::Refused) << "the second of its address";
    EXPECT_EQ(pool_.Waiting(), 3u);
    release();
    EXPECT_EQ(fresh1.get(), signin::LoginPool::Outcome::Ran);
    EXPECT_EQ(other.get(), signin::LoginPool::Outcome::Ran);
    EXPECT_EQ(operatorJob.get(), signin::LoginPool::Outcome::Ran);
    EXPECT_EQ(order(), (std::vector<std::string>{"fresh1", "other", "operator"}));
}
