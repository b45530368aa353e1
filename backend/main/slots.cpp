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
#include "pdu/giveway.h"
#include "pdu/signin_limits.h"

namespace server {
namespace {

// Why a newcomer finds no place (and why a channel is closed for one).
const char* refusal(bool channels, bool ofOneAddress)
{
    if (channels) {
        return ofOneAddress ? "too many channels from one address" : "too many channels";
    }
    return ofOneAddress ? "too many connections from one address" : "too many connections";
}

}  // namespace

Slots::Slots(std::function<double(const std::string&)> standing, int capacity, int perAddress)
    : standing_(std::move(standing)), capacity_(capacity), perAddress_(perAddress)
{
}

Slots::Slots(std::function<double(const std::string&)> standing, int capacity, int perAddress, Channels channels)
    : standing_(std::move(standing)), capacity_(capacity), perAddress_(perAddress), channels_(std::move(channels))
{
}

Slots::Ticket Slots::take(const std::string& address, int fd, const char** why, bool* evicted, uint64_t* evictedId)
{
    // Looked up before the table's lock: the lookup takes a lock of its own.
    const double standing = standingOf(address);
    const std::string key = signin::AddressGate::KeyOf(address);
    std::lock_guard lock(mutex_);
    return takeLocked(address, key, standing, 0, fd, why, evicted, evictedId, nullptr);
}

Slots::Ticket Slots::takeChannel(const std::string& address, const std::string& user, int fd, const char** why)
{
    const double standing = standingOf(address);
    const std::string key = signin::AddressGate::KeyOf(address);
    const uint64_t rights = channels_ && channels_->rights ? channels_->rights(user) : 0;
    // When a channel may have to go, the rights of the users holding
    // channels are looked up now (outside the lock: a lookup reads the
    // users' settings): a user whose rights changed since his channels
    // opened weighs as he is now, not as he was.
    std::map<std::string, uint64_t> rightsNow;
    if (channels_ && channels_->rights) {
        {
            std::lock_guard lock(mutex_);
            const auto it = held_.find(key);
            if (static_cast<int>(entries_.size()) - closing_ >= capacity_ ||
                (it != held_.end() && it->second >= perAddress_)) {
                for (const auto& [id, entry] : entries_) {
                    rightsNow.emplace(entry.user, 0);
                }
            }
        }
        for (auto& [name, now] : rightsNow) {
            now = name == user ? rights : channels_->rights(name);
        }
    }
    std::vector<Closed> closed;
    Ticket ticket;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, entry] : entries_) {
            if (const auto now = rightsNow.find(entry.user); now != rightsNow.end()) {
                entry.rights = now->second;
            }
        }
        bool evicted = false;
        ticket = takeLocked(address, key, standing, rights, fd, why, &evicted, nullptr, &closed);
        if (ticket) {
            entries_.at(ticket.id).user = user;
        }
    }
    // Closing posts the close frame to the channel's own task; a channel
    // state that ends on it gives its place back under the lock.
    for (Closed& c : closed) {
        c.close(c.closing.why);
        if (channels_->closed) {
            channels_->closed(c.closing, user, address);
        }
    }
    return ticket;
}

Slots::Ticket Slots::takeLocked(const std::string& address, const std::string& key, double standing, uint64_t rights,
                                int fd, const char** why, bool* evicted, uint64_t* evictedId,
                                std::vector<Closed>* closed)
{
    const bool channels = channels_.has_value();
    *evicted = false;
    const auto it = held_.find(key);
    if (it != held_.end() && it->second >= perAddress_) {
        const uint64_t gone = evictLocked(Newcomer{&key, kTrusted, rights}, closed);
        if (gone == 0) {
            *why = refusal(channels, true);
            return {};
        }
        *evicted = true;
        if (evictedId) {
            *evictedId = gone;
        }
    }
    if (static_cast<int>(entries_.size()) - closing_ >= capacity_) {
        const uint64_t gone = evictLocked(Newcomer{nullptr, standing, rights}, closed);
        if (gone == 0) {
            *why = refusal(channels, false);
            return {};
        }
        *evicted = true;
        if (evictedId) {
            *evictedId = gone;
        }
    }
    if (channels) {
        cutClosingLocked();
    }
    Ticket ticket{next_++, nullptr};
    // Without a descriptor of its own the connection is never evicted.
    const int handle = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (handle >= 0) {
        ticket.mark = std::make_shared<Mark>(address, stamp());  // waits to be taken up
        ticket.mark->standing.store(standing);
    }
    Entry entry{key, handle, ticket.mark};
    entry.rights = rights;
    entries_.emplace(ticket.id, std::move(entry));
    ++held_[key];
    return ticket;
}

void Slots::arm(const Ticket& t, std::function<void(const char*)> close)
{
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(t.id);
    if (it != entries_.end()) {
        it->second.close = std::move(close);
    }
}

void Slots::closing(const Ticket& t)
{
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(t.id);
    if (it != entries_.end()) {
        beginClosingLocked(it);
    }
}

void Slots::beginClosingLocked(std::map<uint64_t, Entry>::iterator it)
{
    Entry& entry = it->second;
    if (entry.closing) {
        return;
    }
    entry.closing = true;
    entry.closingSince = stamp();
    ++closing_;
    const auto held = held_.find(entry.key);
    if (held != held_.end() && --held->second == 0) {
        held_.erase(held);
    }
}

// The channels alive are full: the one closing longest has had its close
// frame sent (or its chance to) and is cut short, its socket shut.
void Slots::cutClosingLocked()
{
    const int alive = std::max(channels_->alive, capacity_ + 1);
    while (static_cast<int>(entries_.size()) >= alive && closing_ > 0) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.closing &&
                (oldest == entries_.end() || it->second.closingSince < oldest->second.closingSince)) {
                oldest = it;
            }
        }
        if (oldest->second.handle >= 0) {
            ::shutdown(oldest->second.handle, SHUT_RDWR);
        }
        forgetLocked(oldest);
    }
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

// Closes a waiting connection (of the address key, when given: any of its
// own, for a newcomer at its address's share) and frees its slot at once;
// its task ends on its own. Returns its slot, 0: none may go for this
// newcomer. Which one goes is the rule of every session table
// (giveway::choose): a connection without a request in progress, of an
// address with a standing first; or one whose request offered its place.
// Channels are weighed by their users' rights before all (a flood of a user
// without rights must not keep an admin out), and carry frames, not
// requests: each is as idle as the next. A channel chosen begins its
// closing (see closing) and leaves the count.
uint64_t Slots::evictLocked(const Newcomer& newcomer, std::vector<Closed>* closed)
{
    const std::string* key = newcomer.key;
    std::vector<std::map<uint64_t, Entry>::iterator> its;
    std::vector<giveway::Place> places;
    std::vector<int64_t> marks;
    for (;;) {
        its.clear();
        places.clear();
        marks.clear();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            const Entry& entry = it->second;
            if (!entry.mark || entry.closing) {
                continue;  // never evicted, or in nobody's way any more
            }
            const int64_t since = entry.mark->since.load();
            giveway::Place p;
            p.standing = entry.mark->standing.load();
            p.signedIn = entry.mark->signedIn.load();
            p.state = since > kBusy ? giveway::State::Waiting
                : since == kOffered ? giveway::State::Offered
                                    : giveway::State::Busy;
            p.ownAddress = key && entry.key == *key;
            p.held = held_[entry.key];
            p.rights = entry.rights;
            p.since = since;
            its.push_back(it);
            places.push_back(p);
            marks.push_back(since);
        }
        const auto passOver = [&](size_t i) { return requestWaits(its[i]->second.handle); };
        const int chosen = giveway::choose(
            places,
            giveway::Newcomer{
                .standing = newcomer.standing, .ownAddressOnly = key != nullptr, .rights = newcomer.rights},
            static_cast<size_t>(capacity_), channels_ ? std::function<bool(size_t)>() : passOver);
        if (chosen < 0) {
            return 0;
        }
        const auto victim = its[static_cast<size_t>(chosen)];
        int64_t seen = marks[static_cast<size_t>(chosen)];
        if (victim->second.mark->since.compare_exchange_strong(seen, kEvicted)) {
            const uint64_t id = victim->first;
            Entry& entry = victim->second;
            if (channels_ && entry.close && closed) {
                closed->push_back(
                    Closed{entry.close, Closing{entry.user, entry.mark->address, refusal(true, key != nullptr)}});
                beginClosingLocked(victim);
                return id;
            }
            ::shutdown(entry.handle, SHUT_RDWR);
            forgetLocked(victim);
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
    if (it->second.closing) {
        --closing_;
    } else if (const auto held = held_.find(it->second.key); held != held_.end() && --held->second == 0) {
        held_.erase(held);
    }
    entries_.erase(it);
}

}  // namespace server
