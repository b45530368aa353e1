// The module's end of the notifiers with stand-in notifier programs: one
// per enabled target, records handed over without waiting whatever the
// notifier does, a new notifier for a changed target, none for one switched
// off, and a notifier that ended started again later.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "notifiers.h"
#include "pdu/util.h"
#include "pdusim/testkit.h"

using namespace snmpmod;

namespace {

const std::string kDir = "/tmp/notifiers-test";

std::string readAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A stand-in notifier: `body` runs with the target number in $1.
std::string standIn(const std::string& name, const std::string& body)
{
    const std::string path = kDir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

bool waitUntil(const std::function<bool()>& done)
{
    for (auto end = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(30));
         std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

SnmpConfig targets(std::initializer_list<int> enabled, const char* community = "public")
{
    SnmpConfig c;
    snmpConfigDefaults(&c);
    pduCopyField(c.commTrap, community);
    for (int k : enabled) {
        c.traps[k].enable = true;
        std::snprintf(c.traps[k].ip, sizeof c.traps[k].ip, "10.0.0.%d", k + 1);
    }
    return c;
}

NotifyRecord record(const char* text, uint32_t index = 1)
{
    NotifyRecord r{};
    r.id = 9;
    r.index = index;
    std::snprintf(r.text, sizeof r.text, "%s", text);
    return r;
}

class Notifiers : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::system(("rm -rf " + kDir + " && mkdir -p " + kDir).c_str());
        notifiersStop();
    }
    void TearDown() override { notifiersStop(); }
};

TEST_F(Notifiers, OnePerEnabledTargetTakesEveryRecord)
{
    // Each copies its input to a file of its target; sockets the caller
    // holds are not handed down.
    const int stray = socket(AF_INET, SOCK_DGRAM, 0);
    const std::string copy = standIn("copy", "ls /proc/self/fd > " + kDir + "/fds.$1; exec cat > " + kDir + "/out.$1");
    notifiersFollow(targets({0, 2}), 0, copy.c_str());
    EXPECT_EQ(notifiersCount(), 2);
    EXPECT_EQ(notifiersPost(record("one")), 2);
    EXPECT_EQ(notifiersPost(record("two")), 2);
    for (int t : {1, 3}) {
        const std::string out = kDir + "/out." + std::to_string(t);
        ASSERT_TRUE(waitUntil([&] { return readAll(out).size() == 2 * sizeof(NotifyRecord); })) << t;
        const std::string bytes = readAll(out);
        NotifyRecord r;
        std::memcpy(&r, bytes.data() + sizeof r, sizeof r);
        EXPECT_STREQ(r.text, "two");
        // 0, 1, 2 and the listing's own.
        EXPECT_EQ(readAll(kDir + "/fds." + std::to_string(t)), "0\n1\n2\n3\n");
    }
    EXPECT_NE(access((kDir + "/out.2").c_str(), F_OK), 0) << "a target that is off has no notifier";
    close(stray);
}

TEST_F(Notifiers, ANotifierThatDoesNotReadCostsNoWait)
{
    // It holds its input and never reads: the records beyond the input's
    // room are dropped for it, each post returns at once.
    const std::string stuck = standIn("stuck", "exec sleep 60");
    notifiersFollow(targets({1}), 0, stuck.c_str());
    int taken = 0;
    for (int n = 0; n < 500; ++n) taken += notifiersPost(record("x"));
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, 200) << "the input's room is bounded";
    EXPECT_EQ(notifiersPost(record("y")), 0);
}

TEST_F(Notifiers, FollowsTheSettings)
{
    const std::string copy = standIn("copy", "exec cat > " + kDir + "/out.$1.$$");
    // The files of a target's notifiers: one per notifier started.
    auto files = [](int target) {
        const std::string command = "ls " + kDir + " | grep -c '^out." + std::to_string(target) + "\\.'";
        int n = 0;
        if (FILE* p = popen(command.c_str(), "r")) {
            if (std::fscanf(p, "%d", &n) != 1) n = 0;
            pclose(p);
        }
        return n;
    };
    notifiersFollow(targets({0}), 0, copy.c_str());
    ASSERT_TRUE(waitUntil([&] { return files(1) == 1; }));
    // The same settings: the same notifier.
    notifiersFollow(targets({0}), 100, copy.c_str());
    EXPECT_EQ(files(1), 1);
    // A changed session: a new one; a target switched on: its own.
    notifiersFollow(targets({0, 3}, "other"), 200, copy.c_str());
    EXPECT_TRUE(waitUntil([&] { return files(1) == 2 && files(4) == 1; }));
    EXPECT_EQ(notifiersCount(), 2);
    notifiersFollow(targets({3}, "other"), 300, copy.c_str());
    EXPECT_EQ(notifiersCount(), 1);
}

TEST_F(Notifiers, OneThatEndedIsStartedAgainLater)
{
    const std::string once = standIn("once", "echo x >> " + kDir + "/starts.$1; exit 0");
    notifiersFollow(targets({0}), 1000, once.c_str());
    ASSERT_TRUE(waitUntil([&] { return readAll(kDir + "/starts.1") == "x\n"; }));
    // Its end is found by the next post, without a signal to the caller.
    ASSERT_TRUE(waitUntil([] {
        NotifyRecord r = record("lost");
        r.queuedMs = 2000;
        notifiersPost(r);
        return notifiersCount() == 0;
    }));
    notifiersFollow(targets({0}), 2000 + kNotifierRestartMs - 1, once.c_str());
    EXPECT_EQ(notifiersCount(), 0);
    notifiersFollow(targets({0}), 2000 + kNotifierRestartMs, once.c_str());
    EXPECT_TRUE(waitUntil([&] { return readAll(kDir + "/starts.1") == "x\nx\n"; }));
}

}  // namespace
