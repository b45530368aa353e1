// Web users: the list, one user, adding, editing, enabling, disabling,
// deleting, a user's password, and the administrator's system password.
// Rights that name a target user are asked here (checkRight), once the
// target is known; adding (no target) is the route table's. Every change is
// one account step (userStepRun): its checks run on the record as stored
// under the users' change lock, and the system account, the record and the
// sessions change whole or not at all.

#include <algorithm>
#include <memory>

#include "handlers/forms.h"
#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "pdu/files.h"
#include "pdu/labels.h"
#include "pdu/rights.h"
#include "pdu/users.h"
#include "session/session.h"
#include "types/decode.h"
#include "utils/utils.h"

namespace handlers {

using namespace pages;

namespace {

uint32_t roleOf(const std::string& text)
{
    // Anything else, including a different letter case, gives USER_ROLE_UNKNOWN. An edit treats
    // that as no change, and adding refuses it.
    if (text == "user") return USER_ROLE_USER;
    if (text == "admin") return USER_ROLE_ADMIN;
    if (text == "owner") return USER_ROLE_OWNER;
    if (text == "operator") return USER_ROLE_OPERATOR;
    return USER_ROLE_UNKNOWN;
}

// The user "num" of the query (counted from 1) in the record.
bool target(web::Response& w, const web::Request& r, const UsersConfig& users, int* index)
{
    // The stored count is capped at kUsersMax so that num can never index past the users array.
    return queryNumber(w, r, std::min<int>(users.userNum, kUsersMax), index);
}

bool load(web::Response& w, UsersConfig* users)
{
    // This answers 500 itself, so callers just return on false.
    if (!pduFileLoaded(userSettingsLoad(users))) {
        web::Error(w, "Failed to load users config", 500);
        return false;
    }
    return true;
}

// The answer of a step that did not go through; an edit's own refusal has
// answered already. A failure says what failed after the page's text.
void failed(web::Response& w, int rc, const UserStep& step, const char* password = "Unable to set password")
{
    const char* text = "Failed to apply users config";
    switch (rc) {
    // REFUSED means the step's callback has already written the answer.
    case USER_STATUS_REFUSED: return;
    case USER_STATUS_LOAD_FAILED: text = "Failed to load users config"; break;
    case USER_STATUS_SAVE_FAILED: text = "Failed to save users config"; break;
    case USER_STATUS_RENAME_FAILED: text = "Unable to rename user in OS"; break;
    case USER_STATUS_PASSWORD_NOT_SET: text = password; break;
    default: break;
    }
    // For example, a save failure with step.failed set to X answers "Failed to save users config:
    // X".
    web::Error(w, step.failed.empty() ? text : std::string(text) + ": " + step.failed, 500);
}

// Whether a new or renamed user may take the name; refused (answered)
// otherwise.
bool nameFree(web::Response& w, const UsersConfig& users, const std::string& name)
{
    // The name is judged against the whole list, so each caller passes the record loaded inside
    // its step.
    const int valid = checkUserNameIsValid(&users, name.c_str());
    if (valid != USER_STATUS_OK) {
        web::Error(w, valid == USER_STATUS_NAME_RESERVED ? "This name is reserved" : "Invalid name", 400);
        return false;
    }
    return true;
}

// Zeroes the string's bytes with explicit_bzero when the scope ends, on every return path. It
// holds only a reference, so it must be declared after the string it wipes.
struct Wipe {
    std::string& s;
    ~Wipe() { explicit_bzero(s.data(), s.size()); }
};

}  // namespace

void handleUsersGet(web::Response& w, const web::Request&, const std::string&)
{
    // The users record is allocated on the heap rather than held on the stack.
    auto users = std::make_unique<UsersConfig>();
    if (!pduFileLoaded(userSettingsLoad(users.get()))) {
        web::Error(w, "Failed to load users config", 500);
        return;
    }
    json::Writer j;
    j.BeginObject().Key("users");
    const int count = std::min<int>(users->userNum, kUsersMax);
    // An empty list is sent as null, not as an empty array.
    if (count == 0) {
        j.Null();
    } else {
        j.BeginArray();
        for (int i = 0; i < count; ++i) {
            const UserRecord& u = users->users[i];
            j.BeginObject().Key("enabled").Bool(u.enabled).Key("name").String(text(u.name));
            j.Key("role").String(userRoleToString(u.role)).EndObject();
        }
        j.EndArray();
    }
    j.EndObject();
    reply(w, j, "Failed to serialize users config");
}

void handleUserConfigGet(web::Response& w, const web::Request& r, const std::string&)
{
    auto users = std::make_unique<UsersConfig>();
    int i = 0;
    // load and target answer on failure, so a false from either just returns.
    if (!load(w, users.get()) || !target(w, r, *users, &i)) return;
    const UserRecord& u = users->users[i];
    json::Writer j;
    j.BeginObject().Key("enabled").Bool(u.enabled).Key("name").String(text(u.name));
    j.Key("role").String(userRoleToString(u.role)).Key("comment").String(text(u.comment)).EndObject();
    reply(w, j, "Failed to serialize user config");
}

void handleUserConfigPost(web::Response& w, const web::Request& r, const std::string& user)
{
    // These locals are filled inside the step and read after it, for the log lines.
    UserStep step;
    std::string oldName, newName, role;
    bool rerole = false;
    const int rc = userStepRun(&step, [&](UsersConfig& users, UserStep& s) {
        int i = 0;
        // A bad num makes target answer itself, and REFUSED stops the step before anything is
        // saved.
        if (!target(w, r, users, &i)) return USER_STATUS_REFUSED;
        forms::UserConfigPost body;
        std::string error;
        if (!forms::Decode(r.body, &body, &error)) {
            web::Error(w, error, 400);
            return USER_STATUS_REFUSED;
        }
        UserRecord& u = users.users[i];
        // A comment that comes back as the page showed it is no change (one an
        // older build stored may hold a control character, or bytes shown as U+FFFD).
        const bool commentAsShown = body.Comment == pduUtf8Shown(text(u.comment));
        // Only a comment that differs from what was shown must be plain text.
        if (!commentAsShown && !pduLabelIsPlain(body.Comment)) {
            web::Error(w, "Invalid parameter: comment", 400);
            return USER_STATUS_REFUSED;
        }
        oldName = text(u.name);
        // The name is cut by bytes, the comment on a UTF-8 boundary, each to one less than its
        // field's length.
        newName = body.Name.substr(0, kUserNameLength - 1);
        const std::string comment = body.Comment.substr(0, pduUtf8Cut(body.Comment, kUserCommentLength - 1));
        // Every check comes before any change, so a refusal leaves the system
        // account and the list as they were.
        const bool rename = newName != oldName;
        // A comment returned as shown is no change, even where cutting it would have altered the
        // stored text.
        const bool recomment = !commentAsShown && comment != text(u.comment);
        const uint32_t value = roleOf(body.Role);
        // An unknown role text means no role change rather than an error.
        rerole = value != USER_ROLE_UNKNOWN && value != u.role;
        if (rename) {
            // The rename right is asked against the current name, and the name's freedom against
            // the whole list.
            if (!checkRight(w, user, USER_ACTION_USER_RENAME, oldName.c_str())) return USER_STATUS_REFUSED;
            if (!nameFree(w, users, newName)) return USER_STATUS_REFUSED;
        }
        // The comment's target is the user's name as it will be.
        if (recomment && !checkRight(w, user, USER_ACTION_USER_COMMENT, (rename ? newName : oldName).c_str())) {
            return USER_STATUS_REFUSED;
        }
        if (rerole) {
            // Making anyone owner is refused outright, with refuse writing the answer.
            if (value == USER_ROLE_OWNER) {
                refuse(w);
                return USER_STATUS_REFUSED;
            }
            // Not even by himself: the controller would be left ownerless.
            if (u.role == USER_ROLE_OWNER) {
                web::Error(w, "You cant change owner's role", 400);
                return USER_STATUS_REFUSED;
            }
            // Like the comment's right, the role right targets the name after any rename.
            if (!checkRight(w, user, USER_ACTION_USER_ROLE, (rename ? newName : oldName).c_str())) {
                return USER_STATUS_REFUSED;
            }
        }
        if (rename) {
            // renameFrom and renameTo go to the step; a failure there shows as "Unable to rename
            // user in OS".
            s.renameFrom = oldName;
            s.renameTo = newName;
            copy(u.name, newName);
        } else {
            // Without a rename, newName is set back to oldName so the log lines below name the
            // user as stored.
            newName = oldName;
        }
        if (recomment) copy(u.comment, comment);
        if (rerole) {
            u.role = static_cast<userRole_t>(value);
            role = body.Role;
        }
        return USER_STATUS_OK;
    });
    // failed answers only when the callback has not already done so.
    if (rc != USER_STATUS_OK) return failed(w, rc, step);
    // The log lines are written only after the step went through.
    if (newName != oldName) {
        logger::GetInstance().Printf("(F) User \"%s\" set new name for \"%s\": \"%s\"", user.c_str(), oldName.c_str(),
                                     newName.c_str());
    }
    if (rerole) {
        logger::GetInstance().Printf("(F) User \"%s\" set new role \"%s\" for user \"%s\"\n", user.c_str(),
                                     role.c_str(), newName.c_str());
    }
    w.status = 200;
}

void handleUserAddPost(web::Response& w, const web::Request& r, const std::string& user)
{
    UserStep step;
    forms::UserAddPost body;
    // Wipe comes after body, so the password is zeroed before body itself is destroyed, whichever
    // way the function returns.
    Wipe wipe{body.Password};
    const int rc = userStepRun(&step, [&](UsersConfig& users, UserStep& s) {
        std::string error;
        if (!forms::Decode(r.body, &body, &error)) {
            web::Error(w, error, 400);
            return USER_STATUS_REFUSED;
        }
        if (!pduLabelIsPlain(body.Comment)) {
            web::Error(w, "Invalid parameter: comment", 400);
            return USER_STATUS_REFUSED;
        }
        if (!checkUserPasswordIsValid(body.Password.c_str())) {
            web::Error(w, "Bad password", 400);
            return USER_STATUS_REFUSED;
        }
        if (!nameFree(w, users, body.Name)) return USER_STATUS_REFUSED;
        const uint32_t role = roleOf(body.Role);
        // Owner can't be given at creation, and unknown role text is refused here, unlike in an
        // edit.
        if (role == USER_ROLE_UNKNOWN || role == USER_ROLE_OWNER) {
            web::Error(w, "Unknown role", 400);
            return USER_STATUS_REFUSED;
        }
        // userAddToConfig appends, so the new record is users[userNum - 1].
        if (userAddToConfig(&users, body.Name.c_str()) != USER_STATUS_OK) {
            web::Error(w, "Unable to add new user in config", 500);
            return USER_STATUS_REFUSED;
        }
        UserRecord& u = users.users[users.userNum - 1];
        u.enabled = true;
        u.role = static_cast<userRole_t>(role);
        u.passwordIsSet = true;
        copy(u.comment, body.Comment);
        // The step sets the password through these fields; a failure there answers "Unable to set
        // password for new user".
        s.passwordUser = body.Name;
        s.password = body.Password;
        return USER_STATUS_OK;
    });
    if (rc != USER_STATUS_OK) return failed(w, rc, step, "Unable to set password for new user");
    logger::GetInstance().Printf("(F) User \"%s\" add new user \"%s\" with role \"%s\"", user.c_str(),
                                 body.Name.c_str(), body.Role.c_str());
    w.status = 200;
}

namespace {

void enableDisable(web::Response& w, const web::Request& r, const std::string& user, bool enable)
{
    UserStep step;
    std::string name;
    const int rc = userStepRun(&step, [&](UsersConfig& users, UserStep&) {
        int i = 0;
        if (!target(w, r, users, &i)) return USER_STATUS_REFUSED;
        UserRecord& u = users.users[i];
        // Only disabling an owner is refused; enabling one goes on to the right check.
        if (!enable && u.role == USER_ROLE_OWNER) {
            web::Error(w, "You cant disable owner", 400);
            return USER_STATUS_REFUSED;
        }
        name = text(u.name);
        // The right is asked against the stored name, after the owner check.
        if (!checkRight(w, user, USER_ACTION_USER_ENABLE, name.c_str())) return USER_STATUS_REFUSED;
        u.enabled = enable;
        return USER_STATUS_OK;
    });
    if (rc != USER_STATUS_OK) return failed(w, rc, step);
    logger::GetInstance().Printf(enable ? "(F) User \"%s\" enabled by \"%s\"" : "(F) User \"%s\" disabled by \"%s\"",
                                 name.c_str(), user.c_str());
    w.status = 200;
}

}  // namespace

void handleUserEnablePost(web::Response& w, const web::Request& r, const std::string& user)
{
    enableDisable(w, r, user, true);
}

void handleUserDisablePost(web::Response& w, const web::Request& r, const std::string& user)
{
    enableDisable(w, r, user, false);
}

void handleUserDeletePost(web::Response& w, const web::Request& r, const std::string& user)
{
    UserStep step;
    std::string name;
    const int rc = userStepRun(&step, [&](UsersConfig& users, UserStep&) {
        int i = 0;
        if (!target(w, r, users, &i)) return USER_STATUS_REFUSED;
        // An owner is refused before any right is checked.
        if (users.users[i].role == USER_ROLE_OWNER) {
            web::Error(w, "You cant delete owner", 400);
            return USER_STATUS_REFUSED;
        }
        name = text(users.users[i].name);
        if (!checkRight(w, user, USER_ACTION_USER_REMOVE, name.c_str())) return USER_STATUS_REFUSED;
        // The record is removed by name; on failure this answers 500 itself and returns REFUSED,
        // so failed adds nothing.
        if (userRemoveFromConfig(&users, name.c_str()) != USER_STATUS_OK) {
            web::Error(w, "Unable to remove user from config", 500);
            return USER_STATUS_REFUSED;
        }
        return USER_STATUS_OK;
    });
    if (rc != USER_STATUS_OK) return failed(w, rc, step);
    logger::GetInstance().Printf("(F) User \"%s\" deleted by \"%s\"", name.c_str(), user.c_str());
    w.status = 200;
}

void handleUserChangePassPost(web::Response& w, const web::Request& r, const std::string& user)
{
    UserStep step;
    bool present = false;
    // The password comes from the query string, and present tells an absent pass from an empty
    // one.
    std::string pass = utils::FirstValue(web::ParseQuery(r.rawQuery), "pass", &present);
    Wipe wipe{pass};
    std::string name;
    const int rc = userStepRun(&step, [&](UsersConfig& users, UserStep& s) {
        int i = 0;
        if (!target(w, r, users, &i)) return USER_STATUS_REFUSED;
        // This check comes after target, so a bad num is reported before a missing pass.
        if (!present) {
            web::Error(w, "pass parameter is ommited", 400);
            return USER_STATUS_REFUSED;
        }
        if (!checkUserPasswordIsValid(pass.c_str())) {
            web::Error(w, "Bad password", 400);
            return USER_STATUS_REFUSED;
        }
        UserRecord& u = users.users[i];
        name = text(u.name);
        if (!checkRight(w, user, USER_ACTION_USER_PASSWORD, name.c_str())) return USER_STATUS_REFUSED;
        u.passwordIsSet = true;
        s.passwordUser = name;
        s.password = pass;
        return USER_STATUS_OK;
    });
    if (rc != USER_STATUS_OK) return failed(w, rc, step);
    logger::GetInstance().Printf("(F) User \"%s\" changed password for user \"%s\"", user.c_str(), name.c_str());
    w.status = 200;
}

void handlePasswordsPost(web::Response& w, const web::Request& r, const std::string& user)
{
    // The administrator account's password is a user's password like any
    // other: right 24 with "admin" as its target.
    if (!checkRight(w, user, USER_ACTION_USER_PASSWORD, "admin")) return;
    json::Document doc;
    std::string error;
    const cJSON* pass = nullptr;
    // A body that fails to parse and one without pass_admin both give the same 400.
    if (doc.Parse(r.body, &error)) pass = json::Member(doc.Root(), "pass_admin");
    if (!pass) {
        web::Error(w, "Mandatory parameter is abcent", 400);
        return;
    }
    if (!cJSON_IsString(pass)) {
        web::Error(w, "Wrong JSON format", 400);
        return;
    }
    // The administrator's password follows the rules of every user's.
    if (!checkUserPasswordIsValid(pass->valuestring)) {
        // The rejected password is zeroed inside the parsed document before the answer is written.
        explicit_bzero(pass->valuestring, std::strlen(pass->valuestring));
        web::Error(w, "Bad password", 400);
        return;
    }
    // These headers are set before the step, so they go out with either answer.
    w.set("Content-Type", "text/plain");
    w.set("Connection", "close");
    UserStep step;
    const int rc = userStepRun(&step, [&](UsersConfig& users, UserStep& s) {
        // When there is no "admin" record, only the flag is skipped; the step is still given the
        // password.
        if (UserRecord* admin = const_cast<UserRecord*>(userGetByName(&users, "admin"))) admin->passwordIsSet = true;
        s.passwordUser = "admin";
        s.password = pass->valuestring;
        return USER_STATUS_OK;
    });
    // The password is zeroed in the document once the step has ended, whatever its outcome.
    explicit_bzero(pass->valuestring, std::strlen(pass->valuestring));
    // A refused password gets its own message; other failures go through failed.
    if (rc == USER_STATUS_PASSWORD_NOT_SET) {
        web::Error(w, "Password change failed: the password was refused", 500);
        return;
    }
    if (rc != USER_STATUS_OK) return failed(w, rc, step);
    w.status = 200;
}

}  // namespace handlers
