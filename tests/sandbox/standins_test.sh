#!/bin/bash
# Inside a sandbox: platform programs are stand-ins that record their calls
# and leave the host alone.
set -u
log=/run/sandbox/standins.log
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
expect() { [[ $2 == "$3" ]] || fail "$1: got '$2', want '$3'"; }
last() { tail -n 1 "$log"; }

# Plain recorders, by name and by their production paths.
while read -r cmd; do
    $cmd >/dev/null 2>&1
    expect "status of $cmd" "$?" 0
    expect "record of $cmd" "$(last)" "$(basename "${cmd%% *}")${cmd#"${cmd%% *}"}"
done <<'CASES'
reboot
/sbin/reboot -f
/sbin/poweroff
swupdate-client -v /tmp/image.swu
/usr/bin/copylog /home/system/log.tar.gz
/sbin/ifup eth0
ifdown eth1
/usr/sbin/udhcpc -i eth0 -q
ntpdate -u pool.example
hwclock -w
CASES

# Boot-loader environment: the real tools on two redundant copies in the
# state folder, laid with a delivered controller's variables.
before=$(grep -c '^fw_' "$log")
expect "initial environment" "$(fw_printenv partname partidx ethaddr eth1addr)" \
    $'partname=a\npartidx=2\nethaddr=02:50:44:55:00:01\neth1addr=02:50:44:55:00:02'
[[ -n $(fw_printenv -n prev_sw_vers) ]] || fail "no prev_sw_vers"
fw_setenv bootcount 3
fw_setenv bootargs "console=ttyS0 quiet"  # one value argument: the tool takes no more
expect "one variable" "$(fw_printenv bootcount)" "bootcount=3"
expect "value only" "$(/usr/sbin/fw_printenv -n bootargs)" "console=ttyS0 quiet"
fw_setenv bootcount 4
expect "replaced, not added" "$(fw_printenv | grep -c '^bootcount=')" "1"
fw_setenv bootcount
expect "deleted variable" "$(fw_printenv | grep -c '^bootcount=')" "0"
printf 'upgrade_available=1\nbootargs=\n' >/tmp/script
/usr/sbin/fw_setenv -s /tmp/script
expect "script mode sets" "$(fw_printenv -n upgrade_available)" "1"
expect "script mode deletes" "$(fw_printenv | grep -c '^bootargs=')" "0"
expect "fw calls recorded" "$(($(grep -c '^fw_' "$log") - before))" "13"
expect "fw call record" "$(grep '^fw_setenv -s' "$log")" "fw_setenv -s /tmp/script"
# Both copies are kept: the older one is the fallback of a torn write.
for f in /run/sandbox/uboot.env /run/sandbox/uboot-redund.env; do
    expect "size of $f" "$(stat -c %s "$f")" "16384"
done
head -c 16384 /dev/zero >/tmp/zero && cp /tmp/zero /run/sandbox/uboot.env
expect "one copy lost" "$(fw_printenv -n partname 2>/dev/null)" "a"

# date: reading passes through, setting is only recorded.
year=$(date +%Y)
out=$(date -u -s "2001-02-03 04:05:06")
expect "date -s status" "$?" "0"
expect "date -s prints the time" "$out" "Sat Feb  3 04:05:06 UTC 2001"
expect "date -s recorded" "$(last)" "date -u -s 2001-02-03 04:05:06"
expect "clock untouched" "$(date +%Y)" "$year"
date -s "not a date" >/dev/null 2>&1
expect "date -s of garbage fails" "$?" "1"
expect "plain date works" "$(/bin/date -u -d @0 +%F)" "1970-01-01"
[[ -n $(hwclock -r) ]] || fail "hwclock -r prints nothing"

[[ $failed == 0 ]] && echo "stand-ins ok"
exit $failed
