// The production test rig (the "imitator") on RS-485 #1: it drives the
// controller's digital and analog inputs, loads its two 12 V supplies, links
// RS-485 #1 with RS-485 #2 and reads the controller's relays, as its framed
// protocol tells it. It hears only 9600 8N1, whatever the line's own speed.
//
// Frames, both ways, 9 bytes: AA 55 5A, command, four data bytes, their sum
// modulo 256. Each frame is answered with one byte: 0x0F taken, 0xF0 bad sum.
// Command 1 data: subcommand 2 SET (digital mask, analog mask, load code) or 3
// GET_INPUT, answered after its 0x0F by a data frame (command 0) whose byte 1
// holds the relays read: bit 0 relay.sig, bit 2 relay.1, bit 3 relay.2.
//
// Load code bits (bit 0 is always set): 0x02 links line 1 with the link line;
// on 12V_SNS 0x08 85 mA, 0x10 30 mA; on 12V_OUT 0x20 850 mA, 0x40 300 mA.
//
// What the board reads with a rig:
//   gpio.192, gpio.193  DIN 1, 2: 1 while the rig drives them, while DOUT 1, 2
//                       (gpio.195, gpio.194) are outputs at 0 held by a process
//                       (gpio.<n>.dir "out"; a released line no longer pulls), or
//                       while set to 1 by hand
//   adc.5, adc.7        AIN 1, 2: 10 mA (750 mV over the 75 ohm shunt) while fed, else 0
//   adc.1, adc.2        12V_SNS, 12V_OUT (switched by gpio.196, gpio.148): the rail's
//                       volts while switched on and not tripped. A load above the
//                       limiter's threshold (100 mA, 1000 mA) trips it to 0 V; it stays
//                       tripped until the load is below it and the switch goes 0 -> 1.
//   acp.0-acp.5         the voltage detector's inputs: relays 1-6 of the test stand
//                       (with a stand in the scenario)
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "sim.h"

namespace pdusim {

class RigModel : public LinePeer {
public:
    static constexpr int kBaud = 9600;
    // The rig's fault switches (`bench fault NAME`).
    static const std::set<std::string>& faultNames();

    RigModel(int homeLine, int linkLine) : home_(homeLine), link_(linkLine) {}

    // Puts the rig on its lines once every line of the scenario is there.
    void wire(Sim& sim);

    std::optional<Taken> fromBoard(Line& line, const Bytes& bytes, const SideFormat& side, double now) override;

    // The board's keys the rig decides (nullopt: not the rig's).
    std::optional<std::string> boardValue(const std::string& key);
    // A supply as the rig's limiter leaves it: rail switched on (gpio.196 /
    // gpio.148 read "1") in, whether it carries its voltage out.
    bool supplyOn(int gpio, bool switchedOn);
    // The board set a line: the supply switches' rising edges reset a limiter.
    void lineSet(const std::string& key, const std::optional<std::string>& before, const std::string& value);

    // "" or an error text.
    std::string fault(const std::string& name, bool on);
    // Every fault off, the rig as at power-up.
    void reset();
    std::string faults() const;
    // "din=<mask> ain=<mask> load=0x<code> link=0|1 ..." for the control word `rig`.
    std::string info();

private:
    struct Limiter {
        int gpio;
        int thresholdMa;
        bool tripped = false;
    };

    bool has(const char* fault) const { return faults_.count(fault) > 0; }
    int loadMa(int supply) const;
    // Trips a limiter whose switch is on under too big a load (caller holds mu_).
    void checkTrips();
    bool switchOn(int gpio) const;
    Taken frame(const uint8_t* f);
    void forward(Line& from, const Bytes& bytes);

    const int home_;
    const int link_;
    Line* homeLine_ = nullptr;
    Line* linkLine_ = nullptr;
    BoardStore* store_ = nullptr;
    std::shared_ptr<StandState> stand_;

    mutable std::mutex mu_;
    std::set<std::string> faults_;
    uint8_t din_ = 0;
    uint8_t ain_ = 0;
    uint8_t load_ = 0x01;
    std::array<Limiter, 2> limiters_{{{196, 100}, {148, 1000}}};
    // The frame being received, per line the rig hears (home, link).
    struct Receiver {
        uint8_t bytes[9] = {};
        int have = 0;
        double last = 0;
    } rx_[2];
    uint64_t frames_ = 0;
};

// `bench fault NAME [on|off]` rows of the rig: "" or an error text.
std::string rigFault(Sim& sim, const std::string& name, bool on);
void rigClearFaults(Sim& sim);

}  // namespace pdusim
