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

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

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

// The uids and gids of accounts the account tools make.
constexpr uid_t kIdMin = 1000;
constexpr uid_t kIdMax = 60000;

int run(std::initializer_list<const char*> args)
{
    std::vector<const char*> argv(args);
    argv.push_back(nullptr);
    return pduProgramRun(argv.data(), true);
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
    const int rc = pduProgramRunInput(argv, line.data(), line.size());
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

// Rewrites the account files, each line's fields through edit(kind,
// fields), under the tools' lock (lckpwdf, which the account tools take
// too). All files or none: a file that cannot be replaced puts back the
// ones replaced before it.
bool editAccountFiles(const std::function<void(FileKind, std::vector<std::string>&)>& edit, std::string* failed)
{
    if (lckpwdf() != 0) {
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
    ulckpwdf();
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
        const int rc = run({kGroupdel, name});
        if (rc != 0) {
            return failWith(failed, std::string("Can't remove the unused group ") + name + " (" + status(rc) + ")");
        }
        journal.add(std::string("removal of group ") + name, [gidText, n = std::string(name)] {
            return run({kGroupadd, "-g", gidText.c_str(), n.c_str()}) == 0;
        });
        return true;
    }
    Group taken;
    if (users.size() == 1 && ours(users[0]) && users[0].name != name && g.members.empty() && g.gid >= kIdMin &&
        !groupByName(users[0].name.c_str(), &taken)) {
        const std::string owner = users[0].name;
        const int rc = run({kGroupmod, "-n", owner.c_str(), name});
        if (rc != 0) {
            return failWith(failed,
                            std::string("Can't give group ") + name + " the name of its account " + owner + " (" +
                                status(rc) + ")");
        }
        journal.add("rename of group " + owner, [owner, n = std::string(name)] {
            return run({kGroupmod, "-n", n.c_str(), owner.c_str()}) == 0;
        });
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

}  // namespace

Journal::~Journal()
{
    // Wipes the secrets the undo steps hold (old password hashes).
    undo_.clear();
}

void Journal::add(std::string what, std::function<bool()> undo)
{
    undo_.emplace_back(std::move(what), std::move(undo));
}

bool Journal::rollBack()
{
    bool ok = true;
    while (!undo_.empty()) {
        auto [what, undo] = std::move(undo_.back());
        undo_.pop_back();
        if (!undo()) {
            syslog(LOG_ERR, "Can't take back the %s", what.c_str());
            ok = false;
        }
    }
    return ok;
}

void Journal::commit() { undo_.clear(); }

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
    const int rc = run({kUseradd, "-M", "-U", "-u", uidText.c_str(), "-d", kHome, "-s", PDU_CONSOLE_SHELL_PATH, "-c",
                        accountMark().c_str(), name});
    if (rc != 0) {
        return failWith(failed, std::string("Can't create system account ") + name + " (useradd " + status(rc) + ")");
    }
    journal.add(std::string("creation of account ") + name, [n = std::string(name)] {
        std::string ignored;
        Journal none;
        const bool ok = remove(n.c_str(), none, &ignored);
        none.commit();
        return ok;
    });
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
    r.groupRemoved = hasOwn && !groupById(own.gid, &still);
    r.group = own;
    journal.add(std::string("removal of account ") + name, [r]() mutable { return restore(r); });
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
    if (!renameInFiles(from, to, a.gid, withGroup ? from : "", to, failed)) {
        return false;
    }
    journal.add(std::string("rename of account ") + from,
                [from = std::string(from), to = std::string(to), gid = a.gid, withGroup] {
                    std::string ignored;
                    return renameInFiles(to, from, gid, withGroup ? to : "", from, &ignored);
                });
    return true;
}

bool setPassword(const char* name, const char* password, Journal& journal, std::string* failed)
{
    std::string old;
    if (!name || !password || !shadowHash(name, &old) || std::strpbrk(password, ":\n") || std::strpbrk(name, ":\n")) {
        return failWith(failed,
                        std::string("Can't set the password of ") + (name ? name : "") +
                            ": no such account or a password it can't take");
    }
    std::string line = std::string(name) + ":" + password + "\n";
    const char* const argv[] = {kChpasswd, nullptr};
    const int rc = pduProgramRunInput(argv, line.data(), line.size());
    explicit_bzero(line.data(), line.size());
    if (rc != 0) {
        explicit_bzero(old.data(), old.size());
        return failWith(failed, std::string("Can't set the password of ") + name + " (chpasswd " + status(rc) + ")");
    }
    struct Secret {
        std::string hash;
        ~Secret() { explicit_bzero(hash.data(), hash.size()); }
    };
    auto kept = std::make_shared<Secret>();
    kept->hash.swap(old);
    journal.add(std::string("password of ") + name, [kept, n = std::string(name)] { return setHash(n, kept->hash); });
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
    explicit_bzero(hash.data(), hash.size());
    if (locked == !enabled || (enabled && !hasPassword(name))) {
        return true;  // as wanted, or without a password to unlock
    }
    const char* const flag = enabled ? "-U" : "-L";
    const char* const back = enabled ? "-L" : "-U";
    const int rc = run({kUsermod, flag, name});
    if (rc != 0) {
        return failWith(failed,
                        std::string("Can't ") + (enabled ? "unlock" : "lock") + " system account " + name +
                            " (usermod " + status(rc) + ")");
    }
    journal.add(std::string(enabled ? "unlock" : "lock") + " of account " + name, [back, n = std::string(name)] {
        return run({kUsermod, back, n.c_str()}) == 0;
    });
    return true;
}

}  // namespace useros
