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
constexpr int kUserNameLength = 21;     // 20 characters and a terminator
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
// 0 when loaded. Any failure leaves the defaults in config and logs a line;
// the file is never rewritten by a failed load.
int userSettingsLoad(UsersConfig* config);
// 0 when written (atomically).
int userSettingsSave(const UsersConfig* config);
// Writes the record's values to the system log.
void userSettingsLog(const UsersConfig* config);
// The user of that name among the first userNum entries, or null.
const UserRecord* userGetByName(const UsersConfig* config, const char* name);

PDU_DECLARE_SETTINGS_STAMP(checkUserSettingsChanged, settingsUserLastChangeUpdate)
