// Script-device driver (type 9): the device's protocol is a user script that
// sends requests through the script-device channel (libpyrpc). Each poll
// takes at most one request message, carries its Modbus requests and raw
// frames out on the device's line and answers; status, texts and values in
// the report are whatever the script sets. A script silent for more than a
// minute shows "N/A".
#include "mpydev.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "board.h"
#include "core.h"
#include "doorhub.h"
#include "drivers.h"
#include "framework.h"
#include "pyrpc.h"
#include "rawframe.h"

namespace extdevd {

namespace {

// How long each poll waits for the script's request message; when nothing arrives in that time the
// poll goes on to the silence check.
constexpr int kReceiveTimeoutMs = 25;
// Seconds without a request before the device turns silent: with the last request at 100 and now
// at 161, 61 > 60, so the report shows N/A.
constexpr uint32_t kSilenceS = 60;
// Attempts per raw frame: an answer shorter than kRawAnswerMin bytes or longer than a response's
// data field counts as none, and the frame is sent again.
constexpr int kRawTries = 5;
constexpr int kRawAnswerMin = 4;
constexpr uint16_t kMaxWriteCount = 124;  // FC 15 and 16 counts must stay below it

// The message being served: which response each task answers.
struct Serving {
    // Where the callbacks write their results; entries are reached through taskRequest, not by
    // task number.
    ScriptResponseMessage* response;
    const ScriptRequestMessage* request;
    // Only requests whose task the Modbus device accepted are listed, so task k and request k
    // differ once an earlier request is refused or skipped.
    int taskRequest[kScriptMaxRequests];  // request index of task k
    int tasks;
    // The task whose completion comes next. Each completion or give-up advances it by one, so the
    // n-th finished task answers taskRequest[n].
    int current;
};

Serving* gServing = nullptr;  // main thread only, during one mbProtocolHandler run

// Null when nothing is being served or every task has finished, so a late callback writes nothing.
ScriptResponse* currentResponse()
{
    if (gServing == nullptr || gServing->current >= gServing->tasks) return nullptr;
    return &gServing->response->responses[gServing->taskRequest[gServing->current]];
}

const ScriptRequest* currentRequest()
{
    if (gServing == nullptr || gServing->current >= gServing->tasks) return nullptr;
    return &gServing->request->requests[gServing->taskRequest[gServing->current]];
}

void next()
{
    if (gServing != nullptr) ++gServing->current;
}

// Read completion: the answer's bytes become the response data. An answer of zero length, or one
// longer than kScriptDataLength, is not stored and keeps its NO_ANSWER mark, but the task still
// counts as finished.
int readDone(MbDevice*, uint8_t* data, int length)
{
    if (ScriptResponse* r = currentResponse(); r != nullptr && length >= 1 && length <= kScriptDataLength) {
        std::memcpy(r->data, data, (size_t)length);
        r->length = (uint8_t)length;
        r->ok = 1;
        r->error = SCRIPT_ERR_NONE;
    }
    next();
    return 1;
}

// The request's values as the function's data field.
int writeBuild(MbDevice*, uint8_t* data, int length)
{
    // Function 5 gives FF 00 or 00 00. Function 15 packs one bit per coil, low bit first: count 10
    // needs (10+7)/8 = 2 bytes, and coil 9 sets bit 1 of byte 1. Functions 6 and 16 put each value
    // into two bytes through mbWriteU16, so count 3 fills 6 bytes. Any other combination, or too
    // small a field, gives 0.
    const ScriptRequest* q = currentRequest();
    int n = 0;
    if (q != nullptr) {
        const uint32_t fc = q->u.modbus.function;
        const uint16_t count = q->u.modbus.count;
        const uint16_t* v = q->u.modbus.values;
        // The field's size is checked before it is filled: the master gives
        // function 6 room for one register whatever count the script set.
        if (fc == 5 && count == 1 && length >= 2) {
            data[0] = v[0] ? 0xFF : 0x00;
            data[1] = 0x00;
            n = 2;
        } else if (fc == 15 && count >= 1 && count < kMaxWriteCount && (count + 7) / 8 <= length) {
            n = (count + 7) / 8;
            std::memset(data, 0, (size_t)n);
            for (int j = 0; j < count; ++j)
                if (v[j]) data[j / 8] |= (uint8_t)(1u << (j % 8));
        } else if (((fc == 6 && count == 1) || (fc == 16 && count >= 1 && count < kMaxWriteCount)) &&
                   2 * count <= length) {
            n = 2 * count;
            for (int j = 0; j < count; ++j) mbWriteU16(data + 2 * j, v[j]);
        }
    }
    if (n == 0) next();  // nothing is sent and no completion follows
    return n;
}

// Write completion: a write answer brings no data back, so only ok and an empty length are set.
void writeDone(MbDevice*)
{
    if (ScriptResponse* r = currentResponse()) {
        r->ok = 1;
        r->error = SCRIPT_ERR_NONE;
        r->length = 0;
    }
    next();
}

// Error callback for whichever task is current. A response already marked ok keeps its data;
// otherwise the code and any answer bytes are recorded.
void taskError(MbDevice*, int code, const uint8_t* data, int length)
{
    if (code == MB_RESULT_OK) return;
    ScriptResponse* r = currentResponse();
    if (r != nullptr && !r->ok) {
        r->error = (uint32_t)code;
        if (data != nullptr && length >= 1 && length <= kScriptDataLength) {
            std::memcpy(r->data, data, (size_t)length);
            r->length = (uint8_t)length;
        } else {
            r->length = 0;
        }
    }
    if (code != MB_RESULT_RETRY) next();  // a damaged answer: the same task is sent again
}

// Marks a response as failed with no data. serve marks Modbus and raw requests this way up front,
// so any request that never completes reports the error.
void failed(ScriptResponse& r, uint32_t error)
{
    r.ok = 0;
    r.error = error;
    r.length = 0;
}

void rawFrames(DeviceRuntime* d, const ScriptRequestMessage& q, ScriptResponseMessage& a, const int* raws, int count,
               bool send)
{
    // The low byte of the device's bus picks the board line, the same value init gives
    // mbDeviceAdd.
    rawframe::BoardLink line((int)(d->bus & 0xFF));
    for (int i = 0; i < count; ++i) {
        const ScriptRequest& r = q.requests[raws[i]];
        ScriptResponse& o = a.responses[raws[i]];
        // When the message's Modbus tasks failed, raw frames are not sent and each one reports
        // NO_ANSWER.
        if (!send) {
            failed(o, SCRIPT_ERR_NO_ANSWER);
            continue;
        }
        // An empty frame is refused rather than sent.
        if (r.u.raw.length == 0) {
            failed(o, SCRIPT_ERR_REFUSED);
            continue;
        }
        uint8_t answer[kScriptDataLength];
        int n = 0;
        for (int t = 0; t < kRawTries; ++t) {
            n = line.rawExchange(r.u.raw.frame, r.u.raw.length, answer, sizeof answer);
            if (n >= kRawAnswerMin && n <= kScriptDataLength) break;
        }
        // Only the last try's length counts: an answer of 4 to kScriptDataLength bytes is copied
        // whole.
        if (n >= kRawAnswerMin && n <= kScriptDataLength) {
            o.ok = 1;
            o.error = SCRIPT_ERR_NONE;
            std::memcpy(o.data, answer, (size_t)n);
            o.length = (uint8_t)n;
        } else {
            failed(o, SCRIPT_ERR_NO_ANSWER);
        }
    }
}

// One request message: the answers in request order, each with its tag.
// 1 when the Modbus requests went through (or there were none), 3 when not.
int serve(DeviceRuntime* d, const ScriptRequestMessage& q, ScriptResponseMessage& a)
{
    ScriptDeviceRuntime& s = d->typeData.mpydev;
    // The whole response is zeroed first, so the tags, data and errors of the previous message
    // never show in entries this message leaves unfilled.
    std::memset(&a, 0, sizeof a);
    // A message claiming more than kScriptMaxRequests requests is served only up to that many, and
    // the response count gives how many were answered.
    const int count = q.count > kScriptMaxRequests ? kScriptMaxRequests : q.count;
    a.count = (uint8_t)count;
    Serving serving{&a, &q, {}, 0, 0};
    // Raw requests are set aside and run only after the Modbus tasks, in request order.
    int raws[kScriptMaxRequests];
    int rawCount = 0;
    for (int k = 0; k < count; ++k) {
        const ScriptRequest& r = q.requests[k];
        ScriptResponse& o = a.responses[k];
        o.tag = r.tag;
        switch (r.type) {
        case SCRIPT_REQ_MODBUS_WRITE:
        case SCRIPT_REQ_MODBUS_READ: {
            const bool read = r.type == SCRIPT_REQ_MODBUS_READ;
            // A read names a read function and a write a write function: the
            // task's callbacks are chosen by the request's type.
            const uint32_t fc = r.u.modbus.function;
            const bool readFunction = fc >= 1 && fc <= 4;
            const bool writeFunction = fc == 5 || fc == 6 || fc == 15 || fc == 16;
            // A read naming function 5, or a write naming function 3, is refused without being
            // sent.
            if (read ? !readFunction : !writeFunction) {
                failed(o, SCRIPT_ERR_REFUSED);
                break;
            }
            // Failed until a callback says otherwise. A full task list or a missing Modbus device
            // leaves the request with this mark.
            failed(o, SCRIPT_ERR_NO_ANSWER);
            if (serving.tasks >= kScriptMaxRequests || d->mbHandle == nullptr) break;
            ModbusTask t{r.u.modbus.function,          r.u.modbus.first,           r.u.modbus.count,
                         read ? readDone : writeBuild, read ? nullptr : writeDone, nullptr};
            // Only accepted tasks are indexed, which keeps taskRequest aligned with the order in
            // which completions arrive.
            if (mbDeviceAddTask(d->mbHandle, &t) == 0) serving.taskRequest[serving.tasks++] = k;
            break;
        }
        case SCRIPT_REQ_STATUS:
            // The script's value becomes the device's status directly; the device state is not
            // touched.
            d->status = (PduStatus_t)r.u.status;
            o.ok = 1;
            break;
        case SCRIPT_REQ_TEXT1:
        case SCRIPT_REQ_TEXT2: {
            char* text = r.type == SCRIPT_REQ_TEXT1 ? s.text1 : s.text2;
            std::memset(text, 0, kScriptTextLength);
            // The field was zeroed just above, so a text shorter than kScriptTextLength ends in
            // zeros.
            std::memcpy(text, r.u.text, strnlen(r.u.text, kScriptTextLength));
            o.ok = 1;
            break;
        }
        case SCRIPT_REQ_VALUE:
            // An index outside kScriptValueCount is ignored, yet the request is still answered ok.
            if (r.u.value.index < kScriptValueCount) s.values[r.u.value.index] = r.u.value.value;
            o.ok = 1;
            break;
        case SCRIPT_REQ_RAW:
            failed(o, SCRIPT_ERR_NO_ANSWER);
            if (rawCount < kScriptMaxRequests) raws[rawCount++] = k;
            break;
        default: failed(o, SCRIPT_ERR_REFUSED); break;
        }
    }
    int result = 1;
    bool tasksOk = true;
    if (serving.tasks > 0) {
        // gServing is set only around the handler run, so the file's static callbacks find this
        // message's responses.
        gServing = &serving;
        tasksOk = mbProtocolHandler(d->mbHandle) == 1;
        gServing = nullptr;
        if (!tasksOk) {
            result = 3;
            // Tasks that ended with neither an answer nor an error code are reported as NO_ANSWER.
            for (int k = 0; k < serving.tasks; ++k) {
                ScriptResponse& o = a.responses[serving.taskRequest[k]];
                if (!o.ok && o.error == SCRIPT_ERR_NONE) o.error = SCRIPT_ERR_NO_ANSWER;
            }
        }
    }
    // Raw frames go out only when no Modbus task failed; otherwise each one is answered NO_ANSWER
    // without being sent.
    if (rawCount > 0) rawFrames(d, q, a, raws, rawCount, tasksOk);
    // The task list is emptied in every case, so the next message starts with no leftover tasks.
    if (d->mbHandle != nullptr) mbDeviceClearTasks(d->mbHandle);
    return result;
}

// The device's address: behind a door hub, the hub's keypad address.
uint8_t addressOf(DeviceRuntime* d, const MpydevConfig& c)
{
    // A hub reference below 1 means no hub, and the configured id is the address.
    if (c.dh < 1) return c.id;
    uint8_t address;
    // With a hub, its address at DOORHUB_OFFSET_DISPLAY is used. When the hub is not found, the
    // configured id is logged and used instead.
    if (doorhubAddressFor((SensorUri)c.dh, DOORHUB_OFFSET_DISPLAY, &address)) return address;
    char name[21];
    syslog(LOG_ERR, "Can't find doorhub with uri %u for python device \"%s\". Using address %u", (unsigned)c.dh,
           deviceDisplayName(d, name), c.id);
    return c.id;
}

// The channel's socket is named after the device: two script devices of one
// name would share it.
bool nameShared(const DeviceRuntime* d)
{
    const DeviceTable* t = deviceTableGet();
    // Only other enabled script devices count, compared over the whole name field; the device
    // itself is skipped by its address.
    for (int i = 0; t != nullptr && i < t->count; ++i) {
        const DeviceRuntime& o = t->devices[i];
        if (&o != d && o.type == DEVICE_TYPE_SCRIPT && deviceEnabled(&o) &&
            std::strncmp(o.name, d->name, sizeof o.name) == 0)
            return true;
    }
    return false;
}

int init(DeviceRuntime* d)
{
    ScriptDeviceRuntime& s = d->typeData.mpydev;
    // The device starts silent. The first request makes it normal, but the silence alarm below
    // only fires once a request has been seen.
    d->state = DEVICE_STATE_SCRIPT_SILENT;
    std::memset(s.text1, 0, sizeof s.text1);
    std::memset(s.text2, 0, sizeof s.text2);
    s.lastRequestTime = 0;
    s.requestSeen = false;
    // An address already set by settingsApply is kept. An address of 0 means none could be found,
    // and the device does not start.
    if (s.address == 0) s.address = addressOf(d, s.settings);
    if (s.address == 0) return -1;
    if (!mpydevNameUsable(d->name) || nameShared(d)) {
        syslog(LOG_ERR, "Couldn't initialize socket for device %s: %s", d->name,
               "the name is empty, holds \"/\" or \"..\", or another script device has it");
        return -1;
    }
    d->mbHandle = mbDeviceAdd((int)(d->bus & 0xFF), s.address, taskError);
    if (d->mbHandle == nullptr) return -1;
    // Lets the Modbus callbacks reach the device from its handle.
    d->mbHandle->user = d;
    uint32_t rc = mpydevInitRequests(d->name);
    if (rc != MPYDEV_OK) {
        // The Modbus device is removed again, so a failed init leaves no handle behind.
        mbDeviceRemove(d->mbHandle);
        d->mbHandle = nullptr;
        const char* text = mpydevErrorStringGet(rc);
        syslog(LOG_ERR, "Couldn't initialize socket for device %s: %s", d->name, text ? text : "");
        return -1;
    }
    // Tells deinit that the channel has to be closed.
    s.socketOpen = true;
    return 0;
}

void deinit(DeviceRuntime* d)
{
    ScriptDeviceRuntime& s = d->typeData.mpydev;
    // Each part is undone only if it was set up, so deinit is correct after a partial init.
    if (s.socketOpen) {
        uint32_t rc = mpydevDeinitRequests(d->name);
        if (rc != MPYDEV_OK) {
            const char* text = mpydevErrorStringGet(rc);
            syslog(LOG_INFO, "Couldn't deinit %s: %s", d->name, text ? text : "");
        }
        s.socketOpen = false;
    }
    if (d->mbHandle != nullptr) {
        // Pending tasks are dropped and the back pointer cleared before the handle is removed.
        mbDeviceClearTasks(d->mbHandle);
        d->mbHandle->user = nullptr;
        mbDeviceRemove(d->mbHandle);
        d->mbHandle = nullptr;
    }
}

int poll(DeviceRuntime* d)
{
    ScriptDeviceRuntime& s = d->typeData.mpydev;
    // Returns 3 when init never attached a Modbus device.
    if (d->mbHandle == nullptr) return 3;
    // Picks up an address that settingsApply stored while the device was new, when it did not
    // write the handle.
    if (s.address != 0 && d->mbHandle->address != s.address) d->mbHandle->address = s.address;
    // Static: these large messages are reused by every script device's poll, and each is filled
    // before use.
    static ScriptRequestMessage request;
    static ScriptResponseMessage response;
    int result = 1;
    uint32_t rc = mpydevRecieveRequests(d->name, &request, kReceiveTimeoutMs);
    const uint32_t now = monotonicSeconds();
    // Any received message, even one with no requests, counts as a sign of life and ends a silent
    // state.
    if (rc == MPYDEV_OK) {
        s.lastRequestTime = now;
        s.requestSeen = true;
        if (d->state == DEVICE_STATE_SCRIPT_SILENT) {
            d->state = DEVICE_STATE_NORMAL;
            d->status = PDU_STATUS_NORMAL;
        }
        if (request.count >= 1) {
            result = serve(d, request, response);
            if (response.count != 0) {
                uint32_t sent = mpydevSendResponses(d->name, &response);
                if (sent != MPYDEV_OK) {
                    const char* text = mpydevErrorStringGet(sent);
                    syslog(LOG_ERR, "Couldn't send response to script for device %s: %s", d->name, text ? text : "");
                }
            }
        }
    } else if (rc != MPYDEV_ERR_NOTHING) {
        const char* text = mpydevErrorStringGet(rc);
        syslog(LOG_ERR, "Couldn't recieve requests from script for device %s: %s", d->name, text ? text : "");
    }
    // The seconds are unsigned, so the difference stays right across a wrap of the clock. A device
    // that never sent a request is never marked silent here.
    if (s.requestSeen && now - s.lastRequestTime > kSilenceS) {
        d->state = DEVICE_STATE_SCRIPT_SILENT;
        d->status = PDU_STATUS_ALARM;
        std::memset(s.text1, 0, sizeof s.text1);
        std::memset(s.text2, 0, sizeof s.text2);
        // text1 is cleared and text2 shows N/A; the values keep their last setting.
        std::memcpy(s.text2, "N/A", 3);
    }
    return result;
}

// Every value the script set: the report's part has room for all hundred.
void reportFill(ExtdevReportEntry* e, const DeviceRuntime* d)
{
    const ScriptDeviceRuntime& s = d->typeData.mpydev;
    MpydevReport_t& r = e->part.mpydev;
    std::memcpy(r.text1, s.text1, sizeof r.text1);
    std::memcpy(r.text2, s.text2, sizeof r.text2);
    std::memcpy(r.values, s.values, sizeof r.values);
}

void settingsApply(DeviceRuntime* d, const uDevicesConfig_t* c)
{
    ScriptDeviceRuntime& s = d->typeData.mpydev;
    uint8_t address = addressOf(d, c->mpydev);
    // A device still new takes its address in init. For one already running, the handle is updated
    // here.
    if (address != s.address && !d->isNew && d->mbHandle != nullptr) d->mbHandle->address = address;
    s.settings = c->mpydev;
    s.address = address;
}

void settingsStore(const DeviceRuntime* d, uDevicesConfig_t* c)
{
    // Zeroed first, so the bytes of the union outside the script-device settings are zero.
    std::memset(c, 0, sizeof *c);
    c->mpydev = d->typeData.mpydev.settings;
}

}  // namespace

// Runs the same serve as poll, including the Modbus and raw traffic on the device's line.
int mpydevServe(DeviceRuntime* d, const ScriptRequestMessage& request, ScriptResponseMessage& response)
{
    return serve(d, request, response);
}

DeviceTypeOps scriptDeviceOps()
{
    // The slots are positional: nullptr fills the operations the script device does not provide.
    return {init, deinit, nullptr, poll, nullptr, reportFill, settingsApply, settingsStore};
}

}  // namespace extdevd
