// Serial-line settings: the parameters of the controller's serial lines
// (RS-485 and RS-232), each optionally offered as a transparent TCP port, and
// the line-1 reservation for the relay service.
//
// Stored as "/home/system/settings/pdu/serial.json":
//   {"serial":[LINE, ...]}                     one object per line, line 1 first
//   LINE = {"type":"RS485","baud":115200,"parity":0,"stopbit":1,"datalen":8,
//           "port":60000,"transparent":false,"ro":false,"hw":1,"tt":1}
// "type" is "RS485", "RS232" or "CAN" (any other text reads as NONE);
// "transparent" and "ro" may be missing (false); the seven numbers must be
// present in every line. The file is written unformatted in this key order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"

#define PDU_SERIAL_CONFIG_PATH "/home/system/settings/pdu/serial.json"

struct CpdusConfig;
struct ModelSettings;

enum SerialPortType_t : uint32_t {
    SERIAL_PORT_RS485 = 0,
    SERIAL_PORT_RS232 = 1,
    SERIAL_PORT_CAN = 2,
    SERIAL_PORT_NONE = 3,
};

// One line's settings record.
struct SerialPortConfig {
    SerialPortType_t _type;
    uint32_t baud;
    uint8_t parity;  // 0 none, 1 odd, 2 even
    uint8_t stopbit;
    uint8_t datalen;
    bool transparent;          // offered as a transparent TCP port
    uint16_t port;             // TCP port of the line's transparent server
    uint8_t transp_timeout_s;  // "tt": transparent-mode time-out, s (0: full transparency)
    bool ro;                   // reserved: line 1 is driven by the relay service
    uint8_t hw;                // hardware index of the line
    uint8_t pad0[3];
};
static_assert(sizeof(bool) == 1);
static_assert(sizeof(SerialPortConfig) == 20);
static_assert(offsetof(SerialPortConfig, baud) == 4);
static_assert(offsetof(SerialPortConfig, transparent) == 11);
static_assert(offsetof(SerialPortConfig, port) == 12);
static_assert(offsetof(SerialPortConfig, transp_timeout_s) == 14);
static_assert(offsetof(SerialPortConfig, ro) == 15);
static_assert(offsetof(SerialPortConfig, hw) == 16);

// The in-memory handle of the settings: `number` lines in `ports`, allocated
// by serialConfigLoad and released by serialConfigFree. It never crosses a
// process or a file (8 bytes on the 32-bit target).
struct SerialConfig {
    uint8_t number;
    SerialPortConfig* ports;
};
using SerialPortsConfig = SerialConfig;

// 0 loaded; -123 missing argument; the read session's codes; -121 the root is
// not an object or "serial" is missing, not a list or empty; -124 the table
// cannot be allocated; -120 a line lacks one of the seven numbers. After a
// failure the table is released and the count is 0. A missing file gives
// the default lines of the device (from its model parameters), line 1
// reserved as rs485_1_ro_control would reserve it, and PDU_FILE_DEFAULTS:
// the file is not written by the load.
int serialConfigLoad(SerialConfig* config);
// Writes the lines, whole and atomically. 0, or the writer's codes.
int serialConfigSave(const SerialConfig* config);
// Releases the table and sets the count to 0; harmless on an empty handle.
void serialConfigFree(SerialConfig* config);
void serialConfigLog(const SerialConfig* config);

SerialPortConfig* serialConfigGetPort(SerialConfig* config, int index);  // nullptr when none
bool serialPortRoGet(const SerialConfig* config, int index);
const char* serialPortTypeName(const SerialConfig* config, int index);  // nullptr when none

// Fills the default lines of a device with `serialCount` serial lines (two
// lines for 2 or fewer, four otherwise); false when out of memory.
bool serialConfigDefaults(SerialConfig* config, uint8_t serialCount);
// Writes the default file. 0, or -125.
int setDefaultSerials(uint8_t serialCount);

// Reserves line 1 for the relay service when the device has modules on its
// internal bus (model parameters: bus modules or an internal transfer
// switch) or the power-unit settings list cascaded units, and frees it
// otherwise, so that the external-devices service and the Modbus server keep
// off a line the relay service drives. Saves the settings when the flag
// changed. 1 changed and saved; 0 nothing to change; negative: the save's code.
int rs485_1_ro_control(SerialConfig* serial, const CpdusConfig* cpdus, const ModelSettings* model);

PDU_DECLARE_SETTINGS_STAMP(checkSerialSettingsChanged, settingsSerialLastChangeUpdate)
