/*
 * Drives an automatic transfer switch over Modbus. atsInit builds four bus devices on one bus and
 * address: a state poller, a settings reader, a per-register settings writer and a display writer.
 * atsSync uses them in turn: it learns the firmware version and settings once, then keeps the
 * switch's settings matching the context's record and polls its state. Each device's user pointer
 * carries the data its callbacks decode into or encode from, and the settings records are set only
 * for one handler run. Alarm and active-line changes found by a poll are queued as log messages,
 * and firmware from 1.9 on also gets display flags and a model text through raw frames.
 */
#include "transfer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "mbmaster.h"
#include "pdu/util.h"
#include "rawframe.h"

namespace transfer {

namespace {

// kRegActiveLine and kRegSettings share 0x0010 but are read with different function codes in
// atsInit: 4 for input registers, 3 for holding registers.
constexpr uint16_t kRegState = 0x0000;       // input, 10 registers
constexpr uint16_t kRegActiveLine = 0x0010;  // input
constexpr uint16_t kRegSettings = 0x0010;    // holding, 14 registers
constexpr int kSettingsCount = 14;
// This is settings register 12 (0x0010 + 12), the same register the settings writers use for the
// priority line.
constexpr uint16_t kRegPriorLine = 0x001C;
constexpr uint16_t kRegAddress = 0x0020;
constexpr uint16_t kRegVersions = 0x2008;  // input, 2 registers
constexpr uint16_t kRegDisplay = 0x200B;   // holding, 22 registers
constexpr int kDisplayCount = 22;
constexpr uint16_t kRegDisplayFlags = 0x2021;
constexpr uint16_t kRegModelText = 0x2022;  // 25 registers
constexpr int kModelCount = 25;
// Register 13 holds this value when the priority may be toggled on the switch's display;
// configDecode takes any other value as off.
constexpr uint16_t kToggleOn = 44000;
// kAddrTries bounds writeRegister's handler runs; kRawTries is passed to rawframe::send for the
// display flags and the model text.
constexpr int kAddrTries = 5;
constexpr int kRawTries = 2;

// The first index is the alarm bit, 0 to 12. The second is 0 for the text used when the bit is set
// and 1 for when it clears.
const char* const kAlarmTexts[13][2] = {
    {"Current overload alarm", "Current overload no alarm"},
    {"Relay failed closed alarm", "Relay failed closed no alarm"},
    {"Relay failed opened alarm", "Relay failed opened no alarm"},
    {"Line down alarm", "Line down no alarm"},
    {"Line A high voltage alarm", "Line A high voltage no alarm"},
    {"Line A low voltage alarm", "Line A low voltage no alarm"},
    {"Line B high voltage alarm", "Line B high voltage no alarm"},
    {"Line B low voltage alarm", "Line B low voltage no alarm"},
    {"ATS internal error", "ATS no internal error"},
    {"High load alarm", "High load no alarm"},
    {"Overheat alarm", "Overheat no alarm"},
    {"UPS detected alarm", "UPS detected no alarm"},
    {"Relay resource alarm", "Relay resource no alarm"},
};

// Register i of a read answer, big-endian, after the leading byte count: register 0 is bytes 1 and
// 2.
uint16_t word(const uint8_t* data, int i) { return (uint16_t)(data[1 + 2 * i] << 8 | data[2 + 2 * i]); }

// The answer holds `count` registers and nothing else.
bool fits(const uint8_t* data, int length, int count)
{
    // The byte count must match the bytes given and cover at least count registers; for 10
    // registers, a 21-byte answer starting with 20 passes.
    return data != nullptr && length >= 1 && length == data[0] + 1 && data[0] >= 2 * count;
}

// Firmware older than 1.7 keeps the current limit in whole amperes, and later firmware keeps it in
// tenths.
bool currentInWholeAmperes(const char* version) { return swOlderThan(version, "1.7"); }

uint16_t clampWord(double v)
{
    // The negated test also sends NaN to 0, since every comparison with NaN is false.
    if (!(v > 0)) return 0;
    if (v >= 65535.0) return 65535;
    // In range, the value rounds to nearest: 12.34 A in tenths is 123.4 and goes out as 123.
    return (uint16_t)std::lround(v);
}

}  // namespace

// Only the software part is compared, which is the text before the first '/', cut to 15
// characters. versionDecode's text 1.9/2.0 is compared as 1.9, and the result is true when
// versionsCompare gives 1.
bool swOlderThan(const char* version, const char* than)
{
    char sw[16] = {};
    if (version != nullptr) {
        size_t n = strcspn(version, "/");
        if (n >= sizeof sw) n = sizeof sw - 1;
        std::memcpy(sw, version, n);
    }
    return versionsCompare(sw, than) == 1;
}

bool stateDecode(const uint8_t* data, int length, AtsState* s)
{
    // Ten input registers from 0x0000: voltages, frequencies and current in hundredths, power,
    // then the alarm flags and the uptime, each as a high word then a low word.
    if (!fits(data, length, 10)) return false;
    s->a_voltage = word(data, 0);
    s->b_voltage = word(data, 1);
    s->a_freq = (float)word(data, 2) / 100.0f;
    s->b_freq = (float)word(data, 3) / 100.0f;
    uint16_t current = word(data, 4);
    // Raw currents below 10 (0.10 A) are reported as zero; a raw 250 gives 2.5.
    s->output_current = current < 10 ? 0.0f : (float)current / 100.0f;
    s->totalPower = word(data, 5);
    s->alarmFlags = (uint32_t)word(data, 6) << 16 | word(data, 7);
    s->uptime = (uint32_t)word(data, 8) << 16 | word(data, 9);
    return true;
}

bool activeLineDecode(const uint8_t* data, int length, AtsState* s)
{
    if (!fits(data, length, 1)) return false;
    // Values other than 1 and 2 mean neither line is active.
    switch (word(data, 0)) {
    case 1: s->activeLine = ATS_ACTIVE_LINE_A; break;
    case 2: s->activeLine = ATS_ACTIVE_LINE_B; break;
    default: s->activeLine = ATS_ACTIVE_LINE_NONE; break;
    }
    return true;
}

// Decodes the fourteen holding registers from 0x0010. When raw is given, it also keeps them
// undecoded so atsSync can compare wanted and read register values. Register 2 is not decoded.
bool configDecode(const uint8_t* data, int length, const char* version, AtsConfig* c, uint16_t raw[14])
{
    if (!fits(data, length, kSettingsCount)) return false;
    uint16_t r[kSettingsCount];
    for (int i = 0; i < kSettingsCount; ++i) r[i] = word(data, i);
    if (raw != nullptr) std::memcpy(raw, r, sizeof r);
    // Sensitivity runs inverted: 4 is low and 2 is high.
    switch (r[0]) {
    case 4: c->qualitySens = ATS_QUALITY_LOW; break;
    case 3: c->qualitySens = ATS_QUALITY_MEDIUM; break;
    case 2: c->qualitySens = ATS_QUALITY_HIGH; break;
    default: c->qualitySens = ATS_QUALITY_UNKNOWN; break;
    }
    c->prior_delay = (uint8_t)r[1];
    // Register 3 follows the firmware's unit: a raw 160 reads as 160 A before 1.7 and as 16.0 A
    // from 1.7 on.
    c->current_max = currentInWholeAmperes(version) ? (float)r[3] : (float)r[3] / 10.0f;
    c->current_warn = (float)r[4] / 10.0f;
    c->u_max_a = r[5];
    c->u_max_b = r[6];
    c->u_min_a = r[7];
    c->u_min_b = r[8];
    c->hyst = (uint8_t)r[9];
    // Only the low byte counts for the non-synchronous switching flag.
    c->nonsyn_enable = (r[10] & 0xFF) != 0;
    uint8_t sound = (uint8_t)r[11];
    // Sound levels above 3 are held at 3.
    c->sound = sound > 3 ? 3 : sound;
    switch (r[12]) {
    case 0: c->priorLine = ATS_PRIORITY_NONE; break;
    case 1: c->priorLine = ATS_PRIORITY_LINE_A; break;
    case 2: c->priorLine = ATS_PRIORITY_LINE_B; break;
    default: c->priorLine = ATS_PRIORITY_UNKNOWN; break;
    }
    c->toggle_prior_on_disp = r[13] == kToggleOn;
    return true;
}

// Returns the register value for settings index 0 to 13 in the coding configDecode reads. Index 2
// and any unknown index give 0 and have no writer.
uint16_t configEncode(const AtsConfig& c, int index)
{
    switch (index) {
    // Low and unknown sensitivity both go out as 4.
    case 0: return c.qualitySens == ATS_QUALITY_MEDIUM ? 3 : c.qualitySens == ATS_QUALITY_HIGH ? 2 : 4;
    case 1: return c.prior_delay;
    // The unit follows c.version, so the version must be known before the first write.
    case 3: return currentInWholeAmperes(c.version) ? clampWord(c.current_max) : clampWord(c.current_max * 10.0);
    case 4: return clampWord(c.current_warn * 10.0);
    case 5: return c.u_max_a;
    case 6: return c.u_max_b;
    case 7: return c.u_min_a;
    case 8: return c.u_min_b;
    case 9: return c.hyst;
    case 10: return c.nonsyn_enable ? 1 : 0;
    case 11: return c.sound > 3 ? 3 : (uint16_t)c.sound;
    // None and unknown priority both go out as 0.
    case 12: return c.priorLine == ATS_PRIORITY_LINE_A ? 1 : c.priorLine == ATS_PRIORITY_LINE_B ? 2 : 0;
    case 13: return c.toggle_prior_on_disp ? kToggleOn : 0;
    default: return 0;
    }
}

bool versionDecode(const uint8_t* data, int length, char* text, size_t size)
{
    if (!fits(data, length, 2)) return false;
    // Each of the four register bytes prints as a number: bytes 1, 9, 2, 0 give 1.9/2.0, which
    // swOlderThan splits at the slash.
    std::snprintf(text, size, "%u.%u/%u.%u", data[1], data[2], data[3], data[4]);
    return true;
}

namespace {

// What a settings read fills: the decoded record and the raw registers.
struct SettingsRead {
    // out receives the decoded record, version picks the current unit and raw keeps the undecoded
    // registers. answered is set only after a successful decode.
    AtsConfig* out;
    const char* version;
    uint16_t raw[kSettingsCount];
    bool answered;
};

// The settings task pair: the wanted record and the registers just read.
struct SettingsPair {
    // wanted is the context's record, and read holds the raw registers from the same sync's
    // settings read.
    const AtsConfig* wanted;
    const uint16_t* read;
};

// The user field holds a different type on each device, so each callback casts to what its own
// device carries.
TransferSwitchContext* contextOf(MbDevice* d) { return d ? static_cast<TransferSwitchContext*>(d->user) : nullptr; }

int stateCb(MbDevice* d, uint8_t* data, int length)
{
    TransferSwitchContext* c = contextOf(d);
    // Returns 1 only when the answer decoded into the context's state.
    return c != nullptr && stateDecode(data, length, &c->state) ? 1 : 0;
}

int activeLineCb(MbDevice* d, uint8_t* data, int length)
{
    TransferSwitchContext* c = contextOf(d);
    return c != nullptr && activeLineDecode(data, length, &c->state) ? 1 : 0;
}

int settingsReadCb(MbDevice* d, uint8_t* data, int length)
{
    auto* r = d ? static_cast<SettingsRead*>(d->user) : nullptr;
    if (r == nullptr || !configDecode(data, length, r->version, r->out, r->raw)) return 0;
    r->answered = true;
    return 1;
}

// One task per register: the value goes out only when it differs from what
// the switch holds. Compared as register values, so that a setting the switch
// codes differently (a quality sensitivity of 0 is written as 4 and read back
// as 1) is not written again at every sync.
template <int Index>
int settingsWriteCb(MbDevice* d, uint8_t* data, int length)
{
    auto* p = d ? static_cast<SettingsPair*>(d->user) : nullptr;
    if (p == nullptr || p->wanted == nullptr || p->read == nullptr || length < 2) return 0;
    // The wanted value is encoded in the same register coding the read value was stored in, so a
    // match skips the register.
    uint16_t want = configEncode(*p->wanted, Index);
    if (want == p->read[Index]) return 0;
    mbWriteU16(data, want);
    return 2;
}

int displayCb(MbDevice* d, uint8_t* data, int length)
{
    auto* bytes = d ? static_cast<const uint8_t*>(d->user) : nullptr;
    // displayData is read as 42 bytes and expanded to the 22 registers (44 bytes) of one write.
    if (bytes == nullptr || length < 2 * kDisplayCount) return 0;
    // IPv4 address (4), gateway (4), prefix (1 -> one register), IPv6 address
    // (16), gateway (16), prefix (1 -> one register).
    int out = 0;
    auto copy = [&](int from, int n) {
        for (int i = 0; i < n; ++i) data[out++] = bytes[from + i];
    };
    auto one = [&](int from) {
        data[out++] = 0;
        data[out++] = bytes[from];
    };
    // Bytes 0 to 7 go as they are, then the prefix at 8, bytes 9 to 40, and the prefix at 41, so
    // out ends at 8 + 2 + 32 + 2 = 44.
    copy(0, 8);
    one(8);
    copy(9, 32);
    one(41);
    return out;
}

int versionCb(MbDevice* d, uint8_t* data, int length)
{
    auto* c = contextOf(d);
    // The version text is written straight into the context's config.
    return c != nullptr && versionDecode(data, length, c->config.version, sizeof c->config.version) ? 1 : 0;
}

using WriteCb = int (*)(MbDevice*, uint8_t*, int);
// Writers and registers pair by position: entry i writes register 0x0010 plus its template index,
// so index 2 and register 0x0012 are both skipped.
constexpr WriteCb kSettingsWriters[] = {
    settingsWriteCb<0>,  settingsWriteCb<1>,  settingsWriteCb<3>,  settingsWriteCb<4>, settingsWriteCb<5>,
    settingsWriteCb<6>,  settingsWriteCb<7>,  settingsWriteCb<8>,  settingsWriteCb<9>, settingsWriteCb<10>,
    settingsWriteCb<11>, settingsWriteCb<12>, settingsWriteCb<13>,
};
constexpr uint16_t kSettingsRegs[] = {0x0010, 0x0011, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,
                                      0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D};

bool addTask(MbDevice* d, uint32_t fc, uint16_t reg, uint16_t count, WriteCb cb)
{
    // Zero-initialised, so fields not set here keep their zero values.
    ModbusTask t{};
    t.function = fc;
    t.start = reg;
    t.count = count;
    t.callback = cb;
    return mbDeviceAddTask(d, &t) == 0;
}

// A one-task device for a one-shot exchange; removed by the caller.
MbDevice* oneShot(const MbDevice* like, void* user, uint32_t fc, uint16_t reg, uint16_t count, WriteCb cb)
{
    // The new device has the same bus and address as like, with its own task list.
    MbDevice* d = mbDeviceAdd(like->bus, like->address, nullptr);
    if (d == nullptr) return nullptr;
    d->user = user;
    // A device whose task could not be added is removed again, so callers get either a complete
    // device or nullptr.
    if (!addTask(d, fc, reg, count, cb)) {
        mbDeviceRemove(d);
        return nullptr;
    }
    return d;
}

void queue(TransferSwitchContext* c, const char* text)
{
    DeviceLogMessage m{};
    // Every queued event is flagged for both trap and mail, and text longer than the message's
    // buffer is cut.
    m.trap = 1;
    m.mail = 1;
    std::snprintf(m.text, sizeof m.text, "%s", text);
    logMessagePush(&c->messages, &m);
}

const char* lineText(uint32_t line)
{
    // Any value but A and B, unknown included, reads as off.
    return line == ATS_ACTIVE_LINE_A ? "A" : line == ATS_ACTIVE_LINE_B ? "B" : "off";
}

// Reads the switch's settings with the configuration device.
bool settingsRead(TransferSwitchContext* c, SettingsRead* r)
{
    // The reader's user points at r only during this one handler run, so r may live on the
    // caller's stack.
    c->configDevice->user = r;
    int ok = mbProtocolHandler(c->configDevice);
    c->configDevice->user = nullptr;
    // Both are needed: a handler result of 1 and a decode that succeeded.
    return ok == 1 && r->answered;
}

// Writes one holding register with up to kAddrTries runs of a one-shot device.
int writeRegister(TransferSwitchContext* c, uint16_t reg, uint16_t value)
{
    // Only a captureless lambda converts to WriteCb, so the value reaches it through this
    // per-thread variable, set just before the handler runs.
    static thread_local uint16_t pending;
    pending = value;
    WriteCb cb = [](MbDevice*, uint8_t* data, int length) -> int {
        if (length < 2) return 0;
        mbWriteU16(data, pending);
        return 2;
    };
    // Function 6 writes one holding register at the state device's current bus and address.
    MbDevice* d = oneShot(c->stateDevice, nullptr, 6, reg, 1, cb);
    if (d == nullptr) return ATS_OP_NO_ANSWER;
    int result = 0;
    // Stops at the first run that returns 1, with five runs at most.
    for (int t = 0; t < kAddrTries && result != 1; ++t) result = mbProtocolHandler(d);
    mbDeviceRemove(d);
    return result == 1 ? ATS_OP_DONE : ATS_OP_NO_ANSWER;
}

}  // namespace
}  // namespace transfer

using namespace transfer;

int atsInit(TransferSwitchContext* c, uint8_t address, uint8_t bus)
{
    if (c == nullptr) return -1;
    // Four devices, in order: state, configuration read, settings write and display. All are
    // created before any task is added.
    MbDevice* made[4] = {};
    bool ok = true;
    for (MbDevice*& d : made) {
        d = mbDeviceAdd(bus, address, nullptr);
        if (d == nullptr) ok = false;
    }
    if (ok) {
        made[0]->user = c;
        // The state device reads 10 input registers from 0x0000 and the active line at 0x0010,
        // both decoding into c->state.
        ok = addTask(made[0], 4, kRegState, 10, stateCb) && addTask(made[0], 4, kRegActiveLine, 1, activeLineCb);
        ok = ok && addTask(made[1], 3, kRegSettings, kSettingsCount, settingsReadCb);
        // Thirteen single-register writes follow, one task for each settings register that has an
        // encoding.
        for (size_t i = 0; ok && i < sizeof kSettingsRegs / sizeof kSettingsRegs[0]; ++i)
            ok = addTask(made[2], 6, kSettingsRegs[i], 1, kSettingsWriters[i]);
        // The display device carries displayData from init on.
        made[3]->user = c->displayData;
        ok = ok && addTask(made[3], 16, kRegDisplay, kDisplayCount, displayCb);
    }
    if (!ok) {
        // On any failure, every slot is passed to mbDeviceRemove, including slots left nullptr,
        // and the context's fields are left untouched.
        for (MbDevice* d : made) mbDeviceRemove(d);
        return -1;
    }
    c->stateDevice = made[0];
    c->configDevice = made[1];
    c->settingsDevice = made[2];
    c->displayDevice = made[3];
    c->configKnown = 0;
    c->messages.head = c->messages.count = 0;
    c->initialised = 1;
    // UNKNOWN keeps the first poll from queuing a line-switch message.
    c->state.activeLine = ATS_ACTIVE_LINE_UNKNOWN;
    return 0;
}

void atsDeinit(TransferSwitchContext* c)
{
    if (c == nullptr) return;
    // The pointers are cleared so the null checks of the other calls see a deinitialised context.
    for (MbDevice** d : {&c->stateDevice, &c->configDevice, &c->settingsDevice, &c->displayDevice}) {
        mbDeviceRemove(*d);
        *d = nullptr;
    }
    c->initialised = 0;
}

int atsReadSW(TransferSwitchContext* c)
{
    if (c == nullptr || !c->initialised || c->configDevice == nullptr) return ATS_OP_NOT_READY;
    // A one-shot device at the config device's bus and address reads two input registers from
    // 0x2008 into c->config.version.
    MbDevice* d = oneShot(c->configDevice, c, 4, kRegVersions, 2, versionCb);
    if (d == nullptr) return ATS_OP_NO_ANSWER;
    int ok = mbProtocolHandler(d);
    mbDeviceRemove(d);
    return ok == 1 ? ATS_OP_READ : ATS_OP_NO_ANSWER;
}

int atsSync(TransferSwitchContext* c)
{
    if (c == nullptr || c->stateDevice == nullptr || c->configDevice == nullptr || c->settingsDevice == nullptr)
        return ATS_NOT_READY;
    int mark;
    // After the first full read, each sync reads the settings into a scratch record. It then
    // writes back only the registers that differ from c->config.
    if (c->configKnown) {
        AtsConfig read{};
        SettingsRead r{&read, c->config.version, {}, false};
        if (!settingsRead(c, &r)) return ATS_NO_ANSWER;
        mark = ATS_POLLED;
        // With display toggling on, a priority changed at the switch is taken over rather than
        // overwritten, and the caller is told that the config changed.
        if (c->config.toggle_prior_on_disp && read.priorLine != c->config.priorLine) {
            c->config.priorLine = read.priorLine;
            mark = ATS_POLLED_CONFIG;
        }
        SettingsPair pair{&c->config, r.raw};
        c->settingsDevice->user = &pair;
        // The write handler's result is not checked; the sync goes on to the state poll either
        // way.
        mbProtocolHandler(c->settingsDevice);
        c->settingsDevice->user = nullptr;
    } else {
        // On the first sync the version comes first, because configDecode needs it for the current
        // unit.
        if (atsReadSW(c) != ATS_OP_READ) return ATS_NO_ANSWER;
        AtsConfig read = c->config;  // keeps the version just read
        SettingsRead r{&read, c->config.version, {}, false};
        if (!settingsRead(c, &r)) return ATS_NO_ANSWER;
        // c->config and configKnown change only when both reads succeeded.
        c->config = read;
        c->configKnown = 1;
        mark = ATS_POLLED_CONFIG;
    }
    AtsState before = c->state;
    if (mbProtocolHandler(c->stateDevice) != 1) {
        c->state = before;  // a half-answered poll changes nothing
        return ATS_NO_ANSWER;
    }
    // Only the 13 alarm bits that have texts are compared. From 0x0001 to 0x0009 the change is
    // 0x0008, which is bit 3; that bit is now set, so Line down alarm is queued.
    uint32_t changed = (before.alarmFlags ^ c->state.alarmFlags) & 0x1FFF;
    for (int bit = 0; bit < 13; ++bit)
        if (changed & (1u << bit)) queue(c, kAlarmTexts[bit][(c->state.alarmFlags >> bit) & 1 ? 0 : 1]);
    // The new active line is compared with the value from before this poll.
    if (c->state.activeLine != before.activeLine && before.activeLine != ATS_ACTIVE_LINE_UNKNOWN) {
        char text[100];
        std::snprintf(text, sizeof text, "Active line switched: %s -> %s", lineText(before.activeLine),
                      lineText(c->state.activeLine));
        queue(c, text);
    }
    return mark;
}

int atsChangeAddr(TransferSwitchContext* c, uint8_t address)
{
    if (c == nullptr || !c->initialised || c->stateDevice == nullptr) return ATS_OP_NOT_READY;
    // The write goes to the old address. Every device then takes the new address, whatever the
    // write returned.
    int result = writeRegister(c, kRegAddress, address);
    // The display device follows too: its writes would go to an address the
    // switch no longer answers at.
    for (MbDevice* d : {c->stateDevice, c->configDevice, c->settingsDevice, c->displayDevice})
        if (d != nullptr) d->address = address;
    return result;
}

int atsChangePrior(TransferSwitchContext* c, uint32_t line)
{
    if (c == nullptr || !c->initialised || c->stateDevice == nullptr) return ATS_OP_NOT_READY;
    // Uses the same coding as settings register 12: A is 1, B is 2 and anything else is 0.
    uint16_t value = line == ATS_PRIORITY_LINE_A ? 1 : line == ATS_PRIORITY_LINE_B ? 2 : 0;
    return writeRegister(c, kRegPriorLine, value);
}

int atsDisplayDataSend(TransferSwitchContext* c)
{
    if (c == nullptr || c->displayDevice == nullptr) return ATS_OP_NOT_READY;
    c->displayDevice->user = c->displayData;
    // The Modbus display write comes first, and only its success lets the raw frame follow.
    if (mbProtocolHandler(c->displayDevice) != 1) return ATS_OP_FAILED;
    // Firmware before 1.9 gets no display flags, and that counts as done.
    if (swOlderThan(c->config.version, "1.9")) return ATS_OP_DONE;
    rawframe::BoardLink link(c->displayDevice->bus);
    // The flags go as one single-register write to 0x2021, tried up to kRawTries times.
    rawframe::Frame f = rawframe::writeSingle(c->displayDevice->address, kRegDisplayFlags, c->displayFlags);
    return rawframe::send(link, f, kRawTries) ? ATS_OP_DONE : ATS_OP_FAILED;
}

int atsPduModelSend(TransferSwitchContext* c, const char* model)
{
    if (c == nullptr || c->displayDevice == nullptr) return ATS_OP_NOT_READY;
    if (swOlderThan(c->config.version, "1.9")) return ATS_OP_DONE;
    char text[2 * kModelCount] = {};
    // The model is cut at 50 bytes and zero-padded. A 50-byte model has no terminator, which the
    // packing below does not need.
    if (model != nullptr) std::memcpy(text, model, strnlen(model, sizeof text));
    uint16_t regs[kModelCount];
    // Two characters go in each register, the first in the high byte: AB gives 0x4142.
    for (int i = 0; i < kModelCount; ++i) regs[i] = (uint16_t)((uint8_t)text[2 * i] << 8 | (uint8_t)text[2 * i + 1]);
    rawframe::BoardLink link(c->displayDevice->bus);
    rawframe::Frame f = rawframe::writeMultiple(c->displayDevice->address, kRegModelText, regs, kModelCount);
    return rawframe::send(link, f, kRawTries) ? ATS_OP_DONE : ATS_OP_FAILED;
}
