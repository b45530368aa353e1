// One-shot commands to one external device through extdevd's command channel
// (buzzer off, 1-Wire search, expander factory reset, door hub lock search)
// and the card locks' lists and commands. webd stores nothing here: extdevd
// carries the command out and keeps the card lists.
//
// Every command is checked against the devices settings first: the number
// must name a configured device of the command's type, so that no command
// reaches another device.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "handlers/forms.h"
#include "handlers/handlers.h"
#include "handlers/lockcards.h"
#include "handlers/pages.h"
#include "pdu/devices.h"
#include "pdu/extdevcmd.h"
#include "pdu/labels.h"
#include "pdu/lockcards.h"

namespace handlers {

using namespace pages;

namespace cards {

// Resolves lock number n, counted from 1, to its card-list file name. It loads the devices
// settings, then checks the range, the type, the lock block and the name. Errors carry 400 for a
// bad number or type and 500 for load or lock-config failures. An empty name counts as success,
// which callers read as a lock without a list.
bool FileName(long long n, std::string* name, std::string* error, int* status)
{
    int failed = 500;
    // A null status is pointed at a local, so the writes below need no null checks.
    if (!status) status = &failed;
    auto devices = std::make_unique<DevicesSettings>();
    if (!pduFileLoaded(devicesConfigLoad(devices.get()))) {
        *error = "failed to load devices config";
        *status = 500;
        return false;
    }
    char text[80];
    // n counts from 1 and must not pass the configured count or kDevicesMax: with 2 devices, n = 3
    // fails with 400.
    if (n < 1 || n > devices->number || n > kDevicesMax) {
        std::snprintf(text, sizeof text, "invalid device index: %lld", n);
        *error = text;
        *status = 400;
        return false;
    }
    // The record index is n - 1.
    DeviceSettingsRecord* d = deviceConfigGet(devices.get(), static_cast<uint8_t>(n - 1));
    if (deviceDeviceTypeGetFromConfig(d) != DEVICE_TYPE_CARD_LOCK) {
        std::snprintf(text, sizeof text, "device with index %lld is not a lock device", n);
        *error = text;
        *status = 400;
        return false;
    }
    if (!deviceLockConfigGet(d)) {
        std::snprintf(text, sizeof text, "failed to get lock config for device %lld", n);
        *error = text;
        *status = 500;
        return false;
    }
    *name = deviceLockCardArrayFileNameGet(d);
    // The name comes from a settings file: only a plain name inside the
    // card-list folder is looked at.
    if (!name->empty() && !lockCardsFileNameValid(name->c_str())) {
        // A stored name that fails the check gets the same text and 500 status as a missing lock
        // block.
        std::snprintf(text, sizeof text, "failed to get lock config for device %lld", n);
        *error = text;
        *status = 500;
        return false;
    }
    return true;
}

// Turns a stored card type into the page's name. Codes 2 to 4 have their own names; 1, 0 and any
// other code read as mifare_classic.
const char* TypeText(uint32_t type)
{
    switch (type) {
    case 2: return "mifare_plus";
    case 3: return "em_marine";
    case 4: return "hid_prox";
    default: return "mifare_classic";
    }
}

bool Load(const std::string& name, std::vector<std::string>* out, std::string* error)
{
    // Cleared first, so an empty name or a failed load leaves no stale entries from an earlier
    // call.
    out->clear();
    if (name.empty()) return true;
    auto list = std::make_unique<LockCardList>();
    if (lockCardsLoad(list.get(), name.c_str()) != 0) {
        *error = "failed to load cards from API";
        return false;
    }
    // Stops at cardNum or kLockCardsMax, whichever is smaller, so a stored count above the array's
    // size reads no further.
    for (int i = 0; i < list->cardNum && i < kLockCardsMax; ++i) {
        const LockCard& c = list->cards[i];
        // Each card becomes one "id,type,name" line: card 1234 of type 3 gives "1234,em_marine,"
        // followed by the employee name.
        out->push_back(std::to_string(c.cardID) + "," + TypeText(c.cardType) + "," + text(c.employeeName));
    }
    return true;
}

// Wraps the lines as {"cards":[...]}, each one a JSON string; an empty list gives {"cards":[]}.
std::string ToJson(const std::vector<std::string>& cards)
{
    json::Writer j;
    j.BeginObject().Key("cards").BeginArray();
    for (const auto& c : cards) j.String(c);
    j.EndArray().EndObject();
    return j.Take();
}

}  // namespace cards

namespace {

// Sets only status and type; the body stays as it was, empty for every caller here.
void plainOk(web::Response& w)
{
    w.status = 200;
    w.set("Content-Type", "text/plain");
}

// Card type names of the pages: empty 0, the four names, anything else 1.
uint32_t cardType(const std::string& name)
{
    // An empty name means no type and maps to 0, while an unknown non-empty name falls back to 1.
    if (name.empty()) return 0;
    if (name == "mifare_classic") return 1;
    if (name == "mifare_plus") return 2;
    if (name == "em_marine") return 3;
    if (name == "hid_prox") return 4;
    return 1;
}

// The replies deviceOf gives one route, one text per failed check.
struct Texts {
    const char* absent;      // "num" missing
    const char* invalid;     // N <= 0
    const char* outOfRange;  // N above the count
    const char* wrongType;   // not the command's type
};

// The device the query's "num" names, checked to be configured and of that
// type; null with the reply made. *absent tells a missing "num" apart when
// the route treats it on its own (then no reply is made).
DeviceSettingsRecord* deviceOf(web::Response& w, const web::Request& r, DevicesSettings* devices, uint32_t type,
                               const Texts& t, long long* n, bool* absent = nullptr)
{
    // The query is checked before any file is read, so a bad "num" answers 400 without loading the
    // settings.
    std::string value, error;
    if (!queryValue(r, "num", &value)) {
        if (absent)
            *absent = true;
        else
            web::Error(w, t.absent, 400);
        return nullptr;
    }
    // parseInt's own error text is sent as the reply.
    if (!parseInt(value, n, &error)) {
        web::Error(w, error, 400);
        return nullptr;
    }
    if (*n <= 0) {
        web::Error(w, t.invalid, 400);
        return nullptr;
    }
    // Loaded into the caller's buffer, so the returned record points into it and is valid only
    // while the caller's DevicesSettings lives.
    if (!pduFileLoaded(devicesConfigLoad(devices))) {
        web::Error(w, "Failed to load devices config", 500);
        return nullptr;
    }
    // Bounded by both the configured count and kDevicesMax.
    if (*n > devices->number || *n > kDevicesMax) {
        web::Error(w, t.outOfRange, 400);
        return nullptr;
    }
    // Record index n - 1 is also the index every extdev call below receives.
    DeviceSettingsRecord* d = deviceConfigGet(devices, static_cast<uint8_t>(*n - 1));
    if (deviceDeviceTypeGetFromConfig(d) != type) {
        web::Error(w, t.wrongType, 400);
        return nullptr;
    }
    return d;
}

// The empty "absent" text is never sent: both routes that use kIndexTexts pass absent, so a
// missing "num" makes no reply.
const Texts kIndexTexts{"", "Invalid device index", "Invalid device index", "Invalid device index"};
const Texts kNumTexts{"num parameter required", "Invalid device num", "Invalid device num", "Invalid device num"};
const Texts kLockTexts{"Argument required", "Invalid device index", "Invalid device index (out of range)",
                       "Device with this index is not VAR-LOCK"};

// The pattern takes two %s, first the user and then the device's name.
void auditDevice(const char* pattern, const std::string& user, const DeviceSettingsRecord& d)
{
    logger::GetInstance().Printf(pattern, user.c_str(), text(d.name).c_str());
}

}  // namespace

// --- device commands ---

void handleVarfloodTurnSoundOff(web::Response& w, const web::Request& r, const std::string&)
{
    auto devices = std::make_unique<DevicesSettings>();
    long long n = 0;
    bool absent = false;
    if (!deviceOf(w, r, devices.get(), DEVICE_TYPE_FLOOD, kIndexTexts, &n, &absent)) {
        // A request without "num" answers 200 with no body and sends no command.
        if (absent) w.status = 200;  // nothing to do
        return;
    }
    // Any nonzero result from the command call answers 500.
    if (extdevVarfloodAlarmDisable(static_cast<uint8_t>(n - 1)) != 0)
        return web::Error(w, "Failed to disable VAR-flood alarm", 500);
    plainOk(w);
}

void handleOwSearchGet(web::Response& w, const web::Request& r, const std::string&)
{
    auto devices = std::make_unique<DevicesSettings>();
    long long n = 0;
    bool absent = false;
    if (!deviceOf(w, r, devices.get(), DEVICE_TYPE_THERMOSTAT, kIndexTexts, &n, &absent)) {
        if (absent) w.status = 200;
        return;
    }
    if (extdevThermostat1Wsearch(static_cast<uint8_t>(n - 1)) != 0)
        return web::Error(w, "Failed to search 1W sensors", 500);
    plainOk(w);
}

void handleExpanderFactoryReset(web::Response& w, const web::Request& r, const std::string& user)
{
    auto devices = std::make_unique<DevicesSettings>();
    long long n = 0;
    // Here a missing "num" is an error, answered 400 with "num parameter required".
    if (!deviceOf(w, r, devices.get(), DEVICE_TYPE_EXPANDER, kNumTexts, &n)) return;
    if (extdevExpanderFactoryReset(static_cast<uint8_t>(n - 1)) != 0)
        return web::Error(w, "Can't reset expander settings", 500);
    audit("(F) User \"%s\" reset expander settings", user);
    // Success sets only the status, with no type or body.
    w.status = 200;
}

void handleDoorhubVarlockSearchPost(web::Response& w, const web::Request& r, const std::string& user)
{
    auto devices = std::make_unique<DevicesSettings>();
    long long n = 0;
    if (!deviceOf(w, r, devices.get(), DEVICE_TYPE_DOORHUB, kNumTexts, &n)) return;
    if (extdevDoorhubLockSearch(static_cast<uint8_t>(n - 1)) != 0)
        return web::Error(w, "Failed to search VAR-lock", 500);
    audit("(F) User \"%s\" completed Doorhub VAR-lock search", user);
    w.status = 200;
}

// --- card lists and lock commands ---

void handleRfidCardsGet(web::Response& w, const web::Request& r, const std::string&)
{
    std::string value, error, name;
    long long n = 0;
    // Checked here rather than by deviceOf, because FileName loads the settings and checks the
    // type itself.
    if (!queryValue(r, "num", &value)) return web::Error(w, "Argument required", 400);
    if (!parseInt(value, &n, &error)) return web::Error(w, error, 400);
    if (n <= 0) return web::Error(w, "Invalid device index", 400);
    int status = 500;
    // FileName's status goes out unchanged: 400 for a bad index or type, 500 for a load or
    // lock-config failure.
    if (!cards::FileName(n, &name, &error, &status)) return web::Error(w, error, status);
    // A lock with no card-list name answers 200 with an empty body, not with an empty JSON list.
    if (name.empty()) {
        w.status = 200;
        return;
    }
    std::vector<std::string> list;
    if (!cards::Load(name, &list, &error)) return web::Error(w, error, 500);
    web::Json(w, cards::ToJson(list));
}

void handleRfidCardAddGet(web::Response& w, const web::Request& r, const std::string&)
{
    // Opening the add dialog: the lock forgets the card it last offered.
    auto devices = std::make_unique<DevicesSettings>();
    long long n = 0;
    if (!deviceOf(w, r, devices.get(), DEVICE_TYPE_CARD_LOCK, kLockTexts, &n)) return;
    // The clear call's result is not checked; the reply is 200 either way.
    extdevVarlockCardmenuClear(static_cast<uint8_t>(n - 1));
    plainOk(w);
}

void handleRfidCardAddPost(web::Response& w, const web::Request& r, const std::string& user)
{
    auto devices = std::make_unique<DevicesSettings>();
    long long n = 0;
    DeviceSettingsRecord* d = deviceOf(w, r, devices.get(), DEVICE_TYPE_CARD_LOCK, kLockTexts, &n);
    if (!d) return;
    forms::DataAddCard b;
    std::string error;
    // The body is decoded only after the device checks passed, so device errors are reported
    // first.
    if (!forms::Decode(r.body, &b, &error)) return web::Error(w, error, 400);
    uint64_t card = 0;
    // A bad card number and a name that is not plain share one reply.
    if (!forms::CardNumber(b.Rfid, &card) || !pduLabelIsPlain(b.Name))
        return web::Error(w, "Wrong data representation", 400);
    // The type name goes through cardType, so an unknown name is sent as type 1.
    if (extdevVarlockCardAdd(static_cast<uint8_t>(n - 1), card, cardType(b.CardType), b.Name.c_str()) != 0)
        return web::Error(w, "Unable to send data to extdev service queue", 500);
    // As in the GET, the offered card is cleared after a successful add; this result is not
    // checked.
    extdevVarlockCardmenuClear(static_cast<uint8_t>(n - 1));
    logger::GetInstance().Printf("(F) User \"%s\" add card %s to VAR-Lock \"%s\"", user.c_str(), b.Rfid.c_str(),
                                 text(d->name).c_str());
    plainOk(w);
}

void handleRfidCardRemoveGet(web::Response& w, const web::Request& r, const std::string& user)
{
    std::string num, cnum, ctype;
    // All three values are needed before the device is looked up, so a missing "num" here gets
    // "Arguments required" rather than kLockTexts' text.
    if (!queryValue(r, "num", &num) || !queryValue(r, "cnum", &cnum) || !queryValue(r, "ctype", &ctype))
        return web::Error(w, "Arguments required", 400);
    auto devices = std::make_unique<DevicesSettings>();
    long long n = 0;
    DeviceSettingsRecord* d = deviceOf(w, r, devices.get(), DEVICE_TYPE_CARD_LOCK, kLockTexts, &n);
    if (!d) return;
    uint64_t card = 0;
    // The card number is parsed only after the device checks passed.
    if (!forms::CardNumber(cnum, &card)) return web::Error(w, "Wrong card ID", 400);
    // A failed delete is logged as well as a successful one, both with the card number as the
    // client sent it.
    if (extdevVarlockCardDelete(static_cast<uint8_t>(n - 1), card, cardType(ctype)) != 0) {
        logger::GetInstance().Printf("(F) User \"%s\" failed to removed card %s from VAR-Lock \"%s\"", user.c_str(),
                                     cnum.c_str(), text(d->name).c_str());
        return web::Error(w, "Failed to removed card from VAR-Lock", 500);
    }
    logger::GetInstance().Printf("(F) User \"%s\" removed card %s from VAR-Lock \"%s\"", user.c_str(), cnum.c_str(),
                                 text(d->name).c_str());
    plainOk(w);
}

void handleRfidCardRemoveAllGet(web::Response& w, const web::Request& r, const std::string& user)
{
    auto devices = std::make_unique<DevicesSettings>();
    long long n = 0;
    DeviceSettingsRecord* d = deviceOf(w, r, devices.get(), DEVICE_TYPE_CARD_LOCK, kLockTexts, &n);
    if (!d) return;
    // The failure is logged before the 500 reply, the success before the 200.
    if (extdevVarlockCardsClear(static_cast<uint8_t>(n - 1)) != 0) {
        auditDevice("(F) User \"%s\" failed to remove all cards from VAR-Lock \"%s\"", user, *d);
        return web::Error(w, "Failed to remove all cards from VAR-Lock", 500);
    }
    auditDevice("(F) User \"%s\" removed all cards from VAR-Lock \"%s\"", user, *d);
    plainOk(w);
}

void handleRfidOpendGet(web::Response& w, const web::Request& r, const std::string& user)
{
    auto devices = std::make_unique<DevicesSettings>();
    long long n = 0;
    DeviceSettingsRecord* d = nullptr;
    std::string value, error;
    // "num" is tried first; "id" is read only when "num" is absent.
    if (queryValue(r, "num", &value)) {
        d = deviceOf(w, r, devices.get(), DEVICE_TYPE_CARD_LOCK, kLockTexts, &n);
        if (!d) return;
    } else if (queryValue(r, "id", &value)) {
        long long uri = 0;
        // The settings are loaded before "id" is parsed, so a load failure answers 500 ahead of a
        // malformed id.
        if (!pduFileLoaded(devicesConfigLoad(devices.get())))
            return web::Error(w, "Failed to load devices config", 500);
        if (!parseInt(value, &uri, &error)) return web::Error(w, error, 400);
        if (uri <= 0) return web::Error(w, "Invalid device uri", 400);
        // The loop stops at the first device with that uri. n is set to its place counted from 1,
        // so n - 1 below is its index.
        for (int i = 0; i < devices->number && i < kDevicesMax && !d; ++i)
            if (devices->devices[i].uri == uri) {
                d = &devices->devices[i];
                n = i + 1;
            }
        if (!d) return web::Error(w, "Can't find device with this id", 400);
        // Only a lock is opened, whichever way it is named.
        if (deviceDeviceTypeGetFromConfig(d) != DEVICE_TYPE_CARD_LOCK)
            return web::Error(w, "Device with this id is not VAR-LOCK", 400);
    } else {
        return web::Error(w, "Argument required", 400);
    }
    // Both branches arrive here with d and n naming the same device.
    if (extdevVarlockOpen(static_cast<uint8_t>(n - 1)) != 0) {
        auditDevice("(F) User \"%s\" failed to open VAR-Lock \"%s\"", user, *d);
        return web::Error(w, "Failed to open VAR-Lock", 500);
    }
    auditDevice("(F) User \"%s\" opened VAR-Lock \"%s\"", user, *d);
    plainOk(w);
}

}  // namespace handlers
