// LAN settings: the addresses of the controller's two Ethernet interfaces,
// bridging and name servers, as "/home/system/settings/pdu/lan.json" holds
// them (the form is written down beside the loader, lan_settings.cpp).
//
// Only the loader is here so far: the services that read the record use it.
#pragma once

#include <cstddef>
#include <cstdint>

#define PDU_LAN_CONFIG_PATH "/home/system/settings/pdu/lan.json"

enum LanMode_t : uint32_t {
    LAN_MODE_SEPARATE = 0,
    LAN_MODE_BRIDGE = 1,
};

struct LanIfaceConfig {
    char ip[16];
    char mask[16];
    char gw[16];
    bool dhcp;
    bool ipv6Enabled;
    char ipv6[41];
    uint8_t ipv6mask;
    char ipv6gw[41];
    bool ipv6Dhcp;
};
static_assert(sizeof(LanIfaceConfig) == 134);
static_assert(offsetof(LanIfaceConfig, dhcp) == 48);
static_assert(offsetof(LanIfaceConfig, ipv6) == 50);
static_assert(offsetof(LanIfaceConfig, ipv6mask) == 91);
static_assert(offsetof(LanIfaceConfig, ipv6gw) == 92);
static_assert(offsetof(LanIfaceConfig, ipv6Dhcp) == 133);

struct LanConfig {
    uint8_t activeIfaceNum;   // interfaces in use, 0 to 2
    LanIfaceConfig iface[2];  // iface[0] is eth0
    LanMode_t mode;           // 1: the two ports are bridged
    char dns[2][16];
};
static_assert(sizeof(LanConfig) == 308);
static_assert(offsetof(LanConfig, iface) == 1);
static_assert(offsetof(LanConfig, mode) == 272);
static_assert(offsetof(LanConfig, dns) == 276);

// 0 loaded; -123 missing argument; the read session's codes (a missing file
// gives -125); -120 an interface in use lacks an address text or a name
// server is not a text. The record is zeroed first, then filled with the
// defaults of the values the file may leave out.
int lanConfigLoad(LanConfig* config);

// Fills the address and mask of each interface in use that takes its address
// from DHCP with what the interface holds now (eth0, eth1; br0 for both when
// bridged). 0 when done; interfaces without an address keep "0.0.0.0".
int lanConfigResolveDhcpAddress(LanConfig* config);
