// Sign-in users of the web pages and the console (each is also a system
// account), and the users settings area.
//
// File "/home/system/settings/pdu/users.json", written whole by userSettingsSave:
//   {"users":[{"name":"admin","role":1,"enabled":true,"passwordIsSet":true,"comment":""}, ...]}
// "role" is the userRole_t number. At most 16 entries are read; an entry
// without a string "name" makes the file unreadable (-120). Missing
// "enabled"/"passwordIsSet" read as false, a missing "comment" as empty, a
// missing or unknown "role" as 0 (unknown: such a user holds no rights).
// A name listed twice (older builds' imports could store that) is mended as
// it is read: the owner's entry of the name stays, else the first (at the
// first's place); the others are dropped (logged once, as the record is read
// again and again) and the next change stores the record mended. A change
// never adds a second entry of a name (userStepRun).
// A missing or unreadable file gives the defaults: one enabled owner "admin".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
// The record of a users file's text (as the loader reads it); 0, or the
// loader's code for text it would refuse (config is left alone then).
// listedTwice, when given: the names of the entries the loader dropped as
// a name's second entry (unlogged).
int userSettingsParse(const char* text, size_t length, UsersConfig* config,
                      std::vector<std::string>* listedTwice = nullptr);
// Writes the record's values to the system log.
void userSettingsLog(const UsersConfig* config);
// The user of that name among the first userNum entries, or null.
const UserRecord* userGetByName(const UsersConfig* config, const char* name);
// The first owner among the first userNum entries, or null.
const UserRecord* userGetOwner(const UsersConfig* config);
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
    USER_STATUS_LOAD_FAILED = 21,
    USER_STATUS_SAVE_FAILED = 22,
    // An edit of userStepRun that refused and answered for itself.
    USER_STATUS_REFUSED = 23,
    // The owner's role stays: a controller is never left without its owner.
    USER_STATUS_OWNER_ROLE_KEPT = 24,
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
// Brings the system accounts in line with the record, without saving it:
// accounts made for listed users that have none, locked for disabled ones,
// removed for console accounts no user lists. 0 when all went through.
// Front ends change users through userStepRun instead.
int userSettingsApply(const UsersConfig* config);
// The same for the one account of name alone. 0 when it went through.
int userAccountApply(const UsersConfig* config, const char* name);
// The default users as one account step (userStepRun); 0 on success.
// resetter: the user who resets (null: nobody known, as the factory's
// reset). The owner's own reset, or nobody's, keeps his account (his
// password) under the default owner's name; anyone else's keeps the owner
// as he is (name, role, password) and resets the others. A default owner
// whose name was another user's gets an account of his own, never that
// user's.
int userSettingsDefault(const char* resetter);
int userPasswordSetLinux(const char* name, const char* password);
int userRenameLinux(const char* name, const char* newName);

// ---------------------------------------------------------------------------
// The account step: one change of the users, the same for every front end
// (the web pages, the console, settings imports and resets).
//
// Under the users' change lock it loads the record and lets the front end's
// edit make its change on it (checks first: a refusal changes nothing). Then
// the system accounts and their groups are brought in line: a removed user's
// console sessions and processes end first and his account goes; a renamed
// user's account and own group take the new name (a leftover account of
// that name goes first); a new user gets a new account (never a leftover's
// uid, mark or group); passwords are set and disabled users' accounts
// locked. Then the record is saved, and then the
// sessions the change takes away end: the console sessions of a removed,
// disabled or renamed user (never the asking session itself), and the
// process's own sessions through the commit hook (webd's; the other
// processes' see the files change). When a part fails, what was done is
// taken back, so the accounts and the record stay as they were, and the
// result and `failed` say what failed.
struct UserStep {
    // What the edit does besides the record's fields (it sets them).
    // A rename: the user renameFrom is listed as renameTo in the record.
    std::string renameFrom, renameTo;
    // A password for the user of that name (as the record lists him).
    std::string passwordUser, password;
    // The whole record (an import, a reset): every listed user's account is
    // made or aligned, and console accounts no user lists go. "passwordIsSet"
    // is stored as the accounts have it. A user whose account is made here
    // (without a password) is stored disabled (the owner, never disabled,
    // enabled) and named in withoutPassword.
    bool whole = false;

    // What came out: the text of a failure, the users of a whole record
    // left without a password.
    std::string failed;
    std::vector<std::string> withoutPassword;

    UserStep() = default;
    UserStep(const UserStep&) = delete;
    UserStep& operator=(const UserStep&) = delete;
    ~UserStep();
};

// USER_STATUS_OK when done; the edit's own result when it refused (it
// returns USER_STATUS_OK to go on); USER_STATUS_LOAD_FAILED,
// USER_STATUS_SAVE_FAILED, USER_STATUS_RENAME_FAILED,
// USER_STATUS_PASSWORD_NOT_SET or USER_STATUS_APPLY_FAILED (the system
// accounts), or USER_STATUS_NAME_TAKEN (the edit lists a name twice), with
// step->failed saying what, everything as it was. A
// settings import cut short is settled first (pdu/archive.h).
int userStepRun(UserStep* step, const std::function<int(UsersConfig& record, UserStep& step)>& edit);
// A step that a process did not live to finish (killed, or the power lost
// between its account changes and the record's save) is taken back whole,
// or kept whole when it had saved the record: by the next step, or here,
// where a program that changes users starts and where a watch of the
// accounts sees it (webd's). Nothing while a step is under way, nor while
// an account tool a cut step started still runs (the tools hold the step's
// locks until they end).
void userStepRecover();
// Run after every step that was done, in the process that made it (webd
// ends and re-keys its sessions there at once).
void userStepCommitHook(std::function<void()> hook);
