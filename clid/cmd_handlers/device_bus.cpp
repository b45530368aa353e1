// device N settings: the flood sensor, the transfer switch and the script
// device, their views; the helpers the template parts share.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cmd_handlers.h"
#include "device_templates.h"
#include "pdu/extdevcmd.h"
#include "pdu/files.h"
#include "pdu/inputs_settings.h"
#include "pdu/labels.h"
#include "pdu/util.h"

namespace devtpl {

// Exact, case-sensitive comparison of the word's whole text, so "On" does not match "on".
bool Word::is(const char* w) const { return std::strcmp(text, w) == 0; }

// Returns 1 for "on", 0 for "off" and -1 for anything else, which callers test with < 0.
int onOffWord(const char* word)
{
    if (std::strcmp(word, "on") == 0) return 1;
    if (std::strcmp(word, "off") == 0) return 0;
    return -1;
}

const char* onOff(uint32_t flag) { return flag ? "on" : "off"; }

// The reference type fixes the field at 21 bytes, so passing an array of another size does not
// compile.
void nameSet(char (&field)[21], const char* name) { pduCopyField(field, name); }

// Copies a fixed-size field that may lack a terminator. The copy stops at the first '\0', after
// fieldSize bytes or after outSize - 1 bytes, whichever comes first, and out is always terminated,
// so outSize must be at least 1. Example: a 21-byte name with no '\0' copied into a 22-byte buffer
// fills 21 bytes and gets '\0' at out[21].
void fieldText(char* out, size_t outSize, const char* field, size_t fieldSize)
{
    const size_t n = strnlen(field, fieldSize < outSize ? fieldSize : outSize - 1);
    std::memcpy(out, field, n);
    out[n] = '\0';
}

long tenthsOf(float value)
{
    // Typed decimals such as 2.3 are held just below their value: a small
    // nudge away from zero keeps the cut from losing a tenth.
    const double tenths = static_cast<double>(value) * 10.0;
    // Example: 2.3f is about 2.29999995, so tenths is about 22.9999995. Adding 0.001 gives
    // 23.0009995 and trunc yields 23, where trunc alone would yield 22. For -2.3f the nudge is
    // -0.001 and the result is -23.
    return static_cast<long>(std::trunc(tenths + std::copysign(1e-3, tenths)));
}

// A name counts as taken when the devices settings already use it or, if the inputs file loads,
// any input carries it. An inputs file that fails to load counts as no clash.
bool nameTaken(const char* name)
{
    auto devices = std::make_unique<DevicesSettings>();
    devicesConfigLoad(devices.get());
    if (devicesIsNameTaken(devices.get(), name)) return true;
    auto inputs = std::make_unique<InputsSettingsRecord>();
    if (!pduFileLoaded(inputsConfigLoad(inputs.get()))) return false;
    return inputsNumWithName(inputs.get(), name) != 0;
}

// Runs one extdev request for the device at index between extdevApiBegin and extdevApiEnd, and
// extdevApiEnd runs on every path, a failed begin included. Each failure prints a line and answers
// the caller's failure code, so lock commands can answer CMD_INTERNAL_ERROR and the flood sensor
// CMD_PROCESSING_ERROR.
int deviceRequestRun(DeviceRequest request, uint8_t index, OutputBuffer* ob, int failure)
{
    if (extdevApiBegin(false) != 0) {
        extdevApiEnd();
        outputBufferPrintf(ob, "Unable to open extdev service queue\n");
        return failure;
    }
    const int sent = request(index);
    extdevApiEnd();
    if (sent != 0) {
        outputBufferPrintf(ob, "Unable to send data to extdev service queue\n");
        return failure;
    }
    return CMD_OK;
}

// ---- flood sensor ----

namespace {

constexpr long kAddressLow = 1;
constexpr long kAddressHigh = 254;
constexpr long kAlarmDelayMax = 65535;
// Only these rates are accepted. The last one also serves as the parse bound in floodSettingsSet,
// so it must stay the largest.
constexpr long kFloodBauds[] = {2400, 4800, 9600};

}  // namespace

// Setting words change f and answer CMD_OK at the end. "buzzeroff" changes nothing in f and sends
// the alarm disable request at once.
int floodSettingsSet(int index, FloodConfig* f, const char* word, OutputBuffer* ob)
{
    Word value;
    long v = 0;
    if (std::strcmp(word, "id") == 0) {
        if (!parseNumberDec(value.next(), kAddressLow, kAddressHigh, &v)) return CMD_BAD_VALUE;
        f->id = static_cast<uint8_t>(v);
    } else if (std::strcmp(word, "alarmdelay") == 0) {
        if (!parseNumberDec(value.next(), 0, kAlarmDelayMax, &v)) return CMD_BAD_VALUE;
        // 0..65535 fits the 16-bit field exactly.
        f->alarmdelay = static_cast<uint16_t>(v);
    } else if (std::strcmp(word, "baud") == 0) {
        // The value is parsed within 0..9600 first, then tested against the list. For example,
        // 3000 parses but is not a listed rate, so it answers CMD_BAD_VALUE.
        if (!parseNumberDec(value.next(), 0, kFloodBauds[2], &v) ||
            (v != kFloodBauds[0] && v != kFloodBauds[1] && v != kFloodBauds[2]))
            return CMD_BAD_VALUE;
        f->baud = static_cast<uint32_t>(v);
    } else if (std::strcmp(word, "buzzeroff") == 0) {
        return deviceRequestRun(extdevVarfloodAlarmDisable, static_cast<uint8_t>(index), ob, CMD_PROCESSING_ERROR);
    } else {
        return CMD_UNKNOWN_ARG;
    }
    return CMD_OK;
}

void floodView(OutputBuffer* ob, const FloodConfig& f)
{
    outputBufferPrintf(ob, "  Address:      0x%02X\n  Baud rate:    %d\n  Alarm delay:  %d\n", f.id,
                       static_cast<int>(f.baud), f.alarmdelay);
}

// ---- transfer switch ----

namespace {

// Voltage ranges for the vmin and vmax of each line. The ranges do not overlap, so values set here
// keep every minimum below every maximum.
constexpr long kVminLow = 160;
constexpr long kVminHigh = 220;
constexpr long kVmaxLow = 240;
constexpr long kVmaxHigh = 280;
// Currents must lie strictly between 0 and this value.
constexpr float kCurrentHigh = 16.0f;
constexpr long kHystLow = 1;
constexpr long kHystHigh = 3;
// Bounds for priorDelay. Stored as tenths they become 1 to 250, which fits the 8-bit field.
constexpr float kPriorDelayLow = 0.1f;
constexpr float kPriorDelayHigh = 25.0f;

struct WordValue {
    const char* word;
    uint32_t value;
};
// Each table maps console words to stored codes. atsView maps the codes back through name arrays
// in the same order, so each name array must match its table entry by entry.
const WordValue kPriorities[] = {{"a", 1}, {"b", 2}, {"auto", 3}};
const WordValue kSensitivities[] = {{"high", 3}, {"medium", 2}, {"low", 1}};
const WordValue kSounds[] = {{"off", 0}, {"buttons", 1}, {"alarms", 2}, {"all", 3}};

// Searches the table in order. On no match, value is left unchanged and false is returned.
template <size_t N>
bool wordValue(const WordValue (&table)[N], const char* word, uint32_t* value)
{
    for (const WordValue& w : table) {
        if (std::strcmp(word, w.word) != 0) continue;
        *value = w.value;
        return true;
    }
    return false;
}

// A value word for a field whose repetition answers `same`.
template <typename T>
int storeOrSame(T* field, T value, int same)
{
    // Example: priority "a" when priorLine is already 1 answers CMD_BAD_VALUE and writes nothing.
    // vmax passes CMD_OK here, so repeating a maximum answers success.
    if (*field == value) return same;
    *field = value;
    return CMD_OK;
}

// Looks for value in the first n table entries and returns the name at the same index, or none if
// no entry has it. names must have at least n entries.
const char* fromTable(const WordValue* table, size_t n, uint32_t value, const char* const* names, const char* none)
{
    for (size_t k = 0; k < n; ++k)
        if (table[k].value == value) return names[k];
    return none;
}

}  // namespace

// Parses one ATS setting, handling "id" first. Any other word must be one of kNeedValue and be
// followed by a second word, so an unknown word answers CMD_UNKNOWN_ARG and a known one with
// nothing after it answers CMD_ARG_MISSING.
int atsSettingsSet(AtsDeviceConfig* a, const char* word)
{
    AtsConfig& c = a->config;
    Word second;
    long v = 0;
    if (std::strcmp(word, "id") == 0) {
        if (!parseNumberDec(second.next(), kAddressLow, kAddressHigh, &v)) return CMD_BAD_VALUE;
        a->id = static_cast<uint8_t>(v);
        return CMD_OK;
    }
    static const char* const kNeedValue[] = {"priority",          "vmin",        "vmax",  "ups",
                                             "togglePriorOnDisp", "imax",        "iwarn", "hyst",
                                             "priorDelay",        "sensitivity", "sound"};
    bool known = false;
    for (const char* k : kNeedValue) known = known || std::strcmp(word, k) == 0;
    if (!known) return CMD_UNKNOWN_ARG;
    // second now holds the value, or the line letter for vmin and vmax.
    if (second.next()[0] == '\0') return CMD_ARG_MISSING;
    uint32_t choice = 0;
    if (std::strcmp(word, "priority") == 0) {
        if (!wordValue(kPriorities, second.text, &choice)) return CMD_UNKNOWN_ARG;
        return storeOrSame(&c.priorLine, choice, CMD_BAD_VALUE);
    }
    if (std::strcmp(word, "vmin") == 0 || std::strcmp(word, "vmax") == 0) {
        // Tells the two apart by the third letter: "vmin" has 'i' there and "vmax" has 'a'.
        const bool min = word[1] == 'm' && word[2] == 'i';
        uint16_t* field = nullptr;
        if (second.is("a"))
            field = min ? &c.u_min_a : &c.u_max_a;
        else if (second.is("b"))
            field = min ? &c.u_min_b : &c.u_max_b;
        else
            return CMD_UNKNOWN_ARG;
        // Example: "vmin a 200" stores 200 in u_min_a, while "vmin a 230" fails the 160..220
        // range.
        Word value;
        if (!parseNumberDec(value.next(), min ? kVminLow : kVmaxLow, min ? kVminHigh : kVmaxHigh, &v))
            return CMD_BAD_VALUE;
        return storeOrSame(field, static_cast<uint16_t>(v), min ? CMD_BAD_VALUE : CMD_OK);
    }
    if (std::strcmp(word, "ups") == 0 || std::strcmp(word, "togglePriorOnDisp") == 0) {
        const int on = onOffWord(second.text);
        if (on < 0) return CMD_UNKNOWN_ARG;
        // The first letter tells "ups" from "togglePriorOnDisp".
        uint8_t* field = word[0] == 'u' ? &c.nonsyn_enable : &c.toggle_prior_on_disp;
        return storeOrSame(field, static_cast<uint8_t>(on), CMD_BAD_VALUE);
    }
    if (std::strcmp(word, "imax") == 0 || std::strcmp(word, "iwarn") == 0) {
        float current = 0;
        char tail = 0;
        // The %c catches trailing text: "10A" scans two items and is refused, while "10" scans
        // one. The bounds are exclusive, so 0 and 16 are refused.
        if (std::sscanf(second.text, "%f%c", &current, &tail) != 1 || !(current > 0 && current < kCurrentHigh))
            return CMD_BAD_VALUE;
        // The stored warning never lies above the maximum (it would read
        // back as the maximum).
        const bool max = word[1] == 'm';
        // Example: with max 10 and warn 8, "imax 7" and "iwarn 12" are refused, while "iwarn 9" is
        // stored.
        if (max ? current < c.current_warn : current > c.current_max) return CMD_BAD_VALUE;
        (max ? c.current_max : c.current_warn) = current;
        return CMD_OK;
    }
    if (std::strcmp(word, "hyst") == 0) {
        if (!parseNumberDec(second.text, kHystLow, kHystHigh, &v)) return CMD_BAD_VALUE;
        return storeOrSame(&c.hyst, static_cast<uint8_t>(v), CMD_BAD_VALUE);
    }
    if (std::strcmp(word, "priorDelay") == 0) {
        float delay = 0;
        if (!parseNumberFloat(second.text, kPriorDelayLow, kPriorDelayHigh, &delay)) return CMD_BAD_VALUE;
        // Example: "2.5" becomes 25 and views as "2.5 min".
        c.prior_delay = static_cast<uint8_t>(tenthsOf(delay));
        return CMD_OK;
    }
    if (std::strcmp(word, "sensitivity") == 0) {
        if (!wordValue(kSensitivities, second.text, &choice)) return CMD_UNKNOWN_ARG;
        return storeOrSame(&c.qualitySens, choice, CMD_BAD_VALUE);
    }
    // Every other word in kNeedValue returns above, so only "sound" reaches here. A repeated value
    // is stored again and answers CMD_OK.
    if (!wordValue(kSounds, second.text, &choice)) return CMD_UNKNOWN_ARG;
    c.sound = choice;
    return CMD_OK;
}

void atsView(OutputBuffer* ob, const AtsDeviceConfig& a)
{
    const AtsConfig& c = a.config;
    static const char* const kPriorityNames[] = {"A", "B", "Auto"};
    static const char* const kSensitivityNames[] = {"High", "Medium", "Low"};
    static const char* const kSoundNames[] = {"Off", "Buttons only", "Alarms only", "All"};
    // The version field may fill its whole size without a terminator, hence the extra byte.
    char version[sizeof c.version + 1];
    fieldText(version, sizeof version, c.version, sizeof c.version);
    // The return time is held in tenths of a minute.
    outputBufferPrintf(
        ob,
        "  Address:                         0x%02X\n  Prior Line:                      %s\n"
        "  Line A min voltage:              %d\n  Line B min voltage:              %d\n"
        "  Line A max voltage:              %d\n  Line B max voltage:              %d\n"
        "  Non-syn network enable:          %s\n  Toggle prior on display enable:  %s\n"
        "  Max current:                     %0.2f A\n  Warning current:                 %0.2f A\n"
        "  Hyst:                            %d\n  Return time to priority input:   %d.%d min\n"
        "  Sensititivity to line quality:   %s\n  Sound:                           %s\n"
        "  Software vers/hardware rev       %s\n",
        a.id, fromTable(kPriorities, std::size(kPriorities), c.priorLine, kPriorityNames, "No data"), c.u_min_a,
        c.u_min_b, c.u_max_a, c.u_max_b, onOff(c.nonsyn_enable), onOff(c.toggle_prior_on_disp), c.current_max,
        c.current_warn, c.hyst, c.prior_delay / 10, c.prior_delay % 10,
        fromTable(kSensitivities, std::size(kSensitivities), c.qualitySens, kSensitivityNames, "No data"),
        fromTable(kSounds, std::size(kSounds), c.sound, kSoundNames, "No data"), version);
}

// ---- script device ----

namespace {

constexpr long kMpydevIdHigh = 255;
// Longest name and value that leave room for a terminator in their MpydevParam fields; typed words
// are cut to these lengths.
constexpr size_t kParamNameMax = sizeof(MpydevParam::name) - 1;
constexpr size_t kParamValueMax = sizeof(MpydevParam::value) - 1;

// Returns the index of the parameter whose name matches, or -1. The count is capped at
// kMpydevParamsMax, and strncmp is bounded by the field size, so a name that fills its field is
// compared without a terminator.
int paramFind(const MpydevConfig& c, const char* name)
{
    const int n = c.paramCount < kMpydevParamsMax ? c.paramCount : kMpydevParamsMax;
    for (int k = 0; k < n; ++k)
        if (std::strncmp(c.params[k].name, name, sizeof c.params[k].name) == 0) return k;
    return -1;
}

// Zero-fills the field, then copies at most size - 1 bytes, so the stored text is always
// terminated and the rest of the field stays zero.
void paramText(char* field, size_t size, const char* text)
{
    std::memset(field, 0, size);
    std::memcpy(field, text, strnlen(text, size - 1));
}

}  // namespace

// Handles "id" (1..255) and "param" with list, add, set or del. add on an existing name overwrites
// its value like set, and set on a missing name is refused.
int pydeviceSettingsSet(MpydevConfig* c, const char* word, OutputBuffer* ob)
{
    if (std::strcmp(word, "id") == 0) {
        Word value;
        long v = 0;
        if (!parseNumberDec(value.next(), kAddressLow, kMpydevIdHigh, &v)) return CMD_BAD_VALUE;
        c->id = static_cast<uint8_t>(v);
        return CMD_OK;
    }
    if (std::strcmp(word, "param") != 0) return CMD_UNKNOWN_ARG;
    Word what;
    if (what.next()[0] == '\0') return CMD_ARG_MISSING;
    if (what.is("list")) {
        if (c->paramCount == 0) outputBufferPrintf(ob, "No parameters defined\n");
        for (int k = 0; k < c->paramCount && k < kMpydevParamsMax; ++k) {
            char name[sizeof c->params[k].name + 1];
            char value[sizeof c->params[k].value + 1];
            fieldText(name, sizeof name, c->params[k].name, sizeof c->params[k].name);
            fieldText(value, sizeof value, c->params[k].value, sizeof c->params[k].value);
            outputBufferPrintf(ob, "  %s = %s\n", name, value);
        }
        return CMD_OK;
    }
    const bool add = what.is("add");
    const bool set = what.is("set");
    const bool del = what.is("del");
    if (!add && !set && !del) return CMD_UNKNOWN_ARG;
    Word name;
    if (name.next()[0] == '\0') return CMD_ARG_MISSING;
    // The name is cut to the field's length before lookup, so an over-long typed name matches the
    // stored name, which was cut the same way.
    name.text[kParamNameMax] = '\0';
    const int at = paramFind(*c, name.text);
    if (del) {
        if (at < 0) {
            outputBufferPrintf(ob, "Parameter \"%s\" not found\n", name.text);
            return CMD_BAD_VALUE;
        }
        const int n = c->paramCount < kMpydevParamsMax ? c->paramCount : kMpydevParamsMax;
        // Example: with three parameters, deleting the first moves entries 1 and 2 to 0 and 1,
        // zeroes entry 2 and drops the count to 2.
        for (int k = at; k + 1 < n; ++k) c->params[k] = c->params[k + 1];
        std::memset(&c->params[n - 1], 0, sizeof c->params[0]);
        c->paramCount = static_cast<uint8_t>(n - 1);
        return CMD_OK;
    }
    Word value;
    // add and set both need a value; set never reaches the append below.
    if (value.next()[0] == '\0') return CMD_ARG_MISSING;
    value.text[kParamValueMax] = '\0';
    if (at >= 0) {
        paramText(c->params[at].value, sizeof c->params[at].value, value.text);
        return CMD_OK;
    }
    if (set) {
        outputBufferPrintf(ob, "Parameter \"%s\" not found\n", name.text);
        return CMD_BAD_VALUE;
    }
    // A new name needs a free slot and must be plain per pduLabelIsPlain. These checks run only
    // after a failed lookup, so existing entries can still be updated when the table is full.
    if (c->paramCount >= kMpydevParamsMax) {
        outputBufferPrintf(ob, "Maximum number of parameters reached (%d)\n", kMpydevParamsMax);
        return CMD_BAD_VALUE;
    }
    if (!pduLabelIsPlain(name.text)) return CMD_BAD_VALUE;
    // paramCount is incremented after the slot is taken, so the new entry sits at the old count.
    MpydevParam& p = c->params[c->paramCount++];
    paramText(p.name, sizeof p.name, name.text);
    paramText(p.value, sizeof p.value, value.text);
    return CMD_OK;
}

// Prints the ID, then the parameters only when there are any, capped at kMpydevParamsMax as in the
// list command.
void pydeviceView(OutputBuffer* ob, const MpydevConfig& c)
{
    outputBufferPrintf(ob, "  ID:          0x%02X\n", c.id);
    if (c.paramCount == 0) return;
    outputBufferPrintf(ob, "  Parameters:\n");
    for (int k = 0; k < c.paramCount && k < kMpydevParamsMax; ++k) {
        char name[sizeof c.params[k].name + 1];
        char value[sizeof c.params[k].value + 1];
        fieldText(name, sizeof name, c.params[k].name, sizeof c.params[k].name);
        fieldText(value, sizeof value, c.params[k].value, sizeof c.params[k].value);
        outputBufferPrintf(ob, "    %s = %s\n", name, value);
    }
}

}  // namespace devtpl
