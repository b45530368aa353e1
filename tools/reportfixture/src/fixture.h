// Report fixtures for tests: the live-data report records as JSON and back.
// Not a production tool: it lets the readers' tests set up reports until (and
// independently of) the services that write them. The JSON form is written
// down in README.md.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pdu/reports.h"

namespace reportfixture {

// "relays", "inputs", "extdev", "usb", "guard" (as reportTypeToString names them).
bool kindFromName(const char* name, ReportType_t* kind);
// Bytes of the kind's record (264 for inputs, 41616 for the external devices ...).
size_t recordSize(ReportType_t kind);

// Fills rec (resized to the record and zeroed first) from a JSON object.
// Returns an empty text on success, else what was wrong, naming the member.
std::string fromJson(ReportType_t kind, const cJSON* object, std::vector<uint8_t>* rec);

// The record as a JSON object with "report" first; the caller deletes it.
cJSON* toJson(ReportType_t kind, const uint8_t* rec);

}  // namespace reportfixture
