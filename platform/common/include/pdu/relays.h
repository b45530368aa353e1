// The relays report (kind 0, written by relayd) and the relay request channel
// ("/mq-relays-input", served by relayd) with its client calls.
//
// Layouts are the bytes that cross processes: little-endian, f32 IEEE 754,
// bool one byte, time values and enums 32-bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/reports.h"
#include "pdu/status.h"

// ---------------------------------------------------------------------------
// Shared enums of the power records. Their texts belong to the readers.

enum SocketType_t : uint32_t {
    // 0 to 3 are fixed by the modules' bus codes (unknown, schuko, C13, C19).
    SOCKET_TYPE_NONE = 0,
    SOCKET_TYPE_C13 = 1,
    SOCKET_TYPE_C19 = 2,
    SOCKET_TYPE_SCHUKO = 3,
    SOCKET_TYPE_C39 = 4,
    SOCKET_TYPE_C13L = 5,
    SOCKET_TYPE_C19L = 6,
    SOCKET_TYPE_C39L = 7,
};

enum BankBreakerState_t : uint32_t {
    BANK_BREAKER_NO_VOLTAGE = 0,
    BANK_BREAKER_ON = 1,
    BANK_BREAKER_TRIPPED = 2,
    BANK_BREAKER_NOT_MONITORED = 3,
};

enum AtsActiveLine_t : uint32_t {
    ATS_ACTIVE_LINE_UNKNOWN = 0,
    ATS_ACTIVE_LINE_NONE = 1,
    ATS_ACTIVE_LINE_A = 2,
    ATS_ACTIVE_LINE_B = 3,
};

enum AtsPriorityLine_t : uint32_t {
    ATS_PRIORITY_UNKNOWN = 0,
    ATS_PRIORITY_LINE_A = 1,
    ATS_PRIORITY_LINE_B = 2,
    ATS_PRIORITY_NONE = 3,
};

constexpr int kRelaysMaxUnits = 5;  // own unit and four cascaded units
constexpr int kRelaysMaxBanks = 6;
constexpr int kRelaysMaxPhases = 3;
constexpr int kRelaysMaxLoads = 42;  // outlets per unit

// ---------------------------------------------------------------------------
// The relays report.

#pragma pack(push, 4)

struct RelaysReportBank {
    PduStatus_t status;
    uint8_t phaseIdx;
    uint8_t idxInPhase;
    uint8_t measureIsValid;
    uint8_t pad0;
    float power;
    float current;
    float voltage;
    BankBreakerState_t breakerState;
    float reactivePower;
    float apparentPower;
    uint8_t energyIsValid;
    uint8_t pad1[3];
    uint32_t activeEnergy;
    uint32_t reactiveEnergy;
    uint32_t apparentEnergy;
    int32_t timestamp;
};
static_assert(sizeof(RelaysReportBank) == 52);
static_assert(offsetof(RelaysReportBank, phaseIdx) == 4);
static_assert(offsetof(RelaysReportBank, measureIsValid) == 6);
static_assert(offsetof(RelaysReportBank, power) == 8);
static_assert(offsetof(RelaysReportBank, breakerState) == 20);
static_assert(offsetof(RelaysReportBank, energyIsValid) == 32);
static_assert(offsetof(RelaysReportBank, activeEnergy) == 36);
static_assert(offsetof(RelaysReportBank, timestamp) == 48);

struct RelaysReportPhase {
    char name[5];
    uint8_t measureIsValid;
    uint8_t pad0[2];
    float power;
    float current;
    float voltage;
    float reactivePower;
    float apparentPower;
    uint8_t energyIsValid;
    uint8_t pad1[3];
    uint32_t activeEnergy;
    uint32_t reactiveEnergy;
    uint32_t apparentEnergy;
    int32_t timestamp;
};
static_assert(sizeof(RelaysReportPhase) == 48);
static_assert(offsetof(RelaysReportPhase, measureIsValid) == 5);
static_assert(offsetof(RelaysReportPhase, power) == 8);
static_assert(offsetof(RelaysReportPhase, apparentPower) == 24);
static_assert(offsetof(RelaysReportPhase, energyIsValid) == 28);
static_assert(offsetof(RelaysReportPhase, activeEnergy) == 32);
static_assert(offsetof(RelaysReportPhase, timestamp) == 44);

struct RelaysReportLoad {
    char name[21];
    uint8_t pad0[3];
    SocketType_t socketType;
    uint8_t isOn;
    uint8_t phaseIdx;
    uint8_t bankIdx;
    uint8_t pad1;
    PduStatus_t status;
    uint8_t hasControl;
    uint8_t hasMeasure;
    uint8_t isGone;
    uint8_t pad2;
    float power;
    float current;
    uint8_t energyIsValid;
    uint8_t pad3[3];
    uint32_t activeEnergy;
    int32_t timestamp;
};
static_assert(sizeof(RelaysReportLoad) == 60);
static_assert(offsetof(RelaysReportLoad, socketType) == 24);
static_assert(offsetof(RelaysReportLoad, isOn) == 28);
static_assert(offsetof(RelaysReportLoad, phaseIdx) == 29);
static_assert(offsetof(RelaysReportLoad, bankIdx) == 30);
static_assert(offsetof(RelaysReportLoad, status) == 32);
static_assert(offsetof(RelaysReportLoad, hasControl) == 36);
static_assert(offsetof(RelaysReportLoad, isGone) == 38);
static_assert(offsetof(RelaysReportLoad, power) == 40);
static_assert(offsetof(RelaysReportLoad, current) == 44);
static_assert(offsetof(RelaysReportLoad, energyIsValid) == 48);
static_assert(offsetof(RelaysReportLoad, activeEnergy) == 52);
static_assert(offsetof(RelaysReportLoad, timestamp) == 56);

// The internal transfer switch's state as the switch library keeps it.
struct RelaysReportAtsState {
    AtsActiveLine_t activeLine;
    uint16_t a_voltage;
    uint16_t b_voltage;
    float output_current;
    uint16_t totalPower;
    uint16_t pad0;
    float a_freq;
    float b_freq;
    uint32_t alarmFlags;
    uint32_t uptime;
};
static_assert(sizeof(RelaysReportAtsState) == 32);

struct RelaysReportAts {
    PduStatus_t status;
    uint8_t isGone;
    uint8_t pad0[3];
    RelaysReportAtsState state;
    AtsPriorityLine_t priorLine;
    uint8_t swIsNew;
    uint8_t pad1[3];
    int32_t timestamp;
};
static_assert(sizeof(RelaysReportAts) == 52);
static_assert(offsetof(RelaysReportAts, isGone) == 4);
static_assert(offsetof(RelaysReportAts, state) == 8);
static_assert(offsetof(RelaysReportAts, state) + offsetof(RelaysReportAtsState, a_voltage) == 12);
static_assert(offsetof(RelaysReportAts, state) + offsetof(RelaysReportAtsState, b_voltage) == 14);
static_assert(offsetof(RelaysReportAts, state) + offsetof(RelaysReportAtsState, output_current) == 16);
static_assert(offsetof(RelaysReportAts, state) + offsetof(RelaysReportAtsState, totalPower) == 20);
static_assert(offsetof(RelaysReportAts, state) + offsetof(RelaysReportAtsState, a_freq) == 24);
static_assert(offsetof(RelaysReportAts, state) + offsetof(RelaysReportAtsState, b_freq) == 28);
static_assert(offsetof(RelaysReportAts, state) + offsetof(RelaysReportAtsState, alarmFlags) == 32);
static_assert(offsetof(RelaysReportAts, state) + offsetof(RelaysReportAtsState, uptime) == 36);
static_assert(offsetof(RelaysReportAts, priorLine) == 40);
static_assert(offsetof(RelaysReportAts, swIsNew) == 44);
static_assert(offsetof(RelaysReportAts, timestamp) == 48);

struct RelaysReportPdu {
    char name[21];
    uint8_t bankNum;
    uint8_t pad0[2];
    RelaysReportBank banks[kRelaysMaxBanks];
    uint8_t phaseNum;
    uint8_t pad1[3];
    RelaysReportPhase phases[kRelaysMaxPhases];
    float pTotal;
    float totalReactivePower;
    float totalApparentPower;
    uint8_t energyIsValid;
    // The three power totals add only the banks that were measured: partial
    // when a bank's meter is lost, lost (no figure at all) when every bank's
    // is. Both clear when every bank counts.
    uint8_t totalPowerIsPartial;
    uint8_t totalPowerIsLost;
    uint8_t pad2;
    uint32_t totalActiveEnergy;
    uint32_t totalReactiveEnergy;
    uint32_t totalApparentEnergy;
    uint8_t loadNum;
    uint8_t pad3[3];
    RelaysReportLoad loads[kRelaysMaxLoads];
    uint8_t mdu_sw_the_same;
    uint8_t mdu_sw_is_new;
    uint8_t hasInternalAts;
    uint8_t pad4;
    RelaysReportAts internalAts;
};
static_assert(sizeof(RelaysReportPdu) == 3092);
static_assert(offsetof(RelaysReportPdu, bankNum) == 21);
static_assert(offsetof(RelaysReportPdu, banks) == 24);
static_assert(offsetof(RelaysReportPdu, phaseNum) == 336);
static_assert(offsetof(RelaysReportPdu, phases) == 340);
static_assert(offsetof(RelaysReportPdu, pTotal) == 484);
static_assert(offsetof(RelaysReportPdu, totalReactivePower) == 488);
static_assert(offsetof(RelaysReportPdu, totalApparentPower) == 492);
static_assert(offsetof(RelaysReportPdu, energyIsValid) == 496);
static_assert(offsetof(RelaysReportPdu, totalPowerIsPartial) == 497);
static_assert(offsetof(RelaysReportPdu, totalPowerIsLost) == 498);
static_assert(offsetof(RelaysReportPdu, totalActiveEnergy) == 500);
static_assert(offsetof(RelaysReportPdu, totalApparentEnergy) == 508);
static_assert(offsetof(RelaysReportPdu, loadNum) == 512);
static_assert(offsetof(RelaysReportPdu, loads) == 516);
static_assert(offsetof(RelaysReportPdu, mdu_sw_the_same) == 3036);
static_assert(offsetof(RelaysReportPdu, mdu_sw_is_new) == 3037);
static_assert(offsetof(RelaysReportPdu, hasInternalAts) == 3038);
static_assert(offsetof(RelaysReportPdu, internalAts) == 3040);

struct RelaysReport {
    uint8_t num;  // units in the report: the own unit and the cascaded ones
    uint8_t pad0[3];
    RelaysReportPdu pdu[kRelaysMaxUnits];
    int32_t lastTimeUpdated;
    int32_t lastTimeRequested;
};
static_assert(sizeof(RelaysReport) == 15472);
static_assert(offsetof(RelaysReport, pdu) == 4);
static_assert(offsetof(RelaysReport, lastTimeUpdated) == 15464);
static_assert(offsetof(RelaysReport, lastTimeRequested) == 15468);

#pragma pack(pop)

// Reader side: copies the whole report out of an attached segment under its
// lock. 0 when the whole report was copied.
int reportRelaysParse(const ReportShmem* handle, RelaysReport* copy);

// (phase index, index within the phase) of bank `bank` of a unit with
// `bankNum` banks: 1 -> (0,0); 2 -> (0,i); 3 -> (i,0); 6 -> (i/2, i%2);
// any other count (0,0).
void bankAndPhaseIndexesGet(uint8_t bank, uint8_t bankNum, uint8_t* phaseIdx, uint8_t* idxInPhase);
// The bank number back from the two (an outlet's phaseIdx and bankIdx in the report).
uint8_t bankIndexFromPhase(uint8_t phaseIdx, uint8_t idxInPhase, uint8_t bankNum);

// ---------------------------------------------------------------------------
// The relay request channel.

constexpr const char* kRelaysQueueName = "/mq-relays-input";
constexpr long kRelaysQueueDepth = 10;
constexpr long kRelaysQueueMessageSize = 140;
constexpr unsigned kRelaysReplyPriority = 12;
constexpr long kRelaysReplyQueueDepth = 10;

enum RelaysCommand : uint32_t {
    RELAYS_CMD_LOAD_SWITCH = 1,
    RELAYS_CMD_LOAD_SWITCH_GLOBAL = 2,
    RELAYS_CMD_LOAD_REBOOT = 3,
    RELAYS_CMD_LOAD_REBOOT_WDG = 4,
    RELAYS_CMD_CPDU_ADD = 5,
    RELAYS_CMD_CPDUS_RESET = 6,
    RELAYS_CMD_CPDU_SELECT = 7,
    RELAYS_CMD_CPDUS_RESCAN = 8,
    RELAYS_CMD_CALIBRATION_UPDATE = 9,
    RELAYS_CMD_ENERGY_RESET = 10,
    RELAYS_CMD_ATS_BUTTONS_TEST = 11,
    RELAYS_CMD_FACTORY_CONF_WRITE = 12,
    RELAYS_CMD_MODEL_WRITE = 13,
    RELAYS_CMD_CALIBRATION_READ = 14,
    RELAYS_CMD_GAIN_WRITE = 15,
    // Several outlets of one unit in one request (a Modbus write of several
    // coils): accepted, saved and switched together, so no request of
    // another client comes in between. No reply.
    RELAYS_CMD_LOADS_SWITCH = 16,
};

// Switching commands (1, 2 and 16) are accepted by relayd: it saves the
// outlets' new states (the relay-state file, on storage) and only then sends
// the receipt, whose value tells the client whether the switch was accepted.
// A switch that waits in the queue past `acceptBefore` (CLOCK_MONOTONIC,
// milliseconds, cut to 32 bits; 0: no limit) is refused and nothing is
// switched: a client that stopped waiting has answered "not done".
#pragma pack(push, 4)
struct RelaysRequest {
    uint32_t cmd;  // RelaysCommand
    int8_t cpdu;   // 0 own unit, 1-4 cascaded; command 7: negative = all
    uint8_t load;  // commands 1, 3: index in the unit; 2: global index; 16: the first
    union {
        uint8_t state;      // commands 1, 2: 0 off, 1 on
        uint8_t loadCount;  // command 16: outlets from `load` on, 1-42
    };
    union {
        char model[53];                       // command 13
        uint8_t loadStates[kRelaysMaxLoads];  // command 16: per outlet, 0 off, 1 on
    };
    union {
        uint32_t object;        // command 15: 1 load, 2 bank
        uint32_t acceptBefore;  // commands 1, 2, 16: see above
    };
    union {
        uint32_t index;       // command 15
        uint32_t receiptTag;  // commands 1, 2, 16: 1-63, sent back in the receipt; 0 none
    };
    uint32_t parameter;     // command 15: 1 voltage, 2 current, else power gain
    float value;            // command 15
    char receiptQueue[32];  // empty: no receipt
    char replyQueue[32];    // empty: no reply
};
#pragma pack(pop)
static_assert(sizeof(RelaysRequest) == 140);
static_assert(offsetof(RelaysRequest, cpdu) == 4);
static_assert(offsetof(RelaysRequest, load) == 5);
static_assert(offsetof(RelaysRequest, state) == 6);
static_assert(offsetof(RelaysRequest, loadCount) == 6);
static_assert(offsetof(RelaysRequest, model) == 7);
static_assert(offsetof(RelaysRequest, loadStates) == 7);
static_assert(offsetof(RelaysRequest, object) == 60);
static_assert(offsetof(RelaysRequest, acceptBefore) == 60);
static_assert(offsetof(RelaysRequest, index) == 64);
static_assert(offsetof(RelaysRequest, receiptTag) == 64);
static_assert(offsetof(RelaysRequest, parameter) == 68);
static_assert(offsetof(RelaysRequest, value) == 72);
static_assert(offsetof(RelaysRequest, receiptQueue) == 76);
static_assert(offsetof(RelaysRequest, replyQueue) == 108);

// One byte, sent as soon as a request was taken; for a switching command once
// it was accepted or refused: the request's receiptTag, with
// kRelaysReceiptRefused added when nothing is switched (the time to accept it
// had passed, or the new states could not be saved), and kRelaysReceiptLost
// too when nobody would carry it out (an outlet whose module is lost or that
// does not exist). 0 for other commands.
using RelaysReceipt = uint8_t;
static_assert(sizeof(RelaysReceipt) == 1);
constexpr RelaysReceipt kRelaysReceiptTagMask = 0x3F;
constexpr RelaysReceipt kRelaysReceiptLost = 0x40;
constexpr RelaysReceipt kRelaysReceiptRefused = 0x80;

// The clock of acceptBefore: CLOCK_MONOTONIC in milliseconds, cut to 32 bits
// (the same for every process of the board).
uint32_t relaysClockMs();
// Whether a request's acceptBefore has passed at `nowMs` (relaysClockMs).
bool relaysAcceptPassed(uint32_t acceptBefore, uint32_t nowMs);

enum relays_response_type_t : uint32_t {
    RELAYS_RESP_GAIN_WRITE_FAILED = 0,
    RELAYS_RESP_LOAD_SWITCHED = 1,
    RELAYS_RESP_LOAD_SWITCH_FAILED = 2,  // known to readers; relayd never sends it
    RELAYS_RESP_CPDU_ADDED = 3,
    RELAYS_RESP_CPDU_NOT_FOUND = 4,
    RELAYS_RESP_CPDUS_RESET_FAILED = 5,  // known to readers; relayd never sends it
    RELAYS_RESP_CPDUS_RESET = 6,
    RELAYS_RESP_ATS_TEST_PASSED = 7,
    RELAYS_RESP_ATS_TEST_FAILED = 8,
    RELAYS_RESP_FACTORY_CONF_WRITTEN = 9,
    RELAYS_RESP_FACTORY_CONF_FAILED = 10,
    RELAYS_RESP_MODEL_WRITTEN = 11,
    RELAYS_RESP_MODEL_FAILED = 12,
    RELAYS_RESP_GAIN_WRITTEN = 13,
    RELAYS_RESP_CALIBRATION_EXPORTED = 14,
    // Command 14 when the exchange file could not be written.
    RELAYS_RESP_CALIBRATION_EXPORT_FAILED = 15,
};

struct RelaysResponse {
    uint32_t code;     // relays_response_type_t
    uint16_t loadIdx;  // code 1: the switched load within its unit
    uint16_t cpduId;   // the unit where the code names one, else 0
};
static_assert(sizeof(RelaysResponse) == 8);
static_assert(offsetof(RelaysResponse, loadIdx) == 4);
static_assert(offsetof(RelaysResponse, cpduId) == 6);

// ---------------------------------------------------------------------------
// Relay client (caller side). One client per process: pduRelaysBegin opens the
// request queue (made as relayd makes it when relayd has not started yet: the
// requests wait there for it) and the caller's own receipt queue (clientQueue, e.g.
// "/mq-relays-out-cli"); every request names it as its receipt queue.
// A request call other than a switch returns 0 when the request was queued
// for relayd (relayd's one-byte receipt follows on the client queue and is
// drained by the next call); non-zero when the client is not open, the queue
// is full or too many receipts are owed for the receipt queue to hold another.
// replyQueue may be null or empty: no reply is sent.

int pduRelaysBegin(const char* clientQueue);
void pduRelaysEnd();
// Sends a request as it stands (fields the caller did not set must be zero);
// fills receiptQueue with the client queue. 0 when queued.
int pduRelaysRequestSend(RelaysRequest* request);

// Switching calls (commands 1, 2, 16) return only once relayd has accepted
// the switch, that is saved the outlets' new states, or once waitMs have
// passed since the request arrived (`arrivedMs`, relaysClockMs(); 0: the
// call): kRelaysAccepted; kRelaysBusy when relayd did not accept it in time
// or refused it (then it never switches anything of it: the request expires
// in the queue); kRelaysLost when relayd refused it because nobody would
// carry it out (an outlet of a lost module, or none at all); negative when
// the client is not open. A caller answers "done" only on kRelaysAccepted.
// The wait ends a quarter of waitMs after the request's acceptBefore, the
// time relayd has to save and answer a switch it took just in time. Threads
// of one client switch at once: none waits for another's answer.
constexpr int kRelaysAccepted = 0;
constexpr int kRelaysBusy = 1;
constexpr int kRelaysLost = 2;
// The wait of pduRelaysLoadSwitch and pduRelaysLoadSwitchByGlobalIdx: below
// the limits of the web's and the console's requests, and long enough for a
// relayd that holds the bus for a unit's set-up.
constexpr int kRelaysAcceptWaitMs = 3000;
int pduRelaysSwitchSend(RelaysRequest* request, int waitMs, uint32_t arrivedMs = 0);

int pduRelaysLoadSwitch(uint8_t cpdu, uint8_t load, uint8_t state, const char* replyQueue);
// Outlets first .. first + count - 1 of one unit to states[0 .. count - 1],
// all in one request (count 1-42); no reply.
int pduRelaysLoadsSwitch(uint8_t cpdu, uint8_t first, uint8_t count, const uint8_t* states, int waitMs,
                         uint32_t arrivedMs = 0);
int pduRelaysLoadSwitchByGlobalIdx(uint8_t globalIdx, uint8_t state, const char* replyQueue);
int pduRelaysLoadReboot(uint8_t cpdu, uint8_t load, const char* replyQueue);
int pduRelaysLoadRebootWdg(const char* replyQueue);
int pduRelaysCpduAdd(const char* replyQueue);
int pduRelaysCpdusReset(const char* replyQueue);
int pduRelaysCpduSelect(int8_t cpdu, const char* replyQueue);
int pduRelaysCpdusRescan(const char* replyQueue);
int pduRelaysCalibrationUpdate(uint8_t cpdu, const char* replyQueue);
int pduRelaysEnergyReset(uint8_t cpdu, const char* replyQueue);
int pduAtsButtonsTestStart(const char* replyQueue);
int pduRelaysCpduFactoryConfWrite(uint8_t cpdu, const char* replyQueue);
int pduRelaysCpduModelWrite(uint8_t cpdu, const char* model, const char* replyQueue);
int pduRelaysCpduCalibrationRead(uint8_t cpdu, const char* replyQueue);

// Reply side. The reply queue is created when missing (10 messages of 8 bytes).
// Get: takes one reply without waiting; TimedGet waits up to `seconds`.
// 0 when a reply was taken. Clear drops every waiting reply; 0 when the queue
// could be opened.
int pduRelaysFeedbackResponseGet(const char* replyQueue, RelaysResponse* response);
int pduRelaysFeedbackResponseTimedGet(const char* replyQueue, RelaysResponse* response, int seconds);
// Wait: waits for a reply as long as it takes, or until wakeFd (-1: none)
// becomes readable (a stop signal); a reply that waits already is taken
// first. 0 a reply taken; 1 woken by wakeFd; -1 the queue cannot be opened
// or read.
int pduRelaysFeedbackResponseWait(const char* replyQueue, RelaysResponse* response, int wakeFd);
int pduRelaysFeedbackResponseClear(const char* replyQueue);
