// modbusd's timing constants, in one place.
#pragma once

#include <chrono>
#include <cstdint>

namespace modbusd {

constexpr uint32_t kMainPeriodUs = 100000;      // refresh, supervision, heartbeat
constexpr std::chrono::seconds kStuckLimit{4};  // a server's loop without progress this long
constexpr int kFirstLoadAttempts = 5;
constexpr int kFirstLoadWaits = 20;  // waits of kFirstLoadWaitMs after a failed attempt
constexpr int kFirstLoadWaitMs = 500;
constexpr int kTcpWaitMs = 20;            // one wait for activity of the TCP server
constexpr int kTcpIdleWaitMs = 500;       // the same without clients: a connection ends it at once
constexpr int kTcpByteTimeoutMs = 1000;   // a started request's next byte; then the client is dropped
constexpr int kTcpWriteTimeoutMs = 1000;  // a reply's wait for room in its client's socket; then the client is dropped
constexpr int kTcpWorkers = 4;            // threads serving the writes of the TCP clients
constexpr int kTcpMaxClients = 32;        // also the listener's backlog
// What a client's socket holds of replies it has not taken (the kernel
// doubles it): a few hundred replies. Left to the kernel it grows to
// megabytes, which a client that sends requests back to back and reads none
// had the service fill for each of its connections.
constexpr int kTcpSendBuffer = 16 * 1024;
// The lines of clients' coming, going and refusals: the first so many of an
// interval of each kind, then a count (a client connecting again and again
// wrote two lines each time).
constexpr int kTcpClientLogIntervalS = 10;
constexpr int kTcpClientLogBurst = 8;
// The longest a coil write waits for relayd to accept it, from the request's
// arrival (its answer then says busy): well below the 1 s a master commonly
// waits for an answer.
constexpr int kRelaysWaitMs = 500;
constexpr uint32_t kRtuFirstByteTimeout = 1;  // libboard units of 100 ms
constexpr int kRtuRetryMs = 100;              // between tries while the line cannot be taken

}  // namespace modbusd
