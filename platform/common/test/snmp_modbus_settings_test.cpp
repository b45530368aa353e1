// SNMP, Modbus-server and LAN settings: the files, the generated daemon
// configuration and the refusal of texts that would change what it says.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "pdu/files.h"
#include "pdu/lan.h"
#include "pdu/modbus_server.h"
#include "pdu/netstate.h"
#include "pdu/process.h"
#include "pdu/snmp.h"
#include "pdu/util.h"
#include "pdusim/testkit.h"
#include "test_support.h"

using testsupport::readAll;
using testsupport::writeRaw;

namespace {

// Checks the SNMP, Modbus-server and LAN settings layer against real files. Each test writes a
// JSON settings file and loads it into the C record. It then saves or applies that record and
// compares the generated daemon text, file modes, log lines or the record itself with exact
// values. kHead is the fixed opening of every generated snmpd file except the IPv6 variant,
// writeOnly its single-community access block, and snmpJson assembles settings files from
// fragments. All tests share the files at the PDU_* paths, so SetUp removes the two SNMP files
// first. The LAN tests must apply, find the started netconfirm through its pid file, then confirm
// it.
const std::string kHead =
    "agentaddress tcp:161\n[snmp] mibs :\ndlmod VarnoAutomation /usr/share/snmp/libVarnoAutomation.so\n\n";
// The VACM lines of one community serving SNMPv2c only.
const std::string kView = "view pduAll included .1\n";
// Expected access block when read and write communities are the same text: only the write group is
// emitted, with both read and write views set to pduAll. model is the security model on the group
// line, "v2c" or "v1" in these tests.
std::string writeOnly(const std::string& community, const char* model = "v2c")
{
    return "com2sec pduWrite default " + community + "\ngroup pduWrite " + model + " pduWrite\n" + kView +
        "access pduWrite \"\" any noauth exact pduAll pduAll none\n\n";
}

// comms, versions and v3 are spliced in as raw JSON members, so each must be valid member text.
// traps is the inside of the snmp_traps array, entries being "ip" or "ip;port;enable". The
// defaults switch only v2c on and leave v3 at level 0 with empty pass phrases.
std::string snmpJson(
    const std::string& comms, const std::string& traps,
    const std::string& versions = R"("snmp_v1":false,"snmp_v2":true,"snmp_v3":false)",
    const std::string& v3 =
        R"("snmp_user":"admin","snmp_auth_pass":"","snmp_enc_pass":"","snmp_auth":"SHA1","snmp_enc":"AES","snmp_sec_lvl":0,"snmp_trap_format":1)")
{
    return R"({"snmp_enable":true,)" + versions + "," + comms + "," + v3 + R"(,"snmp_traps":[)" + traps + "]}";
}

// Polls until done() holds, at most the kit's 30 s; true when it did.
bool waitUntil(const std::function<bool()>& done)
{
    for (auto end = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(30));
         std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a condition met during the final 10 ms sleep still
    // counts as true.
    return done();
}

// A line of /proc/PID/status ("" once the process is gone).
std::string procStatus(int pid, const std::string& key)
{
    const std::string text = readAll("/proc/" + std::to_string(pid) + "/status");
    // Searching for a newline before the key keeps a key from matching the tail of a longer one;
    // as a result the file's first line can never be found.
    const size_t at = text.find("\n" + key + ":");
    if (at == std::string::npos) return "";
    const size_t end = text.find('\n', at + 1);
    // The value starts after "\n", the key and ':', so it keeps its leading tab, e.g. "\tS
    // (sleeping)" for State. On the last line, end is npos and substr simply runs to the end.
    return text.substr(at + key.size() + 2, end - at - key.size() - 2);
}

bool processEnded(int pid)
{
    const std::string state = procStatus(pid, "State");
    // A child that has exited but is not yet reaped stays a zombie with a status file, so waiting
    // only for the file to vanish could run to the deadline.
    return state.empty() || state.find('Z') != std::string::npos || state.find('X') != std::string::npos;
}

// Copies the built netconfirm from PDU_BUILD_DIR to the path the library starts it from and makes
// it executable. A failed ASSERT here only returns from this helper, so the calling test goes on.
void installNetconfirm()
{
    const char* build = std::getenv("PDU_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    const std::string program = readAll(std::string(build) + "/bin/netconfirm");
    ASSERT_FALSE(program.empty());
    writeRaw(PDU_NETCONFIRM_PROGRAM, program);
    ASSERT_EQ(chmod(PDU_NETCONFIRM_PROGRAM, 0755), 0);
}

// All three communities equal, so the generated file uses the single write group of writeOnly.
const std::string kPublic = R"("snmp_comm_read":"public","snmp_comm_write":"public","snmp_comm_trap":"public")";
// Four entries, the count the loader requires: a bare address, which loads as disabled, and three
// empty ones.
const std::string kNoTargets = R"("1.2.3.4","","","")";

class SnmpModbusSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The directories may already exist; mkdir's failure is ignored.
        mkdir("/home/system/settings", 0755);
        mkdir("/home/system/settings/pdu", 0755);
        mkdir("/home/system/state", 0755);
        unlink(PDU_SNMP_CONFIG_PATH);
        unlink(PDU_SNMPD_CONF_PATH);
    }

    // Writes json as the settings file and loads it, returning "" without applying when the load
    // fails; the load's code goes to *loadRc when asked. Otherwise it applies the record and
    // returns the generated daemon configuration.
    std::string applyFile(const std::string& json, int* loadRc = nullptr)
    {
        writeRaw(PDU_SNMP_CONFIG_PATH, json);
        SnmpConfig c;
        const int rc = snmpConfigLoad(&c);
        if (loadRc) *loadRc = rc;
        if (rc != 0) return "";
        EXPECT_EQ(snmpConfigApply(&c), 0);
        return readAll(PDU_SNMPD_CONF_PATH);
    }
};

TEST_F(SnmpModbusSettings, GeneratedDaemonConfigurationIsExact)
{
    // One community for both: one group that may write; only the versions that are on.
    EXPECT_EQ(applyFile(snmpJson(kPublic, kNoTargets)), kHead + writeOnly("public"));

    // Two communities, v3 with MD5 and DES at level 2, targets by their marks.
    const std::string text = applyFile(snmpJson(
        R"("snmp_comm_read":"pub","snmp_comm_write":"priv1","snmp_comm_trap":"tr")",
        R"("10.0.0.1","10.0.0.2;0;1","10.0.0.3;1162;1","10.0.0.4;163;0")",
        R"("snmp_v1":true,"snmp_v2":true,"snmp_v3":true)",
        R"("snmp_user":"ops","snmp_auth_pass":"authpass1","snmp_enc_pass":"privpass1","snmp_auth":"MD5","snmp_enc":"DES","snmp_sec_lvl":2,"snmp_trap_format":1)"));
    // Distinct read and write communities each get their own com2sec, group and access line, and
    // each version that is on adds one pair of group lines. The v3 user appears because level 2
    // has both pass phrases, and rwuser then gets priv.
    EXPECT_EQ(text,
              kHead +
                  "com2sec pduRead default pub\ncom2sec pduWrite default priv1\n"
                  "group pduRead v1 pduRead\ngroup pduWrite v1 pduWrite\n"
                  "group pduRead v2c pduRead\ngroup pduWrite v2c pduWrite\n" +
                  kView +
                  "access pduRead \"\" any noauth exact pduAll none none\n"
                  "access pduWrite \"\" any noauth exact pduAll pduAll none\n\n"
                  "createUser ops MD5 \"authpass1\" DES \"privpass1\"\nrwuser ops priv\n\n");
    EXPECT_EQ(text.find("trapsess"), std::string::npos) << "the daemon sends no notification itself";

    // SNMPv1 alone: v2c is not served.
    EXPECT_EQ(
        applyFile(snmpJson(
            kPublic, R"("10.0.0.1;162;1","","","")", R"("snmp_v1":true,"snmp_v2":false,"snmp_v3":false)",
            R"("snmp_user":"u","snmp_auth_pass":"","snmp_enc_pass":"","snmp_auth":"SHA1","snmp_enc":"AES","snmp_sec_lvl":0,"snmp_trap_format":0)")),
        kHead + writeOnly("public", "v1"));
    // SNMPv3 stored on without pass phrases: no user the daemon would refuse.
    EXPECT_EQ(
        applyFile(snmpJson(
            kPublic, kNoTargets, R"("snmp_v1":false,"snmp_v2":true,"snmp_v3":true)",
            R"("snmp_user":"ops","snmp_auth_pass":"","snmp_enc_pass":"","snmp_auth":"SHA1","snmp_enc":"AES","snmp_sec_lvl":2,"snmp_trap_format":1)")),
        kHead + writeOnly("public"));
    // The IPv6 variant.
    SnmpConfig c;
    // Defaults give read community public and write community private. This variant also listens
    // on tcp6, repeats the communities as com2sec6 and sets engineIDType 3.
    snmpConfigDefaults(&c);
    ASSERT_EQ(snmpConfigApply_1_6_3_in_1_6_4(&c), 0);
    EXPECT_EQ(readAll(PDU_SNMPD_CONF_PATH),
              "agentaddress tcp:161,tcp6:161\n[snmp] mibs :\ndlmod VarnoAutomation "
              "/usr/share/snmp/libVarnoAutomation.so\nengineIDType 3\n\n"
              "com2sec pduRead default public\ncom2sec pduWrite default private\n"
              "com2sec6 pduRead default public\ncom2sec6 pduWrite default private\n"
              "group pduRead v2c pduRead\ngroup pduWrite v2c pduWrite\n" +
                  kView +
                  "access pduRead \"\" any noauth exact pduAll none none\n"
                  "access pduWrite \"\" any noauth exact pduAll pduAll none\n\n");
}

// The notifier's session of each target: its version from the notification
// format, SNMPv3's level, protocols and pass phrases; a level whose pass
// phrase is empty falls back to the one that can work.
TEST_F(SnmpModbusSettings, NotificationTargetSessions)
{
    // Loads json and returns the notifier arguments for one target joined by spaces, or "off" when
    // snmpTrapTargetArgs declines it.
    auto args = [](const std::string& json, int target) {
        writeRaw(PDU_SNMP_CONFIG_PATH, json);
        SnmpConfig c;
        EXPECT_EQ(snmpConfigLoad(&c), 0);
        std::vector<std::string> v;
        if (!snmpTrapTargetArgs(&c, target, &v)) return std::string("off");
        std::string joined;
        for (const std::string& a : v) joined += (joined.empty() ? "" : " ") + a;
        return joined;
    };
    const std::string targets = R"("10.0.0.1","10.0.0.2;0;1","10.0.0.3;1162;1","10.0.0.4;163;0")";
    const std::string v2 = snmpJson(
        R"("snmp_comm_read":"pub","snmp_comm_write":"priv1","snmp_comm_trap":"tr")", targets,
        R"("snmp_v1":true,"snmp_v2":true,"snmp_v3":true)",
        R"("snmp_user":"ops","snmp_auth_pass":"authpass1","snmp_enc_pass":"privpass1","snmp_auth":"MD5","snmp_enc":"DES","snmp_sec_lvl":2,"snmp_trap_format":1)");
    // Target 0 is a bare address and so disabled, target 3 has enable 0, and index 4 is past the
    // four targets: all three give "off". Target 1's port 0 becomes 162, and trap format 1 selects
    // -v 2c although v1 and v3 are on.
    EXPECT_EQ(args(v2, 0), "off");
    EXPECT_EQ(args(v2, 1), "-u ops -c tr -v 2c 10.0.0.2:162");
    EXPECT_EQ(args(v2, 2), "-u ops -c tr -v 2c 10.0.0.3:1162");
    EXPECT_EQ(args(v2, 3), "off");
    EXPECT_EQ(args(v2, 4), "off");
    // An IPv6 target is written in the udp6:[address]:port form.
    EXPECT_EQ(args(snmpJson(kPublic, R"("","","","::1;99;1")"), 3), "-u admin -c public -v 2c udp6:[::1]:99");
    EXPECT_EQ(
        args(
            snmpJson(
                kPublic, R"("10.0.0.1;162;1","","","")", R"("snmp_v1":true,"snmp_v2":false,"snmp_v3":false)",
                R"("snmp_user":"u","snmp_auth_pass":"","snmp_enc_pass":"","snmp_auth":"SHA1","snmp_enc":"AES","snmp_sec_lvl":0,"snmp_trap_format":0)"),
            0),
        "-u u -c public -v 1 10.0.0.1:162");
    // Each row gives a level, the pass phrases and the expected v3 options. Level 0 ignores the
    // pass phrases. The last two rows show the fallback: level 2 without an encryption pass phrase
    // drops to authNoPriv, and without any pass phrase to noAuthNoPriv.
    struct V3Case {
        const char* level;
        const char* authPass;
        const char* encPass;
        const char* options;
    } v3cases[] = {
        {"2", "authpass1", "privpass1", " -l authPriv -a MD5 -A authpass1 -x DES -X privpass1"},
        {"1", "authpass1", "privpass1", " -l authNoPriv -a MD5 -A authpass1"},
        {"0", "authpass1", "privpass1", " -l noAuthNoPriv"},
        {"2", "authpass1", "", " -l authNoPriv -a MD5 -A authpass1"},
        {"2", "", "", " -l noAuthNoPriv"},
    };
    for (const V3Case& k : v3cases) {
        SCOPED_TRACE(std::string("level ") + k.level);
        const std::string v3 = std::string(R"("snmp_user":"v3user","snmp_auth_pass":")") + k.authPass +
            R"(","snmp_enc_pass":")" + k.encPass + R"(","snmp_auth":"MD5","snmp_enc":"DES","snmp_sec_lvl":)" + k.level +
            R"(,"snmp_trap_format":2)";
        // Trap format 2 selects -v 3; v1 and v2c are off so the daemon file gets no community at
        // all.
        const std::string json =
            snmpJson(kPublic, R"("10.0.0.9;162;1","","","")", R"("snmp_v1":false,"snmp_v2":false,"snmp_v3":true)", v3);
        EXPECT_EQ(args(json, 0), std::string("-u v3user -c public -v 3") + k.options + " 10.0.0.9:162");
        EXPECT_EQ(applyFile(json).find("com2sec"), std::string::npos) << "no community serves while v1 and v2c are off";
    }
}

// Both files hold communities and pass phrases: root's alone, whatever the
// old file's mode was; and no log line holds one.
TEST_F(SnmpModbusSettings, SecretsStayPrivate)
{
    // Both files exist beforehand at 0644, so the mode check proves that save and apply restrict
    // an existing file too, not only a new one.
    writeRaw(PDU_SNMP_CONFIG_PATH, "{}");
    writeRaw(PDU_SNMPD_CONF_PATH, "");
    chmod(PDU_SNMP_CONFIG_PATH, 0644);
    chmod(PDU_SNMPD_CONF_PATH, 0644);
    SnmpConfig c;
    snmpConfigDefaults(&c);
    pduCopyField(c.commWrite, "WriteComm55");
    pduCopyField(c.commRead, "ReadComm44");
    pduCopyField(c.commTrap, "TrapComm33");
    pduCopyField(c.authPass, "AuthPass22");
    pduCopyField(c.encPass, "EncPass11");
    ASSERT_EQ(snmpConfigSave(&c), 0);
    ASSERT_EQ(snmpConfigApply(&c), 0);
    for (const char* path : {PDU_SNMP_CONFIG_PATH, PDU_SNMPD_CONF_PATH}) {
        struct stat st {};
        ASSERT_EQ(stat(path, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    // Only log text written after mark is searched, so older runs cannot match.
    const std::string logPath = std::string(std::getenv("PDU_SANDBOX_DIR")) + "/syslog.log";
    const size_t mark = readAll(logPath).size();
    snmpConfigLog(&c);
    // The line may reach the log file after snmpConfigLog returns, hence the polling for the line
    // about target 4 before the secrets are checked.
    ASSERT_TRUE(waitUntil([&] { return readAll(logPath).find("SNMP settings: target 4", mark) != std::string::npos; }));
    const std::string log = readAll(logPath).substr(mark);
    for (const char* secret : {"WriteComm55", "ReadComm44", "TrapComm33", "AuthPass22", "EncPass11"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(SnmpModbusSettings, TargetsAndMissingItems)
{
    // Exercises each entry form: a bare address loads disabled on port 162, port 0 and the
    // non-numeric port x both become 162, and enable 10 counts as true.
    writeRaw(PDU_SNMP_CONFIG_PATH, snmpJson(kPublic, R"("10.0.0.1","10.0.0.2;0;1","10.0.0.3;x;1","::1;99;10")"));
    SnmpConfig c;
    ASSERT_EQ(snmpConfigLoad(&c), 0);
    EXPECT_STREQ(c.traps[0].ip, "10.0.0.1");
    EXPECT_FALSE(c.traps[0].enable);
    EXPECT_EQ(c.traps[0].port, 162);
    EXPECT_TRUE(c.traps[1].enable);
    EXPECT_EQ(c.traps[1].port, 162);
    EXPECT_EQ(c.traps[2].port, 162);
    EXPECT_STREQ(c.traps[3].ip, "::1");
    EXPECT_EQ(c.traps[3].port, 99);
    EXPECT_TRUE(c.traps[3].enable);

    // Save and read back gives the same record.
    ASSERT_EQ(snmpConfigSave(&c), 0);
    SnmpConfig back;
    ASSERT_EQ(snmpConfigLoad(&back), 0);
    // The byte comparison covers padding and unused string bytes too, so it passes only if save
    // and load leave those identical.
    EXPECT_EQ(std::memcmp(&c, &back, sizeof c), 0);

    // In order: three targets, no trap community, versions lacking v1 and v3 with a lowercase
    // protocol, a newline that would add a daemon directive, a space, a double quote, 21
    // characters, and a space in a target address.
    const std::string bad[] = {
        snmpJson(kPublic, R"("1.2.3.4","","")"),                                          // three targets
        snmpJson(R"("snmp_comm_read":"public","snmp_comm_write":"public")", kNoTargets),  // no trap community
        snmpJson(
            kPublic, kNoTargets, R"("snmp_v2":true)",
            R"("snmp_user":"u","snmp_auth_pass":"","snmp_enc_pass":"","snmp_auth":"sha1","snmp_enc":"AES","snmp_sec_lvl":0,"snmp_trap_format":1)"),
        snmpJson(R"("snmp_comm_read":"public","snmp_comm_write":"a\nextend x /bin/sh","snmp_comm_trap":"t")",
                 kNoTargets),
        snmpJson(R"("snmp_comm_read":"pub lic","snmp_comm_write":"w","snmp_comm_trap":"t")", kNoTargets),
        snmpJson(R"("snmp_comm_read":"public","snmp_comm_write":"a\"b","snmp_comm_trap":"t")", kNoTargets),
        snmpJson(R"("snmp_comm_read":"public","snmp_comm_write":"123456789012345678901","snmp_comm_trap":"t")",
                 kNoTargets),
        snmpJson(kPublic, R"("1.2.3.4 x;1;1","","","")"),
    };
    for (const std::string& text : bad) {
        writeRaw(PDU_SNMP_CONFIG_PATH, text);
        SnmpConfig r;
        // A refused file gives PDU_FILE_FAILURE yet leaves the record equal to the defaults, so a
        // caller ignoring the code never sees a half-filled record.
        EXPECT_EQ(snmpConfigLoad(&r), PDU_FILE_FAILURE) << text;
        SnmpConfig d;
        snmpConfigDefaults(&d);
        EXPECT_EQ(std::memcmp(&r, &d, sizeof r), 0) << "defaults after a failed load";
    }
    // Well-formed JSON of the wrong top-level type gets the separate code PDU_FILE_BAD_CONTENT.
    writeRaw(PDU_SNMP_CONFIG_PATH, "[1]");
    EXPECT_EQ(snmpConfigLoad(&c), PDU_FILE_BAD_CONTENT);
}

TEST_F(SnmpModbusSettings, UnsafeTextsAreRefusedAndChangeNothing)
{
    SnmpConfig good;
    snmpConfigDefaults(&good);
    ASSERT_EQ(snmpConfigSave(&good), 0);
    ASSERT_EQ(snmpConfigApply(&good), 0);
    // Snapshots of the files written from defaults; the end of the test checks that no refused
    // save or apply altered them.
    const std::string json = readAll(PDU_SNMP_CONFIG_PATH);
    const std::string conf = readAll(PDU_SNMPD_CONF_PATH);

    const char* texts[] = {
        "pub\nextend sh /bin/sh", "pub lic", "a\"b", "a\\b", "a#b", "a'b", "\x7f", "caf\xc3\xa9", "a\tb"};
    for (const char* text : texts) {
        for (int field = 0; field < 4; ++field) {
            SnmpConfig c = good;
            char* target[] = {c.commRead, c.commWrite, c.user, c.encPass};
            // Copies at most 20 bytes; every text here is shorter, so the terminator is copied as
            // well.
            std::strncpy(target[field], text, 20);
            EXPECT_EQ(snmpConfigSave(&c), PDU_FILE_BAD_ARGUMENT) << text;
            EXPECT_EQ(snmpConfigApply(&c), PDU_FILE_BAD_ARGUMENT) << text;
        }
    }
    SnmpConfig c = good;
    std::memset(c.commTrap, 'a', sizeof c.commTrap);  // not terminated in its field
    EXPECT_EQ(snmpConfigSave(&c), PDU_FILE_BAD_ARGUMENT);
    c = good;
    // Enabled so the target is not skipped as off; both apply and the notifier arguments must
    // refuse the newline in it.
    std::strcpy(c.traps[1].ip, "1.2.3.4\ntrapsess x");
    c.traps[1].enable = true;
    EXPECT_EQ(snmpConfigApply(&c), PDU_FILE_BAD_ARGUMENT);
    std::vector<std::string> args;
    EXPECT_FALSE(snmpTrapTargetArgs(&c, 1, &args));
    EXPECT_EQ(readAll(PDU_SNMP_CONFIG_PATH), json);
    EXPECT_EQ(readAll(PDU_SNMPD_CONF_PATH), conf);
}

TEST_F(SnmpModbusSettings, ModbusServerFile)
{
    unlink(PDU_MODBUS_SERVER_CONFIG_PATH);
    ModbusServerSettings s;
    // Without a file the load reports PDU_FILE_DEFAULTS and fills defaults: TCP off on port 502.
    EXPECT_EQ(modbusServerSettingsLoad(&s), PDU_FILE_DEFAULTS);
    EXPECT_FALSE(s.modbusTCPEnabled);
    EXPECT_EQ(s.modbusTCPPort, 502);
    // Writes the defaults to the file; the expected text fixes key order, unit 1, serial bus 2 and
    // the startAddresses list.
    ASSERT_EQ(modbusTCPSettingsDefault(&s), 0);
    EXPECT_EQ(
        readAll(PDU_MODBUS_SERVER_CONFIG_PATH),
        R"({"modbusTCPEnabled":false,"modbusRTUEnabled":false,"modbusTCPPort":502,"modbusRTUSerialBusNum":2,"unitID":1,)"
        R"("startAddresses":[768,810,1024,1536,1792,2048,2560,3072,3584,4096,4352,4608,5120]})");
    s.modbusTCPEnabled = true;
    s.modbusTCPPort = 1502;
    s.modbusRTUSerialBusNum = 3;
    s.unitID = 7;
    ASSERT_EQ(modbusTCPSettingsSave(&s), 0);
    ModbusServerSettings back;
    ASSERT_EQ(modbusServerSettingsLoad(&back), 0);
    EXPECT_EQ(std::memcmp(&s, &back, sizeof s), 0);

    // In order: port above 65535, unitID missing, a number where a boolean belongs, a negative
    // port, and an array instead of an object. Each gives PDU_FILE_BAD_CONTENT and the checked
    // fields at their defaults.
    const char* bad[] = {
        R"({"modbusTCPEnabled":true,"modbusRTUEnabled":false,"modbusTCPPort":70000,"modbusRTUSerialBusNum":2,"unitID":1})",
        R"({"modbusTCPEnabled":true,"modbusRTUEnabled":false,"modbusTCPPort":502,"modbusRTUSerialBusNum":2})",
        R"({"modbusTCPEnabled":1,"modbusRTUEnabled":false,"modbusTCPPort":502,"modbusRTUSerialBusNum":2,"unitID":1})",
        R"({"modbusTCPEnabled":true,"modbusRTUEnabled":false,"modbusTCPPort":-1,"modbusRTUSerialBusNum":2,"unitID":1})",
        "[]",
    };
    for (const char* text : bad) {
        writeRaw(PDU_MODBUS_SERVER_CONFIG_PATH, text);
        EXPECT_EQ(modbusServerSettingsLoad(&back), PDU_FILE_BAD_CONTENT) << text;
        EXPECT_FALSE(back.modbusTCPEnabled);
        EXPECT_EQ(back.modbusTCPPort, 502);
    }
}

TEST_F(SnmpModbusSettings, LanSaveApplyAndAddressChecks)
{
    // Starting without a change-state file; saving alone must leave the settings confirmed.
    unlink(PDU_NETWORK_STATE_PATH);
    writeRaw(
        PDU_LAN_CONFIG_PATH,
        R"({"activeIfaceNum":1,"iface":[{"ip":"10.1.2.3","mask":"255.255.0.0","gate":"10.1.0.1","dhcp":false}],"bridged":false,"dns":["8.8.8.8",""]})");
    LanConfig c;
    ASSERT_EQ(lanConfigLoad(&c), 0);
    std::strcpy(c.iface[0].ip, "10.1.2.4");
    ASSERT_EQ(lanConfigSave(&c), 0);
    EXPECT_TRUE(networkSettingsAreConfirmed()) << "saved, not applied";
    LanConfig back;
    ASSERT_EQ(lanConfigLoad(&back), 0);
    EXPECT_EQ(std::memcmp(&c, &back, sizeof c), 0);
    // Without its confirmation program the apply fails: nothing could undo it.
    unlink(PDU_NETCONFIRM_PROGRAM);
    EXPECT_EQ(networkSettingsApply(), PDU_FILE_FAILURE);
    // Even the failed apply records the settings as unconfirmed.
    EXPECT_TRUE(networkSettingsAreUnconfirmed()) << "applied";
    // The change-state file is not world-writable.
    struct stat st {};
    ASSERT_EQ(stat(PDU_NETWORK_STATE_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The program as the sandbox's /usr has it; confirmed at once below.
    installNetconfirm();
    ASSERT_EQ(networkSettingsApply(), 0);
    int confirming = 0;
    // pduPidFileProgram returns the pid named by the pid file when it is a running netconfirm, 0
    // otherwise; the program may take a moment to write it.
    ASSERT_TRUE(waitUntil([&] {
        confirming = pduPidFileProgram(PDU_NETCONFIRM_PID_PATH, PDU_NETCONFIRM_PROGRAM);
        return confirming > 0;
    }));
    EXPECT_EQ(networkSettingsConfirm(), 0);
    // It ends once confirmed, leaving no program behind for the next test.
    EXPECT_TRUE(waitUntil([&] { return processEnded(confirming); }));
    // The empty second DNS entry still yields a nameserver line.
    EXPECT_EQ(readAll(PDU_LAN_RESOLV_CONF_PATH), "nameserver 8.8.8.8\nnameserver \n");
    const std::string ifaces = readAll(PDU_LAN_INTERFACES_PATH);
    EXPECT_NE(
        ifaces.find(
            "auto eth0\niface eth0 inet static\n    address 10.1.2.4\n    netmask 255.255.0.0\n    gateway 10.1.0.1\n"
            "    hwaddress ether 02:02:4f:67:2f:a1\n"),
        std::string::npos)
        << ifaces;

    struct Case {
        const char* text;
        int kind;
        int valid;
    };
    // Kind 1 accepts only IPv4, kind 2 only IPv6, and kind 3 either address form but no host name.
    const Case cases[] = {
        {"1.2.3.4", 1, 1}, {"1.2.3", 1, 0},   {"256.1.1.1", 1, 0}, {"", 1, 0},        {"::1", 1, 0},
        {"::1", 2, 1},     {"1.2.3.4", 2, 0}, {"fe80::1", 3, 1},   {"1.2.3.4", 3, 1}, {"host", 3, 0},
    };
    for (const Case& k : cases) EXPECT_EQ(networkAddressVerify(k.text, k.kind) != 0, k.valid != 0) << k.text;
    EXPECT_TRUE(maskStringCheck("255.255.255.0"));
    EXPECT_TRUE(maskStringCheck("255.255.128.0"));
    // A mask must have four parts and its one bits must be contiguous from the left.
    EXPECT_FALSE(maskStringCheck("255.0.255.0"));
    EXPECT_FALSE(maskStringCheck("255.255.255"));
}

// An apply stops the confirmation program of an earlier change, and only
// that: a stale pid file naming another process leaves it alone.
TEST_F(SnmpModbusSettings, ApplySignalsOnlyTheRunningNetconfirm)
{
    writeRaw(
        PDU_LAN_CONFIG_PATH,
        R"({"activeIfaceNum":1,"iface":[{"ip":"10.1.2.3","mask":"255.255.0.0","gate":"10.1.0.1","dhcp":false}],"bridged":false,"dns":["8.8.8.8",""]})");
    installNetconfirm();
    // An unrelated process holding SIGTERM blocked: a signal sent to it stays pending, to be seen.
    int hold[2];
    // The child holds the read end and waits for end of file; O_CLOEXEC keeps the ends out of any
    // program the library starts.
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        close(hold[1]);
        char c;
        // read returns 0 at end of file, once every write end is closed; the loop retries only on
        // an error such as an interrupted call.
        while (read(hold[0], &c, 1) < 0) {}
        _exit(0);
    }
    close(hold[0]);
    const std::string otherPid = std::to_string(other);
    writeRaw(PDU_NETCONFIRM_PID_PATH, otherPid + "\n");
    // The file names a live process that is not netconfirm, so it counts as no program.
    EXPECT_EQ(pduPidFileProgram(PDU_NETCONFIRM_PID_PATH, PDU_NETCONFIRM_PROGRAM), 0);
    // The apply then finds the same stale pid in the file.
    writeRaw(PDU_NETCONFIRM_PID_PATH, otherPid + "\n");
    ASSERT_EQ(networkSettingsApply(), 0);
    // A SIGTERM sent by the apply would stay pending under the child's block and show in one of
    // these masks, so both must be empty.
    EXPECT_EQ(procStatus(other, "ShdPnd"), "\t0000000000000000");
    EXPECT_EQ(procStatus(other, "SigPnd"), "\t0000000000000000");
    // Closing the last write end gives the child end of file, and its exit status 0 shows that
    // nothing killed it.
    close(hold[1]);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The netconfirm just started names itself; the next apply stops it.
    int first = 0;
    ASSERT_TRUE(waitUntil([&] {
        first = pduPidFileProgram(PDU_NETCONFIRM_PID_PATH, PDU_NETCONFIRM_PROGRAM);
        return first > 0;
    }));
    const std::string firstPid = std::to_string(first);
    struct Case {
        std::string text;
        int want;
    };
    // Only the exact decimal pid of the running netconfirm, with at most one trailing newline,
    // counts. Leading space, a sign, trailing text, a second newline, pid 1, this test's own pid
    // and an out-of-range number all give 0.
    const Case cases[] = {
        {firstPid + "\n", first},
        {firstPid, first},
        {"", 0},
        {"abc\n", 0},
        {firstPid + "x\n", 0},
        {" " + firstPid, 0},
        {"-" + firstPid, 0},
        {firstPid + "\n\n", 0},
        {"1\n", 0},
        {std::to_string(getpid()) + "\n", 0},
        {"99999999999\n", 0},
    };
    for (const Case& k : cases) {
        writeRaw(PDU_NETCONFIRM_PID_PATH, k.text);
        EXPECT_EQ(pduPidFileProgram(PDU_NETCONFIRM_PID_PATH, PDU_NETCONFIRM_PROGRAM), k.want) << k.text;
    }
    // With the real pid restored, the apply must stop that first netconfirm and start a second
    // one, which names itself in the pid file.
    writeRaw(PDU_NETCONFIRM_PID_PATH, firstPid + "\n");
    ASSERT_EQ(networkSettingsApply(), 0);
    EXPECT_TRUE(waitUntil([&] { return processEnded(first); }));
    int second = 0;
    EXPECT_TRUE(waitUntil([&] {
        second = pduPidFileProgram(PDU_NETCONFIRM_PID_PATH, PDU_NETCONFIRM_PROGRAM);
        return second > 0 && second != first;
    }));
    EXPECT_EQ(networkSettingsConfirm(), 0);
    // Confirming must also end the second netconfirm, so no process outlives the test.
    EXPECT_TRUE(waitUntil([&] { return second > 0 && processEnded(second); }));
}

}  // namespace
