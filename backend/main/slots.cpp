#include "main/slots.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "pdu/signin_limits.h"

namespace server {

Slots::Slots(std::function<double(const std::string&)> standing, int capacity, int perAddress)
    : standing_(std::move(standing)), capacity_(capacity), perAddress_(perAddress)
{
}

Slots::Ticket Slots::take(const std::string& address, int fd, const char** why, bool* evicted, uint64_t* evictedId)
{
    // Looked up before the table's lock: the lookup takes a lock of its own.
    const double standing = standingOf(address);
    const std::string key = signin::AddressGate::KeyOf(address);
    std::lock_guard lock(mutex_);
    *evicted = false;
    const auto it = held_.find(key);
    if (it != held_.end() && it->second >= perAddress_) {
        const uint64_t gone = evictLocked(&key, kTrusted);
        if (gone == 0) {
            *why = "too many connections from one address";
            return {};
        }
        *evicted = true;
        if (evictedId) {
            *evictedId = gone;
        }
    }
    if (static_cast<int>(entries_.size()) >= capacity_) {
        const uint64_t gone = evictLocked(nullptr, standing);
        if (gone == 0) {
            *why = "too many connections";
            return {};
        }
        *evicted = true;
        if (evictedId) {
            *evictedId = gone;
        }
    }
    Ticket ticket{next_++, nullptr};
    // Without a descriptor of its own the connection is never evicted.
    const int handle = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (handle >= 0) {
        ticket.mark = std::make_shared<Mark>(address, stamp());  // waits to be taken up
        ticket.mark->standing.store(standing);
    }
    entries_.emplace(ticket.id, Entry{key, handle, ticket.mark});
    ++held_[key];
    return ticket;
}

void Slots::reconsider(const Ticket& t)
{
    if (t.mark && standing_) {
        t.mark->standing.store(standing_(t.mark->address));
    }
}

void Slots::waiting(const Ticket& t, int64_t since)
{
    if (t.mark) {
        const int64_t now = since > kBusy ? since : stamp();
        int64_t seen = t.mark->since.load();
        while ((seen == kBusy || seen == kOffered) && !t.mark->since.compare_exchange_weak(seen, now)) {}
    }
}

void Slots::busy(const Ticket& t)
{
    if (t.mark) {
        int64_t seen = t.mark->since.load();
        while (seen > 0 && !t.mark->since.compare_exchange_weak(seen, kBusy)) {}
    }
}

bool Slots::offer(const Ticket& t)
{
    int64_t busy = kBusy;
    return t.mark && t.mark->since.compare_exchange_strong(busy, kOffered);
}

bool Slots::claim(Mark& mark)
{
    int64_t seen = mark.since.load();
    while (seen == kOffered && !mark.since.compare_exchange_weak(seen, kBusy)) {}
    return seen != kEvicted;
}

bool Slots::evicted(const Ticket& t) { return t.mark && t.mark->since.load() == kEvicted; }

void Slots::vouch(const Ticket& t, bool signedIn)
{
    if (t.mark) {
        t.mark->signedIn.store(signedIn);
    }
}

void Slots::give(const Ticket& t)
{
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(t.id);
    if (it != entries_.end()) {
        forgetLocked(it);
    }
}

// A waiting connection's mark: when it began to wait (above kBusy).
int64_t Slots::stamp()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() +
        1;
}

namespace {

// A whole request waits unread in the socket: the client has sent its
// header (its end is among the unread bytes) or, over TLS, a whole record,
// and the connection's task has not come to read it yet. Bytes of a header
// that has not ended (a client that sends it a byte at a time) are no
// request: on a busy server they wait unread as often as a real one.
bool requestWaits(int handle)
{
    int bytes = 0;
    if (::ioctl(handle, FIONREAD, &bytes) != 0 || bytes <= 0) {
        return false;
    }
    // More than a header may hold: only its start is looked at.
    static constexpr size_t kPeekBytes = 16 * 1024;
    thread_local std::vector<unsigned char> buffer(kPeekBytes);
    const ssize_t got =
        ::recv(handle, buffer.data(), std::min<size_t>(bytes, kPeekBytes), MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (got <= 0) {
        return false;
    }
    const auto n = static_cast<size_t>(got);
    // A TLS record (handshake or application data) that has all arrived.
    static constexpr unsigned char kTlsHandshake = 0x16;
    static constexpr unsigned char kTlsApplicationData = 0x17;
    static constexpr unsigned char kTlsMajorVersion = 0x03;
    static constexpr size_t kTlsRecordHead = 5;
    if ((buffer[0] == kTlsHandshake || buffer[0] == kTlsApplicationData) && n >= kTlsRecordHead &&
        buffer[1] == kTlsMajorVersion) {
        const size_t length = (size_t{buffer[3]} << 8) | buffer[4];
        return n >= kTlsRecordHead + length;
    }
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), n);
    return text.find("\r\n\r\n") != std::string_view::npos || text.find("\n\n") != std::string_view::npos;
}

}  // namespace

// Closes a waiting connection (of the address key, when given) and frees its slot
// at once; its task ends on its own. Returns its slot, 0: none may go for
// this newcomer. The connection of the address with the largest record
// goes first, a request waiting unread or not; then those of addresses
// without one that have carried no signed-in user's request, then those
// that have (or whose address is trusted): among either, the longest
// waiting of the address that holds the most, passing over those whose
// request waits unread unless only such are left. A newcomer whose address
// has a record (standing above 0) takes only the place of another such; one
// that is neither trusted nor known (0) takes none of a signed-in user's,
// while those hold no more than half of the table: a flood of fresh
// addresses, whose sign-ins keep all their own connections busy, would
// otherwise close a signed-in admin's idle one for each newcomer, and a
// signed-in user who holds more still leaves room for others to sign in.
// With none of these, a newcomer that is not at its address's share and
// has no record takes the place of a connection whose request offered it,
// of an address with a record, that has carried no signed-in user's
// request.
uint64_t Slots::evictLocked(const std::string* key, double newcomer)
{
    struct Candidate {
        std::map<uint64_t, Entry>::iterator it;
        int tier;  // 0: of an address with a record, 1: not signed in, 2: signed in or trusted
        double standing;
        int held;
        int64_t since;
    };
    static constexpr int kSignedInTier = 2;
    std::vector<Candidate> candidates;
    std::vector<Candidate> busyFailed;  // requests that offered their place, of addresses with a record
    for (;;) {
        candidates.clear();
        busyFailed.clear();
        int signedIn = 0;  // connections of the table in the signed-in tier, busy or not
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            const Entry& entry = it->second;
            if (!entry.mark) {
                continue;
            }
            const double standing = entry.mark->standing.load();
            const int tier = standing > 0 ? 0 : standing < 0 || entry.mark->signedIn.load() ? kSignedInTier : 1;
            signedIn += tier == kSignedInTier ? 1 : 0;
            if ((key && entry.key != *key) || (newcomer > 0 && standing <= 0)) {
                continue;
            }
            const int64_t since = entry.mark->since.load();
            if (since > kBusy) {
                candidates.push_back(Candidate{it, tier, standing, held_[entry.key], since});
            } else if (since == kOffered && tier == 0 && !key && newcomer <= 0 && !entry.mark->signedIn.load()) {
                busyFailed.push_back(Candidate{it, tier, standing, held_[entry.key], since});
            }
        }
        if (!key && newcomer == 0 && 2 * signedIn <= capacity_) {
            std::erase_if(candidates, [](const Candidate& c) { return c.tier == kSignedInTier; });
        }
        if (candidates.empty()) {
            // Every connection in the way has a request in progress. Those
            // of addresses with a record whose requests offered their place
            // (sign-ins of a flood whose checks have not begun) give way to a
            // clean or trusted newcomer (the largest record first, of the
            // address that holds the most), their requests dropped, rather
            // than have it refused for as long as the flood lasts.
            candidates.swap(busyFailed);
        }
        if (candidates.empty()) {
            return 0;
        }
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            if (a.tier != b.tier) {
                return a.tier < b.tier;
            }
            if (a.standing != b.standing) {
                return a.standing > b.standing;
            }
            return a.held != b.held ? a.held > b.held : a.since < b.since;
        });
        auto victim = candidates.begin();
        if (victim->tier != 0) {
            const int tier = victim->tier;
            const auto idle = std::find_if(candidates.begin(), candidates.end(), [tier](const Candidate& c) {
                return c.tier == tier && !requestWaits(c.it->second.handle);
            });
            if (idle != candidates.end()) {
                victim = idle;
            }
        }
        if (victim->it->second.mark->since.compare_exchange_strong(victim->since, kEvicted)) {
            const uint64_t id = victim->it->first;
            ::shutdown(victim->it->second.handle, SHUT_RDWR);
            forgetLocked(victim->it);
            return id;
        }
        // It took up a request (or began a new wait) meanwhile: choose again.
    }
}

void Slots::forgetLocked(std::map<uint64_t, Entry>::iterator it)
{
    if (it->second.handle >= 0) {
        ::close(it->second.handle);
    }
    const auto held = held_.find(it->second.key);
    if (held != held_.end() && --held->second == 0) {
        held_.erase(held);
    }
    entries_.erase(it);
}

}  // namespace server
