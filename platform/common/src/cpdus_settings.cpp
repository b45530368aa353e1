// Power-unit (sockets) settings store.
//
// File form of "sock_conf.json" (also of the exchange file "cpdu.json"), unformatted, keys in
// this order:
//   {"pdu":[UNIT, ...]}            entry 0 the own unit, entry k cascaded unit k
//   UNIT  = {"name":text,"model":text,"sw":text,"mdu":[MDU, ...]}
//   MDU   = {"addr":int,"hi":int,"lo":int,"loads":[LOAD, ...]}   hi/lo: family, variant
//   LOAD  = {"n":text,"rt":int,"wd":bool,"type":int}             type: SocketType_t (others: 0)
// The number of cascaded units is the length of "pdu" less one, a module's
// outlet count the length of its "loads". The web back end reads "name",
// "mdu", "addr", "loads", "n", "rt" and "wd" of the same file. The own unit's
// factory layout ("factory_sockets.json") is one UNIT object.
#include "pdu/cpdus.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstring>
#include <string>

#include "pdu/files.h"
#include "pdu/labels.h"
#include "pdu/util.h"

namespace {

// The names a layout brings pass the front ends' rule for names: they reach
// terminals, pages, logs and traps as they stand.
bool layoutTextsPlain(const cJSON* unit)
{
    // Items that are not strings pass, so a missing key or a number there does not reject the
    // layout.
    const auto plain = [](const cJSON* item) { return !cJSON_IsString(item) || pduLabelIsPlain(item->valuestring); };
    for (const char* key : {"name", "model", "sw"}) {
        if (!plain(cJSON_GetObjectItemCaseSensitive(unit, key))) return false;
    }
    const cJSON* m;
    // A missing "mdu" or "loads" array gives no iterations, so a unit without modules is judged on
    // its three texts alone.
    cJSON_ArrayForEach(m, cJSON_GetObjectItemCaseSensitive(unit, "mdu"))
    {
        const cJSON* l;
        cJSON_ArrayForEach(l, cJSON_GetObjectItemCaseSensitive(m, "loads"))
        {
            if (!plain(cJSON_GetObjectItemCaseSensitive(l, "n"))) return false;
        }
    }
    return true;
}

void copyText(char* field, size_t size, const cJSON* item)
{
    // The field is zeroed first, so a missing or non-string item leaves an empty text and a
    // shorter copy leaves no stale tail.
    std::memset(field, 0, size);
    if (cJSON_IsString(item) && item->valuestring != nullptr) pduCopyField(field, (unsigned)size, item->valuestring);
}

// A missing or non-number item gives the fallback, which is 0 unless one is passed.
int intOf(const cJSON* item, int fallback = 0) { return cJSON_IsNumber(item) ? item->valueint : fallback; }

uint8_t byteOf(const cJSON* item)
{
    int v = intOf(item);
    // Clamped to one byte: -5 reads as 0, 300 as 255, and a missing item as 0.
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// A type the outlets do not have (negative, 8 and up) reads as unknown.
SocketType_t socketTypeOf(const cJSON* item)
{
    // A missing or non-number "type" reads as 0 through intOf, which lies inside the accepted
    // range.
    int v = intOf(item);
    return v >= 0 && v <= (int)SOCKET_TYPE_C39L ? (SocketType_t)v : SOCKET_TYPE_NONE;
}

void unitFromJson(const cJSON* obj, CpduConfig* unit)
{
    // Zeroed first, so a non-object entry yields an empty unit with no modules and no name.
    std::memset(unit, 0, sizeof *unit);
    if (!cJSON_IsObject(obj)) return;
    copyText(unit->name, sizeof unit->name, cJSON_GetObjectItemCaseSensitive(obj, "name"));
    copyText(unit->model, sizeof unit->model, cJSON_GetObjectItemCaseSensitive(obj, "model"));
    copyText(unit->sw_version, sizeof unit->sw_version, cJSON_GetObjectItemCaseSensitive(obj, "sw"));
    const cJSON* mdus = cJSON_GetObjectItemCaseSensitive(obj, "mdu");
    if (!cJSON_IsArray(mdus)) return;
    const cJSON* m;
    cJSON_ArrayForEach(m, mdus)
    {
        // Modules beyond kCpduMaxModules and loads beyond kMduMaxLoads are dropped without an
        // error; the counts rise as each slot is taken, so they always equal the entries filled.
        if (unit->mduNum >= kCpduMaxModules) break;
        MduConfig& mdu = unit->mdu[unit->mduNum++];
        mdu.address = byteOf(cJSON_GetObjectItemCaseSensitive(m, "addr"));
        mdu.modelHi = byteOf(cJSON_GetObjectItemCaseSensitive(m, "hi"));
        mdu.modelLow = byteOf(cJSON_GetObjectItemCaseSensitive(m, "lo"));
        const cJSON* loads = cJSON_GetObjectItemCaseSensitive(m, "loads");
        const cJSON* l;
        cJSON_ArrayForEach(l, loads)
        {
            if (mdu.loadNum >= kMduMaxLoads) break;
            LoadConfig& load = mdu.load[mdu.loadNum++];
            copyText(load.name, sizeof load.name, cJSON_GetObjectItemCaseSensitive(l, "n"));
            load.rt = byteOf(cJSON_GetObjectItemCaseSensitive(l, "rt"));
            // Only a JSON true enables the watchdog; a missing key, false or the number 1 read as
            // 0.
            load.wd = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(l, "wd")) ? 1 : 0;
            load.socketType = socketTypeOf(cJSON_GetObjectItemCaseSensitive(l, "type"));
        }
    }
}

cJSON* unitToJson(const CpduConfig* unit)
{
    cJSON* obj = cJSON_CreateObject();
    char text[64];
    // The precision caps the read at the field's size less one, so a field without a terminator is
    // not read past its end.
    std::snprintf(text, sizeof text, "%.*s", (int)sizeof unit->name - 1, unit->name);
    cJSON_AddStringToObject(obj, "name", text);
    std::snprintf(text, sizeof text, "%.*s", (int)sizeof unit->model - 1, unit->model);
    cJSON_AddStringToObject(obj, "model", text);
    std::snprintf(text, sizeof text, "%.*s", (int)sizeof unit->sw_version - 1, unit->sw_version);
    cJSON_AddStringToObject(obj, "sw", text);
    cJSON* mdus = cJSON_AddArrayToObject(obj, "mdu");
    // The loops stop at the stored count and also at the array size, so a count too large in the
    // record cannot read beyond the arrays.
    for (int i = 0; i < unit->mduNum && i < kCpduMaxModules; ++i) {
        const MduConfig& mdu = unit->mdu[i];
        cJSON* m = cJSON_CreateObject();
        cJSON_AddNumberToObject(m, "addr", mdu.address);
        cJSON_AddNumberToObject(m, "hi", mdu.modelHi);
        cJSON_AddNumberToObject(m, "lo", mdu.modelLow);
        cJSON* loads = cJSON_AddArrayToObject(m, "loads");
        for (int j = 0; j < mdu.loadNum && j < kMduMaxLoads; ++j) {
            const LoadConfig& load = mdu.load[j];
            cJSON* l = cJSON_CreateObject();
            std::snprintf(text, sizeof text, "%.*s", (int)sizeof load.name - 1, load.name);
            cJSON_AddStringToObject(l, "n", text);
            cJSON_AddNumberToObject(l, "rt", load.rt);
            cJSON_AddBoolToObject(l, "wd", load.wd != 0);
            cJSON_AddNumberToObject(l, "type", (double)load.socketType);
            cJSON_AddItemToArray(loads, l);
        }
        cJSON_AddItemToArray(mdus, m);
    }
    return obj;
}

// The settings folders may not exist yet on a fresh device.

int writeJson(const char* path, const cJSON* root)
{
    pdu_make_parents(path);
    return jsonWriteFile(path, root);
}

int loadAll(const char* path, CpdusConfig* config)
{
    // Zeroed before opening, so every error return leaves an empty configuration.
    std::memset(config, 0, sizeof *config);
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, path);
    // relayd writes the sockets settings from what it finds: none are defaults.
    if (rc == PDU_FILE_DEFAULTS) return PDU_FILE_IO_ERROR;
    if (rc != 0) return rc;
    // The content is judged bad unless "pdu" is a non-empty array.
    rc = PDU_FILE_BAD_CONTENT;
    const cJSON* units = cJSON_GetObjectItemCaseSensitive(session.root, "pdu");
    if (cJSON_IsArray(units) && cJSON_GetArraySize(units) > 0) {
        int index = 0;
        const cJSON* u;
        cJSON_ArrayForEach(u, units)
        {
            // File entry 0 fills the own unit and entry k fills cpdu[k - 1]; entries at
            // kRelaysMaxUnits and beyond are skipped. For example, an array of three units gives
            // cpdu[0] and cpdu[1] with cpduNum 2.
            if (index == 0) {
                unitFromJson(u, &config->pdu);
            } else if (index < kRelaysMaxUnits) {
                unitFromJson(u, &config->cpdu[index - 1]);
                config->cpduNum = (uint8_t)index;
            }
            ++index;
        }
        rc = 0;
    }
    jsonReadSessionClose(&session);
    if (rc != 0) std::memset(config, 0, sizeof *config);
    return rc;
}

CpduConfig* unitOf(CpdusConfig* config, int8_t unit)
{
    if (config == nullptr) return nullptr;
    // This index counts cascaded units from 0 (cpdu[unit]), unlike cpduFactoryConfigMake, where 0
    // is the own unit; any negative value selects the own unit. It is checked against the array
    // size, not cpduNum.
    if (unit < 0) return &config->pdu;
    if (unit < kRelaysMaxUnits - 1) return &config->cpdu[unit];
    return nullptr;
}

LoadConfig* loadOf(CpdusConfig* config, int8_t unit, uint8_t module, uint8_t load)
{
    CpduConfig* u = unitOf(config, unit);
    // Module and load are checked against the array capacities, not mduNum or loadNum, so a slot
    // past the current counts can be changed, but unitToJson stops at the counts and does not
    // write it.
    if (u == nullptr || module >= kCpduMaxModules || load >= kMduMaxLoads) return nullptr;
    return &u->mdu[module].load[load];
}

}  // namespace

int cpdusConfigLoad(CpdusConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    return loadAll(PDU_CPDUS_CONFIG_PATH, config);
}

int cpduFactoryConfigLoadFromFile(const char* path, CpdusConfig* config)
{
    if (path == nullptr || config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    return loadAll(path, config);
}

int cpduFactoryConfigSaveToFile(const CpdusConfig* config, const char* path)
{
    if (config == nullptr || path == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    cJSON* root = cJSON_CreateObject();
    cJSON* units = cJSON_AddArrayToObject(root, "pdu");
    cJSON_AddItemToArray(units, unitToJson(&config->pdu));
    // The file gets {"pdu":[own, cascaded...]}, at most kRelaysMaxUnits entries, the same form
    // that loadAll reads back.
    for (int i = 0; i < config->cpduNum && i < kRelaysMaxUnits - 1; ++i)
        cJSON_AddItemToArray(units, unitToJson(&config->cpdu[i]));
    int rc = writeJson(path, root);
    // The tree is freed whatever writeJson returned.
    cJSON_Delete(root);
    return rc;
}

int cpdusConfigSave(const CpdusConfig* config) { return cpduFactoryConfigSaveToFile(config, PDU_CPDUS_CONFIG_PATH); }

int cpduFactoryConfigMake(const char* text, CpdusConfig* out, uint8_t unit)
{
    // Here unit 0 is the own unit and unit k is cpdu[k - 1].
    if (text == nullptr || out == nullptr || unit >= kRelaysMaxUnits) return PDU_FILE_MISSING_ARGUMENT;
    // A parse failure gives a null root; the lookups below then find nothing and the text is
    // rejected as bad content.
    cJSON* root = cJSON_Parse(text);
    const cJSON* layout = nullptr;
    const cJSON* units = cJSON_GetObjectItemCaseSensitive(root, "pdu");
    // A record's entry for this unit is used when it has one, else its first: with two units in
    // the record, unit 3 takes entry 0.
    if (cJSON_IsArray(units)) {
        // A whole record: the unit's own entry when it has one, else the first.
        layout = cJSON_GetArrayItem(units, unit < cJSON_GetArraySize(units) ? unit : 0);
    } else if (cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(root, "mdu"))) {
        layout = root;  // one unit's layout
    }
    // A layout must be an object with at least one module, and its names must pass
    // layoutTextsPlain.
    if (!cJSON_IsObject(layout) || !cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(layout, "mdu")) ||
        cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(layout, "mdu")) == 0 || !layoutTextsPlain(layout)) {
        cJSON_Delete(root);
        return PDU_FILE_BAD_CONTENT;
    }
    // The whole output is zeroed, so only the chosen unit holds data; for a cascaded unit, cpduNum
    // = unit leaves the units before it empty.
    std::memset(out, 0, sizeof *out);
    if (unit == 0) {
        unitFromJson(layout, &out->pdu);
    } else {
        unitFromJson(layout, &out->cpdu[unit - 1]);
        out->cpduNum = unit;
    }
    cJSON_Delete(root);
    return 0;
}

void cpdusConfigLog(const CpdusConfig* config)
{
    if (config == nullptr) return;
    // The units run from 0 (own) through cpduNum; names are printed up to 20 characters.
    for (int u = 0; u <= config->cpduNum && u < kRelaysMaxUnits; ++u) {
        const CpduConfig& unit = u == 0 ? config->pdu : config->cpdu[u - 1];
        syslog(LOG_INFO, "Unit %d \"%.20s\": %u modules", u, unit.name, unit.mduNum);
    }
}

int cpduMakeLoadsShortcuts(CpdusConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // Rebuilt from scratch on each call, so the call must follow any change to the modules or
    // loads to keep the flat list current.
    std::memset(config->loads, 0, sizeof config->loads);
    config->numLoads = 0;
    for (int u = 0; u <= config->cpduNum && u < kRelaysMaxUnits; ++u) {
        const CpduConfig& unit = u == 0 ? config->pdu : config->cpdu[u - 1];
        int n = 0;
        // Loads are flattened in module order into loads[u], at most kRelaysMaxLoads per unit; for
        // example, an own unit with modules of 8 and 4 loads fills loads[0][0..11].
        for (int m = 0; m < unit.mduNum && m < kCpduMaxModules; ++m)
            for (int l = 0; l < unit.mdu[m].loadNum && l < kMduMaxLoads && n < kRelaysMaxLoads; ++l)
                config->loads[u][n++] = unit.mdu[m].load[l];
        // numLoads is the total over all units, not one unit's count.
        config->numLoads = (uint8_t)(config->numLoads + n);
    }
    return 0;
}

int pduFactoryConfigLoad(CpduConfig* unit)
{
    if (unit == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    std::memset(unit, 0, sizeof *unit);
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_FACTORY_SOCKETS_PATH);
    // Unlike loadAll, the factory file holds a single UNIT object, and its "mdu" array may be
    // empty.
    if (rc == PDU_FILE_DEFAULTS) return PDU_FILE_IO_ERROR;  // the factory's file has no defaults
    if (rc != 0) return rc;
    rc = PDU_FILE_BAD_CONTENT;
    if (cJSON_IsObject(session.root) && cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(session.root, "mdu"))) {
        unitFromJson(session.root, unit);
        rc = 0;
    }
    jsonReadSessionClose(&session);
    return rc;
}

int pduFactoryConfigSave(const CpduConfig* unit)
{
    if (unit == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    cJSON* root = unitToJson(unit);
    int rc = writeJson(PDU_FACTORY_SOCKETS_PATH, root);
    cJSON_Delete(root);
    return rc;
}

int cpdusConfigCpduGet(const CpdusConfig* config, uint8_t index, CpduConfig* out)
{
    // The index is 0-based over cascaded units and must be below both cpduNum and the array size.
    if (config == nullptr || out == nullptr || index >= kRelaysMaxUnits - 1 || index >= config->cpduNum) return -1;
    *out = config->cpdu[index];
    return 0;
}

int cpduConfigMduGet(const CpduConfig* unit, uint8_t module, MduConfig* out)
{
    // The module is chosen by position in the array, not by bus address.
    if (unit == nullptr || out == nullptr || module >= unit->mduNum || module >= kCpduMaxModules) return -1;
    *out = unit->mdu[module];
    return 0;
}

void cpdusConfigLoadNameSet(CpdusConfig* config, int8_t unit, uint8_t module, uint8_t load, const char* name)
{
    LoadConfig* l = loadOf(config, unit, module, load);
    if (l == nullptr) return;
    // A null name leaves the load's name empty.
    std::memset(l->name, 0, sizeof l->name);
    if (name != nullptr) pduCopyField(l->name, name);
}

void cpdusConfigLoadReloadTimeSet(CpdusConfig* config, int8_t unit, uint8_t module, uint8_t load, uint8_t rt)
{
    if (LoadConfig* l = loadOf(config, unit, module, load)) l->rt = rt;
}

void cpdusConfigLoadWatchdogSet(CpdusConfig* config, int8_t unit, uint8_t module, uint8_t load, bool wd)
{
    if (LoadConfig* l = loadOf(config, unit, module, load)) l->wd = wd ? 1 : 0;
}

namespace {

// A record from another process may hold a name without its terminator.
template <size_t N>
void textCopy(char (&to)[N], const char (&from)[N])
{
    // A name that fills the whole field loses its last byte to the forced terminator.
    std::memcpy(to, from, N - 1);
    to[N - 1] = '\0';
}

// Modules are found by bus address, not position, and the first match wins, so modules that have
// been reordered still pair up.
const MduConfig* moduleAt(const CpduConfig& unit, uint8_t address)
{
    for (int m = 0; m < unit.mduNum && m < kCpduMaxModules; ++m)
        if (unit.mdu[m].address == address) return &unit.mdu[m];
    return nullptr;
}

}  // namespace

// Each name, reload time or watchdog flag that mine changed from base is copied into now; fields
// that mine left as they were keep now's value. For example, rt with base 5, mine 10 and now 7
// gives 10, while mine 5 keeps 7.
void cpdusConfigChangesApply(CpdusConfig* now, const CpdusConfig* base, const CpdusConfig* mine)
{
    if (now == nullptr || base == nullptr || mine == nullptr) return;
    for (int u = 0; u <= now->cpduNum && u < kRelaysMaxUnits; ++u) {
        // The first unit missing from base or mine ends the walk for it and for every later unit.
        if (u > base->cpduNum || u > mine->cpduNum) break;
        CpduConfig& to = u == 0 ? now->pdu : now->cpdu[u - 1];
        const CpduConfig& was = u == 0 ? base->pdu : base->cpdu[u - 1];
        const CpduConfig& is = u == 0 ? mine->pdu : mine->cpdu[u - 1];
        // The comparison is bounded by the field size, so names without a terminator compare
        // within their fields.
        if (std::strncmp(was.name, is.name, sizeof is.name) != 0) textCopy(to.name, is.name);
        for (int m = 0; m < to.mduNum && m < kCpduMaxModules; ++m) {
            MduConfig& module = to.mdu[m];
            const MduConfig* w = moduleAt(was, module.address);
            const MduConfig* i = moduleAt(is, module.address);
            // A module whose address is absent from base or mine is left untouched.
            if (w == nullptr || i == nullptr) continue;
            // Loads pair by position up to the shortest of the three counts, so loads added or
            // removed at the end are not merged.
            for (int l = 0; l < module.loadNum && l < w->loadNum && l < i->loadNum && l < kMduMaxLoads; ++l) {
                const LoadConfig &a = w->load[l], &b = i->load[l];
                if (std::strncmp(a.name, b.name, sizeof b.name) != 0) textCopy(module.load[l].name, b.name);
                if (a.rt != b.rt) module.load[l].rt = b.rt;
                if (a.wd != b.wd) module.load[l].wd = b.wd;
            }
        }
    }
}

PDU_DEFINE_SETTINGS_STAMP(checkCpdusSettingsChanged, settingsCpdusLastChangeUpdate, PDU_CPDUS_CONFIG_PATH)
