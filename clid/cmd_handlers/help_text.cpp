// The console manual: one section per command family, as data beside the
// commands. Generated once from the command descriptions and kept by hand since.
#include "help_text.h"

namespace clid {
namespace {

// Alarm family rows. Each HelpLine here, as throughout the file, holds six values: the command as
// typed, its description, further text (empty here), a flag, a number and a second number. The
// status query carries -1 in the fifth slot, while the two changing commands carry 0, the number
// kHelpSections gives the alarm section. That split of -1 on queries and the section number on
// setters recurs in most families below.
const HelpLine k_alarm[] = {
    {"alarm", "show alarm status", "", true, -1, 0},
    {"alarm length", "set alarm length", "", true, 0, 0},
    {"alarm clear", "quit alarm", "", true, 0, 0},
};

// Access-control rows. This is the only family whose sixth value is ever nonzero. Queries and log
// commands carry -1 and 0. Editing commands carry 34 with a sixth value of 1 for doors, 2 for door
// groups, 3 for zones and 4 for users, which keeps the four sub-blocks apart. Rows such as 'acs
// door name <name>' act on the object a preceding interactive 'add' row began, and their third
// text gives its length limit.
const HelpLine k_acs[] = {
    {"acs door", "show all doors", "", true, -1, 0},
    {"acs door <N>", "show door <N> settings", "", true, -1, 0},
    {"acs doorgroup", "show all door groups", "", true, -1, 0},
    {"acs doorgroup <N>", "show door group <N> settings", "", true, -1, 0},
    {"acs locks", "show devices usable as locks", "", true, -1, 0},
    {"acs sensors", "show inputs usable as door sensors", "", true, -1, 0},
    {"acs buttons", "show inputs usable as exit buttons", "", true, -1, 0},
    {"acs readers", "show devices usable as readers", "", true, -1, 0},
    {"acs 2FA devices", "show devices usable as second factor", "", true, -1, 0},
    {"acs traps", "show whether ACS traps are sent", "", true, -1, 0},
    {"acs traps <on/off>", "enable/disable SNMP traps on ACS events", "", true, -1, 0},
    {"acs log", "show the ACS log messages", "", true, -1, 0},
    {"acs log clear", "clear the ACS log messages", "", true, -1, 0},
    {"acs log tail <N>", "show the last N ACS log messages", "", true, -1, 0},
    {"acs log full", "show the ACS log messages including system logs", "", true, -1, 0},
    {"acs log full tail <N>", "show the last N ACS log messages", "including system logs", true, -1, 0},
    {"acs log export tftp <file name>", "export ACS log to TFTP server", "", true, -1, 0},
    {"acs log export storage <idx> <file name>", "export ACS log to USB/uSD device <idx>", "", true, -1, 0},
    {"acs door add", "add a new door (interactive)", "", true, 34, 1},
    {"acs door name <name>", "set a name for the door being added", "(maximum length is 20 characters)", true, 34, 1},
    {"acs door <N> delete", "delete door <N>", "", true, 34, 1},
    {"acs door <N> lock <name>", "set the lock of door <N>", "", true, 34, 1},
    {"acs door <N> sensor <name>", "set the opening sensor of door <N>", "", true, 34, 1},
    {"acs door <N> button <name>", "set the exit button of door <N>", "", true, 34, 1},
    {"acs door <N> button delete", "remove the exit button of door <N>", "", true, 34, 1},
    {"acs door <N> reader add <name>", "add a reader to door <N>", "", true, 34, 1},
    {"acs door <N> reader <M> <name>", "replace reader <M> of door <N>", "", true, 34, 1},
    {"acs door <N> reader <M> delete", "remove reader <M> from door <N>", "", true, 34, 1},
    {"acs door <N> 2FA device <name>", "set the second factor device of door <N>", "", true, 34, 1},
    {"acs door <N> 2FA disable", "disable the second factor of door <N>", "", true, 34, 1},
    {"acs doorgroup add", "add a new door group (interactive)", "", true, 34, 2},
    {"acs doorgroup name <name>", "set a name for the door group being added", "(maximum length is 20 characters)",
     true, 34, 2},
    {"acs doorgroup <N> delete", "delete door group <N>", "", true, 34, 2},
    {"acs doorgroup <N> reader add <name>", "add a reader to door group <N>", "", true, 34, 2},
    {"acs doorgroup <N> reader <M> delete", "remove reader <M> from door group <N>", "", true, 34, 2},
    {"acs doorgroup <N> door add <name>", "add a door to door group <N>", "", true, 34, 2},
    {"acs doorgroup <N> door <M> delete", "remove door <M> from door group <N>", "", true, 34, 2},
    {"acs zone add", "add a new access zone (interactive)", "", true, 34, 3},
    {"acs zone name <name>", "set a name for the zone being added", "(maximum length is 20 characters)", true, 34, 3},
    {"acs zone <N> delete", "delete access zone <N>", "", true, 34, 3},
    {"acs zone <N> door add <name>", "add a door to zone <N>", "", true, 34, 3},
    {"acs zone <N> door <M> delete", "remove door <M> from zone <N>", "", true, 34, 3},
    {"acs zone <N> doorgroup add <name>", "add a door group to zone <N>", "", true, 34, 3},
    {"acs zone <N> doorgroup <M> delete", "remove door group <M> from zone <N>", "", true, 34, 3},
    {"acs user add", "add a new access user (interactive)", "", true, 34, 4},
    {"acs user add <name> <card_id> <card_type> [password]", "add a new access user at once",
     "(card_type: <mifare_classic/mifare_plus/em_marine>)", true, 34, 4},
    {"acs user name <name>", "set a name for the user being added", "(maximum length is 56 characters)", true, 34, 4},
    {"acs user card <ID> [type]", "set a card for the user being added", "", true, 34, 4},
    {"acs user pass <password>", "set a password for the user being added", "", true, 34, 4},
    {"acs user reset_pass", "clear the password of the user being added", "", true, 34, 4},
    {"acs user <N> delete", "delete access user <N>", "", true, 34, 4},
    {"acs user <N> zone add <name>", "give access user <N> access to a zone", "", true, 34, 4},
    {"acs user <N> zone <M> delete", "take zone <M> from access user <N>", "", true, 34, 4},
};

// Configuration rows, all carrying 1, which is also the config section's number in kHelpSections.
// The third text either warns that a reboot is needed or carries on the description. 'config reset
// <category>' splits its category list across the description and the third text, ending at
// 'serial', so the two strings are read as one list. Profile numbers run 1 to 5, as the 'config
// profile' description states.
const HelpLine k_config[] = {
    {"config apply", "apply network and other settings", "(requires system reboot)", true, 1, 0},
    {"config confirm", "confirm if network settings work", "", true, 1, 0},
    {"config reset", "reset settings to default (except network)", "", true, 1, 0},
    {"config reset all", "reset all settings including network", "(requires system reboot)", true, 1, 0},
    {"config reset <category>", "reset selected: devices|inputs|ACS|power|", "network|protocols|scripts|serial", true,
     1, 0},
    {"config export tftp <file name>", "export full config to TFTP server", "", true, 1, 0},
    {"config export storage <idx> <file name>", "export full config to USB/uSD device <idx>", "", true, 1, 0},
    {"config import tftp <file name>", "import config from TFTP server", "", true, 1, 0},
    {"config import storage <idx> <file name>", "import config from USB/uSD device <idx>", "", true, 1, 0},
    {"config custom tftp <file name>", "load custom settings from TFTP", "", true, 1, 0},
    {"config custom storage <idx> <file name>", "load custom settings from USB/uSD <idx>", "", true, 1, 0},
    {"config profile", "list settings profiles (1-5)", "", true, 1, 0},
    {"config profile add [name] [comment]", "create a new settings profile", "(name and comment are optional)", true, 1,
     0},
    {"config profile <N> remove", "delete profile N", "", true, 1, 0},
    {"config profile <N> apply", "apply profile N (load its settings)", "", true, 1, 0},
    {"config profile <N> name <name>", "set profile N display name", "", true, 1, 0},
    {"config profile <N> comment <comment>", "set profile N comment", "", true, 1, 0},
};

// Rows for the numbered CPDU units. Every query (metered, bank, per-phase and per-bank v/i/p)
// carries -1, and the four changing rows carry 2, matching the section. A third text can hold a
// '\n', so a continuation and its range note, such as '(bank: 1..6)', print on separate lines.
// 'cpdu <N> swupdate' is one of the few rows in this file whose flag is false.
const HelpLine k_cpdu[] = {
    {"cpdu", "show all CPDUs settings", "", true, -1, 0},
    {"cpdu <N>", "show CPDU <N> settings", "", true, -1, 0},
    {"cpdu <N> metered", "show all voltage, current and power measurements", "of CPDU <N>", true, -1, 0},
    {"cpdu <N> metered <phase>", "show voltage, current and power measurements",
     "of a specific phase of CPDU <N>\n(phase: <a/b/c>)", true, -1, 0},
    {"cpdu <N> metered <phase> v", "show voltage of a specific phase of CPDU <N>", "", true, -1, 0},
    {"cpdu <N> metered <phase> i", "show current of a specific phase of CPDU <N>", "", true, -1, 0},
    {"cpdu <N> metered <phase> p", "show power of a specific phase of CPDU <N>", "", true, -1, 0},
    {"cpdu <N> bank", "show all voltage, current and power measurements", "of all banks of CPDU <N>", true, -1, 0},
    {"cpdu <N> bank <bank>", "show voltage, current and power measurements",
     "of a specific bank of CPDU <N>\n(bank: 1..6)", true, -1, 0},
    {"cpdu <N> bank <bank> name", "show a name of a specific bank of CPDU <N>", "", true, -1, 0},
    {"cpdu <N> bank <bank> status", "show status of a specific bank of CPDU <N>", "", true, -1, 0},
    {"cpdu <N> bank <bank> v", "show voltage of a specific bank of CPDU <N>", "", true, -1, 0},
    {"cpdu <N> bank <bank> i", "show current of a specific bank of CPDU <N>", "", true, -1, 0},
    {"cpdu <N> bank <bank> p", "show power of a specific bank of CPDU <N>", "", true, -1, 0},
    {"cpdu <N> name <name>", "set CPDU <N> name", "(max 50 characters)", true, 2, 0},
    {"cpdu <N> swupdate <file name>", "update CPDU measuring units software with TFTP-server", "", false, 2, 0},
    {"cpdu add", "add a new CDPU", "", true, 2, 0},
    {"cpdu reset", "reset all CPDUs", "", true, 2, 0},
};
// Worked invocations for the cpdu family, each a pair of typed text and its explanation.
// kHelpSections stores a pointer to this array and its length, computed as the array's size over
// one element's size: 2 for the two pairs here. Adding a pair therefore updates the count with no
// edit to the section table.
const HelpExample k_cpdu_examples[] = {
    {"cpdu 1 metered b", "shows voltage, current and power measurements on the phase \"B\" of CPDU 1"},
    {"cpdu 3 bank 3 i", "shows current measurement on the bank \"3\" of CPDU 3"},
};

// Device rows, the largest family. Changing rows carry 3, the device section's number. The queries
// 'device', 'device <N>', 'device <N> settings' and 'settings mem' carry -1. Some command strings
// contain '\n', so a long command prints over two lines, e.g. 'device <N> settings humidity' then
// 'hyst <hyst>'. Many settings apply to one model or template, and the third text says which:
// 'stop' takes 15..50 for model 0 and 20..70 for model 1. The text 'device <N> settings baud
// <baud>' appears twice, once for a device and once for a door hub, each with its own baud list.
// 'settings model' likewise serves both conditioners and expanders.
const HelpLine k_device[] = {
    {"device", "show all external devices", "", true, -1, 0},
    {"device add", "add a new external device", "", true, 3, 0},
    {"device <N>", "show device <N> state", "", true, -1, 0},
    {"device <N> settings", "show device <N> settings", "", true, -1, 0},
    {"device <N> remove", "remove device <N>", "", true, 3, 0},
    {"device <N> name <name>", "set a name for device <N>", "(maximum length is 20 characters)", true, 3, 0},
    {"device <N> <on/off>", "enable/disable device <N>", "", true, 3, 0},
    {"device <N> snmp <on/off>", "enable/disable sending SNMP traps on device <N> events", "", true, 3, 0},
    {"device <N> email <on/off>", "enable/disable sending emails on device <N> events", "", true, 3, 0},
    {"device <N> monitor <on/off>", "enable/disable show device <N> on operator's monitor", "", true, 3, 0},
    {"device <N> group <group>", "set a group for device <N>", "(group: <24h/guard/info/entrance>)", true, 3, 0},
    {"device <N> template <template>", "set a template for device <N>", "", true, 3, 0},
    {"device <N> port <port>", "set a port for device <N>", "(port: <485-1/485-2/485-3/485-4>)", true, 3, 0},
    {"device <N> swupdate <file name>", "update device <N> software with TFTP-server", "", true, 3, 0},
    {"device <N> settings id <id>", "set the 1-Wire id of thermometer <N> or the",
     "bus address of device <N>\n(id: <16 hex digits> or <1..254>)", true, 3, 0},
    {"device <N> settings model <model>", "set a model of conditioner <N>", "(model: <0/1>)", true, 3, 0},
    {"device <N> settings stop <t>", "set cooling stop point", "(t: <15..50> model 0, <20..70> model 1)", true, 3, 0},
    {"device <N> settings hyst <hyst>", "set cooling hysteresis", "(hyst: <1..10>)", true, 3, 0},
    {"device <N> settings heatstop <t>", "set heating stop point", "(t: <-15..15> model 0, <-20..20> model 1)", true, 3,
     0},
    {"device <N> settings heathyst <hyst>", "set heating hysteresis", "(hyst: <1..10>)", true, 3, 0},
    {"device <N> settings fanstop <t>", "set internal fan stop point", "(t: <-20..50>, model 0)", true, 3, 0},
    {"device <N> settings humid <h>", "set humidity setpoint", "(h: <30..90>, model 1)", true, 3, 0},
    {"device <N> settings humidhyst <hyst>", "set humidity hysteresis", "(hyst: <3..20>, model 1)", true, 3, 0},
    {"device <N> settings temp max <temp>", "set maximum temperature", "(temp: <-40..60>)", true, 3, 0},
    {"device <N> settings temp min <temp>", "set minimum temperature", "(temp: <-40..60>)", true, 3, 0},
    {"device <N> settings humidity\nhyst <hyst>", "set humidity hysteresis", "(hyst: <1..80>)", true, 3, 0},
    {"device <N> settings humidity\nmax <level>", "set maximum humidity level", "(level: <10..90>)", true, 3, 0},
    {"device <N> settings humidity\nalarm <level>", "set humidity alarm level", "(level: <0..100>)", true, 3, 0},
    {"device <N> settings sensors ext <sens>", "set external sensor", "(sens: <T1/T2/none>)", true, 3, 0},
    {"device <N> settings sensors\n<sens> <on/off>", "enable/disable a sensor", "(sens: <T1/T2/TH/INT>)", true, 3, 0},
    {"device <N> settings sensors\n<sens> prio <prio>", "set a sensor priority", "(prio: <1..4>)", true, 3, 0},
    {"device <N> settings relaysw <t>", "set minimum relay switch time", "(t: <0..600> seconds)", true, 3, 0},
    {"device <N> settings otp <on/off>", "enable/disable overheat protection", "", true, 3, 0},
    {"device <N> settings otp level <temp>", "set overheat protection level", "(temp: <0..60>)", true, 3, 0},
    {"device <N> settings otp hyst <h>", "set overheat protection hysteresis", "(h: <1..10>)", true, 3, 0},
    {"device <N> settings coldstart <on/off>", "enable/disable cold start", "", true, 3, 0},
    {"device <N> settings coldstart\nlevel <temp>", "set cold start level", "(temp: <-40..60>)", true, 3, 0},
    {"device <N> settings fan hyst <hyst>", "set fan hysteresis", "(hyst: <1..60>)", true, 3, 0},
    {"device <N> settings heat hyst <hyst>", "set heater hysteresis", "(hyst: <1..10>)", true, 3, 0},
    {"device <N> settings wrnl <t>", "set minor low temperature", "", true, 3, 0},
    {"device <N> settings wrnh <t>", "set minor high temperature", "", true, 3, 0},
    {"device <N> settings alml <t>", "set major low temperature", "", true, 3, 0},
    {"device <N> settings almh <t>", "set major high temperature", "", true, 3, 0},
    {"device <N> settings timeout <t>", "set door open timeout", "(t: <5..20> seconds)", true, 3, 0},
    {"device <N> settings mem", "show cards stored in the lock", "(mem add <name> <id>: add a card)", true, -1, 0},
    {"device <N> settings mem remove <id>", "remove a card from the lock", "", true, 3, 0},
    {"device <N> settings mem clear", "clear all cards of the lock", "", true, 3, 0},
    {"device <N> open", "open the lock of device <N>", "", true, 3, 0},
    {"device <N> search varlock", "search the lock address of door hub <N>", "", true, 3, 0},
    {"device <N> settings buzzeroff", "switch off the flood sensor buzzer", "", true, 3, 0},
    {"device <N> settings alarmdelay <t>", "set flood alarm delay", "(t: <0..65535> seconds)", true, 3, 0},
    {"device <N> settings baud <baud>", "set a baudrate of device <N>", "(baud: <2400/4800/9600>)", true, 3, 0},
    {"device <N> settings baud <baud>", "set a baudrate of door hub <N>", "(baud: <9600/19200/38400/57600/115200>)",
     true, 3, 0},
    {"device <N> settings devicesbaud <baud>", "set a baudrate of devices behind the hub",
     "(baud: <9600/19200/38400/57600/115200>)", true, 3, 0},
    {"device <N> settings lockaddr <addr>", "set a lock address", "(addr: <1..254>)", true, 3, 0},
    {"device <N> settings displayaddr <addr>", "set a display address", "(addr: <1..254>)", true, 3, 0},
    {"device <N> settings ntc name <name>", "set a name of the internal sensor", "", true, 3, 0},
    {"device <N> settings ntc warnlow <t>", "set minor low temperature of the internal sensor", "(t: <-100..100>)",
     true, 3, 0},
    {"device <N> settings ntc warnhigh <t>", "set minor high temperature of the internal sensor", "(t: <-100..127>)",
     true, 3, 0},
    {"device <N> settings ntc alarmlow <t>", "set major low temperature of the internal sensor", "(t: <-100..100>)",
     true, 3, 0},
    {"device <N> settings ntc alarmhigh <t>", "set major high temperature of the internal sensor", "(t: <-100..127>)",
     true, 3, 0},
    {"device <N> settings ntc hyst <t>", "set hysteresis of the internal sensor", "(t: <0..50>)", true, 3, 0},
    {"device <N> settings door name <name>", "set a door name", "(door template <door_nc/door_no>: its contact)", true,
     3, 0},
    {"device <N> settings sensor <N> name <name>", "set a name of sensor <N>",
     "(N: <1..3>; sensor <N> template <hts1/ntc/1wire>)", true, 3, 0},
    {"device <N> settings sensor <N> temp hyst <t>", "set temperature hysteresis of sensor <N>",
     "(also temp/humid <warnlow/warnhigh/alarmlow/alarmhigh> <t>)", true, 3, 0},
    {"device <N> settings priority <line>", "set priority line", "(line: <a, b, auto>)", true, 3, 0},
    {"device <N> settings vmin <line> <v>", "set minimum voltage for line", "(line: <a, b>)\n(v: <160..220>)", true, 3,
     0},
    {"device <N> settings vmax <line> <v>", "set maximum voltage for line", "(line: <a, b>)\n(v: <240..280>)", true, 3,
     0},
    {"device <N> settings ups <on/off>", "enable/disable ups on line", "", true, 3, 0},
    {"device <N> settings togglePriorOnDisp <on/off>", "enable/disable to toggle prior on disp", "", true, 3, 0},
    {"device <N> settings imax <i>", "set maximum current", "(i: above 0, below 16 A)", true, 3, 0},
    {"device <N> settings iwarn <i>", "set warning current", "(i: above 0, at most the maximum current)", true, 3, 0},
    {"device <N> settings hyst <h>", "set voltages and current hysteresis", "(h: <1..3>)", true, 3, 0},
    {"device <N> settings priorDelay <t>", "set delay time for returning to priority input", "(t: <0.1..25> minutes)",
     true, 3, 0},
    {"device <N> settings sensitivity <sens>", "set sensitivity to power quality",
     "(sens: <high/medium/low>; sound <off/buttons/alarms/all>)", true, 3, 0},
    {"device <N> settings model <model>", "set a model of expander <N>",
     "(model: <0> EXMIX14, <1> EXDIN16, <2> EXDIO08)", true, 3, 0},
    {"device <N> settings din <N> <on/off>", "enable/disable digital input <N>",
     "(din alone: the table; also name, monitor, email,\nsnmp, group, template "
     "<doornc/doorno/irmov/fire/\nfloodno/floodnc/inputno/inputnc>)",
     true, 3, 0},
    {"device <N> settings ain <N> name <name>", "set a name of analog input <N>", "", true, 3, 0},
    {"device <N> settings ain <N> <on/off>", "enable/disable analog input <N>", "(template <namur/flood/lock>)", true,
     3, 0},
    {"device <N> settings dout <N> <on/off>", "enable/disable digital output <N>", "(template <nc/no>)", true, 3, 0},
};
// Worked device invocations covering a template choice, an id or thresholds, a name, enabling and
// monitoring. Threshold arguments are plain numbers that the explanations read as degrees, so
// 'wrnh 35' becomes '35C'. The 1-Wire id example is sixteen hex digits, matching the '(id: <16 hex
// digits> or <1..254>)' note on the settings id row.
const HelpExample k_device_examples[] = {
    {"device add", "adds a new external device"},
    {"device 1 template thermometer", "sets the thermometer template for device 1"},
    {"device 1 settings wrnh 35", "sets a \"35C\" minor high temperature for device 1"},
    {"device 1 settings id 28FF641E8416034A", "sets the 1-Wire id of thermometer 1"},
    {"device 1 name rack_top", "sets the name \"rack_top\" for device 1"},
    {"device 1 on", "enables device 1"},
    {"device 1 monitor on", "shows device 1 on the operator's monitor"},
    {"device 1 settings almh 45", "sets a \"45C\" major high temperature for device 1"},
    {"device 2 template conditioner", "sets the conditioner template for device 2"},
    {"device 2 port 485-1", "places device 2 on RS485-1"},
    {"device 2 settings stop 24", "sets a \"24C\" cooling stop point for device 2"},
    {"device 3 settings timeout 5", "sets a 5 s door open timeout for lock 3"},
    {"device 3 open", "opens the lock of device 3"},
    {"device 4 settings priority auto", "lets transfer switch 4 choose its line itself"},
};

// Digital output rows: two queries at -1 and one switch at 4, matching the dout section. The
// sizeof arithmetic in the section table gives a line count of 3.
const HelpLine k_dout[] = {
    {"dout", "show all digital output's state", "", true, -1, 0},
    {"dout <N>", "show digital output <N> state", "", true, -1, 0},
    {"dout <N> <on/off>", "enable/disable digital output <N>", "", true, 4, 0},
};

// Guard rows. The three setters carry 5, the guard section's number. The third texts give accepted
// ranges of delay 1..256 and length 0..256, so a zero alarm-signal length is listed as accepted
// while a zero delay is not.
const HelpLine k_guard[] = {
    {"guard", "show guard state", "", true, -1, 0},
    {"guard <on/off>", "on/off guard", "", true, 5, 0},
    {"guard delay <delay>", "set guard on/off delay", "(delay: <1..256>)", true, 5, 0},
    {"guard length <length>", "set duration of alarm signal", "(length: <0..256>)", true, 5, 0},
};

// Web-server rows. The setters carry 6, a number the http, telnet and mtls sections all share in
// kHelpSections, so three separate sections sit under one value. The 'https' rows live here, and
// kHelpSections has no section keyed 'https'. The timeout rows cover http, https and mTLS
// together.
const HelpLine k_http[] = {
    {"http", "show whether http protocol is enabled or disabled", "", true, -1, 0},
    {"https", "show whether https protocol is enabled or disabled", "", true, -1, 0},
    {"http timeout", "show http/https/mTLS logout timeout in minutes", "", true, -1, 0},
    {"http <on/off>", "enable/disable http protocol", "", true, 6, 0},
    {"http timeout <minutes>", "set http/https/mTLS logout timeout in minutes", "", true, 6, 0},
    {"https <on/off>", "enable/disable https protocol", "", true, 6, 0},
};

// Telnet rows, sharing 6 with the http and mtls families. This port note starts at 1, whereas the
// Modbus TCP and interface transparent-port notes start at 0.
const HelpLine k_telnet[] = {
    {"telnet", "show telnet settings (enabled/port)", "", true, -1, 0},
    {"telnet <on/off>", "enable/disable telnet", "", true, 6, 0},
    {"telnet port <port>", "set a port for telnet", "(port: <1...65535>)", true, 6, 0},
};

// Rows describing help itself. All carry -1, as does the help section. 'help misc' uses the first
// value of the misc section entry, 'misc', not its bracketed title '[miscellaneous commands]'.
const HelpLine k_help[] = {
    {"help", "show all command's command list", "", true, -1, 0},
    {"help <command>", "show specific <command> command list", "", true, -1, 0},
    {"help misc", "show miscellaneous commands command list", "", true, -1, 0},
};

// PDU identity rows. The setters carry 7. Length limits differ by field: 20 for the name, 110 for
// the location and 50 for the rest. The info section is the only entry in kHelpSections with a
// trailing note, which tells the user to quote values made of several words.
const HelpLine k_info[] = {
    {"info", "show PDU information", "", true, -1, 0},
    {"info name <name>", "set PDU name", "(maximum length is 20 characters)", true, 7, 0},
    {"info location <location>", "set PDU location", "(maximum length is 110 characters)", true, 7, 0},
    {"info contact <contact>", "set PDU owner's contacts", "(maximum length is 50 characters)", true, 7, 0},
    {"info responsible <responsible>", "set responsible for PDU person", "(maximum length is 50 characters)", true, 7,
     0},
    {"info installer <installer>", "set PDU installer", "(maximum length is 50 characters)", true, 7, 0},
};

// Input rows for the hit detector (ob), digital inputs (din) and analog inputs (ain). Setters
// carry 8. The temperature rows describe a chain of bounds: alml runs from -40 to wrnl, wrnl from
// alml to wrnh, wrnh from wrnl to almh, and almh from wrnh to 80. So a wrnh of 35 needs wrnl at or
// below 35 and almh at or above it. The humidity rows repeat the chain over 0..100. The template
// list is split by '\n' into three printed lines.
const HelpLine k_input[] = {
    {"input", "show all inputs settings", "", true, -1, 0},
    {"input ob", "show hit detector settings", "", true, -1, 0},
    {"input din <N>", "show of digital input <N> settings", "", true, -1, 0},
    {"input ain <N>", "show of analog input <N> settings", "", true, -1, 0},
    {"input ob duration <value>", "set hit detector hit duration value", "(value = <0..127> in conventional units)",
     true, 8, 0},
    {"input ob strength <value>", "set hit detector hit strength value", "(value = <0..127> in conventional units)",
     true, 8, 0},
    {"input din <N> name <name>", "set digital input <N> name", "(maximum length is 20 characters)", true, 8, 0},
    {"input din <N> <on/off>", "enable/disable digital input <N>", "", true, 8, 0},
    {"input din <N> snmp <on/off>", "enable/disable sending SNMP trap", "on digital input <N> state change", true, 8,
     0},
    {"input din <N> email <on/off>", "enable/disable sending email", "on digital input <N> state change", true, 8, 0},
    {"input din <N> monitor <on/off>", "enable/disable show digital input <N>", "on operator's monitor", true, 8, 0},
    {"input din <N> group <group>", "set a group for a digital input <N>", "(group: <24h/guard/info/entrance>)", true,
     8, 0},
    {"input din <N> template <template>", "set a template for a digital input <N>",
     "(template: <doornc/doorno/irmov\nfire/count/floodno/floodnc\nhts1/inputnc/inputno>)", true, 8, 0},
    {"input din <N> settings temp almh <t>", "set digital input <N> major overheat temperature", "(t: <wrnh..80>)",
     true, 8, 0},
    {"input din <N> settings temp wrnh <t>", "set digital input <N> minor overheat temperature", "(t: <wrnl..almh>)",
     true, 8, 0},
    {"input din <N> settings temp alml <t>", "set digital input <N> major freezing temperature", "(t: <-40..wrnl>)",
     true, 8, 0},
    {"input din <N> settings temp wrnl <t>", "set digital input <N> minor freezing temperature",
     "(t: <alml..wrnh>)\n(hst: <0..10>)", true, 8, 0},
    {"input din <N> settings humid almh <h>", "set digital input <N> major high himidity alarm", "(h: <wrnh..100>)",
     true, 8, 0},
    {"input din <N> settings humid wrnh <h>", "set digital input <N> minor low himidity alarm", "(h: <wrnl..almh>)",
     true, 8, 0},
    {"input din <N> settings humid alml <h>", "set digital input <N> major high himidity alarm", "(h:  <0..wrnl>)",
     true, 8, 0},
    {"input din <N> settings humid wrnl <h>", "set digital input <N> minor low himidity alarm",
     "(h: <alml..wrnh>)\n(hst: <0..10>)", true, 8, 0},
    {"input ain <N> name <name>", "set analog input <N> name", "(maximum length is 20 characters)", true, 8, 0},
    {"input ain <N> <on/off>", "enable/disable analog input <N>", "", true, 8, 0},
    {"input ain <N> snmp <on/off>", "enable/disable sending SNMP trap on triggering", "analog input <N>", true, 8, 0},
    {"input ain <N> email <on/off>", "enable/disable sending email on triggering", "analog input <N>", true, 8, 0},
    {"input ain <N> monitor <on/off>", "enable/disable show analog input <N>", "on operator's monitor", true, 8, 0},
    {"input ain <N> group <group>", "set a group for analog input <N>", "(group: <24h/guard/info/entrance>)", true, 8,
     0},
    {"input ain <N> template <template>", "set a template for analog input  <N>", "(template: <smoke/namur/flood>)",
     true, 8, 0},
};
// Two worked walkthroughs. Input 1 becomes a fire detector in the guard group. Input 2 becomes an
// hts1 thermometer in the 24h group with a major overheat of 55, a value inside the wrnh..80 bound
// the almh row lists. Each walkthrough ends by turning monitoring on.
const HelpExample k_input_examples[] = {
    {"input din 1 name fire_detector", "sets the digital input 1 name \"fire_detector\""},
    {"input din 1 template fire", "sets a \"Digital fire detector\" template for the digital input 1"},
    {"input din 1 group guard", "sets a \"Guard\" group for the digital input 1"},
    {"input din 1 monitor on", "enables the digital input 1 on the operator's monitor"},
    {"input din 2 name thermometer", "sets the digital input 2 name \"thermometer\""},
    {"input din 2 template hts1", "sets a \"HTS-01 Thermometer\" template for the digital input 2"},
    {"input din 2 group 24h", "sets a \"24h\" group for the digital input 2"},
    {"input din 2 settings temp almh 55", "sets a \"55C\" major overheat temperature for the digital input 2"},
    {"input din 2 monitor on", "enables the digital input 2 on the operator's monitor"},
};

// Serial interface rows. Setters carry 9. The transparent-mode rows carry an interface over
// Ethernet: the port note allows 0..65535, and the third text is split with '\n' so the range
// prints under the interface name. The timeout row gives no range.
const HelpLine k_interface[] = {
    {"interface", "show information about all interfaces", "", true, -1, 0},
    {"interface <N> baud <baud>", "set a baudrate for interface <N>", "", true, 9, 0},
    {"interface <N> parity <parity>", "set a parity for interface <N>", "(parity: <no/odd/even>)", true, 9, 0},
    {"interface <N> stopbit <stopbit>", "set a stop bit count for interface <N>", "(stopbit: <1/2>)", true, 9, 0},
    {"interface <N> datalen <datalen>", "set a data length for interface <N>", "(datalen: <8/9>)", true, 9, 0},
    {"interface <N> transparent port <port>", "set a network port for transparent mode",
     "for interface <N>\n(port: <0...65535>)", true, 9, 0},
    {"interface <N> transparent <on/off>", "enable transparent mode", "over Ethernet for interface <N>", true, 9, 0},
    {"interface <N> transparent timeout <t>", "set a transparent mode read/write timeout", "for interface <N>", true, 9,
     0},
};
// Interface examples. Each explanation pairs interface number N with port RS485-N, e.g. interface
// 2 with RS485-2. The 60001 port lies inside the 0..65535 range of the transparent port row.
const HelpExample k_interface_examples[] = {
    {"interface 1 baud 115200", "sets the baudrate \"115200\" for the RS485-1 interface"},
    {"interface 2 datalen 9", "sets the data length of \"9\" bits for the RS485-2 interface"},
    {"interface 3 transparent port 60001", "sets the network port of \"60001\" for the transparent mode"},
    {"interface 3 transparent on", "enables transparent mode for the RS485-3 interface"},
};

// Load rows. Switching and rebooting carry 11, matching the load section. Naming, reboot time and
// the watchdog switch carry 10, so one section holds two fifth-slot values; keep each row's own
// value when moving rows. Load numbers run 1..10.
const HelpLine k_load[] = {
    {"load", "show state of all loads", "", true, -1, 0},
    {"load <N>", "show state of the load <N>", "(N: <1..10>)", true, -1, 0},
    {"load <N> <on/off>", "enable/disable the load <N>", "", true, 11, 0},
    {"load <N> reboot", "reboot the load <N>", "", true, 11, 0},
    {"load <N> name <name>", "set a name for the load <N>", "(maximum length is 20 characters)", true, 10, 0},
    {"load <N> time <time>", "set a reboot time for the load <N>", "(time: <1..10>)", true, 10, 0},
    {"load <N> wdg <on/off>", "enable/disable ping watchdog for the load <N>", "", true, 10, 0},
};

// System log rows. Reading and export rows carry -1, and only 'log clear' carries 12, the log
// section's number. 'tail <N>' and 'full tail <N>' differ only in whether system logs are
// included.
const HelpLine k_log[] = {
    {"log", "show the log messages", "", true, -1, 0},
    {"log tail <N>", "show the last N log messages", "", true, -1, 0},
    {"log full", "show the log messages including system logs", "", true, -1, 0},
    {"log full tail <N>", "show the last N log messages including system logs", "", true, -1, 0},
    {"log export tftp <file name>", "export log to TFTP server", "", true, -1, 0},
    {"log export storage <idx> <file name>", "export log to USB/uSD device <idx>", "", true, -1, 0},
    {"log clear", "clear the log messages", "", true, 12, 0},
};

// Modbus server rows. Setters carry 13. 'modbus regs' has a false flag and a third text with
// '\n'-separated notes: the register kinds, split over two lines, and an address range of 1..9999.
// The TCP port accepts 0..65535, while the RTU port takes an interface number.
const HelpLine k_modbus[] = {
    {"modbus", "show Modbus server configuration", "", true, -1, 0},
    {"modbus config default", "load Modbus server default configuration", "", true, 13, 0},
    {"modbus tcp <on/off>", "enable/disable Modbus TCP server", "", true, 13, 0},
    {"modbus rtu <on/off>", "enable/disable Modbus RTU server", "", true, 13, 0},
    {"modbus address <address>", "set Modbus server address (Unit ID)", "(address: <1...254>)", true, 13, 0},
    {"modbus tcp port <port>", "set a port for the Modbus TCP server", "(port: <0...65535>)", true, 13, 0},
    {"modbus rtu port <port>", "set a port for the Modbus RTU server", "(port: <1/2> as RS485-<1/2>, RS232>)", true, 13,
     0},
    {"modbus regs <register> <address>", "set a start address for a specific type of registers",
     "(register: <pdurls/cpdurls/dins/ains/pdu/mdu\ncond/exttmp/flood/lock/therm/hts1>)\n(address: <1...9999>)", false,
     13, 0},
};
const HelpExample k_modbus_examples[] = {
    {"modbus tcp port 502", "sets the TCP-port \"502\" for the Modbus TCP server"},
    {"modbus rtu port 2", "sets the RTU interface \"RS485-2\" for Modbus RTU server"},
    {"modbus regs pdurls 768", "sets start address of PDU relays registers to \"768\""},
    {"modbus regs pdu 6000", "sets start address of PDU information registers to \"6000\""},
    {"modbus regs exttmp 3600", "sets start address of external thermometer registers to \"3600\""},
    {"modbus tcp on", "enables the Modbus TCP server"},
    {"modbus rtu on", "enables the Modbus RTU server"},
};

// mTLS rows: one query at -1 and one switch at 6, the number shared with http and telnet. The
// section key in kHelpSections is lowercase 'mtls', while the command text is written 'mTLS'.
const HelpLine k_mtls[] = {
    {"mTLS", "show whether mTLS protocol is enabled or disabled", "", true, -1, 0},
    {"mTLS <on/off>", "enable/disable mTLS protocol", "", true, 6, 0},
};

// Network rows. Setters carry 14. Forms without a number act on LAN 1, and forms with <N> name the
// LAN, so each IPv4 and IPv6 address, mask, gate and dhcp command appears twice. DNS is addressed
// only by <N>. The text 'network ip <N>  <address>' contains two spaces and prints as written.
const HelpLine k_network[] = {
    {"network", "show the network settings", "", true, -1, 0},
    {"network ip <address>", "set a device IP-address for LAN 1", "(address: <A.B.C.D>)", true, 14, 0},
    {"network mask <address>", "set a subnet mask for LAN 1", "", true, 14, 0},
    {"network gate <address>", "set a default gate for LAN 1", "", true, 14, 0},
    {"network dhcp <on/off>", "enable/disable DHCP for LAN 1", "", true, 14, 0},
    {"network ipv6 <on/off>", "enable/disable IPv6 for LAN 1", "", true, 14, 0},
    {"network ipv6 addr <address>", "set a IPv6 address for LAN 1", "", true, 14, 0},
    {"network ipv6 mask <mask-number>", "set a IPv6 subnet mask for LAN 1", "", true, 14, 0},
    {"network ipv6 gate <address>", "set a IPv6 gate for LAN 1", "", true, 14, 0},
    {"network ipv6 dhcp <on/off>", "enable/disable DHCP6 for LAN 1", "", true, 14, 0},
    {"network dns <N> <address>", "set a DNS <N> address", "", true, 14, 0},
    {"network ip <N>  <address>", "set a device IP-address for LAN <N>", "(address: <A.B.C.D>)", true, 14, 0},
    {"network mask <N> <address>", "set a subnet mask for LAN <N>", "", true, 14, 0},
    {"network gate <N> <address>", "set a default gate for LAN <N>", "", true, 14, 0},
    {"network dhcp <N> <on/off>", "enable/disable DHCP for LAN <N>", "", true, 14, 0},
    {"network ipv6 addr <N> <address>", "set a IPv6 address for LAN <N>", "", true, 14, 0},
    {"network ipv6 mask <N> <mask-number>", "set a IPv6 subnet mask for LAN <N>", "", true, 14, 0},
    {"network ipv6 gate <N> <address>", "set a IPv6 gate for LAN <N>", "", true, 14, 0},
    {"network ipv6 dhcp <N> <on/off>", "enable/disable DHCP6 for LAN <N>", "", true, 14, 0},
};
// Network examples using the numbered forms, where the LAN number comes right after the keyword:
// 'network dhcp 2 on' acts on LAN-2.
const HelpExample k_network_examples[] = {
    {"network mask 1 255.255.255.0", "sets the mask \"255.255.255.0\" for LAN-1"},
    {"network dhcp 2 on", "enables the DHCP for LAN-2"},
};

// Measurement rows for the device's own PDU. All carry -1, as does the pdu section, including 'pdu
// swupdate', which also has a false flag. Phase takes a/b/c and bank takes 1..6, the same limits
// as the cpdu rows but with no unit number.
const HelpLine k_pdu[] = {
    {"pdu metered", "show voltage, current and power measurements of PDU", "", true, -1, 0},
    {"pdu metered <phase>", "show voltage, current and power measurements",
     "of a specific PDU's phase\n(phase: <a/b/c>)", true, -1, 0},
    {"pdu metered <phase> v", "show voltage of a specific PDU's phase", "", true, -1, 0},
    {"pdu metered <phase> i", "show current of a specific PDU's phase", "", true, -1, 0},
    {"pdu metered <phase> p", "show power of a specific PDU's phase", "", true, -1, 0},
    {"pdu bank", "show voltage, current and power measurements", "of all PDU's banks", true, -1, 0},
    {"pdu bank <bank>", "show voltage, current and power measurements", "of a specific PDU's bank\n(bank: 1..6)", true,
     -1, 0},
    {"pdu bank <bank> name", "show specific PDU's bank name", "", true, -1, 0},
    {"pdu bank <bank> status", "show specific PDU's bank status", "", true, -1, 0},
    {"pdu bank <bank> v", "show specific PDU's bank voltage", "", true, -1, 0},
    {"pdu bank <bank> i", "show specific PDU's bank current", "", true, -1, 0},
    {"pdu bank <bank> p", "show specific PDU's bank power", "", true, -1, 0},
    {"pdu swupdate <file name>", "update PDU measuring units software with TFTP-server", "", false, -1, 0},
};
// PDU examples. Phase letters are typed in lower case and shown capitalised in the explanation, so
// 'b' becomes "B". kHelpSections stores their count, 2.
const HelpExample k_pdu_examples[] = {
    {"pdu metered b", "shows voltage, current and power measurements on the phase \"B\" of PDU"},
    {"pdu bank 3 p", "shows power measurement on the bank \"3\" of PDU"},
};

// Ping watchdog rows. Setters carry 15. Retry count and interval each accept 1..255. The load
// family has its own per-load 'wdg' row, which carries 10.
const HelpLine k_pingwdg[] = {
    {"pingwdg", "show Ping WatchDog settings", "", true, -1, 0},
    {"pingwdg <on/off>", "enable/disable Ping WatchDog", "", true, 15, 0},
    {"pingwdg ip <address>", "set host's IP-address", "(address: <A.B.C.D>)", true, 15, 0},
    {"pingwdg retry <count>", "set a retry count", "(count: 1..255)", true, 15, 0},
    {"pingwdg interval <seconds>", "set a retry interval in seconds", "(seconds: 1..255)", true, 15, 0},
};

// RADIUS client rows. Setters carry 16. Server name and secret are capped at 64 characters and the
// port at 1..65535, the same limits the smtp, syslog and tftp rows give.
const HelpLine k_radius[] = {
    {"radius", "display radius settings", "", true, -1, 0},
    {"radius server <address>", "set a hostname or IP-address for the Radius server",
     "(maximum length is 64 characters)", true, 16, 0},
    {"radius port <port>", "set a port for the Radius server", "(port: <1...65535>)", true, 16, 0},
    {"radius secret <secret>", "set a secret key for the Radius server", "(maximum length is 64 characters)", true, 16,
     0},
};

// Sensor queries, both at -1, as is the sensors section. 'sensors values' differs from 'sensors'
// only by adding the readings.
const HelpLine k_sensors[] = {
    {"sensors", "show internal and external sensors state", "", true, -1, 0},
    {"sensors values", "show internal and external sensors state with values", "", true, -1, 0},
};

// SMTP client rows. Setters carry 17. The email row takes an index of 1 or 2, and its third text
// combines that index range with the 64-character address limit in one note.
const HelpLine k_smtp[] = {
    {"smtp", "show SMTP settings", "", true, -1, 0},
    {"smtp server <hostname/address>", "set a hostname or IP-address for the SMTP server",
     "(maximum length is 64 characters)", true, 17, 0},
    {"smtp port <port>", "set a port for the SMTP server", "(port: <1...65535>)", true, 17, 0},
    {"smtp user <user>", "set a username", "(maximum length is 64 characters)", true, 17, 0},
    {"smtp password <password>", "set a password", "(maximum length is 64 characters)", true, 17, 0},
    {"smtp email <N> <address>", "set an email address <N>", "(N: <1/2>, address maximum length is 64 characters)",
     true, 17, 0},
    {"smtp ssl <on/off>", "enable/disable SMTP SSL", "", true, 17, 0},
};
// SMTP examples. kHelpSections stores their count, 2, computed by the same sizeof division as
// every other example array.
const HelpExample k_smtp_examples[] = {
    {"smtp port 25", "sets the port \"25\" for the SMTP server"},
    {"smtp user user", "sets the user \"user\" for the SMTP server"},
};

// SNMP rows. Setters carry 18, including 'snmp trap' with no arguments, which sends a test trap.
// Version is typed v1/v2/v3 for the agent but 1/2/3 for the trap version. The auth password is the
// one limit in this file with a minimum as well as a maximum: 8 to 20 characters.
const HelpLine k_snmp[] = {
    {"snmp", "show SNMP settings", "", true, -1, 0},
    {"snmp <version> <on/off>", "enable/disable SNMP specific version support", "(version: <v1/v2/v3>)", true, 18, 0},
    {"snmp community read <password>", "set a password for reading", "(maximum length is 20 characters)", true, 18, 0},
    {"snmp community write <password>", "set a password for writing", "(maximum length is 20 characters)", true, 18, 0},
    {"snmp seclevel <level>", "set a security level for SNMPv3:", "(level: <noauthnopriv/authnopriv/authpriv>)", true,
     18, 0},
    {"snmp username <username>", "set a username for SNMPv3", "(maximum length is 32 characters)", true, 18, 0},
    {"snmp authtype <type>", "set an authorization type for SNMPv3", "(type: <sha1/md5>)", true, 18, 0},
    {"snmp authpass <pass>", "set an authorization password for SNMPv3",
     "(maximum length is 20 characters, minimum is 8 characters)", true, 18, 0},
    {"snmp privtype <type>", "set a privacy type for SNMPv3", "(type: <aes/des>)", true, 18, 0},
    {"snmp privpass <pass>", "set a privacy password for SNMPv3", "(maximum length is 20 characters)", true, 18, 0},
    {"snmp trap", "send a test SNMP trap", "", true, 18, 0},
    {"snmp trap version <version>", "set SNMP's trap version", "(version: <1/2/3>)", true, 18, 0},
    {"snmp trap community <password>", "set a password for SNMP's trap", "", true, 18, 0},
    {"snmp trap server <N> <on/off>", "enable/disable sending traps to the receiver server <N>", "", true, 18, 0},
    {"snmp trap server <N> ip <address>", "set an IP-address for a trap receiver server <N>", "", true, 18, 0},
    {"snmp trap server <N> port <port>", "set a port for a trap receiver server <N>", "(port: <1...65535>)", true, 18,
     0},
};
// SNMP examples. The explanations spell out typed keywords, so 'authpriv' is shown as "Auth, Priv"
// and 'v3' as version "3".
const HelpExample k_snmp_examples[] = {
    {"snmp v3 on", "enables version \"3\" of SNMP protocol"},
    {"snmp seclevel authpriv", "sets \"Auth, Priv\" security level for SNMPv3"},
    {"snmp authtype sha1", "sets \"sha1\" authorization type for SNMPv3"},
    {"snmp privtype aes", "sets \"aes\" privacy type for SNMPv3"},
    {"snmp trap version 3", "sets trap version \"3\""},
    {"smtp trap server 1 on", "enables sending traps to the receiver server 1"},
};

// Syslog rows for up to four servers. N runs 1..4, and setters carry 19.
const HelpLine k_syslog[] = {
    {"syslog", "show all SysLog servers settings", "", true, -1, 0},
    {"syslog <N> <on/off>", "enable/disable logging on SysLog server <N>", "(N: <1...4>)", true, 19, 0},
    {"syslog <N> server <address>", "set a hostname or IP-address for SysLog server <N>",
     "(maximum length is 64 characters)", true, 19, 0},
    {"syslog <N> port <port>", "set a network port for SysLog server <N>", "(port: <1...65535>)", true, 19, 0},
};

// TFTP rows. Setters carry 20. The certload command text contains a '\n', so its key-file and
// password arguments print on a second line. That row and CAcertload both have false flags, and
// certload's third text marks <pass> as optional.
const HelpLine k_tftp[] = {
    {"tftp", "show TFTP settings", "", true, -1, 0},
    {"tftp server <address>", "set a hostname or IP-address for the TFTP server", "(maximum length is 64 characters)",
     true, 20, 0},
    {"tftp port <port>", "set a port for the TFTP server", "(port: <1...65535>)", true, 20, 0},
    {"tftp swupdate <file name>", "start software update", "", true, 20, 0},
    {"tftp btupdate <file name>", "start bootloader update", "", true, 20, 0},
    {"tftp confimp <file name>", "import configuration from TFTP server", "", true, 20, 0},
    {"tftp confexp <file name>", "export configuration to TFTP server", "", true, 20, 0},
    {"tftp certload <cert file>\n<key file> <pass>", "load SSL certificate from TFTP server",
     "(<pass> argument is optional)", false, 20, 0},
    {"tftp CAcertload <file>", "load CA certificate for mTLS from TFTP server", "", false, 20, 0},
};
// TFTP examples. kHelpSections stores their count, 2.
const HelpExample k_tftp_examples[] = {
    {"tftp server 69", "sets the port \"69\" for the TFTP server"},
    {"tftp swupdate swupdate_v1.6.2.swu", "starts software update with \"swupdate_v1.6.2.swu\" from the TFTP server"},
};

// Time rows. Setters carry 21. Time zone takes -12..12, and 'time set' expects the yyyy/mm/dd
// hh:mm form given in its third text.
const HelpLine k_time[] = {
    {"time", "show current device time", "", true, -1, 0},
    {"time zone", "show current device timezone", "", true, -1, 0},
    {"time ntp", "show NTP settings", "", true, -1, 0},
    {"time zone <zone>", "set a timezone", "(zone: <-12...12>)", true, 21, 0},
    {"time set <time>", "set the device date and time", "(time: <yyyy/mm/dd hh:mm>", true, 21, 0},
    {"time ntp <on/off>", "enable/disable NTP", "", true, 21, 0},
    {"time ntp server <address>", "set a hostname or IP-address for the NTP server",
     "(maximum length is 64 characters)", true, 21, 0},
};
// Time examples. The set example follows the yyyy/mm/dd hh:mm form given on the 'time set' row.
const HelpExample k_time_examples[] = {
    {"time set 2024/09/17 21:08", "sets device time and date to \"17th of September, 2024 at 21:08\""},
    {"time ntp on", "enables usage of NTP server"},
};

// Local user rows. Changing a password and renaming carry -1. Add, remove, on, off and role carry
// 26, the section's number, and 'user default' carries 30, so this section's rows mix three
// fifth-slot values. Passwords are 8..16 characters.
const HelpLine k_user[] = {
    {"user <user name> password", "start interractive change of password for <user name>",
     "(password: 8..16 characters)", true, -1, 0},
    {"user <user name> rename <name>", "change name for <user name>", "(maximum length is 20 characters)", true, -1, 0},
    {"user list", "show all users list", "", true, -1, 0},
    {"user add <user name>", "add a new user", "", true, 26, 0},
    {"user <user name> remove", "remove existing user", "", true, 26, 0},
    {"user <user name> off", "disable user <user name>", "", true, 26, 0},
    {"user <user name> on", "enable user <user name>", "", true, 26, 0},
    {"user <user name> role <role>", "change a role for <user name>", "(role: <admin/operator/observer>)", true, 26, 0},
    {"user default", "apply default settings for user system", "", true, 30, 0},
};

// Version queries, all at -1, as is the version section.
const HelpLine k_version[] = {
    {"version", "show Software version and Hardware revision", "", true, -1, 0},
    {"version sw", "show Software version only", "", true, -1, 0},
    {"version hw", "show Hardware revision only", "", true, -1, 0},
};

// Script rows. Every row, including the table and log queries, carries 33, and the scripts section
// is one of three whose fourth value in kHelpSections is true. The script index is the '#' column
// of the table that 'scripts' prints.
const HelpLine k_scripts[] = {
    {"scripts", "show table of scripts (#, Name, Enabled, Restart on Fail, Comment)", "", true, 33, 0},
    {"scripts load tftp <name>", "load a script <name> from tftp server", "", true, 33, 0},
    {"scripts load storage <idx> <name>", "load a script <name> from USB/uSD storage <idx>", "", true, 33, 0},
    {"scripts <index> remove", "remove script by number (see # in table)", "", true, 33, 0},
    {"\"scripts <index> on\\", "", "enable/disable script by number", true, 33, 0},
    {"scripts <index> comment <text>", "set comment for script by number", "", true, 33, 0},
    {"\"scripts <index> restart-on-fail on\\", "", "set restart on fail for script by number", true, 33, 0},
    {"scripts log", "show the scripts log messages", "", true, 33, 0},
    {"scripts log clear", "clear scripts log messages", "", true, 33, 0},
    {"scripts log tail <N>", "show the last N scripts log messages", "", true, 33, 0},
    {"scripts log export tftp <file name>", "export scripts log to TFTP server", "", true, 33, 0},
    {"scripts log export storage <idx> <file name>", "export scripts log to USB/uSD <idx>", "", true, 33, 0},
};

// Display rows. There is no query row here, and every row carries 36, matching the section, which
// also has a true fourth value. Brightness accepts 40..255 and timeout 1..255 minutes.
const HelpLine k_display[] = {
    {"display <on/off>", "enable/disable display", "", true, 36, 0},
    {"display rotation <on/off>", "enable/disable rotation of display", "", true, 36, 0},
    {"display timeout <timeout>", "set display timeout value in minutes", "(timeout: <1..255>)", true, 36, 0},
    {"display brightness <value>", "set display brightness value", "(value: <40..255>)", true, 36, 0},
    {"display default", "apply default display settings", "", true, 36, 0},
};

// Storage queries, all at -1. The <idx> accepted here counts from the full list that 'storage'
// prints. The export and load rows in other families take the same <idx> for USB/uSD targets.
const HelpLine k_storage[] = {
    {"storage", "print all connected USB/uSD devices list", "", true, -1, 0},
    {"storage port <port>", "print USB/uSD devices connected to <port>",
     "(port: <usbc/usba1/usba2/sd> as Type C, USB A-1, USB A-2, uSD)", true, -1, 0},
    {"storage volume <idx>", "print <idx> device volume stats, idx is from complete devices list", "", true, -1, 0},
};

// USB camera rows for cameras 1..3. Setters carry 37, and snapshots go either to the TFTP server
// or to storage <idx>, following the same pattern as the export rows.
const HelpLine k_camera[] = {
    {"camera", "show all USB camera ports", "", true, -1, 0},
    {"camera <N>", "show camera <N> settings", "(N = <1..3>)", true, -1, 0},
    {"camera <N> resolution <res>", "set camera <N> resolution", "(res: <640x480/1280x720>)", true, 37, 0},
    {"camera <N> fps <fps>", "set camera <N> frame rate", "(fps: <5..60>)", true, 37, 0},
    {"camera <N> brightness <value>", "set camera <N> brightness", "(value: <-64..64>)", true, 37, 0},
    {"camera <N> rtsp <on/off>", "enable/disable RTSP streaming for camera <N>", "", true, 37, 0},
    {"camera <N> snapshot tftp <file name>", "take snapshot from camera <N> and save to TFTP server", "", true, 37, 0},
    {"camera <N> snapshot storage <idx> <file name>", "take snapshot from camera <N> and save to storage <idx>", "",
     true, 37, 0},
};

// Commands outside any family, packed two rows per source line. Only 'reboot' carries 29, the misc
// section's number; the rest are at -1.
const HelpLine k_misc[] = {
    {"clear", "clear the Terminal screen", "", true, -1, 0}, {"model", "show the model of PDU", "", true, -1, 0},
    {"status", "show the device status", "", true, -1, 0},   {"uptime", "show system's uptime", "", true, -1, 0},
    {"reboot", "reboot the device", "", true, 29, 0},
};

// Rows for the built-in ATS. Monitor queries carry -1, and setters carry 35. Several setters
// (priority, vmin, vmax, ups, togglePriorOnDisp, hyst, priorDelay, sensitivity) match device
// settings rows word for word after the prefix. Of the sections in kHelpSections, the ats section
// alone has a null title.
const HelpLine k_ats[] = {
    {"ats", "show ats settings", "", true, -1, 0},
    {"ats mon", "show internal ATS state", "", true, -1, 0},
    {"ats mon active", "show active line (A/B/off)", "", true, -1, 0},
    {"ats mon status", "show ATS status", "", true, -1, 0},
    {"ats mon current", "show output current, A", "", true, -1, 0},
    {"ats mon power", "show total power, kW", "", true, -1, 0},
    {"ats mon voltage", "show voltages of lines A/B", "", true, -1, 0},
    {"ats mon freq", "show frequencies of lines A/B", "", true, -1, 0},
    {"ats mon a voltage", "show voltage of line A", "", true, -1, 0},
    {"ats mon a freq", "show frequency of line A", "", true, -1, 0},
    {"ats mon b voltage", "show voltage of line B", "", true, -1, 0},
    {"ats mon b freq", "show frequency of line B", "", true, -1, 0},
    {"ats mon alarms", "show alarm flags mask", "", true, -1, 0},
    {"ats traps <on/off>", "enable/disable sending traps by events", "", true, 35, 0},
    {"ats emails <on/off>", "enable/disable sending emails by events", "", true, 35, 0},
    {"ats ocp <on/off>", "enable/disable ats overcurrent protection", "", true, 35, 0},
    {"ats priority <line>", "set priority line", "(line: <a, b, auto>)", true, 35, 0},
    {"ats vmin <line> <v>", "set minimum voltage for line", "(line: <a, b>)\n(v: <160..220>)", true, 35, 0},
    {"ats vmax <line> <v>", "set maximum voltage for line", "(line: <a, b>)\n(v: <160..220>)", true, 35, 0},
    {"ats ups <on/off>", "enable/disable ups on line", "", true, 35, 0},
    {"ats togglePriorOnDisp <on/off>", "enable/disable to toggle prior on disp", "", true, 35, 0},
    {"ats hyst <h>", "set voltages and current hysteresis", "(h: <1...3>)", true, 35, 0},
    {"ats priorDelay <t>", "set delay time for returning to priority input, in minutes", "(h: <1...60>)", true, 35, 0},
    {"ats sound <sound>", "set sound mode", "(sound: <off, buttons, alarms, all>)", true, 35, 0},
    {"ats sensitivity <sens>", "set sensitivity to power quality", "(sens: <high, medium, low>)", true, 35, 0},
};

}  // namespace

// Table of all help sections, each entry built from the arrays above. Fields in order: key,
// bracketed title or nullptr, a number, a flag, the line array and its length, the example array
// and its length (nullptr and 0 when there are none), a second number, and an optional trailing
// note. In every row the two numbers are equal, and most match the fifth value of the section's
// changing lines. Lengths come from sizeof division, e.g. k_alarm's three rows give 3, so rows can
// be added without touching this table.
const HelpSection kHelpSections[] = {
    {"alarm", "[alarm]", 0, false, k_alarm, sizeof k_alarm / sizeof k_alarm[0], nullptr, 0, 0, nullptr},
    {"acs", "[acs]", 34, false, k_acs, sizeof k_acs / sizeof k_acs[0], nullptr, 0, 34, nullptr},
    {"config", "[config]", 1, true, k_config, sizeof k_config / sizeof k_config[0], nullptr, 0, 1, nullptr},
    {"cpdu", "[cpdu]", 2, false, k_cpdu, sizeof k_cpdu / sizeof k_cpdu[0], k_cpdu_examples,
     sizeof k_cpdu_examples / sizeof k_cpdu_examples[0], 2, nullptr},
    {"device", "[device]", 3, false, k_device, sizeof k_device / sizeof k_device[0], k_device_examples,
     sizeof k_device_examples / sizeof k_device_examples[0], 3, nullptr},
    {"dout", "[dout]", 4, false, k_dout, sizeof k_dout / sizeof k_dout[0], nullptr, 0, 4, nullptr},
    {"guard", "[guard]", 5, false, k_guard, sizeof k_guard / sizeof k_guard[0], nullptr, 0, 5, nullptr},
    {"http", "[http]", 6, false, k_http, sizeof k_http / sizeof k_http[0], nullptr, 0, 6, nullptr},
    {"telnet", "[telnet]", 6, false, k_telnet, sizeof k_telnet / sizeof k_telnet[0], nullptr, 0, 6, nullptr},
    {"help", "[help]", -1, false, k_help, sizeof k_help / sizeof k_help[0], nullptr, 0, -1, nullptr},
    {"info", "[info]", 7, false, k_info, sizeof k_info / sizeof k_info[0], nullptr, 0, 7,
     "    Use \"<string>\" if you want to enter several words"},
    {"input", "[input]", 8, false, k_input, sizeof k_input / sizeof k_input[0], k_input_examples,
     sizeof k_input_examples / sizeof k_input_examples[0], 8, nullptr},
    {"interface", "[interface]", 9, false, k_interface, sizeof k_interface / sizeof k_interface[0],
     k_interface_examples, sizeof k_interface_examples / sizeof k_interface_examples[0], 9, nullptr},
    {"load", "[load]", 11, false, k_load, sizeof k_load / sizeof k_load[0], nullptr, 0, 11, nullptr},
    {"log", "[log]", 12, false, k_log, sizeof k_log / sizeof k_log[0], nullptr, 0, 12, nullptr},
    {"modbus", "[modbus]", 13, false, k_modbus, sizeof k_modbus / sizeof k_modbus[0], k_modbus_examples,
     sizeof k_modbus_examples / sizeof k_modbus_examples[0], 13, nullptr},
    {"mtls", "[mtls]", 6, false, k_mtls, sizeof k_mtls / sizeof k_mtls[0], nullptr, 0, 6, nullptr},
    {"network", "[network]", 14, false, k_network, sizeof k_network / sizeof k_network[0], k_network_examples,
     sizeof k_network_examples / sizeof k_network_examples[0], 14, nullptr},
    {"pdu", "[pdu]", -1, false, k_pdu, sizeof k_pdu / sizeof k_pdu[0], k_pdu_examples,
     sizeof k_pdu_examples / sizeof k_pdu_examples[0], -1, nullptr},
    {"pingwdg", "[pingwdg]", 15, false, k_pingwdg, sizeof k_pingwdg / sizeof k_pingwdg[0], nullptr, 0, 15, nullptr},
    {"radius", "[radius]", 16, false, k_radius, sizeof k_radius / sizeof k_radius[0], nullptr, 0, 16, nullptr},
    {"sensors", "[sensors]", -1, false, k_sensors, sizeof k_sensors / sizeof k_sensors[0], nullptr, 0, -1, nullptr},
    {"smtp", "[smtp]", 17, false, k_smtp, sizeof k_smtp / sizeof k_smtp[0], k_smtp_examples,
     sizeof k_smtp_examples / sizeof k_smtp_examples[0], 17, nullptr},
    {"snmp", "[snmp]", 18, false, k_snmp, sizeof k_snmp / sizeof k_snmp[0], k_snmp_examples,
     sizeof k_snmp_examples / sizeof k_snmp_examples[0], 18, nullptr},
    {"syslog", "[syslog]", 19, false, k_syslog, sizeof k_syslog / sizeof k_syslog[0], nullptr, 0, 19, nullptr},
    {"tftp", "[tftp]", 20, false, k_tftp, sizeof k_tftp / sizeof k_tftp[0], k_tftp_examples,
     sizeof k_tftp_examples / sizeof k_tftp_examples[0], 20, nullptr},
    {"time", "[time]", 21, false, k_time, sizeof k_time / sizeof k_time[0], k_time_examples,
     sizeof k_time_examples / sizeof k_time_examples[0], 21, nullptr},
    {"user", "[user]", 26, false, k_user, sizeof k_user / sizeof k_user[0], nullptr, 0, 26, nullptr},
    {"version", "[version]", -1, false, k_version, sizeof k_version / sizeof k_version[0], nullptr, 0, -1, nullptr},
    {"scripts", "[scripts]", 33, true, k_scripts, sizeof k_scripts / sizeof k_scripts[0], nullptr, 0, 33, nullptr},
    {"display", "[display]", 36, true, k_display, sizeof k_display / sizeof k_display[0], nullptr, 0, 36, nullptr},
    {"storage", "[storage]", -1, false, k_storage, sizeof k_storage / sizeof k_storage[0], nullptr, 0, -1, nullptr},
    {"camera", "[camera]", 37, false, k_camera, sizeof k_camera / sizeof k_camera[0], nullptr, 0, 37, nullptr},
    {"misc", "[miscellaneous commands]", 29, false, k_misc, sizeof k_misc / sizeof k_misc[0], nullptr, 0, 29, nullptr},
    {"ats", nullptr, 35, false, k_ats, sizeof k_ats / sizeof k_ats[0], nullptr, 0, 35, nullptr},
};
// Number of entries in kHelpSections, computed at compile time by the same sizeof division, so
// adding or removing a section entry updates it automatically. Readers can walk indexes 0 to
// kHelpSectionCount - 1.
const unsigned kHelpSectionCount = sizeof kHelpSections / sizeof kHelpSections[0];

}  // namespace clid
