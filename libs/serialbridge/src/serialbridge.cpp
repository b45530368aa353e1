// The transparent serial port server: one thread serving every registered line.
#include "serialbridge.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "pdu/ratelog.h"

extern "C" {
SerialBridgePort transparent_ports[TRANSPARENT_PORTS_MAX];
uint8_t transparent_ports_num = 0;
uint8_t serverIsRunning = 0;
uint8_t transparent_server_started = 0;
}

namespace {

constexpr int kBufferSize = 4096;
constexpr int kIdleUs = 100000;  // an idle pass waits this long for something to read

// A client that connects and goes again and again: each port's lines of its
// clients' coming and going at a bounded rate (the first few of an interval,
// then a count).
constexpr auto kClientLogInterval = std::chrono::seconds(10);
constexpr uint32_t kClientLogBurst = 4;

pdu::RateLimitedLog& acceptedLog()
{
    static pdu::RateLimitedLog log(LOG_INFO, kClientLogInterval, {}, kClientLogBurst);
    return log;
}

pdu::RateLimitedLog& brokenLog()
{
    static pdu::RateLimitedLog log(LOG_INFO, kClientLogInterval, {}, kClientLogBurst);
    return log;
}

// Written by the server thread, read by the caller's: atomic accesses only.
int gAlive = 0;
pthread_t gThread;
bool gThreadStarted = false;

bool running() { return __atomic_load_n(&serverIsRunning, __ATOMIC_SEQ_CST) != 0; }
void runningSet(bool value) { __atomic_store_n(&serverIsRunning, value ? 1 : 0, __ATOMIC_SEQ_CST); }
int portOf(const SerialBridgePort& p) { return ntohs(p.address.sin_port); }

void closeSocket(int* fd)
{
    if (*fd != -1) close(*fd);
    *fd = -1;
}

// The whole answer to the client; a client that went away is found by the
// next read. MSG_NOSIGNAL: a closed peer must not end the process.
void sendAll(int fd, const uint8_t* data, int length)
{
    int sent = 0;
    while (sent < length) {
        ssize_t n = send(fd, data + sent, (size_t)(length - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += (int)n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            fd_set w;
            FD_ZERO(&w);
            FD_SET(fd, &w);
            timeval t{1, 0};
            if (select(fd + 1, nullptr, &w, nullptr, &t) > 0) continue;
        }
        return;
    }
}

bool portSetup(SerialBridgePort& p)
{
    int port = portOf(p);
    p.listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.listener < 0) {
        syslog(LOG_ERR, "Socket creation failed for transparent port %d\n", port);
        p.listener = -1;
        return false;
    }
    int one = 1;
    if (setsockopt(p.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        syslog(LOG_ERR, "Can't use port %d, error: %s", port, std::strerror(errno));
    if (bind(p.listener, reinterpret_cast<const sockaddr*>(&p.address), sizeof p.address) != 0) {
        syslog(LOG_ERR, "Socket bind failed for port %d, error: %s\n", port, std::strerror(errno));
        return false;
    }
    if (listen(p.listener, 5) != 0) {
        syslog(LOG_ERR, "Listen failed for transparent port %d, error: %s\n", port, std::strerror(errno));
        return false;
    }
    syslog(LOG_INFO, "Listening transparent port %d\n", port);
    return true;
}

bool readable(int fd, const fd_set& set) { return fd >= 0 && FD_ISSET(fd, &set); }

// One request of the client: to the line, and the line's answer back.
void clientServe(SerialBridgePort& p, uint8_t* buffer)
{
    ssize_t n = recv(p.client, buffer, kBufferSize, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        brokenLog().note((uint32_t)portOf(p), "Connection is broken on transparent port " + std::to_string(portOf(p)));
        closeSocket(&p.client);
        return;
    }
    if (p.mode == TRANSPARENT_MODE_FULL) {
        muxSelectBus(p.bus);
    } else if (serialConnect(p.bus) != 0) {
        return;  // the line is not ours now: the request is dropped, the client asks again
    }
    if (serialTxData(p.bus, buffer, (int)n) != (int)n) {
        if (p.mode != TRANSPARENT_MODE_FULL) serialDisconnect(p.bus);
        return;
    }
    int got = serialRxData(p.bus, buffer, kBufferSize);
    if (got > 0) sendAll(p.client, buffer, got);
}

void serverLoop()
{
    static uint8_t buffer[kBufferSize];
    while (running()) {
        __atomic_add_fetch(&gAlive, 1, __ATOMIC_SEQ_CST);
        acceptedLog().flush();
        brokenLog().flush();
        // What is readable now, over every port; an idle pass waits up to
        // 100 ms for the first thing to read.
        fd_set set;
        int top = -1;
        auto add = [&](int fd) {
            if (fd < 0) return;
            FD_SET(fd, &set);
            top = std::max(top, fd);
        };
        FD_ZERO(&set);
        for (int i = 0; i < transparent_ports_num; ++i) {
            SerialBridgePort& p = transparent_ports[i];
            // A second client waits in the backlog while one is served: its
            // listener, readable until then, is not watched (it would wake
            // every select at once and turn the loop without a pause).
            if (p.client == -1) add(p.listener);
            add(p.client);
            if (p.mode == TRANSPARENT_MODE_FULL) add(p.bus->fd);  // what the line sends on its own
        }
        timeval wait{0, kIdleUs};
        int ready = select(top + 1, &set, nullptr, nullptr, &wait);
        if (ready <= 0) continue;
        for (int i = 0; i < transparent_ports_num; ++i) {
            SerialBridgePort& p = transparent_ports[i];
            if (readable(p.listener, set) && p.client == -1) {
                int fd = accept4(p.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    p.client = fd;
                    acceptedLog().note((uint32_t)portOf(p),
                                       "Accepted the client on transparent port " + std::to_string(portOf(p)));
                }
            }
            if (readable(p.client, set)) clientServe(p, buffer);
            if (p.mode == TRANSPARENT_MODE_FULL && readable(p.bus->fd, set)) {
                if (p.client == -1) {
                    serialRxFlush(p.bus);  // nobody to hand it to
                } else {
                    int got = serialRxData(p.bus, buffer, kBufferSize);
                    if (got > 0) sendAll(p.client, buffer, got);
                }
            }
        }
    }
}

}  // namespace

extern "C" {

int* transparent_port_init(SerialBusEntry* bus, int mode)
{
    if (bus == nullptr || transparent_ports_num >= TRANSPARENT_PORTS_MAX) {
        syslog(LOG_ERR, "Can't register transparent port: %d ports in use", (int)transparent_ports_num);
        return nullptr;
    }
    SerialBridgePort& p = transparent_ports[transparent_ports_num];
    std::memset(&p, 0, sizeof p);
    p.bus = bus;
    p.client = -1;
    p.listener = -1;
    p.address.sin_family = AF_INET;
    p.address.sin_port = htons((uint16_t)bus->tcpPort);
    p.address.sin_addr.s_addr = htonl(INADDR_ANY);
    p.mode = mode;
    if (mode == TRANSPARENT_MODE_HALF) {
        syslog(LOG_INFO, "Transparent server is working in half transparent mode\n");
    } else if (mode == TRANSPARENT_MODE_FULL) {
        syslog(LOG_INFO, "Transparent server is working in full transparent mode\n");
        serialConnect(bus);
    } else {
        syslog(LOG_ERR, "Unknown mode type for transparent port");
    }
    ++transparent_ports_num;
    set_transp_srv_th_counter(0);
    return &gAlive;
}

void* transparentServer_thread_function(void*)
{
    bool ok = true;
    for (int i = 0; i < transparent_ports_num && ok; ++i) ok = portSetup(transparent_ports[i]);
    if (!ok)
        runningSet(false);
    else
        serverLoop();
    syslog(LOG_INFO, "Transparent server: stoped\n");
    return nullptr;
}

int transparent_server_start(void)
{
    if (gThreadStarted) return 1;
    runningSet(true);
    if (pthread_create(&gThread, nullptr, transparentServer_thread_function, nullptr) != 0) {
        runningSet(false);
        syslog(LOG_ERR, "Can't create thread for transparent server\n");
        return 0;
    }
    gThreadStarted = true;
    return 1;
}

void transparent_server_stop(void)
{
    runningSet(false);
    if (gThreadStarted) {
        pthread_join(gThread, nullptr);
        gThreadStarted = false;
    }
    for (int i = 0; i < transparent_ports_num; ++i) {
        SerialBridgePort& p = transparent_ports[i];
        closeSocket(&p.listener);
        closeSocket(&p.client);
        if (p.mode == TRANSPARENT_MODE_FULL) serialDisconnect(p.bus);
    }
    syslog(LOG_INFO, "Transparent server: closed\n");
    transparent_ports_num = 0;
    set_transp_srv_th_counter(0);
}

void set_transp_srv_th_counter(int value) { __atomic_store_n(&gAlive, value, __ATOMIC_SEQ_CST); }

int get_transp_srv_th_counter(void) { return __atomic_load_n(&gAlive, __ATOMIC_SEQ_CST); }

}  // extern "C"
