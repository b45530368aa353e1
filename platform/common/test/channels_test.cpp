// Change stamps, the trap and mail queues, the IPC helpers and the small
// helpers of util.h and devicelog.h.

#include <gtest/gtest.h>

#include <cJSON.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pdu/changestamp.h"
#include "pdu/devicelog.h"
#include "pdu/labels.h"
#include "pdu/files.h"
#include "pdu/ipc.h"
#include "pdu/mail.h"
#include "pdu/trap.h"
#include "pdu/util.h"
#include "pdusim/testkit.h"
#include "test_support.h"

using testsupport::TempDir;

namespace {

int save(const std::string& path, const char* text)
{
    // Writes the whole text through the replacing save; the change-stamp tests rely on this,
    // unlike pdu_file_write, which writes in place.
    return pduFileReplaceLocked(path.c_str(), text, std::strlen(text));
}

}  // namespace

TEST(ChangeStamp, ReportsEachChangeOnce)
{
    TempDir dir;
    const std::string path = dir.file("area.json");
    save(path, "{\"a\":1}");
    SettingsChangeCheck stamp(path);

    // The first check after construction reports a change even though the file existed before the
    // stamp was made.
    EXPECT_NE(stamp.check(), 0);  // first call
    EXPECT_EQ(stamp.check(), 0);

    // Same size, written at once: only the replaced file tells them apart.
    save(path, "{\"a\":2}");
    EXPECT_NE(stamp.check(), 0);
    EXPECT_EQ(stamp.check(), 0);

    save(path, "{\"a\":3}");
    save(path, "{\"a\":4}");
    EXPECT_NE(stamp.check(), 0);  // two saves, one change seen
    EXPECT_EQ(stamp.check(), 0);

    // The service's own save does not count.
    save(path, "{\"a\":5}");
    // update marks the current state as already seen, so the next check stays silent.
    stamp.update();
    EXPECT_EQ(stamp.check(), 0);

    // A change written in place (touch) counts too.
    const std::string text = "{\"a\":6}";
    ASSERT_EQ(pdu_file_write(path.c_str(), text.data(), text.size()), 0);
    EXPECT_NE(stamp.check(), 0);

    // A removed file counts as a change, and it is reported once, like any other.
    unlink(path.c_str());
    EXPECT_NE(stamp.check(), 0);
    EXPECT_EQ(stamp.check(), 0);
}

TEST(ChangeStamp, UpdateBeforeFirstCheckCountsAsSeen)
{
    TempDir dir;
    const std::string path = dir.file("area.json");
    SettingsChangeCheck stamp(path);
    // Without this update the first check would report a change; after it, the first check returns
    // 0, and only the later save is seen.
    stamp.update();
    EXPECT_EQ(stamp.check(), 0);
    save(path, "{}");
    EXPECT_NE(stamp.check(), 0);
}

// The folder is watched: a folder removed and made again, a file changed by
// a forked child (which must not take the parent's events), a folder moved
// away with its parent (no event at all) are all seen.
TEST(ChangeStamp, FolderMadeAgainForkedWriterAndMovedParent)
{
    TempDir dir;
    const std::string folder = dir.file("settings");
    const std::string path = folder + "/pdu/area.json";
    ASSERT_EQ(std::system(("mkdir -p " + folder + "/pdu").c_str()), 0);
    save(path, "{\"a\":1}");
    SettingsChangeCheck stamp(path);
    EXPECT_NE(stamp.check(), 0);
    EXPECT_EQ(stamp.check(), 0);

    // Removing the watched folder itself is reported, and so is the file that later appears in the
    // folder made again.
    ASSERT_EQ(std::system(("rm -rf " + folder + "/pdu").c_str()), 0);
    EXPECT_NE(stamp.check(), 0);
    EXPECT_EQ(stamp.check(), 0);
    ASSERT_EQ(std::system(("mkdir -p " + folder + "/pdu").c_str()), 0);
    save(path, "{\"a\":2}");
    EXPECT_NE(stamp.check(), 0);
    EXPECT_EQ(stamp.check(), 0);

    // The child makes its own stamp and also checks its copy of the parent's stamp; it exits 0
    // only if both see its save. The parent's stamp must still see the change once afterwards, so
    // the child's checks must not take the parent's events.
    pid_t child = fork();
    if (child == 0) {
        SettingsChangeCheck own(path);
        own.update();
        save(path, "{\"a\":3}");
        _exit(own.check() != 0 && stamp.check() != 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(stamp.check(), 0);
    EXPECT_EQ(stamp.check(), 0);

    // The whole settings folder is moved away and a new one is made at the old path, which gives
    // no event; check is therefore polled every 10 ms for up to a bounded five seconds.
    ASSERT_EQ(rename(folder.c_str(), dir.file("old").c_str()), 0);
    ASSERT_EQ(std::system(("mkdir -p " + folder + "/pdu").c_str()), 0);
    save(path, "{\"a\":44}");
    bool seen = false;
    for (auto end = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(5));
         !seen && std::chrono::steady_clock::now() < end;) {
        seen = stamp.check() != 0;
        if (!seen) usleep(10000);
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(stamp.check(), 0);
}

TEST(TrapQueue, RoundTripCutAndFull)
{
    ASSERT_EQ(pduTrapQueueServerBegin(), 0);
    ASSERT_EQ(pduTrapQueueClientBegin(), 0);
    int32_t id = 0;
    uint32_t index = 0;
    char text[128];
    // Drains records left by earlier runs; receive returns nonzero at once on an empty queue
    // instead of waiting.
    while (pduTrapQueueServerReceive(&id, &index, text) == 0) {}

    EXPECT_EQ(pduTrapQueueClientSend(TRAP_RELAY, 3, "Relay state has been changed,cpduId=%d,relayIdx=%d,newState=%d", 0,
                                     3, 1),
              0);
    // A 300-character text arrives cut to 127 characters, which fills the 128-byte buffer with its
    // terminator.
    EXPECT_EQ(pduTrapQueueClientSend(TRAP_ACS, 0, "%s", std::string(300, 'x').c_str()), 0);
    ASSERT_EQ(pduTrapQueueServerReceive(&id, &index, text), 0);
    EXPECT_EQ(id, TRAP_RELAY);
    EXPECT_EQ(index, 3u);
    EXPECT_STREQ(text, "Relay state has been changed,cpduId=0,relayIdx=3,newState=1");
    ASSERT_EQ(pduTrapQueueServerReceive(&id, &index, text), 0);
    EXPECT_EQ(id, TRAP_ACS);
    EXPECT_EQ(std::string(text), std::string(127, 'x'));
    EXPECT_NE(pduTrapQueueServerReceive(&id, &index, text), 0);  // empty: no wait
    // A name at the cut keeps its last character whole or loses it.
    for (size_t before : {124, 125, 126, 127}) {
        // The euro sign is three bytes. With before = 124, 124 + 3 = 127 fits and the length is
        // 127. With before = 125, 128 > 127, so the euro sign is dropped whole, the "y" after it
        // goes too, and the length is 125.
        EXPECT_EQ(pduTrapQueueClientSend(TRAP_ACS, 0, "%s\u20ac%s", std::string(before, 'x').c_str(), "y"), 0);
        ASSERT_EQ(pduTrapQueueServerReceive(&id, &index, text), 0);
        EXPECT_TRUE(pduUtf8Valid(text)) << before;
        EXPECT_EQ(std::strlen(text), before + 3 <= 127 ? before + 3 : before) << before;
    }

    // A full queue drops the record at once instead of blocking the sender.
    for (int i = 0; i < kTrapQueueDepth; ++i) {
        // Filling the queue to kTrapQueueDepth succeeds; the next send fails at once, and the
        // first kTrapQueueDepth records come back in the order they were sent.
        EXPECT_EQ(pduTrapQueueClientSend(TRAP_DIN, static_cast<uint32_t>(i), "din %d", i), 0);
    }
    EXPECT_NE(pduTrapQueueClientSend(TRAP_DIN, 99, "dropped"), 0);
    for (int i = 0; i < kTrapQueueDepth; ++i) {
        ASSERT_EQ(pduTrapQueueServerReceive(&id, &index, text), 0);
        EXPECT_EQ(index, static_cast<uint32_t>(i));
    }
    EXPECT_STREQ(trapToText(TRAP_RELAY), "relay");
    pduTrapQueueClientEnd();
    pduTrapQueueServerEnd();
}

TEST(Mail, RoundTrip)
{
    ASSERT_EQ(pduSMTPBegin(), 0);
    // The buffer has one byte more than kMailMessageSize for the terminator.
    char buffer[kMailMessageSize + 1];
    while (pduSMTPGet(buffer, sizeof buffer) == 0) {}
    ASSERT_EQ(pduSMTPSend("Inputs report", "DIN1: Normal -> Alarm"), 0);
    // The third argument is how long to wait; with 0 on an empty queue the call returns nonzero at
    // once.
    ASSERT_EQ(pduSMTPGet(buffer, sizeof buffer, 1000), 0);
    EXPECT_STREQ(buffer, "{\"tag\":\"Inputs report\",\"msg\":\"DIN1: Normal -> Alarm\"}");
    EXPECT_NE(pduSMTPGet(buffer, sizeof buffer, 0), 0);

    // A long text still travels, shortened to one message.
    ASSERT_EQ(pduSMTPSend("GUARD", std::string(500, 'z').c_str()), 0);
    ASSERT_EQ(pduSMTPGet(buffer, sizeof buffer, 1000), 0);
    EXPECT_LE(std::strlen(buffer), static_cast<size_t>(kMailMessageSize));
    // The 500-character body is shortened, yet the message still parses as JSON.
    cJSON* root = cJSON_Parse(buffer);
    ASSERT_NE(root, nullptr) << buffer;
    cJSON_Delete(root);
    pduSMTPEnd();
}

// However the text is made, the message fits, parses, keeps the subject and
// carries the longest start of the text that fits, cut between characters.
TEST(Mail, ShortenedMessageStaysValidJson)
{
    // Two-byte characters followed by a blank, repeated to at least 300 bytes; the case with 13
    // 'b' bytes in front moves where the cut falls within the characters.
    const std::string cyrillic = "\xD0\x94\xD0\xB0\xD1\x82\xD1\x87\xD0\xB8\xD0\xBA ";  // "Датчик "
    std::string cyr;
    while (cyr.size() < 300) {
        cyr += cyrillic;
    }
    const std::string cases[] = {
        std::string(200, 'a'),
        std::string(120, '"'),
        std::string(100, '\\') + "tail",
        std::string(60, '\x01') + "ctrl",
        cyr,
        std::string(13, 'b') + cyr,
        "short",
    };
    for (const std::string& text : cases) {
        const std::string msg = pduMailNotificationBuild("Extdev report", text.c_str());
        ASSERT_LE(msg.size(), static_cast<size_t>(kMailMessageSize));
        cJSON* root = cJSON_Parse(msg.c_str());
        ASSERT_NE(root, nullptr) << msg;
        const cJSON* tag = cJSON_GetObjectItemCaseSensitive(root, "tag");
        const cJSON* body = cJSON_GetObjectItemCaseSensitive(root, "msg");
        ASSERT_TRUE(cJSON_IsString(tag) && cJSON_IsString(body)) << msg;
        EXPECT_STREQ(tag->valuestring, "Extdev report");
        const std::string got = body->valuestring;
        // The body must be a leading part of the text, never a changed or escaped copy of it.
        EXPECT_EQ(text.compare(0, got.size(), got), 0) << "not a start of the text: " << msg;
        if (got.size() < text.size()) {
            // A byte of the form 10xxxxxx continues a character, so the first byte that was
            // dropped must not be one.
            EXPECT_NE(static_cast<unsigned char>(text[got.size()]) & 0xC0, 0x80) << "cut inside a character";
            // One character more would not have fitted.
            size_t next = got.size() + 1;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) {
                ++next;
            }
            cJSON* more = cJSON_CreateObject();
            cJSON_AddStringToObject(more, "tag", "Extdev report");
            cJSON_AddStringToObject(more, "msg", text.substr(0, next).c_str());
            char* printed = cJSON_PrintUnformatted(more);
            EXPECT_GT(std::strlen(printed), static_cast<size_t>(kMailMessageSize)) << msg;
            std::free(printed);
            cJSON_Delete(more);
        }
        cJSON_Delete(root);
    }
    // A subject too long on its own is shortened too.
    const std::string msg = pduMailNotificationBuild(std::string(300, 's').c_str(), "x");
    EXPECT_LE(msg.size(), static_cast<size_t>(kMailMessageSize));
    cJSON* root = cJSON_Parse(msg.c_str());
    EXPECT_NE(root, nullptr);
    cJSON_Delete(root);
}

TEST(Ipc, QueueTimeoutsAndDatagrams)
{
    const char* name = "/pdu-common-test";
    // Removes any queue left by an earlier run before creating a new one with room for 4 messages
    // of at most 16 bytes.
    mq_unlink(name);
    mqd_t q = pdu::mqCreate(name, 4, 16);
    ASSERT_NE(q, static_cast<mqd_t>(-1));
    char buf[16];
    // A receive that times out returns 0; otherwise it returns the number of bytes received, here
    // 3.
    EXPECT_EQ(pdu::mqReceive(q, buf, sizeof buf, 0), 0);  // time-out
    EXPECT_EQ(pdu::mqSend(q, "abc", 3, 0), 0);
    EXPECT_EQ(pdu::mqReceive(q, buf, sizeof buf, 100), 3);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pdu::mqSend(q, "x", 1, 0), 0);
    }
    // The queue already holds 4 messages, so this send waits briefly and then fails.
    EXPECT_NE(pdu::mqSend(q, "x", 1, 10), 0);  // full: gives up
    pdu::mqClose(q);
    mq_unlink(name);

    TempDir dir;
    const std::string server = dir.file("srv.sock");
    const std::string client = dir.file("cli.sock");
    // The client binds its own socket path, so the server learns the sender's path through from
    // and can reply to it.
    int s = pdu::dgramServerBind(server.c_str());
    ASSERT_GE(s, 0);
    int c = pdu::dgramClientOpen(client.c_str());
    ASSERT_GE(c, 0);
    EXPECT_EQ(pdu::dgramReceive(s, buf, sizeof buf, 0), 0);
    EXPECT_EQ(pdu::dgramSendTo(c, server.c_str(), "ping", 4), 4);
    std::string from;
    EXPECT_EQ(pdu::dgramReceive(s, buf, sizeof buf, 1000, &from), 4);
    EXPECT_EQ(from, client);
    EXPECT_EQ(pdu::dgramSendTo(s, from.c_str(), "pong", 4), 4);
    EXPECT_EQ(pdu::dgramReceive(c, buf, sizeof buf, 1000), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    // Closing with a path also removes the socket file, which access then confirms for the server.
    pdu::dgramClose(c, client.c_str());
    pdu::dgramClose(s, server.c_str());
    EXPECT_NE(access(server.c_str(), F_OK), 0);
}

TEST(DeviceLog, FifoDropsOldestWhenFull)
{
    // A zero-initialized queue is empty, and pop returns 0 when it has nothing to give.
    DeviceLogQueue queue{};
    DeviceLogMessage m{};
    EXPECT_EQ(logMessagePop(&queue, &m), 0);
    // Pushing kDeviceLogQueueLength + 4 messages drops the 4 oldest; the rest come out in order
    // with their mail flags.
    for (int i = 0; i < kDeviceLogQueueLength + 4; ++i) {
        DeviceLogMessage in{};
        in.trap = 1;
        in.mail = static_cast<uint8_t>(i % 2);
        std::snprintf(in.text, sizeof in.text, "message %d", i);
        logMessagePush(&queue, &in);
    }
    for (int i = 4; i < kDeviceLogQueueLength + 4; ++i) {
        ASSERT_NE(logMessagePop(&queue, &m), 0);
        EXPECT_EQ(std::string(m.text), "message " + std::to_string(i));
        EXPECT_EQ(m.mail, i % 2);
    }
    EXPECT_EQ(logMessagePop(&queue, &m), 0);
}

TEST(Util, VersionsCompare)
{
    struct Case {
        const char* a;
        const char* b;
        int result;
    };
    // The result is 1 when b is newer, -1 when a is newer and 0 when they are equal. Missing parts
    // count as zero ("3.6" equals "3.6.0"), parts compare as numbers ("3.10.0" is newer than
    // "3.9.9"), and an empty string is older than "0.0.1".
    const Case cases[] = {
        {"3.6.0", "3.6.0", 0},   {"3.6.0", "3.6.1", 1}, {"3.6.1", "3.6.0", -1}, {"3.6", "3.6.0", 0},
        {"3.10.0", "3.9.9", -1}, {"3.1.0", "3.10", 1},  {"", "0.0.1", 1},       {"2", "10", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(versionsCompare(c.a, c.b), c.result) << c.a << " vs " << c.b;
    }
}

TEST(Util, CopyFieldCutsAndTerminates)
{
    char name[21];
    // The array is filled with 'x' first, so a missing terminator would show; 40 characters come
    // out as 20, which fills the 21-byte array with its terminator, and a null source gives an
    // empty string.
    std::memset(name, 'x', sizeof name);
    pduCopyField(name, std::string(40, 'n').c_str());
    EXPECT_EQ(std::string(name), std::string(20, 'n'));
    pduCopyField(name, "Outlet 1");
    EXPECT_STREQ(name, "Outlet 1");
    pduCopyField(name, nullptr);
    EXPECT_STREQ(name, "");
}

// The stamp moves by exactly one period; after a long overrun it jumps to
// now instead of leaving a debt of short passes.
TEST(Util, DynamicSleepAdvancesStamp)
{
    const uint32_t periodUs = 2000;
    timespec stamp{};
    clock_gettime(CLOCK_MONOTONIC, &stamp);
    const timespec start = stamp;
    pduServiceDynamicSleep(&stamp, periodUs);
    const int64_t moved = (stamp.tv_sec - start.tv_sec) * 1000000000LL + (stamp.tv_nsec - start.tv_nsec);
    // A period of 2000 µs moves the stamp by exactly 2,000,000 ns, and the clock read afterwards
    // is not before the new stamp.
    EXPECT_EQ(moved, periodUs * 1000LL);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    EXPECT_TRUE(now.tv_sec > stamp.tv_sec || (now.tv_sec == stamp.tv_sec && now.tv_nsec >= stamp.tv_nsec));

    // A stamp 10 s in the past is not stepped forward period by period: after one call it stands
    // at or after the time read just before the call.
    timespec late = now;
    late.tv_sec -= 10;
    clock_gettime(CLOCK_MONOTONIC, &now);
    pduServiceDynamicSleep(&late, periodUs);
    EXPECT_TRUE(late.tv_sec > now.tv_sec || (late.tv_sec == now.tv_sec && late.tv_nsec >= now.tv_nsec));
}
