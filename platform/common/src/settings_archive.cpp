// The settings archive, custom settings and profiles (pdu/archive.h).

#include "pdu/archive.h"

#include <dirent.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <cJSON.h>
#include <openssl/evp.h>

#include "pdu/acs_settings.h"
#include "pdu/ats.h"
#include "pdu/cpdus.h"
#include "pdu/devices.h"
#include "pdu/display.h"
#include "pdu/files.h"
#include "pdu/guard.h"
#include "pdu/info.h"
#include "pdu/inputs_settings.h"
#include "pdu/labels.h"
#include "pdu/lan.h"
#include "pdu/ledlevels.h"
#include "pdu/modbus_server.h"
#include "pdu/ntp.h"
#include "pdu/paths.h"
#include "pdu/pingwdg.h"
#include "pdu/powerunit.h"
#include "pdu/process.h"
#include "pdu/reboot.h"
#include "pdu/scriptfolders.h"
#include "pdu/scripts.h"
#include "pdu/serial.h"
#include "pdu/smtp.h"
#include "pdu/snmp.h"
#include "pdu/storage.h"
#include "pdu/syslogcfg.h"
#include "pdu/telnet.h"
#include "pdu/tftp.h"
#include "pdu/timezone.h"
#include "pdu/usbcams.h"
#include "pdu/users.h"
#include "pdu/util.h"
#include "pdu/websettings.h"

namespace {

const char* const kTar = "/bin/tar";
const char* const kManifest = "pdu-settings.json";
// The users record: taken in by an account step, never written as it stands.
const char* const kUsersFile = "pdu/users.json";

// The files of each group, relative to the settings root, in selection order.
const std::vector<std::vector<std::string>>& groupFiles()
{
    static const std::vector<std::vector<std::string>> files = {
        {"pdu/info.json", "pdu/display.json", "pdu/http_https.json", "pdu/radius.json", "pdu/tftp.json",
         "pdu/led_levels.json", "pdu/sntp.json", "TZ"},
        {"pdu/devices.json", "pdu/inputs.json", "pdu/acs.json", "pdu/guard.json", "pdu/usb_cameras.json"},
        {"pdu/sock_conf.json", "pdu/banks.json", "pdu/cpdu_bus.json", "pdu/phc.json", "pdu/internal_ats.json"},
        {"pdu/lan.json"},
        {"pdu/snmp.json", "pdu/syslog.json", "pdu/smtp.json", "pdu/modbus_tcp.json", "pdu/telnet.json",
         "pdu/pingwdg.json"},
        {"pdu/scripts.json"},
        {"pdu/serial.json"},
        {"pdu/users.json"},
    };
    return files;
}

const char* const kGroupNames[] = {
    "systems", "devicesInputsAndACS", "power", "network", "protocols", "scripts", "serial", "users"};

bool selected(const SettingsSelection& s, size_t group) { return reinterpret_cast<const uint8_t*>(&s)[group] != 0; }

std::string settingsPath(const std::string& relative) { return std::string(PDU_SETTINGS_ROOT) + "/" + relative; }

int run(const std::vector<std::string>& args)
{
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    return pduProgramRun(argv.data(), true);
}

constexpr char kScriptsPrefix[] = "scripts/";
constexpr size_t kScriptsGroup = 5;
constexpr size_t kBlock = 512;

// The group of a name in the archive: 0..7, -1 the manifest, -2 none.
int groupOf(const std::string& name)
{
    if (name == kManifest) {
        return -1;
    }
    const auto& groups = groupFiles();
    for (size_t g = 0; g < groups.size(); ++g) {
        for (const std::string& f : groups[g]) {
            if (f == name) {
                return static_cast<int>(g);
            }
        }
    }
    // A script's file takes the name a script is given on every front end.
    if (name.rfind(kScriptsPrefix, 0) == 0 && scriptNameIsValid(name.c_str() + sizeof kScriptsPrefix - 1)) {
        return static_cast<int>(kScriptsGroup);
    }
    return -2;
}

bool isScript(const std::string& name) { return name.rfind(kScriptsPrefix, 0) == 0; }

std::string scriptName(const std::string& name) { return name.substr(sizeof kScriptsPrefix - 1); }

// A name or key of an archive as a log line may show it: bytes other than
// printable ASCII as \xNN, and no longer than a line.
std::string printable(const std::string& text)
{
    constexpr size_t kShown = 120;
    std::string out;
    for (unsigned char c : text) {
        if (out.size() >= kShown) {
            out += "...";
            break;
        }
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Where a file of the archive goes.
std::string targetOf(const std::string& name)
{
    if (name.rfind(kScriptsPrefix, 0) == 0) {
        return std::string(PDU_SCRIPT_FILES_DIR) + "/" + name.substr(sizeof kScriptsPrefix - 1);
    }
    return settingsPath(name);
}

// An octal header field (leading spaces, ended by a space or NUL).
bool octalField(const unsigned char* field, size_t n, uint64_t* value)
{
    size_t i = 0;
    while (i < n && field[i] == ' ') {
        ++i;
    }
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < n && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        if (v > (UINT64_MAX >> 3)) {
            return false;
        }
        v = v * 8 + (field[i] - '0');
    }
    if (i < n && field[i] != ' ' && field[i] != '\0') {
        return false;
    }
    *value = v;
    return digits > 0;
}

// A member name made plain: no leading "./", no "." or empty steps; false
// for an absolute name or one that climbs ("..").
bool plainName(const std::string& raw, std::string* clean, std::string* error)
{
    if (raw.empty()) {
        *error = "a file without a name";
        return false;
    }
    if (raw.front() == '/') {
        *error = "absolute name " + printable(raw);
        return false;
    }
    clean->clear();
    size_t at = 0;
    while (at <= raw.size()) {
        size_t slash = raw.find('/', at);
        if (slash == std::string::npos) {
            slash = raw.size();
        }
        const std::string step = raw.substr(at, slash - at);
        at = slash + 1;
        if (step.empty() || step == ".") {
            continue;
        }
        if (step == "..") {
            *error = "name with .. " + printable(raw);
            return false;
        }
        *clean += (clean->empty() ? "" : "/") + step;
    }
    if (clean->empty()) {
        *error = "a file without a name";
        return false;
    }
    return true;
}

// The whole file at path, at most limit bytes; false when it can't be read
// or is larger.
bool readWhole(const char* path, size_t limit, std::string* out, bool* tooLarge = nullptr)
{
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        return false;
    }
    out->clear();
    char piece[16384];
    size_t n;
    bool ok = true;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) {
        if (out->size() + n > limit) {
            ok = false;
            if (tooLarge) {
                *tooLarge = true;
            }
            break;
        }
        out->append(piece, n);
    }
    ok = ok && !std::ferror(f);
    std::fclose(f);
    return ok;
}

// ---- The check of an archive's files, before any is written ----

// "UTC", or "UTC" and a signed whole hour of -12..12, as the time zone file holds it.
bool timeZoneAccepted(const std::string& data)
{
    std::string text = data;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    bool ok = text.rfind("UTC", 0) == 0;
    std::string rest = ok ? text.substr(3) : "";
    if (ok && !rest.empty()) {
        size_t i = rest[0] == '+' || rest[0] == '-' ? 1 : 0;
        ok = i < rest.size() && rest.size() - i <= 2 &&
            std::all_of(rest.begin() + static_cast<long>(i), rest.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            std::atoi(rest.c_str() + i) <= 12;
    }
    return ok;
}

// An area's load of its file and the save of what it loaded, as every front
// end does them: the load's result, or the save's once it loaded.
struct Trial {
    int rc;
    bool loaded;
};

template <class Record, int (*Load)(Record*), int (*Save)(const Record*)>
Trial trial()
{
    auto record = std::make_unique<Record>();
    const int rc = Load(record.get());
    if (rc != PDU_FILE_OK) {
        return {rc, false};
    }
    return {Save(record.get()), true};
}

Trial serialTrial()
{
    SerialConfig config{};
    const int rc = serialConfigLoad(&config);
    const Trial t = rc == PDU_FILE_OK ? Trial{serialConfigSave(&config), true} : Trial{rc, false};
    serialConfigFree(&config);
    return t;
}

struct Area {
    const char* name;
    Trial (*trial)();  // null: a file nothing reads, any settings object
};

const Area kAreas[] = {
    {"pdu/info.json", trial<InfoConfig, infoConfigLoad, infoConfigSave>},
    {"pdu/display.json", trial<DisplaySettings, displayConfigLoad, displayConfigSave>},
    {"pdu/http_https.json", trial<HttpHttpsConfig, httpHttpsConfigLoad, httpHttpsConfigSave>},
    {"pdu/radius.json", trial<RadiusConfig, radiusConfigLoad, radiusConfigSave>},
    {"pdu/tftp.json", trial<TftpConfig, tftpConfigLoad, tftpConfigSave>},
    {"pdu/led_levels.json", trial<LedLevelsConfig, ledLevelsConfigLoad, ledLevelsConfigSave>},
    {"pdu/sntp.json", trial<NtpConfig, ntpConfigLoad, ntpConfigSave>},
    {"pdu/devices.json", trial<DevicesSettings, devicesConfigLoad, devicesConfigSave>},
    {"pdu/inputs.json", trial<InputsSettingsRecord, inputsConfigLoad, inputsConfigSave>},
    {"pdu/acs.json", trial<AcsConfig, acsConfigLoad, acsConfigSave>},
    {"pdu/guard.json", trial<GuardConfig, guardConfigLoad, guardConfigSave>},
    {"pdu/usb_cameras.json", trial<UsbCamerasConfig, usbCamerasConfigLoad, usbCamerasConfigSave>},
    {"pdu/sock_conf.json", trial<CpdusConfig, cpdusConfigLoad, cpdusConfigSave>},
    {"pdu/banks.json", trial<BanksSettingsRecord, banksConfigLoad, banksConfigSave>},
    {"pdu/cpdu_bus.json", trial<CpduBusConfig, cpduBusConfigLoad, cpduBusConfigSave>},
    {"pdu/phc.json", nullptr},
    {"pdu/internal_ats.json", trial<InternalAtsSettingsRecord, internalAtsConfigLoad, internalAtsConfigSave>},
    {"pdu/lan.json", trial<LanConfig, lanConfigLoad, lanConfigSave>},
    {"pdu/snmp.json", trial<SnmpConfig, snmpConfigLoad, snmpConfigSave>},
    {"pdu/syslog.json", trial<SyslogConfig, syslogConfigLoad, syslogConfigSave>},
    {"pdu/smtp.json", trial<SmtpConfig, smtpConfigLoad, smtpConfigSave>},
    {"pdu/modbus_tcp.json", trial<ModbusServerSettings, modbusServerSettingsLoad, modbusServerSettingsSave>},
    {"pdu/telnet.json", trial<TelnetConfig, telnetConfigLoad, telnetConfigSave>},
    {"pdu/pingwdg.json", trial<PingwdgConfig, pingwdgConfigLoad, pingwdgConfigSave>},
    {"pdu/scripts.json", trial<ScriptsConfig, scriptsConfigLoad, scriptsConfigSave>},
    {"pdu/serial.json", serialTrial},
    {"pdu/users.json", trial<UsersConfig, userSettingsLoad, userSettingsSave>},
};

const Area* areaOf(const std::string& name)
{
    for (const Area& a : kAreas) {
        if (name == a.name) {
            return &a;
        }
    }
    return nullptr;
}

// A scalar as a number: a JSON number, or a text that is wholly one (a
// number kept as text, "0x0000ABCD").
bool numberOf(const cJSON* item, double* value)
{
    if (cJSON_IsNumber(item)) {
        *value = item->valuedouble;
        return true;
    }
    if (!cJSON_IsString(item) || !item->valuestring || !*item->valuestring) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(item->valuestring, &end, 0);
    if (errno != 0 || *end != '\0' || item->valuestring[0] == '-') {
        return false;
    }
    *value = static_cast<double>(v);
    return true;
}

bool sameScalar(const cJSON* a, const cJSON* b)
{
    if (cJSON_IsString(a) && cJSON_IsString(b) && std::strcmp(a->valuestring, b->valuestring) == 0) {
        return true;
    }
    if ((cJSON_IsNull(a) && cJSON_IsNull(b)) ||
        (cJSON_IsBool(a) && cJSON_IsBool(b) && !cJSON_IsTrue(a) == !cJSON_IsTrue(b))) {
        return true;
    }
    // A flag kept as 0 or 1 is the same flag.
    const cJSON* flag = cJSON_IsBool(a) ? a : cJSON_IsBool(b) ? b : nullptr;
    const cJSON* other = flag == a ? b : a;
    if (flag) {
        return cJSON_IsNumber(other) && other->valuedouble == (cJSON_IsTrue(flag) ? 1.0 : 0.0);
    }
    double x = 0, y = 0;
    // Floats are kept in 32 bits: the same value within what they hold.
    return numberOf(a, &x) && numberOf(b, &y) && std::fabs(x - y) <= 1e-6 * std::max(1.0, std::fabs(x));
}

// The item at the place of item in stored, the same file as this controller
// holds it now (keys and positions alike); null when it has none there.
const cJSON* storedAt(const cJSON* stored, const cJSON* parent, const cJSON* item, int index)
{
    if (cJSON_IsObject(parent) && cJSON_IsObject(stored)) {
        return item->string ? cJSON_GetObjectItemCaseSensitive(stored, item->string) : nullptr;
    }
    return cJSON_IsArray(parent) && cJSON_IsArray(stored) ? cJSON_GetArrayItem(stored, index) : nullptr;
}

// A value equal to what this controller stores at the same place: it runs
// with it now, so the controller's own archive comes back whatever today's
// rules say of values an older build or another front end stored.
bool storedAlready(const cJSON* archived, const cJSON* stored)
{
    return stored && cJSON_Compare(archived, stored, true);
}

// Whether saved (what the area's save wrote after loading archived) holds
// every value of archived as it stands, or as stored holds it; *where names
// the first that it does not. A key the area does not know is read by
// nothing and passes.
bool holds(const cJSON* archived, const cJSON* saved, const cJSON* stored, const std::string& at, std::string* where)
{
    if (!saved || storedAlready(archived, stored)) {
        return true;
    }
    if (cJSON_IsObject(archived) && cJSON_IsObject(saved)) {
        for (const cJSON* item = archived->child; item; item = item->next) {
            const std::string key = item->string ? item->string : "";
            if (!holds(item, cJSON_GetObjectItemCaseSensitive(saved, key.c_str()), storedAt(stored, archived, item, 0),
                       at.empty() ? key : at + "." + key, where)) {
                return false;
            }
        }
        return true;
    }
    if (cJSON_IsArray(archived) && cJSON_IsArray(saved)) {
        const int n = cJSON_GetArraySize(archived);
        if (n > cJSON_GetArraySize(saved)) {
            *where = at + " (more entries than it holds)";
            return false;
        }
        for (int i = 0; i < n; ++i) {
            const cJSON* item = cJSON_GetArrayItem(archived, i);
            if (!holds(item, cJSON_GetArrayItem(saved, i), storedAt(stored, archived, item, i),
                       at + "[" + std::to_string(i) + "]", where)) {
                return false;
            }
        }
        return true;
    }
    if (!cJSON_IsObject(archived) && !cJSON_IsArray(archived) && !cJSON_IsObject(saved) && !cJSON_IsArray(saved) &&
        sameScalar(archived, saved)) {
        return true;
    }
    *where = at.empty() ? "the whole file" : at;
    return false;
}

// Whether every text of a settings file passes the front ends' rule for
// names and texts (pdu/labels.h): they reach terminals, pages, logs and
// mails as they stand. A text this controller stores at the same place
// passes as it is (stored). *where names the first that does not.
bool textsPlain(const cJSON* item, const cJSON* stored, const std::string& at, std::string* where)
{
    if (cJSON_IsString(item)) {
        if (pduLabelIsPlain(item->valuestring) || storedAlready(item, stored)) {
            return true;
        }
        *where = at;
        return false;
    }
    int i = 0;
    for (const cJSON* child = item ? item->child : nullptr; child; child = child->next, ++i) {
        const std::string step = cJSON_IsObject(item)
            ? (at.empty() ? "" : at + ".") + (child->string ? child->string : "")
            : at + "[" + std::to_string(i) + "]";
        if (!textsPlain(child, storedAt(stored, item, child, i), step, where)) {
            return false;
        }
    }
    return true;
}

// The settings file at name as this controller stores it now, parsed (null
// when there is none or it is no JSON). Read past any preview.
std::unique_ptr<cJSON, void (*)(cJSON*)> storedFile(const std::string& name)
{
    std::string text;
    cJSON* root = readWhole(settingsPath(name).c_str(), kSettingsArchiveMaxSize, &text)
        ? cJSON_ParseWithLength(text.data(), text.size())
        : nullptr;
    return {root, cJSON_Delete};
}

// One file of the archive with the preview open on every file the import
// would write: its area's loader takes it as it stands and its area's save
// would write it back. Values equal to what this controller stores at the
// same place (stored) pass as they are; so do all of an archive of its own
// (own), which holds only values it stored.
bool fileAccepted(SettingsPreview& preview, const SettingsArchiveFile& f, const cJSON* stored, bool own,
                  std::string* error)
{
    if (isScript(f.name)) {
        return true;  // a script's text is the operator's own; its name is checked
    }
    if (f.name == "TZ") {
        if (!timeZoneAccepted(f.data)) {
            *error = "TZ is not a time zone";
            return false;
        }
        return true;
    }
    cJSON* archived = cJSON_ParseWithLength(f.data.data(), f.data.size());
    std::unique_ptr<cJSON, void (*)(cJSON*)> archivedOwner(archived, cJSON_Delete);
    if (!cJSON_IsObject(archived)) {
        *error = f.name + " is not a settings file";
        return false;
    }
    if (own) {
        stored = archived;
    }
    std::string where;
    if (!textsPlain(archived, stored, "", &where)) {
        *error = f.name + ": " + printable(where) + " holds a control character or is not UTF-8";
        return false;
    }
    const Area* area = areaOf(f.name);
    if (!area || !area->trial) {
        return true;
    }
    preview.forgetSaves();
    const Trial t = area->trial();
    if (!t.loaded) {
        *error = f.name + " does not load (" + std::to_string(t.rc) + ")";
        return false;
    }
    const SettingsPreview::Save* save = t.rc == 0 ? preview.saved(settingsPath(f.name)) : nullptr;
    if (!save && storedAlready(archived, stored)) {
        return true;  // the file as it stands now, which today's save would refuse
    }
    if (!save) {
        *error = f.name + " is refused by its save (" + std::to_string(t.rc) + ")";
        return false;
    }
    cJSON* saved = cJSON_ParseWithLength(save->text.data(), save->text.size());
    std::unique_ptr<cJSON, void (*)(cJSON*)> savedOwner(saved, cJSON_Delete);
    if (!holds(archived, saved, stored, "", &where)) {
        *error = f.name + ": " + printable(where) + " is not taken as it stands";
        return false;
    }
    return true;
}

bool listed(const ScriptsConfig& scripts, const std::string& name)
{
    for (int i = 0; i < scripts.number && i < kScriptsMax; ++i) {
        char entry[kScriptNameSize];
        pduCopyField(entry, scripts.scripts[i].name);
        if (name == entry) {
            return true;
        }
    }
    return false;
}

std::string userName(const UserRecord& user)
{
    char name[kUserNameLength];
    pduCopyField(name, user.name);
    return name;
}

// The users record an import stores, as the owner alone may change him
// (no front end gives the owner's role, removes or disables him). The
// owner's own import takes the archive's owner as himself: the entry of his
// own name, else the first, enabled, and his account takes its name (and
// keeps his password). Anyone else's keeps the owner's record as it is, at
// the place of the archive's owner. No other entry of the archive becomes
// owner: a user the controller has keeps his record, a new one is left out.
// An archive without an owner keeps the controller's, at the entry of his
// name when it lists him as another user (his name is never listed twice).
// An entry without a role (no rights) is taken the same way: a user the
// controller has keeps his record, a new one is left out.
struct OwnerSettled {
    UsersConfig record{};
    std::string renameFrom, renameTo;  // the owner's account, to the name the archive gives him
    bool ownerKept = false;
    std::vector<std::string> notMadeOwner;
    std::vector<std::string> withoutRole;
    std::vector<std::string> leftOut;  // new users past the limit
};

bool ownerSettled(const UsersConfig& archived, const UsersConfig& current, const char* importer, OwnerSettled* out,
                  std::string* error)
{
    const UserRecord* owner = userGetOwner(&current);
    const bool byOwner = owner && importer && userGetByName(&current, importer) == owner;
    const std::string ownerName = owner ? userName(*owner) : "";
    const int n = std::min<int>(archived.userNum, kUsersMax);
    int chosen = -1, owners = 0;
    for (int i = 0; i < n; ++i) {
        if (archived.users[i].role == USER_ROLE_OWNER) {
            ++owners;
            chosen = chosen < 0 || userName(archived.users[i]) == ownerName ? i : chosen;
        }
    }
    *out = OwnerSettled{};
    std::vector<UserRecord> taken;
    int ownerAt = -1;  // where the owner goes when no entry of the archive is his
    bool placed = false;
    for (int i = 0; i < n; ++i) {
        const UserRecord& entry = archived.users[i];
        const std::string name = userName(entry);
        if (byOwner && i == chosen) {
            taken.push_back(entry);
            taken.back().enabled = true;
            placed = true;
            if (name != ownerName) {
                out->renameFrom = ownerName;
                out->renameTo = name;
            }
        } else if (owner && (!byOwner || chosen < 0) && name == ownerName) {
            taken.push_back(*owner);
            placed = true;
        } else if (entry.role == USER_ROLE_OWNER) {
            out->notMadeOwner.push_back(name);
            const UserRecord* known = userGetByName(&current, name.c_str());
            if (known && known != owner) {
                taken.push_back(*known);
            } else if (ownerAt < 0) {
                ownerAt = static_cast<int>(taken.size());
            }
        } else if (entry.role == USER_ROLE_UNKNOWN) {
            out->withoutRole.push_back(name);
            const UserRecord* known = userGetByName(&current, name.c_str());
            if (known && known != owner) {
                taken.push_back(*known);
            }
        } else {
            taken.push_back(entry);
        }
    }
    if (owner && !placed) {
        taken.insert(taken.begin() + std::max(ownerAt, 0), *owner);
    }
    out->ownerKept = byOwner
        ? chosen < 0 || !archived.users[chosen].enabled
        : owner && !(owners == 1 && userName(archived.users[chosen]) == ownerName && archived.users[chosen].enabled);
    // The owner kept beside a full archive: its last new users are left
    // out (the controller's own users and the owner always fit).
    for (size_t i = taken.size(); i-- > 0 && taken.size() > static_cast<size_t>(kUsersMax);) {
        if (taken[i].role != USER_ROLE_OWNER && !userGetByName(&current, userName(taken[i]).c_str())) {
            out->leftOut.insert(out->leftOut.begin(), userName(taken[i]));
            taken.erase(taken.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    if (taken.size() > static_cast<size_t>(kUsersMax)) {
        *error = "pdu/users.json: more than " + std::to_string(kUsersMax) + " users with the owner kept";
        return false;
    }
    for (size_t i = 0; i < taken.size(); ++i) {
        for (size_t k = 0; k < i; ++k) {
            if (userName(taken[k]) == userName(taken[i])) {
                *error = "pdu/users.json: user name \"" + printable(userName(taken[i])) + "\" would be listed twice";
                return false;
            }
        }
    }
    std::copy(taken.begin(), taken.end(), out->record.users);
    out->record.userNum = static_cast<uint8_t>(taken.size());
    return true;
}

// What an import kept of the owner, for its log line.
std::string ownerNotes(const SettingsImportReport& report)
{
    std::string notes = report.ownerKept ? "; the owner kept as he is" : "";
    for (size_t i = 0; i < report.notMadeOwner.size(); ++i) {
        notes += (i == 0 ? "; not made owner: " : ", ") + printable(report.notMadeOwner[i]);
    }
    for (size_t i = 0; i < report.usersLeftOut.size(); ++i) {
        notes += (i == 0 ? "; left out past " + std::to_string(kUsersMax) + " users: " : ", ") +
            printable(report.usersLeftOut[i]);
    }
    for (size_t i = 0; i < report.usersWithoutRole.size(); ++i) {
        notes += (i == 0 ? "; left out without a role: " : ", ") + printable(report.usersWithoutRole[i]);
    }
    for (size_t i = 0; i < report.usersListedTwice.size(); ++i) {
        notes += (i == 0 ? "; left out as a name's second entry: " : ", ") + printable(report.usersListedTwice[i]);
    }
    if (!report.ownerRenamedTo.empty()) {
        notes += "; the owner renamed from " + printable(report.ownerRenamedFrom) + " to " +
            printable(report.ownerRenamedTo);
    }
    return notes;
}

// Names the archive gives the system: users become system accounts and
// scripts files root starts, so they pass the front ends' rules; a script's
// file is one the scripts settings list, or it could not be managed.
bool namesAccepted(const std::vector<const SettingsArchiveFile*>& files, const UsersConfig& currentUsers,
                   const ScriptsConfig& currentScripts, bool own, const char* importer, std::string* error)
{
    bool users = false, scripts = false;
    for (const SettingsArchiveFile* f : files) {
        users = users || f->name == "pdu/users.json";
        scripts = scripts || f->name == "pdu/scripts.json";
    }
    if (users) {
        auto config = std::make_unique<UsersConfig>();
        userSettingsLoad(config.get());
        for (int i = 0; i < config->userNum && i < kUsersMax; ++i) {
            char name[kUserNameLength];
            pduCopyField(name, config->users[i].name);
            // A user the system has now keeps his name; a new one takes a new user's rule.
            const bool known = own || userGetByName(&currentUsers, name) != nullptr;
            if (!known && checkUserNameIsValid(nullptr, name) != USER_STATUS_OK) {
                *error = "pdu/users.json: user name \"" + printable(name) + "\" is not taken";
                return false;
            }
        }
        auto settled = std::make_unique<OwnerSettled>();
        if (!ownerSettled(*config, currentUsers, importer, settled.get(), error)) {
            return false;
        }
    }
    auto archived = std::make_unique<ScriptsConfig>();
    if (scripts) {
        scriptsConfigLoad(archived.get());
        for (int i = 0; i < archived->number && i < kScriptsMax; ++i) {
            char name[kScriptNameSize];
            pduCopyField(name, archived->scripts[i].name);
            // A script the system has now keeps its name (its loader took it
            // as a plain file name); a new one takes a new script's rules,
            // no name alike another's among them.
            bool alike = false;
            for (int k = 0; k < i; ++k) {
                char other[kScriptNameSize];
                pduCopyField(other, archived->scripts[k].name);
                alike = alike ||
                    (strcasecmp(other, name) == 0 && !own &&
                     !(listed(currentScripts, other) && listed(currentScripts, name)));
            }
            if (alike || (!scriptNameIsValid(name) && !own && !listed(currentScripts, name))) {
                *error = "pdu/scripts.json: script name \"" + printable(name) + "\" is not taken";
                return false;
            }
        }
    }
    for (const SettingsArchiveFile* f : files) {
        if (isScript(f->name) && !listed(scripts ? *archived : currentScripts, scriptName(f->name))) {
            *error = "script " + printable(scriptName(f->name)) + " is not in the scripts settings";
            return false;
        }
    }
    return true;
}

// The entries a users file's text lists (0 when it lists none).
int usersListed(const std::string& data)
{
    cJSON* root = cJSON_ParseWithLength(data.data(), data.size());
    const int listed = cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(root, "users"));
    cJSON_Delete(root);
    return listed;
}

// The users record of an archive of another source holds no more users
// than the controller holds: no stored record ever did (every save keeps
// 16), and the loader would leave the rest out unseen.
bool usersAccepted(const std::vector<const SettingsArchiveFile*>& files, bool own, std::string* error)
{
    for (const SettingsArchiveFile* f : files) {
        if (own || f->name != kUsersFile) {
            continue;
        }
        const int listed = usersListed(f->data);
        if (listed > kUsersMax) {
            *error = f->name + " lists " + std::to_string(listed) + " users, more than the " +
                std::to_string(kUsersMax) + " the controller holds";
            return false;
        }
    }
    return true;
}

// The states the controller's own stored files hold and its readers mend,
// taken by an import as those readers take them, what was left out said:
// an archive exported before exports wrote such files mended comes back.
// A users record that lists a name twice (older builds' imports stored
// some) keeps one entry of the name, the owner's, else the first, as every
// reader keeps it; *listedTwice gets the names of the entries dropped. What
// no stored file holds (more users than the controller holds, ...) is left
// to the check, which refuses it.
void mendedAsStoredFilesAreRead(std::vector<SettingsArchiveFile>* files, SettingsSelection selection,
                                std::vector<std::string>* listedTwice)
{
    for (SettingsArchiveFile& f : *files) {
        if (f.name != kUsersFile || !selected(selection, static_cast<size_t>(f.group)) ||
            usersListed(f.data) > kUsersMax) {
            continue;
        }
        auto record = std::make_unique<UsersConfig>();
        std::vector<std::string> twice;
        if (userSettingsParse(f.data.data(), f.data.size(), record.get(), &twice) != PDU_FILE_OK || twice.empty()) {
            continue;
        }
        SettingsPreview preview;
        const SettingsPreview::Save* save = preview.open() && userSettingsSave(record.get()) == PDU_FILE_OK
            ? preview.saved(PDU_USERS_SETTINGS_PATH)
            : nullptr;
        if (save) {
            f.data = save->text;
            listedTwice->insert(listedTwice->end(), twice.begin(), twice.end());
        }
    }
}

// The access users' cards the archive brings: within what the locks carry,
// or the card the user has now (as every front end takes a card).
bool cardsAccepted(const std::vector<const SettingsArchiveFile*>& files, const AcsConfig& currentAcs, bool own,
                   std::string* error)
{
    if (std::none_of(files.begin(), files.end(),
                     [](const SettingsArchiveFile* f) { return f->name == "pdu/acs.json"; })) {
        return true;
    }
    auto archived = std::make_unique<AcsConfig>();
    acsConfigLoad(archived.get());
    const int beyond = acsCardBeyond(archived.get(), own ? archived.get() : &currentAcs);
    if (beyond >= 0) {
        const AcsUserConfig& user = archived->users[beyond];
        *error = "pdu/acs.json: the card of user \"" +
            printable(std::string(user.name, strnlen(user.name, sizeof user.name))) + "\" is beyond 32 bits";
    }
    explicit_bzero(archived.get(), sizeof *archived);
    return beyond < 0;
}

// Every file an import would write, judged together (a loader that reads
// another area's file reads the archive's): false with the reason. own: an
// archive this controller made of its own files for itself (a profile);
// importer: who imports (ownerSettled).
bool archiveAccepted(const std::vector<const SettingsArchiveFile*>& files, bool own, const char* importer,
                     std::string* error)
{
    auto currentUsers = std::make_unique<UsersConfig>();
    auto currentScripts = std::make_unique<ScriptsConfig>();
    auto currentAcs = std::make_unique<AcsConfig>();
    userSettingsLoad(currentUsers.get());
    scriptsConfigLoad(currentScripts.get());
    acsConfigLoad(currentAcs.get());
    // The PINs it holds stay nowhere in freed memory.
    const std::unique_ptr<AcsConfig, void (*)(AcsConfig*)> wipeAcs(currentAcs.get(),
                                                                   [](AcsConfig* c) { explicit_bzero(c, sizeof *c); });
    SettingsPreview preview;
    if (!preview.open()) {
        *error = "a check is already running";
        return false;
    }
    for (const SettingsArchiveFile* f : files) {
        if (!isScript(f->name)) {
            preview.setText(settingsPath(f->name), f->data);
        }
    }
    if (!usersAccepted(files, own, error)) {
        return false;
    }
    for (const SettingsArchiveFile* f : files) {
        const auto stored =
            isScript(f->name) ? std::unique_ptr<cJSON, void (*)(cJSON*)>(nullptr, cJSON_Delete) : storedFile(f->name);
        if (!fileAccepted(preview, *f, stored.get(), own, error)) {
            return false;
        }
    }
    return namesAccepted(files, *currentUsers, *currentScripts, own, importer, error) &&
        cardsAccepted(files, *currentAcs, own, error);
}

// Whether the area of a settings file keeps it for its owner only.
bool ownerOnly(const SettingsArchiveFile& f)
{
    const Area* area = areaOf(f.name);
    if (!area || !area->trial) {
        return false;
    }
    SettingsPreview preview;
    if (!preview.open()) {
        return false;
    }
    preview.setText(settingsPath(f.name), f.data);
    area->trial();
    const SettingsPreview::Save* save = preview.saved(settingsPath(f.name));
    return save && save->ownerOnly;
}

// ---- An export: each file as the controller's own readers take it ----

// How an export carries a stored settings file.
enum class Exported {
    AsStored,  // the stored bytes: its reader takes every value as it stands
    AsRead,    // what its area's save makes of what its loader read (mended)
    LeftOut,   // its loader does not take it: read as the defaults, as a missing file
};

// The stored text of a settings file as its reader takes it: the stored
// bytes where the area's loader takes every value as it stands (keys it does
// not read kept), else the text the area's save makes of what it read: a
// users record listing a name twice comes out with one entry of the name, a
// text past its field cut, a value out of range as the loader takes it. So
// an export never carries a state the controller reads leniently and an
// import refuses. A save that refuses what its own loader read keeps the
// stored bytes (the import takes a value stored at the same place as it is).
// *where names the first value that is not taken as it stands.
Exported exportedAsRead(const std::string& name, const std::string& stored, std::string* asRead, std::string* where)
{
    if (name == "TZ") {
        if (timeZoneAccepted(stored)) {
            return Exported::AsStored;
        }
        char text[8];
        tzTextOf(tzHoursOf(stored.c_str()), text, sizeof text);
        *asRead = text;
        *where = "the zone";
        return Exported::AsRead;
    }
    const Area* area = areaOf(name);
    if (!area || !area->trial) {
        return Exported::AsStored;  // a file nothing reads
    }
    SettingsPreview preview;
    if (!preview.open()) {
        return Exported::AsStored;
    }
    // The loader reads the very bytes judged here.
    preview.setText(settingsPath(name), stored);
    const Trial t = area->trial();
    if (!t.loaded) {
        return Exported::LeftOut;
    }
    const SettingsPreview::Save* save = t.rc == 0 ? preview.saved(settingsPath(name)) : nullptr;
    if (!save) {
        return Exported::AsStored;
    }
    const std::unique_ptr<cJSON, void (*)(cJSON*)> storedJson(cJSON_ParseWithLength(stored.data(), stored.size()),
                                                              cJSON_Delete);
    const std::unique_ptr<cJSON, void (*)(cJSON*)> savedJson(
        cJSON_ParseWithLength(save->text.data(), save->text.size()), cJSON_Delete);
    if (holds(storedJson.get(), savedJson.get(), nullptr, "", where)) {
        return Exported::AsStored;
    }
    *asRead = save->text;
    return Exported::AsRead;
}

// ---- Writing the files, whole or not at all ----
//
// Before its first write an import keeps what each file it will write was,
// in a private folder beside the settings (on their file system): a
// settings file as a hard link to it (putting it back is a rename, which
// needs no room on a full disk), a script's text (in another account's
// folder) as a copy, and an index naming each with the fingerprint of the
// text the import writes there. A write or the account step that fails
// puts every file back from it; the index of an importer that died between
// its writes is found by the next import or account step, at the start of a
// program that imports, or by webd's watch of the accounts
// (settingsImportRecover), and put back the same way. A file is put back
// only while it still holds the import's text: a change another writer made
// meanwhile stays. The users come last, by their account step: once that
// step has saved the users record, the import is whole and kept. The index
// notes the record as it was before the step began: a step cut short is
// settled by its own journal first, and then the record tells whether the
// step saved it (no account step runs before a cut import is settled).

const char* const kJournalDir = PDU_SETTINGS_ROOT "/.import";
const char* const kJournalIndex = PDU_SETTINGS_ROOT "/.import/index";
// Taken first and alone by every import and every recovery.
const char* const kImportLockName = PDU_SETTINGS_IMPORT_LOCK;
const char* const kNone = "-";

struct JournalEntry {
    std::string name;      // as in the archive
    std::string target;    // the file written (a link's target)
    bool existed = false;  // there was a file to put back
    bool linked = false;   // the backup is that file itself (a hard link)
    std::string written;   // fingerprint of the import's text
    std::string before;    // fingerprint of the file as the check judged it (not kept)
    std::string backup() const;
    size_t index = 0;
};

std::string JournalEntry::backup() const { return std::string(kJournalDir) + "/" + std::to_string(index); }

struct Journal {
    std::vector<JournalEntry> entries;
    bool usersChange = false;
    std::string usersBefore;  // fingerprint of the users record before the import
    bool usersStep = false;   // the account step began
    bool usersTaken = false;  // the account step took the users: the import is whole
};

// Set while this thread imports: the account step it runs settles no cut
// import, its own journal least of all.
thread_local bool importUnderWay = false;

std::string fingerprint(const std::string& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) {
        return "?";  // matches nothing: the file is kept as it is
    }
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

// The fingerprint of the file at path now, kNone when there is none.
std::string fingerprintOf(const char* path)
{
    std::string text;
    if (!pdu_file_exist(path)) {
        return kNone;
    }
    return readWhole(path, kSettingsArchiveMaxSize, &text) ? fingerprint(text) : "?";
}

// The file a write of the settings file name replaces (pduFileReplaceLocked
// replaces a link's target in the system's folders).
std::string targetFile(const std::string& name)
{
    const std::string path = settingsPath(name);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            std::string target(real);
            std::free(real);
            return target;
        }
    }
    return path;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

void syncFolder(const std::string& dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Every file of the journal folder removed, the index first.
void journalClear()
{
    if (unlink(kJournalIndex) == 0) {
        syncFolder(kJournalDir);
    }
    DIR* dir = opendir(kJournalDir);
    if (!dir) {
        return;
    }
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            unlinkat(dirfd(dir), e->d_name, 0);
        }
    }
    closedir(dir);
}

// Whether an import left anything in the journal folder: its index, or
// the backups of one that ended before it wrote its index.
bool journalLeft()
{
    if (pdu_file_exist(kJournalIndex)) {
        return true;
    }
    DIR* dir = opendir(kJournalDir);
    if (!dir) {
        return false;
    }
    bool left = false;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            left = true;
            break;
        }
    }
    closedir(dir);
    return left;
}

bool journalWrite(const Journal& j)
{
    cJSON* root = cJSON_CreateObject();
    std::unique_ptr<cJSON, void (*)(cJSON*)> owner(root, cJSON_Delete);
    cJSON* list = root ? cJSON_AddArrayToObject(root, "files") : nullptr;
    if (!list) {
        return false;
    }
    cJSON_AddBoolToObject(root, "usersChange", j.usersChange);
    cJSON_AddStringToObject(root, "usersBefore", j.usersBefore.c_str());
    cJSON_AddBoolToObject(root, "usersStep", j.usersStep);
    cJSON_AddBoolToObject(root, "usersTaken", j.usersTaken);
    for (const JournalEntry& e : j.entries) {
        cJSON* item = cJSON_CreateObject();
        cJSON_AddItemToArray(list, item);
        cJSON_AddStringToObject(item, "name", e.name.c_str());
        cJSON_AddStringToObject(item, "target", e.target.c_str());
        cJSON_AddBoolToObject(item, "existed", e.existed);
        cJSON_AddBoolToObject(item, "linked", e.linked);
        cJSON_AddStringToObject(item, "written", e.written.c_str());
        cJSON_AddNumberToObject(item, "index", static_cast<double>(e.index));
    }
    return jsonWriteFilePrivate(kJournalIndex, root) == 0;
}

bool journalRead(Journal* j)
{
    std::string text;
    if (!readWhole(kJournalIndex, kSettingsArchiveMaxSize, &text)) {
        return false;
    }
    cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
    std::unique_ptr<cJSON, void (*)(cJSON*)> owner(root, cJSON_Delete);
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "files");
    if (!cJSON_IsArray(list)) {
        return false;
    }
    j->usersChange = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "usersChange"));
    const cJSON* usersBefore = cJSON_GetObjectItemCaseSensitive(root, "usersBefore");
    j->usersBefore = cJSON_IsString(usersBefore) ? usersBefore->valuestring : "";
    j->usersStep = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "usersStep"));
    j->usersTaken = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "usersTaken"));
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, list)
    {
        const cJSON* name = cJSON_GetObjectItemCaseSensitive(item, "name");
        const cJSON* target = cJSON_GetObjectItemCaseSensitive(item, "target");
        const cJSON* written = cJSON_GetObjectItemCaseSensitive(item, "written");
        const cJSON* index = cJSON_GetObjectItemCaseSensitive(item, "index");
        if (!cJSON_IsString(name) || !cJSON_IsString(target) || !cJSON_IsString(written) || !cJSON_IsNumber(index) ||
            groupOf(name->valuestring) < 0 || index->valuedouble < 0 || index->valuedouble > kSettingsArchiveMaxFiles) {
            return false;
        }
        JournalEntry e;
        e.name = name->valuestring;
        e.target = target->valuestring;
        e.existed = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "existed"));
        e.linked = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "linked"));
        e.written = written->valuestring;
        e.index = static_cast<size_t>(index->valuedouble);
        // A script goes back to its own place; a settings file to the file its name stands for.
        if (isScript(e.name) ? e.target != targetOf(e.name) : e.target != targetFile(e.name)) {
            return false;
        }
        j->entries.push_back(std::move(e));
    }
    return true;
}

// What stands at the file's place now kept in the journal folder; false
// when it can't be kept (nothing is written then).
bool keepPrevious(JournalEntry* e)
{
    if (isScript(e->name)) {
        // Only a script's plain file of one name is kept; whatever else the
        // scripts account left at the name (a link, a folder, a file too
        // large) is replaced, never followed or read, and on a failure removed.
        std::string data(kScriptFileMax, '\0');
        size_t length = 0;
        e->existed = scriptFileRead(scriptName(e->name).c_str(), data.data(), data.size(), &length) == SCRIPT_OK;
        data.resize(e->existed ? length : 0);
        return (e->existed ? fingerprint(data) : kNone) == e->before &&
            (!e->existed || pduFileReplacePrivate(e->backup().c_str(), data.data(), data.size()) == 0);
    }
    e->existed = pdu_file_exist(e->target.c_str());
    if (!e->existed) {
        return e->before == kNone;
    }
    // The backup is what the check judged, or the import does not go on.
    if (link(e->target.c_str(), e->backup().c_str()) == 0) {
        e->linked = true;
        return fingerprintOf(e->backup().c_str()) == e->before;
    }
    // Another file system (a link's target elsewhere): a copy.
    std::string data;
    return readWhole(e->target.c_str(), kSettingsArchiveMaxSize, &data) && fingerprint(data) == e->before &&
        pduFileReplacePrivate(e->backup().c_str(), data.data(), data.size()) == 0;
}

// The whole text of the open file fd.
bool readFd(int fd, std::string* out)
{
    out->clear();
    char piece[16384];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, piece, sizeof piece, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || out->size() + static_cast<size_t>(n) > kSettingsArchiveMaxSize) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        out->append(piece, static_cast<size_t>(n));
        at += n;
    }
}

// What became of a file of the journal.
enum class Back { PutBack, Left, Failed };

// One file as it was before the import, while it still holds the import's
// text; left as it is when it does not (another writer's, or never written).
Back putBackEntry(const JournalEntry& e)
{
    if (isScript(e.name)) {
        const std::string name = scriptName(e.name);
        std::string now(kScriptFileMax, '\0');
        size_t length = 0;
        if (scriptFileRead(name.c_str(), now.data(), now.size(), &length) != SCRIPT_OK ||
            fingerprint(now.substr(0, length)) != e.written) {
            return Back::Left;
        }
        if (!e.existed) {
            return scriptFileRemove(name.c_str()) == 0 ? Back::PutBack : Back::Failed;
        }
        std::string data;
        return readWhole(e.backup().c_str(), kScriptFileMax, &data) &&
                scriptFileStore(name.c_str(), data.data(), data.size()) == SCRIPT_OK
            ? Back::PutBack
            : Back::Failed;
    }
    struct stat st {};
    if (lstat(e.target.c_str(), &st) != 0) {
        if (e.written != kNone || !e.existed) {
            return Back::Left;  // removed since: no text of the import's is there
        }
        // A reset removed it: it comes back unless a writer made it anew.
        const FileWriteLock writers(e.target);
        std::string data;
        const bool done = writers.held() && lstat(e.target.c_str(), &st) != 0 &&
            (e.linked ? rename(e.backup().c_str(), e.target.c_str()) == 0
                      : readWhole(e.backup().c_str(), kSettingsArchiveMaxSize, &data) &&
                     pduFileReplaceLocked(e.target.c_str(), data.data(), data.size()) == 0);
        syncFolder(folderOf(e.target));
        return done ? Back::PutBack : lstat(e.target.c_str(), &st) == 0 ? Back::Left : Back::Failed;
    }
    // The writers' lock of the file: none of them replaces it between the
    // look at its text and the put-back.
    const FileWriteLock writers(e.target);
    const int fd = writers.held() ? pduOpenRead(e.target.c_str()) : -1;
    if (fd < 0) {
        return Back::Failed;
    }
    std::string now;
    bool done = false;
    Back rc = Back::Left;
    if (!readFd(fd, &now)) {
        rc = Back::Failed;
    } else if (fingerprint(now) == e.written) {
        if (!e.existed) {
            done = unlink(e.target.c_str()) == 0;
        } else if (e.linked) {
            done = rename(e.backup().c_str(), e.target.c_str()) == 0;
        } else {
            std::string data;
            done = readWhole(e.backup().c_str(), kSettingsArchiveMaxSize, &data) &&
                pduFileReplaceLocked(e.target.c_str(), data.data(), data.size()) == 0;
        }
        syncFolder(folderOf(e.target));
        rc = done ? Back::PutBack : Back::Failed;
    }
    close(fd);
    return rc;
}

// Every file of the journal back as it was, the last first; false (logged)
// when one could not be. *count: the files put back.
bool putBack(const Journal& j, const char* source, size_t* count)
{
    bool all = true;
    *count = 0;
    for (auto it = j.entries.rbegin(); it != j.entries.rend(); ++it) {
        const Back back = putBackEntry(*it);
        if (back == Back::Failed) {
            syslog(LOG_ERR, "Settings import from %s: %s could not be put back", source, printable(it->name).c_str());
            all = false;
        }
        *count += back == Back::PutBack ? 1 : 0;
    }
    return all;
}

// The change locks an import of these files holds.
std::vector<std::string> changeLocksOf(const std::vector<std::string>& names)
{
    std::vector<std::string> locked = {PDU_USERS_SETTINGS_PATH, PDU_SCRIPTS_SETTINGS_PATH};
    for (const std::string& name : names) {
        if (!isScript(name)) {
            locked.push_back(settingsPath(name));
        }
    }
    return locked;
}

// With the import lock held: the journal an importer left when it died put
// back (or, when its account step had taken the users, the import kept
// whole), and the journal folder emptied.
void recoverHeld()
{
    if (!pdu_file_exist(kJournalIndex)) {
        journalClear();  // backups of an import that never began to write
        return;
    }
    Journal j;
    if (!journalRead(&j)) {
        syslog(LOG_ERR, "Settings import journal is not readable: removed");
        journalClear();
        return;
    }
    std::vector<std::string> names;
    for (const JournalEntry& e : j.entries) {
        names.push_back(e.name);
    }
    SettingsChangeLock lock(changeLocksOf(names));
    if (!lock.held()) {
        return;  // tried again next time
    }
    // The account step the import began is settled by its own journal
    // (taken back unless it saved the record); the record then tells.
    userStepRecover();
    if (j.usersTaken || (j.usersStep && fingerprintOf(PDU_USERS_SETTINGS_PATH) != j.usersBefore)) {
        syslog(LOG_INFO, "Settings import that ended unfinished had taken its users: kept");
    } else {
        size_t count = 0;
        const bool all = putBack(j, "an import that ended unfinished", &count);
        syslog(all ? LOG_INFO : LOG_ERR, "Settings import that ended unfinished: %zu of %zu files put back%s", count,
               j.entries.size(), all ? "" : ", some could not be");
    }
    journalClear();
}

// What stands at a file's place now, as a fingerprint: kNone for nothing
// (or, for a script, nothing but a script's plain file).
std::string nowOf(const SettingsArchiveFile& f)
{
    if (isScript(f.name)) {
        std::string now(kScriptFileMax, '\0');
        size_t length = 0;
        return scriptFileRead(scriptName(f.name).c_str(), now.data(), now.size(), &length) == SCRIPT_OK
            ? fingerprint(now.substr(0, length))
            : kNone;
    }
    return fingerprintOf(settingsPath(f.name).c_str());
}

// Writes the archive's file while its place still holds what the check
// judged (a writer that takes no change lock may have changed it since):
// 0 written; -1 failed; 1 not written, changed meanwhile.
int writeOne(const SettingsArchiveFile& f, const JournalEntry& e)
{
    if (isScript(f.name)) {
        if (nowOf(f) != e.before) {
            return 1;
        }
        return scriptFileStore(scriptName(f.name).c_str(), f.data.data(), f.data.size()) == SCRIPT_OK ? 0 : -1;
    }
    const std::string path = settingsPath(f.name);
    pdu_make_parents(path.c_str());
    // The writers' lock of the file: none replaces it between the look and
    // the write. A file that is not there yet is made at the rename.
    const FileWriteLock writers(e.target);
    if (!writers.held()) {
        return -1;
    }
    struct stat st {};
    const int fd = lstat(e.target.c_str(), &st) == 0 ? pduOpenRead(e.target.c_str()) : -1;
    std::string now;
    if (fd >= 0 ? (!readFd(fd, &now) || fingerprint(now) != e.before) : e.before != kNone) {
        if (fd >= 0) {
            close(fd);
        }
        return 1;
    }
    const int rc = ownerOnly(f) ? pduFileReplacePrivate(path.c_str(), f.data.data(), f.data.size())
                                : pduFileReplaceLocked(path.c_str(), f.data.data(), f.data.size());
    if (fd >= 0) {
        close(fd);
    }
    return rc == 0 ? 0 : -1;
}

// The users record of an import, taken in whole by one account step, which
// makes or aligns the accounts and stores the record with them, or leaves
// all as it was. The owner as ownerSettled makes him, on the record as the
// step finds it.
bool usersTake(const std::string& data, const char* importer, SettingsImportReport* report)
{
    UserStep step;
    step.whole = true;
    auto settled = std::make_unique<OwnerSettled>();
    const int rc = userStepRun(&step, [&](UsersConfig& record, UserStep& change) {
        auto archived = std::make_unique<UsersConfig>();
        std::vector<std::string> twice;
        if (userSettingsParse(data.data(), data.size(), archived.get(), &twice) != PDU_FILE_OK) {
            change.failed = "pdu/users.json does not load";
            return USER_STATUS_LOAD_FAILED;
        }
        for (const std::string& name : twice) {
            if (std::find(report->usersListedTwice.begin(), report->usersListedTwice.end(), name) ==
                report->usersListedTwice.end()) {
                report->usersListedTwice.push_back(name);
            }
        }
        if (!ownerSettled(*archived, record, importer, settled.get(), &change.failed)) {
            return USER_STATUS_LIST_FULL;
        }
        record = settled->record;
        change.renameFrom = settled->renameFrom;
        change.renameTo = settled->renameTo;
        return USER_STATUS_OK;
    });
    if (rc != USER_STATUS_OK) {
        syslog(LOG_ERR, "Can't take the users of the settings archive: %s", step.failed.c_str());
        report->failed = step.failed;
        return false;
    }
    report->usersWithoutPassword = step.withoutPassword;
    report->ownerKept = settled->ownerKept;
    report->notMadeOwner = settled->notMadeOwner;
    report->usersLeftOut = settled->leftOut;
    report->usersWithoutRole = settled->withoutRole;
    report->ownerRenamedFrom = settled->renameFrom;
    report->ownerRenamedTo = settled->renameTo;
    return true;
}

// The log lines of a failed import (source, why).
const char* const kRefusedLine = "Settings archive %s refused: %s";
const char* const kNotImportedLine = "Settings archive %s not imported: %s";
const char* const kFailedLine = "Settings import from %s failed: %s";

// A failed import: its log line, and why, for its caller's answer (when
// one asks).
int importFailed(SettingsImportReport* report, const char* line, const char* source, const std::string& why)
{
    syslog(LOG_ERR, line, source, why.c_str());
    if (report) {
        report->failed = why;
    }
    return kSettingsImportRefused;
}

// Clears importUnderWay at the end of the import's locked part.
struct UnderWay {
    UnderWay() { importUnderWay = true; }
    ~UnderWay() { importUnderWay = false; }
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;
};

// The archive's bytes into the settings: the selected files, checked
// together, then written, each whole; a write or the accounts that fail
// put every file back. source names the archive in the log; importer, who
// imports (ownerSettled).
int importArchive(SettingsSelection selection, const std::string& bytes, const char* source, bool own,
                  const char* importer, SettingsImportReport* given)
{
    SettingsImportReport unasked;
    SettingsImportReport* report = given ? given : &unasked;
    std::string error;
    std::vector<SettingsArchiveFile> files;
    if (!settingsArchiveParse(bytes, &files, &error)) {
        return importFailed(report, kRefusedLine, source, error);
    }
    mendedAsStoredFilesAreRead(&files, selection, &report->usersListedTwice);
    std::vector<const SettingsArchiveFile*> wanted;
    std::vector<std::string> names;
    for (const SettingsArchiveFile& f : files) {
        if (f.group >= 0 && selected(selection, static_cast<size_t>(f.group))) {
            wanted.push_back(&f);
            names.push_back(f.name);
        }
    }
    // One import at a time, after whatever an importer that died left.
    SettingsChangeLock importLock(kImportLockName);
    pdu_make_parents(kJournalDir);
    if (!importLock.held() || !pduPrivateDirReady(kJournalDir)) {
        return importFailed(report, kNotImportedLine, source, "the settings can't be locked");
    }
    recoverHeld();
    const UnderWay underWay;
    // No other writer's change falls between the check and the writes, and
    // the accounts follow the users file as imported.
    SettingsChangeLock lock(changeLocksOf(names));
    if (!lock.held()) {
        return importFailed(report, kNotImportedLine, source, "the settings can't be locked");
    }
    // What each file holds as the check judges it. A writer that takes no
    // change lock and changes one meanwhile makes the import fail whole,
    // its change kept.
    std::vector<std::string> before;
    for (const SettingsArchiveFile* f : wanted) {
        before.push_back(nowOf(*f));
    }
    if (!archiveAccepted(wanted, own, importer, &error)) {
        return importFailed(report, kRefusedLine, source, error);
    }
    Journal journal;
    std::vector<const SettingsArchiveFile*> toWrite;
    const SettingsArchiveFile* users = nullptr;
    for (size_t i = 0; i < wanted.size(); ++i) {
        const SettingsArchiveFile* f = wanted[i];
        if (f->name == kUsersFile) {
            users = f;  // after the other files, with the accounts
        } else if (before[i] != fingerprint(f->data)) {
            // Unchanged files are not written: their services need not take them again.
            JournalEntry e;
            e.name = f->name;
            e.target = isScript(f->name) ? targetOf(f->name) : targetFile(f->name);
            e.written = fingerprint(f->data);
            e.before = before[i];
            e.index = journal.entries.size();
            journal.entries.push_back(std::move(e));
            toWrite.push_back(f);
        }
    }
    std::string current;
    journal.usersChange =
        users && !(readWhole(PDU_USERS_SETTINGS_PATH, kSettingsArchiveMaxSize, &current) && current == users->data);
    journal.usersBefore = fingerprintOf(PDU_USERS_SETTINGS_PATH);
    bool kept = true;
    for (JournalEntry& e : journal.entries) {
        kept = kept && keepPrevious(&e);
    }
    if (!kept || !journalWrite(journal)) {
        journalClear();
        return importFailed(report, kNotImportedLine, source,
                            "the files as they are can't be kept, or another writer changed one meanwhile");
    }
    syncFolder(kJournalDir);
    const auto putBackAll = [&] {
        size_t count = 0;
        const bool all = putBack(journal, source, &count);
        journalClear();
        return all ? kSettingsImportPutBack : kSettingsImportBroken;
    };
    for (size_t i = 0; i < toWrite.size(); ++i) {
        const int written = writeOne(*toWrite[i], journal.entries[i]);
        if (written != 0) {
            importFailed(report, kFailedLine, source,
                         printable(toWrite[i]->name) +
                             (written > 0 ? " was changed meanwhile by another writer" : " can't be written"));
            return putBackAll();
        }
    }
    if (journal.usersChange) {
        // From here an end of the importer leaves the users to the record.
        journal.usersStep = true;
        if (!journalWrite(journal)) {
            importFailed(report, kFailedLine, source, "its journal can't be written");
            return putBackAll();
        }
        syncFolder(kJournalDir);
    }
    if (journal.usersChange && !usersTake(users->data, importer, report)) {
        // The step left the accounts and their record as they were.
        importFailed(report, kFailedLine, source, "the users can't be taken: " + report->failed);
        return putBackAll();
    }
    if (journal.usersChange) {
        // Whole now: an end before the journal goes keeps it so.
        journal.usersTaken = true;
        journalWrite(journal);
    }
    journalClear();
    syslog(LOG_INFO, "Settings imported from %s: %zu of %zu files changed%s", source,
           toWrite.size() + (journal.usersChange ? 1 : 0), wanted.size(), ownerNotes(*report).c_str());
    return 0;
}

// The archive at path (at most the archive's size) into the settings.
int importFile(SettingsSelection selection, const char* path, const std::string& source, const char* importer,
               SettingsImportReport* report, bool own = false)
{
    std::string bytes;
    bool tooLarge = false;
    if (!path || !readWhole(path, kSettingsArchiveMaxSize, &bytes, &tooLarge)) {
        syslog(LOG_ERR, "Settings archive %s is not readable%s", printable(source).c_str(),
               tooLarge ? ": too large" : "");
        if (report) {
            report->failed = tooLarge ? "the archive is too large" : "the archive is not readable";
        }
        return kSettingsImportRefused;
    }
    return importArchive(selection, bytes, printable(source).c_str(), own, importer, report);
}

int importAndApply(SettingsSelection selection, const char* path, const char* importer, SettingsImportReport* report)
{
    return importFile(selection, path, path ? path : "", importer, report);
}

// The script files beside the scripts settings: plain files of one name of
// the scripts folder with names a script may have (a hard link the scripts
// account made to a file elsewhere is no script).
std::vector<std::string> scriptFiles()
{
    std::vector<std::string> names;
    scriptFileNames(
        [](const char* name, void* context) {
            if (scriptNameIsValid(name)) {
                static_cast<std::vector<std::string>*>(context)->push_back(kScriptsPrefix + std::string(name));
            }
        },
        &names);
    std::sort(names.begin(), names.end());
    return names;
}

std::string slotName(int slot) { return "slot" + std::to_string(slot + 1) + ".set"; }

std::string slotArchive(int slot) { return std::string(PDU_PROFILES_DIR) + "/" + slotName(slot); }

constexpr SettingsSelection kProfileSelection{1, 1, 1, 0, 1, 1, 1, 1};

}  // namespace

bool settingsArchiveParse(const std::string& bytes, std::vector<SettingsArchiveFile>* files, std::string* error)
{
    files->clear();
    if (bytes.size() > kSettingsArchiveMaxSize) {
        *error = "the archive is too large";
        return false;
    }
    std::set<std::string> seen;
    bool manifest = false;
    size_t at = 0;
    // An archive may end without its closing zero blocks, but never inside a member.
    while (at < bytes.size()) {
        if (bytes.size() - at < kBlock) {
            *error = "the archive is cut short";
            return false;
        }
        const auto* h = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
        if (std::all_of(h, h + kBlock, [](unsigned char c) { return c == 0; })) {
            break;
        }
        unsigned sum = 0;
        int signedSum = 0;
        for (size_t i = 0; i < kBlock; ++i) {
            const unsigned char c = i >= 148 && i < 156 ? ' ' : h[i];
            sum += c;
            signedSum += static_cast<signed char>(c);
        }
        uint64_t stored = 0, size = 0;
        if (!octalField(h + 148, 8, &stored) || (stored != sum && stored != static_cast<unsigned>(signedSum))) {
            *error = "bad header checksum";
            return false;
        }
        std::string raw(reinterpret_cast<const char*>(h), strnlen(reinterpret_cast<const char*>(h), 100));
        if (std::memcmp(h + 257, "ustar", 5) == 0) {
            const size_t prefix = strnlen(reinterpret_cast<const char*>(h) + 345, 155);
            if (prefix > 0) {
                raw = std::string(reinterpret_cast<const char*>(h) + 345, prefix) + "/" + raw;
            }
        }
        if (!octalField(h + 124, 12, &size)) {
            *error = "bad size of " + printable(raw);
            return false;
        }
        const char type = static_cast<char>(h[156]);
        at += kBlock;
        std::string name;
        if (!plainName(raw, &name, error)) {
            return false;
        }
        if (type == '1' || type == '2') {
            *error = "link " + printable(name);
            return false;
        }
        if (type == '3' || type == '4' || type == '6') {
            *error = "device or pipe " + printable(name);
            return false;
        }
        if (type != '0' && type != '\0' && type != '5') {
            *error = "unsupported member type '" + printable(std::string(1, type)) + "' of " + printable(name);
            return false;
        }
        if (size > kSettingsArchiveMaxFileSize) {
            *error = "file too large " + printable(name);
            return false;
        }
        const size_t padded = (static_cast<size_t>(size) + kBlock - 1) / kBlock * kBlock;
        if (bytes.size() - at < padded) {
            *error = "the archive is cut short";
            return false;
        }
        if (type == '5') {
            at += padded;  // folders carry nothing of their own
            continue;
        }
        const int group = groupOf(name);
        if (group == -2) {
            *error = "file of no settings group " + printable(name);
            return false;
        }
        if (!seen.insert(name).second) {
            *error = "file twice " + printable(name);
            return false;
        }
        if (files->size() >= kSettingsArchiveMaxFiles) {
            *error = "too many files";
            return false;
        }
        manifest = manifest || group == -1;
        files->push_back({name, group, bytes.substr(at, static_cast<size_t>(size))});
        at += padded;
    }
    if (!manifest) {
        *error = std::string("no ") + kManifest;
        return false;
    }
    return true;
}

bool settingsArchiveFileAccepted(const std::string& name, const std::string& data, std::string* error)
{
    std::vector<SettingsArchiveFile> files{{name, groupOf(name), data}};
    std::vector<std::string> listedTwice;
    mendedAsStoredFilesAreRead(&files, kSettingsSelectAll, &listedTwice);
    return archiveAccepted({&files.front()}, false, nullptr, error);
}

namespace {

// The archive of the selected groups at path. asStored: every settings file
// as its bytes stand (a profile, which this controller alone applies, as
// its own); else as the controller's readers take it (exportedAsRead).
int archiveMake(SettingsSelection selection, const char* path, bool asStored)
{
    if (!path) {
        return -1;
    }
    // The copies and the archive are built where no other account can put a
    // name in their way; only the whole archive is placed at path.
    PduTempDir dir("pdu-settings");
    PduTempFile archive("pdu-archive");
    if (!dir.ok() || !archive.ok()) {
        return -1;
    }
    std::vector<std::string> names;
    std::string manifest = "{\"groups\":[";
    const auto& groups = groupFiles();
    for (size_t g = 0; g < groups.size(); ++g) {
        if (!selected(selection, g)) {
            continue;
        }
        manifest += std::string(manifest.back() == '[' ? "" : ",") + "\"" + kGroupNames[g] + "\"";
        std::vector<std::string> groupNames = groups[g];
        if (g == kScriptsGroup) {
            // The files of the scripts the scripts settings list, as they are
            // read: another file in the folder (the scripts account's own) is
            // no script, and an import would refuse the archive for it.
            auto listing = std::make_unique<ScriptsConfig>();
            scriptsConfigLoad(listing.get());
            for (const std::string& script : scriptFiles()) {
                if (listed(*listing, scriptName(script))) {
                    groupNames.push_back(script);
                }
            }
        }
        for (const std::string& f : groupNames) {
            const std::string copy = dir.path() + "/" + f;
            if (isScript(f)) {
                // Read as the scripts account left it now: what is no plain
                // file of one name (any more) is no script.
                std::string text(kScriptFileMax, '\0');
                size_t length = 0;
                if (scriptFileRead(scriptName(f).c_str(), text.data(), text.size(), &length) != SCRIPT_OK) {
                    continue;
                }
                pdu_make_parents(copy.c_str());
                if (pdu_file_write(copy.c_str(), text.data(), length) != 0) {
                    return -1;
                }
                names.push_back(f);
                continue;
            }
            const std::string source = targetOf(f);
            if (!pdu_file_exist(source.c_str())) {
                continue;
            }
            std::string stored, asRead, where;
            if (!readWhole(source.c_str(), SIZE_MAX, &stored)) {
                return -1;
            }
            const Exported how = asStored ? Exported::AsStored : exportedAsRead(f, stored, &asRead, &where);
            if (how == Exported::LeftOut) {
                syslog(LOG_WARNING, "Settings export: %s left out: its settings do not load, the defaults apply",
                       f.c_str());
                continue;
            }
            if (how == Exported::AsRead) {
                syslog(LOG_INFO, "Settings export: %s written as it is read (%s is not stored as it is read)",
                       f.c_str(), printable(where).c_str());
            }
            const std::string& text = how == Exported::AsRead ? asRead : stored;
            pdu_make_parents(copy.c_str());
            const int written = pdu_file_write(copy.c_str(), text.data(), text.size());
            explicit_bzero(stored.data(), stored.size());
            explicit_bzero(asRead.data(), asRead.size());
            if (written != 0) {
                return -1;
            }
            names.push_back(f);
        }
    }
    manifest += "]}";
    if (pdu_file_write((dir.path() + "/" + kManifest).c_str(), manifest.data(), manifest.size()) != 0) {
        return -1;
    }
    std::vector<std::string> args = {kTar, "-cf", archive.path(), "-C", dir.path(), "--", kManifest};
    args.insert(args.end(), names.begin(), names.end());
    // Placed for root alone, whatever a file at path was: it holds secrets.
    std::string bytes;
    const bool placed = run(args) == 0 && readWhole(archive.c_str(), SIZE_MAX, &bytes) &&
        pduFileReplacePrivate(path, bytes.data(), bytes.size()) == 0;
    explicit_bzero(bytes.data(), bytes.size());
    return placed ? 0 : -1;
}

}  // namespace

int settingsExport(SettingsSelection selection, const char* path) { return archiveMake(selection, path, false); }

void settingsImportRecover()
{
    if (importUnderWay || !journalLeft()) {
        return;  // no import cut short, or this thread's own under way
    }
    SettingsChangeLock importLock(kImportLockName, SettingsChangeLock::NoWait{});
    if (importLock.held() && pduPrivateDirReady(kJournalDir)) {
        recoverHeld();
    }
}

int settingsImport(SettingsSelection selection, const char* path, const char* importer, SettingsImportReport* report)
{
    return importAndApply(selection, path, importer, report);
}

namespace {

// What a call given withinMs from start leaves its transfer.
int transferTimeoutMs(std::chrono::steady_clock::time_point start, int withinMs)
{
    // A transfer shorter than this could not even reach a server.
    constexpr int kShortestTransferMs = 500;
    if (withinMs < 0) {
        return PDU_TFTP_TRANSFER_TIMEOUT_MS;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const long long left = withinMs - spent.count();
    return static_cast<int>(std::clamp<long long>(left, kShortestTransferMs, PDU_TFTP_TRANSFER_TIMEOUT_MS));
}

}  // namespace

int settingsExportToTftp(SettingsSelection selection, const char* remoteName, int withinMs)
{
    const auto start = std::chrono::steady_clock::now();
    PduTempFile file("pdu-archive");
    const char* local = file.c_str();
    TftpConfig tftp;
    int rc = pduFileLoaded(tftpConfigLoad(&tftp)) ? settingsExport(selection, local) : -1;
    if (rc == 0) {
        rc = tftpPutFile(local, remoteName, &tftp, transferTimeoutMs(start, withinMs));
    }
    return rc;
}

int settingsImportFromTftp(SettingsSelection selection, const char* remoteName, const char* importer, int withinMs,
                           SettingsImportReport* report)
{
    const auto start = std::chrono::steady_clock::now();
    PduTempFile file("settings-import");
    const char* local = file.c_str();
    TftpConfig tftp;
    // The transfer stops where an archive can end.
    const int rc = file.ok() && pduFileLoaded(tftpConfigLoad(&tftp))
        ? tftpGetFile(local, remoteName, &tftp, transferTimeoutMs(start, withinMs), kSettingsArchiveMaxSize)
        : -1;
    if (rc != 0) {
        if (report) {
            report->failed = rc == PDU_TFTP_TIMED_OUT ? "the TFTP server did not answer in time"
                                                      : "the archive can't be fetched by TFTP";
        }
        return kSettingsImportRefused;
    }
    return importFile(selection, local, std::string("TFTP ") + (remoteName ? remoteName : ""), importer, report);
}

int settingsExportToStorage(SettingsSelection selection, const char* fileName, int storageIndex)
{
    PduTempFile file("pdu-archive");
    const char* local = file.c_str();
    int rc = settingsExport(selection, local);
    if (rc == 0) {
        rc = storageFileCopy(storageIndex, local, fileName, 1) == 0 ? 0 : -1;
    }
    return rc;
}

int settingsImportFromStorage(SettingsSelection selection, const char* fileName, int storageIndex, const char* importer,
                              SettingsImportReport* report)
{
    const std::string source =
        "storage " + std::to_string(storageIndex + 1) + " " + printable(fileName ? fileName : "");
    PduTempFile file("settings-import");
    const int fd = file.ok() ? open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0) {
        return importFailed(report, kNotImportedLine, source.c_str(), "no file for the transfer");
    }
    // A stick may hold anything: a plain file, at most an archive's size.
    const int rc = storageFileFetch(storageIndex, fileName, fd, kSettingsArchiveMaxSize);
    close(fd);
    if (rc != STORAGE_OK) {
        return importFailed(report, kNotImportedLine, source.c_str(), storageGetErrorString(rc));
    }
    return importFile(selection, file.c_str(), source, importer, report);
}

int settingsDefault(SettingsSelection selection, bool reboot, const char* resetter)
{
    // A reset is an import of the defaults: a missing settings file stands
    // for its area's defaults, the users take theirs by their account step.
    // The same locks and journal: whole or nothing, and no writer's change
    // falls between.
    std::vector<std::string> names;
    bool users = false;
    const auto& groups = groupFiles();
    for (size_t g = 0; g < groups.size(); ++g) {
        if (!selected(selection, g)) {
            continue;
        }
        if (kGroupNames[g] == std::string("users")) {
            users = true;
            continue;
        }
        names.insert(names.end(), groups[g].begin(), groups[g].end());
    }
    SettingsChangeLock importLock(kImportLockName);
    pdu_make_parents(kJournalDir);
    if (!importLock.held() || !pduPrivateDirReady(kJournalDir)) {
        syslog(LOG_ERR, "Settings not reset: the settings can't be locked");
        return -1;
    }
    recoverHeld();
    const UnderWay underWay;
    SettingsChangeLock lock(changeLocksOf(names));
    if (!lock.held()) {
        syslog(LOG_ERR, "Settings not reset: the settings can't be locked");
        return -1;
    }
    Journal journal;
    for (const std::string& name : names) {
        JournalEntry e;
        e.name = name;
        e.target = targetFile(name);
        e.before = fingerprintOf(e.target.c_str());
        e.written = kNone;
        if (e.before != kNone) {
            e.index = journal.entries.size();
            journal.entries.push_back(std::move(e));
        }
    }
    journal.usersChange = users;
    journal.usersBefore = fingerprintOf(PDU_USERS_SETTINGS_PATH);
    bool kept = true;
    for (JournalEntry& e : journal.entries) {
        kept = kept && keepPrevious(&e);
    }
    if (!kept || !journalWrite(journal)) {
        syslog(LOG_ERR, "Settings not reset: the files as they are can't be kept");
        journalClear();
        return -1;
    }
    syncFolder(kJournalDir);
    const auto putBackAll = [&] {
        size_t count = 0;
        putBack(journal, "a reset", &count);
        journalClear();
        return -1;
    };
    for (const JournalEntry& e : journal.entries) {
        if (unlink(e.target.c_str()) != 0 && errno != ENOENT) {
            syslog(LOG_ERR, "Settings reset failed: %s can't be removed", printable(e.name).c_str());
            return putBackAll();
        }
        syncFolder(folderOf(e.target));
    }
    if (users) {
        journal.usersStep = true;
        if (!journalWrite(journal)) {
            syslog(LOG_ERR, "Settings reset failed: its journal can't be written");
            return putBackAll();
        }
        syncFolder(kJournalDir);
        if (userSettingsDefault(resetter) != 0) {
            syslog(LOG_ERR, "Settings reset failed: the users can't take their defaults");
            return putBackAll();
        }
        journal.usersTaken = true;
        journalWrite(journal);
    }
    journalClear();
    syslog(LOG_INFO, "Settings reset: %zu files removed%s", journal.entries.size(),
           users ? ", the users' defaults taken" : "");
    if (reboot) {
        systemRebootRequest();
    }
    return 0;
}

int settingsCustomUnpack(const char* path, const char* importer, SettingsImportReport* report)
{
    return importAndApply(kProfileSelection, path, importer, report);
}

int settingsCustomLoadFromTftp(const char* remoteName, const char* importer, int withinMs, SettingsImportReport* report)
{
    return settingsImportFromTftp(kProfileSelection, remoteName, importer, withinMs, report);
}

int settingsCustomLoadFromStorage(const char* fileName, int storageIndex, const char* importer,
                                  SettingsImportReport* report)
{
    return settingsImportFromStorage(kProfileSelection, fileName, storageIndex, importer, report);
}

int settingsProfilesLoad(ProfilesConfig* profiles)
{
    if (!profiles) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    std::memset(profiles, 0, sizeof *profiles);
    if (!pdu_file_exist(PDU_PROFILES_PATH)) {
        return PDU_FILE_DEFAULTS;  // no profile made yet
    }
    JsonReadSession session;
    int rc = jsonReadSessionOpen(&session, PDU_PROFILES_PATH);
    const cJSON* list = rc == 0 ? cJSON_GetObjectItemCaseSensitive(session.root, "profiles") : nullptr;
    if (rc == 0 && !cJSON_IsArray(list)) {
        rc = PDU_FILE_BAD_CONTENT;
    }
    int i = 0;
    const cJSON* item = nullptr;
    if (rc == 0) {
        cJSON_ArrayForEach(item, list)
        {
            if (i >= kSettingsProfiles) {
                break;
            }
            ProfileSlotConfig& slot = profiles->slot[i++];
            slot.created = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "created"));
            const cJSON* name = cJSON_GetObjectItemCaseSensitive(item, "name");
            const cJSON* comment = cJSON_GetObjectItemCaseSensitive(item, "comment");
            pduCopyField(slot.name, cJSON_IsString(name) ? name->valuestring : "");
            pduCopyField(slot.comment, cJSON_IsString(comment) ? comment->valuestring : "");
            profiles->count += slot.created ? 1 : 0;
        }
    }
    jsonReadSessionClose(&session);
    return rc;
}

int settingsProfilesSave(const ProfilesConfig* profiles)
{
    if (!profiles) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    cJSON* root = cJSON_CreateObject();
    cJSON* list = root ? cJSON_AddArrayToObject(root, "profiles") : nullptr;
    if (!list) {
        cJSON_Delete(root);
        return PDU_FILE_NO_MEMORY;
    }
    for (const ProfileSlotConfig& slot : profiles->slot) {
        cJSON* item = cJSON_CreateObject();
        cJSON_AddItemToArray(list, item);
        char name[sizeof slot.name];
        char comment[sizeof slot.comment];
        pduCopyField(name, slot.name);
        pduCopyField(comment, slot.comment);
        cJSON_AddBoolToObject(item, "created", slot.created);
        cJSON_AddStringToObject(item, "name", name);
        cJSON_AddStringToObject(item, "comment", comment);
    }
    pdu_make_parents(PDU_PROFILES_PATH);
    const int rc = jsonWriteFile(PDU_PROFILES_PATH, root);
    cJSON_Delete(root);
    return rc;
}

int settingsProfilesSecure(bool make)
{
    if (make) {
        pdu_make_parents(PDU_PROFILES_DIR);
        if (mkdir(PDU_PROFILES_DIR, 0700) != 0 && errno != EEXIST) {
            syslog(LOG_ERR, "Profiles folder %s make error: %s", PDU_PROFILES_DIR, std::strerror(errno));
            return -1;
        }
    }
    const int dir = open(PDU_PROFILES_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0 && errno == ENOENT && !make) {
        return 0;  // no profile made yet
    }
    struct stat st {};
    if (dir < 0 || fstat(dir, &st) != 0 || st.st_uid != geteuid() ||
        ((st.st_mode & 077) != 0 && fchmod(dir, 0700) != 0)) {
        syslog(LOG_ERR, "Profiles folder %s can't be made private", PDU_PROFILES_DIR);
        if (dir >= 0) close(dir);
        return -1;
    }
    // Each slot through the folder: nothing another account made is followed.
    for (int i = 0; i < kSettingsProfiles; ++i) {
        const int fd = openat(dir, slotName(i).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
            syslog(LOG_ERR, "Profile %s/%s can't be made private: %s", PDU_PROFILES_DIR, slotName(i).c_str(),
                   std::strerror(errno));
        }
        if (fd >= 0) close(fd);
    }
    close(dir);
    return 0;
}

int settingsProfileCreate(const char* name, const char* comment)
{
    // The slots table is changed by several front ends: from its load to its save under its lock.
    SettingsChangeLock lock(PDU_PROFILES_PATH);
    if (!lock.held()) return -1;
    ProfilesConfig profiles;
    if (!pduFileLoaded(settingsProfilesLoad(&profiles))) {
        return -1;
    }
    for (int i = 0; i < kSettingsProfiles; ++i) {
        ProfileSlotConfig& slot = profiles.slot[i];
        if (slot.created) {
            continue;
        }
        if (settingsProfilesSecure(true) != 0 || archiveMake(kProfileSelection, slotArchive(i).c_str(), true) != 0) {
            return -1;
        }
        slot.created = true;
        pduCopyField(slot.name, name ? name : ("Profile " + std::to_string(i + 1)).c_str());
        pduCopyField(slot.comment, comment ? comment : "");
        return settingsProfilesSave(&profiles) == 0 ? 0 : -1;
    }
    return -1;
}

int settingsProfileDelete(int slot)
{
    SettingsChangeLock lock(PDU_PROFILES_PATH);
    if (!lock.held()) return -1;
    ProfilesConfig profiles;
    if (slot < 0 || slot >= kSettingsProfiles || !pduFileLoaded(settingsProfilesLoad(&profiles)) ||
        !profiles.slot[slot].created) {
        return -1;
    }
    std::memset(&profiles.slot[slot], 0, sizeof profiles.slot[slot]);
    if (settingsProfilesSave(&profiles) != 0) {
        return -1;
    }
    unlink(slotArchive(slot).c_str());
    return 0;
}

int settingsProfileApply(int slot, const char* importer, SettingsImportReport* report)
{
    ProfilesConfig profiles;
    if (slot < 0 || slot >= kSettingsProfiles || !pduFileLoaded(settingsProfilesLoad(&profiles)) ||
        !profiles.slot[slot].created) {
        return -1;
    }
    // The profile is this controller's own archive of its own files.
    const std::string path = slotArchive(slot);
    return importFile(kProfileSelection, path.c_str(), path, importer, report, true);
}

int settingsProfileUpdate(int slot, const ProfileSlotConfig* config)
{
    SettingsChangeLock lock(PDU_PROFILES_PATH);
    if (!lock.held()) return -1;
    ProfilesConfig profiles;
    if (!config || slot < 0 || slot >= kSettingsProfiles || !pduFileLoaded(settingsProfilesLoad(&profiles))) {
        return -1;
    }
    if (settingsProfilesSecure(true) != 0 || archiveMake(kProfileSelection, slotArchive(slot).c_str(), true) != 0) {
        return -1;
    }
    profiles.slot[slot] = *config;
    profiles.slot[slot].created = true;
    return settingsProfilesSave(&profiles) == 0 ? 0 : -1;
}
