// Energy-meter calibration against the test stand, and the stand's bus
// (selfcheck/calibration.h).
#include "selfcheck/calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "board.h"
#include "internal.h"
#include "pdu/files.h"
#include "rawframe.h"
#include "selfcheck/clock.h"
#include "selfcheck/selfcheck.h"

using namespace selfcheck;

namespace {

// Unit address of the stand's meter. meterRead drops any answer whose first byte names another
// unit or whose second byte is not the read-input function.
constexpr uint8_t kMeterUnit = 3;
constexpr uint16_t kRegVoltage = MDU_REG_VOLTAGE;
constexpr uint16_t kRegDetect = 1;
constexpr uint16_t kRegCurrent = MDU_REG_CURRENT;
constexpr uint16_t kRegSwitch1 = 0x0500;
constexpr uint16_t kRegSwitch2 = 0x0501;
// A current reading above 100 on any of 5 reads, 150 ms apart, counts as mains on the stand. The
// longest check is 5 reads with 4 pauses, 600 ms of pauses in all.
constexpr int kPoweredCurrent = 100;  // above: the stand has mains
constexpr int kPoweredTries = 5;
// The stand's meter is asked this many times before the board's test ends
// for want of it: one lost or late answer on the line is not a missing meter.
constexpr int kDetectTries = 3;
constexpr int kPoweredPauseMs = 150;
// switchSet reads a switch back up to 3 times, writing it again and pausing 50 ms after each
// mismatch.
constexpr int kSwitchReads = 3;
constexpr int kSwitchPauseMs = 50;
// standValue takes 10 readings with 9 pauses of 70 ms, so each reference value costs 630 ms of
// pauses.
constexpr int kStandReadings = 10;
constexpr int kStandReadingPauseMs = 70;
constexpr int kChannelTries = 5;
// A channel passes when |stand - chip| / stand is at most 0.1 %. For example, stand 23000 against
// chip 23020 deviates about 0.087 % and passes.
constexpr double kMaxDeviation = 0.001;
// Computed gains are clamped to 1000..65535, so they always fit the uint16_t gain.
constexpr uint32_t kMinGain = 1000;
constexpr uint32_t kMaxGain = 65535;
constexpr int32_t kChipTooLow = 9;  // at or below: the chip's gain is no base
// Pause after gain writes before the chip is read again.
constexpr int kSettleMs = 200;
// Both folders are looked up through sysPath, so a root set by setSysRoot is prefixed to them.
constexpr const char* kEmeter1Folder = "/sys/kernel/m90e32as_emeter/";
constexpr const char* kEmeter2Folder = "/sys/kernel/m90e32as_emeter//channel4";

// Default stand link on the rig's serial line. setStandLink swaps the pointer, and nullptr
// restores this one.
rawframe::BoardLink boardLink(kRigLine);
rawframe::Link* standBus = &boardLink;
// Default-constructed, so sysPath returns the path unchanged until setSysRoot is called.
std::string sysRoot;

enum class Kind { Voltage, Current };

// Per-channel calibration state: the gains last written, which are the ones saved, and which kinds
// passed.
struct ChannelRecord {
    uint8_t channel;
    uint8_t voltageDone;
    uint8_t currentDone;
    uint16_t currentGain;
    uint16_t voltageGain;
};

const char* kindText(Kind k) { return k == Kind::Voltage ? "напряжение" : "ток"; }

// Reads one input register. A value comes back only for an answer of exactly 7 bytes that rawframe
// judges good, with this unit and function. tries goes to exchange for retries.
std::optional<uint16_t> meterRead(rawframe::Link& link, uint16_t reg, int tries = 1)
{
    rawframe::Frame frame = rawframe::readRegisters(kMeterUnit, rawframe::kReadInput, reg, 1);
    uint8_t answer[rawframe::kCapacity];
    int got = rawframe::exchange(link, frame, answer, sizeof answer, tries);
    if (got != 7 || !rawframe::answerGood(answer, got) || answer[0] != kMeterUnit || answer[1] != rawframe::kReadInput)
        return std::nullopt;
    // Bytes 3 and 4 hold the value high byte first; 0x09 0xC4 gives 2500.
    return uint16_t(answer[3] << 8 | answer[4]);
}

std::optional<uint16_t> standRead(uint16_t reg) { return meterRead(standLink(), reg); }

// A line at the stand's settings (closed first: another program's settings
// on this process's entry do not count).
bool standLineOpen(int number)
{
    SerialBusEntry* line = serialGetHandler(number);
    if (!line) return false;
    serialDisconnect(line);
    serialDeInit(line);
    line->baud = 115200;
    line->dataBits = 8;
    line->stopBits = 1;
    line->parity = 'N';
    line->mode = 1;
    line->timeout = 2;
    // True only when serialInit returns 0.
    return serialInit(line) == 0;
}

// 0 when the answer was not valid.
uint16_t standMeterRead(uint16_t reg) { return standRead(reg).value_or(0); }

void standRegisterWrite(uint16_t reg, uint16_t value)
{
    // Confirmed by reading back, not by the echo.
    rawframe::sendOnce(standLink(), rawframe::writeSingle(kMeterUnit, reg, value));
}

bool standMeterDetect() { return meterRead(standLink(), kRegDetect, kDetectTries).has_value(); }

bool standPowered()
{
    for (int i = 0; i < kPoweredTries; ++i) {
        if (i > 0) sleepMs(kPoweredPauseMs);
        // A failed read yields 0, which counts as no mains.
        if (standMeterRead(kRegCurrent) > kPoweredCurrent) return true;
    }
    return false;
}

// Ten readings; the lowest and highest dropped, the mean of the rest.
uint32_t standValue(Kind kind)
{
    uint32_t r[kStandReadings];
    for (int i = 0; i < kStandReadings; ++i) {
        if (i > 0) sleepMs(kStandReadingPauseMs);
        r[i] = standMeterRead(kind == Kind::Voltage ? kRegVoltage : kRegCurrent);
    }
    // After sorting, r[0] and r[9] are dropped and the middle 8 averaged. One failed read (0) is
    // dropped as the lowest, but two leave a 0 in the mean. Readings 2300 x8 plus 0 and 9999 give
    // 2300.
    std::sort(r, r + kStandReadings);
    uint32_t sum = 0;
    for (int i = 1; i < kStandReadings - 1; ++i) sum += r[i];
    uint32_t value = sum / (kStandReadings - 2);
    // Stand current is multiplied by 10 before it is compared with the chip, so a mean of 45 gives
    // 450.
    return kind == Kind::Current ? value * 10 : value;
}

uint32_t chipValue(int ch, Kind kind)
{
    int32_t v = kind == Kind::Voltage ? emeterReadVoltage(ch) : emeterReadCurrent(ch);
    // Negative or zero chip readings become 0, which the correction treats as too low.
    return v > 0 ? uint32_t(v) : 0;
}

uint16_t chipGain(int ch, Kind kind)
{
    return kind == Kind::Voltage ? emeterReadVoltageGain(ch) : emeterReadCurrentGain(ch);
}

void chipGainWrite(int ch, Kind kind, uint16_t gain)
{
    if (kind == Kind::Voltage)
        emeterWriteVoltageGain(ch, gain);
    else
        emeterWriteCurrentGain(ch, gain);
}

// Relative to the stand's value; callers skip stand == 0, so there is no division by zero.
double deviation(uint32_t stand, uint32_t chip) { return std::fabs(double(stand) - double(chip)) / double(stand); }

bool meterChannelCalibrate(ChannelRecord& record, Kind kind, int tries)
{
    const int ch = record.channel;
    const int stage = SELFTEST_STAGE_SECOND;  // calibration always talks on standard output
    const uint16_t defaultGain = kind == Kind::Voltage ? EMETER_DEFAULT_VOLTAGE_GAIN : EMETER_DEFAULT_CURRENT_GAIN;
    bool done = false;
    // Each try measures; when outside the limit it computes a gain from the ratio, writes it,
    // waits and measures again. The last try only measures and judges.
    for (int i = 1; i <= tries && !done; ++i) {
        uint32_t chip = chipValue(ch, kind);
        uint16_t gain = chipGain(ch, kind);
        uint32_t stand = standValue(kind);
        if (stand == 0) {
            // No reference to compare with: this try cannot judge or correct.
            sendMessageToUser(stage, "Канал %d (%s), попытка %d/%d: MDU = 0, eMeter = %u, коэффициент = %u\n", ch + 1,
                              kindText(kind), i, tries, chip, gain);
            continue;
        }
        double dev = deviation(stand, chip);
        sendMessageToUser(
            stage, "Канал %d (%s), попытка %d/%d: MDU = %u, eMeter = %u, коэффициент = %u, отклонение = %.3f%%\n",
            ch + 1, kindText(kind), i, tries, stand, chip, gain, dev * 100);
        if (dev <= kMaxDeviation) {
            done = true;
            break;
        }
        // On the last try nothing is written, so a final failure leaves the gain of the previous
        // try in the chip.
        if (i >= tries) break;
        uint32_t base = gain;
        // When the chip shows 9 or less, its current gain is not trusted as a base and the default
        // gain is used instead.
        if (int32_t(chip) <= kChipTooLow) {
            base = defaultGain;
            sendMessageToUser(
                stage, "Внимание: eMeter показывает %u, используем дефолтный коэффициент %u для расчета\n", chip, base);
        }
        uint32_t next = base;
        if (chip != 0) {
            // New gain = stand / chip * base. For example, stand 23000, chip 22770 and gain 20000
            // give 20202 (truncated).
            double computed = double(stand) / double(chip) * double(base);
            next = computed < kMinGain ? kMinGain : computed > kMaxGain ? kMaxGain : uint32_t(computed);
        }
        sendMessageToUser(stage, "Корректируем коэффициент: старый = %u, новый = %u\n", gain, next);
        (kind == Kind::Voltage ? record.voltageGain : record.currentGain) = uint16_t(next);
        chipGainWrite(ch, kind, uint16_t(next));
        sleepMs(kSettleMs);
        chip = chipValue(ch, kind);
        stand = standValue(kind);
        // No reference after the correction: done stays false and the next try starts over.
        if (stand == 0) continue;
        dev = deviation(stand, chip);
        sendMessageToUser(stage, "После корректировки: MDU = %u, eMeter = %u, отклонение = %.3f%%\n", stand, chip,
                          dev * 100);
        // A pass here ends the loop through its condition.
        done = dev <= kMaxDeviation;
    }
    if (!done) {
        sendMessageToUser(stage, "Не удалось откалибровать канал %d (%s) после %d попыток!\n", ch + 1, kindText(kind),
                          tries);
        return false;
    }
    sendMessageToUser(stage, "Канал %d (%s) откалиброван успешно.\n", ch + 1, kindText(kind));
    (kind == Kind::Voltage ? record.voltageDone : record.currentDone) = 1;
    return true;
}

int meterCalibrate(int nv, int nc)
{
    const int stage = SELFTEST_STAGE_SECOND;
    const int n = std::max(nv, nc);
    ChannelRecord records[EMETER_CHANNELS] = {};
    sendMessageToUser(stage, "Читаем текущие коэффициенты из микросхемы...\n");
    for (int ch = 0; ch < n; ++ch) {
        uint16_t v = emeterReadVoltageGain(ch);
        uint16_t c = emeterReadCurrentGain(ch);
        // A gain of 0 or 0xFFFF is replaced by the default, and each channel's gain is written
        // back, so every channel starts from a usable gain.
        if (v == 0 || v == 0xFFFF) v = EMETER_DEFAULT_VOLTAGE_GAIN;
        if (c == 0 || c == 0xFFFF) c = EMETER_DEFAULT_CURRENT_GAIN;
        emeterWriteVoltageGain(ch, v);
        emeterWriteCurrentGain(ch, c);
        records[ch] = {uint8_t(ch), 0, 0, c, v};
        sendMessageToUser(stage, "Канал %d: v_gain = %u, c_gain = %u\n", ch + 1, v, c);
    }
    sleepMs(kSettleMs);
    sendMessageToUser(stage, "Начинаем последовательную калибровку каналов...\n");
    // Per channel, voltage comes before current. The first failure returns
    // SELFTEST_ERR_CALIBRATION + ch (channel 3, ch 2, gives 112), and nothing is saved.
    for (int ch = 0; ch < n; ++ch) {
        if (ch < nv) {
            sendMessageToUser(stage, "\n");
            if (!meterChannelCalibrate(records[ch], Kind::Voltage, kChannelTries)) return SELFTEST_ERR_CALIBRATION + ch;
        }
        if (ch < nc) {
            sendMessageToUser(stage, "\n");
            if (!meterChannelCalibrate(records[ch], Kind::Current, kChannelTries)) return SELFTEST_ERR_CALIBRATION + ch;
        }
    }
    // Zeroed; only the kinds and channels calibrated here are filled, and the rest stay 0 in what
    // is saved.
    EmeterCalibration stored = {};
    for (int ch = 0; ch < n; ++ch) {
        if (ch < nv) stored.channel[ch].voltageGain = records[ch].voltageGain;
        if (ch < nc) stored.channel[ch].currentGain = records[ch].currentGain;
    }
    if (emeterCalibrationSettingsSave(&stored) != 0) {
        sendMessageToUser(stage, "\nНе удалось сохранить калибровку!\n");
        return SELFTEST_ERR_INTERNAL;
    }
    sendMessageToUser(stage, "\nКалибровка прошла успешно!\n");
    return SELFTEST_OK;
}

int calibrationTest(int nv, int nc, bool secondChip)
{
    const int stage = SELFTEST_STAGE_SECOND;
    int result = SELFTEST_OK;
    if (!standBusOpen()) {
        sendMessageToUser(stage, "Не удалось связаться с измерителем стенда! Завершаем тест...\n");
        result = SELFTEST_ERR_STAND_METER;
    } else if (!pdu_file_exist(sysPath(kEmeter1Folder).c_str())) {
        sendMessageToUser(stage, "Микросхема Emeter #1 не найдена! Завершаем тест...\n");
        result = SELFTEST_ERR_EMETER1_MISSING;
    } else if (secondChip && !pdu_file_exist(sysPath(kEmeter2Folder).c_str())) {
        sendMessageToUser(stage, "Микросхема Emeter #2 не найдена! Завершаем тест...\n");
        result = SELFTEST_ERR_EMETER2_MISSING;
    } else if (!standMeterDetect()) {
        sendMessageToUser(stage, "Не удалось обнаружить измеритель стенда! Завершаем тест...\n");
        result = SELFTEST_ERR_STAND_MISSING;
    } else if (!standPowered()) {
        sendMessageToUser(stage, "Нет питания у стенда! Завершаем тест...\n");
        result = SELFTEST_ERR_STAND_UNPOWERED;
    } else {
        result = meterCalibrate(nv, nc);
    }
    standBusClose();
    return result;
}

// Writes a switch until it reads back as wanted (3 reads).
bool switchSet(uint16_t reg, uint16_t wanted)
{
    // Written once before the first read, then again after each read that fails or differs.
    standRegisterWrite(reg, wanted);
    for (int i = 0; i < kSwitchReads; ++i) {
        auto value = standRead(reg);
        if (value && *value == wanted) return true;
        standRegisterWrite(reg, wanted);
        sleepMs(kSwitchPauseMs);
    }
    return false;
}

}  // namespace

namespace selfcheck {

// Returns whatever link is installed now; tests replace it through setStandLink.
rawframe::Link& standLink() { return *standBus; }
void setStandLink(rawframe::Link* l) { standBus = l ? l : &boardLink; }
void setSysRoot(const std::string& root) { sysRoot = root; }
std::string sysPath(const char* path) { return sysRoot + path; }

}  // namespace selfcheck

bool standBusOpen() { return standLineOpen(kRigLine); }

void standBusClose()
{
    SerialBusEntry* line = serialGetHandler(kRigLine);
    if (!line) return;
    // The line is deinitialized, set back to the rig settings in mode 1 and connected again.
    serialDeInit(line);
    initSerialForImitator(line, 1);
    serialConnect(line);
}

// Channel counts per model: M1 has 3 voltage and 3 current channels, M2 1 and 1, M3 6 and 6 plus
// the second chip's check. stage, board and arg are ignored.
int selftestEmeterCalibrationM1(int, int, void*) { return calibrationTest(3, 3, false); }
int selftestEmeterCalibrationM2(int, int, void*) { return calibrationTest(1, 1, false); }
int selftestEmeterCalibrationM3(int, int, void*) { return calibrationTest(6, 6, true); }

int mduPowerOnOff(int on)
{
    const uint16_t wanted = on ? 1 : 0;
    standBusOpen();
    // The second switch is written only when the first read back correctly. The result is 1 only
    // when both switches hold the wanted value.
    bool ok = switchSet(kRegSwitch1, wanted) && switchSet(kRegSwitch2, wanted);
    standBusClose();
    return ok ? 1 : 0;
}

// Returns -1 when value is null or the line does not open, -2 without a valid answer, and 0 with
// *value set. In every case the line is left disconnected and deinitialized, not returned to the
// rig settings.
int mduMeterRegisterRead(int line, uint16_t reg, uint16_t* value)
{
    int result = -1;
    if (value && standLineOpen(line)) {
        // A link of its own on the given line, so setStandLink has no effect on this read.
        rawframe::BoardLink link(line);
        const std::optional<uint16_t> read = meterRead(link, reg);
        result = read ? 0 : -2;
        if (read) *value = *read;
    }
    if (SerialBusEntry* entry = serialGetHandler(line)) {
        serialDisconnect(entry);
        serialDeInit(entry);
    }
    return result;
}
