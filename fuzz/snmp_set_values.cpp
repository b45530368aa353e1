// The SNMP module's checks of SET values from managers: the input picks a
// scalar or a table column and carries the value's ASN.1 type and bytes, as
// the daemon hands them to the module. Checks, besides the sanitizers: a
// value that passes is of the object's type, and a name that passes is at
// most 19 characters (a text at most its object's width) without NUL bytes.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "rows.h"
#include "set_checks.h"

using namespace snmpmod;

namespace {

const u_char kTypes[] = {ASN_INTEGER, ASN_OCTET_STR, ASN_GAUGE, ASN_OBJECT_ID, ASN_IPADDRESS, ASN_NULL};

Row fixtureRow(const TableDef& t)
{
    Row r;
    r.index[0] = 1;
    r.index[1] = 1;
    for (int c = 0; c < t.columns; ++c) r.cells.push_back(Cell{CELL_INTEGER, (c % 7) * 100 - 300, {}});
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quietSyslog();
    if (size < 3) return 0;
    static bool logInit = [] {
        snmp_disable_log();
        return true;
    }();
    (void)logInit;
    const u_char type = kTypes[data[0] % sizeof kTypes];
    netsnmp_variable_list vb{};
    long integer = 0;
    if (type == ASN_INTEGER || type == ASN_GAUGE) {
        std::memcpy(&integer, data + 3, std::min(size - 3, sizeof integer));
        vb.val.integer = &integer;
        vb.val_len = sizeof integer;
    } else {
        vb.val.string = const_cast<u_char*>(data + 3);
        vb.val_len = size - 3;
    }
    vb.type = type;
    int rc;
    if (data[1] & 0x80) {
        const TableId t = (TableId)(data[1] % T_COUNT);
        const int column = data[2] % (kTables[t].columns + 2);
        rc = checkTableSet(t, fixtureRow(kTables[t]), column, &vb);
        if (rc == 0 && type == ASN_OCTET_STR) {
            const std::string text((const char*)data + 3, size - 3);
            FUZZ_CHECK(text.size() <= 19 && text.find('\0') == std::string::npos, "a table name of %zu bytes passed",
                       text.size());
        }
    } else {
        rc = checkScalarSet(data[1] % scalarCount(), &vb);
        if (rc == 0 && type == ASN_OCTET_STR)
            FUZZ_CHECK(size - 3 <= 110 && std::memchr(data + 3, 0, size - 3) == nullptr, "a text of %zu bytes passed",
                       size - 3);
    }
    FUZZ_CHECK(rc != 0 || type == ASN_INTEGER || type == ASN_OCTET_STR, "a value of type %u passed", type);
    return 0;
}
