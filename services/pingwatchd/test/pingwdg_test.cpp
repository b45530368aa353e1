// The ping watchdog: ping's output as the platform's ping writes it, host
// names, the counting of failures, and the real ping against a host in a
// network namespace of its own that goes silent when its link goes down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "pingwdg.h"
#include "pdusim/testkit.h"

using namespace pingwatchd;

namespace {

int parse(const std::string& text)
{
    std::istringstream in(text);
    return pingwdgParse([&](std::string& line) { return static_cast<bool>(std::getline(in, line)); });
}

TEST(Pingwdg, OutputOfThePlatformsPing)
{
    const std::string head = "PING 10.0.0.2 (10.0.0.2): 56 data bytes\n\n--- 10.0.0.2 ping statistics ---\n";
    struct Case {
        std::string text;
        int want;
    } cases[] = {
        {head + "1 packets transmitted, 1 packets received, 0% packet loss\nround-trip min/avg/max = 0.1/0.1/0.1 ms\n",
         1},
        {head + "1 packets transmitted, 0 packets received, 100% packet loss\n", 0},
        // iputils writes its summary otherwise: it does not read as a reply count.
        {head +
             "1 packets transmitted, 1 received, 0% packet loss, time 0ms\nrtt min/avg/max/mdev = 0.1/0.1/0.1/0.0 ms\n",
         -1},
        {"ping: bad address 'nosuchhost'\n", -1},
        {"", -1},
        {head + "1 packets transmitted, 1 packets received, 0% packet loss\nround-trip min/avg/max = x\n", -1},
        {"received\n", -1},
    };
    for (const Case& k : cases) EXPECT_EQ(parse(k.text), k.want) << k.text;
}

TEST(Pingwdg, OnlyPlainNamesAndAddressesReachPing)
{
    for (const char* good : {"10.0.0.2", "host-1.example.net", "fe80::1", "router_2"})
        EXPECT_TRUE(pingwdgHostValid(good)) << good;
    for (const char* bad : {"", "-f", "10.0.0.2; reboot", "a b", "$(id)", "host`x`", "x\ny"})
        EXPECT_FALSE(pingwdgHostValid(bad)) << bad;
    EXPECT_EQ(pingwdgPing("10.0.0.2 -f", 1), -1);  // handled as a host that does not resolve
}

TEST(Pingwdg, RebootAfterTriesPlusTwoFailuresThenCountingAgain)
{
    PingwdgConfig c{};
    c.enable = 1;
    c.poll_period = 10;
    c.poll_tries = 3;
    std::vector<uint32_t> pingedAt;
    int reboots = 0;
    int answer = 0;
    uint32_t pass = 0;
    Watchdog w;
    w.ping = [&](const char*) {
        pingedAt.push_back(pass);
        return answer;
    };
    w.reboot = [&] {
        ++reboots;
        return 0;
    };
    for (pass = 1; pass <= 50; ++pass) ASSERT_TRUE(pingwdgPass(w, c));
    EXPECT_EQ(pingedAt, (std::vector<uint32_t>{10, 20, 30, 40, 50}));
    EXPECT_EQ(reboots, 1);  // the fifth failed ping
    EXPECT_EQ(w.failures, 0u);

    // An answer in between starts the count again.
    c.poll_period = 0;
    for (int i = 0; i < 4; ++i) pingwdgPass(w, c);
    answer = 1;
    pingwdgPass(w, c);
    EXPECT_EQ(w.failures, 0u);
    answer = 0;
    for (int i = 0; i < 4; ++i) pingwdgPass(w, c);
    EXPECT_EQ(reboots, 1);

    // Off: no ping at all. A ping that cannot run ends the service.
    c.enable = 0;
    size_t pings = pingedAt.size();
    for (int i = 0; i < 5; ++i) pingwdgPass(w, c);
    EXPECT_EQ(pingedAt.size(), pings);
    c.enable = 1;
    answer = -1;
    EXPECT_FALSE(pingwdgPass(w, c));

    // A refused reboot is logged and counting starts again.
    answer = 0;
    c.poll_tries = 0;
    w.failures = 1;
    w.reboot = [] { return -1; };
    EXPECT_TRUE(pingwdgPass(w, c));
    EXPECT_EQ(w.failures, 0u);
}

// A reload keeps counting for the same watch: a new period or number of
// tries; the watch of another host, or one switched off and on again, starts
// from no failure, so no outlet is power-cycled at its first failed ping.
TEST(Pingwdg, FailuresCountForTheHostTheyWereCountedFor)
{
    PingwdgConfig c{};
    c.enable = 1;
    c.poll_tries = 3;
    std::snprintf(c.server, sizeof c.server, "10.0.0.2");
    int reboots = 0;
    Watchdog w;
    w.ping = [](const char*) { return 0; };
    w.reboot = [&] {
        ++reboots;
        return 0;
    };
    auto reload = [&](void (*change)(PingwdgConfig*)) {
        PingwdgConfig next = c;
        change(&next);
        pingwdgSettingsTake(w, c, next);
        c = next;
    };
    for (int i = 0; i < 4; ++i) pingwdgPass(w, c);
    ASSERT_EQ(w.failures, 4u);  // the next failed ping reboots
    reload([](PingwdgConfig* n) { n->poll_period = 2; });
    reload([](PingwdgConfig* n) { n->poll_tries = 4; });
    EXPECT_EQ(w.failures, 4u);
    reload([](PingwdgConfig* n) { std::snprintf(n->server, sizeof n->server, "10.0.0.3"); });
    EXPECT_EQ(w.failures, 0u);
    EXPECT_EQ(w.passes, 0u);
    c.poll_period = 0;
    for (int i = 0; i < 4; ++i) pingwdgPass(w, c);
    ASSERT_EQ(w.failures, 4u);
    reload([](PingwdgConfig* n) { n->enable = 0; });
    EXPECT_EQ(w.failures, 4u);
    reload([](PingwdgConfig* n) { n->enable = 1; });
    EXPECT_EQ(w.failures, 0u);
    pingwdgPass(w, c);
    EXPECT_EQ(reboots, 0);
}

TEST(Pingwdg, RealPingOfAHostBehindAVethPair)
{
    // The peer: a process in a network namespace of its own, joined by a veth pair.
    const std::string setup = "unshare -n sleep 120 & echo $! > /tmp/peer; sleep " +
        std::to_string(pdusim::testkit::bound(0.2)) +
        "; p=$(cat /tmp/peer);"
        "ip link add wdg0 type veth peer name wdg1 && ip link set wdg1 netns $p &&"
        "ip addr add 10.77.0.1/24 dev wdg0 && ip link set wdg0 up &&"
        "nsenter -t $p -n ip addr add 10.77.0.2/24 dev wdg1 && nsenter -t $p -n ip link set wdg1 up";
    ASSERT_EQ(std::system(setup.c_str()), 0);
    int first = 0;
    for (int i = 0; i < 5 && first != 1; ++i) first = pingwdgPing("10.77.0.2", 1);  // the link may take a moment
    EXPECT_EQ(first, 1);
    ASSERT_EQ(std::system("nsenter -t $(cat /tmp/peer) -n ip link set wdg1 down"), 0);
    EXPECT_EQ(pingwdgPing("10.77.0.2", 1), 0);
    EXPECT_EQ(pingwdgPing("nosuchhost.invalid", 1), -1);
    std::system("kill $(cat /tmp/peer)");
}

// Two name servers that take every query and answer none, and two search
// domains: ping's lookup of a plain name would run on for a minute, past the
// heartbeat's time. It is ended at its deadline and counts as failed.
TEST(Pingwdg, ASilentNameServerHoldsAPingOnlyUntilItsDeadline)
{
    std::vector<int> silent;
    for (const char* address : {"127.0.0.53", "127.0.0.54"}) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        inet_pton(AF_INET, address, &a.sin_addr);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address;
        silent.push_back(fd);
    }
    std::string resolv;
    {
        std::ifstream in("/etc/resolv.conf");
        std::stringstream all;
        all << in.rdbuf();
        resolv = all.str();
    }
    {
        std::ofstream out("/etc/resolv.conf");
        out << "nameserver 127.0.0.53\nnameserver 127.0.0.54\nsearch a.example b.example\n";
    }
    auto ping = std::async(std::launch::async, [] { return pingwdgPing("nohost", kReplyTimeoutS); });
    const bool ended =
        ping.wait_for(pdusim::testkit::bound(std::chrono::seconds(kPingDeadlineS + 5))) == std::future_status::ready;
    {
        std::ofstream out("/etc/resolv.conf");
        out << resolv;
    }
    EXPECT_TRUE(ended) << "ping's lookup held the pass past its deadline";
    EXPECT_EQ(ping.get(), -1);
    for (int fd : silent) close(fd);
}

}  // namespace
