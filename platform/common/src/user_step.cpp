// The account step and the system accounts' alignment with the users
// record (pdu/users.h).

#include <openssl/evp.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pdu/archive.h"
#include "pdu/consoles.h"
#include "pdu/files.h"
#include "pdu/users.h"
#include "pdu/util.h"
#include "user_os.h"

namespace {

std::string nameOf(const UserRecord& user)
{
    char name[kUserNameLength];
    pduCopyField(name, user.name);
    return name;
}

int count(const UsersConfig& config) { return config.userNum < kUsersMax ? config.userNum : kUsersMax; }

std::set<std::string> names(const UsersConfig& config)
{
    std::set<std::string> out;
    for (int i = 0; i < count(config); ++i) out.insert(nameOf(config.users[i]));
    return out;
}

const UserRecord* byName(const UsersConfig& config, const std::string& name)
{
    for (int i = 0; i < count(config); ++i) {
        if (nameOf(config.users[i]) == name) return &config.users[i];
    }
    return nullptr;
}

struct Session {
    uid_t uid;
    std::string mark;
};

std::mutex& hookMutex()
{
    static std::mutex m;
    return m;
}

std::function<void()>& commitHook()
{
    static auto* hook = new std::function<void()>;  // lives until the process ends
    return *hook;
}

// The system accounts brought from the record before to after (the step's
// middle part); the console sessions to end once the record is saved go to
// ending. USER_STATUS_OK, or the failure's code with step.failed.
int applyAccounts(const UsersConfig& before, UsersConfig& after, UserStep& step, useros::Journal& journal,
                  std::vector<Session>* ending)
{
    const bool renaming = !step.renameFrom.empty();
    const auto previous = [&](const std::string& n) { return renaming && n == step.renameTo ? step.renameFrom : n; };
    const std::set<std::string> old = names(before);
    // An owner listed under the name of a user who was no owner (a reset of
    // a controller left without one) never takes that user's account, and
    // with it his password: the account is made anew.
    std::set<std::string> kept, anew;
    for (int i = 0; i < count(after); ++i) {
        const std::string was = previous(nameOf(after.users[i]));
        const UserRecord* prior = byName(before, was);
        if (after.users[i].role == USER_ROLE_OWNER && prior && prior->role != USER_ROLE_OWNER) {
            anew.insert(was);
        } else {
            kept.insert(was);
        }
    }

    // Removed users first: their names may be taken by the others.
    std::vector<std::string> removed;
    for (const std::string& n : old) {
        if (!kept.count(n)) removed.push_back(n);
    }
    if (step.whole) {
        const std::set<std::string> listed = names(after);
        for (const std::string& n : useros::consoleAccounts()) {
            if (!listed.count(n) && !kept.count(n) && std::find(removed.begin(), removed.end(), n) == removed.end()) {
                removed.push_back(n);
            }
        }
    }
    for (const std::string& n : removed) {
        if (!useros::remove(n.c_str(), journal, &step.failed)) return USER_STATUS_APPLY_FAILED;
    }
    if (renaming) {
        // A leftover account of ours under the new name (no user lists it)
        // goes, as it goes for a new user of that name.
        if (useros::Account left; !old.count(step.renameTo) && useros::find(step.renameTo.c_str(), &left) &&
            useros::ours(left) && !useros::remove(step.renameTo.c_str(), journal, &step.failed)) {
            return USER_STATUS_RENAME_FAILED;
        }
        if (!useros::rename(step.renameFrom.c_str(), step.renameTo.c_str(), journal, &step.failed)) {
            return USER_STATUS_RENAME_FAILED;
        }
        // Its console sessions know the old name: they end.
        if (useros::Account a; useros::find(step.renameTo.c_str(), &a)) ending->push_back(Session{a.uid, a.mark});
    }
    std::set<std::string> created;
    for (int i = 0; i < count(after); ++i) {
        const std::string n = nameOf(after.users[i]);
        useros::Account a;
        const bool exists = useros::find(n.c_str(), &a);
        const bool isNew = !old.count(previous(n)) || anew.count(previous(n));
        if (exists) {
            // A kept user keeps his account; a new one never takes a
            // leftover's (create clears it). A listed user with an account
            // of another purpose keeps that (a new name of that kind is
            // refused by create).
            if (!isNew || (!useros::ours(a) && step.whole)) continue;
        } else if (!isNew && !step.whole) {
            continue;  // not this change's
        }
        if (!useros::create(n.c_str(), journal, &step.failed)) return USER_STATUS_APPLY_FAILED;
        created.insert(n);
    }
    if (!step.passwordUser.empty() &&
        !useros::setPassword(step.passwordUser.c_str(), step.password.c_str(), journal, &step.failed)) {
        return USER_STATUS_PASSWORD_NOT_SET;
    }
    for (int i = 0; i < count(after); ++i) {
        UserRecord& u = after.users[i];
        const std::string n = nameOf(u);
        useros::Account a;
        if (!useros::find(n.c_str(), &a)) continue;
        if (step.whole) {
            // What the list shows is what the account has.
            u.passwordIsSet = useros::hasPassword(n.c_str());
            // A user made without a password can't sign in: he comes in
            // disabled (the owner, who is never disabled, without a password).
            if (created.count(n) && !u.passwordIsSet) {
                u.enabled = u.enabled && u.role == USER_ROLE_OWNER;
                step.withoutPassword.push_back(n);
            }
        }
        const UserRecord* was = anew.count(previous(n)) ? nullptr : byName(before, previous(n));
        const bool touched =
            step.whole || created.count(n) || n == step.passwordUser || !was || was->enabled != u.enabled;
        if (touched && !useros::setEnabled(n.c_str(), u.enabled, journal, &step.failed)) {
            return USER_STATUS_APPLY_FAILED;
        }
        if (was && was->enabled && !u.enabled) ending->push_back(Session{a.uid, a.mark});
    }
    return USER_STATUS_OK;
}

const char* loadFailure = "the users settings could not be read";

// The running step's journal: what takes each of its account changes back,
// kept before the change. A step cut short (the process killed, the power
// lost) leaves it; the next step, or a program's start, takes the changes
// back while the users record is still the one the step began with (the
// step never saved: nothing was answered as done), and keeps them when the
// step had saved it. The account tools a step starts hold its locks until
// they end (user_os.cpp), so a cut step is settled only once every tool it
// started has ended, from what they left on disk.
const char* const kJournalPath = PDU_SETTINGS_ROOT "/.accounts/journal";

// The users record's bytes as a fingerprint ("-" when there is none).
std::string recordFingerprint()
{
    std::string text;
    if (!pdu_file_exist(PDU_USERS_SETTINGS_PATH)) {
        return "-";
    }
    if (!pduFileAppendTo(PDU_USERS_SETTINGS_PATH, &text)) {
        return "?";
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr) != 1) {
        return "?";
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

// With the users' change lock held: a step cut short before, settled.
void recoverHeld()
{
    if (!pdu_file_exist(kJournalPath)) {
        return;
    }
    std::string note;
    useros::Journal journal;
    if (!useros::Journal::load(kJournalPath, &note, &journal)) {
        syslog(LOG_ERR, "Account step journal is not readable: removed");
        unlink(kJournalPath);
        return;
    }
    if (note == recordFingerprint()) {
        const bool all = journal.rollBack();
        syslog(all ? LOG_INFO : LOG_ERR, "Account step that ended unfinished taken back%s",
               all ? "" : ", not all of it could be");
    } else {
        syslog(LOG_INFO, "Account step that ended unfinished had saved the users: kept");
        journal.commit();
    }
}

}  // namespace

UserStep::~UserStep() { explicit_bzero(password.data(), password.size()); }

void userStepRecover()
{
    if (!pdu_file_exist(kJournalPath)) {
        return;
    }
    // A step under way (the lock held) settles any before it itself.
    SettingsChangeLock lock(PDU_USERS_SETTINGS_PATH, SettingsChangeLock::NoWait{});
    if (lock.held()) {
        recoverHeld();
    }
}

void userStepCommitHook(std::function<void()> hook)
{
    std::lock_guard lock(hookMutex());
    commitHook() = std::move(hook);
}

int userStepRun(UserStep* step, const std::function<int(UsersConfig& record, UserStep& step)>& edit)
{
    if (!step || !edit) {
        return USER_STATUS_APPLY_FAILED;
    }
    // A settings import cut short is settled before any change of the
    // users: whether its account step took them is read from the record as
    // the import left it. Its lock comes first, as in every import.
    SettingsChangeLock importLock(PDU_SETTINGS_IMPORT_LOCK);
    if (importLock.held()) {
        settingsImportRecover();
    }
    SettingsChangeLock lock(PDU_USERS_SETTINGS_PATH);
    if (!importLock.held() || !lock.held()) {
        step->failed = "the users settings could not be locked";
        return USER_STATUS_SAVE_FAILED;
    }
    recoverHeld();
    UsersConfig before;
    if (!pduFileLoaded(userSettingsLoad(&before))) {
        step->failed = loadFailure;
        return USER_STATUS_LOAD_FAILED;
    }
    UsersConfig after = before;
    const int edited = edit(after, *step);
    if (edited != USER_STATUS_OK) {
        return edited;
    }
    // One name is one account: a record listing a name twice is never saved.
    for (int i = 0; i < count(after); ++i) {
        if (byName(after, nameOf(after.users[i])) != &after.users[i]) {
            step->failed = "the users settings would list user \"" + nameOf(after.users[i]) + "\" twice";
            syslog(LOG_ERR, "Users not changed: %s", step->failed.c_str());
            return USER_STATUS_NAME_TAKEN;
        }
    }
    useros::Journal journal(kJournalPath, recordFingerprint());
    std::vector<Session> ending;
    int rc = applyAccounts(before, after, *step, journal, &ending);
    if (rc == USER_STATUS_OK && userSettingsSave(&after) != 0) {
        step->failed = "the users settings could not be saved";
        syslog(LOG_ERR, "Can't save users settings");
        rc = USER_STATUS_SAVE_FAILED;
    }
    if (rc != USER_STATUS_OK) {
        if (!journal.rollBack()) {
            step->failed += " (and not all of it could be taken back)";
        }
        step->withoutPassword.clear();
        return rc;
    }
    journal.commit();
    for (const Session& s : ending) {
        consoleSessionsEnd(s.uid, s.mark.c_str(), false);
    }
    std::function<void()> hook;
    {
        std::lock_guard hookLock(hookMutex());
        hook = commitHook();
    }
    if (hook) {
        hook();
    }
    return USER_STATUS_OK;
}

int userSettingsDefault(const char* resetter)
{
    UserStep step;
    step.whole = true;
    return userStepRun(&step,
                       [resetter](UsersConfig& record, UserStep& change) {
                           const UserRecord* owner = userGetOwner(&record);
                           UsersConfig defaults;
                           userSettingsDefaultsGet(&defaults);
                           // Anyone but the owner (or nobody known: the
                           // factory's reset) resets the others only: the
                           // owner stays as he is, name, role and password.
                           const bool byOwner = !resetter || (owner && userGetByName(&record, resetter) == owner);
                           if (owner && !byOwner) {
                               syslog(LOG_INFO, "Users reset by \"%s\": the owner \"%s\" kept as he is", resetter,
                                      nameOf(*owner).c_str());
                               const UserRecord kept = *owner;
                               record = defaults;
                               if (auto* place = const_cast<UserRecord*>(userGetOwner(&record))) *place = kept;
                               return USER_STATUS_OK;
                           }
                           // The owner keeps his account, and with it his
                           // password, under the default owner's name: made
                           // anew it would have none, and no one could sign
                           // in with the owner's rights.
                           const UserRecord* fresh = userGetOwner(&defaults);
                           if (owner && fresh && nameOf(*owner) != nameOf(*fresh)) {
                               change.renameFrom = nameOf(*owner);
                               change.renameTo = nameOf(*fresh);
                           }
                           record = defaults;
                           return USER_STATUS_OK;
                       }) == USER_STATUS_OK
        ? 0
        : -1;
}

namespace {

// One account brought in line with the record alone (no save).
bool alignOne(const UsersConfig* config, const std::string& name, useros::Journal& journal)
{
    std::string failed;
    const UserRecord* user = userGetByName(config, name.c_str());
    useros::Account a;
    const bool exists = useros::find(name.c_str(), &a);
    if (!user) {
        return !exists || !useros::ours(a) || useros::remove(name.c_str(), journal, &failed);
    }
    if (!exists && !useros::create(name.c_str(), journal, &failed)) {
        return false;
    }
    return useros::setEnabled(name.c_str(), user->enabled, journal, &failed);
}

}  // namespace

int userSettingsApply(const UsersConfig* config)
{
    if (!config) {
        return -1;
    }
    int failures = 0;
    useros::Journal journal;
    for (const std::string& n : useros::consoleAccounts()) {
        if (!userGetByName(config, n.c_str())) failures += !alignOne(config, n, journal);
    }
    for (int i = 0; i < count(*config); ++i) {
        failures += !alignOne(config, nameOf(config->users[i]), journal);
    }
    journal.commit();
    return failures == 0 ? 0 : -1;
}

int userAccountApply(const UsersConfig* config, const char* name)
{
    if (!config || !name || !*name) {
        return -1;
    }
    useros::Journal journal;
    const bool ok = alignOne(config, name, journal);
    journal.commit();
    return ok ? 0 : -1;
}

int userPasswordSetLinux(const char* name, const char* password)
{
    useros::Journal journal;
    std::string failed;
    const bool ok = useros::setPassword(name, password, journal, &failed);
    journal.commit();
    return ok ? 0 : -1;
}

int userRenameLinux(const char* name, const char* newName)
{
    if (!name || !newName || name[0] == '-' || newName[0] == '-') {
        return -1;
    }
    useros::Journal journal;
    std::string failed;
    const bool ok = useros::rename(name, newName, journal, &failed);
    journal.commit();
    return ok ? 0 : -1;
}
