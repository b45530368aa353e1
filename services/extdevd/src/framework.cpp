// The device framework (framework.h).
#include "framework.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "board.h"
#include "core.h"
#include "drivers.h"
#include "pdu/files.h"
#include "pdu/log.h"
#include "pdu/mail.h"
#include "pdu/sensors.h"
#include "pdu/trap.h"
#include "pdu/util.h"
#include "serialbridge.h"
#include "timing.h"

namespace extdevd {

namespace {

DeviceTypeOps gOps[DEVICE_TYPE_COUNT];

constexpr size_t kEventLineMax = 128;
constexpr const char* kMailSubject = "Extdev report";

bool anyTransparentActive()
{
    for (int line = 1; line < mbSize; ++line)
        if (const SerialBusEntry* e = serialGetHandler(line); e && e->transparentActive) return true;
    return false;
}

// Sends one event line as its flags ask and always logs it.
void eventSend(const DeviceRuntime* d, const char* line, bool trapWanted, bool mailWanted)
{
    if (mailWanted && commonGetEmails(&d->common)) pduSMTPSend(kMailSubject, line);
    int32_t code = deviceTrapCode(d->type);
    if (trapWanted && code != 0 && commonGetTraps(&d->common)) pduTrapQueueClientSend(code, d->typeIndex, "%s", line);
    syslog(LOG_INFO, "%s %s", PDU_EVENT_MARK, line);
}

// What the settings give a device's type part: its own settingsApply.
void typeApply(DeviceRuntime* d, const DeviceSettingsRecord& s)
{
    const DeviceTypeOps* ops = deviceOps(d->type);
    if (ops && ops->settingsApply) ops->settingsApply(d, &s.config);
}

// The device's settings record as the store writes it: head and type part.
void recordFromDevice(const DeviceRuntime* d, DeviceSettingsRecord* record)
{
    deviceHeadToSettings(d, record);
    const DeviceTypeOps* ops = deviceOps(d->type);
    if (ops && ops->settingsStore) {
        std::memset(&record->config, 0, sizeof record->config);
        ops->settingsStore(d, &record->config);
    }
    // A type without settingsStore (the energy meter) keeps the block it
    // was loaded with: the editors' values pass through.
}

constexpr uint32_t kFnWriteSingle = 6;

pdu::AnnouncedRecord& announced()
{
    static pdu::AnnouncedRecord record("extdevd");
    return record;
}

// A device's entry in the record: the same device is the same entry of the
// list (its uri), type and line, enabled, at the same address (the same ROM
// id for a thermometer; the same model for the types whose register map it
// decides).
std::string historyKey(const DeviceRuntime& d)
{
    const TypeData& t = d.typeData;
    char key[96];
    int n = std::snprintf(key, sizeof key, "u%u t%u b%u", (unsigned)d.uri, (unsigned)d.type, (unsigned)d.bus);
    switch (d.type) {
    case DEVICE_TYPE_THERMOMETER:
        n += std::snprintf(key + n, sizeof key - (size_t)n, " id");
        for (uint8_t byte : t.thermometer.config.id)
            n += std::snprintf(key + n, sizeof key - (size_t)n, "%02X", (unsigned)byte);
        break;
    case DEVICE_TYPE_EMETER: break;  // never addressed
    case DEVICE_TYPE_CONDITIONER:
        std::snprintf(key + n, sizeof key - (size_t)n, " a%u m%u", (unsigned)t.address, (unsigned)t.conditioner.model);
        break;
    case DEVICE_TYPE_EXPANDER:
        std::snprintf(key + n, sizeof key - (size_t)n, " a%u m%u", (unsigned)t.address, (unsigned)t.expander.model);
        break;
    default: std::snprintf(key + n, sizeof key - (size_t)n, " a%u", (unsigned)t.address); break;
    }
    return key;
}

// A device that ran before keeps its status (and its driver what it
// announced): a restart of the run, or of the service, is no change of any
// device.
void historyTake(DeviceRuntime* d)
{
    const pdu::AnnouncedWords* words = announced().find(historyKey(*d));
    if (words == nullptr || words->empty() || (*words)[0] < PDU_STATUS_NORMAL || (*words)[0] > PDU_STATUS_OTHER) return;
    const DeviceTypeOps* ops = deviceOps(d->type);
    if (ops && ops->history) {
        const TypeData before = d->typeData;
        HistoryFields fields(*words, 1);
        ops->history(d, fields);
        if (!fields.whole()) {
            d->typeData = before;  // not this driver's record: nothing of it
            return;
        }
    } else if (words->size() != 1) {
        return;
    }
    d->status = (PduStatus_t)(*words)[0];
}

// A device's entry: its status, then what its driver compares against.
pdu::AnnouncedWords historyWords(DeviceRuntime* d)
{
    pdu::AnnouncedWords words{(int64_t)d->status};
    const DeviceTypeOps* ops = deviceOps(d->type);
    if (ops && ops->history) {
        HistoryFields fields(&words);
        ops->history(d, fields);
    }
    return words;
}

int buildValue(MbDevice* m, uint8_t* data, int length)
{
    if (length < 2) return 0;
    mbWriteU16(data, *static_cast<uint16_t*>(m->user));
    return 2;
}

}  // namespace

int32_t deviceTrapCode(uint32_t type)
{
    switch (type) {
    case DEVICE_TYPE_THERMOMETER: return TRAP_THERMOMETER;
    case DEVICE_TYPE_CONDITIONER: return TRAP_CONDITIONER;
    case DEVICE_TYPE_THERMOSTAT: return TRAP_THERMOSTAT;
    case DEVICE_TYPE_CARD_LOCK: return TRAP_LOCK;
    case DEVICE_TYPE_FLOOD: return TRAP_FLOOD;
    case DEVICE_TYPE_ATS: return TRAP_EXT_ATS;
    case DEVICE_TYPE_EXPANDER: return TRAP_EXPANDER;
    case DEVICE_TYPE_SCRIPT: return TRAP_SCRIPT_DEVICE;
    default: return 0;
    }
}

void deviceOpsSetup()
{
    std::memset(gOps, 0, sizeof gOps);
    gOps[DEVICE_TYPE_THERMOMETER] = thermometerOps();
    gOps[DEVICE_TYPE_EMETER] = emeterOps();
    gOps[DEVICE_TYPE_FLOOD] = floodOps();
    gOps[DEVICE_TYPE_ATS] = atsOps();
    gOps[DEVICE_TYPE_CONDITIONER] = conditionerOps();
    gOps[DEVICE_TYPE_THERMOSTAT] = thermostatOps();
    gOps[DEVICE_TYPE_CARD_LOCK] = cardLockOps();
    gOps[DEVICE_TYPE_KEYPAD] = keypadOps();
    gOps[DEVICE_TYPE_EXPANDER] = expanderOps();
    gOps[DEVICE_TYPE_SCRIPT] = scriptDeviceOps();
    gOps[DEVICE_TYPE_DOORHUB] = doorhubOps();
}

const DeviceTypeOps* deviceOps(uint32_t type)
{
    if (type >= DEVICE_TYPE_COUNT) return nullptr;
    const DeviceTypeOps& ops = gOps[type];
    // A type with no driver in this build has no row at all.
    return ops.poll ? &ops : nullptr;
}

bool deviceEnabled(const DeviceRuntime* d) { return commonGetEnabled(&d->common) != 0; }

const char* deviceDisplayName(const DeviceRuntime* d, char (&buffer)[21])
{
    if (d->name[0]) return d->name;
    getDefaultName(buffer, d->uri, d->type);
    return buffer;
}

void deviceHeadFromSettings(DeviceRuntime* d, const DeviceSettingsRecord* s)
{
    d->isNew = s->isNew != 0;
    d->uri = s->uri;
    d->type = s->type;
    d->bus = s->bus;
    std::memcpy(d->name, s->name, 20);
    d->name[20] = '\0';
    d->common = s->common;
    d->errorLimit = kDefaultErrorLimit;
}

void deviceHeadToSettings(const DeviceRuntime* d, DeviceSettingsRecord* s)
{
    s->isNew = d->isNew ? 1 : 0;
    s->uri = d->uri;
    s->type = d->type;
    s->bus = d->bus;
    std::memcpy(s->name, d->name, 20);
    s->name[20] = '\0';
    s->common = d->common;
}

int devicesBuild(DeviceTable* table, const DevicesSettings* settings)
{
    if (table == nullptr || settings == nullptr) return -1;
    uint16_t counters[DEVICE_TYPE_COUNT] = {};
    table->count = settings->number > kDevicesMax ? kDevicesMax : settings->number;
    for (int i = 0; i < table->count; ++i) {
        DeviceRuntime* d = &table->devices[i];
        const DeviceSettingsRecord& s = settings->devices[i];
        deviceHeadFromSettings(d, &s);
        d->typeIndex = s.type < DEVICE_TYPE_COUNT ? counters[s.type]++ : 0;
        typeApply(d, s);
    }
    return 1;
}

int devicesApplyInPlace(DeviceTable* table, const DevicesSettings* settings)
{
    if (table == nullptr || settings == nullptr) return -1;
    if (table->count != settings->number) return 0;
    for (int i = 0; i < table->count; ++i) {
        const DeviceRuntime& d = table->devices[i];
        const DeviceSettingsRecord& s = settings->devices[i];
        if (d.type != s.type || d.bus != s.bus || commonGetEnabled(&d.common) != commonGetEnabled(&s.common)) return 0;
        if (d.type == DEVICE_TYPE_THERMOMETER && std::memcmp(d.typeData.thermometer.config.id, s.config.raw, 8) != 0)
            return 0;
        // A conditioner's model decides its register map and its address is
        // the master's handle: either change restarts the run.
        if (d.type == DEVICE_TYPE_CONDITIONER &&
            (d.typeData.conditioner.model != s.config.conditioner.model ||
             d.typeData.conditioner.address != s.config.conditioner.address))
            return 0;
    }
    devicesBuild(table, settings);
    return 1;
}

int devicesInitAll(DeviceTable* table)
{
    if (table == nullptr) return -1;
    // Transparent ports first: half mode until the first line that asks for
    // full transparency.
    int mode = TRANSPARENT_MODE_HALF;
    bool handedOver = false;
    for (int line = 1; line < mbSize; ++line) {
        SerialBusEntry* e = serialGetHandler(line);
        if (e == nullptr || !e->transparentActive) continue;
        if (e->transparencyMode == SERIAL_TRANSPARENT_FULL) mode = TRANSPARENT_MODE_FULL;
        if (transparent_port_init(e, mode) != nullptr) handedOver = true;
    }
    if (handedOver) transparent_server_start();

    for (int i = 0; i < table->count; ++i) {
        DeviceRuntime* d = &table->devices[i];
        if (!deviceEnabled(d)) continue;
        d->status = PDU_STATUS_NORMAL;
        d->state = DEVICE_STATE_STARTING;
        d->lineTaken = false;
        d->initFailed = false;
        const SerialBusEntry* line = serialGetHandler((int)d->bus);
        if (handedOver && line != nullptr && d->bus != SERIAL_BUS_ONEWIRE) {
            if (mode == TRANSPARENT_MODE_HALF) {
                d->lineTaken = line->transparentActive != 0;
            } else {
                for (int k = 1; k < mbSize && !d->lineTaken; ++k) {
                    const SerialBusEntry* e = serialGetHandler(k);
                    d->lineTaken = e && e->transparentActive && std::strcmp(e->device, line->device) == 0;
                }
            }
        }
        const DeviceTypeOps* ops = deviceOps(d->type);
        if (ops && ops->init && ops->init(d) < 0) {
            char buffer[21];
            syslog(LOG_ERR, "Device %s can't be started: it is not available until its settings change",
                   deviceDisplayName(d, buffer));
            d->initFailed = true;
            d->status = PDU_STATUS_WARNING;
            d->state = DEVICE_STATE_LOST;
            continue;
        }
        historyTake(d);
    }
    return 0;
}

void deviceStatusEvent(DeviceRuntime* d, PduStatus_t previous)
{
    char nameBuffer[21];
    const char* name = deviceDisplayName(d, nameBuffer);
    char measure[kEventLineMax + 1];
    const DeviceTypeOps* ops = deviceOps(d->type);
    if (d->lineTaken) {
        std::snprintf(measure, sizeof measure, "%s", "Device is not available");
    } else if (extdevStateIsLost(d->state)) {
        std::snprintf(measure, sizeof measure, "%s", extdevMessageGet(LANG_EN, d->state));
    } else if (ops == nullptr || ops->reportFill == nullptr) {
        std::snprintf(measure, sizeof measure, "%s", extdevMessageGet(LANG_EN, DEVICE_STATE_NORMAL));
    } else {
        ExtdevReportEntry entry{};
        entry.type = d->type;
        entry.state = d->state;
        ops->reportFill(&entry, d);
        if (extdevMeasureGet(&entry, measure, kEventLineMax, 0) == 0)
            std::snprintf(measure, sizeof measure, "%s", extdevMessageGet(LANG_EN, d->state));
    }
    // A long name and measure are cut at a character boundary: the change
    // is announced all the same.
    char line[kEventLineMax + 1];
    pduPrintField(line, sizeof line, "%s:%s -> %s, %s", name, pduDecodeStatus(previous), pduDecodeStatus(d->status),
                  measure);
    eventSend(d, line, true, true);
}

void deviceMessagesFlush(DeviceRuntime* d, DeviceLogQueue* queue)
{
    DeviceLogMessage m;
    while (logMessagePop(queue, &m)) {
        char nameBuffer[21];
        char line[kEventLineMax + 1];
        std::snprintf(line, sizeof line, "%s: %.*s", deviceDisplayName(d, nameBuffer), (int)sizeof m.text, m.text);
        eventSend(d, line, m.trap != 0, m.mail != 0);
    }
}

void deviceAvailability(DeviceRuntime* d, bool answered)
{
    if (answered) {
        d->errorCount = 0;
        return;
    }
    if (d->errorCount > d->errorLimit) {
        if (d->state != DEVICE_STATE_STARTING) d->state = DEVICE_STATE_LOST;
        d->status = PDU_STATUS_WARNING;
    } else {
        ++d->errorCount;
    }
}

int devicesPollAll(DeviceTable* table, HeartbeatCallback heartbeat)
{
    if (table == nullptr) return -1;
    bool changed = false;
    for (int i = 0; i < table->count; ++i) {
        DeviceRuntime* d = &table->devices[i];
        const DeviceTypeOps* ops = deviceOps(d->type);
        if (!deviceEnabled(d) || ops == nullptr || d->initFailed) continue;
        PduStatus_t before = d->status;
        if (ops->poll(d) == POLL_SETTINGS_CHANGED) {
            changed = true;
            d->storePending = true;
        }
        if (d->status != before) deviceStatusEvent(d, before);
        // Right after what the poll announced: a crash before this announces
        // it once more at worst, never loses it.
        announced().update(historyKey(*d), historyWords(d));
        if (heartbeat) heartbeat();
        sleepMicroseconds(timing::kDevicePauseUs);
    }
    if (changed) {
        syslog(LOG_INFO, "Update device config (initiated by device)");
        devicesSettingsStore(table);
    }
    return 1;
}

// The changes the devices made to their own settings go onto the file as it
// is now, read under the devices' change lock: each pending device's fields
// that differ from the settings the service runs from, field by field, so a
// change another program saved since then (even to the same device) stays.
// A file that cannot be read is not written over. When nobody else saved
// meanwhile, the service's own save does not count as a change; otherwise
// the next check reports one and the next pass applies the whole file.
int devicesSettingsStore(DeviceTable* table)
{
    if (table == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    ServiceState& st = serviceState();
    static DevicesSettings image;
    SettingsChangeLock lock(PDU_DEVICES_CONFIG_PATH);
    int rc = lock.held() ? devicesConfigLoad(&image) : PDU_FILE_FAILURE;
    if (rc == PDU_FILE_DEFAULTS) {
        // The list was removed meanwhile (a reset): none of its devices is left to keep a change of.
        for (int i = 0; i < table->count; ++i) table->devices[i].storePending = false;
        return PDU_FILE_OK;
    }
    if (rc != 0) {
        syslog(LOG_ERR, "Can't load devices settings, the devices' own changes are not stored, err: %d", rc);
        for (int i = 0; i < table->count; ++i) table->devices[i].storePending = false;
        return rc;
    }
    // Under the lock nobody saves between this look and our save.
    const bool othersSaved = checkDeviceSettingsChanged() != 0;
    for (int i = 0; i < table->count && i < kDevicesMax; ++i) {
        DeviceRuntime* d = &table->devices[i];
        if (!d->storePending || deviceOps(d->type) == nullptr) continue;
        d->storePending = false;
        const DeviceSettingsRecord& base = st.settings.devices[i];
        DeviceSettingsRecord* now = deviceFindByUri(&image, d->uri);
        if (now == nullptr || now->type != d->type || base.uri != d->uri) continue;  // removed or replaced meanwhile
        DeviceSettingsRecord mine = base;
        recordFromDevice(d, &mine);
        deviceRecordMergeChanges(now, &base, &mine);
    }
    rc = devicesConfigSave(&image);
    if (!othersSaved) {
        settingsDeviceLastChangeUpdate();
        if (rc == 0) st.settings = image;
    } else {
        // The look above took the other writer's change as seen: the next
        // check must still report it, even when our save failed and the file
        // stayed as that writer left it.
        settingsDeviceLastChangeReset();
    }
    return rc;
}

void devicesHistoryLoad() { announced().load(); }

void devicesHistoryRecord(DeviceTable* table)
{
    if (table == nullptr) return;
    pdu::AnnouncedRecord& record = announced();
    record.begin();
    for (int i = 0; i < table->count && i < kDevicesMax; ++i) {
        DeviceRuntime* d = &table->devices[i];
        if (deviceEnabled(d) && !d->initFailed) record.put(historyKey(*d), historyWords(d));
    }
    record.commit();
}

void devicesDeinitAll(DeviceTable* table)
{
    if (table == nullptr) return;
    // Before the drivers' deinit, which clears some of what they announced.
    devicesHistoryRecord(table);
    if (anyTransparentActive()) transparent_server_stop();
    for (int i = 0; i < kDevicesMax; ++i) {
        DeviceRuntime* d = &table->devices[i];
        if (i < table->count && deviceEnabled(d) && !d->initFailed) {
            const DeviceTypeOps* ops = deviceOps(d->type);
            if (ops && ops->deinit) ops->deinit(d);
        }
        std::memset(d, 0, sizeof *d);
    }
    table->count = 0;
}

void devicesHistoryForget() { announced().forget(); }

int devicesReportBuild(const DeviceTable* table, ExtdevReport* report)
{
    if (table == nullptr || report == nullptr) return 0;
    std::memset(report, 0, sizeof *report);
    int n = 0;
    for (int i = 0; i < table->count; ++i) {
        const DeviceRuntime* d = &table->devices[i];
        if (!deviceEnabled(d) || d->type == DEVICE_TYPE_KEYPAD) continue;
        ExtdevReportEntry& e = report->device[n++];
        std::memcpy(e.name, d->name, sizeof e.name);
        e.status = d->status;
        e.state = d->state;
        e.uri = d->uri;
        e.type = d->type;
        e.bus = d->bus;
        e.group = d->common.eGroup;
        const DeviceTypeOps* ops = deviceOps(d->type);
        if (ops && ops->reportFill) ops->reportFill(&e, d);
        e.isMonitoring = commonGetMonitor(&d->common);
    }
    report->lastTimeUpdated = wallSeconds();
    report->num = (uint8_t)n;
    return 1;
}

bool deviceRegisterWriteOnce(uint32_t bus, uint8_t address, uint16_t reg, uint16_t value, int runs)
{
    MbDevice* m = mbDeviceAdd((int)(bus & 0xFF), address, nullptr);
    if (m == nullptr) return false;
    m->user = &value;
    ModbusTask task{kFnWriteSingle, reg, 1, buildValue, nullptr, nullptr};
    mbDeviceAddTask(m, &task);
    bool done = false;
    for (int i = 0; i < runs && !done; ++i) done = mbProtocolHandler(m) == 1;
    mbDeviceRemove(m);
    return done;
}

void reportPublishNow(const ExtdevReport* report)
{
    ServiceState& st = serviceState();
    if (!st.passCompleted || report == nullptr) return;
    if (st.extdevHandle.addr == nullptr || reportCopyIn(&st.extdevHandle, report, sizeof *report) != 0)
        syslog(LOG_ERR, "Can't attach shared memory");
}

}  // namespace extdevd
