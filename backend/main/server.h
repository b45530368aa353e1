// One HTTP server: a listening socket, connections (a bounded number of
// them, fewer per client address; a newcomer to a full table takes the place
// of an idle or incomplete connection of the address that holds the most),
// plain ones parked between requests and served by a pool of tasks, TLS ones
// with a task each, requests served through the route table; a request's
// body is read only once its header has passed the route's checks, into
// memory or, for large uploads, into a file. Plain, TLS (server certificate
// read from disk at every handshake) or mutual TLS (client certificate
// required and verified against the CA pool read when the server is built).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"

namespace server {

enum class Kind { Plain, Tls, MutualTls };

// What one server holds at most (see config.h): connections in its table,
// of one client address, not yet ended, and WebSocket channels taken over
// from its connections, open and not yet ended (see main/slots.h).
struct Caps {
    int connections = config::kMaxConnections;
    int perAddress = config::kMaxConnectionsPerAddress;
    int alive = config::kMaxConnectionsAlive;
    int channels = config::kMaxChannels;
    int channelsAlive = config::kMaxChannelsAlive;
};

// The caps under which webd's two servers (a plain and a TLS one), both
// full, hold no more than openFiles descriptors with the process's own
// reserve: the configured ones, or proportionally smaller ones when the
// limit is too low for those.
Caps CapsFor(long openFiles);

struct Settings {
    Kind kind = Kind::Plain;
    unsigned short port = 80;
    std::string certPath;  // TLS: server certificate chain (PEM)
    std::string keyPath;   // TLS: its private key (PEM)
    std::string caPem;     // mutual TLS: the client authorities (may be empty)
    // A client address's record of recent failed sign-ins (0: none,
    // negative: trusted), which a full connection table follows (see
    // main/slots.h); null: none kept.
    std::function<double(const std::string& address)> standing;
    Caps caps;
    // The rights of a signed-in user (pdu/rights.h), which its WebSocket
    // channels hold against others' in a full set; null: none.
    std::function<uint64_t(const std::string& user)> rights;
};

// A request's head (its request line and header fields up to the empty
// line) as the servers read it: 0 when they take it, else the status they
// refuse it with and *text the reply's text; -1 when the head is not whole
// (the servers wait for the rest).
int CheckRequestHead(std::string_view head, std::string* text);
// A request's head as an opening handshake of a WebSocket (RFC 6455): 0
// when the servers take it, else the status they refuse it with (400, or
// 426 for a version other than 13) and *text the handshake error's text.
int CheckOpeningHandshake(std::string_view head, std::string* text);
// The same for a whole request, its body included: 0 when the servers take
// head and body, -1 when they wait for more, else the refusal's status.
int CheckRequest(std::string_view bytes, std::string* text);

// Bytes of a chunked body that the parser has not taken yet (a chunk line
// or the trailer, waiting for its end): true when they can never make one,
// as a line ended by a bare LF, or when they run past limit.
bool ChunkFramingBroken(std::string_view pending, std::size_t limit);

class Server {
public:
    explicit Server(Settings settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens and serves until Shutdown; returns the ending error text
    // ("server closed" after a shutdown, the listen error otherwise).
    std::string ListenAndServe();
    // Closes the listener, then idle connections, then waits for requests in
    // progress (at most deadline, after which their connections are closed).
    // Upgraded connections and streams are left alone. Empty text on success.
    std::string Shutdown(std::chrono::steady_clock::duration deadline);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace server
