// Identity texts and the client-address helpers in a network namespace of
// their own (sandbox --net) with br0, eth0 and eth1 made here, in that order.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "datasources/datasources.h"

namespace {

using namespace datasources;

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

void writeFile(const std::string& path, const std::string& text)
{
    // The parent directory is created first, since /tmp/misc may not exist in the sandbox.
    std::system(("mkdir -p " + path.substr(0, path.rfind('/'))).c_str());
    std::ofstream(path, std::ios::binary) << text;
}

std::string interfaceIp(const std::string& client)
{
    std::string address, error;
    EXPECT_TRUE(GetInterfaceIPByClientIP(client, &address, &error)) << client << ": " << error;
    return address;
}

int interfaceIndex(const std::string& client)
{
    // It starts at 99, so a call that never sets the index would show up in the comparison.
    uint8_t index = 99;
    std::string error;
    EXPECT_TRUE(GetInterfaceIndexByClientIP(client, &index, &error)) << client << ": " << error;
    return index;
}

TEST(IdentityNet, WithoutInterfacesThereIsNoAddress)
{
    std::string address, error;
    EXPECT_FALSE(GetActiveIpv4(&address, &error));
    EXPECT_EQ(error, "Can't find IPv4 addr");
    EXPECT_FALSE(GetActiveIpv6(&address, &error));
    EXPECT_EQ(error, "Can't find IPv6 addr");
    EXPECT_FALSE(GetInterfaceIPByClientIP("192.168.1.20", &address, &error));
    EXPECT_EQ(address, "");
    // With no IPv4 address, the lookup falls back to IPv6, and that failure is the error reported.
    EXPECT_EQ(error, "Can't find IPv6 addr");
    uint8_t index = 9;
    EXPECT_FALSE(GetInterfaceIndexByClientIP("", &index, &error));
    EXPECT_EQ(error, "Client IP is empty");
    EXPECT_FALSE(GetInterfaceIndexByClientIP("192.168.1", &index, &error));
    EXPECT_EQ(error, "Invalid client IP");
    // An unmatched client still gets index 0 and a true result, even with no interfaces.
    EXPECT_EQ(interfaceIndex("192.168.1.20"), 0);
}

TEST(IdentityNet, AddressesOfEth0Eth1AndBr0)
{
    // No link-local addresses: the IPv6 addresses are the ones given here.
    run("echo 1 >/proc/sys/net/ipv6/conf/default/addr_gen_mode");
    // The setting applies to links made after it, so it has to come before these commands. nodad
    // in the next command lets the IPv6 addresses be used at once.
    run("ip link add br0 type bridge && ip link add eth0 type veth peer name eth0p && "
        "ip link add eth1 type veth peer name eth1p && ip link add lan9 type veth peer name lan9p");
    run("ip addr add 172.16.0.1/24 dev br0 && ip addr add fd00:2::1/64 dev br0 nodad && "
        "ip addr add 192.168.1.5/24 dev eth0 && ip addr add fd00:1::5/64 dev eth0 nodad && "
        "ip addr add 10.0.0.7/16 dev eth1 && ip addr add 10.9.0.1/16 dev lan9");
    run("for l in br0 eth0 eth0p eth1 eth1p lan9 lan9p; do ip link set $l up; done");

    struct Case {
        const char* client;
        int index;
        const char* own;
    };
    // eth0 and br0 clients get index 0 and eth1 clients get index 1. An IPv4-mapped IPv6 client is
    // matched against eth1's IPv4 subnet. A client on lan9's subnet is treated like an unknown one
    // and gets br0's address, the first IPv4 address, since br0 was made first.
    for (const Case& c : {Case{"192.168.1.20", 0, "192.168.1.5"}, Case{"10.0.200.3", 1, "10.0.0.7"},
                          Case{"::ffff:10.0.1.1", 1, "10.0.0.7"}, Case{"172.16.0.9", 0, "172.16.0.1"},
                          Case{"fd00:1::9", 0, "fd00:1::5"}, Case{"fd00:2::7", 0, "fd00:2::1"},
                          Case{"10.9.3.3", 0, "172.16.0.1"},  // lan9 serves no client
                          Case{"8.8.8.8", 0, "172.16.0.1"}}) {
        SCOPED_TRACE(c.client);
        EXPECT_EQ(interfaceIndex(c.client), c.index);
        EXPECT_EQ(interfaceIp(c.client), c.own);
    }
    EXPECT_EQ(interfaceIp(""), "172.16.0.1") << "no client: the first IPv4 address";
    EXPECT_EQ(interfaceIp("not an address"), "172.16.0.1");
    std::string address, error;
    // The active IPv6 address is br0's, not eth0's.
    ASSERT_TRUE(GetActiveIpv6(&address, &error)) << error;
    EXPECT_EQ(address, "fd00:2::1");

    // Without IPv4 on the three the IPv6 address is the fallback.
    run("ip -4 addr flush dev br0 && ip -4 addr flush dev eth0 && ip -4 addr flush dev eth1");
    EXPECT_EQ(interfaceIp("8.8.8.8"), "fd00:2::1");
}

TEST(IdentityNet, IdentityTexts)
{
    // /sys shows the network namespace that mounted it.
    ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
    // eth0 is created only if it does not exist yet, so this test does not depend on the earlier
    // one having run.
    run("ip link show eth0 >/dev/null 2>&1 || ip link add eth0 type veth peer name eth0p");
    run("ip link set eth0 address 02:00:00:00:00:05");
    EXPECT_EQ(GetDeviceMacString(), "02:00:00:00:00:05");

    // Trailing CR LF is stripped. An empty file and a missing file both give an empty string.
    writeFile("/tmp/misc/model", "V-1MC3-32\r\n");
    EXPECT_EQ(GetDeviceModelString(), "V-1MC3-32");
    writeFile("/tmp/misc/model", "");
    EXPECT_EQ(GetDeviceModelString(), "");
    std::remove("/tmp/misc/model");
    EXPECT_EQ(GetDeviceModelString(), "");
    writeFile("/tmp/misc/serial", "2107004512\n");
    EXPECT_EQ(GetDeviceSerialString(), "2107004512");
    writeFile("/tmp/misc/hwrev", "3\n");
    EXPECT_EQ(GetDeviceHwrevString(), "3");
    writeFile("/tmp/mac2", "02:00:00:00:00:06\n");
    EXPECT_EQ(GetDeviceSecondMacString(), "02:00:00:00:00:06");
    std::remove("/tmp/mac2");
    EXPECT_EQ(GetDeviceSecondMacString(), "");
}

TEST(IdentityNet, CascadedUnitIdentity)
{
    // The three units are entries of the "pdu" list, and CpduInfoGet indexes that list from 0, the
    // main unit.
    writeFile(
        "/home/system/settings/pdu/sock_conf.json",
        R"({"pdu":[{"name":"PDU","model":"M0","sw":"1.31","mdu":[]},)"
        R"({"name":"CPDU1","model":"M1","sw":"1.2","mdu":[]},{"name":"CPDU2","model":"M2","sw":"1.3","mdu":[]}]})");
    CpduInfo info;
    std::string error;
    ASSERT_TRUE(CpduInfoGet(0, &info, &error)) << error;
    EXPECT_EQ(info.Name + "/" + info.Model + "/" + info.Version, "PDU/M0/1.31");
    ASSERT_TRUE(CpduInfoGet(2, &info, &error)) << error;
    EXPECT_EQ(info.Name + "/" + info.Model + "/" + info.Version, "CPDU2/M2/1.3");
    // Indexes past the list and negative ones get the same error.
    for (int64_t unit : {3, 5, -1}) {
        EXPECT_FALSE(CpduInfoGet(unit, &info, &error));
        EXPECT_EQ(error, "Requested unit does not exists");
    }
}

}  // namespace
