// Configuration of a cascaded unit over the bus: the access key, the model
// text, the sockets configuration, the calibration gains, and the broadcast
// that returns every cascaded module to the unaddressed block. Every call
// runs with busLock held.
#pragma once

#include <cstdint>

#include "context.h"
#include "pdu/cpdus.h"
#include "pdu/powerunit.h"
#include "types.h"

namespace relayd {

constexpr uint16_t kRegModelText = 0x2802;  // 26 registers, two characters each
constexpr uint16_t kRegCalBankNum = 0x2A00;
constexpr uint16_t kRegCalBankGains = 0x2A01;
constexpr uint16_t kRegCalLoadNum = 0x2A13;
constexpr uint16_t kRegCalLoadGains = 0x2A14;
constexpr uint16_t kRegAccessKey = 0x3000;
constexpr uint16_t kRegSocketsConfig = 0x4000;
constexpr uint16_t kRegSocketsCommit = 0x4014;

// The key the modules expect (settings, read at the start of every pass).
void cpduAccessKeySet(uint32_t key);
uint32_t cpduAccessKey();
int cpduAccessKeySend(uint8_t address);
int cpduModelRead(CpduRecord* unit, ProgressFn progress);
// The first 52 characters of `model`, character 2k in the low byte of register k.
int cpduModelWrite(uint8_t address, const char* model);
// The modules and socket types of `entry`, then the commit behind the key.
int cpduSocketsConfigWrite(uint8_t address, const CpduConfig* entry);
int cpduSocketsConfigRead(uint8_t address, CpduConfig* entry);
int cpduCalibrationRead(uint8_t address, PduCalibrationConfig* record);
// object 1 load / 2 bank; parameter 1 voltage / 2 current / 3 power.
int cpduGainWrite(uint8_t address, uint32_t object, uint32_t index, uint32_t parameter, float gain);
int cpduCalibrationWrite(uint8_t unitId, uint8_t address, const PduCalibrationConfig* record);
void cascadeAddressesReset(ProgressFn progress);

// Socket type codes of the sockets configuration registers.
SocketType_t socketTypeFromBus(unsigned code);
unsigned socketTypeToBus(SocketType_t type);

}  // namespace relayd
