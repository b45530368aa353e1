// The settings archive, custom settings and profiles (pdu/archive.h).

#include "pdu/archive.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <cJSON.h>

#include "pdu/files.h"
#include "pdu/paths.h"
#include "pdu/process.h"
#include "pdu/reboot.h"
#include "pdu/scriptfolders.h"
#include "pdu/storage.h"
#include "pdu/tftp.h"
#include "pdu/users.h"
#include "pdu/util.h"

namespace {

const char* const kTar = "/bin/tar";
const char* const kManifest = "pdu-settings.json";
// The users record: taken in by an account step, never written as it stands.
const char* const kUsersFile = "pdu/users.json";

// The files of each group, relative to the settings root, in selection order.
const std::vector<std::vector<std::string>>& groupFiles()
{
    static const std::vector<std::vector<std::string>> files = {
        {"pdu/info.json", "pdu/display.json", "pdu/http_https.json", "pdu/radius.json", "pdu/tftp.json",
         "pdu/led_levels.json", "pdu/sntp.json", "TZ"},
        {"pdu/devices.json", "pdu/inputs.json", "pdu/acs.json", "pdu/guard.json", "pdu/usb_cameras.json"},
        {"pdu/sock_conf.json", "pdu/banks.json", "pdu/cpdu_bus.json", "pdu/phc.json", "pdu/internal_ats.json"},
        {"pdu/lan.json"},
        {"pdu/snmp.json", "pdu/syslog.json", "pdu/smtp.json", "pdu/modbus_tcp.json", "pdu/telnet.json",
         "pdu/pingwdg.json"},
        {"pdu/scripts.json"},
        {"pdu/serial.json"},
        {"pdu/users.json"},
    };
    return files;
}

const char* const kGroupNames[] = {
    "systems", "devicesInputsAndACS", "power", "network", "protocols", "scripts", "serial", "users"};

bool selected(const SettingsSelection& s, size_t group) { return reinterpret_cast<const uint8_t*>(&s)[group] != 0; }

std::string settingsPath(const std::string& relative) { return std::string(PDU_SETTINGS_ROOT) + "/" + relative; }

int run(const std::vector<std::string>& args)
{
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    return pduProgramRun(argv.data(), true);
}

constexpr char kScriptsPrefix[] = "scripts/";
constexpr size_t kScriptsGroup = 5;
constexpr size_t kBlock = 512;

// The group of a name in the archive: 0..7, -1 the manifest, -2 none.
int groupOf(const std::string& name)
{
    if (name == kManifest) {
        return -1;
    }
    const auto& groups = groupFiles();
    for (size_t g = 0; g < groups.size(); ++g) {
        for (const std::string& f : groups[g]) {
            if (f == name) {
                return static_cast<int>(g);
            }
        }
    }
    if (name.rfind(kScriptsPrefix, 0) == 0) {
        const std::string script = name.substr(sizeof kScriptsPrefix - 1);
        if (!script.empty() && script.size() <= kScriptNameMax && script.find('/') == std::string::npos) {
            return static_cast<int>(kScriptsGroup);
        }
    }
    return -2;
}

// Where a file of the archive goes.
std::string targetOf(const std::string& name)
{
    if (name.rfind(kScriptsPrefix, 0) == 0) {
        return std::string(PDU_SCRIPT_FILES_DIR) + "/" + name.substr(sizeof kScriptsPrefix - 1);
    }
    return settingsPath(name);
}

// An octal header field (leading spaces, ended by a space or NUL).
bool octalField(const unsigned char* field, size_t n, uint64_t* value)
{
    size_t i = 0;
    while (i < n && field[i] == ' ') {
        ++i;
    }
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < n && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        if (v > (UINT64_MAX >> 3)) {
            return false;
        }
        v = v * 8 + (field[i] - '0');
    }
    if (i < n && field[i] != ' ' && field[i] != '\0') {
        return false;
    }
    *value = v;
    return digits > 0;
}

// A member name made plain: no leading "./", no "." or empty steps; false
// for an absolute name or one that climbs ("..").
bool plainName(const std::string& raw, std::string* clean, std::string* error)
{
    if (raw.empty()) {
        *error = "a file without a name";
        return false;
    }
    if (raw.front() == '/') {
        *error = "absolute name " + raw;
        return false;
    }
    clean->clear();
    size_t at = 0;
    while (at <= raw.size()) {
        size_t slash = raw.find('/', at);
        if (slash == std::string::npos) {
            slash = raw.size();
        }
        const std::string step = raw.substr(at, slash - at);
        at = slash + 1;
        if (step.empty() || step == ".") {
            continue;
        }
        if (step == "..") {
            *error = "name with .. " + raw;
            return false;
        }
        *clean += (clean->empty() ? "" : "/") + step;
    }
    if (clean->empty()) {
        *error = "a file without a name";
        return false;
    }
    return true;
}

// The whole file at path, at most limit bytes; false when it can't be read
// or is larger.
bool readWhole(const char* path, size_t limit, std::string* out, bool* tooLarge = nullptr)
{
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        return false;
    }
    out->clear();
    char piece[16384];
    size_t n;
    bool ok = true;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) {
        if (out->size() + n > limit) {
            ok = false;
            if (tooLarge) {
                *tooLarge = true;
            }
            break;
        }
        out->append(piece, n);
    }
    ok = ok && !std::ferror(f);
    std::fclose(f);
    return ok;
}

// What was at a path before an import wrote it.
struct Previous {
    std::string path;
    bool existed = false;
    std::string data;
};

void putBack(const std::vector<Previous>& written)
{
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
        if (it->existed) {
            pduFileReplaceLocked(it->path.c_str(), it->data.data(), it->data.size());
        } else {
            unlink(it->path.c_str());
        }
    }
}

// Writes the selected files of the archive; the users record is not
// written as it stands but handed to users (an account step, which stores
// it with the accounts), after the other files: when that fails, they are
// put back too.
int importFiles(SettingsSelection selection, const char* path, const std::function<bool(const std::string&)>& users)
{
    std::string bytes, error;
    bool tooLarge = false;
    std::vector<SettingsArchiveFile> files;
    if (!path || !readWhole(path, kSettingsArchiveMaxSize, &bytes, &tooLarge)) {
        syslog(LOG_ERR, "Settings archive %s is not readable%s", path ? path : "", tooLarge ? ": too large" : "");
        return -1;
    }
    if (!settingsArchiveParse(bytes, &files, &error)) {
        syslog(LOG_ERR, "Settings archive %s refused: %s", path, error.c_str());
        return -1;
    }
    // Every selected file is checked before the first one is written.
    std::vector<const SettingsArchiveFile*> wanted;
    for (const SettingsArchiveFile& f : files) {
        if (f.group < 0 || !selected(selection, static_cast<size_t>(f.group))) {
            continue;
        }
        if (!settingsArchiveFileAccepted(f.name, f.data, &error)) {
            syslog(LOG_ERR, "Settings archive %s refused: %s", path, error.c_str());
            return -1;
        }
        wanted.push_back(&f);
    }
    std::vector<Previous> written;
    const SettingsArchiveFile* record = nullptr;
    for (const SettingsArchiveFile* f : wanted) {
        if (f->name == kUsersFile) {
            record = f;
            continue;
        }
        Previous previous;
        previous.path = targetOf(f->name);
        previous.existed = readWhole(previous.path.c_str(), kSettingsArchiveMaxSize, &previous.data);
        if (previous.existed && previous.data == f->data) {
            continue;  // unchanged: its services need not take it again
        }
        pdu_make_parents(previous.path.c_str());
        if (pduFileReplaceLocked(previous.path.c_str(), f->data.data(), f->data.size()) != 0) {
            syslog(LOG_ERR, "Can't write %s from the settings archive", previous.path.c_str());
            putBack(written);
            return -1;
        }
        written.push_back(std::move(previous));
    }
    std::string current;
    if (record && !(readWhole(PDU_USERS_SETTINGS_PATH, kSettingsArchiveMaxSize, &current) && current == record->data) &&
        !users(record->data)) {
        putBack(written);
        return -1;
    }
    return 0;
}

int importAndApply(SettingsSelection selection, const char* path, SettingsImportReport* report)
{
    // The accounts follow the imported record as a whole, in one account
    // step: no user change of another writer falls between the other files
    // and the accounts.
    SettingsChangeLock usersLock(PDU_USERS_SETTINGS_PATH);
    if (!usersLock.held()) {
        return -1;
    }
    return importFiles(selection, path, [report](const std::string& data) {
        UserStep step;
        step.whole = true;
        const int rc = userStepRun(&step, [&data](UsersConfig& record, UserStep&) {
            return userSettingsParse(data.data(), data.size(), &record) == PDU_FILE_OK ? USER_STATUS_OK
                                                                                       : USER_STATUS_LOAD_FAILED;
        });
        if (rc != USER_STATUS_OK) {
            syslog(LOG_ERR, "Can't take the users of the settings archive: %s", step.failed.c_str());
            return false;
        }
        if (report) {
            report->usersWithoutPassword = step.withoutPassword;
        }
        return true;
    });
}

// The script files beside the scripts settings: regular files of the scripts
// folder with names a script may have.
std::vector<std::string> scriptFiles()
{
    std::vector<std::string> names;
    DIR* dir = opendir(PDU_SCRIPT_FILES_DIR);
    if (!dir) {
        return names;
    }
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        struct stat st {};
        if (name.empty() || name[0] == '.' || name.size() > kScriptNameMax ||
            lstat((std::string(PDU_SCRIPT_FILES_DIR) + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        names.push_back(kScriptsPrefix + name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string slotArchive(int slot)
{
    return std::string(PDU_PROFILES_DIR) + "/slot" + std::to_string(slot + 1) + ".set";
}

constexpr SettingsSelection kProfileSelection{1, 1, 1, 0, 1, 1, 1, 1};

}  // namespace

bool settingsArchiveParse(const std::string& bytes, std::vector<SettingsArchiveFile>* files, std::string* error)
{
    files->clear();
    if (bytes.size() > kSettingsArchiveMaxSize) {
        *error = "the archive is too large";
        return false;
    }
    std::set<std::string> seen;
    bool manifest = false;
    size_t at = 0;
    // An archive may end without its closing zero blocks, but never inside a member.
    while (at < bytes.size()) {
        if (bytes.size() - at < kBlock) {
            *error = "the archive is cut short";
            return false;
        }
        const auto* h = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
        if (std::all_of(h, h + kBlock, [](unsigned char c) { return c == 0; })) {
            break;
        }
        unsigned sum = 0;
        int signedSum = 0;
        for (size_t i = 0; i < kBlock; ++i) {
            const unsigned char c = i >= 148 && i < 156 ? ' ' : h[i];
            sum += c;
            signedSum += static_cast<signed char>(c);
        }
        uint64_t stored = 0, size = 0;
        if (!octalField(h + 148, 8, &stored) || (stored != sum && stored != static_cast<unsigned>(signedSum))) {
            *error = "bad header checksum";
            return false;
        }
        std::string raw(reinterpret_cast<const char*>(h), strnlen(reinterpret_cast<const char*>(h), 100));
        if (std::memcmp(h + 257, "ustar", 5) == 0) {
            const size_t prefix = strnlen(reinterpret_cast<const char*>(h) + 345, 155);
            if (prefix > 0) {
                raw = std::string(reinterpret_cast<const char*>(h) + 345, prefix) + "/" + raw;
            }
        }
        if (!octalField(h + 124, 12, &size)) {
            *error = "bad size of " + raw;
            return false;
        }
        const char type = static_cast<char>(h[156]);
        at += kBlock;
        std::string name;
        if (!plainName(raw, &name, error)) {
            return false;
        }
        if (type == '1' || type == '2') {
            *error = "link " + name;
            return false;
        }
        if (type == '3' || type == '4' || type == '6') {
            *error = "device or pipe " + name;
            return false;
        }
        if (type != '0' && type != '\0' && type != '5') {
            *error = std::string("unsupported member type '") + type + "' of " + name;
            return false;
        }
        if (size > kSettingsArchiveMaxFileSize) {
            *error = "file too large " + name;
            return false;
        }
        const size_t padded = (static_cast<size_t>(size) + kBlock - 1) / kBlock * kBlock;
        if (bytes.size() - at < padded) {
            *error = "the archive is cut short";
            return false;
        }
        if (type == '5') {
            at += padded;  // folders carry nothing of their own
            continue;
        }
        const int group = groupOf(name);
        if (group == -2) {
            *error = "file of no settings group " + name;
            return false;
        }
        if (!seen.insert(name).second) {
            *error = "file twice " + name;
            return false;
        }
        if (files->size() >= kSettingsArchiveMaxFiles) {
            *error = "too many files";
            return false;
        }
        manifest = manifest || group == -1;
        files->push_back({name, group, bytes.substr(at, static_cast<size_t>(size))});
        at += padded;
    }
    if (!manifest) {
        *error = std::string("no ") + kManifest;
        return false;
    }
    return true;
}

bool settingsArchiveFileAccepted(const std::string& name, const std::string& data, std::string* error)
{
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
        cJSON* root = cJSON_ParseWithLength(data.data(), data.size());
        const bool object = cJSON_IsObject(root);
        cJSON_Delete(root);
        if (!object) {
            *error = name + " is not a settings file";
        }
        return object;
    }
    if (name == "TZ") {
        // "UTC", or "UTC" and a signed whole hour of -12..12.
        std::string text = data;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        bool ok = text.rfind("UTC", 0) == 0;
        std::string rest = ok ? text.substr(3) : "";
        if (ok && !rest.empty()) {
            size_t i = rest[0] == '+' || rest[0] == '-' ? 1 : 0;
            ok = i < rest.size() && rest.size() - i <= 2 &&
                std::all_of(rest.begin() + static_cast<long>(i), rest.end(),
                            [](char c) { return c >= '0' && c <= '9'; }) &&
                std::atoi(rest.c_str() + i) <= 12;
        }
        if (!ok) {
            *error = "TZ is not a time zone";
        }
        return ok;
    }
    return true;  // script files are the operator's own texts
}

int settingsExport(SettingsSelection selection, const char* path)
{
    if (!path) {
        return -1;
    }
    // The copies and the archive are built where no other account can put a
    // name in their way; only the whole archive is placed at path.
    PduTempDir dir("pdu-settings");
    PduTempFile archive("pdu-archive");
    if (!dir.ok() || !archive.ok()) {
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
        std::vector<std::string> groupNames = groups[g];
        if (g == kScriptsGroup) {
            const std::vector<std::string> scripts = scriptFiles();
            groupNames.insert(groupNames.end(), scripts.begin(), scripts.end());
        }
        for (const std::string& f : groupNames) {
            const std::string source = targetOf(f);
            if (!pdu_file_exist(source.c_str())) {
                continue;
            }
            const std::string copy = dir.path() + "/" + f;
            pdu_make_parents(copy.c_str());
            if (copy_file(source.c_str(), copy.c_str()) != 0) {
                return -1;
            }
            names.push_back(f);
        }
    }
    manifest += "]}";
    if (pdu_file_write((dir.path() + "/" + kManifest).c_str(), manifest.data(), manifest.size()) != 0) {
        return -1;
    }
    std::vector<std::string> args = {kTar, "-cf", archive.path(), "-C", dir.path(), "--", kManifest};
    args.insert(args.end(), names.begin(), names.end());
    if (run(args) != 0 || copy_file(archive.c_str(), path) != 0) {
        return -1;
    }
    return 0;
}

int settingsImport(SettingsSelection selection, const char* path, SettingsImportReport* report)
{
    return importAndApply(selection, path, report);
}

namespace {

// What a call given withinMs from start leaves its transfer.
int transferTimeoutMs(std::chrono::steady_clock::time_point start, int withinMs)
{
    // A transfer shorter than this could not even reach a server.
    constexpr int kShortestTransferMs = 500;
    if (withinMs < 0) {
        return PDU_TFTP_TRANSFER_TIMEOUT_MS;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const long long left = withinMs - spent.count();
    return static_cast<int>(std::clamp<long long>(left, kShortestTransferMs, PDU_TFTP_TRANSFER_TIMEOUT_MS));
}

}  // namespace

int settingsExportToTftp(SettingsSelection selection, const char* remoteName, int withinMs)
{
    const auto start = std::chrono::steady_clock::now();
    PduTempFile file("pdu-archive");
    const char* local = file.c_str();
    TftpConfig tftp;
    int rc = pduFileLoaded(tftpConfigLoad(&tftp)) ? settingsExport(selection, local) : -1;
    if (rc == 0) {
        rc = tftpPutFile(local, remoteName, &tftp, transferTimeoutMs(start, withinMs));
    }
    return rc;
}

int settingsImportFromTftp(SettingsSelection selection, const char* remoteName, int withinMs,
                           SettingsImportReport* report)
{
    const auto start = std::chrono::steady_clock::now();
    PduTempFile file("pdu-archive");
    const char* local = file.c_str();
    TftpConfig tftp;
    int rc = pduFileLoaded(tftpConfigLoad(&tftp))
        ? tftpGetFile(local, remoteName, &tftp, transferTimeoutMs(start, withinMs))
        : -1;
    if (rc == 0) {
        rc = importAndApply(selection, local, report);
    }
    return rc;
}

int settingsExportToStorage(SettingsSelection selection, const char* fileName, int storageIndex)
{
    PduTempFile file("pdu-archive");
    const char* local = file.c_str();
    int rc = settingsExport(selection, local);
    if (rc == 0) {
        rc = storageFileCopy(storageIndex, local, fileName, 1) == 0 ? 0 : -1;
    }
    return rc;
}

int settingsImportFromStorage(SettingsSelection, const char*, int)
{
    return -1;  // no storage device on this board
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

int settingsCustomUnpack(const char* path, SettingsImportReport* report)
{
    return importAndApply(kProfileSelection, path, report);
}

int settingsCustomLoadFromTftp(const char* remoteName, int withinMs, SettingsImportReport* report)
{
    return settingsImportFromTftp(kProfileSelection, remoteName, withinMs, report);
}

int settingsCustomLoadFromStorage(const char*, int) { return -1; }

int settingsProfilesLoad(ProfilesConfig* profiles)
{
    if (!profiles) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    std::memset(profiles, 0, sizeof *profiles);
    if (!pdu_file_exist(PDU_PROFILES_PATH)) {
        return PDU_FILE_DEFAULTS;  // no profile made yet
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
    if (!pduFileLoaded(settingsProfilesLoad(&profiles))) {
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
    if (slot < 0 || slot >= kSettingsProfiles || !pduFileLoaded(settingsProfilesLoad(&profiles)) ||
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

int settingsProfileApply(int slot, SettingsImportReport* report)
{
    ProfilesConfig profiles;
    if (slot < 0 || slot >= kSettingsProfiles || !pduFileLoaded(settingsProfilesLoad(&profiles)) ||
        !profiles.slot[slot].created) {
        return -1;
    }
    return importAndApply(kProfileSelection, slotArchive(slot).c_str(), report);
}

int settingsProfileUpdate(int slot, const ProfileSlotConfig* config)
{
    ProfilesConfig profiles;
    if (!config || slot < 0 || slot >= kSettingsProfiles || !pduFileLoaded(settingsProfilesLoad(&profiles))) {
        return -1;
    }
    if (settingsExport(kProfileSelection, slotArchive(slot).c_str()) != 0) {
        return -1;
    }
    profiles.slot[slot] = *config;
    profiles.slot[slot].created = true;
    return settingsProfilesSave(&profiles) == 0 ? 0 : -1;
}
