// Users settings area (file form in pdu/users.h).

#include "pdu/users.h"

#include <syslog.h>

#include <cstring>

#include "pdu/files.h"
#include "pdu/util.h"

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

bool readBool(const cJSON* object, const char* key)
{
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(object, key));
}

int parseUsers(const cJSON* root, UsersConfig* out)
{
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "users");
    if (!cJSON_IsObject(root) || !cJSON_IsArray(list)) {
        return PDU_FILE_BAD_CONTENT;
    }
    std::memset(out, 0, sizeof *out);
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, list)
    {
        if (out->userNum >= kUsersMax) {
            break;
        }
        const cJSON* name = cJSON_GetObjectItemCaseSensitive(item, "name");
        if (!cJSON_IsString(name)) {
            return PDU_FILE_BAD_CONTENT;
        }
        UserRecord& user = out->users[out->userNum++];
        pduCopyField(user.name, name->valuestring);
        const cJSON* role = cJSON_GetObjectItemCaseSensitive(item, "role");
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
    }
    return PDU_FILE_OK;
}

}  // namespace

int userSettingsParse(const char* text, size_t length, UsersConfig* config)
{
    if (!text || !config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    cJSON* root = cJSON_ParseWithLength(text, length);
    UsersConfig parsed;
    const int rc = root ? parseUsers(root, &parsed) : PDU_FILE_BAD_CONTENT;
    cJSON_Delete(root);
    if (rc == PDU_FILE_OK) {
        *config = parsed;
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
    if (rc == PDU_FILE_OK) {
        rc = session.root ? parseUsers(session.root, &parsed) : PDU_FILE_BAD_CONTENT;
    }
    jsonReadSessionClose(&session);
    if (rc != PDU_FILE_OK) {
        if (rc != PDU_FILE_DEFAULTS) syslog(LOG_ERR, "Can't load users settings (%d), using defaults", rc);
        userSettingsDefaultsGet(config);
        return rc;
    }
    *config = parsed;
    return PDU_FILE_OK;
}

int userSettingsSave(const UsersConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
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
        if (std::strncmp(config->users[i].name, name, kUserNameLength - 1) == 0 &&
            std::strlen(name) < kUserNameLength) {
            return &config->users[i];
        }
    }
    return nullptr;
}

const UserRecord* userGetOwner(const UsersConfig* config)
{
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
