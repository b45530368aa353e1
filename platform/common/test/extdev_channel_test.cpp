// The external-devices command channel: records, the queue's mode, requests
// and answers between a client and a server of this process, reply
// addresses, and the clients' operations when extdevd is not there.
#include "pdu/extdevcmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "pdusim/testkit.h"

namespace {

// Serves requests until stopped: answers each with answerOf(request).
class Server {
public:
    // Opens the server end of the queue before the thread starts, so any request sent after
    // construction finds a queue to land in.
    explicit Server(uint8_t (*answerOf)(const ExtdevRequest&)) : answerOf_(answerOf)
    {
        EXPECT_EQ(extdevServerBegin(), 0);
        thread_ = std::thread([this] {
            while (!stop_) {
                ExtdevRequest r{};
                // A nonzero result from extdevQueueReceive makes the loop sleep 5 ms and check
                // stop_ again, so the destructor's join returns within about one poll.
                if (extdevQueueReceive(&r) != 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                // last and served are set before the answer goes out, so a client whose call has
                // returned on an answer finds them already updated for its request.
                last = r;
                ++served;
                // An empty reply address marks a request that wants no answer; only requests with
                // an address get one.
                if (r.replyAddress[0]) extdevQueueAnswer(r.replyAddress, answerOf_(r));
            }
        });
    }
    // The thread is stopped and joined before the server end closes and the queue is unlinked, so
    // it never receives from a closed queue.
    ~Server()
    {
        stop_ = true;
        thread_.join();
        extdevServerEnd();
        mq_unlink(kExtdevQueueName);
    }
    ExtdevRequest last{};
    std::atomic<int> served{0};

private:
    uint8_t (*answerOf_)(const ExtdevRequest&);
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ExtdevChannel, Records)
{
    // Both ends of the queue exchange these records, so their sizes and alignment are pinned here.
    EXPECT_EQ(sizeof(ExtdevRequest), 408u);
    EXPECT_EQ(sizeof(ExtdevCommand), 80u);
    EXPECT_EQ(alignof(ExtdevCommand), 8u);
}

TEST(ExtdevChannel, QueueIsOwnerAndGroupOnly)
{
    // A 077 umask would clear the group bits of an ordinary create; the test still expects 0660,
    // so the server must set the mode itself.
    mode_t old = umask(077);
    ASSERT_EQ(extdevServerBegin(), 0);
    umask(old);
    mqd_t q = mq_open(kExtdevQueueName, O_RDONLY);
    ASSERT_NE(q, (mqd_t)-1);
    struct stat st {};
    // On Linux an mqd_t is a file descriptor, which is why fstat can read the queue's mode.
    ASSERT_EQ(fstat((int)q, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    mq_close(q);
    extdevServerEnd();
    mq_unlink(kExtdevQueueName);
}

TEST(ExtdevChannel, ClientOperationsWithoutExtdevd)
{
    // With any leftover queue removed, there is no server, so each client call returns
    // kExtdevUnreachable.
    mq_unlink(kExtdevQueueName);
    EXPECT_EQ(extdevApiBegin(false), kExtdevUnreachable);
    EXPECT_EQ(extdevVarfloodAlarmDisable(0), kExtdevUnreachable);
    EXPECT_EQ(extdevDoorhubLockSearch(1), kExtdevUnreachable);
}

TEST(ExtdevChannel, RequestsAndAnswers)
{
    // Answers 1 only for index 3; the calls for 3 and 4 below expect 1 to come back as kExtdevDone
    // and 0 as kExtdevRefused.
    Server server([](const ExtdevRequest& r) -> uint8_t { return r.index[0] == 3 ? 1 : 0; });
    ASSERT_EQ(extdevApiBegin(false), 0);  // held like webd does

    EXPECT_EQ(extdevVarfloodAlarmDisable(3), kExtdevDone);
    EXPECT_EQ(server.last.type, EXTDEV_REQUEST_COMMAND);
    EXPECT_EQ(server.last.command.code, EXTDEV_CMD_FLOOD_ALARM_DISABLE);
    EXPECT_TRUE(extdevReplyAddressValid(server.last.replyAddress));
    EXPECT_EQ(extdevVarfloodAlarmDisable(4), kExtdevRefused);

    // The command data holds the 8-byte card, then the 4-byte type at offset 8, then the
    // NUL-terminated name from offset 12, as the reads below check.
    EXPECT_EQ(extdevVarlockCardAdd(3, 0x1122334455667788ull, RFID_CARD_EM_MARINE, "Ann Smith"), kExtdevDone);
    uint64_t card;
    uint32_t type;
    std::memcpy(&card, server.last.command.data, 8);
    std::memcpy(&type, server.last.command.data + 8, 4);
    EXPECT_EQ(card, 0x1122334455667788ull);
    EXPECT_EQ(type, (uint32_t)RFID_CARD_EM_MARINE);
    EXPECT_STREQ(reinterpret_cast<const char*>(server.last.command.data + 12), "Ann Smith");

    const uint8_t locks[] = {3, 9};
    // Two locks go as one list request, with count 2 and the indices in the order given.
    EXPECT_EQ(extdevVarlocksOpen(locks, 2), kExtdevDone);
    EXPECT_EQ(server.last.type, EXTDEV_REQUEST_COMMAND_LIST);
    EXPECT_EQ(server.last.count, 2);
    EXPECT_EQ(server.last.index[1], 9);

    EXPECT_EQ(extdevDeviceSWUpdate(3), kExtdevDone);
    EXPECT_EQ(server.last.type, EXTDEV_REQUEST_UPDATE);

    // No answer wanted: sent, nothing waits.
    int before = server.served;
    // This call returns without waiting for an answer, so the loop polls served for up to one
    // second (scaled by bound) before looking at last.
    EXPECT_EQ(extdevDoorhubPowerStatusSet(3, 2, 0), kExtdevDone);
    for (auto end = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(1));
         server.served == before && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server.last.replyAddress[0], '\0');
    uint32_t status;
    std::memcpy(&status, server.last.command.data, 4);
    EXPECT_EQ(status, 2u);
    extdevApiEnd();
}

TEST(ExtdevChannel, NoAnswerInTime)
{
    ASSERT_EQ(extdevServerBegin(), 0);  // nobody serves
    ASSERT_EQ(extdevApiBegin(false), 0);
    ExtdevRequest r{};
    r.type = EXTDEV_REQUEST_COMMAND;
    uint8_t answer = 9;
    // Nothing serves the queue, so the 100 ms wait runs out; answer still holding 9 shows the out
    // value is not written on a timeout.
    EXPECT_EQ(extdevRequestSend(&r, &answer, 100), kExtdevNoAnswer);
    EXPECT_EQ(answer, 9);
    extdevApiEnd();
    extdevServerEnd();
    mq_unlink(kExtdevQueueName);
}

TEST(ExtdevChannel, OnlyReplyQueuesOfTheChannelAreAnswered)
{
    // Only the channel's reply prefix with a nonempty suffix passes; an empty suffix, another
    // queue's name, a missing leading slash, or a slash or space in the suffix are refused.
    EXPECT_TRUE(extdevReplyAddressValid("/mq-extdev-reply-12-3"));
    for (const char* bad : {"", "/mq-extdev-reply-", "/mq-relays-input", "/mq-extdev-reply-1/2", "mq-extdev-reply-1",
                            "/mq-extdev-reply-1 2"})
        EXPECT_FALSE(extdevReplyAddressValid(bad)) << bad;
    // Another program's queue is never written.
    mq_attr attr{};
    attr.mq_maxmsg = 1;
    attr.mq_msgsize = 16;
    // A queue of another name with room for one message; after the refused answer it must still
    // hold none.
    mqd_t other = mq_open("/mq-other", O_RDWR | O_CREAT | O_NONBLOCK, 0600, &attr);
    ASSERT_NE(other, (mqd_t)-1);
    EXPECT_NE(extdevQueueAnswer("/mq-other", 1), 0);
    mq_attr now{};
    mq_getattr(other, &now);
    EXPECT_EQ(now.mq_curmsgs, 0);
    mq_close(other);
    mq_unlink("/mq-other");
}

}  // namespace
