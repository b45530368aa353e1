// I/O expander driver (type 8): EXMIX14, EXDIN16 and EXDIO08. Every pass
// reads the inputs, evaluates each enabled one by its template and announces
// status changes at once; the outputs are written while the mask the
// expander last acknowledged differs from the commanded one.
//
// Holding registers: 0x0080 outputs (bit i output i), 0x0090 digital inputs,
// 0x00A0-0x00A5 analog inputs in hundredths of a mA, 0x00FB factory reset
// (written 0 at address 255), 0x00FD address.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core.h"
#include "drivers.h"
#include "framework.h"
#include "pdu/inputs.h"
#include "pdu/log.h"
#include "pdu/mail.h"
#include "pdu/trap.h"

namespace extdevd {

namespace {

// Function 3 is the Modbus read of holding registers and function 6 the write of one register;
// these go into the ModbusTask rows that addTasks builds.
constexpr uint32_t kFnReadHolding = 3;
constexpr uint32_t kFnWriteSingle = 6;
constexpr uint16_t kRegOutputs = 0x0080;
constexpr uint16_t kRegInputs = 0x0090;
constexpr uint16_t kRegAnalog = 0x00A0;
constexpr uint16_t kRegReset = 0x00FB;
constexpr uint16_t kRegAddress = 0x00FD;
// Command sends the factory reset to address 255. Once the expander acknowledges it, the runtime
// takes the expander at address 1.
constexpr uint8_t kResetAddress = 255;
constexpr uint8_t kFactoryAddress = 1;
// settingsApply sets this as the device's errorLimit. deviceAvailability counts missed answers up
// to it before it marks the expander lost.
constexpr uint32_t kExpanderErrorLimit = 12;
// Attempts passed to deviceRegisterWriteOnce: three for the address change in settingsApply and
// one for the reset in command.
constexpr int kAddressRuns = 3;
constexpr int kResetRuns = 1;
// Bits of each input's common.flags. Inputs without kFlagEnabled are skipped by evaluation, the
// output mask and the report. kFlagMonitoring becomes the report head's isMonitoring. kFlagMail
// and kFlagTrap decide what inputEvent sends.
constexpr uint32_t kFlagEnabled = 0x2, kFlagMonitoring = 0x4, kFlagMail = 0x8, kFlagTrap = 0x10;
// The label holds the device name (at most 20 characters), a space and the input name cut to 20
// characters. That is 41 characters, which fits in 44.
constexpr size_t kLabelMax = 44;
constexpr size_t kLineMax = 127;

// For each model, how many inputs and outputs of each kind it has and where each kind starts in
// x.channels. For EXMIX14, analog inputs use channels 0-5, digital inputs 6-9 and outputs 10-13.
struct Kinds {
    int din, ain, dout;
    int dinChannel, ainChannel, doutChannel;  // first channel of each kind
};

Kinds kindsOf(uint32_t model)
{
    switch (model) {
    case EXPANDER_MODEL_EXMIX14: return {4, 6, 4, 6, 0, 10};
    case EXPANDER_MODEL_EXDIN16: return {16, 0, 0, 0, 0, 0};
    case EXPANDER_MODEL_EXDIO08: return {8, 0, 8, 0, 0, 8};
    // An unknown model has no channels of any kind. Nothing is then read, written, evaluated or
    // reported for it, and addTasks adds no task.
    default: return {0, 0, 0, 0, 0, 0};
    }
}

// attach stores the DeviceRuntime in m->user. Every task callback below relies on that to reach
// the device.
DeviceRuntime* deviceOf(MbDevice* m) { return static_cast<DeviceRuntime*>(m->user); }
ExpanderRuntime& partOf(MbDevice* m) { return deviceOf(m)->typeData.expander; }

// The first byte of an answer is its byte count. It must equal both the bytes that follow and two
// per register. For one register the answer is 3 bytes with data[0] == 2.
bool answerOk(const uint8_t* data, int length, int registers)
{
    return length >= 1 && data[0] == length - 1 && data[0] == 2 * registers;
}

// The mask the settings command: bit i = output i enabled.
uint16_t commandedMask(ExpanderRuntime& x)
{
    // The mask comes from each output's enabled flag, not from a separate level setting. With
    // outputs 1 and 3 enabled (i = 0 and 2) the mask is 0b101 = 5.
    Kinds k = kindsOf(x.model);
    uint16_t mask = 0;
    for (int i = 0; i < k.dout; ++i) {
        const InputDoutSettings* o = deviceExpanderGetDoutConfig(&x.config, (uint8_t)i);
        if (o && (o->common.flags & kFlagEnabled)) mask |= (uint16_t)(1u << i);
    }
    return mask;
}

bool outputsNeedWrite(ExpanderRuntime& x)
{
    // With no outputs there is nothing to write. An unknown mask (after init, a model change or a
    // reset) always asks for a write.
    if (kindsOf(x.model).dout == 0) return false;
    if (!x.outputsKnown) return true;
    Kinds k = kindsOf(x.model);
    uint16_t mask = commandedMask(x);
    for (int i = 0; i < k.dout; ++i)
        if (((mask >> i) & 1) != x.channels[k.doutChannel + i].level) return true;
    return false;
}

int buildOutputs(MbDevice* m, uint8_t* data, int length)
{
    ExpanderRuntime& x = partOf(m);
    // outputsSent remembers what went out. Only outputsAcknowledged turns it into channel levels,
    // so the levels change only once the expander has accepted the write.
    if (length < 2 || !outputsNeedWrite(x)) return 0;
    x.outputsSent = commandedMask(x);
    mbWriteU16(data, x.outputsSent);
    return 2;
}

// The expander acknowledged the mask: that is what its outputs now are.
void outputsAcknowledged(MbDevice* m)
{
    // Once the levels equal the mask, outputsNeedWrite stays false until the settings change which
    // outputs are enabled.
    ExpanderRuntime& x = partOf(m);
    Kinds k = kindsOf(x.model);
    for (int i = 0; i < k.dout; ++i) x.channels[k.doutChannel + i].level = (x.outputsSent >> i) & 1;
    x.outputsKnown = true;
}

int readInputs(MbDevice* m, uint8_t* data, int length)
{
    // data + 1 skips the byte count. Bit i of the register becomes the level of digital input i;
    // on EXMIX14 that is channel 6 + i.
    if (!answerOk(data, length, 1)) return 0;
    ExpanderRuntime& x = partOf(m);
    Kinds k = kindsOf(x.model);
    uint16_t bits = mbReadU16(data + 1);
    for (int i = 0; i < k.din; ++i) x.channels[k.dinChannel + i].level = (bits >> i) & 1;
    return 1;
}

// The six registers go to channels 0-5 in hundredths of a mA. A raw 1250 becomes 12.5. Only
// EXMIX14 gets this task, so only its analog channels are written.
int readAnalog(MbDevice* m, uint8_t* data, int length)
{
    if (!answerOk(data, length, 6)) return 0;
    ExpanderRuntime& x = partOf(m);
    for (int i = 0; i < 6; ++i) x.channels[i].value = mbReadU16(data + 1 + 2 * i) / 100.0f;
    return 1;
}

void addTasks(MbDevice* m, uint32_t model)
{
    // Each row gives the function, the first register, the register count, the data callback and
    // the completion callback. Only the output write has a completion callback, which marks the
    // mask as acknowledged.
    const ModbusTask outputs{kFnWriteSingle, kRegOutputs, 1, buildOutputs, outputsAcknowledged, nullptr};
    const ModbusTask inputs{kFnReadHolding, kRegInputs, 1, readInputs, nullptr, nullptr};
    const ModbusTask analog{kFnReadHolding, kRegAnalog, 6, readAnalog, nullptr, nullptr};
    switch (model) {
    case EXPANDER_MODEL_EXMIX14:
        mbDeviceAddTask(m, &outputs);
        mbDeviceAddTask(m, &inputs);
        mbDeviceAddTask(m, &analog);
        break;
    case EXPANDER_MODEL_EXDIN16: mbDeviceAddTask(m, &inputs); break;
    case EXPANDER_MODEL_EXDIO08:
        mbDeviceAddTask(m, &outputs);
        mbDeviceAddTask(m, &inputs);
        break;
    default: break;
    }
}

// A retry changes nothing. A normal answer or a Modbus exception both show that the expander is
// reachable, so either clears the error count. Any other result counts toward the loss in
// deviceAvailability.
void linkEvent(MbDevice* m, int code, const uint8_t*, int)
{
    DeviceRuntime* d = deviceOf(m);
    if (d == nullptr || code == MB_RESULT_RETRY) return;
    if (code == MB_RESULT_OK || code == MB_RESULT_EXCEPTION) {
        d->errorCount = 0;
        d->status = PDU_STATUS_NORMAL;
        d->state = DEVICE_STATE_NORMAL;
    } else {
        deviceAvailability(d, false);
    }
}

MbDevice* attach(DeviceRuntime* d)
{
    ExpanderRuntime& x = d->typeData.expander;
    // The low byte of bus selects the serial line. readOnly starts at 0, and poll sets it again on
    // each pass.
    MbDevice* m = mbDeviceAdd((int)(d->bus & 0xFF), x.id, linkEvent);
    if (m == nullptr) return nullptr;
    m->user = d;
    m->readOnly = 0;
    m->address = x.id;
    addTasks(m, x.model);
    return m;
}

// ---- evaluation ----

struct Outcome {
    uint32_t status, state;
};

// Maps an input's type and level to a status and state pair. Types 0/1, 5/6 and 8/9 give mirrored
// outcomes for the same level. A type not listed gets {3, 14}.
Outcome dinEvaluate(uint32_t type, uint8_t level)
{
    switch (type) {
    case 0: return level ? Outcome{0, 7} : Outcome{2, 8};
    case 1: return level ? Outcome{2, 8} : Outcome{0, 7};
    case 2: return level ? Outcome{2, 3} : Outcome{0, 4};
    case 3: return level ? Outcome{2, 2} : Outcome{0, 1};
    case 5: return level ? Outcome{2, 6} : Outcome{0, 5};
    case 6: return level ? Outcome{0, 5} : Outcome{2, 6};
    case 8: return level ? Outcome{2, 9} : Outcome{0, 10};
    case 9: return level ? Outcome{0, 10} : Outcome{2, 9};
    default: return {3, 14};
    }
}

// Thresholds on the current in mA. Type 1 at 4.0 mA passes the 0.4 and 2.5 checks and returns {2,
// 8}. Values at or above the last threshold fall to {1, 1}.
Outcome ainEvaluate(uint32_t type, float v)
{
    switch (type) {
    case 1:
        if (v < 0.4f) return {1, 0};
        if (v < 2.5f) return {0, 7};
        if (v < 6.0f) return {2, 8};
        return {1, 1};
    case 2:
        if (v < 1.0f) return {0, 5};
        if (v < 9.0f) return {2, 6};
        return {1, 1};
    case 3:
        if (v < 0.4f) return {1, 0};
        if (v < 1.0f) return {0, 9};
        if (v < 10.0f) return {2, 10};
        return {1, 1};
    default: return {3, 11};
    }
}

// An input's change of status, announced. `lost`: the change is the
// expander's loss, which has no value and no state of the input to tell.
void inputEvent(DeviceRuntime* d, bool digital, int index, const char* inputName, const ExpanderChannel& c,
                uint32_t flags, bool lost)
{
    char nameBuffer[21];
    const char* device = deviceDisplayName(d, nameBuffer);
    char label[kLabelMax + 1];
    // An unnamed input is numbered from 1, so input index 0 is labelled "DIN1" or "AIN1".
    if (inputName[0] != '\0')
        std::snprintf(label, sizeof label, "%s %.20s", device, inputName);
    else
        std::snprintf(label, sizeof label, digital ? "%s DIN%d" : "%s AIN%d", device, index + 1);
    char line[kLineMax + 1];
    // A loss uses the digital "lost" message for both kinds of input, because the channel's state
    // then says nothing about the input.
    const char* stateText = lost ? inputsDinMessageGet(LANG_EN, DIN_STATE_LOST)
        : digital                ? inputsDinMessageGet(LANG_EN, c.state)
                                 : inputsAinMessageGet(LANG_EN, c.state);
    // Only an analog input that is still answering prints its value. A lost input prints statuses
    // and the message only.
    if (digital || lost)
        std::snprintf(line, sizeof line, "%s:%s -> %s - %s", label, pduDecodeStatus((PduStatus_t)c.previousStatus),
                      pduDecodeStatus((PduStatus_t)c.status), stateText ? stateText : "");
    else
        std::snprintf(line, sizeof line, "%s:%s -> %s, Value:%3.1f - %s", label,
                      pduDecodeStatus((PduStatus_t)c.previousStatus), pduDecodeStatus((PduStatus_t)c.status),
                      (double)c.value, stateText ? stateText : "");
    // A trap needs traps enabled for the device and the input's trap flag. Mail works the same way
    // with the mail flag, and the line is logged in every case.
    if (commonGetTraps(&d->common) && (flags & kFlagTrap)) {
        SensorUri uri = digital ? expanderDinUriGet(d->uri, index) : expanderAinUriGet(d->uri, index);
        pduTrapQueueClientSend(digital ? TRAP_EXPANDER_DIN : TRAP_EXPANDER_AIN, uri, "%s", line);
    }
    if (commonGetEmails(&d->common) && (flags & kFlagMail)) pduSMTPSend("Extdev report", line);
    syslog(LOG_INFO, "%s %s", PDU_EVENT_MARK, line);
}

// An input's new level, announced when its status changed against the one
// announced last.
void inputLevel(DeviceRuntime* d, bool digital, int index, const char* name, ExpanderChannel& c, uint32_t flags,
                Outcome o, bool lost)
{
    // previousStatus is renewed on every evaluation, so only a change since the last evaluation is
    // announced. A new state with an unchanged status is not announced.
    c.previousStatus = c.status;
    c.status = o.status;
    c.state = o.state;
    if (c.status != c.previousStatus) inputEvent(d, digital, index, name, c, flags, lost);
}

// The inputs after a poll. An answer evaluates each enabled input; a lost
// expander's inputs show the loss (announced once, as any change of what an
// input shows); a poll missed while the expander is not yet lost changes
// nothing, so a single lost answer announces nothing either way.
void evaluateAll(DeviceRuntime* d, bool answered)
{
    // An input counts as lost only once the device itself has been marked lost (lost state with
    // warning status), which deviceAvailability does after the error limit. From then on every
    // enabled input evaluates to warning, so the loss is announced once.
    const bool lost = !answered && extdevStateIsLost(d->state) && d->status == PDU_STATUS_WARNING;
    if (!answered && !lost) return;
    ExpanderRuntime& x = d->typeData.expander;
    Kinds k = kindsOf(x.model);
    const Outcome away{PDU_STATUS_WARNING, DIN_STATE_LOST};
    for (int i = 0; i < k.din; ++i) {
        const InputDinSettings* s = deviceExpanderGetDinConfig(&x.config, (uint8_t)i);
        if (!s || !(s->common.flags & kFlagEnabled)) continue;
        ExpanderChannel& c = x.channels[k.dinChannel + i];
        inputLevel(d, true, i, s->name, c, s->common.flags, lost ? away : dinEvaluate(s->type, c.level), lost);
    }
    for (int i = 0; i < k.ain; ++i) {
        const InputAinSettings* s = deviceExpanderGetAinConfig(&x.config, (uint8_t)i);
        if (!s || !(s->common.flags & kFlagEnabled)) continue;
        ExpanderChannel& c = x.channels[k.ainChannel + i];
        inputLevel(d, false, i, s->name, c, s->common.flags, lost ? away : ainEvaluate(s->type, c.value), lost);
    }
    // Outputs are never announced. While lost they show warning with state 2. Otherwise they show
    // normal, and types 0 and 1 take state 0 when the level is 1 and state 1 when it is 0.
    for (int i = 0; i < k.dout; ++i) {
        const InputDoutSettings* s = deviceExpanderGetDoutConfig(&x.config, (uint8_t)i);
        if (!s || !(s->common.flags & kFlagEnabled)) continue;
        ExpanderChannel& c = x.channels[k.doutChannel + i];
        c.previousStatus = c.status;
        if (lost) {
            c.status = PDU_STATUS_WARNING;
            c.state = 2;
            continue;
        }
        c.status = PDU_STATUS_NORMAL;
        if (s->type == 0 || s->type == 1) c.state = c.level ? 0 : 1;
    }
}

// ---- operations ----

int init(DeviceRuntime* d)
{
    // A failed attach returns -1. devicesInitAll then marks the device initFailed, and it is
    // skipped until its settings change.
    if (d->type != DEVICE_TYPE_EXPANDER) return -1;
    d->mbHandle = attach(d);
    if (d->mbHandle == nullptr) return -1;
    return 0;
}

void deinit(DeviceRuntime* d)
{
    if (d->mbHandle == nullptr) return;
    mbDeviceRemove(d->mbHandle);
    d->mbHandle = nullptr;
}

int poll(DeviceRuntime* d)
{
    ExpanderRuntime& x = d->typeData.expander;
    // The line is handed to a transparent port, so the pass makes no bus traffic and evaluates
    // nothing.
    if (d->lineTaken) {
        d->status = PDU_STATUS_WARNING;
        d->state = DEVICE_STATE_LINE_TAKEN;
        return 0;
    }
    const bool writeOutputs = outputsNeedWrite(x);
    if (d->mbHandle != nullptr && (d->isNew || writeOutputs)) d->mbHandle->readOnly = 0;
    int result = 0;
    if (d->mbHandle != nullptr) {
        // Returns 0 when the pass got no answer, 1 when it did, and 2 on the first answered pass
        // of a new device. That first pass also writes the outputs, because isNew cleared readOnly
        // above.
        if (mbProtocolHandler(d->mbHandle) == 1) {
            result = 1;
            if (d->isNew) {
                result = 2;
                d->isNew = false;
            }
        }
        // The output write goes out only in passes that need it.
        if (d->mbHandle != nullptr) d->mbHandle->readOnly = 1;
    }
    // The first answer ends the starting state. The inputs are evaluated after it, so a device
    // that never answered has nothing evaluated.
    if (d->state == DEVICE_STATE_STARTING && result != 0) d->state = DEVICE_STATE_NORMAL;
    evaluateAll(d, result != 0);
    return result;
}

// Factory reset at the address every expander answers; the expander is taken
// at its factory address only when it acknowledged the reset.
uint8_t command(DeviceRuntime* d, ExtdevCommand c)
{
    // Codes other than the reset return 0. After an acknowledged reset the device is treated as
    // new: the next answer returns 2, and the unknown mask makes the outputs be written again.
    if (c.code != EXTDEV_CMD_EXPANDER_RESET) return 0;
    if (!deviceRegisterWriteOnce(d->bus, kResetAddress, kRegReset, 0, kResetRuns)) return 0;
    ExpanderRuntime& x = d->typeData.expander;
    d->isNew = true;
    x.id = kFactoryAddress;
    x.outputsKnown = false;
    if (d->mbHandle != nullptr) d->mbHandle->address = kFactoryAddress;
    return 1;
}

void fillHead(InputCommon& h, const char* name, const ExpanderChannel& c, const CommonSettings& common, SensorUri uri)
{
    // The name is cut to 20 characters whatever the size of h.name.
    std::snprintf(h.name, sizeof h.name, "%.20s", name);
    h.status = (PduStatus_t)c.status;
    h.group = common.eGroup;
    h.isMonitoring = (common.flags & kFlagMonitoring) ? 1 : 0;
    h.uri = uri;
}

// Only enabled inputs are reported, packed into consecutive slots. If DIN1 is disabled, DIN2 takes
// slot 0 but keeps the uri of index 1. An unknown model writes into m2 with a count of 0.
void reportFill(ExtdevReportEntry* e, const DeviceRuntime* d)
{
    const ExpanderRuntime& x = d->typeData.expander;
    ExpanderConfig_t config = x.config;  // the getters take a modifiable record
    ExpanderReport_t& r = e->part.expander;
    r.model = x.model;
    Kinds k = kindsOf(x.model);
    ExpanderDinReport* dins = x.model == EXPANDER_MODEL_EXMIX14 ? r.m0.dins
        : x.model == EXPANDER_MODEL_EXDIN16                     ? r.m1.dins
                                                                : r.m2.dins;
    int n = 0;
    for (int i = 0; i < k.din; ++i) {
        const InputDinSettings* s = deviceExpanderGetDinConfig(&config, (uint8_t)i);
        if (!s || !(s->common.flags & kFlagEnabled)) continue;
        const ExpanderChannel& c = x.channels[k.dinChannel + i];
        ExpanderDinReport& o = dins[n++];
        fillHead(o.common, s->name, c, s->common, expanderDinUriGet(d->uri, i));
        o.type = s->type;
        o.state = c.state;
        o.level = c.level;
    }
    r.dinNumber = (uint8_t)n;
    // Only EXMIX14 has analog inputs, so they always go into the m0 part.
    if (k.ain > 0) {
        n = 0;
        for (int i = 0; i < k.ain; ++i) {
            const InputAinSettings* s = deviceExpanderGetAinConfig(&config, (uint8_t)i);
            if (!s || !(s->common.flags & kFlagEnabled)) continue;
            const ExpanderChannel& c = x.channels[k.ainChannel + i];
            ExpanderAinReport& o = r.m0.ains[n++];
            fillHead(o.common, s->name, c, s->common, expanderAinUriGet(d->uri, i));
            o.type = s->type;
            o.value = c.value;
            o.state = c.state;
        }
        r.m0.ainNumber = (uint8_t)n;
    }
    if (k.dout > 0) {
        ExpanderDoutReport* douts = x.model == EXPANDER_MODEL_EXMIX14 ? r.m0.douts : r.m2.douts;
        n = 0;
        for (int i = 0; i < k.dout; ++i) {
            const InputDoutSettings* s = deviceExpanderGetDoutConfig(&config, (uint8_t)i);
            if (!s || !(s->common.flags & kFlagEnabled)) continue;
            const ExpanderChannel& c = x.channels[k.doutChannel + i];
            ExpanderDoutReport& o = douts[n++];
            fillHead(o.common, s->name, c, s->common, expanderDoutUriGet(d->uri, i));
            o.type = s->type;
            o.level = c.level;
            o.state = c.state;
        }
        if (x.model == EXPANDER_MODEL_EXMIX14)
            r.m0.doutNumber = (uint8_t)n;
        else
            r.m2.doutNumber = (uint8_t)n;
    }
}

void settingsApply(DeviceRuntime* d, const uDevicesConfig_t* s)
{
    ExpanderRuntime& x = d->typeData.expander;
    const ExpanderConfig_t& c = s->expander;
    // Here rather than at init: a change applied in place rebuilds the head.
    d->errorLimit = kExpanderErrorLimit;
    if (c.id != x.id) {
        // The new address is written to the expander at its old address, only for a known device
        // that is attached and only when the new model is at most EXDIO08. The handle and id take
        // the new address whether or not the write succeeded.
        if (!d->isNew && d->mbHandle != nullptr && c.model <= EXPANDER_MODEL_EXDIO08)
            deviceRegisterWriteOnce(d->bus, x.id, kRegAddress, c.id, kAddressRuns);
        if (d->mbHandle != nullptr) d->mbHandle->address = c.id;
        x.id = c.id;
    }
    // The model sets which tasks exist, so the handle is rebuilt. x.model must be set before
    // attach because addTasks reads it. The mask becomes unknown so that it is sent again.
    if (d->mbHandle != nullptr && c.model != x.model) {
        mbDeviceRemove(d->mbHandle);
        x.model = c.model;
        x.outputsKnown = false;
        d->mbHandle = attach(d);
    }
    // Also covers a device without a handle: its model and config follow the settings, and nothing
    // is attached until init.
    x.model = c.model;
    x.config = c;
}

void settingsStore(const DeviceRuntime* d, uDevicesConfig_t* s)
{
    std::memset(s, 0, sizeof *s);
    s->expander = d->typeData.expander.config;
    // The id and model are stored from the runtime, because command's reset moves the id to the
    // factory address without touching x.config.
    s->expander.id = d->typeData.expander.id;
    s->expander.model = d->typeData.expander.model;
}

}  // namespace

namespace {

// Each input's level as announced (same model: the same inputs).
void history(DeviceRuntime* d, HistoryFields& f)
{
    // Three values per channel in channel order. historyTake keeps them only when they use up the
    // stored entry exactly, and the history key includes the model, so the channel layout matches.
    for (ExpanderChannel& c : d->typeData.expander.channels) {
        f.field(c.status);
        f.field(c.previousStatus);
        f.field(c.state);
    }
}

}  // namespace

DeviceTypeOps expanderOps()
{
    // Positional initialisation: the entries must follow the order in which DeviceTypeOps declares
    // its members.
    return {init, deinit, nullptr, poll, command, reportFill, settingsApply, settingsStore, history};
}

}  // namespace extdevd
