// The Modbus TCP transport (tcp.h).
#include "tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "timing.h"

namespace modbusd {

int TcpServer::open(uint16_t port)
{
    close();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    char service[8];
    std::snprintf(service, sizeof service, "%u", port);
    addrinfo* list = nullptr;
    int rc = getaddrinfo("0.0.0.0", service, &hints, &list);
    if (rc != 0) return rc == EAI_SYSTEM ? errno : EINVAL;
    int error = EADDRNOTAVAIL;
    for (addrinfo* a = list; a; a = a->ai_next) {
        // Non-blocking: every pending connection is accepted in one pass.
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, kTcpMaxClients) != 0) {
            error = errno;
            ::close(fd);
            continue;
        }
        listener_ = fd;
        break;
    }
    freeaddrinfo(list);
    return listener_ >= 0 ? 0 : error;
}

void TcpServer::close()
{
    while (!clients_.empty()) drop(clients_.size() - 1);
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
        syslog(LOG_INFO, "TCP server closed\n");
    }
}

void TcpServer::drop(size_t index)
{
    syslog(LOG_INFO, "Closed connection %d\n", clients_[index].fd);
    ::close(clients_[index].fd);
    clients_.erase(clients_.begin() + (long)index);
}

bool TcpServer::accept()
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener_, (sockaddr*)&peer, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int error = errno;
    if (fd < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return false;
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    if (fd < 0) {
        syslog(LOG_ERR, "Error accepting client connection from %s - %s\n", address, std::strerror(error));
        return error == ECONNABORTED || error == EINTR;  // that client is gone; others may wait
    }
    if (clients_.size() >= (size_t)kTcpMaxClients) {
        // A full table gives way to the new client: the one that sent
        // nothing for the longest goes, idle or stalled in a request.
        size_t oldest = 0;
        for (size_t i = 1; i < clients_.size(); ++i)
            if (clients_[i].lastByte < clients_[oldest].lastByte) oldest = i;
        syslog(LOG_WARNING, "Too many Modbus TCP clients, closing the longest idle one for %s", address);
        drop(oldest);
    }
    syslog(LOG_INFO, "Accepted connection %d from %s\n", fd, address);
    Client c{};
    c.fd = fd;
    c.lastByte = std::chrono::steady_clock::now();
    clients_.push_back(c);
    return true;
}

bool TcpServer::sendAll(int fd, const uint8_t* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, kTcpWriteTimeoutMs) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

void TcpServer::pass(int waitMs, const Serve& serve)
{
    if (listener_ < 0) {
        poll(nullptr, 0, waitMs);
        return;
    }
    std::vector<pollfd> fds;
    fds.reserve(clients_.size() + 1);
    fds.push_back({listener_, POLLIN, 0});
    for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
    // A client holding a whole request is served without waiting.
    bool pending = false;
    for (const Client& c : clients_) {
        const int total = modbus::tcpFrameLength(c.buffer, c.length);
        pending = pending || (total > 0 && (size_t)total <= c.length);
    }
    if (poll(fds.data(), fds.size(), pending ? 0 : waitMs) < 0 && errno != EINTR) return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<bool> gone(clients_.size(), false);
    for (size_t i = 0; i < clients_.size(); ++i) {
        Client& c = clients_[i];
        if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(c.fd, c.buffer + c.length, sizeof c.buffer - c.length, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                gone[i] = true;
                continue;
            }
            if (n > 0) {
                c.length += (size_t)n;
                c.lastByte = now;
            }
        }
        const int total = modbus::tcpFrameLength(c.buffer, c.length);
        if (total < 0) {  // a length the stream cannot be followed with
            syslog(LOG_WARNING, "Modbus TCP client %d sent a bad header, closing", c.fd);
            gone[i] = true;
            continue;
        }
        if (total > 0 && (size_t)total <= c.length) {
            uint8_t reply[modbus::kFrameMax + 4];
            size_t replyLength = 0;
            serve(c.buffer, (size_t)total, reply, &replyLength);
            std::memmove(c.buffer, c.buffer + total, c.length - (size_t)total);
            c.length -= (size_t)total;
            c.lastByte = now;
            if (replyLength > 0 && !sendAll(c.fd, reply, replyLength)) gone[i] = true;
        } else if (c.length > 0 && now - c.lastByte > std::chrono::milliseconds(kTcpByteTimeoutMs)) {
            syslog(LOG_WARNING, "Modbus TCP client %d stopped in the middle of a request, closing", c.fd);
            gone[i] = true;
        }
    }
    for (size_t i = clients_.size(); i-- > 0;)
        if (gone[i]) drop(i);
    if (fds[0].revents & POLLIN)
        for (int n = 0; n < kTcpMaxClients && accept(); ++n) {}
}

}  // namespace modbusd
