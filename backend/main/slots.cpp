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

namespace server {

Slots::Ticket Slots::take(const std::string& address, int fd, const char** why, bool* evicted)
{
    std::lock_guard lock(mutex_);
    *evicted = false;
    const auto it = held_.find(address);
    if (it != held_.end() && it->second >= config::kMaxConnectionsPerAddress) {
        if (!evictLocked(&address)) {
            *why = "too many connections from one address";
            return {};
        }
        *evicted = true;
    }
    if (static_cast<int>(entries_.size()) >= config::kMaxConnections) {
        if (!evictLocked(nullptr)) {
            *why = "too many connections";
            return {};
        }
        *evicted = true;
    }
    Ticket ticket{next_++, nullptr};
    // Without a descriptor of its own the connection is never evicted.
    const int handle = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (handle >= 0) {
        ticket.since = std::make_shared<std::atomic<int64_t>>(stamp());  // waits to be taken up
    }
    entries_.emplace(ticket.id, Entry{address, handle, ticket.since});
    ++held_[address];
    return ticket;
}

void Slots::waiting(const Ticket& t, int64_t since)
{
    if (t.since) {
        int64_t busy = kBusy;
        t.since->compare_exchange_strong(busy, since > kBusy ? since : stamp());
    }
}

void Slots::busy(const Ticket& t)
{
    if (t.since) {
        int64_t seen = t.since->load();
        while (seen > 0 && !t.since->compare_exchange_weak(seen, kBusy)) {}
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

// Closes a waiting connection (of address, when given) and frees its slot
// at once; its task ends on its own. false: none waits. The longest waiting
// of the address that holds the most goes, passing over those whose request
// waits unread unless only such are left.
bool Slots::evictLocked(const std::string* address)
{
    struct Candidate {
        std::map<uint64_t, Entry>::iterator it;
        int held;
        int64_t since;
    };
    std::vector<Candidate> candidates;
    for (;;) {
        candidates.clear();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            const Entry& entry = it->second;
            if (!entry.since || (address && entry.address != *address)) {
                continue;
            }
            const int64_t since = entry.since->load();
            if (since > kBusy) {
                candidates.push_back(Candidate{it, held_[entry.address], since});
            }
        }
        if (candidates.empty()) {
            return false;
        }
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            return a.held != b.held ? a.held > b.held : a.since < b.since;
        });
        const auto idle = std::find_if(candidates.begin(), candidates.end(),
                                       [](const Candidate& c) { return !requestWaits(c.it->second.handle); });
        Candidate& victim = idle != candidates.end() ? *idle : candidates.front();
        if (victim.it->second.since->compare_exchange_strong(victim.since, kEvicted)) {
            ::shutdown(victim.it->second.handle, SHUT_RDWR);
            forgetLocked(victim.it);
            return true;
        }
        // It took up a request (or began a new wait) meanwhile: choose again.
    }
}

void Slots::forgetLocked(std::map<uint64_t, Entry>::iterator it)
{
    if (it->second.handle >= 0) {
        ::close(it->second.handle);
    }
    const auto held = held_.find(it->second.address);
    if (held != held_.end() && --held->second == 0) {
        held_.erase(held);
    }
    entries_.erase(it);
}

}  // namespace server
