// Status-LED client: the service-user indication of the LAN ports. Each
// sign-in over a port sends one login request, each sign-out one logout, to
// the status-LED service on the Unix datagram socket "/tmp/statledd.sock".
#pragma once

#include <cstddef>
#include <cstdint>

#define PDU_STATLED_SOCKET_PATH "/tmp/statledd.sock"

enum StatledServUserAction_t : uint8_t {
    STATLED_SERV_USER_LOGOUT = 0,
    STATLED_SERV_USER_LOGIN = 1,
};

constexpr int kStatledUserLength = 51;  // 50 characters and a terminator

// One datagram of exactly 53 bytes.
struct StatLedRequest {
    uint8_t lanIdx;  // 0 or 1
    uint8_t on;      // 1 a login, any other value a logout
    char user[kStatledUserLength];
};
static_assert(sizeof(StatLedRequest) == 53);
static_assert(offsetof(StatLedRequest, on) == 1);
static_assert(offsetof(StatLedRequest, user) == 2);

// 0 when the client socket is open (the service need not run yet).
int statledApiBegin();
void statledApiEnd();
// Sends one request, never waiting: 0 when the service took the datagram;
// -1 when not (logged at a bounded rate: the service absent, or its queue of
// root's requests full). LAN index 0 or 1 only; the user name is cut to 50
// characters.
int statledServUserSet(uint8_t lanIdx, uint8_t action, const char* user);
