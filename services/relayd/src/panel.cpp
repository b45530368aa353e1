/*
 * Feeds the displays of MDU modules over raw Modbus writes, with one panelSync per module per
 * cycle. Each call reads the display's wish bits from its status register. For the own unit only,
 * it then sends one step of the sensor list or one sensor value, built from the inputs and devices
 * reports. Banks and limits follow, plus phases and one outlet when wished. The identity goes out
 * when marked or when the LAN settings change. The reports, the pushed copies, the identity and
 * the last sent LAN settings are single globals for the service, set up by panelIdentityLoad.
 */
#include "panel.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "bus.h"
#include "loads.h"
#include "mdu.h"
#include "metering.h"
#include "pdu/extdev.h"
#include "pdu/files.h"
#include "pdu/identity.h"
#include "pdu/inputs.h"
#include "pdu/labels.h"
#include "pdu/sensors.h"
#include "rawframe.h"

namespace relayd {

namespace {

constexpr uint16_t kRegStatus = 0x0008;
constexpr uint16_t kRegSensorValue = 0x0080;
constexpr uint16_t kRegSensorEntry = 0x00C0;
constexpr uint16_t kRegOutlet = 0x0200;
constexpr uint16_t kRegPhaseHeader = 0x0230;
constexpr uint16_t kRegBanks = 0x023A;
constexpr uint16_t kRegIdentity = 0x0250;
constexpr uint16_t kRegLimits = 0x2650;
// These are bits of the display status read in panelSync; a failed read counts as kWantsAll.
constexpr uint8_t kWantsAll = 0x01, kWantsSensors = 0x02, kWantsOutlets = 0x04, kWantsPhases = 0x08;

struct Identity {
    char model[51];
    uint32_t serial;
    uint32_t sw;  // a x 65536 + b x 256 + c
    uint32_t hw;
    uint8_t mac[6];
};

// Kept once for the service (the Modbus-thread alone uses them).
Identity gIdentity;
ReportShmem gInputsShm, gExtdevShm;
InputsReport gInputs, gPushedInputs;
ExtdevReport gExtdev, gPushedExtdev;
LanConfig gSentLan;

// Only magnitudes go out. word88 sends the absolute value in 8.8 fixed point, and whole truncates
// the absolute value to an integer, so -3.7 gives 3.
uint16_t word88(float value) { return fixed88Encode(std::fabs(value)); }
uint16_t whole(float value) { return (uint16_t)(uint32_t)std::fabs(value); }
// Values are rounded to one or two decimals before encoding; round1(2.46) is 2.5.
float round1(float v) { return std::round(v * 10.0f) / 10.0f; }
float round2(float v) { return std::round(v * 100.0f) / 100.0f; }

void write(uint8_t address, uint16_t reg, const uint16_t* values, int count)
{
    rawframe::sendOnce(bus(), rawframe::writeMultiple(address, reg, values, count));
}

// The names of the inputs and devices reports (terminated).
constexpr size_t kNameField = 21;

// A sensor of the list, in the order on-board, digital, analog inputs, devices.
struct Sensor {
    const char* name;
    uint8_t iface, type;
    PduStatus_t status;
    uint8_t value[4];
};

// The value bytes of an 8.8 number.
void put88(uint8_t* out, float v)
{
    // The high byte of the 8.8 word goes first.
    uint16_t w = fixed88Encode(v);
    out[0] = (uint8_t)(w >> 8);
    out[1] = (uint8_t)w;
}

float f32At(const uint8_t* p)
{
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

// The index runs over one list made of the four parts in turn, each counted from the pushed
// reports. With 2 on-board inputs and 3 digital inputs, index 4 is digital input 2. Past the end
// it returns false, which ends the list. Reading the pushed copies keeps values in step with the
// list the display holds.
bool sensorAt(int index, Sensor* s)
{
    std::memset(s, 0, sizeof *s);
    const InputsReport& in = gPushedInputs;
    const ExtdevReport& ex = gPushedExtdev;
    int i = index;
    if (i < in.obNumber && i < kInputsMaxOnboard) {
        const InputsReportOnboard& o = in.onboards[i];
        *s = {o.common.name,
              inputsObUriToSensorIface(o.common.uri),
              inputsTypeToMduSensorType(0, o.type),
              o.common.status,
              {}};
        s->value[0] = o.hitDetected;
        return true;
    }
    i -= in.obNumber;
    if (i < in.dinNumber && i < kInputsMaxDin) {
        const InputsReportDin& d = in.dins[i];
        *s = {d.common.name,
              inputsDinUriToSensorIface(d.common.uri),
              inputsTypeToMduSensorType(1, d.type),
              d.common.status,
              {}};
        if (d.type == 7) {
            // A lost or not yet read HTS-1 sensor has no reading: none goes out.
            if (dinReportHasReading(&d)) {
                put88(s->value, d.value.hts1.temperature);
                put88(s->value + 2, d.value.hts1.humidity);
            }
        } else {
            s->value[0] = d.value.level;
        }
        return true;
    }
    i -= in.dinNumber;
    if (i < in.ainNumber && i < kInputsMaxAin) {
        const InputsReportAin& a = in.ains[i];
        *s = {a.common.name,
              inputsAinUriToSensorIface(a.common.uri),
              inputsTypeToMduSensorType(2, a.type),
              a.common.status,
              {}};
        // An analog value is truncated to an integer, and only its low byte is sent.
        s->value[0] = (uint8_t)(int)a.value;
        return true;
    }
    i -= in.ainNumber;
    if (i < ex.num && i < kExtdevMaxDevices) {
        const ExtdevReportEntry& e = ex.device[i];
        *s = {e.name, extdevBusToMduSensorIface(e.bus), extdevTypeToMduSensorType(e.type), e.status, {}};
        // A lost device (or one not answered yet) has no values to show.
        if (extdevStateIsLost(e.state)) return true;
        // Device values are read from the raw part bytes at fixed offsets by type; unlisted types
        // send zero values.
        const uint8_t* data = reinterpret_cast<const uint8_t*>(&e.part);
        switch (e.type) {
        case DEVICE_TYPE_THERMOMETER: put88(s->value, f32At(data)); break;
        case DEVICE_TYPE_CONDITIONER: {
            int32_t v;
            std::memcpy(&v, data + 16, sizeof v);
            put88(s->value, (float)v);
            break;
        }
        case DEVICE_TYPE_THERMOSTAT:
            put88(s->value, f32At(data + 16));
            put88(s->value + 2, f32At(data + 20));
            break;
        case DEVICE_TYPE_FLOOD: s->value[0] = data[0]; break;
        default: break;
        }
        return true;
    }
    return false;
}

void entrySend(uint8_t address, int index, uint8_t iface, uint8_t type, const char* name)
{
    // Registers: the index; the interface in the high byte and the type in the low byte; then five
    // registers of name, two characters each, high byte first, zero-padded.
    uint16_t regs[7] = {(uint16_t)index, (uint16_t)(iface << 8 | type)};
    // Ten bytes of the name for the module's panel, its last character whole.
    char text[10] = {};
    const std::string_view whole(name, strnlen(name, kNameField));
    std::memcpy(text, whole.data(), pduUtf8Cut(whole, sizeof text));
    for (int k = 0; k < 5; ++k) regs[2 + k] = (uint16_t)((uint8_t)text[2 * k] << 8 | (uint8_t)text[2 * k + 1]);
    write(address, kRegSensorEntry, regs, 7);
}

// An entry one past the last sensor, with interface and type 0, closes the list on the display.
void endEntrySend(uint8_t address, int index) { entrySend(address, index, 0, 0, "no name"); }

void listPush(BusModule* m)
{
    PanelState& p = m->panel;
    Sensor s;
    // Past the last sensor, the index reached becomes sensorCount, which bounds the value rotation
    // in panelSync.
    if (!sensorAt(p.sensorIndex, &s)) {
        p.listPushing = 0;
        p.sensorCount = p.sensorIndex;
        endEntrySend(m->address, p.sensorIndex);
        p.sensorIndex = 0;
        return;
    }
    entrySend(m->address, p.sensorIndex, s.iface, s.type, s.name);
}

// The two reports differ in what the list shows.
bool listChanged()
{
    const InputsReport& a = gInputs;
    const InputsReport& b = gPushedInputs;
    if (a.obNumber != b.obNumber || a.dinNumber != b.dinNumber || a.ainNumber != b.ainNumber ||
        gExtdev.num != gPushedExtdev.num)
        return true;
    auto head = [](const InputCommon& x, const InputCommon& y, uint8_t ix, uint8_t iy) {
        return ix != iy || std::strncmp(x.name, y.name, 20) != 0;
    };
    for (int i = 0; i < a.obNumber && i < kInputsMaxOnboard; ++i)
        if (head(a.onboards[i].common, b.onboards[i].common, inputsObUriToSensorIface(a.onboards[i].common.uri),
                 inputsObUriToSensorIface(b.onboards[i].common.uri)) ||
            a.onboards[i].type != b.onboards[i].type)
            return true;
    for (int i = 0; i < a.dinNumber && i < kInputsMaxDin; ++i)
        if (head(a.dins[i].common, b.dins[i].common, inputsDinUriToSensorIface(a.dins[i].common.uri),
                 inputsDinUriToSensorIface(b.dins[i].common.uri)))
            return true;
    for (int i = 0; i < a.ainNumber && i < kInputsMaxAin; ++i)
        if (head(a.ains[i].common, b.ains[i].common, inputsAinUriToSensorIface(a.ains[i].common.uri),
                 inputsAinUriToSensorIface(b.ains[i].common.uri)))
            return true;
    for (int i = 0; i < gExtdev.num && i < kExtdevMaxDevices; ++i) {
        const ExtdevReportEntry &x = gExtdev.device[i], &y = gPushedExtdev.device[i];
        if (extdevBusToMduSensorIface(x.bus) != extdevBusToMduSensorIface(y.bus) ||
            std::strncmp(x.name, y.name, 20) != 0 || x.type != y.type)
            return true;
    }
    return false;
}

uint8_t stateCode(PduStatus_t status)
{
    // States 0 and 1 are swapped for the display; any other status goes out unchanged.
    switch (status) {
    case 0: return 1;
    case 1: return 0;
    default: return (uint8_t)status;
    }
}

void valueSend(uint8_t address, int index)
{
    Sensor s;
    if (!sensorAt(index, &s)) return;
    // The four value bytes go out as two big-endian words.
    uint16_t regs[4] = {(uint16_t)index, stateCode(s.status), (uint16_t)(s.value[0] << 8 | s.value[1]),
                        (uint16_t)(s.value[2] << 8 | s.value[3])};
    write(address, kRegSensorValue, regs, 4);
}

void identitySend(uint8_t address, const LanConfig& lan)
{
    uint16_t regs[35] = {};
    char model[40] = {};
    // The model goes out as at most 39 characters in 20 registers, high byte first.
    std::memcpy(model, gIdentity.model, strnlen(gIdentity.model, 39));
    for (int k = 0; k < 20; ++k) regs[k] = (uint16_t)((uint8_t)model[2 * k] << 8 | (uint8_t)model[2 * k + 1]);
    regs[20] = (uint16_t)(gIdentity.serial >> 16);
    regs[21] = (uint16_t)gIdentity.serial;
    // Version parts b and c go in register 22 and part a in register 33. The hardware revision's
    // low byte fills the high byte of register 23, and its upper 16 bits go in register 34.
    regs[22] = (uint16_t)(((gIdentity.sw >> 8) & 0xFF) << 8 | (gIdentity.sw & 0xFF));
    regs[23] = (uint16_t)((gIdentity.hw & 0xFF) << 8);
    uint8_t ip[4] = {}, mask[4] = {}, gw[4] = {};
    inet_pton(AF_INET, lan.iface[0].ip, ip);
    inet_pton(AF_INET, lan.iface[0].mask, mask);
    inet_pton(AF_INET, lan.iface[0].gw, gw);
    regs[24] = (uint16_t)(ip[3] << 8 | ip[2]);
    regs[25] = (uint16_t)(ip[1] << 8 | ip[0]);
    regs[26] = (uint16_t)(mask[1] << 8 | mask[0]);
    regs[27] = (uint16_t)(mask[3] << 8 | mask[2]);
    regs[28] = (uint16_t)(gw[1] << 8 | gw[0]);
    regs[29] = (uint16_t)(gw[3] << 8 | gw[2]);
    const uint8_t* mac = gIdentity.mac;
    regs[30] = (uint16_t)(mac[5] << 8 | mac[4]);
    regs[31] = (uint16_t)(mac[3] << 8 | mac[2]);
    regs[32] = (uint16_t)(mac[1] << 8 | mac[0]);
    regs[33] = (uint16_t)((gIdentity.sw >> 16) & 0xFF);
    regs[34] = (uint16_t)(gIdentity.hw >> 16);
    write(address, kRegIdentity, regs, 35);
}

// Fewer than three banks count as one phase; three or more count as three.
int phaseCount(const CpduRecord* unit) { return unit->bankNum() < 3 ? 1 : 3; }

}  // namespace

// Reads up to three dot-separated decimal parts, each 0 to 255, packed as a x 65536 + b x 256 + c,
// so 2.5.13 gives 132365. A bad part stops the parse and leaves it and later parts zero, so
// 1.300.2 gives 65536.
uint32_t panelSwVersionPack(const char* text)
{
    uint32_t parts[3] = {};
    const char* p = text;
    for (int i = 0; i < 3 && p && *p; ++i) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p || v < 0 || v > 255) break;
        parts[i] = (uint32_t)v;
        if (*end != '.') break;
        p = end + 1;
    }
    return parts[0] << 16 | parts[1] << 8 | parts[2];
}

// Takes the number after the last 'v', so "board v12" gives 12; no 'v' or no digits gives 0.
uint32_t panelHwRevisionParse(const char* text)
{
    const char* v = text ? std::strrchr(text, 'v') : nullptr;
    if (v == nullptr) return 0;
    return (uint32_t)std::strtoul(v + 1, nullptr, 10);
}

void panelIdentityLoad()
{
    // Each field stays zero when its getter fails, and the MAC is taken only when all six parts
    // parse.
    std::memset(&gIdentity, 0, sizeof gIdentity);
    char text[64] = {};
    if (pduSwVersionGet(text, sizeof text) == 0) gIdentity.sw = panelSwVersionPack(text);
    if (pduModelStringGet(gIdentity.model, sizeof gIdentity.model) != 0) gIdentity.model[0] = '\0';
    if (pduHwRevisionGet(text, sizeof text) == 0) gIdentity.hw = panelHwRevisionParse(text);
    if (pduSerialNumberGet(text, sizeof text) == 0) gIdentity.serial = (uint32_t)std::strtoul(text, nullptr, 10);
    unsigned b[6];
    if (pduEth0MacAddressGet(text, sizeof text) == 0 &&
        std::sscanf(text, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) == 6)
        for (int i = 0; i < 6; ++i) gIdentity.mac[i] = (uint8_t)b[i];
    reportShmemInit(REPORT_TYPE_INPUTS, &gInputsShm);
    reportShmemInit(REPORT_TYPE_EXTDEV, &gExtdevShm);
    reportLockApiInit(REPORT_TYPE_INPUTS);
    reportLockApiInit(REPORT_TYPE_EXTDEV);
    // With the pushed copies cleared, the first panelSync sees the list as changed whenever a
    // report has entries.
    std::memset(&gPushedInputs, 0, sizeof gPushedInputs);
    std::memset(&gPushedExtdev, 0, sizeof gPushedExtdev);
    std::memset(&gSentLan, 0, sizeof gSentLan);
}

void panelReset(BusModule* m)
{
    PanelState& p = m->panel;
    p = PanelState{};
    // The list, identity and phases are all marked to be sent at the next sync.
    p.listResend = p.identityResend = p.phasesResend = 1;
}

void panelSync(CpduRecord* unit, BusModule* m)
{
    PanelState& p = m->panel;
    const uint8_t a = m->address;
    // The status register is cleared once, so the bits read afterwards are new wishes.
    if (!p.statusCleared) {
        rawframe::sendOnce(bus(), rawframe::writeSingle(a, kRegStatus, 0));
        p.statusCleared = 1;
    }
    uint8_t answer[16];
    int n = rawframe::exchange(bus(), rawframe::readRegisters(a, rawframe::kReadHolding, kRegStatus, 1), answer,
                               sizeof answer, 1);
    // An answer shorter than five bytes counts as wanting everything; otherwise the fifth byte
    // holds the wish bits.
    p.displayStatus = n < 5 ? kWantsAll : answer[4];
    if (p.displayStatus & kWantsAll) {
        p.phasesResend = p.listResend = p.identityResend = 1;
        // The wish is taken: cleared at the next cycle, or a restarted
        // display would have the list pushed from its start at every cycle.
        p.statusCleared = 0;
    }

    const bool own = unit->cpduId == 0;
    if (own) {
        // A report that fails to parse counts as empty, so the display's list shrinks to nothing.
        if (reportInputsParse(&gInputsShm, &gInputs) != 0) std::memset(&gInputs, 0, sizeof gInputs);
        if (reportExtdevParse(&gExtdevShm, &gExtdev) != 0) std::memset(&gExtdev, 0, sizeof gExtdev);
        // A changed list first closes the one the display holds at the current index, then
        // restarts from 0 with the new reports as the pushed copies.
        if (listChanged()) {
            p.listPushing = 0;
            p.sensorCount = p.sensorIndex;
            endEntrySend(a, p.sensorIndex);
            p.sensorIndex = 0;
            p.listResend = 1;
            gPushedInputs = gInputs;
            gPushedExtdev = gExtdev;
        }
        // One step is sent per call: the first entry of a new push, the next entry of a running
        // push, or, when sensors are wished, one sensor's value in turn.
        if (p.listResend) {
            p.listResend = 0;
            p.listPushing = 1;
            p.sensorIndex = 0;
            listPush(m);
        } else if (p.listPushing) {
            ++p.sensorIndex;
            listPush(m);
        } else if ((p.displayStatus & kWantsSensors) && p.sensorIndex < p.sensorCount) {
            valueSend(a, p.sensorIndex);
            if (++p.sensorIndex >= p.sensorCount) p.sensorIndex = 0;
        }
    }
    // While updatePending() is true, nothing after the sensor step is sent this cycle.
    if (updatePending()) return;

    if (p.phasesResend) {
        p.phasesResend = 0;
        // The high byte is 1 for three phases and 0 for one; the low byte is the load count's low
        // eight bits.
        const uint16_t header = (uint16_t)((phaseCount(unit) == 3 ? 1 : 0) << 8 | (unit->loadNum & 0xFF));
        write(a, kRegPhaseHeader, &header, 1);
    }
    // Registers: the bank count, then voltages from slot 1, currents from slot 7 and powers from
    // slot 13; unused slots stay zero.
    uint16_t banks[19] = {unit->bankNum()};
    for (int b = 0; b < unit->bankNum() && b < kMaxBanks; ++b) {
        const BankState& s = unit->banks[b];
        banks[1 + b] = whole(s.voltage);
        banks[7 + b] = word88(round1(s.current));
        banks[13 + b] = word88(round2(s.power));
    }
    write(a, kRegBanks, banks, 19);
    if (own) {
        LanConfig lan;
        lanConfigGet(&lan);
        // The LAN check compares byte for byte against the last settings sent by any module.
        if (p.identityResend || std::memcmp(&lan, &gSentLan, sizeof lan) != 0) {
            gSentLan = lan;
            p.identityResend = 0;
            identitySend(a, lan);
        }
    }
    if (p.displayStatus & kWantsPhases) {
        uint16_t regs[9] = {};
        int phases = phaseCount(unit);
        for (int ph = 0; ph < phases; ++ph) {
            PhaseMeasure pm = phaseMeasureGet(unit, ph);
            // A phase with a lost bank has no figure: not the other bank's alone.
            if (!pm.valid) pm = PhaseMeasure{};
            regs[3 * ph] = whole(pm.voltage);
            regs[3 * ph + 1] = word88(round1(pm.current));
            regs[3 * ph + 2] = word88(round2(pm.power));
        }
        // Each phase takes three registers, written right after the phase header.
        write(a, kRegPhaseHeader + 1, regs, 3 * phases);
    }
    if ((p.displayStatus & kWantsOutlets) && unit->loadNum > 0) {
        // One outlet is sent per call in turn; the index wraps, including when the load count has
        // shrunk.
        if (p.loadIndex >= unit->loadNum) p.loadIndex = 0;
        const LoadRecord& load = unit->loads[p.loadIndex];
        // A lost module's last readings are not shown as the outlet's.
        const bool measured = loadModuleOnline(&load);
        ChannelMeasure ch = measured ? loadMeasureGet(&load) : ChannelMeasure{};
        float voltage = measured && load.bankIndex < kMaxBanks ? unit->banks[load.bankIndex].voltage : 0.0f;
        // The high byte is 3 when loadRelayState is true and 1 otherwise; the low byte is the
        // outlet index. Current and power are not rounded.
        uint16_t regs[4] = {(uint16_t)((loadRelayState(&load) ? 3 : 1) << 8 | p.loadIndex), whole(voltage),
                            word88(ch.current), word88(ch.power)};
        write(a, kRegOutlet, regs, 4);
        if (++p.loadIndex >= unit->loadNum) p.loadIndex = 0;
    }
    uint16_t limits[7] = {};
    // Each bank's critical current goes out times 100, so 16 gives 1600. The seventh register is
    // 3200 for 2 or 6 banks and 1600 otherwise.
    for (int b = 0; b < unit->bankNum() && b < kMaxBanks; ++b)
        limits[b] = (uint16_t)((uint32_t)unit->ledLevels[b].i_critical * 100);
    limits[6] = (unit->bankNum() == 2 || unit->bankNum() == 6) ? 3200 : 1600;
    write(a, kRegLimits, limits, 7);
}

}  // namespace relayd
