// The board around the store: values the board's wiring derives from other
// keys (rail voltages, analog sensor currents), a time-stamped history of the
// GPIO lines, edges on input lines, and the humidity-sensor driver
// (rhsensor) with the HTS-1 sensors on the digital inputs' line pairs.
//
// Keys the model reads (all optional):
//   gpio.196, gpio.148            control lines of the analog-input and the RS-485 12 V rails (1 on)
//   rail.ain.volts, rail.rs485.volts              rail voltage while on (12.0)
//   rail.ain.overload, rail.rs485.overload        1: the rail is overloaded and sags
//   rail.ain.overload_volts, rail.rs485.overload_volts   its voltage then (9.0)
//   ain.<n>.current               loop current of analog input n (1, 2) in mA
//   ain.<n>.ramp                  "<from> <to> <seconds>": the current ramps from the time it was set
//   ain.<n>.smoke                 0/1: a smoke detector on input n sees smoke; once it does it
//                                 draws ain.<n>.alarm (12) until its rail is cut, else
//                                 ain.<n>.current (2)
//   hts1.<pin>.temp, hts1.<pin>.rh  an HTS-1 sensor on input line pin (192, 193): its values
//   hts1.<pin>.mode               ok (default), missing, badframe (bad checksum), short (84 edges)
//   hts1.<pin>.out                the output line wired to it (192: 195, 193: 194)
//   gpio.<line>.stuck             the line reads this level whatever is set (a fault)
//   hit.active_level, hit.stuck   without a hit.gpio key the hit detector's line
//                                 rests at 1 for active level 0, else at 0;
//                                 hit.stuck holds it
//   eeprom.fail                   1: writes of eeprom.* keys fail ("io error")
//   emeter.<ch>.true_voltage_gain, emeter.<ch>.true_current_gain
//                                 with a test stand: the channel measures the
//                                 stand's output, emeter.<ch>.voltage (0.01 V)
//                                 and .current (mA) read the stand's value x
//                                 the chip's gain (.voltage_gain, .current_gain)
//                                 / this true gain, as a real chip does
// With a test rig (rig.h) it decides the inputs it is wired to and cuts the
// supplies its limiters trip.
// Derived keys (read only): adc.1, adc.2 (rail voltage x 0.139, mV) and
// adc.5, adc.7 (analog inputs 1, 2: mA x 75 shunt, mV; 0 while the analog-input
// rail is off). Without any ain.<n> key, adc.5 and adc.7 are the stored
// values, also cut by the rail.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rhsensor_core.h"
#include "rtc.h"

namespace pdusim {

class BoardStore;
struct StandState;
class RigModel;

class BoardModel {
public:
    explicit BoardModel(BoardStore& store) : store_(store) {}

    bool get(const std::string& key, std::string& value, double now);
    // "" when a board set of key may go through, else the error text.
    std::string writeError(const std::string& key) const;
    void set(const std::string& key, const std::string& value, double now);

    // The clock keys (rtc.time, rtc.correction, sysclock.time; rtc.h): true
    // when key is one of them, with error "" when the access went through.
    // realNow is the host's real time.
    bool clockGet(const std::string& key, std::string& value, std::string& error, double realNow);
    bool clockSet(const std::string& key, const std::string& value, std::string& error, double realNow);
    Rtc& rtc() { return rtc_; }
    // The test stand whose output the energy-meter channels may measure
    // (stand.h); set while the scenario loads.
    void attachStand(std::shared_ptr<StandState> stand) { stand_ = std::move(stand); }
    // The test rig on the board's inputs and supplies (rig.h); set before
    // any thread runs.
    void attachRig(std::shared_ptr<RigModel> rig) { rig_ = std::move(rig); }

    // "<count> <t>=<value> ..." of the last n changes of a gpio.<line> key (t:
    // monotonic s); setting a line to the level it has is no change.
    std::string history(const std::string& key, size_t n) const;
    // One edge on an input line: counts gpio.<line>.edges up.
    void pulse(int line);

    // The rhsensor module. load: "" on success, else "<errno> <message>";
    // the driver's log lines of the call are appended to log.
    std::string rhLoad(const std::vector<int>& pinsIn, const std::vector<int>& pinsOut, std::string& log);
    bool rhUnload(std::string& log);
    bool rhLoaded() const { return rh_.loaded; }
    // Opening /proc/rhsensor: when the text is ready (monotonic s; the driver
    // spaces openings 2 s apart and takes its time per sensor).
    double rhOpen(double now);
    // The text of /proc/rhsensor (without its line end), read from the sensors now.
    std::string rhRead(double now);
    std::string rhStatus() const;

private:
    struct Rail {
        int line;
        const char* name;
    };
    static constexpr Rail kAinRail{196, "ain"};
    static constexpr Rail kRs485Rail{148, "rs485"};

    std::optional<std::string> raw(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
    bool railOn(const Rail& rail) const;
    long railMillivolts(const Rail& rail) const;
    std::optional<long> sensorMillivolts(int input, int channel, double now);
    u32 sensorEdges(size_t index, struct rhsensor_edge* edges, double now) const;

    std::optional<long> standChannel(const std::string& key) const;

    BoardStore& store_;
    std::shared_ptr<StandState> stand_;
    std::shared_ptr<RigModel> rig_;
    Rtc rtc_;
    std::map<std::string, std::deque<std::pair<double, std::string>>> history_;
    struct Ain {
        bool latched = false;  // smoke detector in alarm
        double rampStart = 0;
    } ain_[2];
    struct RhDriver {
        bool loaded = false;
        std::vector<int> pinsIn, pinsOut;
        std::vector<rhsensor_stats> stats;
        double lastOpen = -1e9;
        unsigned reads = 0;
    } rh_;
};

}  // namespace pdusim
