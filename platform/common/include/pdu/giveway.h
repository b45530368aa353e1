// Who gives way to a newcomer of a full table of sessions: the one rule of
// every server that keeps such a table (the web's connections and its
// WebSocket channels, RTSP, Modbus TCP), so that a newcomer meets the same
// order wherever it comes.
//
// A place may go while it waits (idle, or its request not whole yet); one
// whose request is in progress, whose stream plays or whose write is in
// hand never goes. Places go by their address's standing
// (signin::AddressGate: failures and sign-ins refused without a check):
// those of addresses with one first, the largest first; then those of clean
// addresses; last those that carried a signed-in user's request or whose
// address is trusted. Within that, the address that holds the most places,
// then the server's own order of kinds, then the longest waiting; of the
// later two tiers a place holding a whole request unread is passed over
// while another is left. A newcomer with a standing takes only the place of
// another with one; a clean newcomer takes none of a signed-in user's while
// those hold no more than half of the table. When nothing waits, a clean or
// trusted newcomer takes the place of a request that offered it (a sign-in
// whose check has not begun) of an address with a standing, rather than be
// refused for as long as a flood lasts.
// Where places belong to users with rights (WebSocket channels), the rights
// weigh before all: a place whose user holds a right the newcomer's does
// not never goes; those of users with fewer rights go first, whatever
// either address's standing, and only among places of users with the
// newcomer's own rights does the rule above decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace giveway {

enum class State : uint8_t {
    Waiting,  // may go
    Offered,  // its request may be done without until its work begins
    Busy,     // never goes
};

struct Place {
    // Of its address: a standing (above 0), none (0) or trusted (below 0),
    // as signin::AddressGate::Standing gives it.
    double standing = 0;
    bool signedIn = false;  // it has carried a signed-in user's request
    State state = State::Waiting;
    bool ownAddress = false;  // of the newcomer's address
    int held = 1;             // places its address holds
    int kind = 0;             // the server's own order among waiting places: the lower goes first
    uint64_t rights = 0;      // of its user (pdu/rights.h), where places have users
    int64_t since = 0;        // when its wait began: the earlier goes first
};

struct Newcomer {
    double standing = 0;
    // At its address's share: only a waiting place of its own address may
    // go, whatever its tier.
    bool ownAddressOnly = false;
    uint64_t rights = 0;  // of its user
};

// The place to close for the newcomer, or -1: none may go. capacity: the
// table's. passOver(i), when given: waiting place i holds a whole request
// unread; asked only of the places in line, in their order.
int choose(const std::vector<Place>& places, const Newcomer& newcomer, size_t capacity,
           const std::function<bool(size_t)>& passOver = nullptr);

}  // namespace giveway
