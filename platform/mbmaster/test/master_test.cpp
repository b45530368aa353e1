// The master against an independent RTU slave (libmodbus) on a pty cable,
// and against a scripted slave for damaged answers.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "mbmaster.h"
#include "pty_link.h"

using namespace boardtest;

namespace {

constexpr int kSlave = 17;
constexpr int kLine = 1;
// The lines' read time-out (100-ms units): an answer ends the wait as soon as
// it is whole, so only the tests without one pay it; the slave threads get
// room to answer on a busy machine.
const uint8_t kAnswerTimeout = uint8_t(std::min(255, pdusim::testkit::boundMs(2000) / 100));

// libmodbus RTU slave with 100 coils, 100 discrete inputs, 100 holding and
// 100 input registers, serving in its own thread.
class LibmodbusSlave {
public:
    explicit LibmodbusSlave(const std::string& path)
    {
        // The slave takes the cable's other end at 115200 baud, 8 data bits, no parity, 1 stop
        // bit.
        ctx_ = modbus_new_rtu(path.c_str(), 115200, 'N', 8, 1);
        if (ctx_ == nullptr) throw std::runtime_error("modbus_new_rtu");
        modbus_set_slave(ctx_, kSlave);
        if (modbus_connect(ctx_) != 0) throw std::runtime_error("modbus_connect");
        // modbus_receive gives up after 50 ms without a request, so serve gets back to its loop
        // often enough to see stop_ and let the destructor's join finish.
        modbus_set_indication_timeout(ctx_, 0, 50000);
        // After a request for another unit libmodbus waits this long for
        // that unit's answer before it listens for requests again.
        modbus_set_response_timeout(ctx_, 0, 50000);
        // Every table has 100 entries, so a request reaching address 100 or beyond is refused with
        // exception code 2 (illegal data address).
        map_ = modbus_mapping_new(100, 100, 100, 100);
        for (int i = 0; i < 100; ++i) {
            // Each register's value shows its address: holding register 5 reads 0x1005, input
            // register 98 reads 0x2062.
            map_->tab_registers[i] = uint16_t(0x1000 + i);
            map_->tab_input_registers[i] = uint16_t(0x2000 + i);
            // Every third discrete input is on: inputs 0, 3 and 6 of the first seven give the byte
            // 0x49.
            map_->tab_input_bits[i] = uint8_t(i % 3 == 0);
        }
        // The thread starts only after the map is filled, so the first request already sees these
        // values.
        thread_ = std::thread([this] { serve(); });
    }
    ~LibmodbusSlave()
    {
        stop_ = true;
        thread_.join();
        modbus_mapping_free(map_);
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    // Runs f under the same mutex serve holds while it replies, so a test reads or changes the
    // tables between two requests, never during one.
    template <typename F>
    auto with(F f)
    {
        std::lock_guard<std::mutex> l(mu_);
        return f(map_);
    }
    int requests() const { return requests_; }

private:
    void serve()
    {
        uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop_) {
            int rc = modbus_receive(ctx_, query);
            if (rc > 0) {
                // Counts every request modbus_receive hands back; tests compare it before and
                // after to prove the master sent nothing.
                ++requests_;
                std::lock_guard<std::mutex> l(mu_);
                modbus_reply(ctx_, query, rc, map_);
            }
        }
    }

    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    std::mutex mu_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// What the callbacks saw.
struct Seen {
    std::vector<std::string> data;  // read data in task order
    std::vector<int> results;       // result callback codes
    std::vector<uint8_t> exceptionCodes;
    int completions = 0;
    int lost = 0;
};

Seen* seenOf(MbDevice* d) { return static_cast<Seen*>(d->user); }

// The master passes the answer from its byte count on, without the address, function and CRC, so
// each entry starts with the byte count.
int onRead(MbDevice* d, uint8_t* data, int len)
{
    seenOf(d)->data.emplace_back(reinterpret_cast<char*>(data), size_t(len));
    return 1;
}
void onComplete(MbDevice* d) { seenOf(d)->completions++; }
// An exception code is kept only when the master hands over exactly one data byte with it.
void onResult(MbDevice* d, int code, const uint8_t* data, int len)
{
    seenOf(d)->results.push_back(code);
    if (code == MB_RESULT_EXCEPTION && len == 1) seenOf(d)->exceptionCodes.push_back(data[0]);
}
void onLost(MbDevice* d) { seenOf(d)->lost++; }

// Write builders: the values the tests expect in the slave afterwards.
int buildCoilOn(MbDevice*, uint8_t* data, int)
{
    // 0xFF00 is the Modbus value that switches a single coil on.
    data[0] = 0xFF;
    data[1] = 0x00;
    return 2;
}
int buildRegister(MbDevice*, uint8_t* data, int)
{
    mbWriteU16(data, 0xBEEF);
    return 2;
}
// Ten coils need (10 + 7) / 8 = 2 bytes. 0x35 then 0x03, read from the lowest bit, give
// 1,0,1,0,1,1,0,0 then 1,1. Any other length returns 0, which the master takes as nothing to send.
int buildCoils(MbDevice*, uint8_t* data, int len)
{  // 10 coils: 1010110011
    if (len != 2) return 0;
    data[0] = 0x35;
    data[1] = 0x03;
    return 2;
}
// Fills len / 2 registers with 0xA000, 0xA001 and so on, and returns len, so its result always
// matches what the master asks for.
int buildRegisters(MbDevice*, uint8_t* data, int len)
{  // 3 registers
    for (int i = 0; i < len / 2; ++i) mbWriteU16(data + 2 * i, uint16_t(0xA000 + i));
    return len;
}
int buildNothing(MbDevice*, uint8_t*, int) { return 0; }

// Value-initialises the task, so fields the caller does not set stay zero or null.
ModbusTask task(uint32_t fc, uint16_t start, uint16_t count, MbDataCallback cb, MbCompleteCallback done = nullptr)
{
    ModbusTask t{};
    t.function = fc;
    t.start = start;
    t.count = count;
    t.callback = cb;
    t.complete = done;
    return t;
}

// Each byte becomes two upper-case hex digits and a space, so three bytes read "02 18 08 ".
std::string hex(const std::string& s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

class Master : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test links pty ends at fixed /dev paths, which needs the sandbox's own /dev.
        if (!inSandbox()) GTEST_SKIP() << "needs the sandbox's private /dev";
        cable_ = std::make_unique<PtyCable>();
        cable_->linkAt("/dev/ttyS1");
        slave_ = std::make_unique<LibmodbusSlave>(cable_->peerPath());
        line_ = line8N1(kLine, kAnswerTimeout);
        line_->mode = 1;
        line_->busUse = 1;
        ASSERT_EQ(serialInit(line_), 0);
        dev_ = mbDeviceAdd(kLine, kSlave, onResult);
        ASSERT_NE(dev_, nullptr);
        dev_->user = &seen_;
        dev_->lostCallback = onLost;
    }
    void TearDown() override
    {
        // The device goes before the line, and the line before the slave and cable it talks over.
        mbDeviceRemove(dev_);
        if (line_) serialDeInit(line_);
        slave_.reset();
        cable_.reset();
    }

    std::unique_ptr<PtyCable> cable_;
    std::unique_ptr<LibmodbusSlave> slave_;
    SerialBusEntry* line_ = nullptr;
    MbDevice* dev_ = nullptr;
    Seen seen_;
};

TEST_F(Master, ReadsEveryKind)
{
    // Coils 3, 4 and 11 on: reading 12 coils gives byte count 2, then 0x18 (bits 3 and 4) and 0x08
    // (bit 3 of the second byte, coil 11).
    slave_->with([](modbus_mapping_t* m) {
        m->tab_bits[3] = 1;
        m->tab_bits[4] = 1;
        m->tab_bits[11] = 1;
        return 0;
    });
    // mbDeviceAddTask copies the task into the device's list, so passing a temporary is enough.
    ASSERT_EQ(mbDeviceAddTask(dev_, &(const ModbusTask&)task(1, 0, 12, onRead)), 0);
    ModbusTask tasks[] = {task(2, 0, 7, onRead), task(3, 5, 3, onRead, onComplete), task(4, 98, 2, onRead)};
    for (auto& t : tasks) ASSERT_EQ(mbDeviceAddTask(dev_, &t), 0);

    EXPECT_EQ(mbProtocolHandler(dev_), 1);
    ASSERT_EQ(seen_.data.size(), 4u);
    // Byte count first, then bits packed from the lowest, or registers high byte first.
    EXPECT_EQ(hex(seen_.data[0]), "02 18 08 ");
    EXPECT_EQ(hex(seen_.data[1]), "01 49 ");  // inputs 0, 3, 6
    EXPECT_EQ(hex(seen_.data[2]), "06 10 05 10 06 10 07 ");
    EXPECT_EQ(hex(seen_.data[3]), "04 20 62 20 63 ");
    EXPECT_EQ(seen_.completions, 1);
    EXPECT_EQ(seen_.results, std::vector<int>{MB_RESULT_OK});
    // The + 1 skips the byte count, leaving register 5's value.
    EXPECT_EQ(mbReadU16(reinterpret_cast<const uint8_t*>(seen_.data[2].data()) + 1), 0x1005);

    // The copies are the master's: running again reads again.
    EXPECT_EQ(mbProtocolHandler(dev_), 1);
    EXPECT_EQ(seen_.data.size(), 8u);
}

TEST_F(Master, WritesEveryKind)
{
    // One task per write function: coil 7, register 20, coils 30 to 39 and registers 40 to 42.
    ModbusTask tasks[] = {task(5, 7, 1, buildCoilOn, onComplete), task(6, 20, 1, buildRegister, onComplete),
                          task(15, 30, 10, buildCoils, onComplete), task(16, 40, 3, buildRegisters, onComplete)};
    for (auto& t : tasks) ASSERT_EQ(mbDeviceAddTask(dev_, &t), 0);
    EXPECT_EQ(mbProtocolHandler(dev_), 1);
    EXPECT_EQ(seen_.completions, 4);
    slave_->with([](modbus_mapping_t* m) {
        EXPECT_EQ(m->tab_bits[7], 1);
        EXPECT_EQ(m->tab_registers[20], 0xBEEF);
        const int coils[10] = {1, 0, 1, 0, 1, 1, 0, 0, 1, 1};
        for (int i = 0; i < 10; ++i) EXPECT_EQ(m->tab_bits[30 + i], coils[i]) << i;
        EXPECT_EQ(m->tab_registers[40], 0xA000);
        EXPECT_EQ(m->tab_registers[42], 0xA002);
        // The write of three registers stops at 42, so register 43 keeps its starting value.
        EXPECT_EQ(m->tab_registers[43], 0x1000 + 43);
        return 0;
    });
}

// The hook is a plain function pointer, so the lambda cannot capture: its state lives in these
// globals.
int gHookCalls = 0;
bool gHookSawTheLineFree = true;
SerialBusEntry* gHookLine = nullptr;

// Before every frame, with the line free: another thread could take it there.
TEST_F(Master, ExchangeHookBeforeEveryFrame)
{
    gHookCalls = 0;
    gHookLine = line_;
    mbSetExchangeHook([] {
        ++gHookCalls;
        gHookSawTheLineFree = gHookSawTheLineFree && serialDisconnect(gHookLine) == -1;  // not held by this thread
    });
    ModbusTask tasks[] = {task(3, 5, 3, onRead), task(6, 20, 1, buildRegister), task(4, 98, 2, onRead)};
    for (auto& t : tasks) ASSERT_EQ(mbDeviceAddTask(dev_, &t), 0);
    EXPECT_EQ(mbProtocolHandler(dev_), 1);
    mbSetExchangeHook(nullptr);
    // This run has no hook, so the count stays at one call per task of the first run.
    EXPECT_EQ(mbProtocolHandler(dev_), 1);
    EXPECT_EQ(gHookCalls, 3);
    EXPECT_TRUE(gHookSawTheLineFree);
}

TEST_F(Master, BuilderWithNothingToSaySendsNothing)
{
    ModbusTask t = task(6, 21, 1, buildNothing, onComplete);
    ASSERT_EQ(mbDeviceAddTask(dev_, &t), 0);
    int before = slave_->requests();
    // A builder returning 0 makes the task NotSent, which does not fail the run, but its
    // completion is not called either.
    EXPECT_EQ(mbProtocolHandler(dev_), 1);
    EXPECT_EQ(slave_->requests(), before);
    EXPECT_EQ(seen_.completions, 0);
}

TEST_F(Master, NoAnswerIsAFailure)
{
    // The master reads the address from the device for each task, so changing it here takes effect
    // on the next run.
    dev_->address = kSlave + 1;  // nobody there; changed in place
    ModbusTask tasks[] = {task(3, 0, 2, onRead, onComplete), task(4, 0, 2, onRead, onComplete)};
    for (auto& t : tasks) ASSERT_EQ(mbDeviceAddTask(dev_, &t), 0);
    // No answer ends the run at once: the second task is never sent and the lost callback runs
    // once.
    EXPECT_EQ(mbProtocolHandler(dev_), 0);
    EXPECT_TRUE(seen_.data.empty());
    EXPECT_EQ(seen_.completions, 0);
    EXPECT_EQ(seen_.results, std::vector<int>{MB_RESULT_TIMEOUT}) << "the rest of the run is skipped";
    EXPECT_EQ(seen_.lost, 1);

    // Back at the right address the same device answers. (libmodbus spends
    // a while waiting for the other unit's answer first, so allow a retry.)
    dev_->address = kSlave;
    int result = 0;
    for (int tries = 0; tries < 3 && result != 1; ++tries) {
        seen_ = Seen{};
        result = mbProtocolHandler(dev_);
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(seen_.data.size(), 2u);
}

TEST_F(Master, ExceptionAnswerFailsItsTaskOnly)
{
    // Registers 99 to 103 and register 150 lie beyond the slave's 100, so both draw exception 2;
    // input register 0 holds 0x2000.
    ModbusTask tasks[] = {task(3, 99, 5, onRead, onComplete), task(6, 150, 1, buildRegister, onComplete),
                          task(4, 0, 1, onRead, onComplete)};
    for (auto& t : tasks) ASSERT_EQ(mbDeviceAddTask(dev_, &t), 0);
    // An exception fails only its own task: the run goes on but returns 0.
    EXPECT_EQ(mbProtocolHandler(dev_), 0);
    EXPECT_EQ(seen_.results, (std::vector<int>{MB_RESULT_EXCEPTION, MB_RESULT_EXCEPTION}));
    EXPECT_EQ(seen_.exceptionCodes, (std::vector<uint8_t>{2, 2})) << "illegal data address";
    ASSERT_EQ(seen_.data.size(), 1u) << "the third task still ran";
    EXPECT_EQ(hex(seen_.data[0]), "02 20 00 ");
    EXPECT_EQ(seen_.completions, 1);
    EXPECT_EQ(seen_.lost, 0);
}

TEST_F(Master, ReadOnlyRunsTheReadTasksOnly)
{
    ModbusTask tasks[] = {task(6, 10, 1, buildRegister, onComplete), task(3, 10, 1, onRead),
                          task(16, 11, 3, buildRegisters, onComplete)};
    for (auto& t : tasks) ASSERT_EQ(mbDeviceAddTask(dev_, &t), 0);
    // Set after the tasks are queued: the write tasks become NotSent at run time and do not fail
    // the run.
    dev_->readOnly = 1;
    EXPECT_EQ(mbProtocolHandler(dev_), 1);
    ASSERT_EQ(seen_.data.size(), 1u);
    // Holding register 10 still holds 0x100A, its starting value.
    EXPECT_EQ(hex(seen_.data[0]), "02 10 0A ");
    EXPECT_EQ(seen_.completions, 0);
    slave_->with([](modbus_mapping_t* m) { return m->tab_registers[11]; });
    EXPECT_EQ(slave_->with([](modbus_mapping_t* m) { return m->tab_registers[10]; }), 0x100A);

    dev_->readOnly = 0;
    EXPECT_EQ(mbProtocolHandler(dev_), 1);
    EXPECT_EQ(slave_->with([](modbus_mapping_t* m) { return m->tab_registers[10]; }), 0xBEEF);
    // Both write tasks complete in the second run; the read task has no completion.
    EXPECT_EQ(seen_.completions, 2);
}

// A completion callback that replaces the device's task list, as a driver
// does after its start-up read.
int g_startRuns = 0;
// Clearing bumps the list's generation, so the run in progress stops after this task and the new
// list is run only on the next call.
void replaceList(MbDevice* d)
{
    ++g_startRuns;
    mbDeviceClearTasks(d);
    ModbusTask full[] = {task(4, 1, 1, onRead), task(4, 2, 1, onRead)};
    for (auto& t : full) mbDeviceAddTask(d, &t);
}

TEST_F(Master, ClearTasksFromACompletionCallback)
{
    g_startRuns = 0;
    ModbusTask start = task(4, 0, 1, onRead, replaceList);
    ModbusTask never = task(3, 0, 1, onRead);
    ASSERT_EQ(mbDeviceAddTask(dev_, &start), 0);
    ASSERT_EQ(mbDeviceAddTask(dev_, &never), 0);
    EXPECT_EQ(mbProtocolHandler(dev_), 1);
    // The second task of the old list is never run.
    ASSERT_EQ(seen_.data.size(), 1u) << "the old list ends with the clearing task";
    EXPECT_EQ(g_startRuns, 1);

    EXPECT_EQ(mbProtocolHandler(dev_), 1);
    ASSERT_EQ(seen_.data.size(), 3u);
    EXPECT_EQ(hex(seen_.data[1]), "02 20 01 ");
    EXPECT_EQ(hex(seen_.data[2]), "02 20 02 ");
    // The new list does not contain replaceList, so it runs only once.
    EXPECT_EQ(g_startRuns, 1);
}

// Called while the device is running: the device is only marked removed, and mbProtocolHandler
// frees it when the run ends, so d must not be used after it returns.
void removeSelf(MbDevice* d) { mbDeviceRemove(d); }

TEST_F(Master, RemoveFromACallback)
{
    MbDevice* d = mbDeviceAdd(kLine, kSlave, nullptr);
    ASSERT_NE(d, nullptr);
    d->user = &seen_;
    ModbusTask tasks[] = {task(4, 0, 1, onRead, removeSelf), task(4, 1, 1, onRead)};
    for (auto& t : tasks) ASSERT_EQ(mbDeviceAddTask(d, &t), 0);
    EXPECT_EQ(mbProtocolHandler(d), 1);
    // Removal clears the list, so the second task never runs.
    EXPECT_EQ(seen_.data.size(), 1u);
}

TEST_F(Master, BroadcastWritesExpectNoAnswer)
{
    // Address 0 makes every write a broadcast that is sent without waiting for an answer.
    MbDevice* all = mbDeviceAdd(kLine, 0, onResult);
    ASSERT_NE(all, nullptr);
    all->user = &seen_;
    ModbusTask w = task(6, 50, 1, buildRegister, onComplete);
    ModbusTask r = task(3, 50, 1, onRead);
    ASSERT_EQ(mbDeviceAddTask(all, &w), 0);
    // A broadcast counts as answered once it is sent and the turnaround pause has passed, so its
    // completion runs.
    EXPECT_EQ(mbProtocolHandler(all), 1);
    EXPECT_EQ(seen_.completions, 1);
    // Nothing answers a broadcast: the slave applies it in its own time.
    const auto until = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(10));
    while (slave_->with([](modbus_mapping_t* m) { return m->tab_registers[50]; }) != 0xBEEF &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(slave_->with([](modbus_mapping_t* m) { return m->tab_registers[50]; }), 0xBEEF);

    ASSERT_EQ(mbDeviceAddTask(all, &r), 0);
    // A read at address 0 is refused before anything is built, as a bad task.
    EXPECT_EQ(mbProtocolHandler(all), 0) << "a read cannot be broadcast";
    EXPECT_EQ(seen_.results.back(), MB_RESULT_BAD_TASK);
    mbDeviceRemove(all);
}

TEST_F(Master, RefusedTasksAndDevices)
{
    EXPECT_EQ(mbDeviceAdd(0, 1, nullptr), nullptr) << "line 0 is the 1-Wire bus";
    EXPECT_EQ(mbDeviceAdd(9, 1, nullptr), nullptr);
    MbDevice* low = mbDeviceAdd(0x100 | kLine, 255, nullptr);  // line in the low byte
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(low->bus, kLine);
    EXPECT_EQ(low->address, 255);
    EXPECT_EQ(mbProtocolHandler(low), 0) << "no tasks";
    mbDeviceRemove(low);
    mbDeviceRemove(nullptr);
    EXPECT_EQ(mbProtocolHandler(nullptr), 0);
    EXPECT_EQ(mbDeviceAddTask(dev_, nullptr), -1);

    // Beyond a frame or unknown: nothing is sent, the task fails.
    struct Case {
        ModbusTask t;
    } cases[] = {
        {task(3, 0, 126, onRead)},          {task(1, 0, 2001, onRead)},      {task(7, 0, 1, onRead)},
        {task(16, 0, 124, buildRegisters)}, {task(16, 0, 2, buildRegister)},  // builder length wrong
    };
    int before = slave_->requests();
    for (auto& c : cases) {
        // Clearing between cases lets each bad task run alone and report once.
        mbDeviceClearTasks(dev_);
        seen_ = Seen{};
        ASSERT_EQ(mbDeviceAddTask(dev_, &c.t), 0);
        EXPECT_EQ(mbProtocolHandler(dev_), 0) << c.t.function << " " << c.t.count;
        EXPECT_EQ(seen_.results, std::vector<int>{MB_RESULT_BAD_TASK});
    }
    // No refused task reached the slave.
    EXPECT_EQ(slave_->requests(), before);
}

TEST_F(Master, ClosedLineIsAFailure)
{
    ModbusTask t = task(3, 0, 1, onRead);
    ASSERT_EQ(mbDeviceAddTask(dev_, &t), 0);
    // With the line closed the connect fails: the result is NO_LINE and the lost callback, which
    // is kept for a device that does not answer, stays silent.
    serialDeInit(line_);
    EXPECT_EQ(mbProtocolHandler(dev_), 0);
    EXPECT_EQ(seen_.results, std::vector<int>{MB_RESULT_NO_LINE});
    EXPECT_EQ(seen_.lost, 0);
}

// A scripted slave on the bare pty: first a damaged answer, then a good one.
TEST(MasterScripted, DamagedAnswerIsTriedAgain)
{
    if (!inSandbox()) GTEST_SKIP() << "needs the sandbox's private /dev";
    PtyEnd peer;
    peer.linkAt("/dev/ttyS2");
    SerialBusEntry* line = line8N1(2, kAnswerTimeout);
    ASSERT_EQ(serialInit(line), 0);

    auto withCrc = [](std::string f) {
        uint16_t c = crc_modbus(reinterpret_cast<const uint8_t*>(f.data()), int(f.size()));
        f.push_back(char(c & 0xFF));
        f.push_back(char(c >> 8));
        return f;
    };
    // A normal answer for one register: address 5, function 3, byte count 2, value 0x1234, then
    // the CRC.
    const std::string good = withCrc(bytes({5, 3, 2, 0x12, 0x34}));
    std::string bad = good;
    // One flipped bit in the value, so the CRC no longer checks.
    bad[3] ^= 0x01;
    std::vector<std::string> requests;
    std::thread slave([&] {
        // The first run gets bad then good, one retry; the second gets two bad answers, the retry
        // then the failure.
        for (const std::string& answer : {bad, good, bad, bad}) {
            // 8 bytes is the length of a read request.
            std::string req = peer.readBytes(8, pdusim::testkit::boundMs(2000));
            if (req.empty()) return;
            requests.push_back(req);
            peer.write(answer);
        }
    });

    Seen seen;
    MbDevice* d = mbDeviceAdd(2, 5, onResult);
    ASSERT_NE(d, nullptr);
    d->user = &seen;
    d->lostCallback = onLost;
    ModbusTask t = task(3, 0x0102, 1, onRead);
    ASSERT_EQ(mbDeviceAddTask(d, &t), 0);
    EXPECT_EQ(mbProtocolHandler(d), 1);
    EXPECT_EQ(seen.results, (std::vector<int>{MB_RESULT_RETRY, MB_RESULT_OK}));
    ASSERT_EQ(seen.data.size(), 1u);
    EXPECT_EQ(hex(seen.data[0]), "02 12 34 ");

    seen = Seen{};
    EXPECT_EQ(mbProtocolHandler(d), 0) << "two damaged answers";
    // After its one retry a damaged answer is reported as TIMEOUT, with the bytes that came.
    EXPECT_EQ(seen.results, (std::vector<int>{MB_RESULT_RETRY, MB_RESULT_TIMEOUT}));
    EXPECT_EQ(seen.lost, 0) << "the device did answer";
    slave.join();
    ASSERT_EQ(requests.size(), 4u);
    // The request carries address 5, function 3, start 0x0102 high byte first and count 1.
    EXPECT_EQ(hex(requests[0]), hex(withCrc(bytes({5, 3, 1, 2, 0, 1}))));
    mbDeviceRemove(d);
    serialDeInit(line);
}

TEST(MasterBytes, BigEndianHelpers)
{
    uint8_t b[2];
    mbWriteU16(b, 0x1234);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(b[1], 0x34);
    EXPECT_EQ(mbReadU16(b), 0x1234);
    // A null pointer reads as 0.
    EXPECT_EQ(mbReadU16(nullptr), 0);
}

}  // namespace
