#include "ipc/clients.h"

namespace clients {

int usbApiBegin() { return -1; }
void usbApiEnd() {}
int extdevApiBegin(bool) { return -1; }
int statledApiBegin() { return -1; }
void statledApiEnd() {}
int statledServUserSet(uint8_t, int, const std::string&) { return -1; }
int pduAcsApiBegin() { return -1; }
void pduAcsApiEnd() {}
void StartAcsDoorStatesCache() {}

}  // namespace clients
