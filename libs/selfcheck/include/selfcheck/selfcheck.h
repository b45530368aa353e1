// libselfcheck: the production-line self-test of the controller.
//
// A staged run (factory-selftest):
//
//   SelftestConfig config{};            // zeroed; the library never clears slots
//   copy the model text into config.model; set board, stage, waitHours, operatorNumber
//   selftestConfigLoad(&config);        // fills the slots for stage and model
//   if (imitatorSelfTestInit(config.board, config.stage) == 1) {
//       selftestLaunch(&config);        // 1 when every test that ran passed
//       printTestsResults(&config);     // the failed slots, one table row each
//       imitatorSelfTestDeinit(config.board, config.stage);
//   }
//
// The console's service mode: imitatorSelfTestInit(0, SELFTEST_STAGE_CONSOLE)
// stops the services, single tests run as test(SELFTEST_STAGE_CONSOLE, 0, nullptr),
// imitatorSelfTestDeinit(0, SELFTEST_STAGE_CONSOLE) starts them again.
//
// A test is int test(int stage, int board, void* arg): 0 passed, else the
// SelftestError code of the first fault found; selftestErrorText(code) is
// its text. Every wait goes through the library's clock (selfcheck/clock.h).
//
// Operator dialogue: at stage 0 messages and answers go over serial line 2
// (the operator's terminal); at other stages to standard output and from
// standard input.
//
// Serial lines: line 1 is RS-485 #1 (the test rig at 9600 8N1, the test
// stand's Modbus units at 115200); between imitatorSelfTestInit and
// imitatorSelfTestDeinit it stays connected at the rig settings on the main
// board, and tests that borrow it give it back that way.
//
// The tests themselves: selfcheck/hwtests.h (inputs, outputs, supplies,
// buses, peripherals), selfcheck/clocktests.h (the clock chip),
// selfcheck/calibration.h (energy meters and the test stand),
// selfcheck/screens.h (the panel), selfcheck/rig.h (the rig's frame link).
#pragma once

#include <cstddef>
#include <cstdint>

#include "selfcheck/calibration.h"
#include "selfcheck/clocktests.h"
#include "selfcheck/hwtests.h"
#include "selfcheck/rig.h"
#include "selfcheck/screens.h"

// ---- Stages and boards ----------------------------------------------------

enum SelftestStage : int {
    SELFTEST_STAGE_FIRST = 0,    // "first"/"mount": operator on serial line 2
    SELFTEST_STAGE_SECOND = 1,   // "second"/"asmbl": the panel shows the running test
    SELFTEST_STAGE_THIRD = 2,    // "third": after the waiting time
    SELFTEST_STAGE_CONSOLE = 3,  // the console's service mode
};

enum SelftestBoard : int {
    SELFTEST_BOARD_MAIN = 0,
    SELFTEST_BOARD_DAUGHTER = 1,
    SELFTEST_BOARD_CROSS = 2,
};

// ---- Error codes ------------------------------------------------------------
// Named codes; ranges are first + index (DIN #n of the main board is
// SELFTEST_ERR_DIN + n - 1, and so on).
enum SelftestError : int {
    SELFTEST_OK = 0,
    SELFTEST_ERR_INTERNAL = 1,
    SELFTEST_ERR_SERVER = 2,
    SELFTEST_ERR_DIN = 3,            // 3..8, DIN #1..#6
    SELFTEST_ERR_DOUT = 9,           // 9..14, DOUT #1..#6
    SELFTEST_ERR_AIN = 15,           // 15..16, AIN #1..#2
    SELFTEST_ERR_DIN_DAUGHTER = 17,  // 17..22, DIN #7..#12
    SELFTEST_ERR_AIN_DAUGHTER = 23,  // 23..24, AIN #3..#4
    SELFTEST_ERR_ACCEL_MISSING = 25,
    SELFTEST_ERR_ACCEL = 26,
    SELFTEST_ERR_1W_1_MISSING = 27,
    SELFTEST_ERR_1W_1_VALUE = 28,
    SELFTEST_ERR_1W_2_MISSING = 29,
    SELFTEST_ERR_1W_2_VALUE = 30,
    SELFTEST_ERR_CURLIM_GEN2V3 = 31,
    SELFTEST_ERR_SNS_LOW_NO_LOAD = 32,
    SELFTEST_ERR_SNS_LOW_SMALL_LOAD = 33,
    SELFTEST_ERR_SNS_HIGH_OFF = 34,
    SELFTEST_ERR_SNS_LOW_AFTER = 35,
    SELFTEST_ERR_OUT_LOW_NO_LOAD = 36,
    SELFTEST_ERR_OUT_LOW_SMALL_LOAD = 37,
    SELFTEST_ERR_OUT_HIGH_OFF = 38,
    SELFTEST_ERR_OUT_LOW_AFTER = 39,
    SELFTEST_ERR_RTC_MISSING = 40,
    SELFTEST_ERR_RTC_STOPPED = 41,
    SELFTEST_ERR_RTC_WAIT = 42,
    SELFTEST_ERR_RTC_DRIFT = 43,
    SELFTEST_ERR_RTC_IO = 44,
    SELFTEST_ERR_STAND_METER = 45,
    SELFTEST_ERR_RS485_1 = 46,
    SELFTEST_ERR_RS485_1_DATA = 47,
    SELFTEST_ERR_RS485_2 = 48,
    SELFTEST_ERR_RS485_2_DATA = 49,
    SELFTEST_ERR_RS232 = 50,
    SELFTEST_ERR_RS232_DATA = 51,
    SELFTEST_ERR_RS485_3 = 52,
    SELFTEST_ERR_BUTTON = 53,
    SELFTEST_ERR_RIG_RELAYS = 54,
    SELFTEST_ERR_STATLED_RED = 66,
    SELFTEST_ERR_STATLED_GREEN = 67,
    SELFTEST_ERR_STATLED_OFF = 68,
    SELFTEST_ERR_LAN2_MISSING = 69,
    SELFTEST_ERR_LAN2_SPEED = 70,
    SELFTEST_ERR_LAN2_SERVER = 71,
    SELFTEST_ERR_EMETER1_MISSING = 72,
    SELFTEST_ERR_EMETER2_MISSING = 73,
    SELFTEST_ERR_STAND_MISSING = 74,
    SELFTEST_ERR_STAND_UNPOWERED = 75,
    SELFTEST_ERR_DISPLAY_MISSING = 76,
    SELFTEST_ERR_CHECKERBOARD = 77,
    SELFTEST_ERR_CHECKERBOARD_INV = 78,
    SELFTEST_ERR_KEY_NONE = 79,
    SELFTEST_ERR_KEY_WRONG = 80,
    SELFTEST_ERR_EXPANDER_MISSING = 81,
    SELFTEST_ERR_EXPANDER_CHANNEL = 82,  // 82..87, channel #1..#6
    SELFTEST_ERR_SD_MISSING = 88,
    SELFTEST_ERR_USB2_MISSING = 89,
    SELFTEST_ERR_USB3_MISSING = 90,
    SELFTEST_ERR_USBC_MISSING = 91,
    SELFTEST_ERR_SD_WRITE = 92,  // 92 write, 93 read, 94 compare; USB-2 +3, USB-3 +6, USB-C +9
    SELFTEST_ERR_SD_READ = 93,
    SELFTEST_ERR_SD_COMPARE = 94,
    SELFTEST_ERR_USBC_CC = 104,
    SELFTEST_ERR_EEPROM_MISSING = 105,
    SELFTEST_ERR_EEPROM = 106,
    SELFTEST_ERR_PHASE = 107,        // 107..109, VM1..VM3
    SELFTEST_ERR_CALIBRATION = 110,  // 110..115, channel #1..#6
    SELFTEST_ERR_EXTERNAL_MODULE = 116,
    SELFTEST_ERROR_COUNT = 117,
};

// The width, in characters, every error text is padded to.
constexpr int kSelftestErrorTextWidth = 74;

// The text of a code, right-padded with blanks to 74 characters (the texts
// are Cyrillic UTF-8: characters, not bytes). "" for a code out of range.
const char* selftestErrorText(int code);
// The same texts, indexed by code (SELFTEST_ERROR_COUNT entries).
extern const char* const* const selftestErrorTexts;

// ---- Slots, the test table and the run record ------------------------------

typedef int (*SelftestFunction)(int stage, int board, void* arg);

enum { SELFTEST_SLOTS = 25, SELFTEST_NAME_SIZE = 20 };

// Slot numbers (the index in selftestTable and in SelftestConfig::slots).
enum SelftestSlotIndex : int {
    SLOT_EMETER_M1 = 0,
    SLOT_EMETER_M2 = 1,
    SLOT_EMETER_M3 = 2,
    SLOT_RS485_1 = 3,
    SLOT_MDU_PORT = 4,
    SLOT_DIN = 5,
    SLOT_DOUT = 6,
    SLOT_AIN = 7,
    SLOT_ACCEL = 8,
    SLOT_1WIRE = 9,
    SLOT_RTC = 10,
    SLOT_AUTONOMOUS_RTC = 11,
    SLOT_CURLIM = 12,
    SLOT_RS485_2 = 13,
    SLOT_STATUS_LED = 14,
    SLOT_BUTTON = 15,
    SLOT_DISPLAY = 16,
    SLOT_DISPLAY_BUTTONS = 17,
    SLOT_VOLTAGE_DETECTOR = 18,
    SLOT_CURLIM_RS485 = 19,
    SLOT_SD = 20,
    SLOT_USB_A = 21,
    SLOT_USB_C = 22,
    SLOT_LAN2 = 23,
    SLOT_EEPROM = 24,
};

struct SelftestSlot {
    char name[SELFTEST_NAME_SIZE];  // from selftestTable
    SelftestFunction run;           // nullptr: empty slot, skipped
    int result;                     // the test's code once it ran (0 before)
    void* arg;                      // third argument of run
};

struct SelftestConfig {
    char model[8];  // model code text, e.g. "M1"
    int board;      // SelftestBoard
    int stage;      // SelftestStage 0, 1 or 2
    SelftestSlot slots[SELFTEST_SLOTS];
    uint8_t waitHours;       // hours between stages 1 and 2; 255 = not given
    uint8_t gen2v3;          // the tool's gen2v3 flag (not read here)
    uint8_t operatorNumber;  // operator 0..255
};

struct SelftestTableEntry {
    const char* name;
    SelftestFunction run;
};
extern const SelftestTableEntry selftestTable[SELFTEST_SLOTS];

// The services the console's service mode stops and starts, in this order.
extern const char* const servicesNameList[];
extern const int servicesCount;  // 11

// ---- A run --------------------------------------------------------------------

// Fills the slots for config->stage and config->model. -1 without a record, else 0.
int selftestConfigLoad(SelftestConfig* config);
// Prepares a run: 1 when it may start; 0 when the services did not stop (console mode).
int imitatorSelfTestInit(int board, int stage);
// Runs the filled slots: 1 when every test that ran passed, else 0 (also without a record).
int selftestLaunch(SelftestConfig* config);
// Prints "ВСЕ ТЕСТЫ ПРОШЛИ!" or the table of failed slots (through sendMessageToUser).
void printTestsResults(const SelftestConfig* config);
// Ends a run (and in console mode starts the services again).
void imitatorSelfTestDeinit(int board, int stage);

// ---- Operator dialogue, services, lines ---------------------------------------

// One operator message, printf-formatted (at most 255 bytes kept). Nothing when fmt is null.
void sendMessageToUser(int stage, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Stage 0: one receive of at most length bytes on serial line 2, the count
// received. Other stages: one word of at most 5 characters from standard
// input into buffer; 2 when a word was read, else 0.
int operatorAnswerRead(int stage, char* buffer, int length);
// True (1) when the operator answered yes: more than one byte holding 'y' or 'Y'.
int operatorConfirm(int stage);

// True when a process whose program name is exactly name runs.
bool serviceIsRunning(const char* name);
// Waits up to seconds for every listed service to be running (wanted true)
// or stopped, then 2 s more. True when they all reached it in time.
bool servicesWaitState(int seconds, bool wanted);

struct SerialBusEntry;
// The rig line's settings (9600 8N1, mode, frame gap 60 ms, read time-out
// 200 ms) and serialInit: serialInit's result.
int initSerialForImitator(SerialBusEntry* line, int mode);
// The operator line's settings (as the rig's, read time-out 60 s) and serialInit.
int operatorLineInit(SerialBusEntry* line);
// Line 1 at the test stand's settings (115200 8N1, read time-out 200 ms) and
// serialInit: true when it opened.
bool standBusOpen();
// Line 1 back at the rig settings, connected.
void standBusClose();
