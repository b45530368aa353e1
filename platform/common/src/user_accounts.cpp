// User operations and the system accounts behind them (pdu/users.h).

#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <syslog.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pdu/files.h"
#include "pdu/process.h"
#include "pdu/users.h"
#include "pdu/util.h"

namespace {

const char* const kUseradd = "/usr/sbin/useradd";
const char* const kUserdel = "/usr/sbin/userdel";
const char* const kUsermod = "/usr/sbin/usermod";
const char* const kGroupmod = "/usr/sbin/groupmod";
const char* const kChpasswd = "/usr/sbin/chpasswd";

// Names that can never be a sign-in user.
const char* const kReserved[] = {"root",    "daemon", "bin",      "sys",        "sync",  "nobody",
                                 "unknown", "sshd",   "www-data", "scriptuser", "system"};

bool inRecord(const UsersConfig* config, const char* name) { return userGetByName(config, name) != nullptr; }

// A system account that exists but is not one of ours (its shell is not the console).
bool foreignAccount(const char* name)
{
    const passwd* pw = getpwnam(name);
    return pw && std::strcmp(pw->pw_shell, PDU_CONSOLE_SHELL_PATH) != 0;
}

int run(std::initializer_list<const char*> args)
{
    std::vector<const char*> argv(args);
    argv.push_back(nullptr);
    return pduProgramRun(argv.data(), true);
}

// Accounts whose login shell is the console.
std::vector<std::string> consoleAccounts()
{
    std::vector<std::string> names;
    setpwent();
    while (const passwd* pw = getpwent()) {
        if (std::strcmp(pw->pw_shell, PDU_CONSOLE_SHELL_PATH) == 0) {
            names.emplace_back(pw->pw_name);
        }
    }
    endpwent();
    return names;
}

// The comment field of a new account: a mark of its own, so that sessions
// and the like that follow an account (its uid, which a rename keeps) tell
// it apart from a later account that gets the same uid.
std::string accountMark()
{
    uint8_t bytes[8] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) {
            break;  // a mark of zeros still makes the account
        }
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string mark = "pdu-";
    for (uint8_t b : bytes) {
        mark += digits[b >> 4];
        mark += digits[b & 15];
    }
    return mark;
}

// The user's own group (made with the account, of the account's name and
// its primary group), or null.
const group* ownGroup(const char* user, const char* groupName)
{
    const passwd* pw = getpwnam(user);
    if (!pw) {
        return nullptr;
    }
    const gid_t gid = pw->pw_gid;
    const group* gr = getgrnam(groupName);
    return gr && gr->gr_gid == gid ? gr : nullptr;
}

}  // namespace

char* userGetErrorString(int code, char* buffer)
{
    const char* text;
    switch (code) {
    case USER_STATUS_NOT_FOUND: text = "User not found"; break;
    case USER_STATUS_NAME_INVALID:
        text = "User name may hold only a-z, 0-9, '_' and '-' and start with a letter";
        break;
    case USER_STATUS_NAME_RESERVED: text = "This name is reserved"; break;
    case USER_STATUS_RENAME_FAILED: text = "Unable to rename user in OS"; break;
    case USER_STATUS_NAME_TAKEN: text = "User with this name already exists"; break;
    case USER_STATUS_LIST_FULL: text = "Users list is full"; break;
    case USER_STATUS_COMMENT_TOO_LONG: text = "Comment is longer than 20 characters"; break;
    case USER_STATUS_COMMENT_MISSING: text = "Comment is missing"; break;
    case USER_STATUS_ADMIN_NEEDS_PASSWORD: text = "Set a password for the user before giving the admin role"; break;
    case USER_STATUS_CANT_DISABLE_SELF: text = "You can't disable yourself"; break;
    case USER_STATUS_CANT_REMOVE_SELF: text = "You can't remove yourself"; break;
    case USER_STATUS_PASSWORDS_DIFFER: text = "Passwords do not match"; break;
    case USER_STATUS_PASSWORD_TOO_SHORT: text = "Password is shorter than 8 characters"; break;
    case USER_STATUS_PASSWORD_TOO_LONG: text = "Password is longer than 16 characters"; break;
    case USER_STATUS_PASSWORD_WEAK: text = "Password must hold letters and digits, no blanks or ':'"; break;
    case USER_STATUS_PASSWORD_NOT_SET: text = "Unable to set password"; break;
    case USER_STATUS_OK: text = "Success"; break;
    case USER_STATUS_NAME_TOO_LONG: text = "User name is longer than 20 characters"; break;
    case USER_STATUS_OWNER_PROTECTED: text = "The owner can't be removed"; break;
    case USER_STATUS_APPLY_FAILED: text = "Unable to apply users settings"; break;
    default: text = "Unknown error"; break;
    }
    if (buffer) {
        std::snprintf(buffer, 256, "%s\n", text);
    }
    return buffer;
}

int checkUserNameIsValid(const UsersConfig* config, const char* name)
{
    if (!name || !*name) {
        return USER_STATUS_NAME_INVALID;
    }
    if (std::strlen(name) >= static_cast<size_t>(kUserNameLength)) {
        return USER_STATUS_NAME_TOO_LONG;
    }
    if (!(std::islower(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
        return USER_STATUS_NAME_INVALID;
    }
    for (const char* p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!(std::islower(c) || std::isdigit(c) || c == '_' || c == '-')) {
            return USER_STATUS_NAME_INVALID;
        }
    }
    for (const char* reserved : kReserved) {
        if (std::strcmp(name, reserved) == 0) {
            return USER_STATUS_NAME_RESERVED;
        }
    }
    if (config && inRecord(config, name)) {
        return USER_STATUS_NAME_TAKEN;
    }
    if (foreignAccount(name)) {
        return USER_STATUS_NAME_RESERVED;
    }
    return USER_STATUS_OK;
}

bool checkUserPasswordIsValid(const char* password)
{
    if (!password) {
        return false;
    }
    const size_t n = std::strlen(password);
    if (n < static_cast<size_t>(kUserPasswordMin) || n > static_cast<size_t>(kUserPasswordMax)) {
        return false;
    }
    bool letter = false;
    bool digit = false;
    for (const char* p = password; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7f || c == ':') {
            return false;
        }
        letter = letter || std::isalpha(c);
        digit = digit || std::isdigit(c);
    }
    return letter && digit;
}

int userAddToConfig(UsersConfig* config, const char* name)
{
    if (!config || !name) {
        return USER_STATUS_NAME_INVALID;
    }
    if (config->userNum >= kUsersMax) {
        return USER_STATUS_LIST_FULL;
    }
    if (inRecord(config, name)) {
        return USER_STATUS_NAME_TAKEN;
    }
    UserRecord& user = config->users[config->userNum];
    std::memset(&user, 0, sizeof user);
    pduCopyField(user.name, name);
    user.role = USER_ROLE_USER;
    user.enabled = true;
    config->userNum++;
    return USER_STATUS_OK;
}

int userRemoveFromConfig(UsersConfig* config, const char* name)
{
    if (!config || !name) {
        return USER_STATUS_NOT_FOUND;
    }
    const int count = config->userNum < kUsersMax ? config->userNum : kUsersMax;
    for (int i = 0; i < count; ++i) {
        if (std::strncmp(config->users[i].name, name, kUserNameLength) != 0) {
            continue;
        }
        if (config->users[i].role == USER_ROLE_OWNER) {
            return USER_STATUS_OWNER_PROTECTED;
        }
        for (int j = i; j + 1 < count; ++j) {
            config->users[j] = config->users[j + 1];
        }
        std::memset(&config->users[count - 1], 0, sizeof config->users[0]);
        config->userNum = static_cast<uint8_t>(count - 1);
        return USER_STATUS_OK;
    }
    return USER_STATUS_NOT_FOUND;
}

namespace {

// The account of one user: made when the record lists him and it is
// missing, locked or unlocked by his enabled flag, removed when he is no
// longer listed (only an account of ours). 0 when all went through.
int accountApply(const UsersConfig* config, const char* name)
{
    const UserRecord* user = userGetByName(config, name);
    if (!user) {
        const passwd* pw = getpwnam(name);
        if (pw && std::strcmp(pw->pw_shell, PDU_CONSOLE_SHELL_PATH) == 0 && run({kUserdel, name}) != 0) {
            syslog(LOG_ERR, "Can't remove system account %s", name);
            return -1;
        }
        return 0;
    }
    if (checkUserNameIsValid(nullptr, name) != USER_STATUS_OK && !getpwnam(name)) {
        syslog(LOG_ERR, "User %s has a name the system can't take", name);
        return -1;
    }
    if (!getpwnam(name) &&
        run({kUseradd, "-M", "-U", "-d", "/home/system", "-s", PDU_CONSOLE_SHELL_PATH, "-c", accountMark().c_str(),
             name}) != 0) {
        syslog(LOG_ERR, "Can't create system account %s", name);
        return -1;
    }
    // A disabled user keeps his account but can't sign in.
    const int rc = user->enabled ? run({kUsermod, "-U", name}) : run({kUsermod, "-L", name});
    return rc != 0 && !user->enabled ? -1 : 0;
}

}  // namespace

int userSettingsApply(const UsersConfig* config)
{
    if (!config) {
        return -1;
    }
    int failures = 0;
    const int count = config->userNum < kUsersMax ? config->userNum : kUsersMax;
    for (int i = 0; i < count; ++i) {
        char name[kUserNameLength];
        pduCopyField(name, config->users[i].name);
        failures += accountApply(config, name) != 0;
    }
    for (const std::string& account : consoleAccounts()) {
        if (!inRecord(config, account.c_str())) {
            failures += accountApply(config, account.c_str()) != 0;
        }
    }
    return failures == 0 ? 0 : -1;
}

int userAccountApply(const UsersConfig* config, const char* name)
{
    if (!config || !name || !*name) {
        return -1;
    }
    return accountApply(config, name);
}

int userSettingsDefault()
{
    SettingsChangeLock lock(PDU_USERS_SETTINGS_PATH);
    if (!lock.held()) {
        return -1;
    }
    UsersConfig config;
    userSettingsDefaultsGet(&config);
    if (userSettingsSave(&config) != 0) {
        return -1;
    }
    return userSettingsApply(&config);
}

int userPasswordSetLinux(const char* name, const char* password)
{
    if (!name || !password || !getpwnam(name) || std::strpbrk(password, ":\n") || std::strpbrk(name, ":\n")) {
        return -1;
    }
    const std::string line = std::string(name) + ":" + password + "\n";
    const char* const argv[] = {kChpasswd, nullptr};
    const int rc = pduProgramRunInput(argv, line.data(), line.size());
    return rc == 0 ? 0 : -1;
}

int userRenameLinux(const char* name, const char* newName)
{
    if (!name || !newName || !getpwnam(name) || name[0] == '-' || newName[0] == '-') {
        return -1;
    }
    // The user's own group goes with the name, or the old name could not be
    // given to a new user (its group would stand in the way); a group of the
    // new name already there leaves both as they were.
    const bool withGroup = ownGroup(name, name) != nullptr;
    if (withGroup && getgrnam(newName)) {
        syslog(LOG_ERR, "Can't rename user %s: a group %s exists", name, newName);
        return -1;
    }
    if (run({kUsermod, "-l", newName, name}) != 0) {
        return -1;
    }
    if (withGroup && run({kGroupmod, "-n", newName, name}) != 0) {
        syslog(LOG_ERR, "Can't rename group %s of user %s", name, newName);
        if (run({kUsermod, "-l", name, newName}) != 0) {
            syslog(LOG_ERR, "Can't give user %s its name %s back", newName, name);
        }
        return -1;
    }
    return 0;
}
