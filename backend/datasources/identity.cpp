// Identity texts and the client-address helpers.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "datasources/datasources.h"
#include "pdu/files.h"
#include "pdu/identity.h"

namespace datasources {
namespace {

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
    const unsigned char* bytes =
        family == AF_INET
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

// The interfaces' addresses, read again only when they change: a route
// netlink socket subscribed to link and address changes is drained before
// each use (one system call when nothing changed), so a request does not
// pay for a full interface dump.
struct InterfaceEntry {
    std::string name;
    Address address;
};

struct InterfaceSnapshot {
    bool ok = false;
    std::string error;
    std::vector<InterfaceEntry> entries;
};

class InterfaceCache {
public:
    static InterfaceCache& instance()
    {
        static InterfaceCache cache;
        return cache;
    }

    std::shared_ptr<const InterfaceSnapshot> get()
    {
        std::lock_guard lock(mutex_);
        if (changed() || !snapshot_ || !snapshot_->ok) {
            snapshot_ = read();
        }
        return snapshot_;
    }

private:
    InterfaceCache()
    {
        fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }

    // True when a change was announced since the last look (or when changes
    // cannot be followed: then every use reads afresh).
    bool changed()
    {
        if (fd_ < 0) return true;
        bool any = false;
        char buffer[8192];
        for (;;) {
            const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                any = true;
                continue;
            }
            // A full queue lost messages: read afresh.
            if (n < 0 && errno == ENOBUFS) {
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return any;
        }
    }

    static std::shared_ptr<const InterfaceSnapshot> read()
    {
        auto snapshot = std::make_shared<InterfaceSnapshot>();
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

    std::mutex mutex_;
    int fd_ = -1;
    std::shared_ptr<const InterfaceSnapshot> snapshot_;
};

bool activeAddress(int family, std::string* address, std::string* error)
{
    const auto list = InterfaceCache::instance().get();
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

std::string GetDeviceModelString() { return stripLineEnds(readFile("/tmp/misc/model")); }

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
        text.pop_back();
    }
    return text;
}

std::string GetDeviceSecondMacString()
{
    // Only whether the buffer holds a text counts, not the result code.
    char buffer[21] = {};
    pduEth1MacAddressGet(buffer, 20);
    return stripLineEnds(std::string(buffer, strnlen(buffer, sizeof buffer)));
}

bool GetActiveIpv4(std::string* address, std::string* error)
{
    return activeAddress(AF_INET, address, error);
}

bool GetActiveIpv6(std::string* address, std::string* error)
{
    return activeAddress(AF_INET6, address, error);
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

bool GetInterfaceIPByClientIP(const std::string& client, std::string* address,
                              std::string* error)
{
    Address c;
    if (!client.empty() && parseAddress(client, &c)) {
        const auto list = InterfaceCache::instance().get();
        if (!list->ok) {
            address->clear();
            *error = list->error;
            return false;
        }
        for (const char* name : {"eth0", "eth1", "br0"}) {
            for (const InterfaceEntry& e : list->entries) {
                if (e.name == name && contains(e.address, c)) {
                    *address = toText(e.address);
                    return true;
                }
            }
        }
    }
    std::string ignored;
    if (GetActiveIpv4(address, &ignored)) {
        return true;
    }
    if (GetActiveIpv6(address, error)) {
        return true;
    }
    address->clear();
    return false;
}

}  // namespace datasources
