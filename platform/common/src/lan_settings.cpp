// LAN settings loader.
//
// File form of "lan.json" (interface-list layout; the IPv6 keys may be missing):
//   {"activeIfaceNum":N,"iface":[IFACE,IFACE],"bridged":B,"dns":["a.b.c.d","..."]}
//   IFACE = {"ip":"...","mask":"...","gate":"...","dhcp":B,"ipv6Enabled":B,
//            "ipv6Dhcp":B,"ipv6":"...","ipv6mask":N,"ipv6gw":"..."}
// The older flat layout {"net_ip","net_mask","net_gate","net_dns1","net_dns2",
// "net_dhcp"} is read as one interface in use.
#include "pdu/lan.h"

#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "pdu/files.h"
#include "pdu/identity.h"
#include "pdu/util.h"

namespace {

// Six hexadecimal pairs parted by colons, at the start of text.
bool macTextValid(const char* text)
{
    // Checks exactly 17 characters: positions 2, 5, 8, 11 and 14 must be colons and the rest hex
    // digits, so "aa:bb:cc:dd:ee:ff" passes. Text after the 17th character is not looked at, and a
    // shorter string fails at its terminator.
    for (int i = 0; i < 17; ++i) {
        const bool colon = i % 3 == 2;
        if (colon ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Copies a string member into a fixed buffer, cutting it to size - 1 characters and always ending
// it with a terminator. A missing key or a value that is not a string returns false and leaves out
// untouched.
bool copyText(const cJSON* obj, const char* key, char* out, size_t size)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!cJSON_IsString(item)) return false;
    std::strncpy(out, item->valuestring, size - 1);
    out[size - 1] = '\0';
    return true;
}

// Fills the IPv6 address and gateway of both interfaces with fixed texts and a prefix length of
// 64, and gives the second interface a fixed static IPv4 setting. lanConfigLoad calls it right
// after zeroing, so keys a file leaves out keep these values.
void ipv6Defaults(LanConfig* c)
{
    const char* addr[2] = {"2001:db8::10", "2001:db9::10"};
    const char* gw[2] = {"2001:db8::1", "2001:db9::1"};
    for (int i = 0; i < 2; ++i) {
        std::strcpy(c->iface[i].ipv6, addr[i]);
        std::strcpy(c->iface[i].ipv6gw, gw[i]);
        c->iface[i].ipv6mask = 64;
    }
    std::strcpy(c->iface[1].ip, "192.168.1.254");
    std::strcpy(c->iface[1].mask, "255.255.255.0");
    std::strcpy(c->iface[1].gw, "192.168.1.1");
}

// A controller without LAN settings as the factory delivers it: every port
// in use, the first with its static address (the only one the generated
// interfaces file brings up).
void factoryDefaults(LanConfig* c)
{
    c->activeIfaceNum = static_cast<uint8_t>(lanInterfaceCount());
    LanIfaceConfig& first = c->iface[0];
    std::strcpy(first.ip, PDU_LAN_FACTORY_IP);
    std::strcpy(first.mask, PDU_LAN_FACTORY_MASK);
    std::strcpy(first.gw, PDU_LAN_FACTORY_GATE);
    first.dhcp = false;
    std::strcpy(c->dns[0], PDU_LAN_FACTORY_DNS);
    c->mode = LAN_MODE_SEPARATE;
}

// All five texts are required, and one missing refuses the whole file. A missing or non-true
// net_dhcp means static. Only the first interface is filled, and it is the single one in use.
int fromFlat(const cJSON* root, LanConfig* c)
{
    LanIfaceConfig& i = c->iface[0];
    if (!copyText(root, "net_ip", i.ip, sizeof i.ip) || !copyText(root, "net_mask", i.mask, sizeof i.mask) ||
        !copyText(root, "net_gate", i.gw, sizeof i.gw) || !copyText(root, "net_dns1", c->dns[0], sizeof c->dns[0]) ||
        !copyText(root, "net_dns2", c->dns[1], sizeof c->dns[1]))
        return PDU_FILE_BAD_CONTENT;
    i.dhcp = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "net_dhcp"));
    c->activeIfaceNum = 1;
    return 0;
}

int fromList(const cJSON* root, const cJSON* list, LanConfig* c)
{
    // An activeIfaceNum outside 0..2, or one that is not a number, becomes 0; it is capped again
    // below by the number of interface objects read.
    const cJSON* active = cJSON_GetObjectItemCaseSensitive(root, "activeIfaceNum");
    c->activeIfaceNum =
        cJSON_IsNumber(active) && active->valueint >= 0 && active->valueint <= 2 ? (uint8_t)active->valueint : 0;
    int used = 0;
    const cJSON* item;
    cJSON_ArrayForEach(item, list)
    {
        // At most two interface objects are read. Entries that are not objects are skipped without
        // taking a slot, so [5, {...}] fills iface[0].
        if (used >= 2) break;
        if (!cJSON_IsObject(item)) continue;
        LanIfaceConfig& i = c->iface[used++];
        // ip, mask and gate are required for each interface. The IPv6 keys below are optional, and
        // when absent they keep what ipv6Defaults put there.
        if (!copyText(item, "ip", i.ip, sizeof i.ip) || !copyText(item, "mask", i.mask, sizeof i.mask) ||
            !copyText(item, "gate", i.gw, sizeof i.gw))
            return PDU_FILE_BAD_CONTENT;
        i.dhcp = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "dhcp"));
        i.ipv6Enabled = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "ipv6Enabled"));
        i.ipv6Dhcp = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "ipv6Dhcp"));
        copyText(item, "ipv6", i.ipv6, sizeof i.ipv6);
        copyText(item, "ipv6gw", i.ipv6gw, sizeof i.ipv6gw);
        const cJSON* mask = cJSON_GetObjectItemCaseSensitive(item, "ipv6mask");
        if (cJSON_IsNumber(mask)) i.ipv6mask = (uint8_t)mask->valueint;
    }
    if (used == 0) syslog(LOG_ERR, "Config file contains no interfaces settings");
    // Example: activeIfaceNum 2 with only one interface object gives 1, so users of the count
    // never reach a slot the file did not fill.
    if (c->activeIfaceNum > used) c->activeIfaceNum = (uint8_t)used;
    c->mode = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "bridged")) ? LAN_MODE_BRIDGE : LAN_MODE_SEPARATE;
    int d = 0;
    // A missing dns key gives no iterations and leaves both servers empty. A third server is
    // ignored, while an entry that is not a string among the first two refuses the file.
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root, "dns"))
    {
        if (d >= 2) break;
        if (!cJSON_IsString(item)) return PDU_FILE_BAD_CONTENT;
        // The record was zeroed by lanConfigLoad, so copying at most size - 1 bytes leaves a
        // terminator in place.
        std::strncpy(c->dns[d], item->valuestring, sizeof c->dns[d] - 1);
        ++d;
    }
    return 0;
}

// Every address text goes into the generated interfaces file and resolv.conf,
// which the network tools run as root: each must be empty or an address of
// its kind. The first one that is not is named in the log.
bool addressesValid(const LanConfig& c)
{
    // One text to check: its key and 0-based interface index for the log, the buffer and its size
    // (the buffer need not be terminated), and the address kind to accept.
    struct Text {
        const char* key;
        int index;
        const char* value;
        size_t size;
        int kind;  // networkAddressVerify's: 1 IPv4, 2 IPv6
    };
    std::vector<Text> texts;
    // Twelve texts in all. Each pass adds five interface texts and one DNS server, dns[0] with
    // index 0 and dns[1] with index 1.
    for (int i = 0; i < 2; ++i) {
        const LanIfaceConfig& f = c.iface[i];
        texts.push_back({"ip", i, f.ip, sizeof f.ip, 1});
        texts.push_back({"mask", i, f.mask, sizeof f.mask, 1});
        texts.push_back({"gate", i, f.gw, sizeof f.gw, 1});
        texts.push_back({"ipv6", i, f.ipv6, sizeof f.ipv6, 2});
        texts.push_back({"ipv6gw", i, f.ipv6gw, sizeof f.ipv6gw, 2});
        texts.push_back({"dns", i, c.dns[i], sizeof c.dns[i], 1});
    }
    for (const Text& t : texts) {
        // strnlen keeps the read inside the field when the text fills all its bytes.
        const std::string value(t.value, strnlen(t.value, t.size));
        if (!value.empty() && !networkAddressVerify(value.c_str(), t.kind)) {
            // Example: a bad gateway on the second interface logs the key gate with the number 2.
            syslog(LOG_ERR, "%s: \"%s\" %d is no address, the LAN settings are not used", PDU_LAN_CONFIG_PATH, t.key,
                   t.index + 1);
            return false;
        }
    }
    return true;
}

}  // namespace

// Two ports when the second port's path exists, otherwise one; factoryDefaults marks that many as
// in use.
int lanInterfaceCount() { return access(PDU_LAN_SECOND_PORT_PATH, F_OK) == 0 ? 2 : 1; }

int lanConfigLoad(LanConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // Zeroed first, so every branch, including an early error return, starts from a known record
    // with the IPv6 defaults.
    std::memset(config, 0, sizeof *config);
    ipv6Defaults(config);
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_LAN_CONFIG_PATH);
    // A missing file is not an error: the factory defaults are filled in and PDU_FILE_DEFAULTS is
    // returned as its own result.
    if (rc == PDU_FILE_DEFAULTS) {
        factoryDefaults(config);
        return rc;
    }
    // Any other open failure returns with only the zeroed record and the IPv6 defaults.
    if (rc != 0) return rc;
    const cJSON* root = session.root;
    if (!cJSON_IsObject(root)) {
        rc = PDU_FILE_BAD_CONTENT;
    } else {
        const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "iface");
        // An iface array selects the list layout. Otherwise the flat layout is tried, and it
        // refuses a file that lacks its keys.
        rc = cJSON_IsArray(list) ? fromList(root, list, config) : fromFlat(root, config);
    }
    jsonReadSessionClose(&session);
    // The address texts are checked on the record after the session is closed, so a file that
    // parsed without error can still be refused.
    if (rc == 0 && !addressesValid(*config)) rc = PDU_FILE_BAD_CONTENT;
    if (rc != 0) {
        // Nothing of a refused file is used: the defaults stand in memory.
        std::memset(config, 0, sizeof *config);
        ipv6Defaults(config);
    }
    return rc;
}

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

namespace {

void interfaceAddressGet(const char* name, char* ip, char* mask)
{
    pduCopyField(ip, 16, "0.0.0.0");
    pduCopyField(mask, 16, "0.0.0.0");
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return;
    }
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || std::strcmp(a->ifa_name, name) != 0) {
            continue;
        }
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, ip, 16);
        if (a->ifa_netmask) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, mask, 16);
        }
        break;
    }
    // The list is freed on every path that obtained one.
    freeifaddrs(list);
}

}  // namespace

int lanConfigResolveDhcpAddress(LanConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    // Only interfaces in use are looked at, and never more than two.
    const int count = config->activeIfaceNum < 2 ? config->activeIfaceNum : 2;
    for (int i = 0; i < count; ++i) {
        LanIfaceConfig& iface = config->iface[i];
        if (!iface.dhcp) {
            continue;
        }
        // In bridge mode both interfaces read br0, so each DHCP interface gets the bridge's
        // address. Otherwise index 0 reads eth0 and index 1 reads eth1.
        const char* name = config->mode == LAN_MODE_BRIDGE ? "br0" : (i == 0 ? "eth0" : "eth1");
        interfaceAddressGet(name, iface.ip, iface.mask);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Saving and applying.

#include <cstdio>
#include <string>

#include "pdu/netstate.h"
#include "pdu/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Builds one interface object with every key the list loader reads. strnlen bounds each text in
// case a field has no terminator.
cJSON* ifaceToJson(const LanIfaceConfig& i)
{
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "ip", std::string(i.ip, strnlen(i.ip, sizeof i.ip)).c_str());
    cJSON_AddStringToObject(o, "mask", std::string(i.mask, strnlen(i.mask, sizeof i.mask)).c_str());
    cJSON_AddStringToObject(o, "gate", std::string(i.gw, strnlen(i.gw, sizeof i.gw)).c_str());
    cJSON_AddBoolToObject(o, "dhcp", i.dhcp);
    cJSON_AddBoolToObject(o, "ipv6Enabled", i.ipv6Enabled);
    cJSON_AddBoolToObject(o, "ipv6Dhcp", i.ipv6Dhcp);
    cJSON_AddStringToObject(o, "ipv6", std::string(i.ipv6, strnlen(i.ipv6, sizeof i.ipv6)).c_str());
    cJSON_AddNumberToObject(o, "ipv6mask", i.ipv6mask);
    cJSON_AddStringToObject(o, "ipv6gw", std::string(i.ipv6gw, strnlen(i.ipv6gw, sizeof i.ipv6gw)).c_str());
    return o;
}

}  // namespace

namespace {

// The stored form of a record (the loader's, with the IPv6 keys).
cJSON* lanToJson(const LanConfig* config)
{
    cJSON* root = cJSON_CreateObject();
    if (!root) return nullptr;
    // Counts above 2 are written as 2, the top of the range the loader accepts.
    cJSON_AddNumberToObject(root, "activeIfaceNum", config->activeIfaceNum > 2 ? 2 : config->activeIfaceNum);
    cJSON* list = cJSON_AddArrayToObject(root, "iface");
    // Both interface slots are always written, in use or not, so the file keeps the second
    // interface's values.
    for (const LanIfaceConfig& i : config->iface) cJSON_AddItemToArray(list, ifaceToJson(i));
    cJSON_AddBoolToObject(root, "bridged", config->mode == LAN_MODE_BRIDGE);
    cJSON* dns = cJSON_AddArrayToObject(root, "dns");
    for (const auto& d : config->dns)
        cJSON_AddItemToArray(dns, cJSON_CreateString(std::string(d, strnlen(d, sizeof d)).c_str()));
    return root;
}

// Keeps the settings in force before the first change after a confirmation
// (networkSettingsConfirm drops the copy once an applied change is confirmed).
// Without a LAN file the defaults are in force: they are what is kept.
void keepConfirmed()
{
    // An existing copy is left as it is, so it holds the settings from before the first of several
    // unconfirmed changes.
    if (pdu_file_exist(PDU_LAN_CONFIRMED_PATH)) return;
    char* text = nullptr;
    JsonReadSession session;
    const int rc = jsonSettingsReadOpen(&session, PDU_LAN_CONFIG_PATH);
    // Without a LAN file, lanConfigLoad yields the factory defaults, and these are serialized as
    // the kept copy.
    if (rc == PDU_FILE_DEFAULTS) {
        LanConfig defaults;
        lanConfigLoad(&defaults);
        cJSON* root = lanToJson(&defaults);
        text = root ? cJSON_PrintUnformatted(root) : nullptr;
        cJSON_Delete(root);
    } else if (rc == 0) {
        // An existing file is copied as its raw text, not serialized again.
        if (session.text) text = strdup(session.text);
        jsonReadSessionClose(&session);
    }
    // Nothing is kept when the file could not be read or serialization failed.
    if (!text) return;
    pdu_make_parents(PDU_LAN_CONFIRMED_PATH);
    if (pduFileReplaceLocked(PDU_LAN_CONFIRMED_PATH, text, std::strlen(text)) != 0)
        syslog(LOG_WARNING, "Unable to keep the confirmed network settings");
    std::free(text);
}

}  // namespace

int lanConfigSave(const LanConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // Only an applied change awaits a confirmation (networkSettingsApply).
    if (networkSettingsAreConfirmed()) keepConfirmed();
    cJSON* root = lanToJson(config);
    if (!root) return PDU_FILE_NO_MEMORY;
    pdu_make_parents(PDU_LAN_CONFIG_PATH);
    const int rc = jsonWriteFile(PDU_LAN_CONFIG_PATH, root);
    cJSON_Delete(root);
    return rc;
}

void lanConfigLog(const LanConfig* c)
{
    if (c == nullptr) return;
    // %.15s bounds each address text to the length of dotted IPv4, whether or not the field is
    // terminated.
    syslog(LOG_INFO, "LAN settings: %u interface(s)%s, dns %.15s %.15s", c->activeIfaceNum,
           c->mode == LAN_MODE_BRIDGE ? " bridged" : "", c->dns[0], c->dns[1]);
    // Both interface slots are logged, whatever activeIfaceNum says.
    for (int k = 0; k < 2; ++k)
        syslog(LOG_INFO, "LAN settings: eth%d %s %.15s/%.15s gw %.15s", k, c->iface[k].dhcp ? "dhcp" : "static",
               c->iface[k].ip, c->iface[k].mask, c->iface[k].gw);
}

int lanConfigApply(const LanConfig* c)
{
    if (c == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    char line[128];
    std::string resolv;
    // One nameserver line for each DNS entry, and the file is replaced whole.
    for (const auto& d : c->dns) {
        std::snprintf(line, sizeof line, "nameserver %.15s\n", d);
        resolv += line;
    }
    pdu_make_parents(PDU_LAN_RESOLV_CONF_PATH);
    pduFileReplaceLocked(PDU_LAN_RESOLV_CONF_PATH, resolv.data(), resolv.size(), false);
    // The interfaces file is rebuilt from scratch: loopback, a fixed static usb0, and eth0 only
    // when at least one interface is in use. The second interface is not written.
    std::string text = "auto lo\niface lo inet loopback\n";
    text += "iface usb0 inet static\n    address 192.168.255.1\n    netmask 255.255.255.0\n    gateway 192.168.255.1\n";
    if (c->activeIfaceNum != 0) {
        const LanIfaceConfig& i = c->iface[0];
        if (i.dhcp)
            std::snprintf(line, sizeof line, "auto eth%d\niface eth%d inet dhcp\n", 0, 0);
        else
            std::snprintf(
                line, sizeof line,
                "auto eth%d\niface eth%d inet static\n    address %.15s\n    netmask %.15s\n    gateway %.15s\n", 0, 0,
                i.ip, i.mask, i.gw);
        text += line;
        // This text is used when no MAC file exists. When one exists, this is cleared and replaced
        // only by a text that passes the check below.
        char mac[18] = "02:02:4f:67:2f:a1";
        if (pdu_file_exist(PDU_ETH0_MAC_PATH)) {
            char buf[32] = {};
            const int n = pdu_file_read(PDU_ETH0_MAC_PATH, buf, sizeof buf - 1);
            mac[0] = '\0';
            // Only an address goes into the interfaces file ifup runs as
            // root: any other text there could add a command of its own.
            if (n >= 17 && macTextValid(buf)) {
                // Only the first 17 characters are taken, so a trailing newline in the file is
                // dropped.
                std::memcpy(mac, buf, 17);
                mac[17] = '\0';
            }
        }
        std::snprintf(line, sizeof line, "    hwaddress ether %s\n", mac);
        text += line;
    }
    if (pduFileReplaceLocked(PDU_LAN_INTERFACES_PATH, text.data(), text.size()) != 0) return PDU_FILE_IO_ERROR;
    return 0;
}

int networkConfirmSeconds()
{
    // An override from the environment is accepted only as a whole number from 1 to 3600. Anything
    // else uses kNetworkConfirmSeconds.
    const char* text = std::getenv("PDU_NETWORK_CONFIRM_SECONDS");
    uint32_t seconds = 0;
    if (text && parseUnsignedNumber(text, 1, 3600, &seconds)) return static_cast<int>(seconds);
    return kNetworkConfirmSeconds;
}

int networkInterfacesRestart()
{
    const char* const down[] = {PDU_IFDOWN_PROGRAM, "-i", PDU_LAN_INTERFACES_PATH, "eth0", nullptr};
    const char* const up[] = {PDU_IFUP_PROGRAM, "-i", PDU_LAN_INTERFACES_PATH, "eth0", nullptr};
    // ifup runs even when ifdown failed. Either failure gives -1, and both codes are logged.
    const int downRc = pduProgramRun(down, true);
    const int upRc = pduProgramRun(up, true);
    if (downRc != 0 || upRc != 0) {
        syslog(LOG_ERR, "Unable to restart the network interfaces (ifdown %d, ifup %d)", downRc, upRc);
        return -1;
    }
    return 0;
}

int lanConfigApplyFromFile()
{
    LanConfig config;
    int rc = lanConfigLoad(&config);
    // Goes on only when pduFileLoaded accepts the load result, so a refused file is never applied.
    if (!pduFileLoaded(rc)) return rc;
    rc = lanConfigApply(&config);
    if (rc != 0) return rc;
    return networkInterfacesRestart();
}

int networkSettingsApply()
{
    LanConfig config;
    int rc = lanConfigLoad(&config);
    if (!pduFileLoaded(rc)) return rc;
    rc = lanConfigApply(&config);
    if (rc != 0) return rc;
    // The settings are marked as awaiting confirmation only after they are applied. A failure here
    // stops before any confirmation program starts.
    rc = networkSettingsFlagSetModified();
    if (rc != 0) {
        syslog(LOG_WARNING, "Unable to set settings modification flag\n");
        return rc;
    }
    // One confirmation program at a time: the one of an earlier change goes.
    // A stale pid file may name an unrelated process by now: only a running
    // netconfirm is stopped.
    const int earlier = pduPidFileProgram(PDU_NETCONFIRM_PID_PATH, PDU_NETCONFIRM_PROGRAM);
    if (earlier > 0) kill(static_cast<pid_t>(earlier), SIGTERM);
    char seconds[16];
    std::snprintf(seconds, sizeof seconds, "%d", networkConfirmSeconds());
    const char* const argv[] = {PDU_NETCONFIRM_PROGRAM, seconds, nullptr};
    // Flushes the stdio buffers so that output still pending in this process is not written a
    // second time by the child.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return PDU_FILE_FAILURE;
    if (child == 0) {
        // Detached: a session of its own, outliving the caller, no zombie.
        setsid();
        // Double fork: the first child exits at once, so the waitpid below returns quickly. The
        // grandchild, no longer a child of this process, goes on to run netconfirm.
        if (fork() != 0) _exit(0);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execv(argv[0], const_cast<char* const*>(argv));
        // Reached only when execv fails; 127 is the code shells use for a program that cannot be
        // run.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The exec result in the grandchild cannot be seen here, so the program's presence and execute
    // permission are checked instead.
    if (access(PDU_NETCONFIRM_PROGRAM, X_OK) != 0) {
        syslog(LOG_ERR, "Can't start %s", PDU_NETCONFIRM_PROGRAM);
        return PDU_FILE_FAILURE;
    }
    return 0;
}

int networkAddressVerify(const char* text, int kind)
{
    // Null or empty text is never an address. Kind 1 asks for IPv4, 2 for IPv6 and 3 for either;
    // any other kind fails.
    if (text == nullptr || *text == '\0') return 0;
    // 16 bytes hold an IPv6 address, the larger of the two forms.
    unsigned char buf[16];
    const bool v4 = inet_pton(AF_INET, text, buf) == 1;
    const bool v6 = inet_pton(AF_INET6, text, buf) == 1;
    switch (kind) {
    case 1: return v4;
    case 2: return v6;
    case 3: return v4 || v6;
    default: return 0;
    }
}

int networkEmailVerify(const char* text)
{
    if (text == nullptr) return 0;
    const char* at = std::strchr(text, '@');
    if (at == nullptr || at == text || std::strchr(at + 1, '@') != nullptr) return 0;
    for (const char* p = text; p < at; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // The local part allows printable ASCII except space and the listed punctuation.
        if (c <= 0x20 || c >= 0x7f || std::strchr("\"'`<>(),;:[]\\", c) != nullptr) return 0;
    }
    const char* domain = at + 1;
    return std::strchr(domain, '.') != nullptr && !networkAddressVerify(domain, 3) && networkHostVerify(domain);
}

int networkHostVerify(const char* text)
{
    // A name may not start with a hyphen or a dot.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '.') return 0;
    if (networkAddressVerify(text, 3)) return 1;
    const size_t length = std::strlen(text);
    // 253 characters is the limit for the text of a host name.
    if (length > 253) return 0;
    bool digitsOnly = true;
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '.') return 0;
        if (!digit && c != '.') digitsOnly = false;
    }
    // A dotted quad that did not parse as an address is no host name either.
    return digitsOnly ? 0 : 1;
}

int maskStringCheck(const char* text)
{
    struct in_addr a;
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return 0;
    const uint32_t m = ntohl(a.s_addr);
    return ((~m + 1) & ~m) == 0 ? 1 : 0;  // ones, then zeros only
}

PDU_DEFINE_SETTINGS_STAMP(checkNetworkSettingsChanged, settingsNetworkLastChangeUpdate, PDU_LAN_CONFIG_PATH)
