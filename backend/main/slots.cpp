#include "main/slots.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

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

void Slots::waiting(const Ticket& t)
{
    if (t.since) {
        int64_t busy = kBusy;
        t.since->compare_exchange_strong(busy, stamp());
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

// Closes the longest-waiting connection (of address, when given) and
// frees its slot at once; its task ends on its own. false: none waits.
bool Slots::evictLocked(const std::string* address)
{
    for (;;) {
        auto victim = entries_.end();
        int64_t victimSince = 0;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (!it->second.since || (address && it->second.address != *address)) {
                continue;
            }
            const int64_t since = it->second.since->load();
            if (since > kBusy && (victim == entries_.end() || since < victimSince)) {
                victim = it;
                victimSince = since;
            }
        }
        if (victim == entries_.end()) {
            return false;
        }
        if (victim->second.since->compare_exchange_strong(victimSince, kEvicted)) {
            ::shutdown(victim->second.handle, SHUT_RDWR);
            forgetLocked(victim);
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
