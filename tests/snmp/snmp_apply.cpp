// Test helper: makes snmpd.conf from the SNMP settings file, as the settings
// pages and the console do after saving (snmpConfigApplyFromFile).
#include <cstdio>

#include "pdu/snmp.h"

int main()
{
    const int rc = snmpConfigApplyFromFile();
    if (rc != 0) std::fprintf(stderr, "snmp_apply: %d\n", rc);
    return rc == 0 ? 0 : 1;
}
