// Settings pages of the web service and the protocols: HTTP/HTTPS, RADIUS,
// time server, syslog, telnet, TFTP, ping watchdog, SNMP, serial lines and
// the Modbus server. The rights of the writes are the route table's.

#include <cstdlib>
#include <memory>
#include <string>

#include "handlers/forms.h"
#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "pdu/devices.h"
#include "pdu/modbus_server.h"
#include "pdu/ntp.h"
#include "pdu/pingwdg.h"
#include "pdu/rights.h"
#include "pdu/serial.h"
#include "pdu/smtp.h"
#include "pdu/snmp.h"
#include "pdu/syslogcfg.h"
#include "pdu/telnet.h"
#include "pdu/tftp.h"
#include "pdu/websettings.h"

namespace handlers {

using namespace pages;

namespace {

// Secrets (the RADIUS secret, SNMP communities and pass phrases, the mail
// password) go only to users who may change them; others read empty texts.
bool maySeeSecrets(const std::string& user, userAction_t right)
{
    // Gives a user the secrets only when isCommandAllowed grants the same right that guards the
    // matching write.
    return isCommandAllowed(user.c_str(), right, nullptr);
}

// True when an external device is enabled: Modbus RTU and the external
// devices share the serial line. A list that cannot be read holds none.
bool extDevicesEnabled()
{
    // Builds the devices settings on the heap and frees them on return. Only the first number
    // entries are read, capped at kDevicesMax, and a single enabled device is enough to answer
    // true.
    auto devices = std::make_unique<DevicesSettings>();
    if (!pduFileLoaded(devicesConfigLoad(devices.get()))) return false;
    for (int k = 0; k < devices->number && k < kDevicesMax; ++k) {
        if (commonGetEnabled(&devices->devices[k].common)) return true;
    }
    return false;
}

// The serial settings, released when the handler returns.
struct SerialHandle {
    SerialConfig config{};
    // Frees the serial settings on every return path, early errors included.
    ~SerialHandle() { serialConfigFree(&config); }
};

}  // namespace

// Shows the web service switches and the logout timeout in minutes.
void handleHttpHttpsGet(web::Response& w, const web::Request&, const std::string&)
{
    HttpHttpsConfig c{};
    if (!pduFileLoaded(httpHttpsConfigLoad(&c))) {
        web::Error(w, "Failed to load http/https config", 500);
        return;
    }
    json::Writer j;
    j.BeginObject().Key("http").Bool(c.http_enable).Key("https").Bool(c.https_enable);
    j.Key("mTLS").Bool(c.mTLS_enable).Key("logout_timeout").Int(c.logout_timeout_min).EndObject();
    reply(w, j, "Failed to serialize http/https config");
}

// The write pattern every handler below shares: take the file's change lock, decode the body,
// validate it against the page the GET handler shows this user, build the record, save it, then
// audit and log. Any failure answers and returns before the save, so the file is left unchanged.
void handleHttpHttpsPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_HTTP_HTTPS_SETTINGS_PATH);
    // When changeLocked returns false the handler stops at once; the answer is left to
    // changeLocked.
    if (!changeLocked(w, lock, "Failed to save http/https config")) return;
    forms::DataHttpHttps body;
    if (!decode(w, r, &body) || !valid(w, forms::Validate(body, shownBy(handleHttpHttpsGet, r, user)))) return;
    HttpHttpsConfig c{};
    // The load result goes unchecked because every field is overwritten from the body before the
    // save.
    httpHttpsConfigLoad(&c);  // every field is set below
    c.http_enable = body.Http;
    c.https_enable = body.Https;
    c.mTLS_enable = body.MTLS;
    // Narrowed to 16 bits. The limits document gives http_logout_timeout as [0,65535], which fits.
    c.logout_timeout_min = static_cast<uint16_t>(body.LogoutTimeout);
    if (httpHttpsConfigSave(&c) != 0) {
        web::Error(w, "Failed to save http/https config", 500);
        return;
    }
    audit("(F) User \"%s\" changed http settings", user);
    httpHttpsConfigLog(&c);
    // This write answers with a 303 redirect to the settings page, while most writes here answer a
    // bare 200.
    web::Redirect(w, r, "/settings.html", 303);
}

void handleRadiusGet(web::Response& w, const web::Request&, const std::string& user)
{
    RadiusConfig c{};
    if (!pduFileLoaded(radiusConfigLoad(&c))) {
        web::Error(w, "Failed to load RADIUS config", 500);
        return;
    }
    const bool secrets = maySeeSecrets(user, USER_ACTION_RADIUS);
    json::Writer j;
    // "enable" is always true; the stored record carries no switch for it.
    j.BeginObject().Key("enable").Bool(true).Key("server").String(text(c.server)).Key("port").Int(c.port);
    j.Key("secret").String(secrets ? text(c.secret) : std::string()).EndObject();
    // Clears the secret from the local record once the writer holds it; the writer's own text
    // still contains it until the reply is sent.
    explicit_bzero(c.secret, sizeof c.secret);
    reply(w, j, "Failed to serialize RADIUS config");
}

void handleRadiusPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_RADIUS_SETTINGS_PATH);
    if (!changeLocked(w, lock, "Failed to save RADIUS config")) return;
    forms::DataRadius body;
    if (!decode(w, r, &body) || !valid(w, forms::Validate(body, shownBy(handleRadiusGet, r, user)))) return;
    // A text that comes back as the page showed it keeps its stored bytes.
    RadiusConfig stored{};
    // Read only to supply copyShown with stored bytes. A user shown an empty secret who posts it
    // back empty keeps the stored secret, and a changed text replaces it.
    radiusConfigLoad(&stored);
    RadiusConfig c{};
    c.port = static_cast<uint16_t>(body.Port);
    copyShown(c.server, body.Server, stored.server);
    copyShown(c.secret, body.Secret, stored.secret);
    // The stored copy and the posted secret are wiped as soon as c holds what will be saved.
    explicit_bzero(&stored, sizeof stored);
    explicit_bzero(body.Secret.data(), body.Secret.size());
    const int rc = radiusConfigSave(&c);
    explicit_bzero(c.secret, sizeof c.secret);
    if (rc != 0) {
        web::Error(w, "Failed to save RADIUS config", 500);
        return;
    }
    audit("(F) User \"%s\" changed radius settings", user);
    // By this point the secret in c has been cleared, so the log call sees it zeroed.
    radiusConfigLog(&c);
    w.status = 200;
}

void handleSntpGet(web::Response& w, const web::Request&, const std::string&)
{
    NtpConfig c{};
    if (!pduFileLoaded(ntpConfigLoad(&c))) {
        web::Error(w, "Failed to load SNTP config", 500);
        return;
    }
    json::Writer j;
    j.BeginObject().Key("enable").Bool(c.enable).Key("server").String(text(c.address)).EndObject();
    reply(w, j, "Failed to serialize SNTP config");
}

void handleSntpPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_NTP_SETTINGS_PATH);
    if (!changeLocked(w, lock, "Failed to save SNTP config")) return;
    forms::DataSntp body;
    if (!decode(w, r, &body) || !valid(w, forms::Validate(body, shownBy(handleSntpGet, r, user)))) return;
    // Lets copyShown keep the stored address when the posted one comes back as the page showed it.
    NtpConfig stored{};
    ntpConfigLoad(&stored);
    NtpConfig c{};
    c.enable = body.Enable;
    copyShown(c.address, body.Server, stored.address);
    if (ntpConfigSave(&c) != 0) {
        web::Error(w, "Failed to save SNTP config", 500);
        return;
    }
    audit("(F) User \"%s\" changed ntp settings", user);
    ntpConfigLog(&c);
    lock.release();  // applying waits on the time server
    // Bounded by the library well inside the route's 20 seconds.
    if (ntpConfigApply(&c) != 0) {
        web::Error(w, "Failed to apply SNTP config", 500);
        return;
    }
    w.status = 200;
}

void handleSyslogGet(web::Response& w, const web::Request&, const std::string&)
{
    SyslogConfig c{};
    if (!pduFileLoaded(syslogConfigLoad(&c))) {
        web::Error(w, "Failed to load syslog config", 500);
        return;
    }
    json::Writer j;
    j.BeginObject();
    // Keys are numbered from 1, as enable1, server1 and port1 for server[0].
    for (int n = 1; n <= kSyslogServers; ++n) {
        const SyslogServerConfig& s = c.server[n - 1];
        const std::string k = std::to_string(n);
        j.Key("enable" + k).Bool(s.enable).Key("server" + k).String(text(s.address)).Key("port" + k).Int(s.port);
    }
    j.EndObject();
    reply(w, j, "Failed to serialize syslog config");
}

void handleSyslogPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_SYSLOG_SETTINGS_PATH);
    if (!changeLocked(w, lock, "Failed to save syslog config")) return;
    forms::DataSyslog body;
    if (!decode(w, r, &body) || !valid(w, forms::Validate(body, shownBy(handleSyslogGet, r, user)))) return;
    SyslogConfig stored{};
    syslogConfigLoad(&stored);
    SyslogConfig c{};
    for (int n = 0; n < kSyslogServers; ++n) {
        c.server[n].enable = body.Servers[n].Enable;
        c.server[n].port = static_cast<uint16_t>(body.Servers[n].Port);
        // Each server's address keeps its stored bytes when it comes back as shown.
        copyShown(c.server[n].address, body.Servers[n].Server, stored.server[n].address);
    }
    if (syslogConfigSave(&c) != 0) {
        web::Error(w, "Failed to save syslog config", 500);
        return;
    }
    audit("(F) User \"%s\" changed syslog settings", user);
    syslogConfigLog(&c);
    lock.release();  // applying waits on the log daemon
    // Applies from the file, not from c, so it reads whatever the file holds at this moment.
    if (syslogConfigApplyFromFile() != 0) {
        web::Error(w, "Failed to apply syslog config", 500);
        return;
    }
    w.status = 200;
}

void handleTelnetGet(web::Response& w, const web::Request&, const std::string&)
{
    TelnetConfig c{};
    if (!pduFileLoaded(telnetConfigLoad(&c))) {
        web::Error(w, "Failed to load telnet config", 500);
        return;
    }
    json::Writer j;
    j.BeginObject().Key("enable").Bool(c.enable).Key("port").Int(c.port).EndObject();
    reply(w, j, "Failed to serialize telnet config");
}

void handleTelnetPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_TELNET_SETTINGS_PATH);
    if (!changeLocked(w, lock, "Failed to save telnet config")) return;
    forms::DataTelnet body;
    if (!decode(w, r, &body) || !valid(w, forms::Validate(body, shownBy(handleTelnetGet, r, user)))) return;
    // Nothing is loaded first: both fields come from the body.
    TelnetConfig c{};
    c.enable = body.Enable;
    c.port = static_cast<uint16_t>(body.Port);
    if (telnetConfigSave(&c) != 0) {
        web::Error(w, "Failed to save telnet config", 500);
        return;
    }
    audit("(F) User \"%s\" changed telnet settings", user);
    telnetConfigLog(&c);
    lock.release();  // the restart needs no lock
    // The restart runs asynchronously, so the 200 does not wait for the daemon.
    pduRestartDaemonAsync("S52telnet");
    w.status = 200;
}

void handleTftpGet(web::Response& w, const web::Request&, const std::string&)
{
    TftpConfig c{};
    if (!pduFileLoaded(tftpConfigLoad(&c))) {
        web::Error(w, "Failed to load TFTP config", 500);
        return;
    }
    json::Writer j;
    // "enable" is always true; the stored record carries no switch for it.
    j.BeginObject().Key("enable").Bool(true).Key("server").String(text(c.server)).Key("port").Int(c.port).EndObject();
    reply(w, j, "Failed to serialize TFTP config");
}

void handleTftpPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_TFTP_SETTINGS_PATH);
    if (!changeLocked(w, lock, "Failed to save TFTP config")) return;
    forms::DataTftp body;
    if (!decode(w, r, &body) || !valid(w, forms::Validate(body, shownBy(handleTftpGet, r, user)))) return;
    TftpConfig stored{};
    tftpConfigLoad(&stored);
    TftpConfig c{};
    c.port = static_cast<uint16_t>(body.Port);
    copyShown(c.server, body.Server, stored.server);
    if (tftpConfigSave(&c) != 0) {
        web::Error(w, "Failed to save TFTP config", 500);
        return;
    }
    audit("(F) User \"%s\" changed tftp settings", user);
    tftpConfigLog(&c);
    w.status = 200;
}

void handleWatchdogGet(web::Response& w, const web::Request&, const std::string&)
{
    PingwdgConfig c{};
    if (!pduFileLoaded(pingwdgConfigLoad(&c))) {
        web::Error(w, "Failed to load watchdog config", 500);
        return;
    }
    json::Writer j;
    j.BeginObject().Key("enable").Bool(c.enable != 0).Key("server").String(text(c.server));
    j.Key("period").Int(c.poll_period).Key("repetitions").Int(c.poll_tries).EndObject();
    reply(w, j, "Failed to serialize watchdog config");
}

void handleWatchdogPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_PINGWDG_CONFIG_PATH);
    if (!changeLocked(w, lock, "Failed to save watchdog config")) return;
    forms::DataWatchdog body;
    if (!decode(w, r, &body) || !valid(w, forms::Validate(body, shownBy(handleWatchdogGet, r, user)))) return;
    PingwdgConfig stored{};
    pingwdgConfigLoad(&stored);
    PingwdgConfig c{};
    c.enable = body.Enable ? 1 : 0;
    // Period and repetitions are narrowed to eight bits. The limits document gives [1,255] for
    // watchdog_period and watchdog_retries, which fit.
    c.poll_period = static_cast<uint8_t>(body.Period);
    c.poll_tries = static_cast<uint8_t>(body.Repetitions);
    copyShown(c.server, body.Server, stored.server);
    if (pingwdgConfigSave(&c) != 0) {
        web::Error(w, "Failed to save watchdog config", 500);
        return;
    }
    audit("(F) User \"%s\" changed watchdog settings", user);
    pingwdgConfigLog(&c);
    w.status = 200;
}

void handleSnmpGet(web::Response& w, const web::Request&, const std::string& user)
{
    SnmpConfig c{};
    if (!pduFileLoaded(snmpConfigLoad(&c))) {
        web::Error(w, "Failed to load SNMP config", 500);
        return;
    }
    const bool secrets = maySeeSecrets(user, USER_ACTION_SNMP);
    const auto secret = [secrets](const std::string& t) { return secrets ? t : std::string(); };
    bool trapSend = false;
    // "snmp_trap_send" is true when at least one trap target is enabled.
    for (const SnmpTrapConfig& t : c.traps) trapSend = trapSend || t.enable;
    json::Writer j;
    j.BeginObject().Key("snmp_enable").Bool(c.enable).Key("snmp_v1").Bool(c.v1).Key("snmp_v2").Bool(c.v2);
    j.Key("snmp_v3").Bool(c.v3).Key("snmp_trap_send").Bool(trapSend);
    j.Key("snmp_comm_read").String(secret(text(c.commRead)));
    j.Key("snmp_comm_write").String(secret(text(c.commWrite)));
    j.Key("snmp_comm_trap").String(secret(text(c.commTrap)));
    j.Key("snmp_sec_lvl").Int(c.secLvl).Key("snmp_user").String(text(c.user));
    // Any auth value other than MD5 is shown as SHA1, and any cipher other than DES as AES.
    j.Key("snmp_auth").String(c.auth == SNMP_AUTH_MD5 ? "MD5" : "SHA1");
    j.Key("snmp_auth_pass").String(secret(text(c.authPass)));
    j.Key("snmp_enc").String(c.enc == SNMP_ENC_DES ? "DES" : "AES");
    j.Key("snmp_enc_pass").String(secret(text(c.encPass)));
    j.Key("snmp_trap_format").Int(c.trapFormat).Key("snmp_traps").BeginArray();
    for (const SnmpTrapConfig& t : c.traps) {
        j.BeginObject().Key("ip").String(text(t.ip)).Key("port").Int(t.port).Key("enable").Bool(t.enable).EndObject();
    }
    j.EndArray().EndObject();
    // Wipes the whole record, communities and pass phrases included, after writing it.
    explicit_bzero(&c, sizeof c);
    reply(w, j, "Failed to serialize SNMP config");
}

void handleSnmpPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_SNMP_CONFIG_PATH);
    if (!changeLocked(w, lock, "Failed to save SNMP config")) return;
    forms::DataSnmp body;
    if (!decode(w, r, &body) || !valid(w, forms::Validate(body, shownBy(handleSnmpGet, r, user)))) return;
    // Starts from a zeroed record with no stored copy, so every field comes from the body or stays
    // zero.
    SnmpConfig c{};
    c.enable = body.Enable;
    c.v1 = body.V1;
    c.v2 = body.V2;
    c.v3 = body.V3;
    c.secLvl = static_cast<int32_t>(body.SecLvl);
    c.trapFormat = static_cast<uint8_t>(body.TrapFormat);
    copy(c.commRead, body.CommRead);
    copy(c.commWrite, body.CommWrite);
    copy(c.commTrap, body.CommTrap);
    copy(c.user, body.User);
    copy(c.authPass, body.AuthPass);
    copy(c.encPass, body.EncPass);
    c.auth = body.Auth == "MD5" ? SNMP_AUTH_MD5 : SNMP_AUTH_SHA1;
    c.enc = body.Enc == "DES" ? SNMP_ENC_DES : SNMP_ENC_AES;
    for (size_t k = 0; k < body.Traps.size(); ++k) {
        const forms::SnmpTrapServer& t = body.Traps[k];
        // A trap with an empty IP keeps the zeroed IP. A port of 0 or below gets
        // kSnmpTrapDefaultPort, so Port 0 stores the default.
        if (!t.Ip.empty()) copy(c.traps[k].ip, t.Ip);
        c.traps[k].port = t.Port > 0 ? static_cast<uint16_t>(t.Port) : kSnmpTrapDefaultPort;
        c.traps[k].enable = t.Enable;
    }
    if (snmpConfigSave(&c) != 0) {
        web::Error(w, "Failed to save SNMP config", 500);
        return;
    }
    audit("(F) User \"%s\" changed snmp settings", user);
    snmpConfigLog(&c);
    lock.release();  // applying waits on snmpd
    const int applied = snmpConfigApply(&c);
    // Wiped only after apply, which needs the record; the wipe also runs when applying fails.
    explicit_bzero(&c, sizeof c);
    if (applied != 0) {
        web::Error(w, "Failed to apply SNMP config", 500);
        return;
    }
    w.status = 200;
}

void handleSerialGet(web::Response& w, const web::Request&, const std::string&)
{
    SerialHandle serial;
    if (!pduFileLoaded(serialConfigLoad(&serial.config))) {
        web::Error(w, "Failed to load serial config", 500);
        return;
    }
    json::Writer j;
    j.BeginObject().Key("serial").BeginArray();
    // Ports with no record are skipped. A missing type name is shown as "NONE", and "ro" flags a
    // port this page may not change.
    for (int i = 0; i < serial.config.number; ++i) {
        const SerialPortConfig* p = serialConfigGetPort(&serial.config, i);
        if (!p) continue;
        const char* type = serialPortTypeName(&serial.config, i);
        j.BeginObject().Key("type").String(type ? type : "NONE").Key("baud").Uint(p->baud);
        j.Key("parity").Int(p->parity).Key("stopbit").Int(p->stopbit).Key("datalen").Int(p->datalen);
        j.Key("hw").Int(p->hw).Key("tt").Int(p->transp_timeout_s).Key("port").Int(p->port);
        j.Key("transparent").Bool(p->transparent).Key("ro").Bool(serialPortRoGet(&serial.config, i)).EndObject();
    }
    j.EndArray().EndObject();
    reply(w, j, nullptr);
}

void handleSerialPost(web::Response& w, const web::Request& r, const std::string& user)
{
    forms::SerialPostLines body;
    // Decoded before the lock is taken. Validation waits for the lock so that it compares against
    // the file as it is under the lock.
    if (!decode(w, r, &body)) return;
    // relayd and the console change this file too: the change goes onto the
    // file as it is under the lock, and the every-port form is checked
    // against the ports as the page shows them under it (a field taken as
    // unchanged is one stored now).
    SettingsChangeLock lock(PDU_SERIAL_CONFIG_PATH);
    if (!changeLocked(w, lock, "Failed to save serial config")) return;
    // Only the every-port form, with List set, is checked against the shown page. The single-line
    // form gets an empty Shown.
    const forms::Shown shown = body.List ? shownBy(handleSerialGet, r, user) : forms::Shown();
    for (size_t k = 0; k < body.Lines.size(); ++k) {
        const std::string at = "serial[" + std::to_string(k) + "].";
        // For the every-port form, Within(at) narrows the shown page to this port's fields under
        // the "serial[k]." prefix.
        std::string failure = forms::Validate(body.Lines[k], body.List ? shown.Within(at) : shown);
        // The every-port form's refusal names the port's field.
        if (!failure.empty() && body.List) {
            constexpr std::string_view kInvalid = "Invalid parameter: ";
            failure.insert(failure.compare(0, kInvalid.size(), kInvalid) == 0 ? kInvalid.size() : 0, at);
        }
        if (!valid(w, failure)) return;
    }
    SerialHandle serial;
    if (!pduFileLoaded(serialConfigLoad(&serial.config))) {
        web::Error(w, "Failed to load serial config", 500);
        return;
    }
    // Every line is checked before any is changed: all are stored or none.
    for (const forms::SerialPostBody& line : body.Lines) {
        // Num is one-based: with two ports, num 3 or num 0 gives 400.
        if (line.Num < 1 || line.Num > serial.config.number) {
            web::Error(w, "Invalid parameter: num", 400);
            return;
        }
    }
    for (const forms::SerialPostBody& line : body.Lines) {
        SerialPortConfig* p = serialConfigGetPort(&serial.config, static_cast<int>(line.Num - 1));
        // Only the in-memory copy has changed at this point, so returning here leaves the file as
        // it was.
        if (!p) {
            web::Error(w, "Invalid serial index", 400);
            return;
        }
        // hw, the port type and the read-only flag are kept as stored; only the fields below
        // change.
        p->baud = static_cast<uint32_t>(line.Baud);
        p->parity = static_cast<uint8_t>(line.Parity);
        p->stopbit = static_cast<uint8_t>(line.Stopbit);
        p->datalen = static_cast<uint8_t>(line.Datalen);
        p->transparent = line.Transparent;
        p->port = static_cast<uint16_t>(line.Port);
        p->transp_timeout_s = static_cast<uint8_t>(line.Tt);
    }
    if (serialConfigSave(&serial.config) != 0) {
        web::Error(w, "Failed to save serial config", 500);
        return;
    }
    audit("(F) User \"%s\" changed serial interfaces settings", user);
    serialConfigLog(&serial.config);
    w.status = 200;
}

void handleModbusGet(web::Response& w, const web::Request&, const std::string&)
{
    ModbusServerSettings m{};
    if (!pduFileLoaded(modbusServerSettingsLoad(&m))) {
        web::Error(w, "Failed to load modbus config", 500);
        return;
    }
    SerialHandle serial;
    if (!pduFileLoaded(serialConfigLoad(&serial.config))) {
        web::Error(w, "Failed to load serial config", 500);
        return;
    }
    json::Writer j;
    j.BeginObject().Key("tcp_enabled").Bool(m.modbusTCPEnabled).Key("rtu_enabled").Bool(m.modbusRTUEnabled);
    // "serial_bus" is the stored serial bus number for Modbus RTU.
    j.Key("tcp_port").Int(m.modbusTCPPort).Key("id").Int(m.unitID).Key("serial_bus").Int(m.modbusRTUSerialBusNum);
    j.Key("rs");
    bool any = false;
    // "rs" lists the ports that are not read-only as "<type>-<n>;<n>" with n one-based, so a port
    // of type T at position 0 gives "T-1;1". When every port is read-only, "rs" is null instead of
    // an empty array.
    for (int i = 0; i < serial.config.number; ++i) {
        if (serialPortRoGet(&serial.config, i)) continue;
        if (!any) j.BeginArray();
        any = true;
        const char* type = serialPortTypeName(&serial.config, i);
        j.String(std::string(type ? type : "") + "-" + std::to_string(i + 1) + ";" + std::to_string(i + 1));
    }
    if (any) {
        j.EndArray();
    } else {
        j.Null();
    }
    j.EndObject();
    reply(w, j, "Failed to serialize modbus config");
}

void handleModbusPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_MODBUS_SERVER_CONFIG_PATH);
    if (!changeLocked(w, lock, "Failed to save modbus config")) return;
    forms::ModbusPost body;
    if (!decode(w, r, &body) || !valid(w, forms::Validate(body, shownBy(handleModbusGet, r, user)))) return;
    ModbusServerSettings m{};
    // Unlike most writes here, the load must succeed: the settings are changed in place, so any
    // field not set below keeps its stored value.
    if (!pduFileLoaded(modbusServerSettingsLoad(&m))) {
        web::Error(w, "Failed to load modbus config", 500);
        return;
    }
    // Refuses to turn Modbus RTU on while any external device is enabled, since both would use the
    // serial line; turning it off is always allowed. The check runs before any field changes.
    if (body.RtuEnabled && extDevicesEnabled()) {
        web::Error(w, "Cant turn on Modbus RTU. Please, disable ext devices", 500);
        return;
    }
    m.modbusTCPEnabled = body.TcpEnabled;
    m.modbusRTUEnabled = body.RtuEnabled;
    m.modbusTCPPort = static_cast<uint16_t>(body.TcpPort);
    m.unitID = static_cast<uint16_t>(body.Id);
    m.modbusRTUSerialBusNum = static_cast<uint8_t>(body.SerialBus);
    if (modbusServerSettingsSave(&m) != 0) {
        web::Error(w, "Failed to save modbus config", 500);
        return;
    }
    audit("(F) User \"%s\" changed modbus settings", user);
    modbusServerSettingsLog(&m);
    // Answers with a 303 redirect to the settings page, like the HTTP/HTTPS write.
    web::Redirect(w, r, "/settings.html", 303);
}

void handleSmtpGet(web::Response& w, const web::Request&, const std::string& user)
{
    SmtpConfig c{};
    if (!pduFileLoaded(smtpConfigLoad(&c))) {
        web::Error(w, "Failed to load SMTP config", 500);
        return;
    }
    const bool secrets = maySeeSecrets(user, USER_ACTION_SMTP);
    json::Writer j;
    j.BeginObject().Key("server").String(text(c.server)).Key("port").Int(c.port).Key("user").String(text(c.user));
    // The password is an empty text unless the user holds the SMTP right.
    j.Key("ssl").Bool(c.ssl).Key("password").String(secrets ? text(c.password) : std::string());
    // The two addresses come from address[0] and address[1].
    j.Key("address1").String(text(c.address[0])).Key("address2").String(text(c.address[1])).EndObject();
    explicit_bzero(&c, sizeof c);
    reply(w, j, "Failed to serialize SMTP config");
}

void handleSmtpPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_SMTP_SETTINGS_PATH);
    if (!changeLocked(w, lock, "Failed to save SMTP config")) return;
    forms::DataSmtp body;
    if (!decode(w, r, &body) || !valid(w, forms::Validate(body, shownBy(handleSmtpGet, r, user)))) return;
    // A text that comes back as the page showed it keeps its stored bytes.
    SmtpConfig stored{};
    smtpConfigLoad(&stored);
    SmtpConfig c{};
    c.port = static_cast<uint16_t>(body.Port);
    c.ssl = body.Ssl;
    copyShown(c.server, body.Server, stored.server);
    copyShown(c.user, body.User, stored.user);
    copyShown(c.password, body.Password, stored.password);
    copyShown(c.address[0], body.Address1, stored.address[0]);
    copyShown(c.address[1], body.Address2, stored.address[1]);
    explicit_bzero(&stored, sizeof stored);
    // Audit and log run only after a successful save, and before the record is wiped, because the
    // log call still needs its values.
    const int saved = smtpConfigSave(&c);
    if (saved == 0) {
        audit("(F) User \"%s\" changed smtp settings", user);
        smtpConfigLog(&c);
    }
    // Wiped on both paths, success and failure, before the error is answered.
    explicit_bzero(&c, sizeof c);
    if (saved != 0) {
        web::Error(w, "Failed to save SMTP config", 500);
        return;
    }
    w.status = 200;
}

}  // namespace handlers
