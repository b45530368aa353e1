// The HTTP servers on Boost.Beast and Boost.Asio: blocking reads and writes
// on the task that serves the connection (a task of the pool for a plain
// one, its own task for a TLS one). All of the HTTP library stays in this
// file.

#include "main/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config.h"
#include "handlers/static.h"
#include "logger/logger.h"
#include "main/parking.h"
#include "main/routes.h"
#include "main/slots.h"
#include "pdu/files.h"
#include "pdu/ratelog.h"
#include "pdu/util.h"
#include "utils/http.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace web {

// What a handler may do with the connection its request came on.
class Connection {
public:
    virtual ~Connection() = default;
    virtual std::unique_ptr<WebSocket> upgrade(Response& w, const Request& r, std::string* error) = 0;
    virtual std::unique_ptr<Stream> beginStream(Response& w, const Request& r) = 0;
    virtual void detach() = 0;
    virtual void giveUp() = 0;
    virtual std::shared_ptr<Place> offerPlace() = 0;
};

std::unique_ptr<WebSocket> Upgrade(Response& w, const Request& r, std::string* error)
{
    std::string ignored;
    if (!error) {
        error = &ignored;
    }
    if (!w.connection) {
        Error(w, "Internal Server Error", 500);
        *error = "websocket: no connection to upgrade";
        return nullptr;
    }
    return w.connection->upgrade(w, r, error);
}

std::unique_ptr<Stream> BeginStream(Response& w, const Request& r)
{
    if (!w.connection) {
        Error(w, "Internal Server Error", 500);
        return nullptr;
    }
    return w.connection->beginStream(w, r);
}

void Detach(Response& w)
{
    if (w.connection) {
        w.connection->detach();
    }
}

void GiveUp(Response& w)
{
    if (w.connection) {
        w.connection->giveUp();
    }
}

std::shared_ptr<Place> OfferPlace(Response& w) { return w.connection ? w.connection->offerPlace() : nullptr; }

}  // namespace web

namespace server {
namespace {

// Connections of one server, for its shutdown: idle ones are closed at once,
// active ones are waited for; detached ones are not listed. A connection
// marks itself idle or active without the lock (every request does); the
// stop and the mark each see the other's (sequentially consistent) store.
class Registry {
public:
    uint64_t add(int fd, const std::atomic<bool>* active)
    {
        std::lock_guard lock(mutex_);
        const uint64_t id = next_++;
        conns_[id] = Entry{fd, active};
        if (stopping_.load()) {
            ::shutdown(fd, SHUT_RDWR);
        }
        return id;
    }

    // false when the server stops: the request is not taken up.
    bool setActive(std::atomic<bool>& flag, bool active)
    {
        flag.store(active);
        return !stopping_.load();
    }

    void remove(uint64_t id)
    {
        std::lock_guard lock(mutex_);
        conns_.erase(id);
        changed_.notify_all();
    }

    // Closes the idle connections and waits for the rest until deadline;
    // then closes what is left.
    void stop(std::chrono::steady_clock::duration deadline)
    {
        std::unique_lock lock(mutex_);
        stopping_.store(true);
        for (auto& [id, entry] : conns_) {
            if (!entry.active->load()) {
                ::shutdown(entry.fd, SHUT_RDWR);
            }
        }
        if (!changed_.wait_for(lock, deadline, [this] { return conns_.empty(); })) {
            for (auto& [id, entry] : conns_) {
                ::shutdown(entry.fd, SHUT_RDWR);
            }
            changed_.wait_for(lock, std::chrono::seconds(1), [this] { return conns_.empty(); });
        }
    }

private:
    struct Entry {
        int fd;
        const std::atomic<bool>* active;  // the connection's own, while it is listed
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, Entry> conns_;
    uint64_t next_ = 1;
    std::atomic<bool> stopping_{false};
};

// Connections of one server that have not ended yet, those closed for a
// newcomer included (a TLS one ends on its own task, which may come to it
// late on a busy machine): the server takes no newcomer while it holds too
// many, so that whatever arrives, what the connections hold stays bounded.
class Alive {
public:
    // One connection's share, taken as it is accepted and given back when
    // it is destroyed.
    class Token {
    public:
        explicit Token(std::shared_ptr<Alive> alive) : alive_(std::move(alive)) { alive_->enter(); }
        Token(Token&& other) noexcept = default;
        Token& operator=(Token&&) = delete;
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token()
        {
            if (alive_) {
                alive_->leave();
            }
        }

    private:
        std::shared_ptr<Alive> alive_;
    };

    // Waits until fewer than limit are alive; false once the server stops.
    bool awaitRoom(int limit)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ < limit || stopping_; });
        return !stopping_;
    }

    void stop()
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }

private:
    void enter()
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void leave()
    {
        std::lock_guard lock(mutex_);
        --count_;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    bool stopping_ = false;
};

// The client's address ("192.168.1.5", "fe80::1"; an IPv4 client of the
// dual-stack socket in its IPv4 form).
std::string hostText(const sockaddr_storage& sa)
{
    char host[INET6_ADDRSTRLEN] = {};
    if (sa.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, host, sizeof host);
    } else if (sa.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
        } else {
            inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        }
    }
    return host;
}

// "host:port", "[v6 host]:port".
std::string remoteText(const sockaddr_storage& sa, const std::string& host)
{
    if (sa.ss_family == AF_INET) {
        return host + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port));
    }
    if (sa.ss_family == AF_INET6) {
        const std::string port = std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port));
        return host.find(':') == std::string::npos ? host + ":" + port : "[" + host + "]:" + port;
    }
    return {};
}

// ---- request bodies ------------------------------------------------------------

// A request body held in memory, or, when a file is given before the body
// arrives, written to that file as it comes (only the read buffer is held),
// or, for a streamed body, copied into the handler's buffer of the moment
// (sink) and no further: the parser then stops until the next read.
struct RequestBody {
    struct value_type {
        std::string text;
        int fd = -1;
        int writeError = 0;  // errno of a failed write to the file
        bool streamed = false;
        char* sink = nullptr;
        std::size_t sinkSize = 0;
        std::size_t sinkUsed = 0;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body)
        {
        }

        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec)
        {
            ec = {};
            if (body_.fd < 0 && !body_.streamed && length) {
                body_.text.reserve(static_cast<std::size_t>(*length));  // within the route's limit
            }
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec)
        {
            ec = {};
            std::size_t taken = 0;
            for (const auto buffer : beast::buffers_range_ref(buffers)) {
                const char* data = static_cast<const char*>(buffer.data());
                std::size_t left = buffer.size();
                if (body_.streamed) {
                    const std::size_t n = std::min(left, body_.sinkSize - body_.sinkUsed);
                    if (n > 0) {
                        std::memcpy(body_.sink + body_.sinkUsed, data, n);
                    }
                    body_.sinkUsed += n;
                    taken += n;
                    if (n < left) {
                        ec = http::error::need_buffer;
                        return taken;
                    }
                    continue;
                }
                if (body_.fd < 0) {
                    body_.text.append(data, left);
                    taken += left;
                    continue;
                }
                while (left > 0) {
                    const ssize_t n = ::write(body_.fd, data, left);
                    if (n < 0 && errno == EINTR) {
                        continue;
                    }
                    if (n < 0) {
                        body_.writeError = errno;
                        ec = beast::error_code(errno, boost::system::generic_category());
                        return taken;
                    }
                    data += n;
                    left -= static_cast<std::size_t>(n);
                    taken += static_cast<std::size_t>(n);
                }
            }
            return taken;
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

// ---- the request's head ---------------------------------------------------------

// A refusal of a request's head: status 0 when there is none.
struct Refusal {
    int status = 0;
    std::string text;
};

// A Host value as an authority's host and port (RFC 3986): a name or IPv4
// address of the characters a name may have but the comma (a list names
// more than one host), or an IP literal in brackets; then an optional port
// of digits. It may be empty.
bool validHost(std::string_view value)
{
    const auto nameChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~!$&'()*+;=", c) != nullptr;
    };
    std::string_view host = value;
    std::string_view port;
    bool hasPort = false;
    if (!value.empty() && value.front() == '[') {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos || close == 1) {
            return false;
        }
        host = value.substr(1, close - 1);
        for (const char c : host) {
            if (!nameChar(c) && c != ':') {
                return false;
            }
        }
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return false;
        }
        hasPort = !rest.empty();
        port = hasPort ? rest.substr(1) : rest;
    } else {
        const std::size_t colon = value.find(':');
        if (colon != std::string_view::npos) {
            host = value.substr(0, colon);
            port = value.substr(colon + 1);
            hasPort = true;
        }
        for (std::size_t i = 0; i < host.size(); ++i) {
            if (host[i] == '%') {
                if (i + 2 >= host.size() || !std::isxdigit(static_cast<unsigned char>(host[i + 1])) ||
                    !std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
                    return false;
                }
                i += 2;
            } else if (!nameChar(host[i])) {
                return false;
            }
        }
    }
    return !hasPort || std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The HTTP library's request parser, refusing what RFC 9112 refuses in a
// request's head but the library takes: a folded header line, a HTTP/1.1
// request without Host, Host given twice or with a value that is no host
// (a list of them), Transfer-Encoding beside Content-Length, and any
// transfer coding but chunked (501: read as no body, the library would take
// the encoded bytes for the next request).
template <class Body>
class RequestParser final : public http::request_parser<Body> {
public:
    const Refusal& refusal() const { return refusal_; }

private:
    void refuse(int status, std::string text, beast::error_code& ec, http::error error)
    {
        refusal_ = {status, std::move(text)};
        ec = error;
    }

    void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                       beast::error_code& ec) override
    {
        // The name is where the field starts in the bytes being parsed, and
        // the library hands a field over only once it has looked at the byte
        // after its first line, where a fold would go on.
        const char* p = nameText.data() + nameText.size();
        while (*p != '\n') {
            ++p;
        }
        if (p[1] == ' ' || p[1] == '\t') {
            refuse(400, "Bad Request: folded header line", ec, http::error::bad_obs_fold);
            return;
        }
        this->get().insert(name, nameText, value);
    }

    void on_header_impl(beast::error_code& ec) override
    {
        const auto& m = this->get();
        const std::size_t hosts = m.count(http::field::host);
        if (hosts == 0 && m.version() >= 11) {
            return refuse(400, "Bad Request: missing Host header", ec, http::error::bad_field);
        }
        if (hosts > 1) {
            return refuse(400, "Bad Request: more than one Host header", ec, http::error::bad_field);
        }
        if (hosts == 1) {
            const auto host = m[http::field::host];
            if (!validHost(std::string_view(host.data(), host.size()))) {
                return refuse(400, "Bad Request: invalid Host header", ec, http::error::bad_field);
            }
        }
        if (m.count(http::field::transfer_encoding) == 0) {
            return;
        }
        if (m.count(http::field::content_length) > 0) {
            return refuse(400, "Bad Request: Transfer-Encoding with Content-Length", ec,
                          http::error::bad_transfer_encoding);
        }
        // The codings of every Transfer-Encoding line, in order; empty list
        // elements count for nothing.
        std::vector<std::string_view> codings;
        for (const auto& field : m) {
            if (field.name() != http::field::transfer_encoding) {
                continue;
            }
            std::string_view list(field.value().data(), field.value().size());
            while (!list.empty()) {
                const std::size_t comma = list.find(',');
                std::string_view coding = list.substr(0, comma);
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
                while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
                    coding.remove_prefix(1);
                }
                while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
                    coding.remove_suffix(1);
                }
                if (!coding.empty()) {
                    codings.push_back(coding);
                }
            }
        }
        if (codings.empty()) {
            return refuse(400, "Bad Request: empty Transfer-Encoding", ec, http::error::bad_transfer_encoding);
        }
        if (codings.size() != 1 ||
            !beast::iequals(beast::string_view(codings.front().data(), codings.front().size()), "chunked")) {
            return refuse(501, "Not Implemented: transfer coding other than chunked", ec,
                          http::error::bad_transfer_encoding);
        }
        // The body is read as the library takes the field: chunked it must be.
        if (!this->chunked()) {
            return refuse(400, "Bad Request: malformed Transfer-Encoding", ec, http::error::bad_transfer_encoding);
        }
    }

    Refusal refusal_;
};

// The answer to a head that the parser stopped at with ec: status 0 when the
// connection just closes (the peer left, or the head's time ran out).
Refusal headAnswer(const beast::error_code& ec, const Refusal& refusal)
{
    if (refusal.status != 0) {
        return refusal;
    }
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
        ec == ssl::error::stream_truncated || ec == net::error::not_connected || ec == net::error::timed_out) {
        return {};
    }
    if (ec == http::error::header_limit) {
        return {431, "Request Header Fields Too Large"};
    }
    return {400, "Bad Request"};
}

// A request body's framing the parser stopped at: the HTTP library's own
// errors of it (a bad chunk, an end before the whole body) are answered
// "Bad Request".
bool malformedBody(const beast::error_code& ec)
{
    return ec.category() == beast::error_code(http::error::bad_chunk).category() && ec != http::error::need_more &&
        ec != http::error::need_buffer && ec != http::error::end_of_stream && ec != http::error::body_limit;
}

// Chunk lines and trailer fields waiting for their end take no more.
constexpr std::size_t kChunkFramingLimit = 8 * 1024;

// Feeds the parser what buffer holds of a request's body: no error once it
// has taken some (or is done), need_more when it waits for more bytes, else
// why the body is refused. Chunked framing that the parser would wait on
// for ever (a line ended by a bare LF) or that grows past a header's size
// is refused.
template <class Parser>
beast::error_code parseBody(Parser& parser, beast::flat_buffer& buffer)
{
    if (buffer.size() == 0) {
        return http::error::need_more;
    }
    beast::error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == http::error::need_more && parser.chunked()) {
        const auto data = buffer.data();
        if (ChunkFramingBroken({static_cast<const char*>(data.data()), data.size()}, kChunkFramingLimit)) {
            return http::error::bad_chunk;
        }
    }
    return ec;
}

// The file a large request body goes to, holding the process's one upload
// slot: one at a time, as such a file may be as large as its route allows
// and /tmp is memory on the board. Both are given up when the request ends.
class UploadFile {
public:
    UploadFile() = default;
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    ~UploadFile()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(path_.c_str());
        }
        if (slot_) {
            running().store(false);
        }
    }

    // False when another upload runs.
    bool takeSlot()
    {
        bool expected = false;
        slot_ = running().compare_exchange_strong(expected, true);
        return slot_;
    }

    // errno when the file cannot be made, else 0.
    int create()
    {
        if (!pduPrivateDirReady(PDU_PRIVATE_TMP_DIR)) {
            return EACCES;
        }
        std::string path = std::string(PDU_PRIVATE_TMP_DIR) + "/" + config::kUploadFileStem + "-XXXXXX";
        const int fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        fd_ = fd;
        path_ = std::move(path);
        return 0;
    }

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    static std::atomic<bool>& running()
    {
        static std::atomic<bool> flag{false};
        return flag;
    }

    bool slot_ = false;
    int fd_ = -1;
    std::string path_;
};

// ---- TLS ------------------------------------------------------------------

struct CertFiles {
    std::string cert;
    std::string key;
};

// Loads the server certificate and key from disk at every handshake, so that
// new files are in use from the next connection on without a restart.
int certificateCallback(SSL* ssl, void* arg)
{
    const auto* files = static_cast<const CertFiles*>(arg);
    BIO* certBio = BIO_new_file(files->cert.c_str(), "r");
    if (!certBio) {
        return 0;
    }
    X509* leaf = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    bool ok = leaf && SSL_use_certificate(ssl, leaf) == 1;
    X509_free(leaf);
    while (ok) {
        X509* chain = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
        if (!chain) {
            ERR_clear_error();  // end of the file
            break;
        }
        if (SSL_add0_chain_cert(ssl, chain) != 1) {
            X509_free(chain);
            ok = false;
        }
    }
    BIO_free(certBio);
    if (!ok) {
        return 0;
    }
    BIO* keyBio = BIO_new_file(files->key.c_str(), "r");
    if (!keyBio) {
        return 0;
    }
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    ok = key && SSL_use_PrivateKey(ssl, key) == 1 && SSL_check_private_key(ssl) == 1;
    EVP_PKEY_free(key);
    return ok ? 1 : 0;
}

// ---- WebSocket taken over from a connection ---------------------------------

constexpr int kUpgradeRequired = 426;

// The client's Sec-WebSocket-Key: the Base64 text of 16 bytes.
bool keyOfSixteenBytes(beast::string_view key)
{
    static constexpr size_t kKeyBytes = 16;
    size_t length = 0;
    unsigned char* bytes = base64_decode(key.data(), key.size(), &length);
    std::free(bytes);
    return bytes && length == kKeyBytes;
}

// What the WebSocket layer's accept would refuse of an opening handshake,
// and what it lets through against RFC 6455 (section 4.2.1): a key that is
// missing, given twice or not 16 bytes in Base64. 0 when it is taken, else
// the status to refuse it with and *error the text.
template <class Message>
int openingHandshakeRefusal(const Message& m, std::string* error)
{
    if (!websocket::is_upgrade(m) || m.version() != 11 || !m.count(http::field::host)) {
        *error = "websocket: the client is not using the websocket protocol";
        return 400;
    }
    if (m.count(http::field::sec_websocket_key) != 1 || !keyOfSixteenBytes(m[http::field::sec_websocket_key])) {
        *error = "websocket: the client's Sec-WebSocket-Key is not one Base64 value of 16 bytes";
        return 400;
    }
    const size_t versions = m.count(http::field::sec_websocket_version);
    if (versions == 0) {
        *error = "websocket: the client sent no Sec-WebSocket-Version";
        return 400;
    }
    if (versions != 1 || m[http::field::sec_websocket_version] != "13") {
        *error = "websocket: the client's Sec-WebSocket-Version is not 13";
        return kUpgradeRequired;
    }
    return 0;
}

// A channel's place among its server's, given back when the channel's state
// goes (its socket closed).
class ChannelPlace {
public:
    ChannelPlace() = default;
    ChannelPlace(std::shared_ptr<Slots> channels, Slots::Ticket ticket)
        : channels_(std::move(channels)), ticket_(std::move(ticket))
    {
    }
    ChannelPlace(ChannelPlace&& other) noexcept
        : channels_(std::move(other.channels_)), ticket_(std::move(other.ticket_))
    {
        other.channels_.reset();
    }
    ChannelPlace& operator=(ChannelPlace&& other) noexcept
    {
        if (this != &other) {
            give();
            channels_ = std::move(other.channels_);
            ticket_ = std::move(other.ticket_);
            other.channels_.reset();
        }
        return *this;
    }
    ChannelPlace(const ChannelPlace&) = delete;
    ChannelPlace& operator=(const ChannelPlace&) = delete;
    ~ChannelPlace() { give(); }

    // How the set closes the channel for a newcomer.
    void arm(std::function<void(const char* why)> close)
    {
        if (channels_ && ticket_) {
            channels_->arm(ticket_, std::move(close));
        }
    }
    // The channel's closing has begun: its place is in no newcomer's way.
    void closing()
    {
        if (channels_ && ticket_) {
            channels_->closing(ticket_);
        }
    }

private:
    void give()
    {
        if (channels_ && ticket_) {
            channels_->give(ticket_);
        }
        channels_.reset();
    }

    std::shared_ptr<Slots> channels_;
    Slots::Ticket ticket_;
};

// Channels closed for newcomers, in the system log: those of another
// user's, with their reason, at a bounded rate for each pair of users (two
// accounts that take each other's places would else fill the log); those
// of a user closed for its own newer ones (a flood of one account)
// counted, once a minute at most.
class ChannelLog {
public:
    explicit ChannelLog(unsigned short port) : port_(port) {}

    void closed(const Slots::Closing& c, const std::string& user, const std::string& address)
    {
        auto& log = logger::GetInstance();
        if (c.user != user) {
            char line[512];
            std::snprintf(line, sizeof line,
                          "WebSocket on port %u: channel of %s from %s closed for one of %s from %s (%s)",
                          unsigned(port_), c.user.c_str(), c.address.c_str(), user.c_str(), address.c_str(), c.why);
            others_.note(pdu::RateLimitKey(c.user, user), line);
            return;
        }
        std::lock_guard lock(mutex_);
        ++since_;
        const auto now = std::chrono::steady_clock::now();
        if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < std::chrono::minutes(1)) {
            return;
        }
        log.Printf("WebSocket on port %u: channel of %s from %s closed for a newer one of the same user from %s "
                   "(%s); %u since the last such line",
                   unsigned(port_), c.user.c_str(), c.address.c_str(), address.c_str(), c.why, since_);
        last_ = now;
        since_ = 0;
    }

private:
    const unsigned short port_;
    pdu::RateLimitedLog others_{LOG_INFO, config::kChannelLogInterval,
                                [](int, const std::string& line) { logger::GetInstance().Print(line); },
                                config::kChannelLogBurst};
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_{};
    unsigned since_ = 0;
};

// After the upgrade the connection's own I/O context runs in a task of the
// WebSocket, so that one reader and one writer may use it from any task
// (operations are carried out on that one task, as TLS needs). Once the
// WebSocket is closed (or destroyed) its socket is closed and the task ends;
// every later call fails at once.
template <class Sock>
class WebSocketImpl final : public web::WebSocket {
public:
    struct Shared {
        Shared(std::shared_ptr<net::io_context> ioc, std::unique_ptr<Sock> stream, ChannelPlace place)
            : place(std::move(place)), ioc(std::move(ioc)), stream(std::move(stream)), ws(*this->stream),
              guard(net::make_work_guard(*this->ioc))
        {
        }
        ChannelPlace place;  // given back after the socket has closed
        // The I/O task holds the state until its run returns, so that the
        // context is never destroyed from inside a handler of its own.
        std::shared_ptr<net::io_context> ioc;
        std::unique_ptr<Sock> stream;
        websocket::stream<Sock&> ws;
        net::executor_work_guard<net::io_context::executor_type> guard;
        beast::flat_buffer readBuffer;
        std::mutex writeMutex;
        std::chrono::milliseconds writeTimeout{0};  // under writeMutex
        std::mutex stateMutex;
        bool open = true;  // under stateMutex: the I/O task still takes work
        // On the I/O task: the close handshake, which runs once, whoever
        // begins it, and those waiting for its end.
        bool closing = false;
        bool closed = false;
        std::vector<std::function<void()>> whenClosed;
    };

    // Throws std::system_error when no task can be made for the context.
    explicit WebSocketImpl(std::shared_ptr<Shared> shared)
    {
        // The close handshake is given a few seconds; a peer that does not
        // answer it loses the connection instead of holding the closer.
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = std::chrono::seconds(5);
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        shared->ws.set_option(limits);  // no task uses the stream yet
        shared->ioc->restart();         // the connection's timed reads ran it out of work
        std::thread([keep = shared] { keep->ioc->run(); }).detach();
        // Closed for a newcomer: the close frame tells the client why, and
        // the socket goes once the handshake has ended (or timed out); the
        // writer's next write then fails. Nothing here waits.
        shared->place.arm([weak = std::weak_ptr<Shared>(shared)](const char* why) {
            const auto s = weak.lock();
            if (!s) {
                return;
            }
            std::lock_guard lock(s->stateMutex);
            if (!s->open) {
                return;
            }
            const websocket::close_reason reason(static_cast<websocket::close_code>(config::kChannelGivenAwayCode),
                                                 why);
            net::post(*s->ioc, [s, reason] {
                beginClose(*s, reason, [&shared = *s] {
                    beast::error_code ec;
                    beast::get_lowest_layer(*shared.stream).close(ec);
                });
            });
        });
        shared_ = std::move(shared);
    }

    ~WebSocketImpl() override { shutDown(); }

    bool ReadText(std::string* message) override
    {
        std::promise<beast::error_code> done;
        auto result = done.get_future();
        if (!submit([&done](Shared& s) {
                s.ws.async_read(s.readBuffer, [&done](beast::error_code ec, size_t) { done.set_value(ec); });
            })) {
            return false;
        }
        if (result.get()) {
            return false;
        }
        *message = beast::buffers_to_string(shared_->readBuffer.data());
        shared_->readBuffer.consume(shared_->readBuffer.size());
        return true;
    }

    void DiscardReads(std::function<void()> closed) override
    {
        auto done = std::make_shared<std::function<void()>>(std::move(closed));
        if (!submit([done](Shared& s) { discardNext(s, done); })) {
            (*done)();
        }
    }

    bool WriteText(std::string_view message) override
    {
        std::lock_guard lock(shared_->writeMutex);
        std::promise<beast::error_code> done;
        auto result = done.get_future();
        if (!submit([&done, message](Shared& s) {
                s.ws.text(true);
                s.ws.async_write(net::buffer(message.data(), message.size()),
                                 [&done](beast::error_code ec, size_t) { done.set_value(ec); });
            })) {
            return false;
        }
        if (shared_->writeTimeout.count() > 0 &&
            result.wait_for(shared_->writeTimeout) == std::future_status::timeout) {
            // Closing the socket ends the pending write, which then reports it
            // (after a shutdown the socket is closed already).
            submit([](Shared& s) {
                beast::error_code ec;
                beast::get_lowest_layer(*s.stream).close(ec);
            });
            result.get();
            return false;
        }
        return !result.get();
    }

    void SetWriteTimeout(std::chrono::steady_clock::duration d) override
    {
        std::lock_guard lock(shared_->writeMutex);
        shared_->writeTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(d);
    }

    void Close() override
    {
        shared_->place.closing();
        std::lock_guard lock(shared_->writeMutex);
        std::promise<void> done;
        auto result = done.get_future();
        // After a failed write the handshake fails at once; the socket is
        // closed below whatever its outcome. A channel closed for a newcomer
        // has its handshake under way already: it is waited for.
        if (submit(
                [&done](Shared& s) { beginClose(s, websocket::close_code::normal, [&done] { done.set_value(); }); })) {
            result.get();
        }
        shutDown();
    }

private:
    // On the I/O task: begins the close handshake with reason, or waits for
    // the one under way; then runs when the handshake has ended.
    static void beginClose(Shared& s, const websocket::close_reason& reason, std::function<void()> then)
    {
        if (s.closed) {
            then();
            return;
        }
        s.whenClosed.push_back(std::move(then));
        if (s.closing) {
            return;
        }
        s.closing = true;
        s.ws.async_close(reason, [&s](beast::error_code) {
            s.closed = true;
            for (auto& fn : std::exchange(s.whenClosed, {})) {
                fn();
            }
        });
    }

    // One read at a time on the I/O task (the Shared outlives every handler
    // there); the WebSocket layer answers control frames while it reads.
    // Small pieces: a large message is dropped as it comes, never held.
    static void discardNext(Shared& s, std::shared_ptr<std::function<void()>> closed)
    {
        s.ws.async_read_some(s.readBuffer, 512, [&s, closed](beast::error_code ec, size_t) {
            s.readBuffer.consume(s.readBuffer.size());
            if (ec) {
                (*closed)();
                return;
            }
            discardNext(s, closed);
        });
    }

    // Runs fn on the I/O task; false once the WebSocket is shut down. A
    // posted handler is work of its own, so the task runs it even when the
    // guard goes right after.
    template <class Fn>
    bool submit(Fn fn)
    {
        std::lock_guard lock(shared_->stateMutex);
        if (!shared_->open) {
            return false;
        }
        net::post(*shared_->ioc, [shared = shared_, fn = std::move(fn)] { fn(*shared); });
        return true;
    }

    // Closes the socket (pending operations end with an error) and lets the
    // I/O task end once they have.
    void shutDown()
    {
        std::lock_guard lock(shared_->stateMutex);
        if (!shared_->open) {
            return;
        }
        shared_->open = false;
        net::post(*shared_->ioc, [shared = shared_] {
            beast::error_code ec;
            beast::get_lowest_layer(*shared->stream).shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(*shared->stream).close(ec);
            // A close handshake cut short leaves the WebSocket layer's timer
            // set for its whole limit, which would hold the task and its
            // context that long: without limits the timer is let go.
            websocket::stream_base::timeout none{};
            none.handshake_timeout = websocket::stream_base::none();
            none.idle_timeout = websocket::stream_base::none();
            none.keep_alive_pings = false;
            shared->ws.set_option(none);
            shared->guard.reset();
        });
    }

    std::shared_ptr<Shared> shared_;
};

// ---- plain sockets, read and written directly ------------------------------------

// A plain connection's reads and writes straight on its socket: each is one
// system call when the peer is ready, and a wait is one poll (a read's until
// its deadline, a write's until its deadline or at most the write stall
// time), unless reads are to end without waiting (would_block): the
// connection then waits parked. The socket stays the library's for
// WebSockets and streams.
class DirectSocket {
public:
    explicit DirectSocket(int fd) : fd_(fd) {}

    void setDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
    void setReadsWait(bool wait) { readsWait_ = wait; }
    // The last read filled all the room it was given: the socket may hold
    // more, which the pool's set does not report again.
    bool mayHoldMore() const { return mayHoldMore_; }
    // A write waits for the peer at most the write stall time each time,
    // unless given a deadline.
    void setWriteDeadline(std::chrono::steady_clock::time_point deadline)
    {
        writeDeadline_ = deadline;
        writeTimed_ = true;
    }
    // Told true as a write begins to wait for the peer, false as it ends.
    void setWriteWait(std::function<void(bool)> onWait) { onWriteWait_ = std::move(onWait); }

    // One read of what the socket holds, without waiting: would_block when
    // nothing has come.
    template <class MutableBufferSequence>
    std::size_t readNow(const MutableBufferSequence& buffers, beast::error_code& ec)
    {
        ec = {};
        iovec iov[kMaxIov];
        const int count = gather(buffers, iov);
        if (count == 0) {
            return 0;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        for (;;) {
            const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
            if (n > 0) {
                mayHoldMore_ = static_cast<std::size_t>(n) == room(iov, count);
                return static_cast<std::size_t>(n);
            }
            if (n == 0) {
                ec = net::error::eof;
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                mayHoldMore_ = false;
                ec = net::error::would_block;
            } else {
                ec = beast::error_code(errno, boost::system::system_category());
            }
            return 0;
        }
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec)
    {
        ec = {};
        iovec iov[kMaxIov];
        const int count = gather(buffers, iov);
        if (count == 0) {
            return 0;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        for (;;) {
            const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
            if (n > 0) {
                mayHoldMore_ = static_cast<std::size_t>(n) == room(iov, count);
                return static_cast<std::size_t>(n);
            }
            if (n == 0) {
                ec = net::error::eof;
                return 0;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ec = beast::error_code(errno, boost::system::system_category());
                return 0;
            }
            mayHoldMore_ = false;
            if (!readsWait_) {
                ec = net::error::would_block;
                return 0;
            }
            if (!waitFor(POLLIN, true, ec)) {
                return 0;
            }
        }
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers)
    {
        beast::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec)
    {
        ec = {};
        iovec iov[kMaxIov];
        const int count = gather(buffers, iov);
        if (count == 0) {
            return 0;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        for (;;) {
            const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ec = beast::error_code(errno, boost::system::system_category());
                return 0;
            }
            const auto deadline =
                writeTimed_ ? writeDeadline_ : std::chrono::steady_clock::now() + config::kWriteStallTimeout;
            if (onWriteWait_) {
                onWriteWait_(true);
            }
            const bool ready = waitFor(POLLOUT, true, ec, deadline);
            if (onWriteWait_) {
                onWriteWait_(false);
            }
            if (!ready) {
                return 0;
            }
        }
    }

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers)
    {
        beast::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

private:
    static constexpr int kMaxIov = 64;

    static std::size_t room(const iovec* iov, int count)
    {
        std::size_t total = 0;
        for (int i = 0; i < count; ++i) {
            total += iov[i].iov_len;
        }
        return total;
    }

    template <class BufferSequence>
    static int gather(const BufferSequence& buffers, iovec* iov)
    {
        int count = 0;
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < kMaxIov;
             ++it) {
            const auto buffer = *it;
            if (buffer.size() == 0) {
                continue;
            }
            iov[count].iov_base = const_cast<void*>(static_cast<const void*>(buffer.data()));
            iov[count].iov_len = buffer.size();
            ++count;
        }
        return count;
    }

    // false with ec set when the wait ends without the socket being ready.
    bool waitFor(short events, bool timed, beast::error_code& ec) { return waitFor(events, timed, ec, deadline_); }

    bool waitFor(short events, bool timed, beast::error_code& ec, std::chrono::steady_clock::time_point deadline)
    {
        pollfd p{fd_, events, 0};
        for (;;) {
            int wait = -1;
            if (timed) {
                const auto left = deadline - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero()) {
                    ec = net::error::timed_out;
                    return false;
                }
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                wait = static_cast<int>(std::min<decltype(ms)>(ms, std::numeric_limits<int>::max()));
            }
            const int n = ::poll(&p, 1, wait);
            if (n > 0) {
                return true;
            }
            if (n < 0 && errno != EINTR) {
                ec = beast::error_code(errno, boost::system::system_category());
                return false;
            }
        }
    }

    int fd_;
    bool readsWait_ = true;
    bool mayHoldMore_ = false;
    std::chrono::steady_clock::time_point deadline_{};
    std::chrono::steady_clock::time_point writeDeadline_{};
    bool writeTimed_ = false;
    std::function<void(bool)> onWriteWait_;
};

// ---- one connection ----------------------------------------------------------

// A plain connection is its socket alone, read and written directly; the
// I/O context and the library's socket (its own epoll set, timer and event
// descriptors) are made only when the connection is taken over by a
// WebSocket. A TLS connection has both from its start.
template <class Sock>
class ConnectionImpl final : public web::Connection {
public:
    // stream: null for a plain connection, which then owns fd.
    ConnectionImpl(Alive::Token alive, std::shared_ptr<Registry> registry, std::shared_ptr<Slots> slots,
                   Slots::Ticket slot, std::shared_ptr<Slots> channels, std::shared_ptr<net::io_context> ioc,
                   std::unique_ptr<Sock> stream, int fd, tcp protocol, std::string address, std::string remote,
                   bool tls)
        : alive_(std::move(alive)), registry_(std::move(registry)), slots_(std::move(slots)), slot_(std::move(slot)),
          channels_(std::move(channels)), ioc_(std::move(ioc)), stream_(std::move(stream)), fd_(fd), ownsFd_(!stream_),
          protocol_(protocol), direct_(fd), address_(std::move(address)), remote_(std::move(remote)), tls_(tls)
    {
        id_ = registry_->add(fd_, &active_);
        direct_.setWriteWait([this](bool waits) { waitsOnClient(waits); });
    }

    ~ConnectionImpl() override
    {
        if (!detached_) {
            registry_->remove(id_);
        }
        if (ownsFd_) {
            ::close(fd_);
        }
    }

    // A task of its own (TLS): serves the connection to its end.
    void run()
    {
        if (!handshake() || serve() == Next::Close) {
            close();
        }
    }

    // The pool's call for a plain connection whose socket is readable (or
    // hung up): serves the requests that have come, and those that follow
    // while the client keeps the connection busy. Returns the time by which
    // its next request must begin (parked until then), or none: it is done.
    std::optional<std::chrono::steady_clock::time_point> resume()
    {
        ready_ = true;
        switch (serve()) {
        case Next::Wait: return waitUntil_;
        case Next::Close: close(); return std::nullopt;
        case Next::Leave: return std::nullopt;
        }
        return std::nullopt;
    }

    const std::string& remote() const { return remote_; }

    // Closes the socket unless it was taken over or closed already.
    void close()
    {
        if (closed_) {
            return;
        }
        closed_ = true;
        slots_->busy(slot_);
        if (!hasSocket()) {
            return;
        }
        closeNotify();
        // A refused head may have a body behind it that the parser does not
        // know of (an unknown transfer coding).
        if (parser_ && parser_->is_header_done() && (!parser_->is_done() || parser_->refusal().status != 0)) {
            linger();
        }
        // Off the list first: a server stop must not shut the number once
        // another socket has it.
        if (!detached_) {
            registry_->remove(id_);
        }
        if (ownsFd_) {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
            ownsFd_ = false;
            return;
        }
        beast::error_code ec;
        beast::get_lowest_layer(*stream_).shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*stream_).close(ec);
    }

    std::unique_ptr<web::WebSocket> upgrade(web::Response& w, const web::Request& r, std::string* error) override
    {
        std::lock_guard lease(lease_);
        if (givenUp_) {
            *error = "websocket: the request timed out";
            return nullptr;
        }
        const auto& message = parser_->get();
        // Refused before a place is made for it: a handshake the WebSocket
        // layer would refuse must not close another client's channel.
        if (const int status = openingHandshakeRefusal(message, error); status != 0) {
            web::Error(w, status == kUpgradeRequired ? "Upgrade Required" : "Bad Request", status);
            w.set("Sec-Websocket-Version", "13");
            return nullptr;
        }
        const std::string* origin = r.header("Origin");
        if (origin && !web::OriginMatchesHost(*origin, r.host())) {
            web::Error(w, "Forbidden", 403);
            *error = "websocket: request origin not allowed";
            return nullptr;
        }
        // Every channel holds its socket, an I/O context and two tasks for
        // as long as its client keeps it: a client opening ever more of
        // them takes the places of its own.
        ChannelPlace place;
        if (channels_) {
            const char* why = nullptr;
            Slots::Ticket ticket = channels_->takeChannel(address_, user_, fd_, &why);
            if (!ticket) {
                web::Error(w, config::kChannelsFullText, config::kChannelsFullStatus);
                *error = std::string("websocket: ") + why;
                return nullptr;
            }
            Slots::vouch(ticket);  // a channel's request is a signed-in user's
            place = ChannelPlace(channels_, std::move(ticket));
        }
        if (std::string why; !makeStream(&why)) {
            web::Error(w, "Internal Server Error", 500);
            *error = "websocket: " + why;
            return nullptr;
        }
        w.hijacked = true;
        webSocket_ = true;
        detach();
        using Impl = WebSocketImpl<Sock>;
        auto shared = std::make_shared<typename Impl::Shared>(ioc_, std::move(stream_), std::move(place));
        beast::error_code ec;
        shared->ws.accept(message, ec);
        if (ec) {
            *error = "websocket: " + ec.message();
            return nullptr;  // the connection closes with the shared state
        }
        try {
            return std::make_unique<Impl>(std::move(shared));
        } catch (const std::system_error& e) {
            *error = std::string("websocket: ") + e.what();
            return nullptr;  // the connection closes with the shared state
        }
    }

    std::unique_ptr<web::Stream> beginStream(web::Response& w, const web::Request&) override
    {
        std::lock_guard lease(lease_);
        if (givenUp_) {
            return std::make_unique<RawStream>(out(), fd_, false);
        }
        streaming_ = true;
        std::string head = "HTTP/1.1 " + std::to_string(w.status) + " " +
            std::string(http::obsolete_reason(static_cast<http::status>(w.status))) + "\r\n";
        for (const auto& h : w.headers) {
            head += h.name + ": " + h.value + "\r\n";
        }
        head += "Connection: close\r\n\r\n";
        w.hijacked = true;
        beast::error_code ec;
        net::write(out(), net::buffer(head), ec);
        return std::make_unique<RawStream>(out(), fd_, !ec);
    }

    void detach() override
    {
        if (!detached_) {
            detached_ = true;
            registry_->remove(id_);
        }
    }

    // From the handler's task: its request may be done without until its
    // work begins (see web::OfferPlace).
    std::shared_ptr<web::Place> offerPlace() override
    {
        {
            std::lock_guard lease(lease_);
            if (givenUp_ || streaming_ || webSocket_) {
                return nullptr;
            }
        }
        class Gone final : public web::Place {
        public:
            bool Claim() override { return false; }
        };
        if (!Slots::offer(slot_)) {
            // Closed for a newcomer already (while its body was read, say).
            return Slots::evicted(slot_) ? std::make_shared<Gone>() : nullptr;
        }
        class Offered final : public web::Place {
        public:
            explicit Offered(std::shared_ptr<Slots::Mark> mark) : mark_(std::move(mark)) {}
            ~Offered() override { Slots::claim(*mark_); }
            bool Claim() override { return Slots::claim(*mark_); }

        private:
            std::shared_ptr<Slots::Mark> mark_;
        };
        return std::make_shared<Offered>(slot_.mark);
    }

    // From the watchdog's task while the handler runs on: the client gets
    // the timeout answer now (unless the connection was taken over), and the
    // connection ends once the handler has returned. A server stop no longer
    // waits for it.
    void giveUp() override
    {
        std::lock_guard lease(lease_);
        if (givenUp_) {
            return;
        }
        givenUp_ = true;
        registry_->remove(id_);
        if (webSocket_ || streaming_ || !hasSocket()) {
            return;
        }
        web::Response w;
        web::Error(w, config::kGivenUpText, config::kGivenUpStatus);
        w.headOnly = headOnly_;
        std::ostringstream text;
        auto res = makeResponse(w, 11, false);
        if (headOnly_) {
            text << res.base();
        } else {
            text << res;
        }
        writeTimed(text.str(), config::kGivenUpWriteTime);
        closeNotify();
        ::shutdown(fd_, SHUT_WR);
    }

private:
    // The body of a streaming route, read into the handler's buffer as the
    // handler asks (see RequestBody).
    class StreamedBody final : public web::BodyReader {
    public:
        StreamedBody(ConnectionImpl& c, std::chrono::steady_clock::time_point deadline, bool expectContinue)
            : c_(c), deadline_(deadline), expectContinue_(expectContinue)
        {
        }
        ~StreamedBody() override { c_.parser_->get().body().sink = nullptr; }

        long Read(char* data, std::size_t size, std::string* error) override
        {
            std::lock_guard lease(c_.lease_);
            auto& parser = *c_.parser_;
            if (c_.givenUp_) {
                failed_ = true;
                failure_ = "request timed out";
            }
            if (failed_) {
                *error = failure_;
                return -1;
            }
            if (parser.is_done() || size == 0) {
                return 0;
            }
            beast::error_code ec;
            if (expectContinue_) {
                expectContinue_ = false;
                static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                net::write(c_.out(), net::buffer(kContinue, sizeof kContinue - 1), ec);
            }
            auto& body = parser.get().body();
            body.sink = data;
            body.sinkSize = size;
            body.sinkUsed = 0;
            while (!ec && body.sinkUsed == 0 && !parser.is_done()) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline_) {
                    ec = net::error::timed_out;
                    break;
                }
                ec = c_.readBodySome(deadline_);
                if (ec == http::error::need_buffer) {
                    ec = {};
                }
            }
            body.sink = nullptr;
            if (ec) {
                failed_ = true;
                failure_ = ec == net::error::timed_out ? "request body timed out" : "request body: " + ec.message();
                *error = failure_;
                return -1;
            }
            return static_cast<long>(body.sinkUsed);
        }

    private:
        ConnectionImpl& c_;
        std::chrono::steady_clock::time_point deadline_;
        bool expectContinue_;
        bool failed_ = false;
        std::string failure_;
    };

    // A TLS connection's writes: each piece the client must take within the
    // write stall time, as a plain connection's (DirectSocket).
    class TlsOut {
    public:
        explicit TlsOut(ConnectionImpl& c) : c_(c) {}

        template <class ConstBufferSequence>
        std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec)
        {
            std::size_t written = 0;
            ec = c_.timed(
                config::kWriteStallTimeout,
                [this, &buffers, &written](auto handler) {
                    c_.stream_->async_write_some(buffers,
                                                 [&written, handler](beast::error_code e, std::size_t n) mutable {
                                                     written = n;
                                                     handler(e);
                                                 });
                },
                true);
            return written;
        }

        template <class ConstBufferSequence>
        std::size_t write_some(const ConstBufferSequence& buffers)
        {
            beast::error_code ec;
            const std::size_t n = write_some(buffers, ec);
            if (ec) {
                throw boost::system::system_error(ec);
            }
            return n;
        }

    private:
        ConnectionImpl& c_;
    };

    // Where a plain connection's bytes go while it is its socket alone
    // (DirectSocket), else the library's stream (TlsOut).
    using Out = std::conditional_t<std::is_same_v<Sock, tcp::socket>, DirectSocket, TlsOut>;

    class RawStream final : public web::Stream {
    public:
        RawStream(Out& stream, int fd, bool ok) : stream_(stream), fd_(fd), ok_(ok) {}
        bool Write(std::string_view bytes) override
        {
            if (!ok_ || aborted_.load()) return false;
            beast::error_code ec;
            net::write(stream_, net::buffer(bytes.data(), bytes.size()), ec);
            ok_ = !ec && !aborted_.load();
            return ok_;
        }
        // The socket stays open (its connection closes it): only shut, which
        // wakes a write's wait for the peer with an error.
        void Abort() override
        {
            aborted_.store(true);
            ::shutdown(fd_, SHUT_RDWR);
        }

    private:
        Out& stream_;
        const int fd_;
        bool ok_;
        std::atomic<bool> aborted_{false};
    };

    bool handshake();

    // What comes after serve: more bytes of the socket (plain connections:
    // none are buffered to serve; parked until waitUntil_), the socket's
    // close, or nothing (taken over by a WebSocket).
    enum class Next { Wait, Close, Leave };

    Next serve()
    {
        for (;;) {
            if (!registry_->setActive(active_, false) && !detached_) {
                return Next::Close;
            }
            slots_->waiting(slot_, answeredAt_);
            if constexpr (kDirect) {
                // Bytes already read (pipelined requests) are served first;
                // else the socket must have more (or may: the set reports
                // only new arrivals).
                if (!ready_ && (buffer_.size() == 0 || headerBegun_) && !direct_.mayHoldMore()) {
                    return Next::Wait;
                }
                ready_ = false;
            }
            if (!headerBegun_) {
                parser_.emplace();
                // The route decides the body's limit, once the header is in.
                // (No limit here: an empty one counts as zero at the header's end.)
                parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
            }
            beast::error_code ec = readHeader(first_);
            if (ec == net::error::would_block) {
                continue;  // parked until the rest comes (or the same time)
            }
            headerBegun_ = false;
            first_ = false;
            slots_->busy(slot_);
            if (ec) {
                if (const Refusal answer = headAnswer(ec, parser_->refusal()); answer.status != 0) {
                    replyPlain(answer.status, answer.text);
                }
                return Next::Close;
            }
            const bool serving = registry_->setActive(active_, true) || detached_;
            auto& message = parser_->get();
            web::Request request;
            if (!fillRequest(message, &request)) {
                replyPlain(400, "Bad Request");
                return Next::Close;
            }
            web::Response response;
            response.connection = this;
            response.headOnly = request.method == "HEAD";
            bool keepAlive = message.keep_alive();

            // A refused request gets its reply without its body being read; a
            // body left unread ends the connection.
            headOnly_ = response.headOnly;
            const routes::Admission admission = routes::Admit(request, response);
            if (admission.check) {
                Slots::vouch(slot_, admission.check->valid);
                user_ = admission.check->valid ? admission.check->user : std::string();
            }
            if (givenUp()) {
                return Next::Close;  // answered at its limit
            }
            if (!admission.admitted) {
                const bool again = keepAlive && serving && !detached_ && parser_->is_done();
                answeredAt_ = Slots::stamp();  // as for an answered request: waiting from before the reply
                if (!writeResponse(response, message.version(), again) || !again) {
                    return Next::Close;
                }
                waitUntil_ = std::chrono::steady_clock::now() + config::kIdleTimeout;
                continue;
            }
            std::optional<UploadFile> upload;  // until the request ends
            const bool bodyRead = !parser_->is_done() && !admission.body.streamed;
            std::optional<StreamedBody> streamed;
            if (admission.body.streamed) {
                // The handler reads the body itself, within the route's time
                // less a margin, so that it answers before its watchdog.
                parser_->body_limit(admission.body.limit);
                message.body().streamed = true;
                streamed.emplace(
                    *this, std::chrono::steady_clock::now() + admission.bodyDeadline - config::kStreamedBodyMargin,
                    beast::iequals(message[http::field::expect], "100-continue"));
                request.bodyReader = &*streamed;
            } else if (bodyRead) {
                const routes::Body& body = admission.body;
                if (parser_->content_length() && *parser_->content_length() > body.limit) {
                    replyPlain(body.tooLargeStatus, body.tooLargeText, response.headOnly);
                    return Next::Close;
                }
                parser_->body_limit(body.limit);  // chunked bodies
                if (body.toFile) {
                    upload.emplace();
                    if (!upload->takeSlot()) {
                        replyPlain(503, "Another upload is in progress", response.headOnly);
                        return Next::Close;
                    }
                    if (const int error = upload->create()) {
                        upload.reset();  // free for the client's next try before it hears
                        replyPlain(500, std::string("Unable to store the upload: ") + std::strerror(error),
                                   response.headOnly);
                        return Next::Close;
                    }
                    message.body().fd = upload->fd();
                    request.bodyFile = upload->path();
                }
                if (beast::iequals(message[http::field::expect], "100-continue")) {
                    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                    net::write(out(), net::buffer(kContinue, sizeof kContinue - 1), ec);
                }
                if (!ec) {
                    // A form of the routes open to anyone (sign-in) is as
                    // incomplete as a header until it is in: an attacker's
                    // trickle may not hold its place against a newcomer.
                    const bool open = admission.route && admission.route->frame == routes::Frame::Own;
                    if (open) {
                        slots_->waiting(slot_);
                    }
                    ec = readBody(admission.bodyDeadline);
                    if (open) {
                        slots_->busy(slot_);
                    }
                }
                if (ec) {
                    upload.reset();  // the upload's place is free before the answer goes
                    if (ec == http::error::body_limit) {
                        replyPlain(body.tooLargeStatus, body.tooLargeText, response.headOnly);
                    } else if (const int error = message.body().writeError) {
                        replyPlain(500, std::string("Unable to store the upload: ") + std::strerror(error),
                                   response.headOnly);
                    } else if (ec == net::error::timed_out) {
                        // A body shorter than its length: the client is told
                        // why the request ends.
                        replyPlain(408, "Request Timeout", response.headOnly);
                    } else if (malformedBody(ec)) {
                        replyPlain(400, "Bad Request", response.headOnly);
                    }
                    return Next::Close;
                }
            }
            request.body = std::move(message.body().text);
            routes::Serve(request, response, bodyRead ? nullptr : &admission);
            streamed.reset();
            if (givenUp()) {
                return Next::Close;  // answered at its limit
            }
            // The handler is done with the uploaded file: its place is free
            // before the answer goes, for a client that sends the next
            // upload as soon as it has it.
            upload.reset();
            if (!parser_->is_done()) {
                keepAlive = false;  // a streamed body the handler left unread
            }
            if (response.hijacked) {
                if (webSocket_) {
                    return Next::Leave;  // the stream now belongs to the WebSocket
                }
                return Next::Close;  // a stream ended: close
            }
            answeredAt_ = Slots::stamp();  // the client may go on as soon as it has the answer
            if (!writeResponse(response, message.version(), keepAlive && serving && !detached_)) {
                return Next::Close;
            }
            if (!keepAlive || !serving || detached_) {
                return Next::Close;
            }
            if (admission.route && admission.route->frame == routes::Frame::Own) {
                slots_->reconsider(slot_);  // a sign-in, which may have failed
            }
            waitUntil_ = std::chrono::steady_clock::now() + config::kIdleTimeout;
        }
    }

    static constexpr bool kDirect = std::is_same_v<Sock, tcp::socket>;

    // Reads the next request's header. A plain connection comes here once
    // its socket is readable and reads what has come (would_block: it waits
    // parked for more, at most until the header's deadline); a TLS one waits
    // at most the idle time for the first bytes of a kept-alive connection's
    // next request. The header has the header time from its first bytes
    // (the first request from the connection's start).
    beast::error_code readHeader(bool first)
    {
        beast::error_code ec;
        if constexpr (kDirect) {
            if (!headerBegun_) {
                if (buffer_.size() == 0) {
                    buffer_.commit(direct_.readNow(buffer_.prepare(kReadAhead), ec));
                    if (ec) {
                        return ec;
                    }
                }
                headerBegun_ = true;
                waitUntil_ = (first ? start_ : std::chrono::steady_clock::now()) + config::kHeaderReadTimeout;
            }
            direct_.setReadsWait(false);
            http::read_header(direct_, buffer_, *parser_, ec);
            direct_.setReadsWait(true);
            if (ec == net::error::would_block && std::chrono::steady_clock::now() >= waitUntil_) {
                // What came is read, however late a busy machine took it up;
                // a header still short at its deadline ends it.
                return net::error::timed_out;
            }
            return ec;
        } else {
            if (!first && buffer_.size() == 0) {
                ec = awaitNextRequest();
            }
            if (!ec) {
                ec = timed(config::kHeaderReadTimeout, [this](auto handler) {
                    http::async_read_header(*stream_, buffer_, *parser_, std::move(handler));
                });
            }
            return ec;
        }
    }

    // Reads the whole body within limit.
    beast::error_code readBody(std::chrono::steady_clock::duration limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        beast::error_code ec;
        while (!ec && !parser_->is_done()) {
            ec = readBodySome(deadline);
        }
        return ec;
    }

    // Parses what the buffer holds of the body and reads more while the
    // parser needs it, until it has taken some, at most until the deadline
    // (see parseBody).
    beast::error_code readBodySome(std::chrono::steady_clock::time_point deadline)
    {
        for (;;) {
            beast::error_code ec = parseBody(*parser_, buffer_);
            if (ec != http::error::need_more) {
                return ec;
            }
            const std::size_t n = readSome(buffer_.prepare(kBodyReadAhead), deadline, ec);
            buffer_.commit(n);
            if (ec == net::error::eof) {
                if (!parser_->got_some()) {
                    return http::error::end_of_stream;
                }
                ec = {};
                parser_->put_eof(ec);
                return ec;
            }
            if (ec) {
                return ec;
            }
        }
    }

    // One read of what has come, waiting at most until the deadline.
    std::size_t readSome(net::mutable_buffer into, std::chrono::steady_clock::time_point deadline,
                         beast::error_code& ec)
    {
        if constexpr (kDirect) {
            direct_.setDeadline(deadline);
            return direct_.read_some(into, ec);
        } else {
            std::size_t got = 0;
            ec = timed(deadline - std::chrono::steady_clock::now(), [this, into, &got](auto handler) {
                stream_->async_read_some(
                    into, [&got, handler = std::move(handler)](beast::error_code e, std::size_t n) mutable {
                        got = n;
                        handler(e);
                    });
            });
            return got;
        }
    }

    // Waits, at most the idle time, for the first bytes of a kept-alive
    // connection's next request.
    beast::error_code awaitNextRequest()
    {
        std::size_t got = 0;
        const beast::error_code ec = timed(config::kIdleTimeout, [this, &got](auto handler) {
            stream_->async_read_some(buffer_.prepare(kReadAhead),
                                     [&got, handler = std::move(handler)](beast::error_code e, std::size_t n) mutable {
                                         got = n;
                                         handler(e);
                                     });
        });
        buffer_.commit(got);
        return ec;
    }

    // Runs one asynchronous operation of the connection on its own context
    // until it completes or the time is up; then the operation is cancelled
    // and timed_out returned. onClient: a write that the client may keep
    // waiting (see waitsOnClient).
    template <class Initiate>
    beast::error_code timed(std::chrono::steady_clock::duration limit, Initiate initiate, bool onClient = false)
    {
        bool done = false;
        beast::error_code result;
        initiate([&done, &result](beast::error_code ec, auto...) {
            result = ec;
            done = true;
        });
        ioc_->restart();
        if (onClient) {
            ioc_->poll();
            if (!done) {
                waitsOnClient(true);
                ioc_->restart();
                ioc_->run_for(limit);
                waitsOnClient(false);
            }
        } else {
            ioc_->run_for(limit);
        }
        if (done) {
            return result;
        }
        beast::error_code ignored;
        beast::get_lowest_layer(*stream_).cancel(ignored);
        ioc_->restart();
        ioc_->run();
        return net::error::timed_out;
    }

    // A request whose body was left unread: the client may still be
    // sending it. Closing at once would make the peer's stack answer that
    // with a reset, which can destroy the reply before the client has read
    // it; so the sending side is closed first and what still comes is
    // read and dropped for a short while.
    void linger()
    {
        beast::error_code ec;
        if (ownsFd_) {
            ::shutdown(fd_, SHUT_WR);
        } else {
            beast::get_lowest_layer(*stream_).shutdown(tcp::socket::shutdown_send, ec);
        }
        std::vector<char> sink(16 * 1024);
        const auto deadline = std::chrono::steady_clock::now() + config::kLingerTimeout;
        while (!ec && std::chrono::steady_clock::now() < deadline) {
            if constexpr (kDirect) {
                direct_.setDeadline(deadline);
                direct_.read_some(net::buffer(sink), ec);
            } else {
                auto& socket = beast::get_lowest_layer(*stream_);
                ec = timed(deadline - std::chrono::steady_clock::now(),
                           [&](auto handler) { socket.async_read_some(net::buffer(sink), std::move(handler)); });
            }
        }
    }

    // The socket is still this connection's: not closed, not taken over.
    bool hasSocket() const { return ownsFd_ || stream_; }

    // Where the connection's bytes go (see Out).
    Out& out()
    {
        if constexpr (kDirect) {
            return direct_;
        } else {
            return tlsOut_;
        }
    }

    // An answer waits for its client to take its bytes: meanwhile the
    // connection waits as an idle one does, and a newcomer to a full table
    // may take its place (a client sending requests and reading no answer
    // would hold it for good).
    void waitsOnClient(bool waits)
    {
        if (waits) {
            slots_->waiting(slot_);
        } else {
            slots_->busy(slot_);
        }
    }

    // A plain connection's library socket, made on its own context when it
    // is first needed; false with why when it cannot be.
    bool makeStream(std::string* why)
    {
        if constexpr (kDirect) {
            if (stream_) {
                return true;
            }
            try {
                auto ioc = std::make_shared<net::io_context>(1);
                stream_ = std::make_unique<tcp::socket>(*ioc, protocol_, fd_);
                ioc_ = std::move(ioc);
                ownsFd_ = false;
            } catch (const std::exception& e) {
                *why = e.what();
                return false;
            }
        }
        return stream_ != nullptr;
    }

    bool fillRequest(const http::request<RequestBody>& message, web::Request* r)
    {
        r->method = std::string(message.method_string());
        r->target = std::string(message.target());
        std::string_view target(message.target().data(), message.target().size());
        // Absolute form: keep the path and query.
        if (const size_t scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
            const size_t slash = target.find('/', scheme + 3);
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
        const size_t question = target.find('?');
        const std::string_view rawPath = target.substr(0, question);
        if (question != std::string_view::npos) {
            r->rawQuery = std::string(target.substr(question + 1));
        }
        if (rawPath.empty() || rawPath.front() != '/' || !web::PathUnescape(rawPath, &r->path)) {
            return false;
        }
        for (const auto& field : message) {
            r->headers.push_back({std::string(field.name_string()), std::string(field.value())});
        }
        r->remoteAddr = remote_;
        r->tls = tls_;
        return true;
    }

    template <class Body>
    void addHeaders(http::response<Body>& res, const web::Response& w)
    {
        for (const auto& h : w.headers) {
            res.insert(h.name, h.value);
        }
        if (res.find(http::field::date) == res.end()) {
            res.set(http::field::date, dateNow());
        }
    }

    // Made once a second per connection task.
    static const std::string& dateNow()
    {
        thread_local std::time_t dateOf = -1;
        thread_local std::string date;
        const std::time_t now = std::time(nullptr);
        if (now != dateOf) {
            date = handlers::HttpDate(now);
            dateOf = now;
        }
        return date;
    }

    // The head of a reply held in memory, into head_, byte for byte as the
    // HTTP library writes it (the handler's headers in order, values trimmed,
    // then Date unless given, Connection as keepAlive asks, Content-Length).
    // false when the reply is the library's to make: a handler gave a header
    // of the framing itself, or the version or status is an unusual one.
    bool makeHead(const web::Response& w, unsigned version, bool keepAlive)
    {
        if ((version != 10 && version != 11) || w.status < 100 || w.status > 999) {
            return false;
        }
        head_.clear();
        head_ += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        head_ += std::to_string(w.status);
        head_ += ' ';
        const auto reason = http::obsolete_reason(static_cast<http::status>(w.status));
        head_.append(reason.data(), reason.size());
        head_ += "\r\n";
        bool dated = false;
        for (const auto& h : w.headers) {
            if (beast::iequals(h.name, "Connection") || beast::iequals(h.name, "Content-Length") ||
                beast::iequals(h.name, "Transfer-Encoding")) {
                return false;
            }
            dated = dated || beast::iequals(h.name, "Date");
            std::string_view value = h.value;
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                value.remove_suffix(1);
            }
            head_ += h.name;
            head_ += ": ";
            head_ += value;
            head_ += "\r\n";
        }
        if (!dated) {
            head_ += "Date: ";
            head_ += dateNow();
            head_ += "\r\n";
        }
        if (version == 11 && !keepAlive) {
            head_ += "Connection: close\r\n";
        } else if (version == 10 && keepAlive) {
            head_ += "Connection: keep-alive\r\n";
        }
        if (!bodyless(w.status)) {
            head_ += "Content-Length: ";
            head_ += std::to_string(w.body.size());
            head_ += "\r\n";
        }
        head_ += "\r\n";
        return true;
    }

    static bool bodyless(int status) { return status / 100 == 1 || status == 204 || status == 304; }

    // A reply to HEAD goes out without its body; its Content-Length still
    // gives the body's length.
    template <class Body>
    bool send(http::response<Body>& res, bool headOnly)
    {
        beast::error_code ec;
        auto write = [&](auto& stream) {
            if (headOnly) {
                http::response_serializer<Body> serializer(res);
                http::write_header(stream, serializer, ec);
            } else {
                http::write(stream, res, ec);
            }
        };
        write(out());
        return !ec;
    }

    bool writeResponse(web::Response& w, unsigned version, bool keepAlive)
    {
        if (!w.filePath.empty()) {
            beast::error_code ec;
            http::response<http::file_body> res;
            res.body().open(w.filePath.c_str(), beast::file_mode::scan, ec);
            if (!ec) {
                res.version(version);
                res.result(static_cast<unsigned>(w.status));
                addHeaders(res, w);
                res.keep_alive(keepAlive);
                res.prepare_payload();
                return send(res, w.headOnly);
            }
            web::Error(w, "404 page not found", 404);
        }
        if (makeHead(w, version, keepAlive)) {
            // Head and body in one write.
            std::string_view body;
            if (!w.headOnly && !bodyless(w.status)) {
                body = w.body;
            }
            beast::error_code ec;
            if constexpr (kDirect) {
                const std::array<net::const_buffer, 2> bytes{net::buffer(head_), net::buffer(body.data(), body.size())};
                net::write(direct_, bytes, ec);
            } else {
                head_ += body;  // one TLS record
                net::write(out(), net::buffer(head_), ec);
            }
            return !ec;
        }
        auto res = makeResponse(w, version, keepAlive);
        return send(res, w.headOnly);
    }

    http::response<http::string_body> makeResponse(web::Response& w, unsigned version, bool keepAlive)
    {
        http::response<http::string_body> res;
        res.version(version);
        res.result(static_cast<unsigned>(w.status));
        addHeaders(res, w);
        res.keep_alive(keepAlive);
        if (!bodyless(w.status)) {
            res.body() = std::move(w.body);
            res.prepare_payload();
        }
        return res;
    }

    // Writes bytes within limit (off the connection's own task, which is in
    // a handler that no longer uses the stream).
    void writeTimed(const std::string& bytes, std::chrono::steady_clock::duration limit)
    {
        beast::error_code ec;
        if constexpr (kDirect) {
            direct_.setWriteDeadline(std::chrono::steady_clock::now() + limit);
            net::write(direct_, net::buffer(bytes), ec);
        } else {
            timed(limit,
                  [this, &bytes](auto handler) { net::async_write(*stream_, net::buffer(bytes), std::move(handler)); });
        }
    }

    // Ends a TLS session with its close_notify alert, so that the client can
    // tell the end of the data from a cut connection. The peer's alert is not
    // waited for (the connection closes right after): it is taken as come,
    // which has the library send ours and be done.
    void closeNotify()
    {
        if constexpr (!kDirect) {
            SSL* ssl = stream_->native_handle();
            if (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) {
                return;
            }
            SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
            timed(config::kCloseNotifyTime, [this](auto handler) { stream_->async_shutdown(std::move(handler)); });
        }
    }

    bool givenUp()
    {
        std::lock_guard lease(lease_);
        return givenUp_;
    }

    void replyPlain(int status, std::string_view text, bool headOnly = false)
    {
        web::Response w;
        web::Error(w, text, status);
        w.headOnly = headOnly;
        writeResponse(w, 11, false);
    }

    Alive::Token alive_;  // given back last
    std::shared_ptr<Registry> registry_;
    std::shared_ptr<Slots> slots_;
    Slots::Ticket slot_;
    std::shared_ptr<Slots> channels_;  // the server's WebSocket channels
    int64_t answeredAt_ = 0;           // the last answer's waiting mark (Slots::stamp), 0: none yet
    std::shared_ptr<net::io_context> ioc_;
    std::unique_ptr<Sock> stream_;
    int fd_;
    bool ownsFd_;  // plain, until a library socket takes it over or it closes
    tcp protocol_;
    DirectSocket direct_;   // plain connections' reads and writes
    TlsOut tlsOut_{*this};  // TLS connections' writes
    std::string address_;   // the client's address
    std::string remote_;
    std::string user_;  // the signed-in user of the request served, if any
    bool tls_;
    uint64_t id_ = 0;
    std::atomic<bool> active_{false};  // a request in progress (for the registry)
    bool detached_ = false;
    // The stream while a handler runs: its reads, its take-over and the
    // timeout answer exclude one another.
    std::mutex lease_;
    bool givenUp_ = false;    // under lease_
    bool streaming_ = false;  // under lease_
    bool headOnly_ = false;
    bool webSocket_ = false;
    bool closed_ = false;
    // The connection's start; its first request must be in within the
    // header time from it.
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool first_ = true;
    bool ready_ = false;        // plain: the pool found the socket readable
    bool headerBegun_ = false;  // plain: a header is partly in, parked for the rest
    std::chrono::steady_clock::time_point waitUntil_ = start_ + config::kHeaderReadTimeout;
    beast::flat_buffer buffer_;
    std::string head_;  // the last reply's head, its room kept
    std::optional<RequestParser<RequestBody>> parser_;
    static constexpr std::size_t kReadAhead = 4096;
    static constexpr std::size_t kBodyReadAhead = 64 * 1024;  // as the HTTP library reads bodies
};

template <>
bool ConnectionImpl<tcp::socket>::handshake()
{
    return true;
}

// A failed TLS handshake is logged at most once a minute, with the count of
// those since the last line: a flood of connections that end or send
// anything else mid-handshake wrote a line each.
void handshakeFailed(const std::string& remote, const std::string& why)
{
    static std::mutex mutex;
    static std::chrono::steady_clock::time_point last{};
    static unsigned since = 0;
    std::lock_guard lock(mutex);
    ++since;
    const auto now = std::chrono::steady_clock::now();
    if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::minutes(1)) {
        return;
    }
    std::fprintf(stderr, "http: TLS handshake error from %s: %s; %u since the last such line\n", remote.c_str(),
                 why.c_str(), since);
    last = now;
    since = 0;
}

template <>
bool ConnectionImpl<ssl::stream<tcp::socket>>::handshake()
{
    const beast::error_code ec = timed(config::kHeaderReadTimeout, [this](auto handler) {
        stream_->async_handshake(ssl::stream_base::server, std::move(handler));
    });
    if (ec) {
        handshakeFailed(remote_, ec.message());
        return false;
    }
    return true;
}

// A plain connection as the pool holds it: parked between its requests,
// served by whichever task of the pool takes it up.
class PooledConnection final : public Parking::Client {
public:
    PooledConnection(std::shared_ptr<Slots> slots, Slots::Ticket slot,
                     std::unique_ptr<ConnectionImpl<tcp::socket>> conn)
        : slots_(std::move(slots)), slot_(std::move(slot)), conn_(std::move(conn))
    {
    }

    ~PooledConnection() override
    {
        conn_->close();
        conn_.reset();
        slots_->give(slot_);
    }

    std::optional<Parking::Clock::time_point> resume() override
    {
        try {
            return conn_->resume();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "http: connection from %s: %s\n", conn_->remote().c_str(), e.what());
            return std::nullopt;
        }
    }

private:
    std::shared_ptr<Slots> slots_;
    Slots::Ticket slot_;
    std::unique_ptr<ConnectionImpl<tcp::socket>> conn_;
};

}  // namespace

struct Server::Impl {
    Settings settings;
    CertFiles files;
    std::shared_ptr<ssl::context> tls;
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    std::shared_ptr<Alive> alive = std::make_shared<Alive>();
    std::mutex mutex;
    int listenFd = -1;
    bool shutdown = false;
    // Connections served or waiting (an upgraded WebSocket has left its
    // connection and is not counted), and WebSocket channels.
    std::shared_ptr<Slots> slots;
    std::shared_ptr<Slots> channels;
    // Plain connections: parked between requests, served by its pool.
    std::shared_ptr<Parking> parking;
    // Refusals and evictions are logged at most once a minute each (the
    // accepting task's own).
    struct Notices {
        std::chrono::steady_clock::time_point last{};
        unsigned since = 0;
    };
    Notices refusals, evictions;

    void notice(Notices& n, const char* what, const char* why)
    {
        ++n.since;
        const auto now = std::chrono::steady_clock::now();
        if (n.last != std::chrono::steady_clock::time_point{} && now - n.last < std::chrono::minutes(1)) {
            return;
        }
        std::fprintf(stderr, "http: port %u: %s (%s); %u since the last such line\n", unsigned(settings.port), what,
                     why, n.since);
        n.last = now;
        n.since = 0;
    }

    void refused(const char* why) { notice(refusals, "connection closed unserved", why); }
    void evicted() { notice(evictions, "a waiting connection closed for a new one", "the connections are all taken"); }

    // A new plain connection waits in the pool for its first request.
    void park(int fd, const sockaddr_storage& peer, const std::string& address, const Slots::Ticket& slot,
              Alive::Token alive)
    {
        const std::string remote = remoteText(peer, address);
        try {
            std::unique_ptr<ConnectionImpl<tcp::socket>> conn;
            try {
                conn = std::make_unique<ConnectionImpl<tcp::socket>>(
                    std::move(alive), registry, slots, slot, channels, nullptr, nullptr, fd,
                    peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), address, remote, false);
            } catch (...) {
                ::close(fd);
                throw;
            }
            auto client = std::make_unique<PooledConnection>(slots, slot, std::move(conn));
            const auto deadline = std::chrono::steady_clock::now() + config::kHeaderReadTimeout;
            parking->add(fd, std::move(client), deadline, slot.id);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "http: connection from %s: %s\n", remote.c_str(), e.what());
            slots->give(slot);
        }
    }

    void serve(int fd, const sockaddr_storage& peer, const std::string& address, const Slots::Ticket& slot,
               Alive::Token alive)
    {
        struct Give {
            Slots& slots;
            const Slots::Ticket& slot;
            ~Give() { slots.give(slot); }
        } give{*slots, slot};
        std::shared_ptr<net::io_context> ioc;
        const std::string remote = remoteText(peer, address);
        const auto protocol = peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
        try {
            if (settings.kind == Kind::Plain) {
                ConnectionImpl<tcp::socket> conn(std::move(alive), registry, slots, slot, channels, nullptr, nullptr,
                                                 fd, protocol, address, remote, false);
                conn.run();
            } else {
                std::unique_ptr<ssl::stream<tcp::socket>> stream;
                bool taken = false;  // the library's socket owns fd
                try {
                    ioc = std::make_shared<net::io_context>(1);
                    tcp::socket socket(*ioc);
                    socket.assign(protocol, fd);
                    taken = true;
                    stream = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), *tls);
                } catch (...) {
                    if (!taken) {
                        ::close(fd);
                    }
                    throw;
                }
                ConnectionImpl<ssl::stream<tcp::socket>> conn(std::move(alive), registry, slots, slot, channels, ioc,
                                                              std::move(stream), fd, protocol, address, remote, true);
                conn.run();
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "http: connection from %s: %s\n", remote.c_str(), e.what());
        }
    }
};

Caps CapsFor(long openFiles)
{
    Caps caps;
    // Descriptors per connection of the table, for both servers full: the
    // connections alive of each and the channels alive of each.
    const double alivePerConnection = double(caps.alive) / caps.connections;
    const double channelsPerConnection = double(caps.channels) / caps.connections;
    const double channelsAlivePerChannel = double(caps.channelsAlive) / caps.channels;
    const double perConnection =
        alivePerConnection * (config::kDescriptorsPerPlainConnection + config::kDescriptorsPerTlsConnection) +
        2 * channelsPerConnection * channelsAlivePerChannel * config::kDescriptorsPerChannel;
    const double room = double(openFiles - config::kReservedDescriptors) / perConnection;
    if (room >= caps.connections) {
        return caps;
    }
    const double share = std::max(room, 1.0) / caps.connections;
    caps.connections = std::max(1, int(caps.connections * share));
    caps.perAddress = std::max(1, int(caps.perAddress * share));
    caps.alive = std::max(1, int(caps.connections * alivePerConnection));
    caps.channels = std::max(1, int(caps.connections * channelsPerConnection));
    caps.channelsAlive = std::max(caps.channels + 1, int(caps.channels * channelsAlivePerChannel));
    return caps;
}

bool ChunkFramingBroken(std::string_view pending, std::size_t limit)
{
    if (pending.size() > limit) {
        return true;
    }
    for (std::size_t i = pending.find('\n'); i != std::string_view::npos; i = pending.find('\n', i + 1)) {
        if (i == 0 || pending[i - 1] != '\r') {
            return true;
        }
    }
    return false;
}

int CheckRequest(std::string_view bytes, std::string* text)
{
    RequestParser<RequestBody> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::flat_buffer buffer;
    buffer.commit(net::buffer_copy(buffer.prepare(bytes.size()), net::buffer(bytes.data(), bytes.size())));
    beast::error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == http::error::need_more) {
        return -1;
    }
    if (ec) {
        const Refusal answer = headAnswer(ec, parser.refusal());
        *text = answer.text;
        return answer.status;
    }
    while (!parser.is_done()) {
        ec = parseBody(parser, buffer);
        if (ec == http::error::need_more) {
            return -1;
        }
        if (ec) {
            *text = "Bad Request";
            return 400;
        }
    }
    return 0;
}

namespace {

// Reads a request's head into parser: 0 when taken, -1 when not whole, else
// the refusal's status and *text.
int readHead(std::string_view head, RequestParser<RequestBody>& parser, std::string* text)
{
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    parser.put(net::buffer(head.data(), head.size()), ec);
    if (ec == http::error::need_more) {
        return -1;
    }
    if (!ec) {
        return 0;
    }
    const Refusal answer = headAnswer(ec, parser.refusal());
    *text = answer.text;
    return answer.status;
}

}  // namespace

int CheckOpeningHandshake(std::string_view head, std::string* text)
{
    RequestParser<RequestBody> parser;
    const int status = readHead(head, parser, text);
    return status != 0 ? status : openingHandshakeRefusal(parser.get(), text);
}

int CheckRequestHead(std::string_view head, std::string* text)
{
    RequestParser<RequestBody> parser;
    return readHead(head, parser, text);
}

Server::Server(Settings settings) : impl_(std::make_shared<Impl>())
{
    impl_->settings = std::move(settings);
    const Caps& caps = impl_->settings.caps;
    impl_->slots = std::make_shared<Slots>(impl_->settings.standing, caps.connections, caps.perAddress);
    Slots::Channels channels;
    channels.rights = impl_->settings.rights;
    channels.alive = caps.channelsAlive;
    channels.closed = [log = std::make_shared<ChannelLog>(impl_->settings.port)](
                          const Slots::Closing& closing, const std::string& user, const std::string& address) {
        log->closed(closing, user, address);
    };
    impl_->channels = std::make_shared<Slots>(impl_->settings.standing, caps.channels, caps.perAddress, channels);
    impl_->files = CertFiles{impl_->settings.certPath, impl_->settings.keyPath};
    if (impl_->settings.kind == Kind::Plain) {
        return;
    }
    impl_->tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = impl_->tls->native_handle();
    SSL_CTX_set_cert_cb(ctx, certificateCallback, &impl_->files);
    // The library's security level refuses every TLS 1.0 and 1.1 handshake
    // anyway, but only after the version is taken, with an "internal error"
    // alert; as the floor, an older offer is told "protocol version".
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // TLS 1.2: ephemeral key exchange (forward secrecy) and AEAD ciphers
    // only, in the server's order; TLS 1.3 as the library gives it.
    SSL_CTX_set_cipher_list(ctx, config::kTls12Ciphers);
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The certificate source lives with the server; a connection that
    // outlives it (a WebSocket) must not handshake again.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // Sessions are resumed only on the kind of server that made them; a
    // server that verifies clients refuses every resumption without a context.
    static const unsigned char kTlsContext[] = "webd-tls";
    static const unsigned char kMutualTlsContext[] = "webd-mtls";
    if (impl_->settings.kind == Kind::MutualTls) {
        SSL_CTX_set_session_id_context(ctx, kMutualTlsContext, sizeof kMutualTlsContext - 1);
    } else {
        SSL_CTX_set_session_id_context(ctx, kTlsContext, sizeof kTlsContext - 1);
    }
    if (impl_->settings.kind == Kind::MutualTls) {
        X509_STORE* store = X509_STORE_new();
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        BIO* bio = BIO_new_mem_buf(impl_->settings.caPem.data(), static_cast<int>(impl_->settings.caPem.size()));
        while (bio) {
            X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            if (!ca) {
                break;
            }
            X509_STORE_add_cert(store, ca);
            if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca))) {
                sk_X509_NAME_push(names, name);
            }
            X509_free(ca);
        }
        BIO_free(bio);
        ERR_clear_error();
        SSL_CTX_set_cert_store(ctx, store);
        SSL_CTX_set_client_CA_list(ctx, names);
        SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
}

Server::~Server() = default;

std::string Server::ListenAndServe()
{
    const unsigned short port = impl_->settings.port;
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool v6 = fd >= 0;
    if (!v6) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) {
        return std::string("listen tcp :") + std::to_string(port) + ": socket: " + std::strerror(errno);
    }
    const int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted connections take the listener's limit.
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &config::kUnsentAnswersMax, sizeof config::kUnsentAnswersMax);
    int rc;
    if (v6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || listen(fd, SOMAXCONN) != 0) {
        const std::string error =
            std::string("listen tcp :") + std::to_string(port) + ": bind: " + std::strerror(errno);
        close(fd);
        return error;
    }
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->shutdown) {
            close(fd);
            return "http: Server closed";
        }
        if (impl_->settings.kind == Kind::Plain) {
            std::string error;
            Parking::Tuning tuning;
            tuning.leads = config::kPoolLeads;
            tuning.minTasks = config::kPoolMinTasks;
            tuning.maxTasks = impl_->settings.caps.connections;
            tuning.tick = config::kPoolTick;
            tuning.taskIdle = config::kPoolTaskIdle;
            impl_->parking = Parking::Start(tuning, &error);
            if (!impl_->parking) {
                close(fd);
                return error;
            }
        }
        impl_->listenFd = fd;
    }
    auto impl = impl_;
    for (;;) {
        // Newcomers wait in the listen queue while too many connections
        // have not ended yet.
        if (!impl->alive->awaitRoom(impl->settings.caps.alive)) {
            std::lock_guard lock(impl_->mutex);
            impl_->listenFd = -1;
            close(fd);
            return "http: Server closed";
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int conn = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        Alive::Token alive(impl->alive);
        if (conn < 0) {
            const int error = errno;
            {
                std::lock_guard lock(impl_->mutex);
                if (impl_->shutdown) {
                    impl_->listenFd = -1;
                    close(fd);
                    return "http: Server closed";
                }
            }
            if (error == EINTR || error == ECONNABORTED || error == EPROTO) {
                continue;
            }
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            std::lock_guard lock(impl_->mutex);
            impl_->listenFd = -1;
            close(fd);
            return std::string("accept: ") + std::strerror(error);
        }
        std::string address = hostText(peer);
        const char* why = nullptr;
        bool evicted = false;
        uint64_t evictedId = 0;
        const Slots::Ticket slot = impl->slots->take(address, conn, &why, &evicted, &evictedId);
        if (evicted) {
            impl->evicted();
            // What the closed one holds goes now, not when a task of the
            // pool comes free.
            if (impl->parking && evictedId != 0) {
                impl->parking->reap(evictedId);
            }
        }
        if (!slot) {
            close(conn);
            impl->refused(why);
            continue;
        }
        if (impl->parking) {
            impl->park(conn, peer, address, slot, std::move(alive));
            continue;
        }
        try {
            std::thread([impl, conn, peer, address, slot, alive = std::move(alive)]() mutable {
                impl->serve(conn, peer, address, slot, std::move(alive));
            }).detach();
        } catch (const std::system_error& e) {
            impl->slots->give(slot);
            close(conn);
            impl->refused(e.what());
        }
    }
}

std::string Server::Shutdown(std::chrono::steady_clock::duration deadline)
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->shutdown = true;
        if (impl_->listenFd >= 0) {
            // Wakes the accepting task, which closes the socket.
            ::shutdown(impl_->listenFd, SHUT_RDWR);
        }
    }
    impl_->alive->stop();
    impl_->registry->stop(deadline);
    std::shared_ptr<Parking> parking;
    {
        std::lock_guard lock(impl_->mutex);
        parking = impl_->parking;
    }
    if (parking) {
        parking->stop();
    }
    return {};
}

}  // namespace server
