// The connection slots of one server: a cap in all and per client address.
// A full table gives way to a newcomer by the rule of every session table
// (pdu/giveway.h): a connection without a request in progress (not yet
// taken up by its task, idle between requests, or still sending its header
// or TLS handshake) is closed for it, of the newcomer's own address when
// that address holds its share, else of the address that holds the most,
// so that a flood from some addresses cannot push out the clients of
// others; of those the one that has waited longest. One whose whole request
// (a header to its end, or a whole TLS record) already waits unread in its
// socket is not idle: it goes only when no other can; bytes of a header
// that has not ended do not count. Connections of addresses with a
// standing (failed sign-ins, or sign-ins refused without a check) go first;
// a connection that has carried a signed-in user's request, or whose
// address is trusted, goes last. When every connection in the way has a
// request in progress, a clean or trusted newcomer not at its share takes
// the place of one whose request offered it (a sign-in whose check has not
// begun) of an address with a standing, its request dropped; only when
// there is none such is it refused.
// A table of WebSocket channels (see Channels) follows the same rule with
// the rights of each channel's user before all: a channel goes only for a
// newcomer whose user holds every right its own user holds, those of users
// with fewer rights first, and a channel already closing (closed for
// another, replaced, or ended by its own side) is in nobody's way: it holds
// its place among the channels alive until it has ended, and only when
// those are full is the one closing longest cut short. A channel closed for
// a newcomer gets its closing begun (a close frame with the reason) rather
// than its socket shut under it.
// Each slot keeps a descriptor of its own for its socket, so that an
// eviction never reaches a socket that took over the number of one its
// task has closed. IPv6 clients count by their /64 network, as sign-ins
// do: one host may use any number of the network's addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace server {

class Slots {
public:
    // A slot as its connection holds it (id 0: none). The connection marks
    // its waiting on since without the table's lock; an eviction takes the
    // mark from what it was when the connection was chosen to "evicted", so
    // that a connection that took up a request (or began a new wait)
    // meanwhile is chosen again.
    struct Mark {
        Mark(std::string address, int64_t since) : address(std::move(address)), since(since) {}
        const std::string address;
        std::atomic<int64_t> since;
        std::atomic<double> standing{0};  // of the address, as last looked up
        std::atomic<bool> signedIn{false};
    };
    struct Ticket {
        uint64_t id = 0;
        std::shared_ptr<Mark> mark;  // null: never evicted
        explicit operator bool() const { return id != 0; }
    };

    // A channel closed for a newcomer: whose it was, and why.
    struct Closing {
        std::string user;
        std::string address;
        const char* why;
    };
    // What makes a table one of channels.
    struct Channels {
        // The rights of a user (pdu/rights.h), looked up as its channel opens.
        std::function<uint64_t(const std::string& user)> rights;
        // Channels not yet ended at most, those closing included (above
        // capacity).
        int alive = 0;
        // Told of each channel closed for a newcomer (outside the table's lock).
        std::function<void(const Closing& closed, const std::string& user, const std::string& address)> closed;
    };

    // standing: an address's standing (signin::AddressGate; 0: none,
    // negative: trusted). At most capacity slots, perAddress of them for
    // one client address.
    explicit Slots(std::function<double(const std::string& address)> standing = nullptr,
                   int capacity = config::kMaxConnections, int perAddress = config::kMaxConnectionsPerAddress);
    Slots(std::function<double(const std::string& address)> standing, int capacity, int perAddress, Channels channels);

    // The slot, or none with why: refused. evicted: set when a waiting
    // connection was closed for this one; evictedId, when given, is then
    // that connection's slot.
    Ticket take(const std::string& address, int fd, const char** why, bool* evicted, uint64_t* evictedId = nullptr);

    // A channel's place, for the signed-in user's channel from address
    // (a table of channels only); as take.
    Ticket takeChannel(const std::string& address, const std::string& user, int fd, const char** why);
    // How the channel is closed for a newcomer (why: the reason it is told):
    // without one, its socket is shut. close must not block; it is called
    // outside the table's lock.
    void arm(const Ticket& t, std::function<void(const char* why)> close);
    // The channel's closing has begun: it is in no newcomer's way any more.
    void closing(const Ticket& t);

    // Looks the standing of the connection's address up again (after a
    // request it served, which may have been a failed sign-in).
    void reconsider(const Ticket& t);

    // The connection waits for a request (or for the rest of its header):
    // it may be closed for a newcomer. since: when its wait began, a mark of
    // stamp() taken then (0: now). A connection that has answered a request
    // waits from the answer on, whenever its task comes to mark it: a task
    // that lost the processor after its answer must not look fresher than
    // connections served after it.
    static void waiting(const Ticket& t, int64_t since = 0);
    // A request is in progress, or the socket is about to close.
    static void busy(const Ticket& t);
    // The request in progress may be done without until its work begins (a
    // sign-in before its check): meanwhile its connection may be closed for
    // a newcomer (see above). false: it cannot (not busy, or no mark).
    static bool offer(const Ticket& t);
    // Takes an offered place back, from any task, before the work begins:
    // false when the connection was closed for a newcomer meanwhile (the
    // request is dropped: its work must not be done). A place not offered
    // (or taken back before) is kept: true.
    static bool claim(Mark& mark);
    // The connection was closed for a newcomer.
    static bool evicted(const Ticket& t);
    // The connection's last request that named a session was a signed-in
    // user's (signedIn), or its session was not valid (any more): one that
    // signed out, or whose account went, is protected no longer.
    static void vouch(const Ticket& t, bool signedIn = true);

    void give(const Ticket& t);

    // A waiting mark for now (above the busy and evicted marks).
    static int64_t stamp();

private:
    static constexpr int64_t kBusy = 0;
    static constexpr int64_t kEvicted = -1;
    static constexpr int64_t kOffered = -2;  // busy, and may go: see offer

    struct Entry {
        std::string key;  // of the client address (see signin::AddressGate::KeyOf)
        int handle;       // the slot's own descriptor of the socket, -1: none
        std::shared_ptr<Mark> mark;
        // Channels only.
        std::string user;
        uint64_t rights = 0;
        bool closing = false;  // out of the count of its address and of the capacity
        int64_t closingSince = 0;
        std::function<void(const char*)> close;
    };
    // A newcomer as the eviction weighs it.
    struct Newcomer {
        const std::string* key;  // only a connection of this address may go (at its share); null: any
        double standing;
        uint64_t rights;
    };
    // A channel whose closing was begun for a newcomer, its close called
    // once the table's lock is let go.
    struct Closed {
        std::function<void(const char*)> close;
        Closing closing;
    };

    double standingOf(const std::string& address) const { return standing_ ? standing_(address) : 0.0; }
    // The standing evictLocked gives a newcomer that takes a place of its
    // own address: any of that address's waiting connections may go.
    static constexpr double kTrusted = -1;

    Ticket takeLocked(const std::string& address, const std::string& key, double standing, uint64_t rights, int fd,
                      const char** why, bool* evicted, uint64_t* evictedId, std::vector<Closed>* closed);
    uint64_t evictLocked(const Newcomer& newcomer, std::vector<Closed>* closed);
    void beginClosingLocked(std::map<uint64_t, Entry>::iterator it);
    void cutClosingLocked();
    void forgetLocked(std::map<uint64_t, Entry>::iterator it);

    const std::function<double(const std::string&)> standing_;
    const int capacity_;
    const int perAddress_;
    const std::optional<Channels> channels_;
    std::mutex mutex_;
    std::map<uint64_t, Entry> entries_;
    std::map<std::string, int> held_;  // slots per key, closing channels left out
    int closing_ = 0;                  // channels closing, in entries_
    uint64_t next_ = 1;
};

}  // namespace server
