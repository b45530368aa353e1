// Serial-line settings store (the file form is written down in pdu/serial.h).
#include "pdu/serial.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pdu/cpdus.h"
#include "pdu/files.h"
#include "pdu/model.h"

namespace {

// The index of the first three names is the SerialPortType_t value that fromJson and typeName map
// to and from; "NONE" is the fallback.
constexpr const char* kTypeNames[] = {"RS485", "RS232", "CAN", "NONE"};
// Every line must carry each of these keys as a number; "type", "transparent" and "ro" are
// optional.
constexpr const char* kNumberKeys[] = {"parity", "datalen", "port", "stopbit", "baud", "tt", "hw"};

// Values 0 to 2 name themselves; any other value prints as "NONE".
const char* typeName(SerialPortType_t type) { return kTypeNames[(uint32_t)type < 3 ? (uint32_t)type : 3u]; }

bool allocate(SerialConfig* config, int lines)
{
    // calloc zeroes every port. number is set only on success and is 0 when allocation fails.
    config->ports = static_cast<SerialPortConfig*>(std::calloc((size_t)lines, sizeof(SerialPortConfig)));
    config->number = config->ports ? (uint8_t)lines : 0;
    return config->ports != nullptr;
}

bool flagOf(const cJSON* line, const char* key) { return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(line, key)); }

uint32_t numberOf(const cJSON* line, const char* key)
{
    // Expects the key to exist as a number, which fromJson checks for every line before reading
    // it.
    double v = cJSON_GetObjectItemCaseSensitive(line, key)->valuedouble;
    // Zero or negative values give 0, and values of 4294967295 or more are clamped to it;
    // fractions are cut off. Callers narrow further with casts that keep only the low bits, so a
    // port of 70000 becomes 4464.
    return v <= 0 ? 0u : v >= 4294967295.0 ? 4294967295u : (uint32_t)v;
}

int fromJson(const cJSON* root, SerialConfig* config)
{
    const cJSON* lines = cJSON_GetObjectItemCaseSensitive(root, "serial");
    int n = cJSON_GetArraySize(lines);
    // A missing or empty list is refused.
    if (!cJSON_IsArray(lines) || n == 0) return PDU_FILE_BAD_LIST;
    // At most 255 lines are kept, as number holds the count in a uint8_t.
    if (n > 255) n = 255;
    if (!allocate(config, n)) return PDU_FILE_NO_MEMORY;
    int i = 0;
    const cJSON* line;
    cJSON_ArrayForEach(line, lines)
    {
        if (i >= n) break;
        // A line missing any numeric key stops the load with PDU_FILE_BAD_CONTENT; the ports
        // already allocated stay in config for the caller to free.
        for (const char* key : kNumberKeys)
            if (!cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(line, key))) return PDU_FILE_BAD_CONTENT;
        SerialPortConfig& p = config->ports[i++];
        const cJSON* type = cJSON_GetObjectItemCaseSensitive(line, "type");
        // A missing type, or one not exactly matching a name (case-sensitive), leaves the line as
        // SERIAL_PORT_NONE.
        p._type = SERIAL_PORT_NONE;
        for (uint32_t t = 0; t < 3; ++t)
            if (cJSON_IsString(type) && std::strcmp(type->valuestring, kTypeNames[t]) == 0)
                p._type = (SerialPortType_t)t;
        p.baud = numberOf(line, "baud");
        p.parity = (uint8_t)numberOf(line, "parity");
        p.stopbit = (uint8_t)numberOf(line, "stopbit");
        p.datalen = (uint8_t)numberOf(line, "datalen");
        p.port = (uint16_t)numberOf(line, "port");
        p.transparent = flagOf(line, "transparent");
        p.ro = flagOf(line, "ro");
        p.hw = (uint8_t)numberOf(line, "hw");
        p.transp_timeout_s = (uint8_t)numberOf(line, "tt");
    }
    return 0;
}

cJSON* toJson(const SerialConfig* config)
{
    cJSON* root = cJSON_CreateObject();
    cJSON* lines = cJSON_AddArrayToObject(root, "serial");
    // A config with no ports writes an empty list, which a later serialConfigLoad refuses as
    // PDU_FILE_BAD_LIST.
    for (int i = 0; i < config->number && config->ports; ++i) {
        const SerialPortConfig& p = config->ports[i];
        cJSON* line = cJSON_CreateObject();
        cJSON_AddStringToObject(line, "type", typeName(p._type));
        cJSON_AddNumberToObject(line, "baud", p.baud);
        cJSON_AddNumberToObject(line, "parity", p.parity);
        cJSON_AddNumberToObject(line, "stopbit", p.stopbit);
        cJSON_AddNumberToObject(line, "datalen", p.datalen);
        cJSON_AddNumberToObject(line, "port", p.port);
        cJSON_AddBoolToObject(line, "transparent", p.transparent);
        cJSON_AddBoolToObject(line, "ro", p.ro);
        cJSON_AddNumberToObject(line, "hw", p.hw);
        cJSON_AddNumberToObject(line, "tt", p.transp_timeout_s);
        cJSON_AddItemToArray(lines, line);
    }
    return root;
}

// Line 1 belongs to the relay service while it drives modules (or the
// internal transfer switch) or cascaded units there.
bool line1Reserved(const CpdusConfig* cpdus, const ModelSettings* model)
{
    return (model != nullptr && (model->flags & (kModelHasMdu | kModelHasAts)) != 0) ||
        (cpdus != nullptr && cpdus->cpduNum > 0);
}

}  // namespace

bool serialConfigDefaults(SerialConfig* config, uint8_t serialCount)
{
    // Up to two serial ports on the model give two lines; more give four.
    int n = serialCount <= 2 ? 2 : 4;
    if (!allocate(config, n)) return false;
    for (int i = 0; i < n; ++i) {
        SerialPortConfig& p = config->ports[i];
        p._type = i == 3 ? SERIAL_PORT_RS232 : SERIAL_PORT_RS485;
        p.baud = 115200;
        p.parity = 0;
        p.stopbit = 1;
        p.datalen = 8;
        p.port = (uint16_t)(60000 + i);
        p.transparent = false;
        p.ro = false;
        p.hw = i == 0 ? 1 : 2;
        p.transp_timeout_s = 1;
    }
    return true;
}

int serialConfigLoad(SerialConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // Cleared first, so the caller sees an empty config on any failure and the free below never
    // touches stale pointers.
    config->number = 0;
    config->ports = nullptr;
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_SERIAL_CONFIG_PATH);
    // The defaults are built from the model's serial count and returned without being written to
    // the file.
    if (rc == PDU_FILE_DEFAULTS) {
        ModelSettings model{};
        modelSettingsLoad(&model);
        if (!serialConfigDefaults(config, model.serial)) return PDU_FILE_NO_MEMORY;
        // The defaults hold line 1's reservation as the relay service keeps
        // it: a reset (the file removed) reads the same before and after
        // that service takes it up, and a page saved meanwhile keeps it.
        auto cpdus = std::make_unique<CpdusConfig>();
        cpdusConfigLoad(cpdus.get());
        config->ports[0].ro = line1Reserved(cpdus.get(), &model);
        return PDU_FILE_DEFAULTS;
    }
    if (rc == 0) {
        // fromJson returns 0 on success.
        rc = cJSON_IsObject(session.root) ? fromJson(session.root, config) : PDU_FILE_BAD_LIST;
        jsonReadSessionClose(&session);
    }
    if (rc != 0) {
        // Frees whatever fromJson allocated, leaving number 0 and ports null.
        serialConfigFree(config);
        syslog(LOG_ERR, "Can't load serial settings (%d)", rc);
    }
    return rc;
}

int serialConfigSave(const SerialConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    cJSON* root = toJson(config);
    pdu_make_parents(PDU_SERIAL_CONFIG_PATH);
    int rc = jsonWriteFile(PDU_SERIAL_CONFIG_PATH, root);
    cJSON_Delete(root);
    return rc;
}

void serialConfigFree(SerialConfig* config)
{
    if (config == nullptr) return;
    // Leaves the config empty, so a second call frees a null pointer and does nothing.
    std::free(config->ports);
    config->ports = nullptr;
    config->number = 0;
}

void serialConfigLog(const SerialConfig* config)
{
    if (config == nullptr) return;
    for (int i = 0; i < config->number && config->ports; ++i) {
        const SerialPortConfig& p = config->ports[i];
        // "NOE" turns parity 0, 1 and 2 into N, O and E, and any other value shows as N, giving
        // e.g. "RS485 115200-8-N-1".
        syslog(LOG_INFO, "Serial %d: %s %u-%u-%c-%u, transparent: %s, port: %u, timeout: %u s, ro: %s, hw: %u", i + 1,
               typeName(p._type), p.baud, p.datalen, "NOE"[p.parity < 3 ? p.parity : 0], p.stopbit,
               p.transparent ? "on" : "off", p.port, p.transp_timeout_s, p.ro ? "yes" : "no", p.hw);
    }
}

SerialPortConfig* serialConfigGetPort(SerialConfig* config, int index)
{
    if (config == nullptr || config->ports == nullptr || index < 0 || index >= config->number) return nullptr;
    return &config->ports[index];
}

bool serialPortRoGet(const SerialConfig* config, int index)
{
    // The cast only reuses the lookup; the port is read, not changed.
    SerialPortConfig* p = serialConfigGetPort(const_cast<SerialConfig*>(config), index);
    return p != nullptr && p->ro;
}

const char* serialPortTypeName(const SerialConfig* config, int index)
{
    SerialPortConfig* p = serialConfigGetPort(const_cast<SerialConfig*>(config), index);
    return p ? typeName(p->_type) : nullptr;
}

int setDefaultSerials(uint8_t serialCount)
{
    SerialConfig config{};
    // An allocation failure is reported as PDU_FILE_IO_ERROR.
    if (!serialConfigDefaults(&config, serialCount)) return PDU_FILE_IO_ERROR;
    int rc = serialConfigSave(&config);
    serialConfigFree(&config);
    if (rc != 0) {
        syslog(LOG_ERR, "File %s write error\n", PDU_SERIAL_CONFIG_PATH);
        return PDU_FILE_IO_ERROR;
    }
    return 0;
}

int rs485_1_ro_control(SerialConfig* serial, const CpdusConfig* cpdus, const ModelSettings* model)
{
    SerialPortConfig* line1 = serialConfigGetPort(serial, 0);
    if (line1 == nullptr) return 0;
    const bool reserved = line1Reserved(cpdus, model);
    if (line1->ro == reserved) return 0;
    // The caller's copy takes the new value before the save and keeps it even if the lock or the
    // save below fails.
    line1->ro = reserved;
    // Only the reservation changes, on the file as it is under the lock the
    // pages and the console take: a change of theirs since the caller's load
    // stays.
    SettingsChangeLock lock(PDU_SERIAL_CONFIG_PATH);
    if (!lock.held()) return -1;
    SerialConfig fresh{};
    int rc = serialConfigLoad(&fresh);
    SerialPortConfig* stored = pduFileLoaded(rc) ? serialConfigGetPort(&fresh, 0) : nullptr;
    if (stored != nullptr) {
        stored->ro = reserved;
        rc = serialConfigSave(&fresh);
    } else {
        rc = serialConfigSave(serial);
    }
    serialConfigFree(&fresh);
    if (rc != 0) {
        syslog(LOG_ERR, "Can't save serial config");
        // A positive save result becomes -1, so the function returns 1 after a save, 0 when there
        // was nothing to do and a negative value on failure.
        return rc < 0 ? rc : -1;
    }
    return 1;
}

PDU_DEFINE_SETTINGS_STAMP(checkSerialSettingsChanged, settingsSerialLastChangeUpdate, PDU_SERIAL_CONFIG_PATH)
