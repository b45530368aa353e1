// Service words of the board (factory right): eeprom (the board's EEPROM),
// emeter (gains of the energy-meter chips) and mdu (the test stand's
// reference meter on RS-485 #2 and its power switches).

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board.h"
#include "cmd_handlers.h"
#include "pdu/files.h"
#include "pdu/identity.h"
#include "pdu/rights.h"
#include "selfcheck/calibration.h"

namespace {

// Every word buffer here is kWordMax + 1 bytes, so argNext can fill kWordMax characters and still
// leave room for the terminating NUL.
constexpr int kWordMax = 127;
// Inclusive bounds for the power unit's serial, checked by parseUnsignedNumber; 2600000 has seven
// digits, so its decimal text fits the 16-byte buffer in eepromSernum.
constexpr unsigned long kCrossBoardSerialMin = 2200000;
constexpr unsigned long kCrossBoardSerialMax = 2600000;
constexpr char kMigrationLogPath[] = "/home/system/logs/eeprom_migration.log";
constexpr size_t kMigrationLogShown = 1024;
constexpr uint32_t kEmeterOutputSize = 512;
constexpr uint32_t kMduOutputSize = 128;
constexpr int kMduLine = 2;

bool is(const char* word, const char* name) { return std::strcmp(word, name) == 0; }

// ---- eeprom ----

int eepromDone(int rc) { return rc == 0 ? CMD_OK : CMD_PROCESSING_ERROR; }

// With no word or with "get", prints the stored version; "set N" writes N only if it lies in
// EEPROM_VERSION_MIN..EEPROM_VERSION_MAX. Any other word gives CMD_UNKNOWN_ARG.
int eepromVersion()
{
    char word[kWordMax + 1] = {};
    argNext(word, kWordMax);
    if (!word[0] || is(word, "get")) {
        uint32_t version = 0;
        if (eepromReadVersion(&version) != 0) {
            return CMD_PROCESSING_ERROR;
        }
        consolePrintf("EEPROM Configuration Version: %u\n", version);
        return CMD_OK;
    }
    if (!is(word, "set")) {
        return CMD_UNKNOWN_ARG;
    }
    if (!argNext(word, kWordMax)[0]) {
        return CMD_ARG_MISSING;
    }
    unsigned long version = 0;
    if (!parseUnsignedNumber(word, EEPROM_VERSION_MIN, EEPROM_VERSION_MAX, &version)) {
        consolePrintf("Invalid EEPROM Configuration Version!\n");
        return CMD_BAD_VALUE;
    }
    if (eepromWriteVersion(static_cast<uint32_t>(version)) != 0) {
        consolePrintf("Failed to set EEPROM Configuration Version!\n");
        return CMD_PROCESSING_ERROR;
    }
    consolePrintf("EEPROM Configuration Version written: %lu\n", version);
    return CMD_OK;
}

// The power unit's serial number: in the EEPROM, and in the file the
// services read it from (written whole, never through a shell).
int eepromSernum()
{
    // With no word, the serial is read back from the EEPROM. With a word, it must lie in
    // 2200000..2600000, else the result is CMD_BAD_VALUE.
    char word[kWordMax + 1] = {};
    if (!argNext(word, kWordMax)[0]) {
        consolePrintf("Crossboard S/N: %u\n", eepromGetCrossBoardSerial());
        return CMD_OK;
    }
    unsigned long serial = 0;
    if (!parseUnsignedNumber(word, kCrossBoardSerialMin, kCrossBoardSerialMax, &serial)) {
        return CMD_BAD_VALUE;
    }
    // The EEPROM is written before the file. If the file write below fails, the EEPROM already
    // holds the new serial while the call reports CMD_PROCESSING_ERROR.
    if (eepromPutCrossBoardSerial(static_cast<uint32_t>(serial)) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    char text[16];
    // For 2450000 this gives "2450000" with length 7; the file gets exactly those bytes, with no
    // newline.
    const int length = std::snprintf(text, sizeof text, "%lu", serial);
    pdu_make_parents(PDU_CROSSBOARD_SERIAL_PATH);
    if (pduFileReplaceLocked(PDU_CROSSBOARD_SERIAL_PATH, text, static_cast<size_t>(length)) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    return CMD_OK;
}

int eepromSetupWord()
{
    char word[kWordMax + 1] = {};
    unsigned long version = EEPROM_VERSION_DEFAULT;
    // A missing word keeps EEPROM_VERSION_DEFAULT; only a word that is given but fails the range
    // check is rejected.
    if (argNext(word, kWordMax)[0] && !parseUnsignedNumber(word, EEPROM_VERSION_MIN, EEPROM_VERSION_MAX, &version)) {
        return CMD_BAD_VALUE;
    }
    return eepromDone(eepromSetup(static_cast<uint32_t>(version)));
}

int eepromMigrationLog()
{
    // A missing log is not an error: the word reports that none was found and still returns
    // CMD_OK.
    FILE* f = std::fopen(kMigrationLogPath, "rb");
    if (!f) {
        consolePrintf("No migration log found!\n");
        return CMD_OK;
    }
    char text[kMigrationLogShown + 1] = {};
    // n is at most 1024, so text[n] stays inside the 1025-byte buffer; printing with %s stops at
    // the first NUL byte the log may contain.
    const size_t n = std::fread(text, 1, kMigrationLogShown, f);
    std::fclose(f);
    text[n] = '\0';
    consolePrintf("%s", text);
    return CMD_OK;
}

// ---- emeter ----

void channelPrint(OutputBuffer& ob, const EmeterCalibration& c, int channel)
{
    // Channels are numbered from 1 for the operator and from 0 in the array: channel 1 prints
    // c.channel[0].
    outputBufferPrintf(&ob, "Channel %d:\r\n    Voltage gain: %hu\r\n    Current gain: %hu\r\n", channel,
                       c.channel[channel - 1].voltageGain, c.channel[channel - 1].currentGain);
}

// `N v|c [value]`: the gain shown, or set (true in changed).
int gainWord(OutputBuffer& ob, uint16_t& gain, const char* name, bool& changed)
{
    char word[kWordMax + 1] = {};
    if (!argNext(word, kWordMax)[0]) {
        outputBufferPrintf(&ob, "%s gain: %hu\r\n", name, gain);
        return CMD_OK;
    }
    unsigned long value = 0;
    // Zero is refused, and the upper bound 65535 keeps the value within the uint16_t the gain is
    // stored in.
    if (!parseUnsignedNumber(word, 1, 65535, &value)) {
        return CMD_BAD_VALUE;
    }
    gain = static_cast<uint16_t>(value);
    // Only a set raises changed; emeterCommand saves and applies the calibration only when it is
    // true.
    changed = true;
    return CMD_OK;
}

// number is the word emeterCommand already read. After the channel (1..EMETER_CHANNELS) comes vd,
// v or c; with nothing after it, the channel's two gains are printed.
int emeterChannelWord(OutputBuffer& ob, EmeterCalibration& c, const char* number, bool& changed)
{
    unsigned long channel = 0;
    if (!parseUnsignedNumber(number, 1, EMETER_CHANNELS, &channel)) {
        return CMD_BAD_VALUE;
    }
    const int n = static_cast<int>(channel);
    char word[kWordMax + 1] = {};
    if (!argNext(word, kWordMax)[0]) {
        channelPrint(ob, c, n);
        return CMD_OK;
    }
    // vd only reports whether the bank with the channel's index is switched on. It changes no
    // gain, so changed stays false.
    if (is(word, "vd")) {
        const int active = acpIsBankActive(n - 1);
        // A negative answer from acpIsBankActive is taken as failure; zero prints OFF and any
        // positive value ON.
        if (active < 0) {
            return CMD_PROCESSING_ERROR;
        }
        outputBufferPrintf(&ob, "Bank %d is: %s\r\n", n, active ? "ON" : "OFF");
        return CMD_OK;
    }
    if (is(word, "v")) {
        return gainWord(ob, c.channel[n - 1].voltageGain, "Voltage", changed);
    }
    if (is(word, "c")) {
        return gainWord(ob, c.channel[n - 1].currentGain, "Current", changed);
    }
    return CMD_UNKNOWN_ARG;
}

// ---- mdu ----

struct MeterQuantity {
    const char* word;
    uint16_t reg;
    // The raw register value is divided by this: a raw voltage of 23015 prints as 230.15 V, and a
    // raw power of 1500 as 1.50 Wt.
    double divisor;
    const char* format;
};

constexpr MeterQuantity kMeterQuantities[] = {
    {"voltage", MDU_REG_VOLTAGE, 100.0, "%3.2f V\n"},
    {"current", MDU_REG_CURRENT, 100.0, "%3.2f A\n"},
    {"power", MDU_REG_POWER, 1000.0, "%3.2f Wt\n"},
};

}  // namespace

int eepromCommand(char**)
{
    // Every eeprom word needs the factory right, checked before any argument is read.
    if (!userAllowed(USER_ACTION_FACTORY)) {
        return CMD_NO_PERMISSION;
    }
    shellIdsAlign();
    char word[kWordMax + 1] = {};
    if (!argNext(word, kWordMax)[0]) {
        return CMD_ARG_MISSING;
    }
    if (is(word, "test")) {
        // Unlike the other words, eepromTest counts as passed on a nonzero result, which maps to
        // CMD_OK.
        return eepromTest() != 0 ? CMD_OK : CMD_PROCESSING_ERROR;
    }
    if (is(word, "clear")) {
        return eepromDone(eepromClear());
    }
    if (is(word, "layout")) {
        // Flushing stdout first keeps text already buffered there ahead of what eepromPrintLayout
        // prints.
        std::fflush(stdout);
        return eepromDone(eepromPrintLayout());
    }
    if (is(word, "version")) {
        return eepromVersion();
    }
    if (is(word, "sernum")) {
        return eepromSernum();
    }
    if (is(word, "setup")) {
        return eepromSetupWord();
    }
    if (is(word, "migration")) {
        return eepromMigrationLog();
    }
    if (is(word, "calibration")) {
        return eepromDone(eepromWriteCalibrationConfig());
    }
    return CMD_UNKNOWN_ARG;
}

// The saved calibration is loaded first. With no word every channel is printed, "default" resets
// the gains, and any other word goes to emeterChannelWord; a change is saved to the file and only
// then applied to the chips.
int emeterCommand(char** out)
{
    if (!userAllowed(USER_ACTION_FACTORY)) {
        return CMD_NO_PERMISSION;
    }
    shellIdsAlign();
    EmeterCalibration calibration;
    if (emeterCalibrationSettingsLoad(&calibration) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, kEmeterOutputSize);
    if (!*out) {
        return CMD_INTERNAL_ERROR;
    }
    char word[kWordMax + 1] = {};
    bool changed = false;
    int result = CMD_OK;
    if (!argNext(word, kWordMax)[0]) {
        for (int channel = 1; channel <= EMETER_CHANNELS; ++channel) {
            channelPrint(ob, calibration, channel);
        }
    } else if (is(word, "default")) {
        emeterCalibrationSettingsDefault(&calibration);
        changed = true;
    } else {
        result = emeterChannelWord(ob, calibration, word, changed);
    }
    if (result == CMD_OK && changed) {
        // A gain that did not reach the file is no change, whatever the chips took.
        if (emeterCalibrationSettingsSave(&calibration) != 0) {
            return CMD_PROCESSING_ERROR;
        }
        emeterCalibrationSettingsApply(&calibration);
    }
    return result;
}

// The factory right is needed even to read the meter. "on" and "off" switch the power, while
// voltage, current or power reads one register over the RS-485 line and prints it scaled.
int mduCommand(char** out)
{
    if (!userAllowed(USER_ACTION_FACTORY)) {
        return CMD_NO_PERMISSION;
    }
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, kMduOutputSize);
    if (!*out) {
        return CMD_INTERNAL_ERROR;
    }
    char word[kWordMax + 1] = {};
    if (!argNext(word, kWordMax)[0]) {
        outputBufferPrintf(&ob, "First arg must be measured parameter (voltage/current/power)!\n");
        return CMD_ARG_MISSING;
    }
    if (is(word, "on") || is(word, "off")) {
        // Confirmed by reading both switches back.
        return mduPowerOnOff(is(word, "on") ? 1 : 0) == 1 ? CMD_OK : CMD_PROCESSING_ERROR;
    }
    for (const MeterQuantity& q : kMeterQuantities) {
        if (is(word, q.word)) {
            uint16_t raw = 0;
            // A failed read prints nothing and returns CMD_PROCESSING_ERROR.
            if (mduMeterRegisterRead(kMduLine, q.reg, &raw) != 0) {
                return CMD_PROCESSING_ERROR;
            }
            outputBufferPrintf(&ob, q.format, raw / q.divisor);
            return CMD_OK;
        }
    }
    outputBufferPrintf(&ob, "First arg must be measured parameter (voltage/current/power)!\n");
    return CMD_UNKNOWN_ARG;
}
