/*
 * Checks giveway::choose, which picks the place in a full table that gives way to a newcomer or
 * returns -1 to refuse the newcomer. Each place is built from a standing, a waiting-since value, a
 * count held by its address, sign-in, state, kind and a rights mask. The table test runs every
 * case against the same third argument. The second test passes a callback that reports whether a
 * place's request still waits unread, and records which places were asked.
 */
#include "pdu/giveway.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using giveway::Newcomer;
using giveway::Place;
using giveway::State;

namespace {

// A standing of -1 marks a trusted address or newcomer in these cases; a Newcomer of {kTrusted} is
// a trusted one.
constexpr double kTrusted = -1;

// Builds a place with every other field at its default; in() and of() start from this and
// overwrite one field.
Place waiting(double standing, int64_t since, int held = 1, bool signedIn = false)
{
    Place p;
    p.standing = standing;
    p.since = since;
    p.held = held;
    p.signedIn = signedIn;
    return p;
}

// Same as waiting() but with an explicit state, so only Busy and Offered places come from here.
Place in(State state, double standing, int64_t since = 0)
{
    Place p = waiting(standing, since);
    p.state = state;
    return p;
}

// Sets the rights bitmask that the channel cases compare against the newcomer's rights.
Place of(Place p, uint64_t rights)
{
    p.rights = rights;
    return p;
}

struct Case {
    std::string what;
    std::vector<Place> places;
    Newcomer newcomer;
    int expected;  // the place that goes, -1: the newcomer is refused
};

}  // namespace

TEST(GiveWay, OneRuleForEveryTable)
{
    // Signed-in, clean and holding one place: counts toward the signed-in share in the
    // half-or-less cases.
    const Place signedIn = waiting(0, 1, 1, true);
    // Both have waited since 9, so only ownAddress can make this place the one that goes.
    Place own = waiting(0, 9);
    own.ownAddress = true;
    // kind 0 against kind 1: the incomplete place goes even though the idle one has waited longer
    // (since 1 against 9).
    Place incomplete = waiting(0, 9);
    incomplete.kind = 0;
    Place idle = waiting(0, 1);
    idle.kind = 1;
    // Holding 31 beats kind: heldIdle goes before incomplete although its kind alone would keep
    // it.
    Place heldIdle = waiting(0, 1, 31);
    heldIdle.kind = 1;
    // Worked share case: with four places, one signed-in place is refused (-1), but three
    // signed-in out of four give way, and of those the one waiting since 1 goes.
    const std::vector<Case> cases = {
        {"the largest record first, then clean ones", {waiting(0, 1), waiting(2, 5), waiting(5, 9)}, {}, 2},
        {"of clean ones, the address holding the most, then the longest waiting",
         {waiting(0, 1), waiting(0, 7, 3), waiting(0, 5, 3)},
         {},
         2},
        {"the server's kinds before the longest waiting", {idle, incomplete}, {}, 1},
        {"the address holding the most before the server's kinds", {heldIdle, incomplete}, {}, 0},
        {"a clean newcomer takes no signed-in user's place while those hold half or less",
         {signedIn, in(State::Busy, 0), in(State::Busy, 0), in(State::Busy, 0)},
         {},
         -1},
        {"nor a trusted address's",
         {waiting(kTrusted, 1), in(State::Busy, 0), in(State::Busy, 0), in(State::Busy, 0)},
         {},
         -1},
        {"but when they hold more",
         {waiting(0, 3, 1, true), waiting(0, 1, 1, true), waiting(0, 2, 1, true), in(State::Busy, 0)},
         {},
         1},
        {"a trusted newcomer takes it", {signedIn, in(State::Busy, 0)}, {kTrusted}, 0},
        {"a newcomer with a record takes only a place of a record", {waiting(0, 1), waiting(1, 5)}, {3}, 1},
        {"and none of a clean address", {waiting(0, 1), in(State::Busy, 2)}, {3}, -1},
        {"busy places never go", {in(State::Busy, 5), in(State::Busy, 0)}, {}, -1},
        {"a sign-in of a record that offered its place goes to a clean newcomer",
         {in(State::Busy, 0), in(State::Offered, 1), in(State::Offered, 4)},
         {},
         2},
        {"and to a trusted one", {in(State::Offered, 1)}, {kTrusted}, 0},
        {"never to one with a record", {in(State::Offered, 1)}, {2}, -1},
        {"an offered place of a clean address stays", {in(State::Offered, 0)}, {}, -1},
        // A standing of refusals alone (a loop that keeps asking, never
        // checked) weighs as a record of failures.
        {"the sign-in of a loop refused again and again goes to a clean newcomer, the one refused most first",
         {in(State::Offered, 0), in(State::Offered, 12.5), in(State::Offered, 3.2)},
         {},
         1},
        {"such a loop takes no clean place", {waiting(0, 1), in(State::Busy, 0)}, {7.5}, -1},
        {"nor its offered sign-in's", {in(State::Offered, 0)}, {7.5}, -1},
        {"but a waiting place of another loop, the one refused most first",
         {waiting(0, 1), waiting(12.5, 5), waiting(0.9, 2)},
         {7.5},
         1},
        {"a waiting place goes before an offered one", {in(State::Offered, 4), waiting(0, 1)}, {}, 1},
        {"an address at its share gives way with its own, signed in or not",
         {waiting(5, 1), signedIn, own},
         {kTrusted, true},
         2},
        {"and with nothing else", {waiting(5, 1), in(State::Offered, 3)}, {kTrusted, true}, -1},
        // Places of users (channels): rights before all.
        {"a place of a user with a right the newcomer lacks never goes",
         {of(waiting(3, 1), 0b11), in(State::Busy, 0)},
         {.standing = kTrusted, .rights = 0b01},
         -1},
        {"those of users with fewer rights first, whatever their addresses' records",
         {of(waiting(5, 1), 0b11), of(waiting(kTrusted, 9, 1, true), 0b01), of(waiting(0, 5), 0b11)},
         {.standing = kTrusted, .rights = 0b11},
         1},
        {"a newcomer with a record still takes a place of fewer rights",
         {of(waiting(kTrusted, 1, 1, true), 0), of(waiting(0, 2), 0b1)},
         {.standing = 2, .rights = 0b1},
         0},
    };
    for (const Case& c : cases) {
        // The same third argument, 4, is used for every case, so the half-or-less cases are worked
        // against four places.
        EXPECT_EQ(giveway::choose(c.places, c.newcomer, 4), c.expected) << c.what;
    }
}

// A place whose whole request waits unread is passed over while another of
// its tier is left; a record's place goes all the same.
TEST(GiveWay, AWaitingRequestIsPassedOver)
{
    // Three clean places that differ only in how long they have waited.
    const std::vector<Place> places = {waiting(0, 1), waiting(0, 2), waiting(0, 3)};
    std::vector<size_t> asked;
    const auto unread = [&](size_t i) {
        asked.push_back(i);
        // Places 0 and 1 report their request unread, so choose must skip them and settle on place
        // 2.
        return i < 2;
    };
    EXPECT_EQ(giveway::choose(places, {}, 8, unread), 2);
    // The callback is asked in index order and not past the first place that can go.
    EXPECT_EQ(asked, (std::vector<size_t>{0, 1, 2})) << "in their order, no further than needed";
    // When every place reports unread, the first one in order goes rather than none.
    EXPECT_EQ(giveway::choose(places, {}, 8, [](size_t) { return true; }), 0) << "only such left: the first";
    // Here the place with a record (standing 2) goes despite its unread request, ahead of the
    // clean one.
    EXPECT_EQ(giveway::choose({waiting(0, 1), waiting(2, 2)}, {}, 8, [](size_t) { return true; }), 1);
}
