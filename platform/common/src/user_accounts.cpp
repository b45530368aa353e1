// User names, passwords and the users record's own operations (pdu/users.h).

#include <pwd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "pdu/users.h"
#include "pdu/util.h"

namespace {

// Names that can never be a sign-in user.
const char* const kReserved[] = {"root",    "daemon", "bin",      "sys",        "sync",  "nobody",
                                 "unknown", "sshd",   "www-data", "scriptuser", "system"};

bool inRecord(const UsersConfig* config, const char* name) { return userGetByName(config, name) != nullptr; }

// A system account that exists but is not one of ours (its shell is not the console).
bool foreignAccount(const char* name)
{
    const passwd* pw = getpwnam(name);
    // Only an existing system account whose shell is not the console shell counts. A name with no
    // system account, or one of ours, passes.
    return pw && std::strcmp(pw->pw_shell, PDU_CONSOLE_SHELL_PATH) != 0;
}

}  // namespace

// The buffer must hold 256 bytes, and the text is written with a trailing newline. A null buffer
// writes nothing and returns null.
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
    case USER_STATUS_OWNER_ROLE_KEPT: text = "The owner's role can't be changed"; break;
    case USER_STATUS_APPLY_FAILED: text = "Unable to apply users settings"; break;
    case USER_STATUS_LOAD_FAILED: text = "Unable to load users settings"; break;
    case USER_STATUS_SAVE_FAILED: text = "Unable to save users settings"; break;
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
    // The limit includes the terminating zero, so a name must be shorter than kUserNameLength by
    // at least one.
    if (std::strlen(name) >= static_cast<size_t>(kUserNameLength)) {
        return USER_STATUS_NAME_TOO_LONG;
    }
    // The first character must be a lowercase letter or '_'. After that, lowercase letters,
    // digits, '_' and '-' are allowed, so "ops-2" passes while "Ops" and "2ops" fail.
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
    // The checks run in a fixed order, so a reserved name reports reserved even if it is also in
    // the record. With a null config the record is not checked, but system accounts still are.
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
        // Only printable ASCII without a blank and without ':' is allowed, and at least one letter
        // and one digit are needed. "abc12345" passes, but "abcdefgh" fails for lack of a digit.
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
    // The name is taken as given; the naming rules are enforced only by checkUserNameIsValid. A
    // new user starts enabled, with the plain user role and every other field zero.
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
    // userNum is clamped so a count larger than the array cannot index past it.
    const int count = config->userNum < kUsersMax ? config->userNum : kUsersMax;
    for (int i = 0; i < count; ++i) {
        if (std::strncmp(config->users[i].name, name, kUserNameLength) != 0) {
            continue;
        }
        // An owner entry stops the search at once, even though a later entry could match as well.
        if (config->users[i].role == USER_ROLE_OWNER) {
            return USER_STATUS_OWNER_PROTECTED;
        }
        // Later entries shift down by one, so the order is kept. For example, with three users,
        // removing the first moves the other two to slots 0 and 1, zeroes slot 2, and sets the
        // count to 2.
        for (int j = i; j + 1 < count; ++j) {
            config->users[j] = config->users[j + 1];
        }
        std::memset(&config->users[count - 1], 0, sizeof config->users[0]);
        config->userNum = static_cast<uint8_t>(count - 1);
        return USER_STATUS_OK;
    }
    return USER_STATUS_NOT_FOUND;
}
