// The settings archive, custom settings and profiles (pdu/archive.h).

#include "pdu/archive.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "pdu/files.h"
#include "pdu/paths.h"
#include "pdu/process.h"
#include "pdu/reboot.h"
#include "pdu/storage.h"
#include "pdu/tftp.h"
#include "pdu/users.h"
#include "pdu/util.h"

namespace {

const char* const kTar = "/bin/tar";
const char* const kManifest = "pdu-settings.json";

// The files of each group, relative to the settings root, in selection order.
const std::vector<std::vector<std::string>>& groupFiles()
{
    static const std::vector<std::vector<std::string>> files = {
        {"pdu/info.json", "pdu/display.json", "pdu/http_https.json", "pdu/radius.json", "pdu/tftp.json",
         "pdu/led_levels.json", "pdu/ntp.json", "TZ"},
        {"pdu/devices.json", "pdu/inputs.json", "pdu/acs.json", "pdu/guard.json", "pdu/cameras.json"},
        {"pdu/sock_conf.json", "pdu/banks.json", "pdu/cpdu_bus.json", "pdu/phc.json", "pdu/ats.json"},
        {"pdu/lan.json"},
        {"pdu/snmp.json", "pdu/syslog.json", "pdu/smtp.json", "pdu/modbus.json", "pdu/telnet.json",
         "pdu/pingwdg.json"},
        {"pdu/scripts.json"},
        {"pdu/serial.json"},
        {"pdu/users.json"},
    };
    return files;
}

const char* const kGroupNames[] = {"systems", "devicesInputsAndACS", "power", "network",
                                   "protocols", "scripts", "serial", "users"};

bool selected(const SettingsSelection& s, size_t group)
{
    return reinterpret_cast<const uint8_t*>(&s)[group] != 0;
}

std::string settingsPath(const std::string& relative)
{
    return std::string(PDU_SETTINGS_ROOT) + "/" + relative;
}

struct TempDir {
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/pdu-settings.XXXXXX";
        if (mkdtemp(name)) {
            path = name;
        }
    }
    ~TempDir()
    {
        if (!path.empty()) {
            const char* const argv[] = {"/bin/rm", "-rf", path.c_str(), nullptr};
            pduProgramRun(argv, true);
        }
    }
};

int run(const std::vector<std::string>& args)
{
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    return pduProgramRun(argv.data(), true);
}

// The archive's member names, or false when it can't be listed.
bool members(const char* path, std::set<std::string>* out)
{
    const char* const argv[] = {kTar, "-tf", path, nullptr};
    static char listing[65536];
    if (pduProgramOutput(argv, listing, sizeof listing) != 0) {
        return false;
    }
    for (char* line = std::strtok(listing, "\n"); line; line = std::strtok(nullptr, "\n")) {
        std::string name = line;
        if (name.rfind("./", 0) == 0) {
            name = name.substr(2);
        }
        out->insert(name);
    }
    return true;
}

int importFiles(SettingsSelection selection, const char* path, bool* usersChanged)
{
    std::set<std::string> inArchive;
    if (!path || !members(path, &inArchive) || !inArchive.count(kManifest)) {
        syslog(LOG_ERR, "Settings archive %s is not readable", path ? path : "");
        return -1;
    }
    std::vector<std::string> wanted;
    const auto& groups = groupFiles();
    for (size_t g = 0; g < groups.size(); ++g) {
        if (!selected(selection, g)) {
            continue;
        }
        for (const std::string& f : groups[g]) {
            if (inArchive.count(f)) {
                wanted.push_back(f);
            }
        }
    }
    if (wanted.empty()) {
        return 0;
    }
    TempDir dir;
    if (dir.path.empty()) {
        return -1;
    }
    // Only the known names leave the archive, into a folder of our own.
    std::vector<std::string> args = {kTar, "-xf", path, "-C", dir.path, "--no-same-owner", "--no-same-permissions",
                                     "--"};
    args.insert(args.end(), wanted.begin(), wanted.end());
    if (run(args) != 0) {
        syslog(LOG_ERR, "Settings archive %s could not be unpacked", path);
        return -1;
    }
    for (const std::string& f : wanted) {
        const std::string target = settingsPath(f);
        pdu_make_parents(target.c_str());
        if (copy_file((dir.path + "/" + f).c_str(), target.c_str()) != 0) {
            syslog(LOG_ERR, "Can't write %s from the settings archive", target.c_str());
            return -1;
        }
        if (f == "pdu/users.json" && usersChanged) {
            *usersChanged = true;
        }
    }
    return 0;
}

int importAndApply(SettingsSelection selection, const char* path)
{
    bool users = false;
    if (importFiles(selection, path, &users) != 0) {
        return -1;
    }
    if (users) {
        UsersConfig config;
        if (userSettingsLoad(&config) != 0 || userSettingsApply(&config) != 0) {
            return -1;
        }
    }
    return 0;
}

std::string slotArchive(int slot)
{
    return std::string(PDU_PROFILES_DIR) + "/slot" + std::to_string(slot + 1) + ".set";
}

constexpr SettingsSelection kProfileSelection{1, 1, 1, 0, 1, 1, 1, 1};

}  // namespace

int settingsExport(SettingsSelection selection, const char* path)
{
    if (!path) {
        return -1;
    }
    TempDir dir;
    if (dir.path.empty()) {
        return -1;
    }
    std::vector<std::string> names;
    std::string manifest = "{\"groups\":[";
    const auto& groups = groupFiles();
    for (size_t g = 0; g < groups.size(); ++g) {
        if (!selected(selection, g)) {
            continue;
        }
        manifest += std::string(manifest.back() == '[' ? "" : ",") + "\"" + kGroupNames[g] + "\"";
        for (const std::string& f : groups[g]) {
            const std::string source = settingsPath(f);
            if (!pdu_file_exist(source.c_str())) {
                continue;
            }
            const std::string copy = dir.path + "/" + f;
            pdu_make_parents(copy.c_str());
            if (copy_file(source.c_str(), copy.c_str()) != 0) {
                return -1;
            }
            names.push_back(f);
        }
    }
    manifest += "]}";
    if (pdu_file_write((dir.path + "/" + kManifest).c_str(), manifest.data(), manifest.size()) != 0) {
        return -1;
    }
    const std::string temp = std::string(path) + ".part";
    std::vector<std::string> args = {kTar, "-cf", temp, "-C", dir.path, "--", kManifest};
    args.insert(args.end(), names.begin(), names.end());
    if (run(args) != 0 || rename(temp.c_str(), path) != 0) {
        unlink(temp.c_str());
        return -1;
    }
    return 0;
}

int settingsImport(SettingsSelection selection, const char* path)
{
    return importAndApply(selection, path);
}

int settingsExportToTftp(SettingsSelection selection, const char* remoteName)
{
    const char* local = "/tmp/pdu_export.set";
    TftpConfig tftp;
    int rc = tftpConfigLoad(&tftp) == 0 ? settingsExport(selection, local) : -1;
    if (rc == 0) {
        rc = tftpPutFile(local, remoteName, &tftp);
    }
    unlink(local);
    return rc;
}

int settingsImportFromTftp(SettingsSelection selection, const char* remoteName)
{
    const char* local = "/tmp/pdu_import.set";
    TftpConfig tftp;
    int rc = tftpConfigLoad(&tftp) == 0 ? tftpGetFile(local, remoteName, &tftp) : -1;
    if (rc == 0) {
        rc = importAndApply(selection, local);
    }
    unlink(local);
    return rc;
}

int settingsExportToStorage(SettingsSelection selection, const char* fileName, int storageIndex)
{
    const char* local = "/tmp/pdu_export.set";
    int rc = settingsExport(selection, local);
    if (rc == 0) {
        rc = storageFileCopy(storageIndex, local, fileName, 1) == 0 ? 0 : -1;
    }
    unlink(local);
    return rc;
}

int settingsImportFromStorage(SettingsSelection, const char*, int)
{
    return -1;   // no storage device on this board
}

int settingsDefault(SettingsSelection selection, bool reboot)
{
    int rc = 0;
    const auto& groups = groupFiles();
    for (size_t g = 0; g < groups.size(); ++g) {
        if (!selected(selection, g)) {
            continue;
        }
        if (kGroupNames[g] == std::string("users")) {
            rc |= userSettingsDefault();
            continue;
        }
        // A missing settings file stands for the area's defaults.
        for (const std::string& f : groups[g]) {
            const std::string path = settingsPath(f);
            if (unlink(path.c_str()) != 0 && pdu_file_exist(path.c_str())) {
                rc = -1;
            }
        }
    }
    if (rc == 0 && reboot) {
        systemRebootRequest();
    }
    return rc == 0 ? 0 : -1;
}

int settingsCustomUnpack(const char* path)
{
    return importAndApply(kProfileSelection, path);
}

int settingsCustomLoadFromTftp(const char* remoteName)
{
    return settingsImportFromTftp(kProfileSelection, remoteName);
}

int settingsCustomLoadFromStorage(const char*, int)
{
    return -1;
}

int settingsProfilesLoad(ProfilesConfig* profiles)
{
    if (!profiles) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    std::memset(profiles, 0, sizeof *profiles);
    if (!pdu_file_exist(PDU_PROFILES_PATH)) {
        return 0;
    }
    JsonReadSession session;
    int rc = jsonReadSessionOpen(&session, PDU_PROFILES_PATH);
    const cJSON* list = rc == 0 ? cJSON_GetObjectItemCaseSensitive(session.root, "profiles") : nullptr;
    if (rc == 0 && !cJSON_IsArray(list)) {
        rc = PDU_FILE_BAD_CONTENT;
    }
    int i = 0;
    const cJSON* item = nullptr;
    if (rc == 0) {
        cJSON_ArrayForEach(item, list)
        {
            if (i >= kSettingsProfiles) {
                break;
            }
            ProfileSlotConfig& slot = profiles->slot[i++];
            slot.created = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "created"));
            const cJSON* name = cJSON_GetObjectItemCaseSensitive(item, "name");
            const cJSON* comment = cJSON_GetObjectItemCaseSensitive(item, "comment");
            pduCopyField(slot.name, cJSON_IsString(name) ? name->valuestring : "");
            pduCopyField(slot.comment, cJSON_IsString(comment) ? comment->valuestring : "");
            profiles->count += slot.created ? 1 : 0;
        }
    }
    jsonReadSessionClose(&session);
    return rc;
}

int settingsProfilesSave(const ProfilesConfig* profiles)
{
    if (!profiles) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    cJSON* root = cJSON_CreateObject();
    cJSON* list = root ? cJSON_AddArrayToObject(root, "profiles") : nullptr;
    if (!list) {
        cJSON_Delete(root);
        return PDU_FILE_NO_MEMORY;
    }
    for (const ProfileSlotConfig& slot : profiles->slot) {
        cJSON* item = cJSON_CreateObject();
        cJSON_AddItemToArray(list, item);
        char name[sizeof slot.name];
        char comment[sizeof slot.comment];
        pduCopyField(name, slot.name);
        pduCopyField(comment, slot.comment);
        cJSON_AddBoolToObject(item, "created", slot.created);
        cJSON_AddStringToObject(item, "name", name);
        cJSON_AddStringToObject(item, "comment", comment);
    }
    pdu_make_parents(PDU_PROFILES_PATH);
    const int rc = jsonWriteFile(PDU_PROFILES_PATH, root);
    cJSON_Delete(root);
    return rc;
}

int settingsProfileCreate(const char* name, const char* comment)
{
    ProfilesConfig profiles;
    if (settingsProfilesLoad(&profiles) != 0) {
        return -1;
    }
    for (int i = 0; i < kSettingsProfiles; ++i) {
        ProfileSlotConfig& slot = profiles.slot[i];
        if (slot.created) {
            continue;
        }
        pdu_make_parents(slotArchive(i).c_str());
        if (settingsExport(kProfileSelection, slotArchive(i).c_str()) != 0) {
            return -1;
        }
        slot.created = true;
        pduCopyField(slot.name, name ? name : ("Profile " + std::to_string(i + 1)).c_str());
        pduCopyField(slot.comment, comment ? comment : "");
        return settingsProfilesSave(&profiles) == 0 ? 0 : -1;
    }
    return -1;
}

int settingsProfileDelete(int slot)
{
    ProfilesConfig profiles;
    if (slot < 0 || slot >= kSettingsProfiles || settingsProfilesLoad(&profiles) != 0 ||
        !profiles.slot[slot].created) {
        return -1;
    }
    std::memset(&profiles.slot[slot], 0, sizeof profiles.slot[slot]);
    if (settingsProfilesSave(&profiles) != 0) {
        return -1;
    }
    unlink(slotArchive(slot).c_str());
    return 0;
}

int settingsProfileApply(int slot)
{
    ProfilesConfig profiles;
    if (slot < 0 || slot >= kSettingsProfiles || settingsProfilesLoad(&profiles) != 0 ||
        !profiles.slot[slot].created) {
        return -1;
    }
    return importAndApply(kProfileSelection, slotArchive(slot).c_str());
}

int settingsProfileUpdate(int slot, const ProfileSlotConfig* config)
{
    ProfilesConfig profiles;
    if (!config || slot < 0 || slot >= kSettingsProfiles || settingsProfilesLoad(&profiles) != 0) {
        return -1;
    }
    if (settingsExport(kProfileSelection, slotArchive(slot).c_str()) != 0) {
        return -1;
    }
    profiles.slot[slot] = *config;
    profiles.slot[slot].created = true;
    return settingsProfilesSave(&profiles) == 0 ? 0 : -1;
}
