// libboard: board support of the controller.
//
// Serial lines (the bus table), the bus multiplexer, the Modbus CRC, GPIO
// lines, ADC channels, EEPROM fields, the energy-meter chips, the bank
// detectors and the hit detector. Plain C interface: services written in C
// and C++ link it alike, and callbacks are ordinary function pointers.
//
// Serial lines
// ------------
// The bus table `mb` holds `mbSize` entries; entry n is serial line n:
//
//   line 0  no serial line: the 1-Wire bus, reached through the multiplexer
//   line 1  RS-485 #1  /dev/ttyS1  (the unit's internal bus)
//   line 2  RS-485 #2  /dev/ttyS2
//   line 3  RS-485 #3  /dev/ttyS3
//   line 4  RS-232     /dev/ttyS4
//
// A caller writes the line parameters into the entry and opens the line with
// serialInit. A frame exchange is serialConnect, serialTxData, serialRxData;
// serialDisconnect (or the end of the owner's serialRxData) frees the line.
//
// serialConnect claims the line for the calling thread, so that exchanges of
// different threads do not interleave. The claim ends when its owner's
// serialRxData returns (the answer is in) or at serialDisconnect, so callers
// that never disconnect (connect, send, read) block nobody; it lapses 200 ms
// after the read time-out that followed the owner's connect or last send, so
// an owner that sends without reading (a broadcast) does not either.
// Another thread's serialConnect waits for the end of the claim, at most the
// line's read time-out plus one second, and then fails (-2). Connecting again
// from the owning thread renews the claim. The claim does not stop a thread
// that sends or reads without connecting (the transparent bridge in full mode
// connects once and then only selects the line on the multiplexer).
// Processes do not exclude each other: each line has one user process.
//
// serialRxData waits up to the read time-out (`timeout`, in 100 ms) for the
// first byte, then reads until the frame ends. In RTU mode (`mode` 1, the
// default) a frame ends as soon as it is at least 4 bytes long and its CRC
// checks out, so a good Modbus frame costs no waiting. Otherwise it ends
// when the line has been silent for the frame gap: `frameGapUs` when set,
// else 3.5 character times at the line's baud rate but never less than
// SERIAL_MIN_FRAME_GAP_US (pseudo-terminals and a busy host deliver a frame
// in pieces; the long gap only costs time after frames that do not check out).
//
// The rest of the board
// ---------------------
// GPIO lines, ADC channels, EEPROM fields, energy-meter chip values, bank
// detectors and the hit detector live on the board's I/O controller. This
// library reaches it through one persistent connection per process to the
// Unix stream socket "/run/pdusim.sock" (one text command a line, one reply
// line: "board get <key>" -> "ok <value>" | "err <text>", "board set <key>
// <value>" -> "ok" | "err <text>", "board mget <key> <key> ..." -> "ok <value>
// <value> ..." with "-" for a key without a value). The connection is shared
// by all threads (one request at a time) and made again after a failure; a
// process that forks gets its own connection in the child. When the controller cannot be
// reached an operation fails the way its description says (-1, or 0 for the
// energy-meter readings).
//
// Keys (n = line or channel number, decimal):
//   gpio.<line>                 level 0/1 (global GPIO line number, e.g. 128, 196)
//   gpio.<line>.dir             "in" / "out", written by the init calls; "released" by gpioLineDeinit
//   gpio.<line>.flag            the flag of gpioLineInitInput
//   gpio.<line>.edge            the edge code of gpioLineSetInputEdge
//   gpio.<line>.edges           count of edges seen on an input line (the controller's)
//   adc.<ch>                    channel value in mV
//   adc.restarts                count of adcRestart calls
//   eeprom.present              1 when the EEPROM answers (missing: present when eeprom.serial is set)
//   eeprom.serial               controller serial number (text)
//   eeprom.hwrev                hardware revision (text)
//   eeprom.mac0, eeprom.mac1    MAC addresses of LAN 0 and LAN 1 ("aa:bb:cc:dd:ee:ff")
//   eeprom.crossboard_serial    serial number of the power unit (unsigned)
//   eeprom.version              layout version of the configuration area (1..3)
//   eeprom.calibration          chip gains copied in: "<voltage>/<current>" of the six channels, blank-separated
//   eeprom.test                 the self-test's scratch cell
//   eeprom.fail                 1: every EEPROM write fails
//   emeter.<ch>.voltage         0.01 V            (ch 0..5; chip 1: 0..2, chip 2: 3..5)
//   emeter.<ch>.current         mA
//   emeter.<ch>.power           W
//   emeter.<ch>.reactive_power  var
//   emeter.<ch>.apparent_power  VA
//   emeter.<ch>.active_energy   Wh (accumulated; written by emeterWrite*AccEnergy)
//   emeter.<ch>.reactive_energy varh
//   emeter.<ch>.apparent_energy VAh
//   emeter.<ch>.voltage_gain    chip gain register (u16)
//   emeter.<ch>.current_gain    chip gain register (u16)
//   acp.<bank>                  1 when the bank's breaker detector sees voltage
//   hit.present                 1 when the hit detector chip answers
//   hit.gpio                    level of the detector's interrupt line
//   hit.active_level            written by hitDetectorSetActiveLevel
//   hit.length, hit.strength    written by hitDetectorSetImpactLength/Strength
//   onewire.roms, onewire.<id>.temp   the 1-Wire bus (lwow.h)
//   onewire.<id>.fail, onewire.search.fail   1: that sensor, or the search, fails
//   rtc.time                    the clock chip: seconds since 1970 of its calendar read as UTC
//   rtc.correction              the clock chip's correction register (signed)
//   sysclock.time               set: the system clock is set to these seconds
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Serial lines -------------------------------------------------------

enum SerialLineType {
    SERIAL_RS232 = 0,
    SERIAL_RS485 = 1,
};

enum {
    SERIAL_LINE_ONEWIRE = 0,  // entry 0: the 1-Wire bus, no tty
    SERIAL_DEVICE_PATH_SIZE = 32,
    SERIAL_MIN_FRAME_GAP_US = 50000,
    SERIAL_TIMEOUT_UNIT_MS = 100,  // unit of `timeout`
};

// Transparency modes reported back by serialInit.
enum SerialTransparencyMode {
    SERIAL_TRANSPARENT_HALF = 0,  // the bridge takes the line per request
    SERIAL_TRANSPARENT_FULL = 1,  // the bridge holds the line for good
};

typedef struct SerialBusEntry {
    // Written by the caller before serialInit (defaults: 115200 8N1, RS-485
    // on lines 1-3, RS-232 on line 4, mode 1, busUse 1, timeout 1).
    uint32_t baud;     // bit/s
    uint8_t dataBits;  // 5..8
    uint8_t stopBits;  // 1 or 2
    uint8_t busUse;    // 1: frames are exchanged on the line by this process;
                       // 0: the line is handed to the transparent bridge
    uint8_t reserved0;
    uint32_t parity;        // 'N' (78), 'O' (79) or 'E' (69)
    uint32_t type;          // SERIAL_RS485 or SERIAL_RS232
    uint32_t mode;          // 1: Modbus RTU framing (see above); other values: the frame gap alone
    uint32_t frameGapUs;    // silence that ends a received frame; 0: the default rule
    uint32_t interFrameUs;  // least silence after a received frame before sending; 0: none
    uint32_t timeout;       // read time-out in 100 ms (first byte of an answer); 0: no wait
    uint32_t tcpPort;       // TCP port of the transparent bridge
    uint8_t transparent;    // the line is handed to a transparent TCP port
    uint8_t reserved1[3];

    // Filled by serialInit; read by callers, in this order.
    char device[SERIAL_DEVICE_PATH_SIZE];  // tty path, "" for line 0
    uint8_t transparentActive;             // transparent set and a TCP port given
    uint8_t reserved2[3];
    uint32_t transparencyMode;  // SERIAL_TRANSPARENT_FULL when `timeout` <= 1, else HALF

    // The library's own.
    int32_t line;
    int32_t fd;  // -1 while closed
    void* priv;
} SerialBusEntry;

extern SerialBusEntry mb[];
extern const int mbSize;

// The entry of a line, NULL when the board has no such line.
SerialBusEntry* serialGetHandler(int line);

// Opens (or reopens with new parameters) the entry's tty in raw mode.
// 0; -1 bad entry or line 0; -2 the tty does not open; -3 bad parameters
// (baud rate, data bits, stop bits, parity) or the tty refuses them.
int serialInit(SerialBusEntry* entry);
// Closes the tty; harmless on a closed entry. 0, -1 bad entry.
int serialDeInit(SerialBusEntry* entry);

// Claims the line (see above) and selects it on the multiplexer. 0 taken;
// -1 bad entry or line not open; -2 kept busy by another thread past the wait.
int serialConnect(SerialBusEntry* entry);
// Ends the calling thread's claim. 0; -1 bad entry or not the owner.
int serialDisconnect(SerialBusEntry* entry);

// Sends all bytes. Bytes sent; -1 failure. The read time-out of the next
// serialRxData counts from when the last byte is through at the line's baud rate.
int serialTxData(SerialBusEntry* entry, const uint8_t* data, int length);
// One frame (see above): bytes received, 0 when nothing came within the
// read time-out, -1 on a bad entry or a closed line.
int serialRxData(SerialBusEntry* entry, uint8_t* buffer, int capacity);
// As serialRxData, but ends as soon as complete(buffer, length, arg) returns
// non-zero for the bytes so far. While it returns 0 a pause in the middle of
// the frame may last up to the read time-out (the caller knows more must
// come). Used by the Modbus master, which knows the length of its answers.
int serialRxDataUntil(SerialBusEntry* entry, uint8_t* buffer, int capacity,
                      int (*complete)(const uint8_t* buffer, int length, void* arg), void* arg);
// As serialRxDataUntil for a caller that knows how many bytes the frame
// still lacks: missing(buffer, length, arg) returns that count (length 0
// included), 0 once the frame is complete. While they can still be on the
// wire (an answer also comes 3.5 characters after the request at the
// earliest) the call sleeps instead of waking for every piece that arrives.
int serialRxFrame(SerialBusEntry* entry, uint8_t* buffer, int capacity,
                  int (*missing)(const uint8_t* buffer, int length, void* arg), void* arg);
// Drops whatever was received and not read yet. 0; -1 bad entry or closed line.
int serialRxFlush(SerialBusEntry* entry);
// Drops input until the line has been silent for the frame gap (at most for
// the read time-out), so that the next exchange starts on a frame boundary
// after a damaged or late answer. Bytes dropped; -1 bad entry or closed line.
int serialRxSettle(SerialBusEntry* entry);
// One byte: 1 read, 0 nothing within the read time-out, -1 failure.
int serialReadByte(SerialBusEntry* entry, uint8_t* byte);
// 1 sent, -1 failure.
int serialWriteByte(SerialBusEntry* entry, uint8_t byte);

// The bus multiplexer: muxInit once per process before the lines are used
// (0; repeated calls are harmless), muxDeInit at the end. muxSelectBus routes
// the multiplexer to the entry's bus (entry 0: the 1-Wire bus); 0, -1 bad entry.
int muxInit(void);
void muxDeInit(void);
int muxSelectBus(SerialBusEntry* entry);
// The line the multiplexer was last routed to in this process (-1: none).
int muxSelectedBus(void);

// Modbus CRC-16 (polynomial 0xA001, start 0xFFFF). Sent low byte first;
// over a frame that ends with its own CRC the result is 0.
uint16_t crc_modbus(const uint8_t* data, int length);

// ---- GPIO ---------------------------------------------------------------
// Line numbers are the board's global GPIO numbers. A line is used between
// an init call and gpioLineDeinit; its level survives the release.

int gpioLineInitOutput(int line);              // 0, -1 failure
int gpioLineInitInput(int line, int flag);     // 0, -1 failure
int gpioLineSetInputEdge(int line, int edge);  // 0, -1 failure (edge: 0 none, 1 rising, 2 falling, 3 both)
int gpioLineLevelSet(int line, int level);     // 0, -1 failure (not an output of this process)
int gpioLineLevelGet(int line);                // 0 or 1, -1 failure (line not set up)
int gpioLineDeinit(int line);                  // 0, -1 not set up
// The level a line has now, whoever drives it, without setting the line up
// or changing its direction or level (a view must not turn an input into an
// output): 0 or 1, -1 unknown.
int gpioLineLevelRead(int line);

// Waiting for edges of an input line (the edge set with gpioLineSetInputEdge),
// as the hit detector's thread does. On the board this is a POLLPRI wait on
// the line's sysfs value file; here the controller counts the line's edges
// (gpio.<line>.edges). Open: a handle >= 0, or -1; edges before it do not
// count. Wait: 1 an edge came (one or more since the last wait), 0 none
// within timeoutMs, -1 failure. Each handle is used by one thread at a time.
int gpioLineEdgeOpen(int line);
int gpioLineEdgeWait(int handle, int timeoutMs);
void gpioLineEdgeClose(int handle);

// ---- ADC ----------------------------------------------------------------

int adcChannelInit(int channel);      // 0, -1 failure
int adcChannelValueGet(int channel);  // mV, negative on failure (channel not set up)
int adcChannelDeinit(int channel);    // 0, -1 not set up
int adcRestart(void);                 // 0, -1 failure
// The loop current of an analog input from its reading: mA (the reading in mV
// over the 75 ohm shunt), rounded.
int adcCountToCurrent(int count);

// ---- EEPROM -------------------------------------------------------------

// Storage device of slot n that the board has plugged (its folder is
// "/run/media/storage<n>"): 0 with its port (1 USB-C, 2 USB-A 1, 4 USB-A 2,
// 5 micro-SD), name and ID; -1 when there is none.
int boardStorageInfoGet(int slot, uint32_t* port, char* name, size_t nameSize, char* id, size_t idSize);
// The bytes just read from slot n's device as its medium gives them: a failing
// medium ("storage.<n>.corrupt" 1) changes some. 1 when it did, else 0.
int boardStorageReadFault(int slot, void* data, size_t length);

int eepromExists(void);                                            // 1 present, 0 not
uint32_t eepromGetCrossBoardSerial(void);                          // 0 when not set
int eepromPutCrossBoardSerial(uint32_t serial);                    // 0, -1 failure
int eepromSerialNumberGet(char* buffer, size_t capacity);          // 0, -1 (buffer "" on failure)
int eepromHwRevisionGet(char* buffer, size_t capacity);            // 0, -1
int eepromMacAddressGet(int port, char* buffer, size_t capacity);  // port 0/1; 0, -1

// The configuration area (layout version, power unit serial number, chip
// gains). Writes fail while eeprom.fail is 1 (a write-protected or broken
// chip); the calls below also fail on a board without an EEPROM.
enum {
    EEPROM_VERSION_MIN = 1,
    EEPROM_VERSION_MAX = 3,
    EEPROM_VERSION_DEFAULT = 3,
};
// Writes a test pattern into the scratch cell and reads it back: 1 passed, 0 failed.
int eepromTest(void);
// Erases the configuration area (identity fields stay). 0, -1 failure.
int eepromClear(void);
// Prints the layout version and every field with its value to standard output. 0, -1.
int eepromPrintLayout(void);
// Layout version of the configuration area (0: never set up). 0, -1.
int eepromReadVersion(uint32_t* version);
// 0; -1 failure or a version outside 1..3.
int eepromWriteVersion(uint32_t version);
// Erases the configuration area and sets it up for layout version (1..3). 0, -1.
int eepromSetup(uint32_t version);
// Copies the chip gains of the calibration settings (EMETER_CALIBRATION_PATH)
// into the configuration area. 0; -1 when they do not load or the write fails.
int eepromWriteCalibrationConfig(void);

// ---- Energy-meter chips -------------------------------------------------
// Channels 0..5. Readings are 0 when the chip cannot be read.

enum {
    EMETER_CHANNELS = 6,
    EMETER_DEFAULT_VOLTAGE_GAIN = 59891,
    EMETER_DEFAULT_CURRENT_GAIN = 15479,
};

int32_t emeterReadVoltage(int channel);           // 0.01 V
int32_t emeterReadCurrent(int channel);           // mA
int32_t emeterReadPower(int channel);             // W
int32_t emeterReadReactivePower(int channel);     // var
int32_t emeterReadApparentPower(int channel);     // VA
uint32_t emeterReadActiveAccEnergy(int channel);  // Wh
uint32_t emeterReadReactiveAccEnergy(int channel);
uint32_t emeterReadApparentAccEnergy(int channel);

// A channel's instantaneous readings, or its energies, in one request to the
// chip instead of one each (the poll of every pass). Each value is 0 when the
// chip cannot give it, as above. 0; -1 a channel out of range or the chip out
// of reach (every value not read is 0).
typedef struct EmeterReadings {
    int32_t voltage;        // 0.01 V
    int32_t current;        // mA
    int32_t power;          // W
    int32_t reactivePower;  // var
    int32_t apparentPower;  // VA
} EmeterReadings;
int emeterReadReadings(int channel, EmeterReadings* readings);
typedef struct EmeterAccEnergies {
    uint32_t active;    // Wh
    uint32_t reactive;  // varh
    uint32_t apparent;  // VAh
} EmeterAccEnergies;
int emeterReadAccEnergies(int channel, EmeterAccEnergies* energies);
int emeterWriteActiveAccEnergy(int channel, uint32_t value);  // 0, -1 failure
int emeterWriteReactiveAccEnergy(int channel, uint32_t value);
int emeterWriteApparentAccEnergy(int channel, uint32_t value);
uint16_t emeterReadVoltageGain(int channel);  // 0 when unreadable
uint16_t emeterReadCurrentGain(int channel);
int emeterWriteVoltageGain(int channel, uint16_t gain);  // 0, -1 failure
int emeterWriteCurrentGain(int channel, uint16_t gain);

// Calibration of the chips: the gains of the six channels. Stored in
// "/home/system/settings/emeter_calibration.json" as
// {"channels":[{"voltage_gain":59891,"current_gain":15479}, ... six ...]}.
// A gain of 0 marks a channel the factory calibration did not cover (a model
// with fewer channels): it loads as the default.
typedef struct EmeterChannelGains {
    uint16_t voltageGain;
    uint16_t currentGain;
} EmeterChannelGains;

typedef struct EmeterCalibration {
    EmeterChannelGains channel[EMETER_CHANNELS];
} EmeterCalibration;

#define EMETER_CALIBRATION_PATH "/home/system/settings/emeter_calibration.json"

// Fills the defaults.
void emeterCalibrationSettingsDefault(EmeterCalibration* calibration);
// 0 loaded; negative when the file is missing or unreadable or a value is
// out of range: the record then holds the defaults (logged; the file is left alone).
int emeterCalibrationSettingsLoad(EmeterCalibration* calibration);
// Writes the file atomically. 0; negative on failure (the old file stays).
int emeterCalibrationSettingsSave(const EmeterCalibration* calibration);
// Writes the gains into the chips. 0; -1 when any write failed.
int emeterCalibrationSettingsApply(const EmeterCalibration* calibration);

// ---- Bank detectors ------------------------------------------------------

int acpIsBankActive(int bank);  // 1 voltage present, 0 not, -1 failure

// ---- Hit detector ---------------------------------------------------------
// The detector's interrupt line is GPIO 36.

int hitDetectorInit(void);  // 1 started, 0 failed
void hitDetectorDeinit(void);
int hitDetectorSetActiveLevel(int level);        // 1 done, 0 failed
int hitDetectorGetGPIO(void);                    // line level, -1 failure
int hitDetectorSetImpactLength(int length);      // 1 done, 0 failed
int hitDetectorSetImpactStrength(int strength);  // 1 done, 0 failed
int hitDetectorClearInterrupt(void);             // 1 done, 0 failed

// ---- Clock chip and system clock ------------------------------------------
// The real-time clock chip ("/dev/rtc0" on the board) keeps a broken-down
// time and a correction register (the value of RTC_PLL_SET). Each call is one
// access of the chip, as one open, request and close of its device would be.
// Results: 0 done; BOARD_RTC_ERR_OPEN the chip does not open (errno ENOENT:
// no chip, ENODEV: the board's controller is unreachable); BOARD_RTC_ERR_IO
// the request failed (errno EIO, or EINVAL for a time the chip cannot hold:
// fields out of range or a year before 1970). The chip's time is read and
// written as the kernel's RTC calls do (tm_sec..tm_year; tm_wday, tm_yday
// filled on reading, tm_isdst 0); the seconds forms count its calendar as UTC.

enum {
    BOARD_RTC_ERR_OPEN = -1,
    BOARD_RTC_ERR_IO = -2,
};

int boardRtcRead(struct tm* time);
int boardRtcWrite(const struct tm* time);
int boardRtcReadSeconds(int64_t* seconds);
int boardRtcWriteSeconds(int64_t seconds);
int boardRtcCorrectionRead(int32_t* value);
int boardRtcCorrectionWrite(int32_t value);

// Sets the system clock (CLOCK_REALTIME) to whole seconds since 1970.
// 0; -1 with errno (EPERM refused, ENODEV the controller is unreachable).
int boardSystemClockSet(int64_t seconds);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>
static_assert(sizeof(EmeterCalibration) == 24, "six channels of two u16 gains");
static_assert(offsetof(SerialBusEntry, transparentActive) > offsetof(SerialBusEntry, device),
              "device path, transparent-active flag and transparency mode in this order");
static_assert(offsetof(SerialBusEntry, transparencyMode) > offsetof(SerialBusEntry, transparentActive),
              "device path, transparent-active flag and transparency mode in this order");
#endif
