// The relay client's paced requests against a stand-in for relayd's request
// thread, which takes one request at a time and posts its receipt as relayd
// does (without waiting: a full receipt queue loses it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

    // Takes `count` requests, one every `pause`.
    void start(int count, std::chrono::microseconds pause)
    {
        thread_ = std::thread([this, count, pause] {
            for (int i = 0; i < count; ++i) {
                std::this_thread::sleep_for(pause);
                RelaysRequest r{};
                timespec deadline{};
                clock_gettime(CLOCK_REALTIME, &deadline);
                deadline.tv_sec += 10;
                if (mq_timedreceive(queue_, reinterpret_cast<char*>(&r), sizeof r, nullptr, &deadline) != sizeof r)
                    return;
                loads_.push_back(r.load);
                mqd_t q = mq_open(r.receiptQueue, O_WRONLY | O_NONBLOCK);
                const RelaysReceipt receipt = 0;
                if (q == (mqd_t)-1 || mq_send(q, reinterpret_cast<const char*>(&receipt), 1, kRelaysReplyPriority) != 0)
                    ++lostReceipts_;
                if (q != (mqd_t)-1) mq_close(q);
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
            loads_.push_back(r.load);
            held_.push_back(r);
            if (receipt) postHeld();
        }
    }
    void postHeld()
    {
        for (const RelaysRequest& r : held_) {
            mqd_t q = mq_open(r.receiptQueue, O_WRONLY | O_NONBLOCK);
            const RelaysReceipt receipt = 0;
            if (q == (mqd_t)-1 || mq_send(q, reinterpret_cast<const char*>(&receipt), 1, kRelaysReplyPriority) != 0)
                ++lostReceipts_;
            if (q != (mqd_t)-1) mq_close(q);
        }
        held_.clear();
    }
    void dropHeld() { held_.clear(); }
    const std::vector<int>& loads() const { return loads_; }
    int lostReceipts() const { return lostReceipts_; }

private:
    mqd_t queue_ = (mqd_t)-1;
    std::thread thread_;
    std::vector<int> loads_;
    std::vector<RelaysRequest> held_;
    std::atomic<int> lostReceipts_{0};
};

// More requests in a row than relayd's queue and the receipt queue hold:
// each one waits for its room, and no receipt is lost.
TEST(RelaysClient, PacedRequestsOutrunNeitherQueue)
{
    RelaydStandIn relayd;
    ASSERT_TRUE(relayd.ok());
    ASSERT_EQ(pduRelaysBegin(kClientQueue), 0);
    constexpr int kCount = 3 * kRelaysQueueDepth;
    relayd.start(kCount, std::chrono::microseconds(500));
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(pduRelaysLoadSwitchPaced(0, (uint8_t)i, 0, nullptr, 10000), kRelaysPacedTaken) << i;
    relayd.stop();
    pduRelaysEnd();
    std::vector<int> expected;
    for (int i = 0; i < kCount; ++i) expected.push_back(i);
    EXPECT_EQ(relayd.loads(), expected);
    EXPECT_EQ(relayd.lostReceipts(), 0);
}

// Nobody takes the requests: each call is queued until the queue is full and
// refused after that.
TEST(RelaysClient, PacedRequestsWithoutRelaydAreRefusedOnceTheQueueIsFull)
{
    RelaydStandIn relayd;
    ASSERT_TRUE(relayd.ok());
    ASSERT_EQ(pduRelaysBegin(kClientQueue), 0);
    for (int i = 0; i < kRelaysQueueDepth; ++i)
        EXPECT_EQ(pduRelaysLoadSwitchPaced(0, (uint8_t)i, 1, nullptr, 20), kRelaysPacedQueued);
    EXPECT_LT(pduRelaysLoadSwitchPaced(0, 99, 1, nullptr, 20), 0);
    EXPECT_LT(pduRelaysLoadSwitchPaced(0, 99, 1, nullptr, 0), 0);
    pduRelaysEnd();
    EXPECT_LT(pduRelaysLoadSwitchPaced(0, 1, 1, nullptr, 20), 0) << "a closed client";
}

// Requests queued without waiting while relayd has taken some but not yet
// receipted them: no more are queued than the receipt queue can hold
// receipts for, however late the client drains it.
TEST(RelaysClient, RequestsOweNoMoreReceiptsThanTheReceiptQueueHolds)
{
    RelaydStandIn relayd;
    ASSERT_TRUE(relayd.ok());
    ASSERT_EQ(pduRelaysBegin(kClientQueue), 0);
    for (int i = 0; i < kRelaysQueueDepth; ++i)
        EXPECT_EQ(pduRelaysLoadSwitchPaced(0, (uint8_t)i, 1, nullptr, 0), kRelaysPacedQueued) << i;
    relayd.take(5, false);
    EXPECT_LT(pduRelaysLoadSwitchPaced(0, 10, 1, nullptr, 0), 0) << "ten receipts owed";
    EXPECT_LT(pduRelaysLoadSwitch(0, 10, 1, nullptr), 0) << "ten receipts owed";
    relayd.postHeld();
    for (int i = 10; i < 15; ++i)
        EXPECT_EQ(pduRelaysLoadSwitchPaced(0, (uint8_t)i, 1, nullptr, 0), kRelaysPacedQueued) << i;
    relayd.take(kRelaysQueueDepth, true);
    EXPECT_EQ(relayd.lostReceipts(), 0);
    EXPECT_EQ(relayd.loads().size(), 15u);
    pduRelaysEnd();
}

// A relayd that ended between taking requests and receipting them does not
// stop the client for good: once its queue is empty, new requests go.
TEST(RelaysClient, ReceiptsLostWithRelaydDoNotStopTheClient)
{
    RelaydStandIn relayd;
    ASSERT_TRUE(relayd.ok());
    ASSERT_EQ(pduRelaysBegin(kClientQueue), 0);
    for (int i = 0; i < kRelaysQueueDepth; ++i)
        EXPECT_EQ(pduRelaysLoadSwitchPaced(0, (uint8_t)i, 1, nullptr, 0), kRelaysPacedQueued) << i;
    relayd.take(kRelaysQueueDepth, false);
    relayd.dropHeld();
    EXPECT_EQ(pduRelaysLoadSwitchPaced(0, 10, 1, nullptr, 0), kRelaysPacedQueued);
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
