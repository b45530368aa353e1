/*
 * Turns the monitoring records into JSON by writing each struct's fields in a fixed order into a
 * json::Writer. Nested records and lists go back through the Write overload that matches their
 * static type. Absent optionals and empty texts usually drop their key, while a few fields write
 * null or [] instead, so each key has its own rule. Nothing here checks the writer: an unsupported
 * number stays in the writer's error for Marshal to report.
 */
#include "types/types.h"

namespace types {
namespace {

// Always writes an array, [] for an empty list; callers that want null or no key for an empty list
// test for it first.
template <typename T>
void writeList(json::Writer& w, const std::vector<T>& list)
{
    w.BeginArray();
    for (const auto& item : list) Write(w, item);
    w.EndArray();
}

// An empty optional writes neither key nor value, so the browser finds the key missing rather than
// null.
void optionalDouble(json::Writer& w, const char* key, const std::optional<double>& value)
{
    if (value) w.Key(key).Double(*value);
}

}  // namespace

void Write(json::Writer& w, const Value& value)
{
    std::visit(
        [&w](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The branch is chosen at compile time from the held alternative. float goes to Float
            // so a 32-bit reading prints in its shortest 32-bit form: 0.1f as 0.1, not as its
            // widened double 0.10000000149011612. The final branch can only be std::string.
            if constexpr (std::is_same_v<T, bool>)
                w.Bool(v);
            else if constexpr (std::is_same_v<T, int64_t>)
                w.Int(v);
            else if constexpr (std::is_same_v<T, uint64_t>)
                w.Uint(v);
            else if constexpr (std::is_same_v<T, float>)
                w.Float(v);
            else if constexpr (std::is_same_v<T, double>)
                w.Double(v);
            else
                w.String(v);
        },
        value);
}

void Write(json::Writer& w, const ValueMap& map)
{
    w.BeginObject();
    // ValueMap is a std::map, so the keys come out in ascending byte order.
    for (const auto& [key, value] : map) {
        w.Key(key);
        Write(w, value);
    }
    w.EndObject();
}

void Write(json::Writer& w, const DataSensorsSensor& s)
{
    w.BeginObject().Key("id").Int(s.Id).Key("i");
    // The "i" key is always present; it is null when there is no map.
    if (s.Interactive) {
        Write(w, *s.Interactive);
    } else {
        w.Null();
    }
    w.Key("n").String(s.Name);
    w.Key("t").String(s.Type);
    w.Key("a").String(s.Alarm);
    w.Key("m").String(s.Message);
    w.Key("s").String(s.Measurement);
    w.EndObject();
}

void Write(json::Writer& w, const ExpanderMonitor& e)
{
    w.BeginObject().Key("n").String(e.Name).Key("color").Int(e.Color).Key("msg").String(e.Message);
    w.Key("inputs");
    // An expander without inputs sends null, not [].
    if (e.Inputs.empty()) {
        w.Null();
    } else {
        writeList(w, e.Inputs);
    }
    w.EndObject();
}

void Write(json::Writer& w, const PduBank& b)
{
    w.BeginObject().Key("name").String(b.Name).Key("cir").Int(b.Index).Key("color").Int(b.Color);
    optionalDouble(w, "voltage", b.Voltage);
    optionalDouble(w, "power", b.Power);
    optionalDouble(w, "current", b.Current);
    optionalDouble(w, "active_energy", b.ActiveEnergy);
    w.EndObject();
}

void Write(json::Writer& w, const PduLoad& l)
{
    w.BeginObject().Key("n").String(l.Name).Key("phc").String(l.PhaseContour).Key("t").String(l.Type);
    // Unset Color and State, and empty texts, drop their keys.
    if (l.Color) w.Key("c").Int(*l.Color);
    if (l.State) w.Key("s").Bool(*l.State);
    if (!l.PowerState.empty()) w.Key("p").String(l.PowerState);
    if (!l.Energy.empty()) w.Key("e").String(l.Energy);
    w.EndObject();
}

void Write(json::Writer& w, const ServiceReportRelaysPdu& p)
{
    w.BeginObject().Key("n").String(p.Name);
    optionalDouble(w, "pat", p.Power);
    // Only true is ever sent; otherwise the key is missing.
    if (p.PowerPartial) w.Key("pat_partial").Bool(true);
    optionalDouble(w, "total_active_energy", p.TotalActiveEnergy);
    w.Key("phases");
    writeList(w, p.Banks);
    w.Key("loads");
    writeList(w, p.Loads);
    w.EndObject();
}

void Write(json::Writer& w, const DataGuardState& g)
{
    w.BeginObject().Key("g").Int(g.Guard).Key("a").Int(g.Alarm).Key("s").Int(g.Status);
    w.Key("up").String(g.Uptime).Key("t").String(g.Time).EndObject();
}

void Write(json::Writer& w, const UsbCameraData& c)
{
    // The uint8_t fields go through Uint so they print as numbers, not as characters.
    w.BeginObject().Key("portIdx").Uint(c.PortIdx).Key("maxResolution").Uint(c.MaxResolution);
    w.Key("connected").Bool(c.Connected).EndObject();
}

void Write(json::Writer& w, const DataMon& m)
{
    w.BeginObject().Key("hit").Bool(m.Motion).Key("sensors");
    writeList(w, m.Sensors);
    w.Key("pdu");
    writeList(w, m.Pdus);
    // "sensors" and "pdu" are always arrays, but "exp" is left out when it is empty.
    if (!m.Expanders.empty()) {
        w.Key("exp");
        writeList(w, m.Expanders);
    }
    w.EndObject();
}

}  // namespace types
