/*
 * Runs the module firmware-update pass. updateThreadBody clears workersRunning, joins the other
 * workers, and probes the requested address blocks with a server-ID report. Each answering
 * module's software version is read through a one-off bus device. The entries collect in a static
 * list, which is handed to devicesUpdate under busLock whenever it is full and once more at the
 * end. Version callbacks write through file-level pointer and size globals that are set only while
 * one readVersion call runs. Afterwards the pass clears updateRequested and keeps posting
 * heartbeats for four seconds.
 */
#include "update.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "ats_link.h"
#include "bus.h"
#include "mdu.h"
#include "pdu/model.h"
#include "rawframe.h"
#include "timing.h"
#include "units.h"

namespace relayd {

namespace {

constexpr int kProbeTries = 2;
constexpr int kAtsVersionReads = 4;
constexpr uint16_t kRegAtsVersions = 0x2008;

// Target buffer for the callbacks, which get no context besides the device. It is set only while
// readVersion runs a device, so a callback outside that returns 0 and writes nothing.
char* gVersionOut = nullptr;
size_t gVersionSize = 0;

// data[0] is the byte count, and one register follows it. Values 1 and 31 give "1.31".
int swCb(void*, const uint8_t* data, int length)
{
    if (gVersionOut == nullptr || length < 3) return 0;
    std::snprintf(gVersionOut, gVersionSize, "%u.%u", data[1], data[2]);
    return 1;
}

// Two registers give four bytes after the count. Software comes before the slash and hardware
// after it, which is how updateThreadBody splits the text.
int atsCb(void*, const uint8_t* data, int length)
{
    if (gVersionOut == nullptr || length < 5) return 0;
    std::snprintf(gVersionOut, gVersionSize, "%u.%u/%u.%u", data[1], data[2], data[3], data[4]);
    return 1;
}

// Callers hold busLock. The text is emptied first, so a failed add or run leaves "", which callers
// log as an unknown version. Function 4 reads input registers.
void readVersion(uint8_t address, uint16_t reg, uint16_t count, ReadCallback cb, char* text, size_t size)
{
    text[0] = '\0';
    void* dev = bus().deviceAdd(address, nullptr);
    if (dev == nullptr) return;
    gVersionOut = text;
    gVersionSize = size;
    bus().deviceAddReadTask(dev, 4, reg, count, cb);
    // Any result other than 1 empties the text, even if the callback already wrote into it.
    if (bus().deviceRun(dev) != 1) text[0] = '\0';
    bus().deviceRemove(dev);
    gVersionOut = nullptr;
}

void updateProgressCb()
{
    ++ctx().updateProgress;
    heartbeatPost();
}

// An empty list is never handed over, so the final call after a pass with no answering device does
// nothing.
void handOver(DeviceUpdateList* list)
{
    if (list->num == 0) return;
    std::lock_guard lock(ctx().busLock);
    devicesUpdate(list);
}

}  // namespace

bool mduProbeForUpdate(uint8_t address)
{
    std::lock_guard lock(ctx().busLock);
    uint8_t answer[rawframe::kCapacity];
    return rawframe::exchange(bus(), rawframe::reportServerId(address), answer, sizeof answer, kProbeTries) > 0;
}

void mduSwRead(uint8_t address, char* text, size_t size)
{
    std::lock_guard lock(ctx().busLock);
    readVersion(address, kRegSwVersion, 1, swCb, text, size);
}

void atsSwRead(char* text, size_t size)
{
    std::lock_guard lock(ctx().busLock);
    readVersion(kInternalAtsAddress, kRegAtsVersions, 2, atsCb, text, size);
}

void mduScanForUpdate(uint8_t first, uint8_t count, DeviceUpdateList* list, void (*hand)(DeviceUpdateList*))
{
    // The progress callback runs once for every probed address, whether it answered or not.
    for (unsigned i = 0; i < count; ++i) {
        uint8_t a = (uint8_t)(first + i);
        if (mduProbeForUpdate(a)) {
            // The list holds 16: a full one is handed over and started anew.
            if (list->num >= kDeviceUpdateMaxEntries) {
                hand(list);
                // The progress hook is kept across the memset; otherwise the wiped list would stop
                // reporting progress.
                DeviceUpdateProgress progress = list->progress;
                std::memset(list, 0, sizeof *list);
                list->progress = progress;
            }
            DeviceUpdateEntry& e = list->entries[list->num];
            std::memset(&e, 0, sizeof e);
            e.kind = DEVICE_UPDATE_MDU;
            e.bus = 1;
            e.address = a;
            mduSwRead(a, e.sw, sizeof e.sw);
            // An entry is added even when no version could be read.
            if (e.sw[0])
                syslog(LOG_INFO, "MDU with addr %i and SW v%s added for update", a, e.sw);
            else
                syslog(LOG_INFO, "MDU with addr %i and unknown SW version added for update", a);
            ++list->num;
        }
        if (list->progress) list->progress();
    }
}

void updateThreadBody(void (*joinOthers)())
{
    Context& c = ctx();
    c.workersRunning = false;
    if (joinOthers) joinOthers();
    // The list is static and is zeroed on every call, so no entries from an earlier pass remain.
    static DeviceUpdateList list;
    std::memset(&list, 0, sizeof list);
    list.progress = updateProgressCb;
    // A negative target scans 1..7 and then 16k..16k+6 for each k, so target 2 alone scans 32..38.
    // Target 0 also adds the transfer switch. A target of kMaxUnits or more scans nothing.
    int8_t target = c.updateTarget;
    if (target < 0) {
        // Every unit's own block (not 1-35: units 3 and 4 lie above it).
        mduScanForUpdate(1, 7, &list, handOver);
        for (int k = 1; k < kMaxUnits; ++k) mduScanForUpdate((uint8_t)(16 * k), 7, &list, handOver);
    } else if (target == 0) {
        mduScanForUpdate(1, 7, &list, handOver);
    } else if (target < kMaxUnits) {
        mduScanForUpdate((uint8_t)(16 * target), 7, &list, handOver);
    }
    CpduRecord* own = cpduGet(0);
    if (target == 0 && own != nullptr && (own->modelFlags() & kModelHasAts)) {
        char sw[16] = {}, hw[6] = {};
        // Each read overwrites sw, so sw comes from the last read. hw is replaced only when that
        // read contains a slash.
        for (int i = 0; i < kAtsVersionReads; ++i) {
            char text[32];
            atsSwRead(text, sizeof text);
            const char* slash = std::strchr(text, '/');
            std::snprintf(sw, sizeof sw, "%.*s", slash ? (int)(slash - text) : (int)std::strlen(text), text);
            if (slash) std::snprintf(hw, sizeof hw, "%s", slash + 1);
        }
        if (sw[0])
            syslog(LOG_INFO, "ATS with addr 15 (SW %s, HW %s) added for update", sw, hw);
        else
            syslog(LOG_INFO, "ATS with addr 15 and unknown SW version added for update");
        // Only the entries and the count are reset, so list.progress survives.
        if (list.num >= kDeviceUpdateMaxEntries) {
            handOver(&list);
            std::memset(list.entries, 0, sizeof list.entries);
            list.num = 0;
        }
        DeviceUpdateEntry& e = list.entries[list.num++];
        std::memset(&e, 0, sizeof e);
        e.kind = DEVICE_UPDATE_ATS;
        e.bus = 1;
        e.address = kInternalAtsAddress;
        std::memcpy(e.sw, sw, sizeof e.sw);
        std::memcpy(e.hw, hw, sizeof e.hw);
    }
    handOver(&list);
    c.updateRequested = false;
    // Eight pauses of 500 ms each.
    for (int i = 0; i < 8; ++i) {  // 4 s, the heartbeat going on
        pauseUs(500000);
        updateProgressCb();
    }
}

}  // namespace relayd
