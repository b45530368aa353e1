// The rows of the module's 24 tables, built from the service context.
// Plain data, no Net-SNMP types: the agent glue (tables.cpp) turns each row
// into a table-data row, and the unit tests read them directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "context.h"

namespace snmpmod {

enum CellType : uint8_t {
    CELL_INTEGER = 0,
    CELL_GAUGE = 1,
    CELL_STRING = 2,
};

struct Cell {
    CellType type = CELL_INTEGER;
    int32_t value = 0;
    std::string text;
};

struct Row {
    int32_t index[2] = {0, 0};
    std::vector<Cell> cells;  // cells[c - 1] is column c
};

using Rows = std::vector<Row>;

// socketState and cpduSocketState of an outlet whose module does not answer.
constexpr int32_t kSocketStateLost = 2;

enum TableId : int {
    T_DIN = 0,
    T_AIN,
    T_SOCKET,
    T_CONDITION,
    T_ENERGY_METER,
    T_EXT_TEMPERATURE,
    T_THERMOCONTROLLER,
    T_PDU_BANK,
    T_HTS1,
    T_LOCK,
    T_EXT_ATS,
    T_VAR_FLOOD,
    T_DOORHUB,
    T_ACS_DOORS,
    T_PDU_PHASE,
    T_CPDU_INFO,
    T_CPDU_PHASE,
    T_CPDU_BANK,
    T_CPDU_SOCKET,
    T_EXPANDER,
    T_EXPANDER_DIN,
    T_EXPANDER_AIN,
    T_PYTHON_DEVICE,
    T_PYTHON_REGISTERS,
    T_COUNT,
};

struct TableDef {
    uint32_t suffix[3];  // after E.1.1
    int suffixLength;
    const char* name;  // registration name
    bool writable;
    int columns;
    int indexes;
};

extern const TableDef kTables[T_COUNT];

// Rows of one table, in index order.
Rows buildRows(TableId table, const SnmpServiceContext& context);

// What a column fed by a source (an external device, an HTS-1 sensor, the
// internal transfer switch) shows: its value while the source gives readings.
// While it gives none (lost, or not answered since its start) a reading shows
// -1, the agent's "no reading", and a flag word, state or boolean 0, nothing
// set, as it shows without a report entry: a manager that decodes the word as
// a bit mask raises nothing for a loss.
enum SourceColumn : uint8_t {
    SOURCE_READING = 0,
    SOURCE_FLAGS = 1,
};
int32_t sourceColumn(SourceColumn kind, bool reads, int32_t value);

// Values of the scaled measurements, as the tables and scalars publish them.
int32_t scaledRound(double value, double factor);
int32_t scaledTrunc(double value, double factor);
int32_t energyTenths(bool valid, uint32_t wh);
// The nine scalars of the internal transfer switch (E.1.1.30.1 to .9).
void atsScalarsFill(const RelaysReportAts& ats, int32_t (&values)[9]);

}  // namespace snmpmod
