// The external-devices command channel (ExtdevCommandChannel): other programs
// ask extdevd for a firmware update of one device, a command to one device
// or the same command to a list of devices; extdevd serves one request per
// 500 ms pass and answers one byte (non-zero: done, or update accepted).
//
// Transport: requests travel on the POSIX message queue "/mq-extdev-input"
// (10 messages of one ExtdevRequest), made by extdevd with mode 0660, so
// only its owner and group may send. The reply address is the name of a
// queue the client makes for one answer ("/mq-extdev-reply-<pid>-<n>", one
// 1-byte message, mode 0660) and removes afterwards; extdevd answers only to
// names of that form. An empty reply address asks for no answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/extdev.h"

constexpr const char* kExtdevQueueName = "/mq-extdev-input";
constexpr long kExtdevQueueDepth = 10;
constexpr const char* kExtdevReplyPrefix = "/mq-extdev-reply-";
constexpr int kExtdevMaxIndexes = 55;
// How long a client operation waits for its answer: requests queue behind
// each other at two a second, and a door hub's lock search takes up to 15 s.
constexpr int kExtdevAnswerTimeoutMs = 20000;

enum ExtdevRequestType : uint32_t {
    EXTDEV_REQUEST_UPDATE = 1,        // firmware update of one device
    EXTDEV_REQUEST_COMMAND = 2,       // a command to one device
    EXTDEV_REQUEST_COMMAND_LIST = 3,  // the same command to a list of devices
};

// Command codes by device type; each driver reads `data` as given here.
enum ExtdevCommandCode : uint32_t {
    EXTDEV_CMD_LOCK_OPEN = 1,  // card lock
    EXTDEV_CMD_LOCK_CARDS_CLEAR = 2,
    EXTDEV_CMD_LOCK_CARD_ADD = 3,     // data: u64 card at 0, u32 RfidCardType_t at 8, name at 12 (56 + NUL)
    EXTDEV_CMD_LOCK_CARD_DELETE = 4,  // data: u64 card at 0, u32 type at 8
    EXTDEV_CMD_LOCK_CARDMENU_CLEAR = 5,
    EXTDEV_CMD_LOCK_2FA_DISABLE = 6,
    EXTDEV_CMD_LOCK_2FA_ASSIGN = 7,       // data: u16 uri at 70
    EXTDEV_CMD_FLOOD_ALARM_DISABLE = 8,   // flood sensor
    EXTDEV_CMD_THERMOSTAT_1W_SEARCH = 9,  // thermostat (10 does the same)
    EXTDEV_CMD_THERMOSTAT_1W_SEARCH2 = 10,
    EXTDEV_CMD_DOORHUB_LOCK_SEARCH = 11,   // door hub
    EXTDEV_CMD_DOORHUB_POWER_STATUS = 12,  // data: u32 power status at 0
    EXTDEV_CMD_EXPANDER_RESET = 13,        // expander factory reset
};

struct alignas(8) ExtdevCommand {
    uint32_t code;  // ExtdevCommandCode
    uint32_t arg;   // second word, the driver's
    uint8_t data[72];
};
static_assert(sizeof(ExtdevCommand) == 80);
static_assert(offsetof(ExtdevCommand, data) == 8);

struct ExtdevRequest {
    uint32_t type;  // ExtdevRequestType; anything else is answered 0
    uint32_t reserved;
    uint8_t count;                     // indexes used by a list request, at most 55
    uint8_t index[kExtdevMaxIndexes];  // positions in the devices settings (from 0)
    ExtdevCommand command;
    char replyAddress[264];  // "" = no answer wanted
};
static_assert(sizeof(ExtdevRequest) == 408);
static_assert(offsetof(ExtdevRequest, count) == 8);
static_assert(offsetof(ExtdevRequest, index) == 9);
static_assert(offsetof(ExtdevRequest, command) == 64);
static_assert(offsetof(ExtdevRequest, replyAddress) == 144);

// Result codes of the client operations.
constexpr int kExtdevDone = 0;
constexpr int kExtdevRefused = -1;        // answered 0
constexpr int kExtdevNoAnswer = -117;     // sent, no answer in time
constexpr int kExtdevUnreachable = -125;  // the channel is not there or the request did not fit

// ---- server side (extdevd) -------------------------------------------------

// Makes the request queue. 0 when open.
int extdevServerBegin();
// Takes one request without waiting: 0 when one was taken.
int extdevQueueReceive(ExtdevRequest* request);
// Sends the answer byte to a reply address of the channel's form; other
// addresses are refused (logged). 0 when sent.
int extdevQueueAnswer(const char* replyAddress, uint8_t answer);
void extdevServerEnd();
// True for a reply address of the channel's form.
bool extdevReplyAddressValid(const char* replyAddress);

// ---- client side -------------------------------------------------------------

// Opens this process's end of the channel (once; later calls are cheap). The
// flag is kept for the callers and not used. 0 when open, -125 while
// extdevd has not made the channel.
int extdevApiBegin(bool flag = false);
void extdevApiEnd();
// Sends one request as it is, except the reply address, which the call fills
// when answer is given (and clears otherwise). With an answer wanted it
// waits at most timeoutMs for it. 0 sent (and answered: *answer holds the
// byte); -117 no answer in time; -125 not sent; -123 no request.
int extdevRequestSend(ExtdevRequest* request, uint8_t* answer, int timeoutMs = kExtdevAnswerTimeoutMs);

// The operations of the clients; each opens and closes the channel around
// its request. 0 done; -1 refused; -117 no answer; -125 extdevd unreachable.
int extdevDeviceSWUpdate(uint8_t index);
int extdevVarlockOpen(uint8_t index);
int extdevVarlocksOpen(const uint8_t* indexes, uint8_t count);
int extdevVarlockCardAdd(uint8_t index, uint64_t card, uint32_t cardType, const char* employeeName);
int extdevVarlockCardDelete(uint8_t index, uint64_t card, uint32_t cardType);
int extdevVarlockCardmenuClear(uint8_t index);
int extdevVarlockCardsClear(uint8_t index);
int extdevVarlock2FAdeviceAssign(uint8_t index, uint16_t uri);
int extdevVarlock2FAdisable(uint8_t index);
int extdevVarfloodAlarmDisable(uint8_t index);
int extdevExpanderFactoryReset(uint8_t index);
int extdevDoorhubLockSearch(uint8_t index);
// wait: 0 sends without waiting for the answer (0 once sent); else the answer
// is waited for at most timeoutMs.
int extdevDoorhubPowerStatusSet(uint8_t index, uint32_t status, int wait = 1, int timeoutMs = kExtdevAnswerTimeoutMs);
int extdevThermostat1Wsearch(uint8_t index);

// The channel's records in text, for logs and tools.
const char* extdevRequestTypeToStr(uint32_t type);
