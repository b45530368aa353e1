// The request and response of one HTTP exchange, as the handlers see them.
// The servers (package main) fill a Request and send the Response; nothing
// here depends on the HTTP library.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

struct Header {
    std::string name;
    std::string value;
};

// Takes a connection away from its server: a WebSocket upgrade or a stream.
// The server implements it; handlers reach it through the Response.
class Connection;
class WebSocket;
class Stream;

// A request body read as it arrives (routes that stream large uploads
// onwards and never hold them): the handler reads it in pieces of its own
// size while the client sends. What the handler leaves unread is dropped
// with the connection.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Up to size bytes into data: their count; 0 at the end of the body;
    // -1 when the connection failed or the body's time ran out (*error
    // says which). Waits for at least one byte.
    virtual long Read(char* data, std::size_t size, std::string* error) = 0;
};

class Request {
public:
    std::string method;    // as sent ("GET", "get", ...)
    std::string target;    // raw request target
    std::string path;      // decoded path ("/fonts/a b.woff")
    std::string rawQuery;  // after "?", undecoded
    std::vector<Header> headers;
    std::string body;
    // A route that takes its body into a file (large uploads): the file's
    // path, with the whole body in it; body is then empty. The file is
    // removed when the request ends. Empty when the body is in memory (or
    // the request has none).
    std::string bodyFile;
    // A route that streams its body: the reader, valid while the handler
    // runs; body and bodyFile are then empty. Null otherwise.
    BodyReader* bodyReader = nullptr;
    std::string remoteAddr;  // "192.168.1.5:50000", "[fe80::1]:443"; empty when unknown
    bool tls = false;

    // First header of that name (case-insensitive), or null.
    const std::string* header(std::string_view name) const;
    std::string headerValue(std::string_view name) const;
    // First cookie of that name.
    std::optional<std::string> cookie(std::string_view name) const;
    // The "Host" header (or the authority of the target).
    std::string host() const;
};

class Response {
public:
    int status = 200;
    std::vector<Header> headers;
    std::string body;
    // A route that takes its body into a file (large uploads): the file's
    // path, with the whole body in it; body is then empty. The file is
    // removed when the request ends. Empty when the body is in memory (or
    // the request has none).
    std::string bodyFile;
    // When set, the file's content is the body (sent by the server).
    std::string filePath;
    bool headOnly = false;

    void set(std::string_view name, std::string value);  // replaces
    void add(std::string_view name, std::string value);
    void del(std::string_view name);
    const std::string* get(std::string_view name) const;

    // Set-Cookie with name and value only (plus the given attributes, e.g.
    // "SameSite=Strict"). The value is cleaned the usual way for cookies.
    void setCookie(std::string_view name, std::string_view value, std::string_view attributes = {});

    // The connection this response goes out on (null in unit tests).
    Connection* connection = nullptr;
    // Set when the connection was taken over (WebSocket, stream): the server
    // then sends nothing and leaves the connection to its new owner.
    bool hijacked = false;
};

// Replies.
// Plain-text error: message and a line feed, "text/plain; charset=utf-8", nosniff.
void Error(Response& w, std::string_view message, int status);
// JSON: "application/json", the text as it is, status 200.
void Json(Response& w, std::string text);
// Redirect with the given status to the location as given.
void Redirect(Response& w, const Request& r, std::string_view location, int status);

// Cookie value as it goes out on the wire (bytes that a cookie cannot hold
// dropped; quoted when it holds a space or a comma).
std::string SanitizeCookieValue(std::string_view value);

// True when an Origin header names the same host (and port) as the
// request's Host header; default ports of the origin's scheme are implied.
bool OriginMatchesHost(std::string_view origin, std::string_view host);

// Percent-decoding; false on a malformed escape.
bool PathUnescape(std::string_view in, std::string* out);
// Query and form parsing ("a=1&b=2"), in order; '+' is a space.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// A WebSocket connection taken over from its server. Text frames only; every
// call may block. Safe to write from one task while another reads.
class WebSocket {
public:
    virtual ~WebSocket() = default;
    // false when the connection closed or failed.
    virtual bool ReadText(std::string* message) = 0;
    // For a channel that only sends: reads and drops what the peer sends,
    // beside the writes (a ping is answered, a Close answered with Close),
    // and calls closed once, from the connection's own task, when the peer
    // has closed or the connection failed. closed must not block. Not
    // together with ReadText.
    virtual void DiscardReads(std::function<void()> closed) = 0;
    virtual bool WriteText(std::string_view message) = 0;
    // Closes with a close handshake of a few seconds at most, then the connection.
    virtual void Close() = 0;
    // A write that the peer has not taken within d fails and closes the
    // connection (so a stalled browser cannot hold its writer). Zero: no limit.
    virtual void SetWriteTimeout(std::chrono::steady_clock::duration d) = 0;
};

// Upgrades the request's connection. An Origin header that is present and
// names another host than the request's own is refused with 403 (a page of
// another site may not open the channels with the operator's cookie). On
// refusal or failure the response carries the error reply and null returns;
// *error (when given) then says what was wrong with the handshake. A request
// that is no opening handshake gets 400 "Bad Request" with the header
// "Sec-Websocket-Version: 13".
std::unique_ptr<WebSocket> Upgrade(Response& w, const Request& r, std::string* error = nullptr);

// A response body of unknown length written as it is produced (camera
// streams). Begin sends the status and the headers of w; the connection
// closes when the Stream is destroyed.
class Stream {
public:
    virtual ~Stream() = default;
    virtual bool Write(std::string_view bytes) = 0;
    // From another task while the stream lives: the connection is shut, so
    // a write waiting for the peer fails at once, as do those after it.
    virtual void Abort() = 0;
};
std::unique_ptr<Stream> BeginStream(Response& w, const Request& r);

// Detaches the request's connection from its server's bookkeeping, so that
// a server stop neither closes it nor waits for it (used by the stream frame).
void Detach(Response& w);

// A request that may be done without until its work begins (a sign-in
// before its check) offers its connection's place to newcomers of a full
// table meanwhile. Claim takes it back, from any task, before the work
// begins: false when the connection was closed for a newcomer meanwhile,
// and then nobody takes the answer and the work must not be done. A place
// is taken back at the latest when the last holder lets it go.
class Place {
public:
    virtual ~Place() = default;
    virtual bool Claim() = 0;
};
// null: the connection cannot give its place (a handler's own test, a
// connection taken over or given up). A connection closed for a newcomer
// already (while the request's body came) gives one that Claim refuses.
std::shared_ptr<Place> OfferPlace(Response& w);

// Gives the request up at its time limit; called from another task than the
// handler's. The client gets the timeout answer at once and the connection
// closes (a connection taken over is left alone); what the handler does with
// the connection or replies afterwards is dropped.
void GiveUp(Response& w);

}  // namespace web
