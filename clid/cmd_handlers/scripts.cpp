// scripts: the user scripts scriptd runs: the table, loading a script file
// from the TFTP server or a storage device, removing one, switching it and
// its comment and flags. Names go through the scripts' own name rule in the
// load operations: they become paths that root writes and removes.

#include <syslog.h>

#include <cstring>
#include <memory>

#include "cmd_handlers.h"
#include "pdu/eventlog.h"
#include "pdu/files.h"
#include "pdu/labels.h"
#include "pdu/log.h"
#include "pdu/rights.h"
#include "pdu/scripts.h"
#include "pdu/storage.h"
#include "pdu/util.h"

namespace {

// The longest comment kept: a comment value is cut to this many characters before it is checked
// and stored, so a 60-character comment keeps its first 50.
constexpr size_t kCommentMax = 50;

const char* onOffCaps(bool on) { return on ? "ON" : "OFF"; }

// Builds the script table into a buffer sized for kScriptsMax rows whatever the stored count, 128
// bytes per row plus 128 for the header; on a failed allocation *out stays null and the caller
// turns that into a processing error.
void scriptsTablePrint(const ScriptsConfig& c, char** out)
{
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, 128 + 128 * kScriptsMax);
    if (!*out) return;
    outputBufferPrintf(&ob, "| #   | Name                 | Enabled   | Restart on Fail  | Comment              |\r\n");
    // Rows stop at kScriptsMax even when the stored count is larger, so the scripts array is never
    // read past its end.
    for (uint8_t i = 0; i < c.number && i < kScriptsMax; ++i) {
        const ScriptConfig& s = c.scripts[i];
        char name[kScriptNameSize];
        char comment[sizeof s.comment];
        pduCopyField(name, s.name);
        pduCopyField(comment, s.comment);
        // Rows are numbered from 1, the same numbers the index form of the command accepts and
        // turns back into i by subtracting one.
        outputBufferPrintf(&ob, "| %-3hhu | %-20s | %-9s | %-16s | %-20s |\r\n", static_cast<uint8_t>(i + 1), name,
                           onOffCaps(s.enabled), onOffCaps(s.restartOnFail), comment);
    }
}

// "on"/"off": 1, 0; -1 another word.
int onOff(const char* word)
{
    if (std::strcmp(word, "on") == 0) return 1;
    if (std::strcmp(word, "off") == 0) return 0;
    return -1;
}

// Parses 'tftp <name>' or 'storage <n> <name>' and fetches the script into c; the caller then
// treats the entry at c->number - 1 as the fetched one. The storage number is 1-based on the
// command line and passed 0-based, so 'storage 2 run.sh' calls scriptLoadFromStorage with index 1.
int scriptsLoad(ScriptsConfig* c, bool* changed, const char** what, char** out)
{
    char word[128] = {};
    char name[2000] = {};
    if (!argNext(word, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    int rc;
    if (std::strcmp(word, "tftp") == 0) {
        if (!argNext(name, sizeof name - 1)[0]) {
            return CMD_ARG_MISSING;
        }
        rc = scriptLoadFromTftp(c, name);
    } else if (std::strcmp(word, "storage") == 0) {
        char index[128] = {};
        if (!argNext(index, 127)[0]) {
            *out = strdup("Provide a storage number!\n\r");
            return CMD_ARG_MISSING;
        }
        long n = 0;
        // Storage numbers outside 1..storageGetNumber() are refused before the load is attempted.
        if (!parseNumberDec(index, 1, storageGetNumber(), &n)) {
            return CMD_BAD_VALUE;
        }
        if (!argNext(name, sizeof name - 1)[0]) {
            *out = strdup("Provide a file name for export!\n\r");
            return CMD_ARG_MISSING;
        }
        rc = scriptLoadFromStorage(c, name, static_cast<int>(n - 1));
    } else {
        return CMD_UNKNOWN_ARG;
    }
    // A failed fetch leaves *changed false, so the caller saves nothing; the script module's own
    // error text goes back to the user.
    if (rc != SCRIPT_OK) {
        *out = outputText("%s\n", scriptGetErrorString(rc));
        return CMD_INTERNAL_ERROR;
    }
    *changed = true;
    *what = "loaded";
    return CMD_OK;
}

// The settings again, for a change made after a question; false when they
// cannot be read.
bool scriptsReload(ScriptsConfig* c)
{
    *c = ScriptsConfig{};
    // The record is cleared first so no entry of the earlier read survives; a missing settings
    // file still counts as success and leaves the empty record, while a file that exists but fails
    // to load gives false.
    return scriptsConfigLoad(c) == 0 || !pdu_file_exist(PDU_SCRIPTS_SETTINGS_PATH);
}

// Finds a script by name, comparing no further than the width of the name field, so an
// unterminated field is not read past; the first match wins, -1 when none matches.
int scriptIndexOf(const ScriptsConfig& c, const char* name)
{
    for (int i = 0; i < c.number && i < kScriptsMax; ++i) {
        if (std::strncmp(c.scripts[i].name, name, sizeof c.scripts[i].name) == 0) {
            return i;
        }
    }
    return -1;
}

// The 'log' subcommands: nothing shows the merged current scripts logs, 'tail' shows them limited
// to the count logTailCount reads, 'export' merges the compressed logs, and 'clear' empties them.
// Clearing needs the log right on top of the scripts right the caller has already checked.
int scriptsLog()
{
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        return logMergedShow(mergeCurrentScriptsLogs, false, 0);
    }
    if (std::strcmp(word, "tail") == 0) {
        unsigned count = 0;
        if (const int rc = logTailCount(&count)) {
            return rc;
        }
        return logMergedShow(mergeCurrentScriptsLogs, false, count);
    }
    if (std::strcmp(word, "export") == 0) {
        return logMergedExport(mergeCompressedScriptsLogs, "Can't merge scripts logs!\n\r");
    }
    if (std::strcmp(word, "clear") == 0) {
        if (!userAllowed(USER_ACTION_LOG)) {
            return CMD_NO_PERMISSION;
        }
        copylogRun();
        if (scriptsLogClear() != 0) {
            return CMD_PROCESSING_ERROR;
        }
        // Written after the clear, so this line lands in the emptied scripts log; the event log
        // gets the same record.
        script_log(LOG_INFO, "[CLI]", "Scripts log cleared by user \"%s\"", shellUser());
        pduEventLog(LOG_INFO, "Scripts log cleared by user \"%s\"", shellUser());
        return CMD_OK;
    }
    return CMD_UNKNOWN_ARG;
}

}  // namespace

// Runs one scripts command: the permission check, then the settings lock and a read of the record,
// then the chosen subcommand, and finally one save and one event-log entry when something changed.
int scriptsCommand(char** out)
{
    if (!userAllowed(USER_ACTION_SCRIPTS)) {
        return CMD_NO_PERMISSION;
    }
    // The change lock from the load to the save; only the question of a
    // removal is asked without it.
    SettingsChangeLock lock(PDU_SCRIPTS_SETTINGS_PATH);
    if (!lock.held()) {
        return CMD_PROCESSING_ERROR;
    }
    ScriptsConfig config{};
    // A file that exists but cannot be read is never replaced by an edit of
    // the empty record: every script (and scriptd's data of each) would go.
    const bool usable = pduFileLoaded(scriptsConfigLoad(&config));
    shellIdsAlign();
    char word[128] = {};
    argNext(word, 127);
    // With no argument the table prints even when the record could not be read; it then shows the
    // empty record.
    if (!word[0]) {
        scriptsTablePrint(config, out);
        return *out ? CMD_OK : CMD_PROCESSING_ERROR;
    }
    bool changed = false;
    const char* what = nullptr;
    char scriptName[kScriptNameSize] = {};
    int rc = CMD_OK;
    if (std::strcmp(word, "load") == 0) {
        if (!usable) {
            return CMD_PROCESSING_ERROR;
        }
        // The fetch waits on its server or storage: made into a copy without
        // the lock, its entry then added to the list as it is now.
        lock.release();
        // The fetch fills this heap copy; entry below points into it, and the copy lives until the
        // function returns.
        auto fetched = std::make_unique<ScriptsConfig>(config);
        rc = scriptsLoad(fetched.get(), &changed, &what, out);
        if (rc == CMD_OK && changed) {
            const ScriptConfig& entry = fetched->scripts[fetched->number - 1];
            // If the lock cannot be taken again or the file has become unreadable, the fetched
            // script is not added and nothing is saved.
            if (!lock.take() || !scriptsReload(&config)) {
                return CMD_PROCESSING_ERROR;
            }
            if (const int added = scriptAdd(&config, &entry); added != SCRIPT_OK) {
                *out = outputText("%s\n", scriptGetErrorString(added));
                return CMD_INTERNAL_ERROR;
            }
            pduCopyField(scriptName, entry.name);
        }
    } else if (std::strcmp(word, "log") == 0) {
        // The log subcommands do not touch the settings file, so the lock is dropped before them.
        lock.release();
        return scriptsLog();
    } else {
        if (config.number == 0) {
            *out = strdup("No scripts. Use 'scripts load tftp <name>' or 'scripts load storage <n> <name>' first.\n");
            return CMD_BAD_VALUE;
        }
        // The index is 1-based against the stored count: with three scripts, 'scripts 3 off' edits
        // scripts[2], and 4 is refused with the valid range.
        long n = 0;
        if (!parseNumberDec(word, 1, config.number, &n)) {
            *out = outputText("Script index must be 1..%hu\n", static_cast<unsigned short>(config.number));
            return CMD_BAD_VALUE;
        }
        const auto index = static_cast<uint8_t>(n - 1);
        ScriptConfig& s = config.scripts[index];
        // The name is copied now for the removal lookup and the event log, because the removal
        // re-reads the record and s may then no longer be this script.
        pduCopyField(scriptName, s.name);
        char sub[128] = {};
        char value[2000] = {};
        if (!argNext(sub, 127)[0]) {
            return CMD_ARG_MISSING;
        }
        // Arguments are checked before usability, so a missing subcommand is reported even for an
        // unreadable file; every edit of such a file is refused here.
        if (!usable) {
            return CMD_PROCESSING_ERROR;
        }
        if (std::strcmp(sub, "remove") == 0) {
            lock.release();
            if (!confirmed("Are you sure you want to remove script %s (Y/N): ", scriptName)) {
                return CMD_OK;
            }
            // The script by its name in the settings as they are now.
            if (!lock.take() || !scriptsReload(&config)) {
                return CMD_PROCESSING_ERROR;
            }
            // The index the user typed is not used for the removal: the list may have changed
            // while the question waited, so the script is found again by name.
            const int now = scriptIndexOf(config, scriptName);
            if (now < 0) {
                *out = outputText("%s\n", scriptGetErrorString(SCRIPT_ERR_BAD_INDEX));
                return CMD_PROCESSING_ERROR;
            }
            const int removed = scriptRemove(&config, static_cast<uint8_t>(now));
            if (removed != SCRIPT_OK) {
                *out = outputText("%s\n", scriptGetErrorString(removed));
                return CMD_PROCESSING_ERROR;
            }
            what = "removed";
        } else if (onOff(sub) >= 0) {
            s.enabled = onOff(sub) == 1;
            what = s.enabled ? "enabled" : "disabled";
        } else if (std::strcmp(sub, "comment") == 0) {
            if (!argNext(value, sizeof value - 1)[0]) {
                return CMD_ARG_MISSING;
            }
            // A longer comment is cut at kCommentMax characters by ending the string there, then
            // checked with pduLabelIsPlain before it is stored.
            value[kCommentMax] = '\0';
            if (!pduLabelIsPlain(value)) {
                return CMD_BAD_VALUE;
            }
            pduCopyField(s.comment, value);
            what = "commented";
        } else if (std::strcmp(sub, "restart-on-fail") == 0 || std::strcmp(sub, "hidden") == 0) {
            if (!argNext(value, 127)[0]) {
                return CMD_ARG_MISSING;
            }
            const int on = onOff(value);
            if (on < 0) {
                return CMD_BAD_VALUE;
            }
            if (sub[0] == 'r') {
                s.restartOnFail = on == 1;
                what = on ? "set to restart on fail" : "set not to restart on fail";
            } else {
                s.hidden = on == 1;
                what = on ? "hidden" : "shown";
            }
        } else {
            return CMD_UNKNOWN_ARG;
        }
        // Every edit in the index form counts as a change even when the value is already set, so
        // 'scripts 1 on' on an enabled script still saves and logs.
        changed = true;
    }
    // A failed load or one that changed nothing ends here with its own code, and no save happens.
    if (rc != CMD_OK || !changed) {
        return rc;
    }
    if (const int saved = scriptsConfigSave(&config); saved != 0) {
        syslog(LOG_ERR, "Can't save scripts config, err: %d", saved);
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "Script \"%s\" %s by user \"%s\"", scriptName, what, shellUser());
    return CMD_OK;
}
