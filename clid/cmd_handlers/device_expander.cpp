// device N settings: the I/O expander (address, model, and each digital
// input, analog input and output like one of the controller's inputs).

#include <cstring>

#include "cmd_handlers.h"
#include "device_templates.h"
#include "pdu/inputs_settings.h"
#include "pdu/labels.h"

namespace devtpl {

namespace {

// Address range accepted by "id": 1 to 254.
constexpr long kAddressLow = 1;
constexpr long kAddressHigh = 254;
// Model numbers 0..kModelLast index the rows of kCounts and the text in kModels. Higher models
// have no inputs and print as Unknown.
constexpr long kModelLast = EXPANDER_MODEL_EXDIO08;
// These caps bound the typed 1-based index. The real count per model comes from counts().
constexpr long kDinMax = 16;
constexpr long kAinMax = 6;
constexpr long kDoutMax = 8;
// Groups 0..3 are matched by the text guardGroupToStr gives for each.
constexpr uint32_t kGroupCount = 4;

// Kinds as the template names know them.
enum Kind : uint32_t { KIND_AIN = 0, KIND_DIN = 1, KIND_DOUT = 2 };

// Each table maps a typed template word to the value stored in the entry's type field.
struct TemplateWord {
    const char* word;
    uint32_t value;
};
const TemplateWord kDinWords[] = {{"doornc", INPUT_DIN_TYPE_DOOR_NC},   {"doorno", INPUT_DIN_TYPE_DOOR_NO},
                                  {"irmov", INPUT_DIN_TYPE_IR_MOVE},    {"fire", INPUT_DIN_TYPE_FIRE},
                                  {"floodno", INPUT_DIN_TYPE_FLOOD_NO}, {"floodnc", INPUT_DIN_TYPE_FLOOD_NC},
                                  {"inputno", INPUT_DIN_TYPE_INPUT_NO}, {"inputnc", INPUT_DIN_TYPE_INPUT_NC}};
const TemplateWord kAinWords[] = {
    {"namur", INPUT_AIN_TYPE_NAMUR}, {"flood", INPUT_AIN_TYPE_FLOOD}, {"lock", INPUT_AIN_TYPE_LOCK}};
const TemplateWord kDoutWords[] = {{"nc", 0}, {"no", 1}};

// The head every entry kind shares.
struct Entry {
    // Pointers into one din, ain or dout record let tablePrint and entrySet treat all three kinds
    // alike.
    char (*name)[21];
    CommonSettings* common;
    uint32_t* type;
};

// Rows are models and columns are Kind values: model 2 has 0 AIN, 8 DIN and 8 DOUT. Any model
// above kModelLast counts 0.
int counts(uint32_t model, Kind kind)
{
    static const int kCounts[3][3] = {
        // AIN, DIN, DOUT
        {6, 4, 4},
        {0, 16, 0},
        {0, 8, 8},
    };
    return model <= kModelLast ? kCounts[model][kind] : 0;
}

bool entryAt(ExpanderConfig_t* c, Kind kind, int k, Entry* e)
{
    // k is 0-based. An index outside the model's count, or a null record from the getter, gives
    // false.
    if (k < 0 || k >= counts(c->model, kind)) return false;
    if (kind == KIND_DIN) {
        InputDinSettings* d = deviceExpanderGetDinConfig(c, static_cast<uint8_t>(k));
        if (!d) return false;
        *e = {&d->name, &d->common, &d->type};
    } else if (kind == KIND_AIN) {
        InputAinSettings* a = deviceExpanderGetAinConfig(c, static_cast<uint8_t>(k));
        if (!a) return false;
        *e = {&a->name, &a->common, &a->type};
    } else {
        InputDoutSettings* o = deviceExpanderGetDoutConfig(c, static_cast<uint8_t>(k));
        if (!o) return false;
        *e = {&o->name, &o->common, &o->type};
    }
    return true;
}

void tablePrint(ExpanderConfig_t* c, Kind kind)
{
    static const char* const kTitles[] = {"Analog inputs:", "Digital inputs:", "Digital outputs:"};
    consolePrintf("%s\n #| Name                 | En  | Mon | Mail | Trap | Group    | Template      \n",
                  kTitles[kind]);
    // The listing stops at the first entry that cannot be fetched.
    for (int k = 0; k < counts(c->model, kind); ++k) {
        Entry e{};
        if (!entryAt(c, kind, k, &e)) break;
        char name[22];
        // A stored name may fill all 21 bytes without a NUL; fieldText copies it into a terminated
        // 22-byte buffer.
        fieldText(name, sizeof name, *e.name, sizeof *e.name);
        consolePrintf("%2d| %-20s | %-3s | %-3s | %-4s | %-4s | %-8s | %-12s\n", k + 1, name,
                      onOff(commonGetEnabled(e.common)), onOff(commonGetMonitor(e.common)),
                      onOff(commonGetEmails(e.common)), onOff(commonGetTraps(e.common)),
                      guardGroupToStr(commonGetGroup(e.common)), expanderInputTemplateToStr(kind, *e.type));
    }
}

// An empty or unknown value word makes onOffWord return -1, which gives CMD_UNKNOWN_ARG. An
// unchanged value gives CMD_SAME_VALUE and writes nothing.
int flagSet(CommonSettings* common, uint8_t (*get)(const CommonSettings*), void (*set)(CommonSettings*, uint8_t))
{
    Word value;
    const int on = onOffWord(value.next());
    if (on < 0) return CMD_UNKNOWN_ARG;
    if (get(common) == on) return CMD_SAME_VALUE;
    set(common, static_cast<uint8_t>(on));
    return CMD_OK;
}

int entrySet(Entry e, Kind kind)
{
    Word word;
    if (word.next()[0] == '\0') return CMD_ARG_MISSING;
    if (word.is("name")) {
        Word name;
        name.next();
        // ';' separates the fields of the stored entry.
        if (name.empty() || std::strlen(name.text) > kNameMax || std::strchr(name.text, ';') ||
            !pduLabelIsPlain(name.text))
            return CMD_BAD_VALUE;
        // A name equal to the stored one gives CMD_SAME_VALUE before nameTaken is asked.
        if (std::strncmp(*e.name, name.text, sizeof *e.name) == 0) return CMD_SAME_VALUE;
        if (nameTaken(name.text)) {
            consolePrintf("There is already a device, expander input, or input device with this name\n");
            return CMD_BAD_VALUE;
        }
        nameSet(*e.name, name.text);
        return CMD_OK;
    }
    // A bare on/off enables or disables the entry itself.
    const int on = onOffWord(word.text);
    if (on >= 0) {
        if (commonGetEnabled(e.common) == on) return CMD_SAME_VALUE;
        commonSetEnabled(e.common, static_cast<uint8_t>(on));
        return CMD_OK;
    }
    if (word.is("monitor")) return flagSet(e.common, commonGetMonitor, commonSetMonitor);
    if (word.is("email")) return flagSet(e.common, commonGetEmails, commonSetEmails);
    if (word.is("snmp")) return flagSet(e.common, commonGetTraps, commonSetTraps);
    if (word.is("group")) {
        Word group;
        if (group.next()[0] == '\0') return CMD_ARG_MISSING;
        // A group word matching none of the four names gives CMD_BAD_VALUE.
        for (uint32_t g = 0; g < kGroupCount; ++g) {
            if (!group.is(guardGroupToStr(g))) continue;
            if (commonGetGroup(e.common) == g) return CMD_SAME_VALUE;
            commonSetGroup(e.common, static_cast<uint8_t>(g));
            return CMD_OK;
        }
        return CMD_BAD_VALUE;
    }
    if (word.is("template")) {
        Word t;
        if (t.next()[0] == '\0') return CMD_ARG_MISSING;
        // The word table is chosen by kind, so a DIN template word is refused for a DOUT:
        // "template fire" on a dout gives CMD_BAD_VALUE.
        const TemplateWord* words = kind == KIND_DIN ? kDinWords : kind == KIND_AIN ? kAinWords : kDoutWords;
        const size_t n = kind == KIND_DIN ? std::size(kDinWords)
            : kind == KIND_AIN            ? std::size(kAinWords)
                                          : std::size(kDoutWords);
        for (size_t k = 0; k < n; ++k) {
            if (!t.is(words[k].word)) continue;
            if (*e.type == words[k].value) return CMD_SAME_VALUE;
            *e.type = words[k].value;
            return CMD_OK;
        }
        return CMD_BAD_VALUE;
    }
    return CMD_UNKNOWN_ARG;
}

}  // namespace

// id and model share one parse. The first letter tells them apart, since both words were already
// matched exactly.
int expanderSettingsSet(ExpanderConfig_t* c, const char* word, bool* modelChanged, int index)
{
    Word value;
    long v = 0;
    if (std::strcmp(word, "id") == 0 || std::strcmp(word, "model") == 0) {
        const bool id = word[0] == 'i';
        if (value.next()[0] == '\0') return CMD_ARG_MISSING;
        if (!parseNumberDec(value.text, id ? kAddressLow : 0, id ? kAddressHigh : kModelLast, &v)) return CMD_BAD_VALUE;
        if (id) {
            if (c->id == v) return CMD_SAME_VALUE;
            c->id = static_cast<uint8_t>(v);
            return CMD_OK;
        }
        if (c->model == static_cast<uint32_t>(v)) return CMD_SAME_VALUE;
        // Changing the model resets the config to that model's defaults, using the device index.
        // modelChanged is only set, never cleared.
        expanderSetDefaultConfigForModel(c, static_cast<uint32_t>(v), static_cast<uint8_t>(index));
        *modelChanged = true;
        return CMD_OK;
    }
    Kind kind;
    long max = 0;
    if (std::strcmp(word, "din") == 0) {
        kind = KIND_DIN;
        max = kDinMax;
    } else if (std::strcmp(word, "ain") == 0) {
        kind = KIND_AIN;
        max = kAinMax;
    } else if (std::strcmp(word, "dout") == 0) {
        kind = KIND_DOUT;
        max = kDoutMax;
    } else {
        // A word other than id, model, din, ain or dout returns CMD_ARG_MISSING.
        return CMD_ARG_MISSING;
    }
    if (kind == KIND_AIN && (c->model == EXPANDER_MODEL_EXDIN16 || c->model == EXPANDER_MODEL_EXDIO08)) {
        consolePrintf("This model doesn't support AINs\n");
        return CMD_UNKNOWN_ARG;
    }
    if (kind == KIND_DOUT && c->model == EXPANDER_MODEL_EXDIN16) {
        consolePrintf("This model doesn't support DOUTs\n");
        return CMD_UNKNOWN_ARG;
    }
    // With no index, the table for that kind is printed to the terminal and the command succeeds.
    if (value.next()[0] == '\0') {
        tablePrint(c, kind);
        return CMD_OK;
    }
    Entry e{};
    // The index passes the kind's cap, then the model's own count: "din 12" on a model with 8 DIN
    // passes 1..16 but fails in entryAt.
    if (!parseNumberDec(value.text, 1, max, &v) || !entryAt(c, kind, static_cast<int>(v - 1), &e)) return CMD_BAD_VALUE;
    return entrySet(e, kind);
}

void expanderView(OutputBuffer* ob, const ExpanderConfig_t& c)
{
    static const char* const kModels[] = {"  Model: EXMIX14 (6 AI + 4 DI + 4 DO)\n", "  Model: EXDIN16 (16 DI)\n",
                                          "  Model: EXDIO08 (8 DI + 8 DO)\n"};
    // A model beyond the table prints as Unknown, after its number.
    outputBufferPrintf(ob, "  Address:      0x%02X\n  Model:        %d\n%s", c.id, static_cast<int>(c.model),
                       c.model <= kModelLast ? kModels[c.model] : "  Model: Unknown\n");
}

}  // namespace devtpl
