// The device framework: one row of eight operations per device type, the
// table of run-time device records built from the devices settings, the
// generic steps that call the operations, the external-devices report and
// the status-change event.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mbmaster.h"
#include "pdu/announced.h"
#include "pdu/devicelog.h"
#include "pdu/devices.h"
#include "pdu/extdev.h"
#include "pdu/extdevcmd.h"
#include "pdu/status.h"
#include "types.h"

namespace extdevd {

using HeartbeatCallback = void (*)();

struct DeviceRuntime;

// The fields a driver's events compare against (what it announced last),
// visited in one order: to record them, or to take them over in a new run or
// a new process (all of them, or none when the words are not of this form).
class HistoryFields {
public:
    explicit HistoryFields(pdu::AnnouncedWords* out) : out_(out) {}
    HistoryFields(const pdu::AnnouncedWords& in, size_t from) : in_(&in), at_(from) {}
    template <typename T>
    void field(T& value)
    {
        if (out_ != nullptr) {
            out_->push_back(static_cast<int64_t>(value));
        } else if (at_ < in_->size()) {
            value = static_cast<T>((*in_)[at_++]);
        } else {
            short_ = true;
        }
    }
    // Every word taken, and no field left without one.
    bool whole() const { return out_ != nullptr || (!short_ && at_ == in_->size()); }

private:
    pdu::AnnouncedWords* out_ = nullptr;
    const pdu::AnnouncedWords* in_ = nullptr;
    size_t at_ = 0;
    bool short_ = false;
};

// A slot may be empty (nullptr).
struct DeviceTypeOps {
    int (*init)(DeviceRuntime* device);  // negative: failure
    void (*deinit)(DeviceRuntime* device);
    void (*firmwareUpdate)(DeviceRuntime* device, HeartbeatCallback heartbeat);
    int (*poll)(DeviceRuntime* device);                                // 2: the device changed its own settings
    uint8_t (*command)(DeviceRuntime* device, ExtdevCommand command);  // non-zero: done
    void (*reportFill)(ExtdevReportEntry* entry, const DeviceRuntime* device);
    void (*settingsApply)(DeviceRuntime* device, const uDevicesConfig_t* settings);
    void (*settingsStore)(const DeviceRuntime* device, uDevicesConfig_t* settings);
    // The levels its events compare against: recorded after each poll and
    // taken over by the same device of the next run, or of the next process
    // after a crash, so that only real changes are announced again.
    void (*history)(DeviceRuntime* device, HistoryFields& fields);
};

// Poll results of the drivers.
enum PollResult : int {
    POLL_LINE_TAKEN = 0,
    POLL_ANSWERED = 1,
    POLL_SETTINGS_CHANGED = 2,
    POLL_NO_ANSWER = 3,
};

constexpr uint32_t kDefaultErrorLimit = 30;

struct DeviceRuntime {
    bool isNew;      // take the device's own configuration over (or store) at its next answer
    bool lineTaken;  // its line is handed to a transparent TCP port
    PduStatus_t status;
    uint32_t state;  // DeviceState_t
    uint32_t type;   // DeviceType_t, or kDeviceTypeNone
    uint32_t bus;    // SerialBus_t
    SensorUri uri;
    uint16_t typeIndex;   // position among the devices of its type; index of its notifications
    uint32_t errorCount;  // failed polls in a row
    uint32_t errorLimit;  // failed polls tolerated
    char name[21];
    CommonSettings common;
    TypeData typeData;  // the driver's run-time part
    MbDevice* mbHandle;
    // Ours: a device whose init failed is shown not available and left out
    // of every later step of the run; a device that changed its own
    // settings waits for the next store.
    bool initFailed;
    bool storePending;
};

struct DeviceTable {
    uint8_t count;
    DeviceRuntime devices[kDevicesMax];
};

void deviceOpsSetup();
// The row of a type; nullptr for a type outside the table (255: no
// template yet), which every per-type step skips.
const DeviceTypeOps* deviceOps(uint32_t type);
bool deviceEnabled(const DeviceRuntime* device);

int devicesBuild(DeviceTable* table, const DevicesSettings* settings);
// 1 applied in place, 0 the list changed its shape (restart), -1 an argument is missing.
int devicesApplyInPlace(DeviceTable* table, const DevicesSettings* settings);
// 0, -1 no table. A device whose init fails is logged, shown not available
// and left out; the others start.
int devicesInitAll(DeviceTable* table);
int devicesPollAll(DeviceTable* table, HeartbeatCallback heartbeat);
// Stores the settings of every device (see framework.cpp for a newer file).
int devicesSettingsStore(DeviceTable* table);
void devicesDeinitAll(DeviceTable* table);
// The record of what every device announced (pdu/announced.h): taken over
// from the process before at the start, kept for each device after its poll
// and for the whole list after each pass (a device gone from it goes from
// the record) and before a run's teardown. A device of the next run (or
// process) that is the same device goes on from its entry.
void devicesHistoryLoad();
void devicesHistoryRecord(DeviceTable* table);
// Forgets the record: the next run starts as after a boot (its devices
// announce every level they find).
void devicesHistoryForget();
int devicesReportBuild(const DeviceTable* table, ExtdevReport* report);
// Writes a report built by the caller at once, after the run's first pass.
void reportPublishNow(const ExtdevReport* report);

void deviceStatusEvent(DeviceRuntime* device, PduStatus_t previous);
void deviceHeadFromSettings(DeviceRuntime* device, const DeviceSettingsRecord* settings);
void deviceHeadToSettings(const DeviceRuntime* device, DeviceSettingsRecord* settings);

// The name shown for a device: its own, or the default name of its uri and type.
const char* deviceDisplayName(const DeviceRuntime* device, char (&buffer)[21]);
// Sends every queued message of a driver: event-log line, and the mail and
// notification its flags and the device's flags ask for.
void deviceMessagesFlush(DeviceRuntime* device, DeviceLogQueue* queue);
// The lost-device rule of the Modbus drivers for one poll.
void deviceAvailability(DeviceRuntime* device, bool answered);
// One holding-register write to address on bus through a temporary device,
// run up to runs times until it completes; false when it never did.
bool deviceRegisterWriteOnce(uint32_t bus, uint8_t address, uint16_t reg, uint16_t value, int runs);
// The notification code of a type's status events, 0 for none.
int32_t deviceTrapCode(uint32_t type);

}  // namespace extdevd
