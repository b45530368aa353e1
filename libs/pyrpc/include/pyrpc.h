// libpyrpc: the request channel between a user script acting as a device
// driver and extdevd. Per device name N the service binds a request socket
// "/tmp/mpydev-N-serv.sock", the script a response socket
// "/tmp/mpydev-N-client.sock" (Unix datagram sockets). The script sends one
// ScriptRequestMessage (up to 16 requests), the service carries them out on
// the device's line and sends back one ScriptResponseMessage.
//
// The service side is used by extdevd's main thread, the script side by one
// script per device: each side keeps a plain table of the names it opened.
//
// Names: a name is part of a path, so an empty name, one holding "/" or "..",
// or one longer than 20 characters opens nothing. Whatever stands at a
// socket's name (another account's socket, a link, a file) is cleared before
// the bind. Sockets are 0660: the service's belongs to the scripts account's
// group when that account exists.
//
// Senders: the service takes requests only from root and the scripts
// account, and answers only to a response socket of the request's sender;
// a script sends only to the service's socket of root's and takes responses
// only from root.
#pragma once

// The sockets' names: a format with the device name.
#define PDU_MPYDEV_REQUEST_PATH "/tmp/mpydev-%s-serv.sock"
#define PDU_MPYDEV_RESPONSE_PATH "/tmp/mpydev-%s-client.sock"

#include <cstddef>
#include <cstdint>

extern "C" {

enum MpydevResult : uint32_t {
    MPYDEV_OK = 0,
    MPYDEV_ERR_RESPONSE_SOCKET = 1,
    MPYDEV_ERR_REQUEST_SOCKET = 2,
    MPYDEV_ERR_SEND_RESPONSE = 3,
    MPYDEV_ERR_SEND_REQUEST = 4,
    MPYDEV_ERR_NULL = 5,
    MPYDEV_ERR_TOO_MUCH = 6,
    MPYDEV_ERR_NOTHING = 7,
};

enum ScriptRequestType : uint32_t {
    SCRIPT_REQ_MODBUS_WRITE = 0,
    SCRIPT_REQ_MODBUS_READ = 1,
    SCRIPT_REQ_STATUS = 2,
    SCRIPT_REQ_TEXT1 = 3,
    SCRIPT_REQ_TEXT2 = 4,
    SCRIPT_REQ_VALUE = 5,
    SCRIPT_REQ_RAW = 6,
};

// Response error word: none, no answer or not carried out, request refused;
// any other value is the Modbus master's code.
enum ScriptResponseError : uint32_t {
    SCRIPT_ERR_NONE = 0,
    SCRIPT_ERR_NO_ANSWER = 1,
    SCRIPT_ERR_REFUSED = 3,
};

constexpr int kScriptMaxRequests = 16;
constexpr int kScriptTextLength = 128;
constexpr int kScriptValueCount = 100;
constexpr int kScriptMaxRegisters = 128;
constexpr int kScriptRawLength = 255;
constexpr int kScriptDataLength = 260;
constexpr int kMpydevMaxNames = 50;
constexpr int kMpydevNameLength = 21;  // table entries, compared on 21 characters

struct ScriptRequest {
    uint32_t type;  // ScriptRequestType
    union {
        struct {
            uint32_t function;
            uint16_t first;
            uint16_t count;
            uint16_t values[kScriptMaxRegisters];
        } modbus;
        uint32_t status;  // PduStatus_t
        char text[kScriptTextLength];
        struct {
            uint8_t index;
            uint8_t pad[3];
            uint32_t value;
        } value;
        struct {
            uint8_t length;
            uint8_t frame[kScriptRawLength];
        } raw;
        uint8_t bytes[264];
    } u;
    uint32_t tag;
};
static_assert(sizeof(ScriptRequest) == 272);
static_assert(offsetof(ScriptRequest, u.modbus.function) == 4);
static_assert(offsetof(ScriptRequest, u.modbus.first) == 8);
static_assert(offsetof(ScriptRequest, u.modbus.count) == 10);
static_assert(offsetof(ScriptRequest, u.modbus.values) == 12);
static_assert(offsetof(ScriptRequest, u.value.value) == 8);
static_assert(offsetof(ScriptRequest, u.raw.frame) == 5);
static_assert(offsetof(ScriptRequest, tag) == 268);

struct ScriptRequestMessage {
    uint8_t count;  // 1 to 16
    uint8_t pad[3];
    ScriptRequest requests[kScriptMaxRequests];
};
static_assert(sizeof(ScriptRequestMessage) == 4356);
static_assert(offsetof(ScriptRequestMessage, requests) == 4);

struct ScriptResponse {
    uint8_t ok;  // 1 done, 0 failed
    uint8_t pad[3];
    uint32_t error;  // ScriptResponseError or the master's code
    uint8_t length;  // of data, 0 to 260
    uint8_t data[kScriptDataLength];
    uint8_t pad2[3];
    uint32_t tag;
};
static_assert(sizeof(ScriptResponse) == 276);
static_assert(offsetof(ScriptResponse, error) == 4);
static_assert(offsetof(ScriptResponse, length) == 8);
static_assert(offsetof(ScriptResponse, data) == 9);
static_assert(offsetof(ScriptResponse, tag) == 272);

struct ScriptResponseMessage {
    uint8_t count;
    uint8_t pad[3];
    ScriptResponse responses[kScriptMaxRequests];
};
static_assert(sizeof(ScriptResponseMessage) == 4420);
static_assert(offsetof(ScriptResponseMessage, responses) == 4);

extern const char* const errorStrings[8];

// Service side.
uint32_t mpydevInitRequests(const char* name);
uint32_t mpydevDeinitRequests(const char* name);
// timeoutMs < 0 waits without limit.
uint32_t mpydevRecieveRequests(const char* name, ScriptRequestMessage* message, int timeoutMs);
uint32_t mpydevSendResponses(const char* name, const ScriptResponseMessage* message);

// Script side.
uint32_t mpydevSendRequests(const char* name, const ScriptRequestMessage* message);
uint32_t mpydevRecieveResponses(const char* name, ScriptResponseMessage* message, int timeoutMs);

// Text of a result code; nullptr for codes 8 and above.
const char* mpydevErrorStringGet(uint32_t code);

// True for a name that may be part of a socket path (see above).
bool mpydevNameUsable(const char* name);

}  // extern "C"
