/*
 * Simulates the board's readable and writable keys on top of a key store. get tries clock keys,
 * fault-held line levels, the rig, the stand's meter channels, the detector line's default, the
 * rail and sensor ADC channels, and only then the store; the first source that answers wins. set
 * writes the store, logs level changes of GPIO lines, resets smoke latches when the analog-input
 * rail goes off, and tells the rig. The rhsensor part stands in for that driver: load checks and
 * takes pins, open paces readings, and read turns each sensor's keys into frame edges for the
 * shared decoding code.
 */
#include "board.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

#include "rhsensor_frames.h"
#include "rig.h"
#include "sim.h"
#include "stand.h"

namespace pdusim {

namespace {

// Rail voltage divider into its ADC channel; the current loop's shunt.
constexpr double kRailDivider = 0.139;
// Current loop sensors are read across 75 Ω: 2 mA gives 150 mV, 12 mA gives 900 mV.
constexpr double kShuntOhms = 75.0;
// A rail at its default 12 V reads 12 × 0.139 × 1000 = 1668 mV; in overload at 9 V it reads 1251
// mV.
constexpr double kRailVolts = 12.0;
constexpr double kOverloadVolts = 9.0;
constexpr double kSmokeIdleMa = 2.0;
constexpr double kSmokeAlarmMa = 12.0;
// Per-key depth of the line history; the oldest entries go first.
constexpr size_t kHistoryDepth = 4096;
// The driver's reading times: spacing of openings, per sensor, between sensors.
constexpr double kRhOpenSpacing = 2.0;
constexpr double kRhSensorTime = 0.007;
constexpr double kRhSensorGap = 0.05;
constexpr int kRhMaxSensors = RHSENSOR_MAX_SENSORS;
constexpr int kGpioLines = 512;

// Only "gpio.<digits>": "gpio.12.stuck" and "gpio." do not count.
bool isGpioLevelKey(const std::string& key)
{
    if (key.rfind("gpio.", 0) != 0 || key.size() == 5) return false;
    for (size_t i = 5; i < key.size(); ++i)
        if (key[i] < '0' || key[i] > '9') return false;
    return true;
}

// The sensor channel of analog input n (1, 2).
int ainOfChannel(const std::string& key)
{
    // 0 for any other key, which get uses as "not a sensor channel".
    if (key == "adc.5") return 1;
    if (key == "adc.7") return 2;
    return 0;
}

// For example {192, 193} becomes "192,193".
std::string pinList(const std::vector<int>& pins)
{
    std::string s;
    for (int p : pins) s += (s.empty() ? "" : ",") + std::to_string(p);
    return s;
}

}  // namespace

std::optional<std::string> BoardModel::raw(const std::string& key) const
{
    std::string v;
    if (!store_.get(key, v)) return std::nullopt;
    return v;
}

// strtod reads a leading number, so "12V" gives 12; text without one gives nullopt.
std::optional<double> BoardModel::number(const std::string& key) const
{
    auto v = raw(key);
    if (!v) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(v->c_str(), &end);
    if (end == v->c_str()) return std::nullopt;
    return d;
}

// Only the exact value "1" counts as on.
bool BoardModel::railOn(const Rail& rail) const
{
    auto v = raw("gpio." + std::to_string(rail.line));
    return v && *v == "1";
}

long BoardModel::railMillivolts(const Rail& rail) const
{
    bool on = railOn(rail);
    // The rig, when present, has the final word on whether the supply is on.
    if (rig_) on = rig_->supplyOn(rail.line, on);
    if (!on) return 0;
    std::string base = std::string("rail.") + rail.name;
    double volts = number(base + ".volts").value_or(kRailVolts);
    if (number(base + ".overload").value_or(0) != 0) volts = number(base + ".overload_volts").value_or(kOverloadVolts);
    return std::lround(volts * kRailDivider * 1000.0);
}

// Sources in order: smoke, then ramp, then current, then the raw adc.N value. A smoke detector
// latches once its key is nonzero with the rail on, then draws alarm mA (default 12), else current
// (default 2). A ramp "4 20 8" read 2 s after it was set gives 4 + 16 × 0.25 = 8 mA, i.e. 600 mV.
// A malformed ramp fails the read.
std::optional<long> BoardModel::sensorMillivolts(int input, int channel, double now)
{
    std::string base = "ain." + std::to_string(input);
    Ain& a = ain_[input - 1];
    auto smoke = number(base + ".smoke");
    auto ramp = raw(base + ".ramp");
    auto current = number(base + ".current");
    bool on = railOn(kAinRail);
    double ma = 0;
    if (smoke) {
        if (on && *smoke != 0) a.latched = true;
        ma = a.latched ? number(base + ".alarm").value_or(kSmokeAlarmMa) : current.value_or(kSmokeIdleMa);
    } else if (ramp) {
        double from = 0, to = 0, seconds = 0;
        if (std::sscanf(ramp->c_str(), "%lf %lf %lf", &from, &to, &seconds) != 3) return std::nullopt;
        double f = seconds > 0 ? std::min(1.0, std::max(0.0, (now - a.rampStart) / seconds)) : 1.0;
        ma = from + (to - from) * f;
    } else if (current) {
        ma = *current;
    } else {
        auto v = number("adc." + std::to_string(channel));
        if (!v) return std::nullopt;
        // The raw adc value is taken as millivolts already; only the rail gates it.
        return on ? std::lround(*v) : 0;
    }
    // A sensor without its supply draws nothing.
    return on ? std::lround(ma * kShuntOhms) : 0;
}

// Returns true for the three clock keys even when they fail; `error` carries the outcome, and get
// maps it to success or failure. A system clock never set reads as a missing key.
bool BoardModel::clockGet(const std::string& key, std::string& value, std::string& error, double realNow)
{
    if (key == "rtc.time") {
        int64_t s = 0;
        error = rtc_.read(realNow, s);
        if (error.empty()) value = std::to_string(s);
        return true;
    }
    if (key == "rtc.correction") {
        int32_t c = 0;
        error = rtc_.readCorrection(c);
        if (error.empty()) value = std::to_string(c);
        return true;
    }
    if (key == "sysclock.time") {
        int64_t s = 0;
        error = rtc_.lastSystemClock(s) ? "" : "no such key " + key;
        if (error.empty()) value = std::to_string(s);
        return true;
    }
    return false;
}

bool BoardModel::clockSet(const std::string& key, const std::string& value, std::string& error, double realNow)
{
    if (key != "rtc.time" && key != "rtc.correction" && key != "sysclock.time") return false;
    char* end = nullptr;
    errno = 0;
    // The whole value must be a decimal integer without overflow, and a correction must also fit
    // in int32.
    long long v = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end || errno != 0 || (key == "rtc.correction" && (v < INT32_MIN || v > INT32_MAX))) {
        error = "bad value " + value;
        return true;
    }
    if (key == "rtc.time")
        error = rtc_.write(realNow, v);
    else if (key == "rtc.correction")
        error = rtc_.writeCorrection(int32_t(v));
    else
        error = rtc_.setSystemClock(realNow, v);
    return true;
}

// Scales the stand meter's register by gain / true gain. A channel without a positive true gain is
// not a stand channel; a missing gain reads 0. With register 23000, gain 1.1 and true gain 1.0 the
// result is 25300.
std::optional<long> BoardModel::standChannel(const std::string& key) const
{
    // emeter.<ch>.voltage or emeter.<ch>.current of a channel on the stand.
    if (!stand_ || key.rfind("emeter.", 0) != 0) return std::nullopt;
    const size_t dot = key.find('.', 7);
    if (dot == std::string::npos) return std::nullopt;
    const std::string base = key.substr(0, dot + 1);
    const std::string quantity = key.substr(dot + 1);
    if (quantity != "voltage" && quantity != "current") return std::nullopt;
    auto trueGain = number(base + "true_" + quantity + "_gain");
    if (!trueGain || *trueGain <= 0) return std::nullopt;
    const double gain = number(base + quantity + "_gain").value_or(0);
    double reading = 0;
    {
        std::lock_guard<std::mutex> l(stand_->mu);
        // The meter's 0.01 A into the chip's mA.
        reading = quantity == "voltage" ? stand_->voltageReg() : stand_->currentReg() * 10.0;
    }
    return std::lround(reading * gain / *trueGain);
}

// While eeprom.fail is nonzero every other eeprom key except eeprom.present refuses writes with
// "io error".
std::string BoardModel::writeError(const std::string& key) const
{
    // A failing EEPROM takes no writes; its presence and the switch itself stay.
    if (key.rfind("eeprom.", 0) == 0 && key != "eeprom.fail" && key != "eeprom.present" &&
        number("eeprom.fail").value_or(0) != 0)
        return "io error";
    return "";
}

bool BoardModel::get(const std::string& key, std::string& value, double now)
{
    std::string error;
    // The clock is read at host time, not the simulated `now`.
    if (clockGet(key, value, error, Rtc::hostNow())) return error.empty();
    if (isGpioLevelKey(key) || key == "hit.gpio") {
        // A line held by a fault reads its held level whatever is set.
        if (auto stuck = raw(key == "hit.gpio" ? "hit.stuck" : key + ".stuck")) {
            value = *stuck;
            return true;
        }
    }
    if (rig_) {
        if (auto v = rig_->boardValue(key)) {
            value = *v;
            return true;
        }
    }
    if (auto v = standChannel(key)) {
        value = std::to_string(*v);
        return true;
    }
    // Reached only when no level is stored and none is held by a fault.
    if (key == "hit.gpio" && !raw(key)) {
        // No recorded level: the detector's line rests at the level its active
        // level leaves it at (0: 1; else 0).
        auto level = number("hit.active_level");
        if (!level) return false;
        value = *level != 0 ? "0" : "1";
        return true;
    }
    if (key == "adc.1" || key == "adc.2") {
        value = std::to_string(railMillivolts(key == "adc.1" ? kAinRail : kRs485Rail));
        return true;
    }
    if (int input = ainOfChannel(key)) {
        auto mv = sensorMillivolts(input, input == 1 ? 5 : 7, now);
        if (!mv) return false;
        value = std::to_string(*mv);
        return true;
    }
    return store_.get(key, value);
}

void BoardModel::set(const std::string& key, const std::string& value, double now)
{
    // Read before storing so the change check compares with the old value.
    auto before = raw(key);
    store_.set(key, value);
    if (isGpioLevelKey(key)) {
        // Changes only: a line set again to its level is no event of the line.
        auto& h = history_[key];
        // Setting gpio.5 to "1" twice leaves one entry; the first set of a key always counts.
        if (!before || *before != value) h.emplace_back(now, value);
        if (h.size() > kHistoryDepth) h.pop_front();
        // Cutting the analog-input rail resets the detectors on it.
        if (key == "gpio.196" && value != "1")
            for (Ain& a : ain_) a.latched = false;
        // The rig hears every set of a level key, changed or not, together with the old value.
        if (rig_) rig_->lineSet(key, before, value);
    }
    for (int n = 1; n <= 2; ++n) {
        std::string base = "ain." + std::to_string(n);
        // Setting a ramp restarts its timing; setting smoke while the rail is on latches at once.
        if (key == base + ".ramp") ain_[n - 1].rampStart = now;
        if (key == base + ".smoke" && railOn(kAinRail) && value != "0") ain_[n - 1].latched = true;
    }
}

// Answers "n t=v ..." for the last n changes, n limited to the history's size, with times to three
// decimals; an unknown key gives "0".
std::string BoardModel::history(const std::string& key, size_t n) const
{
    auto it = history_.find(key);
    if (it == history_.end()) return "0";
    const auto& h = it->second;
    n = std::min(n, h.size());
    std::string out = std::to_string(n);
    char t[32];
    for (size_t i = h.size() - n; i < h.size(); ++i) {
        std::snprintf(t, sizeof t, " %.3f=", h[i].first);
        out += t + h[i].second;
    }
    return out;
}

// A missing or non-numeric count starts from 0.
void BoardModel::pulse(int line)
{
    std::string key = "gpio." + std::to_string(line) + ".edges";
    long count = 0;
    if (auto v = number(key)) count = std::lround(*v);
    store_.set(key, std::to_string(count + 1));
}

// ---------------------------------------------------------------------------
// rhsensor

std::string BoardModel::rhLoad(const std::vector<int>& pinsIn, const std::vector<int>& pinsOut, std::string& log)
{
    // Answers "" on success, else "<errno> message". The checks run in this order: already loaded,
    // pin counts, then each pair's out pin before its in pin, refusing a pin outside 0..511 (-22)
    // or already taken (-16). With pinsIn {192,193} and pinsOut {195,195} the second out pin fails
    // with -16. On failure the driver state is left unchanged.
    auto say = [&](const std::string& line) { log += (log.empty() ? "" : " | ") + line; };
    if (rh_.loaded) return "-17 module already loaded";
    if (pinsIn.size() > kRhMaxSensors) return "-22 pinsIn: can only take 12 arguments";
    if (pinsOut.size() > kRhMaxSensors) return "-22 pinsOut: can only take 12 arguments";
    say("Initializing rhsensor (dht21)");
    if (pinsIn.size() != pinsOut.size()) {
        say("out-pins count must be the same with in-pins count");
        return "-1 out-pins count must be the same with in-pins count";
    }
    std::set<int> requested;
    auto request = [&](int pin) {
        if (pin < 0 || pin >= kGpioLines) return -22;
        return requested.insert(pin).second ? 0 : -16;
    };
    char line[96];
    for (size_t i = 0; i < pinsIn.size(); ++i) {
        std::snprintf(line, sizeof line, "Initializing input pin %d and output pin %d", pinsIn[i], pinsOut[i]);
        say(line);
        if (int err = request(pinsOut[i])) {
            std::snprintf(line, sizeof line, "Unable to request %d out pin, err: %d", pinsOut[i], err);
            say(line);
            return std::to_string(err) + " " + line;  // the lines requested so far are freed again
        }
        if (int err = request(pinsIn[i])) {
            std::snprintf(line, sizeof line, "Unable to request %d in pin, err: %d", pinsIn[i], err);
            say(line);
            return std::to_string(err) + " " + line;
        }
    }
    // A fresh state also resets the open time and the read count; there is one statistics slot per
    // sensor.
    rh_ = RhDriver{};
    rh_.loaded = true;
    rh_.pinsIn = pinsIn;
    rh_.pinsOut = pinsOut;
    rh_.stats.assign(pinsIn.size(), rhsensor_stats{});
    return "";
}

bool BoardModel::rhUnload(std::string& log)
{
    // false when the module is not loaded.
    if (!rh_.loaded) return false;
    rh_ = RhDriver{};
    log = "rhsensor exit module";
    return true;
}

double BoardModel::rhOpen(double now)
{
    // Openings are at least 2 s apart; the return is when reading ends. With two sensors, the last
    // open at 9 and now 10: open = 11, return 11 + 0.014 + 0.05 = 11.064.
    double open = std::max(now, rh_.lastOpen + kRhOpenSpacing);
    rh_.lastOpen = open;
    size_t n = rh_.pinsIn.size();
    return open + kRhSensorTime * n + (n > 1 ? kRhSensorGap * (n - 1) : 0);
}

u32 BoardModel::sensorEdges(size_t index, rhsensor_edge* edges, double now) const
{
    // Pin 192 is wired to out 195 and 193 to 194 unless hts1.<pin>.out says otherwise; a pin with
    // neither temp nor rh defaults to mode "missing".
    int pin = rh_.pinsIn[index];
    std::string base = "hts1." + std::to_string(pin);
    auto temp = number(base + ".temp");
    auto rh = number(base + ".rh");
    std::string mode = raw(base + ".mode").value_or(temp || rh ? "ok" : "missing");
    int wired = pin == 192 ? 195 : pin == 193 ? 194 : -1;
    if (auto out = number(base + ".out")) wired = int(*out);
    // Frames of later sensors start 57 ms apart; values default to 45.0 %RH and 22.5, scaled by
    // ten.
    s64 start = s64(now * 1e9) + s64(index) * 57000000;
    u8 b[5];
    rhsensor_frame_bytes(s32(std::lround(rh.value_or(45.0) * 10)), s32(std::lround(temp.value_or(22.5) * 10)), b);
    u32 count = rhsensor_frame_edges(b, start, edges);
    // Without a sensor answering its start pulse only the pulse itself is seen.
    if (mode == "missing" || wired != rh_.pinsOut[index]) return 2;
    // "short" gives one edge fewer than the minimum; "badframe" flips the lowest bit of the fifth
    // frame byte and rebuilds the edges.
    if (mode == "short") return RHSENSOR_MIN_EDGES - 1;
    if (mode == "badframe") {
        b[4] ^= 0x01;
        count = rhsensor_frame_edges(b, start, edges);
    }
    return count;
}

std::string BoardModel::rhRead(double now)
{
    std::string out = "[";
    // Every read is counted, also with no sensors configured, which then gives "[]".
    ++rh_.reads;
    for (size_t i = 0; i < rh_.pinsIn.size(); ++i) {
        rhsensor_edge edges[RHSENSOR_MAX_EDGES];
        u32 count = sensorEdges(i, edges, now);
        rhsensor_print p{};
        // Each sensor's edges pass through the shared reading code with its own statistics; the
        // entries are joined with commas into one bracketed list.
        rhsensor_reading_end(&rh_.stats[i], edges, count, count < RHSENSOR_MAX_EDGES, 0, s64(time(nullptr)), &p);
        char text[200];
        std::snprintf(text, sizeof text, RHSENSOR_ENTRY_FMT, RHSENSOR_ENTRY_ARGS(rh_.pinsIn[i], p));
        if (i > 0) out += ",";
        out += text;
    }
    return out + "]";
}

std::string BoardModel::rhStatus() const
{
    // "unloaded", or the pin lists and the read count.
    if (!rh_.loaded) return "unloaded";
    return "loaded pinsIn=" + pinList(rh_.pinsIn) + " pinsOut=" + pinList(rh_.pinsOut) +
        " reads=" + std::to_string(rh_.reads);
}

}  // namespace pdusim
