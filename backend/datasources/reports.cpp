// The live-data readers: every call copies its report afresh and turns it
// into monitoring records. Texts (status names, messages, measurement texts,
// colours) come from libcommon; here is which text is asked for and how the
// numbers are rounded.

#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "datasources/datasources.h"
#include "pdu/ats.h"
#include "pdu/extdev.h"
#include "pdu/guard.h"
#include "pdu/inputs.h"
#include "pdu/relays.h"
#include "pdu/reports.h"
#include "pdu/sensors.h"
#include "pdu/usb.h"

namespace datasources {

using types::DataSensorsSensor;
using types::ExpanderMonitor;
using types::ValueMap;

namespace {

// Size of the zeroed buffer that measureText lends to the library's text writers; textOf then
// reads it only up to its first NUL or 128 bytes, so text without a terminator is cut at 128
// characters.
constexpr size_t kTextBuffer = 128;

// A report is attached once. Whether its writer has made it since (when it
// was missing), replaced its segment (after a restart) or removed it is
// looked at most once a second, not on every copy: a copy in between costs no
// system call. Copies share the handle; a look takes it alone.
struct Handle {
    // Taken shared by copyReport and attached while they read shm and gone, and alone by refresh
    // and Init while those may change.
    std::shared_mutex mutex;
    // The current mapping of the kind's segment. It is null in addr until some attach succeeds,
    // and refresh replaces it by value when the writer's segment id changes.
    ReportShmem shm;
    bool gone = false;                                         // the writer removed its segment and made no new one
    // Steady-clock ticks of the last look. It is atomic so lookDue can read it before the mutex is
    // taken. Relaxed order is enough because refresh checks again under the exclusive lock.
    std::atomic<std::chrono::steady_clock::rep> lastCheck{0};  // 0: never looked
};

constexpr auto kAttachCheck = std::chrono::seconds(1);

// Raw tick count of the steady clock, in that clock's own duration unit; lookDue converts
// kAttachCheck into the same unit before comparing.
std::chrono::steady_clock::rep ticksNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// A look is due on the first call or once a full second has passed. For example, if ticks are
// nanoseconds and the last look was at 5,000,000,000, a call at 5,400,000,000 gets false and one
// at 6,000,000,000 gets true.
bool lookDue(const Handle& h, std::chrono::steady_clock::rep now)
{
    const auto last = h.lastCheck.load(std::memory_order_relaxed);
    return last == 0 || now - last >= std::chrono::steady_clock::duration(kAttachCheck).count();
}

// Looks the kind's segment up when a look is due (the handle taken alone). A
// replaced segment is attached anew; the old mapping stays, as a caller of
// GetInputsShmem may still copy from it.
void refresh(ReportType_t kind, Handle& h)
{
    // Time is read once, before the lock, so the check inside the lock uses the same moment as the
    // check outside it.
    const auto now = ticksNow();
    if (!lookDue(h, now)) return;
    std::unique_lock lock(h.mutex);
    if (!lookDue(h, now)) return;  // another thread looked meanwhile
    // Stamped before the work is done, so a look that finds nothing also waits a second before the
    // next try.
    h.lastCheck.store(now, std::memory_order_relaxed);
    // Not attached yet: attach now. gone is cleared because, after this, whether copies are made
    // depends on addr alone.
    if (!h.shm.addr) {
        reportShmemInit(kind, &h.shm);
        h.gone = false;
        return;
    }
    const int key = reportKey(kind);
    // shmget with size 0 and flags 0 only finds a segment that already exists and never creates
    // one. It gives -1 when no segment is under the key, and a kind without a key (-1) counts as
    // having none.
    const int current = key == -1 ? -1 : shmget(key, 0, 0);
    // With no segment under the key now, copies stop until a later look finds one again.
    h.gone = current < 0;
    // A different id means the writer made a new segment. It is attached into a temporary first,
    // so the old mapping is kept when that attach fails.
    if (current >= 0 && current != h.shm.shmId) {
        ReportShmem fresh;
        if (reportShmemInit(kind, &fresh) == 0) h.shm = fresh;
    }
}

// One handle per report kind, indexed by the kind itself, so a kind passed to handleOf must be
// below REPORT_TYPE_COUNT.
Handle gHandles[REPORT_TYPE_COUNT];

Handle& handleOf(ReportType_t kind) { return gHandles[kind]; }

// Copies a report with its parse call; 0 when copied. A failed copy leaves
// the record zero-filled, so it reads as an empty report.
template <typename Record, typename Parse>
int copyReport(ReportType_t kind, Record* record, Parse parse)
{
    // A copy fills the whole record; a failed one is zeroed below.
    Handle& h = handleOf(kind);
    // refresh runs before the shared lock is taken, since it may take the same mutex alone and
    // cannot do so while this thread holds it shared.
    refresh(kind, h);
    int rc = -1;
    {
        std::shared_lock lock(h.mutex);
        // Parsing under the shared lock keeps refresh from swapping shm during the copy. rc stays
        // -1 when nothing is attached or the segment is gone.
        if (h.shm.addr && !h.gone) rc = parse(static_cast<const ReportShmem*>(&h.shm), record);
    }
    // Any non-zero result, including a parse that wrote part of the record, leaves the record all
    // zero bytes, so its counts read as 0.
    if (rc != 0) std::memset(static_cast<void*>(record), 0, sizeof *record);
    return rc;
}

// Makes the same look as a copy, then tells whether a copy would even be tried; the guard and USB
// readers use it to tell a missing report apart from a failed parse.
bool attached(ReportType_t kind)
{
    Handle& h = handleOf(kind);
    refresh(kind, h);
    std::shared_lock lock(h.mutex);
    return h.shm.addr != nullptr && !h.gone;
}

// make_unique_for_overwrite default-initialises, so trivial members hold indeterminate values
// until copyReport has written or zeroed the record; nothing may read it before that.
template <typename Record>
std::unique_ptr<Record> freshRecord()
{
    // Not zeroed here: copyReport fills or zeroes it whole.
    return std::make_unique_for_overwrite<Record>();
}

// strnlen stops at size, so a fixed field filled to its last byte with no NUL still gives exactly
// size characters; for example char[8] holding ABCDEFGH gives those eight.
std::string textOf(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// A null pointer from a library call becomes an empty string.
std::string textOf(const char* text) { return text ? text : ""; }

// `reads`: the source gives readings (a lost one shows its status, sensors.h).
std::string statusText(uint32_t group, uint32_t status, bool reads)
{
    // An informational severity shows the word INFO instead of the status; otherwise the decoded
    // status name is shown, or empty text when the decoder gives null.
    if (pduSeverityIsInfo(group, reads)) return "INFO";
    return textOf(pduDecodeStatus(static_cast<PduStatus_t>(status)));
}

template <typename Fn>
std::string measureText(Fn fn)
{
    // Zeroed so that a writer that puts nothing into the buffer yields empty text.
    char buffer[kTextBuffer] = {};
    fn(buffer, sizeof buffer);
    return textOf(buffer, sizeof buffer);
}

// The 64-byte buffer is enough for the short patterns used here; snprintf cuts longer output and
// still ends it with NUL. For example "%.1f°C" with 21.36 gives 21.4°C.
std::string format(const char* pattern, double a)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, a);
    return buffer;
}

// For example "%.1f A / %.2f kW" with 3.27 and 0.7 gives "3.3 A / 0.70 kW".
std::string format(const char* pattern, double a, double b)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, a, b);
    return buffer;
}

// Half away from zero, in double precision from the report's 32-bit values.
double round2(double v) { return std::round(v * 100) / 100; }
// Watt-hours to kilowatt-hours at two decimals: rounding to whole tens of Wh first, then dividing
// by 100. For example 12345 Wh gives 1234.5, which rounds to 1235, giving 12.35.
double energyKwh(uint32_t wh) { return std::round(wh / 10.0) / 100; }

// Only the exact texts A and B pass through; null, empty or any other text becomes Auto.
std::string priorText(const char* line)
{
    const std::string text = textOf(line);
    return text == "A" || text == "B" ? text : "Auto";
}

// Fills the identity, name, type and alarm that every input shares; the caller adds Measurement
// and Message itself.
DataSensorsSensor commonSensor(const InputCommon& c, int sensType, bool reads)
{
    DataSensorsSensor s;
    s.Id = c.uri;
    s.Name = textOf(c.name, sizeof c.name);
    s.Type = reportTypeToString(sensType);
    s.Alarm = statusText(c.group, c.status, reads);
    return s;
}

// A door-hub sensor entry, or nothing when it is not shown.
bool doorhubSensor(const ExtdevReportEntry& hub, const DoorhubReportSensor* e, int lang, DataSensorsSensor* out)
{
    // A null entry, a disabled one or one not monitored gives false and leaves *out untouched.
    if (!e || !e->enabled || !e->common.isMonitoring) return false;
    DataSensorsSensor s;
    s.Id = e->common.uri;
    s.Name = textOf(hub.name, sizeof hub.name) + "." + textOf(e->common.name, sizeof e->common.name);
    // The HTS1 template is reported as humid; every other template is reported as temp.
    s.Type = e->sensorTemplate == DOORHUB_SENSOR_HTS1 ? "humid" : "temp";
    // One byte less than the buffer is passed, so the last byte stays zero whatever the writer
    // does.
    s.Measurement = measureText([e](char* b, size_t n) { doorhubSensorMsrGet(e, b, n - 1); });
    s.Message = textOf(doorhubSensorMsgGet(lang, e));
    // A reading is counted only when the hub has readings and this sensor is not lost.
    s.Alarm = statusText(e->common.group, e->common.status, extdevHasReadings(&hub) && !e->lost);
    *out = std::move(s);
    return true;
}

void expanderInputs(const ExtdevReportEntry& entry, int lang, std::vector<DataSensorsSensor>* inputs)
{
    const int32_t model = deviceExpanderGetModel(&entry);
    // Models are taken as ordered values up to EXDIO08; anything negative or above it yields no
    // inputs at all.
    if (model < 0 || model > static_cast<int32_t>(EXPANDER_MODEL_EXDIO08)) return;
    // The inputs of an expander without a reading have no present state:
    // each says what the expander says, and no value.
    const bool read = extdevHasReadings(&entry);
    // Built once and shared by every input of this expander that lacks a reading.
    const std::string lost = textOf(extdevMessageGet(lang, entry.state));
    for (int k = 0; k < deviceExpanderGetDinNumber(&entry); ++k) {
        const ExpanderDinReport* in = deviceExpanderGetDinReport(&entry, k);
        if (!in || !in->common.isMonitoring) continue;
        DataSensorsSensor s = commonSensor(in->common, expanderDinTypeToSensType(in), read);
        s.Message = read ? textOf(inputsDinMessageGet(lang, in->state)) : lost;
        inputs->push_back(std::move(s));
    }
    // Only the EXMIX14 model has its analog inputs listed; every other model stops after the
    // digital ones.
    if (model != static_cast<int32_t>(EXPANDER_MODEL_EXMIX14)) return;
    for (int k = 0; k < deviceExpanderGetAinNumber(&entry); ++k) {
        const ExpanderAinReport* in = deviceExpanderGetAinReport(&entry, k);
        if (!in || !in->common.isMonitoring) continue;
        // The inputs' own type codes: an expander's analog input has the
        // layout of an on-board one from its type on.
        InputsReportAin asInput{};
        asInput.common = in->common;
        asInput.type = in->type;
        asInput.value = in->value;
        asInput.state = in->state;
        DataSensorsSensor s = commonSensor(in->common, inputsAinTypeToSensType(&asInput), read);
        if (read) {
            // The measurement is written only with a reading; without one the input shows the
            // expander's loss text and no value.
            s.Measurement = measureText([&asInput](char* b, size_t n) { inputsAinMeasureGet(&asInput, b, n, true); });
            s.Message = textOf(inputsAinMessageGet(lang, in->state));
        } else {
            s.Message = lost;
        }
        inputs->push_back(std::move(s));
    }
}

void doorhubInputs(const ExtdevReport& report, const ExtdevReportEntry& hub, int lang,
                   std::vector<DataSensorsSensor>* inputs)
{
    const DoorhubReportDoor* door = deviceDoorhubGetDoorReport(&hub);
    // The door is shown only when the hub reports one, it is enabled and it is monitored.
    if (door && door->enabled && door->common.isMonitoring) {
        DataSensorsSensor s;
        s.Id = door->common.uri;
        s.Name = textOf(hub.name, sizeof hub.name) + "." + textOf(door->common.name, sizeof door->common.name);
        s.Type = "door";
        // Loss takes precedence over the door's position: lost gives LOST, otherwise open gives
        // OPEN, otherwise CLOSED.
        const uint32_t code = door->lost ? DIN_STATE_LOST : door->open ? DIN_STATE_OPEN : DIN_STATE_CLOSED;
        s.Message = textOf(inputsDinMessageGet(lang, code));
        s.Alarm = statusText(door->common.group, door->common.status, extdevHasReadings(&hub) && !door->lost);
        inputs->push_back(std::move(s));
    }
    // Reused for every hub sensor: doorhubSensor assigns it whole on each true result, so a
    // moved-from value is never pushed.
    DataSensorsSensor sensor;
    // Order of the hub's list: door, internal sensor, bound lock, then the hub's other sensors.
    if (doorhubSensor(hub, deviceDoorhubGetInternalNTCReport(&hub), lang, &sensor)) {
        inputs->push_back(std::move(sensor));
    }
    // The first monitored card lock bound to this hub's uri is added here and the search stops, so
    // at most one lock is shown. ExtdevToMonitorSensors skips such locks, so they appear only
    // under their hub.
    for (int i = 0; i < report.num && i < kExtdevMaxDevices; ++i) {
        const ExtdevReportEntry& lock = report.device[i];
        if (lock.type == DEVICE_TYPE_CARD_LOCK && lock.isMonitoring &&
            deviceLockGetDoorhubUri(&lock) == static_cast<int32_t>(hub.uri)) {
            DataSensorsSensor s;
            ValueMap ignored;
            convertExtdevReportToSensor(lang, lock, &s, &ignored);
            s.Interactive = GetExtdevInteractiveElements(lock);
            inputs->push_back(std::move(s));
            break;
        }
    }
    // Asks the hub for its sensors at indexes 0, 1 and 2; those not shown are skipped.
    for (int k = 0; k < 3; ++k) {
        if (doorhubSensor(hub, deviceDoorhubGetSensorReport(&hub, k), lang, &sensor)) {
            inputs->push_back(std::move(sensor));
        }
    }
}

}  // namespace

// Attaches the listed kinds up front under each handle's exclusive lock. lastCheck is left at 0,
// so the first copy still makes a look; other kinds are attached on their first look.
void Init()
{
    for (ReportType_t kind :
         {REPORT_TYPE_INPUTS, REPORT_TYPE_RELAYS, REPORT_TYPE_EXTDEV, REPORT_TYPE_GUARD, REPORT_TYPE_USB}) {
        Handle& h = handleOf(kind);
        std::unique_lock lock(h.mutex);
        reportShmemInit(kind, &h.shm);
    }
}

// True only when the whole report was copied; otherwise the record is zero-filled.
bool CopyRelaysReport(RelaysReport* report)
{
    return copyReport(REPORT_TYPE_RELAYS, report,
                      [](const ReportShmem* h, RelaysReport* r) { return reportRelaysParse(h, r); }) == 0;
}

bool CopyInputsReport(InputsReport* report)
{
    return copyReport(REPORT_TYPE_INPUTS, report,
                      [](const ReportShmem* h, InputsReport* r) { return reportInputsParse(h, r); }) == 0;
}

bool CopyExtdevReport(ExtdevReport* report)
{
    return copyReport(REPORT_TYPE_EXTDEV, report,
                      [](const ReportShmem* h, ExtdevReport* r) { return reportExtdevParse(h, r); }) == 0;
}

namespace {

// false while a writer is inside (odd) or the generation cannot be read.
bool steadyGeneration(ReportType_t kind, uint32_t* generation)
{
    // Even means no writer is inside. For example, 6 passes, while 7 returns false even though it
    // was read into *generation.
    return reportGeneration(kind, generation) == 0 && (*generation & 1) == 0;
}

}  // namespace

bool GetMonGenerations(MonGenerations* generations)
{
    // The && stops at the first kind that fails, so the generations after it are not read and keep
    // their earlier values.
    return steadyGeneration(REPORT_TYPE_RELAYS, &generations->relays) &&
        steadyGeneration(REPORT_TYPE_INPUTS, &generations->inputs) &&
        steadyGeneration(REPORT_TYPE_EXTDEV, &generations->extdev);
}

bool GetRelaysGeneration(uint32_t* generation) { return steadyGeneration(REPORT_TYPE_RELAYS, generation); }

// Each pointer stays valid for the life of the program. refresh assigns a new mapping into the
// same object, so a holder sees the newer segment through the same pointer.
ReportShmem* GetInputsShmem() { return &handleOf(REPORT_TYPE_INPUTS).shm; }
ReportShmem* GetRelaysShmem() { return &handleOf(REPORT_TYPE_RELAYS).shm; }
ReportShmem* GetDevicesShmem() { return &handleOf(REPORT_TYPE_EXTDEV).shm; }

// Only the exact text ru selects Russian; anything else, including RU or empty text, gives
// English.
int getLanguageFromString(const std::string& language) { return language == "ru" ? LANG_RU : LANG_EN; }

// Several codes share a text, and every code not listed gives none.
std::string reportTypeToString(int type)
{
    switch (type) {
    case 0: return "temp";
    case 1: return "emeter";
    case 2: return "cond";
    case 3: return "cctl";
    case 4: return "lock";
    case 6: return "leak";
    case 7: return "avr";
    case 8: return "expander";
    case 9: return "pydev";
    case 101: return "shock";
    case 201:
    case 202: return "door";
    case 203: return "move";
    case 204: return "smoke";
    case 206:
    case 207: return "leak";
    case 208: return "humid";
    case 301: return "smoke";
    case 302: return "door";
    case 303: return "leak";
    case 304: return "door";
    case 305: return "emeter";
    default: return "none";
    }
}

// ---- inputs -------------------------------------------------------------------

std::vector<DataSensorsSensor> InputsToSensors(const InputsReport& report, int lang)
{
    std::vector<DataSensorsSensor> sensors;
    // Each loop is bounded by both the report's count and the array size, so a count larger than
    // the array reads no further than the array.
    for (int i = 0; i < report.obNumber && i < kInputsMaxOnboard; ++i) {
        const InputsReportOnboard& e = report.onboards[i];
        if (!e.common.isMonitoring) continue;
        // On-board and analog inputs always count as having a reading; digital inputs ask
        // dinReportHasReading.
        DataSensorsSensor s = commonSensor(e.common, inputsObTypeToSensType(&e), true);
        s.Measurement = measureText([&e](char* b, size_t n) { inputsOnboardMeasureGet(&e, b, n, true); });
        s.Message = textOf(inputsOnboardMessageGet(lang, e.state));
        sensors.push_back(std::move(s));
    }
    for (int i = 0; i < report.dinNumber && i < kInputsMaxDin; ++i) {
        const InputsReportDin& e = report.dins[i];
        if (!e.common.isMonitoring) continue;
        DataSensorsSensor s = commonSensor(e.common, inputsDinTypeToSensType(&e), dinReportHasReading(&e));
        s.Measurement = measureText([&e](char* b, size_t n) { inputsDinMeasureGet(&e, b, n, true); });
        s.Message = textOf(inputsDinMessageGet(lang, e.state));
        sensors.push_back(std::move(s));
    }
    for (int i = 0; i < report.ainNumber && i < kInputsMaxAin; ++i) {
        const InputsReportAin& e = report.ains[i];
        if (!e.common.isMonitoring) continue;
        DataSensorsSensor s = commonSensor(e.common, inputsAinTypeToSensType(&e), true);
        s.Measurement = measureText([&e](char* b, size_t n) { inputsAinMeasureGet(&e, b, n, true); });
        s.Message = textOf(inputsAinMessageGet(lang, e.state));
        sensors.push_back(std::move(s));
    }
    return sensors;
}

std::vector<DataSensorsSensor> GetInputsReport(const std::string& language)
{
    // On a failed copy the report is all zero, so every count is 0 and the list comes back empty.
    auto report = freshRecord<InputsReport>();
    copyReport(REPORT_TYPE_INPUTS, report.get(),
               [](const ReportShmem* h, InputsReport* r) { return reportInputsParse(h, r); });
    return InputsToSensors(*report, getLanguageFromString(language));
}

bool GetShockSensorReport()
{
    auto report = freshRecord<InputsReport>();
    copyReport(REPORT_TYPE_INPUTS, report.get(),
               [](const ReportShmem* h, InputsReport* r) { return reportInputsParse(h, r); });
    // After a failed copy the first on-board entry is zero, so this gives false.
    return report->onboards[0].hitDetected != 0;
}

// ---- external devices ----------------------------------------------------------

void convertExtdevReportToSensor(int lang, const ExtdevReportEntry& entry, DataSensorsSensor* sensor, ValueMap* values)
{
    const uint32_t type = deviceDeviceTypeGetFromReport(&entry);
    DataSensorsSensor s;
    s.Id = entry.uri;
    s.Name = textOf(entry.name, sizeof entry.name);
    s.Type = reportTypeToString(static_cast<int>(type));
    // A device without a reading (lost, or not answered since its start)
    // shows none of its values, only its loss: what stays is what is a
    // setting (a switch's priority line) or a record of the past (a lock's
    // last refused card).
    const bool read = extdevHasReadings(&entry);
    // A script device with a reading supplies its own measurement and message; an empty message
    // falls back to the text for its state.
    if (type == DEVICE_TYPE_SCRIPT && read) {
        s.Measurement = measureText([&entry](char* b, size_t n) { deviceMpydevGetMeasure(&entry, b, n); });
        s.Message = measureText([&entry](char* b, size_t n) { deviceMpydevGetMessage(&entry, b, n); });
        if (s.Message.empty()) s.Message = textOf(extdevMessageGet(lang, entry.state));
    } else {
        s.Measurement = measureText([&entry](char* b, size_t n) { extdevMeasureGet(&entry, b, n, true); });
        s.Message = textOf(extdevMessageGet(lang, entry.state));
    }
    s.Alarm = statusText(entry.group, entry.status, read);

    ValueMap map;
    // The last refused card and the priority line are set whether or not there is a reading.
    if (type == DEVICE_TYPE_CARD_LOCK) map["card"] = uint64_t{deviceLockGetLastFailedCard(&entry)};
    if (type == DEVICE_TYPE_ATS) map["prior"] = textOf(deviceAtsGetPriorLine(&entry));
    if (read) {
        switch (type) {
        case DEVICE_TYPE_THERMOMETER: map["temp"] = deviceThermometerGetValue(&entry); break;
        case DEVICE_TYPE_CONDITIONER:
            // Braced int64_t initialisation keeps the values exact, because a narrowing conversion
            // would not compile.
            map["et"] = int64_t{deviceConditionerGetEvaporatorTemp(&entry)};
            map["ct"] = int64_t{deviceConditionerGetCondenserTemp(&entry)};
            map["it"] = int64_t{deviceConditionerGetIndoorTemp(&entry)};
            map["rt"] = int64_t{deviceConditionerGetReturnAirTemp(&entry)};
            map["st"] = int64_t{deviceConditionerGetSupplyAirTemp(&entry)};
            map["rh"] = int64_t{deviceConditionerGetReturnAirHum(&entry)};
            break;
        case DEVICE_TYPE_THERMOSTAT:
            map["t1"] = format("%.1f°C", deviceThermostatGetT1(&entry));
            map["t2"] = format("%.1f°C", deviceThermostatGetT2(&entry));
            // For example 22.0 and 45.26 give 22.0°C/45.3%Rh.
            map["th"] =
                format("%.1f°C/%.1f%%Rh", deviceThermostatGetThTemp(&entry), deviceThermostatGetThHumid(&entry));
            map["int"] = format("%.1f°C", deviceThermostatGetTInt(&entry));
            map["active"] = deviceThermostatGetActiveState(&entry);
            map["heater"] = deviceThermostatGetHeatState(&entry);
            map["fan"] = deviceThermostatGetFanState(&entry);
            break;
        case DEVICE_TYPE_CARD_LOCK:
            map["error"] = int64_t{deviceLockGetError(&entry)};
            map["status"] = int64_t{deviceLockGetStatus(&entry)};
            map["open"] = int64_t{deviceLockGetOpen(&entry)};
            break;
        case DEVICE_TYPE_FLOOD:
            map["flood"] = deviceFloodGetFloodDetected(&entry);
            map["alm"] = deviceFloodGetAlarmDetected(&entry);
            break;
        case DEVICE_TYPE_ATS:
            map["u_a"] = int64_t{deviceAtsGetAVoltage(&entry)};
            map["u_b"] = int64_t{deviceAtsGetBVoltage(&entry)};
            map["activeLine"] = textOf(deviceAtsGetActiveLine(&entry));
            map["i"] = deviceAtsGetCurrent(&entry);
            map["p"] = int64_t{deviceAtsGetPower(&entry)};
            map["a_freq"] = deviceAtsGetAFrequency(&entry);
            map["b_freq"] = deviceAtsGetBFrequency(&entry);
            map["alarmFlags"] = int64_t{deviceAtsGetAlarmFlags(&entry)};
            break;
        default: break;
        }
    }
    *sensor = std::move(s);
    *values = std::move(map);
}

ValueMap GetExtdevInteractiveElements(const ExtdevReportEntry& entry)
{
    ValueMap map;
    switch (deviceDeviceTypeGetFromReport(&entry)) {
    case DEVICE_TYPE_CARD_LOCK:
        // A lost lock's open state is not known.
        if (extdevHasReadings(&entry)) map["switch"] = deviceLockGetOpen(&entry) == 1;
        break;
    case DEVICE_TYPE_ATS: map["prior"] = priorText(deviceAtsGetPriorLine(&entry)); break;
    default: break;
    }
    return map;
}

std::vector<DataSensorsSensor> ExtdevToMonitorSensors(const ExtdevReport& report, int lang)
{
    std::vector<DataSensorsSensor> sensors;
    for (int i = 0; i < report.num && i < kExtdevMaxDevices; ++i) {
        const ExtdevReportEntry& e = report.device[i];
        if (!e.isMonitoring) continue;
        const uint32_t type = deviceDeviceTypeGetFromReport(&e);
        // Expanders and door hubs are listed by ExtdevToExpanders instead, and a lock bound to a
        // hub (uri not -1) is listed under that hub.
        if (type == DEVICE_TYPE_EXPANDER || type == DEVICE_TYPE_DOORHUB) continue;
        if (type == DEVICE_TYPE_CARD_LOCK && deviceLockGetDoorhubUri(&e) != -1) continue;
        DataSensorsSensor s;
        ValueMap ignored;
        convertExtdevReportToSensor(lang, e, &s, &ignored);
        s.Interactive = GetExtdevInteractiveElements(e);
        sensors.push_back(std::move(s));
    }
    return sensors;
}

std::vector<ExpanderMonitor> ExtdevToExpanders(const ExtdevReport& report, int lang)
{
    std::vector<ExpanderMonitor> list;
    for (int i = 0; i < report.num && i < kExtdevMaxDevices; ++i) {
        const ExtdevReportEntry& e = report.device[i];
        if (!e.isMonitoring || (e.type != DEVICE_TYPE_EXPANDER && e.type != DEVICE_TYPE_DOORHUB)) continue;
        ExpanderMonitor m;
        m.Name = textOf(e.name, sizeof e.name);
        // An informational severity gets the fixed colour code 4 instead of the colour of its
        // status.
        m.Color = pduSeverityIsInfo(e.group, extdevHasReadings(&e)) ? 4 : relaysGetColor(e.status);
        m.Message = textOf(extdevMessageGet(lang, e.state));
        if (e.type == DEVICE_TYPE_EXPANDER) {
            expanderInputs(e, lang, &m.Inputs);
        } else {
            doorhubInputs(report, e, lang, &m.Inputs);
        }
        list.push_back(std::move(m));
    }
    return list;
}

std::vector<DataSensorsSensor> GetExtdevMonitorSensors(const std::string& language)
{
    auto report = freshRecord<ExtdevReport>();
    copyReport(REPORT_TYPE_EXTDEV, report.get(),
               [](const ReportShmem* h, ExtdevReport* r) { return reportExtdevParse(h, r); });
    return ExtdevToMonitorSensors(*report, getLanguageFromString(language));
}

std::vector<ExpanderMonitor> GetExpandersReport(const std::string& language)
{
    auto report = freshRecord<ExtdevReport>();
    copyReport(REPORT_TYPE_EXTDEV, report.get(),
               [](const ReportShmem* h, ExtdevReport* r) { return reportExtdevParse(h, r); });
    return ExtdevToExpanders(*report, getLanguageFromString(language));
}

bool GetExtdevSensorByUri(const std::string& language, uint16_t uri, DataSensorsSensor* sensor, ValueMap* values,
                          std::string* error)
{
    auto report = freshRecord<ExtdevReport>();
    copyReport(REPORT_TYPE_EXTDEV, report.get(),
               [](const ReportShmem* h, ExtdevReport* r) { return reportExtdevParse(h, r); });
    // The first entry with the uri wins. A failed copy reads as zero entries, so it ends as Device
    // not found.
    for (int i = 0; i < report->num && i < kExtdevMaxDevices; ++i) {
        if (report->device[i].uri == uri) {
            convertExtdevReportToSensor(getLanguageFromString(language), report->device[i], sensor, values);
            return true;
        }
    }
    *sensor = DataSensorsSensor{};
    values->clear();
    *error = "Device not found";
    return false;
}

// ---- power units ---------------------------------------------------------------

void RelaysToPdus(const RelaysReport& report, int lang, std::vector<types::ServiceReportRelaysPdu>* pdus,
                  std::vector<DataSensorsSensor>* ats)
{
    // Cleared first, so a zero-filled report gives two empty lists.
    pdus->clear();
    ats->clear();
    const RelaysReportPdu& own = report.pdu[0];
    // The internal ATS belongs to unit 0 and is shown only when the report holds at least one
    // unit.
    if (report.num > 0 && own.hasInternalAts) {
        const RelaysReportAts& a = own.internalAts;
        DataSensorsSensor s;
        s.Id = internalAtsUriGet(0);
        s.Name = "Internal ATS";
        s.Type = "avr";
        s.Measurement = measureText([&a](char* b, size_t n) { internalAtsMsrGet(a.isGone, &a.state, b, n); });
        s.Message = textOf(internalAtsMsgGet(a.isGone, &a.state, lang));
        s.Alarm = textOf(pduDecodeStatus(a.status));
        // The priority maps the same way as priorText, but from the enum: A, B, or Auto for any
        // other value.
        s.Interactive = ValueMap{{"prior",
                                  std::string(a.priorLine == ATS_PRIORITY_LINE_A       ? "A"
                                                  : a.priorLine == ATS_PRIORITY_LINE_B ? "B"
                                                                                       : "Auto")}};
        ats->push_back(std::move(s));
    }
    for (int u = 0; u < report.num && u < kRelaysMaxUnits; ++u) {
        const RelaysReportPdu& p = report.pdu[u];
        types::ServiceReportRelaysPdu pdu;
        pdu.Name = textOf(p.name, sizeof p.name);
        // When the total is lost, Power stays unset and PowerPartial is false. round2 turns 1.234
        // into 123.4, then 123, then 1.23.
        if (!p.totalPowerIsLost) pdu.Power = round2(p.pTotal);
        pdu.PowerPartial = p.totalPowerIsPartial != 0 && !p.totalPowerIsLost;
        if (p.energyIsValid) pdu.TotalActiveEnergy = energyKwh(p.totalActiveEnergy);
        for (int b = 0; b < p.bankNum && b < kRelaysMaxBanks; ++b) {
            const RelaysReportBank& bank = p.banks[b];
            types::PduBank out;
            // The phase name is read only for an index inside the array; otherwise Name keeps its
            // default.
            if (bank.phaseIdx < kRelaysMaxPhases) {
                const RelaysReportPhase& phase = p.phases[bank.phaseIdx];
                out.Name = textOf(phase.name, sizeof phase.name);
            }
            // The bank index is shown 1-based, so 0 is shown as 1.
            out.Index = bank.idxInPhase + 1;
            out.Color = relaysGetColor(bank.status);
            if (bank.measureIsValid) {
                // Voltage is shown in whole volts; power and current keep two decimals.
                out.Voltage = std::round(static_cast<double>(bank.voltage));
                out.Power = round2(bank.power);
                out.Current = round2(bank.current);
            }
            if (bank.energyIsValid) out.ActiveEnergy = energyKwh(bank.activeEnergy);
            pdu.Banks.push_back(std::move(out));
        }
        for (int l = 0; l < p.loadNum && l < kRelaysMaxLoads; ++l) {
            const RelaysReportLoad& load = p.loads[l];
            types::PduLoad out;
            out.Name = textOf(load.name, sizeof load.name);
            char phc[16];
            // One-based phase and bank. For example phaseIdx 0 with bankIdx 2 gives L1.3.
            std::snprintf(phc, sizeof phc, "L%d.%d", static_cast<uint8_t>(load.phaseIdx + 1),
                          static_cast<uint8_t>(load.bankIdx + 1));
            out.PhaseContour = phc;
            out.Type = textOf(socketTypeToStr(load.socketType));
            // A lost outlet's state is not known: none is shown, only its loss.
            if (load.hasControl && !load.isGone) out.State = load.isOn != 0;
            // A switchable outlet that is off gets no colour; one that is on, or one without
            // control, takes its status colour.
            if (load.isOn || !load.hasControl) out.Color = relaysGetColor(load.status);
            if (load.isGone) {
                out.PowerState = "Connection lost";
            } else if (load.hasMeasure) {
                // Energy in Wh is divided by 1000 for display; for example 1234 gives 1.23 kWh.
                out.PowerState = format("%.1f A / %.2f kW", load.current, load.power);
                if (load.energyIsValid) out.Energy = format("%.2f kWh", load.activeEnergy / 1000.0);
            }
            pdu.Loads.push_back(std::move(out));
        }
        pdus->push_back(std::move(pdu));
    }
}

void GetRelaysReport(const std::string& language, std::vector<types::ServiceReportRelaysPdu>* pdus,
                     std::vector<DataSensorsSensor>* ats)
{
    auto report = freshRecord<RelaysReport>();
    copyReport(REPORT_TYPE_RELAYS, report.get(),
               [](const ReportShmem* h, RelaysReport* r) { return reportRelaysParse(h, r); });
    RelaysToPdus(*report, getLanguageFromString(language), pdus, ats);
}

int LoadNumOfUnit(int64_t unit)
{
    auto report = freshRecord<RelaysReport>();
    copyReport(REPORT_TYPE_RELAYS, report.get(),
               [](const ReportShmem* h, RelaysReport* r) { return reportRelaysParse(h, r); });
    // Gives -1 for a unit outside the report, and so also after a failed copy, whose unit count is
    // 0.
    if (unit < 0 || unit >= report->num || unit >= kRelaysMaxUnits) return -1;
    // The load count is capped at the array size.
    return std::min<int>(report->pdu[unit].loadNum, kRelaysMaxLoads);
}

bool LoadIsGone(int64_t unit, int64_t outlet)
{
    auto report = freshRecord<RelaysReport>();
    copyReport(REPORT_TYPE_RELAYS, report.get(),
               [](const ReportShmem* h, RelaysReport* r) { return reportRelaysParse(h, r); });
    if (unit < 0 || unit >= report->num || unit >= kRelaysMaxUnits) return false;
    const RelaysReportPdu& pdu = report->pdu[unit];
    // Any unit or outlet out of range counts as not gone.
    return outlet >= 0 && outlet < std::min<int>(pdu.loadNum, kRelaysMaxLoads) && pdu.loads[outlet].isGone != 0;
}

MduSwFlags RelaysToMduSwFlags(const RelaysReport& report)
{
    // A report that holds no unit (relayd not there yet) says nothing about
    // firmware: no alert comes of it.
    if (report.num == 0) return {};
    // Firmware flags are read from unit 0 only.
    const RelaysReportPdu& own = report.pdu[0];
    MduSwFlags flags;
    flags.differ = !own.mdu_sw_the_same;
    flags.old = !own.mdu_sw_is_new;
    // The ATS firmware can only be old when unit 0 has an internal ATS.
    flags.atsOld = own.hasInternalAts && !own.internalAts.swIsNew;
    return flags;
}

MduSwFlags MduSwFlagsGet()
{
    auto report = freshRecord<RelaysReport>();
    copyReport(REPORT_TYPE_RELAYS, report.get(),
               [](const ReportShmem* h, RelaysReport* r) { return reportRelaysParse(h, r); });
    return RelaysToMduSwFlags(*report);
}

// ---- guard and cameras -----------------------------------------------------------

bool GetGuardReport(types::DataGuardState* state, std::string* error)
{
    // Checked first so a report that is not there is told apart from one that fails to parse.
    if (!attached(REPORT_TYPE_GUARD)) {
        *error = "Guard shared memory not initialized";
        return false;
    }
    GuardReport report{};
    if (copyReport(REPORT_TYPE_GUARD, &report,
                   [](const ReportShmem* h, GuardReport* r) { return reportGuardParse(h, r); }) != 0) {
        *error = "Failed to parse guard report";
        return false;
    }
    *state = types::DataGuardState{};
    // DataGuardState is reset just before, so no field from an earlier state stays behind.
    state->Guard = report.guardIsOn;
    state->Alarm = report.alarmIsOn;
    state->Status = report.status;
    return true;
}

bool GetUsbCamerasReport(std::vector<types::UsbCameraData>* cameras, std::string* error)
{
    cameras->clear();
    if (!attached(REPORT_TYPE_USB)) {
        *error = "USB shared memory not initialized";
        return false;
    }
    UsbReport report{};
    if (copyReport(REPORT_TYPE_USB, &report, [](const ReportShmem* h, UsbReport* r) { return reportUsbParse(h, r); }) <
        0) {
        *error = "Failed to parse USB report";
        return false;
    }
    for (int i = 0; i < report.num && i < kUsbMaxCameras; ++i) {
        // Port index, the maximum resolution narrowed to uint8_t, and true for a camera being
        // present.
        cameras->push_back({report.cameras[i].portIdx, static_cast<uint8_t>(report.cameras[i].maxResolution), true});
    }
    return true;
}

std::vector<types::UsbCameraData> GetUsbCamerasFullInfo()
{
    // One entry per port from 0 to count-1. A camera on that port replaces the empty default, and
    // the last match wins; cameras on higher ports are dropped.
    std::vector<types::UsbCameraData> cameras, ports;
    std::string ignored;
    // Errors are ignored here: on failure the camera list is empty, so every port shows no camera.
    GetUsbCamerasReport(&cameras, &ignored);
    const uint8_t count = usbGetPortsNumber();
    for (uint8_t p = 0; p < count; ++p) {
        types::UsbCameraData port{p, 0, false};
        for (const auto& c : cameras) {
            if (c.PortIdx == p) port = c;
        }
        ports.push_back(port);
    }
    return ports;
}

}  // namespace datasources
