// modbus, snmp, syslog and smtp: the Modbus server's settings (modbusd notices a
// saved file and restarts its workers), the SNMP agent's (written to
// snmpd.conf at once), the remote syslog servers (the forwarding list
// written at once) and the mail server (maild reads the saved file).

#include <syslog.h>

#include <cstring>

#include "cmd_handlers.h"
#include "pdu/devices.h"
#include "pdu/lan.h"
#include "pdu/files.h"
#include "pdu/log.h"
#include "pdu/modbus_server.h"
#include "pdu/rights.h"
#include "pdu/smtp.h"
#include "pdu/snmp.h"
#include "pdu/syslogcfg.h"

namespace {

// Only exactly "on" or "off" is accepted; the second character tells them apart. On any other
// word, *value is left untouched and the function returns false.
bool onOff(const char* word, bool* value)
{
    if (std::strcmp(word, "on") == 0 || std::strcmp(word, "off") == 0) {
        *value = word[1] == 'n';
        return true;
    }
    return false;
}

// Any serial bus number other than 1 prints as RS485-2.
int modbusSettingsPrint(const ModbusServerSettings& s, char** out)
{
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, 2048);
    if (!*out) {
        return CMD_PROCESSING_ERROR;
    }
    outputBufferPrintf(&ob,
                       "[Modbus server configuration]\r\n"
                       "    TCP server enabled:     %s\r\n"
                       "    RTU server enabled:     %s\r\n"
                       "    TCP server port:        %hu\r\n"
                       "    RTU server serial bus:  %s\r\n"
                       "    Modbus address:         %hu\r\n",
                       s.modbusTCPEnabled ? "on" : "off", s.modbusRTUEnabled ? "on" : "off", s.modbusTCPPort,
                       s.modbusRTUSerialBusNum == 1 ? "RS485-1" : "RS485-2", s.unitID);
    return CMD_OK;
}

}  // namespace

// Printing needs no right. A change needs the Modbus right and holds the file's change lock while
// the settings are read again, changed in a copy and saved. The on/off forms save only when they
// change something.
int modbusCommand(char** out)
{
    ModbusServerSettings settings{};
    if (!pduFileLoaded(modbusServerSettingsLoad(&settings))) {
        return CMD_INTERNAL_ERROR;
    }
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        return modbusSettingsPrint(settings, out);
    }
    if (!userAllowed(USER_ACTION_MODBUS)) {
        return CMD_NO_PERMISSION;
    }
    // A change goes onto the file as it is under its change lock.
    SettingsChangeLock lock(PDU_MODBUS_SERVER_CONFIG_PATH);
    // The settings are read again under the lock, because the first read may be older than a
    // change made since by another writer.
    if (!lock.held() || !pduFileLoaded(modbusServerSettingsLoad(&settings))) {
        return CMD_PROCESSING_ERROR;
    }
    ModbusServerSettings changed = settings;
    // The port and address forms store even an unchanged value.
    bool save = false;
    char value[128] = {};
    long number = 0;
    // "config default" replaces every setting with the defaults.
    if (std::strcmp(word, "config") == 0) {
        if (!argNext(value, 127)[0]) {
            return CMD_ARG_MISSING;
        }
        if (std::strcmp(value, "default") != 0) {
            return CMD_UNKNOWN_ARG;
        }
        modbusServerSettingsDefault(&changed);
        save = true;
    } else if (std::strcmp(word, "tcp") == 0 || std::strcmp(word, "rtu") == 0) {
        // The first letter tells tcp from rtu.
        const bool tcp = word[0] == 't';
        if (!argNext(value, 127)[0]) {
            return CMD_ARG_MISSING;
        }
        bool on = false;
        if (onOff(value, &on)) {
            // Enabling RTU is refused while atLeastOneExtDeviceEnabled returns 1. Switching RTU
            // off, and any TCP change, skip this check.
            if (!tcp && on && atLeastOneExtDeviceEnabled() == 1) {
                *out = outputText("Can't enable Modbus RTU. Please turn off external deviced\n");
                return CMD_BAD_VALUE;
            }
            (tcp ? changed.modbusTCPEnabled : changed.modbusRTUEnabled) = on;
        } else if (std::strcmp(value, "port") == 0) {
            // The RTU server's line is RS485-1 or RS485-2: 0 names none.
            if (!parseNumberDec(argNext(value, 127), tcp ? 0 : 1, tcp ? 65535 : 2, &number)) {
                return CMD_BAD_VALUE;
            }
            if (tcp) {
                changed.modbusTCPPort = static_cast<uint16_t>(number);
            } else {
                changed.modbusRTUSerialBusNum = static_cast<uint8_t>(number);
            }
            save = true;
        } else {
            return CMD_UNKNOWN_ARG;
        }
    } else if (std::strcmp(word, "address") == 0) {
        // The unit address must be between 1 and 254.
        if (!parseNumberDec(argNext(value, 127), 1, 254, &number)) {
            return CMD_BAD_VALUE;
        }
        changed.unitID = static_cast<uint16_t>(number);
        save = true;
    } else {
        return CMD_UNKNOWN_ARG;
    }
    // For example, "tcp on" when TCP is already on returns CMD_OK without writing the file or an
    // event.
    if (!save && std::memcmp(&changed, &settings, sizeof settings) == 0) {
        return CMD_OK;
    }
    shellIdsAlign();
    if (modbusServerSettingsSave(&changed) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "User \"%s\" changed modbus settings", shellUser());
    // The new settings are logged after the event line.
    modbusServerSettingsLog(&changed);
    return CMD_OK;
}

namespace {

// Indexed by secLvl, 0 to 2, both when printing the settings and when parsing the seclevel form.
const char* const kSnmpSecLevels[] = {"noauthnopriv", "authnopriv", "authpriv"};
constexpr size_t kSnmpTextMax = 20;

// A community, user or pass phrase: min..20 characters, fit for snmpd.conf.
bool snmpTextTake(const char* value, size_t min, char (&field)[kSnmpTextMax + 1])
{
    // For example, with min 8, a 6-character pass phrase is refused, and so is any 21-character
    // text. The field is zeroed first, so its last byte stays 0 and nothing of a longer old value
    // remains.
    const size_t n = std::strlen(value);
    if (n < min || n > kSnmpTextMax || !snmpConfigTextIsSafe(value)) {
        return false;
    }
    std::memset(field, 0, sizeof field);
    std::memcpy(field, value, n);
    return true;
}

int snmpSettingsPrint(const SnmpConfig& c, char** out)
{
    // Communities and pass phrases only for those who may change them.
    const bool secrets = userAllowed(USER_ACTION_SNMP);
    // Only communities and pass phrases are blanked; the user name is always shown.
    const auto secret = [secrets](const char* text) { return secrets ? text : ""; };
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, 1024);
    if (!*out) {
        return CMD_PROCESSING_ERROR;
    }
    // An out-of-range secLvl prints as noauthnopriv instead of indexing past the table.
    const int level = c.secLvl >= 0 && c.secLvl <= 2 ? c.secLvl : 0;
    outputBufferPrintf(&ob,
                       "v1:              %s\nv2:              %s\nv3:              %s\nCommunity Read:  %s\n"
                       "Community Write: %s\nSeclevel:        %s\nUsername:        %s\nAuth type:       %s\n"
                       "Auth password:   %s\nPriv type:       %s\nPriv password:   %s\nTrap version:    %d\n"
                       "Trap community:  %s\n",
                       c.v1 ? "on" : "off", c.v2 ? "on" : "off", c.v3 ? "on" : "off", secret(c.commRead),
                       secret(c.commWrite), kSnmpSecLevels[level], c.user, c.auth == SNMP_AUTH_MD5 ? "MD5" : "SHA1",
                       secret(c.authPass), c.enc == SNMP_ENC_AES ? "AES" : "DES", secret(c.encPass), c.trapFormat + 1,
                       secret(c.commTrap));
    for (int k = 0; k < kSnmpTrapTargets; ++k) {
        const SnmpTrapConfig& t = c.traps[k];
        const bool v6 = std::strchr(t.ip, ':') != nullptr;
        outputBufferPrintf(&ob, v6 ? "Trap server %d:  %s\t[%s]:%d\n" : "Trap server %d:  %s\t%s:%d\n", k + 1,
                           t.enable ? "on" : "off", t.ip, t.port);
    }
    return CMD_OK;
}

// The trap forms; the record changed in place.
int snmpTrapForm(SnmpConfig* c)
{
    char word[128] = {};
    char value[128] = {};
    long number = 0;
    if (!argNext(word, 127)[0]) {
        // A test notification is not sent from here.
        return CMD_NOT_SUPPORTED;
    }
    if (std::strcmp(word, "version") == 0) {
        if (!parseNumberDec(argNext(value, 127), 1, 3, &number)) {
            return CMD_BAD_VALUE;
        }
        // For example, "version 2" stores 1.
        c->trapFormat = static_cast<uint8_t>(number - 1);
        return CMD_OK;
    }
    if (std::strcmp(word, "community") == 0) {
        return snmpTextTake(argNext(value, 127), 1, c->commTrap) ? CMD_OK : CMD_BAD_VALUE;
    }
    if (std::strcmp(word, "server") != 0) {
        return CMD_UNKNOWN_ARG;
    }
    if (!argNext(value, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    if (!parseNumberDec(value, 1, kSnmpTrapTargets, &number)) {
        return CMD_BAD_VALUE;
    }
    SnmpTrapConfig& t = c->traps[number - 1];
    if (!argNext(word, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    bool on = false;
    if (onOff(word, &on)) {
        t.enable = on;
    } else if (std::strcmp(word, "ip") == 0) {
        // The length check keeps the address plus its terminator inside t.ip.
        if (!argNext(value, 127)[0] || std::strlen(value) >= sizeof t.ip || !networkAddressVerify(value, 3)) {
            return CMD_BAD_VALUE;
        }
        // Zeroed first, so no trailing bytes of a longer previous address remain.
        std::memset(t.ip, 0, sizeof t.ip);
        std::memcpy(t.ip, value, std::strlen(value));
    } else if (std::strcmp(word, "port") == 0) {
        if (!parseNumberDec(argNext(value, 127), 1, 65535, &number)) {
            return CMD_BAD_VALUE;
        }
        t.port = static_cast<uint16_t>(number);
    } else {
        return CMD_UNKNOWN_ARG;
    }
    return CMD_OK;
}

int snmpForm(const char* word, SnmpConfig* c)
{
    // The first argument is read before branching, so each form finds it in value.
    char value[128] = {};
    argNext(value, 127);
    bool on = false;
    if (std::strcmp(word, "v1") == 0 || std::strcmp(word, "v2") == 0 || std::strcmp(word, "v3") == 0) {
        if (!onOff(value, &on)) {
            return CMD_UNKNOWN_ARG;
        }
        // snmpd would refuse the user: SNMPv3 goes on only with both pass phrases set.
        if (word[1] == '3' && on && !c->v3 && !snmpV3PassPhrasesUsable(c)) {
            return CMD_BAD_VALUE;
        }
        (word[1] == '1' ? c->v1 : word[1] == '2' ? c->v2 : c->v3) = on;
    } else if (std::strcmp(word, "community") == 0) {
        const bool read = std::strcmp(value, "read") == 0;
        if (!read && std::strcmp(value, "write") != 0) {
            return CMD_UNKNOWN_ARG;
        }
        // read was taken from the first argument before this second argNext overwrites value with
        // the community text.
        if (!snmpTextTake(argNext(value, 127), 1, read ? c->commRead : c->commWrite)) {
            return CMD_BAD_VALUE;
        }
    } else if (std::strcmp(word, "seclevel") == 0) {
        int level = 0;
        // For example, "authpriv" gives level 2, and an unknown word runs to 3, which is refused.
        while (level < 3 && std::strcmp(value, kSnmpSecLevels[level]) != 0) {
            ++level;
        }
        if (level == 3) {
            return CMD_BAD_VALUE;
        }
        c->secLvl = level;
    } else if (std::strcmp(word, "username") == 0) {
        return snmpTextTake(value, 1, c->user) ? CMD_OK : CMD_BAD_VALUE;
    } else if (std::strcmp(word, "authtype") == 0) {
        if (std::strcmp(value, "sha1") != 0 && std::strcmp(value, "md5") != 0) {
            return CMD_BAD_VALUE;
        }
        // Only "sha1" and "md5" reach this line, so the first letter decides.
        c->auth = value[0] == 'm' ? SNMP_AUTH_MD5 : SNMP_AUTH_SHA1;
    } else if (std::strcmp(word, "authpass") == 0) {
        return snmpTextTake(value, 8, c->authPass) ? CMD_OK : CMD_BAD_VALUE;
    } else if (std::strcmp(word, "privtype") == 0) {
        if (std::strcmp(value, "aes") != 0 && std::strcmp(value, "des") != 0) {
            return CMD_BAD_VALUE;
        }
        // Only "aes" and "des" reach this line, so the first letter decides.
        c->enc = value[0] == 'd' ? SNMP_ENC_DES : SNMP_ENC_AES;
    } else if (std::strcmp(word, "privpass") == 0) {
        // snmpd refuses a privacy pass phrase under 8 characters.
        return snmpTextTake(value, 8, c->encPass) ? CMD_OK : CMD_BAD_VALUE;
    } else {
        return CMD_UNKNOWN_ARG;
    }
    return CMD_OK;
}

}  // namespace

// Printing needs no SNMP right, but secrets are blanked for users without it. A change needs the
// right and holds the change lock while the file is read again, one form is applied to a copy, and
// the copy is saved and logged. The lock is released before the settings are applied to snmpd.
int snmpCommand(char** out)
{
    shellIdsAlign();
    SnmpConfig config{};
    if (!pduFileLoaded(snmpConfigLoad(&config))) {
        return CMD_PROCESSING_ERROR;
    }
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        const int result = snmpSettingsPrint(config, out);
        explicit_bzero(&config, sizeof config);
        return result;
    }
    if (!userAllowed(USER_ACTION_SNMP)) {
        return CMD_NO_PERMISSION;
    }
    // A change goes onto the file as it is under its change lock.
    SettingsChangeLock lock(PDU_SNMP_CONFIG_PATH);
    if (!lock.held() || !pduFileLoaded(snmpConfigLoad(&config))) {
        return CMD_PROCESSING_ERROR;
    }
    SnmpConfig changed = config;
    // "trap" goes to snmpTrapForm, which reads its own arguments; every other word goes to
    // snmpForm.
    const int result = std::strcmp(word, "trap") == 0 ? snmpTrapForm(&changed) : snmpForm(word, &changed);
    // The comparison is made before config is wiped.
    const bool same = std::memcmp(&changed, &config, sizeof config) == 0;
    explicit_bzero(&config, sizeof config);
    // A failed form or an unchanged copy returns without saving. For example, setting the same
    // community again returns CMD_OK and writes nothing.
    if (result != CMD_OK || same) {
        explicit_bzero(&changed, sizeof changed);
        return result;
    }
    int rc = snmpConfigSave(&changed);
    if (rc == 0) {
        pduEventLog(LOG_INFO, "User \"%s\" changed snmp settings", shellUser());
        snmpConfigLog(&changed);
        lock.release();  // applying waits on snmpd
        // The apply result replaces the save's 0, so a failed apply reports CMD_PROCESSING_ERROR
        // even though the file is already saved.
        rc = snmpConfigApply(&changed);
    }
    explicit_bzero(&changed, sizeof changed);
    return rc == 0 ? CMD_OK : CMD_PROCESSING_ERROR;
}

// With no argument it prints the server table. Otherwise the command is "N" followed by on, off,
// "server A" or "port P", for server N from 1 to kSyslogServers. After a save, the lock is
// released and the forwarding list is rebuilt from the saved file.
int syslogCommand(char** out)
{
    shellIdsAlign();
    SyslogConfig config{};
    if (!pduFileLoaded(syslogConfigLoad(&config))) {
        return CMD_PROCESSING_ERROR;
    }
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        OutputBuffer ob;
        // Room for four addresses of the longest form.
        *out = outputBufferAlloc(&ob, 1024);
        if (!*out) {
            return CMD_PROCESSING_ERROR;
        }
        outputBufferPrintf(&ob, " #| Server IP       | Port  | Enabled |\n");
        for (int k = 0; k < kSyslogServers; ++k) {
            const SyslogServerConfig& s = config.server[k];
            // The address column is 15 characters wide; a longer address widens its row.
            outputBufferPrintf(&ob, "%2d| %-15s | %-5d | %-7s |\n", k + 1, s.address, s.port, s.enable ? "on" : "off");
        }
        return CMD_OK;
    }
    if (!userAllowed(USER_ACTION_SYSLOG)) {
        return CMD_NO_PERMISSION;
    }
    // A change goes onto the file as it is under its change lock.
    SettingsChangeLock lock(PDU_SYSLOG_SETTINGS_PATH);
    if (!lock.held() || !pduFileLoaded(syslogConfigLoad(&config))) {
        return CMD_PROCESSING_ERROR;
    }
    long number = 0;
    // The server number is parsed after the lock is taken and the file read again, so a bad number
    // also briefly takes the lock.
    if (!parseNumberDec(word, 1, kSyslogServers, &number)) {
        return CMD_BAD_VALUE;
    }
    SyslogConfig changed = config;
    SyslogServerConfig& s = changed.server[number - 1];
    char value[128] = {};
    // word is reused for the second argument.
    if (!argNext(word, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    bool on = false;
    if (onOff(word, &on)) {
        s.enable = on;
    } else if (std::strcmp(word, "server") == 0) {
        // The logger forwards to address literals only (as the web page
        // stores them): a host name would be a server that never gets a line.
        if (!argNext(value, 127)[0] || std::strlen(value) >= sizeof s.address || !networkAddressVerify(value, 3)) {
            return CMD_BAD_VALUE;
        }
        std::memset(s.address, 0, sizeof s.address);
        std::memcpy(s.address, value, std::strlen(value));
    } else if (std::strcmp(word, "port") == 0) {
        if (!parseNumberDec(argNext(value, 127), 1, 65535, &number)) {
            return CMD_BAD_VALUE;
        }
        s.port = static_cast<uint16_t>(number);
    } else {
        return CMD_UNKNOWN_ARG;
    }
    // Writing back an unchanged value returns CMD_OK without saving or applying.
    if (std::memcmp(&changed, &config, sizeof config) == 0) {
        return CMD_OK;
    }
    if (syslogConfigSave(&changed) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "User \"%s\" changed syslog settings", shellUser());
    syslogConfigLog(&changed);
    lock.release();  // applying waits on the log daemon
    // The file is already saved here; the result of applying it decides the return value.
    return syslogConfigApplyFromFile() == 0 ? CMD_OK : CMD_PROCESSING_ERROR;
}

// The forms are server, port, user, password, "email N address" and "ssl on|off". Errors are kept
// in result rather than returned at once, so the wiping after the form runs on each path that gets
// past the lock.
int smtpCommand(char** out)
{
    SmtpConfig config{};
    if (!pduFileLoaded(smtpConfigLoad(&config))) {
        return CMD_PROCESSING_ERROR;
    }
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        // The password only for those who may change it.
        const bool secrets = userAllowed(USER_ACTION_SMTP);
        OutputBuffer ob;
        *out = outputBufferAlloc(&ob, 512);
        if (*out) {
            outputBufferPrintf(&ob, "Server:    %s\nPort:      %d\nUser:      %s\nPassword:  %s\n", config.server,
                               config.port, config.user, secrets ? config.password : "");
            // Two recipient addresses are printed, address[0] and address[1].
            for (int k = 0; k < 2; ++k) {
                outputBufferPrintf(&ob, "Email %d:   %s\n", k + 1, config.address[k]);
            }
            outputBufferPrintf(&ob, "SSL:       %s\n", config.ssl ? "on" : "off");
        }
        explicit_bzero(&config, sizeof config);
        return *out ? CMD_OK : CMD_PROCESSING_ERROR;
    }
    if (!userAllowed(USER_ACTION_SMTP)) {
        explicit_bzero(&config, sizeof config);
        return CMD_NO_PERMISSION;
    }
    // A change goes onto the file as it is under its change lock.
    SettingsChangeLock lock(PDU_SMTP_SETTINGS_PATH);
    if (!lock.held() || !pduFileLoaded(smtpConfigLoad(&config))) {
        explicit_bzero(&config, sizeof config);
        return CMD_PROCESSING_ERROR;
    }
    SmtpConfig changed = config;
    char value[128] = {};
    long number = 0;
    int result = CMD_OK;
    // Zeroes the whole field, then copies the value without its terminator. The copy ends in the
    // zeros left after it only when the field is longer than the value.
    const auto take = [&value](char* field, size_t size) {
        std::memset(field, 0, size);
        std::memcpy(field, value, std::strlen(value));
    };
    if (std::strcmp(word, "server") == 0) {
        // The server name is at most 50 characters and must pass networkAddressVerify with mode 1.
        if (!argNext(value, 127)[0] || std::strlen(value) > 50 || !networkAddressVerify(value, 1)) {
            result = CMD_BAD_VALUE;
        } else {
            take(changed.server, sizeof changed.server);
        }
    } else if (std::strcmp(word, "port") == 0) {
        if (!parseNumberDec(argNext(value, 127), 1, 65535, &number)) {
            result = CMD_BAD_VALUE;
        } else {
            changed.port = static_cast<uint16_t>(number);
        }
    } else if (std::strcmp(word, "user") == 0 || std::strcmp(word, "password") == 0) {
        if (!argNext(value, 127)[0] || std::strlen(value) > 64) {
            result = CMD_BAD_VALUE;
        } else if (word[0] == 'u') {
            take(changed.user, sizeof changed.user);
        } else {
            take(changed.password, sizeof changed.password);
        }
    } else if (std::strcmp(word, "email") == 0) {
        if (!argNext(value, 127)[0]) {
            result = CMD_ARG_MISSING;
        } else if (!parseNumberDec(value, 1, 2, &number)) {
            result = CMD_BAD_VALUE;
        } else if (!argNext(value, 127)[0] || std::strlen(value) > 64 || !networkEmailVerify(value)) {
            // A refused address is an error, not a silent no-op.
            result = CMD_BAD_VALUE;
        } else {
            take(changed.address[number - 1], sizeof changed.address[0]);
        }
    } else if (std::strcmp(word, "ssl") == 0) {
        bool on = false;
        if (!onOff(argNext(value, 127), &on)) {
            result = CMD_UNKNOWN_ARG;
        } else {
            changed.ssl = on;
        }
    } else {
        result = CMD_UNKNOWN_ARG;
    }
    // The comparison is made before the copies are wiped. value is wiped as well, since it may
    // hold a password.
    const bool same = std::memcmp(&changed, &config, sizeof config) == 0;
    explicit_bzero(&config, sizeof config);
    explicit_bzero(value, sizeof value);
    // The file is saved only when the form succeeded and actually changed something.
    if (result == CMD_OK && !same) {
        shellIdsAlign();
        if (smtpConfigSave(&changed) != 0) {
            result = CMD_PROCESSING_ERROR;
        } else {
            pduEventLog(LOG_INFO, "User \"%s\" changed smtp settings", shellUser());
            smtpConfigLog(&changed);
        }
    }
    explicit_bzero(&changed, sizeof changed);
    return result;
}
