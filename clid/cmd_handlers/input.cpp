// input and dout: the controller's own inputs (hit detector, DIN, AIN with the
// HTS-1 thresholds), the 12 V rails, and the two digital outputs that share
// their terminals with DIN1 and DIN2.

#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "cmd_handlers.h"
#include "pdu/devices.h"
#include "pdu/files.h"
#include "pdu/inputs_settings.h"
#include "pdu/inputscmd.h"
#include "pdu/log.h"
#include "pdu/rights.h"
#include "pdu/util.h"

namespace {

// Capacity handed to outputBufferAlloc for inputCommand's text; the full listing prints all three
// tables into this one buffer.
constexpr uint32_t kInputOutputSize = 4096;
// The hit detector's template holds 1..100 (a larger value would read back
// as 100), as the web page allows.
constexpr long kHitLimitLow = 1;
constexpr long kHitLimitHigh = 100;
// Longest name accepted, in characters; names are copied through buffers of kInputNameMax + 1
// bytes so the terminator fits.
constexpr int kInputNameMax = 20;

// Printed once before every table; the widths in rowAppend's formats line up with these columns.
const char kInputHeader[] = " #| Name                 | En  | Mon | Mail | Trap | Group    | Template      \r\n";

// The record as stored, or the defaults while no file exists yet. A file that
// exists but cannot be read gives false: editing the defaults and saving them
// would wipe every input.
bool inputsLoad(InputsConfig* config, bool* usable)
{
    *config = InputsConfig{};
    *usable = pduFileLoaded(inputsConfigLoad(config));
    // The flag is also returned through *usable, so inputCommand can ignore the result here and
    // still refuse the save later.
    return *usable;
}

const char* onOff(uint8_t flag) { return flag ? "on" : "off"; }

void rowAppend(OutputBuffer* ob, uint32_t kind, int index, const char* name, const CommonSettings* common,
               uint32_t type)
{
    // Both formats print the same columns; only the line ending differs, \r\n for DIN rows and \n
    // for on-board and AIN rows.
    const char* fmt = kind == INPUT_SUBSYSTEM_DIN ? "%2d| %-20s | %-3s | %-3s | %-4s | %-4s | %-8s | %-12s \r\n"
                                                  : "%2d| %-20s | %-3s | %-3s | %-4s | %-4s | %-8s | %-12s \n";
    // The name is printed from a local copy sized for kInputNameMax characters plus the
    // terminator, not straight from the record.
    char shown[kInputNameMax + 1];
    pduCopyField(shown, name);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Rows are shown from 1, the same numbers that din and ain accept as the entry to change.
    outputBufferPrintf(ob, fmt, index + 1, shown, onOff(commonGetEnabled(common)), onOff(commonGetMonitor(common)),
                       onOff(commonGetEmails(common)), onOff(commonGetTraps(common)),
                       guardGroupToStr(commonGetGroup(common)), inputTemplateToStr(kind, type));
#pragma GCC diagnostic pop
}

void obRow(OutputBuffer* ob, const InputsConfig& c, int i)
{
    const InputObSettings& e = c.onboards[i];
    rowAppend(ob, INPUT_SUBSYSTEM_OB, i, e.name, &e.common, e.type);
    // Only the hit detector template adds lines under its row: its two impact settings.
    if (e.type == INPUT_OB_TYPE_HIT_DETECTOR) {
        outputBufferPrintf(ob, "Impact duration: %hhu\r\nImpact strength: %hhu\r\n", e.hit.impactDuration,
                           e.hit.impactStrength);
    }
}

void dinRow(OutputBuffer* ob, const InputsConfig& c, int i)
{
    const InputDinSettings& e = c.dins[i];
    rowAppend(ob, INPUT_SUBSYSTEM_DIN, i, e.name, &e.common, e.type);
    // An HTS-1 template adds its eight thresholds under the row, each with one decimal.
    if (e.type == INPUT_DIN_TYPE_HTS1) {
        const Hts1Settings& t = e.tail.hts1;
        outputBufferPrintf(
            ob,
            "Temperature:       \r\n  Alarm HIGH: %0.1f\r\n  Alarm LOW:  %0.1f\r\n  Warn  HIGH: %0.1f\r\n"
            "  Warn  LOW:  %0.1f\r\nHumidity:          \r\n  Alarm HIGH: %0.1f\r\n  Alarm LOW:  %0.1f\r\n"
            "  Warn  HIGH: %0.1f\r\n  Warn  LOW:  %0.1f\r\n",
            t.tempAlarmHigh, t.tempAlarmLow, t.tempWarnHigh, t.tempWarnLow, t.humidAlarmHigh, t.humidAlarmLow,
            t.humidWarnHigh, t.humidWarnLow);
    }
}

void ainRow(OutputBuffer* ob, const InputsConfig& c, int i)
{
    const InputAinSettings& e = c.ains[i];
    rowAppend(ob, INPUT_SUBSYSTEM_AIN, i, e.name, &e.common, e.type);
}

// Clamps the count stored in the file to the array's capacity so no loop indexes past the array;
// for example, a count of 12 with capacity 8 gives 8.
int counted(uint8_t number, int capacity) { return number < capacity ? number : capacity; }

// The value of `word` among the words a lookup gives for 0..count-1; -1 none.
int wordIndex(const char* word, uint32_t count, const char* (*text)(uint32_t))
{
    // Linear search from 0; the first value whose text matches exactly, case included, wins.
    for (uint32_t v = 0; v < count; ++v) {
        if (std::strcmp(word, text(v)) == 0) {
            return static_cast<int>(v);
        }
    }
    return -1;
}

// These adapters fix the subsystem argument so the template lookup fits wordIndex's one-argument
// callback.
const char* dinTemplateText(uint32_t type) { return inputTemplateToStr(INPUT_SUBSYSTEM_DIN, type); }

const char* ainTemplateText(uint32_t type) { return inputTemplateToStr(INPUT_SUBSYSTEM_AIN, type); }

// A new name for an input: 0 when it may be stored; else the result, with
// the refusal's text in *out.
int inputNameCheck(const InputsConfig& config, const char* current, const char* name, const char* takenText, char** out)
{
    // An empty or overlong name is refused with the result alone; *out is left untouched.
    if (!name[0] || std::strlen(name) > kInputNameMax) {
        return CMD_BAD_VALUE;
    }
    // Re-entering the stored name gives CMD_SAME_VALUE before any file is read, so the holder does
    // not clash with itself.
    if (std::strncmp(current, name, kInputNameMax + 1) == 0) {
        return CMD_SAME_VALUE;
    }
    // Device names are loaded so an input cannot take a name that a device already holds; the
    // load's result is not checked.
    DevicesSettings devices{};
    devicesConfigLoad(&devices);
    // The record's check counts holders: ask it about the record as it
    // would be with the new name.
    InputsConfig trial = config;
    // current must point into config, for example at dins[2].name. Its byte offset then addresses
    // the same field in the copy, so trial is the record with only that one name replaced.
    const auto at = static_cast<size_t>(current - reinterpret_cast<const char*>(&config));
    pduCopyField(reinterpret_cast<char*>(&trial) + at, kInputNameMax + 1, name);
    // Asked about the trial record, PDU_FILE_NAME_TWICE means another input already holds the
    // name; other non-zero results are treated as a format error.
    const int verified = inputNameVerify(&trial, name);
    // A clash with a device or with another input both get the caller's text; *out is a new heap
    // string that inputCommand hands on as the reply.
    if (devicesIsNameTaken(&devices, name) || verified == PDU_FILE_NAME_TWICE) {
        *out = strdup(takenText);
        return CMD_BAD_VALUE;
    }
    if (verified != 0) {
        *out = strdup("Bad input name format\n");
        return CMD_BAD_VALUE;
    }
    return 0;
}

// "on"/"off" as a flag: 1, 0, or -1 for another or no word.
int onOffWord(const char* word)
{
    // Only these exact lowercase words count; "On" or "1" give -1.
    if (std::strcmp(word, "on") == 0) return 1;
    if (std::strcmp(word, "off") == 0) return 0;
    return -1;
}

// When the flag already holds the value, CMD_SAME_VALUE comes back and *changed is left as it was,
// so nothing is saved.
int flagSet(CommonSettings* common, uint8_t (*get)(const CommonSettings*), void (*set)(CommonSettings*, uint8_t),
            int on, bool* changed)
{
    if (get(common) == on) {
        return CMD_SAME_VALUE;
    }
    set(common, static_cast<uint8_t>(on));
    *changed = true;
    return CMD_OK;
}

// With no word, lists the on-board entries. Changes need USER_ACTION_INPUTS and always address the
// first on-board entry; with no on-board entry at all a change gives CMD_BAD_VALUE.
int inputObCommand(InputsConfig* config, bool* changed, OutputBuffer* ob, char** out)
{
    char word[128] = {};
    argNext(word, 127);
    const int count = counted(config->obNumber, kInputsMaxOnboard);
    if (!word[0]) {
        outputBufferPrintf(ob, "%s", kInputHeader);
        for (int i = 0; i < count; ++i) obRow(ob, *config, i);
        return CMD_OK;
    }
    if (!userAllowed(USER_ACTION_INPUTS)) {
        return CMD_NO_PERMISSION;
    }
    if (count < 1) {
        return CMD_BAD_VALUE;
    }
    InputObSettings& e = config->onboards[0];
    char value[128] = {};
    if (std::strcmp(word, "duration") == 0 || std::strcmp(word, "strength") == 0) {
        long v = 0;
        // Duration and strength share the template's 1..100 range; a missing or non-numeric value
        // also fails here.
        if (!parseNumberDec(argNext(value, 127), kHitLimitLow, kHitLimitHigh, &v)) {
            return CMD_BAD_VALUE;
        }
        // Only "duration" and "strength" reach this line, so the first letter is enough to tell
        // them apart.
        uint8_t& field = word[0] == 'd' ? e.hit.impactDuration : e.hit.impactStrength;
        if (field == v) {
            return CMD_SAME_VALUE;
        }
        field = static_cast<uint8_t>(v);
        *changed = true;
        return CMD_OK;
    }
    if (std::strcmp(word, "name") == 0) {
        argNext(value, 127);
        const int rc =
            inputNameCheck(*config, e.name, value, "There is already a device or expander input with this name\n", out);
        if (rc != 0) {
            return rc;
        }
        // Stored only after inputNameCheck returned 0, so the name is 1..20 characters long and
        // unique.
        pduCopyField(e.name, value);
        *changed = true;
        return CMD_OK;
    }
    return CMD_UNKNOWN_ARG;
}

// Binds the word pair of a "settings" command to one HTS-1 field and its bounds. A bound is either
// a fixed number or another field of the same settings, read when the command runs; the warning
// and alarm levels therefore stay ordered around each other.
struct Hts1Word {
    const char* kind;
    const char* word;
    float Hts1Settings::*field;
    float low;
    float Hts1Settings::*lowField;  // null: `low` is the bound
    float high;
    // null: `high` is the bound.
    float Hts1Settings::*highField;
    const char* message;  // null: no text, the result alone
};

// Humidity bounds are 0..100 % as the help and the web page say.
const Hts1Word kHts1Words[] = {
    {"temp", "wrnl", &Hts1Settings::tempWarnLow, 0, &Hts1Settings::tempAlarmLow, 0, &Hts1Settings::tempWarnHigh,
     "Warning Low temperature should be between Alarm Low (%.2f) and Warning High (%.2f) temperatures\n"},
    {"temp", "wrnh", &Hts1Settings::tempWarnHigh, 0, &Hts1Settings::tempWarnLow, 0, &Hts1Settings::tempAlarmHigh,
     "Warning High temperature should be between Warning Low (%.2f) and Alarm High (%.2f) temperatures\n"},
    {"temp", "alml", &Hts1Settings::tempAlarmLow, -40.0f, nullptr, 0, &Hts1Settings::tempWarnLow,
     "Alarm Low temperature should be between Minimum Low (%.2f) and Warning Low (%.2f) temperatures\n"},
    {"temp", "almh", &Hts1Settings::tempAlarmHigh, 0, &Hts1Settings::tempWarnHigh, 80.0f, nullptr, nullptr},
    {"temp", "hyst", &Hts1Settings::tempHyst, 0.0f, nullptr, 10.0f, nullptr,
     "Temperature Hysteresis should be in range of [%.2f .. %.2f]\n"},
    {"humid", "wrnl", &Hts1Settings::humidWarnLow, 0, &Hts1Settings::humidAlarmLow, 0, &Hts1Settings::humidWarnHigh,
     "Warning Low humidity should be between Alarm Low (%.2f) and Warning High (%.2f) humidity\n"},
    {"humid", "wrnh", &Hts1Settings::humidWarnHigh, 0, &Hts1Settings::humidWarnLow, 0, &Hts1Settings::humidAlarmHigh,
     "Warning High humidity should be between Warning Low (%.2f) and Alarm High (%.2f) humidity\n"},
    {"humid", "alml", &Hts1Settings::humidAlarmLow, 0.0f, nullptr, 0, &Hts1Settings::humidWarnLow,
     "Alarm Low humidity should be between Minimum Low (%.2f) and Warning Low (%.2f) humidity\n"},
    {"humid", "almh", &Hts1Settings::humidAlarmHigh, 0, &Hts1Settings::humidWarnHigh, 100.0f, nullptr,
     "Alarm High humidity should be between Warning High (%.2f) and Maximum High (%.2f) humidity\n"},
    {"humid", "hyst", &Hts1Settings::humidHyst, 0.0f, nullptr, 10.0f, nullptr,
     "Humidity Hysteresis should be in range of [%.2f .. %.2f]\n"},
};

// Reads kind, word and value in that order and applies the first table row matching both words; a
// kind/word pair with no row gives CMD_UNKNOWN_ARG at the end.
int inputHts1Settings(Hts1Settings* t, bool* changed, char** out)
{
    char kind[128] = {};
    char word[128] = {};
    char value[128] = {};
    if (!argNext(kind, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    // The kind is checked before the second word is read, so "temp" and "humid" are the only kinds
    // ever looked up in the table.
    if (std::strcmp(kind, "temp") != 0 && std::strcmp(kind, "humid") != 0) {
        return CMD_UNKNOWN_ARG;
    }
    if (!argNext(word, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    for (const Hts1Word& w : kHts1Words) {
        if (std::strcmp(kind, w.kind) != 0 || std::strcmp(word, w.word) != 0) {
            continue;
        }
        // For temp wrnl with tempAlarmLow -10 and tempWarnHigh 50, the bounds are -10..50; a value
        // of 60 fails, and the message shows -10.00 and 50.00.
        const float low = w.lowField ? t->*w.lowField : w.low;
        const float high = w.highField ? t->*w.highField : w.high;
        float v = 0;
        // Both bounds are inclusive, so a threshold may equal its neighbour; a missing value also
        // fails and gets the same text.
        if (!parseNumberFloat(argNext(value, 127), low, high, &v)) {
            if (w.message) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                *out = outputText(w.message, static_cast<double>(low), static_cast<double>(high));
#pragma GCC diagnostic pop
            }
            return CMD_BAD_VALUE;
        }
        // An exact float comparison; only a value that parses to the stored float counts as
        // unchanged.
        if (t->*w.field == v) {
            return CMD_SAME_VALUE;
        }
        t->*w.field = v;
        *changed = true;
        return CMD_OK;
    }
    return CMD_UNKNOWN_ARG;
}

// DIN (din true) or AIN entries share everything but the template words,
// the duplicate text and "settings".
int inputIoCommand(InputsConfig* config, bool din, bool* changed, OutputBuffer* ob, char** out)
{
    // The same clamped count bounds both the listing and the entry numbers accepted below.
    const int count =
        din ? counted(config->dinNumber, kInputsSettingsMaxDin) : counted(config->ainNumber, kInputsSettingsMaxAin);
    auto row = [&](int i) { din ? dinRow(ob, *config, i) : ainRow(ob, *config, i); };
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        outputBufferPrintf(ob, "%s", kInputHeader);
        for (int i = 0; i < count; ++i) row(i);
        return CMD_OK;
    }
    long n = 0;
    // Entries are numbered from 1 as the table shows them; i below is the 0-based array index.
    if (!parseNumberDec(word, 1, count, &n)) {
        return CMD_BAD_VALUE;
    }
    const int i = static_cast<int>(n - 1);
    // Pointers into the chosen DIN or AIN entry let every branch below work on either kind alike.
    char* name = din ? config->dins[i].name : config->ains[i].name;
    CommonSettings* common = din ? &config->dins[i].common : &config->ains[i].common;
    uint32_t* type = din ? &config->dins[i].type : &config->ains[i].type;
    // A number alone shows just that entry's row under the header.
    if (!argNext(word, 127)[0]) {
        outputBufferPrintf(ob, "%s", kInputHeader);
        row(i);
        return CMD_OK;
    }
    // "on" or "off" as the first word after the number switches the entry's enabled flag.
    const int onoff = onOffWord(word);
    const bool known = onoff >= 0 || std::strcmp(word, "name") == 0 || std::strcmp(word, "snmp") == 0 ||
        std::strcmp(word, "email") == 0 || std::strcmp(word, "monitor") == 0 || std::strcmp(word, "group") == 0 ||
        std::strcmp(word, "template") == 0 || (din && std::strcmp(word, "settings") == 0);
    // Unknown words are refused before the permission check, so without the right they still give
    // CMD_UNKNOWN_ARG.
    if (!known) {
        return CMD_UNKNOWN_ARG;
    }
    // Templates and thresholds change what an input reports: the same right
    // as every other change, as on the web.
    if (!userAllowed(USER_ACTION_INPUTS)) {
        return CMD_NO_PERMISSION;
    }
    char value[128] = {};
    // The template is given by its displayed name, searched among the subsystem's template texts.
    if (std::strcmp(word, "template") == 0) {
        if (!argNext(value, 127)[0]) {
            return CMD_ARG_MISSING;
        }
        const int t = din ? wordIndex(value, kInputDinTemplates, dinTemplateText)
                          : wordIndex(value, kInputAinTemplates, ainTemplateText);
        if (t < 0) {
            return CMD_BAD_VALUE;
        }
        // Choosing the current template again returns before the defaults are applied, so stored
        // thresholds survive.
        if (*type == static_cast<uint32_t>(t)) {
            return CMD_SAME_VALUE;
        }
        *type = static_cast<uint32_t>(t);
        // A new template starts from its own defaults (HTS-1 thresholds).
        if (din)
            dinSetDefaultTemplateConfig(&config->dins[i]);
        else
            ainSetDefaultTemplateConfig(&config->ains[i]);
        *changed = true;
        return CMD_OK;
    }
    if (din && std::strcmp(word, "settings") == 0) {
        // When the entry's template has no HTS-1 settings this gives null, and "settings" then
        // counts as an unknown word.
        Hts1Settings* t = inputDinHts1Get(&config->dins[i]);
        if (!t) {
            return CMD_UNKNOWN_ARG;
        }
        return inputHts1Settings(t, changed, out);
    }
    if (onoff >= 0) {
        return flagSet(common, commonGetEnabled, commonSetEnabled, onoff, changed);
    }
    if (std::strcmp(word, "name") == 0) {
        argNext(value, 127);
        const int rc =
            inputNameCheck(*config, name, value,
                           din ? "There is already a device, expander input, or input device with this name\n"
                               : "There is already a device, expander input or input device with this name\n",
                           out);
        if (rc != 0) {
            return rc;
        }
        // Copied only after inputNameCheck returned 0.
        pduCopyField(name, kInputNameMax + 1, value);
        *changed = true;
        return CMD_OK;
    }
    if (std::strcmp(word, "group") == 0) {
        if (!argNext(value, 127)[0]) {
            // A missing group word gives CMD_UNKNOWN_ARG, unlike a missing template, which gives
            // CMD_ARG_MISSING.
            return CMD_UNKNOWN_ARG;
        }
        // Groups are looked up by their text among values 0 through PDU_GROUP_ENTRANCE.
        const int g = wordIndex(value, PDU_GROUP_ENTRANCE + 1, guardGroupToStr);
        if (g < 0) {
            return CMD_BAD_VALUE;
        }
        if (commonGetGroup(common) == g) {
            return CMD_SAME_VALUE;
        }
        commonSetGroup(common, static_cast<uint8_t>(g));
        *changed = true;
        return CMD_OK;
    }
    // Only snmp, email and monitor remain here, and all three take "on" or "off" as the next word.
    const int on = onOffWord(argNext(value, 127));
    if (on < 0) {
        return CMD_UNKNOWN_ARG;
    }
    if (std::strcmp(word, "snmp") == 0) {
        return flagSet(common, commonGetTraps, commonSetTraps, on, changed);
    }
    if (std::strcmp(word, "email") == 0) {
        return flagSet(common, commonGetEmails, commonSetEmails, on, changed);
    }
    // The known-word check leaves "monitor" as the only word that reaches this line.
    return flagSet(common, commonGetMonitor, commonSetMonitor, on, changed);
}

// The permission check comes before inputsCmdBegin. Once Begin has succeeded, every path reaches
// inputsCmdEnd, because each outcome only sets rc.
int rail12vCommand()
{
    char rail[128] = {};
    char word[128] = {};
    if (!argNext(rail, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    if (!userAllowed(USER_ACTION_INPUTS)) {
        return CMD_NO_PERMISSION;
    }
    if (inputsCmdBegin() != 0) {
        return CMD_PROCESSING_ERROR;
    }
    int rc = CMD_OK;
    // The only action either rail takes is "reboot".
    if (!argNext(word, 127)[0]) {
        rc = CMD_ARG_MISSING;
    } else if (std::strcmp(word, "reboot") != 0) {
        rc = CMD_UNKNOWN_ARG;
    } else if (std::strcmp(rail, "ain") == 0) {
        rc = inputsAins12Vreboot() == 0 ? CMD_OK : CMD_PROCESSING_ERROR;
        // The event is logged only when the reboot call returned 0.
        if (rc == CMD_OK) pduEventLog(LOG_INFO, "User \"%s\" rebooted AIN 12V", shellUser());
    } else if (std::strcmp(rail, "serial") == 0) {
        rc = inputsSerial12vReboot() == 0 ? CMD_OK : CMD_PROCESSING_ERROR;
        if (rc == CMD_OK) pduEventLog(LOG_INFO, "User \"%s\" rebooted RS-485 12V", shellUser());
    } else {
        rc = CMD_UNKNOWN_ARG;
    }
    inputsCmdEnd();
    return rc;
}

// DOUT1 is line 195, DOUT2 line 194.
constexpr int kDoutLines[2] = {195, 194};

// DOUT n shares its terminal with DIN n, so the output is busy while that DIN entry exists and is
// enabled; an index past the clamped DIN count is never busy.
bool doutIsBusy(const InputsConfig& config, int index)
{
    return index < counted(config.dinNumber, kInputsSettingsMaxDin) && commonGetEnabled(&config.dins[index].common);
}

// True only when the line reads back exactly 1.
bool doutLevelGet(int index) { return gpioLineLevelRead(kDoutLines[index]) == 1; }

// Busy takes precedence over the line's level.
const char* doutState(const InputsConfig& config, int index)
{
    return doutIsBusy(config, index) ? "busy" : doutLevelGet(index) ? "on" : "off";
}

}  // namespace

// The whole text must be a number: a trailing character (as in "12.5x"), a range error from
// strtof, or NaN (every comparison with it is false) all give 0.
int parseNumberFloat(const char* text, float min, float max, float* value)
{
    if (!text || !*text || !value) {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(text, &end);
    if (errno != 0 || end == text || *end || !(v >= min && v <= max)) {
        return 0;
    }
    *value = v;
    return 1;
}

// The change lock is taken before the load and stays in scope on every return, including the
// read-only views.
int inputCommand(char** out)
{
    // No word asks a question: the change lock is held from the load to the save.
    SettingsChangeLock lock(PDU_INPUTS_CONFIG_PATH);
    if (!lock.held()) {
        return CMD_PROCESSING_ERROR;
    }
    InputsConfig config{};
    bool usable = false;
    // The result is ignored here; usable decides below whether a change may be saved.
    inputsLoad(&config, &usable);
    OutputBuffer ob;
    // The buffer is allocated before dispatch because every view and listing prints into it.
    char* text = outputBufferAlloc(&ob, kInputOutputSize);
    if (!text) {
        return CMD_PROCESSING_ERROR;
    }
    char word[128] = {};
    argNext(word, 127);
    bool changed = false;
    char* own = nullptr;  // a handler's refusal text, shown instead of the view
    int rc = CMD_OK;
    if (!word[0]) {
        outputBufferPrintf(&ob, "\nOn-board sensors:\n%s", kInputHeader);
        for (int i = 0; i < counted(config.obNumber, kInputsMaxOnboard); ++i) obRow(&ob, config, i);
        outputBufferPrintf(&ob, "\nDigital inputs:\n%s", kInputHeader);
        for (int i = 0; i < counted(config.dinNumber, kInputsSettingsMaxDin); ++i) dinRow(&ob, config, i);
        outputBufferPrintf(&ob, "\nAnalog inputs:\n%s", kInputHeader);
        for (int i = 0; i < counted(config.ainNumber, kInputsSettingsMaxAin); ++i) ainRow(&ob, config, i);
    } else if (std::strcmp(word, "ob") == 0) {
        rc = inputObCommand(&config, &changed, &ob, &own);
    } else if (std::strcmp(word, "din") == 0 || std::strcmp(word, "ain") == 0) {
        // Only "din" and "ain" reach here, so the first letter selects DIN.
        rc = inputIoCommand(&config, word[0] == 'd', &changed, &ob, &own);
    } else if (std::strcmp(word, "12v") == 0) {
        // The 12 V reboot does not touch the record, so changed stays false and nothing is saved.
        rc = rail12vCommand();
    } else {
        rc = CMD_UNKNOWN_ARG;
    }
    // After a change the listing text is not needed; an unusable load refuses the save so defaults
    // never overwrite an unreadable file.
    if (rc == CMD_OK && changed) {
        std::free(text);
        text = nullptr;
        if (!usable) {
            return CMD_PROCESSING_ERROR;
        }
        shellIdsAlign();
        const int saved = inputsConfigSave(&config);
        // The save's own name checks are turned into the same refusals that inputNameCheck gives.
        if (saved == PDU_FILE_NAME_TWICE) {
            *out = strdup("Input names must be unique\n");
            return CMD_BAD_VALUE;
        }
        if (saved == PDU_FILE_BAD_LIST) {
            *out = strdup("Bad input name format\n");
            return CMD_BAD_VALUE;
        }
        if (saved != 0) {
            syslog(LOG_ERR, "Can't save inputs config, err: %d", saved);
            return CMD_PROCESSING_ERROR;
        }
        pduEventLog(LOG_INFO, "User \"%s\" changed inputs settings", shellUser());
        return CMD_OK;
    }
    // A handler's refusal text replaces the buffer as the reply, together with its result.
    if (own) {
        std::free(text);
        *out = own;
        return rc;
    }
    // An empty buffer, or a failed command, gives the result alone without text.
    if (rc != CMD_OK || text[0] == '\0') {
        std::free(text);
        return rc;
    }
    *out = text;
    return rc;
}

// No lock is taken here: the record is only read, to learn which outputs are busy.
int doutCommand(char** out)
{
    InputsConfig config{};
    bool usable = false;
    if (!inputsLoad(&config, &usable)) {
        *out = strdup("Error Occured While Loading Inputs Config!\n");
        return CMD_INTERNAL_ERROR;
    }
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        *out = outputText("DOUT1: %s\nDOUT2: %s\n", doutState(config, 0), doutState(config, 1));
        // outputText returns null when it cannot build the text, which is reported as a processing
        // error.
        return *out ? CMD_OK : CMD_PROCESSING_ERROR;
    }
    long n = 0;
    // Only DOUT 1 and 2 exist; any other word, including a non-number, gives CMD_OUT_OF_RANGE.
    if (!parseNumberDec(word, 1, 2, &n)) {
        return CMD_OUT_OF_RANGE;
    }
    const int index = static_cast<int>(n - 1);
    if (!argNext(word, 127)[0]) {
        *out = outputText("DOUT%d: %s\n", index + 1, doutState(config, index));
        return *out ? CMD_OK : CMD_PROCESSING_ERROR;
    }
    // Viewing the outputs needs no right; switching one needs USER_ACTION_DOUT.
    if (!userAllowed(USER_ACTION_DOUT)) {
        return CMD_NO_PERMISSION;
    }
    const int on = onOffWord(word);
    if (on < 0) {
        return CMD_UNKNOWN_ARG;
    }
    // A busy output is reported and left alone; the command still returns CMD_OK.
    if (doutIsBusy(config, index)) {
        *out = outputText("DOUT%d is busy!\n", index + 1);
        return CMD_OK;
    }
    const int line = kDoutLines[index];
    shellIdsAlign();
    // The level is set only when the line was configured as an output. The line is deinitialised
    // in either case, and done is checked only after that.
    const bool done = gpioLineInitOutput(line) == 0 && gpioLineLevelSet(line, on) == 0;
    gpioLineDeinit(line);
    if (!done) {
        return CMD_PROCESSING_ERROR;
    }
    // word is "on" or "off" as typed, since onOffWord accepted it.
    pduEventLog(LOG_INFO, "User \"%s\" switched DOUT%d %s", shellUser(), index + 1, word);
    return CMD_OK;
}
