// The device word's template parts: one settings parser and one view per
// template. A parser starts at the word after "settings" (given as `word`;
// the cursor stands after it), changes the record's config in the command's
// copy of the devices settings and returns a CommandResult; 0 makes the
// device word save the settings. Texts for the user go to `ob` (they replace
// the result's own text); progress and tables go straight to the terminal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/devices.h"
#include "shell.h"

namespace devtpl {

constexpr size_t kWordSize = 128;
constexpr size_t kWordMax = 127;
constexpr size_t kNameMax = 20;

// The next word of the line ("" when none).
struct Word {
    char text[kWordSize] = {};
    const char* next() { return argNext(text, kWordMax); }
    bool empty() const { return text[0] == '\0'; }
    bool is(const char* w) const;
};

// "on" 1, "off" 0, any other word -1.
int onOffWord(const char* word);
const char* onOff(uint32_t flag);
// A name field filled whole (no tail of a longer old name survives).
void nameSet(char (&field)[21], const char* name);
// The printable text of a fixed field that need not end in a NUL.
void fieldText(char* out, size_t outSize, const char* field, size_t fieldSize);
// Tenths of a decimal typed by the user, cut toward zero ("23.45" -> 234).
long tenthsOf(float value);
// True when the name is held by a stored device, expander input or input.
bool nameTaken(const char* name);

// Device requests through extdevd: the client is opened, the request sent,
// the client closed. 0 done; the texts of a failure go to ob.
using DeviceRequest = int (*)(uint8_t index);
int deviceRequestRun(DeviceRequest request, uint8_t index, OutputBuffer* ob, int failure);

int thermometerSettingsSet(ThermometerConfig* t, const char* word);
int conditionerSettingsSet(ConditionerConfig_t* c, const char* word, bool* modelChanged);
int thermostatSettingsSet(ThermostatConfig_t* t, const char* word);
int lockSettingsSet(int index, CardLockConfig* c, const char* word, OutputBuffer* ob);
int lockActionRun(int index, const char* word, OutputBuffer* ob);
int hmiSettingsSet(HmiConfig* c, const char* word);
int doorhubSettingsSet(DoorhubConfig* c, const char* word, OutputBuffer* ob);
int doorhubActionRun(int index, const char* word, OutputBuffer* ob);
int floodSettingsSet(int index, FloodConfig* f, const char* word, OutputBuffer* ob);
int atsSettingsSet(AtsDeviceConfig* a, const char* word);
int pydeviceSettingsSet(MpydevConfig* c, const char* word, OutputBuffer* ob);
int expanderSettingsSet(ExpanderConfig_t* c, const char* word, bool* modelChanged, int index);

void thermometerView(OutputBuffer* ob, const ThermometerConfig& t);
void conditionerView(OutputBuffer* ob, const ConditionerConfig_t& c);
void thermostatView(OutputBuffer* ob, const ThermostatConfig_t& t);
void lockView(OutputBuffer* ob, const CardLockConfig& c);
void hmiView(OutputBuffer* ob, const HmiConfig& c);
void doorhubView(OutputBuffer* ob, const DoorhubConfig& c);
void floodView(OutputBuffer* ob, const FloodConfig& f);
void atsView(OutputBuffer* ob, const AtsDeviceConfig& a);
void pydeviceView(OutputBuffer* ob, const MpydevConfig& c);
void expanderView(OutputBuffer* ob, const ExpanderConfig_t& c);

}  // namespace devtpl
