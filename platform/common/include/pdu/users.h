// Sign-in users of the web pages and the console (each is also a system
// account), and the users settings area.
//
// File "/home/system/settings/pdu/users.json", written whole by userSettingsSave:
//   {"users":[{"name":"admin","role":1,"enabled":true,"passwordIsSet":true,"comment":""}, ...]}
// "role" is the userRole_t number. At most 16 entries are read; an entry
// without a string "name" makes the file unreadable (-120). Missing
// "enabled"/"passwordIsSet" read as false, a missing "comment" as empty, a
// missing or unknown "role" as 0 (unknown: such a user holds no rights).
// A missing or unreadable file gives the defaults: one enabled owner "admin".
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"

#define PDU_USERS_SETTINGS_PATH "/home/system/settings/pdu/users.json"

enum userRole_t : uint32_t {
    USER_ROLE_UNKNOWN = 0,
    USER_ROLE_OWNER = 1,
    USER_ROLE_ADMIN = 2,
    USER_ROLE_OPERATOR = 3,
    USER_ROLE_USER = 4,  // "observer" in the console
};

constexpr int kUsersMax = 16;
constexpr int kUserNameLength = 21;  // 20 characters and a terminator
constexpr int kUserCommentLength = 21;

struct UserRecord {
    char name[kUserNameLength];
    userRole_t role;
    bool enabled;
    bool passwordIsSet;
    char comment[kUserCommentLength];
};
static_assert(sizeof(bool) == 1);
static_assert(sizeof(UserRecord) == 52);
static_assert(offsetof(UserRecord, role) == 24);
static_assert(offsetof(UserRecord, enabled) == 28);
static_assert(offsetof(UserRecord, passwordIsSet) == 29);
static_assert(offsetof(UserRecord, comment) == 30);

struct UsersConfig {
    UserRecord users[kUsersMax];
    uint8_t userNum;
};
static_assert(sizeof(UsersConfig) == 836);
static_assert(offsetof(UsersConfig, userNum) == 832);

// Role texts of the web pages: "owner", "admin", "operator", "user"; any
// other value gives "unknown".
const char* userRoleToString(uint32_t role);

void userSettingsDefaultsGet(UsersConfig* config);
// 0 when loaded; PDU_FILE_DEFAULTS no file (the defaults). Any failure leaves
// the defaults in config and logs a line; the file is never rewritten by a
// failed load.
int userSettingsLoad(UsersConfig* config);
// 0 when written (atomically).
int userSettingsSave(const UsersConfig* config);
// Writes the record's values to the system log.
void userSettingsLog(const UsersConfig* config);
// The user of that name among the first userNum entries, or null.
const UserRecord* userGetByName(const UsersConfig* config, const char* name);
// True when the record lists an enabled user of that name (sign-in of
// services that keep their own copy of the record, such as the cameras' RTSP).
bool userExistsInConfig(const UsersConfig* config, const char* name);

PDU_DECLARE_SETTINGS_STAMP(checkUserSettingsChanged, settingsUserLastChangeUpdate)

// ---------------------------------------------------------------------------
// User operations shared by the web pages and the console. Each user is also
// a system account (login shell: the console), managed with the platform's
// account tools; passwords reach them on standard input only.

#define PDU_CONSOLE_SHELL_PATH "/usr/bin/clid"

// Status codes of the user operations; their texts: userGetErrorString.
enum UserStatus : int {
    USER_STATUS_NOT_FOUND = 1,
    USER_STATUS_NAME_INVALID = 2,
    USER_STATUS_NAME_RESERVED = 3,
    USER_STATUS_RENAME_FAILED = 4,
    USER_STATUS_NAME_TAKEN = 5,
    USER_STATUS_LIST_FULL = 6,
    USER_STATUS_COMMENT_TOO_LONG = 7,
    USER_STATUS_COMMENT_MISSING = 8,
    USER_STATUS_ADMIN_NEEDS_PASSWORD = 9,
    USER_STATUS_CANT_DISABLE_SELF = 10,
    USER_STATUS_CANT_REMOVE_SELF = 11,
    USER_STATUS_PASSWORDS_DIFFER = 12,
    USER_STATUS_PASSWORD_TOO_SHORT = 13,
    USER_STATUS_PASSWORD_TOO_LONG = 14,
    USER_STATUS_PASSWORD_WEAK = 15,
    USER_STATUS_PASSWORD_NOT_SET = 16,
    USER_STATUS_OK = 17,
    USER_STATUS_NAME_TOO_LONG = 18,
    USER_STATUS_OWNER_PROTECTED = 19,
    USER_STATUS_APPLY_FAILED = 20,
};

constexpr int kUserPasswordMin = 8;
constexpr int kUserPasswordMax = 16;

// Fills buffer (at least 256 bytes) with the code's text; returns buffer.
char* userGetErrorString(int code, char* buffer);
// 17 when the name may be given to a new or renamed user: 1..20 characters
// of [a-z0-9_-] starting with a letter or '_', not a system account of
// another purpose and not already in the record.
int checkUserNameIsValid(const UsersConfig* config, const char* name);
// 8..16 printable characters without blanks or ':' holding a letter and a digit.
bool checkUserPasswordIsValid(const char* password);
// Appends an enabled observer without a password; 17 or the refusal's code.
int userAddToConfig(UsersConfig* config, const char* name);
// Removes the user (never an owner); 17 or the refusal's code.
int userRemoveFromConfig(UsersConfig* config, const char* name);
// Brings the system accounts in line with the record: accounts made for
// new users, locked for disabled ones, removed for users no longer listed
// (only accounts whose shell is the console's). 0 when all went through.
int userSettingsApply(const UsersConfig* config);
// The same for the one account a change touched (added, removed, enabled,
// disabled): other accounts are left alone, so a change never undoes what
// another writer did to its own user meanwhile. 0 when it went through.
int userAccountApply(const UsersConfig* config, const char* name);
// The default users saved and applied; 0 on success.
int userSettingsDefault();
int userPasswordSetLinux(const char* name, const char* password);
int userRenameLinux(const char* name, const char* newName);
