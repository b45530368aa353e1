// libtransfer: the Modbus RTU protocol of the automatic transfer switches
// (the internal one of a power unit and external ones on the RS-485 buses).
//
// No state of its own: everything lives in the caller's TransferSwitchContext,
// zeroed before atsInit. Bus access goes through libmbmaster and, for the
// display flags and the unit model text, through raw frames (rawframe.h).
// No export logs; results are the codes below. Calls for one bus must not
// overlap: the caller serialises them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/ats.h"
#include "pdu/devicelog.h"

struct MbDevice;

// Caller-owned, never shared between processes: natural alignment (the
// layout below is the 32-bit target's; on a 64-bit host the pointers grow).
struct TransferSwitchContext {
    AtsState state;  // last state read from the switch
    // Network data for the switch's display, filled by the caller: IPv4
    // address (4, network order), gateway (4), prefix length (1), IPv6
    // address (16), IPv6 gateway (16), IPv6 prefix length (1).
    uint8_t displayData[42];
    uint8_t displayFlags;
    uint8_t pad0;
    AtsConfig config;     // the settings wanted in the switch (read on first contact)
    uint8_t configKnown;  // from then on `config` is the reference
    uint8_t initialised;
    DeviceLogQueue messages;  // alarm and line messages for the caller
    MbDevice* stateDevice;
    MbDevice* configDevice;
    MbDevice* settingsDevice;
    MbDevice* displayDevice;
};
static_assert(offsetof(TransferSwitchContext, displayData) == 32);
static_assert(offsetof(TransferSwitchContext, displayFlags) == 74);
static_assert(offsetof(TransferSwitchContext, config) == 76);
static_assert(offsetof(TransferSwitchContext, configKnown) == 128);
static_assert(offsetof(TransferSwitchContext, initialised) == 129);
static_assert(offsetof(TransferSwitchContext, messages) == 130);
static_assert(sizeof(void*) != 4 || offsetof(TransferSwitchContext, stateDevice) == 1764);
static_assert(sizeof(void*) != 4 || sizeof(TransferSwitchContext) == 1780);

// atsSync results.
enum AtsSyncResult : int {
    ATS_NOT_READY = 1,
    ATS_POLLED = 2,
    ATS_POLLED_CONFIG = 3,  // polled; the settings were (re)read or the switch changed the priority line
    ATS_NO_ANSWER = 4,
};
// atsReadSW: 3 read. atsChangeAddr, atsChangePrior: 2 written.
// atsDisplayDataSend, atsPduModelSend: 2 done, 0 failed, 1 no display device.
enum AtsOpResult : int {
    ATS_OP_FAILED = 0,
    ATS_OP_NOT_READY = 1,
    ATS_OP_DONE = 2,
    ATS_OP_READ = 3,
    ATS_OP_NO_ANSWER = 4,
};

extern "C" {
// 0 ready; -1 no context or a device could not be made.
int atsInit(TransferSwitchContext* ctx, uint8_t address, uint8_t bus);
void atsDeinit(TransferSwitchContext* ctx);
int atsSync(TransferSwitchContext* ctx);
int atsReadSW(TransferSwitchContext* ctx);
int atsChangeAddr(TransferSwitchContext* ctx, uint8_t address);
// Line 1 A, 2 B, anything else no priority.
int atsChangePrior(TransferSwitchContext* ctx, uint32_t line);
int atsDisplayDataSend(TransferSwitchContext* ctx);
int atsPduModelSend(TransferSwitchContext* ctx, const char* model);
}

// The decoders of the switch's answers (data: byte count, then the registers
// high byte first; length: 1 + byte count). False when the answer does not
// have the registers asked for. Exposed for the tests and fuzz harnesses.
namespace transfer {
bool stateDecode(const uint8_t* data, int length, AtsState* state);
bool activeLineDecode(const uint8_t* data, int length, AtsState* state);
// 14 registers from 0x0010; `version` chooses the unit of current_max.
bool configDecode(const uint8_t* data, int length, const char* version, AtsConfig* config, uint16_t raw[14]);
bool versionDecode(const uint8_t* data, int length, char* text, size_t size);
// Register value of holding 0x0010 + index (index 0..13, 2 unused) for `config`.
uint16_t configEncode(const AtsConfig& config, int index);
// Software older than `than` by the part before "/" of the version text.
bool swOlderThan(const char* version, const char* than);
}  // namespace transfer
