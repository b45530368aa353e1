// The relay client's requests against a stand-in for relayd's request
// thread, which takes one request at a time and posts its receipt as relayd
// does (without waiting: a full receipt queue loses it): for a switch its
// tag, with the refusal bit when the switch came after its acceptBefore.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "pdusim/testkit.h"
#include "pdu/relays.h"

namespace {

constexpr const char* kClientQueue = "/mq-relays-out-test";

class RelaydStandIn {
public:
    RelaydStandIn()
    {
        mq_unlink(kRelaysQueueName);
        mq_unlink(kClientQueue);
        mq_attr attr{};
        attr.mq_maxmsg = kRelaysQueueDepth;
        attr.mq_msgsize = kRelaysQueueMessageSize;
        queue_ = mq_open(kRelaysQueueName, O_RDWR | O_CREAT, 0600, &attr);
    }
    ~RelaydStandIn()
    {
        stop();
        mq_close(queue_);
        mq_unlink(kRelaysQueueName);
        mq_unlink(kClientQueue);
    }
    bool ok() const { return queue_ != (mqd_t)-1; }

    // Takes `count` requests, one every `pause`, each receipted at once.
    void start(int count, std::chrono::microseconds pause)
    {
        thread_ = std::thread([this, count, pause] {
            for (int i = 0; i < count; ++i) {
                std::this_thread::sleep_for(pause);
                RelaysRequest r{};
                timespec deadline{};
                clock_gettime(CLOCK_REALTIME, &deadline);
                deadline.tv_sec += pdusim::testkit::boundSeconds(10);
                if (mq_timedreceive(queue_, reinterpret_cast<char*>(&r), sizeof r, nullptr, &deadline) != sizeof r)
                    return;
                keep(r);
                post(r);
            }
        });
    }
    void stop()
    {
        if (thread_.joinable()) thread_.join();
    }
    // Takes `count` waiting requests at once; their receipts are posted now,
    // or held until postHeld (relayd between taking and receipting).
    void take(int count, bool receipt)
    {
        for (int i = 0; i < count; ++i) {
            RelaysRequest r{};
            if (mq_receive(queue_, reinterpret_cast<char*>(&r), sizeof r, nullptr) != sizeof r) return;
            keep(r);
            held_.push_back(r);
            if (receipt) postHeld();
        }
    }
    void postHeld()
    {
        for (const RelaysRequest& r : held_) post(r);
        held_.clear();
    }
    void dropHeld() { held_.clear(); }
    std::vector<RelaysRequest> taken()
    {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    std::vector<int> loads()
    {
        std::vector<int> loads;
        for (const RelaysRequest& r : taken()) loads.push_back(r.load);
        return loads;
    }
    int lostReceipts() const { return lostReceipts_; }
    long waiting() const
    {
        mq_attr attr{};
        return mq_getattr(queue_, &attr) == 0 ? attr.mq_curmsgs : -1;
    }
    bool refuseAll = false;
    int lostLoad = -1;  // its switches are refused as nobody's to carry out

private:
    void keep(const RelaysRequest& r)
    {
        std::lock_guard lock(mutex_);
        taken_.push_back(r);
    }
    void post(const RelaysRequest& r)
    {
        RelaysReceipt receipt = 0;
        if (r.cmd == RELAYS_CMD_LOAD_SWITCH || r.cmd == RELAYS_CMD_LOAD_SWITCH_GLOBAL ||
            r.cmd == RELAYS_CMD_LOADS_SWITCH) {
            receipt = (RelaysReceipt)(r.receiptTag & kRelaysReceiptTagMask);
            if (refuseAll || relaysAcceptPassed(r.acceptBefore, relaysClockMs())) receipt |= kRelaysReceiptRefused;
            if (r.load == lostLoad) receipt |= kRelaysReceiptRefused | kRelaysReceiptLost;
        }
        mqd_t q = mq_open(r.receiptQueue, O_WRONLY | O_NONBLOCK);
        if (q == (mqd_t)-1 || mq_send(q, reinterpret_cast<const char*>(&receipt), 1, kRelaysReplyPriority) != 0)
            ++lostReceipts_;
        if (q != (mqd_t)-1) mq_close(q);
    }

    mqd_t queue_ = (mqd_t)-1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<RelaysRequest> taken_;
    std::vector<RelaysRequest> held_;
    std::atomic<int> lostReceipts_{0};
};

// More switches in a row than relayd's queue and the receipt queue hold:
// each returns once relayd accepted it, in order, and no receipt is lost.
TEST(RelaysClient, SwitchesReturnOnceAcceptedInOrder)
{
    RelaydStandIn relayd;
    ASSERT_TRUE(relayd.ok());
    ASSERT_EQ(pduRelaysBegin(kClientQueue), 0);
    constexpr int kCount = 3 * kRelaysQueueDepth;
    relayd.start(kCount + 1, std::chrono::microseconds(500));
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(pduRelaysLoadSwitch(0, (uint8_t)i, i % 2, nullptr), kRelaysAccepted) << i;
    const uint8_t states[3] = {1, 0, 1};
    ASSERT_EQ(pduRelaysLoadsSwitch(1, 40, 2, states, 5000), kRelaysAccepted);
    relayd.stop();
    pduRelaysEnd();
    std::vector<int> expected;
    for (int i = 0; i < kCount; ++i) expected.push_back(i);
    expected.push_back(40);
    EXPECT_EQ(relayd.loads(), expected);
    EXPECT_EQ(relayd.lostReceipts(), 0);
    const RelaysRequest last = relayd.taken().back();
    EXPECT_EQ(last.cmd, RELAYS_CMD_LOADS_SWITCH);
    EXPECT_EQ(last.cpdu, 1);
    EXPECT_EQ(last.loadCount, 2);
    EXPECT_EQ(last.loadStates[0], 1);
    EXPECT_EQ(last.loadStates[1], 0);
    EXPECT_EQ(last.loadStates[2], 0) << "only the outlets of the write";
    for (const RelaysRequest& r : relayd.taken()) {
        EXPECT_NE(r.acceptBefore, 0u);
        EXPECT_NE(r.receiptTag, 0u);
    }
}

// A switch relayd refuses, or does not accept within the wait, is busy. The
// call returns only after the request's acceptBefore has passed, so relayd
// can never carry out a switch whose caller answered "not done"; a switch
// that found no room in relayd's queue is not queued at all.
TEST(RelaysClient, SwitchNotAcceptedInTimeIsBusyAndExpired)
{
    RelaydStandIn relayd;
    ASSERT_TRUE(relayd.ok());
    ASSERT_EQ(pduRelaysBegin(kClientQueue), 0);
    relayd.refuseAll = true;
    relayd.start(1, std::chrono::microseconds(0));
    EXPECT_EQ(pduRelaysLoadSwitch(0, 1, 1, nullptr), kRelaysBusy) << "refused";
    relayd.stop();

    const uint8_t on = 1;
    std::vector<uint32_t> returned;
    for (int i = 0; i <= kRelaysQueueDepth; ++i) {
        EXPECT_EQ(pduRelaysLoadsSwitch(0, (uint8_t)i, 1, &on, 40), kRelaysBusy) << i;
        returned.push_back(relaysClockMs());
    }
    EXPECT_EQ(relayd.waiting(), kRelaysQueueDepth) << "the last one found no room: never queued";
    relayd.take(kRelaysQueueDepth, true);
    const std::vector<RelaysRequest> taken = relayd.taken();
    ASSERT_EQ(taken.size(), 1u + kRelaysQueueDepth);
    for (int i = 0; i < kRelaysQueueDepth; ++i)
        EXPECT_TRUE(relaysAcceptPassed(taken[i + 1].acceptBefore, returned[i])) << i;
    EXPECT_EQ(relayd.lostReceipts(), 0);
    pduRelaysEnd();
    EXPECT_LT(pduRelaysLoadSwitch(0, 1, 1, nullptr), 0) << "a closed client";
}

// The receipts of switches given up on come late: a later switch is not
// answered by them, only by its own.
TEST(RelaysClient, LateReceiptsAnswerNoLaterSwitch)
{
    RelaydStandIn relayd;
    ASSERT_TRUE(relayd.ok());
    ASSERT_EQ(pduRelaysBegin(kClientQueue), 0);
    const uint8_t on = 1;
    EXPECT_EQ(pduRelaysLoadsSwitch(0, 1, 1, &on, 40), kRelaysBusy);
    relayd.take(1, true);  // taken late: refused, its receipt waits
    EXPECT_EQ(pduRelaysLoadsSwitch(0, 2, 1, &on, 40), kRelaysBusy) << "its own receipt never came";
    relayd.take(1, false);
    relayd.dropHeld();
    relayd.start(1, std::chrono::microseconds(0));
    EXPECT_EQ(pduRelaysLoadsSwitch(0, 3, 1, &on, 5000), kRelaysAccepted);
    relayd.stop();
    EXPECT_EQ(relayd.loads(), (std::vector<int>{1, 2, 3}));
    pduRelaysEnd();
}

// Other requests are queued without waiting while relayd has taken some but
// not yet receipted them: no more are queued than the receipt queue can
// hold receipts for, however late the client drains it.
TEST(RelaysClient, RequestsOweNoMoreReceiptsThanTheReceiptQueueHolds)
{
    RelaydStandIn relayd;
    ASSERT_TRUE(relayd.ok());
    ASSERT_EQ(pduRelaysBegin(kClientQueue), 0);
    for (int i = 0; i < kRelaysQueueDepth; ++i) EXPECT_EQ(pduRelaysLoadReboot(0, (uint8_t)i, nullptr), 0) << i;
    EXPECT_NE(pduRelaysLoadReboot(0, 10, nullptr), 0) << "relayd's queue is full";
    relayd.take(5, false);
    EXPECT_NE(pduRelaysLoadReboot(0, 10, nullptr), 0) << "ten receipts owed";
    relayd.postHeld();
    for (int i = 10; i < 15; ++i) EXPECT_EQ(pduRelaysLoadReboot(0, (uint8_t)i, nullptr), 0) << i;
    relayd.take(kRelaysQueueDepth, true);
    EXPECT_EQ(relayd.lostReceipts(), 0);
    EXPECT_EQ(relayd.loads().size(), 15u);
    pduRelaysEnd();
}

// A relayd that ended between taking requests and receipting them does not
// stop the client for good: once its queue is empty, new requests go, and
// switches are accepted again.
TEST(RelaysClient, ReceiptsLostWithRelaydDoNotStopTheClient)
{
    RelaydStandIn relayd;
    ASSERT_TRUE(relayd.ok());
    ASSERT_EQ(pduRelaysBegin(kClientQueue), 0);
    for (int i = 0; i < kRelaysQueueDepth; ++i) EXPECT_EQ(pduRelaysLoadReboot(0, (uint8_t)i, nullptr), 0) << i;
    relayd.take(kRelaysQueueDepth, false);
    relayd.dropHeld();
    EXPECT_EQ(pduRelaysLoadReboot(0, 10, nullptr), 0);
    relayd.take(1, true);
    relayd.start(1, std::chrono::microseconds(0));
    EXPECT_EQ(pduRelaysLoadSwitch(0, 11, 1, nullptr), kRelaysAccepted);
    relayd.stop();
    pduRelaysEnd();
}

// Several threads of one client switch at once: each gets its own switch's
// answer, whichever thread reads the receipt, and none waits for another.
TEST(RelaysClient, ThreadsSwitchAtOnceEachWithItsOwnAnswer)
{
    RelaydStandIn relayd;
    ASSERT_TRUE(relayd.ok());
    ASSERT_EQ(pduRelaysBegin(kClientQueue), 0);
    constexpr int kThreads = 6;
    relayd.lostLoad = 3;
    relayd.start(kThreads, std::chrono::microseconds(2000));
    int results[kThreads];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&results, i] { results[i] = pduRelaysLoadSwitch(0, (uint8_t)i, 1, nullptr); });
    for (std::thread& t : threads) t.join();
    relayd.stop();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], i == 3 ? kRelaysLost : kRelaysAccepted) << i;
    EXPECT_EQ(relayd.lostReceipts(), 0);
    pduRelaysEnd();
}

// While relayd takes nothing, switches sent at once are each given up a
// wait after their own start: the time to accept each counts from its call
// (or from the arrival its caller names), not from when another's wait
// ended. A switch whose time had passed on arrival is not queued at all.
TEST(RelaysClient, EachSwitchsTimeCountsFromItsArrival)
{
    RelaydStandIn relayd;
    ASSERT_TRUE(relayd.ok());
    ASSERT_EQ(pduRelaysBegin(kClientQueue), 0);
    constexpr int kThreads = 4;
    constexpr int kWaitMs = 200;
    uint32_t started[kThreads];
    int results[kThreads];
    std::vector<std::thread> threads;
    const uint8_t on = 1;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            started[i] = relaysClockMs();
            results[i] = pduRelaysLoadsSwitch(0, (uint8_t)i, 1, &on, kWaitMs);
        });
    for (std::thread& t : threads) t.join();
    relayd.take(kThreads, true);
    ASSERT_EQ(relayd.taken().size(), (size_t)kThreads);
    for (const RelaysRequest& r : relayd.taken()) {
        EXPECT_EQ(results[r.load], kRelaysBusy);
        EXPECT_FALSE(relaysAcceptPassed(r.acceptBefore, started[r.load] + kWaitMs - kWaitMs / 4)) << (int)r.load;
    }
    // Arrived a whole wait ago: answered busy, never queued.
    EXPECT_EQ(pduRelaysLoadsSwitch(0, 9, 1, &on, kWaitMs, relaysClockMs() - kWaitMs), kRelaysBusy);
    EXPECT_EQ(relayd.waiting(), 0);
    pduRelaysEnd();
}

}  // namespace

// The reply side's wait: a reply that waits already comes first, a reply
// posted later wakes the waiter, and the wake descriptor ends a wait with
// no reply.
TEST(RelaysClient, ReplyWaitEndsOnAReplyOrTheWakeDescriptor)
{
    constexpr const char* kReplies = "/mq-relays-wait-test";
    mq_unlink(kReplies);
    int wake[2];
    ASSERT_EQ(::pipe(wake), 0);
    auto post = [&](uint8_t code) {
        mq_attr attr{};
        attr.mq_maxmsg = 10;
        attr.mq_msgsize = sizeof(RelaysResponse);
        mqd_t q = mq_open(kReplies, O_WRONLY | O_CREAT, 0600, &attr);
        ASSERT_NE(q, (mqd_t)-1);
        RelaysResponse r{};
        r.code = code;
        ASSERT_EQ(mq_send(q, reinterpret_cast<const char*>(&r), sizeof r, 0), 0);
        mq_close(q);
    };
    RelaysResponse got{};

    post(3);
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
    EXPECT_EQ(pduRelaysFeedbackResponseWait(kReplies, &got, wake[0]), 0) << "the waiting reply before the wake";
    EXPECT_EQ(got.code, 3);
    EXPECT_EQ(pduRelaysFeedbackResponseWait(kReplies, &got, wake[0]), 1);
    char byte;
    ASSERT_EQ(::read(wake[0], &byte, 1), 1);

    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        post(6);
    });
    got = RelaysResponse{};
    EXPECT_EQ(pduRelaysFeedbackResponseWait(kReplies, &got, wake[0]), 0);
    later.join();
    EXPECT_EQ(got.code, 6);

    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::write(wake[1], "x", 1), 1);
    });
    EXPECT_EQ(pduRelaysFeedbackResponseWait(kReplies, &got, wake[0]), 1);
    stopper.join();

    ::close(wake[0]);
    ::close(wake[1]);
    mq_unlink(kReplies);
}
