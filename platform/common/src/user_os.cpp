// The system accounts behind the sign-in users (user_os.h).

#include "user_os.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cJSON.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "pdu/consoles.h"
#include "pdu/files.h"
#include "pdu/process.h"
#include "pdu/users.h"

namespace useros {
namespace {

const char* const kUseradd = "/usr/sbin/useradd";
const char* const kUserdel = "/usr/sbin/userdel";
const char* const kUsermod = "/usr/sbin/usermod";
const char* const kGroupadd = "/usr/sbin/groupadd";
const char* const kGroupdel = "/usr/sbin/groupdel";
const char* const kGroupmod = "/usr/sbin/groupmod";
const char* const kChpasswd = "/usr/sbin/chpasswd";
const char* const kHome = "/home/system";

// How long a change of the account files waits for the account tools' lock
// (as long as a web request may take for its answer), looking this often.
constexpr std::chrono::milliseconds kAccountToolsLockWait{5000};
constexpr std::chrono::milliseconds kAccountToolsLockRetry{20};

// The uids and gids of accounts the account tools make.
constexpr uid_t kIdMin = 1000;
constexpr uid_t kIdMax = 60000;

// Runs an account tool, with input on its standard input when given. It
// holds the change locks this thread holds (the account step's) until it
// ends: a step whose process is killed while a tool runs is settled only
// once every tool it started has ended, then from what is on disk, never
// while one still changes the account files.
int runTool(const char* const argv[], const std::string* input = nullptr)
{
    const LocksHandedDown handedDown;
    return input ? pduProgramRunInput(argv, input->data(), input->size()) : pduProgramRun(argv, true);
}

int run(std::initializer_list<const char*> args)
{
    std::vector<const char*> argv(args);
    argv.push_back(nullptr);
    return runTool(argv.data());
}

bool failWith(std::string* failed, const std::string& text)
{
    syslog(LOG_ERR, "%s", text.c_str());
    if (failed) {
        *failed = text;
    }
    return false;
}

std::string status(int rc) { return rc < 0 ? "could not run" : "exit status " + std::to_string(rc); }

// The change's way back kept before the change: false (failed says so) when
// it could not be, and the change is not made.
bool keepUndo(Journal& journal, const std::string& what, Undo undo, std::string* failed)
{
    return journal.add(what, std::move(undo)) || failWith(failed, "Can't keep the way back of the " + what);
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

struct Group {
    gid_t gid = 0;
    std::string name;
    std::vector<std::string> members;
};

bool findGroup(const group* gr, Group* out)
{
    if (!gr) {
        return false;
    }
    out->gid = gr->gr_gid;
    out->name = gr->gr_name;
    out->members.clear();
    for (char** m = gr->gr_mem; m && *m; ++m) {
        out->members.emplace_back(*m);
    }
    return true;
}

bool groupByName(const char* name, Group* out) { return findGroup(getgrnam(name), out); }
bool groupById(gid_t gid, Group* out) { return findGroup(getgrgid(gid), out); }

std::vector<Account> allAccounts()
{
    std::vector<Account> accounts;
    setpwent();
    while (const passwd* pw = getpwent()) {
        accounts.push_back(Account{pw->pw_uid, pw->pw_gid, pw->pw_name, pw->pw_gecos ? pw->pw_gecos : "",
                                   pw->pw_shell ? pw->pw_shell : ""});
    }
    endpwent();
    return accounts;
}

// The accounts whose primary group is gid.
std::vector<Account> primaryUsers(gid_t gid)
{
    std::vector<Account> users;
    for (const Account& a : allAccounts()) {
        if (a.gid == gid) users.push_back(a);
    }
    return users;
}

// Supplementary groups that list the user.
std::vector<std::string> groupsListing(const std::string& user)
{
    std::vector<std::string> names;
    setgrent();
    while (const group* gr = getgrent()) {
        for (char** m = gr->gr_mem; m && *m; ++m) {
            if (user == *m) {
                names.emplace_back(gr->gr_name);
                break;
            }
        }
    }
    endgrent();
    return names;
}

// The password field of the account's shadow entry; false without one.
bool shadowHash(const char* name, std::string* hash)
{
    const spwd* sp = getspnam(name);
    if (!sp || !sp->sp_pwdp) {
        return false;
    }
    *hash = sp->sp_pwdp;
    return true;
}

// Sets the password field as it stands (a hash, or a lock mark): on standard
// input, never in an argument vector.
bool setHash(const std::string& name, const std::string& hash)
{
    std::string line = name + ":" + hash + "\n";
    const char* const argv[] = {kChpasswd, "-e", nullptr};
    const int rc = runTool(argv, &line);
    explicit_bzero(line.data(), line.size());
    return rc == 0;
}

// The lowest uid above every uid in the tools' range: never one in use, nor
// that of an account that is about to be removed.
bool freshUid(uid_t* uid)
{
    uid_t highest = kIdMin - 1;
    for (const Account& a : allAccounts()) {
        if (a.uid >= kIdMin && a.uid < kIdMax) highest = std::max(highest, a.uid);
    }
    if (highest + 1 >= kIdMax) {
        return false;
    }
    *uid = highest + 1;
    return true;
}

// ---- the account files themselves ----------------------------------------

const char* const kAccountFiles[] = {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"};
enum FileKind { kPasswd, kShadow, kGroup, kGshadow };

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

std::string join(const std::vector<std::string>& parts, char separator)
{
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) text += separator;
        text += parts[i];
    }
    return text;
}

// Writes text as the new content of path: a new file beside it with the
// old one's owner and mode, flushed and renamed over it.
bool replaceAccountFile(const char* path, const std::string& text, const struct stat& old)
{
    const std::string temporary = std::string(path) + ".pdu-new";
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = fchown(fd, old.st_uid, old.st_gid) == 0 && fchmod(fd, old.st_mode & 07777) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The account tools' lock, the write lock lckpwdf takes on its file (the
// tools take it before they change an account file), taken with a deadline
// of its own: lckpwdf's wait ends on SIGALRM, which in a process of many
// threads may reach another thread, and then lasts as long as the holder (an
// editor of the account files) keeps it. The descriptor that holds it, -1
// when it was not had in time.
int accountToolsLock()
{
    const int fd = open("/etc/.pwd.lock", O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return -1;
    }
    const auto until = std::chrono::steady_clock::now() + kAccountToolsLockWait;
    for (;;) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) {
            return fd;
        }
        if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
            close(fd);
            return -1;
        }
        std::this_thread::sleep_for(kAccountToolsLockRetry);
    }
}

// Rewrites the account files, each line's fields through edit(kind,
// fields), under the account tools' lock. All files or none: a file that
// cannot be replaced puts back the ones replaced before it.
bool editAccountFiles(const std::function<void(FileKind, std::vector<std::string>&)>& edit, std::string* failed)
{
    const int toolsLock = accountToolsLock();
    if (toolsLock < 0) {
        return failWith(failed, "the account files are locked");
    }
    struct File {
        const char* path;
        struct stat st;
        std::string before, after;
    };
    std::vector<File> files;
    bool ok = true;
    for (int kind = kPasswd; kind <= kGshadow && ok; ++kind) {
        File f{kAccountFiles[kind], {}, {}, {}};
        if (stat(f.path, &f.st) != 0) {
            ok = kind == kGshadow;  // a system without group passwords
            continue;
        }
        if (!pduFileAppendTo(f.path, &f.before)) {
            ok = false;
            break;
        }
        std::vector<std::string> lines = split(f.before, '\n');
        for (std::string& line : lines) {
            if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
            std::vector<std::string> fields = split(line, ':');
            edit(static_cast<FileKind>(kind), fields);
            line = join(fields, ':');
        }
        f.after = join(lines, '\n');
        files.push_back(std::move(f));
    }
    size_t replaced = 0;
    for (; ok && replaced < files.size(); ++replaced) {
        const File& f = files[replaced];
        if (f.after != f.before && !replaceAccountFile(f.path, f.after, f.st)) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        for (size_t i = 0; i < replaced; ++i) {
            if (files[i].after != files[i].before && !replaceAccountFile(files[i].path, files[i].before, files[i].st)) {
                syslog(LOG_ERR, "Can't put %s back", files[i].path);
            }
        }
    }
    const int folder = open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    close(toolsLock);
    return ok || failWith(failed, "the account files could not be written");
}

void renameIn(std::vector<std::string>& fields, size_t at, const std::string& from, const std::string& to)
{
    if (at >= fields.size() || fields[at].empty()) return;
    std::vector<std::string> names = split(fields[at], ',');
    for (std::string& n : names) {
        if (n == from) n = to;
    }
    fields[at] = join(names, ',');
}

// The account from gets the name to, and its own group (gid, named
// groupFrom) the name groupTo when groupFrom is not empty.
bool renameInFiles(const std::string& from, const std::string& to, gid_t gid, const std::string& groupFrom,
                   const std::string& groupTo, std::string* failed)
{
    const std::string gidText = std::to_string(gid);
    return editAccountFiles(
        [&](FileKind kind, std::vector<std::string>& f) {
            switch (kind) {
            case kPasswd:
            case kShadow:
                if (f[0] == from) f[0] = to;
                break;
            case kGroup:
                if (!groupFrom.empty() && f[0] == groupFrom && f.size() > 2 && f[2] == gidText) f[0] = groupTo;
                renameIn(f, 3, from, to);
                break;
            case kGshadow:
                // Its entry follows the group's by name: group names are unique.
                if (!groupFrom.empty() && f[0] == groupFrom) f[0] = groupTo;
                renameIn(f, 2, from, to);
                renameIn(f, 3, from, to);
                break;
            }
        },
        failed);
}

// A group of that name in a new account's way. An older rename's (the
// primary group of one account of ours under another name) is given back
// to its account's name; an unused one (no account's primary group, no
// members) is removed; any other keeps the name taken.
bool clearGroup(const char* name, Journal& journal, std::string* failed)
{
    Group g;
    if (!groupByName(name, &g)) {
        return true;
    }
    const std::vector<Account> users = primaryUsers(g.gid);
    const std::string gidText = std::to_string(g.gid);
    if (users.empty() && g.members.empty() && g.gid >= kIdMin) {
        if (!keepUndo(journal, std::string("removal of group ") + name, Undo{"groupadd", {name, gidText}}, failed)) {
            return false;
        }
        const int rc = run({kGroupdel, name});
        if (rc != 0) {
            return failWith(failed, std::string("Can't remove the unused group ") + name + " (" + status(rc) + ")");
        }
        return true;
    }
    Group taken;
    if (users.size() == 1 && ours(users[0]) && users[0].name != name && g.members.empty() && g.gid >= kIdMin &&
        !groupByName(users[0].name.c_str(), &taken)) {
        const std::string owner = users[0].name;
        if (!keepUndo(journal, "rename of group " + owner, Undo{"groupmod", {owner, name}}, failed)) {
            return false;
        }
        const int rc = run({kGroupmod, "-n", owner.c_str(), name});
        if (rc != 0) {
            return failWith(failed,
                            std::string("Can't give group ") + name + " the name of its account " + owner + " (" +
                                status(rc) + ")");
        }
        return true;
    }
    return failWith(failed, std::string("A group ") + name + " is in use");
}

// Everything needed to make a removed account again as it was.
struct Removed {
    Account account;
    std::string home, hash;
    bool groupRemoved = false;
    Group group;
    std::vector<std::string> supplementary;
    ~Removed() { explicit_bzero(hash.data(), hash.size()); }
};

bool restore(Removed& r)
{
    const std::string uid = std::to_string(r.account.uid);
    const std::string gid = std::to_string(r.account.gid);
    bool ok = true;
    Group existing;
    if (r.groupRemoved && !groupById(r.account.gid, &existing)) {
        ok = run({kGroupadd, "-g", gid.c_str(), r.group.name.c_str()}) == 0;
    }
    ok = ok &&
        run({kUseradd, "-M", "-N", "-u", uid.c_str(), "-g", gid.c_str(), "-d", r.home.c_str(), "-s",
             r.account.shell.c_str(), "-c", r.account.mark.c_str(), r.account.name.c_str()}) == 0;
    ok = ok && setHash(r.account.name, r.hash);
    if (ok && !r.supplementary.empty()) {
        const std::string list = join(r.supplementary, ',');
        ok = run({kUsermod, "-a", "-G", list.c_str(), r.account.name.c_str()}) == 0;
    }
    return ok;
}

// How each kind of change is taken back (Undo). Each looks at what stands
// first: a change that was never made, or was taken back already, is left.
bool undoOne(const Undo& u)
{
    const auto arg = [&u](size_t i) -> const std::string& {
        static const std::string none;
        return i < u.args.size() ? u.args[i] : none;
    };
    Group g;
    Account a;
    if (u.kind == "groupadd") {  // name, gid
        if (groupByName(arg(0).c_str(), &g)) return true;
        return run({kGroupadd, "-g", arg(1).c_str(), arg(0).c_str()}) == 0;
    }
    if (u.kind == "groupmod") {  // the name it has now, the name it had
        if (!groupByName(arg(0).c_str(), &g) || groupByName(arg(1).c_str(), &g)) return true;
        return run({kGroupmod, "-n", arg(1).c_str(), arg(0).c_str()}) == 0;
    }
    if (u.kind == "created") {  // name, mark
        if (!find(arg(0).c_str(), &a) || !ours(a) || a.mark != arg(1)) return true;
        std::string ignored;
        Journal none;
        const bool ok = remove(arg(0).c_str(), none, &ignored);
        none.commit();
        return ok;
    }
    if (u.kind == "removed") {  // name uid gid home shell mark hash ownGroup groupName supplementary
        if (find(arg(0).c_str(), &a)) return true;
        Removed r;
        r.account = Account{static_cast<uid_t>(std::strtoul(arg(1).c_str(), nullptr, 10)),
                            static_cast<gid_t>(std::strtoul(arg(2).c_str(), nullptr, 10)), arg(0), arg(5), arg(4)};
        r.home = arg(3);
        r.hash = arg(6);
        r.groupRemoved = arg(7) == "1";
        r.group.gid = r.account.gid;
        r.group.name = arg(8);
        if (!arg(9).empty()) r.supplementary = split(arg(9), ',');
        return restore(r);
    }
    if (u.kind == "renamed") {  // from, to, gid, with its group
        if (!find(arg(1).c_str(), &a) || find(arg(0).c_str(), &a)) return true;
        std::string ignored;
        const gid_t gid = static_cast<gid_t>(std::strtoul(arg(2).c_str(), nullptr, 10));
        return renameInFiles(arg(1), arg(0), gid, arg(3) == "1" ? arg(1) : "", arg(0), &ignored);
    }
    if (u.kind == "hash") {  // name, the password field it had
        std::string now;
        if (!shadowHash(arg(0).c_str(), &now)) return true;
        const bool same = now == arg(1);
        explicit_bzero(now.data(), now.size());
        return same || setHash(arg(0), arg(1));
    }
    return false;
}

void wipe(std::vector<std::pair<std::string, Undo>>& undo)
{
    for (auto& [what, u] : undo) {
        for (std::string& a : u.args) explicit_bzero(a.data(), a.size());
    }
    undo.clear();
}

void wipeTexts(cJSON* node)
{
    for (cJSON* n = node; n; n = n->next) {
        if (n->valuestring) explicit_bzero(n->valuestring, std::strlen(n->valuestring));
        wipeTexts(n->child);
    }
}

// A parsed journal goes with its texts (old password hashes) wiped.
void wipeTree(cJSON* root)
{
    wipeTexts(root);
    cJSON_Delete(root);
}

void removeKept(const std::string& path)
{
    if (path.empty() || unlink(path.c_str()) != 0) {
        return;
    }
    const std::string dir = path.substr(0, path.rfind('/'));
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

Journal::Journal(std::string path, std::string note) : path_(std::move(path)), note_(std::move(note)) {}

Journal::~Journal()
{
    // Wipes the secrets the undo steps hold (old password hashes).
    wipe(undo_);
}

bool Journal::keep()
{
    if (path_.empty()) {
        return true;
    }
    cJSON* root = cJSON_CreateObject();
    std::unique_ptr<cJSON, void (*)(cJSON*)> owner(root, cJSON_Delete);
    cJSON* list = root ? cJSON_AddArrayToObject(root, "changes") : nullptr;
    if (!list || !cJSON_AddStringToObject(root, "note", note_.c_str())) {
        return false;
    }
    for (const auto& [what, u] : undo_) {
        cJSON* item = cJSON_CreateObject();
        cJSON_AddItemToArray(list, item);
        cJSON_AddStringToObject(item, "what", what.c_str());
        cJSON_AddStringToObject(item, "kind", u.kind.c_str());
        cJSON* args = cJSON_AddArrayToObject(item, "args");
        for (const std::string& a : u.args) {
            cJSON_AddItemToArray(args, cJSON_CreateString(a.c_str()));
        }
    }
    const std::string dir = path_.substr(0, path_.rfind('/'));
    return pduPrivateDirReady(dir.c_str()) && jsonWriteFilePrivate(path_.c_str(), root) == 0;
}

bool Journal::add(std::string what, Undo undo)
{
    undo_.emplace_back(std::move(what), std::move(undo));
    if (keep()) {
        return true;
    }
    syslog(LOG_ERR, "Can't keep the account step's journal %s", path_.c_str());
    undo_.pop_back();
    return false;
}

bool Journal::rollBack()
{
    bool ok = true;
    while (!undo_.empty()) {
        auto [what, undo] = std::move(undo_.back());
        undo_.pop_back();
        if (!undoOne(undo)) {
            syslog(LOG_ERR, "Can't take back the %s", what.c_str());
            ok = false;
        }
        for (std::string& a : undo.args) explicit_bzero(a.data(), a.size());
    }
    // Tried once: a way back that fails again would hold up every later step.
    removeKept(path_);
    return ok;
}

void Journal::commit()
{
    wipe(undo_);
    removeKept(path_);
}

bool Journal::load(const std::string& path, std::string* note, Journal* into)
{
    std::string text;
    if (!pduFileAppendTo(path.c_str(), &text)) {
        return false;
    }
    cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
    explicit_bzero(text.data(), text.size());
    std::unique_ptr<cJSON, void (*)(cJSON*)> owner(root, wipeTree);
    const cJSON* noted = cJSON_GetObjectItemCaseSensitive(root, "note");
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "changes");
    if (!cJSON_IsString(noted) || !cJSON_IsArray(list)) {
        return false;
    }
    std::vector<std::pair<std::string, Undo>> undo;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, list)
    {
        const cJSON* what = cJSON_GetObjectItemCaseSensitive(item, "what");
        const cJSON* kind = cJSON_GetObjectItemCaseSensitive(item, "kind");
        const cJSON* args = cJSON_GetObjectItemCaseSensitive(item, "args");
        if (!cJSON_IsString(what) || !cJSON_IsString(kind) || !cJSON_IsArray(args)) {
            wipe(undo);
            return false;
        }
        Undo u{kind->valuestring, {}};
        const cJSON* a = nullptr;
        cJSON_ArrayForEach(a, args) { u.args.emplace_back(cJSON_IsString(a) ? a->valuestring : ""); }
        undo.emplace_back(what->valuestring, std::move(u));
    }
    *note = noted->valuestring;
    wipe(into->undo_);
    into->undo_ = std::move(undo);
    into->path_ = path;
    into->note_ = *note;
    return true;
}

bool find(const char* name, Account* out)
{
    const passwd* pw = name ? getpwnam(name) : nullptr;
    if (!pw) {
        return false;
    }
    *out = Account{pw->pw_uid, pw->pw_gid, pw->pw_name, pw->pw_gecos ? pw->pw_gecos : "",
                   pw->pw_shell ? pw->pw_shell : ""};
    return true;
}

bool ours(const Account& account) { return account.shell == PDU_CONSOLE_SHELL_PATH; }

std::vector<std::string> consoleAccounts()
{
    std::vector<std::string> names;
    for (const Account& a : allAccounts()) {
        if (ours(a)) names.push_back(a.name);
    }
    return names;
}

bool create(const char* name, Journal& journal, std::string* failed)
{
    uid_t uid = 0;
    if (!freshUid(&uid)) {
        return failWith(failed, std::string("Can't create system account ") + name + ": no user id left");
    }
    Account leftover;
    if (find(name, &leftover)) {
        if (!ours(leftover)) {
            return failWith(failed, std::string("Can't create system account ") + name + ": the name is a system's");
        }
        syslog(LOG_INFO, "Removing the leftover system account %s", name);
        if (!remove(name, journal, failed)) {
            return false;
        }
    }
    if (!clearGroup(name, journal, failed)) {
        return false;
    }
    const std::string uidText = std::to_string(uid);
    const std::string mark = accountMark();
    if (!keepUndo(journal, std::string("creation of account ") + name, Undo{"created", {name, mark}}, failed)) {
        return false;
    }
    const int rc = run({kUseradd, "-M", "-U", "-u", uidText.c_str(), "-d", kHome, "-s", PDU_CONSOLE_SHELL_PATH, "-c",
                        mark.c_str(), name});
    if (rc != 0) {
        return failWith(failed, std::string("Can't create system account ") + name + " (useradd " + status(rc) + ")");
    }
    return true;
}

bool remove(const char* name, Journal& journal, std::string* failed)
{
    Removed r;
    if (!find(name, &r.account) || !ours(r.account)) {
        return true;  // nothing of ours to remove
    }
    if (const passwd* pw = getpwnam(name)) {
        r.home = pw->pw_dir ? pw->pw_dir : kHome;
    }
    if (!shadowHash(name, &r.hash)) {
        r.hash = "!";
    }
    r.supplementary = groupsListing(r.account.name);
    Group own;
    // Its own group: of the tools' range and no other account's.
    const bool hasOwn =
        groupById(r.account.gid, &own) && own.gid >= kIdMin && own.gid < kIdMax && primaryUsers(own.gid).size() == 1;
    if (consoleSessionsEnd(r.account.uid, r.account.mark.c_str(), true) < 0) {
        return failWith(failed,
                        std::string("Can't remove system account ") + name +
                            ": its console sessions and processes did not end");
    }
    if (!keepUndo(
            journal, std::string("removal of account ") + name,
            Undo{"removed",
                 {name, std::to_string(r.account.uid), std::to_string(r.account.gid), r.home, r.account.shell,
                  r.account.mark, r.hash, hasOwn ? "1" : "0", hasOwn ? own.name : "", join(r.supplementary, ',')}},
            failed)) {
        return false;
    }
    const int rc = run({kUserdel, name});
    if (rc != 0) {
        return failWith(failed, std::string("Can't remove system account ") + name + " (userdel " + status(rc) + ")");
    }
    // userdel keeps a group of another name than the account's (an older
    // rename's): it goes with its account too.
    Group still;
    if (hasOwn && groupById(own.gid, &still) && still.members.empty() && primaryUsers(own.gid).empty() &&
        run({kGroupdel, still.name.c_str()}) != 0) {
        syslog(LOG_ERR, "Can't remove group %s of the removed account %s", still.name.c_str(), name);
    }
    return true;
}

bool rename(const char* from, const char* to, Journal& journal, std::string* failed)
{
    Account a;
    if (!find(from, &a)) {
        return failWith(failed, std::string("Can't rename user ") + from + ": no such system account");
    }
    if (Account other; find(to, &other)) {
        return failWith(failed, std::string("Can't rename user ") + from + ": a system account " + to + " exists");
    }
    // The user's own group (made with the account, of its name) goes with
    // the name, or the old name could not be given to a new user.
    Group own;
    const bool withGroup = groupById(a.gid, &own) && own.name == from;
    if (withGroup && !clearGroup(to, journal, failed)) {
        return false;
    }
    if (!keepUndo(journal, std::string("rename of account ") + from,
                  Undo{"renamed", {from, to, std::to_string(a.gid), withGroup ? "1" : "0"}}, failed)) {
        return false;
    }
    return renameInFiles(from, to, a.gid, withGroup ? from : "", to, failed);
}

bool setPassword(const char* name, const char* password, Journal& journal, std::string* failed)
{
    std::string old;
    if (!name || !password || !shadowHash(name, &old) || std::strpbrk(password, ":\n") || std::strpbrk(name, ":\n")) {
        return failWith(failed,
                        std::string("Can't set the password of ") + (name ? name : "") +
                            ": no such account or a password it can't take");
    }
    const bool kept = keepUndo(journal, std::string("password of ") + name, Undo{"hash", {name, old}}, failed);
    explicit_bzero(old.data(), old.size());
    if (!kept) {
        return false;
    }
    std::string line = std::string(name) + ":" + password + "\n";
    const char* const argv[] = {kChpasswd, nullptr};
    const int rc = runTool(argv, &line);
    explicit_bzero(line.data(), line.size());
    if (rc != 0) {
        return failWith(failed, std::string("Can't set the password of ") + name + " (chpasswd " + status(rc) + ")");
    }
    return true;
}

bool hasPassword(const char* name)
{
    std::string hash;
    if (!shadowHash(name, &hash)) {
        return false;
    }
    const size_t start = hash.find_first_not_of('!');
    const bool has = start != std::string::npos && hash.compare(start, std::string::npos, "*") != 0;
    explicit_bzero(hash.data(), hash.size());
    return has;
}

bool setEnabled(const char* name, bool enabled, Journal& journal, std::string* failed)
{
    std::string hash;
    if (!shadowHash(name, &hash)) {
        return failWith(failed,
                        std::string("Can't ") + (enabled ? "unlock" : "lock") + " system account " + name +
                            ": it has no password entry");
    }
    const bool locked = !hash.empty() && hash[0] == '!';
    if (locked == !enabled || (enabled && !hasPassword(name))) {
        explicit_bzero(hash.data(), hash.size());
        return true;  // as wanted, or without a password to unlock
    }
    const bool kept = keepUndo(journal, std::string(enabled ? "unlock" : "lock") + " of account " + name,
                               Undo{"hash", {name, hash}}, failed);
    explicit_bzero(hash.data(), hash.size());
    if (!kept) {
        return false;
    }
    const char* const flag = enabled ? "-U" : "-L";
    const int rc = run({kUsermod, flag, name});
    if (rc != 0) {
        return failWith(failed,
                        std::string("Can't ") + (enabled ? "unlock" : "lock") + " system account " + name +
                            " (usermod " + status(rc) + ")");
    }
    return true;
}

}  // namespace useros
