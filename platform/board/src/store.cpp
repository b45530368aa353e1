// Client of the board's I/O controller: one persistent stream connection per
// process, shared by all threads, one request at a time.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

namespace board {

int controllerConnect()
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kControllerSocket, sizeof(addr.sun_path) - 1);
    // The socket is closed on failure, but errno is restored afterwards. This lets connectNow
    // report why connect failed, not what close did.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Sends the command as one newline-ended line. Partial sends are looped, and MSG_NOSIGNAL makes a
// closed peer give an error instead of SIGPIPE. It then reads until the first newline, and replyMs
// bounds the whole reply, not each read. timedOut is set only when that deadline passes, so the
// caller can tell a silent controller from a broken connection.
std::optional<std::string> controllerExchange(int fd, const std::string& command, int replyMs, bool* timedOut)
{
    if (timedOut) *timedOut = false;
    std::string line = command + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        sent += size_t(n);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(replyMs);
    std::string reply;
    char buf[512];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is rounded down to whole milliseconds, so less than 1 ms left already
        // counts as a time-out.
        if (left.count() <= 0) {
            if (timedOut) *timedOut = true;
            return std::nullopt;
        }
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            if (timedOut) *timedOut = true;
            return std::nullopt;
        }
        if (r < 0) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        reply.append(buf, size_t(n));
        size_t eol = reply.find('\n');
        if (eol != std::string::npos) {
            // Anything after the first newline in the received bytes is discarded, as is a
            // trailing carriage return.
            reply.resize(eol);
            if (!reply.empty() && reply.back() == '\r') reply.pop_back();
            return reply;
        }
    }
}

namespace {

// Holds one socket for the process behind mu_. Each request locks it for the whole exchange, so
// replies cannot be mixed between threads.
class Controller {
public:
    // The reply line without its end, or nothing on failure.
    std::optional<std::string> request(const std::string& command)
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (pid_ != getpid()) {
            // A forked child must not talk over its parent's connection.
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            pid_ = getpid();
        }
        // A connection the controller dropped since the last request shows
        // only when it is used: try once more on a fresh one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool fresh = false;
            if (fd_ < 0) {
                if (!connectNow()) return std::nullopt;
                fresh = true;
            }
            Outcome o = exchange(command);
            if (o.ok) {
                if (down_) {
                    syslog(LOG_INFO, "Board controller reachable again");
                    down_ = false;
                }
                return o.reply;
            }
            ::close(fd_);
            fd_ = -1;
            // A time-out or a failed fresh connection stops retrying. Retrying after a time-out
            // would wait again and resend a command that was already sent.
            if (o.timedOut || fresh) break;
        }
        noteDown("no reply");
        return std::nullopt;
    }

private:
    struct Outcome {
        bool ok = false;
        bool timedOut = false;
        std::string reply;
    };

    bool connectNow()
    {
        int fd = controllerConnect();
        if (fd < 0) {
            noteDown(std::strerror(errno));
            return false;
        }
        fd_ = fd;
        return true;
    }

    Outcome exchange(const std::string& command)
    {
        Outcome out;
        auto reply = controllerExchange(fd_, command, kControllerReplyMs, &out.timedOut);
        out.ok = reply.has_value();
        if (reply) out.reply = *reply;
        return out;
    }

    void noteDown(const char* why)
    {
        // Logs once per outage. down_ stays set until a request succeeds, which logs the recovery.
        if (!down_) syslog(LOG_ERR, "Board controller unreachable: %s", why);
        down_ = true;
    }

    std::mutex mu_;
    int fd_ = -1;
    pid_t pid_ = 0;
    bool down_ = false;
};

Controller& controller()
{
    static Controller* c = new Controller;  // never destroyed: usable from atexit handlers
    return *c;
}

bool validKey(const std::string& key)
{
    // Keys travel as one word on a space-separated command line, so whitespace would split them.
    if (key.empty()) return false;
    for (char ch : key)
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') return false;
    return true;
}

}  // namespace

// Returns 1 with the value for "ok <value>", and 1 with an empty value for a bare "ok". It returns
// 0 for an invalid key or any other reply, and -1 when the controller cannot be reached. For
// example, "ok 23" gives "23".
int storeQuery(const std::string& key, std::string& value)
{
    if (!validKey(key)) return 0;
    auto reply = controller().request("board get " + key);
    if (!reply) return -1;
    if (reply->rfind("ok ", 0) == 0) {
        value = reply->substr(3);
        return 1;
    }
    if (*reply == "ok") {
        value.clear();
        return 1;
    }
    return 0;
}

std::optional<std::string> storeGet(const std::string& key)
{
    std::string v;
    if (storeQuery(key, v) != 1) return std::nullopt;
    return v;
}

std::optional<long long> storeInt(const std::string& v)
{
    if (v.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    // strtoll skips leading whitespace and sets ERANGE on overflow, which is rejected here. For
    // example, "12  " gives 12, while "12x", "" and "99999999999999999999" give nothing.
    if (errno != 0 || end == v.c_str()) return std::nullopt;
    while (*end == ' ') ++end;
    if (*end != '\0') return std::nullopt;
    return n;
}

std::optional<long long> storeGetInt(const std::string& key)
{
    auto v = storeGet(key);
    if (!v) return std::nullopt;
    return storeInt(*v);
}

std::optional<std::vector<std::optional<std::string>>> storeParseMany(const std::string& reply, size_t count)
{
    // The prefix test runs first, so reply is non-empty when back() is read. A trailing space
    // would leave an empty last word.
    if (reply.rfind("ok ", 0) != 0 || reply.back() == ' ') return std::nullopt;
    std::vector<std::optional<std::string>> values;
    // For example, "ok a - c" with count 3 gives {"a", nothing, "c"}. A "-" marks a key without a
    // value, and a doubled space or a word count other than count rejects the whole reply.
    for (size_t p = 3; p < reply.size();) {
        // find returns npos for the last word, and min turns that into the string's end.
        size_t end = std::min(reply.find(' ', p), reply.size());
        if (end == p) return std::nullopt;  // an empty word: not our list
        std::string word = reply.substr(p, end - p);
        values.push_back(word == "-" ? std::nullopt : std::optional<std::string>(std::move(word)));
        p = end + 1;
    }
    if (values.size() != count) return std::nullopt;
    return values;
}

int storeGetMany(const std::vector<std::string>& keys, std::vector<std::optional<std::string>>& values)
{
    // Every slot starts empty. Invalid keys are not sent and stay empty, and if no key is valid,
    // the controller is not contacted at all.
    values.assign(keys.size(), std::nullopt);
    std::string command = "board mget";
    std::vector<size_t> asked;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!validKey(keys[i])) continue;
        command += " " + keys[i];
        asked.push_back(i);
    }
    if (asked.empty()) return 1;
    auto reply = controller().request(command);
    if (!reply) return -1;
    if (auto got = storeParseMany(*reply, asked.size())) {
        // asked maps the j-th word of the reply back to its key's slot in values.
        for (size_t j = 0; j < asked.size(); ++j) values[asked[j]] = std::move((*got)[j]);
        return 1;
    }
    // An older controller refuses mget: ask key by key.
    for (size_t i : asked) {
        std::string v;
        // A key the controller lacks leaves its slot empty. Any unreachable query fails the whole
        // call.
        int found = storeQuery(keys[i], v);
        if (found < 0) return -1;
        if (found == 1) values[i] = std::move(v);
    }
    return 1;
}

bool storeSet(const std::string& key, const std::string& value)
{
    // The value may contain spaces, because it is the rest of the line, but a line end would end
    // the request early. Only an exact "ok" counts as success.
    if (!validKey(key) || value.find_first_of("\r\n") != std::string::npos) return false;
    auto reply = controller().request("board set " + key + " " + value);
    return reply && *reply == "ok";
}

bool storeSetInt(const std::string& key, long long value) { return storeSet(key, std::to_string(value)); }

int storeRequest(const std::string& command, std::string& text)
{
    auto reply = controller().request(command);
    if (!reply) return -1;
    // Both "ok" and "ok " give empty text. "err x" gives "x" with 0, and any other reply is
    // returned whole with 0.
    if (*reply == "ok" || reply->rfind("ok ", 0) == 0) {
        text = reply->size() > 3 ? reply->substr(3) : "";
        return 1;
    }
    text = reply->rfind("err ", 0) == 0 ? reply->substr(4) : *reply;
    return 0;
}

}  // namespace board

// Storage devices the board has plugged: "storage.<slot>.port", ".name" and
// ".id" in the store.
extern "C" int boardStorageInfoGet(int slot, uint32_t* port, char* name, size_t nameSize, char* id, size_t idSize)
{
    const std::string key = "storage." + std::to_string(slot) + ".";
    const auto p = board::storeGetInt(key + "port");
    // Returns -1 when the port is missing or not a whole number, or a buffer is unusable. In that
    // case nothing is written.
    if (!p || !port || !name || !id || nameSize == 0 || idSize == 0) return -1;
    *port = static_cast<uint32_t>(*p);
    const std::string n = board::storeGet(key + "name").value_or("");
    const std::string i = board::storeGet(key + "id").value_or("");
    // A missing name or id becomes an empty string. snprintf truncates to the buffer and always
    // terminates it.
    std::snprintf(name, nameSize, "%s", n.c_str());
    std::snprintf(id, idSize, "%s", i.c_str());
    return 0;
}

// A device whose medium is failing ("storage.<slot>.corrupt" 1): what is read
// from it is not what was written. Flips bits of the bytes read; 1 when it did.
extern "C" int boardStorageReadFault(int slot, void* data, size_t length)
{
    const auto bad = board::storeGetInt("storage." + std::to_string(slot) + ".corrupt");
    if (!bad || *bad == 0 || !data) return 0;
    auto* p = static_cast<unsigned char*>(data);
    // Flips the lowest bit of every 16th byte from the first. For example, length 40 changes bytes
    // 0, 16 and 32, and length 0 changes nothing but still returns 1.
    for (size_t i = 0; i < length; i += 16) p[i] ^= 0x01;
    return 1;
}
