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

# copylog: each run archives what the current log gained since the run
# before, so the archives merged hold every line once; the log stays whole.
logs=/home/system/logs
rm -rf "$logs" /var/log/messages /var/log/messages.1
mkdir -p /var/log
archives() { find "$logs" -name '*.gz' | wc -l; }
merged() { cat "$logs"/*.gz | gzip -dc; }
printf 'a 1\na 2\n' >/var/log/messages
copylog && copylog
expect "archives of an unchanged log" "$(archives)" 1
printf 'a 3\n' >>/var/log/messages
copylog
expect "archives after one more line" "$(archives)" 2
expect "merged archives" "$(merged)" $'a 1\na 2\na 3'
expect "current log kept" "$(cat /var/log/messages)" $'a 1\na 2\na 3'
# Cleared and written past the old size: copied from its start.
: >/var/log/messages
printf 'b 1\nb 2 is a longer line\n' >>/var/log/messages
copylog
expect "merged after a clear" "$(merged)" $'a 1\na 2\na 3\nb 1\nb 2 is a longer line'
# Rotated: the rest of the predecessor, then the new log.
printf 'b 3\n' >>/var/log/messages
mv /var/log/messages /var/log/messages.1
printf 'c 1\n' >/var/log/messages
copylog
expect "merged after a rotation" "$(merged)" $'a 1\na 2\na 3\nb 1\nb 2 is a longer line\nb 3\nc 1'
# Through a link, as the sandbox's log is reached in `make run`.
rm -f /var/log/messages.1
printf 'd 1\n' >/tmp/log
ln -sfn /tmp/log /var/log/messages
copylog
printf 'd 2\n' >>/tmp/log
copylog && copylog
expect "merged through a link" "$(merged | tail -n 2)" $'d 1\nd 2'
expect "archives in all" "$(archives)" 6

[[ $failed == 0 ]] && echo "stand-ins ok"
exit $failed
