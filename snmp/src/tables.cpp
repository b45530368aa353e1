// The 24 tables on Net-SNMP's table-data facility: rows rebuilt every tick
// from the service context (rows.cpp), GET and GETNEXT from the row cells,
// and the table writes.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "device_setters.h"
#include "enterprise.h"
#include "module.h"
#include "pdu/labels.h"
#include "pdu/sensors.h"
#include "rows.h"
#include "scalars.h"
#include "set_checks.h"
#include "setters.h"

namespace snmpmod {

namespace {

// One table's registration pieces. oidv is the full OID: the objects prefix followed by the
// table's suffix.
struct TableState {
    netsnmp_tdata* data = nullptr;
    netsnmp_table_registration_info* info = nullptr;
    netsnmp_handler_registration* reg = nullptr;
    std::vector<oid> oidv;
};

// Indexed by TableId. A table whose data is null was not set up, and updateTables and deinitTables
// skip it.
TableState gTables[T_COUNT];

constexpr size_t kNameLimit = 19;  // names written through the tables

// A string column's value as a C text; false when it is not one.
bool textOf(const netsnmp_variable_list* vb, std::string* out)
{
    // Any type other than an octet string is refused. A string with an embedded NUL also returns
    // false, though out is still filled.
    if (vb->type != ASN_OCTET_STR) return false;
    *out = std::string((const char*)vb->val.string, vb->val_len);
    return out->find('\0') == std::string::npos;
}

// W_NOT_SERVED answers notWritable. W_READ_ONLY answers readOnly, except in T_DIN, where it
// answers notWritable.
enum Writable : int { W_READ_ONLY, W_NOT_SERVED, W_NAME, W_INTEGER };

struct ColumnRule {
    Writable kind;
    long min, max;
};

// What a SET of column c of a table does.
ColumnRule rule(TableId t, int c)
{
    // Columns count from 1, and any column not listed here is read-only.
    switch (t) {
    case T_DIN:
    case T_AIN:
    case T_EXT_TEMPERATURE:
    case T_EXT_ATS:
    case T_VAR_FLOOD:
    case T_CPDU_INFO: return c == 2 ? ColumnRule{W_NAME, 0, 0} : ColumnRule{W_READ_ONLY, 0, 0};
    case T_SOCKET:
        if (c == 3) return {W_NAME, 0, 0};
        if (c == 4) return {W_INTEGER, 0, 1};
        if (c == 8) return {W_NOT_SERVED, 0, 0};
        return {W_READ_ONLY, 0, 0};
    case T_CPDU_SOCKET:
        if (c == 3) return {W_NAME, 0, 0};
        if (c == 4) return {W_INTEGER, 0, 1};
        return {W_READ_ONLY, 0, 0};
    case T_THERMOCONTROLLER:
        if (c == 2) return {W_NAME, 0, 0};
        return c >= 4 ? ColumnRule{W_NOT_SERVED, 0, 0} : ColumnRule{W_READ_ONLY, 0, 0};
    case T_LOCK:
        if (c == 2) return {W_NAME, 0, 0};
        if (c == 5) return {W_INTEGER, 1, 1};
        return {W_READ_ONLY, 0, 0};
    case T_HTS1:
        if (c == 3) return {W_NAME, 0, 0};
        // Both threshold ranges are in tenths: 235 stands for 23.5.
        if (c >= 4 && c <= 7) return {W_INTEGER, -1000, 1000};
        if (c >= 8 && c <= 11) return {W_INTEGER, 0, 1000};
        return {W_READ_ONLY, 0, 0};
    case T_CONDITION: {
        // Holds columns 8 to 24 in order, 17 entries. For example, column 17 gives kCond[9],
        // 70..400, and columns 13 to 15 are read-only.
        static const ColumnRule kCond[] = {{W_INTEGER, 15, 50},   {W_INTEGER, 1, 10},    {W_INTEGER, -15, 15},
                                           {W_INTEGER, 1, 10},    {W_INTEGER, -20, 50},  {W_READ_ONLY, 0, 0},
                                           {W_READ_ONLY, 0, 0},   {W_READ_ONLY, 0, 0},   {W_INTEGER, 0, 1},
                                           {W_INTEGER, 70, 400},  {W_INTEGER, 10, 100},  {W_INTEGER, 300, 900},
                                           {W_INTEGER, 30, 200},  {W_INTEGER, 200, 900}, {W_INTEGER, -200, 200},
                                           {W_INTEGER, 500, 900}, {W_INTEGER, 100, 600}};
        if (c == 2) return {W_NAME, 0, 0};
        if (c >= 8 && c <= 24) return kCond[c - 8];
        return {W_READ_ONLY, 0, 0};
    }
    default: return {W_READ_ONLY, 0, 0};
    }
}

// The order rule of the humidity sensors' thresholds: the highs above the
// lows, the major ones outside the minor ones (columns 4-7 temperature,
// 8-11 humidity, each group: major high, minor high, major low, minor low).
bool thresholdOrderHolds(const Row& row, int c, long v)
{
    // Column c lives in cells[c - 1], so cells[base - 1] is the group's major high. Example with
    // columns 4..7 holding 500, 400, -100, 0: writing 450 to column 5 passes (450 <= 500 and 450
    // >= 0), while 600 fails.
    const int base = c <= 7 ? 4 : 8;
    const long majorHigh = row.cells[base - 1].value, minorHigh = row.cells[base].value;
    const long majorLow = row.cells[base + 1].value, minorLow = row.cells[base + 2].value;
    switch (c - base) {
    case 0: return v >= minorHigh;
    case 1: return v <= majorHigh && v >= minorLow;
    case 2: return v <= minorLow;
    default: return v >= majorLow && v <= minorHigh;
    }
}

// Tables whose rows cannot be changed through SNMP at all.
bool writesRefused(TableId t)
{
    return t == T_ENERGY_METER || t == T_EXPANDER || t == T_EXPANDER_DIN || t == T_EXPANDER_AIN ||
        t == T_PYTHON_DEVICE || t == T_PYTHON_REGISTERS;
}

}  // namespace

int checkTableSet(TableId t, const Row& row, int c, const netsnmp_variable_list* vb)
{
    // The order of the checks decides the error code: a column out of range comes first, then the
    // door hub's readOnly, then the refused tables, and only then the column rules.
    if (c < 1 || c > kTables[t].columns) return SNMP_ERR_NOTWRITABLE;
    if (t == T_DOORHUB) return SNMP_ERR_READONLY;
    if (writesRefused(t)) return SNMP_ERR_NOTWRITABLE;
    const ColumnRule r = rule(t, c);
    switch (r.kind) {
    case W_NOT_SERVED: return SNMP_ERR_NOTWRITABLE;
    case W_READ_ONLY: return t == T_DIN ? SNMP_ERR_NOTWRITABLE : SNMP_ERR_READONLY;
    case W_NAME: {
        std::string text;
        // A string with an embedded NUL is a bad value, while any other type is the wrong type.
        if (!textOf(vb, &text)) return vb->type == ASN_OCTET_STR ? SNMP_ERR_BADVALUE : SNMP_ERR_WRONGTYPE;
        // An input needs a name, as on the pages and the console.
        if (text.empty() && (t == T_DIN || t == T_AIN || t == T_HTS1)) return SNMP_ERR_BADVALUE;
        // Both the length limit and the plain-label check must pass.
        return snmpSetStringLengthCheck(text.size(), kNameLimit) && pduLabelIsPlain(text) ? 0 : SNMP_ERR_BADVALUE;
    }
    case W_INTEGER: {
        if (vb->type != ASN_INTEGER) return SNMP_ERR_WRONGTYPE;
        const long v = *vb->val.integer;
        if (!snmpSetIntegerBoundsCheck(v, r.min, r.max)) return SNMP_ERR_BADVALUE;
        // The order is checked against the row's cells from the last rebuild, so two thresholds
        // written in one request are each checked against the old values of the others.
        if (t == T_HTS1 && !thresholdOrderHolds(row, c, v)) return SNMP_ERR_BADVALUE;
        return 0;
    }
    }
    return SNMP_ERR_NOTWRITABLE;
}

namespace {

// Indexed by TableId. Entries past the listed ones are zero. It is only read for names that fall
// to serviceSetDeviceName.
constexpr uint32_t kDeviceTypeOf[T_COUNT] = {
    /*T_DIN*/ 0,
    0,
    0,
    DEVICE_TYPE_CONDITIONER,
    DEVICE_TYPE_EMETER,
    DEVICE_TYPE_THERMOMETER,
    DEVICE_TYPE_THERMOSTAT,
    0,
    0,
    DEVICE_TYPE_CARD_LOCK,
    DEVICE_TYPE_ATS,
    DEVICE_TYPE_FLOOD};

// Action phase: the setter of the column. An SNMP error code (0 done).
int applySet(TableId t, const Row& row, int c, const netsnmp_variable_list* vb)
{
    // n is the row's first index. In two-index tables the second index is the outlet.
    const uint32_t n = (uint32_t)row.index[0];
    std::string text;
    const ColumnRule r = rule(t, c);
    if (r.kind == W_NAME) {
        // RESERVE1 already accepted this value as text, so the result is not checked again.
        textOf(vb, &text);
        int rc;
        switch (t) {
        case T_DIN: rc = serviceSetDinName(n, text.c_str()); break;
        case T_AIN: rc = serviceSetAinName(n, text.c_str()); break;
        case T_HTS1: rc = serviceSetHts1Name(n, text.c_str()); break;
        case T_SOCKET: rc = serviceSetSocketName(n, text.c_str()); break;
        case T_CPDU_INFO: rc = serviceSetCpduName(n, text.c_str()); break;
        case T_CPDU_SOCKET: rc = serviceSetCpduSocketName(n, (uint32_t)row.index[1], text.c_str()); break;
        default: rc = serviceSetDeviceName(n, text.c_str(), kDeviceTypeOf[t]); break;
        }
        // A refused name answers wrongValue, while a failed integer write answers genErr.
        return rc == 0 ? 0 : SNMP_ERR_WRONGVALUE;
    }
    // Only W_INTEGER columns reach this point, and RESERVE1 has already confirmed the integer
    // type.
    const long v = *vb->val.integer;
    int rc = -1;
    switch (t) {
    case T_SOCKET: rc = serviceSetSocketState(n, (uint8_t)v); break;
    case T_CPDU_SOCKET: rc = serviceSetCpduSocketState(n, (uint32_t)row.index[1], (uint8_t)v); break;
    case T_LOCK: rc = serviceSetLockOpen(n, (uint8_t)v); break;
    case T_CONDITION: rc = serviceSetConditionerColumn(n, c, (int32_t)v); break;
    case T_HTS1: {
        static const Hts1Threshold kWhich[] = {HTS1_TEMP_ALARM_HIGH, HTS1_TEMP_WARN_HIGH,   HTS1_TEMP_ALARM_LOW,
                                               HTS1_TEMP_WARN_LOW,   HTS1_HUMID_ALARM_HIGH, HTS1_HUMID_WARN_HIGH,
                                               HTS1_HUMID_ALARM_LOW, HTS1_HUMID_WARN_LOW};
        // The value arrives in tenths and is stored in units: 235 becomes 23.5. kWhich[c - 4] maps
        // column 4 to the temperature major high and column 8 to the humidity major high.
        rc = serviceSetHts1Threshold(n, kWhich[c - 4], (float)(v / 10.0));
        break;
    }
    default: break;
    }
    // A refused relay or lock request, or a settings file that did not load
    // or save, fails the request.
    return rc == 0 ? 0 : SNMP_ERR_GENERR;
}

int tableHandler(netsnmp_mib_handler* handler, netsnmp_handler_registration*, netsnmp_agent_request_info* reqinfo,
                 netsnmp_request_info* requests)
{
    // The table's id was stored in myvoid by initTables.
    const TableId t = (TableId)(intptr_t)handler->myvoid;
    for (netsnmp_request_info* req = requests; req; req = req->next) {
        if (req->processed) continue;
        const Row* row = (const Row*)netsnmp_tdata_extract_entry(req);
        netsnmp_table_request_info* info = netsnmp_extract_table_info(req);
        // A request without table info gets column 0, which the GET path reports as noSuchObject.
        const int c = info ? (int)info->colnum : 0;
        int error = 0;
        switch (reqinfo->mode) {
        case MODE_GET:
            if (!row) {
                netsnmp_set_request_error(reqinfo, req, SNMP_NOSUCHINSTANCE);
            } else if (c < 1 || c > (int)row->cells.size()) {
                netsnmp_set_request_error(reqinfo, req, SNMP_NOSUCHOBJECT);
            } else {
                const Cell& cell = row->cells[c - 1];
                // A string cell is returned as an octet string. A gauge is passed through
                // uint32_t, so the stored value is read as unsigned 32 bits.
                if (cell.type == CELL_STRING)
                    snmp_set_var_typed_value(req->requestvb, ASN_OCTET_STR, cell.text.data(), cell.text.size());
                else
                    snmp_set_var_typed_integer(req->requestvb, cell.type == CELL_GAUGE ? ASN_GAUGE : ASN_INTEGER,
                                               cell.type == CELL_GAUGE ? (long)(uint32_t)cell.value : (long)cell.value);
            }
            // GET errors are set in place, so the shared error step below is skipped.
            continue;
        // Rows are never created: a SET on a missing instance answers noCreation.
        case MODE_SET_RESERVE1: error = !row ? SNMP_ERR_NOCREATION : checkTableSet(t, *row, c, req->requestvb); break;
        case MODE_SET_ACTION:
            // The action phase writes straight through the setters. Every other SET phase has
            // nothing to do here.
            if (row) error = applySet(t, *row, c, req->requestvb);
            break;
        default: break;
        }
        if (error) netsnmp_set_request_error(reqinfo, req, error);
    }
    // Errors travel on each request, so the handler itself always returns NOERROR.
    return SNMP_ERR_NOERROR;
}

void clearRows(TableState& s)
{
    netsnmp_tdata_row* r;
    // The first row is removed repeatedly until none is left, and the Row each one carried is
    // deleted with it.
    while ((r = netsnmp_tdata_row_first(s.data)) != nullptr)
        delete (Row*)netsnmp_tdata_remove_and_delete_row(s.data, r);
}

void fillRows(TableId t, TableState& s, const SnmpServiceContext& context)
{
    // Each built Row is moved to the heap and owned by its table row until clearRows or a failed
    // add deletes it. If a row cannot be created, the loop stops and keeps the rows already added.
    Rows rows = buildRows(t, context);
    for (Row& built : rows) {
        netsnmp_tdata_row* r = netsnmp_tdata_create_row();
        if (!r) return;
        Row* data = new Row(std::move(built));
        r->data = data;
        for (int i = 0; i < kTables[t].indexes; ++i) {
            long idx = data->index[i];
            // Each index is registered as an ASN_INTEGER long, matching the index types set in
            // initTables.
            netsnmp_tdata_row_add_index(r, ASN_INTEGER, &idx, sizeof idx);
        }
        // A row that cannot be added, for example a repeated index, is freed with its data. Only
        // two-index tables log the loss.
        if (netsnmp_tdata_add_row(s.data, r) != SNMPERR_SUCCESS) {
            if (kTables[t].indexes == 2)
                snmp_log(LOG_ERR, "Failed to add row (cpdu=%d, socket=%d)\n", data->index[0], data->index[1]);
            delete data;
            netsnmp_tdata_delete_row(r);
        }
    }
}

}  // namespace

void initTables()
{
    // Every table is set up on its own. When a step fails, the state is reset so that data is null
    // and the table is skipped from then on.
    for (int i = 0; i < T_COUNT; ++i) {
        const TableDef& def = kTables[i];
        TableState& s = gTables[i];
        s.oidv.assign(kObjectsPrefix, kObjectsPrefix + kObjectsPrefixLength);
        s.oidv.insert(s.oidv.end(), def.suffix, def.suffix + def.suffixLength);
        s.data = netsnmp_tdata_create_table(def.name, 0);
        if (!s.data) {
            snmp_log(LOG_ERR, "%s initTables: unable to create %s table\n", TAG, def.name);
            continue;
        }
        s.info = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
        if (!s.info) {
            snmp_log(LOG_ERR, "%s initTables: unable to allocate tableInfo for %s\n", TAG, def.name);
            netsnmp_tdata_delete_table(s.data);
            s.data = nullptr;
            continue;
        }
        if (def.indexes == 2)
            netsnmp_table_helper_add_indexes(s.info, ASN_INTEGER, ASN_INTEGER, 0);
        else
            netsnmp_table_helper_add_indexes(s.info, ASN_INTEGER, 0);
        s.info->min_column = 1;
        s.info->max_column = def.columns;
        s.reg = netsnmp_create_handler_registration(def.name, tableHandler, s.oidv.data(), s.oidv.size(),
                                                    def.writable ? HANDLER_CAN_RWRITE : HANDLER_CAN_RONLY);
        if (!s.reg) {
            snmp_log(LOG_ERR, "%s initTables: unable to create %s table reg\n", TAG, def.name);
            netsnmp_table_registration_info_free(s.info);
            netsnmp_tdata_delete_table(s.data);
            s = TableState{};
            continue;
        }
        // tableHandler reads the table id back from myvoid.
        s.reg->handler->myvoid = (void*)(intptr_t)i;
        const int rc = netsnmp_tdata_register(s.reg, s.data, s.info);
        if (rc != 0) {
            snmp_log(LOG_ERR, "%s initTables: netsnmp_tdata_register failed for %s (res=%d)\n", TAG, def.name, rc);
            s = TableState{};
        }
    }
}

void updateTables()
{
    // All rows are rebuilt on every call from one context, so between calls a GET sees the values
    // of the last rebuild.
    const SnmpServiceContext& context = *getService();
    for (int i = 0; i < T_COUNT; ++i) {
        TableState& s = gTables[i];
        if (!s.data) continue;
        clearRows(s);
        fillRows((TableId)i, s, context);
    }
}

void deinitTables()
{
    for (TableState& s : gTables) {
        if (!s.data) continue;
        // The handler is unregistered before its rows are deleted.
        if (s.reg) netsnmp_unregister_handler(s.reg);
        // Unregistering frees the handlers but not the index description.
        if (s.info) netsnmp_table_registration_info_free(s.info);
        clearRows(s);
        netsnmp_tdata_delete_table(s.data);
        s = TableState{};
    }
}

}  // namespace snmpmod
