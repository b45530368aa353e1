// The monitoring records: what the monitoring page, the dashboard channel and
// the device pages send to the browser. Each Write puts one record as a JSON
// value into a writer, with the keys in their fixed order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "types/json.h"

namespace types {

// A value of a sensor's small map of extra values. float is a 32-bit value of
// a report and is written as one.
using Value = std::variant<bool, int64_t, uint64_t, float, double, std::string>;
// Keys in ascending byte order, as they are written.
using ValueMap = std::map<std::string, Value>;

// One sensor or device line.
struct DataSensorsSensor {
    int64_t Id = 0;                       // "id"
    std::optional<ValueMap> Interactive;  // "i", null when absent
    std::string Name;                     // "n"
    std::string Type;                     // "t", kind keyword
    std::string Alarm;                    // "a", status text
    std::string Message;                  // "m"
    std::string Measurement;              // "s"
};

// One expander or door hub with its inputs.
struct ExpanderMonitor {
    std::string Name;                       // "n"
    int64_t Color = 0;                      // "color"
    std::string Message;                    // "msg"
    std::vector<DataSensorsSensor> Inputs;  // "inputs", null when empty
};

// One bank (phase circuit).
struct PduBank {
    std::string Name;                    // "name"
    int64_t Index = 0;                   // "cir"
    int64_t Color = 0;                   // "color"
    std::optional<double> Voltage;       // "voltage"
    std::optional<double> Power;         // "power"
    std::optional<double> Current;       // "current"
    std::optional<double> ActiveEnergy;  // "active_energy"
};

// One outlet.
struct PduLoad {
    std::string Name;              // "n"
    std::string PhaseContour;      // "phc"
    std::string Type;              // "t"
    std::optional<int64_t> Color;  // "c"
    std::optional<bool> State;     // "s"
    std::string PowerState;        // "p", left out when empty
    std::string Energy;            // "e", left out when empty
};

// One power unit, own or cascaded.
struct ServiceReportRelaysPdu {
    std::string Name;                         // "n"
    std::optional<double> Power;              // "pat", left out when every bank's meter is lost
    bool PowerPartial = false;                // "pat_partial": true when a lost bank is left out of "pat"
    std::optional<double> TotalActiveEnergy;  // "total_active_energy"
    std::vector<PduBank> Banks;               // "phases"
    std::vector<PduLoad> Loads;               // "loads"
};

struct DataGuardState {
    int64_t Guard = 0;   // "g"
    int64_t Alarm = 0;   // "a"
    int64_t Status = 0;  // "s"
    std::string Uptime;  // "up"
    std::string Time;    // "t"
};

struct UsbCameraData {
    uint8_t PortIdx = 0;        // "portIdx"
    uint8_t MaxResolution = 0;  // "maxResolution"
    bool Connected = false;     // "connected"
};

// The monitoring page.
struct DataMon {
    bool Motion = false;                       // "hit"
    std::vector<DataSensorsSensor> Sensors;    // "sensors", [] when empty
    std::vector<ServiceReportRelaysPdu> Pdus;  // "pdu", [] when empty
    std::vector<ExpanderMonitor> Expanders;    // "exp", left out when empty
};

void Write(json::Writer& w, const Value& value);
void Write(json::Writer& w, const ValueMap& map);
void Write(json::Writer& w, const DataSensorsSensor& s);
void Write(json::Writer& w, const ExpanderMonitor& e);
void Write(json::Writer& w, const PduBank& b);
void Write(json::Writer& w, const PduLoad& l);
void Write(json::Writer& w, const ServiceReportRelaysPdu& p);
void Write(json::Writer& w, const DataGuardState& g);
void Write(json::Writer& w, const UsbCameraData& c);
void Write(json::Writer& w, const DataMon& m);

// The whole document of one record; false with the encoder's error.
template <typename T>
bool Marshal(const T& value, std::string* text, std::string* error)
{
    json::Writer w;
    Write(w, value);
    if (!w.Ok()) {
        *error = w.Error();
        text->clear();
        return false;
    }
    *text = w.Take();
    return true;
}

}  // namespace types
