#include "pdu/mail.h"

#include <fcntl.h>
#include <cJSON.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pdu/ipc.h"
#include "pdu/labels.h"

namespace {

constexpr mqd_t kNoQueue = static_cast<mqd_t>(-1);
constexpr mode_t kMailQueueMode = 0770;

std::mutex gMutex;
mqd_t gQueue = kNoQueue;

// Caller holds gMutex.
bool ensureOpen()
{
    if (gQueue == kNoQueue) {
        gQueue = pdu::mqCreate(kMailQueueName, kMailQueueDepth, kMailMessageSize, kMailQueueMode);
    }
    return gQueue != kNoQueue;
}

std::string render(std::string_view tag, std::string_view msg)
{
    std::string result;
    cJSON* root = cJSON_CreateObject();
    if (!root) {
        return result;
    }
    const std::string t(tag), m(msg);
    cJSON_AddStringToObject(root, "tag", t.c_str());
    cJSON_AddStringToObject(root, "msg", m.c_str());
    if (char* text = cJSON_PrintUnformatted(root)) {
        result = text;
        std::free(text);
    }
    cJSON_Delete(root);
    return result;
}

// Longest prefix of s, ending on a character boundary, of at most n bytes.
std::string_view utf8Prefix(std::string_view s, size_t n) { return s.substr(0, pduUtf8Cut(s, n)); }

// The longest cut of the field chosen by cutMsg that still fits the message.
std::string fitted(std::string_view tag, std::string_view msg, bool cutMsg)
{
    std::string_view whole = cutMsg ? msg : tag;
    size_t lo = 0, hi = whole.size();
    std::string best = cutMsg ? render(tag, "") : render("", "");
    // Escapes make the printed length grow with the cut, never shrink, so a
    // binary search over the cut finds the longest one that fits.
    while (lo < hi) {
        const size_t mid = lo + (hi - lo + 1) / 2;
        const std::string_view part = utf8Prefix(whole, mid);
        std::string text = cutMsg ? render(tag, part) : render(part, "");
        if (!text.empty() && text.size() <= static_cast<size_t>(kMailMessageSize)) {
            best = std::move(text);
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return best;
}

}  // namespace

// The JSON text of one notification, never longer than a queue message:
// msg is shortened first, the subject only when it alone is too long.
std::string pduMailNotificationBuild(const char* tag, const char* text)
{
    const std::string_view t = tag ? tag : "";
    const std::string_view m = text ? text : "";
    std::string full = render(t, m);
    if (full.size() <= static_cast<size_t>(kMailMessageSize)) {
        return full;
    }
    if (render(t, "").size() <= static_cast<size_t>(kMailMessageSize)) {
        return fitted(t, m, true);
    }
    return fitted(t, "", false);
}

int pduSMTPBegin()
{
    std::lock_guard<std::mutex> g(gMutex);
    return ensureOpen() ? 0 : -1;
}

void pduSMTPEnd()
{
    std::lock_guard<std::mutex> g(gMutex);
    pdu::mqClose(gQueue);
    gQueue = kNoQueue;
}

int pduSMTPSend(const char* tag, const char* text)
{
    const std::string message = pduMailNotificationBuild(tag, text);
    if (message.empty()) {
        return -1;
    }
    std::lock_guard<std::mutex> g(gMutex);
    if (!ensureOpen()) {
        return -1;
    }
    return pdu::mqSend(gQueue, message.data(), message.size(), 0);
}

int pduSMTPGet(char* buffer, size_t capacity, int timeoutMs)
{
    if (!buffer || capacity == 0) {
        return -1;
    }
    std::memset(buffer, 0, capacity);
    mqd_t q;
    long size = kMailMessageSize;
    {
        std::lock_guard<std::mutex> g(gMutex);
        if (!ensureOpen()) {
            return -1;
        }
        q = gQueue;
        mq_attr attr{};
        if (mq_getattr(q, &attr) == 0 && attr.mq_msgsize > size) {
            size = attr.mq_msgsize;
        }
    }
    std::vector<char> message(static_cast<size_t>(size));
    const ssize_t n = pdu::mqReceive(q, message.data(), message.size(), timeoutMs);
    if (n <= 0) {
        return -1;
    }
    const size_t copied = static_cast<size_t>(n) < capacity - 1 ? static_cast<size_t>(n) : capacity - 1;
    std::memcpy(buffer, message.data(), copied);
    return 0;
}
