// Modbus server settings: the switches of the TCP and RTU servers, the TCP
// port, the serial line of the RTU server and the unit id.
//
// "/home/system/settings/pdu/modbus_tcp.json", unformatted, keys in this order:
//   {"modbusTCPEnabled":B,"modbusRTUEnabled":B,"modbusTCPPort":N,
//    "modbusRTUSerialBusNum":N,"unitID":N,"startAddresses":[13 numbers]}
// "startAddresses" is written with the default start addresses of the
// register blocks and not read back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"

#define PDU_MODBUS_SERVER_CONFIG_PATH "/home/system/settings/pdu/modbus_tcp.json"

struct ModbusServerSettings {
    bool modbusTCPEnabled;
    bool modbusRTUEnabled;
    uint16_t modbusTCPPort;
    uint8_t modbusRTUSerialBusNum;  // 1-based serial line
    uint8_t pad0;
    uint16_t unitID;
};
static_assert(sizeof(ModbusServerSettings) == 8);
static_assert(offsetof(ModbusServerSettings, modbusTCPPort) == 2);
static_assert(offsetof(ModbusServerSettings, modbusRTUSerialBusNum) == 4);
static_assert(offsetof(ModbusServerSettings, unitID) == 6);

// The defaults: both servers off, port 502, serial line 2, unit 1.
void modbusServerSettingsDefault(ModbusServerSettings* settings);
// 0 loaded; PDU_FILE_DEFAULTS no file; -123 missing argument; the read
// session's codes; -120 the root is not an object or a key is missing or out of range (a port
// or unit id beyond 16 bits, a line beyond 8 bits). After a failure the
// record holds the defaults.
int modbusServerSettingsLoad(ModbusServerSettings* settings);
// Writes the file (with the default start addresses). 0, -123, -124 or the
// writer's codes.
int modbusServerSettingsSave(const ModbusServerSettings* settings);
void modbusServerSettingsLog(const ModbusServerSettings* settings);
// The names the settings tool and the console use for the same saver and
// for writing the defaults (filled into settings and saved).
int modbusTCPSettingsSave(const ModbusServerSettings* settings);
int modbusTCPSettingsDefault(ModbusServerSettings* settings);

// Default start addresses of the register blocks, as the file lists them.
constexpr int kModbusStartAddresses = 13;
extern const uint16_t kModbusDefaultStartAddresses[kModbusStartAddresses];

PDU_DECLARE_SETTINGS_STAMP(checkModbusServerSettingsChanged, settingsModbusServerLastChangeUpdate)
