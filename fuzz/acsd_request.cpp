// acsd's access requests: any 304-byte datagram that reaches the main pass
// (types 0, 1 and any other), decided against a small access-control setup
// (a keypad, a card lock and a thermometer; doors, a door group, zones and
// users) with lock commands of the harness's own. Checks: the granted doors
// are doors in use, ascending, and every lock opened is a card lock of the
// devices settings, at most once per request.
#include <cstring>
#include <memory>
#include <vector>

#include "acs.h"
#include "fuzz_util.h"

namespace {

std::unique_ptr<acsd::Settings> makeSettings()
{
    auto s = std::make_unique<acsd::Settings>();
    auto dev = [&](int i, const char* name, SensorUri uri, uint32_t type) {
        DeviceSettingsRecord& d = s->devices.devices[i];
        std::strcpy(d.name, name);
        d.uri = uri;
        d.type = type;
        d.common.flags = kCommonEnabled;
    };
    s->devices.number = 3;
    dev(0, "keypad", 3, DEVICE_TYPE_KEYPAD);
    dev(1, "lock", 4, DEVICE_TYPE_CARD_LOCK);
    dev(2, "therm", 6, DEVICE_TYPE_THERMOMETER);
    AcsConfig& c = s->acs;
    c.doorNum = 3;
    for (int d = 0; d < 3; ++d) {
        std::snprintf(c.doors[d].name, sizeof c.doors[d].name, "door%d", d);
        c.doors[d].readerNum = 2;
        c.doors[d].reader_uris[0] = d == 0 ? 3 : -1;
        c.doors[d].reader_uris[1] = d == 1 ? 4 : 6;
        c.doors[d].lock_uri = d == 2 ? 6 : 4;
    }
    c.doorGroupNum = 1;
    std::strcpy(c.doorGroups[0].name, "g");
    c.doorGroups[0].readerNum = 1;
    c.doorGroups[0].reader_uris[0] = 4;
    c.doorGroups[0].doorNum = 2;
    c.doorGroups[0].doorIdxs[0] = 1;
    c.doorGroups[0].doorIdxs[1] = 2;
    c.zoneNum = 2;
    c.zones[0].doorNum = 2;
    c.zones[0].doorIdxs[1] = 1;
    c.zones[1].doorGroupNum = 1;
    c.userNum = 3;
    const char* pins[] = {"1234", "", "5678"};
    for (int u = 0; u < 3; ++u) {
        std::snprintf(c.users[u].name, sizeof c.users[u].name, "user%d", u);
        std::strcpy(c.users[u].password, pins[u]);
        c.users[u].cardID = u == 1 ? 0 : 1000 + u;
        c.users[u].zoneNum = static_cast<uint8_t>(u == 2 ? 2 : 1);
        c.users[u].zoneIdxs[1] = 1;
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quietSyslog();
    static const auto settings = makeSettings();
    AcsRequest r{};
    std::memcpy(&r, data, size < sizeof r ? size : sizeof r);
    std::vector<uint8_t> opened;
    acsd::Ops ops;
    ops.locksOpen = [&](const uint8_t* idx, uint8_t n) {
        opened.insert(opened.end(), idx, idx + n);
        return 0;
    };
    ops.trap = [](const char*) {};
    const acsd::Granted g = acsd::acsRequestProcess(r, *settings, ops);
    FUZZ_CHECK(g.count <= settings->acs.doorNum, "granted %u doors", g.count);
    for (int i = 0; i < g.count; ++i) {
        FUZZ_CHECK(g.doors[i] < settings->acs.doorNum, "door %u", g.doors[i]);
        FUZZ_CHECK(i == 0 || g.doors[i] > g.doors[i - 1], "doors not ascending");
    }
    for (size_t i = 0; i < opened.size(); ++i) {
        FUZZ_CHECK(opened[i] < settings->devices.number &&
                       settings->devices.devices[opened[i]].type == DEVICE_TYPE_CARD_LOCK,
                   "opened device %u", opened[i]);
        for (size_t k = 0; k < i; ++k) {
            FUZZ_CHECK(opened[k] != opened[i], "lock %u opened twice", opened[i]);
        }
    }
    return 0;
}
