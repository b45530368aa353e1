// The console session: notices, the service-user indication, the loop.
#pragma once

#include <cstdint>

// The LAN ports an SSH client reaches: 0 LAN 1, 1 LAN 2, 2 both, 255 none.
constexpr uint8_t kLanNone = 255;
constexpr uint8_t kLanBoth = 2;

// From one line of "ip route get" output.
uint8_t lanFromRouteLine(const char* line);
// From the client address and the LAN settings' addresses and masks.
uint8_t lanFromSettings(const char* clientAddress);
// The client address of SSH_CONNECTION or SSH_CLIENT (first word), checked
// to be a numeric IPv4 or IPv6 address; false when there is none.
bool sshClientAddressGet(char* buffer, unsigned capacity);

void serviceUserLedOn();
void serviceUserLedOff();

int shellRun();
