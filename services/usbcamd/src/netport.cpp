// The second network port: eth1 on its own with a default route through its
// gateway, or bridged with eth0 as br0. The platform's programs run with
// argument vectors, never through a shell; their exit codes are not used.
#include <arpa/inet.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "pdu/files.h"
#include "pdu/lan.h"
#include "pdu/process.h"
#include "timing.h"
#include "usbcam.h"

namespace usbcam {

namespace {

constexpr const char* kIp = "/sbin/ip";
constexpr const char* kIfup = "/sbin/ifup";
constexpr const char* kIfdown = "/sbin/ifdown";

void run(std::initializer_list<const char*> args)
{
    std::vector<const char*> argv(args);
    argv.push_back(nullptr);
    pduProgramRun(argv.data(), true);
}

// A gateway is used only as a dotted IPv4 address.
bool dottedIpv4(const char* text)
{
    in_addr address{};
    return text && *text && inet_pton(AF_INET, text, &address) == 1;
}

}  // namespace

void usbCamNetUp(const char* name)
{
    run({kIfup, name});
    if (std::strcmp(name, "eth1") == 0) {
        LanConfig lan{};
        if (!pduFileLoaded(lanConfigLoad(&lan))) {
            lan = LanConfig{};
        }
        if (lan.iface[1].dhcp) {
            lanConfigResolveDhcpAddress(&lan);
        }
        char gateway[sizeof lan.iface[1].gw + 1] = {};
        std::memcpy(gateway, lan.iface[1].gw, sizeof lan.iface[1].gw);
        if (dottedIpv4(gateway)) {
            run({kIp, "route", "append", "default", "via", gateway, "dev", "eth1"});
        } else {
            syslog(LOG_WARNING, "Gateway of eth1 is not an IPv4 address, no default route added");
        }
    }
    sleep(timing::kNetSettleS);
}

void usbCamNetDown(const char* name)
{
    run({kIp, "addr", "flush", "dev", name});
    run({kIfdown, name});
    sleep(timing::kNetSettleS);
}

void usbCamBridgeUp()
{
    run({kIp, "addr", "flush", "dev", "eth0"});
    run({kIp, "addr", "flush", "dev", "eth1"});
    run({kIp, "addr", "flush", "dev", "br0"});
    run({kIfdown, "eth0"});
    run({kIfdown, "eth1"});
    run({kIfdown, "br0"});
    run({kIp, "link", "add", "name", "br0", "type", "bridge"});
    run({kIp, "link", "set", "eth0", "master", "br0"});
    run({kIp, "link", "set", "eth1", "master", "br0"});
    run({kIp, "link", "set", "eth0", "up"});
    run({kIp, "link", "set", "eth1", "up"});
    run({kIp, "link", "set", "br0", "up"});
    run({kIfup, "eth0"});
    run({kIfup, "eth1"});
    run({kIfup, "br0"});
}

void usbCamBridgeDown()
{
    run({kIp, "link", "set", "eth0", "nomaster"});
    run({kIp, "link", "set", "eth1", "nomaster"});
    run({kIp, "link", "del", "name", "br0"});
    // eth0 lost its address to the bridge: it takes it again.
    run({kIfup, "eth0"});
}

}  // namespace usbcam
