// libboard's own declarations shared between its sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board.h"

namespace board {

struct LineDescription {
    int line;
    const char* device;
    uint32_t type;
};
constexpr int kLineCount = 5;
extern const LineDescription kLines[kLineCount];

// The board's I/O controller (see board.h): one request, one reply line.
// Socket path of the controller.
constexpr const char* kControllerSocket = "/run/pdusim.sock";
// Longest wait for one reply.
constexpr int kControllerReplyMs = 2000;

// A connection of its own to the controller (-1, errno set, on failure), and
// one exchange on it: the reply line, or nothing on failure or time-out.
int controllerConnect();
std::optional<std::string> controllerExchange(int fd, const std::string& command, int replyMs, bool* timedOut);

// "board get <key>": the value, or nothing when the key is unknown or the
// controller cannot be reached.
std::optional<std::string> storeGet(const std::string& key);
// The same, telling a missing key (0) from an unreachable controller (-1); 1 found.
int storeQuery(const std::string& key, std::string& value);
std::optional<long long> storeGetInt(const std::string& key);
// A stored value as a whole decimal number (trailing blanks allowed), or nothing.
std::optional<long long> storeInt(const std::string& value);
// "board mget <key> ...": per key its value, or nothing when the key is
// missing or its value does not fit the reply's list (blanks, empty): meant
// for values of one word, such as numbers. 1 answered, -1 the controller
// cannot be reached. A controller that refuses mget is asked key by key.
int storeGetMany(const std::vector<std::string>& keys, std::vector<std::optional<std::string>>& values);
// The reply to an mget of count keys: "ok" and count words, "-" for a key
// without a value; nothing when the line is not that.
std::optional<std::vector<std::optional<std::string>>> storeParseMany(const std::string& reply, size_t count);
// "board set <key> <value>": true when the controller took it.
bool storeSet(const std::string& key, const std::string& value);
bool storeSetInt(const std::string& key, long long value);
// One raw request ("board get ...", "board set ..."): 1 "ok" with the rest in
// text, 0 "err" with its text, -1 the controller cannot be reached.
int storeRequest(const std::string& command, std::string& text);

}  // namespace board
