// Step 3.6.0: the custom settings folder moves into the settings tree, the
// time zone leaves the SNTP settings for a file of its own, and the model
// parameters are written from the model code. Backward undoes the first two.
//
// Every change is one that a re-run repeats harmlessly: a folder's source
// is removed only after all of it arrived, and the time-zone file is written
// before the SNTP file changes layout (the old layout is what a re-run
// converts).

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "changes.h"
#include "migration.h"
#include "pdu/files.h"
#include "pdu/model.h"
#include "pdu/ntp.h"
#include "pdu/reboot.h"
#include "pdu/timezone.h"
#include "steps.h"

namespace {

constexpr const char* kNewVersion = "3.6.0";
constexpr const char* kCustomOld = "/home/system/custom/settings/pdu";
constexpr const char* kCustomOldTop = "/home/system/custom";
constexpr const char* kCustomNew = "/home/system/settings/custom";
constexpr const char* kLanSettings = "/home/system/settings/pdu/lan.json";
constexpr const char* kLanBackupDir = "/home/system/settings/backup/rollback_lan";
constexpr const char* kLanBackup = "/home/system/settings/backup/rollback_lan/lan.json";
constexpr const char* kDowngradeMarker = "/home/system/settings/.chk";
constexpr unsigned kRebootDelayS = 5;

bool isFolder(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes the empty folders above path up to (and with) top.
void pruneEmptyParents(const char* path, const char* top)
{
    std::string parent(path);
    while (parent.size() > std::strlen(top)) {
        parent.erase(parent.rfind('/'));
        if (rmdir(parent.c_str()) == 0) {
            migrationFileChanged();
        } else if (errno != ENOENT) {
            break;  // not empty: something else lives there
        }
    }
}

// Copies the folder's content into to, then removes it, then its parents up
// to (and with) top while they are empty (also when an interrupted run
// removed the folder already).
void moveFolder(const char* from, const char* to, const char* top)
{
    if (!migrateMakeFolder(to)) {
        return;
    }
    if (isFolder(from)) {
        if (migrateCopyTree(from, to) != 0) {
            syslog(LOG_ERR, "Can't copy %s to %s completely, %s is kept", from, to, from);
            return;
        }
        if (pdu_folder_remove(from) != 0) {
            syslog(LOG_ERR, "Can't remove %s", from);
            return;
        }
        migrationFileChanged();
    }
    pruneEmptyParents(from, top);
}

void timeSettingsForward()
{
    NtpConfigOld old;
    if (ntpConfigLoad_old(&old) != 0) {
        syslog(LOG_ERR, "Couldn't load current NTP config!");
        return;
    }
    if (tzSet(old.timezone) != 0) {
        syslog(LOG_WARNING, "Couldn't set timezone!");
    } else {
        migrationFileChanged();
    }
    NtpConfig config{};
    std::snprintf(config.address, sizeof config.address, "%s", old.sntp_ip);
    config.enable = old.sntp_enable;
    if (ntpConfigSave_new(&config) != 0) {
        syslog(LOG_ERR, "Couldn't save new NTP config!");
    } else {
        migrationFileChanged();
    }
}

void modelParameters()
{
    char code[255] = {};
    pduModelStringGet(code, sizeof code);
    ModelSettings model{};
    if (modelParse(code, &model) != 0) {
        syslog(LOG_ERR, "Can't parse model %s", code);
        return;
    }
    if (modelSettingsSave(&model) != 0) {
        syslog(LOG_ERR, "Can't save new model config");
        return;
    }
    migrationFileChanged();
    syslog(LOG_ERR, "New model config saved");
}

}  // namespace

int forward_migrate_to_1_16_0()
{
    char running[255] = {};
    const bool known = pduSwVersionGet(running, sizeof running) == 0 && running[0];
    if (!known) {
        syslog(LOG_ERR, "Can't get current SW version. Doing migration anyway...");
    } else if (migrate::versionsCompare(running, kNewVersion) == 1) {
        syslog(LOG_ERR, "Current SW version (%s) is less than %s, settings will be migrated after reboot", running,
               kNewVersion);
        return MIGRATION_POSTPONED;
    } else {
        syslog(LOG_ERR, "Current SW version (%s) is greater than or equal to %s, doing migration", running,
               kNewVersion);
    }

    moveFolder(kCustomOld, kCustomNew, kCustomOldTop);
    if (pdu_file_exist(kLanSettings) && migrateMakeFolder(kLanBackupDir)) {
        if (copy_file(kLanSettings, kLanBackup) == 0) {
            migrationFileChanged();
        } else {
            syslog(LOG_ERR, "Can't copy %s to %s", kLanSettings, kLanBackup);
        }
    }
    timeSettingsForward();
    modelParameters();

    if (!known) {
        syslog(LOG_ERR, "Rebooting...");
        pdu_sync_fs();
        sleep(kRebootDelayS);
        systemRebootRequest();
    }
    return 0;
}

int backward_migrate_from_1_16_0()
{
    moveFolder(kCustomNew, kCustomOld, kCustomNew);
    if (!pdu_file_exist(kDowngradeMarker)) {
        if (pduFileReplaceLocked(kDowngradeMarker, "", 0) == 0) {
            migrationFileChanged();
        }
    }

    NtpConfig config;
    if (ntpConfigLoad_new(&config) != 0) {
        syslog(LOG_ERR, "Couldn't load current NTP config!");
        return 0;
    }
    int8_t zone = 0;
    // The step's own rule: no time-zone file leaves the new layout as it is.
    if (tzGet(&zone) != PDU_FILE_OK) {
        syslog(LOG_ERR, "Couldn't load timezone!");
        return 0;
    }
    NtpConfigOld old{};
    old.timezone = zone;
    std::snprintf(old.sntp_ip, sizeof old.sntp_ip, "%s", config.address);
    old.sntp_enable = config.enable;
    if (ntpConfigSave_old(&old) != 0) {
        syslog(LOG_ERR, "Couldn't save old NTP config!");
    } else {
        migrationFileChanged();
    }
    return 0;
}
