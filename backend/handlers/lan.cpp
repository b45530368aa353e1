// Network settings and their confirmation. A write is checked whole before
// anything is stored: every address that is given must be one, because the
// generated interfaces file is run by ifup as root.

#include "handlers/forms.h"
#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "pdu/lan.h"
#include "pdu/netstate.h"
#include "pdu/reboot.h"

namespace handlers {

using namespace pages;

// Loads the stored record and replies with up to two interfaces, the bridge flag and both DNS
// texts. A record that cannot be loaded gives 500.
void handleLanGet(web::Response& w, const web::Request&, const std::string&)
{
    LanConfig c{};
    if (!pduFileLoaded(lanConfigLoad(&c))) {
        web::Error(w, "Failed to load lan config", 500);
        return;
    }
    // Bridged is reported only when the mode is bridge and more than one interface is active.
    const bool bridged = c.mode == LAN_MODE_BRIDGE && c.activeIfaceNum > 1;
    const std::string dns0 = text(c.dns[0]), dns1 = text(c.dns[1]);
    lanConfigResolveDhcpAddress(&c);
    json::Writer j;
    j.BeginObject().Key("iface");
    const int count = std::min<int>(c.activeIfaceNum, 2);
    // No active interface gives "iface": null rather than an empty array.
    if (count == 0) {
        j.Null();
    } else {
        j.BeginArray();
        for (int i = 0; i < count; ++i) {
            const LanIfaceConfig& f = c.iface[i];
            const auto shown = [&f](const std::string& v) { return f.dhcp && v == "0.0.0.0" ? std::string("N/A") : v; };
            j.BeginObject().Key("ip").String(shown(text(f.ip))).Key("mask").String(shown(text(f.mask)));
            j.Key("gate").String(shown(text(f.gw))).Key("dhcp").Bool(f.dhcp).EndObject();
        }
        j.EndArray();
    }
    j.Key("bridged").Bool(bridged).Key("dns").BeginArray().String(dns0).String(dns1).EndArray().EndObject();
    reply(w, j, "Failed to serialize lan config");
}

void handleLanPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_LAN_CONFIG_PATH);
    if (!changeLocked(w, lock, "Failed to save lan config")) return;
    forms::DataLan body;
    // The body is checked against what handleLanGet shows now. A field posted back unchanged from
    // that page is judged by forms::Shown.
    if (!decode(w, r, &body) || !valid(w, forms::Validate(body, shownBy(handleLanGet, r, user)))) return;
    LanConfig c{};
    if (!pduFileLoaded(lanConfigLoad(&c))) {
        web::Error(w, "Failed to load lan config", 500);
        return;
    }
    // Bridging is stored only when more than one interface is active. Otherwise the mode falls
    // back to separate, whatever the body asks.
    c.mode = c.activeIfaceNum > 1 && body.Bridged ? LAN_MODE_BRIDGE : LAN_MODE_SEPARATE;
    // At most two posted interfaces are used. Any extra entries are ignored, and interfaces the
    // body leaves out keep their stored values.
    for (size_t i = 0; i < body.Iface.size() && i < 2; ++i) {
        const forms::DataLanIface& f = body.Iface[i];
        LanIfaceConfig& to = c.iface[i];
        to.dhcp = f.Dhcp;
        // A DHCP interface keeps its stored static addresses untouched.
        if (f.Dhcp) continue;
        // Checked above: a given text is an address; an empty one keeps the stored.
        if (!f.Ip.empty()) copy(to.ip, f.Ip);
        if (!f.Mask.empty()) copy(to.mask, f.Mask);
        if (!f.Gate.empty()) copy(to.gw, f.Gate);
    }
    for (size_t i = 0; i < body.Dns.size() && i < 2; ++i) {
        if (!body.Dns[i].empty()) copy(c.dns[i], body.Dns[i]);
    }
    if (lanConfigSave(&c) != 0) {
        web::Error(w, "Failed to save lan config", 500);
        return;
    }
    // The lock covers only the load-and-save step, so it is released before the apply call runs.
    lock.release();  // applying waits on the network
    if (networkSettingsApply() != 0) {
        web::Error(w, "Failed to apply lan config", 500);
        return;
    }
    // A reboot is requested and the audit line written only after both the save and the apply
    // succeeded.
    userRebootRequest();
    audit("(F) User \"%s\" changed network settings", user);
    lanConfigLog(&c);
    web::Redirect(w, r, "/settings.html", 303);
}

void handleConfirmChangesGet(web::Response& w, const web::Request&, const std::string&)
{
    w.status = 202;
    networkSettingsConfirm();
}

}  // namespace handlers
