// webd's settings-page bodies: every decoder of handlers/forms.h on the same
// input, and its check on what decoded.
//
// Checks: what a check accepts is in range for the record it goes into: LAN
// addresses that are given are IPv4 addresses, the serial line's values are
// the allowed ones, every SNMP text is fit for snmpd.conf, syslog servers
// that are on are address literals, time-server and TFTP servers are hosts,
// hit-detector values and HTS-1 thresholds are in range and in order.
#include <arpa/inet.h>

#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "handlers/forms.h"
#include "pdu/devices.h"
#include "pdu/lan.h"
#include "pdu/snmp.h"

namespace {

bool ipv4(const std::string& s)
{
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Decodes the body as a T. A failed decode must leave a reason in error and stops there, so check
// only ever sees values that decoded.
template <typename T, typename Check>
void run(std::string_view body, Check check)
{
    T value;
    std::string error;
    if (!forms::Decode(body, &value, &error)) {
        FUZZ_CHECK(!error.empty(), "a failed decode without a reason");
        return;
    }
    check(value);
}

// For records without range checks here: whatever decodes is passed through Validate, and its
// result is dropped, so only the run itself is tested.
template <typename T>
void accepted(std::string_view body)
{
    run<T>(body, [](const T& v) { (void)forms::Validate(v); });
}

}  // namespace

// The same bytes go to every record type in turn, so one input drives each decoder's refusal path
// as well as the path of any record it fits.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    // An empty result from Validate means the record was accepted; only accepted records are held
    // to the rules below.
    run<forms::DataLan>(body, [](const forms::DataLan& v) {
        if (!forms::Validate(v).empty()) return;
        FUZZ_CHECK(v.Iface.size() <= 2 && v.Dns.size() <= 2, "too many entries accepted");
        for (const auto& f : v.Iface) {
            // Interfaces on DHCP are skipped, so their static address fields are not checked.
            if (f.Dhcp) continue;
            // An empty address is allowed; any non-empty IP, mask or gateway must read as IPv4.
            for (const std::string* a : {&f.Ip, &f.Mask, &f.Gate})
                FUZZ_CHECK(a->empty() || ipv4(*a), "address %s accepted", a->c_str());
        }
        for (const auto& d : v.Dns) FUZZ_CHECK(d.empty() || ipv4(d), "name server %s accepted", d.c_str());
    });
    run<forms::SerialPostBody>(body, [](const forms::SerialPostBody& v) {
        if (!forms::Validate(v).empty()) return;
        FUZZ_CHECK(v.Baud >= 2400 && v.Baud <= 115200 && v.Parity >= 0 && v.Parity <= 2 && v.Stopbit >= 1 &&
                       v.Stopbit <= 2 && (v.Datalen == 8 || v.Datalen == 9) && v.Port >= 1 && v.Port <= 65535 &&
                       v.Tt >= 0 && v.Tt <= 10,
                   "serial values out of range accepted");
    });
    // There is no Validate gate here. An empty line list passes only if the body contains "serial"
    // somewhere; each decoded line still runs through Validate with its result ignored.
    run<forms::SerialPostLines>(body, [body](const forms::SerialPostLines& v) {
        FUZZ_CHECK(!v.Lines.empty() || body.find("serial") != std::string_view::npos, "no line without a list");
        for (const auto& line : v.Lines) (void)forms::Validate(line);
    });
    run<forms::DataSnmp>(body, [](const forms::DataSnmp& v) {
        if (!forms::Validate(v).empty()) return;
        // The NUL check is needed because snmpConfigTextIsSafe sees the text through c_str. It
        // would stop at an embedded NUL and judge only the prefix, while the full string could
        // reach snmpd.conf.
        for (const std::string* t : {&v.CommRead, &v.CommWrite, &v.CommTrap, &v.User, &v.AuthPass, &v.EncPass})
            FUZZ_CHECK(t->size() <= 20 && t->find('\0') == std::string::npos && snmpConfigTextIsSafe(t->c_str()),
                       "SNMP text %s accepted", t->c_str());
        // Each trap target needs an address of at most 40 bytes with no ';' and a port that fits
        // 16 bits.
        for (const auto& trap : v.Traps)
            FUZZ_CHECK(trap.Ip.size() <= 40 && trap.Ip.find(';') == std::string::npos &&
                           snmpConfigTextIsSafe(trap.Ip.c_str()) && trap.Port >= 0 && trap.Port <= 65535,
                       "trap target %s accepted", trap.Ip.c_str());
    });
    run<forms::DataSyslog>(body, [](const forms::DataSyslog& v) {
        if (!forms::Validate(v).empty()) return;
        // The port is checked for every server, enabled or not. Only enabled servers must have an
        // address literal, and that is judged after Trim removes the surrounding blanks.
        for (const auto& s : v.Servers) {
            FUZZ_CHECK(s.Port >= 1 && s.Port <= 65535, "syslog port %lld accepted", (long long)s.Port);
            if (s.Enable) FUZZ_CHECK(forms::AddressLiteral(forms::Trim(s.Server)), "syslog server accepted");
        }
    });
    run<forms::DataSntp>(body, [](const forms::DataSntp& v) {
        if (!forms::Validate(v).empty()) return;
        // An empty time server is accepted; any other value must pass networkHostVerify.
        FUZZ_CHECK(v.Server.empty() || networkHostVerify(v.Server.c_str()), "time server %s accepted",
                   v.Server.c_str());
    });
    run<forms::DataTftp>(body, [](const forms::DataTftp& v) {
        if (!forms::Validate(v).empty()) return;
        // Unlike the time server, the TFTP server may not be empty, because networkHostVerify must
        // accept it.
        FUZZ_CHECK(networkHostVerify(v.Server.c_str()) && v.Port >= 1 && v.Port <= 65535, "TFTP server accepted");
    });
    run<forms::DataHitDetector>(body, [](const forms::DataHitDetector& v) {
        if (!forms::Validate(v).empty()) return;
        FUZZ_CHECK(v.ImpactDuration >= 1 && v.ImpactDuration <= 100 && v.ImpactStrength >= 1 && v.ImpactStrength <= 100,
                   "hit detector values out of range accepted");
    });
    run<forms::DataHts1>(body, [](const forms::DataHts1& v) {
        if (!forms::Validate(v).empty()) return;
        FUZZ_CHECK(v.TempAlarmLow >= -40 && v.TempAlarmLow < v.TempWarnLow && v.TempWarnLow <= v.TempWarnHigh &&
                       v.TempWarnHigh <= v.TempAlarmHigh && v.TempAlarmHigh <= 80 && v.HumidAlarmLow >= 0 &&
                       v.HumidAlarmLow < v.HumidWarnLow && v.HumidWarnLow <= v.HumidWarnHigh &&
                       v.HumidWarnHigh <= v.HumidAlarmHigh && v.HumidAlarmHigh <= 100 && v.TempHyst >= 0 &&
                       v.TempHyst <= 10 && v.HumidHyst >= 0 && v.HumidHyst <= 10,
                   "HTS-1 thresholds out of order accepted");
    });
    accepted<forms::DataHttpHttps>(body);
    accepted<forms::DataRadius>(body);
    accepted<forms::DataAlarm>(body);
    accepted<forms::DataTime>(body);
    accepted<forms::ModbusPost>(body);
    accepted<forms::DataSmtp>(body);
    accepted<forms::DataTelnet>(body);
    accepted<forms::DataWatchdog>(body);
    // These decoders run only so that failures such as crashes show up. The shared error text is
    // never checked.
    std::string error;
    forms::DataInfo info;
    forms::Decode(body, &info, &error);
    forms::UserConfigPost user;
    forms::Decode(body, &user, &error);
    forms::DataInputs inputs;
    forms::Decode(body, &inputs, &error);
    forms::DataDevices devices;
    forms::Decode(body, &devices, &error);
    forms::DataThermometer thermometer;
    forms::Decode(body, &thermometer, &error);
    // Validate runs on the thermometer and conditioner records whether or not their decode
    // succeeded.
    forms::Validate(thermometer);
    forms::DataConditioner conditioner;
    forms::Decode(body, &conditioner, &error);
    forms::Validate(conditioner);
    forms::DataFlood flood;
    forms::Decode(body, &flood, &error);
    run<forms::DataThermostat>(body, [](const forms::DataThermostat& v) {
        if (!forms::Validate(v).empty()) return;
        // Each of the four priorities must lie in 1 to 4.
        for (int64_t p : {v.T1Prior, v.T2Prior, v.ThPrior, v.IntPrior})
            FUZZ_CHECK(p >= 1 && p <= 4, "thermostat priority %lld accepted", (long long)p);
        // HeatOnTemp may not exceed FanOnTemp, so heating never starts above the fan's threshold.
        FUZZ_CHECK(v.Id >= 1 && v.Id <= 254 && v.DmthSw.size() <= 16 && v.HeatOnTemp <= v.FanOnTemp,
                   "thermostat values accepted");
    });
    run<forms::DataLock>(body, [](const forms::DataLock& v) {
        if (!forms::Validate(v).empty()) return;
        FUZZ_CHECK(v.Id >= 1 && v.Id <= 254 && v.OpenTimeout >= 5 && v.OpenTimeout <= 20 && v.Device2FA.size() <= 20 &&
                       v.Dh.size() <= 20,
                   "lock values accepted");
    });
    run<forms::DataDisplay>(body, [](const forms::DataDisplay& v) {
        if (!forms::Validate(v).empty()) return;
        // What is accepted fits the panel's block.
        FUZZ_CHECK(v.Fields.size() <= 30 && v.Vers.size() <= 16 && v.Addr >= 0 && v.Addr <= 254 && v.Model >= 0 &&
                       v.Model <= 255,
                   "panel values accepted");
        // A zero from either lookup fails the check, so every accepted field type and icon must be
        // a name that the display tables know.
        for (const auto& f : v.Fields)
            FUZZ_CHECK(displayStrToFieldType(f.Type.c_str()) != 0 && displayStrToIcon(f.Icon.c_str()) != 0,
                       "panel field %s/%s accepted", f.Type.c_str(), f.Icon.c_str());
    });
    run<forms::DataMpydev>(body, [](const forms::DataMpydev& v) {
        if (!forms::Validate(v).empty()) return;
        FUZZ_CHECK(v.Params.size() <= 10 && v.Dh.size() <= 20, "script device lists accepted");
        for (const auto& p : v.Params)
            FUZZ_CHECK(p.Name.size() <= 15 && p.Value.size() <= 31, "script parameter accepted");
        // The id range applies only when the Dh list is empty.
        if (v.Dh.empty()) FUZZ_CHECK(v.Id >= 1 && v.Id <= 254, "script device id %lld accepted", (long long)v.Id);
    });
    run<forms::DataDoorhub>(body, [](const forms::DataDoorhub& v) {
        if (!forms::Validate(v).empty()) return;
        // The loop below reads slots 0 to 2 of Sensors, which this check requires to exist.
        FUZZ_CHECK(v.Sensors.size() >= 3, "a door hub with %zu sensors accepted", v.Sensors.size());
        const auto& n = v.InternalNTC;
        // The internal sensor's limits must keep the order major low < minor low ≤ minor high ≤
        // major high, all within -55 to 125.
        FUZZ_CHECK(n.AlmajL < n.AlminL && n.AlminL <= n.AlminH && n.AlminH <= n.AlmajH && n.AlmajL >= -55 &&
                       n.AlmajH <= 125 && n.Name.size() <= 20 && v.Door.Name.size() <= 20,
                   "door hub internal sensor accepted");
        for (int k = 0; k < 3; ++k) {
            const auto& t = v.Sensors[k];
            // Every accepted threshold fits its byte.
            FUZZ_CHECK((t.Template == 2 || t.Template == 3) && t.TempAlarmLow >= -55 && t.TempAlarmHigh <= 125 &&
                           t.TempAlarmLow < t.TempWarnLow && t.TempWarnLow <= t.TempWarnHigh &&
                           t.TempWarnHigh <= t.TempAlarmHigh && t.TempHyst >= 0 && t.TempHyst <= 10,
                       "door hub slot %d accepted", k);
            // Only template 2 slots are held to the humidity ranges; template 3 slots are checked
            // for temperature alone.
            if (t.Template == 2)
                FUZZ_CHECK(t.HumidAlarmLow >= 0 && t.HumidAlarmHigh <= 100 && t.HumidHyst >= 0 && t.HumidHyst <= 10,
                           "door hub slot %d humidity accepted", k);
        }
    });
    run<forms::DataAts>(body, [](const forms::DataAts& v) {
        if (!forms::Validate(v).empty()) return;
        // The product is taken in float, so values near the ends are compared after rounding. For
        // example, 0.1 gives about 1.0 and passes, 25.0 gives 250 and passes, and 25.1 gives 251
        // and fails.
        const float delay = static_cast<float>(v.PriorDelay) * 10.0f;
        FUZZ_CHECK(delay >= 1.0f && delay <= 250.0f, "prior delay %g accepted", v.PriorDelay);
        FUZZ_CHECK(v.AvrMaxC >= 0 && v.AvrMaxC <= 16 && v.AvrWarnC <= v.AvrMaxC, "currents accepted");
    });
    run<forms::DataExpander>(body, [](const forms::DataExpander& v) {
        if (!forms::Validate(v).empty()) return;
        // A known model has a DIN count above zero. Each non-zero count must equal its list's
        // length, and the name check then stays within the first n.din entries.
        const forms::ExpanderCounts n = forms::ExpanderModelCounts(v.Model);
        FUZZ_CHECK(n.din > 0, "expander model %lld accepted", (long long)v.Model);
        if (n.din) FUZZ_CHECK(static_cast<int>(v.Din.size()) == n.din, "DIN list accepted");
        if (n.ain) FUZZ_CHECK(static_cast<int>(v.Ain.size()) == n.ain, "AIN list accepted");
        if (n.dout) FUZZ_CHECK(static_cast<int>(v.Dout.size()) == n.dout, "DOUT list accepted");
        for (int k = 0; k < n.din; ++k) FUZZ_CHECK(v.Din[k].Name.size() <= 20, "DIN name accepted");
    });
    run<forms::DataAddCard>(body, [](const forms::DataAddCard& v) {
        // There is no Validate gate: any Rfid that CardNumber reads must fit 32 bits and have no
        // more decimal digits than the text has bytes. For example, "0012" reads as 12, whose 2
        // digits fit the 4 bytes; "FFFFFFFF" read as 4294967295 would fail the length rule.
        uint64_t card = 0;
        if (!forms::CardNumber(v.Rfid, &card)) return;
        FUZZ_CHECK(card <= 0xFFFFFFFFull && std::to_string(card).size() <= v.Rfid.size(), "card %s accepted",
                   v.Rfid.c_str());
    });
    run<forms::DataInternalAts>(body, [](const forms::DataInternalAts& v) {
        if (!forms::Validate(v).empty()) return;
        // The same delay rule applies as for the ATS record, together with at most 16 switch
        // entries and a hysteresis of 1 to 3.
        const float delay = static_cast<float>(v.PriorDelay) * 10.0f;
        FUZZ_CHECK(delay >= 1.0f && delay <= 250.0f && v.AvrSw.size() <= 16 && v.AvrHyst >= 1 && v.AvrHyst <= 3,
                   "internal switch values accepted");
    });
    // The user-add body is decoded last, with no check on its result.
    forms::UserAddPost add;
    forms::Decode(body, &add, &error);
    return 0;
}
