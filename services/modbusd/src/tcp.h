// The Modbus TCP transport: a listener and its clients, each with its own
// receive buffer, so that one client's partial request never holds up the
// others. A request is served only once it is whole; a client whose
// request stops arriving is dropped after kTcpByteTimeoutMs. A full table
// gives way to a new client by closing the one idle for the longest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine.h"

namespace modbusd {

class TcpServer {
public:
    // Serves one whole MBAP frame: fills reply and its length (0: none).
    using Serve = std::function<int(const uint8_t* frame, size_t length, uint8_t* reply, size_t* replyLength)>;

    ~TcpServer() { close(); }
    // 0, or the system error number.
    int open(uint16_t port);
    bool isOpen() const { return listener_ >= 0; }
    // Waits up to waitMs for activity, accepts, reads, and serves at most
    // one whole request per client.
    void pass(int waitMs, const Serve& serve);
    // Closes every client and the listener.
    void close();
    size_t clients() const { return clients_.size(); }

private:
    struct Client {
        int fd;
        uint8_t buffer[modbus::kFrameMax + 4];  // a whole MBAP frame: at most 6 + 255 bytes
        size_t length;
        std::chrono::steady_clock::time_point lastByte;
    };
    // Accepts one waiting client; false when none was waiting.
    bool accept();
    void drop(size_t index);
    bool sendAll(int fd, const uint8_t* data, size_t length);

    int listener_ = -1;
    std::vector<Client> clients_;
};

}  // namespace modbusd
