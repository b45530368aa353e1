#!/bin/sh
# Builds the rhsensor module out of tree against the installed kernel headers
# and checks what modinfo says of it. Exit 77 (skipped) without headers.
#   build_module.sh SOURCE_DIR OUTPUT_DIR
set -e
src=$1
out=$2
kdir=${KDIR:-}
if [ -z "$kdir" ] && [ -d "/lib/modules/$(uname -r)/build" ]; then kdir=/lib/modules/$(uname -r)/build; fi
if [ -z "$kdir" ]; then
    for d in /usr/src/linux-headers-*-amd64 /usr/src/linux-headers-*; do
        if [ -f "$d/Makefile" ] && [ -f "$d/Module.symvers" ]; then kdir=$d; break; fi
    done
fi
if [ -z "$kdir" ]; then
    echo "rhsensor: no kernel headers installed (linux-headers-amd64), module build skipped"
    exit 77
fi
rm -rf "$out"
mkdir -p "$out"
# kbuild takes no blank in the module's folder (M=), which a checkout's path
# may hold: the module is built in a folder of its own and kept in $out.
work=$(mktemp -d /tmp/rhsensor.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$src"/Kbuild "$src"/rhsensor_main.c "$src"/rhsensor_core.c "$src"/rhsensor_core.h "$work"/
make -s -C "$kdir" M="$work" modules W=1 2>&1 | grep -v 'Skipping BTF generation' || true
[ -f "$work/rhsensor.ko" ] || { echo "rhsensor: module not built"; exit 1; }
cp "$work/rhsensor.ko" "$out"/
info=$(modinfo "$out/rhsensor.ko")
echo "$info"
for want in "description: *RHSENSOR (DHT21) driver" "license: *GPL" "name: *rhsensor" \
    "parm: *pinsIn:Pin numbers for data input (array of int)" \
    "parm: *pinsOut:Pin numbers for data output (array of int)"; do
    echo "$info" | grep -q "^$want\$" || { echo "rhsensor: modinfo lacks \"$want\""; exit 1; }
done
echo "rhsensor: module built against $kdir"
