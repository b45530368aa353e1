#include "pdu/giveway.h"

#include <algorithm>
#include <bit>

namespace giveway {

namespace {

constexpr int kFailedTier = 0;
constexpr int kSignedInTier = 2;

int tierOf(const Place& p)
{
    if (p.standing > 0) {
        return kFailedTier;
    }
    return p.standing < 0 || p.signedIn ? kSignedInTier : 1;
}

}  // namespace

int choose(const std::vector<Place>& places, const Newcomer& newcomer, size_t capacity,
           const std::function<bool(size_t)>& passOver)
{
    struct Candidate {
        size_t index;
        int tier;
        int weight;  // the rights of its user, counted
    };
    std::vector<Candidate> waiting, offered;
    size_t signedIn = 0;  // places of the signed-in tier, busy or not
    for (size_t i = 0; i < places.size(); ++i) {
        const Place& p = places[i];
        const int tier = tierOf(p);
        signedIn += tier == kSignedInTier ? 1 : 0;
        if ((newcomer.ownAddressOnly && !p.ownAddress) || (p.rights & ~newcomer.rights) != 0) {
            continue;
        }
        const bool fewerRights = p.rights != newcomer.rights;
        if (newcomer.standing > 0 && p.standing <= 0 && !fewerRights) {
            continue;
        }
        const int weight = std::popcount(p.rights);
        if (p.state == State::Waiting) {
            waiting.push_back({i, tier, weight});
        } else if (p.state == State::Offered && !p.signedIn && !newcomer.ownAddressOnly && newcomer.standing <= 0 &&
                   tier == kFailedTier) {
            offered.push_back({i, tier, weight});
        }
    }
    // A flood of fresh addresses, whose sign-ins keep their own places busy,
    // would otherwise close a signed-in user's idle one for each newcomer.
    if (!newcomer.ownAddressOnly && newcomer.standing == 0 && 2 * signedIn <= capacity) {
        std::erase_if(waiting, [](const Candidate& c) { return c.tier == kSignedInTier; });
    }
    std::vector<Candidate>& line = waiting.empty() ? offered : waiting;
    if (line.empty()) {
        return -1;
    }
    std::sort(line.begin(), line.end(), [&](const Candidate& a, const Candidate& b) {
        const Place& x = places[a.index];
        const Place& y = places[b.index];
        if (a.weight != b.weight) {
            return a.weight < b.weight;
        }
        if (a.tier != b.tier) {
            return a.tier < b.tier;
        }
        if (x.standing != y.standing) {
            return x.standing > y.standing;
        }
        // An address that holds many places gives way before a kind does:
        // else a flood's idle places of a kind that goes last would outlast
        // every newcomer's.
        if (x.held != y.held) {
            return x.held > y.held;
        }
        return x.kind != y.kind ? x.kind < y.kind : x.since < y.since;
    });
    const Candidate first = line.front();
    if (first.tier != kFailedTier && passOver && places[first.index].state == State::Waiting) {
        for (const Candidate& c : line) {
            if (c.weight == first.weight && c.tier == first.tier && !passOver(c.index)) {
                return static_cast<int>(c.index);
            }
        }
    }
    return static_cast<int>(first.index);
}

}  // namespace giveway
