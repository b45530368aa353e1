// Where webd meets the live state of the controller: the readers of the five
// live-data reports and their conversion into the monitoring records, and who
// the controller is and how a client reaches it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "types/types.h"

struct ReportShmem;
struct InputsReport;
struct RelaysReport;
struct ExtdevReport;
struct ExtdevReportEntry;

namespace datasources {

// Attaches the five reports (a report whose writer has not created it yet is
// attached by the first reader that finds it).
void Init();
ReportShmem* GetInputsShmem();
ReportShmem* GetRelaysShmem();
ReportShmem* GetDevicesShmem();

// A whole copy of the relays, inputs or external-devices report; false (and a zero-filled
// record) when it cannot be copied.
bool CopyRelaysReport(RelaysReport* report);
bool CopyInputsReport(InputsReport* report);
bool CopyExtdevReport(ExtdevReport* report);

// Generations of the relays, inputs and external-devices reports: while they
// stand, so do the reports, and what was made of them holds. false while a
// writer is inside one of them.
struct MonGenerations {
    uint32_t relays = 0;
    uint32_t inputs = 0;
    uint32_t extdev = 0;
    bool operator==(const MonGenerations&) const = default;
};
bool GetMonGenerations(MonGenerations* generations);
// The relays report's generation alone, the same way.
bool GetRelaysGeneration(uint32_t* generation);

// 0 (Russian) for exactly "ru", else 1 (English).
int getLanguageFromString(const std::string& language);
// Kind keyword of a numeric sensor type ("temp", "door", ... "none").
std::string reportTypeToString(int type);

// Readers: each copies its report afresh; a report that cannot be copied
// reads as an empty one. Languages are the texts of getLanguageFromRequest.
std::vector<types::DataSensorsSensor> GetInputsReport(const std::string& language);
std::vector<types::DataSensorsSensor> GetExtdevMonitorSensors(const std::string& language);
std::vector<types::ExpanderMonitor> GetExpandersReport(const std::string& language);
// The units, and the own unit's internal transfer switch as a sensor (or nothing).
void GetRelaysReport(const std::string& language, std::vector<types::ServiceReportRelaysPdu>* pdus,
                     std::vector<types::DataSensorsSensor>* ats);
// false with "Device not found" when no device carries the uri.
bool GetExtdevSensorByUri(const std::string& language, uint16_t uri, types::DataSensorsSensor* sensor,
                          types::ValueMap* values, std::string* error);
bool GetShockSensorReport();
// Outlets of unit (0 own, 1-4 cascaded) in the relays report; -1 when the
// report holds no such unit.
int LoadNumOfUnit(int64_t unit);
// True when the relays report shows the outlet lost (its module does not answer).
bool LoadIsGone(int64_t unit, int64_t outlet);
struct MduSwFlags {
    bool differ = false;  // the modules' firmware differs
    bool old = false;     // the modules' firmware is old
    bool atsOld = false;  // the internal transfer switch's firmware is old
};
MduSwFlags MduSwFlagsGet();
// "g", "a", "s" filled; errors "Guard shared memory not initialized",
// "Failed to parse guard report".
bool GetGuardReport(types::DataGuardState* state, std::string* error);
// Errors "USB shared memory not initialized", "Failed to parse USB report".
bool GetUsbCamerasReport(std::vector<types::UsbCameraData>* cameras, std::string* error);
// One entry per USB port.
std::vector<types::UsbCameraData> GetUsbCamerasFullInfo();

// The conversions behind the readers, on a report copy (lang 0 Russian, else English).
std::vector<types::DataSensorsSensor> InputsToSensors(const InputsReport& report, int lang);
void convertExtdevReportToSensor(int lang, const ExtdevReportEntry& entry, types::DataSensorsSensor* sensor,
                                 types::ValueMap* values);
types::ValueMap GetExtdevInteractiveElements(const ExtdevReportEntry& entry);
std::vector<types::DataSensorsSensor> ExtdevToMonitorSensors(const ExtdevReport& report, int lang);
std::vector<types::ExpanderMonitor> ExtdevToExpanders(const ExtdevReport& report, int lang);
void RelaysToPdus(const RelaysReport& report, int lang, std::vector<types::ServiceReportRelaysPdu>* pdus,
                  std::vector<types::DataSensorsSensor>* ats);
MduSwFlags RelaysToMduSwFlags(const RelaysReport& report);

// Identity texts; empty when the source fails or is empty.
std::string GetDeviceModelString();
std::string GetDeviceHwrevString();
std::string GetDeviceSwverString();
std::string GetDeviceSerialString();
std::string GetDeviceMacString();
std::string GetDeviceSecondMacString();

// First address of that family on "eth0", "eth1" or "br0". false with the
// error ("Can't find IPv4 addr" / "Can't find IPv6 addr") when none.
bool GetActiveIpv4(std::string* address, std::string* error);
bool GetActiveIpv6(std::string* address, std::string* error);

// 0 for a client on eth0's networks, 1 for eth1's, 0 when on none.
bool GetInterfaceIndexByClientIP(const std::string& client, uint8_t* index, std::string* error);
// The controller's own address on the interface serving the client; the
// active IPv4, then IPv6 address when none serves it.
bool GetInterfaceIPByClientIP(const std::string& client, std::string* address, std::string* error);

struct CpduInfo {
    std::string Name;
    std::string Version;
    std::string Model;
};
// Unit 0 is the own unit, 1 to 4 the cascaded units. *noSuchUnit (when
// given) tells a unit that does not exist from a failed read.
bool CpduInfoGet(int64_t unit, CpduInfo* info, std::string* error, bool* noSuchUnit = nullptr);

}  // namespace datasources
