// pingwdg and radius: the ping watchdog's target and timing, the RADIUS
// server of sign-in.

#include <arpa/inet.h>
#include <syslog.h>

#include <cctype>
#include <cstring>

#include "cmd_handlers.h"
#include "pdu/files.h"
#include "pdu/log.h"
#include "pdu/pingwdg.h"
#include "pdu/rights.h"
#include "pdu/util.h"
#include "pdu/websettings.h"

// Accepts an IPv4 or IPv6 literal, or a host name of letters, digits, '-' and '.'; empty text and
// a leading '-' or '.' are refused.
bool hostOrAddressValid(const char* text)
{
    if (!text || !*text || text[0] == '-' || text[0] == '.') {
        return false;
    }
    // 16 bytes hold either an IPv4 or an IPv6 result of inet_pton.
    unsigned char scratch[16];
    if (inet_pton(AF_INET, text, scratch) == 1 || inet_pton(AF_INET6, text, scratch) == 1) {
        return true;
    }
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c) && c != '-' && c != '.') {
            return false;
        }
    }
    // A dotted quad that did not parse as an address is no host name either.
    return std::strspn(text, "0123456789.") != std::strlen(text);
}

// With no argument shows server, interval, retry and state; "ip <host>", "interval <n>", "retry
// <n>" and "on|off" change them.
int pingwdgCommand(char** out)
{
    PingwdgConfig config{};
    // usable comes from the first, unlocked load and gates only the save, so a value equal to the
    // stored one answers CMD_OK even when that load failed.
    const bool usable = pduFileLoaded(pingwdgConfigLoad(&config));
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        char server[sizeof config.server];
        pduCopyField(server, config.server);
        *out = outputText("Server:   %s\nInterval: %d\nRetry:    %d\nON/OFF:   %s\n", server, config.poll_period,
                          config.poll_tries, config.enable ? "on" : "off");
        return *out ? CMD_OK : CMD_INTERNAL_ERROR;
    }
    if (!userAllowed(USER_ACTION_PING_WATCHDOG)) {
        return CMD_NO_PERMISSION;
    }
    // A change goes onto the file as it is under its change lock.
    SettingsChangeLock lock(PDU_PINGWDG_CONFIG_PATH);
    if (!lock.held() || !pduFileLoaded(pingwdgConfigLoad(&config))) {
        return CMD_PROCESSING_ERROR;
    }
    // Edits go to a copy, so a memcmp against the locked load tells whether anything changed.
    PingwdgConfig changed = config;
    char value[128] = {};
    long number = 0;
    if (std::strcmp(word, "ip") == 0) {
        if (!argNext(value, 127)[0] || std::strlen(value) >= sizeof config.server || !hostOrAddressValid(value)) {
            return CMD_BAD_VALUE;
        }
        std::memset(changed.server, 0, sizeof changed.server);
        pduCopyField(changed.server, value);
    } else if (std::strcmp(word, "interval") == 0 || std::strcmp(word, "retry") == 0) {
        // Both take 1 to 255; word[0] tells interval ('i') from retry.
        if (!parseNumberDec(argNext(value, 127), 1, 255, &number)) {
            return CMD_BAD_VALUE;
        }
        (word[0] == 'i' ? changed.poll_period : changed.poll_tries) = static_cast<uint8_t>(number);
    } else if (std::strcmp(word, "on") == 0 || std::strcmp(word, "off") == 0) {
        // word[1] is 'n' only for "on".
        changed.enable = word[1] == 'n' ? 1 : 0;
    } else {
        return CMD_UNKNOWN_ARG;
    }
    if (std::memcmp(&changed, &config, sizeof config) == 0) {
        return CMD_OK;
    }
    if (!usable) {
        return CMD_PROCESSING_ERROR;
    }
    shellIdsAlign();
    // Stored without an audit line, as the watchdog's settings always were.
    return pingwdgConfigSave(&changed) == 0 ? CMD_OK : CMD_PROCESSING_ERROR;
}

// With no argument shows server, port and secret; "server <host>", "port <n>" and "secret <text>"
// change them.
int radiusCommand(char** out)
{
    RadiusConfig config{};
    const bool usable = pduFileLoaded(radiusConfigLoad(&config));
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        char server[sizeof config.server];
        pduCopyField(server, config.server);
        // The shared secret only for those who may change it.
        char secret[sizeof config.secret] = {};
        // Without USER_ACTION_RADIUS the secret buffer stays zeroed and prints as empty.
        if (userAllowed(USER_ACTION_RADIUS)) {
            pduCopyField(secret, config.secret);
        }
        *out = outputText("Server:    %s\nPort:      %d\nSecret:    %s\n", server, config.port, secret);
        // The local copy of the secret is wiped once formatted; a NULL *out answers
        // CMD_PROCESSING_ERROR here, unlike pingwdg's CMD_INTERNAL_ERROR.
        explicit_bzero(secret, sizeof secret);
        return *out ? CMD_OK : CMD_PROCESSING_ERROR;
    }
    if (!userAllowed(USER_ACTION_RADIUS)) {
        return CMD_NO_PERMISSION;
    }
    // A change goes onto the file as it is under its change lock.
    SettingsChangeLock lock(PDU_RADIUS_SETTINGS_PATH);
    if (!lock.held() || !pduFileLoaded(radiusConfigLoad(&config))) {
        return CMD_PROCESSING_ERROR;
    }
    RadiusConfig changed = config;
    char value[128] = {};
    long port = 0;
    if (std::strcmp(word, "server") == 0) {
        // Server and secret must be non-empty and shorter than their fields; the server must also
        // pass hostOrAddressValid.
        if (!argNext(value, 127)[0] || std::strlen(value) >= sizeof config.server) {
            return CMD_BAD_VALUE;
        }
        if (!hostOrAddressValid(value)) {
            return CMD_BAD_VALUE;
        }
        std::memset(changed.server, 0, sizeof changed.server);
        pduCopyField(changed.server, value);
    } else if (std::strcmp(word, "port") == 0) {
        // Port 1 to 65535, stored as uint16_t.
        if (!parseNumberDec(argNext(value, 127), 1, 65535, &port)) {
            return CMD_BAD_VALUE;
        }
        changed.port = static_cast<uint16_t>(port);
    } else if (std::strcmp(word, "secret") == 0) {
        if (!argNext(value, 127)[0] || std::strlen(value) >= sizeof config.secret) {
            return CMD_BAD_VALUE;
        }
        std::memset(changed.secret, 0, sizeof changed.secret);
        pduCopyField(changed.secret, value);
    } else {
        return CMD_UNKNOWN_ARG;
    }
    // As in pingwdg: no change means no save, and a save needs the first load to have succeeded.
    if (std::memcmp(&changed, &config, sizeof config) == 0) {
        return CMD_OK;
    }
    if (!usable) {
        return CMD_PROCESSING_ERROR;
    }
    shellIdsAlign();
    if (radiusConfigSave(&changed) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    // Unlike pingwdg, a saved RADIUS change gets an audit line and a radiusConfigLog record.
    pduEventLog(LOG_INFO, "User \"%s\" changed RADIUS settings", shellUser());
    radiusConfigLog(&changed);
    return CMD_OK;
}
