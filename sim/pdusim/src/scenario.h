// Scenario files: which lines, which devices on them with their first values,
// and the first keys of the board store. The format is described in README.md.
#pragma once

#include <string>

#include "sim.h"

namespace pdusim {

// The access key the modules and the transfer switch accept unless the
// scenario names another.
constexpr uint32_t kDefaultAccessKey = 0x3A5C71E9;

bool loadScenarioText(const std::string& text, Sim& sim, std::string& err);
bool loadScenarioFile(const std::string& path, Sim& sim, std::string& err);

}  // namespace pdusim
