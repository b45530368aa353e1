// The Modbus RTU master: devices with task lists, run on the caller's thread.
#include "mbmaster.h"

#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "board.h"

namespace {

// Every timing and retry rule of the master.
// A damaged answer is sent again this many times; no answer is not.
constexpr int kDamagedAnswerRetries = 1;
// After a broadcast the slaves need time to act before the next request.
constexpr std::chrono::milliseconds kBroadcastTurnaround{50};

constexpr int kMaxFrame = 256;
constexpr int kMaxWriteData = 246;  // data bytes of a function 15/16 request

struct DeviceState {
    std::vector<ModbusTask> tasks;
    unsigned generation = 0;  // changes when the task list is cleared
    int running = 0;          // nesting of mbProtocolHandler on this device
    bool removed = false;     // mbDeviceRemove was called during a run
};

DeviceState* stateOf(MbDevice* d) { return static_cast<DeviceState*>(d->priv); }

bool isRead(uint32_t fc) { return fc >= 1 && fc <= 4; }
bool isWrite(uint32_t fc) { return fc == 5 || fc == 6 || fc == 15 || fc == 16; }

// Data bytes of a read answer.
int readDataBytes(uint32_t fc, uint16_t count) { return fc <= 2 ? (count + 7) / 8 : 2 * count; }

bool countValid(uint32_t fc, uint16_t count)
{
    switch (fc) {
    case 1:
    case 2: return count >= 1 && count <= 2000;
    case 3:
    case 4: return count >= 1 && count <= 125;
    case 15: return count >= 1 && count <= 1968;
    case 16: return count >= 1 && count <= 123;
    default: return true;  // 5, 6: a single item
    }
}

struct AnswerShape {
    uint8_t address;
    uint8_t function;
    int expected;  // length of a normal answer with its CRC
};

// Bytes the answer still lacks. Until its function byte says otherwise a
// normal answer is awaited: an exception answer (5 bytes) is rare, and is
// read as late as a normal one would be.
int answerMissing(const uint8_t* buf, int len, void* arg)
{
    const auto* shape = static_cast<const AnswerShape*>(arg);
    const int exception = 5;
    if (len >= 2 && buf[0] == shape->address && buf[1] == (shape->function | 0x80))
        return len >= exception ? 0 : exception - len;
    return len >= shape->expected ? 0 : shape->expected - len;
}

enum class Outcome { Answered, NotSent, Failed, NoAnswer, NoLine };

std::atomic<void (*)()> gExchangeHook{nullptr};

void exchangeHook()
{
    if (void (*hook)() = gExchangeHook.load()) hook();
}

class Run {
public:
    Run(MbDevice* device, SerialBusEntry* line) : dev_(device), line_(line) {}

    Outcome task(const ModbusTask& t)
    {
        uint32_t fc = t.function;
        if (!isRead(fc) && !isWrite(fc)) return fail(MB_RESULT_BAD_TASK);
        if (isWrite(fc) && dev_->readOnly) return Outcome::NotSent;
        uint8_t address = dev_->address;
        if (isRead(fc) && address == 0) return fail(MB_RESULT_BAD_TASK);

        uint8_t req[kMaxFrame + 64];
        int len = 0;
        req[len++] = address;
        req[len++] = uint8_t(fc);
        mbWriteU16(req + len, t.start);
        len += 2;
        if (isRead(fc)) {
            if (!countValid(fc, t.count)) return fail(MB_RESULT_BAD_TASK);
            mbWriteU16(req + len, t.count);
            len += 2;
        } else {
            int expected = fc == 5 || fc == 6 ? 2 : fc == 15 ? (t.count + 7) / 8 : 2 * t.count;
            if (t.callback == nullptr) return Outcome::NotSent;
            // The builder gets room for what the count asks for, even when the
            // count is beyond a frame: it is refused after the builder had its say.
            std::vector<uint8_t> data(size_t(expected > 2 ? expected : 2), 0);
            int n = t.callback(dev_, data.data(), expected);
            if (n == 0) return Outcome::NotSent;
            if (n != expected || !countValid(fc, t.count) || expected > kMaxWriteData) return fail(MB_RESULT_BAD_TASK);
            if (fc == 15 || fc == 16) {
                mbWriteU16(req + len, t.count);
                len += 2;
                req[len++] = uint8_t(n);
            }
            std::memcpy(req + len, data.data(), size_t(n));
            len += n;
        }
        uint16_t crc = crc_modbus(req, len);
        req[len++] = uint8_t(crc & 0xFF);
        req[len++] = uint8_t(crc >> 8);

        if (address == 0) {
            Outcome o = broadcast(req, len);
            if (o == Outcome::Answered && t.complete != nullptr && !gone()) t.complete(dev_);
            return o;
        }

        AnswerShape shape{address, uint8_t(fc), isRead(fc) ? 5 + readDataBytes(fc, t.count) : 8};
        for (int attempt = 0;; ++attempt) {
            uint8_t ans[kMaxFrame];
            int n = exchange(req, len, ans, sizeof ans, &shape);
            if (n < 0) return fail(MB_RESULT_NO_LINE, Outcome::NoLine);
            if (n == 0) {
                serialRxSettle(line_);  // an answer that comes late must not pass for the next one
                report(MB_RESULT_TIMEOUT, nullptr, 0);
                if (dev_->lostCallback != nullptr && !gone()) dev_->lostCallback(dev_);
                return Outcome::NoAnswer;
            }
            if (n == 5 && crc_modbus(ans, n) == 0 && ans[0] == address && ans[1] == (fc | 0x80)) {
                report(MB_RESULT_EXCEPTION, ans + 2, 1);
                return Outcome::Failed;
            }
            if (answerValid(req, ans, n, shape, t)) {
                if (isRead(fc) && t.callback != nullptr && !gone()) t.callback(dev_, ans + 2, n - 4);
                if (t.complete != nullptr && !gone()) t.complete(dev_);
                return Outcome::Answered;
            }
            // Whatever is left of a damaged answer would be taken for the
            // start of the next one: wait for the line to fall silent.
            serialRxSettle(line_);
            if (attempt >= kDamagedAnswerRetries) {
                report(MB_RESULT_TIMEOUT, ans, n);
                return Outcome::NoAnswer;
            }
            report(MB_RESULT_RETRY, ans, n);
            if (gone()) return Outcome::NoAnswer;
        }
    }

    bool gone() const { return stateOf(dev_)->removed; }

    void report(int code, const uint8_t* data, int length)
    {
        if (dev_->resultCallback != nullptr && !gone()) dev_->resultCallback(dev_, code, data, length);
    }

private:
    Outcome fail(int code, Outcome outcome = Outcome::Failed)
    {
        report(code, nullptr, 0);
        return outcome;
    }

    // Bytes of the answer, 0 for none, -1 when the line cannot be used.
    int exchange(const uint8_t* req, int len, uint8_t* ans, int capacity, AnswerShape* shape)
    {
        exchangeHook();
        if (serialConnect(line_) != 0) return -1;
        serialRxFlush(line_);  // anything unread now is a late answer to an older request
        if (serialTxData(line_, req, len) != len) {
            serialDisconnect(line_);
            return -1;
        }
        int n = serialRxFrame(line_, ans, capacity, answerMissing, shape);
        serialDisconnect(line_);
        return n < 0 ? -1 : n;
    }

    Outcome broadcast(const uint8_t* req, int len)
    {
        exchangeHook();
        if (serialConnect(line_) != 0) return fail(MB_RESULT_NO_LINE, Outcome::NoLine);
        int sent = serialTxData(line_, req, len);
        serialDisconnect(line_);
        if (sent != len) return fail(MB_RESULT_NO_LINE, Outcome::NoLine);
        std::this_thread::sleep_for(kBroadcastTurnaround);
        return Outcome::Answered;
    }

    static bool answerValid(const uint8_t* req, const uint8_t* ans, int n, const AnswerShape& shape,
                            const ModbusTask& t)
    {
        if (n != shape.expected || crc_modbus(ans, n) != 0) return false;
        if (ans[0] != shape.address || ans[1] != shape.function) return false;
        if (isRead(t.function)) return ans[2] == readDataBytes(t.function, t.count);
        // Writes echo the register and the value (5, 6) or the count (15, 16).
        return std::memcmp(ans + 2, req + 2, 4) == 0;
    }

    MbDevice* dev_;
    SerialBusEntry* line_;
};

void destroy(MbDevice* device)
{
    delete stateOf(device);
    delete device;
}

}  // namespace

extern "C" {

MbDevice* mbDeviceAdd(int line, int address, MbResultCallback resultCallback)
{
    int bus = line & 0xFF;
    if (bus == SERIAL_LINE_ONEWIRE || serialGetHandler(bus) == nullptr) return nullptr;
    auto* state = new (std::nothrow) DeviceState;
    auto* device = new (std::nothrow) MbDevice{};
    if (state == nullptr || device == nullptr) {
        delete state;
        delete device;
        return nullptr;
    }
    device->user = nullptr;
    device->bus = uint8_t(bus);
    device->address = uint8_t(address & 0xFF);
    device->readOnly = 0;
    device->resultCallback = resultCallback;
    device->lostCallback = nullptr;
    device->priv = state;
    return device;
}

int mbDeviceAddTask(MbDevice* device, const ModbusTask* task)
{
    if (device == nullptr || task == nullptr) return -1;
    try {
        stateOf(device)->tasks.push_back(*task);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

int mbProtocolHandler(MbDevice* device)
{
    if (device == nullptr) return 0;
    DeviceState* state = stateOf(device);
    if (state->removed || state->tasks.empty()) return 0;
    SerialBusEntry* line = serialGetHandler(device->bus);
    if (line == nullptr) return 0;

    ++state->running;
    Run run(device, line);
    const unsigned generation = state->generation;
    const size_t count = state->tasks.size();
    bool answered = true;
    for (size_t i = 0; i < count; ++i) {
        if (state->removed || state->generation != generation || i >= state->tasks.size()) break;
        ModbusTask task = state->tasks[i];  // a callback may change the list
        Outcome o = run.task(task);
        if (o == Outcome::Answered || o == Outcome::NotSent) continue;
        answered = false;
        if (o == Outcome::NoAnswer || o == Outcome::NoLine) break;
    }
    if (answered) run.report(MB_RESULT_OK, nullptr, 0);
    --state->running;
    if (state->removed && state->running == 0) destroy(device);
    return answered ? 1 : 0;
}

void mbDeviceClearTasks(MbDevice* device)
{
    if (device == nullptr) return;
    DeviceState* state = stateOf(device);
    state->tasks.clear();
    ++state->generation;
}

void mbDeviceRemove(MbDevice* device)
{
    if (device == nullptr) return;
    DeviceState* state = stateOf(device);
    if (state->running > 0) {
        // Called from one of the device's callbacks: the run frees it.
        state->removed = true;
        state->tasks.clear();
        ++state->generation;
        return;
    }
    destroy(device);
}

void mbSetExchangeHook(void (*hook)(void)) { gExchangeHook = hook; }

uint16_t mbReadU16(const uint8_t* data)
{
    if (data == nullptr) return 0;
    return uint16_t((data[0] << 8) | data[1]);
}

void mbWriteU16(uint8_t* data, uint16_t value)
{
    if (data == nullptr) return;
    data[0] = uint8_t(value >> 8);
    data[1] = uint8_t(value & 0xFF);
}

}  // extern "C"
