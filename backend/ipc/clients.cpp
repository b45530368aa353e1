#include "ipc/clients.h"

#include "pdu/statled.h"

namespace clients {

int usbApiBegin() { return -1; }
void usbApiEnd() {}
int extdevApiBegin(bool) { return -1; }
int statledApiBegin() { return ::statledApiBegin(); }
void statledApiEnd() { ::statledApiEnd(); }
int statledServUserSet(uint8_t lanIndex, int action, const std::string& user) {
    return ::statledServUserSet(lanIndex, action == 1 ? STATLED_SERV_USER_LOGIN : STATLED_SERV_USER_LOGOUT,
                                user.c_str());
}
int pduAcsApiBegin() { return -1; }
void pduAcsApiEnd() {}
void StartAcsDoorStatesCache() {}

}  // namespace clients
