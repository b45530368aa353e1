// Web users: the list, one user, adding, editing, enabling, disabling,
// deleting, a user's password, and the administrator's system password.
// Rights that name a target user are asked here (checkRight), once the
// target is known; adding (no target) is the route table's. Every change
// holds the users' change lock from its load to its save and brings only
// the account it touches in line.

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
    if (text == "user") return USER_ROLE_USER;
    if (text == "admin") return USER_ROLE_ADMIN;
    if (text == "owner") return USER_ROLE_OWNER;
    if (text == "operator") return USER_ROLE_OPERATOR;
    return USER_ROLE_UNKNOWN;
}

// The users record and the user "num" of the query (counted from 1).
bool target(web::Response& w, const web::Request& r, UsersConfig* users, int* index)
{
    if (!pduFileLoaded(userSettingsLoad(users))) {
        web::Error(w, "Failed to load users config", 500);
        return false;
    }
    return queryNumber(w, r, std::min<int>(users->userNum, kUsersMax), index);
}

bool saveAndApply(web::Response& w, const UsersConfig& users, const std::string& name)
{
    if (userSettingsSave(&users) != 0) {
        web::Error(w, "Failed to save users config", 500);
        return false;
    }
    if (userAccountApply(&users, name.c_str()) != 0) {
        web::Error(w, "Failed to apply users config", 500);
        return false;
    }
    return true;
}

}  // namespace

void handleUsersGet(web::Response& w, const web::Request&, const std::string&)
{
    auto users = std::make_unique<UsersConfig>();
    if (!pduFileLoaded(userSettingsLoad(users.get()))) {
        web::Error(w, "Failed to load users config", 500);
        return;
    }
    json::Writer j;
    j.BeginObject().Key("users");
    const int count = std::min<int>(users->userNum, kUsersMax);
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
    if (!target(w, r, users.get(), &i)) return;
    const UserRecord& u = users->users[i];
    json::Writer j;
    j.BeginObject().Key("enabled").Bool(u.enabled).Key("name").String(text(u.name));
    j.Key("role").String(userRoleToString(u.role)).Key("comment").String(text(u.comment)).EndObject();
    reply(w, j, "Failed to serialize user config");
}

void handleUserConfigPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_USERS_SETTINGS_PATH);
    if (!changeLocked(w, lock, "Failed to save users config")) return;
    auto users = std::make_unique<UsersConfig>();
    int i = 0;
    if (!target(w, r, users.get(), &i)) return;
    forms::UserConfigPost body;
    std::string error;
    if (!forms::Decode(r.body, &body, &error)) {
        web::Error(w, error, 400);
        return;
    }
    if (!pduLabelIsPlain(body.Comment)) {
        web::Error(w, "Invalid parameter: comment", 400);
        return;
    }
    UserRecord& u = users->users[i];
    const std::string oldName = text(u.name);
    std::string newName = body.Name.substr(0, kUserNameLength - 1);
    std::string comment = body.Comment.substr(0, kUserCommentLength - 1);
    // Every check comes before any change, so a refusal leaves the system
    // account and the list as they were.
    const bool rename = newName != oldName;
    const bool recomment = comment != text(u.comment);
    const uint32_t role = roleOf(body.Role);
    const bool rerole = role != USER_ROLE_UNKNOWN && role != u.role;
    if (rename) {
        if (!checkRight(w, user, USER_ACTION_USER_RENAME, oldName.c_str())) return;
        const int valid = checkUserNameIsValid(users.get(), newName.c_str());
        if (valid == USER_STATUS_NAME_RESERVED) {
            web::Error(w, "This name is reserved", 400);
            return;
        }
        if (valid != USER_STATUS_OK) {
            web::Error(w, "Invalid name", 400);
            return;
        }
    }
    // The comment's target is the user's name as it will be.
    if (recomment && !checkRight(w, user, USER_ACTION_USER_COMMENT, (rename ? newName : oldName).c_str())) return;
    if (rerole) {
        if (role == USER_ROLE_OWNER) {
            refuse(w);
            return;
        }
        if (!checkRight(w, user, USER_ACTION_USER_ROLE, (rename ? newName : oldName).c_str())) return;
    }
    if (rename) {
        if (userRenameLinux(oldName.c_str(), newName.c_str()) != 0) {
            web::Error(w, "Unable to rename user in OS", 500);
            return;
        }
        logger::GetInstance().Printf("(F) User \"%s\" set new name for \"%s\": \"%s\"", user.c_str(), oldName.c_str(),
                                     newName.c_str());
        copy(u.name, newName);
    }
    if (recomment) copy(u.comment, comment);
    if (rerole) {
        u.role = static_cast<userRole_t>(role);
        logger::GetInstance().Printf("(F) User \"%s\" set new role \"%s\" for user \"%s\"\n", user.c_str(),
                                     body.Role.c_str(), text(u.name).c_str());
    }
    if (userSettingsSave(users.get()) != 0) {
        web::Error(w, "Failed to save users config", 500);
        return;
    }
    w.status = 200;
}

void handleUserAddPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_USERS_SETTINGS_PATH);
    if (!changeLocked(w, lock, "Failed to save users config")) return;
    auto users = std::make_unique<UsersConfig>();
    if (!pduFileLoaded(userSettingsLoad(users.get()))) {
        web::Error(w, "Failed to load users config", 500);
        return;
    }
    forms::UserAddPost body;
    std::string error;
    if (!forms::Decode(r.body, &body, &error)) {
        web::Error(w, error, 400);
        return;
    }
    if (!pduLabelIsPlain(body.Comment)) {
        web::Error(w, "Invalid parameter: comment", 400);
        return;
    }
    struct Wipe {
        std::string& s;
        ~Wipe() { explicit_bzero(s.data(), s.size()); }
    } wipe{body.Password};
    if (!checkUserPasswordIsValid(body.Password.c_str())) {
        web::Error(w, "Bad password", 400);
        return;
    }
    const int valid = checkUserNameIsValid(users.get(), body.Name.c_str());
    if (valid == USER_STATUS_NAME_RESERVED) {
        web::Error(w, "This name is reserved", 400);
        return;
    }
    if (valid != USER_STATUS_OK) {
        web::Error(w, "Invalid name", 400);
        return;
    }
    const uint32_t role = roleOf(body.Role);
    if (role == USER_ROLE_UNKNOWN || role == USER_ROLE_OWNER) {
        web::Error(w, "Unknown role", 400);
        return;
    }
    if (userAddToConfig(users.get(), body.Name.c_str()) != USER_STATUS_OK) {
        web::Error(w, "Unable to add new user in config", 500);
        return;
    }
    UserRecord& u = users->users[users->userNum - 1];
    u.enabled = true;
    u.role = static_cast<userRole_t>(role);
    u.passwordIsSet = true;
    copy(u.comment, body.Comment);
    if (userSettingsSave(users.get()) != 0) {
        web::Error(w, "Failed to save users config", 500);
        return;
    }
    const auto takeBack = [&] {
        userRemoveFromConfig(users.get(), body.Name.c_str());
        userSettingsSave(users.get());
        userAccountApply(users.get(), body.Name.c_str());
    };
    if (userAccountApply(users.get(), body.Name.c_str()) != 0) {
        web::Error(w, "Failed to apply users config", 500);
        takeBack();
        return;
    }
    if (userPasswordSetLinux(body.Name.c_str(), body.Password.c_str()) != 0) {
        web::Error(w, "Unable to set password for new user", 500);
        takeBack();
        return;
    }
    logger::GetInstance().Printf("(F) User \"%s\" add new user \"%s\" with role \"%s\"", user.c_str(),
                                 body.Name.c_str(), body.Role.c_str());
    w.status = 200;
}

namespace {

void enableDisable(web::Response& w, const web::Request& r, const std::string& user, bool enable)
{
    SettingsChangeLock lock(PDU_USERS_SETTINGS_PATH);
    if (!changeLocked(w, lock, "Failed to save users config")) return;
    auto users = std::make_unique<UsersConfig>();
    int i = 0;
    if (!target(w, r, users.get(), &i)) return;
    UserRecord& u = users->users[i];
    if (!enable && u.role == USER_ROLE_OWNER) {
        web::Error(w, "You cant disable owner", 400);
        return;
    }
    const std::string name = text(u.name);
    if (!checkRight(w, user, USER_ACTION_USER_ENABLE, name.c_str())) return;
    u.enabled = enable;
    if (!saveAndApply(w, *users, name)) return;
    // A disabled user is signed out at once.
    if (!enable) session::EndUser(name);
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
    SettingsChangeLock lock(PDU_USERS_SETTINGS_PATH);
    if (!changeLocked(w, lock, "Failed to save users config")) return;
    auto users = std::make_unique<UsersConfig>();
    int i = 0;
    if (!target(w, r, users.get(), &i)) return;
    if (users->users[i].role == USER_ROLE_OWNER) {
        web::Error(w, "You cant delete owner", 400);
        return;
    }
    const std::string name = text(users->users[i].name);
    if (!checkRight(w, user, USER_ACTION_USER_REMOVE, name.c_str())) return;
    if (userRemoveFromConfig(users.get(), name.c_str()) != USER_STATUS_OK) {
        web::Error(w, "Unable to remove user from config", 500);
        return;
    }
    if (!saveAndApply(w, *users, name)) return;
    session::EndUser(name);
    logger::GetInstance().Printf("(F) User \"%s\" deleted by \"%s\"", name.c_str(), user.c_str());
    w.status = 200;
}

void handleUserChangePassPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_USERS_SETTINGS_PATH);
    if (!changeLocked(w, lock, "Failed to save users config")) return;
    auto users = std::make_unique<UsersConfig>();
    int i = 0;
    if (!target(w, r, users.get(), &i)) return;
    bool present = false;
    std::string pass = utils::FirstValue(web::ParseQuery(r.rawQuery), "pass", &present);
    struct Wipe {
        std::string& s;
        ~Wipe() { explicit_bzero(s.data(), s.size()); }
    } wipe{pass};
    if (!present) {
        web::Error(w, "pass parameter is ommited", 400);
        return;
    }
    if (!checkUserPasswordIsValid(pass.c_str())) {
        web::Error(w, "Bad password", 400);
        return;
    }
    UserRecord& u = users->users[i];
    const std::string name = text(u.name);
    if (!checkRight(w, user, USER_ACTION_USER_PASSWORD, name.c_str())) return;
    if (userPasswordSetLinux(name.c_str(), pass.c_str()) != 0) {
        web::Error(w, "Unable to set password", 500);
        return;
    }
    u.passwordIsSet = true;
    if (userSettingsSave(users.get()) != 0) {
        web::Error(w, "Failed to save users config", 500);
        return;
    }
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
        explicit_bzero(pass->valuestring, std::strlen(pass->valuestring));
        web::Error(w, "Bad password", 400);
        return;
    }
    w.set("Content-Type", "text/plain");
    w.set("Connection", "close");
    const int rc = userPasswordSetLinux("admin", pass->valuestring);
    explicit_bzero(pass->valuestring, std::strlen(pass->valuestring));
    if (rc != 0) {
        web::Error(w, "Password change failed: the password was refused", 500);
        return;
    }
    w.status = 200;
}

}  // namespace handlers
