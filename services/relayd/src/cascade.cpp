/*
 * Carries out the bus procedures of a cascaded unit. Reads go through a temporary device whose
 * answer bytes land in one shared buffer that wordAt decodes; writes go through a temporary device
 * or as single raw frames. Writes of the model, the sockets commit and each calibration value are
 * each preceded by an access key frame. Calibration gains travel as the gain times 10000, in
 * register triples per bank or load. Results are 1 for success and 0 for failure, with syslog
 * naming the failed step, and the sockets and calibration reads zero their output before filling
 * it.
 */
#include "cascade.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bus.h"
#include "mdu.h"
#include "pdu/model.h"
#include "pdu/util.h"
#include "timing.h"

namespace relayd {

namespace {

// Starts at the default key until cpduAccessKeySet replaces it; cpduAccessKeySend splits it high
// word first.
uint32_t gAccessKey = kCpduDefaultAccessKey;

// Answer data of the last read (one read at a time: busLock is held).
std::vector<uint8_t> gReadData;

// Read-task callback: copies the answer bytes into gReadData, replacing any earlier answer, so
// wordAt can decode them after the device is removed.
int keepData(void*, const uint8_t* data, int length)
{
    gReadData.assign(data, data + length);
    return 1;
}

// A read through a temporary device: 1 answered (data in gReadData), 0 not,
// -1 no device.
int readRegisters(uint8_t address, uint8_t function, uint16_t reg, uint16_t count, int tries)
{
    // Cleared first so that an earlier read's bytes never count: the result is 1 only when
    // deviceRun returned 1 within tries attempts and bytes arrived. With tries 0 nothing is sent
    // and the result is 0.
    gReadData.clear();
    void* dev = bus().deviceAdd(address, nullptr);
    if (dev == nullptr) return -1;
    bus().deviceAddReadTask(dev, function, reg, count, keepData);
    int result = 0;
    // Stops at the first run that returns 1; with tries 5 and two failed runs, three runs are
    // made.
    for (int t = 0; t < tries && result != 1; ++t) result = bus().deviceRun(dev);
    // Removed whatever the outcome, so the temporary device is never left added.
    bus().deviceRemove(dev);
    return result == 1 && !gReadData.empty() ? 1 : 0;
}

// Word k sits big-endian in bytes 1+2k and 2+2k, after one leading byte that is not decoded, and a
// word beyond the answer reads as 0. Word 25, the last model word, needs bytes 51 and 52, so at
// least 53 bytes, which is why cpduModelRead demands more than 52.
uint16_t wordAt(int index)
{
    size_t pos = 1 + 2 * (size_t)index;
    if (pos + 1 >= gReadData.size()) return 0;
    return (uint16_t)(gReadData[pos] << 8 | gReadData[pos + 1]);
}

// One register written as a single raw frame, without a temporary device; tries is handed to
// rawframe::send.
bool rawWrite6(uint8_t address, uint16_t reg, uint16_t value, int tries)
{
    return rawframe::send(bus(), rawframe::writeSingle(address, reg, value), tries);
}

// A write through a temporary device: 1 written, 0 not, -1 no device.
int writeRegisters(uint8_t address, uint16_t reg, const uint16_t* values, int count, int tries)
{
    void* dev = bus().deviceAdd(address, nullptr);
    if (dev == nullptr) return -1;
    // One value goes as a single-register write task, more as a multiple-register task; either way
    // the device runs up to tries times until a run returns 1, and is then removed.
    if (count == 1)
        bus().deviceAddWriteTask(dev, reg, values[0]);
    else
        bus().deviceAddWriteRegisters(dev, reg, values, count);
    int result = 0;
    for (int t = 0; t < tries && result != 1; ++t) result = bus().deviceRun(dev);
    bus().deviceRemove(dev);
    return result == 1 ? 1 : 0;
}

// Scales by 10000 and truncates, so 1.5 gives 15000. Zero, negative and NaN gains give 0, since
// !(v > 0) also holds for NaN, and from 6.5535 up the word stays at 65535.
uint16_t gainWord(float gain)
{
    float v = gain * 10000.0f;
    if (!(v > 0)) return 0;
    if (v >= 65535.0f) return 65535;
    return (uint16_t)v;
}

}  // namespace

void cpduAccessKeySet(uint32_t key) { gAccessKey = key; }
uint32_t cpduAccessKey() { return gAccessKey; }

// Two-bit codes: 1 Schuko, 2 C13, 3 C19, and 0 or anything else means no socket. socketTypeToBus
// maps every other type to 0, which cpduSocketsConfigRead takes as the end of a module's sockets.
SocketType_t socketTypeFromBus(unsigned code)
{
    switch (code) {
    case 1: return SOCKET_TYPE_SCHUKO;
    case 2: return SOCKET_TYPE_C13;
    case 3: return SOCKET_TYPE_C19;
    default: return SOCKET_TYPE_NONE;
    }
}

unsigned socketTypeToBus(SocketType_t type)
{
    switch (type) {
    case SOCKET_TYPE_C13: return 2;
    case SOCKET_TYPE_C19: return 3;
    case SOCKET_TYPE_SCHUKO: return 1;
    default: return 0;
    }
}

int cpduAccessKeySend(uint8_t address)
{
    // High word first: key 0x12345678 goes as 0x1234 to kRegAccessKey and 0x5678 to the next
    // register, with 2 tries.
    const uint16_t key[2] = {(uint16_t)(gAccessKey >> 16), (uint16_t)gAccessKey};
    return rawframe::send(bus(), rawframe::writeMultiple(address, kRegAccessKey, key, 2), 2) ? 1 : 0;
}

int cpduModelRead(CpduRecord* unit, ProgressFn progress)
{
    // 26 registers, two characters each, with 5 tries; rc < 0 only when the temporary device could
    // not be added.
    int rc = readRegisters(unit->baseAddress, 3, kRegModelText, 26, 5);
    int good = 0;
    if (rc < 0) {
        syslog(LOG_ERR, "Can't alloc memory for modbus driver for read CPDU model");
    } else if (rc == 0 || gReadData.size() <= 52) {
        syslog(LOG_ERR, "Can't read CPDU model, address: %u", unit->baseAddress);
    } else {
        // 53 zeroed bytes keep the 52 characters terminated. Each word gives its low byte to
        // character 2k and its high byte to 2k+1, the layout cpduModelWrite writes.
        char text[53] = {};
        for (int k = 0; k < 26; ++k) {
            uint16_t w = wordAt(k);
            text[2 * k] = (char)(w & 0xFF);
            text[2 * k + 1] = (char)(w >> 8);
        }
        syslog(LOG_INFO, "CPDU%u model: %s\n", unit->cpduId, text);
        if (modelParse(text, &unit->modelSettings) != 0) {
            syslog(LOG_ERR, "CPDU%u model parse error", unit->cpduId);
            // Cleared on a parse failure, so the flags read 0 below and the unit counts as bad;
            // unit->model keeps its earlier text.
            std::memset(&unit->modelSettings, 0, sizeof unit->modelSettings);
        } else {
            pduCopyField(unit->model, text);
        }
        good = (unit->modelSettings.flags & kModelHasMdu) ? 1 : 0;
        if (!good) syslog(LOG_ERR, "Bad CPDU model, address: %u", unit->baseAddress);
    }
    // The progress callback runs once, whatever the outcome.
    if (progress) progress();
    return good;
}

int cpduModelWrite(uint8_t address, const char* model)
{
    // The key goes first; if it fails, nothing else is sent.
    if (!cpduAccessKeySend(address)) {
        syslog(LOG_ERR, "Can't send access key before writing CPDU model, address: %u", address);
        return 0;
    }
    // At most 52 characters, zero-padded and unterminated, and a null model writes 26 zero
    // registers. The uint8_t casts keep characters above 0x7F from sign-extending into the high
    // byte; "AB" makes register 0 hold 0x4241.
    char text[52] = {};
    if (model != nullptr) std::memcpy(text, model, strnlen(model, sizeof text));
    uint16_t regs[26];
    for (int k = 0; k < 26; ++k) regs[k] = (uint16_t)((uint8_t)text[2 * k] | (uint8_t)text[2 * k + 1] << 8);
    int rc = writeRegisters(address, kRegModelText, regs, 26, 5);
    if (rc < 0) {
        syslog(LOG_ERR, "Can't alloc memory for modbus driver for write CPDU model");
        return 0;
    }
    if (rc == 0) syslog(LOG_ERR, "Can't write CPDU model, address: %u", address);
    return rc;
}

int cpduSocketsConfigWrite(uint8_t address, const CpduConfig* entry)
{
    // Header, then per module slot its model and its socket types (2 bits a
    // socket, the first 8); the block ends with the model register of slot 9.
    uint16_t regs[20] = {};
    // The module count is capped at kCpduMaxModules and the header's low byte holds twice the
    // count: 3 modules give 0x0106, which cpduSocketsConfigRead halves again. Unused slots stay 0,
    // and all 20 registers are written every time.
    unsigned mduNum = entry->mduNum < kCpduMaxModules ? entry->mduNum : kCpduMaxModules;
    regs[0] = (uint16_t)(0x0100 | (2 * mduNum));
    for (unsigned j = 0; j < mduNum; ++j) {
        const MduConfig& m = entry->mdu[j];
        regs[1 + 2 * j] = (uint16_t)(m.modelHi << 8 | m.modelLow);
        uint16_t sockets = 0;
        // Socket k takes bits 2k and 2k+1, at most 8 sockets in 16 bits: a Schuko then a C13 give
        // 1 | 2<<2 = 0x0009.
        for (unsigned k = 0; k < m.loadNum && k < 8 && k < (unsigned)kMduMaxLoads; ++k)
            sockets |= (uint16_t)(socketTypeToBus(m.load[k].socketType) << (2 * k));
        regs[2 + 2 * j] = sockets;
    }
    int rc = writeRegisters(address, kRegSocketsConfig, regs, 20, 2);
    if (rc < 0) {
        syslog(LOG_ERR, "Can't alloc memory for modbus driver for write CPDU basic config");
        return 0;
    }
    // The block itself is written without the key; the key goes only before the commit, and a
    // failure of either returns 0 with no commit sent.
    if (rc == 0 || !cpduAccessKeySend(address)) return 0;
    const uint16_t commit = 0;
    // The commit writes 0 to kRegSocketsCommit, and its 1 or 0 is the result.
    rc = writeRegisters(address, kRegSocketsCommit, &commit, 1, 2);
    if (rc < 0) {
        syslog(LOG_ERR, "Can't alloc memory for modbus driver for commit CPDU basic config");
        return 0;
    }
    return rc;
}

int cpduSocketsConfigRead(uint8_t address, CpduConfig* entry)
{
    // Zeroed first, so every failure returns 0 with an empty entry. The header is read alone to
    // learn how many module pairs follow.
    std::memset(entry, 0, sizeof *entry);
    syslog(LOG_INFO, "Reading CPDU sockets config from MDU with addr %u", address);
    int rc = readRegisters(address, 3, kRegSocketsConfig, 1, 2);
    if (rc < 0) {
        syslog(LOG_ERR, "Can't alloc memory for modbus driver for read CPDU factory sockets config");
        return 0;
    }
    // A failed header read gives 0 modules and the "Can't read" message; a header whose low byte
    // is 0 or 1 gives 0 modules and the other message.
    unsigned mduNum = rc == 1 ? (wordAt(0) & 0xFF) / 2 : 0;
    if (mduNum > (unsigned)kCpduMaxModules) mduNum = kCpduMaxModules;
    if (mduNum == 0) {
        syslog(LOG_ERR, rc == 1 ? "CPDU doesnt have mdu in sockets config" : "Can't read sockets config from CPDU");
        return 0;
    }
    syslog(LOG_INFO, "MDU num in config: %u", mduNum);
    entry->mduNum = (uint8_t)mduNum;
    // Slot j is given address + j, consecutive from the unit's address.
    for (unsigned j = 0; j < mduNum; ++j) entry->mdu[j].address = (uint8_t)(address + j);
    rc = readRegisters(address, 3, (uint16_t)(kRegSocketsConfig + 1), (uint16_t)(2 * mduNum), 2);
    if (rc < 0) {
        syslog(LOG_ERR, "Can't alloc memory for modbus driver for read CPDU config");
        return 0;
    }
    // Needs the leading byte plus 4 bytes a module, so 3 modules need at least 13 bytes.
    if (rc != 1 || gReadData.size() <= 4 * mduNum) {
        syslog(LOG_ERR, "Can't read MDU models and sockets type");
        return 0;
    }
    static const char* const kWords[4] = {"unknown", "schuko", "c13", "c19"};
    for (unsigned j = 0; j < mduNum; ++j) {
        MduConfig& m = entry->mdu[j];
        uint16_t model = wordAt((int)(2 * j)), sockets = wordAt((int)(2 * j + 1));
        m.modelHi = (uint8_t)(model >> 8);
        m.modelLow = (uint8_t)model;
        while (m.loadNum < 6 && ((sockets >> (2 * m.loadNum)) & 3) != 0) ++m.loadNum;
        syslog(LOG_INFO, "MDU addr %u has model %u.%u sockets num: %u", m.address, m.modelHi, m.modelLow, m.loadNum);
        for (unsigned k = 0; k < m.loadNum; ++k) {
            unsigned code = (sockets >> (2 * k)) & 3;
            m.load[k].socketType = socketTypeFromBus(code);
            if (code == 0)
                syslog(LOG_INFO, "MDU addr %u socket%u has unknown type", m.address, k + 1);
            else
                syslog(LOG_INFO, "MDU addr %u socket%u has type %s", m.address, k + 1, kWords[code]);
        }
    }
    return 1;
}

int cpduCalibrationRead(uint8_t address, PduCalibrationConfig* rec)
{
    std::memset(rec, 0, sizeof *rec);
    // 20 registers from kRegCalBankNum: word 0 is the bank count, words 1 to 18 are six gain
    // triples, and word 19 is the load count at kRegCalLoadNum; with the leading byte that makes
    // 41 bytes.
    int rc = readRegisters(address, 3, kRegCalBankNum, 20, 2);
    if (rc < 0) {
        syslog(LOG_ERR, "Can't alloc memory for modbus driver for read CPDU calibration");
        return 0;
    }
    if (rc != 1 || gReadData.size() < 41) {
        syslog(LOG_ERR, "Can't read CPDU banks calibration");
        return 0;
    }
    uint16_t banks = wordAt(0);
    // Bank counts above 6 are cut to 6 and load counts above 42 to 42. Registers are divided by
    // 10000, the inverse of gainWord, so 10000 reads as 1.0.
    rec->bankNum = banks < 7 ? (uint8_t)(banks & 0xFF) : 6;
    for (int b = 0; b < kRelaysMaxBanks; ++b)
        rec->banks[b] = {wordAt(1 + 3 * b) / 10000.0f, wordAt(2 + 3 * b) / 10000.0f, wordAt(3 + 3 * b) / 10000.0f};
    uint16_t loads = wordAt(19);
    rec->loadNum = loads < 43 ? (uint8_t)(loads & 0xFF) : 42;
    // Each read covers at most 21 triples (63 registers); all 42 at once would be 126 registers,
    // over the 125 that one Modbus register read may return. With loadNum 30: 63 registers from
    // kRegCalLoadGains, then 27 registers starting 63 registers further on.
    for (int part = 0; part < 2 && rec->loadNum > 21 * part; ++part) {
        int first = 21 * part;
        int n = rec->loadNum - first < 21 ? rec->loadNum - first : 21;
        rc = readRegisters(address, 3, (uint16_t)(kRegCalLoadGains + 3 * first), (uint16_t)(3 * n), 2);
        if (rc < 0) {
            syslog(LOG_ERR,
                   part == 0 ? "Can't alloc memory for modbus driver for read CPDU calibration (phase 2)"
                             : "Can't alloc memory for modbus driver for read CPDU calibration (phase 3)");
            return 0;
        }
        // Each part needs the leading byte plus 6 bytes a load. A failure in the second part
        // returns 0 with the first part's loads already filled.
        if (rc != 1 || gReadData.size() < (size_t)(1 + 6 * n)) {
            if (part == 1)
                syslog(LOG_ERR, "Can't read remaining 21..%u CPDU loads calibration", rec->loadNum);
            else if (rec->loadNum < 22)
                syslog(LOG_ERR, "Can't read CPDU loads calibration");
            else
                syslog(LOG_ERR, "Can't read first 21 CPDU loads calibration");
            return 0;
        }
        // The first register of each load triple is not read, and the first gain is set to 1.0;
        // the other two are the registers that cpduGainWrite addresses as parameters 3 and 2.
        for (int l = 0; l < n; ++l)
            rec->loads[first + l] = {1.0f, wordAt(3 * l + 1) / 10000.0f, wordAt(3 * l + 2) / 10000.0f};
    }
    return 1;
}

int cpduGainWrite(uint8_t address, uint32_t object, uint32_t index, uint32_t parameter, float gain)
{
    uint16_t reg;
    // The register is base + 3*index + offset, with offsets 0, 1, 2 for parameters 1, 3, 2, so the
    // current gain of load 4 is at kRegCalLoadGains + 14. An unknown object or parameter, or an
    // index out of range, returns 0 before anything is sent.
    if (object == 1 && index < (uint32_t)kRelaysMaxLoads)
        reg = (uint16_t)(kRegCalLoadGains + 3 * index);
    else if (object == 2 && index < (uint32_t)kRelaysMaxBanks)
        reg = (uint16_t)(kRegCalBankGains + 3 * index);
    else
        return 0;
    switch (parameter) {
    case 1: break;
    case 3: reg += 1; break;
    case 2: reg += 2; break;
    default: return 0;
    }
    // Every gain write is preceded by its own key frame.
    if (!cpduAccessKeySend(address)) {
        syslog(LOG_INFO, "Can't send access key before writing calibration");
        return 0;
    }
    return rawWrite6(address, reg, gainWord(gain), 2) ? 1 : 0;
}

int cpduCalibrationWrite(uint8_t unitId, uint8_t address, const PduCalibrationConfig* rec)
{
    syslog(LOG_INFO, "Writing CPDU%u calibration", unitId);
    if (!cpduAccessKeySend(address)) {
        syslog(LOG_ERR, "Can't send access key before writing calibration bank num");
        return 0;
    }
    if (!rawWrite6(address, kRegCalBankNum, rec->bankNum, 2)) {
        syslog(LOG_ERR, "Can't write CPDU bank num for calibration");
        return 0;
    }
    static const char* const kBankTexts[3] = {"Can't write CPDU bank %u voltage gain for calibration",
                                              "Can't write CPDU bank %u power gain for calibration",
                                              "Can't write CPDU bank %u current gain for calibration"};
    // Parameters 1, 3, 2 map to offsets 0, 1, 2, so each bank's triple is written in register
    // order, with a pause before every gain write. Any failure returns 0 and leaves the registers
    // already written as they are.
    for (unsigned b = 0; b < rec->bankNum && b < (unsigned)kRelaysMaxBanks; ++b) {
        const float gains[3] = {rec->banks[b].voltageGain, rec->banks[b].powerGain, rec->banks[b].currentGain};
        const uint32_t params[3] = {1, 3, 2};
        for (int k = 0; k < 3; ++k) {
            pauseUs(timing::kCalibrationStepPauseUs);
            if (!cpduGainWrite(address, 2, b, params[k], gains[k])) {
                syslog(LOG_ERR, kBankTexts[k], b);
                return 0;
            }
        }
    }
    pauseUs(timing::kCalibrationStepPauseUs);
    if (!cpduAccessKeySend(address)) {
        syslog(LOG_ERR, "Can't send access key before writing calibration load num");
        return 0;
    }
    // The load count is written raw after its own key. Loads then get only their power and current
    // gains, the two that cpduCalibrationRead takes from each triple.
    if (!rawWrite6(address, kRegCalLoadNum, rec->loadNum, 2)) {
        syslog(LOG_ERR, "Can't write CPDU load num for calibration");
        return 0;
    }
    for (unsigned l = 0; l < rec->loadNum && l < (unsigned)kRelaysMaxLoads; ++l) {
        pauseUs(timing::kCalibrationStepPauseUs);
        if (!cpduGainWrite(address, 1, l, 3, rec->loads[l].powerGain)) {
            syslog(LOG_ERR, "Can't write CPDU load %u power gain for calibration", l);
            return 0;
        }
        pauseUs(timing::kCalibrationStepPauseUs);
        if (!cpduGainWrite(address, 1, l, 2, rec->loads[l].currentGain)) {
            syslog(LOG_ERR, "Can't write CPDU load %u current gain for calibration", l);
            return 0;
        }
    }
    syslog(LOG_INFO, "CPDU%u calibration written", unitId);
    return 1;
}

void cascadeAddressesReset(ProgressFn progress)
{
    syslog(LOG_INFO, "Resetting all cascade MDU addresses to default\n");
    // Two rounds of 10 broadcasts to address 0: first kRegCpduId is set to 0, then kRegBaseAddress
    // to 224. Each frame is sent once with no result checked, and progress runs and a pause
    // follows after every one of the 20 frames.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 10; ++i) {
            uint16_t reg = round == 0 ? kRegCpduId : kRegBaseAddress;
            uint16_t value = round == 0 ? 0 : 224;
            rawframe::sendOnce(bus(), rawframe::writeSingle(0, reg, value));  // broadcast: nothing answers
            if (progress) progress();
            pauseUs(timing::kBroadcastPauseUs);
        }
    }
}

}  // namespace relayd
