// Hidden service words: the controller's identity (setmodel, sernum,
// macaddr, cpuid) and the switch back to the other system partition
// (swrollback). Each needs the factory right first. The boot loader's
// environment is changed through libcommon's argument-vector calls only.

#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd_handlers.h"
#include "pdu/bootenv.h"
#include "pdu/files.h"
#include "pdu/identity.h"
#include "pdu/lan.h"
#include "pdu/log.h"
#include "pdu/process.h"
#include "pdu/reboot.h"
#include "pdu/rights.h"
#include "pdu/util.h"

namespace {

// Added after the reason in the output of each swrollbackRun failure that returns text, so the
// user also learns that no switch was made.
constexpr char kNotRolledBack[] = "SW DIDNT ROLLED BACK\n";
// Found through onPath and run only when the rollback compares as equal to or below the previous
// version (order 0 or -1).
constexpr char kMigrationTool[] = "settings-migrate";

// Six colon-separated pairs of hexadecimal digits, nothing else.
bool macAddressValid(const char* text)
{
    // 17 characters is six pairs plus five colons, e.g. "00:1a:2b:3c:4d:5e".
    if (std::strlen(text) != 17) {
        return false;
    }
    for (int i = 0; i < 17; ++i) {
        // Positions 2, 5, 8, 11 and 14 must be colons and every other position a hex digit;
        // isxdigit accepts both letter cases.
        const bool colon = i % 3 == 2;
        if (colon ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// The first program of that name on PATH (the migration tool is found the
// way a shell would find it), or empty.
std::string onPath(const char* name)
{
    const char* path = std::getenv("PATH");
    // An unset or empty PATH falls back to this fixed list.
    std::string all = path && *path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    size_t at = 0;
    // The `<=` lets the piece after the last colon be tried; after it, at becomes size + 1 and the
    // loop ends. Empty pieces, as in "/bin::/sbin", are skipped rather than taken as the current
    // directory.
    while (at <= all.size()) {
        size_t end = all.find(':', at);
        if (end == std::string::npos) end = all.size();
        const std::string dir = all.substr(at, end - at);
        at = end + 1;
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        // X_OK checks execute permission for the real user and group IDs; the first match wins.
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// "get" prints the stored serial number, and "set TEXT" replaces the serial-number file with TEXT
// and one newline.
int sernumWord(char** out)
{
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    if (std::strcmp(word, "get") == 0) {
        char serial[20] = {};
        if (pduSerialNumberGet(serial, sizeof serial) != 0) {
            return CMD_PROCESSING_ERROR;
        }
        *out = outputText("%s\n", serial);
        return CMD_OK;
    }
    if (std::strcmp(word, "set") != 0) {
        return CMD_UNKNOWN_ARG;
    }
    char text[128] = {};
    if (!argNext(text, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    shellIdsAlign();
    const std::string line = std::string(text) + "\n";
    // Text holding CR or LF is refused before anything is written, so the file keeps a single
    // line.
    if (std::strpbrk(text, "\r\n") || pduFileReplaceLocked(PDU_SERIAL_NUMBER_PATH, line.data(), line.size()) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    // Flushes the new file to storage before success is reported.
    sync();
    return CMD_OK;
}

int macaddrWord(char** out)
{
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    // Only the first character of the port word counts.
    const bool second = word[0] == '2';
    // "macaddr get" uses LAN1 and "macaddr 2 get" uses LAN2. With "macaddr 1 get", the word "1" is
    // taken as the action, so the command returns CMD_UNKNOWN_ARG.
    if (second && !argNext(word, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    const int port = second ? 2 : 1;
    const char* file = second ? PDU_ETH1_MAC_PATH : PDU_ETH0_MAC_PATH;
    if (std::strcmp(word, "get") == 0) {
        char mac[64] = {};
        (second ? pduEth1MacAddressGet : pduEth0MacAddressGet)(mac, sizeof mac);
        *out = outputText("%s\n", mac);
        return CMD_OK;
    }
    if (std::strcmp(word, "set") != 0) {
        return CMD_UNKNOWN_ARG;
    }
    char mac[128] = {};
    if (!argNext(mac, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    shellIdsAlign();
    // The address is checked only after all the words are read, and it is refused before any state
    // changes.
    if (!macAddressValid(mac)) {
        return CMD_BAD_VALUE;
    }
    int result = CMD_OK;
    const std::string line = std::string(mac) + "\n";
    // Each step runs only if the one before it succeeded: boot environment, then the MAC file,
    // then the network settings, then the reboot request. A later failure leaves the earlier
    // changes in place.
    if (bootEnvSet(second ? "eth1addr" : "ethaddr", mac) != BOOTENV_OK) {
        consolePrintf("Can't set interface environment variable\n");
        result = CMD_PROCESSING_ERROR;
    } else if (pduFileReplaceLocked(file, line.data(), line.size()) != 0) {
        consolePrintf("Can't write new MAC addr to %s\n", file);
        result = CMD_PROCESSING_ERROR;
    } else if (lanConfigApplyFromFile() != 0) {
        consolePrintf("Can't apply network settings\n");
        result = CMD_PROCESSING_ERROR;
    } else {
        userRebootRequest();
    }
    // Logged whether or not the steps succeeded.
    pduEventLog(LOG_INFO, "User \"%s\" set new MAC %s for LAN%d", shellUser(), mac, port);
    return result;
}

// Switches the boot partition and records the running version as the previous one, migrating
// settings where needed, then asks for a reboot. It makes no change until every read has
// succeeded.
int swrollbackRun(char** out)
{
    syslog(LOG_INFO, "Rolling back software on previous version");
    shellIdsAlign();
    char partname[16] = {};
    const int partRc = bootEnvGet("partname", partname, sizeof partname);
    if (partRc == BOOTENV_FAILED) {
        syslog(LOG_INFO, "Can't read partname from u-boot");
        *out = outputText("Can't read partname from u-boot\n%s", kNotRolledBack);
        return CMD_PROCESSING_ERROR;
    }
    const char part = partname[0];
    // partname must be exactly "a" or "b". '?' is printed in place of an empty value.
    if ((part != 'a' && part != 'b') || partname[1] != '\0') {
        syslog(LOG_ERR, "Wrong partname saved in u-boot: %c", part ? part : '?');
        *out = outputText("Wrong partname saved in u-boot: %c\n%s", part ? part : '?', kNotRolledBack);
        return CMD_PROCESSING_ERROR;
    }
    char previous[16] = {};
    if (bootEnvGet("prev_sw_vers", previous, sizeof previous) != BOOTENV_OK) {
        syslog(LOG_INFO, "Can't read previous sw version from u-boot");
        *out = outputText("Can't read previous sw version from u-boot\n%s", kNotRolledBack);
        return CMD_PROCESSING_ERROR;
    }
    char current[32] = {};
    pduSwVersionGet(current, sizeof current);
    // Cuts the value at the first CR or LF, so a line ending does not go into prev_sw_vers.
    current[std::strcspn(current, "\r\n")] = '\0';
    if (!current[0]) {
        // Without it the other partition would be told of no version at all.
        syslog(LOG_ERR, "Can't read the running sw version");
        *out = outputText("Can't read the running sw version\n%s", kNotRolledBack);
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "Rolling back sw from %s to %s version", current, previous);
    const int order = versionsCompare(current, previous);
    // Any result other than -1, 0 or 1 stops the command before the environment is touched.
    if (order != 1 && order != 0 && order != -1) {
        return CMD_INTERNAL_ERROR;
    }
    // The whole switch in one write of the environment: all of it or nothing.
    const bool later = order == 1;
    // From partition 'a' this writes partname "b" and partidx "3"; from 'b' it writes "a" and "2".
    // need_to_migrate is last, so a count of 4 leaves it out and only order 1 writes all five.
    BootEnvVar vars[] = {{"partname", part == 'a' ? "b" : "a"},
                         {"partidx", part == 'a' ? "3" : "2"},
                         {"upgrade_available", "1"},
                         {"prev_sw_vers", current},
                         {"need_to_migrate", "1"}};
    if (later) {
        syslog(LOG_INFO, "Rolling back to later SW, settings will be migrated after reboot");
    }
    if (bootEnvSetMany(vars, later ? 5 : 4) != BOOTENV_OK) {
        syslog(LOG_ERR, "Can't switch the boot partition in u-boot");
        *out = outputText("%s", kNotRolledBack);
        return CMD_PROCESSING_ERROR;
    }
    // The migration gets the running and previous versions. If the tool is missing, that is only
    // logged and the rollback still reports success.
    if (!later) {
        // Only once the switch is made: settings made older for a switch
        // that did not happen would not fit the software that runs on.
        syslog(LOG_INFO, "Settings migration...");
        const std::string tool = onPath(kMigrationTool);
        if (tool.empty()) {
            syslog(LOG_ERR, "%s not found", kMigrationTool);
        } else {
            const char* const argv[] = {tool.c_str(), current, previous, nullptr};
            pduProgramRun(argv, true);
        }
    }
    // Flushes storage before success is reported and the reboot is requested.
    sync();
    pduEventLog(LOG_INFO, "Software successfully rolled back");
    *out = outputText("Software successfully rolled back");
    userRebootRequest();
    return CMD_OK;
}

}  // namespace

int setmodelCommand(char**)
{
    if (!userAllowed(USER_ACTION_FACTORY)) {
        return CMD_NO_PERMISSION;
    }
    char model[128] = {};
    if (!argNext(model, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    shellIdsAlign();
    // Any nonzero result from updateModel is reported as CMD_BAD_VALUE.
    return updateModel(model, 1) == 0 ? CMD_OK : CMD_BAD_VALUE;
}

int sernumCommand(char** out)
{
    if (!userAllowed(USER_ACTION_FACTORY)) {
        return CMD_NO_PERMISSION;
    }
    return sernumWord(out);
}

int macaddrCommand(char** out)
{
    if (!userAllowed(USER_ACTION_FACTORY)) {
        return CMD_NO_PERMISSION;
    }
    return macaddrWord(out);
}

// Like every command here, it checks the factory right before reading any arguments.
int cpuidCommand(char** out)
{
    if (!userAllowed(USER_ACTION_FACTORY)) {
        return CMD_NO_PERMISSION;
    }
    unsigned char id[16] = {};
    if (getCpuid(id) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    char text[36] = {};
    // 16 bytes become 32 lowercase hex digits. Each snprintf writes two digits and a NUL at offset
    // 2i, and the next call overwrites that NUL; the last NUL ends the text at text[32].
    for (int i = 0; i < 16; ++i) {
        std::snprintf(text + 2 * i, 3, "%02x", id[i]);
    }
    *out = outputText("%s\n", text);
    return CMD_OK;
}

int swrollbackCommand(char** out)
{
    if (!userAllowed(USER_ACTION_FACTORY)) {
        return CMD_NO_PERMISSION;
    }
    return swrollbackRun(out);
}
