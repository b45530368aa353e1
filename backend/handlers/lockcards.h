// The card lists of the card locks as the pages and the device channel show
// them: read through libcommon from the files extdevd keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace handlers::cards {

// The card-list file name of device N (from 1); false with the error text
// and its status when given (400: N names no card lock; 500: the settings
// could not be read). An empty name: the lock has no list yet.
bool FileName(long long n, std::string* name, std::string* error, int* status = nullptr);
// "<number>,<type>,<employee>" per card, in stored order; an empty name is
// an empty list. false with "failed to load cards from API".
bool Load(const std::string& name, std::vector<std::string>* cards, std::string* error);
// {"cards":[...]}
std::string ToJson(const std::vector<std::string>& cards);
const char* TypeText(uint32_t type);

}  // namespace handlers::cards
