// The service clients webd opens at start and the notices it sends through
// them. Each returns 0 on success like the configuration library's calls.
//
// The USB camera, external-devices and access-control clients arrive with
// their services; until then each Begin reports a failure, which
// webd logs and runs on without, as it does when a service is absent.
#pragma once

#include <cstdint>
#include <string>

namespace clients {

int usbApiBegin();
void usbApiEnd();
int extdevApiBegin(bool flag);
int statledApiBegin();
void statledApiEnd();
// LAN index 0 or 1; action 1 = a session began, 0 = one ended.
int statledServUserSet(uint8_t lanIndex, int action, const std::string& user);
int pduAcsApiBegin();
void pduAcsApiEnd();
void StartAcsDoorStatesCache();

}  // namespace clients
