// The scripts service's request socket "/tmp/scriptsd.sock": a user script
// sends one ScriptsServiceRequest datagram (exactly 63720 bytes) from a
// datagram socket of its own, named in inboxPath, and gets one
// ScriptsServiceResponse (exactly 63412 bytes) there. Little-endian; a
// datagram of any other size is dropped without an answer.
//
// The service serves only root and the account "scriptuser" (the sender's
// credentials travel with each datagram), and answers only to an inbox that
// is a socket of the sender's own.
#pragma once

#include <cstddef>
#include <cstdint>

#define PDU_SCRIPTS_SOCKET "/tmp/scriptsd.sock"

constexpr size_t kScriptsPayloadSize = 63404;
constexpr size_t kScriptsRequestSize = 63720;
constexpr size_t kScriptsResponseSize = 63412;
constexpr size_t kScriptsInboxSize = 260;
constexpr size_t kScriptsFileBufferSize = 16384;
constexpr size_t kScriptsBroadcastMax = 120;

enum ScriptsRequestType : uint32_t {
    SCRIPTS_REQ_INPUTS_GET = 1,
    SCRIPTS_REQ_INPUTS_SAVE = 2,
    SCRIPTS_REQ_OUTLET_SWITCH = 3,
    SCRIPTS_REQ_CPDUS_GET = 4,
    SCRIPTS_REQ_CPDUS_SAVE = 5,
    SCRIPTS_REQ_DEVICES_GET = 6,
    SCRIPTS_REQ_DEVICES_SAVE = 7,
    SCRIPTS_REQ_LOG = 8,
    SCRIPTS_REQ_BROADCAST = 9,
    SCRIPTS_REQ_SCRIPTS_GET = 10,
    SCRIPTS_REQ_SCRIPTS_SAVE = 11,
    SCRIPTS_REQ_SCRIPT_ENABLE = 12,
    SCRIPTS_REQ_LOAD_TFTP = 13,
    SCRIPTS_REQ_LOAD_STORAGE = 14,
    SCRIPTS_REQ_SCRIPT_REMOVE = 15,
    SCRIPTS_REQ_STORAGE_LIST = 16,
    SCRIPTS_REQ_INFO_GET = 17,
    SCRIPTS_REQ_LAN_GET = 18,
    SCRIPTS_REQ_FILE_WRITE = 19,
    SCRIPTS_REQ_FILE_READ = 20,
    SCRIPTS_REQ_FILE_REMOVE = 21,
    SCRIPTS_REQ_FILE_COPY = 22,
    SCRIPTS_REQ_DOUT = 23,
    SCRIPTS_REQ_RESOLVE = 24,
    SCRIPTS_REQ_DOORHUB_POWER = 25,
};

// What the answer's data holds.
enum ScriptsResponseKind : uint32_t {
    SCRIPTS_DATA_NONE = 1,  // nothing, or the bytes of a file read
    SCRIPTS_DATA_INPUTS = 2,
    SCRIPTS_DATA_DEVICES = 3,
    SCRIPTS_DATA_CPDUS = 4,
    SCRIPTS_DATA_SCRIPTS = 5,
    SCRIPTS_DATA_STORAGE = 6,
    SCRIPTS_DATA_INFO = 7,
    SCRIPTS_DATA_LAN = 8,
    SCRIPTS_DATA_ADDRESS = 9,
};

#pragma pack(push, 4)

// Payload layouts by type (offsets from the start of the request).
struct ScriptsOutletSwitch {  // type 3
    uint8_t unit;
    uint8_t outlet;
    uint8_t state;
};
struct ScriptsScriptTarget {  // types 12, 14, 15
    char name[51];
    uint8_t enabled;  // 12
    uint8_t storage;  // 14
};
struct ScriptsFileRequest {  // types 19-22
    uint8_t storage;
    char name[259];
    uint32_t size;                         // 19, 20
    uint8_t data[kScriptsFileBufferSize];  // 19
};
struct ScriptsDout {  // type 23
    uint8_t index;
    uint8_t level;
};
struct ScriptsResolve {  // type 24
    char host[256];
    uint8_t ipv6;
};
struct ScriptsDoorhubPower {  // type 25
    uint8_t doorhub;
    uint8_t pad0[3];
    uint32_t status;
};

struct ScriptsServiceRequest {
    uint32_t type;  // ScriptsRequestType
    char scriptName[52];
    union {
        uint8_t raw[kScriptsPayloadSize];
        char text[kScriptsPayloadSize];  // types 8, 9, 13
        ScriptsOutletSwitch outlet;
        ScriptsScriptTarget target;
        ScriptsFileRequest file;
        ScriptsDout dout;
        ScriptsResolve resolve;
        ScriptsDoorhubPower doorhub;
    } payload;
    char inboxPath[kScriptsInboxSize];
};

struct ScriptsServiceResponse {
    uint32_t kind;  // ScriptsResponseKind
    uint8_t ok;     // 1 done, 0 refused or failed
    uint8_t pad0[3];
    uint8_t data[kScriptsPayloadSize];
};

#pragma pack(pop)

static_assert(sizeof(ScriptsServiceRequest) == kScriptsRequestSize);
static_assert(offsetof(ScriptsServiceRequest, scriptName) == 4);
static_assert(offsetof(ScriptsServiceRequest, payload) == 56);
static_assert(offsetof(ScriptsServiceRequest, inboxPath) == 63460);
static_assert(offsetof(ScriptsServiceRequest, payload.outlet.outlet) == 57);
static_assert(offsetof(ScriptsServiceRequest, payload.outlet.state) == 58);
static_assert(offsetof(ScriptsServiceRequest, payload.target.enabled) == 107);
static_assert(offsetof(ScriptsServiceRequest, payload.target.storage) == 108);
static_assert(offsetof(ScriptsServiceRequest, payload.file.name) == 57);
static_assert(offsetof(ScriptsServiceRequest, payload.file.size) == 316);
static_assert(offsetof(ScriptsServiceRequest, payload.file.data) == 320);
static_assert(offsetof(ScriptsServiceRequest, payload.dout.level) == 57);
static_assert(offsetof(ScriptsServiceRequest, payload.resolve.ipv6) == 312);
static_assert(offsetof(ScriptsServiceRequest, payload.doorhub.status) == 60);
static_assert(sizeof(ScriptsServiceResponse) == kScriptsResponseSize);
static_assert(offsetof(ScriptsServiceResponse, ok) == 4);
static_assert(offsetof(ScriptsServiceResponse, data) == 8);
