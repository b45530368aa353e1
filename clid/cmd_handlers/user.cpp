// user: the sign-in users and their system accounts.

#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "cmd_handlers.h"
#include "pdu/archive.h"
#include "pdu/files.h"
#include "pdu/labels.h"
#include "pdu/log.h"
#include "pdu/rights.h"
#include "pdu/users.h"
#include "pdu/util.h"

namespace {

// Indexed by role value; entry 0 stands for any role outside the table.
const char* const kRoleTexts[] = {"Unknown", "Owner", "Admin", "Operator", "Observer"};

// A role above USER_ROLE_USER shows as Unknown instead of indexing past the table.
const char* roleText(uint32_t role) { return role <= USER_ROLE_USER ? kRoleTexts[role] : kRoleTexts[0]; }

// One line of the terminal (raw reads: readline shares the descriptor),
// its first word at most 63 characters.
std::string readWord(bool hidden)
{
    // saved is filled only when stdin is a terminal, and the settings are restored only in that
    // case.
    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal && hidden) {
        termios quiet = saved;
        // Hidden input turns off echo and line mode, so nothing typed is shown and each byte
        // arrives as it is typed; VMIN 1 with VTIME 0 makes read wait for at least one byte.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
        quiet.c_cc[VMIN] = 1;
        quiet.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    char c;
    ssize_t n;
    // Reading stops at a newline, a carriage return, end of input or an error; bytes past the
    // 255th are read but dropped.
    while ((n = read(STDIN_FILENO, &c, 1)) == 1 && c != '\n' && c != '\r') {
        if (line.size() < 255) {
            line += c;
        }
    }
    if (terminal && hidden) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    if (n < 0 && errno == EINTR) {
        return "";  // Ctrl-C: what was typed is no answer
    }
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) {
        return "";
    }
    // Leading spaces are skipped and the word ends at the next space, so '  alice smith' gives
    // 'alice'; the word is then cut to 63 characters.
    std::string word = line.substr(start, line.find(' ', start) - start);
    return word.substr(0, 63);
}

// The password dialogue: 17 with the password, else the refusal's code.
int passwordDialogue(std::string* password)
{
    // Length is checked before the confirmation prompt, so a password that is too short or too
    // long is refused after one entry; the two entries are compared before strength is judged.
    consolePrintf("\nEnter password: ");
    const std::string first = readWord(true);
    consolePrintf("\n");
    if (first.size() > static_cast<size_t>(kUserPasswordMax)) {
        return USER_STATUS_PASSWORD_TOO_LONG;
    }
    if (first.size() < static_cast<size_t>(kUserPasswordMin)) {
        return USER_STATUS_PASSWORD_TOO_SHORT;
    }
    consolePrintf("Confirm password: ");
    const std::string second = readWord(true);
    consolePrintf("\n");
    if (first != second) {
        return USER_STATUS_PASSWORDS_DIFFER;
    }
    if (!checkUserPasswordIsValid(first.c_str())) {
        return USER_STATUS_PASSWORD_WEAK;
    }
    *password = first;
    return USER_STATUS_OK;
}

void rowPrint(OutputBuffer* ob, const char* format, const UserRecord& user)
{
    // The fields are copied into local buffers of their own size before printing.
    char name[kUserNameLength];
    char comment[kUserCommentLength];
    pduCopyField(name, user.name);
    pduCopyField(comment, user.comment);
    outputBufferPrintf(ob, format, name, roleText(user.role), comment, user.enabled ? "ON" : "OFF");
}

// The record as loaded when the command began serves its views and first
// checks. A change is one account step (userStepRun): it reads the record
// again under the users' change lock (any question to the operator already
// answered), puts its one change on it, and the system account, the record
// and the sessions change whole or not at all.
struct UserCommand {
    // The record as read when the command began.
    UsersConfig config{};
    bool usable = true;  // the record was read (or there is no file yet)
    // The user-status code whose text userCommand shows in place of the output whenever it is not
    // USER_STATUS_OK.
    int status = USER_STATUS_OK;
    // Appended after the status text when it is not empty.
    std::string failed;  // what a step could not do

    int add();
    int one(UserRecord* user, char** out);
    // change(record, the user of that name or null, step): CMD_OK to go on.
    // The session's right to the change (target: the user of that name, or
    // none) is judged again on the fresh record: a question to the operator
    // may take long, and his role or the target may change meanwhile.
    template <typename Change>
    int commit(const char* name, uint32_t right, const char* target, Change&& change);
    // change(record, the user of that name, step): CMD_OK to go on; a user
    // gone meanwhile is not found. The right's target is that user.
    template <typename Change>
    int commitUser(const char* name, uint32_t right, Change&& change);
};

// A false result makes every commit return CMD_PROCESSING_ERROR before any step runs.
bool usersUsable(UsersConfig* config) { return pduFileLoaded(userSettingsLoad(config)); }

template <typename Change>
int UserCommand::commit(const char* name, uint32_t right, const char* target, Change&& change)
{
    if (!usable) {
        return CMD_PROCESSING_ERROR;
    }
    UserStep step;
    int rc = CMD_OK;
    // The callback runs inside userStepRun on the freshly read record. A refused right and a
    // failed change both become USER_STATUS_REFUSED, and the command's own result is kept in rc.
    const int done = userStepRun(&step, [&](UsersConfig& fresh, UserStep& s) {
        if (!isCommandAllowedIn(&fresh, shellUser(), right, target)) {
            rc = CMD_NO_PERMISSION;
            return USER_STATUS_REFUSED;
        }
        // The user may be absent, as in add or when the user was removed meanwhile; change then
        // gets null.
        UserRecord* user = const_cast<UserRecord*>(userGetByName(&fresh, name));
        rc = change(fresh, user, s);
        return rc == CMD_OK ? USER_STATUS_OK : USER_STATUS_REFUSED;
    });
    // A refusal returns the callback's own result, leaving status as the callback set it.
    if (done == USER_STATUS_REFUSED) {
        return rc;
    }
    // Any other status is the step's own failure: its code and its failed text are kept for
    // userCommand to show.
    if (done != USER_STATUS_OK) {
        status = done;
        failed = step.failed;
        return CMD_PROCESSING_ERROR;
    }
    return CMD_OK;
}

template <typename Change>
int UserCommand::commitUser(const char* name, uint32_t right, Change&& change)
{
    // The name is used both to find the user and as the target of the right check.
    return commit(name, right, name, [&](UsersConfig& fresh, UserRecord* user, UserStep& s) {
        // A user removed between the start of the command and the step gives
        // USER_STATUS_NOT_FOUND.
        if (!user) {
            status = USER_STATUS_NOT_FOUND;
            return CMD_PROCESSING_ERROR;
        }
        return change(fresh, *user, s);
    });
}

// The name is checked against the record loaded at the start, so an invalid or taken name is
// refused before the question; a cancelled question returns CMD_OK with nothing changed.
int UserCommand::add()
{
    char name[128] = {};
    if (!argNext(name, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    if (!userAllowed(USER_ACTION_USER_ADD)) {
        return CMD_NO_PERMISSION;
    }
    const int check = checkUserNameIsValid(&config, name);
    if (check != USER_STATUS_OK) {
        status = check;
        return CMD_BAD_VALUE;
    }
    if (!confirmed("\nAre you sure you want to add a new user %s (Y/N): ", name)) {
        return CMD_OK;
    }
    const int rc = commit(name, USER_ACTION_USER_ADD, nullptr, [&](UsersConfig& fresh, UserRecord*, UserStep&) {
        // Another writer may have taken the name meanwhile.
        const int added = checkUserNameIsValid(&fresh, name);
        status = added == USER_STATUS_OK ? userAddToConfig(&fresh, name) : added;
        return status == USER_STATUS_OK ? CMD_OK : CMD_PROCESSING_ERROR;
    });
    if (rc != CMD_OK) {
        return rc;
    }
    pduEventLog(LOG_INFO, "User \"%s\" add new user \"%s\" with role \"%s\"", shellUser(), name,
                roleText(USER_ROLE_USER));
    return CMD_OK;
}

int UserCommand::one(UserRecord* user, char** out)
{
    char name[kUserNameLength];
    pduCopyField(name, user->name);
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        OutputBuffer ob;
        *out = outputBufferAlloc(&ob, 2048);
        if (!*out) {
            return CMD_PROCESSING_ERROR;
        }
        outputBufferPrintf(&ob, "[User %s]\r\n", name);
        outputBufferPrintf(&ob, "    %-20s %-8s %-20s %-3s\r\n", "Name", "Role", "Comment", "Enable");
        rowPrint(&ob, "    %-20s %-8s %-20s %-3s\r\n", *user);
        return CMD_OK;
    }
    // self is true when the target is the session's own user; it blocks removing or disabling
    // oneself and makes a self-rename return CMD_EXIT.
    const bool self = std::strcmp(name, shellUser()) == 0;
    if (std::strcmp(word, "remove") == 0) {
        if (!userAllowed(USER_ACTION_USER_REMOVE, name)) {
            return CMD_NO_PERMISSION;
        }
        // The refusal is carried by status, not by the result: CMD_OK is returned and userCommand
        // replaces the output with the status text.
        if (self) {
            status = USER_STATUS_CANT_REMOVE_SELF;
            return CMD_OK;
        }
        if (!confirmed("\nAre you sure you want to delete user %s (Y/N): ", name)) {
            return CMD_OK;
        }
        const int rc = commit(name, USER_ACTION_USER_REMOVE, name, [&](UsersConfig& fresh, UserRecord*, UserStep&) {
            status = userRemoveFromConfig(&fresh, name);
            return status == USER_STATUS_OK ? CMD_OK : CMD_PROCESSING_ERROR;
        });
        if (rc != CMD_OK) {
            return rc;
        }
        pduEventLog(LOG_INFO, "User \"%s\" deleted by \"%s\"", name, shellUser());
        return CMD_OK;
    }
    if (std::strcmp(word, "password") == 0) {
        if (!userAllowed(USER_ACTION_USER_PASSWORD, name)) {
            return CMD_NO_PERMISSION;
        }
        std::string password;
        // A refused dialogue stores its status code and returns CMD_PROCESSING_ERROR without
        // running a step.
        const int rc = passwordDialogue(&password);
        if (rc != USER_STATUS_OK) {
            status = rc;
            return CMD_PROCESSING_ERROR;
        }
        const int set = commitUser(name, USER_ACTION_USER_PASSWORD, [&](UsersConfig&, UserRecord& fresh, UserStep& s) {
            // The step carries the name and the password; the record only notes that a password is
            // set.
            fresh.passwordIsSet = true;
            s.passwordUser = name;
            s.password = password;
            return CMD_OK;
        });
        // The local copy is wiped whatever the step's outcome.
        explicit_bzero(password.data(), password.size());
        if (set != CMD_OK) {
            return set;
        }
        pduEventLog(LOG_INFO, "User \"%s\" changed password for user \"%s\"", shellUser(), name);
        return CMD_OK;
    }
    if (std::strcmp(word, "rename") == 0) {
        if (!userAllowed(USER_ACTION_USER_RENAME, name)) {
            return CMD_NO_PERMISSION;
        }
        char newName[128] = {};
        if (!argNext(newName, 127)[0]) {
            return CMD_ARG_MISSING;
        }
        // The new name is checked on the loaded record here and again on the fresh one inside the
        // step, since another writer may have taken it meanwhile.
        const int check = checkUserNameIsValid(&config, newName);
        if (check != USER_STATUS_OK) {
            status = check;
            return CMD_BAD_VALUE;
        }
        const int rc =
            commitUser(name, USER_ACTION_USER_RENAME, [&](UsersConfig& fresh, UserRecord& renamed, UserStep& s) {
                const int valid = checkUserNameIsValid(&fresh, newName);
                if (valid != USER_STATUS_OK) {
                    status = valid;
                    return CMD_BAD_VALUE;
                }
                s.renameFrom = name;
                s.renameTo = newName;
                pduCopyField(renamed.name, newName);
                return CMD_OK;
            });
        if (rc != CMD_OK) {
            return rc;
        }
        pduEventLog(LOG_INFO, "User \"%s\" set new name for \"%s\": \"%s\"", shellUser(), name, newName);
        // Renaming one's own account returns CMD_EXIT, because the session's user name is no
        // longer in the record.
        return self ? CMD_EXIT : CMD_OK;
    }
    if (std::strcmp(word, "role") == 0) {
        if (!userAllowed(USER_ACTION_USER_ROLE, name)) {
            return CMD_NO_PERMISSION;
        }
        char role[128] = {};
        if (!argNext(role, 127)[0]) {
            return CMD_ARG_MISSING;
        }
        // Only admin, operator and observer are accepted, so owner cannot be given here; observer
        // stores USER_ROLE_USER.
        userRole_t value;
        if (std::strcmp(role, "admin") == 0) {
            value = USER_ROLE_ADMIN;
        } else if (std::strcmp(role, "operator") == 0) {
            value = USER_ROLE_OPERATOR;
        } else if (std::strcmp(role, "observer") == 0) {
            value = USER_ROLE_USER;
        } else {
            return CMD_UNKNOWN_ARG;
        }
        // The password rule is checked on the loaded record to refuse early, and again inside the
        // step on the fresh record.
        if (value == USER_ROLE_ADMIN && !user->passwordIsSet) {
            status = USER_STATUS_ADMIN_NEEDS_PASSWORD;
            return CMD_BAD_VALUE;
        }
        const int rc = commitUser(name, USER_ACTION_USER_ROLE, [&](UsersConfig&, UserRecord& fresh, UserStep&) {
            // Not even by himself: the controller would be left ownerless.
            if (fresh.role == USER_ROLE_OWNER) {
                status = USER_STATUS_OWNER_ROLE_KEPT;
                return CMD_BAD_VALUE;
            }
            if (value == USER_ROLE_ADMIN && !fresh.passwordIsSet) {
                status = USER_STATUS_ADMIN_NEEDS_PASSWORD;
                return CMD_BAD_VALUE;
            }
            fresh.role = value;
            return CMD_OK;
        });
        if (rc != CMD_OK) {
            return rc;
        }
        *out = outputText("User \"%s\" set new role \"%s\" for user \"%s\"\n", shellUser(), roleText(value), name);
        if (*out) {
            syslog(LOG_INFO, "%s", *out);
        }
        return CMD_OK;
    }
    if (std::strcmp(word, "off") == 0 || std::strcmp(word, "on") == 0) {
        // on is true for the word on, whose second letter is n; off has f.
        const bool on = word[1] == 'n';
        if (!userAllowed(USER_ACTION_USER_ENABLE, name)) {
            return CMD_NO_PERMISSION;
        }
        if (!on && self) {
            status = USER_STATUS_CANT_DISABLE_SELF;
            return CMD_OK;
        }
        const int rc = commitUser(name, USER_ACTION_USER_ENABLE, [&](UsersConfig&, UserRecord& fresh, UserStep&) {
            fresh.enabled = on;
            return CMD_OK;
        });
        if (rc != CMD_OK) {
            return rc;
        }
        syslog(LOG_INFO, on ? "User %s enabled by %s" : "User %s disabled by %s", name, shellUser());
        return CMD_OK;
    }
    if (std::strcmp(word, "comment") == 0) {
        if (!userAllowed(USER_ACTION_USER_COMMENT, name)) {
            return CMD_NO_PERMISSION;
        }
        char comment[128] = {};
        if (!argNext(comment, 127)[0]) {
            status = USER_STATUS_COMMENT_MISSING;
            return CMD_ARG_MISSING;
        }
        // The comment must fit its field together with a terminator, so at most kUserCommentLength
        // - 1 characters are accepted.
        if (std::strlen(comment) > static_cast<size_t>(kUserCommentLength - 1)) {
            status = USER_STATUS_COMMENT_TOO_LONG;
            return CMD_BAD_VALUE;
        }
        if (!pduLabelIsPlain(comment)) {
            return CMD_BAD_VALUE;
        }
        const int rc = commitUser(name, USER_ACTION_USER_COMMENT, [&](UsersConfig&, UserRecord& fresh, UserStep&) {
            // The field is zeroed first so that no tail of a longer old comment remains.
            std::memset(fresh.comment, 0, sizeof fresh.comment);
            pduCopyField(fresh.comment, comment);
            return CMD_OK;
        });
        if (rc != CMD_OK) {
            return rc;
        }
        pduEventLog(LOG_INFO, "User \"%s\" changed comment for user \"%s\"", shellUser(), name);
        return CMD_OK;
    }
    return CMD_UNKNOWN_ARG;
}

// The users group of the settings archive, by TFTP.
int usersArchive(bool exporting)
{
    if (!userAllowed(USER_ACTION_SETTINGS)) {
        return CMD_NO_PERMISSION;
    }
    char target[128] = {};
    argNext(target, 127);
    // tftp is the only target accepted.
    if (std::strcmp(target, "tftp") != 0) {
        return CMD_UNKNOWN_ARG;
    }
    char file[128] = {};
    if (!argNext(file, 127)[0]) {
        consolePrintf(exporting ? "Provide a file name for export!\n\r" : "Provide a file name for import!\n\r");
        return CMD_ARG_MISSING;
    }
    if (!fileNameIsSafe(file)) {
        return CMD_BAD_VALUE;
    }
    // Only the last flag is set, so the archive holds the users group alone.
    const SettingsSelection users{0, 0, 0, 0, 0, 0, 0, 1};
    if (exporting) {
        if (settingsExportToTftp(users, file) != 0) {
            consolePrintf("Couldn't export users settings to TFTP!");
            return CMD_PROCESSING_ERROR;
        }
        pduEventLog(LOG_INFO, "User \"%s\" exported users settings to TFTP", shellUser());
        return CMD_OK;
    }
    SettingsImportReport report;
    if (settingsImportFromTftp(users, file, shellUser(), -1, &report) != 0) {
        importFailedShow(report);
        consolePrintf("Couldn't import users settings from TFTP!");
        return CMD_PROCESSING_ERROR;
    }
    // A successful import shows its report; a failed one shows the failure part of the report and
    // then a message.
    importReportShow(report);
    pduEventLog(LOG_INFO, "User \"%s\" imported users settings from TFTP", shellUser());
    return CMD_OK;
}

}  // namespace

// Only an answer whose first word is exactly Y or y confirms, so 'y please' counts and 'yes' does
// not; anything else prints Canceled.
bool confirmed(const char* question, const char* name)
{
    consolePrintf(question, name);
    const std::string answer = readWord(false);
    if (answer == "Y" || answer == "y") {
        return true;
    }
    consolePrintf("Canceled\n");
    return false;
}

int userCommand(char** out)
{
    // One static object is reset on each call, so status and failed start empty and the record is
    // read afresh each time.
    static UserCommand cmd;
    cmd = UserCommand{};
    cmd.usable = usersUsable(&cmd.config);
    shellIdsAlign();
    int result = CMD_INTERNAL_ERROR;
    char word[128] = {};
    argNext(word, 127);
    // A bare user command gives CMD_ARG_MISSING.
    if (!word[0]) {
        return CMD_ARG_MISSING;
    }
    if (std::strcmp(word, "add") == 0) {
        result = cmd.add();
    } else if (std::strcmp(word, "list") == 0) {
        OutputBuffer ob;
        *out = outputBufferAlloc(&ob, 2048);
        if (!*out) {
            return CMD_PROCESSING_ERROR;
        }
        outputBufferPrintf(&ob, "[Users]\r\n");
        outputBufferPrintf(&ob, "    %-20s %-9s %-20s %-3s\r\n", "Name", "Role", "Comment", "Enable");
        // Rows stop at userNum or at kUsersMax, whichever is smaller.
        for (int i = 0; i < cmd.config.userNum && i < kUsersMax; ++i) {
            rowPrint(&ob, "    %-20s %-9s %-20s %-3s\r\n", cmd.config.users[i]);
        }
        outputBufferPrintf(&ob, "[Users number: %hu]\r\n", static_cast<unsigned short>(cmd.config.userNum));
        return CMD_OK;
    } else if (std::strcmp(word, "export") == 0 || std::strcmp(word, "import") == 0) {
        return usersArchive(word[0] == 'e');
    } else if (std::strcmp(word, "default") == 0) {
        if (!userAllowed(USER_ACTION_FACTORY)) {
            return CMD_NO_PERMISSION;
        }
        if (!confirmed("\nAre you sure you want to restore default users settings (Y/N): ", "")) {
            return CMD_OK;
        }
        // The answer may come long after: the right is judged again.
        if (!userAllowed(USER_ACTION_FACTORY)) {
            return CMD_NO_PERMISSION;
        }
        if (userSettingsDefault(shellUser()) != 0) {
            return CMD_PROCESSING_ERROR;
        }
        syslog(LOG_INFO, "User \"%s\" restored users setting to default", shellUser());
        return CMD_OK;
    } else {
        // Any other word is taken as a user name and looked up in the loaded record.
        UserRecord* user = const_cast<UserRecord*>(userGetByName(&cmd.config, word));
        if (!user) {
            cmd.status = USER_STATUS_NOT_FOUND;
            result = CMD_PROCESSING_ERROR;
        } else {
            // Any earlier output is freed before the one-user form writes its own.
            std::free(*out);
            *out = nullptr;
            result = cmd.one(user, out);
        }
    }
    // A status other than OK replaces the output with its text even when the result is CMD_OK, as
    // when a user tries to remove themselves.
    if (cmd.status != USER_STATUS_OK) {
        std::free(*out);
        char text[256] = {};
        userGetErrorString(cmd.status, text);
        std::string shown = text;
        // What a step could not do follows the code's text.
        if (!cmd.failed.empty() && !shown.empty() && shown.back() == '\n') {
            // A text that ends in a newline loses it, gains ': ' and the failed text, then gets
            // the newline back; T followed by a newline, with failed F, becomes T: F followed by a
            // newline.
            shown.pop_back();
            shown += ": " + cmd.failed + "\n";
        }
        *out = strdup(shown.c_str());
    }
    // The result stays as the handler set it; the text carries the status.
    return result;
}
