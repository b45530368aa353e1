// The access-control service's request channel (AcsServerChannel): a card
// swiped, a password entered, a door-state request, an alarm quit.
//
// Transport: Unix datagram sockets that acsd binds (mode 0666):
//   "/tmp/acsd.sock"      types 0 (password), 1 (card) and 3 (alarm quit),
//                         one AcsRequest each, no answer;
//   "/tmp/acsd-mon.sock"  type 2 (door states): the client binds a reply
//                         socket of its own in the private folder
//                         ("/run/pdu/sockets/acs-reply-<pid>-<n>.sock"),
//                         names it in the request's replyPath and waits for
//                         the AcsDoorStatesAnswer there.
// Each socket has a twin of root's alone (pdu/ipc.h dgramTwinBind), read
// first, through which root's clients send: other accounts' datagrams that
// keep a shared socket full never stand before theirs.
// Each datagram carries its sender's credentials: acsd serves only root and
// its own user (a password or a card opens doors), and answers only to a
// reply socket that belongs to the sender. Another sender's datagrams are
// read and dropped within the receive's wait, without ending it, and logged
// at a bounded rate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/acs.h"

#define PDU_ACS_SOCKET "/tmp/acsd.sock"
#define PDU_ACS_MON_SOCKET "/tmp/acsd-mon.sock"

enum AcsRequestType : int32_t {
    ACS_REQUEST_PASSWORD = 0,
    ACS_REQUEST_CARD = 1,
    ACS_REQUEST_DOOR_STATES = 2,
    ACS_REQUEST_ALARM_QUIT = 3,
};

// Result of pduAcsServerReceiveMonRequest when nothing came in time.
constexpr int kAcsTimeout = -127;
// How long a client waits for the door states.
constexpr int kAcsAnswerTimeoutMs = 2000;
// How long a client's send waits for room in acsd's queue: an acsd that does
// not read (stopped, or kept busy by other accounts' datagrams) costs its
// callers (extdevd's loop, a web request) no more than this.
constexpr int kAcsSendWaitMs = 250;
// A sender refused (or whose datagrams are no requests) gets one log line
// per this interval, with the count of the ones since its last line.
constexpr int kAcsRefusedLogIntervalS = 10;

#pragma pack(push, 4)
struct AcsRequest {
    int32_t type;       // AcsRequestType; other values are ignored
    int32_t reader;     // SensorUri of the reader (types 0, 1)
    uint64_t cardID;    // type 1
    uint32_t cardType;  // RfidCardType_t, type 1
    char password[20];  // type 0, not terminated when 20 long
    uint8_t answer;     // type 2: non-zero asks for the answer
    uint8_t pad0[3];
    // The channel's own part: where the answer goes, and who sent it (filled
    // by the server from the datagram's credentials).
    char replyPath[108];
    uint32_t senderUid;
    uint8_t reserved[148];
};
static_assert(sizeof(AcsRequest) == 304);
static_assert(offsetof(AcsRequest, reader) == 4);
static_assert(offsetof(AcsRequest, cardID) == 8);
static_assert(offsetof(AcsRequest, cardType) == 16);
static_assert(offsetof(AcsRequest, password) == 20);
static_assert(offsetof(AcsRequest, answer) == 40);
static_assert(offsetof(AcsRequest, replyPath) == 44);

struct AcsDoorStatesAnswer {
    int32_t type;    // the request's, 2
    int32_t result;  // 0
    AcsDoorStates states;
};
static_assert(sizeof(AcsDoorStatesAnswer) == 1456);
static_assert(offsetof(AcsDoorStatesAnswer, states) == 8);
#pragma pack(pop)

// ---- server side (acsd) --------------------------------------------------

// Binds both twins and opens both sockets, bound as soon as /tmp has room
// for them (pdu/ipc.h dgramServerOpen). 0, or an error code (-1).
int pduAcsServerBegin();
// One request of types 0, 1 or 3 within timeoutMs: 0 when one was received
// (refused datagrams do not end the wait).
int pduAcsServerReceive(AcsRequest* request, int timeoutMs);
// One door-state request within timeoutMs: 0 received, kAcsTimeout nothing
// came, another value an error.
int pduAcsServerReceiveMonRequest(AcsRequest* request, int timeoutMs);
// Sends answer to the request's reply socket. 0 when sent.
int pduAcsServerSendResponse(const AcsRequest* request, const AcsDoorStatesAnswer* answer);
void pduAcsServerEnd();

// ---- client side ---------------------------------------------------------

// Opens this process's sending end. 0 when open (acsd need not run yet).
int pduAcsApiBegin();
void pduAcsApiEnd();
// Fire and forget (0 when sent; one that is not is logged at a bounded
// rate); each opens the client when needed.
int pduAcsPasswordEntered(int32_t reader, const char* password);
int pduAcsCardSwiped(int32_t reader, uint64_t cardID, uint32_t cardType);
int acsAlarmQuit();
// Asks acsd for the door states: 0 when *states was filled, -1 otherwise
// (acsd absent, or no answer within timeoutMs).
int pduAcsGetDoorStates(AcsDoorStates* states, int timeoutMs = kAcsAnswerTimeoutMs);
