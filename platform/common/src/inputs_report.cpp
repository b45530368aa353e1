// Inputs report reader and the values of its entries.
#include "pdu/inputs.h"

#include "report_reader.h"

int reportInputsParse(ReportShmem* handle, InputsReport* copy)
{
    // Both overloads forward to reportreader::parse with REPORT_TYPE_INPUTS and the size of the
    // copy.
    return reportreader::parse(handle, REPORT_TYPE_INPUTS, copy, sizeof(InputsReport));
}

int reportInputsParse(const ReportShmem* handle, InputsReport* copy)
{
    return reportreader::parse(handle, REPORT_TYPE_INPUTS, copy, sizeof(InputsReport));
}

int inputsObTypeToSensType(const InputsReportOnboard* entry)
{
    // Each kind of entry maps to its own range of sensor types by adding a base to its type. A DIN
    // entry of type 7 gives kSensTypeDinBase + 7, and a null entry gives 0.
    return entry ? kSensTypeOnboardBase + static_cast<int>(entry->type) : 0;
}

int inputsDinTypeToSensType(const InputsReportDin* entry)
{
    return entry ? kSensTypeDinBase + static_cast<int>(entry->type) : 0;
}

int inputsAinTypeToSensType(const InputsReportAin* entry)
{
    return entry ? kSensTypeAinBase + static_cast<int>(entry->type) : 0;
}

uint32_t dinReportTypeGet(const InputsReportDin* entry) { return entry ? entry->type : 0; }
uint32_t dinReportStateGet(const InputsReportDin* entry) { return entry ? entry->state : 0; }

bool dinReportHasReading(const InputsReportDin* entry)
{
    // Only HTS1 entries can lack a reading. Other types always count as having one, HTS1 only when
    // its state is neither LOST nor NOT_EVALUATED, and null gives false.
    return entry != nullptr &&
        (entry->type != INPUT_DIN_TYPE_HTS1 ||
         (entry->state != DIN_STATE_LOST && entry->state != DIN_STATE_NOT_EVALUATED));
}

float hts1ReportTempGet(const InputsReportDin* entry)
{
    // The hts1 part of the value is read only when the type is HTS1. Any other type, or null,
    // gives 0.
    return entry && entry->type == INPUT_DIN_TYPE_HTS1 ? entry->value.hts1.temperature : 0.0f;
}

float hts1ReportHumidGet(const InputsReportDin* entry)
{
    return entry && entry->type == INPUT_DIN_TYPE_HTS1 ? entry->value.hts1.humidity : 0.0f;
}

int32_t hts1ReportTimestampGet(const InputsReportDin* entry)
{
    return entry && entry->type == INPUT_DIN_TYPE_HTS1 ? entry->value.hts1.dataTimestamp : 0;
}

const char* inputsDinTypeToStr(uint32_t type)
{
    static const char* const names[] = {"doornc",  "doorno",  "irmov", "fire",    "count",
                                        "floodno", "floodnc", "hts1",  "inputno", "inputnc"};
    // The type value is the index into the table, so type 7 gives "hts1". Any value at or beyond
    // the table's length gives "unknown".
    return type < sizeof names / sizeof names[0] ? names[type] : "unknown";
}

const char* inputsAinTypeToStr(uint32_t type)
{
    static const char* const names[] = {"smoke", "namur", "flood", "lock"};
    // Same lookup for analog inputs: types 0 to 3 have names, anything else gives "unknown".
    return type < sizeof names / sizeof names[0] ? names[type] : "unknown";
}
