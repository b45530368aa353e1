// The service list: which programs the supervisor runs and how it watches
// them. Read from the list file ("config": {"dispatcher": {...}, "modules": [...]}).
#pragma once

#include <cJSON.h>
#include <string>
#include <utility>
#include <vector>

namespace sup {

struct Module {
    std::string name;  // as written: absolute path or program name
    bool enabled = false;
    double hb = 0;                  // heartbeat time, s; 0: not watched
    double warmup = 0;              // extra grace after a start, s
    std::vector<std::string> args;  // arguments after the program name
    std::vector<std::pair<std::string, std::string>> env;

    // Two entries that start the same process the same way.
    bool sameLaunch(const Module& other) const { return name == other.name && args == other.args && env == other.env; }
};

struct ServiceList {
    double restartDelay = 5;      // proc_rst_s
    std::vector<Module> modules;  // start order
};

// Splits an argument string the way a shell splits plain words: blanks
// separate words, double quotes group (\" \\ \$ \` escape inside them),
// single quotes group literally, a backslash outside quotes escapes the next
// character. Nothing is expanded. False (with a reason) on an unterminated
// quote or a trailing backslash.
bool splitArguments(const std::string& text, std::vector<std::string>& out, std::string& error);

// Reads a parsed list. A module with a fault is left out and described in
// problems; false only when the document itself is unusable (no "config"
// object or no "modules" array), also described in problems.
bool parseServiceList(const cJSON* root, ServiceList& out, std::vector<std::string>& problems);

// "/usr/sbin/snmpd" -> "snmpd": the name used in log lines and for the heartbeat.
std::string baseName(const std::string& name);

}  // namespace sup
