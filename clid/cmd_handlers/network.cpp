// network: the stored LAN settings. A change is only stored: `config apply`
// applies it and `config confirm` keeps it.

#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "cmd_handlers.h"
#include "pdu/files.h"
#include "pdu/lan.h"
#include "pdu/log.h"
#include "pdu/rights.h"

namespace {

// Address family codes passed to networkAddressVerify.
constexpr int kIpv4 = 1;
constexpr int kIpv6 = 2;

// A setter's view of the command: the record, the changed flag.
struct LanChange {
    // The record being edited, owned by networkCommand.
    LanConfig* config;
    // Set by any setter that alters a field; networkCommand saves only when it is true.
    bool changed = false;
};

// Accepts exactly "on" or "off"; word[1] is 'n' only for "on". Any other word leaves value
// untouched and returns false.
bool onOffWord(const char* word, bool* value)
{
    if (std::strcmp(word, "on") == 0 || std::strcmp(word, "off") == 0) {
        *value = word[1] == 'n';
        return true;
    }
    return false;
}

// A LAN number of this device (1-based) into index.
bool lanNumber(const LanConfig& c, const char* word, int* index)
{
    // Range is 1 to activeIfaceNum, so with one active interface only 1 is valid; index becomes
    // 0-based.
    long n = 0;
    if (!parseNumberDec(word, 1, c.activeIfaceNum, &n)) {
        return false;
    }
    *index = static_cast<int>(n - 1);
    return true;
}

template <size_t N>
void textSet(LanChange& lan, char (&field)[N], const char* value)
{
    // Copies value into the fixed field only when it differs within N bytes. The field is zeroed
    // first, so the copy stays terminated as long as strlen(value) is below N, which every caller
    // checks before.
    if (std::strncmp(field, value, N) == 0) {
        return;
    }
    std::memset(field, 0, N);
    std::memcpy(field, value, std::strlen(value));
    lan.changed = true;
}

void flagSet(LanChange& lan, bool& field, bool value)
{
    // Marks a change only when the flag really flips.
    if (field != value) {
        field = value;
        lan.changed = true;
    }
}

using Check = int (*)(const char*);
int ipv4Check(const char* text) { return networkAddressVerify(text, kIpv4); }
int ipv6Check(const char* text) { return networkAddressVerify(text, kIpv6); }

// "[<N>] <value>": the first word is the value for LAN 1 when it passes the
// check, else a LAN number followed by the value. missingIsArg: a missing
// first word answers 1 instead of 4.
int addressForm(LanChange& lan, Check check, size_t room, bool missingIsArg, int* index, char* value)
{
    // room is the target field's size; a value must be shorter than it to leave space for the
    // terminator.
    char first[128] = {};
    if (!argNext(first, 127)[0]) {
        return missingIsArg ? CMD_ARG_MISSING : CMD_BAD_VALUE;
    }
    // A first word that passes the check but does not fit the field is tried as a LAN number
    // instead.
    if (check(first) && std::strlen(first) < room) {
        *index = 0;
        std::strcpy(value, first);
        return CMD_OK;
    }
    if (!lanNumber(*lan.config, first, index)) {
        return CMD_BAD_VALUE;
    }
    // value is filled even when it fails, but callers store it only on CMD_OK.
    if (!check(argNext(value, 127)) || std::strlen(value) >= room) {
        return CMD_BAD_VALUE;
    }
    return CMD_OK;
}

int networkIpSet(LanChange& lan)
{
    int i = 0;
    char value[128] = {};
    // ip, mask and gate differ only in the check and the field; all three answer CMD_BAD_VALUE for
    // a missing word.
    const int r = addressForm(lan, ipv4Check, sizeof lan.config->iface[0].ip, false, &i, value);
    if (r == CMD_OK) {
        textSet(lan, lan.config->iface[i].ip, value);
    }
    return r;
}

int networkMaskSet(LanChange& lan)
{
    int i = 0;
    char value[128] = {};
    const int r = addressForm(lan, maskStringCheck, sizeof lan.config->iface[0].mask, false, &i, value);
    if (r == CMD_OK) {
        textSet(lan, lan.config->iface[i].mask, value);
    }
    return r;
}

int networkGateSet(LanChange& lan)
{
    int i = 0;
    char value[128] = {};
    const int r = addressForm(lan, ipv4Check, sizeof lan.config->iface[0].gw, false, &i, value);
    if (r == CMD_OK) {
        textSet(lan, lan.config->iface[i].gw, value);
    }
    return r;
}

int networkDhcpSet(LanChange& lan)
{
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        return CMD_BAD_VALUE;
    }
    int i = 0;
    bool on = false;
    // A bare on or off sets DHCP of LAN 1.
    if (onOffWord(word, &on)) {
        flagSet(lan, lan.config->iface[0].dhcp, on);
        return CMD_OK;
    }
    long n = 0;
    // Any number 0 to 255 is taken as the LAN number form and then narrowed by lanNumber, so 0 or
    // a number past the active interfaces is CMD_BAD_VALUE, while a non-number word is
    // CMD_UNKNOWN_ARG.
    if (parseNumberDec(word, 0, 255, &n)) {
        if (!lanNumber(*lan.config, word, &i)) {
            return CMD_BAD_VALUE;
        }
        char value[128] = {};
        if (!argNext(value, 127)[0]) {
            return CMD_ARG_MISSING;
        }
        if (!onOffWord(value, &on)) {
            return CMD_UNKNOWN_ARG;
        }
        flagSet(lan, lan.config->iface[i].dhcp, on);
        return CMD_OK;
    }
    return CMD_UNKNOWN_ARG;
}

int networkDnsSet(LanChange& lan)
{
    char word[128] = {};
    char value[128] = {};
    long n = 0;
    if (!argNext(word, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    // DNS slot 1 or 2, stored at dns[n - 1]; the value must pass the IPv4 check and fit the field.
    if (!parseNumberDec(word, 1, 2, &n)) {
        return CMD_BAD_VALUE;
    }
    if (!ipv4Check(argNext(value, 127)) || std::strlen(value) >= sizeof lan.config->dns[0]) {
        return CMD_BAD_VALUE;
    }
    textSet(lan, lan.config->dns[n - 1], value);
    return CMD_OK;
}

int networkIpv6EnableSet(LanChange& lan, int index, const char* word)
{
    bool on = false;
    if (!onOffWord(word, &on)) {
        return CMD_UNKNOWN_ARG;
    }
    flagSet(lan, lan.config->iface[index].ipv6Enabled, on);
    return CMD_OK;
}

int networkIpv6AddrSet(LanChange& lan)
{
    int i = 0;
    char value[128] = {};
    // Unlike the IPv4 setters, IPv6 address and gateway answer CMD_ARG_MISSING for a missing word.
    const int r = addressForm(lan, ipv6Check, sizeof lan.config->iface[0].ipv6, true, &i, value);
    if (r == CMD_OK) {
        textSet(lan, lan.config->iface[i].ipv6, value);
    }
    return r;
}

int networkIpv6GateSet(LanChange& lan)
{
    int i = 0;
    char value[128] = {};
    const int r = addressForm(lan, ipv6Check, sizeof lan.config->iface[0].ipv6gw, true, &i, value);
    if (r == CMD_OK) {
        textSet(lan, lan.config->iface[i].ipv6gw, value);
    }
    return r;
}

int networkIpv6MaskSet(LanChange& lan)
{
    char first[128] = {};
    char second[128] = {};
    if (!argNext(first, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    int i = 0;
    const char* prefixWord = first;
    // One word is the prefix for LAN 1; two words are a LAN number, then the prefix.
    if (argNext(second, 127)[0]) {
        if (!lanNumber(*lan.config, first, &i)) {
            return CMD_BAD_VALUE;
        }
        prefixWord = second;
    }
    long prefix = 0;
    // 0 to 128, the IPv6 prefix length range, which fits the uint8_t field.
    if (!parseNumberDec(prefixWord, 0, 128, &prefix)) {
        return CMD_BAD_VALUE;
    }
    if (lan.config->iface[i].ipv6mask != prefix) {
        lan.config->iface[i].ipv6mask = static_cast<uint8_t>(prefix);
        lan.changed = true;
    }
    return CMD_OK;
}

// Changes nothing and answers CMD_NOT_SUPPORTED whatever follows.
int networkIpv6DhcpSet(LanChange&) { return CMD_NOT_SUPPORTED; }

int networkIpv6Command(LanChange& lan)
{
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    if (std::strcmp(word, "addr") == 0) {
        return networkIpv6AddrSet(lan);
    }
    if (std::strcmp(word, "gate") == 0) {
        return networkIpv6GateSet(lan);
    }
    if (std::strcmp(word, "mask") == 0) {
        return networkIpv6MaskSet(lan);
    }
    if (std::strcmp(word, "dhcp") == 0) {
        return networkIpv6DhcpSet(lan);
    }
    // The subcommand words are tested first; a bare on or off then enables or disables IPv6 on LAN
    // 1, and "<N> on|off" on LAN N.
    bool on = false;
    if (onOffWord(word, &on)) {
        return networkIpv6EnableSet(lan, 0, word);
    }
    int i = 0;
    if (lanNumber(*lan.config, word, &i)) {
        char value[128] = {};
        if (!argNext(value, 127)[0]) {
            return CMD_ARG_MISSING;
        }
        return networkIpv6EnableSet(lan, i, value);
    }
    return CMD_UNKNOWN_ARG;
}

int networkBridgeSet(LanChange& lan)
{
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    bool on = false;
    if (!onOffWord(word, &on)) {
        return CMD_UNKNOWN_ARG;
    }
    // Bridging needs at least two active interfaces; turning it off is always accepted.
    if (on && lan.config->activeIfaceNum < 2) {
        return CMD_BAD_VALUE;
    }
    const LanMode_t mode = on ? LAN_MODE_BRIDGE : LAN_MODE_SEPARATE;
    if (lan.config->mode != mode) {
        lan.config->mode = mode;
        lan.changed = true;
    }
    return CMD_OK;
}

// DHCP shows an address it has not got (yet) as N/A.
const char* dhcpShown(const LanIfaceConfig& i, const char* text)
{
    return i.dhcp && std::strcmp(text, "0.0.0.0") == 0 ? "N/A" : text;
}

// config is taken by value: lanConfigResolveDhcpAddress fills in the addresses only in this copy,
// so nothing stored changes.
int networkShow(LanConfig config, char** out)
{
    lanConfigResolveDhcpAddress(&config);
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, 1024);
    if (!*out) {
        return CMD_PROCESSING_ERROR;
    }
    // At most two LANs are shown, whatever activeIfaceNum holds.
    const int count = config.activeIfaceNum > 2 ? 2 : config.activeIfaceNum;
    for (int n = 0; n < count; ++n) {
        const LanIfaceConfig& i = config.iface[n];
        // With bridging on, LAN 2 shows N/A in every field.
        if (n == 1 && config.mode == LAN_MODE_BRIDGE) {
            outputBufferPrintf(&ob, "LAN %d\n    IP:    N/A\n    Mask:  N/A\n    Gate:  N/A\n    DHCP:  N/A\n", n + 1);
            continue;
        }
        // %.15s bounds IPv4 text to the longest dotted quad, 15 characters; IPv6 text is capped at
        // 40 below.
        outputBufferPrintf(&ob, "LAN %d\n    IP:    %.15s\n    Mask:  %.15s\n    Gate:  %.15s\n    DHCP:  %s\n", n + 1,
                           dhcpShown(i, i.ip), dhcpShown(i, i.mask), dhcpShown(i, i.gw), i.dhcp ? "on" : "off");
        outputBufferPrintf(&ob, "    IPv6: %s\n", i.ipv6Enabled ? "on" : "off");
        if (i.ipv6Enabled) {
            outputBufferPrintf(&ob,
                               "    IPv6 addr:  %.40s\n    IPv6 mask:  %d\n    IPv6 gate:  %.40s\n    IPv6 dhcp:  %s\n",
                               i.ipv6, i.ipv6mask, i.ipv6gw, i.ipv6Dhcp ? "on" : "off");
        }
    }
    // The bridge state is printed only when two LANs are shown.
    if (count == 2) {
        outputBufferPrintf(&ob, "Bridged: %s\n", config.mode == LAN_MODE_BRIDGE ? "on" : "off");
    }
    for (int d = 0; d < 2; ++d) {
        if (config.dns[d][0]) {
            outputBufferPrintf(&ob, "DNS %d: %.15s\n", d + 1, config.dns[d]);
        } else {
            outputBufferPrintf(&ob, "DNS %d: NOT SET\n", d + 1);
        }
    }
    return CMD_OK;
}

}  // namespace

int networkCommand(char** out)
{
    // This load serves the view; a change reloads the file under the lock.
    LanConfig config{};
    if (!pduFileLoaded(lanConfigLoad(&config))) {
        return CMD_PROCESSING_ERROR;
    }
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        return networkShow(config, out);
    }
    if (!userAllowed(USER_ACTION_NETWORK)) {
        return CMD_NO_PERMISSION;
    }
    // A change goes onto the file as it is under its change lock.
    SettingsChangeLock lock(PDU_LAN_CONFIG_PATH);
    // The reload replaces the copy read for the view, so the change applies to the file as it is
    // now.
    if (!lock.held() || !pduFileLoaded(lanConfigLoad(&config))) {
        return CMD_PROCESSING_ERROR;
    }
    LanChange lan{&config};
    int result = CMD_UNKNOWN_ARG;
    if (std::strcmp(word, "ip") == 0) {
        result = networkIpSet(lan);
    } else if (std::strcmp(word, "mask") == 0) {
        result = networkMaskSet(lan);
    } else if (std::strcmp(word, "gate") == 0) {
        result = networkGateSet(lan);
    } else if (std::strcmp(word, "dhcp") == 0) {
        result = networkDhcpSet(lan);
    } else if (std::strcmp(word, "dns") == 0) {
        result = networkDnsSet(lan);
    } else if (std::strcmp(word, "ipv6") == 0) {
        result = networkIpv6Command(lan);
    } else if (std::strcmp(word, "bridge") == 0) {
        result = networkBridgeSet(lan);
    }
    // A failed setter or an unchanged value stores nothing and prints no hint; an unknown word
    // falls through as CMD_UNKNOWN_ARG.
    if (result != CMD_OK || !lan.changed) {
        return result;
    }
    shellIdsAlign();
    // The hint only for a change that is stored.
    if (lanConfigSave(&config) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "User \"%s\" changed network settings", shellUser());
    // lanConfigLog records the saved settings after the audit line.
    lanConfigLog(&config);
    *out = outputText("Please, apply settings with `config apply` command\n");
    return CMD_OK;
}
