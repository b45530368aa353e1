// load and load_hr: the outlets of the own unit (and, through cpdu <N> load,
// of a cascaded unit): view, switch, reboot, name, reboot time, watchdog flag.

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "cmd_handlers.h"
#include "pdu/files.h"
#include "pdu/labels.h"
#include "pdu/log.h"
#include "pdu/rights.h"
#include "pdu/util.h"
#include "units.h"

namespace {

// Upper bound accepted for an outlet number in the command; whether the unit really has that
// outlet is decided by loadConfigFind.
constexpr int kMaxOutletNumber = 42;

// The load record of outlet index (0-based, across the unit's modules).
LoadConfig* loadConfigFind(CpduConfig* unit, int index)
{
    // Walks the modules in order, adding each one's outlet count to first; the module whose range
    // holds index gives the record. With two modules of 8 outlets, index 10 passes module 0 (first
    // becomes 8) and returns load[2] of module 1. Counts above kMduMaxLoads and modules past
    // kCpduMaxModules are clipped, the same bounds the table loop uses, so both number the outlets
    // alike. An index past the last outlet gives nullptr.
    int first = 0;
    for (int m = 0; m < unit->mduNum && m < kCpduMaxModules; ++m) {
        const int count = unit->mdu[m].loadNum < kMduMaxLoads ? unit->mdu[m].loadNum : kMduMaxLoads;
        if (index < first + count) {
            return &unit->mdu[m].load[index - first];
        }
        first += count;
    }
    return nullptr;
}

// Which column groups the table has: switching (state, reload time, watchdog) and metering
// (current, power, energy).
struct Columns {
    bool switchable;
    bool metered;
};

// Derived from the model flags alone, so the header and every row pick the same layout.
Columns columnsOf(const ModelSettings& model)
{
    Columns c{(model.flags & kModelHasOutputMdu) != 0, (model.flags & kModelHasOutputMeterMdu) != 0};
    if (!c.switchable && !c.metered) {
        c.switchable = true;  // neither: the switchable-only table
    }
    return c;
}

// energy adds the Energy column only where metering columns are shown; the switchable-only header
// ignores it.
void loadTableHeaderPrint(const ModelSettings& model, bool energy, OutputBuffer* ob)
{
    const Columns c = columnsOf(model);
    if (c.switchable && c.metered) {
        outputBufferPrintf(
            ob,
            energy ? " #| Name                 | State | Current | Power | Energy | Reload time | Watchdog \n"
                   : " #| Name                 | State | Current | Power | Reload time | Watchdog \n");
    } else if (c.switchable) {
        outputBufferPrintf(ob, " #| Name                 | State | Reload time | Watchdog \n");
    } else {
        outputBufferPrintf(ob,
                           energy ? " #| Name                 | Current | Power | Energy \n"
                                  : " #| Name                 | Current | Power \n");
    }
}

// Prints one outlet in the same layout branch as loadTableHeaderPrint; index is 0-based and
// printed 1-based.
void loadTableRowPrint(int index, const ModelSettings& model, const RelaysReportLoad& load, bool energy,
                       bool highResolution, const LoadConfig& config, OutputBuffer* ob)
{
    const Columns c = columnsOf(model);
    const bool neither = !(model.flags & (kModelHasOutputMdu | kModelHasOutputMeterMdu));
    // "lost" only where the model has an output or meter module; a model with neither shows on or
    // off from isOn even when isGone is set.
    const char* state = (!neither && load.isGone) ? "lost" : (load.isOn ? "on" : "off");
    const char* wd = config.wd ? "on" : "off";
    // 20 characters plus the terminator, matching the 20-character limit of the name setting and
    // the %-20s column.
    char name[21];
    pduCopyField(name, config.name);
    const int n = index + 1;
    // The measured cells, or "-" for an outlet whose module is lost: its
    // last readings are not shown as live.
    char current[24] = "-", power[24] = "-", kwh[24] = "-";
    if (!load.isGone) {
        // highResolution adds digits: current gets 3 decimals instead of 1, power 4 instead of 2.
        // Energy is activeEnergy divided by 1000 with two decimals, so 12345 prints as 12.35.
        std::snprintf(current, sizeof current, highResolution ? "%.3f" : "%.1f", load.current);
        std::snprintf(power, sizeof power, highResolution ? "%.4f" : "%.2f", load.power);
        std::snprintf(kwh, sizeof kwh, "%.2f", load.activeEnergy / 1000.0);
    }
    if (c.switchable && c.metered) {
        if (energy) {
            outputBufferPrintf(ob, "%2d| %-20s | %-5s | %-7s | %-5s | %-6s | %11d | %8s \n", n, name, state, current,
                               power, kwh, config.rt, wd);
        } else {
            outputBufferPrintf(ob, "%2d| %-20s | %-5s | %-7s | %-5s | %11d | %8s \n", n, name, state, current, power,
                               config.rt, wd);
        }
    } else if (c.switchable) {
        // Switchable-only rows ignore energy, like their header.
        outputBufferPrintf(ob, "%2d| %-20s | %-5s | %11d | %8s \n", n, name, state, config.rt, wd);
    } else if (energy) {
        outputBufferPrintf(ob, "%2d| %-20s | %-7s | %-5s | %-6s \n", n, name, current, power, kwh);
    } else {
        outputBufferPrintf(ob, "%2d| %-20s | %-7s | %-5s \n", n, name, current, power);
    }
}

// Event-log line for a carried-out switch or change; unit 0 names the own PDU, any other unit the
// cascaded CPDU by its number.
void audit(const char* action, int outlet, uint8_t unit)
{
    if (unit == 0) {
        pduEventLog(LOG_INFO, "User \"%s\" %s socket %d on PDU", shellUser(), action, outlet);
    } else {
        pduEventLog(LOG_INFO, "User \"%s\" %s socket %d on CPDU%d", shellUser(), action, outlet, unit);
    }
}

// A switch or reboot that nobody would carry out: the outlet's module does not answer.
char* outletLost(int outlet)
{
    return outputText("Outlet %d is lost: its module does not answer, nothing was switched\n", outlet);
}

// Switches or reboots outlet (1-based) of unit. result is returned when the relay call fails in a
// way other than kRelaysLost; success replaces it with CMD_OK.
int loadSwitchRun(uint8_t unit, int outlet, const char* action, int result, bool lost, char** out)
{
    // The permission check comes before the lost test, so a user without switch rights never
    // learns that an outlet is lost.
    if (!userAllowed(USER_ACTION_LOAD_SWITCH)) {
        return CMD_NO_PERMISSION;
    }
    const bool reboot = std::strcmp(action, "reboot") == 0;
    // relayd drops the reboot of an outlet it cannot reach without a word.
    if (reboot && lost) {
        *out = outletLost(outlet);
        return CMD_PROCESSING_ERROR;
    }
    // Nothing is sent unless the relay session opens; pduRelaysEnd below is reached only after a
    // successful begin.
    if (pduRelaysBegin(CLI_RELAYS_CLIENT_QUEUE) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    int rc;
    if (reboot) {
        // The relay calls take the 0-based outlet; outlet is at most 42, so the uint8_t cast keeps
        // it whole.
        rc = pduRelaysLoadReboot(unit, static_cast<uint8_t>(outlet - 1), nullptr);
    } else {
        // Any action other than "on" is sent as off: the caller only passes on, off or reboot.
        rc = pduRelaysLoadSwitch(unit, static_cast<uint8_t>(outlet - 1), std::strcmp(action, "on") == 0 ? 1 : 0,
                                 nullptr);
    }
    // Only a carried-out action is audited; "on" and "off" get past-tense wording, reboot is
    // logged as "reboot".
    if (rc == 0) {
        audit(std::strcmp(action, "on") == 0        ? "turned on"
                  : std::strcmp(action, "off") == 0 ? "turned off"
                                                    : "reboot",
              outlet, unit);
        result = CMD_OK;
    } else if (rc == kRelaysLost) {
        *out = outletLost(outlet);
        result = CMD_PROCESSING_ERROR;
    }
    // Closes the relay session on every path that opened it, success or failure.
    pduRelaysEnd();
    return result;
}

}  // namespace

// Handles load for unit: no argument prints all outlets, "<N>" one outlet, "<N> on|off|reboot"
// switches, "<N> name|time|wdg <value>" changes a stored setting. highResolution only changes how
// many digits the readings get.
int loadCommandRun(uint8_t unit, bool highResolution, char** out)
{
    // Stays CMD_INTERNAL_ERROR unless the report copy failed with CMD_PROCESSING_ERROR; it reaches
    // the caller only through loadSwitchRun when the relay call fails.
    int result = CMD_INTERNAL_ERROR;
    // Static storage, zeroed at each call; the setting branch reloads into this same record under
    // the lock.
    static CpdusConfig config;
    std::memset(&config, 0, sizeof config);
    CpduConfig* block = nullptr;
    ModelSettings model{};
    bool haveModel = false;
    if (cpdusConfigLoad(&config) == 0) {
        block = unitBlock(&config, unit);
        haveModel = block && unitModelGet(&config, unit, &model) == 0;
    }
    static RelaysReport report;
    const RelaysReportPdu* reportBlock = nullptr;
    // A failed report copy does not stop the command here: switching and settings go on without
    // it, only the views refuse.
    const int reportRc = relaysReportCopy(&report, unit);
    if (reportRc == CMD_OK) {
        reportBlock = &report.pdu[unit];
    } else if (reportRc == CMD_PROCESSING_ERROR) {
        result = CMD_PROCESSING_ERROR;
    }
    // The config block and the model are needed by every form, the views included.
    if (!block || !haveModel) {
        return CMD_PROCESSING_ERROR;
    }

    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        // The rows need the report's entries: without the unit's block there
        // is nothing to show.
        if (!reportBlock) {
            return CMD_PROCESSING_ERROR;
        }
        OutputBuffer ob;
        *out = outputBufferAlloc(&ob, 12000);
        if (!*out) {
            return CMD_PROCESSING_ERROR;
        }
        // One energy flag, taken from the first outlet's entry, chooses the Energy column for the
        // whole table.
        const bool energy = reportBlock->loads[0].energyIsValid != 0;
        loadTableHeaderPrint(model, energy, &ob);
        // index numbers the outlets across modules in the same order as loadConfigFind, so row N
        // and outlet N name the same record.
        int index = 0;
        for (int m = 0; m < block->mduNum && m < kCpduMaxModules; ++m) {
            for (int l = 0; l < block->mdu[m].loadNum && l < kMduMaxLoads; ++l, ++index) {
                // Stops at the report's capacity; the break ends this module's loop, and every
                // later module stops at once too, since index no longer grows.
                if (index >= kRelaysMaxLoads) {
                    break;
                }
                loadTableRowPrint(index, model, reportBlock->loads[index], energy, highResolution,
                                  block->mdu[m].load[l], &ob);
            }
        }
        return CMD_OK;
    }

    long number = 0;
    // Only the range is checked here; whether the unit has that outlet is answered by
    // loadConfigFind with CMD_OUT_OF_RANGE.
    if (!parseNumberDec(word, 1, kMaxOutletNumber, &number)) {
        return CMD_BAD_VALUE;
    }
    const int outlet = static_cast<int>(number);
    LoadConfig* load = loadConfigFind(block, outlet - 1);
    if (!load) {
        return CMD_OUT_OF_RANGE;
    }
    char action[128] = {};
    argNext(action, 127);
    if (!action[0]) {
        if (!reportBlock) {
            return CMD_PROCESSING_ERROR;
        }
        OutputBuffer ob;
        *out = outputBufferAlloc(&ob, 256);
        if (!*out) {
            return CMD_PROCESSING_ERROR;
        }
        // Indexed by outlet - 1, which loadConfigFind has just bounded by the configured outlets.
        const RelaysReportLoad& entry = reportBlock->loads[outlet - 1];
        loadTableHeaderPrint(model, entry.energyIsValid != 0, &ob);
        loadTableRowPrint(outlet - 1, model, entry, entry.energyIsValid != 0, highResolution, *load, &ob);
        return CMD_OK;
    }
    if (std::strcmp(action, "on") == 0 || std::strcmp(action, "off") == 0 || std::strcmp(action, "reboot") == 0) {
        // Without a report the outlet counts as not lost; a lost outlet's on or off is still tried
        // and answered through kRelaysLost.
        const bool lost = reportBlock && reportBlock->loads[outlet - 1].isGone;
        return loadSwitchRun(unit, outlet, action, result, lost, out);
    }
    const bool isName = std::strcmp(action, "name") == 0;
    const bool isTime = std::strcmp(action, "time") == 0;
    const bool isWdg = std::strcmp(action, "wdg") == 0;
    if (!isName && !isTime && !isWdg) {
        return CMD_UNKNOWN_ARG;
    }
    // An unknown action word gives CMD_UNKNOWN_ARG before the rights check; the value is read only
    // for a known action and a permitted user.
    if (!userAllowed(USER_ACTION_LOAD_SETTINGS)) {
        return CMD_NO_PERMISSION;
    }
    char value[128] = {};
    argNext(value, 127);
    long rt = 0;
    if (isName) {
        // A name must be 1 to 20 characters and pass pduLabelIsPlain; time takes 1 to 10; wdg
        // takes on or off.
        if (!value[0] || std::strlen(value) > 20 || !pduLabelIsPlain(value)) {
            return CMD_BAD_VALUE;
        }
    } else if (isTime) {
        if (!parseNumberDec(value, 1, 10, &rt)) {
            return CMD_BAD_VALUE;
        }
    } else if (std::strcmp(value, "on") != 0 && std::strcmp(value, "off") != 0) {
        return CMD_BAD_VALUE;
    }
    // The one field goes onto the file as saved now: relayd, the web, SNMP
    // and other consoles change other outlets of it at any time.
    SettingsChangeLock lock(PDU_CPDUS_CONFIG_PATH);
    // The checks above ran against the unlocked copy; the file is read again under the lock and
    // the outlet looked up anew, since the unit's layout may have changed meanwhile.
    if (!lock.held() || cpdusConfigLoad(&config) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    block = unitBlock(&config, unit);
    load = block ? loadConfigFind(block, outlet - 1) : nullptr;
    if (!load) {
        return CMD_OUT_OF_RANGE;
    }
    const char* changed = nullptr;  // the audit's action once saved
    if (isName) {
        // Compared over the field's full size, so a stored name that fills the field without a
        // terminator still compares.
        if (std::strncmp(load->name, value, sizeof load->name) != 0) {
            pduCopyField(load->name, value);
            changed = "renamed";
        }
    } else if (isTime) {
        if (load->rt != rt) {
            load->rt = static_cast<uint8_t>(rt);
            changed = "changed reset time of";
        }
    } else {
        const uint8_t wd = std::strcmp(value, "on") == 0 ? 1 : 0;
        if (load->wd != wd) {
            load->wd = wd;
            changed = "changed watchdog flag of";
        }
    }
    // A value equal to the stored one saves nothing and writes no audit line.
    if (!changed) {
        return CMD_OK;
    }
    if (cpdusConfigSave(&config) != 0) {
        syslog(LOG_ERR, "Can't save cpdu config");
        return CMD_PROCESSING_ERROR;
    }
    // Audited only after the save succeeded.
    audit(changed, outlet, unit);
    return CMD_OK;
}

// load acts on the own unit (0) at normal resolution; load_hr is the same with more digits.
int loadCommand(char** out) { return loadCommandRun(0, false, out); }

int loadHrCommand(char** out) { return loadCommandRun(0, true, out); }
