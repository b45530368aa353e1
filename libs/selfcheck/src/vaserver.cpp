// The production server's client.
#include "selfcheck/vaserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <cJSON.h>

#include "pdu/files.h"
#include "pdu/identity.h"
#include "selfcheck/selfcheck.h"

namespace {

// The one connection every request uses; server_connect refuses a second while serverConnected is
// set.
int serverSocket = -1;
bool serverConnected = false;
// Bounds a whole answer in server_receive_data; vaServerReceiveTimeoutSet changes it.
int receiveTimeoutMs = kVaReceiveTimeoutMs;

// Label and time answers land here.
char answerBuffer[kVaAnswerMax + 1];

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline)
{
    // Floored at 0 so poll gets a zero timeout and returns at once, rather than a negative one,
    // which would mean waiting without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// A connect that gives up after kVaConnectTimeoutMs (a host on the factory
// network that is off would otherwise hold the stage for minutes).
bool connectWithin(int fd, const sockaddr_in& address)
{
    const int flags = fcntl(fd, F_GETFL);
    // Non-blocking only for the connect, which then returns EINPROGRESS instead of waiting.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // An immediate success leaves rc at 0, and any error other than EINPROGRESS fails at once.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = -1;
        // Becoming writable in time means the attempt ended, not that it succeeded, and SO_ERROR
        // tells which; a timeout or poll error leaves rc at -1.
        if (poll(&p, 1, kVaConnectTimeoutMs) == 1) {
            int error = 0;
            socklen_t len = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
                rc = 0;
            }
        }
    }
    // The original flags return on every path, so later send and recv calls block as usual.
    fcntl(fd, F_SETFL, flags);
    return rc == 0;
}

std::string cpuidText()
{
    unsigned char id[16] = {};
    getCpuid(id);
    char text[33];
    for (int i = 0; i < 16; ++i) {
        // Each byte becomes two lowercase hex digits, and snprintf's terminator after the last
        // pair ends the 32-character text in the 33rd byte.
        std::snprintf(text + 2 * i, 3, "%02x", id[i]);
    }
    return text;
}

std::string versionOr(int (*get)(char*, size_t))
{
    char buffer[20] = {};
    // A failing getter or an empty answer gives "unknown", so the report always carries some text.
    if (get(buffer, sizeof buffer) != 0 || !buffer[0]) {
        return "unknown";
    }
    return buffer;
}

// Prints and sends one request object (freed here).
int sendObject(cJSON* object)
{
    // Takes ownership: the object is deleted even when printing fails.
    char* text = object ? cJSON_PrintUnformatted(object) : nullptr;
    cJSON_Delete(object);
    if (!text) {
        return -1;
    }
    const int rc = server_send_data(text, std::strlen(text));
    cJSON_free(text);
    return rc;
}

// The answer to a label or time request, parsed; null when none came or it
// is not JSON.
cJSON* receiveObject()
{
    // Cleared and filled with at most kVaAnswerMax bytes, one fewer than the buffer holds, so the
    // text stays NUL-terminated for cJSON_Parse.
    std::memset(answerBuffer, 0, sizeof answerBuffer);
    if (server_receive_data(answerBuffer, kVaAnswerMax) != 0) {
        return nullptr;
    }
    return cJSON_Parse(answerBuffer);
}

// A label request: sent, its answer's "success" true.
int labelRequest(cJSON* object)
{
    if (sendObject(object) != 0) {
        return -1;
    }
    cJSON* answer = receiveObject();
    // A missing or non-JSON answer, or a "success" that is absent or not true, counts as failure.
    const int rc = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(answer, "success")) ? 0 : -1;
    cJSON_Delete(answer);
    return rc;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The settings file's server, when it names one whole.
bool settingsServer(std::string* address, int* port)
{
    // Zero-filled and read with one byte to spare, so at most 63 bytes arrive terminated; a longer
    // file is cut off and then usually fails to parse.
    char text[64] = {};
    int fd = open(VA_SERVER_SETTINGS_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) {
        return false;
    }
    cJSON* root = cJSON_Parse(text);
    const cJSON* ip = cJSON_GetObjectItemCaseSensitive(root, "server_ip");
    const cJSON* portItem = cJSON_GetObjectItemCaseSensitive(root, "server_port");
    // Needs a string address and a port from 1 to 65535; a fractional port such as 8080.7 passes
    // and truncates to 8080, while the address is checked later by server_connect.
    bool ok =
        cJSON_IsString(ip) && cJSON_IsNumber(portItem) && portItem->valuedouble >= 1 && portItem->valuedouble <= 65535;
    if (ok) {
        *address = ip->valuestring;
        *port = int(portItem->valuedouble);
    }
    cJSON_Delete(root);
    return ok;
}

}  // namespace

// --- low level ---

int server_connect(const char* address, int port)
{
    // A second connect while one is open is refused, not replaced.
    if (serverConnected || !address) {
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::puts("Socket creation failed!");
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    // Rejects out-of-range ports and any text inet_pton does not read as an IPv4 address, closing
    // the socket on every failure path.
    if (port < 1 || port > 65535 || inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        std::printf("Server IP address is wrong: %s:%d\n", address, port);
        close(fd);
        return -1;
    }
    if (!connectWithin(fd, sa)) {
        std::puts("Error connecting to server!");
        close(fd);
        return -1;
    }
    serverSocket = fd;
    serverConnected = true;
    return 0;
}

int server_disconnect()
{
    if (!serverConnected) {
        return -1;
    }
    close(serverSocket);
    serverSocket = -1;
    serverConnected = false;
    return 0;
}

int server_send_data(const void* data, size_t length)
{
    if (!serverConnected || !data || length == 0) {
        return -1;
    }
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // send may take only part of the buffer, so the loop moves past what went and retries on
        // EINTR; MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        const ssize_t n = send(serverSocket, p, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::printf("Error sending data to server: %s\n", std::strerror(errno));
            return -1;
        }
        p += n;
        length -= size_t(n);
    }
    return 0;
}

int server_receive_data(char* buffer, size_t size)
{
    if (!serverConnected || !buffer || size == 0) {
        return -1;
    }
    // One deadline covers the whole answer: if the first chunk takes 3 s of a 5 s timeout, later
    // polls wait at most 2 s.
    const auto deadline = Clock::now() + std::chrono::milliseconds(receiveTimeoutMs);
    VaObjectScanner scanner;
    size_t got = 0;
    while (got < size) {
        pollfd p{serverSocket, POLLIN, 0};
        const int ready = poll(&p, 1, msLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Any data already read is discarded with the -1.
        if (ready <= 0) {
            return -1;  // silent past the deadline, or an error
        }
        const ssize_t n = recv(serverSocket, buffer + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;  // closed
        }
        // Only as far as the object goes: anything after it is not ours.
        for (ssize_t i = 0; i < n; ++i) {
            // Stops at the first byte that completes the object or shows it is not one. After a
            // complete object, the rest of this read is zeroed so the parse sees the object alone;
            // after a non-object the bytes stay and the parse rejects them.
            if (scanner.feed(buffer[got + size_t(i)]) != VaObjectScanner::State::More) {
                if (scanner.state() == VaObjectScanner::State::Complete) {
                    std::memset(buffer + got + size_t(i) + 1, 0, size_t(n - i - 1));
                }
                return 0;
            }
        }
        got += size_t(n);
    }
    // Closed or full before the object ended: the caller's parse judges.
    return got > 0 ? 0 : -1;
}

// Zero or a negative value restores the default.
void vaServerReceiveTimeoutSet(int ms) { receiveTimeoutMs = ms > 0 ? ms : kVaReceiveTimeoutMs; }

// --- requests ---

int vaServerConnect()
{
    std::string address;
    int port = 0;
    // Tries the settings file's server first, falling back to the default when the file is absent
    // or malformed or that server cannot be reached.
    if (settingsServer(&address, &port) && server_connect(address.c_str(), port) == 0) {
        return 0;
    }
    return server_connect(VA_SERVER_DEFAULT_ADDRESS, kVaServerDefaultPort);
}

int vaServerDisconnect() { return server_disconnect(); }

int vaClientSendTestsResults(const char* model, const SelftestSlot* slots, int operatorNumber)
{
    // With no slots nothing is sent, and 0 is returned.
    if (!slots) {
        return 0;
    }
    cJSON* root = cJSON_CreateObject();
    cJSON* report = cJSON_AddArrayToObject(root, "test_report");
    for (int i = 0; i < SELFTEST_SLOTS; ++i) {
        // Only slots that ran are reported, and "res" is true exactly when their error code is 0.
        if (!slots[i].run) {
            continue;
        }
        cJSON* item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "name", slots[i].name);
        cJSON_AddNumberToObject(item, "error", slots[i].result);
        cJSON_AddBoolToObject(item, "res", slots[i].result == 0);
        cJSON_AddItemToArray(report, item);
    }
    cJSON_AddTrueToObject(root, "gen3");
    cJSON_AddStringToObject(root, "model", model ? model : "");
    cJSON_AddStringToObject(root, "cpuid", cpuidText().c_str());
    cJSON_AddNumberToObject(root, "operator", operatorNumber);
    cJSON_AddStringToObject(root, "sw_rev", versionOr(pduSwVersionGet).c_str());
    cJSON_AddStringToObject(root, "hw_rev", versionOr(pduHwRevisionGet).c_str());
    // Only sends; vaServerGetAnswer reads the server's answer.
    return sendObject(root);
}

int vaServerGetAnswer(char* buffer, size_t size) { return server_receive_data(buffer, size); }

int vaClientPrintErrorLabel(const SelftestSlot* slots, int operatorNumber)
{
    if (!slots) {
        return 0;
    }
    cJSON* root = cJSON_CreateObject();
    cJSON_AddTrueToObject(root, "print_label");
    cJSON_AddTrueToObject(root, "gen3");
    cJSON* failed = cJSON_AddArrayToObject(root, "failed_tests");
    for (int i = 0; i < SELFTEST_SLOTS; ++i) {
        // Only slots that ran and failed go in, each as its code, so an all-passed run sends an
        // empty list.
        if (slots[i].run && slots[i].result != 0) {
            cJSON* item = cJSON_CreateObject();
            cJSON_AddNumberToObject(item, "code", slots[i].result);
            cJSON_AddItemToArray(failed, item);
        }
    }
    cJSON_AddNumberToObject(root, "operator", operatorNumber);
    return labelRequest(root);
}

int vaClientPrintDateLabel()
{
    cJSON* root = cJSON_CreateObject();
    cJSON_AddTrueToObject(root, "print_label");
    cJSON_AddTrueToObject(root, "print_date");
    return labelRequest(root);
}

int vaClientPrintProductLabel(const char* model, const char* mac, int serial, int operatorNumber)
{
    cJSON* root = cJSON_CreateObject();
    cJSON_AddTrueToObject(root, "print_label");
    cJSON_AddTrueToObject(root, "gen3");
    cJSON_AddStringToObject(root, "mac", mac ? mac : "");
    cJSON_AddStringToObject(root, "model", model ? model : "");
    cJSON_AddStringToObject(root, "cpuid", cpuidText().c_str());
    cJSON_AddNumberToObject(root, "serial", serial);
    cJSON_AddNumberToObject(root, "operator", operatorNumber);
    return labelRequest(root);
}

int64_t vaClientGetTime(int32_t* precision)
{
    static const char kRequest[] = "{\"get_date\":true}";
    // Sent without the string's terminating NUL.
    if (server_send_data(kRequest, sizeof kRequest - 1) != 0) {
        return -1;
    }
    std::memset(answerBuffer, 0, sizeof answerBuffer);
    if (server_receive_data(answerBuffer, kVaAnswerMax) != 0) {
        return -1;
    }
    int64_t timeMs = -1;
    int32_t ppm = kVaDefaultPrecisionPpm;
    // Every failure returns -1 and leaves *precision untouched.
    if (vaTimeAnswerParse(answerBuffer, &timeMs, &ppm) != 0) {
        return -1;
    }
    if (precision) {
        *precision = ppm;
    }
    return timeMs;
}

// --- answers ---

VaObjectScanner::State VaObjectScanner::feed(char c)
{
    // Complete and NotObject are final; later characters change nothing.
    if (state_ != State::More) {
        return state_;
    }
    if (depth_ == 0) {
        // Whitespace before the opening brace is skipped, and the first other character must be
        // '{'.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            return state_;
        }
        if (c != '{') {
            return state_ = State::NotObject;
        }
    }
    // Inside strings, quotes and backslash escapes are tracked and brackets ignored, so in
    // {"a":"}"} only the last brace closes the object.
    if (inString_) {
        if (escaped_) {
            escaped_ = false;
        } else if (c == '\\') {
            escaped_ = true;
        } else if (c == '"') {
            inString_ = false;
        }
    } else if (c == '"') {
        inString_ = true;
    } else if (c == '{' || c == '[') {
        // Braces and square brackets share one depth counter, and the object is complete when it
        // falls back to 0.
        ++depth_;
    } else if (c == '}' || c == ']') {
        if (--depth_ == 0) {
            state_ = State::Complete;
        }
    }
    return state_;
}

bool vaMacAddressValid(const char* text)
{
    if (!text || std::strlen(text) != 17) {
        return false;
    }
    for (int i = 0; i < 17; ++i) {
        // Positions 2, 5, 8, 11 and 14 must be colons and all others hex digits of either case, as
        // in 00:1A:2b:3C:4d:5E.
        if (i % 3 == 2 ? text[i] != ':' : !isHex(text[i])) {
            return false;
        }
    }
    return true;
}

VaAnswerCheck vaReportAnswerParse(const char* text, VaReportAnswer* answer)
{
    cJSON* root = text ? cJSON_Parse(text) : nullptr;
    if (!root) {
        // Null or unparsable text is NotJson; JSON lacking the required fields is Wrong.
        return VaAnswerCheck::NotJson;
    }
    VaAnswerCheck result = VaAnswerCheck::Wrong;
    const cJSON* success = cJSON_GetObjectItemCaseSensitive(root, "success");
    const cJSON* mac = cJSON_GetObjectItemCaseSensitive(root, "mac");
    const cJSON* mac2 = cJSON_GetObjectItemCaseSensitive(root, "mac2");
    const cJSON* serial = cJSON_GetObjectItemCaseSensitive(root, "serial");
    // A serial of 0 or 12.5 makes the answer Wrong, as does a mac2 that is a string but not a
    // valid address; a mac2 that is absent or not a string is ignored.
    if (cJSON_IsTrue(success) && cJSON_IsString(mac) && vaMacAddressValid(mac->valuestring) &&
        (!cJSON_IsString(mac2) || vaMacAddressValid(mac2->valuestring)) && cJSON_IsNumber(serial) &&
        serial->valuedouble >= 1 && serial->valuedouble <= 2147483647.0 &&
        serial->valuedouble == std::floor(serial->valuedouble)) {
        VaReportAnswer out{};
        // 18 bytes: the 17 checked characters and their terminator.
        std::memcpy(out.mac, mac->valuestring, 18);
        if (cJSON_IsString(mac2)) {
            std::memcpy(out.mac2, mac2->valuestring, 18);
        }
        out.serial = int32_t(serial->valuedouble);
        // The answer is written only on Ok, and a null pointer just validates.
        if (answer) {
            *answer = out;
        }
        result = VaAnswerCheck::Ok;
    }
    cJSON_Delete(root);
    return result;
}

int vaTimeAnswerParse(const char* text, int64_t* timeMs, int32_t* precision)
{
    cJSON* root = text ? cJSON_Parse(text) : nullptr;
    // With a null root both items are null, so the check below fails and -1 is returned.
    const cJSON* time = cJSON_GetObjectItemCaseSensitive(root, "time_ms");
    const cJSON* ppm = cJSON_GetObjectItemCaseSensitive(root, "precision_ppm");
    // Up to 2^53: a whole number of milliseconds a double holds exactly.
    int rc = -1;
    // A fractional time is truncated, so 1500.9 gives 1500.
    if (cJSON_IsNumber(time) && time->valuedouble >= 0 && time->valuedouble <= 9007199254740992.0) {
        rc = 0;
        if (timeMs) {
            *timeMs = int64_t(time->valuedouble);
        }
        if (precision) {
            *precision = kVaDefaultPrecisionPpm;
            // An out-of-range precision is clamped to the int32 limits; when it is absent or not a
            // number, the default stays.
            if (cJSON_IsNumber(ppm)) {
                *precision = int32_t(std::fmax(-2147483648.0, std::fmin(2147483647.0, ppm->valuedouble)));
            }
        }
    }
    cJSON_Delete(root);
    return rc;
}
