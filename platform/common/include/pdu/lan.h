// LAN settings: the addresses of the controller's two Ethernet interfaces,
// bridging and name servers, as "/home/system/settings/pdu/lan.json" holds
// them (the form is written down beside the loader, lan_settings.cpp).
//
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"

#define PDU_LAN_RESOLV_CONF_PATH "/home/system/settings/resolv.conf"
#define PDU_LAN_INTERFACES_PATH "/home/system/settings/interfaces"
#define PDU_LAN_CONFIG_PATH "/home/system/settings/pdu/lan.json"
// The LAN settings as they were when last confirmed: kept by the first save
// after a confirmation, restored when a change is not confirmed in time.
#define PDU_LAN_CONFIRMED_PATH "/home/system/state/lan.confirmed.json"
// The program that takes an applied change up (ifdown/ifup) and, when no
// confirmation comes within its period, restores and re-applies the
// confirmed settings; its pid in PDU_NETCONFIRM_PID_PATH while it waits.
#define PDU_NETCONFIRM_PROGRAM "/usr/bin/netconfirm"
#define PDU_NETCONFIRM_PID_PATH "/run/netconfirm.pid"
#define PDU_IFUP_PROGRAM "/sbin/ifup"
#define PDU_IFDOWN_PROGRAM "/sbin/ifdown"
// The first interface's address as the factory delivers a controller: the
// defaults of a missing LAN file.
#define PDU_LAN_FACTORY_IP "192.168.0.100"
#define PDU_LAN_FACTORY_MASK "255.255.255.0"
#define PDU_LAN_FACTORY_GATE "192.168.0.1"
#define PDU_LAN_FACTORY_DNS "192.168.0.1"
// The kernel's entry of the second Ethernet port, there on a board that has one.
#define PDU_LAN_SECOND_PORT_PATH "/sys/class/net/eth1"
// Seconds an applied network change waits for its confirmation (the
// environment's PDU_NETWORK_CONFIRM_SECONDS, 1..3600, overrides it: tests).
constexpr int kNetworkConfirmSeconds = 180;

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

// The board's Ethernet ports: 2 when it has the second one, else 1.
int lanInterfaceCount();

// 0 loaded; PDU_FILE_DEFAULTS no file: the defaults, every port of the board
// in use (lanInterfaceCount), the first with the factory's static address
// and name server; -123 missing argument; the read session's codes; -120 an
// interface in use lacks an address text, a name server is not a text, or an
// address text (ip, mask, gate, dns, ipv6, ipv6gw) is neither empty nor an
// address of its kind (logged). A file's record starts zeroed with the
// second interface's and the IPv6 defaults, which the file may leave out;
// after a failure it holds those only (no interface in use).
int lanConfigLoad(LanConfig* config);

// Fills the address and mask of each interface in use that takes its address
// from DHCP with what the interface holds now (eth0, eth1; br0 for both when
// bridged). 0 when done; interfaces without an address keep "0.0.0.0".
int lanConfigResolveDhcpAddress(LanConfig* config);

// Stores the record (the form of the loader, with the IPv6 keys). A save is
// no applied change: the settings stay confirmed until networkSettingsApply.
// The first save after a confirmation keeps the stored file as the confirmed
// settings (PDU_LAN_CONFIRMED_PATH). 0, -123, or the writer's codes.
int lanConfigSave(const LanConfig* config);
void lanConfigLog(const LanConfig* config);
// Writes "resolv.conf" and "interfaces" in /home/system/settings from the
// record (the first interface as eth0). 0, -123, or -125 when "interfaces"
// could not be written.
int lanConfigApply(const LanConfig* config);
// Applies the stored LAN settings now: writes the files (lanConfigApply of
// the loaded record, the defaults when there is no file), marks them
// unconfirmed ("Unable to set settings modification flag" when that fails)
// and starts the confirmation program detached (which runs ifdown and ifup on eth0 and restores the
// confirmed settings unless networkSettingsConfirm comes in time; a running
// one is replaced). 0, the load's or the write's code, or -126 when the
// program could not be started.
int networkSettingsApply();
// Applies the stored LAN settings again at once, without the confirmation
// (a new MAC address, which the interface takes from "/tmp/mac" when it
// comes up): the files written from the loaded record, then the interfaces
// taken down and up (the defaults when there is no file). 0, or the load's,
// the write's or the restart's code.
int lanConfigApplyFromFile();
// The interfaces taken down and up again with the generated file (eth0).
// 0 when both programs succeeded.
int networkInterfacesRestart();
// The confirmation period in seconds (see kNetworkConfirmSeconds).
int networkConfirmSeconds();

// Address checks: kind 1 an IPv4 address in dotted-quad text, 2 an IPv6
// address, 3 either. Non-zero when valid.
int networkAddressVerify(const char* text, int kind);
// Non-zero when text is a host name (letters, digits, '-' and '.', not
// starting with '-' or '.', at most 253 characters, not all digits and dots)
// or an IPv4 or IPv6 address: what may be handed to a program as a host.
int networkHostVerify(const char* text);
// Non-zero when text is an IPv4 net mask (dotted quad, contiguous ones).
int maskStringCheck(const char* text);
// Non-zero when text is a plain mail address: local@domain, printable ASCII
// without blanks, quotes, angle brackets, ',' or ';' (it goes into mail
// headers), a domain that is a host name with at least one dot.
int networkEmailVerify(const char* text);

// The network settings' change stamp: services that must start over on a
// network change (extdevd) or show the addresses (displayd) watch the LAN
// settings file.
PDU_DECLARE_SETTINGS_STAMP(checkNetworkSettingsChanged, settingsNetworkLastChangeUpdate)
