// The Modbus master's handling of replies (libmbmaster): whatever comes back
// on the line for its requests. The serial line is played here, with
// libboard's API: each read of an answer takes it from the input (silence,
// a well-formed answer to the request just sent with data of the input, an
// exception answer, or bytes of the input as the line delivers them, until
// the master's completeness test is met). The device, its tasks and their
// callbacks (some of which clear, add or remove during a run) are the
// input's too.
//
// Checks: a read callback gets the byte count and exactly the data the
// request asked for; a write builder is offered the room its function and
// count need; result codes are known ones with data only when there is some.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <vector>

#include "board.h"
#include "fuzz_util.h"
#include "mbmaster.h"

namespace {

FuzzedDataProvider* gIn = nullptr;
SerialBusEntry gLine{};
std::vector<uint8_t> gRequest;  // the last request sent
bool gRemoved = false;

void appendCrc(std::vector<uint8_t>& frame)
{
    uint16_t crc = crc_modbus(frame.data(), (int)frame.size());
    frame.push_back(uint8_t(crc & 0xFF));
    frame.push_back(uint8_t(crc >> 8));
}

// What the line delivers for the request just sent.
std::vector<uint8_t> answer()
{
    std::vector<uint8_t> a;
    if (gRequest.size() < 4) return a;
    const uint8_t fc = gRequest[1];
    const uint16_t count = uint16_t(gRequest[4] << 8 | gRequest[5]);
    switch (gIn->ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return a;  // silence
    case 1: {          // the answer a slave gives
        a = {gRequest[0], fc};
        if (fc >= 1 && fc <= 4) {
            int bytes = fc <= 2 ? (count + 7) / 8 : 2 * count;
            a.push_back(uint8_t(bytes));
            std::vector<uint8_t> data = gIn->ConsumeBytes<uint8_t>((size_t)bytes);
            data.resize((size_t)bytes, 0);
            a.insert(a.end(), data.begin(), data.end());
        } else {
            a.insert(a.end(), gRequest.begin() + 2, gRequest.begin() + 6);
        }
        appendCrc(a);
        return a;
    }
    case 2:  // an exception
        a = {gRequest[0], uint8_t(fc | 0x80), gIn->ConsumeIntegral<uint8_t>()};
        appendCrc(a);
        return a;
    default: {  // whatever the input holds, with or without a good CRC
        a = gIn->ConsumeBytes<uint8_t>(gIn->ConsumeIntegralInRange<size_t>(0, 300));
        if (gIn->ConsumeBool()) appendCrc(a);
        return a;
    }
    }
}

// The callbacks a task may have.
int readChecked(MbDevice*, uint8_t* data, int length)
{
    FUZZ_CHECK(data != nullptr && length >= 1 && data[0] == length - 1, "read data of %d bytes, count %d", length,
               data ? data[0] : -1);
    const uint8_t fc = gRequest[1];
    const uint16_t count = uint16_t(gRequest[4] << 8 | gRequest[5]);
    const int bytes = fc <= 2 ? (count + 7) / 8 : 2 * count;
    FUZZ_CHECK(length == 1 + bytes, "function %u count %u: %d data bytes", fc, count, length - 1);
    return 1;
}

int writeFull(MbDevice*, uint8_t* data, int length)
{
    FUZZ_CHECK(length >= 0, "negative room %d", length);
    std::vector<uint8_t> bytes = gIn->ConsumeBytes<uint8_t>((size_t)length);
    bytes.resize((size_t)length, 0);
    if (length > 0) std::memcpy(data, bytes.data(), (size_t)length);
    return length;
}

int writeOdd(MbDevice*, uint8_t*, int length) { return gIn->ConsumeIntegralInRange<int>(-1, length + 2); }

ModbusTask randomTask();

int changesTheList(MbDevice* device, uint8_t*, int)
{
    switch (gIn->ConsumeIntegralInRange<int>(0, 3)) {
    case 0: mbDeviceClearTasks(device); break;
    case 1: {
        ModbusTask t = randomTask();
        mbDeviceAddTask(device, &t);
        break;
    }
    case 2:
        if (!gRemoved) {
            mbDeviceRemove(device);
            gRemoved = true;
        }
        break;
    default: break;
    }
    return 0;
}

void resultChecked(MbDevice*, int code, const uint8_t* data, int length)
{
    FUZZ_CHECK(code >= MB_RESULT_OK && code <= MB_RESULT_NO_LINE, "result code %d", code);
    FUZZ_CHECK((data == nullptr) == (length == 0) && length >= 0, "result data %p, %d bytes", (const void*)data,
               length);
    if (code == MB_RESULT_EXCEPTION) FUZZ_CHECK(length == 1, "exception with %d bytes", length);
}

ModbusTask randomTask()
{
    static const uint32_t kFunctions[] = {1, 2, 3, 4, 5, 6, 15, 16, 7, 0};
    ModbusTask t{};
    t.function = gIn->PickValueInArray(kFunctions);
    t.start = gIn->ConsumeIntegral<uint16_t>();
    t.count = gIn->ConsumeBool() ? gIn->ConsumeIntegralInRange<uint16_t>(0, 130) : gIn->ConsumeIntegral<uint16_t>();
    const bool read = t.function >= 1 && t.function <= 4;
    switch (gIn->ConsumeIntegralInRange<int>(0, 3)) {
    case 0: t.callback = nullptr; break;
    case 1: t.callback = read ? readChecked : writeFull; break;
    case 2: t.callback = read ? readChecked : writeOdd; break;
    default: t.callback = changesTheList; break;
    }
    return t;
}

}  // namespace

// ---- the serial line, as libboard offers it ------------------------------
extern "C" {

SerialBusEntry* serialGetHandler(int line) { return line == 1 ? &gLine : nullptr; }
int serialConnect(SerialBusEntry*)
{
    return gIn->remaining_bytes() == 0 || gIn->ConsumeIntegral<uint8_t>() != 0xFF ? 0 : -2;
}
int serialDisconnect(SerialBusEntry*) { return 0; }
int serialRxFlush(SerialBusEntry*) { return 0; }
int serialRxSettle(SerialBusEntry*) { return 0; }

int serialTxData(SerialBusEntry*, const uint8_t* data, int length)
{
    FUZZ_CHECK(length >= 4 && length <= 256 + 64, "request of %d bytes", length);
    FUZZ_CHECK(crc_modbus(data, length) == 0, "request without its CRC");
    gRequest.assign(data, data + length);
    return length;
}

int serialRxDataUntil(SerialBusEntry*, uint8_t* buffer, int capacity,
                      int (*complete)(const uint8_t* buffer, int length, void* arg), void* arg)
{
    std::vector<uint8_t> a = answer();
    int n = 0;
    for (uint8_t byte : a) {  // byte by byte, as the line's reader hands them on
        if (n >= capacity) break;
        buffer[n++] = byte;
        if (complete(buffer, n, arg)) break;
    }
    return n;
}

int serialRxFrame(SerialBusEntry*, uint8_t* buffer, int capacity,
                  int (*missing)(const uint8_t* buffer, int length, void* arg), void* arg)
{
    std::vector<uint8_t> a = answer();
    int n = 0;
    for (uint8_t byte : a) {  // byte by byte, as the line's reader hands them on
        if (n >= capacity) break;
        buffer[n++] = byte;
        if (missing(buffer, n, arg) == 0) break;
    }
    return n;
}

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    gIn = &in;
    gRemoved = false;
    gRequest.clear();
    // Broadcasts (address 0) get no reply to parse, only the master's pause after them.
    MbDevice* device = mbDeviceAdd(in.ConsumeBool() ? 1 : in.ConsumeIntegral<uint8_t>(),
                                   in.ConsumeIntegralInRange<uint8_t>(1, 255), resultChecked);
    if (device == nullptr) return 0;
    device->readOnly = in.ConsumeBool();
    for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) {
        ModbusTask t = randomTask();
        mbDeviceAddTask(device, &t);
    }
    for (int runs = in.ConsumeIntegralInRange<int>(1, 3); runs > 0 && !gRemoved; --runs) {
        int rc = mbProtocolHandler(device);
        FUZZ_CHECK(rc == 0 || rc == 1, "run returned %d", rc);
    }
    if (!gRemoved) mbDeviceRemove(device);
    return 0;
}
