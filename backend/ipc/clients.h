// The service clients webd opens at start and the notices it sends through
// them. Each returns 0 on success like the configuration library's calls.
// The external-devices channel is not among them: each device command opens
// it for itself (pdu/extdevcmd.h).
#pragma once

#include <cstdint>
#include <string>

#include "pdu/acs.h"

namespace clients {

int usbApiBegin();
void usbApiEnd();
int statledApiBegin();
void statledApiEnd();
// LAN index 0 or 1; action 1 = a session began, 0 = one ended.
int statledServUserSet(uint8_t lanIndex, int action, const std::string& user);
int pduAcsApiBegin();
void pduAcsApiEnd();
// The door states of the access-control service, asked by one task once a
// second (the first call starts it; later calls do nothing). A tick that
// comes while a request runs waits; further ones are dropped. A failed
// request keeps the last good states.
void StartAcsDoorStatesCache();
// A copy of the cached states: no doors until acsd has answered once.
AcsDoorStates acsDoorStatesGetCached();
// Puts an answer of acsd into the cache (the task's one writer; tests).
void acsDoorStatesCacheStore(const AcsDoorStates& states);

}  // namespace clients
