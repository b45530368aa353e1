// A settings file that does not exist stands for its area's defaults: every
// loader with defaults answers PDU_FILE_DEFAULTS with them and writes
// nothing; a file that exists and does not read is an error, left as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "pdu/acs_settings.h"
#include "pdu/archive.h"
#include "pdu/ats.h"
#include "pdu/devices.h"
#include "pdu/display.h"
#include "pdu/extlog.h"
#include "pdu/files.h"
#include "pdu/guard.h"
#include "pdu/identity.h"
#include "pdu/info.h"
#include "pdu/inputs_settings.h"
#include "pdu/lan.h"
#include "pdu/modbus_server.h"
#include "pdu/netstate.h"
#include "pdu/ntp.h"
#include "pdu/pingwdg.h"
#include "pdu/scripts.h"
#include "pdu/serial.h"
#include "pdu/smtp.h"
#include "pdu/snmp.h"
#include "pdu/syslogcfg.h"
#include "pdu/telnet.h"
#include "pdu/tftp.h"
#include "pdu/timezone.h"
#include "pdu/usbcams.h"
#include "pdu/util.h"
#include "pdu/users.h"
#include "pdu/websettings.h"
#include "test_support.h"

using testsupport::readAll;
using testsupport::writeRaw;

namespace {

struct Area {
    const char* path;
    std::function<int()> load;            // loads into a record of its own
    std::function<bool()> holdsDefaults;  // that record holds the area's defaults
    const char* broken;                   // a file that does not read (nullptr: not a JSON area)
    bool defaultsAfterFailure = true;     // false: a failure leaves the record empty instead
};

template <typename Record>
Record& record()
{
    static Record r;
    return r;
}

// A bare loader over the record of its type.
template <typename Record>
std::function<int()> loader(int (*load)(Record*))
{
    return [load] {
        std::memset(&record<Record>(), 0x5a, sizeof(Record));
        return load(&record<Record>());
    };
}

const Area kAreas[] = {
    {PDU_INFO_SETTINGS_PATH, loader(infoConfigLoad),
     [] { return std::strcmp(record<InfoConfig>().name, "PDU-TEST-4") == 0 && !record<InfoConfig>().owner[0]; }, "{"},
    {PDU_NTP_SETTINGS_PATH, loader(ntpConfigLoad),
     [] { return !record<NtpConfig>().enable && !record<NtpConfig>().address[0]; }, "{"},
    {PDU_TFTP_SETTINGS_PATH, loader(tftpConfigLoad),
     [] { return std::strcmp(record<TftpConfig>().server, "192.168.0.100") == 0 && record<TftpConfig>().port == 69; },
     "{"},
    {PDU_TIMEZONE_PATH, [] { return tzGet(&record<int8_t>()); }, [] { return record<int8_t>() == 0; }, nullptr},
    {PDU_LAN_CONFIG_PATH, loader(lanConfigLoad),
     [] {
         // Every port of the board in use, the first at the factory's address.
         const LanConfig& c = record<LanConfig>();
         return c.activeIfaceNum >= 1 && std::strcmp(c.iface[0].ip, "192.168.0.100") == 0 &&
             std::strcmp(c.iface[0].mask, "255.255.255.0") == 0 && std::strcmp(c.iface[0].gw, "192.168.0.1") == 0 &&
             !c.iface[0].dhcp && std::strcmp(c.dns[0], "192.168.0.1") == 0 && !c.dns[1][0] &&
             std::strcmp(c.iface[1].ip, "192.168.1.254") == 0 && c.mode == LAN_MODE_SEPARATE;
     },
     "{", false},
    {PDU_GUARD_CONFIG_PATH, loader(guardConfigLoad),
     [] { return record<GuardConfig>().delayS == 30 && record<GuardConfig>().timeS == 60; }, "{"},
    {PDU_PINGWDG_CONFIG_PATH, loader(pingwdgConfigLoad),
     [] { return !record<PingwdgConfig>().enable && record<PingwdgConfig>().poll_tries == 3; }, "{"},
    {PDU_SERIAL_CONFIG_PATH,
     [] {
         SerialConfig c{};
         const int rc = serialConfigLoad(&c);
         record<int>() = c.number;
         serialConfigFree(&c);
         return rc;
     },
     [] { return record<int>() == 2; }, "{", false},
    {PDU_INTERNAL_ATS_CONFIG_PATH, loader(internalAtsConfigLoad),
     [] {
         InternalAtsSettingsRecord d;
         internalAtsConfigDefault(&d);
         // The pages take the hysteresis back only in 1..3.
         return std::memcmp(&d, &record<InternalAtsSettingsRecord>(), sizeof d) == 0 && d.atsConfig.hyst >= 1 &&
             d.atsConfig.hyst <= 3;
     },
     "{"},
    {PDU_EXTLOG_CONFIG_PATH, loader(extendedLogConfigLoad), [] { return record<ExtendedLogConfig>().devices == 0; },
     "{"},
    {PDU_USB_CAMERAS_SETTINGS_PATH, loader(usbCamerasConfigLoad),
     [] { return record<UsbCamerasConfig>().cams[0].fps == 30; }, "{"},
    {PDU_MODBUS_SERVER_CONFIG_PATH, loader(modbusServerSettingsLoad),
     [] { return record<ModbusServerSettings>().modbusTCPPort == 502; }, "{"},
    {PDU_HTTP_HTTPS_SETTINGS_PATH, loader(httpHttpsConfigLoad), [] { return record<HttpHttpsConfig>().http_enable; },
     "{"},
    {PDU_RADIUS_SETTINGS_PATH, loader(radiusConfigLoad),
     [] { return record<RadiusConfig>().port == 1812 && !record<RadiusConfig>().server[0]; }, "{"},
    {PDU_SNMP_CONFIG_PATH, loader(snmpConfigLoad), [] { return record<SnmpConfig>().v2; }, "{"},
    {PDU_SYSLOG_SETTINGS_PATH, loader(syslogConfigLoad),
     [] { return record<SyslogConfig>().server[3].port == 514 && !record<SyslogConfig>().server[0].enable; }, "{"},
    {PDU_TELNET_SETTINGS_PATH, loader(telnetConfigLoad), [] { return record<TelnetConfig>().port == 23; }, "{"},
    {PDU_USERS_SETTINGS_PATH, loader(userSettingsLoad),
     [] {
         return record<UsersConfig>().userNum == 1 && std::strcmp(record<UsersConfig>().users[0].name, "admin") == 0;
     },
     "{"},
    {PDU_SMTP_SETTINGS_PATH, loader(smtpConfigLoad),
     [] { return record<SmtpConfig>().port == 25 && !record<SmtpConfig>().server[0]; }, "{"},
    {PDU_DISPLAY_SETTINGS_PATH, loader(displayConfigLoad),
     [] {
         DisplaySettings d;
         displayConfigDefaultsGet(&d);
         return std::memcmp(&d, &record<DisplaySettings>(), sizeof d) == 0;
     },
     "{"},
    {PDU_SCRIPTS_SETTINGS_PATH, loader(scriptsConfigLoad), [] { return record<ScriptsConfig>().number == 0; }, "{"},
    {PDU_ACS_SETTINGS_PATH, loader(acsConfigLoad), [] { return record<AcsConfig>().doorNum == 0; }, "{"},
    {PDU_DEVICES_CONFIG_PATH, loader(devicesConfigLoad), [] { return record<DevicesSettings>().number == 0; }, "{"},
    {PDU_INPUTS_CONFIG_PATH, loader(inputsConfigLoad), [] { return record<InputsSettingsRecord>().obNumber == 1; },
     "{"},
    {PDU_PROFILES_PATH, loader(settingsProfilesLoad), [] { return !record<ProfilesConfig>().slot[0].created; }, "{"},
};

class MissingFiles : public testing::Test {
protected:
    void SetUp() override
    {
        pdu_make_parents(PDU_INFO_SETTINGS_PATH);
        pdu_make_parents(PDU_PROFILES_PATH);
        pdu_make_parents("/tmp/misc/model");
        writeRaw("/tmp/misc/model", "PDU-TEST-4\n");
    }
};

TEST_F(MissingFiles, EveryAreaGivesItsDefaultsAndWritesNothing)
{
    for (const Area& a : kAreas) {
        unlink(a.path);
        EXPECT_EQ(a.load(), PDU_FILE_DEFAULTS) << a.path;
        EXPECT_TRUE(a.holdsDefaults()) << a.path;
        EXPECT_FALSE(pdu_file_exist(a.path)) << a.path << ": a load never writes";
    }
}

TEST_F(MissingFiles, AFileThatDoesNotReadIsAnErrorAndStays)
{
    for (const Area& a : kAreas) {
        if (!a.broken) continue;
        writeRaw(a.path, a.broken);
        const int rc = a.load();
        EXPECT_FALSE(pduFileLoaded(rc)) << a.path << " " << rc;
        if (a.defaultsAfterFailure) {
            EXPECT_TRUE(a.holdsDefaults()) << a.path << ": the defaults in memory";
        }
        EXPECT_EQ(readAll(a.path), a.broken) << a.path;
        unlink(a.path);
    }
}

// Each text of the LAN file goes into the interfaces file or resolv.conf,
// which the network tools run as root: a text that is no address refuses
// the whole file, and nothing of it is applied.
TEST_F(MissingFiles, LanAddressesAreCheckedWhereTheFileIsRead)
{
    const std::string good = R"({"activeIfaceNum":1,"iface":[{"ip":"192.168.0.100","mask":"255.255.255.0",)"
                             R"("gate":"192.168.0.1","dhcp":false,"ipv6":"2001:db8::10","ipv6gw":"2001:db8::1"},)"
                             R"({"ip":"","mask":"","gate":"","dhcp":true}],"bridged":false,"dns":["192.168.0.1",""]})";
    unlink(PDU_LAN_INTERFACES_PATH);
    writeRaw(PDU_LAN_CONFIG_PATH, good);
    LanConfig c;
    ASSERT_EQ(lanConfigLoad(&c), PDU_FILE_OK);
    EXPECT_STREQ(c.iface[0].ip, "192.168.0.100");
    const struct {
        const char* good;
        const char* bad;
    } cases[] = {
        {R"("ip":"192.168.0.100")", R"("ip":"1.2.3.4\nup id")"},
        {R"("mask":"255.255.255.0")", R"("mask":"255.255.255.0 x")"},
        {R"("gate":"192.168.0.1")", R"("gate":"gw;reboot")"},
        {R"("dns":["192.168.0.1",""])", R"("dns":["192.168.0.1","8.8.8.8\nnameserver 1.1.1.1"])"},
        {R"("ipv6":"2001:db8::10")", R"("ipv6":"2001:db8::10\n")"},
        {R"("ipv6gw":"2001:db8::1")", R"("ipv6gw":"192.168.0.1")"},
        {R"({"ip":"","mask":"",)", R"({"ip":"10.0.0.1 up","mask":"",)"},
    };
    for (const auto& k : cases) {
        std::string text = good;
        ASSERT_NE(text.find(k.good), std::string::npos) << k.good;
        text.replace(text.find(k.good), std::strlen(k.good), k.bad);
        writeRaw(PDU_LAN_CONFIG_PATH, text);
        EXPECT_EQ(lanConfigLoad(&c), PDU_FILE_BAD_CONTENT) << k.bad;
        EXPECT_EQ(c.activeIfaceNum, 0) << k.bad << ": only the defaults are left";
        EXPECT_FALSE(c.iface[0].ip[0]) << k.bad;
        EXPECT_NE(lanConfigApplyFromFile(), 0) << k.bad;
        EXPECT_FALSE(pdu_file_exist(PDU_LAN_INTERFACES_PATH)) << k.bad << ": nothing generated";
        EXPECT_EQ(readAll(PDU_LAN_CONFIG_PATH), text) << "left as it was";
    }
    unlink(PDU_LAN_CONFIG_PATH);
}

// Without a LAN file the controller keeps the factory's address on every
// port the board has, and the generated interfaces file brings the first up.
TEST_F(MissingFiles, NoLanFileMeansTheFactoryAddressOnEveryPort)
{
    const std::string secondPort = PDU_LAN_SECOND_PORT_PATH;
    unlink(PDU_LAN_CONFIG_PATH);
    for (int ports : {1, 2}) {
        SCOPED_TRACE(ports);
        if (ports == 2) {
            ASSERT_EQ(mkdir(secondPort.c_str(), 0755), 0) << "the sandbox's /sys/class is its own";
        }
        EXPECT_EQ(lanInterfaceCount(), ports);
        LanConfig c;
        ASSERT_EQ(lanConfigLoad(&c), PDU_FILE_DEFAULTS);
        EXPECT_EQ(c.activeIfaceNum, ports);
        unlink(PDU_LAN_INTERFACES_PATH);
        ASSERT_EQ(lanConfigApply(&c), 0);
        EXPECT_NE(readAll(PDU_LAN_INTERFACES_PATH)
                      .find("auto eth0\niface eth0 inet static\n    address 192.168.0.100\n    netmask 255.255.255.0\n"
                            "    gateway 192.168.0.1\n"),
                  std::string::npos)
            << readAll(PDU_LAN_INTERFACES_PATH);
        EXPECT_FALSE(pdu_file_exist(PDU_LAN_CONFIG_PATH)) << "a load or an apply stores nothing";
    }
    rmdir(secondPort.c_str());
}

// The interfaces file ifup runs as root takes the board's MAC address from
// a file in /tmp: another account's file at that name, or one that holds
// more than an address, adds no line of its own.
TEST_F(MissingFiles, TheInterfacesFileTakesOnlyAnAddressFromTheMacFile)
{
    unlink(PDU_LAN_CONFIG_PATH);
    LanConfig c;
    ASSERT_EQ(lanConfigLoad(&c), PDU_FILE_DEFAULTS);
    struct Case {
        const char* text;
        uid_t owner;
        const char* expected;
    };
    const Case cases[] = {
        {"02:aa:bb:cc:dd:ee\n", 0, "    hwaddress ether 02:aa:bb:cc:dd:ee\n"},
        {"1\n    up reboot\n  \n", 0, "    hwaddress ether \n"},
        {"02:aa:bb:cc:dd:ee\n", 4100, "    hwaddress ether \n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        unlink(PDU_ETH0_MAC_PATH);
        writeRaw(PDU_ETH0_MAC_PATH, k.text);
        ASSERT_EQ(chown(PDU_ETH0_MAC_PATH, k.owner, k.owner), 0);
        ASSERT_EQ(lanConfigApply(&c), 0);
        const std::string text = readAll(PDU_LAN_INTERFACES_PATH);
        EXPECT_NE(text.find(k.expected), std::string::npos) << text;
        EXPECT_EQ(text.find("up reboot"), std::string::npos) << text;
    }
    unlink(PDU_ETH0_MAC_PATH);
}

// A save is no applied change: the settings stay confirmed, and the
// settings in force are kept once to undo the next applied change.
TEST_F(MissingFiles, SavingNetworkSettingsLeavesThemConfirmed)
{
    unlink(PDU_NETWORK_STATE_PATH);
    unlink(PDU_LAN_CONFIRMED_PATH);
    const std::string inForce = R"({"activeIfaceNum":1,"iface":[{"ip":"192.168.0.100","mask":"255.255.255.0",)"
                                R"("gate":"192.168.0.1","dhcp":false}],"bridged":false,"dns":["",""]})";
    writeRaw(PDU_LAN_CONFIG_PATH, inForce);
    LanConfig c;
    ASSERT_EQ(lanConfigLoad(&c), PDU_FILE_OK);
    pduCopyField(c.dns[1], "8.8.4.4");
    ASSERT_EQ(lanConfigSave(&c), 0);
    EXPECT_TRUE(networkSettingsAreConfirmed());
    EXPECT_EQ(readAll(PDU_LAN_CONFIRMED_PATH), inForce);
    pduCopyField(c.dns[0], "8.8.8.8");
    ASSERT_EQ(lanConfigSave(&c), 0);
    EXPECT_TRUE(networkSettingsAreConfirmed());
    EXPECT_EQ(readAll(PDU_LAN_CONFIRMED_PATH), inForce) << "a second save keeps what is in force";
    // An applied change confirmed: what it undid is no longer kept.
    ASSERT_EQ(networkSettingsFlagSetModified(), 0);
    ASSERT_EQ(networkSettingsConfirm(), 0);
    EXPECT_FALSE(pdu_file_exist(PDU_LAN_CONFIRMED_PATH));
    EXPECT_TRUE(networkSettingsAreConfirmed());
    // The first change of a controller without a LAN file keeps the defaults
    // it had as the settings to go back to.
    unlink(PDU_LAN_CONFIG_PATH);
    ASSERT_EQ(lanConfigLoad(&c), PDU_FILE_DEFAULTS);
    pduCopyField(c.iface[0].ip, "10.1.2.3");
    ASSERT_EQ(lanConfigSave(&c), 0);
    writeRaw(PDU_LAN_CONFIG_PATH, readAll(PDU_LAN_CONFIRMED_PATH));
    LanConfig kept;
    ASSERT_EQ(lanConfigLoad(&kept), PDU_FILE_OK);
    EXPECT_STREQ(kept.iface[0].ip, "192.168.0.100");
    EXPECT_GE(kept.activeIfaceNum, 1);
    unlink(PDU_LAN_CONFIRMED_PATH);
    unlink(PDU_LAN_CONFIG_PATH);
}

// A reset removes every file of its groups, so that each area reads as its
// defaults again.
TEST_F(MissingFiles, ResetsRemoveTheFilesTheAreasRead)
{
    const char* const files[] = {PDU_NTP_SETTINGS_PATH,        PDU_USB_CAMERAS_SETTINGS_PATH,
                                 PDU_INTERNAL_ATS_CONFIG_PATH, PDU_MODBUS_SERVER_CONFIG_PATH,
                                 PDU_TFTP_SETTINGS_PATH,       PDU_SNMP_CONFIG_PATH};
    for (const char* f : files) writeRaw(f, "{}");
    const SettingsSelection allButNetworkAndUsers{1, 1, 1, 0, 1, 1, 1, 0};
    ASSERT_EQ(settingsDefault(allButNetworkAndUsers, false, nullptr), 0);
    for (const char* f : files) EXPECT_FALSE(pdu_file_exist(f)) << f;
}

}  // namespace
