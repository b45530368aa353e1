// config: network confirmation, resets, custom settings, the settings
// archive, profiles and (for the factory) outlet layouts by TFTP.

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cmd_handlers.h"
#include "pdu/archive.h"
#include "pdu/cpdus.h"
#include "pdu/eventlog.h"
#include "pdu/files.h"
#include "pdu/labels.h"
#include "pdu/lan.h"
#include "pdu/ntp.h"
#include "pdu/reboot.h"
#include "pdu/snmp.h"
#include "pdu/syslogcfg.h"
#include "pdu/telnet.h"
#include "pdu/log.h"
#include "pdu/netstate.h"
#include "pdu/rights.h"
#include "pdu/storage.h"
#include "pdu/tftp.h"
#include "pdu/util.h"
#include "units.h"

namespace {

// Reads the storage number as a word from 1 to storageGetNumber(); callers subtract 1 for the
// zero-based index. A missing word prints a prompt, while a value that is out of range or not a
// number returns CMD_BAD_VALUE without a message.
int storageIndex(long* index)
{
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        consolePrintf("Provide a storage number!\n\r");
        return CMD_ARG_MISSING;
    }
    if (!parseNumberDec(word, 1, storageGetNumber(), index)) {
        return CMD_BAD_VALUE;
    }
    return CMD_OK;
}

// The file name word: missing prints `missing`; only plain names go on.
int fileName(char* file, const char* missing)
{
    if (!argNext(file, 127)[0]) {
        consolePrintf("%s", missing);
        return CMD_ARG_MISSING;
    }
    // An unsafe name is refused as CMD_BAD_VALUE and prints nothing, unlike a missing one.
    return fileNameIsSafe(file) ? CMD_OK : CMD_BAD_VALUE;
}

int reset()
{
    // With no category, the selection is the union of those that "devices", "power", "protocols",
    // "scripts" and "serial" set one by one; it leaves out the "network" entry and the two entries
    // that only "all" sets, and it does not reboot.
    SettingsSelection selection{0, 1, 1, 0, 1, 1, 1, 0};
    bool reboot = false;
    char category[128] = {};
    argNext(category, 127);
    if (!category[0]) {
    } else if (std::strcmp(category, "all") == 0) {
        selection = kSettingsSelectAll;
        // Only "all" and "network" ask settingsDefault to reboot.
        reboot = true;
    } else if (std::strcmp(category, "devices") == 0 || std::strcmp(category, "inputs") == 0 ||
               std::strcmp(category, "ACS") == 0) {
        // "devices", "inputs" and "ACS" share one selection, so resetting any of them resets all
        // three.
        selection = SettingsSelection{0, 1, 0, 0, 0, 0, 0, 0};
    } else if (std::strcmp(category, "power") == 0) {
        selection = SettingsSelection{0, 0, 1, 0, 0, 0, 0, 0};
    } else if (std::strcmp(category, "network") == 0) {
        selection = SettingsSelection{0, 0, 0, 1, 0, 0, 0, 0};
        reboot = true;
    } else if (std::strcmp(category, "protocols") == 0) {
        selection = SettingsSelection{0, 0, 0, 0, 1, 0, 0, 0};
    } else if (std::strcmp(category, "scripts") == 0) {
        selection = SettingsSelection{0, 0, 0, 0, 0, 1, 0, 0};
    } else if (std::strcmp(category, "serial") == 0) {
        selection = SettingsSelection{0, 0, 0, 0, 0, 0, 1, 0};
    } else {
        return CMD_UNKNOWN_ARG;
    }
    if (reboot) {
        // The reboot notice is logged before settingsDefault runs with reboot set.
        syslog(LOG_INFO, "System will reboot after resetting settings");
    }
    // On failure no event is logged.
    if (settingsDefault(selection, reboot, shellUser()) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "User \"%s\" reset settings to default", shellUser());
    return CMD_OK;
}

// The words are a target, then the file for "tftp", or the storage number and then the file for
// "storage".
int custom()
{
    char target[128] = {};
    if (!argNext(target, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    char file[128] = {};
    const char* missing = "Provide a file name for custom settings!\n\r";
    SettingsImportReport report;
    int rc;
    if (std::strcmp(target, "tftp") == 0) {
        if ((rc = fileName(file, missing)) != CMD_OK) {
            return rc;
        }
        rc = settingsCustomLoadFromTftp(file, shellUser(), -1, &report);
    } else if (std::strcmp(target, "storage") == 0) {
        long index = 0;
        // Short-circuit order: the storage number is checked before the file word is read, and rc
        // keeps whichever check failed.
        if ((rc = storageIndex(&index)) != CMD_OK || (rc = fileName(file, missing)) != CMD_OK) {
            return rc;
        }
        rc = settingsCustomLoadFromStorage(file, static_cast<int>(index - 1), shellUser(), &report);
    } else {
        return CMD_UNKNOWN_ARG;
    }
    // On failure the import's reason is printed before the error result; on success the report of
    // what was kept or left out is printed and the event is logged.
    if (rc != 0) {
        importFailedShow(report);
        return CMD_PROCESSING_ERROR;
    }
    importReportShow(report);
    pduEventLog(LOG_INFO, "User \"%s\" imported custom settings", shellUser());
    return CMD_OK;
}

// Export and import share the word handling; both work on kSettingsSelectAll, and only an import
// passes the shell user and a report.
int archive(bool exporting)
{
    char target[128] = {};
    if (!argNext(target, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    const char* missing = exporting ? "Provide a file name for export!\n\r" : "Provide a file name for import!\n\r";
    char file[128] = {};
    int rc;
    if (std::strcmp(target, "tftp") == 0) {
        if ((rc = fileName(file, missing)) != CMD_OK) {
            return rc;
        }
        SettingsImportReport report;
        if ((exporting ? settingsExportToTftp(kSettingsSelectAll, file)
                       : settingsImportFromTftp(kSettingsSelectAll, file, shellUser(), -1, &report)) != 0) {
            importFailedShow(report);
            consolePrintf(exporting ? "Couldn't export settings to TFTP!" : "Couldn't import settings from TFTP!");
            return CMD_PROCESSING_ERROR;
        }
        importReportShow(report);
    } else if (std::strcmp(target, "storage") == 0) {
        long index = 0;
        if ((rc = storageIndex(&index)) != CMD_OK || (rc = fileName(file, missing)) != CMD_OK) {
            return rc;
        }
        SettingsImportReport report;
        if ((exporting ? settingsExportToStorage(kSettingsSelectAll, file, static_cast<int>(index - 1))
                       : settingsImportFromStorage(kSettingsSelectAll, file, static_cast<int>(index - 1), shellUser(),
                                                   &report)) != 0) {
            importFailedShow(report);
            consolePrintf(exporting ? "Couldn't export settings to storage!"
                                    : "Couldn't import settings from storage!");
            return CMD_PROCESSING_ERROR;
        }
        importReportShow(report);
    } else {
        return CMD_UNKNOWN_ARG;
    }
    // The event names the target word as typed, "tftp" or "storage".
    if (exporting) {
        pduEventLog(LOG_INFO, "User \"%s\" exported settings to %s", shellUser(), target);
    } else {
        pduEventLog(LOG_INFO, "User \"%s\" imported settings from %s", shellUser(), target);
    }
    return CMD_OK;
}

// The table is loaded before any word is read, so even listing fails when it cannot be loaded.
int profile()
{
    ProfilesConfig profiles;
    if (!pduFileLoaded(settingsProfilesLoad(&profiles))) {
        consolePrintf("Couldn't load Settings Profiles!");
        return CMD_PROCESSING_ERROR;
    }
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        consolePrintf("Settings profiles:\n\r");
        consolePrintf("|  \u2116  |       Name         |      Comment       | Created |\r\n");
        // Lists every slot; a slot that was never created shows a blank name and comment and "no".
        for (int i = 0; i < kSettingsProfiles; ++i) {
            const ProfileSlotConfig& slot = profiles.slot[i];
            char name[sizeof slot.name];
            char comment[sizeof slot.comment];
            pduCopyField(name, slot.created ? slot.name : "");
            pduCopyField(comment, slot.created ? slot.comment : "");
            consolePrintf("|  %u  | %-18s | %-18s | %-7s |\n\r", i + 1, name, comment, slot.created ? "yes" : "no");
        }
        return CMD_OK;
    }
    if (std::strcmp(word, "add") == 0) {
        char name[128] = {};
        char comment[128] = {};
        // Each word is read up to 51 characters and then cut to 50. An empty name or comment is
        // passed to settingsProfileCreate as null.
        argNext(name, 51);
        argNext(comment, 51);
        name[50] = comment[50] = '\0';
        if (!pduLabelIsPlain(name) || !pduLabelIsPlain(comment)) {
            return CMD_BAD_VALUE;
        }
        if (settingsProfileCreate(name[0] ? name : nullptr, comment[0] ? comment : nullptr) != 0) {
            consolePrintf("Failed to create Settings Profile!");
            return CMD_PROCESSING_ERROR;
        }
        pduEventLog(LOG_INFO, "User \"%s\" created settings profile %s", shellUser(), name);
        return CMD_OK;
    }
    long number = 0;
    // Any word other than "add" must be a slot number from 1 to kSettingsProfiles; "0" or "x" gets
    // the prompt.
    if (!parseNumberDec(word, 1, kSettingsProfiles, &number)) {
        consolePrintf("Provide a profile number!");
        return CMD_BAD_VALUE;
    }
    const int slot = static_cast<int>(number - 1);
    // Checked against the table loaded at the start; the name and comment path checks again under
    // the lock.
    if (!profiles.slot[slot].created) {
        consolePrintf("No profile found at this index!");
        return CMD_BAD_VALUE;
    }
    char action[128] = {};
    argNext(action, 127);
    if (std::strcmp(action, "remove") == 0) {
        if (settingsProfileDelete(slot) != 0) {
            consolePrintf("Failed to remove Settings Profile %hhu!\n", static_cast<unsigned char>(number));
            return CMD_PROCESSING_ERROR;
        }
        pduEventLog(LOG_INFO, "User \"%s\" deleted settings profile", shellUser());
        return CMD_OK;
    }
    if (std::strcmp(action, "apply") == 0) {
        SettingsImportReport report;
        if (settingsProfileApply(slot, shellUser(), &report) != 0) {
            importFailedShow(report);
            consolePrintf("Failed to apply Settings Profile %hhu!\n", static_cast<unsigned char>(number));
            return CMD_PROCESSING_ERROR;
        }
        importReportShow(report);
        pduEventLog(LOG_INFO, "User \"%s\" applied settings profile", shellUser());
        return CMD_OK;
    }
    // Only "name" and "comment" are left. Any other action, including none, is CMD_UNKNOWN_ARG.
    const bool isName = std::strcmp(action, "name") == 0;
    if (!isName && std::strcmp(action, "comment") != 0) {
        return CMD_UNKNOWN_ARG;
    }
    char text[128] = {};
    if (!argNext(text, 127)[0]) {
        consolePrintf(isName ? "Provide a name for the profile!" : "Provide a comment for the profile!");
        return CMD_ARG_MISSING;
    }
    if (!pduLabelIsPlain(text)) {
        return CMD_BAD_VALUE;
    }
    // The change goes onto the table as it is under its change lock.
    SettingsChangeLock lock(PDU_PROFILES_PATH);
    // The table is reloaded under the lock and the slot rechecked, because it may have changed
    // since the first load; the edit is then made on this fresh copy.
    if (!lock.held() || !pduFileLoaded(settingsProfilesLoad(&profiles)) || !profiles.slot[slot].created) {
        return CMD_PROCESSING_ERROR;
    }
    ProfileSlotConfig& s = profiles.slot[slot];
    pduCopyField(isName ? s.name : s.comment, sizeof s.name, text);
    if (settingsProfilesSave(&profiles) != 0) {
        consolePrintf(isName ? "Failed to save profile name!" : "Failed to save profile comment!");
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "User \"%s\" updated settings profile", shellUser());
    return CMD_OK;
}

// Downloads the layout by TFTP into a file of one use and reads it whole.
int layoutDownload(const char* file, std::string* text)
{
    // The TFTP server name is copied out only for the log lines.
    TftpConfig tftp{};
    if (!pduFileLoaded(tftpConfigLoad(&tftp))) {
        return CMD_PROCESSING_ERROR;
    }
    char server[sizeof tftp.server];
    pduCopyField(server, tftp.server);
    PduTempFile download("sockets.json");
    if (!download.ok() || tftpGetToFd(download.fd(), file, &tftp) != 0) {
        syslog(LOG_ERR, "Can't load factory sockets config from %s tftp server", server);
        return CMD_INTERNAL_ERROR;
    }
    syslog(LOG_INFO, "Factory sockets config downloaded from %s tftp server", server);
    // Cleared first because pduFileAppendTo adds to what text already holds.
    text->clear();
    return pduFileAppendTo(download.c_str(), text) ? CMD_OK : CMD_INTERNAL_ERROR;
}

// Words: "pdu" FILE for the unit itself (unit 0), or "cpdu" N FILE for a cascaded unit, N from 1
// to kRelaysMaxUnits - 1. A missing or unknown first word is CMD_BAD_VALUE.
int sockets()
{
    char which[128] = {};
    argNext(which, 127);
    const bool own = std::strcmp(which, "pdu") == 0;
    if (!own && std::strcmp(which, "cpdu") != 0) {
        return CMD_BAD_VALUE;
    }
    long unit = 0;
    if (!own) {
        char number[128] = {};
        if (!argNext(number, 127)[0]) {
            return CMD_BAD_VALUE;
        }
        // A number outside the range gives CMD_OUT_OF_RANGE, while a missing number gives
        // CMD_BAD_VALUE.
        if (!parseNumberDec(number, 1, kRelaysMaxUnits - 1, &unit)) {
            return CMD_OUT_OF_RANGE;
        }
    }
    char file[128] = {};
    if (!argNext(file, 127)[0] || !fileNameIsSafe(file)) {
        return CMD_BAD_VALUE;
    }
    std::string text;
    if (const int rc = layoutDownload(file, &text)) {
        return rc;
    }
    static CpdusConfig record;
    if (cpduFactoryConfigMake(text.c_str(), &record, static_cast<uint8_t>(unit)) != 0) {
        syslog(LOG_ERR, "Bad factory sockets config format");
        return CMD_INTERNAL_ERROR;
    }
    if (own) {
        {
            // The cascaded units' records stay as saved now (relayd stores them).
            SettingsChangeLock lock(PDU_CPDUS_CONFIG_PATH);
            static CpdusConfig current;
            // A failed load is accepted only when the file does not exist yet.
            if (!lock.held() || (cpdusConfigLoad(&current) != 0 && pdu_file_exist(PDU_CPDUS_CONFIG_PATH))) {
                return CMD_PROCESSING_ERROR;  // never write over a record that did not load
            }
            // Only the unit's own part is replaced; the cascaded records stay as they were loaded
            // under the lock.
            current.pdu = record.pdu;
            if (pduFactoryConfigSave(&record.pdu) != 0 || cpdusConfigSave(&current) != 0) {
                return CMD_INTERNAL_ERROR;
            }
        }
        pduEventLog(LOG_INFO, "User \"%s\" loaded the factory sockets layout of PDU", shellUser());
        // The rescan is asked for only when the relays client opens; if it does not, the result
        // stays CMD_OK.
        if (pduRelaysBegin(CLI_RELAYS_CLIENT_QUEUE) == 0) {
            pduRelaysCpdusRescan(nullptr);
            pduRelaysEnd();
        }
        return CMD_OK;
    }
    // For a cascaded unit, the record is written to the exchange file, and relayd is then asked to
    // write it to unit N and report back.
    if (!pduPrivateDirReady(PDU_PRIVATE_RUN_DIR) || cpduFactoryConfigSaveToFile(&record, PDU_CPDU_EXCHANGE_PATH) != 0) {
        return CMD_INTERNAL_ERROR;
    }
    if (pduRelaysBegin(CLI_RELAYS_CLIENT_QUEUE) != 0) {
        consolePrintf("pduRelaysBegin error\n");
        return CMD_INTERNAL_ERROR;
    }
    int result = CMD_INTERNAL_ERROR;
    RelaysResponse response{};
    // The feedback queue is cleared before the request, so the response read after it answers this
    // request.
    if (pduRelaysFeedbackResponseClear(CLI_FEEDBACK_QUEUE) != 0) {
        consolePrintf("Can't open queue %s, %s\n", CLI_FEEDBACK_QUEUE, std::strerror(errno));
    } else if (pduRelaysCpduFactoryConfWrite(static_cast<uint8_t>(unit), CLI_FEEDBACK_QUEUE) != 0) {
        consolePrintf("pduRelaysCpduFactoryConfWrite error\n");
    } else if (pduRelaysFeedbackResponseTimedGet(CLI_FEEDBACK_QUEUE, &response, 5) == 0 &&
               response.code == RELAYS_RESP_FACTORY_CONF_WRITTEN) {
        pduEventLog(LOG_INFO, "User \"%s\" loaded the factory sockets layout of CPDU%ld", shellUser(), unit);
        result = CMD_OK;
    }
    // Once pduRelaysBegin succeeded, pduRelaysEnd is reached on every path.
    pduRelaysEnd();
    return result;
}

// Every stored area that is applied by hand, in order; the first failure ends it.
int apply()
{
    struct Step {
        int (*run)();
        const char* failure;
    };
    static const Step kSteps[] = {
        {syslogConfigApplyFromFile, "Couldn't apply Syslog settings!\n"},
        {snmpConfigApplyFromFile, "Couldn't apply SNMP settings!\n"},
        {ntpConfigApplyFromFile, "Couldn't apply NTP settings!\n"},
        {telnetConfigApply, "Couldn't apply Telnet settings!\n"},
        {networkSettingsApply, "Couldn't apply Network settings!\n"},
    };
    // Steps that ran before a failure stay applied, and the reboot is asked for only after all
    // five succeed.
    for (const Step& step : kSteps) {
        if (step.run() != 0) {
            consolePrintf("%s", step.failure);
            return CMD_PROCESSING_ERROR;
        }
    }
    userRebootRequest();
    return CMD_OK;
}

}  // namespace

int configCommand(char** out)
{
    // The permission check covers every subword, including the bare status query.
    shellIdsAlign();
    if (!userAllowed(USER_ACTION_SETTINGS)) {
        return CMD_NO_PERMISSION;
    }
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        *out = strdup(networkSettingsAreConfirmed() ? "Settings are confirmed!\n" : "Confirmation is required\n");
        return CMD_ARG_MISSING;
    }
    if (std::strcmp(word, "reset") == 0) {
        return reset();
    }
    if (std::strcmp(word, "custom") == 0) {
        return custom();
    }
    if (std::strcmp(word, "apply") == 0) {
        return apply();
    }
    if (std::strcmp(word, "confirm") == 0) {
        if (networkSettingsConfirm() != 0) {
            return CMD_PROCESSING_ERROR;
        }
        pduEventLog(LOG_INFO, "User \"%s\" confirmed the network settings", shellUser());
        return CMD_OK;
    }
    if (std::strcmp(word, "export") == 0 || std::strcmp(word, "import") == 0) {
        // "export" and "import" differ in their first letter, which selects the direction.
        return archive(word[0] == 'e');
    }
    if (std::strcmp(word, "profile") == 0) {
        return profile();
    }
    if (std::strcmp(word, "sockets") == 0) {
        return sockets();
    }
    return CMD_UNKNOWN_ARG;
}
