// GPIO lines, ADC channels, energy-meter chips, bank detectors
// and the hit detector, all held by the board's I/O controller (internal.h).
#include <syslog.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal.h"

namespace board {

namespace {

// The direction recorded for each GPIO line decides which level calls that line allows.
enum class Direction { In, Out };

// What this process has set up; the controller keeps levels and values.
struct Local {
    // Guards both containers; every access takes it, and it is released before any controller
    // request is made.
    std::mutex mu;
    // Lines set up by this process, with their direction; gpioLineLevelSet needs Out, while
    // gpioLineLevelGet accepts either direction.
    std::map<int, Direction> gpio;
    // ADC channels initialised by this process; adcChannelValueGet reads only these.
    std::set<int> adc;
};

Local& local()
{
    // Allocated once and never deleted, so calls made while the process exits still find it; as a
    // function-local static, it is first created thread-safely.
    static Local* l = new Local;
    return *l;
}

std::string gpioKey(int line) { return "gpio." + std::to_string(line); }
std::string emeterKey(int channel, const char* quantity)
{
    // Channel 2 with "voltage" gives "emeter.2.voltage".
    return "emeter." + std::to_string(channel) + "." + quantity;
}

bool channelValid(int channel) { return channel >= 0 && channel < EMETER_CHANNELS; }

// A reading the chip could not give, or out of its register's range, is 0.
int32_t signedReading(const std::optional<long long>& v)
{
    // Missing replies and values outside the type's range both read as 0, so a 0 cannot tell a
    // failure from a true zero reading.
    return v && *v >= INT32_MIN && *v <= INT32_MAX ? int32_t(*v) : 0;
}

uint32_t unsignedReading(const std::optional<long long>& v)
{
    return v && *v >= 0 && *v <= UINT32_MAX ? uint32_t(*v) : 0;
}

int32_t emeterReadSigned(int channel, const char* quantity)
{
    // An out-of-range channel reads 0 without any request.
    if (!channelValid(channel)) return 0;
    return signedReading(storeGetInt(emeterKey(channel, quantity)));
}

uint32_t emeterReadUnsigned(int channel, const char* quantity)
{
    if (!channelValid(channel)) return 0;
    return unsignedReading(storeGetInt(emeterKey(channel, quantity)));
}

// Quantities of one channel in one request: 0, or -1 when the channel is out
// of range or the controller out of reach. values has one entry per quantity.
int emeterReadMany(int channel, std::initializer_list<const char*> quantities,
                   std::vector<std::optional<long long>>& values)
{
    // Every entry starts empty, so even an early return leaves one entry per quantity for the
    // caller to index.
    values.assign(quantities.size(), std::nullopt);
    if (!channelValid(channel)) return -1;
    std::vector<std::string> keys;
    for (const char* q : quantities) keys.push_back(emeterKey(channel, q));
    std::vector<std::optional<std::string>> text;
    // One mget covers all quantities; a key with no value or a non-integer value stays empty and
    // later reads as 0.
    int found = storeGetMany(keys, text);
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i]) values[i] = storeInt(*text[i]);
    // The result is -1 only for a bad channel or an unreachable controller; missing keys still
    // return 0.
    return found == 1 ? 0 : -1;
}

int emeterWrite(int channel, const char* quantity, long long value)
{
    if (!channelValid(channel)) return -1;
    // Returns -1 for a bad channel or a refused set.
    return storeSetInt(emeterKey(channel, quantity), value) ? 0 : -1;
}

}  // namespace

}  // namespace board

using namespace board;

extern "C" {

// ---- GPIO ----

int gpioLineInitOutput(int line)
{
    // The controller is set before the local record, so a refused request leaves the line
    // unrecorded.
    if (line < 0 || !storeSet(gpioKey(line) + ".dir", "out")) return -1;
    std::lock_guard<std::mutex> lock(local().mu);
    local().gpio[line] = Direction::Out;
    return 0;
}

int gpioLineInitInput(int line, int flag)
{
    // Both the direction and the flag must be accepted; if only the flag write fails, the
    // controller already holds "in", but no local record is made.
    if (line < 0 || !storeSet(gpioKey(line) + ".dir", "in") || !storeSetInt(gpioKey(line) + ".flag", flag)) return -1;
    std::lock_guard<std::mutex> lock(local().mu);
    local().gpio[line] = Direction::In;
    return 0;
}

int gpioLineSetInputEdge(int line, int edge)
{
    // Only edge settings 0 through 3 are accepted, and the line need not be initialised.
    if (line < 0 || edge < 0 || edge > 3) return -1;
    return storeSetInt(gpioKey(line) + ".edge", edge) ? 0 : -1;
}

int gpioLineLevelSet(int line, int level)
{
    {
        std::lock_guard<std::mutex> lock(local().mu);
        auto it = local().gpio.find(line);
        // Only lines this process set to output may be driven; any nonzero level is sent as 1.
        if (it == local().gpio.end() || it->second != Direction::Out) return -1;
    }
    return storeSetInt(gpioKey(line), level ? 1 : 0) ? 0 : -1;
}

int gpioLineLevelGet(int line)
{
    {
        std::lock_guard<std::mutex> lock(local().mu);
        if (local().gpio.count(line) == 0) return -1;
    }
    // An unknown level is a failure, never a guess: 0 is "pressed" for a key.
    auto v = storeGetInt(gpioKey(line));
    if (!v) return -1;
    // Any nonzero stored level reads as 1.
    return *v ? 1 : 0;
}

int gpioLineLevelRead(int line)
{
    // Unlike gpioLineLevelGet, this reads any line, whether initialised or not.
    if (line < 0) return -1;
    auto v = storeGetInt(gpioKey(line));
    if (!v) return -1;
    return *v ? 1 : 0;
}

int gpioLineDeinit(int line)
{
    {
        std::lock_guard<std::mutex> lock(local().mu);
        // An unrecorded line gives -1 and sends nothing to the controller.
        if (!local().gpio.erase(line)) return -1;
    }
    // The level stays; the board sees the line no longer held.
    storeSet(gpioKey(line) + ".dir", "released");
    return 0;
}

// ---- ADC ----

int adcChannelInit(int channel)
{
    if (channel < 0) return -1;
    std::lock_guard<std::mutex> lock(local().mu);
    // This is recorded locally only, with no request; a second init of the same channel changes
    // nothing.
    local().adc.insert(channel);
    return 0;
}

int adcChannelValueGet(int channel)
{
    {
        std::lock_guard<std::mutex> lock(local().mu);
        if (local().adc.count(channel) == 0) return -1;
    }
    auto v = storeGetInt("adc." + std::to_string(channel));
    // A missing, negative or over-INT32_MAX value gives -1, the same result as an uninitialised
    // channel.
    if (!v || *v < 0 || *v > INT32_MAX) return -1;
    return int(*v);
}

int adcChannelDeinit(int channel)
{
    std::lock_guard<std::mutex> lock(local().mu);
    return local().adc.erase(channel) ? 0 : -1;
}

int adcRestart(void)
{
    auto n = storeGetInt("adc.restarts");
    // A missing counter counts from 0, so the first restart stores 1.
    return storeSetInt("adc.restarts", (n ? *n : 0) + 1) ? 0 : -1;
}

int adcCountToCurrent(int count)
{
    constexpr double kShuntOhms = 75.0;
    // lround rounds to the nearest integer, halves away from zero: 150 gives 2, 112 (1.49) gives 1
    // and 113 (1.51) gives 2.
    return int(std::lround(count / kShuntOhms));
}

// ---- Energy-meter chips ----

int32_t emeterReadVoltage(int channel) { return emeterReadSigned(channel, "voltage"); }
int32_t emeterReadCurrent(int channel) { return emeterReadSigned(channel, "current"); }
int32_t emeterReadPower(int channel) { return emeterReadSigned(channel, "power"); }
int32_t emeterReadReactivePower(int channel) { return emeterReadSigned(channel, "reactive_power"); }
int32_t emeterReadApparentPower(int channel) { return emeterReadSigned(channel, "apparent_power"); }
uint32_t emeterReadActiveAccEnergy(int channel) { return emeterReadUnsigned(channel, "active_energy"); }
uint32_t emeterReadReactiveAccEnergy(int channel) { return emeterReadUnsigned(channel, "reactive_energy"); }
uint32_t emeterReadApparentAccEnergy(int channel) { return emeterReadUnsigned(channel, "apparent_energy"); }

int emeterReadReadings(int channel, EmeterReadings* readings)
{
    if (!readings) return -1;
    std::vector<std::optional<long long>> v;
    // The vector always gets five entries, so v[0] to v[4] exist even on failure; fields without a
    // value then read 0.
    int r = emeterReadMany(channel, {"voltage", "current", "power", "reactive_power", "apparent_power"}, v);
    readings->voltage = signedReading(v[0]);
    readings->current = signedReading(v[1]);
    readings->power = signedReading(v[2]);
    readings->reactivePower = signedReading(v[3]);
    readings->apparentPower = signedReading(v[4]);
    return r;
}

int emeterReadAccEnergies(int channel, EmeterAccEnergies* energies)
{
    if (!energies) return -1;
    std::vector<std::optional<long long>> v;
    int r = emeterReadMany(channel, {"active_energy", "reactive_energy", "apparent_energy"}, v);
    energies->active = unsignedReading(v[0]);
    energies->reactive = unsignedReading(v[1]);
    energies->apparent = unsignedReading(v[2]);
    return r;
}

int emeterWriteActiveAccEnergy(int channel, uint32_t value) { return emeterWrite(channel, "active_energy", value); }
int emeterWriteReactiveAccEnergy(int channel, uint32_t value) { return emeterWrite(channel, "reactive_energy", value); }
int emeterWriteApparentAccEnergy(int channel, uint32_t value) { return emeterWrite(channel, "apparent_energy", value); }

uint16_t emeterReadVoltageGain(int channel)
{
    uint32_t v = emeterReadUnsigned(channel, "voltage_gain");
    // A value above 0xFFFF reads as 0, like a missing one.
    return v > 0xFFFF ? 0 : uint16_t(v);
}
uint16_t emeterReadCurrentGain(int channel)
{
    uint32_t v = emeterReadUnsigned(channel, "current_gain");
    return v > 0xFFFF ? 0 : uint16_t(v);
}
int emeterWriteVoltageGain(int channel, uint16_t gain) { return emeterWrite(channel, "voltage_gain", gain); }
int emeterWriteCurrentGain(int channel, uint16_t gain) { return emeterWrite(channel, "current_gain", gain); }

// ---- Bank detectors ----

int acpIsBankActive(int bank)
{
    if (bank < 0) return -1;
    // A missing value gives -1; any nonzero value means the bank is active.
    auto v = storeGetInt("acp." + std::to_string(bank));
    if (!v) return -1;
    return *v ? 1 : 0;
}

// ---- Hit detector ----

int hitDetectorInit(void)
{
    auto v = storeGetInt("hit.present");
    // The detector counts as present only when hit.present holds a nonzero number; a missing entry
    // or an unreachable controller reads 0.
    return v && *v ? 1 : 0;
}

void hitDetectorDeinit(void) {}

int hitDetectorSetActiveLevel(int level)
{
    // The polarity setting: 0, 1 or 2 (the self-test sets 2, which holds the line low).
    if (level < 0 || level > 2) return 0;
    // Returns 1 on success and 0 for an out-of-range level or a refused set, unlike the -1
    // failures of the GPIO and ADC calls.
    return storeSetInt("hit.active_level", level) ? 1 : 0;
}

int hitDetectorGetGPIO(void)
{
    // A recorded hit.gpio value wins, and any nonzero value reads as 1.
    if (auto v = storeGetInt("hit.gpio")) return *v ? 1 : 0;
    // Without a recorded level the line rests at the inactive level.
    auto active = storeGetInt("hit.active_level");
    if (!active) return -1;
    // Active level 0 gives 1, while 1 or 2 gives 0; without either entry, the result is -1.
    return *active ? 0 : 1;
}

int hitDetectorSetImpactLength(int length)
{
    // A negative length is refused with 0; 0 and above are stored as given.
    if (length < 0) return 0;
    return storeSetInt("hit.length", length) ? 1 : 0;
}

int hitDetectorSetImpactStrength(int strength)
{
    if (strength < 0) return 0;
    return storeSetInt("hit.strength", strength) ? 1 : 0;
}

// This only reports presence again; no interrupt state is written.
int hitDetectorClearInterrupt(void) { return hitDetectorInit(); }

}  // extern "C"
