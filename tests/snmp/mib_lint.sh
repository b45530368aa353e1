#!/bin/bash
# The MIB through an SMI compiler this project did not write (libsmi's
# smilint, level 4): any finding in the module fails. The IETF modules it
# imports are preloaded from mib/ietf; libsmi's own remarks on their RFC
# text (32-bit ranges) are not ours and are left out.
set -euo pipefail
mib=${1:?MIB folder}
out=$(cd "$mib" && smilint -l 4 -p ietf/SNMPv2-SMI -p ietf/SNMPv2-TC -p ietf/SNMPv2-CONF -p ietf/SNMPv2-MIB \
    PDU-CONTROLLER-MIB.txt 2>&1 | grep -v '^ietf/' || true)
if [[ -n $out ]]; then
    printf '%s\n' "$out"
    echo "smilint: $(printf '%s\n' "$out" | wc -l) findings in PDU-CONTROLLER-MIB"
    exit 1
fi
echo "smilint -l 4: PDU-CONTROLLER-MIB clean"
