// The Modbus TCP transport (tcp.h).
#include "tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "pdu/giveway.h"
#include "pdu/relays.h"
#include "timing.h"

namespace modbusd {

// Closes any earlier server first, then resolves the wildcard IPv4 address for the port and
// listens on the first address that takes a socket, the options, bind and listen. The epoll set,
// the eventfd and the workers follow. Returns 0, or an errno-style code: getaddrinfo's own codes
// are not errno values, so only EAI_SYSTEM passes errno on and any other failure reads as EINVAL.
int TcpServer::open(uint16_t port, Serve serve)
{
    close();
    serve_ = std::move(serve);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    char service[8];
    // The largest port, 65535, takes five digits plus the terminator, so eight bytes always fit.
    std::snprintf(service, sizeof service, "%u", port);
    addrinfo* list = nullptr;
    int rc = getaddrinfo("0.0.0.0", service, &hints, &list);
    if (rc != 0) return rc == EAI_SYSTEM ? errno : EINVAL;
    // Returned only when no address was tried at all; each failed address overwrites it, so the
    // last failure's reason is what the caller sees.
    int error = EADDRNOTAVAIL;
    for (addrinfo* a = list; a; a = a->ai_next) {
        // Non-blocking: every pending connection is accepted in one pass.
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        int one = 1;
        // Accepted clients take the listener's buffer size.
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kTcpSendBuffer, sizeof kTcpSendBuffer) != 0 ||
            bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, kTcpMaxClients) != 0) {
            error = errno;
            ::close(fd);
            continue;
        }
        listener_ = fd;
        break;
    }
    freeaddrinfo(list);
    // close() above left listener_ at -1, so it still reads -1 here exactly when no address could
    // listen.
    if (listener_ < 0) return error;
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    // The workers write to this counter after queuing an answer, so a pass blocked in epoll_wait
    // wakes and hands the answer to its client.
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = listener_;
    epoll_event w{};
    w.events = EPOLLIN;
    w.data.fd = wake_;
    // Any failure here closes all three descriptors and resets them, leaving nothing half open for
    // the next close() or open().
    if (epoll_ < 0 || wake_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &e) != 0 ||
        epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &w) != 0) {
        error = errno;
        if (epoll_ >= 0) ::close(epoll_);
        if (wake_ >= 0) ::close(wake_);
        ::close(listener_);
        epoll_ = listener_ = wake_ = -1;
        return error;
    }
    try {
        for (int i = 0; i < kTcpWorkers; ++i) workers_.emplace_back([this] { worker(); });
    } catch (const std::system_error& e) {
        // Fewer workers only wait longer for one another; none serve no write.
        syslog(LOG_ERR, "Modbus TCP server: %zu workers of %d started: %s", workers_.size(), kTcpWorkers, e.what());
    }
    return 0;
}

// With port 0 the kernel picks the port; this reads back the bound one in host order. 0 when there
// is no listener or the lookup fails.
uint16_t TcpServer::localPort() const
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (listener_ < 0 || getsockname(listener_, (sockaddr*)&a, &length) != 0) return 0;
    return ntohs(a.sin_port);
}

// Clients are dropped from the back so erasing never shifts one still to be dropped. This comes
// before the epoll descriptor is closed, since drop() deregisters each socket from it.
void TcpServer::close()
{
    while (!clients_.empty()) drop(clients_.size() - 1);
    workersStop();
    if (wake_ >= 0) {
        ::close(wake_);
        wake_ = -1;
    }
    if (epoll_ >= 0) {
        ::close(epoll_);
        epoll_ = -1;
    }
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
        syslog(LOG_INFO, "TCP server closed\n");
    }
}

// stopping_ and the cleared job queue are set under the lock, so a worker waking sees both
// together. A worker already serving a job finishes it before it is joined; that job's answer is
// then discarded with the others. stopping_ is reset so workers started by a later open() run.
void TcpServer::workersStop()
{
    {
        std::lock_guard lock(jobsLock_);
        stopping_ = true;
        jobs_.clear();
    }
    jobsReady_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    std::lock_guard lock(jobsLock_);
    stopping_ = false;
    answers_.clear();
}

// The request is served outside the lock, so the main loop and other workers go on meanwhile. The
// answer carries the client's id, not its index, because drops shift indices while a job runs.
void TcpServer::worker()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(jobsLock_);
            jobsReady_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        uint8_t reply[modbus::kFrameMax + 4];
        size_t replyLength = 0;
        serve_(job.frame.data(), job.frame.size(), job.arrivedMs, reply, &replyLength);
        {
            std::lock_guard lock(jobsLock_);
            answers_.push_back({job.client, std::vector<uint8_t>(reply, reply + replyLength)});
        }
        const uint64_t one = 1;
        if (write(wake_, &one, sizeof one) < 0) {}  // a full counter wakes the loop all the same
    }
}

// Only the three write functions go to workers, since a coil switch may wait for relayd to accept
// it; all reads are answered on the main loop. The function code is the first byte after the MBAP
// header, so a frame no longer than the header has none.
bool TcpServer::servedByWorker(const uint8_t* frame, size_t length)
{
    if (length <= modbus::kMbapHeader) return false;
    const uint8_t function = frame[modbus::kMbapHeader];
    return function == modbus::FC_WRITE_SINGLE_COIL || function == modbus::FC_WRITE_SINGLE_REGISTER ||
        function == modbus::FC_WRITE_MULTIPLE_COILS;
}

// Gives giveway::choose one place per client: how many clients share its address, whether a worker
// holds its write, else its kind and since when it has been so. Returns the chosen index, or
// clients_.size() when choose declines all of them.
size_t TcpServer::evictable() const
{
    // The server's own order among the clients that may go.
    enum Kind { kIncomplete, kIdle, kBacklogged };
    const auto stamp = [](std::chrono::steady_clock::time_point t) {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    std::vector<giveway::Place> places(clients_.size());
    for (size_t i = 0; i < clients_.size(); ++i) {
        const Client& c = clients_[i];
        giveway::Place& p = places[i];
        // Counts the client itself too, so held is at least 1.
        p.held = 0;
        for (const Client& other : clients_) {
            p.held += other.address == c.address ? 1 : 0;
        }
        if (c.busy) {
            p.state = giveway::State::Busy;
        } else if (c.outLength > 0) {
            // Its socket holds a full buffer of replies it has not read: no
            // master waiting on its answer, one that reads a little now and
            // then, which would otherwise keep its place for good.
            p.kind = kBacklogged;
            p.since = stamp(c.outSince);
        } else if (c.length > 0 || !c.served) {
            p.kind = kIncomplete;
            p.since = stamp(c.requestSince);
        } else {
            p.kind = kIdle;
            p.since = stamp(c.lastByte);
        }
    }
    const int chosen = giveway::choose(places, giveway::Newcomer{}, (size_t)kTcpMaxClients);
    return chosen < 0 ? clients_.size() : (size_t)chosen;
}

// Formats the line into 256 bytes, cutting longer text, and notes it by its kind: arrivals and
// closings go to comings_, every other kind to refusals_. Both are flushed at the start of each
// pass.
void TcpServer::logClient(Line line, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const bool comings = line == Line::Accepted || line == Line::Closed;
    (comings ? comings_ : refusals_).note(static_cast<uint32_t>(line), text);
}

// A queued job of a busy client is removed so no worker serves it. A job a worker has already
// taken still runs, and answersTake later finds no client with its id and skips that answer.
void TcpServer::drop(size_t index)
{
    logClient(Line::Closed, "Closed connection %d", clients_[index].fd);
    if (clients_[index].busy) {
        // A write no worker took up yet is not carried out: its master will not hear of it.
        std::lock_guard lock(jobsLock_);
        const uint64_t id = clients_[index].id;
        std::erase_if(jobs_, [id](const Job& j) { return j.client == id; });
    }
    // Explicitly: a copy of the socket in a child process would keep it registered.
    epoll_ctl(epoll_, EPOLL_CTL_DEL, clients_[index].fd, nullptr);
    ::close(clients_[index].fd);
    // Erasing shifts every later client down by one, which is why callers drop from the back.
    clients_.erase(clients_.begin() + (long)index);
}

bool TcpServer::accept()
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener_, (sockaddr*)&peer, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Kept before inet_ntop and syslog, which may change errno.
    const int error = errno;
    if (fd < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return false;
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    if (fd < 0) {
        syslog(LOG_ERR, "Error accepting client connection from %s - %s\n", address, std::strerror(error));
        // false ends the accepting loop in pass(): false comes back on an empty queue or on an
        // error that would likely repeat.
        return error == ECONNABORTED || error == EINTR;  // that client is gone; others may wait
    }
    if (clients_.size() >= (size_t)kTcpMaxClients) {
        // A full table gives way to the new client (evictable).
        const size_t victim = evictable();
        if (victim == clients_.size()) {
            logClient(Line::Refused, "Too many Modbus TCP clients, all of them waiting for answers: %s refused",
                      address);
            ::close(fd);
            return true;  // others may wait
        }
        logClient(Line::Evicted, "Too many Modbus TCP clients, closing the longest idle one for %s", address);
        drop(victim);
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) {
        syslog(LOG_ERR, "Error accepting client connection from %s - %s\n", address, std::strerror(errno));
        ::close(fd);
        return true;  // others may wait
    }
    logClient(Line::Accepted, "Accepted connection %d from %s", fd, address);
    Client c{};
    c.fd = fd;
    // Ids only grow, unlike descriptors, which the kernel reuses; a late worker answer cannot
    // reach a newer client on the same fd.
    c.id = nextId_++;
    c.address = peer.sin_addr.s_addr;
    c.lastByte = c.requestSince = std::chrono::steady_clock::now();
    clients_.push_back(c);
    return true;
}

// Watches for room or for requests, never both, so a client with a reply still pending is not read
// until that reply has gone. It also replaces the hang-up-only watch set while a worker served it.
void TcpServer::watchWrites(Client& c, bool on)
{
    // While a reply waits for room, the client's next requests wait in its socket.
    epoll_event e{};
    e.events = on ? EPOLLOUT : EPOLLIN;
    e.data.fd = c.fd;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &e);
}

// Sends what the socket takes now and keeps the rest in c.out for later passes. false only on a
// send error other than EINTR or EAGAIN, or when send takes nothing without an error. MSG_NOSIGNAL
// keeps a closed peer from raising SIGPIPE.
bool TcpServer::reply(Client& c, const uint8_t* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::send(c.fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    if (done == length) return true;
    // Callers reach this only with no reply pending (pass skips such clients, flush clears it
    // first), so the remainder is the only pending output.
    std::memcpy(c.out, data + done, length - done);
    c.outLength = length - done;
    c.outSince = std::chrono::steady_clock::now();
    watchWrites(c, true);
    return true;
}

// The pending bytes are copied out because reply() writes any new remainder into c.out. Example:
// 12 bytes pending, the socket takes 5: 7 stay and their wait restarts now. If it takes none, all
// 12 stay and the wait keeps its first start.
bool TcpServer::flush(Client& c)
{
    uint8_t rest[sizeof c.out];
    const size_t length = c.outLength;
    const auto since = c.outSince;
    std::memcpy(rest, c.out, length);
    c.outLength = 0;
    watchWrites(c, false);
    if (!reply(c, rest, length)) return false;
    // The reply's wait goes on from where it began while the client takes
    // none of it (each pass tries again).
    if (c.outLength == length) c.outSince = since;
    return true;
}

// Expects a whole frame at the head of the buffer. Bytes behind it, pipelined requests, move to
// the front afterwards, and the head's arrival stamp is cleared so the next frame gets its own.
void TcpServer::serveHead(Client& c, std::chrono::steady_clock::time_point now)
{
    const size_t total = (size_t)modbus::tcpFrameLength(c.buffer, c.length);
    const uint32_t arrived = c.headArrivedMs;
    if (servedByWorker(c.buffer, total)) {
        {
            std::lock_guard lock(jobsLock_);
            jobs_.push_back({c.id, std::vector<uint8_t>(c.buffer, c.buffer + total), arrived});
        }
        jobsReady_.notify_one();
        c.busy = true;
        // Its next requests wait in its socket until the answer went; only
        // its going is watched meanwhile.
        epoll_event e{};
        // EPOLLIN is left out so the next request stays unread. epoll reports EPOLLHUP and
        // EPOLLERR without being asked.
        e.events = EPOLLRDHUP;
        e.data.fd = c.fd;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &e);
    } else {
        uint8_t answer[modbus::kFrameMax + 4];
        size_t answerLength = 0;
        serve_(c.buffer, total, arrived, answer, &answerLength);
        if (answerLength > 0 && !reply(c, answer, answerLength)) c.gone = true;
    }
    std::memmove(c.buffer, c.buffer + total, c.length - total);
    c.length -= total;
    c.headArrivedMs = 0;
    c.lastByte = now;
    c.requestSince = now;
    c.served = true;
}

// The queue is swapped out under the lock, so sending happens without holding it. An empty reply
// sends nothing but still frees the client.
void TcpServer::answersTake()
{
    std::deque<Answer> answers;
    {
        std::lock_guard lock(jobsLock_);
        answers.swap(answers_);
    }
    for (const Answer& a : answers) {
        for (Client& c : clients_) {
            if (c.id != a.client) continue;
            c.busy = false;
            // Restores the read watch before reply(), which may switch it to the write watch when
            // the socket is full.
            watchWrites(c, false);
            if (!a.reply.empty() && !reply(c, a.reply.data(), a.reply.size())) c.gone = true;
            break;
        }
    }
}

// Waits on epoll, takes the workers' answers, then gives each client its turn: pending output
// first, then reading, then serving or timing out. Clients marked gone are dropped, and waiting
// connections are accepted last.
void TcpServer::pass(int waitMs)
{
    if (listener_ < 0) {
        poll(nullptr, 0, waitMs);
        return;
    }
    comings_.flush();
    refusals_.flush();
    // A client holding a whole request it may send now is served without waiting.
    bool pending = false;
    for (const Client& c : clients_) {
        const int total = modbus::tcpFrameLength(c.buffer, c.length);
        pending = pending || (!c.busy && c.outLength == 0 && total > 0 && (size_t)total <= c.length);
    }
    const int ready = epoll_wait(epoll_, events_, kTcpMaxClients + 2, pending ? 0 : waitMs);
    // On EINTR ready is -1, so no event is looked at, but the clients still get their turn below.
    if (ready < 0 && errno != EINTR) return;
    bool waiting = false;  // a connection waits on the listener
    bool answered = false;
    for (int k = 0; k < ready; ++k) {
        const int fd = events_[k].data.fd;
        if (fd == listener_) {
            waiting = (events_[k].events & EPOLLIN) != 0;
            continue;
        }
        if (fd == wake_) {
            uint64_t count;
            if (read(wake_, &count, sizeof count) < 0) {}
            answered = true;
            continue;
        }
        for (Client& c : clients_)
            if (c.fd == fd) {
                // A hang-up also counts as readable, so the recv below returns 0 or an error and
                // marks the client gone.
                c.readable = (events_[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0;
                c.hungUp = (events_[k].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0;
            }
    }
    if (answered) answersTake();
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < clients_.size(); ++i) {
        Client& c = clients_[i];
        if (c.gone) continue;
        // While output is still pending, the client is neither read nor served this pass.
        if (c.outLength > 0 && !flush(c)) {
            c.gone = true;
            continue;
        }
        if (c.outLength > 0) {
            if (now - c.outSince > std::chrono::milliseconds(kTcpWriteTimeoutMs)) {
                logClient(Line::NoAnswerTaken, "Modbus TCP client %d does not take its answers, closing", c.fd);
                c.gone = true;
            }
            continue;
        }
        const bool hungUp = c.hungUp;
        c.hungUp = false;
        if (c.busy && hungUp) {
            c.gone = true;  // its write goes with it unless a worker has it already
            continue;
        }
        if (c.readable) {
            c.readable = false;
            if (c.length < sizeof c.buffer) {
                ssize_t n = ::recv(c.fd, c.buffer + c.length, sizeof c.buffer - c.length, 0);
                // 0 is the peer's orderly close; EAGAIN only means the event found nothing to
                // read.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    c.gone = true;
                    continue;
                }
                if (n > 0) {
                    if (c.length == 0 && c.served) c.requestSince = now;
                    c.length += (size_t)n;
                    c.lastByte = now;
                }
            }
        }
        if (c.busy) continue;
        const int total = modbus::tcpFrameLength(c.buffer, c.length);
        if (total < 0) {  // a length the stream cannot be followed with
            logClient(Line::BadHeader, "Modbus TCP client %d sent a bad header, closing", c.fd);
            c.gone = true;
            continue;
        }
        if (total > 0 && (size_t)total <= c.length) {
            // A request's time counts from when it was whole here.
            if (c.headArrivedMs == 0) c.headArrivedMs = relaysClockMs() | 1;
            serveHead(c, now);
        } else if (c.length > 0 && now - c.lastByte > std::chrono::milliseconds(kTcpByteTimeoutMs)) {
            logClient(Line::Stalled, "Modbus TCP client %d stopped in the middle of a request, closing", c.fd);
            c.gone = true;
        }
    }
    // Backwards, so each erase leaves the indices still to be checked in place.
    for (size_t i = clients_.size(); i-- > 0;)
        if (clients_[i].gone) drop(i);
    // Accepts at most kTcpMaxClients connections a pass, and stops at the first accept() that
    // returns false.
    if (waiting)
        for (int n = 0; n < kTcpMaxClients && accept(); ++n) {}
}

}  // namespace modbusd
