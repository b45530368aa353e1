// Modbus server settings (pdu/modbus_server.h).
#include "pdu/modbus_server.h"

#include <syslog.h>

#include <cstring>

#include "pdu/files.h"

// Written as the startAddresses array on every save; loading never reads that key, so the file
// always carries this table.
const uint16_t kModbusDefaultStartAddresses[kModbusStartAddresses] = {768,  810,  1024, 1536, 1792, 2048, 2560,
                                                                      3072, 3584, 4096, 4352, 4608, 5120};

namespace {

// Stores a numeric key into out only when it lies in 0..max. A missing key, a non-number, a
// negative value or NaN (which fails the >= 0 test) gives false. Fractions pass and are truncated
// by the caller's casts, so 502.9 becomes port 502.
bool number(const cJSON* root, const char* key, double max, double* out)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    if (!cJSON_IsNumber(item) || !(item->valuedouble >= 0) || item->valuedouble > max) return false;
    *out = item->valuedouble;
    return true;
}

// All five keys must be present and valid before anything is written to s, so a rejected file
// leaves s as the caller passed it.
int fromJson(const cJSON* root, ModbusServerSettings* s)
{
    if (!cJSON_IsObject(root)) return PDU_FILE_BAD_CONTENT;
    const cJSON* tcp = cJSON_GetObjectItemCaseSensitive(root, "modbusTCPEnabled");
    const cJSON* rtu = cJSON_GetObjectItemCaseSensitive(root, "modbusRTUEnabled");
    double port, line, unit;
    if (!cJSON_IsBool(tcp) || !cJSON_IsBool(rtu) || !number(root, "modbusTCPPort", 65535, &port) ||
        !number(root, "modbusRTUSerialBusNum", 255, &line) || !number(root, "unitID", 65535, &unit))
        return PDU_FILE_BAD_CONTENT;
    *s = ModbusServerSettings{};
    s->modbusTCPEnabled = cJSON_IsTrue(tcp);
    s->modbusRTUEnabled = cJSON_IsTrue(rtu);
    s->modbusTCPPort = (uint16_t)port;
    s->modbusRTUSerialBusNum = (uint8_t)line;
    s->unitID = (uint16_t)unit;
    return 0;
}

}  // namespace

void modbusServerSettingsDefault(ModbusServerSettings* s)
{
    *s = ModbusServerSettings{};
    s->modbusTCPPort = 502;
    s->modbusRTUSerialBusNum = 2;
    s->unitID = 1;
}

// Parses into a local copy so settings is overwritten only on success. On any failure it gets the
// defaults and the non-zero code is still returned, so a caller can tell defaults from loaded
// values; PDU_FILE_DEFAULTS is the one failure not logged.
int modbusServerSettingsLoad(ModbusServerSettings* settings)
{
    if (!settings) return PDU_FILE_MISSING_ARGUMENT;
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_MODBUS_SERVER_CONFIG_PATH);
    ModbusServerSettings parsed{};
    if (rc == 0) rc = fromJson(session.root, &parsed);
    jsonReadSessionClose(&session);
    if (rc != 0) {
        if (rc != PDU_FILE_DEFAULTS) syslog(LOG_ERR, "Can't load modbus server settings (%d), using defaults", rc);
        modbusServerSettingsDefault(settings);
        return rc;
    }
    *settings = parsed;
    return 0;
}

// Builds the whole object in memory, creates the file's parent folders, then writes; the root is
// freed whatever jsonWriteFile returns.
int modbusServerSettingsSave(const ModbusServerSettings* s)
{
    if (!s) return PDU_FILE_MISSING_ARGUMENT;
    cJSON* root = cJSON_CreateObject();
    if (!root) return PDU_FILE_NO_MEMORY;
    cJSON_AddBoolToObject(root, "modbusTCPEnabled", s->modbusTCPEnabled);
    cJSON_AddBoolToObject(root, "modbusRTUEnabled", s->modbusRTUEnabled);
    cJSON_AddNumberToObject(root, "modbusTCPPort", s->modbusTCPPort);
    cJSON_AddNumberToObject(root, "modbusRTUSerialBusNum", s->modbusRTUSerialBusNum);
    cJSON_AddNumberToObject(root, "unitID", s->unitID);
    cJSON* list = cJSON_AddArrayToObject(root, "startAddresses");
    for (uint16_t a : kModbusDefaultStartAddresses) cJSON_AddItemToArray(list, cJSON_CreateNumber(a));
    pdu_make_parents(PDU_MODBUS_SERVER_CONFIG_PATH);
    const int rc = jsonWriteFile(PDU_MODBUS_SERVER_CONFIG_PATH, root);
    cJSON_Delete(root);
    return rc;
}

void modbusServerSettingsLog(const ModbusServerSettings* s)
{
    if (!s) return;
    syslog(LOG_INFO, "Modbus server settings: TCP %s on port %u, RTU %s on serial line %u, unit id %u",
           s->modbusTCPEnabled ? "enabled" : "disabled", s->modbusTCPPort, s->modbusRTUEnabled ? "enabled" : "disabled",
           s->modbusRTUSerialBusNum, s->unitID);
}

int modbusTCPSettingsSave(const ModbusServerSettings* settings) { return modbusServerSettingsSave(settings); }

// Resets to the factory values and writes them at once, so the file matches what the caller now
// holds.
int modbusTCPSettingsDefault(ModbusServerSettings* settings)
{
    if (!settings) return PDU_FILE_MISSING_ARGUMENT;
    modbusServerSettingsDefault(settings);
    return modbusServerSettingsSave(settings);
}

PDU_DEFINE_SETTINGS_STAMP(checkModbusServerSettingsChanged, settingsModbusServerLastChangeUpdate,
                          PDU_MODBUS_SERVER_CONFIG_PATH)
