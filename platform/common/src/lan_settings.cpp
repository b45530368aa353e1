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

#include <cstring>

#include "pdu/files.h"
#include "pdu/util.h"

namespace {

bool copyText(const cJSON* obj, const char* key, char* out, size_t size) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!cJSON_IsString(item)) return false;
    std::strncpy(out, item->valuestring, size - 1);
    out[size - 1] = '\0';
    return true;
}

void ipv6Defaults(LanConfig* c) {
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

int fromFlat(const cJSON* root, LanConfig* c) {
    LanIfaceConfig& i = c->iface[0];
    if (!copyText(root, "net_ip", i.ip, sizeof i.ip) || !copyText(root, "net_mask", i.mask, sizeof i.mask) ||
        !copyText(root, "net_gate", i.gw, sizeof i.gw) || !copyText(root, "net_dns1", c->dns[0], sizeof c->dns[0]) ||
        !copyText(root, "net_dns2", c->dns[1], sizeof c->dns[1]))
        return PDU_FILE_BAD_CONTENT;
    i.dhcp = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "net_dhcp"));
    c->activeIfaceNum = 1;
    return 0;
}

int fromList(const cJSON* root, const cJSON* list, LanConfig* c) {
    const cJSON* active = cJSON_GetObjectItemCaseSensitive(root, "activeIfaceNum");
    c->activeIfaceNum = cJSON_IsNumber(active) && active->valueint >= 0 && active->valueint <= 2 ? (uint8_t)active->valueint : 0;
    int used = 0;
    const cJSON* item;
    cJSON_ArrayForEach(item, list) {
        if (used >= 2) break;
        if (!cJSON_IsObject(item)) continue;
        LanIfaceConfig& i = c->iface[used++];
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
    if (c->activeIfaceNum > used) c->activeIfaceNum = (uint8_t)used;
    c->mode = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "bridged")) ? LAN_MODE_BRIDGE : LAN_MODE_SEPARATE;
    int d = 0;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root, "dns")) {
        if (d >= 2) break;
        if (!cJSON_IsString(item)) return PDU_FILE_BAD_CONTENT;
        std::strncpy(c->dns[d], item->valuestring, sizeof c->dns[d] - 1);
        ++d;
    }
    return 0;
}

}  // namespace

int lanConfigLoad(LanConfig* config) {
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    std::memset(config, 0, sizeof *config);
    ipv6Defaults(config);
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_LAN_CONFIG_PATH);
    if (rc != 0) return rc;
    const cJSON* root = session.root;
    if (!cJSON_IsObject(root)) {
        rc = PDU_FILE_BAD_CONTENT;
    } else {
        const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "iface");
        rc = cJSON_IsArray(list) ? fromList(root, list, config) : fromFlat(root, config);
    }
    jsonReadSessionClose(&session);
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
    freeifaddrs(list);
}

}  // namespace

int lanConfigResolveDhcpAddress(LanConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    const int count = config->activeIfaceNum < 2 ? config->activeIfaceNum : 2;
    for (int i = 0; i < count; ++i) {
        LanIfaceConfig& iface = config->iface[i];
        if (!iface.dhcp) {
            continue;
        }
        const char* name = config->mode == LAN_MODE_BRIDGE ? "br0" : (i == 0 ? "eth0" : "eth1");
        interfaceAddressGet(name, iface.ip, iface.mask);
    }
    return 0;
}
