// Helpers shared by the handlers.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_handlers.h"
#include "pdu/archive.h"
#include "pdu/rights.h"
#include "pdu/users.h"

// Asks isCommandAllowed about the shell's current user, passing target through (null by default).
bool userAllowed(uint32_t right, const char* target) { return isCommandAllowed(shellUser(), right, target); }

// Accepts an optional sign followed by digits only, so "", "+", " 5" and "12a" give 0 before
// strtol runs; "-5" within [1, 10] also gives 0 and leaves *value untouched.
int parseNumberDec(const char* text, long min, long max, long* value)
{
    if (!text || !*text || !value) {
        return 0;
    }
    const char* p = text;
    if (*p == '-' || *p == '+') {
        ++p;
    }
    if (!*p) {
        return 0;
    }
    for (const char* q = p; *q; ++q) {
        if (*q < '0' || *q > '9') {
            return 0;
        }
    }
    // strtol reports overflow only through errno (ERANGE), so errno is cleared first.
    errno = 0;
    const long v = std::strtol(text, nullptr, 10);
    if (errno != 0 || v < min || v > max) {
        return 0;
    }
    *value = v;
    return 1;
}

// Unlike parseNumberDec, no sign is allowed: strtoul would turn "-1" into ULONG_MAX instead of
// failing.
int parseUnsignedNumber(const char* text, unsigned long min, unsigned long max, unsigned long* value)
{
    if (!text || !*text || !value) {
        return 0;
    }
    for (const char* q = text; *q; ++q) {
        if (*q < '0' || *q > '9') {
            return 0;
        }
    }
    errno = 0;
    const unsigned long v = std::strtoul(text, nullptr, 10);
    if (errno != 0 || v < min || v > max) {
        return 0;
    }
    *value = v;
    return 1;
}

bool fileNameIsSafe(const char* name)
{
    // ".." is refused anywhere in the name, so "a..b" fails as well as "../x".
    if (!name || !*name || std::strstr(name, "..")) {
        return false;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p < 0x20 || *p == 0x7f || *p == '/' || *p == '"' || *p == '\'' || *p == '`' || *p == '\\' || *p == '$') {
            return false;
        }
    }
    // A leading '-' is refused so that the name cannot read as an option word to the program it is
    // handed to.
    return name[0] != '-';
}

int notSupportedCommand(char**) { return CMD_NOT_SUPPORTED; }

namespace {

// Joins the names with commas: {"a", "b"} gives "a, b", and an empty vector gives an empty string.
std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const std::string& name : names) {
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

}  // namespace

// Each non-empty part of the report gets its own line, always in this order.
void importReportShow(const SettingsImportReport& report)
{
    if (!report.usersWithoutPassword.empty()) {
        consolePrintf("Users without a password (disabled until one is set): %s\n",
                      joined(report.usersWithoutPassword).c_str());
    }
    if (report.ownerKept) {
        consolePrintf("The owner kept as he is\n");
    }
    if (!report.notMadeOwner.empty()) {
        consolePrintf("Not made owner: %s\n", joined(report.notMadeOwner).c_str());
    }
    if (!report.usersLeftOut.empty()) {
        consolePrintf("Left out (more than %d users): %s\n", kUsersMax, joined(report.usersLeftOut).c_str());
    }
    if (!report.usersWithoutRole.empty()) {
        consolePrintf("Left out (no role): %s\n", joined(report.usersWithoutRole).c_str());
    }
    if (!report.usersListedTwice.empty()) {
        consolePrintf("Left out (listed twice): %s\n", joined(report.usersListedTwice).c_str());
    }
    if (!report.ownerRenamedTo.empty()) {
        consolePrintf("The owner's name is now %s\n", report.ownerRenamedTo.c_str());
    }
}

void importFailedShow(const SettingsImportReport& report)
{
    if (!report.failed.empty()) {
        consolePrintf("%s\n", report.failed.c_str());
    }
}
