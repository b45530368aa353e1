// Door hub driver (type 10): the door contact, the internal NTC and up to
// three external sensors evaluated against their thresholds, the hub's
// indications (door state from access control, worst sensor status, the
// power status scripts set), the lock auto search and the power-status
// command. The register level is doorhub_link.cpp.
#include "doorhub.h"

#include <syslog.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core.h"
#include "doorhub_link.h"
#include "drivers.h"
#include "framework.h"
#include "timing.h"
#include "pdu/acs_channel.h"
#include "pdu/devupdate.h"
#include "pdu/inputs.h"
#include "pdu/log.h"

namespace extdevd {

namespace {

// Flag bits of a CommonSettings: enabled() tests kFlagEnabled, and fillCommon copies
// kFlagMonitoring into the report.
constexpr uint32_t kFlagEnabled = 0x2, kFlagMonitoring = 0x4;
constexpr uint32_t kLostWhileStarting = 10;   // failed polls before a hub that never answered shows status 1
constexpr uint32_t kLostAfter = 15;           // failed polls before an answering hub is lost
constexpr uint32_t kCounterSensorsValid = 5;  // the hub's counter must pass this before sensors count
constexpr uint32_t kLevelUnknown = 3;
constexpr uint32_t kDoorTemplateNc = 1;
// Pause after a firmware update, in microseconds: four seconds.
constexpr uint32_t kUpdatePauseUs = 4000000;
constexpr size_t kEventLineMax = 255;
// Each hub gets a window of five bus addresses starting at 50: hub 0 at 50, hub 1 at 55, hub 2 at
// 60.
constexpr uint8_t kAddrShiftBase = 50, kAddrShiftStep = 5;
// Access control: a lock state beyond the named ones counts as unknown.
constexpr uint32_t kAcsLockUnknown = 3;

// Din states of an HTS-1 sensor and of the door.
constexpr uint32_t kThLost = 0, kThAlarm = 11, kThWarning = 12, kThNormal = 13, kThNotEvaluated = 14;
constexpr uint32_t kDoorClosed = 7, kDoorOpened = 8;

bool enabled(const CommonSettings& c) { return (c.flags & kFlagEnabled) != 0; }

// Writes one line to syslog, marked with PDU_EVENT_MARK, as "<device>.<element>: <old> -> <new>,
// <message>". A null message leaves the tail empty, and the line is cut at kEventLineMax
// characters.
void event(const DeviceRuntime* d, const char* element, uint32_t oldStatus, uint32_t newStatus, const char* message)
{
    char name[21];
    char line[kEventLineMax + 1];
    std::snprintf(line, sizeof line, "%s.%s: %s -> %s, %s", deviceDisplayName(d, name), element,
                  pduDecodeStatus((PduStatus_t)oldStatus), pduDecodeStatus((PduStatus_t)newStatus),
                  message ? message : "");
    syslog(LOG_INFO, "%s %s", PDU_EVENT_MARK, line);
}

struct Level {
    uint32_t status, state;
};

// The NTC and TS-1 rule: alarm and warning bands with their hysteresis.
Level tempEvaluate(float t, uint32_t previous, int alarmHigh, int alarmLow, int warnHigh, int warnLow, int hyst)
{
    // Bands are checked from alarm down to warning, and a band is kept while the reading stays
    // within hyst of its limit. With alarmHigh 40 and hyst 2, after a high alarm a reading of 39
    // stays an alarm, while 38 falls through to the warning checks.
    if (t > alarmHigh) return {2, DEVICE_STATE_TEMP_HIGH_ALARM};
    if (previous == DEVICE_STATE_TEMP_HIGH_ALARM && t > alarmHigh - hyst) return {2, DEVICE_STATE_TEMP_HIGH_ALARM};
    if (t < alarmLow) return {2, DEVICE_STATE_TEMP_LOW_ALARM};
    if (previous == DEVICE_STATE_TEMP_LOW_ALARM && t < alarmLow + hyst) return {2, DEVICE_STATE_TEMP_LOW_ALARM};
    if (t > warnHigh) return {1, DEVICE_STATE_TEMP_HIGH_WARNING};
    if (previous == DEVICE_STATE_TEMP_HIGH_WARNING && t > warnHigh - hyst) return {1, DEVICE_STATE_TEMP_HIGH_WARNING};
    if (t < warnLow) return {1, DEVICE_STATE_TEMP_LOW_WARNING};
    if (previous == DEVICE_STATE_TEMP_LOW_WARNING && t < warnLow + hyst) return {1, DEVICE_STATE_TEMP_LOW_WARNING};
    return {0, DEVICE_STATE_NORMAL};
}

// One quantity of an HTS-1 sensor: 2 alarm, 1 warning, 0 within limits.
int thLevel(float v, uint32_t previous, int alarmHigh, int alarmLow, int warnHigh, int warnLow, int hyst)
{
    // band() is true outside high and low, or within hyst of a limit when previous equals kept.
    // previous is the sensor's combined HTS-1 state, so a warning raised by humidity also keeps
    // the temperature warning band's hysteresis active.
    auto band = [&](int high, int low, uint32_t kept) {
        return v > high || (previous == kept && v > high - hyst) || v < low || (previous == kept && v < low + hyst);
    };
    if (band(alarmHigh, alarmLow, kThAlarm)) return 2;
    if (band(warnHigh, warnLow, kThWarning)) return 1;
    return 0;
}

// Uses the measurement text when doorhubSensorMsrGet writes one. When it returns 0, the fixed
// English message for the sensor's state is used instead.
const char* sensorMessage(DoorhubReportSensor& r, char* text, size_t size)
{
    if (doorhubSensorMsrGet(&r, text, size) == 0) return doorhubSensorMsgGet(LANG_EN, &r);
    return text;
}

void evaluate(DeviceRuntime* d)
{
    DoorhubRuntime& h = d->typeData.doorhub;
    const DoorhubRegisterImage& im = h.link.image;
    const DoorhubConfig& c = h.config;

    // Door.
    const bool contact = im.doorContact;
    // With template kDoorTemplateNc the contact is inverted, so no contact means an open door. An
    // open door is always an alarm.
    const bool open = c.door.doorTemplate == kDoorTemplateNc ? !contact : contact;
    const uint32_t doorStatus = open ? PDU_STATUS_ALARM : PDU_STATUS_NORMAL;
    // Events are logged only for enabled elements, but the status is stored either way, so
    // enabling an element later does not replay an old change.
    if (doorStatus != h.doorStatus && enabled(c.door.common))
        event(d, c.door.name, h.doorStatus, doorStatus, inputsDinMessageGet(LANG_EN, open ? kDoorOpened : kDoorClosed));
    h.doorStatus = doorStatus;
    h.doorOpen = open;

    // Internal NTC, whole degrees cut toward zero.
    const int t = (int)(im.ntcTemp / 10);
    const DoorhubNtcConfig& n = c.internalNTC;
    // ntcTemp is in tenths: 257 is compared with the bands as 25, while the event and the report
    // show 25.7. The stored state, not the status, drives the hysteresis.
    Level ntc = tempEvaluate((float)t, h.ntcState, n.almaj_h, n.almaj_l, n.almin_h, n.almin_l, n.hyst);
    if (ntc.status != h.ntcStatus && enabled(n.common)) {
        DoorhubReportSensor r{};
        r.sensorTemplate = DOORHUB_SENSOR_NTC;
        r.temp = im.ntcTemp / 10.0f;
        r.tempState = ntc.state;
        char text[64];
        event(d, n.name, h.ntcStatus, ntc.status, sensorMessage(r, text, sizeof text));
    }
    h.ntcStatus = ntc.status;
    h.ntcState = ntc.state;

    // External sensors, once the hub's counter shows their readings settled.
    if (im.counter <= kCounterSensorsValid) return;
    for (int k = 0; k < 3; ++k) {
        const DoorhubSensorConfig& s = c.sensors[k];
        const float T = im.sensorTemp[k] / 10.0f;
        const float H = im.sensorHumid[k] / 10.0f;
        const bool lost = im.sensorLost[k];
        uint32_t status;
        DoorhubReportSensor r{};
        r.sensorTemplate = s.sensorTemplate;
        r.lost = lost ? 1 : 0;
        r.temp = T;
        if (s.sensorTemplate == DOORHUB_SENSOR_HTS1) {
            uint32_t th;
            // A lost HTS-1 sensor is an alarm (status 2), while a lost TS-1 sensor below is only a
            // warning (status 1).
            if (lost) {
                status = 2;
                th = kThLost;
            } else {
                const uint32_t prev = h.sensorThState[k];
                int lt = thLevel(T, prev, s.temp_alarm_high, s.temp_alarm_low, s.temp_warn_high, s.temp_warn_low,
                                 s.temp_hyst);
                int lh = thLevel(H, prev, s.humid_alarm_high, s.humid_alarm_low, s.humid_warn_high, s.humid_warn_low,
                                 s.humid_hyst);
                // The sensor's level is the worse of its temperature and humidity levels. For
                // example, a temperature warning with a humidity alarm gives status 2 and
                // kThAlarm.
                int level = lt > lh ? lt : lh;
                status = (uint32_t)level;
                th = level == 2 ? kThAlarm : level == 1 ? kThWarning : kThNormal;
            }
            r.humid = (uint16_t)std::lround(H);
            r.thState = th;
            if (status != h.sensorStatus[k] && enabled(s.common)) {
                char text[64];
                event(d, s.name, h.sensorStatus[k], status, sensorMessage(r, text, sizeof text));
            }
            h.sensorThState[k] = th;
        } else if (s.sensorTemplate == DOORHUB_SENSOR_TS1) {
            Level l = lost ? Level{1, DEVICE_STATE_LOST}
                           : tempEvaluate(T, h.sensorTempState[k], s.temp_alarm_high, s.temp_alarm_low,
                                          s.temp_warn_high, s.temp_warn_low, s.temp_hyst);
            status = l.status;
            r.tempState = l.state;
            if (status != h.sensorStatus[k] && enabled(s.common)) {
                char text[64];
                event(d, s.name, h.sensorStatus[k], status, sensorMessage(r, text, sizeof text));
            }
            h.sensorTempState[k] = l.state;
        } else {
            status = PDU_STATUS_OTHER;
            h.sensorThState[k] = kThNotEvaluated;
            h.sensorTempState[k] = DEVICE_STATE_NORMAL;
        }
        h.sensorStatus[k] = status;
    }
}

// Puts the door, the NTC and all three sensors into warning with lost states. A change is logged
// only for enabled elements whose status was not already warning.
void markLost(DeviceRuntime* d)
{
    DoorhubRuntime& h = d->typeData.doorhub;
    const DoorhubConfig& c = h.config;
    if (h.doorStatus != PDU_STATUS_WARNING && enabled(c.door.common))
        event(d, c.door.name, h.doorStatus, PDU_STATUS_WARNING, inputsDinMessageGet(LANG_EN, 0));
    h.doorStatus = PDU_STATUS_WARNING;
    h.doorOpen = false;
    if (h.ntcStatus != PDU_STATUS_WARNING && enabled(c.internalNTC.common))
        event(d, c.internalNTC.name, h.ntcStatus, PDU_STATUS_WARNING, extdevMessageGet(LANG_EN, DEVICE_STATE_LOST));
    h.ntcStatus = PDU_STATUS_WARNING;
    h.ntcState = DEVICE_STATE_LOST;
    for (int k = 0; k < 3; ++k) {
        const DoorhubSensorConfig& s = c.sensors[k];
        if (h.sensorStatus[k] != PDU_STATUS_WARNING && enabled(s.common))
            event(d, s.name, h.sensorStatus[k], PDU_STATUS_WARNING,
                  s.sensorTemplate == DOORHUB_SENSOR_HTS1 ? inputsDinMessageGet(LANG_EN, 0)
                                                          : extdevMessageGet(LANG_EN, DEVICE_STATE_LOST));
        h.sensorStatus[k] = PDU_STATUS_WARNING;
        h.sensorThState[k] = kThLost;
        h.sensorTempState[k] = DEVICE_STATE_LOST;
    }
}

// While starting, the hub is marked lost once more than kLostWhileStarting failures have been
// counted: the 12th failed poll in a row does it, and d->state stays STARTING. After that phase
// the limit is kLostAfter, so the 17th failure marks it and the state becomes LOST. Past the limit
// the count stops growing, and each further failure marks the hub again.
void pollFailed(DeviceRuntime* d)
{
    if (d->state == DEVICE_STATE_STARTING) {
        if (d->errorCount > kLostWhileStarting) {
            d->status = PDU_STATUS_WARNING;
            markLost(d);
        } else {
            ++d->errorCount;
        }
        return;
    }
    if (d->errorCount > kLostAfter) {
        d->status = PDU_STATUS_WARNING;
        d->state = DEVICE_STATE_LOST;
        markLost(d);
    } else {
        ++d->errorCount;
    }
}

struct DoorLevel {
    uint32_t level;
    bool flag;
};

// The hub's door as access control sees it. No door names the hub, the
// service has not finished its first pass, or access control did not answer:
// unknown (3).
DoorLevel doorFromAcs(DeviceRuntime* d)
{
    // The hub's door is found by comparing each configured door's sensor URI with the hub's door
    // URI. Only the first kAcsMaxDoors doors are searched.
    const AcsConfig* acs = acsConfigGet();
    const SensorUri doorUri = doorhubDoorUriGet(d->uri);
    int index = -1;
    for (int i = 0; acs != nullptr && i < acs->doorNum && i < kAcsMaxDoors; ++i)
        if (acs->doors[i].sensor_uri == (int32_t)doorUri) {
            index = i;
            break;
        }
    if (index < 0 || !passCompleted()) return {kLevelUnknown, false};
    // Shared by every door hub: one silent acsd, one wait per while (an
    // acsd not there yet fails at once and is asked again at the next poll).
    static bool silent = false;
    static uint32_t silentSince = 0;
    // silent is set only when acsd used the full kDoorStatesWaitMs without answering. From then
    // on, every hub skips the request and shows unknown until kDoorStatesRetryS seconds have
    // passed.
    if (silent && monotonicSeconds() - silentSince < timing::kDoorStatesRetryS) return {kLevelUnknown, false};
    AcsDoorStates states{};
    const auto asked = std::chrono::steady_clock::now();
    const bool answered = pduAcsGetDoorStates(&states, timing::kDoorStatesWaitMs) == 0;
    silent =
        !answered && std::chrono::steady_clock::now() - asked >= std::chrono::milliseconds(timing::kDoorStatesWaitMs);
    if (silent) silentSince = monotonicSeconds();
    // The door's index in the configuration is used directly in the answer, so an answer listing
    // fewer doors gives unknown.
    if (!answered || index >= states.doorNum) return {kLevelUnknown, false};
    const AcsDoorState& s = states.doors[index];
    // A broken lock or door sensor, an absent sensor, or a lock state of kAcsLockUnknown or above
    // gives level 2 without the flag.
    if (s.lock == ACS_LOCK_BROKEN || s.lock >= kAcsLockUnknown || s.sensor == ACS_DOOR_SENSOR_BROKEN ||
        s.sensor == ACS_DOOR_SENSOR_ABSENT)
        return {2, false};
    // A broken door also overrides the NORMAL status and state that poll set earlier in the same
    // pass.
    if (s.broken) {
        d->status = PDU_STATUS_ALARM;
        d->state = DEVICE_STATE_DOOR_BROKEN;
        return {2, true};
    }
    if (s.lock == ACS_LOCK_UNLOCKED || s.sensor == ACS_DOOR_SENSOR_OPENED) return {1, true};
    return {0, false};
}

// Statuses above 2 become unknown; for example, a power status of 7 set through command shows as
// 3.
uint32_t levelOf(uint32_t v) { return v <= 2 ? v : kLevelUnknown; }

void indicationsUpdate(DeviceRuntime* d)
{
    DoorhubRuntime& h = d->typeData.doorhub;
    const DoorhubConfig& c = h.config;
    uint32_t worst = 0;
    // Keeps the highest status from 0 to 2 among the enabled NTC and sensors. Disabled elements
    // and values above 2 do not count.
    auto count = [&](bool on, uint32_t status) {
        if (on && status <= 2 && status > worst) worst = status;
    };
    count(enabled(c.internalNTC.common), h.ntcStatus);
    for (int k = 0; k < 3; ++k) count(enabled(c.sensors[k].common), h.sensorStatus[k]);
    h.sensorsStatus = worst;
    DoorLevel door = doorFromAcs(d);
    h.doorIndication = door.level;
    const uint32_t sensors = levelOf(h.sensorsStatus), power = levelOf(h.powerStatus);
    DoorhubSettingsImage& w = h.link.wanted;
    // Packs the door level into bits 0-2, the ACS flag into bit 3, the sensors into bits 4-6 and
    // power into bits 8-10. Door 1 with the flag, sensors 2 and power unknown give 0x329.
    w.acpIndication = (uint16_t)((door.level & 7) | (door.flag ? 0x8 : 0) | (sensors & 7) << 4 | (power & 7) << 8);
    uint32_t overall = 0;
    // The overall level is the worst known level. Unknown (3) levels are skipped, so when all
    // three are unknown the result is 0.
    for (uint32_t l : {door.level, sensors, power})
        if (l <= 2 && l > overall) overall = l;
    w.lnsIndication = (uint16_t)(3 | (overall & 7) << 4 | 3 << 8);
    w.indicationMode = 0x003F;
}

void wantedSettings(DeviceRuntime* d)
{
    DoorhubRuntime& h = d->typeData.doorhub;
    DoorhubSettingsImage& w = h.link.wanted;
    w.powerControl = 3;
    // Same formula as doorhubBaseAddress: typeIndex 1 gives 55.
    w.addrShift = (uint8_t)(d->typeIndex * kAddrShiftStep + kAddrShiftBase);
    w.lockAddr = h.config.lockAddr;
    w.displayAddr = h.config.displayAddr;
    w.devicesBaud = doorhubBaudCode(h.config.devicesBaud);
    for (int k = 0; k < 3; ++k) {
        const DoorhubSensorConfig& s = h.config.sensors[k];
        // Only an enabled sensor with the HTS-1 or TS-1 template is announced to the hub; any
        // other sensor is written as disabled.
        bool used =
            enabled(s.common) && (s.sensorTemplate == DOORHUB_SENSOR_HTS1 || s.sensorTemplate == DOORHUB_SENSOR_TS1);
        w.sensTemplate[k] = used ? s.sensorTemplate : DOORHUB_SENSOR_DISABLED;
    }
}

void logFlush(DeviceRuntime* d)
{
    DoorhubRuntime& h = d->typeData.doorhub;
    DeviceLogMessage m;
    char name[21];
    // Drains every message the link queued. Each one is printed with the device name and at most
    // sizeof m.text characters, so text without a terminator is still bounded.
    while (logMessagePop(&h.link.log, &m)) {
        char line[129];
        std::snprintf(line, sizeof line, "%s: %.*s", deviceDisplayName(d, name), (int)sizeof m.text, m.text);
        syslog(LOG_INFO, "%s %s", PDU_EVENT_MARK, line);
    }
}

// Opens the link on the device's bus and the hub's address. The sensors start as normal, and the
// three indication levels start as unknown until poll computes them.
int init(DeviceRuntime* d)
{
    DoorhubRuntime& h = d->typeData.doorhub;
    doorhubLinkOpen(&h.link, d->bus, h.address);
    for (int k = 0; k < 3; ++k) {
        h.sensorStatus[k] = PDU_STATUS_NORMAL;
        h.sensorThState[k] = kThNormal;
        h.sensorTempState[k] = DEVICE_STATE_NORMAL;
    }
    h.doorIndication = h.sensorsStatus = h.powerStatus = kLevelUnknown;
    return 0;
}

void deinit(DeviceRuntime* d) { doorhubLinkClose(&d->typeData.doorhub.link); }

int poll(DeviceRuntime* d)
{
    if (d == nullptr || d->type != DEVICE_TYPE_DOORHUB) return 0;
    DoorhubRuntime& h = d->typeData.doorhub;
    // While lineTaken is set, the hub shows a warning and no failed poll is counted toward losing
    // it.
    if (d->lineTaken) {
        d->status = PDU_STATUS_WARNING;
        return POLL_LINE_TAKEN;
    }
    // A failed read still flushes the link's log, so messages from the failed exchange reach
    // syslog in this pass.
    if (doorhubLinkRead(&h.link) != 0) {
        pollFailed(d);
        logFlush(d);
        return POLL_NO_ANSWER;
    }
    d->status = PDU_STATUS_NORMAL;
    d->state = DEVICE_STATE_NORMAL;
    d->errorCount = 0;
    h.lastAnswer = wallSeconds();
    // Order matters here. wantedSettings and evaluate fill the values that indicationsUpdate
    // reads, and doorhubLinkWrite then sends the wanted image holding all of them.
    wantedSettings(d);
    const bool wasOpen = h.doorOpen;
    evaluate(d);
    // When the door opens or closes, the whole report is rebuilt from the device table and
    // published at once, instead of waiting for the pass's report.
    if (h.doorOpen != wasOpen) {
        ExtdevReport& report = serviceState().report;
        devicesReportBuild(deviceTableGet(), &report);
        reportPublishNow(&report);
    }
    indicationsUpdate(d);
    doorhubLinkWrite(&h.link);
    logFlush(d);
    return POLL_ANSWERED;
}

// answer becomes 1 only when the search finishes successfully. Every other result is logged as an
// error and leaves 0.
void lockSearch(DeviceRuntime* d, uint8_t& answer)
{
    char name[21];
    const char* n = deviceDisplayName(d, name);
    uint8_t elapsed = 0;
    int rc = doorhubLockSearch(&d->typeData.doorhub.link, &elapsed);
    answer = 0;
    switch (rc) {
    case DOORHUB_SEARCH_OK:
        syslog(LOG_INFO, "%s %s: Var-lock auto search completed successfully in %u s", PDU_EVENT_MARK, n, elapsed);
        answer = 1;
        break;
    case DOORHUB_SEARCH_NO_ANSWER: syslog(LOG_ERR, "%s %s: Var-lock auto search no answer", PDU_EVENT_MARK, n); break;
    case DOORHUB_SEARCH_RUNNING:
        syslog(LOG_ERR, "%s %s: Var-lock auto search is already in progress", PDU_EVENT_MARK, n);
        break;
    case DOORHUB_SEARCH_FAILED:
        if (elapsed > 0)
            syslog(LOG_ERR, "%s %s: Var-lock auto search failed after %u s", PDU_EVENT_MARK, n, elapsed);
        else
            syslog(LOG_ERR, "%s %s: Var-lock auto search failed", PDU_EVENT_MARK, n);
        break;
    case DOORHUB_SEARCH_TIMEOUT:
        syslog(LOG_ERR, "%s %s: Var-lock auto search timeout after %u s", PDU_EVENT_MARK, n, elapsed);
        break;
    default: syslog(LOG_ERR, "%s %s: Var-lock auto search failed", PDU_EVENT_MARK, n); break;
    }
}

uint8_t command(DeviceRuntime* d, ExtdevCommand c)
{
    if (d == nullptr || d->type != DEVICE_TYPE_DOORHUB) return 0;
    if (c.code == EXTDEV_CMD_DOORHUB_LOCK_SEARCH) {
        uint8_t answer = 0;
        lockSearch(d, answer);
        return answer;
    }
    // The first four bytes of the command data are copied as the power status; memcpy avoids an
    // unaligned read. Values above 2 are later shown as unknown through levelOf.
    if (c.code == EXTDEV_CMD_DOORHUB_POWER_STATUS) {
        uint32_t v;
        std::memcpy(&v, c.data, sizeof v);
        d->typeData.doorhub.powerStatus = v;
        return 1;
    }
    return 0;
}

// The high byte is the major part and the low byte the minor part: 0x0203 gives "2.3". A zero word
// gives an empty string, which firmwareUpdate treats as an unknown version.
void versionText(uint16_t word, char* out, size_t size)
{
    if (word == 0)
        out[0] = '\0';
    else {
        char text[8];
        std::snprintf(text, sizeof text, "%u.%u", (unsigned)(uint8_t)(word >> 8), (unsigned)(uint8_t)word);
        // Cuts the text to size - 1 characters: with size 4, "12.34" becomes "12.".
        const size_t n = strnlen(text, size - 1);  // the report's field is short
        std::memcpy(out, text, n);
        out[n] = '\0';
    }
}

// Builds a one-entry update list with the hub's bus (low byte only), address and versions. It
// passes heartbeat on as the progress callback, hands the list to devicesUpdate, then waits four
// seconds.
void firmwareUpdate(DeviceRuntime* d, HeartbeatCallback heartbeat)
{
    const DoorhubRuntime& h = d->typeData.doorhub;
    DeviceUpdateList list{};
    list.num = 1;
    DeviceUpdateEntry& e = list.entries[0];
    e.kind = DEVICE_UPDATE_DOORHUB;
    e.bus = (uint8_t)(d->bus & 0xFF);
    e.address = h.address;
    versionText(h.link.image.swVersionWord, e.sw, sizeof e.sw);
    versionText(h.link.image.hwVersionWord, e.hw, sizeof e.hw);
    list.progress = heartbeat;
    if (e.sw[0] != '\0')
        syslog(LOG_INFO, "DOORHUB with addr %d (SW %s, HW %s) added for update", e.address, e.sw, e.hw);
    else
        syslog(LOG_INFO, "DOORHUB with addr %d and unknown SW version added for update", e.address);
    devicesUpdate(&list);
    sleepMicroseconds(kUpdatePauseUs);
}

void fillCommon(InputCommon& c, const char* name, const CommonSettings& s, uint32_t status, SensorUri uri)
{
    // The name is cut to 20 characters.
    std::snprintf(c.name, sizeof c.name, "%.20s", name);
    c.status = (PduStatus_t)status;
    c.group = s.eGroup;
    c.isMonitoring = (s.flags & kFlagMonitoring) ? 1 : 0;
    c.uri = uri;
}

void reportFill(ExtdevReportEntry* e, const DeviceRuntime* d)
{
    if (d == nullptr || d->type != DEVICE_TYPE_DOORHUB) return;
    const DoorhubRuntime& h = d->typeData.doorhub;
    const DoorhubConfig& c = h.config;
    const DoorhubRegisterImage& im = h.link.image;
    DoorhubReport& r = e->part.doorhub;
    // For a lost hub, the readings and the software version are not written, so the entry keeps
    // whatever values it already held. The lost flags are set instead.
    const bool away = extdevStateIsLost(d->state);

    r.door.enabled = enabled(c.door.common);
    fillCommon(r.door.common, c.door.name, c.door.common, h.doorStatus, doorhubDoorUriGet(d->uri));
    r.door.doorTemplate = c.door.doorTemplate;
    r.door.open = h.doorOpen;
    r.door.lost = away;

    r.internalNTC.enabled = enabled(c.internalNTC.common);
    fillCommon(r.internalNTC.common, c.internalNTC.name, c.internalNTC.common, h.ntcStatus,
               doorhubInternalNTCUriGet(d->uri));
    r.internalNTC.sensorTemplate = DOORHUB_SENSOR_NTC;
    r.internalNTC.tempState = h.ntcState;
    r.internalNTC.lost = away;
    if (!away) r.internalNTC.temp = im.ntcTemp / 10.0f;

    for (int k = 0; k < 3; ++k) {
        const DoorhubSensorConfig& s = c.sensors[k];
        DoorhubReportSensor& o = r.sensors[k];
        o.enabled = enabled(s.common);
        fillCommon(o.common, s.name, s.common, h.sensorStatus[k], doorhubSensorUriGet(d->uri, k));
        o.sensorTemplate = s.sensorTemplate;
        o.tempState = h.sensorTempState[k];
        o.thState = h.sensorThState[k];
        if (away) {
            o.lost = 1;
        } else {
            o.temp = im.sensorTemp[k] / 10.0f;
            o.humid = (uint16_t)std::lround(im.sensorHumid[k] / 10.0);
            // A sensor reports itself lost only once the counter passes kCounterSensorsValid, the
            // same gate that evaluate uses.
            o.lost = im.counter > kCounterSensorsValid && im.sensorLost[k];
        }
    }
    r.doorIndication = h.doorIndication;
    r.sensorsStatus = h.sensorsStatus;
    r.powerStatus = h.powerStatus;
    if (!away) versionText(im.swVersionWord, r.swVersion, sizeof r.swVersion);
    r.dataTimestamp = h.lastAnswer;
}

void settingsApply(DeviceRuntime* d, const uDevicesConfig_t* s)
{
    if (d == nullptr || d->type != DEVICE_TYPE_DOORHUB) return;
    DoorhubRuntime& h = d->typeData.doorhub;
    const DoorhubConfig& c = s->doorhub;
    char name[21];
    // The new address and baud are written to the hub, and the runtime takes the new value even if
    // the write fails. Only a successful write is logged.
    if (c.id != h.address) {
        if (doorhubAddressWrite(&h.link, c.id) == 0)
            syslog(LOG_INFO, "%s %s: Address updated to %u", PDU_EVENT_MARK, deviceDisplayName(d, name), c.id);
        h.address = c.id;
    }
    if (c.baud != h.baud) {
        if (doorhubBaudWrite(&h.link, c.baud) == 0)
            syslog(LOG_INFO, "%s %s: Baud updated to %u", PDU_EVENT_MARK, deviceDisplayName(d, name), c.baud);
        h.baud = c.baud;
    }
    h.config = c;
}

void settingsStore(const DeviceRuntime* d, uDevicesConfig_t* s)
{
    if (d == nullptr || d->type != DEVICE_TYPE_DOORHUB) return;
    // The whole settings union is zeroed first, so bytes outside the doorhub part are stored as
    // zero.
    std::memset(s, 0, sizeof *s);
    s->doorhub = d->typeData.doorhub.config;
}

}  // namespace

uint8_t doorhubBaseAddress(uint16_t typeIndex) { return (uint8_t)(kAddrShiftBase + kAddrShiftStep * typeIndex); }

// The hub's index is the number of door hubs before it in settings order, and its address window
// starts at doorhubBaseAddress of that index. For example, the third hub with lockAddr 2 gives 50
// + 10 + 2 = 62. Returns false when no door hub has the URI.
bool doorhubAddressFor(SensorUri hubUri, DoorhubOffset offset, uint8_t* address)
{
    const DevicesSettings* s = devicesSettingsGet();
    uint16_t hubs = 0;
    for (int i = 0; s != nullptr && i < s->number && i < kDevicesMax; ++i) {
        const DeviceSettingsRecord& r = s->devices[i];
        if (r.type != DEVICE_TYPE_DOORHUB) continue;
        if (r.uri == hubUri) {
            const DoorhubConfig& c = r.config.doorhub;
            *address =
                (uint8_t)(doorhubBaseAddress(hubs) + (offset == DOORHUB_OFFSET_LOCK ? c.lockAddr : c.displayAddr));
            return true;
        }
        ++hubs;
    }
    return false;
}

// Returns the first door hub in the device table with that URI, or nullptr. When device is not
// null, it receives the hub's DeviceRuntime.
const DoorhubRuntime* doorhubRuntimeFor(SensorUri hubUri, const DeviceRuntime** device)
{
    DeviceTable* t = deviceTableGet();
    for (int i = 0; t != nullptr && i < t->count; ++i)
        if (t->devices[i].type == DEVICE_TYPE_DOORHUB && t->devices[i].uri == hubUri) {
            if (device) *device = &t->devices[i];
            return &t->devices[i].typeData.doorhub;
        }
    return nullptr;
}

namespace {

// The levels of its door and sensors as announced, and the bands they were in.
void history(DeviceRuntime* d, HistoryFields& f)
{
    DoorhubRuntime& h = d->typeData.doorhub;
    f.field(h.doorStatus);
    f.field(h.doorOpen);
    f.field(h.ntcStatus);
    f.field(h.ntcState);
    for (int k = 0; k < 3; ++k) {
        f.field(h.sensorStatus[k]);
        f.field(h.sensorThState[k]);
        f.field(h.sensorTempState[k]);
    }
}

}  // namespace

DeviceTypeOps doorhubOps()
{
    // Aggregate initialization is positional, so these functions must stay in the order of
    // DeviceTypeOps's members.
    return {init, deinit, firmwareUpdate, poll, command, reportFill, settingsApply, settingsStore, history};
}

}  // namespace extdevd
