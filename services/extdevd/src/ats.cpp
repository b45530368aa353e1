// Transfer-switch driver (type 7): the user of the transfer-switch protocol
// library inside extdevd. One library cycle per poll; its result gives the
// status and state, its queued messages become events; changed settings
// (priority line, address) are applied; a firmware update reads the
// switch's versions and hands it to the update of the configuration library.
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "core.h"
#include "drivers.h"
#include "pdu/devupdate.h"

namespace extdevd {

namespace {

constexpr uint32_t kAtsErrorLimit = 5;
constexpr uint16_t kRegVersions = 0x2008;
constexpr int kVersionReads = 4;
constexpr uint32_t kUpdateWaitUs = 4000000;
constexpr uint32_t kCriticalAlarms = 0x00FF;  // bits 0-7; bits 8-12 are warnings

AtsDeviceRuntime& part(DeviceRuntime* d) { return d->typeData.ats; }

int init(DeviceRuntime* d)
{
    AtsDeviceRuntime& a = part(d);
    return atsInit(&a.context, a.address, (uint8_t)d->bus);
}

void deinit(DeviceRuntime* d) { atsDeinit(&part(d).context); }

void statusFromAlarms(DeviceRuntime* d)
{
    const uint32_t alarms = part(d).context.state.alarmFlags;
    if (alarms == 0) {
        d->status = PDU_STATUS_NORMAL;
        d->state = DEVICE_STATE_NORMAL;
    } else {
        d->status = (alarms & kCriticalAlarms) ? PDU_STATUS_ALARM : PDU_STATUS_WARNING;
        d->state = DEVICE_STATE_ALARM;
    }
}

int poll(DeviceRuntime* d)
{
    if (d->lineTaken) {
        d->status = PDU_STATUS_WARNING;
        return POLL_LINE_TAKEN;
    }
    TransferSwitchContext& c = part(d).context;
    // A switch new in the settings is read first: its own settings become
    // the settings.
    c.configKnown = d->isNew ? 0 : 1;
    const int r = atsSync(&c);
    int result = POLL_NO_ANSWER;
    if (r == ATS_POLLED_CONFIG) {
        result = POLL_SETTINGS_CHANGED;
        d->isNew = false;
    } else if (r == ATS_POLLED) {
        result = POLL_ANSWERED;
    }
    const bool answered = r == ATS_POLLED || r == ATS_POLLED_CONFIG;
    deviceAvailability(d, answered);
    if (answered) statusFromAlarms(d);
    deviceMessagesFlush(d, &c.messages);
    return result;
}

void reportFill(ExtdevReportEntry* e, const DeviceRuntime* d)
{
    const TransferSwitchContext& c = d->typeData.ats.context;
    e->part.ats.priorLine = c.config.priorLine;
    e->part.ats.state = c.state;
    e->part.ats.state.uptime = 0;
}

void settingsApply(DeviceRuntime* d, const uDevicesConfig_t* s)
{
    AtsDeviceRuntime& a = part(d);
    TransferSwitchContext& c = a.context;
    d->errorLimit = kAtsErrorLimit;
    const AtsConfig& wanted = s->ats.config;
    // Only a switch in contact is written to; a run's first build only
    // takes the settings.
    if (c.initialised && wanted.toggle_prior_on_disp && wanted.priorLine != c.config.priorLine &&
        atsChangePrior(&c, wanted.priorLine) != ATS_OP_DONE)
        syslog(LOG_ERR, "Can't change ATS prior line");
    if (s->ats.id != a.address) {
        if (c.initialised && atsChangeAddr(&c, s->ats.id) != ATS_OP_DONE)
            syslog(LOG_ERR, "ATS didnt answer on change addr request. Using new address: %d", s->ats.id);
        a.address = s->ats.id;
    }
    c.config = wanted;
}

void settingsStore(const DeviceRuntime* d, uDevicesConfig_t* s)
{
    std::memset(s, 0, sizeof *s);
    s->ats.id = d->typeData.ats.address;
    s->ats.config = d->typeData.ats.context.config;
}

// One read of the versions on a device of its own; "" when it failed.
int versionsDecode(MbDevice* m, uint8_t* data, int length)
{
    if (length != 5 || data[0] != 4) return 0;
    std::snprintf(static_cast<char*>(m->user), 32, "%u.%u/%u.%u", data[1], data[2], data[3], data[4]);
    return 1;
}

void versionsRead(uint32_t bus, uint8_t address, char (&text)[32])
{
    text[0] = '\0';
    MbDevice* m = mbDeviceAdd((int)bus, address, nullptr);
    if (m == nullptr) return;
    m->user = text;
    ModbusTask task{4, kRegVersions, 2, versionsDecode, nullptr, nullptr};
    mbDeviceAddTask(m, &task);
    if (mbProtocolHandler(m) != 1) text[0] = '\0';
    mbDeviceRemove(m);
}

void firmwareUpdate(DeviceRuntime* d, HeartbeatCallback heartbeat)
{
    const uint8_t address = part(d).address;
    DeviceUpdateList list{};
    list.num = 1;
    list.entries[0].kind = DEVICE_UPDATE_ATS;
    list.entries[0].bus = (uint8_t)d->bus;
    list.entries[0].address = address;
    list.progress = heartbeat;
    char sw[16] = "", hw[6] = "";
    for (int i = 0; i < kVersionReads; ++i) {
        char text[32];
        versionsRead(d->bus, address, text);
        const char* slash = std::strchr(text, '/');
        const size_t swLength = slash ? size_t(slash - text) : std::strlen(text);
        std::snprintf(sw, sizeof sw, "%.*s", (int)swLength, text);
        if (slash) std::snprintf(hw, sizeof hw, "%s", slash + 1);
    }
    std::memcpy(list.entries[0].sw, sw, sizeof sw);
    std::memcpy(list.entries[0].hw, hw, sizeof hw);
    if (sw[0])
        syslog(LOG_INFO, "ATS with addr %d (SW %s, HW %s) added for update", address, sw, hw);
    else
        syslog(LOG_INFO, "ATS with addr %d and unknown SW version added for update", address);
    devicesUpdate(&list);
    sleepMicroseconds(kUpdateWaitUs);
}

// The alarms and the line it announced: the first poll of the new run
// announces only what changed since.
void history(DeviceRuntime* d, HistoryFields& f)
{
    AtsState& state = part(d).context.state;
    f.field(state.alarmFlags);
    f.field(state.activeLine);
}

}  // namespace

DeviceTypeOps atsOps()
{
    DeviceTypeOps ops{};
    ops.init = init;
    ops.deinit = deinit;
    ops.firmwareUpdate = firmwareUpdate;
    ops.poll = poll;
    ops.reportFill = reportFill;
    ops.settingsApply = settingsApply;
    ops.settingsStore = settingsStore;
    ops.history = history;
    return ops;
}

}  // namespace extdevd
