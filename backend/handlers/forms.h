// The request bodies of the settings pages: their decoders (one JSON value
// into the page's request type; members the type lacks are ignored, missing
// members stay false, 0 or empty) and their checks. A check returns the
// reply text of the first rule that fails (status 400), or empty text.
//
// A save checks the fields it changes: given the page as it showed the
// stored settings (Shown), a rule runs only when one of its fields comes
// back other than shown. A value an older build, the console or SNMP stored
// that today's rules refuse thus never blocks a save of the other fields.
//
// Texts that reach a program or a generated file (addresses written into the
// interfaces file, SNMP texts of snmpd.conf, time-server and syslog server
// names) are checked here too, so a page never stores one that could change
// what the file or the program does.
#pragma once

#include <cJSON.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace forms {

// A save's body beside the page its view shows for the stored settings.
// Fields are named by their path in the body: "snmp_auth_pass",
// "snmp_traps[1].ip", "din[0].name", "[2].fps".
class Shown {
public:
    // Nothing shown (no stored settings to compare with): every field counts as changed.
    Shown() = default;
    // body: the request body (already decoded once); shown: the view's JSON.
    Shown(std::string_view body, std::string_view shown);
    // True when the field at path does not come back as shown: another
    // value, none (absent or null), or nothing shown.
    bool Changed(std::string_view path) const;
    // True when any of them does.
    bool Changed(std::initializer_list<std::string_view> paths) const;
    // The same with every path below prefix ("serial[1]." for "baud").
    Shown Within(std::string_view prefix) const;

private:
    std::shared_ptr<cJSON> body_, shown_;
    std::string prefix_;
};

struct DataHttpHttps {
    bool Http = false, Https = false, MTLS = false;
    int64_t LogoutTimeout = 0;
};
bool Decode(std::string_view body, DataHttpHttps* out, std::string* error);
std::string Validate(const DataHttpHttps& v, const Shown& shown = {});

struct DataRadius {
    bool Enable = false;
    std::string Server;
    int64_t Port = 0;
    std::string Secret;
};
bool Decode(std::string_view body, DataRadius* out, std::string* error);
std::string Validate(const DataRadius& v, const Shown& shown = {});

struct DataAlarm {
    int64_t Delay = 0, Time = 0;
};
bool Decode(std::string_view body, DataAlarm* out, std::string* error);
std::string Validate(const DataAlarm& v, const Shown& shown = {});

// The inputs pages: the list ("ob", "din", "ain"; null is no entries), the
// hit detector's and an HTS-1 sensor's settings.
struct DataInputEntry {
    int64_t Template = 0;
    std::string Name;
    int64_t Group = 0, Snmp = 0, Smtp = 0, Show = 0, Enable = 0;
};
struct DataInputs {
    std::vector<DataInputEntry> Ob, Din, Ain;
};
bool Decode(std::string_view body, DataInputs* out, std::string* error);

// The external devices list; Present is false when "devices" is absent or null.
struct DataDeviceEntry {
    int64_t Uri = 0;
    std::string Name;
    int64_t Enable = 0, Snmp = 0, Smtp = 0, Show = 0, Group = 0, Template = 0, Port = 0;
};
struct DataDevices {
    bool Present = false;
    std::vector<DataDeviceEntry> Devices;
};
bool Decode(std::string_view body, DataDevices* out, std::string* error);

// One device's settings by kind (thermometer, energy meter, flood sensor).
struct DataThermometer {
    std::string Id;
    int64_t TempWrnLow = 0, TempWrnHigh = 0, TempAlmLow = 0, TempAlmHigh = 0, TempHyst = 0;
};
bool Decode(std::string_view body, DataThermometer* out, std::string* error);
std::string Validate(const DataThermometer& v, const Shown& shown = {});

struct DataEmeter {
    std::string Id;
    int64_t Model = 0;
};
bool Decode(std::string_view body, DataEmeter* out, std::string* error);
std::string Validate(const DataEmeter& v, const Shown& shown = {});

struct DataFlood {
    int64_t Baud = 0, Alarmdelay = 0, Id = 0;
};
bool Decode(std::string_view body, DataFlood* out, std::string* error);
std::string Validate(const DataFlood& v, const Shown& shown = {});

// A conditioner: model 0's points in whole degrees, model 1's in whole units
// (stored in tenths).
struct DataConditioner {
    int64_t Id = 0, Model = 0, TurnOn = 0;
    int64_t TempColdOff = 0, TempColdOffHist = 0, TempHotOn = 0, TempHotOnHist = 0, TempFanOff = 0;
    int64_t TempSet = 0, TempSensSet = 0, HumSet = 0, HumSensSet = 0, TempHigh = 0, TempLow = 0, HumHigh = 0,
            HumLow = 0;
};
bool Decode(std::string_view body, DataConditioner* out, std::string* error);
std::string Validate(const DataConditioner& v, const Shown& shown = {});

// A thermostat: tenths as the device takes them; priorities 1..4 per sensor.
struct DataThermostat {
    int64_t Id = 0;
    bool OnOff = false;
    int64_t FanOnTemp = 0, HeatOnTemp = 0, DrainOnh = 0, DrainOn = 0, HumidAlm = 0;
    int64_t T1Prior = 0, T2Prior = 0, ThPrior = 0, IntPrior = 0;
    std::string OutTempSens;
    int64_t SensEn = 0, RelaySwtime = 0, OtpEn = 0, OtpLvl = 0, OtpLvlH = 0, ColdEn = 0, ColdLvl = 0, RelayFanHyst = 0,
            RelayHeatHyst = 0;
    std::string DmthSw;
};
bool Decode(std::string_view body, DataThermostat* out, std::string* error);
std::string Validate(const DataThermostat& v, const Shown& shown = {});

// Card lock; "dh" names the door hub it hangs behind (empty: none).
struct DataLock {
    int64_t Id = 0, OpenTimeout = 0;
    std::string Device2FA, Dh;
};
bool Decode(std::string_view body, DataLock* out, std::string* error);
std::string Validate(const DataLock& v, const Shown& shown = {});

struct DataDisplayField {
    std::string Type, Icon;
    int64_t Uri = 0;
};
struct DataDisplay {
    int64_t Addr = 0, Model = 0;
    std::string Vers, Dh;
    std::vector<DataDisplayField> Fields;
};
bool Decode(std::string_view body, DataDisplay* out, std::string* error);
std::string Validate(const DataDisplay& v, const Shown& shown = {});

struct DataMpydevParam {
    std::string Name, Value;
};
struct DataMpydev {
    int64_t Id = 0;
    std::string Dh;
    std::vector<DataMpydevParam> Params;
};
bool Decode(std::string_view body, DataMpydev* out, std::string* error);
std::string Validate(const DataMpydev& v, const Shown& shown = {});

// What the door hub's internal sensor, door and sensor slots (and an
// expander's entries) share.
struct DataDoorhubPart {
    std::string Name;
    bool Enabled = false, Monitoring = false, Email = false, Snmp = false;
    int64_t Group = 0;
};
struct DataDoorhubNtc : DataDoorhubPart {
    int64_t AlminL = 0, AlminH = 0, AlmajL = 0, AlmajH = 0, Hyst = 0;
};
struct DataDoorhubDoor : DataDoorhubPart {
    int64_t Template = 0;
};
struct DataDoorhubSensor : DataDoorhubPart {
    int64_t Template = 0;
    double TempAlarmLow = 0, TempAlarmHigh = 0, TempWarnLow = 0, TempWarnHigh = 0, TempHyst = 0;
    double HumidAlarmLow = 0, HumidAlarmHigh = 0, HumidWarnLow = 0, HumidWarnHigh = 0, HumidHyst = 0;
};
struct DataDoorhub {
    int64_t Id = 0, Baud = 0, LockAddr = 0, DisplayAddr = 0, DevicesBaud = 0;
    DataDoorhubNtc InternalNTC;
    DataDoorhubDoor Door;
    std::vector<DataDoorhubSensor> Sensors;
};
bool Decode(std::string_view body, DataDoorhub* out, std::string* error);
std::string Validate(const DataDoorhub& v, const Shown& shown = {});

// The external transfer switch.
struct DataAts {
    int64_t Id = 0;
    std::string AvrPrior;
    int64_t UMinA = 0, UMinB = 0, UMaxA = 0, UMaxB = 0;
    bool NonsynEnable = false, TogglePriorOnDisp = false;
    int64_t AvrMaxC = 0, AvrHyst = 0;
    double AvrWarnC = 0, PriorDelay = 0;
    std::string QualSens, Sound;
};
bool Decode(std::string_view body, DataAts* out, std::string* error);
std::string Validate(const DataAts& v, const Shown& shown = {});

// The internal transfer switch's page.
struct DataInternalAts {
    bool Traps = false, Emails = false, Ocp = false, NonsynEnable = false, TogglePriorOnDisp = false;
    std::string AvrPrior, QualSens, Sound, AvrSw;
    int64_t UMinA = 0, UMinB = 0, UMaxA = 0, UMaxB = 0, AvrHyst = 0;
    double PriorDelay = 0;
};
bool Decode(std::string_view body, DataInternalAts* out, std::string* error);
std::string Validate(const DataInternalAts& v, const Shown& shown = {});

// The I/O expander; a list the model lacks is not looked at.
struct DataExpanderEntry : DataDoorhubPart {
    int64_t Template = 0;
};
struct DataExpander {
    int64_t Id = 0, Model = 0;
    std::vector<DataExpanderEntry> Din, Ain, Dout;
};
bool Decode(std::string_view body, DataExpander* out, std::string* error);
std::string Validate(const DataExpander& v, const Shown& shown = {});
// Inputs and outputs of each expander model.
struct ExpanderCounts {
    int din, ain, dout;
};
ExpanderCounts ExpanderModelCounts(int64_t model);

// A card for a card lock: "rfid" the card number as decimal text.
struct DataAddCard {
    std::string Name, Rfid, CardType;
};
bool Decode(std::string_view body, DataAddCard* out, std::string* error);
// A card number as the pages send it: unsigned decimal of at most 32 bits.
bool CardNumber(std::string_view text, uint64_t* number);

struct DataHitDetector {
    int64_t ImpactDuration = 0, ImpactStrength = 0;
};
bool Decode(std::string_view body, DataHitDetector* out, std::string* error);
std::string Validate(const DataHitDetector& v, const Shown& shown = {});

struct DataHts1 {
    double TempWarnLow = 0, TempWarnHigh = 0, TempAlarmLow = 0, TempAlarmHigh = 0, TempHyst = 0;
    double HumidWarnLow = 0, HumidWarnHigh = 0, HumidAlarmLow = 0, HumidAlarmHigh = 0, HumidHyst = 0;
};
bool Decode(std::string_view body, DataHts1* out, std::string* error);
std::string Validate(const DataHts1& v, const Shown& shown = {});

struct DataInfo {
    std::string Name, Address, Owner, Responsible, Installer;
};
bool Decode(std::string_view body, DataInfo* out, std::string* error);
// Each text a plain label (pdu/labels.h); the lengths are cut when stored.
std::string Validate(const DataInfo& v, const Shown& shown = {});

struct DataTime {
    std::string Time, Date;
    int64_t Timezone = 0;
    bool Inactive = false;
};
bool Decode(std::string_view body, DataTime* out, std::string* error);
std::string Validate(const DataTime& v, const Shown& shown = {});

struct DataLanIface {
    std::string Ip, Mask, Gate;
    bool Dhcp = false;
};
struct DataLan {
    std::vector<DataLanIface> Iface;
    bool Bridged = false;
    std::vector<std::string> Dns;
};
bool Decode(std::string_view body, DataLan* out, std::string* error);
// The length checks, then the addresses of the interfaces that do not use
// DHCP and of the name servers: a text that is given (not empty) must be a
// dotted IPv4 address ("Invalid parameter: iface[%d].ip" and the like).
std::string Validate(const DataLan& v, const Shown& shown = {});

struct SerialPostBody {
    int64_t Num = 0, Baud = 0, Parity = 0, Stopbit = 0, Datalen = 0;
    bool Transparent = false;
    int64_t Port = 0, Tt = 0;
};
bool Decode(std::string_view body, SerialPostBody* out, std::string* error);
std::string Validate(const SerialPostBody& v, const Shown& shown = {});
// The page's write: one port (serialPostBody), or every port as the page
// shows them ({"serial":[...]}, port n the list's n-th entry; the shown
// "type" and "ro" are not written).
struct SerialPostLines {
    std::vector<SerialPostBody> Lines;
    bool List = false;  // the every-port form
};
bool Decode(std::string_view body, SerialPostLines* out, std::string* error);

struct ModbusPost {
    bool TcpEnabled = false, RtuEnabled = false;
    int64_t TcpPort = 0, Id = 0, SerialBus = 0;
};
bool Decode(std::string_view body, ModbusPost* out, std::string* error);
std::string Validate(const ModbusPost& v, const Shown& shown = {});

struct DataSmtp {
    std::string Server;
    int64_t Port = 0;
    std::string User;
    bool Ssl = false;
    std::string Password, Address1, Address2;
};
bool Decode(std::string_view body, DataSmtp* out, std::string* error);
std::string Validate(const DataSmtp& v, const Shown& shown = {});

struct SnmpTrapServer {
    std::string Ip;
    int64_t Port = 0;
    bool Enable = false;
};
struct DataSnmp {
    bool Enable = false, V1 = false, V2 = false, V3 = false, TrapSend = false;
    std::string CommRead, CommWrite, CommTrap;
    int64_t SecLvl = 0;
    std::string User, Auth, AuthPass, Enc, EncPass;
    int64_t TrapFormat = 0;
    std::array<SnmpTrapServer, 4> Traps;
};
bool Decode(std::string_view body, DataSnmp* out, std::string* error);
// The page's rules, then every text that goes into snmpd.conf must be safe
// for it ("Invalid parameter: <key>").
std::string Validate(const DataSnmp& v, const Shown& shown = {});

struct DataSntp {
    bool Enable = false;
    std::string Server;
};
bool Decode(std::string_view body, DataSntp* out, std::string* error);
// The page's rules; a server that is given must be a host name or an address.
std::string Validate(const DataSntp& v, const Shown& shown = {});

struct SyslogServer {
    bool Enable = false;
    std::string Server;
    int64_t Port = 0;
};
struct DataSyslog {
    std::array<SyslogServer, 4> Servers;
};
bool Decode(std::string_view body, DataSyslog* out, std::string* error);
std::string Validate(const DataSyslog& v, const Shown& shown = {});

struct DataTelnet {
    bool Enable = false;
    int64_t Port = 0;
};
bool Decode(std::string_view body, DataTelnet* out, std::string* error);
std::string Validate(const DataTelnet& v, const Shown& shown = {});

struct DataTftp {
    bool Enable = false;
    std::string Server;
    int64_t Port = 0;
};
bool Decode(std::string_view body, DataTftp* out, std::string* error);
// The page's rules; the server must be a host name or an address (the TFTP
// client is run with it).
std::string Validate(const DataTftp& v, const Shown& shown = {});

struct DataWatchdog {
    bool Enable = false;
    std::string Server;
    int64_t Period = 0, Repetitions = 0;
};
bool Decode(std::string_view body, DataWatchdog* out, std::string* error);
std::string Validate(const DataWatchdog& v, const Shown& shown = {});

struct UserConfigPost {
    std::string Name, Role, Comment;
};
bool Decode(std::string_view body, UserConfigPost* out, std::string* error);

struct UserAddPost {
    std::string Name, Role, Comment, Password;
};
bool Decode(std::string_view body, UserAddPost* out, std::string* error);

// A host name or an address literal (IPv4 or IPv6), as programs take it.
bool HostOrAddress(std::string_view text);
// An IPv4 or IPv6 address literal.
bool AddressLiteral(std::string_view text);
// Leading and trailing blanks removed.
std::string_view Trim(std::string_view text);

}  // namespace forms
