// Reader of the outlet settings file as the outlet settings page shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/json.h"

namespace config {

struct dataSockConfSock_t {
    std::string Name;            // "n"
    int64_t RestartTime = 0;     // "rt"
    bool WatchdogAware = false;  // "wd"
};

struct dataServiceMduConf_t {
    int64_t Address = 0;                                  // "addr"
    std::optional<std::vector<dataSockConfSock_t>> Load;  // "loads", null when absent
};

struct dataServicePduConf_t {
    std::string Name;                                      // "name"
    std::optional<std::vector<dataServiceMduConf_t>> Mdu;  // "mdu", null when absent
};

struct DataSockServiceConf_t {
    std::optional<std::vector<dataServicePduConf_t>> Pdu;  // "pdu", null when absent
};

// Reads "/home/system/settings/pdu/sock_conf.json". Only a file that cannot be
// opened fails (the error names the path; it is also printed on standard
// output); what cannot be read or decoded stays empty, and keys of the file
// that the page does not show are dropped.
bool SockConfReadConfigFile(DataSockServiceConf_t* conf, std::string* error);
// The same from a file's text.
DataSockServiceConf_t SockConfDecode(std::string_view text);

void Write(json::Writer& w, const DataSockServiceConf_t& conf);

}  // namespace config
