// Users settings area (file form in pdu/users.h).

#include "pdu/users.h"

#include <syslog.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pdu/files.h"
#include "pdu/util.h"

// Any role value outside the four cases reads "unknown", so a stray number in a record still
// prints.
const char* userRoleToString(uint32_t role)
{
    switch (role) {
    case USER_ROLE_OWNER: return "owner";
    case USER_ROLE_ADMIN: return "admin";
    case USER_ROLE_OPERATOR: return "operator";
    case USER_ROLE_USER: return "user";
    default: return "unknown";
    }
}

// The fallback record: everything zeroed, then one enabled owner named "admin" marked as having a
// password, so userNum is 1 and all other entries and every comment stay empty.
void userSettingsDefaultsGet(UsersConfig* config)
{
    if (!config) {
        return;
    }
    std::memset(config, 0, sizeof *config);
    pduCopyField(config->users[0].name, "admin");
    config->users[0].role = USER_ROLE_OWNER;
    config->users[0].enabled = true;
    config->users[0].passwordIsSet = true;
    config->userNum = 1;
}

namespace {

// A missing key, a non-boolean value or false all read as false.
bool readBool(const cJSON* object, const char* key)
{
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(object, key));
}

// The first 16 entries, as ever. A record that lists a name twice among
// them (older builds' imports could store one) is mended as it is read: one
// user of the name stays, the owner's entry, else the first (at the first's
// place); each entry dropped goes to dropped.
int parseUsers(const cJSON* root, UsersConfig* out, std::vector<UserRecord>* dropped)
{
    // Callers parse into a local record and copy it only on success, so the memset and a later
    // failure, such as one entry without a string name, never reach the caller's data.
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "users");
    if (!cJSON_IsObject(root) || !cJSON_IsArray(list)) {
        return PDU_FILE_BAD_CONTENT;
    }
    std::memset(out, 0, sizeof *out);
    int read = 0;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, list)
    {
        // read counts every entry, dropped duplicates too, so later entries are never looked at
        // even when fewer than kUsersMax users were kept.
        if (read++ >= kUsersMax) {
            break;
        }
        const cJSON* name = cJSON_GetObjectItemCaseSensitive(item, "name");
        if (!cJSON_IsString(name)) {
            return PDU_FILE_BAD_CONTENT;
        }
        UserRecord user{};
        pduCopyField(user.name, name->valuestring);
        const cJSON* role = cJSON_GetObjectItemCaseSensitive(item, "role");
        // The range is checked on the double before the cast; a role out of range or not a number
        // leaves the zero value of the value-initialised record.
        if (cJSON_IsNumber(role) && role->valuedouble >= static_cast<double>(USER_ROLE_OWNER) &&
            role->valuedouble <= static_cast<double>(USER_ROLE_USER)) {
            user.role = static_cast<userRole_t>(role->valueint);
        }
        user.enabled = readBool(item, "enabled");
        user.passwordIsSet = readBool(item, "passwordIsSet");
        const cJSON* comment = cJSON_GetObjectItemCaseSensitive(item, "comment");
        if (cJSON_IsString(comment)) {
            pduCopyField(user.comment, comment->valuestring);
        }
        // Example: entries bob (user) then bob (owner) keep the owner's fields at the first
        // entry's place and drop the user entry; bob (owner) then bob (admin) drop the admin. Of
        // two owner entries of one name the first stays.
        if (auto* listed = const_cast<UserRecord*>(userGetByName(out, user.name))) {
            const bool taking = user.role == USER_ROLE_OWNER && listed->role != USER_ROLE_OWNER;
            dropped->push_back(taking ? *listed : user);
            if (taking) {
                *listed = user;
            }
            continue;
        }
        out->users[out->userNum++] = user;
    }
    return PDU_FILE_OK;
}

// What a mended record dropped, logged once for each record that drops it:
// the record is read again and again (every sign-in) until a change stores
// it mended.
void droppedLog(const std::vector<UserRecord>& dropped)
{
    // logged holds the text last written. Example: each read of one record with one duplicate
    // writes its line once; a read with no drops empties logged without writing, so a later
    // duplicate is written again.
    static std::mutex mutex;
    static auto* logged = new std::string;  // lives until the process ends
    std::vector<std::string> lines;
    std::string all;
    for (const UserRecord& user : dropped) {
        char name[kUserNameLength];
        pduCopyField(name, user.name);
        lines.push_back(std::string("Users settings list user \"") + name + "\" twice: its entry with role " +
                        userRoleToString(user.role) + ", " + (user.enabled ? "enabled" : "disabled") + ", dropped");
        all += lines.back() + "\n";
    }
    std::lock_guard lock(mutex);
    if (all != *logged) {
        *logged = all;
        for (const std::string& line : lines) {
            syslog(LOG_WARNING, "%s", line.c_str());
        }
    }
}

}  // namespace

int userSettingsParse(const char* text, size_t length, UsersConfig* config, std::vector<std::string>* listedTwice)
{
    if (!text || !config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    cJSON* root = cJSON_ParseWithLength(text, length);
    UsersConfig parsed;
    std::vector<UserRecord> dropped;
    const int rc = root ? parseUsers(root, &parsed, &dropped) : PDU_FILE_BAD_CONTENT;
    cJSON_Delete(root);
    // config and listedTwice change only on success; a name listed three times appears twice in
    // listedTwice, once per dropped entry.
    if (rc == PDU_FILE_OK) {
        *config = parsed;
        if (listedTwice) {
            listedTwice->clear();
            for (const UserRecord& user : dropped) {
                char name[kUserNameLength];
                pduCopyField(name, user.name);
                listedTwice->emplace_back(name);
            }
        }
    }
    return rc;
}

int userSettingsLoad(UsersConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_USERS_SETTINGS_PATH);
    UsersConfig parsed;
    std::vector<UserRecord> dropped;
    if (rc == PDU_FILE_OK) {
        rc = session.root ? parseUsers(session.root, &parsed, &dropped) : PDU_FILE_BAD_CONTENT;
    }
    jsonReadSessionClose(&session);
    // Every failure, a missing file too (PDU_FILE_DEFAULTS, not logged), still fills config with
    // the defaults; the code is returned so callers can tell.
    if (rc != PDU_FILE_OK) {
        if (rc != PDU_FILE_DEFAULTS) syslog(LOG_ERR, "Can't load users settings (%d), using defaults", rc);
        userSettingsDefaultsGet(config);
        return rc;
    }
    droppedLog(dropped);
    *config = parsed;
    return PDU_FILE_OK;
}

int userSettingsSave(const UsersConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    // Each item joins the array before it is filled, so deleting root on a later failure frees all
    // items made so far.
    cJSON* root = cJSON_CreateObject();
    cJSON* list = root ? cJSON_AddArrayToObject(root, "users") : nullptr;
    if (!list) {
        cJSON_Delete(root);
        return PDU_FILE_NO_MEMORY;
    }
    const int count = config->userNum < kUsersMax ? config->userNum : kUsersMax;
    for (int i = 0; i < count; ++i) {
        const UserRecord& user = config->users[i];
        cJSON* item = cJSON_CreateObject();
        if (!item) {
            cJSON_Delete(root);
            return PDU_FILE_NO_MEMORY;
        }
        cJSON_AddItemToArray(list, item);
        // The copies bound what is written by the field sizes even when a stored field holds no
        // terminator.
        char name[kUserNameLength];
        char comment[kUserCommentLength];
        pduCopyField(name, sizeof name, user.name);
        pduCopyField(comment, sizeof comment, user.comment);
        cJSON_AddStringToObject(item, "name", name);
        cJSON_AddNumberToObject(item, "role", user.role);
        cJSON_AddBoolToObject(item, "enabled", user.enabled);
        cJSON_AddBoolToObject(item, "passwordIsSet", user.passwordIsSet);
        cJSON_AddStringToObject(item, "comment", comment);
    }
    const int rc = jsonWriteFile(PDU_USERS_SETTINGS_PATH, root);
    cJSON_Delete(root);
    return rc;
}

void userSettingsLog(const UsersConfig* config)
{
    if (!config) {
        return;
    }
    syslog(LOG_INFO, "Users settings: %u users", config->userNum);
    for (int i = 0; i < config->userNum && i < kUsersMax; ++i) {
        const UserRecord& user = config->users[i];
        syslog(LOG_INFO, "User %.20s: role %s, %s, password %s", user.name, userRoleToString(user.role),
               user.enabled ? "enabled" : "disabled", user.passwordIsSet ? "set" : "not set");
    }
}

const UserRecord* userGetByName(const UsersConfig* config, const char* name)
{
    if (!config || !name) {
        return nullptr;
    }
    for (int i = 0; i < config->userNum && i < kUsersMax; ++i) {
        // The length check keeps a name too long for a field from matching an entry that holds its
        // cut prefix; the match is case-sensitive.
        if (std::strncmp(config->users[i].name, name, kUserNameLength - 1) == 0 &&
            std::strlen(name) < kUserNameLength) {
            return &config->users[i];
        }
    }
    return nullptr;
}

const UserRecord* userGetOwner(const UsersConfig* config)
{
    // The first owner in list order; null for no config or a record without an owner.
    for (int i = 0; config && i < config->userNum && i < kUsersMax; ++i) {
        if (config->users[i].role == USER_ROLE_OWNER) {
            return &config->users[i];
        }
    }
    return nullptr;
}

bool userExistsInConfig(const UsersConfig* config, const char* name)
{
    const UserRecord* user = userGetByName(config, name);
    return user && user->enabled;
}

PDU_DEFINE_SETTINGS_STAMP(checkUserSettingsChanged, settingsUserLastChangeUpdate, PDU_USERS_SETTINGS_PATH)
