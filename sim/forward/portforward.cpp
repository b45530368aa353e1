// portforward: carries host connections into the sandbox's network namespace.
//
//   portforward outside DIR [--bind ADDR] [--ready FILE] MAP...
//   portforward inside  DIR MAP...
//   MAP = HOSTPORT:PORT/tcp or HOSTPORT:PORT/udp
//
// A network namespace cannot be reached from the host, but a Unix socket in a
// folder both sides see can. The outside half listens on ADDR:HOSTPORT
// (127.0.0.1 by default) and hands every connection to DIR/tcp-PORT.sock; the
// inside half listens there and connects to 127.0.0.1:PORT in the namespace.
// UDP goes the same way, one SOCK_SEQPACKET connection per client address
// (DIR/udp-PORT.sock), so each datagram stays whole and replies find their
// client. A TCP connection starts with the host client's IPv4 address (4
// bytes); a loopback one other than 127.0.0.1 is kept as the source inside, so
// services that count connections per address (sshd's PerSourceMaxStartups)
// tell host clients bound to 127.0.0.2, 127.0.0.3 ... apart. A mapping whose
// port cannot be bound is reported and skipped.
// --ready FILE: written once listening, one line "HOSTPORT PORT/PROTO" per
// mapping that works. HOSTPORT 0 takes a free port; FILE names it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kUdpIdleMs = 60000;  // a UDP client silent this long loses its session
constexpr size_t kBuffer = 65536;

struct Mapping {
    int hostPort = 0;
    int port = 0;
    bool udp = false;
    std::string socketName() const { return std::string(udp ? "udp-" : "tcp-") + std::to_string(port) + ".sock"; }
    std::string text() const { return std::to_string(hostPort) + " " + std::to_string(port) + (udp ? "/udp" : "/tcp"); }
};

bool parseMapping(const std::string& text, Mapping& m)
{
    int host = 0, port = 0;
    char proto[8] = {};
    int used = 0;
    if (std::sscanf(text.c_str(), "%d:%d/%7[a-z]%n", &host, &port, proto, &used) != 3 ||
        used != static_cast<int>(text.size()) || host < 0 || host > 65535 || port <= 0 || port > 65535) {
        return false;
    }
    std::string p = proto;
    if (p != "tcp" && p != "udp") {
        return false;
    }
    m = Mapping{host, port, p == "udp"};
    return true;
}

void warn(const std::string& text) { std::fprintf(stderr, "portforward: %s\n", text.c_str()); }

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies a byte stream both ways until both directions have ended.
void relayStream(int a, int b)
{
    std::vector<char> buf(kBuffer);
    bool open[2] = {true, true};  // a->b, b->a
    int fds[2] = {a, b};
    while (open[0] || open[1]) {
        pollfd p[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0},
                       {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        bool failed = false;
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            ssize_t n = recv(fds[i], buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // One side finished sending: pass the end on, keep the other way.
                open[i] = false;
                shutdown(fds[1 - i], SHUT_WR);
                if (n < 0) {
                    failed = true;
                }
                continue;
            }
            if (!writeAll(fds[1 - i], buf.data(), static_cast<size_t>(n))) {
                failed = true;
            }
        }
        if (failed) {
            break;
        }
    }
    close(a);
    close(b);
}

int unixSocket(int type, const std::string& name, bool listen)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(addr.sun_path, name.c_str());
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int rc;
    if (listen) {
        unlink(name.c_str());
        rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc == 0) {
            chmod(name.c_str(), 0666);
            rc = ::listen(fd, 64);
        }
    } else {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int inetSocket(int type, const std::string& addr, int port, bool bindIt)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int rc;
    if (bindIt) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (rc == 0 && type == SOCK_STREAM) {
            rc = listen(fd, 64);
        }
    } else {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// ------------------------------------------------------------------ inside

// Reads exactly size bytes; false at an early end or an error.
bool readAll(int fd, char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A TCP connection to 127.0.0.1:port from source (network order) when that
// is a loopback address other than 127.0.0.1, else from the default source.
int tcpFrom(in_addr_t source, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const uint32_t host = ntohl(source);
    if ((host >> 24) == 127 && host != INADDR_LOOPBACK) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = source;
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);  // refused: the default source
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One accepted connection on the inside: to 127.0.0.1:port in the namespace.
void insideConnection(int client, Mapping m)
{
    int target = -1;
    if (m.udp) {
        target = inetSocket(SOCK_DGRAM, "127.0.0.1", m.port, false);
    } else {
        in_addr_t source = 0;
        if (readAll(client, reinterpret_cast<char*>(&source), sizeof source)) {
            target = tcpFrom(source, m.port);
        }
    }
    if (target < 0) {
        close(client);  // nobody listens yet: the host side sees the connection end
        return;
    }
    if (!m.udp) {
        relayStream(client, target);
        return;
    }
    std::vector<char> buf(kBuffer);
    for (;;) {
        pollfd p[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || (p[0].revents & (POLLHUP | POLLERR))) {
            break;
        }
        if (p[0].revents & POLLIN) {
            ssize_t got = recv(client, buf.data(), buf.size(), 0);
            if (got <= 0) {
                break;  // the outside half closed the session
            }
            send(target, buf.data(), static_cast<size_t>(got), MSG_NOSIGNAL);
        }
        if (p[1].revents & (POLLIN | POLLERR)) {
            ssize_t got = recv(target, buf.data(), buf.size(), 0);
            if (got > 0) {
                send(client, buf.data(), static_cast<size_t>(got), MSG_NOSIGNAL);
            }
            // An error here is the ICMP answer of a closed port: the client
            // simply gets no reply, as it would over UDP.
        }
    }
    close(client);
    close(target);
}

int runInside(const std::vector<Mapping>& maps)
{
    std::vector<pollfd> listeners;
    std::vector<Mapping> owners;
    for (const auto& m : maps) {
        int fd = unixSocket(m.udp ? SOCK_SEQPACKET : SOCK_STREAM, m.socketName(), true);
        if (fd < 0) {
            warn("cannot listen on " + m.socketName() + ": " + std::strerror(errno));
            continue;
        }
        listeners.push_back({fd, POLLIN, 0});
        owners.push_back(m);
    }
    if (listeners.empty()) {
        return 1;
    }
    for (;;) {
        if (poll(listeners.data(), listeners.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        for (size_t i = 0; i < listeners.size(); ++i) {
            if (listeners[i].revents & POLLIN) {
                int c = accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    std::thread(insideConnection, c, owners[i]).detach();
                }
            }
        }
    }
}

// ----------------------------------------------------------------- outside

void outsideTcp(int client, Mapping m)
{
    int inner = unixSocket(SOCK_STREAM, m.socketName(), false);
    if (inner < 0) {
        close(client);
        return;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(client, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) {
        peer.sin_addr.s_addr = 0;
    }
    const in_addr_t source = peer.sin_addr.s_addr;
    if (!writeAll(inner, reinterpret_cast<const char*>(&source), sizeof source)) {
        close(client);
        close(inner);
        return;
    }
    relayStream(client, inner);
}

// The UDP sessions of one host port: client address -> its connection inside.
class UdpPort {
public:
    UdpPort(int fd, Mapping m) : fd_(fd), map_(m) {}

    void receive()
    {
        std::vector<char> buf(kBuffer);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) {
            return;
        }
        const std::string key = std::string(reinterpret_cast<const char*>(&from), sizeof from);
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sessions_.find(key);
        if (it == sessions_.end()) {
            int inner = unixSocket(SOCK_SEQPACKET, map_.socketName(), false);
            if (inner < 0) {
                return;  // dropped, as UDP may be
            }
            it = sessions_.emplace(key, inner).first;
            std::thread(&UdpPort::replies, this, key, inner, from).detach();
        }
        send(it->second, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
    }

private:
    void replies(std::string key, int inner, sockaddr_in client)
    {
        std::vector<char> buf(kBuffer);
        for (;;) {
            pollfd p{inner, POLLIN, 0};
            int n = poll(&p, 1, kUdpIdleMs);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0 || (p.revents & (POLLHUP | POLLERR))) {
                break;
            }
            ssize_t got = recv(inner, buf.data(), buf.size(), 0);
            if (got <= 0) {
                break;
            }
            sendto(fd_, buf.data(), static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.erase(key);
        close(inner);
    }

    int fd_;
    Mapping map_;
    std::mutex mutex_;
    std::map<std::string, int> sessions_;
};

int runOutside(const std::vector<Mapping>& maps, const std::string& bindAddr, const std::string& ready)
{
    std::vector<pollfd> fds;
    std::vector<Mapping> owners;
    std::vector<std::unique_ptr<UdpPort>> udp;  // parallel to fds; null for TCP
    std::string readyText;
    for (const auto& m : maps) {
        int fd = inetSocket(m.udp ? SOCK_DGRAM : SOCK_STREAM, bindAddr, m.hostPort, true);
        if (fd < 0) {
            warn("cannot listen on " + bindAddr + ":" + std::to_string(m.hostPort) + (m.udp ? "/udp" : "/tcp") + ": " +
                 std::strerror(errno) + "; port " + std::to_string(m.port) + " not forwarded");
            continue;
        }
        Mapping bound = m;
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
            bound.hostPort = ntohs(sa.sin_port);  // the one the kernel chose for 0
        }
        fds.push_back({fd, POLLIN, 0});
        owners.push_back(bound);
        udp.push_back(m.udp ? std::make_unique<UdpPort>(fd, bound) : nullptr);
        readyText += bound.text() + "\n";
    }
    if (!ready.empty()) {
        std::string tmp = ready + ".tmp";
        std::ofstream(tmp) << readyText;
        rename(tmp.c_str(), ready.c_str());
    }
    if (fds.empty()) {
        return 1;
    }
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) {
                continue;
            }
            if (udp[i]) {
                udp[i]->receive();
            } else {
                int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    std::thread(outsideTcp, c, owners[i]).detach();
                }
            }
        }
    }
}

extern "C" void onStop(int) { _exit(0); }

int usage()
{
    std::fputs("usage: portforward outside DIR [--bind ADDR] [--ready FILE] HOSTPORT:PORT/tcp|udp...\n"
               "       portforward inside DIR HOSTPORT:PORT/tcp|udp...\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        return usage();
    }
    const std::string role = argv[1];
    const std::string dir = argv[2];
    std::string bindAddr = "127.0.0.1";
    std::string ready;
    std::vector<Mapping> maps;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--bind" && i + 1 < argc) {
            bindAddr = argv[++i];
        } else if (a == "--ready" && i + 1 < argc) {
            ready = argv[++i];
            if (!ready.empty() && ready[0] != '/') {
                char cwd[4096];
                if (getcwd(cwd, sizeof cwd)) {
                    ready = std::string(cwd) + "/" + ready;
                }
            }
        } else {
            Mapping m;
            if (!parseMapping(a, m)) {
                warn("bad mapping " + a);
                return usage();
            }
            maps.push_back(m);
        }
    }
    if (role != "outside" && role != "inside") {
        return usage();
    }
    // Socket names stay short (a Unix socket path has ~100 bytes at most)
    // however deep the shared folder lies.
    if (chdir(dir.c_str()) != 0) {
        warn("cannot enter " + dir + ": " + std::strerror(errno));
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    // Started from a shell in the background, SIGINT comes in ignored; both
    // stop signals end the program, and so does the end of whoever started it.
    signal(SIGINT, onStop);
    signal(SIGTERM, onStop);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) {
        return 0;
    }
    return role == "inside" ? runInside(maps) : runOutside(maps, bindAddr, ready);
}
