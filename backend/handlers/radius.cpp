/*
 * Builds a RADIUS Access-Request, sends it over a connected UDP socket, and waits for an answer
 * whose authenticators check out. Exchange draws a random identifier and request authenticator,
 * then calls BuildAccessRequest, which hides the password with HidePassword and signs the packet
 * with an HMAC-MD5 Message-Authenticator. It resolves the server within the same deadline, then
 * resends the identical packet every resend interval while polling for replies. Each reply is
 * screened by IsAuthenticResponse against the same id, authenticator and secret. Bad replies are
 * counted and dropped, and the first good one ends the exchange with its code.
 */
#include "handlers/radius.h"

#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace radius {
namespace {

using Clock = std::chrono::steady_clock;

// One-shot MD5 through EVP; the result is always the 16-byte MD5 digest.
std::string md5(const std::string& data)
{
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), 16);
}

// RADIUS attribute type of Message-Authenticator; its value is always 16 bytes, so the attribute
// takes 18 bytes on the wire.
constexpr uint8_t kMessageAuthenticator = 80;

// HMAC-MD5 keyed with the shared secret; only the first 16 bytes of the buffer are returned, which
// is the whole MD5-sized output.
std::string hmacMd5(const std::string& key, const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest, &length);
    return std::string(reinterpret_cast<char*>(digest), 16);
}

// Appends one type-length-value attribute whose length byte counts its own 2 header bytes, so a
// value must be at most 253 bytes; BuildAccessRequest bounds user name and password before calling
// this.
void appendAttribute(std::string* packet, uint8_t type, const std::string& value)
{
    packet->push_back(static_cast<char>(type));
    packet->push_back(static_cast<char>(value.size() + 2));
    packet->append(value);
}

// Owns a socket descriptor and closes it when it goes out of scope, so each early return in
// Exchange closes the socket; copying is deleted so the descriptor is closed once.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Name resolution can stall far longer than a sign-in may take, so it runs in
// a task of its own that is given up at the deadline.
bool resolve(const std::string& host, uint16_t port, Clock::time_point deadline, sockaddr_storage* address,
             socklen_t* length, std::string* error)
{
    // State shared by the lookup thread and the waiting caller through a shared_ptr; if the caller
    // returns at the deadline, the detached thread still holds its own reference and writes here
    // after the caller has gone.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        int rc = 0;
        sockaddr_storage address{};
        socklen_t length = 0;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* result = nullptr;
        const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result);
        std::lock_guard lock(shared->mutex);
        shared->rc = rc;
        if (rc == 0 && result) {
            // Only the first address getaddrinfo returns is used; later entries are not tried.
            std::memcpy(&shared->address, result->ai_addr, result->ai_addrlen);
            shared->length = result->ai_addrlen;
        }
        if (result) freeaddrinfo(result);
        shared->finished = true;
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // With a predicate, wait_until returns false only when the deadline passes while finished is
    // still false.
    if (!shared->done.wait_until(lock, deadline, [&] { return shared->finished; })) {
        *error = "radius: lookup of " + host + " timed out";
        return false;
    }
    if (shared->rc != 0) {
        *error = "radius: lookup of " + host + ": " + gai_strerror(shared->rc);
        return false;
    }
    *address = shared->address;
    *length = shared->length;
    return true;
}

}  // namespace

// RADIUS User-Password hiding: pad with zeros to a multiple of 16, then XOR each block with
// MD5(secret + previous), where previous starts as the request authenticator and then is the last
// hidden block. A 20-byte password pads to 32 bytes and yields two hidden blocks, the second keyed
// by the first.
std::string HidePassword(const std::string& password, const std::string& secret, const uint8_t authenticator[16])
{
    std::string padded = password;
    // Sizes 0 and 16 both give 16 bytes; 17 gives 32, so an empty password still becomes one zero
    // block.
    if (padded.empty() || padded.size() % 16 != 0) {
        padded.resize((padded.size() / 16 + 1) * 16, '\0');
    }
    std::string hidden;
    std::string previous(reinterpret_cast<const char*>(authenticator), 16);
    for (size_t block = 0; block < padded.size(); block += 16) {
        const std::string b = md5(secret + previous);
        std::string c(16, '\0');
        for (int i = 0; i < 16; ++i) {
            c[i] = static_cast<char>(padded[block + i] ^ b[i]);
        }
        hidden += c;
        previous = c;
    }
    return hidden;
}

bool BuildAccessRequest(uint8_t id, const uint8_t authenticator[16], const std::string& secret, const std::string& user,
                        const std::string& password, const std::optional<uint32_t>& nasIp, std::string* packet,
                        std::string* error)
{
    // 253 is the most a value can hold when the length byte, at most 255, includes the 2 header
    // bytes.
    if (user.empty() || user.size() > 253) {
        *error = "radius: invalid user name length";
        return false;
    }
    // At most 128 bytes, so the hidden value is at most 128 bytes and the attribute at most 130.
    if (password.size() > 128) {
        *error = "radius: password too long";
        return false;
    }
    std::string p;
    p.push_back(static_cast<char>(AccessRequest));
    p.push_back(static_cast<char>(id));
    // Placeholder for the two length bytes, filled in after every attribute is appended.
    p.append(2, '\0');
    p.append(reinterpret_cast<const char*>(authenticator), 16);
    // Message-Authenticator first, zero while the packet's HMAC is made.
    appendAttribute(&p, kMessageAuthenticator, std::string(16, '\0'));
    appendAttribute(&p, 1, user);
    appendAttribute(&p, 2, HidePassword(password, secret, authenticator));
    if (nasIp) {
        // The four bytes are copied from the integer's memory as they are, so the caller must
        // already have them in network order.
        appendAttribute(&p, 4, std::string(reinterpret_cast<const char*>(&*nasIp), 4));
    }
    // Big-endian total length; it must be set before the HMAC because the HMAC covers it.
    p[2] = static_cast<char>(p.size() >> 8);
    p[3] = static_cast<char>(p.size() & 0xff);
    // The HMAC covers the finished packet with the zero placeholder, then overwrites bytes 22 to
    // 37 with it.
    p.replace(22, 16, hmacMd5(secret, p));
    *packet = std::move(p);
    return true;
}

bool IsAuthenticResponse(const std::string& packet, uint8_t id, const uint8_t requestAuth[16],
                         const std::string& secret)
{
    // 20 bytes is the fixed header: code, id, two length bytes and the 16-byte authenticator.
    if (packet.size() < 20 || static_cast<uint8_t>(packet[1]) != id) {
        return false;
    }
    // Bytes in the datagram past this length are ignored; 4096 matches the receive buffer in
    // Exchange.
    const size_t length = (static_cast<uint8_t>(packet[2]) << 8) | static_cast<uint8_t>(packet[3]);
    if (length < 20 || length > packet.size() || length > 4096) {
        return false;
    }
    // The response authenticator must equal MD5(code, id, length, request authenticator,
    // attributes, secret); check rebuilds that input.
    std::string check = packet.substr(0, 4);
    check.append(reinterpret_cast<const char*>(requestAuth), 16);
    check.append(packet, 20, length - 20);
    check += secret;
    const std::string expected = md5(check);
    // CRYPTO_memcmp takes the same time wherever the bytes first differ.
    if (CRYPTO_memcmp(expected.data(), packet.data() + 4, 16) != 0) {
        return false;
    }
    // A Message-Authenticator in the answer must be right: an HMAC over the
    // answer with the request's authenticator and the attribute's value zero.
    size_t at = 20;
    // Each attribute must fit inside the stated length, so a broken length ends the walk with
    // false instead of reading past it.
    while (at < length) {
        if (length - at < 2) {
            return false;
        }
        const uint8_t type = static_cast<uint8_t>(packet[at]);
        const uint8_t size = static_cast<uint8_t>(packet[at + 1]);
        if (size < 2 || size > length - at) {
            return false;
        }
        if (type == kMessageAuthenticator) {
            if (size != 18) {
                return false;
            }
            // check without the secret is the answer with the request authenticator in place of
            // the response one, and its offsets match the packet's, so at + 2 is where this
            // attribute's value sits.
            std::string signedPart = check.substr(0, check.size() - secret.size());
            signedPart.replace(at + 2, 16, 16, '\0');
            const std::string mac = hmacMd5(secret, signedPart);
            if (CRYPTO_memcmp(mac.data(), packet.data() + at + 2, 16) != 0) {
                return false;
            }
        }
        at += size;
    }
    return true;
}

bool Exchange(const Settings& s, const std::string& user, const std::string& password,
              const std::optional<uint32_t>& nasIp, uint8_t* code, std::string* error)
{
    // One deadline covers the lookup, the sends and the wait for an answer.
    const auto deadline = Clock::now() + s.deadline;
    uint8_t authenticator[16];
    uint8_t id = 0;
    // Fresh random id and authenticator for each exchange; a short read from getrandom counts as
    // failure.
    if (getrandom(authenticator, sizeof authenticator, 0) != sizeof authenticator || getrandom(&id, 1, 0) != 1) {
        *error = "radius: random source failed";
        return false;
    }
    std::string packet;
    if (!BuildAccessRequest(id, authenticator, s.secret, user, password, nasIp, &packet, error)) {
        return false;
    }
    sockaddr_storage address;
    socklen_t addressLength = 0;
    if (!resolve(s.server, s.port, deadline, &address, &addressLength, error)) {
        return false;
    }
    // connect lets the kernel drop datagrams from other peers and lets plain send and recv be
    // used.
    Fd fd(socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<sockaddr*>(&address), addressLength) != 0) {
        *error = std::string("radius: ") + std::strerror(errno);
        return false;
    }
    int invalid = 0;
    // Set to now so the first pass through the loop sends at once.
    auto nextSend = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            *error = "radius: no answer from " + s.server + " in time";
            return false;
        }
        if (now >= nextSend) {
            if (send(fd.get(), packet.data(), packet.size(), 0) < 0) {
                *error = std::string("radius: ") + std::strerror(errno);
                return false;
            }
            nextSend = now + s.resend;
        }
        // Sleep until whichever comes first, the next resend or the deadline.
        const auto wake = std::min(nextSend, deadline);
        const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        pollfd p{fd.get(), POLLIN, 0};
        // The timeout is at least 1 ms, so a remainder under a millisecond does not become a
        // zero-timeout poll that spins.
        const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(waitMs, 1)));
        if (ready < 0 && errno != EINTR) {
            *error = std::string("radius: ") + std::strerror(errno);
            return false;
        }
        // A timeout or an EINTR goes back to the top, which rechecks the deadline and resends when
        // due.
        if (ready <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            *error = std::string("radius: ") + std::strerror(errno);
            return false;
        }
        const std::string answer(buffer, static_cast<size_t>(n));
        if (!IsAuthenticResponse(answer, id, authenticator, s.secret)) {
            // Forged or stale answers are counted; after maxInvalidAnswers of them the exchange
            // stops instead of waiting out the deadline.
            if (++invalid >= s.maxInvalidAnswers) {
                *error = "radius: too many invalid answers";
                return false;
            }
            continue;
        }
        *code = static_cast<uint8_t>(answer[0]);
        return true;
    }
}

}  // namespace radius
