// Who the controller is and how a client reaches it.
#pragma once

#include <cstdint>
#include <string>

namespace datasources {

// Attaches the live-data readers (none are built yet).
void Init();

// Identity texts; empty when the source fails or is empty.
std::string GetDeviceModelString();
std::string GetDeviceHwrevString();
std::string GetDeviceSwverString();
std::string GetDeviceSerialString();
std::string GetDeviceMacString();

// First address of that family on "eth0", "eth1" or "br0". false with the
// error ("Can't find IPv4 addr" / "Can't find IPv6 addr") when none.
bool GetActiveIpv4(std::string* address, std::string* error);
bool GetActiveIpv6(std::string* address, std::string* error);

// 0 for a client on eth0's networks, 1 for eth1's, 0 when on none.
bool GetInterfaceIndexByClientIP(const std::string& client, uint8_t* index, std::string* error);
// The controller's own address on the interface serving the client; the
// active IPv4, then IPv6 address when none serves it.
bool GetInterfaceIPByClientIP(const std::string& client, std::string* address,
                              std::string* error);

struct CpduInfo {
    std::string Name;
    std::string Version;
    std::string Model;
};
// Unit 0 is the own unit, 1 to 4 the cascaded units.
bool CpduInfoGet(int64_t unit, CpduInfo* info, std::string* error);

}  // namespace datasources
