#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "main/server.h"
#include "main/slots.h"

namespace {

// One connection as the table sees it: the server's end of a socket pair
// (the slot keeps its own descriptor of it) and the client's end, which
// tells whether the slot was closed for a newcomer.
struct Conn {
    int server = -1;
    int client = -1;
    server::Slots::Ticket ticket;

    Conn()
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            server = pair[0];
            client = pair[1];
        }
    }
    ~Conn()
    {
        ::close(server);
        ::close(client);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // The client sent its request; the connection's task has not read it.
    void sendRequest()
    {
        static const char kRequest[] = "GET /mon.fcgi HTTP/1.1\r\nHost: pdu\r\n\r\n";
        ASSERT_EQ(::send(client, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL), ssize_t(sizeof kRequest - 1));
    }

    // The client sent the start of a header that has not ended, or a TLS
    // handshake record of which only a part has come.
    void sendPart(std::string_view part)
    {
        ASSERT_EQ(::send(client, part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
    }

    // The client's end sees the server's end shut down.
    bool closed() const
    {
        char byte;
        return ::recv(client, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    }
};

class SlotsTest : public ::testing::Test {
protected:
    ~SlotsTest() override
    {
        for (Conn& c : conns_) {
            if (c.ticket) {
                slots_.give(c.ticket);
            }
        }
    }

    // A newcomer from address; it must get a slot.
    Conn& arrive(const std::string& address, bool* evicted = nullptr)
    {
        Conn& c = conns_.emplace_back();
        EXPECT_GE(c.server, 0) << std::strerror(errno);
        const char* why = nullptr;
        bool gone = false;
        c.ticket = slots_.take(address, c.server, &why, &gone);
        EXPECT_TRUE(c.ticket) << address << ": " << (why ? why : "");
        if (evicted) {
            *evicted = gone;
        }
        return c;
    }

    // Each address's record of failed sign-ins, as the test sets it.
    std::map<std::string, double> standing_;
    server::Slots slots_{[this](const std::string& address) {
        const auto it = standing_.find(address);
        return it == standing_.end() ? 0.0 : it->second;
    }};
    std::deque<Conn> conns_;
};

// The flood's addresses: each holds a few of the table's connections.
std::string floodAddress(int n) { return "127.0.4." + std::to_string(1 + n % 40); }

}  // namespace

// A lone client came first and has waited longest; the table then filled
// from a flood of many addresses. The next newcomer takes the place of one
// of the addresses holding the most, not the lone client's.
TEST_F(SlotsTest, FullTableGivesWayFromTheAddressHoldingTheMost)
{
    Conn& lone = arrive("127.0.5.5");
    for (int n = 0; n < config::kMaxConnections - 1; ++n) {
        arrive(floodAddress(n));
    }
    // 127 from 40 addresses: 127.0.4.1 to 127.0.4.7 hold 4 each, the rest 3.
    Conn& oldestOfTheMost = conns_[1];
    bool evicted = false;
    arrive(floodAddress(config::kMaxConnections), &evicted);
    EXPECT_TRUE(evicted);
    EXPECT_FALSE(lone.closed());
    EXPECT_TRUE(oldestOfTheMost.closed());

    // The flood goes on: the lone client keeps its place through the churn.
    for (int n = 0; n < 2 * config::kMaxConnections; ++n) {
        arrive(floodAddress(n + 7), &evicted);
        ASSERT_TRUE(evicted);
        ASSERT_FALSE(lone.closed()) << "after " << n + 1 << " flood newcomers";
    }
}

// A host may use any number of addresses of its IPv6 /64: they hold one
// address's share. A flood of newcomers, each from another address of one
// network, takes the places of its own and never reaches the lone client
// that has waited longest.
TEST_F(SlotsTest, AnIpv6NetworkHoldsOneAddressesShare)
{
    Conn& lone = arrive("2001:db8:5::5");
    bool evicted = false;
    for (int n = 0; n < 2 * config::kMaxConnections; ++n) {
        arrive("2001:db8:4::" + std::to_string(n + 1), &evicted);
        ASSERT_EQ(evicted, n >= config::kMaxConnectionsPerAddress) << n;
        ASSERT_FALSE(lone.closed()) << "after " << n + 1 << " newcomers";
    }
}

// A connection whose request waits unread in its socket is not idle: an
// address at its share gives way with one that waits without a request.
TEST_F(SlotsTest, AddressAtItsShareSparesAWaitingRequest)
{
    const std::string address = "127.0.2.1";
    Conn& asked = arrive(address);
    asked.sendRequest();
    for (int n = 1; n < config::kMaxConnectionsPerAddress; ++n) {
        arrive(address);
    }
    Conn& idle = conns_[1];
    bool evicted = false;
    arrive(address, &evicted);
    EXPECT_TRUE(evicted);
    EXPECT_FALSE(asked.closed());
    EXPECT_TRUE(idle.closed());
}

// The same on a full table: among the addresses holding the most, the
// oldest that waits without a request gives way.
TEST_F(SlotsTest, FullTableSparesAWaitingRequest)
{
    for (int n = 0; n < config::kMaxConnections; ++n) {
        arrive(floodAddress(n));
    }
    // Every connection of the eight addresses that hold the most (4 each)
    // has its request waiting but one.
    Conn* spared = nullptr;
    for (int n = 0; n < config::kMaxConnections; ++n) {
        if (n % 40 < 8) {
            if (n == 3 * 40 + 5) {
                spared = &conns_[n];
            } else {
                conns_[n].sendRequest();
            }
        }
    }
    ASSERT_NE(spared, nullptr);
    bool evicted = false;
    arrive("127.0.5.5", &evicted);
    EXPECT_TRUE(evicted);
    EXPECT_TRUE(spared->closed());
    for (int n = 0; n < config::kMaxConnections; ++n) {
        EXPECT_EQ(conns_[n].closed(), &conns_[n] == spared) << n;
    }
}

// A waiting request is spared even when its address holds the most: while
// any connection waits without a request, one of those gives way.
TEST_F(SlotsTest, WaitingRequestsOfTheMostSparedForAnIdleOne)
{
    for (int n = 0; n < config::kMaxConnections; ++n) {
        Conn& c = arrive(floodAddress(n));
        if (n % 40 < 8) {
            c.sendRequest();  // the eight addresses that come to hold 4
        }
    }
    bool evicted = false;
    arrive("127.0.5.5", &evicted);
    EXPECT_TRUE(evicted);
    // The oldest of the addresses that hold 3.
    for (int n = 0; n < config::kMaxConnections; ++n) {
        EXPECT_EQ(conns_[n].closed(), n == 8) << n;
    }
}

// Clients that send a header a byte at a time that never ends, on a server
// too busy to read their bytes at once: those bytes are no request. A
// newcomer of that address that has not yet sent its request keeps its
// place; the oldest of the unended headers gives way. A whole TLS record
// counts as a request, one cut short does not.
TEST_F(SlotsTest, AHeaderThatHasNotEndedIsNoWaitingRequest)
{
    static const char kTlsWhole[] = "\x16\x03\x01\x00\x03"
                                    "abc";
    static const char kTlsShort[] = "\x16\x03\x01\x00\x04"
                                    "abc";
    const std::string address = "127.0.4.1";
    const int unended = config::kMaxConnectionsPerAddress - 2;
    for (int n = 0; n < unended; ++n) {
        arrive(address).sendPart("GET /mon.fcgi HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaa");
    }
    Conn& tlsWhole = arrive(address);
    tlsWhole.sendPart(std::string_view(kTlsWhole, sizeof kTlsWhole - 1));
    Conn& tlsShort = arrive(address);
    tlsShort.sendPart(std::string_view(kTlsShort, sizeof kTlsShort - 1));
    bool evicted = false;
    Conn& probe = arrive(address, &evicted);
    EXPECT_TRUE(evicted);
    EXPECT_TRUE(conns_[0].closed());
    for (int n = 1; n < unended; ++n) {
        arrive(address, &evicted);
        ASSERT_TRUE(evicted);
        EXPECT_TRUE(conns_[n].closed()) << n;
        EXPECT_FALSE(probe.closed()) << "after " << n << " newcomers";
    }
    // Then the TLS record cut short; the whole one is spared.
    arrive(address, &evicted);
    EXPECT_TRUE(tlsShort.closed());
    EXPECT_FALSE(tlsWhole.closed());
    EXPECT_FALSE(probe.closed());
}

// When every waiting connection has a request waiting, the newcomer still
// gets its place: the oldest of the address holding the most gives way.
TEST_F(SlotsTest, OnlyWaitingRequestsLeftTheOldestGivesWay)
{
    const std::string address = "127.0.2.1";
    for (int n = 0; n < config::kMaxConnectionsPerAddress; ++n) {
        arrive(address).sendRequest();
    }
    bool evicted = false;
    arrive(address, &evicted);
    EXPECT_TRUE(evicted);
    EXPECT_TRUE(conns_[0].closed());
    for (int n = 1; n <= config::kMaxConnectionsPerAddress; ++n) {
        EXPECT_FALSE(conns_[n].closed()) << n;
    }
}

// A request in progress is never closed for a newcomer: with every
// connection busy, the newcomer is refused.
TEST_F(SlotsTest, BusyConnectionsRefuseTheNewcomer)
{
    for (int n = 0; n < config::kMaxConnections; ++n) {
        server::Slots::busy(arrive(floodAddress(n)).ticket);
    }
    Conn newcomer;
    const char* why = nullptr;
    bool evicted = false;
    EXPECT_FALSE(slots_.take("127.0.5.5", newcomer.server, &why, &evicted));
    EXPECT_FALSE(evicted);
    EXPECT_STREQ(why, "too many connections");
    for (int n = 0; n < config::kMaxConnections; ++n) {
        EXPECT_FALSE(conns_[n].closed()) << n;
    }
}

// Every connection busy; some of addresses that failed sign-ins offered
// their places (sign-ins queued behind a flood). A clean or trusted
// newcomer takes one of them, of the largest record, rather than be
// refused. A busy connection that offered nothing, one that carried a
// signed-in user's request, and one that took its offer back (its check
// began) keep theirs; a newcomer with a record of its own is refused. A
// claim after the place went says so.
TEST_F(SlotsTest, OfferedPlacesOfAddressesThatFailedGoToACleanNewcomer)
{
    standing_["127.0.7.1"] = 2;
    standing_["127.0.7.2"] = 6;
    standing_["127.0.7.3"] = 9;
    standing_["127.0.7.4"] = 12;
    standing_["127.0.7.5"] = 15;
    standing_["127.0.7.9"] = 1;
    standing_["127.0.8.1"] = -1;
    Conn& lesser = arrive("127.0.7.1");
    Conn& larger = arrive("127.0.7.2");
    Conn& signedIn = arrive("127.0.7.3");
    Conn& claimed = arrive("127.0.7.4");
    Conn& offeredNothing = arrive("127.0.7.5");
    server::Slots::vouch(signedIn.ticket);
    for (int n = 5; n < config::kMaxConnections; ++n) {
        arrive(floodAddress(n));
    }
    for (Conn& c : conns_) {
        server::Slots::busy(c.ticket);
    }
    for (Conn* c : {&lesser, &larger, &signedIn, &claimed}) {
        ASSERT_TRUE(server::Slots::offer(c->ticket));
    }
    EXPECT_TRUE(server::Slots::claim(*claimed.ticket.mark));
    Conn refused;
    const char* why = nullptr;
    bool evicted = false;
    EXPECT_FALSE(slots_.take("127.0.7.9", refused.server, &why, &evicted)) << "a newcomer that failed";
    EXPECT_FALSE(larger.closed());

    arrive("127.0.5.5", &evicted);
    EXPECT_TRUE(evicted);
    EXPECT_TRUE(larger.closed());
    EXPECT_FALSE(server::Slots::claim(*larger.ticket.mark));
    EXPECT_TRUE(server::Slots::evicted(larger.ticket));
    EXPECT_FALSE(server::Slots::evicted(lesser.ticket));
    EXPECT_FALSE(lesser.closed());
    server::Slots::busy(conns_.back().ticket);
    arrive("127.0.8.1", &evicted);  // trusted
    EXPECT_TRUE(evicted);
    EXPECT_TRUE(lesser.closed());
    server::Slots::busy(conns_.back().ticket);

    EXPECT_FALSE(slots_.take("127.0.5.6", refused.server, &why, &evicted));
    EXPECT_STREQ(why, "too many connections");
    EXPECT_FALSE(signedIn.closed());
    EXPECT_FALSE(claimed.closed());
    EXPECT_FALSE(offeredNothing.closed());
    EXPECT_TRUE(server::Slots::claim(*signedIn.ticket.mark));
    for (int n = 5; n < config::kMaxConnections; ++n) {
        EXPECT_FALSE(conns_[n].closed()) << n;
    }
}

// Two connections of one address answered one after the other; the task of
// the first comes to mark it waiting only after the second's did (it lost
// the processor right after its answer). The first still waits longest and
// gives way to the address's next newcomer.
TEST_F(SlotsTest, AWaitCountsFromTheAnswerNotFromItsMark)
{
    const std::string address = "127.0.2.1";
    for (int n = 0; n < config::kMaxConnectionsPerAddress; ++n) {
        arrive(address);
    }
    Conn& first = conns_[0];
    Conn& second = conns_[1];
    for (int n = 0; n < config::kMaxConnectionsPerAddress; ++n) {
        server::Slots::busy(conns_[n].ticket);
    }
    const int64_t firstAnswered = server::Slots::stamp();
    const int64_t secondAnswered = server::Slots::stamp();
    ASSERT_LT(firstAnswered, secondAnswered);
    for (int n = 2; n < config::kMaxConnectionsPerAddress; ++n) {
        server::Slots::waiting(conns_[n].ticket);
    }
    server::Slots::waiting(second.ticket, secondAnswered);
    server::Slots::waiting(first.ticket, firstAnswered);
    bool evicted = false;
    arrive(address, &evicted);
    EXPECT_TRUE(evicted);
    EXPECT_TRUE(first.closed());
    EXPECT_FALSE(second.closed());
}

// Connections of addresses that have failed sign-ins go first, their
// requests waiting or not, the largest record first, before a connection
// of a clean address that waits without a request, however long it has.
TEST_F(SlotsTest, AddressesThatFailedGoFirst)
{
    Conn& lone = arrive("127.0.5.5");  // oldest, idle
    standing_["127.0.7.1"] = 2;
    standing_["127.0.7.2"] = 6;
    Conn& lesser = arrive("127.0.7.1");
    lesser.sendRequest();
    Conn& larger = arrive("127.0.7.2");
    larger.sendRequest();
    for (int n = 3; n < config::kMaxConnections; ++n) {
        arrive(floodAddress(n));
    }
    bool evicted = false;
    arrive("127.0.5.6", &evicted);
    EXPECT_TRUE(evicted);
    EXPECT_TRUE(larger.closed());
    EXPECT_FALSE(lesser.closed());
    arrive("127.0.5.7", &evicted);
    EXPECT_TRUE(lesser.closed());
    EXPECT_FALSE(lone.closed());
}

// A newcomer whose address has failed takes no place from clean ones: with
// only those waiting it is refused; it may take one of another address that
// failed, or of its own.
TEST_F(SlotsTest, ANewcomerThatFailedTakesNoCleanPlace)
{
    for (int n = 0; n < config::kMaxConnections; ++n) {
        arrive(floodAddress(n));
    }
    standing_["127.0.7.1"] = 1;
    Conn newcomer;
    const char* why = nullptr;
    bool evicted = false;
    EXPECT_FALSE(slots_.take("127.0.7.1", newcomer.server, &why, &evicted));
    EXPECT_STREQ(why, "too many connections");
    for (int n = 0; n < config::kMaxConnections; ++n) {
        EXPECT_FALSE(conns_[n].closed()) << n;
    }
    // An address of the table fails a sign-in on its connection, which is
    // then looked at again: it may give way to the newcomer.
    standing_[floodAddress(5)] = 3;
    slots_.reconsider(conns_[5].ticket);
    arrive("127.0.7.1", &evicted);
    EXPECT_TRUE(evicted);
    EXPECT_TRUE(conns_[5].closed());
}

// A connection that has carried a signed-in user's request, or whose
// address is trusted, goes after all others, even when theirs wait unread
// and it is the oldest and idle.
TEST_F(SlotsTest, SignedInConnectionsGoLast)
{
    Conn& admin = arrive("127.0.5.5");
    server::Slots::vouch(admin.ticket);
    standing_["127.0.5.6"] = -1;
    Conn& trusted = arrive("127.0.5.6");
    for (int n = 2; n < config::kMaxConnections; ++n) {
        arrive(floodAddress(n)).sendRequest();
    }
    bool evicted = false;
    for (int n = 0; n < 2 * config::kMaxConnections; ++n) {
        arrive(floodAddress(n), &evicted).sendRequest();
        ASSERT_TRUE(evicted);
        ASSERT_FALSE(admin.closed()) << n;
        ASSERT_FALSE(trusted.closed()) << n;
    }
}

// A flood of fresh addresses whose sign-ins keep all their connections
// busy: a newcomer neither trusted nor with a record is refused rather than
// close a signed-in admin's idle connection; a trusted one may take it.
// Once signed-in users hold more than half of the table, a clean newcomer
// takes the place of the one of the address holding the most of them.
TEST_F(SlotsTest, OnlyTrustedNewcomersCloseASignedInUsersConnection)
{
    Conn& admin = arrive("127.0.5.5");
    server::Slots::vouch(admin.ticket);
    for (int n = 1; n < config::kMaxConnections; ++n) {
        server::Slots::busy(arrive(floodAddress(n)).ticket);
    }
    Conn fresh;
    const char* why = nullptr;
    bool evicted = false;
    EXPECT_FALSE(slots_.take("127.0.9.1", fresh.server, &why, &evicted));
    EXPECT_STREQ(why, "too many connections");
    EXPECT_FALSE(admin.closed());
    // Its user signs out (a request names a session no longer valid): it
    // is protected no longer.
    server::Slots::vouch(admin.ticket, false);
    arrive("127.0.9.1", &evicted);
    EXPECT_TRUE(evicted);
    EXPECT_TRUE(admin.closed());
    Conn& other = arrive("127.0.5.6");
    server::Slots::vouch(other.ticket);
    standing_["127.0.9.2"] = -1;
    arrive("127.0.9.2", &evicted);
    EXPECT_TRUE(evicted);
    EXPECT_TRUE(other.closed());
}

TEST_F(SlotsTest, SignedInUsersHoldingMostOfTheTableMakeRoom)
{
    const int half = config::kMaxConnections / 2;
    Conn* lone = nullptr;
    for (int n = 0; n < config::kMaxConnections; ++n) {
        Conn& c = arrive(n == 0 ? "127.0.5.5" : n <= half ? floodAddress(n) : "127.0.6." + std::to_string(n % 8));
        if (n == 0) {
            lone = &c;
        }
        if (n <= half) {
            server::Slots::vouch(c.ticket);
        } else {
            server::Slots::busy(c.ticket);
        }
    }
    bool evicted = false;
    arrive("127.0.9.1", &evicted);
    EXPECT_TRUE(evicted);
    EXPECT_FALSE(lone->closed());
}

namespace {

// A server's set of WebSocket channels: each channel is a connection whose
// user's rights the set weighs, closed for a newcomer by its closer (here:
// a note of the reason), a channel closing (begun by the set or by itself)
// cut short by a shut socket.
class ChannelsTest : public ::testing::Test {
protected:
    static constexpr int kCapacity = 8;
    static constexpr int kPerAddress = 4;
    static constexpr int kAlive = 12;
    static constexpr uint64_t kAdmin = 0xff, kOperator = 0x0f, kViewer = 0;

    struct Channel {
        Conn conn;
        std::string told;  // the reason its closer was given
    };

    ~ChannelsTest() override
    {
        for (Channel& c : channels_) {
            if (c.conn.ticket) {
                slots_.give(c.conn.ticket);
            }
        }
    }

    // A channel of user from address, or null when the set refuses it.
    Channel* open(const std::string& address, const std::string& user, const char** why = nullptr)
    {
        Channel& c = channels_.emplace_back();
        const char* refused = nullptr;
        c.conn.ticket = slots_.takeChannel(address, user, c.conn.server, &refused);
        if (why) {
            *why = refused;
        }
        if (!c.conn.ticket) {
            return nullptr;
        }
        slots_.arm(c.conn.ticket, [&c](const char* reason) { c.told = reason; });
        return &c;
    }

    std::map<std::string, uint64_t> rights_{{"admin", kAdmin}, {"op", kOperator}, {"viewer", kViewer}};
    std::vector<std::string> log_;  // "whose channel > for whose: why"
    server::Slots slots_{
        nullptr, kCapacity, kPerAddress,
        server::Slots::Channels{[this](const std::string& user) { return rights_.at(user); }, kAlive,
                                [this](const server::Slots::Closing& c, const std::string& user, const std::string&) {
                                    log_.push_back(c.user + " > " + user + ": " + c.why);
                                }}};
    std::deque<Channel> channels_;
};

std::string viewerAddress(int n) { return "127.0.8." + std::to_string(1 + n); }

}  // namespace

// A user without rights opens channels from ever new addresses: the
// admin's, the oldest of all and of an address holding as few, never goes
// for them; the viewer's own go, each told why and logged.
TEST_F(ChannelsTest, AChannelNeverGoesForAUserWithFewerRights)
{
    Channel* admin = open("127.0.5.5", "admin");
    ASSERT_TRUE(admin);
    for (int n = 0; n < 4 * kCapacity; ++n) {
        Channel* c = open(viewerAddress(n), "viewer");
        ASSERT_TRUE(c) << n;
        ASSERT_EQ(admin->told, "") << n;
        ASSERT_FALSE(admin->conn.closed()) << n;
        if (n == kCapacity - 1) {
            // The first viewer's is told why; its socket is its closer's to close.
            EXPECT_EQ(log_, std::vector<std::string>{"viewer > viewer: too many channels"});
            EXPECT_EQ(channels_[1].told, "too many channels");
            EXPECT_FALSE(channels_[1].conn.closed());
        }
    }

    // At an address where admins hold its share, a viewer gets no place.
    for (int n = 1; n < kPerAddress; ++n) {
        ASSERT_TRUE(open("127.0.5.5", "admin"));
    }
    const char* why = nullptr;
    EXPECT_FALSE(open("127.0.5.5", "viewer", &why));
    EXPECT_STREQ(why, "too many channels from one address");
    EXPECT_EQ(admin->told, "");
}

// A newcomer with more rights takes the place of a channel of a user with
// fewer, not of the oldest; among channels of users with its own rights the
// rule of the connections decides, and one with more stays.
TEST_F(ChannelsTest, ChannelsOfUsersWithFewerRightsGoFirst)
{
    Channel* admin = open("127.0.5.5", "admin");
    Channel* op = open("127.0.5.6", "op");
    for (int n = 2; n < kCapacity; ++n) {
        ASSERT_TRUE(open(viewerAddress(n), "viewer"));
    }
    for (int n = 2; n < kCapacity; ++n) {
        ASSERT_TRUE(open("127.0.6." + std::to_string(n), "op"));
        ASSERT_EQ(op->told, "") << n;
    }
    // Operators and the admin are left: an operator takes the place of the
    // oldest operator, an admin then that of an operator.
    ASSERT_TRUE(open("127.0.5.8", "op"));
    EXPECT_EQ(op->told, "too many channels");
    ASSERT_TRUE(open("127.0.5.9", "admin"));
    EXPECT_EQ(log_.back(), "op > admin: too many channels");
    EXPECT_EQ(admin->told, "");
}

// A channel whose closing has begun is in nobody's way: a newcomer takes a
// free place. Closing ones are cut short (their sockets shut) only when the
// channels alive are full, the one closing longest first.
TEST_F(ChannelsTest, ClosingChannelsGiveWayFirst)
{
    for (int n = 0; n < kCapacity; ++n) {
        ASSERT_TRUE(open(viewerAddress(n), "viewer"));
    }
    slots_.closing(channels_[0].conn.ticket);
    ASSERT_TRUE(open(viewerAddress(20), "viewer"));
    EXPECT_TRUE(log_.empty());
    EXPECT_FALSE(channels_[0].conn.closed());
    // Each newcomer now closes a live one, which stays alive while closing.
    for (int n = 0; n < kAlive - kCapacity - 1; ++n) {
        ASSERT_TRUE(open(viewerAddress(21 + n), "viewer"));
    }
    EXPECT_FALSE(channels_[0].conn.closed());
    ASSERT_TRUE(open(viewerAddress(30), "viewer"));
    EXPECT_TRUE(channels_[0].conn.closed());
    EXPECT_FALSE(channels_[1].conn.closed());
}

// The caps of the two servers follow the open files limit: the configured
// ones when it holds them (a board's usual hard limit of 4096 does), else
// smaller ones under which both servers full still leave the reserve.
TEST(Caps, FitTheOpenFilesLimit)
{
    const server::Caps configured;
    for (long openFiles : {4096L, 1L << 20}) {
        const server::Caps caps = server::CapsFor(openFiles);
        EXPECT_EQ(caps.connections, configured.connections) << openFiles;
        EXPECT_EQ(caps.perAddress, configured.perAddress) << openFiles;
        EXPECT_EQ(caps.alive, configured.alive) << openFiles;
        EXPECT_EQ(caps.channels, configured.channels) << openFiles;
        EXPECT_EQ(caps.channelsAlive, configured.channelsAlive) << openFiles;
    }
    for (long openFiles : {1024L, 2048L, 300L}) {
        const server::Caps caps = server::CapsFor(openFiles);
        EXPECT_LT(caps.connections, configured.connections) << openFiles;
        EXPECT_GE(caps.perAddress, 1) << openFiles;
        EXPECT_LE(caps.perAddress, caps.connections) << openFiles;
        EXPECT_GE(caps.alive, caps.connections) << openFiles;
        EXPECT_GE(caps.channels, 1) << openFiles;
        EXPECT_GT(caps.channelsAlive, caps.channels) << openFiles;
        const long full = caps.alive * (config::kDescriptorsPerPlainConnection + config::kDescriptorsPerTlsConnection) +
            2L * caps.channelsAlive * config::kDescriptorsPerChannel;
        if (openFiles > config::kReservedDescriptors + 100) {
            EXPECT_LE(full + config::kReservedDescriptors, openFiles) << openFiles;
        }
    }
    EXPECT_GT(server::CapsFor(2048).connections, server::CapsFor(1024).connections);
}
