// The hardware tests (selfcheck/hwtests.h).
#include "selfcheck/hwtests.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board.h"
#include "internal.h"
#include "lwow.h"
#include "mbmaster.h"
#include "pdu/files.h"
#include "pdu/process.h"
#include "pdu/storage.h"
#include "rawframe.h"
#include "selfcheck/clock.h"
#include "selfcheck/selfcheck.h"
#include "selfcheck/vaserver.h"

using namespace selfcheck;

// Declared with C linkage. selftestAin compares its result directly with kAinCurrentMa and
// kAinToleranceMa, so the result is read as milliamps.
extern "C" int adcCountToCurrent(int count);

namespace {

// ---- Lines and channels --------------------------------------------------
struct BoardLines {
    // Each array holds two lines. Index k of either array is bit k of the masks sent to the rig,
    // and it is also the offset added to dinError or ainError.
    int din[2];
    int ain[2];
    int dinError;
    int ainError;
};
constexpr BoardLines kMainLines = {{192, 193}, {5, 7}, SELFTEST_ERR_DIN, SELFTEST_ERR_AIN};
constexpr BoardLines kDaughterLines = {{165, 164}, {2, 1}, SELFTEST_ERR_DIN_DAUGHTER, SELFTEST_ERR_AIN_DAUGHTER};
// Any board value other than SELFTEST_BOARD_DAUGHTER gets the main board's lines and error codes.
const BoardLines& linesOf(int board) { return board == SELFTEST_BOARD_DAUGHTER ? kDaughterLines : kMainLines; }

// selftestDout pairs kDout[j] with kMainLines.din[j], whatever board is tested.
constexpr int kDout[2] = {195, 194};
constexpr int kLedRed = 130;
constexpr int kLedGreen = 129;
constexpr int kButtonGpio = 128;

// Bit k of each mask is the level the rig is asked to put on DIN line k. All four combinations are
// stepped through in this order.
constexpr uint8_t kDinMasks[] = {0, 1, 2, 3};
// Bit j set means DOUT j is driven low, and the matching main-board DIN line is then expected to
// read 1.
constexpr uint8_t kDoutPatterns[] = {3, 2, 1, 0};
constexpr uint8_t kAinMasks[] = {2, 1, 0};
// With the tolerance, a driven channel passes from 7 to 13 and an idle one from -3 to 3, both
// ranges inclusive.
constexpr int kAinCurrentMa = 10;
constexpr int kAinToleranceMa = 3;

// ---- Supplies ---------------------------------------------------------------
constexpr double kSupplyOnVolts = 11.4;
// Readings at or below this count as off, and readings at or above kSupplyOnVolts count as on. A
// value between the two satisfies neither test, so it fails both the on check and the off check.
constexpr double kSupplyOffVolts = 2.5;
// Each row describes one switched 12 V supply: the GPIO that switches it, the ADC channel that
// measures it, the four error codes currentLimiterTest can return, the rig load for each phase,
// and whether the reset pulse has 20 ms pauses.
struct Supply {
    const char* name;
    int gpio;
    int adc;
    int lowNoLoad, highOff, lowSmallLoad, lowAfter;
    uint8_t smallLoad, bigLoad, afterLoad;
    bool pauses;
};
constexpr Supply kSns = {"12V_SNS",
                         196,
                         1,
                         SELFTEST_ERR_SNS_LOW_NO_LOAD,
                         SELFTEST_ERR_SNS_HIGH_OFF,
                         SELFTEST_ERR_SNS_LOW_SMALL_LOAD,
                         SELFTEST_ERR_SNS_LOW_AFTER,
                         RIG_LOAD_SNS_85MA,
                         RIG_LOAD_SNS_115MA,
                         RIG_LOAD_NONE,
                         true};
constexpr Supply kOut = {"12V_OUT",
                         148,
                         2,
                         SELFTEST_ERR_OUT_LOW_NO_LOAD,
                         SELFTEST_ERR_OUT_HIGH_OFF,
                         SELFTEST_ERR_OUT_LOW_SMALL_LOAD,
                         SELFTEST_ERR_OUT_LOW_AFTER,
                         RIG_LOAD_OUT_850MA,
                         RIG_LOAD_OUT_1150MA,
                         RIG_LOAD_OUT_300MA,
                         false};
// The small-load phase fails once this many under-voltage readings have been counted in its
// one-second window. The low readings need not be consecutive.
constexpr int kSmallLoadLowReadings = 7;

// ---- Storage --------------------------------------------------------------------
constexpr const char* kStorageFile = "test.txt";
// The text is written at the start of a zeroed 256-byte buffer. The whole buffer goes to the
// device, so the terminating zero comes back with the text for strcmp.
constexpr const char* kStorageText = "Hello World! -- VARNO AUTOMATION";
constexpr int kStorageBuffer = 256;

// ---- LAN #2 ----------------------------------------------------------------------
constexpr const char* kEth1Speed = "/sys/class/net/eth1/speed";
constexpr int kLan2MinSpeed = 1000;

// ---- Voltage detector ------------------------------------------------------------
constexpr const char* kExpanderFolder = "/sys/kernel/pcf8574m/";
// The same unit number serves both the relay board writes and the MDU port probe on the rig line.
constexpr uint8_t kRelayUnit = 2;
constexpr uint16_t kRelayFirstRegister = 0x0500;
constexpr int kRelayCount = 6;
constexpr int kRelayTries = 5;
// Element i drives relay i. detectorCheck maps bank i to bit 5 - i of its result.
constexpr uint16_t kRelaysOff[kRelayCount] = {0, 0, 0, 0, 0, 0};
constexpr uint16_t kRelaysOdd[kRelayCount] = {1, 0, 1, 0, 1, 0};
constexpr uint16_t kRelaysEven[kRelayCount] = {0, 1, 0, 1, 0, 1};
constexpr uint16_t kRelaysOn[kRelayCount] = {1, 1, 1, 1, 1, 1};
// Traced from kRelaysOdd: relays 0, 2 and 4 on give bits 5, 3 and 1, so 32 + 8 + 2 = 42.
// kRelaysEven's relays 1, 3 and 5 give bits 4, 2 and 0, so 16 + 4 + 1 = 21.
constexpr int kDetectorOddBits = 42;
constexpr int kDetectorEvenBits = 21;

// ---- Stand's relay board, also its unit 2 as the MDU port's partner --------------
constexpr int kMduRegister = 1;
constexpr int kMduTries = 3;

double supplyVolts(int adc)
{
    int r = adcChannelValueGet(adc);
    return r < 0 ? 0.0 : r / 1000.0 / 0.139;
}

// Each test releases a line before initialising it, so it can claim a line that an earlier test
// left open.
void releaseLine(int gpio) { gpioLineDeinit(gpio); }

// Reads both DIN lines into bits; a failed read keeps the bit.
uint8_t readInputs(const int lines[2], uint8_t bits)
{
    // Bit i follows lines[i]. Callers feed the previous result back in, so an earlier good read
    // fills in for a failed one.
    for (int i = 0; i < 2; ++i) {
        int level = gpioLineLevelGet(lines[i]);
        if (level == 1)
            bits = uint8_t(bits | (1 << i));
        else if (level == 0)
            bits = uint8_t(bits & ~(1 << i));
    }
    return bits;
}

// Only bits 0 and 1 are compared, and the lower differing bit wins. For example, got 2 against
// wanted 1 differ in both bits, so 0 is returned. A result of -1 means both bits match.
int firstDifferent(uint8_t got, uint8_t wanted)
{
    for (int i = 0; i < 2; ++i)
        if (((got ^ wanted) >> i) & 1) return i;
    return -1;
}

// Steps 1-4 shared by both current-limiter tests: the supply comes on, goes
// off with its switch, and is switched on again.
int supplySwitchCheck(int stage, int board, const Supply& s)
{
    // The rig's loads come off first, so the supply is measured unloaded.
    imitatorSet(board, 0, 0, RIG_LOAD_NONE);
    releaseLine(s.gpio);
    gpioLineInitOutput(s.gpio);
    gpioLineLevelSet(s.gpio, 1);
    double v = 0;
    int result = SELFTEST_OK;
    // pollUntil takes a limit and an interval in milliseconds, as selftestButton's constants show.
    // The predicate stores each reading in v, so the failure message shows the last reading.
    if (!pollUntil(2000, 20, [&] { return (v = supplyVolts(s.adc)) >= kSupplyOnVolts; })) {
        sendMessageToUser(stage, "Низкое напряжение со включенными 12В: %0.2f\n", v);
        result = s.lowNoLoad;
    } else {
        gpioLineLevelSet(s.gpio, 0);
        // Only the 12V_OUT row gets the 300 mA load while switched off. The row is recognised by
        // its address, so a copy of kOut would not match.
        if (&s == &kOut) imitatorSet(board, 0, 0, RIG_LOAD_OUT_300MA);
        if (!pollUntil(2000, 20, [&] { return (v = supplyVolts(s.adc)) <= kSupplyOffVolts; })) {
            sendMessageToUser(stage, "Высокое напряжение с выключенными 12В: %0.2f\n", v);
            result = s.highOff;
        }
    }
    // The switch is turned back on along every path, with 20 ms to settle. The line stays claimed
    // as an output until currentLimiterTest releases it.
    gpioLineLevelSet(s.gpio, 1);
    sleepMs(20);
    return result;
}

int currentLimiterTest(int stage, int board, const Supply& s, const char* smallMsg, const char* bigMsg,
                       const char* afterMsg)
{
    // The ADC channel is opened before the switch check reads it. It is closed, followed by
    // adcRestart, only after all three phases.
    adcChannelInit(s.adc);
    int result = supplySwitchCheck(stage, board, s);
    double v = 0;
    if (result == SELFTEST_OK) {
        sleepMs(300);
        // A small load keeps the supply up.
        imitatorSet(board, 0, 0, s.smallLoad);
        sleepMs(20);
        int low = 0;
        // A good reading sleeps 100 ms and returns false, so good readings never end the poll
        // early. Only reaching kSmallLoadLowReadings low readings ends it before the 1000 ms are
        // up.
        pollUntil(1000, 1, [&] {
            v = supplyVolts(s.adc);
            if (v >= kSupplyOnVolts) {
                sleepMs(100);
                return false;
            }
            return ++low >= kSmallLoadLowReadings;
        });
        // For example, seven readings under 11.4 V anywhere in the window fail the phase, even if
        // good readings came between them.
        if (low >= kSmallLoadLowReadings) {
            sendMessageToUser(stage, smallMsg, v);
            result = s.lowSmallLoad;
        }
    }
    if (result == SELFTEST_OK) {
        // Too big a load trips the limiter.
        imitatorSet(board, 0, 0, s.bigLoad);
        sleepMs(20);
        // This phase also reports s.highOff, the same code as the switch-off failure in
        // supplySwitchCheck. bigMsg takes both the reading and the off limit.
        if (!pollUntil(2000, 20, [&] { return (v = supplyVolts(s.adc)) <= kSupplyOffVolts; })) {
            sendMessageToUser(stage, bigMsg, v, kSupplyOffVolts);
            result = s.highOff;
        }
    }
    if (result == SELFTEST_OK) {
        // Load off and a pulse on the switch reset it.
        imitatorSet(board, 0, 0, s.afterLoad);
        // For 12V_SNS each edge of the pulse is held 20 ms. For 12V_OUT the pulse has no pauses.
        const int pause = s.pauses ? 20 : 0;
        sleepMs(pause);
        auto pulse = [&] {
            gpioLineLevelSet(s.gpio, 0);
            sleepMs(pause);
            gpioLineLevelSet(s.gpio, 1);
            sleepMs(pause);
        };
        pulse();
        // Each reading still under the on level triggers another pulse, so the limiter gets
        // repeated resets for up to 3000 ms.
        bool on = pollUntil(3000, 20, [&] {
            if ((v = supplyVolts(s.adc)) >= kSupplyOnVolts) return true;
            pulse();
            return false;
        });
        if (!on) {
            sendMessageToUser(stage, afterMsg, v);
            result = s.lowAfter;
        }
    }
    // Cleanup runs whatever the result, so the next test starts with no load, the switch line free
    // and the ADC restarted.
    imitatorSet(board, 0, 0, RIG_LOAD_NONE);
    releaseLine(s.gpio);
    adcChannelDeinit(s.adc);
    adcRestart();
    return result;
}

int storageDeviceTest(int stage, int index)
{
    char buffer[kStorageBuffer] = {};
    snprintf(buffer, sizeof buffer, "%s", kStorageText);
    // The last argument 0 writes and 1 reads, as the error code returned after each call shows.
    int rc = storageFileRW(index, kStorageFile, buffer, sizeof buffer, 0);
    if (rc != 0) {
        sendMessageToUser(stage, "Операция с накопителем не удалась: %s", storageGetErrorString(rc));
        return SELFTEST_ERR_SD_WRITE;
    }
    // Clearing the buffer before reading means a read that fills nothing cannot pass the
    // comparison on leftover text.
    memset(buffer, 0, sizeof buffer);
    rc = storageFileRW(index, kStorageFile, buffer, sizeof buffer, 1);
    if (rc != 0) {
        sendMessageToUser(stage, "Операция с накопителем не удалась: %s", storageGetErrorString(rc));
        return SELFTEST_ERR_SD_READ;
    }
    // This is reached only after a successful read. The remove's result is not checked; the
    // comparison alone decides the result.
    storageFileRemove(index, kStorageFile);
    return strcmp(buffer, kStorageText) == 0 ? SELFTEST_OK : SELFTEST_ERR_SD_COMPARE;
}

// The device on a port: its index, or -1.
int storageOnPort(uint32_t port)
{
    StorageList list{};
    storageGetAll(&list);
    // The loop is bounded by both the reported count and the array size, and the first device
    // found on the port wins.
    for (uint32_t i = 0; i < list.count && i < uint32_t(kStorageMaxDevices); ++i)
        if (list.devices[i].port == port) return int(list.devices[i].index);
    return -1;
}

// Storage device test of a port: 0, missing, or the device code shifted.
int storagePortTest(int stage, uint32_t port, int missing, int shift)
{
    int index = storageOnPort(port);
    if (index < 0) return missing;
    int rc = storageDeviceTest(stage, index);
    // shift moves the SD write, read and compare codes onto the port's own codes. For example,
    // USB-A port 1 uses 3, so a failed read there returns SELFTEST_ERR_SD_READ + 3.
    return rc == SELFTEST_OK ? rc : rc + shift;
}

// One pattern on the stand's relay board: true when answered.
bool relaysWrite(const uint16_t pattern[kRelayCount])
{
    // The bus is closed on the failure path too, so every return leaves it closed.
    if (!standBusOpen()) {
        standBusClose();
        return false;
    }
    // The frame is built once, and the same bytes are sent on each try.
    rawframe::Frame frame = rawframe::writeMultiple(kRelayUnit, kRelayFirstRegister, pattern, kRelayCount);
    bool answered = false;
    for (int i = 0; i < kRelayTries && !answered; ++i) {
        uint8_t answer[rawframe::kCapacity];
        int got = rawframe::exchange(standLink(), frame, answer, sizeof answer, 1);
        // An accepted answer is exactly 8 bytes and passes answerGood. It must also echo the unit,
        // the write-multiple function and, in byte 5, the register count, as a Modbus
        // write-multiple reply does.
        answered = got == 8 && rawframe::answerGood(answer, got) && answer[0] == kRelayUnit &&
            answer[1] == rawframe::kWriteMultiple && answer[5] == kRelayCount;
    }
    standBusClose();
    return answered;
}

int detectorCheck(int expected)
{
    sleepMs(2000);
    int bits = 0;
    for (int i = 0; i < kRelayCount; ++i)
        if (acpIsBankActive(i) == 1) bits |= 1 << (5 - i);
    for (int j = 0; j < kRelayCount; ++j)
        if (((bits ^ expected) >> j) & 1) return SELFTEST_ERR_EXPANDER_CHANNEL + j;
    return SELFTEST_OK;
}

// mduAnswer sets this through MbDevice::user; selftestMDUport owns it on its stack.
struct MduProbe {
    bool seen = false;
};

// Answers shorter than 3 bytes are refused with 0. Otherwise the 16-bit value at bytes 1 and 2 is
// checked against 11, 14, 16 and 17. It returns 1 whether or not the value matched, so the test
// result rests on probe.seen.
int mduAnswer(MbDevice* device, uint8_t* data, int length)
{
    if (length < 3) return 0;
    uint16_t value = mbReadU16(data + 1);
    auto* probe = static_cast<MduProbe*>(device->user);
    if (value == 11 || value == 14 || value == 16 || value == 17) probe->seen = true;
    return 1;
}

}  // namespace

int selftestRS485_1(int stage, int board, void*)
{
    // At the second stage the operator must first confirm the connections. A refusal fails this
    // test before the rig is addressed.
    if (stage == SELFTEST_STAGE_SECOND) {
        sendMessageToUser(stage, "Отправьте латинскую \"y\" в консоль, если имитатор, LAN #2, USB и uSD подключены\n");
        if (!operatorConfirm(stage)) return SELFTEST_ERR_RS485_1;
    }
    const uint8_t get[4] = {RIG_GET_INPUT, 0, 0, 0};
    uint8_t accepted = imitatorSendCommand(board, get);
    // For boards other than the main one, the rig's acknowledgment is enough.
    if (board != SELFTEST_BOARD_MAIN) return accepted == RIG_ACK ? SELFTEST_OK : SELFTEST_ERR_RS485_1;
    uint8_t reply[4] = {};
    // On the main board the rig must also send a RIG_DATA frame within 2 seconds. A non-negative
    // dataIn result counts as success, and the four data bytes are not checked.
    return dataIn(reply, RIG_DATA, 2, imitatorReadByte, imitatorWriteByte) >= 0 ? SELFTEST_OK : SELFTEST_ERR_RS485_1;
}

int selftestRS485_2(int stage, int board, void*)
{
    SerialBusEntry* line2 = serialGetHandler(kOperatorLine);
    if (stage == SELFTEST_STAGE_FIRST) {
        sendMessageToUser(stage, "Отправьте любой символ в консоль для теста RS485-2\n");
        if (serialConnect(line2) != 0) return SELFTEST_ERR_RS485_2;
        uint8_t byte = 0;
        int got = serialReadByte(line2, &byte);
        serialDisconnect(line2);
        return got == 1 ? SELFTEST_OK : SELFTEST_ERR_RS485_2;
    }
    const uint8_t linkLines[4] = {RIG_SET, 0, 0, RIG_LOAD_LINK_485};
    bool linked = false;
    // Up to three commands ask the rig to join the two lines, and imitatorSendCommand already
    // retries each one.
    for (int i = 0; i < 3 && !linked; ++i) linked = imitatorSendCommand(board, linkLines) == RIG_ACK;
    if (!linked) return SELFTEST_ERR_RS485_2;
    SerialBusEntry* line1 = serialGetHandler(kRigLine);
    rigSettings(line2);
    line2->mode = 1;
    line2->transparent = 0;
    serialInit(line2);
    serialConnect(line2);
    // Each text one way, then the other, read whole however the line splits it.
    // What the reading line held before is no part of the text (the rig's late
    // answer to a command sent again).
    auto pass = [](SerialBusEntry* from, SerialBusEntry* to, const char* text) {
        const int length = int(strlen(text));
        serialRxFlush(to);
        serialTxData(from, reinterpret_cast<const uint8_t*>(text), length);
        // Texts must be shorter than got's 32 bytes; the two used here are 9 and 11 characters.
        char got[32] = {};
        int have = 0;
        while (have < length) {
            int n = serialRxData(to, reinterpret_cast<uint8_t*>(got + have), length - have);
            // A read that returns nothing or an error ends the loop, and the text then fails the
            // length check.
            if (n <= 0) break;
            have += n;
        }
        return have == length && memcmp(got, text, size_t(length)) == 0;
    };
    serialConnect(line1);
    bool ok = pass(line1, line2, "test str1");
    serialConnect(line1);
    // The second pass runs only if the first one passed.
    ok = ok && pass(line2, line1, "hello world");
    serialConnect(line1);
    // The same command once more, from line 2 this time.
    for (int i = 0; i < 3; ++i) {
        serialRxFlush(line2);
        // This command's result does not change the test result, which rests on the two passes
        // alone.
        if (dataOut(linkLines, RIG_COMMAND, rs485Line2ReadByte, rs485Line2WriteByte) == RIG_ACK) break;
    }
    serialDisconnect(line2);
    serialDeInit(line2);
    return ok ? SELFTEST_OK : SELFTEST_ERR_RS485_2;
}

int selftestMDUport(int, int, void*)
{
    // The bus is closed before every return, as in relaysWrite.
    if (!standBusOpen()) {
        standBusClose();
        return SELFTEST_ERR_STAND_METER;
    }
    MduProbe probe;
    MbDevice* device = mbDeviceAdd(kRigLine, kRelayUnit, nullptr);
    if (!device) {
        standBusClose();
        return SELFTEST_ERR_INTERNAL;
    }
    // probe and task live on this stack frame, so the device is removed before the function
    // returns.
    device->user = &probe;
    ModbusTask task{};
    task.function = rawframe::kReadHolding;
    task.start = kMduRegister;
    task.count = 1;
    task.callback = mduAnswer;
    mbDeviceAddTask(device, &task);
    bool answered = false;
    // The handler runs up to kMduTries times, and a run returning 1 counts as answered.
    for (int i = 0; i < kMduTries && !answered; ++i) answered = mbProtocolHandler(device) == 1;
    mbDeviceRemove(device);
    standBusClose();
    // The test needs both an answer and one of the accepted values.
    return answered && probe.seen ? SELFTEST_OK : SELFTEST_ERR_STAND_METER;
}

int selftestDin(int, int board, void*)
{
    const BoardLines& l = linesOf(board);
    for (int line : l.din) {
        releaseLine(line);
        gpioLineInitInput(line, 0);
    }
    int result = SELFTEST_OK;
    uint8_t bits = 0;
    // bits carries over across masks and attempts, so a failed read keeps the last good level.
    for (uint8_t mask : kDinMasks) {
        // Each attempt sends the rig setting again. A second failure for the same mask ends the
        // test.
        for (int attempt = 0; attempt < 2; ++attempt) {
            imitatorSet(board, mask, 0, RIG_LOAD_NONE);
            int bad = -1;
            bool equal = pollUntil(2000, 100, [&] {
                bits = readInputs(l.din, bits);
                bad = firstDifferent(bits, mask);
                return bad < 0;
            });
            // For example, mask 2 with both lines reading 1 gives bits 3. Only bit 0 differs, so
            // the error is dinError + 0. On a timeout, bad names the line that failed the last
            // poll.
            result = equal ? SELFTEST_OK : l.dinError + bad;
            if (equal) break;
        }
        if (result != SELFTEST_OK) break;
    }
    for (int line : l.din) releaseLine(line);
    return result;
}

int selftestDout(int stage, int board, void*)
{
    // This test always reads the main board's DIN lines; board is used only for the rig command.
    const int* din = kMainLines.din;
    // The rig must not drive the inputs this test reads.
    imitatorSet(board, 0, 0, RIG_LOAD_NONE);
    for (int j = 0; j < 2; ++j) {
        releaseLine(kDout[j]);
        gpioLineInitOutput(kDout[j]);
        releaseLine(din[j]);
        gpioLineInitInput(din[j], 0);
    }
    int result = SELFTEST_OK;
    for (uint8_t pattern : kDoutPatterns) {
        for (int j = 0; j < 2 && result == SELFTEST_OK; ++j) {
            // Bit j set drives DOUT j low. A failed set stores the error, and the inner loop stops
            // at that line.
            if (gpioLineLevelSet(kDout[j], ((pattern >> j) & 1) ? 0 : 1) != 0) {
                sendMessageToUser(stage, "Не удалось включить DOUT%d, ошибка: %s\n", j + 1, strerror(errno));
                result = SELFTEST_ERR_DOUT + j;
            }
        }
        if (result != SELFTEST_OK) break;
        sleepMs(100);
        uint8_t bits = 0;
        // A failed read counts as 0 here, with no carry-over as in selftestDin. Pattern 3 expects
        // both DIN lines at 1.
        for (int j = 0; j < 2; ++j) bits = uint8_t(bits | (gpioLineLevelGet(din[j]) == 1 ? 1 << j : 0));
        int bad = firstDifferent(bits, pattern);
        // For example, pattern 2 with both inputs at 1 gives bits 3, which differs only in bit 0,
        // so SELFTEST_ERR_DOUT + 0 is returned.
        if (bad >= 0) {
            result = SELFTEST_ERR_DOUT + bad;
            break;
        }
    }
    // Outputs are set to 0 before release, whatever the result.
    for (int j = 0; j < 2; ++j) {
        gpioLineLevelSet(kDout[j], 0);
        releaseLine(kDout[j]);
        releaseLine(din[j]);
    }
    return result;
}

int selftestAin(int, int board, void*)
{
    const BoardLines& l = linesOf(board);
    for (int ch : l.ain) adcChannelInit(ch);
    int result = SELFTEST_OK;
    // The masks run as channel 1 alone, then channel 0 alone, then neither.
    for (uint8_t mask : kAinMasks) {
        imitatorSet(board, 0, mask, RIG_LOAD_NONE);
        for (int check = 0; check < 2; ++check) {
            // The second check sends the rig setting again and then starts a fresh 2000 ms poll.
            if (check > 0) imitatorSet(board, 0, mask, RIG_LOAD_NONE);
            int bad = -1;
            bool within = pollUntil(2000, 20, [&] {
                // bad is reset on each poll, so it names the channel that failed the last poll.
                bad = -1;
                for (int k = 0; k < 2 && bad < 0; ++k) {
                    int expected = ((mask >> k) & 1) ? kAinCurrentMa : 0;
                    int count = adcChannelValueGet(l.ain[k]);
                    // A failed ADC read (negative count) fails the channel just like an
                    // out-of-tolerance current.
                    if (count < 0 || std::abs(adcCountToCurrent(count) - expected) > kAinToleranceMa) bad = k;
                }
                return bad < 0;
            });
            result = within ? SELFTEST_OK : l.ainError + bad;
            if (within) break;
        }
        if (result != SELFTEST_OK) break;
    }
    for (int ch : l.ain) adcChannelDeinit(ch);
    return result;
}

int selftestCurlim(int stage, int board, void*)
{
    // The small-load and after messages take one reading each; the big-load message also takes
    // kSupplyOffVolts.
    return currentLimiterTest(stage, board, kSns,
                              "Низкое напряжение на 12V_SNS с включенными 12В с нагрузкой меньше порога: %0.2f\n",
                              "Высокое напряжение на 12V_SNS с нагрузкой 115мА: %0.2f. Должно быть ниже %0.2f\n",
                              "Низкое напряжение на 12V_SNS со включенными 12В без нагрузки (после теста): %0.2f\n");
}

int selftestCurlimRs485(int stage, int board, void*)
{
    return currentLimiterTest(stage, board, kOut,
                              "Низкое напряжение на 12V_OUT с включенными 12В с нагрузкой меньше порога: %0.2f\n",
                              "Высокое напряжение на 12V_OUT с нагрузкой 1.15A: %0.2f. Должно быть меньше %0.2f\n",
                              "Низкое напряжение на 12V_OUT со включенными 12В (после теста): %0.2f\n");
}

int selftestAccelerometer(int stage, int, void*)
{
    // The interrupt is cleared and given 100 ms before the active level is switched.
    hitDetectorClearInterrupt();
    sleepMs(100);
    // The line follows the active level: 2 holds it low, 0 lets it go high.
    struct Step {
        int level;
        int wanted;
        const char* failure;
    } steps[] = {{2, 0, "Уровень GPIO не соответствует ожидаемому!\n"}, {0, 1, "Уровень GPIO не поменялся!\n"}};
    // Both steps run in order, and the first step that fails ends the test with
    // SELFTEST_ERR_ACCEL.
    for (const Step& s : steps) {
        if (hitDetectorSetActiveLevel(s.level) != 1) {
            sendMessageToUser(stage, "Не получилось изменить активный уровень датчика!\n");
            return SELFTEST_ERR_ACCEL;
        }
        sleepMs(250);
        // Each miss sets the active level again and waits 250 ms before the next look.
        bool reached = pollUntil(1000, 1, [&] {
            if (hitDetectorGetGPIO() == s.wanted) return true;
            hitDetectorSetActiveLevel(s.level);
            sleepMs(250);
            return false;
        });
        if (!reached) {
            sendMessageToUser(stage, "%s", s.failure);
            return SELFTEST_ERR_ACCEL;
        }
    }
    return SELFTEST_OK;
}

int thermometer_getValues(float* first, float* second)
{
    SerialBusEntry* bus = serialGetHandler(SERIAL_LINE_ONEWIRE);
    // The one-wire bus goes through the serial mux. It is released with serialDeInit after
    // lwow_deinit.
    muxSelectBus(bus);
    lwow_t ow{};
    lwow_init(&ow, &lwow_ll_drv_linux, bus);
    lwow_rom_t roms[2] = {};
    size_t found = 0;
    // Up to four searches run 500 ms apart, for at most two devices. A failed or empty search
    // resets found to 0.
    for (int i = 0; i < 4; ++i) {
        if (lwow_search_devices(&ow, roms, 2, &found) == lwowOK && found > 0) break;
        found = 0;
        sleepMs(500);
    }
    // Conversions start on every found device at once, and a single 1000 ms wait then covers them
    // all.
    for (size_t i = 0; i < found; ++i) lwow_ds18x20_start(&ow, &roms[i]);
    sleepMs(1000);
    float* outputs[2] = {first, second};
    int filled = 0;
    size_t next = 0;
    // Up to ten sweeps run 500 ms apart. A read failure breaks the sweep, and the next sweep
    // starts again at that same device.
    for (int attempt = 0; attempt < 10 && next < found; ++attempt) {
        if (attempt > 0) sleepMs(500);
        // In search order, DS18B20 only; a failed read is tried again.
        while (next < found) {
            if (!lwow_ds18x20_is_b(&ow, &roms[next])) {
                ++next;
                continue;
            }
            float t = 0;
            if (!lwow_ds18x20_read(&ow, &roms[next], &t)) break;
            // Values go to the outputs in the order they were read. A null output is skipped but
            // still counts as filled.
            if (filled < 2 && outputs[filled]) *outputs[filled] = t;
            ++filled;
            ++next;
        }
    }
    lwow_deinit(&ow);
    serialDeInit(bus);
    // It returns 1 when at least one DS18B20 was read, which means *first was written if it is
    // non-null.
    return filled > 0 ? 1 : 0;
}

int selftest1W(int, int board, void*)
{
    imitatorSet(board, 0, 0, RIG_LOAD_NONE);
    // -1 marks a value not read. thermometer_getValues returning 1 means first was written, so
    // only second is tested for -1.
    float first = -1, second = -1;
    // Temperatures from 10 to 70 inclusive pass.
    auto bad = [](float t) { return t < 10.0f || t > 70.0f; };
    if (!thermometer_getValues(&first, &second)) return SELFTEST_ERR_1W_1_MISSING;
    if (bad(first)) return SELFTEST_ERR_1W_1_VALUE;
    if (second == -1) return SELFTEST_ERR_1W_2_MISSING;
    if (bad(second)) return SELFTEST_ERR_1W_2_VALUE;
    return SELFTEST_OK;
}

int selftestButton(int stage, int, void*)
{
    constexpr int kPressMs = 60000;
    constexpr int kReleaseMs = 1000;
    constexpr int kLateReleaseMs = 3000;
    constexpr int kPollMs = 5;
    gpioLineInitInput(kButtonGpio, 0);
    int result = SELFTEST_OK;
    // level(w) builds a predicate that is true while the button line reads w. As the idle check
    // shows, 1 is released and 0 is pressed.
    auto level = [](int wanted) { return [wanted] { return gpioLineLevelGet(kButtonGpio) == wanted; }; };
    // A line not at 1 before the prompt means the button reads pressed or the read failed. Either
    // case is reported as SELFTEST_ERR_INTERNAL.
    if (gpioLineLevelGet(kButtonGpio) != 1) {
        result = SELFTEST_ERR_INTERNAL;
    } else {
        sendMessageToUser(stage, "Нажмите кнопку \"DEFAULT\"\n");
        if (!pollUntil(kPressMs, kPollMs, level(0))) {
            result = SELFTEST_ERR_BUTTON;
        } else if (!pollUntil(kReleaseMs, kPollMs, level(1))) {
            sendMessageToUser(stage, "ОТПУСТИТЕ КНОПКУ!\n");
            if (!pollUntil(kLateReleaseMs, kPollMs, level(1))) result = SELFTEST_ERR_BUTTON;
        }
    }
    releaseLine(kButtonGpio);
    return result;
}

int selftestStatusLed(int stage, int, void*)
{
    gpioLineInitOutput(kLedRed);
    gpioLineInitOutput(kLedGreen);
    // Each step sets both LED lines and asks about the expected colour. Per the table, a line at 0
    // is the lit colour and both lines at 1 is dark.
    struct Step {
        int red, green;
        const char* question;
        int failure;
    } steps[] = {
        {1, 0, "Отправьте латинскую \"y\" в консоль если светодиод \"STAT\" горит ЗЕЛЕНЫМ\n",
         SELFTEST_ERR_STATLED_GREEN},
        {0, 1, "Отправьте латинскую \"y\" в консоль если светодиод \"STAT\" горит КРАСНЫМ\n", SELFTEST_ERR_STATLED_RED},
        {1, 1, "Отправьте латинскую \"y\" в консоль если светодиод \"STAT\" выключился\n", SELFTEST_ERR_STATLED_OFF},
    };
    int result = SELFTEST_OK;
    for (const Step& s : steps) {
        gpioLineLevelSet(kLedRed, s.red);
        gpioLineLevelSet(kLedGreen, s.green);
        sendMessageToUser(stage, "%s", s.question);
        // The first refused answer returns its step's code and skips the remaining steps. Both
        // lines are released either way.
        if (!operatorConfirm(stage)) {
            result = s.failure;
            break;
        }
    }
    releaseLine(kLedRed);
    releaseLine(kLedGreen);
    return result;
}

int selftestDisplay(int stage, int, void*)
{
    sendCheckerboardToDisplay();
    sendMessageToUser(stage,
                      "Отправьте латинскую \"y\" в консоль если шахматная доска на дисплее отображается корректно\n");
    // The inverted pattern is shown only after the plain one is confirmed.
    if (!operatorConfirm(stage)) return SELFTEST_ERR_CHECKERBOARD;
    sendInversedCheckerboardToDisplay();
    sendMessageToUser(stage, "Отправьте латинскую \"y\" в консоль если шахматная доска отразилась по цвету\n");
    if (!operatorConfirm(stage)) return SELFTEST_ERR_CHECKERBOARD_INV;
    return SELFTEST_OK;
}

int selftestDisplayButtons(int stage, int, void*)
{
    // Each key pairs the code that getDisplayButtonInput waits for with the operator's message and
    // the display prompt.
    struct Key {
        int code;
        const char* message;
        void (*prompt)(void);
    } keys[] = {
        {103, "Нажмите кнопку ВВЕРХ на дисплее (ближе к краю платы)\n", sendPressUpButton},
        {28, "Нажмите кнопку ВВОД на дисплее (средняя кнопка)\n", sendPressEnterButton},
        {108, "Нажмите кнопку ВНИЗ на дисплее (ближе к середине платы)\n", sendPressDownButton},
    };
    for (const Key& k : keys) {
        sendMessageToUser(stage, "%s", k.message);
        k.prompt();
        int rc = getDisplayButtonInput(k.code);
        // A non-zero result from getDisplayButtonInput is returned as is and ends the test.
        if (rc != 0) return rc;
    }
    return SELFTEST_OK;
}

// Shift 0 keeps the SD codes themselves.
int selftestSD(int stage, int, void*) { return storagePortTest(stage, STORAGE_PORT_SD, SELFTEST_ERR_SD_MISSING, 0); }

int selftestUsbA(int stage, int, void*)
{
    // USB-A port 2 is tested only if port 1 passes. Shifts 3 and 6 keep the two ports' codes
    // apart.
    int rc = storagePortTest(stage, STORAGE_PORT_USBA1, SELFTEST_ERR_USB2_MISSING, 3);
    if (rc != SELFTEST_OK) return rc;
    return storagePortTest(stage, STORAGE_PORT_USBA2, SELFTEST_ERR_USB3_MISSING, 6);
}

int selftestUsbC(int stage, int, void*)
{
    return storagePortTest(stage, STORAGE_PORT_USBC, SELFTEST_ERR_USBC_MISSING, 9);
}

int selftestPhases(int stage, int, void*)
{
    // The model code, not the hardware version, tells how many phases are metered.
    char model[64] = {};
    pduModelStringGet(model, sizeof model);
    // "3MC3-32" is checked first and gives 3 channels; "3MC3-3x32" gives 1. Any other model checks
    // no channels and passes.
    int channels = strstr(model, "3MC3-32") ? 3 : strstr(model, "3MC3-3x32") ? 1 : 0;
    for (int i = 0; i < channels; ++i) {
        int32_t v = emeterReadVoltage(i);
        // The limits are inclusive. The first channel outside them fails as SELFTEST_ERR_PHASE +
        // i, while its message counts from 1.
        if (v < 18000 || v > 26000) {
            sendMessageToUser(stage, "Нет напряжения на VM%d\n", i + 1);
            return SELFTEST_ERR_PHASE + i;
        }
    }
    return SELFTEST_OK;
}

int selftestEeprom(int, int, void*)
{
    // A missing chip is reported before the test runs. A non-zero eepromTest result passes.
    if (!eepromExists()) return SELFTEST_ERR_EEPROM_MISSING;
    return eepromTest() ? SELFTEST_OK : SELFTEST_ERR_EEPROM;
}

int selftestLan2(int stage, int, void*)
{
    const std::string speedPath = sysPath(kEth1Speed);
    // A missing speed file is reported as eth1 missing, before any other step.
    if (!pdu_file_exist(speedPath.c_str())) return SELFTEST_ERR_LAN2_MISSING;
    const bool second = stage == SELFTEST_STAGE_SECOND;
    // Only the second stage brings eth1 up and appends a default route through it. The results of
    // both programs are ignored.
    if (second) {
        const char* ifup[] = {"/sbin/ifup", "eth1", nullptr};
        const char* route[] = {"/sbin/ip", "route", "append", "default", "via", "192.168.1.1", "dev", "eth1", nullptr};
        pduProgramRun(ifup, true);
        pduProgramRun(route, true);
        sleepMs(100);
    }
    char text[65] = {};
    // At most 64 characters are read into the zeroed 65-byte buffer, so the text stays terminated.
    if (pdu_file_read(speedPath.c_str(), text, sizeof text - 1) <= 0) return SELFTEST_ERR_INTERNAL;
    char* end = nullptr;
    errno = 0;
    long speed = strtol(text, &end, 10);
    while (end && (*end == '\n' || *end == ' ')) ++end;
    // After trailing newlines and spaces are skipped, the whole text must be a number from 0 to
    // 10000. For example, "1000\n" passes, while empty text or "1000 Mb" gives
    // SELFTEST_ERR_INTERNAL.
    if (end == text || !end || *end != '\0' || errno != 0 || speed < 0 || speed > 10000) return SELFTEST_ERR_INTERNAL;
    if (speed < kLan2MinSpeed) return SELFTEST_ERR_LAN2_SPEED;
    // The first stage passes on speed alone. The server ping runs only at the second stage.
    if (!second) return SELFTEST_OK;
    const char* ping[] = {"/bin/ping", "-I", "eth1", "-q", "-c", "5", "-i", "0.2", "-W", "1", VA_SERVER_DEFAULT_ADDRESS,
                          nullptr};
    // The ping program runs again until it exits with 0 or the 2000 ms poll limit passes.
    return pollUntil(2000, 10, [&] { return pduProgramRun(ping, true) == 0; }) ? SELFTEST_OK : SELFTEST_ERR_LAN2_SERVER;
}

int selftestVoltageDetector(int stage, int, void*)
{
    // The expander's folder, taken under setSysRoot's root, must exist before the stand's relays
    // are touched.
    if (!pdu_file_exist(sysPath(kExpanderFolder).c_str())) return SELFTEST_ERR_EXPANDER_MISSING;
    // The relays go all off, then to the odd pattern. The number in each message tells which write
    // failed.
    if (!relaysWrite(kRelaysOff)) {
        sendMessageToUser(stage, "Не удалось включить реле на релейной плате стенда {1}\n");
        return SELFTEST_ERR_STAND_METER;
    }
    if (!relaysWrite(kRelaysOdd)) {
        sendMessageToUser(stage, "Не удалось включить реле на релейной плате стенда {2}\n");
        return SELFTEST_ERR_STAND_METER;
    }
    int result = detectorCheck(kDetectorOddBits);
    if (result == SELFTEST_OK) {
        if (!relaysWrite(kRelaysEven)) {
            sendMessageToUser(stage, "Не удалось включить реле на релейной плате стенда {3}\n");
            result = SELFTEST_ERR_STAND_METER;
        } else {
            result = detectorCheck(kDetectorEvenBits);
        }
    }
    // All relays are switched on at the end, whatever the result, and this write's own result is
    // ignored.
    relaysWrite(kRelaysOn);
    return result;
}
