// A scenario file as its readers take it (pdusim, pdufactory): a scenario
// that names another of its folder with "extends" (without ".json") is that
// one with the top-level keys it gives in place of the other's ("cameras"
// replaces the whole list, for one).
#pragma once

#include <string>

namespace pdusim {

// The scenario's JSON text, its "extends" resolved; on failure "" and err
// says why. A file that extends nothing is returned as it stands.
std::string scenarioFileText(const std::string& path, std::string& err);

}  // namespace pdusim
