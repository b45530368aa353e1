// Identity texts and the client-address helpers.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "datasources/datasources.h"
#include "pdu/files.h"
#include "pdu/identity.h"

namespace datasources {
namespace {

// A file that cannot be opened gives an empty string, with no error.
std::string readFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string stripLineEnds(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// Calls the getter on a zero-filled buffer of the given size; a nonzero return gives an empty
// text. Otherwise the text is cut at its first NUL, or at size when there is none, and trailing
// CR/LF bytes are removed.
template <typename Fn>
std::string fromBuffer(Fn fn, size_t size)
{
    std::string buffer(size, '\0');
    if (fn(buffer.data(), size) != 0) {
        return {};
    }
    buffer.resize(strnlen(buffer.data(), size));
    return stripLineEnds(buffer);
}

struct Address {
    int family = 0;
    unsigned char bytes[16] = {};
    int prefix = 0;
};

bool parseAddress(const std::string& text, Address* out)
{
    if (inet_pton(AF_INET, text.c_str(), out->bytes) == 1) {
        out->family = AF_INET;
        return true;
    }
    std::string v6 = text;
    const size_t zone = v6.find('%');
    if (zone != std::string::npos) {
        v6.resize(zone);
    }
    if (inet_pton(AF_INET6, v6.c_str(), out->bytes) == 1) {
        // An IPv4-mapped IPv6 client counts as the IPv4 address.
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(out->bytes, mapped, 12) == 0) {
            std::memmove(out->bytes, out->bytes + 12, 4);
            out->family = AF_INET;
            return true;
        }
        out->family = AF_INET6;
        return true;
    }
    return false;
}

int prefixOf(const sockaddr* mask, int family)
{
    if (!mask || mask->sa_family != family) {
        return family == AF_INET ? 24 : 64;
    }
    const unsigned char* bytes = family == AF_INET
        ? reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
        : reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    const int length = family == AF_INET ? 4 : 16;
    int prefix = 0;
    for (int i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            if (!(bytes[i] & (1 << bit))) {
                return prefix;
            }
            ++prefix;
        }
    }
    return prefix;
}

bool interfaceAddress(const ifaddrs* ifa, Address* out)
{
    if (!ifa->ifa_addr) {
        return false;
    }
    const int family = ifa->ifa_addr->sa_family;
    if (family == AF_INET) {
        std::memcpy(out->bytes, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
    } else if (family == AF_INET6) {
        std::memcpy(out->bytes, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
    } else {
        return false;
    }
    out->family = family;
    out->prefix = prefixOf(ifa->ifa_netmask, family);
    return true;
}

// Compares the first prefix bits byte by byte. With prefix 20, bytes 0 and 1 are compared whole
// and byte 2 under the mask 0xf0; a prefix of 0 matches every address of the family.
bool contains(const Address& network, const Address& client)
{
    if (network.family != client.family) {
        return false;
    }
    int bits = network.prefix;
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
        if ((network.bytes[i] & mask) != (client.bytes[i] & mask)) {
            return false;
        }
    }
    return true;
}

std::string toText(const Address& a)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.family, a.bytes, text, sizeof text);
    return text;
}

// The interfaces' addresses, read again only when they change: a thread
// waits on a route netlink socket subscribed to link and address changes and
// marks the copy stale, so a request reads the addresses without a system
// call (a full interface dump costs several).
struct InterfaceEntry {
    std::string name;
    Address address;
};

struct InterfaceSnapshot {
    bool ok = false;
    std::string error;
    std::vector<InterfaceEntry> entries;
    uint64_t generation = 0;  // tells one reading from another (never 0)
};

class InterfaceCache {
public:
    static InterfaceCache& instance()
    {
        static InterfaceCache cache;
        return cache;
    }

    // Gives the cached reading only while the watcher runs, no change has been flagged and the
    // last reading succeeded; anything else reads and publishes afresh. exchange(false) clears the
    // flag before the read, so a change that arrives during the read sets it again and the next
    // call reads once more.
    std::shared_ptr<const InterfaceSnapshot> get()
    {
        // Without the watcher every use reads afresh.
        if (!watch_->followed.load() || watch_->stale.exchange(false)) {
            auto fresh = read();
            publish(fresh);
            return fresh;
        }
        {
            std::lock_guard lock(mutex_);
            if (snapshot_ && snapshot_->ok) return snapshot_;
        }
        auto fresh = read();
        publish(fresh);
        return fresh;
    }

    // The generation of the reading get() would give now without reading
    // again, or 0 when it would read (no watcher, a change seen, or the
    // last reading failed): lets a caller keep what it made of a reading.
    uint64_t current() const { return watch_->followed.load() && !watch_->stale.load() ? published_.load() : 0; }

private:
    // Shared with the watcher thread, which may outlive the cache at exit.
    struct Watch {
        // Starts true so that the first get() reads.
        std::atomic<bool> stale{true};
        std::atomic<bool> followed{false};
    };

    // When the socket or bind fails, followed stays false and every get() and current() acts as if
    // there were no cache.
    InterfaceCache()
    {
        const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) return;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return;
        }
        watch_->followed = true;
        // The thread holds its own shared_ptr to Watch rather than to the cache, so it never
        // touches the cache itself.
        std::thread([fd, watch = watch_] {
            char buffer[8192];
            for (;;) {
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                // A full queue lost messages: read afresh too.
                if (n > 0 || (n < 0 && errno == ENOBUFS)) {
                    watch->stale = true;
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    watch->followed = false;
                    close(fd);
                    return;
                }
            }
        }).detach();
    }

    static std::shared_ptr<const InterfaceSnapshot> read()
    {
        // Shared by all readings and pre-incremented from 0, so generations start at 1; failed
        // readings take a generation too.
        static std::atomic<uint64_t> readings{0};
        auto snapshot = std::make_shared<InterfaceSnapshot>();
        snapshot->generation = ++readings;
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) {
            snapshot->error = std::strerror(errno);
            return snapshot;
        }
        for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
            InterfaceEntry e;
            if (ifa->ifa_name && interfaceAddress(ifa, &e.address)) {
                e.name = ifa->ifa_name;
                snapshot->entries.push_back(std::move(e));
            }
        }
        freeifaddrs(list);
        snapshot->ok = true;
        return snapshot;
    }

    void publish(const std::shared_ptr<const InterfaceSnapshot>& fresh)
    {
        std::lock_guard lock(mutex_);
        snapshot_ = fresh;
        // A failed reading publishes 0, so current() reports 0 and callers cannot keep results
        // made from it.
        published_.store(fresh->ok ? fresh->generation : 0);
    }

    std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
    std::mutex mutex_;
    std::shared_ptr<const InterfaceSnapshot> snapshot_;
    std::atomic<uint64_t> published_{0};  // snapshot_'s generation when it is whole
};

// Returns the first entry of that family on eth0, eth1 or br0 in getifaddrs order, not by any
// preference between the names.
bool activeAddress(const InterfaceSnapshot& snapshot, int family, std::string* address, std::string* error)
{
    const InterfaceSnapshot* list = &snapshot;
    if (!list->ok) {
        *error = list->error;
        return false;
    }
    for (const InterfaceEntry& e : list->entries) {
        if (e.name != "eth0" && e.name != "eth1" && e.name != "br0") {
            continue;
        }
        if (e.address.family == family) {
            *address = toText(e.address);
            return true;
        }
    }
    *error = family == AF_INET ? "Can't find IPv4 addr" : "Can't find IPv6 addr";
    return false;
}

}  // namespace

std::string GetDeviceModelString()
{
    return fromBuffer([](char* b, size_t n) { return pduModelStringGet(b, n); }, 64);
}

std::string GetDeviceHwrevString()
{
    return fromBuffer([](char* b, size_t n) { return pduHwRevisionGet(b, n); }, 11);
}

std::string GetDeviceSwverString()
{
    return fromBuffer([](char* b, size_t n) { return pduSwVersionGet(b, n); }, 16);
}

std::string GetDeviceSerialString()
{
    return fromBuffer([](char* b, size_t n) { return pduSerialNumberGet(b, n); }, 12);
}

std::string GetDeviceMacString()
{
    std::string text = readFile("/sys/class/net/eth0/address");
    if (!text.empty()) {
        // Drops the last character on the assumption that it is the file's newline.
        text.pop_back();
    }
    return text;
}

std::string GetDeviceSecondMacString()
{
    // Only whether the buffer holds a text counts, not the result code.
    char buffer[21] = {};
    // Passing 20 for a 21-byte zeroed buffer keeps a terminating NUL in place.
    pduEth1MacAddressGet(buffer, 20);
    return stripLineEnds(std::string(buffer, strnlen(buffer, sizeof buffer)));
}

bool GetActiveIpv4(std::string* address, std::string* error)
{
    return activeAddress(*InterfaceCache::instance().get(), AF_INET, address, error);
}

bool GetActiveIpv6(std::string* address, std::string* error)
{
    return activeAddress(*InterfaceCache::instance().get(), AF_INET6, address, error);
}

bool GetInterfaceIndexByClientIP(const std::string& client, uint8_t* index, std::string* error)
{
    if (client.empty()) {
        *error = "Client IP is empty";
        return false;
    }
    Address c;
    if (!parseAddress(client, &c)) {
        *error = "Invalid client IP";
        return false;
    }
    const auto list = InterfaceCache::instance().get();
    if (!list->ok) {
        *error = list->error;
        return false;
    }
    const char* names[] = {"eth0", "eth1"};
    // eth0 is searched before eth1, so a client inside both networks gets 0; br0 is not
    // considered, and a client on no network also gets 0 with success.
    for (uint8_t i = 0; i < 2; ++i) {
        for (const InterfaceEntry& e : list->entries) {
            if (e.name == names[i] && contains(e.address, c)) {
                *index = i;
                return true;
            }
        }
    }
    *index = 0;
    return true;
}

namespace {

bool interfaceIPByClientIP(const InterfaceSnapshot& list, const std::string& client, std::string* address,
                           std::string* error)
{
    if (!list.ok) {
        address->clear();
        *error = list.error;
        return false;
    }
    Address c;
    // An empty or unparseable client skips the per-interface match and goes straight to the active
    // address fallback.
    if (!client.empty() && parseAddress(client, &c)) {
        for (const char* name : {"eth0", "eth1", "br0"}) {
            for (const InterfaceEntry& e : list.entries) {
                if (e.name == name && contains(e.address, c)) {
                    *address = toText(e.address);
                    return true;
                }
            }
        }
    }
    std::string ignored;
    // Any IPv4 error is discarded; when both families fail, *error holds the IPv6 lookup's text.
    if (activeAddress(list, AF_INET, address, &ignored) || activeAddress(list, AF_INET6, address, error)) {
        return true;
    }
    address->clear();
    return false;
}

}  // namespace

bool GetInterfaceIPByClientIP(const std::string& client, std::string* address, std::string* error)
{
    // Asked on every page a client loads: the task keeps its last answer
    // for as long as the addresses it was made of stand.
    struct Answer {
        uint64_t generation = 0;
        std::string client;
        bool found = false;
        std::string address;
        std::string error;
    };
    // The cache is per thread, so no locking is needed. It is recomputed whenever the interface
    // cache would read again, its generation has moved on, or the client differs; two clients
    // alternating on one thread therefore recompute on every call.
    thread_local Answer last;
    auto& cache = InterfaceCache::instance();
    if (const uint64_t now = cache.current(); now == 0 || now != last.generation || client != last.client) {
        const auto list = cache.get();
        last.found = interfaceIPByClientIP(*list, client, &last.address, &last.error);
        // A failed reading stores generation 0, which never equals a nonzero current(), so the
        // next call recomputes.
        last.generation = list->ok ? list->generation : 0;
        last.client = client;
    }
    *address = last.address;
    if (!last.found) {
        *error = last.error;
    }
    return last.found;
}

}  // namespace datasources
