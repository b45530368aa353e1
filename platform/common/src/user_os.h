// The system accounts behind the sign-in users, changed one at a time with
// a journal of what takes each change back (libcommon's own; the users'
// account step, pdu/users.h, is built on it).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace useros {

// How one change is taken back, as data: a kept journal holds it in a file
// so that a step cut short (the process killed, the power lost) is taken
// back by the next one. Each way back checks what stands first, so it may
// run whether its change was made or not, and more than once.
struct Undo {
    std::string kind;
    std::vector<std::string> args;
};

// The changes made so far; rollBack takes them back, last first.
class Journal {
public:
    // Held in memory only.
    Journal() = default;
    // Kept at path with the note (the step's, read back by load): every
    // change's way back is written there, whole and flushed, before the
    // change is made; commit and rollBack remove the file.
    Journal(std::string path, std::string note);
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal();
    // Before the change what names: false (logged) when its way back could
    // not be kept, and the change must not be made then.
    bool add(std::string what, Undo undo);
    // False when a change could not be taken back (logged).
    bool rollBack();
    // Keeps the changes: nothing is taken back any more.
    void commit();
    // The journal kept at path (its note and changes); false when there is
    // none or it is not readable.
    static bool load(const std::string& path, std::string* note, Journal* into);

private:
    bool keep();
    std::string path_, note_;
    std::vector<std::pair<std::string, Undo>> undo_;
};

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name, mark, shell;
};

// The account of that name; false when there is none.
bool find(const char* name, Account* out);
// An account of ours: its login shell is the console.
bool ours(const Account& account);
// The console accounts (login shell the console), by name.
std::vector<std::string> consoleAccounts();

// Each true when done; failed says why otherwise, and nothing of the call's
// own is left changed.
//
// A new account of ours, without a password (locked). What stands in its
// way is cleared first: an account of ours of that name (a leftover that no
// user lists: its sessions end and it is removed) and a group of that name
// (an older rename's: given back to its account's name; unused: removed).
// Its uid is above every uid in use, so never a leftover's, and it gets a
// mark of its own.
bool create(const char* name, Journal& journal, std::string* failed);
// Removes an account of ours: its console sessions and every process of
// its uid end first, then the account and its own group go. A foreign
// account is left as it is.
bool remove(const char* name, Journal& journal, std::string* failed);
// The account and its own group get the new name. Done on the account files
// themselves under the account tools' lock, as the tools refuse to rename
// an account while a process of it runs (the console session that asks).
bool rename(const char* from, const char* to, Journal& journal, std::string* failed);
// The account's password (never logged, never in an argument vector).
bool setPassword(const char* name, const char* password, Journal& journal, std::string* failed);
// Locked when disabled, unlocked when enabled (an account without a
// password stays locked).
bool setEnabled(const char* name, bool enabled, Journal& journal, std::string* failed);
// True when the account has a password of its own (locked or not).
bool hasPassword(const char* name);

}  // namespace useros
