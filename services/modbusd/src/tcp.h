// The Modbus TCP transport: a listener and its clients, each with its own
// receive buffer, so that one client's partial request never holds up the
// others. A request is served only once it is whole; a client whose
// request stops arriving is dropped after kTcpByteTimeoutMs. A full table
// gives way to a new client by the rule of every session table
// (pdu/giveway.h), the address that holds the most first: of its clients,
// the one whose request has been coming in for the longest (a connection
// that has sent no whole request yet counts from its start), else the one
// idle for the longest, else the one whose reply has waited longest for
// room in its socket (which then holds a full buffer of replies the client
// has not read: a client that reads a little now and then kept its place
// for good); never one whose write is in hand (a full table of those
// refuses the newcomer), so no write is carried out behind the back of a
// master whose connection was closed for another. A client that goes before
// a worker took up its write takes it along: nobody would hear of it.
//
// The loop never waits on a client or on what a request waits for: writes
// (relayd's acceptance of a switch, a settings file's save) are served by
// workers, each with the time its request arrived, while the loop serves
// the other clients; a client's next request waits for its own answer, so
// answers keep their order. A reply goes out whole: what the client's socket
// does not take waits beside it, and a client that has not taken its reply
// within kTcpWriteTimeoutMs is dropped.
//
// The listener and the clients stay registered with one epoll instance, so
// that a wait costs the same whatever the number of clients.
#pragma once

#include <sys/epoll.h>
#include <syslog.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine.h"
#include "pdu/ratelog.h"
#include "timing.h"

namespace modbusd {

class TcpServer {
public:
    // Serves one whole MBAP frame that arrived at `arrivedMs` (relaysClockMs):
    // fills reply and its length (0: none). Called by the loop for reads and
    // by the workers for writes, so from several threads at once.
    using Serve = std::function<int(const uint8_t* frame, size_t length, uint32_t arrivedMs, uint8_t* reply,
                                    size_t* replyLength)>;

    ~TcpServer() { close(); }
    // 0, or the system error number.
    int open(uint16_t port, Serve serve);
    bool isOpen() const { return listener_ >= 0; }
    // The port listened on (open with 0 takes a free one), 0 when closed.
    uint16_t localPort() const;
    // Waits up to waitMs for activity, accepts, reads, sends the answers the
    // workers finished, and serves or hands over at most one whole request
    // per client.
    void pass(int waitMs);
    // Closes every client and the listener (the workers' requests in hand
    // are finished first, their answers dropped).
    void close();
    size_t clients() const { return clients_.size(); }

    // Whether a request's function is served by a worker: the writes.
    static bool servedByWorker(const uint8_t* frame, size_t length);

private:
    struct Client {
        int fd;
        uint64_t id;                            // not reused, unlike fd numbers
        uint32_t address;                       // the client's IPv4 address
        uint8_t buffer[modbus::kFrameMax + 4];  // a whole MBAP frame: at most 6 + 255 bytes
        size_t length;
        std::chrono::steady_clock::time_point lastByte;
        // The first byte of the request not yet whole; the connection's
        // start while it has sent no whole request.
        std::chrono::steady_clock::time_point requestSince;
        bool served;                         // it sent a whole request
        uint32_t headArrivedMs;              // when the request at the buffer's head was first seen whole; 0 not yet
        bool busy;                           // a worker has its request
        uint8_t out[modbus::kFrameMax + 4];  // the part of a reply the socket did not take
        size_t outLength;
        std::chrono::steady_clock::time_point outSince;
        bool readable;  // the last wait found bytes or a hang-up
        bool hungUp;    // the last wait found the client gone or going
        bool gone;      // dropped at the end of the pass
    };
    struct Job {
        uint64_t client;
        std::vector<uint8_t> frame;
        uint32_t arrivedMs;
    };
    struct Answer {
        uint64_t client;
        std::vector<uint8_t> reply;
    };

    // The kinds of lines of the clients (each at a bounded rate).
    enum class Line : uint32_t { Accepted = 1, Closed, Refused, Evicted, NoAnswerTaken, BadHeader, Stalled };
    void logClient(Line line, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Accepts one waiting client; false when none was waiting.
    bool accept();
    // The client a full table closes for a newcomer, or clients_.size(): none may go.
    size_t evictable() const;
    void drop(size_t index);
    // Sends what the socket takes of a reply now, keeping the rest; false
    // when the connection failed.
    bool reply(Client& c, const uint8_t* data, size_t length);
    bool flush(Client& c);
    void watchWrites(Client& c, bool on);
    void serveHead(Client& c, std::chrono::steady_clock::time_point now);
    void answersTake();
    void worker();
    void workersStop();

    Serve serve_;
    int listener_ = -1;
    int epoll_ = -1;
    int wake_ = -1;  // eventfd: a worker finished an answer
    uint64_t nextId_ = 1;
    std::vector<Client> clients_;
    epoll_event events_[kTcpMaxClients + 2];

    pdu::RateLimitedLog comings_{LOG_INFO, std::chrono::seconds(kTcpClientLogIntervalS), {}, kTcpClientLogBurst};
    pdu::RateLimitedLog refusals_{LOG_WARNING, std::chrono::seconds(kTcpClientLogIntervalS), {}, kTcpClientLogBurst};

    std::mutex jobsLock_;
    std::condition_variable jobsReady_;
    std::deque<Job> jobs_;
    std::deque<Answer> answers_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace modbusd
