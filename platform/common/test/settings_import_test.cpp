// Settings imports judged whole before anything is written: wrong types,
// values out of range, half-valid archives and names of the wrong kind are
// refused with every file kept; a write that fails puts every file back; an
// exported archive comes back whole. Also the preview the check runs in and
// the file-size limit of a program a transfer runs.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pdu/archive.h"
#include "pdu/cpdus.h"
#include "pdu/display.h"
#include "pdu/files.h"
#include "pdu/guard.h"
#include "pdu/info.h"
#include "pdu/lan.h"
#include "pdu/ntp.h"
#include "pdu/pingwdg.h"
#include "pdu/process.h"
#include "pdu/scripts.h"
#include "pdu/syslogcfg.h"
#include "pdu/telnet.h"
#include "pdu/tftp.h"
#include "pdu/timezone.h"
#include "pdu/users.h"
#include "pdu/util.h"
#include "pdu/websettings.h"
#include "pdusim/testkit.h"
#include "sandbox_log.h"
#include "test_support.h"

namespace {

using testsupport::readAll;
using testsupport::writeRaw;

// The pdu folder under the settings root, with a trailing slash; archive member names such as
// pdu/telnet.json name the same files relative to the root.
const std::string kPdu = "/home/system/settings/pdu/";

using Members = std::vector<std::pair<std::string, std::string>>;

// Fills a tar numeric field with zero-padded octal of size - 1 digits followed by a NUL; an 8-byte
// mode field holding 0644 becomes 0000644.
void octal(char* field, size_t size, unsigned long long value)
{
    std::snprintf(field, size, "%0*llo", static_cast<int>(size - 1), value);
}

// A tar archive of the members (any names, as another program could make
// them) with the manifest first.
std::string tarOf(const Members& members)
{
    // A manifest with an empty group list always comes first, so even an archive with no other
    // member has one.
    Members all = {{"pdu-settings.json", "{\"groups\":[]}"}};
    all.insert(all.end(), members.begin(), members.end());
    std::string out;
    for (const auto& [name, data] : all) {
        // One 512-byte ustar header per member holds the name (only its first 100 bytes, longer
        // names are cut), mode, uid, gid, size, mtime, typeflag '0' for a regular file, then the
        // magic and the version.
        char h[512] = {};
        std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
        octal(h + 100, 8, 0644);
        octal(h + 108, 8, 0);
        octal(h + 116, 8, 0);
        octal(h + 124, 12, data.size());
        octal(h + 136, 12, 0);
        h[156] = '0';
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        // The checksum is summed with its own 8-byte field counted as spaces, then written as six
        // octal digits and a NUL, which leaves the field's last byte a space.
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        std::snprintf(h + 148, 8, "%06o", sum);
        out.append(h, sizeof h);
        out += data;
        // Pads the data to the next 512-byte boundary: 13 bytes get 499 zeros, while 512 bytes get
        // none because the outer modulo turns 512 into 0.
        out.append((512 - data.size() % 512) % 512, '\0');
    }
    // Two zero blocks mark the end of the archive.
    out.append(1024, '\0');
    return out;
}

std::string archiveAt(const Members& members)
{
    // Every call rewrites the same file, so a path returned earlier holds only the latest archive.
    const std::string path = "/tmp/import-test.set";
    writeRaw(path, tarOf(members));
    return path;
}

// Every file under /home/system and the scripts folder, with its bytes.
void collect(const std::string& dir, std::map<std::string, std::string>* out)
{
    DIR* d = opendir(dir.c_str());
    // A missing folder adds nothing, so a snapshot can still be taken after the scripts folder is
    // removed.
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        // lstat does not follow links, so a symbolic link is neither a folder nor a regular file
        // and is skipped; no link can pull outside files into the snapshot.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            collect(path, out);
        } else if (S_ISREG(st.st_mode)) {
            (*out)[path] = readAll(path);
        }
    }
    closedir(d);
}

std::map<std::string, std::string> files()
{
    // A snapshot of paths and their bytes; tests compare two snapshots to show that nothing
    // changed, or exactly the expected files did.
    std::map<std::string, std::string> out;
    collect("/home/system", &out);
    collect(PDU_SCRIPTS_DIR, &out);
    return out;
}

// It differs from the telnet file writeCurrent stores, so a telnet member that gets taken always
// shows up as a change.
const std::string kTelnet = "{\"enable\":true,\"port\":2323}";
const std::string kUsers =
    "{\"users\":[{\"name\":\"admin\",\"role\":1,\"enabled\":true,\"passwordIsSet\":true,\"comment\":\"\"}]}";

// The baseline for each test: telnet off on port 23, the owner admin alone, an info name of kept,
// and an empty script list.
void writeCurrent()
{
    writeRaw(kPdu + "telnet.json", "{\"enable\":false,\"port\":23}");
    writeRaw(kPdu + "users.json", kUsers);
    writeRaw(kPdu + "info.json",
             "{\"name\":\"kept\",\"address\":\"\",\"owner\":\"\",\"responsible\":\"\",\"installer\":\"\"}");
    writeRaw(kPdu + "scripts.json", "{\"scripts\":[]}");
}

struct Refusal {
    const char* what;
    Members members;
    std::string reason;  // after "refused: " in the log
};

TEST(SettingsImport, WrongTypesHalfValidArchivesAndBadNamesChangeNothing)
{
    writeCurrent();
    // A user template whose name is a %s slot, with role 4 and no password set.
    const std::string user = "{\"name\":\"%s\",\"role\":4,\"enabled\":true,\"passwordIsSet\":false,\"comment\":\"\"}";
    auto users = [&](const char* name) {
        char one[256];
        std::snprintf(one, sizeof one, user.c_str(), name);
        // substr(10) drops the 10-character opener {"users":[ from kUsers, so the result lists the
        // new user first, then admin, then the closing ]}.
        return "{\"users\":[" + std::string(one) + "," + kUsers.substr(10);
    };
    std::string seventeenUsers = kUsers;
    for (int i = 1; i <= 16; ++i) {
        char one[256];
        std::snprintf(one, sizeof one, user.c_str(), ("u" + std::to_string(i)).c_str());
        // Each user goes in before the final two characters ]}, so the list ends with 1 + 16 = 17
        // entries, one more than the 16 the refusal names.
        seventeenUsers.insert(seventeenUsers.size() - 2, std::string(",") + one);
    }
    // Each case holds one flaw: a wrong type, a value out of range or not whole, a text too long
    // or holding control or non-UTF-8 bytes, a reserved, blank-holding, duplicate or unlisted
    // name, or a card wider than 32 bits. Some also bring a valid member beside the bad one, and
    // that member must not be taken either.
    const std::vector<Refusal> cases = {
        {"users not a list, beside a good file",
         {{"pdu/telnet.json", kTelnet}, {"pdu/users.json", "{\"users\":\"zzz\"}"}},
         "pdu/users.json does not load (-120)"},
        {"guard", {{"pdu/guard.json", "{\"armed\":\"yes\"}"}}, "pdu/guard.json does not load (-120)"},
        {"serial", {{"pdu/serial.json", "{\"ports\":\"zzz\"}"}}, "pdu/serial.json does not load (-121)"},
        {"sockets", {{"pdu/sock_conf.json", "{\"sockets\":7,\"units\":\"q\"}"}}, "pdu/sock_conf.json does not load"},
        {"lan", {{"pdu/lan.json", "{\"activeIfaceNum\":\"x\"}"}}, "pdu/lan.json does not load"},
        {"guard flag as text",
         {{"pdu/guard.json", "{\"enabled\":\"yes\",\"alarm\":{\"delay\":5,\"time\":60}}"}},
         "pdu/guard.json does not load"},
        {"tftp port as text", {{"pdu/tftp.json", "{\"server\":\"h\",\"port\":\"69\"}"}}, "pdu/tftp.json does not load"},
        {"telnet port out of range",
         {{"pdu/telnet.json", "{\"enable\":true,\"port\":70000}"}},
         "pdu/telnet.json does not load"},
        {"display brightness not whole",
         {{"pdu/display.json", "{\"enabled\":1,\"rotated\":0,\"brightness\":99.5,\"timeout\":5}"}},
         "pdu/display.json: brightness is not taken as it stands"},
        {"info name too long",
         {{"pdu/info.json", "{\"name\":\"" + std::string(80, 'n') + "\"}"}},
         "pdu/info.json: name is not taken as it stands"},
        {"guard delay as text inside a good file, beside a good file",
         {{"pdu/telnet.json", kTelnet},
          {"pdu/guard.json", "{\"enabled\":true,\"alarm\":{\"delay\":5,\"time\":60},\"enabled\":\"yes\"}"}},
         "pdu/guard.json: enabled is not taken as it stands"},
        {"a name with a terminal escape",
         {{"pdu/info.json", "{\"name\":\"a\\u001b[2Jb\"}"}},
         "pdu/info.json: name holds a control character or is not UTF-8"},
        {"an outlet name that is no UTF-8",
         {{"pdu/sock_conf.json", "{\"pdu\":[{\"mdu\":[{\"loads\":[{\"n\":\"\xfc\"}]}]}]}"}},
         "pdu/sock_conf.json: pdu[0].mdu[0].loads[0].n holds a control character or is not UTF-8"},
        {"a reserved user name",
         {{"pdu/users.json", users("root")}},
         "pdu/users.json: user name \"root\" is not taken"},
        {"a user name with a blank",
         {{"pdu/users.json", users("a b")}},
         "pdu/users.json: user name \"a b\" is not taken"},
        {"more users than the controller holds",
         {{"pdu/users.json", seventeenUsers}},
         "pdu/users.json lists 17 users, more than the 16 the controller holds"},
        {"a script name of no script",
         {{"pdu/scripts.json", "{\"scripts\":[{\"name\":\"run.sh\",\"comment\":\"\",\"enabled\":false}]}"}},
         "pdu/scripts.json: script name \"run.sh\" is not taken"},
        {"a script twice, in another case",
         {{"pdu/scripts.json",
           "{\"scripts\":[{\"name\":\"a.py\",\"comment\":\"\",\"enabled\":false},"
           "{\"name\":\"A.py\",\"comment\":\"\",\"enabled\":false}]}"}},
         "pdu/scripts.json: script name \"A.py\" is not taken"},
        {"a script the settings do not list",
         {{"scripts/x.py", "print(1)\n"}},
         "script x.py is not in the scripts settings"},
        {"a script name with control bytes",
         {{"pdu/scripts.json", "{\"scripts\":[]}"}, {"scripts/a\x1b[2Jb\nc", "x"}},
         "file of no settings group scripts/a\\x1b[2Jb\\x0ac"},
        {"time zone", {{"TZ", "UTC+13"}}, "TZ is not a time zone"},
        {"a card beyond 32 bits",
         {{"pdu/acs.json", "{\"users\":[{\"name\":\"u\",\"cardID\":4294967296}]}"}},
         "pdu/acs.json: the card of user \"u\" is beyond 32 bits"},
    };
    for (const Refusal& c : cases) {
        // The snapshot comes before any import, so the later compare covers every file under
        // /home/system and in the scripts folder.
        const auto before = files();
        const size_t mark = sandbox::logMark();
        SettingsImportReport report;
        EXPECT_EQ(settingsImport(kSettingsSelectAll, archiveAt(c.members).c_str(), "admin", &report),
                  kSettingsImportRefused)
            << c.what;
        // rfind at 0 checks that the report starts with the reason; text after it is not checked.
        EXPECT_EQ(report.failed.rfind(c.reason, 0), 0u) << c.what << ": the caller learns why: " << report.failed;
        // The custom settings leave the network out: a network file alone is not theirs to judge.
        const bool network = c.members.size() == 1 && c.members[0].first == "pdu/lan.json";
        // The custom unpack leaves lan.json out, so an archive whose only member is lan.json is
        // accepted there with nothing to do. Every other case is refused on both roads.
        EXPECT_EQ(settingsCustomUnpack(archiveAt(c.members).c_str(), "admin"), network ? 0 : kSettingsImportRefused)
            << c.what;
        EXPECT_EQ(files(), before) << c.what;
        const std::string log = sandbox::logSynced().substr(mark);
        EXPECT_NE(log.find("refused: " + c.reason), std::string::npos) << c.what << "\n" << log;
        // Names holding an escape byte appear escaped in the reasons, as the scripts case shows,
        // so no raw ESC may reach the log.
        EXPECT_EQ(log.find("\x1b"), std::string::npos) << "no control byte reaches the log";
    }
}

TEST(SettingsImport, TheCustomImportJudgesFilesThatAreAlreadyOnDisk)
{
    writeCurrent();
    // The users file on disk already fails to load. The custom import must refuse even though its
    // telnet member is valid, and must leave the bad file as it is.
    writeRaw(kPdu + "users.json", "{\"users\":\"zzz\"}");
    const auto before = files();
    const Members members = {{"pdu/telnet.json", kTelnet}, {"pdu/users.json", "{\"users\":\"zzz\"}"}};
    EXPECT_EQ(settingsCustomUnpack(archiveAt(members).c_str(), "admin"), kSettingsImportRefused);
    EXPECT_EQ(files(), before);
    // Restores a loadable users record for the tests that follow.
    writeRaw(kPdu + "users.json", kUsers);
}

TEST(SettingsImport, AWriteThatFailsPutsEveryFileBack)
{
    writeCurrent();
    // No scripts folder here: the script's file can't be written.
    pdu_folder_remove(PDU_SCRIPTS_DIR);
    const auto before = files();
    const Members members = {
        {"pdu/telnet.json", kTelnet},
        {"pdu/scripts.json", "{\"scripts\":[{\"name\":\"s.py\",\"comment\":\"\",\"enabled\":false}]}"},
        {"scripts/s.py", "print(1)\n"},
    };
    const size_t mark = sandbox::logMark();
    // Telnet and scripts.json come before the script file that fails, so PutBack means those
    // writes were undone; the snapshot compare shows it.
    EXPECT_EQ(settingsImport(kSettingsSelectAll, archiveAt(members).c_str(), "admin"), kSettingsImportPutBack);
    EXPECT_EQ(files(), before);
    const std::string log = sandbox::logSynced().substr(mark);
    EXPECT_NE(log.find("failed: scripts/s.py can't be written"), std::string::npos) << log;
}

// Whether a process waits for a lock of the file at path.
bool lockWaitedFor(const std::string& path)
{
    // Gets the file's device and inode, which is how /proc/locks names files.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    std::ifstream in("/proc/locks");
    char key[64];
    // /proc/locks writes a file as major:minor:inode with the device numbers in hex; the spaces on
    // both sides keep inode 12 from matching 123.
    std::snprintf(key, sizeof key, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    const std::string inode = key;
    for (std::string line; std::getline(in, line);) {
        // Lines with -> are requests blocked behind a held lock, so a match means some process is
        // waiting on this file.
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    return false;
}

// An import of path run by a child process, held (by the file's writers'
// lock) at its write of kPdu + heldAt, after the files before it are written.
struct HeldImport {
    // Stays -1 if the lock was not taken; held() then reports false.
    pid_t pid = -1;
    std::unique_ptr<FileWriteLock> writers;
    std::string heldAt;

    HeldImport(const std::string& path, const std::string& at) : heldAt(at)
    {
        // This process takes the writers' lock first. The child's import then blocks when it
        // reaches this file, after writing the members before it.
        writers = std::make_unique<FileWriteLock>(kPdu + heldAt);
        if (!writers->held()) return;
        pid = fork();
        if (pid == 0) {
            // The result is negated so a code from 0 down to -255 fits in the exit status; release
            // negates it back, so -3 exits as 3 and returns as -3.
            _exit(-settingsImport(kSettingsSelectAll, path.c_str(), "admin"));
        }
        const auto giveUp = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(30));
        // Waits, up to a bounded deadline, until /proc/locks shows the child blocked on the lock
        // file.
        while (!held() && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool held() { return pid > 0 && lockWaitedFor(fileWriteLockPath(kPdu + heldAt)); }
    // The import's result once it goes on.
    int release()
    {
        // Dropping the lock lets the child go on. A failed wait or a death by signal gives 1,
        // which no negated exit status can produce.
        writers.reset();
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
        return -WEXITSTATUS(status);
    }
    void kill()
    {
        ::kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        writers.reset();
    }
};

TEST(SettingsImport, AnImportKilledBetweenItsWritesIsPutBackBeforeTheNextOne)
{
    // The archive brings users too, whose account step the import never
    // reached; in the second round another writer changes the users after
    // the kill, before the next import.
    std::string otherUsers = kUsers;
    // 12 is the length of the text "comment":"" so the empty comment becomes other.
    otherUsers.replace(otherUsers.find("\"comment\":\"\""), 12, "\"comment\":\"other\"");
    for (const bool usersChanged : {false, true}) {
        writeCurrent();
        std::string imported = kUsers;
        imported.replace(imported.find("\"comment\":\"\""), 12, "\"comment\":\"imported\"");
        const Members members = {
            {"pdu/info.json", "{\"name\":\"imported\"}"}, {"pdu/telnet.json", kTelnet}, {"pdu/users.json", imported}};
        // The member order puts info before telnet, so the hold leaves info written and neither
        // telnet nor the users step reached.
        HeldImport import(archiveAt(members), "telnet.json");
        ASSERT_TRUE(import.held()) << "the import never reached its second write";
        // Shows that the first write happened before the kill.
        ASSERT_EQ(readAll(kPdu + "info.json"), "{\"name\":\"imported\"}");
        import.kill();
        if (usersChanged) {
            writeRaw(kPdu + "users.json", otherUsers);
        }
        auto before = files();
        // Journal files under /.import/ belong to the killed import and are removed by the next
        // import's recovery, so they are left out of the expected state.
        std::erase_if(before, [](const auto& file) { return file.first.find("/.import/") != std::string::npos; });

        const std::string display = "{\"enabled\":1,\"rotated\":0,\"brightness\":50,\"timeout\":5}";
        // An import of display alone must first undo the killed import: info goes back to kept,
        // while users changed after the kill stay as the other writer left them.
        EXPECT_EQ(settingsImport(kSettingsSelectAll, archiveAt({{"pdu/display.json", display}}).c_str(), "admin"), 0);
        auto expected = before;
        expected[kPdu + "display.json"] = display;
        expected[kPdu + "info.json"] =
            "{\"name\":\"kept\",\"address\":\"\",\"owner\":\"\",\"responsible\":\"\",\"installer\":\"\"}";
        EXPECT_EQ(files(), expected) << usersChanged;
        unlink((kPdu + "display.json").c_str());
    }
}

// An importer that ends right after its users step took the users (the
// record saved, the accounts made) and before its own end: the import is
// kept whole, its other files with its users.
TEST(SettingsImport, AnImportCutAfterItsUsersWereTakenIsKeptWhole)
{
    writeCurrent();
    const std::string imported =
        "{\"users\":[{\"name\":\"admin\",\"role\":1,\"enabled\":true,\"passwordIsSet\":true,\"comment\":\"\"},"
        "{\"name\":\"cut1\",\"role\":4,\"enabled\":true,\"passwordIsSet\":false,\"comment\":\"\"}]}";
    const std::string path = archiveAt({{"pdu/info.json", "{\"name\":\"imported\"}"}, {"pdu/users.json", imported}});
    const pid_t pid = fork();
    if (pid == 0) {
        // The hook kills the importer right after its users step commits and before the import
        // ends.
        userStepCommitHook([] { raise(SIGKILL); });
        _exit(-settingsImport(kSettingsSelectAll, path.c_str(), "admin"));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the importer ended in its users step's end";
    // Recovery finds the users already taken and keeps the whole import instead of putting files
    // back.
    settingsImportRecover();
    UsersConfig record{};
    ASSERT_EQ(userSettingsLoad(&record), 0);
    EXPECT_NE(userGetByName(&record, "cut1"), nullptr);
    EXPECT_EQ(readAll(kPdu + "info.json"), "{\"name\":\"imported\"}") << "the other files stay with the users";
    UserStep remove;
    // Removes cut1 through an ordinary users step, so later tests start with admin alone.
    EXPECT_EQ(userStepRun(&remove, [](UsersConfig& r, UserStep&) -> int { return userRemoveFromConfig(&r, "cut1"); }),
              USER_STATUS_OK);
    writeCurrent();
}

// A stored record that lists a name twice (an older build's import could
// store one) is mended where it is read: the owner's entry, else the first,
// the dropped one logged once; a change goes through and stores it mended,
// and a change that would list a name twice is still refused.
TEST(UsersRecord, ANameListedTwiceIsMendedWhereItIsRead)
{
    // The JSON text of one user with a password set and an empty comment.
    const auto entry = [](const char* name, int role, bool enabled) {
        return std::string("{\"name\":\"") + name + "\",\"role\":" + std::to_string(role) +
            ",\"enabled\":" + (enabled ? "true" : "false") + ",\"passwordIsSet\":true,\"comment\":\"\"}";
    };
    struct Case {
        const char* what;
        std::string stored;
        std::vector<std::pair<std::string, int>> read;  // name, role
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"the owner after a disabled admin of his name",
         "{\"users\":[" + entry("admin", 2, false) + "," + entry("u1", 4, true) + "," + entry("admin", 1, true) + "]}",
         {{"admin", 1}, {"u1", 4}},
         "Users settings list user \"admin\" twice: its entry with role admin, disabled, dropped"},
        {"two entries of an observer",
         "{\"users\":[" + entry("admin", 1, true) + "," + entry("u1", 4, true) + "," + entry("u1", 3, true) + "]}",
         {{"admin", 1}, {"u1", 4}},
         "Users settings list user \"u1\" twice: its entry with role operator, enabled, dropped"},
    };
    for (const Case& c : cases) {
        writeRaw(kPdu + "users.json", c.stored);
        const size_t mark = sandbox::logMark();
        UsersConfig record{};
        ASSERT_EQ(userSettingsLoad(&record), 0) << c.what;
        // A second load must neither log the dropped entry again nor write anything.
        ASSERT_EQ(userSettingsLoad(&record), 0) << c.what;
        std::vector<std::pair<std::string, int>> read;
        // The enabled owner admin is kept over a disabled admin even when that admin is listed
        // first; for u1 the first entry is kept and the later one is dropped.
        for (int i = 0; i < record.userNum; ++i) read.emplace_back(record.users[i].name, record.users[i].role);
        EXPECT_EQ(read, c.read) << c.what;
        EXPECT_TRUE(record.users[0].enabled) << c.what;
        EXPECT_EQ(readAll(kPdu + "users.json"), c.stored) << c.what << ": a read writes nothing";
        const std::string log = sandbox::logSynced().substr(mark);
        const size_t at = log.find(c.logged);
        EXPECT_NE(at, std::string::npos) << c.what << "\n" << log;
        EXPECT_EQ(log.find(c.logged, at + 1), std::string::npos) << c.what << ": logged once";
        // A change that lists the name twice is refused; another goes through, stored mended.
        UserStep twice;
        EXPECT_EQ(userStepRun(&twice,
                              [](UsersConfig& r, UserStep&) -> int {
                                  // Appends a copy of entry 1 so a name appears twice; the step
                                  // must refuse with NAME_TAKEN and leave the stored file
                                  // unchanged byte for byte.
                                  r.users[r.userNum] = r.users[1];
                                  ++r.userNum;
                                  return USER_STATUS_OK;
                              }),
                  USER_STATUS_NAME_TAKEN)
            << c.what;
        EXPECT_EQ(readAll(kPdu + "users.json"), c.stored) << c.what;
        UserStep comment;
        EXPECT_EQ(userStepRun(&comment,
                              [](UsersConfig& r, UserStep&) -> int {
                                  // A harmless change goes through, and its save writes the mended
                                  // list.
                                  pduCopyField(r.users[1].comment, "mended");
                                  return USER_STATUS_OK;
                              }),
                  USER_STATUS_OK)
            << c.what;
        const std::string stored = readAll(kPdu + "users.json");
        for (const auto& [name, role] : c.read) {
            const std::string key = "\"name\":\"" + name + "\"";
            // A second search past the first hit must find nothing, so each name is stored once.
            EXPECT_EQ(stored.find(key, stored.find(key) + 1), std::string::npos) << c.what << ": stored once: " << name;
        }
    }
    writeCurrent();
}

TEST(SettingsImport, ThePutBackKeepsAChangeMadeDuringTheImport)
{
    writeCurrent();
    pdu_folder_remove(PDU_SCRIPTS_DIR);  // the script's write fails
    const Members members = {
        {"pdu/guard.json", "{\"enabled\":true,\"alarm\":{\"delay\":5,\"time\":60}}"},
        {"pdu/telnet.json", kTelnet},
        {"pdu/scripts.json", "{\"scripts\":[{\"name\":\"s.py\",\"comment\":\"\",\"enabled\":false}]}"},
        {"scripts/s.py", "print(1)\n"},
    };
    // The import writes guard before it blocks at telnet, so the save below replaces the import's
    // guard file.
    HeldImport import(archiveAt(members), "telnet.json");
    ASSERT_TRUE(import.held());
    // A page's save that takes no change lock, while the import waits.
    GuardConfig guard{};
    guardConfigDefaults(&guard);
    guard.delayS = 42;
    ASSERT_EQ(guardConfigSave(&guard), 0);
    const std::string saved = readAll(kPdu + "guard.json");
    // The script write fails and the import is put back: guard keeps the other writer's later
    // save, not the pre-import file, while telnet returns to its old content.
    EXPECT_EQ(import.release(), kSettingsImportPutBack);
    EXPECT_EQ(readAll(kPdu + "guard.json"), saved) << "the later save is kept";
    EXPECT_EQ(readAll(kPdu + "telnet.json"), "{\"enable\":false,\"port\":23}");
    unlink((kPdu + "guard.json").c_str());
}

// A writer that takes no change lock changes a file the import has yet to
// write: the import fails whole, and that change stays.
TEST(SettingsImport, AFileChangedBeforeTheImportReachesItFailsTheImportWhole)
{
    writeCurrent();
    const auto before = files();
    const Members members = {{"pdu/info.json", "{\"name\":\"imported\"}"}, {"pdu/telnet.json", kTelnet}};
    HeldImport import(archiveAt(members), "telnet.json");
    ASSERT_TRUE(import.held());
    // (Written here in place: a load and save by this process would end its
    // own hold, fcntl locks being the process's.)
    const size_t mark = sandbox::logMark();
    const std::string saved = "{\"enable\":false,\"port\":2525}";
    writeRaw(kPdu + "telnet.json", saved);
    // Telnet changed after the import began but before it was written, so the import fails as a
    // whole: info is put back and the other writer's telnet stays.
    EXPECT_EQ(import.release(), kSettingsImportPutBack);
    auto expected = before;
    expected[kPdu + "telnet.json"] = saved;
    EXPECT_EQ(files(), expected);
    const std::string log = sandbox::logSynced().substr(mark);
    EXPECT_NE(log.find("failed: pdu/telnet.json was changed meanwhile by another writer"), std::string::npos) << log;
}

// Backups of an import that ended before it wrote its index go with the
// next settling, not only with the next import.
TEST(SettingsImport, BackupsLeftWithoutAnIndexAreRemoved)
{
    writeCurrent();
    // The import journal lives under the settings root; a backup named 0 with no index is left
    // behind by an import that died before writing its index.
    const std::string journal = PDU_SETTINGS_ROOT "/.import";
    mkdir(journal.c_str(), 0700);
    writeRaw(journal + "/0", "{\"name\":\"kept\"}");
    // Recovery on its own, with no import after it, must remove the orphaned backup.
    settingsImportRecover();
    EXPECT_NE(access((journal + "/0").c_str(), F_OK), 0);
}

// A reset is a change like any other: it waits for a writer that holds a
// file's change lock, and goes onto what that writer saved.
TEST(SettingsImport, AResetWaitsForAWriterOfItsFiles)
{
    writeCurrent();
    const std::string info = kPdu + "info.json";
    // This process holds info.json's change lock, so the child's reset must block on it.
    auto writer = std::make_unique<SettingsChangeLock>(info.c_str());
    ASSERT_TRUE(writer->held());
    const pid_t pid = fork();
    if (pid == 0) {
        // The selection sets only the first group, which the checks below show covers info.json
        // but not telnet.json; the child turns success into status 0.
        _exit(settingsDefault(SettingsSelection{1, 0, 0, 0, 0, 0, 0, 0}, false, nullptr) == 0 ? 0 : 1);
    }
    const auto giveUp = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(30));
    while (!lockWaitedFor(settingsChangeLockPath(info.c_str())) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(lockWaitedFor(settingsChangeLockPath(info.c_str()))) << "the reset did not wait";
    // Saved while the reset waits. The reset then removes the file, which shows it ran after this
    // save.
    writeRaw(info, "{\"name\":\"saved meanwhile\"}");  // the writer's save
    writer.reset();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(access(info.c_str(), F_OK), 0) << "the reset comes after the save";
    EXPECT_EQ(readAll(kPdu + "telnet.json"), "{\"enable\":false,\"port\":23}") << "another group's file stays";
}

TEST(SettingsImport, AFullDiskDuringTheWritesPutsEveryFileBack)
{
    writeCurrent();
    const std::string root = "/home/system/settings";
    const auto kept = files();
    // The settings on a small disk of their own (the sandbox gives the test its own mounts).
    ASSERT_EQ(mount("tmpfs", root.c_str(), "tmpfs", 0, "size=256k,mode=755"), 0) << std::strerror(errno);
    mkdir(kPdu.c_str(), 0755);
    for (const auto& [path, data] : kept) {
        // Only files under the pdu folder are copied onto the new disk, and the snapshot is taken
        // afterwards on the mounted tree.
        if (path.rfind(kPdu, 0) == 0) writeRaw(path, data);
    }
    const auto before = files();
    const Members members = {{"pdu/info.json", "{\"name\":\"imported\",\"owner\":\"" + std::string(40, 'o') + "\"}"},
                             {"pdu/telnet.json", kTelnet}};
    HeldImport import(archiveAt(members), "telnet.json");
    ASSERT_TRUE(import.held());
    {
        // Something else fills the disk meanwhile.
        const int fd = open((root + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, 'f');
        // Writes 4 KiB blocks until a write fails, leaving no room for the writes the import has
        // yet to make.
        while (write(fd, block.data(), block.size()) > 0) {}
        close(fd);
    }
    // release waits for the child, so the put-back itself runs while the disk is still full; the
    // filler is removed only before the compare.
    EXPECT_EQ(import.release(), kSettingsImportPutBack);
    unlink((root + "/filler").c_str());
    EXPECT_EQ(files(), before);
    ASSERT_EQ(umount(root.c_str()), 0);
}

TEST(SettingsImport, AHardLinkAtAScriptsNameIsNeitherReadNorExported)
{
    writeCurrent();
    writeRaw(kPdu + "scripts.json", "{\"scripts\":[{\"name\":\"s.py\",\"comment\":\"\",\"enabled\":false}]}");
    mkdir("/home/scriptuser", 0755);
    mkdir(PDU_SCRIPTS_DIR, 0755);
    writeRaw("/home/scriptuser/secret", "root's own\n");
    const std::string script = std::string(PDU_SCRIPTS_DIR) + "/s.py";
    unlink(script.c_str());
    // The script's name now shares an inode with a file outside the scripts folder, giving it a
    // link count of 2.
    ASSERT_EQ(link("/home/scriptuser/secret", script.c_str()), 0);
    char text[64];
    size_t length = 0;
    EXPECT_EQ(scriptFileRead("s.py", text, sizeof text, &length), SCRIPT_ERR_FAILURE);
    // The read is refused and reports EMLINK for the linked file.
    EXPECT_EQ(errno, EMLINK);
    ASSERT_EQ(settingsExport(kSettingsSelectAll, "/tmp/linked.set"), 0);
    std::vector<SettingsArchiveFile> members;
    std::string error;
    // The export itself succeeds, but no member may be the script or carry the linked file's bytes
    // under any name.
    ASSERT_TRUE(settingsArchiveParse(readAll("/tmp/linked.set"), &members, &error)) << error;
    for (const SettingsArchiveFile& m : members) {
        EXPECT_NE(m.name, "scripts/s.py");
        EXPECT_EQ(m.data.find("root's own"), std::string::npos) << m.name;
    }
    unlink(script.c_str());
    unlink("/home/scriptuser/secret");
}

// The scripts folder stands in the scripts account's home: the account can
// put a link to any folder in its place. Nothing is then stored, removed,
// listed or read through it.
TEST(SettingsImport, AScriptsFolderTurnedIntoALinkLeadsNowhere)
{
    writeCurrent();
    writeRaw(kPdu + "scripts.json", "{\"scripts\":[{\"name\":\"victim.py\",\"comment\":\"\",\"enabled\":false}]}");
    mkdir("/home/scriptuser", 0755);
    const std::string elsewhere = "/home/scriptuser/elsewhere";  // stands for /etc
    mkdir(elsewhere.c_str(), 0700);
    writeRaw(elsewhere + "/victim.py", "root's own\n");
    rename(PDU_SCRIPTS_DIR, "/home/scriptuser/moved");
    // The scripts folder is now a symbolic link to a folder the scripts account made.
    ASSERT_EQ(symlink(elsewhere.c_str(), PDU_SCRIPTS_DIR), 0);
    const auto listing = [&] {
        std::vector<std::string> names;
        DIR* d = opendir(elsewhere.c_str());
        // A folder that cannot be opened gives an empty listing instead of reaching readdir with
        // null.
        while (dirent* e = d ? readdir(d) : nullptr) {
            names.push_back(e->d_name);
        }
        if (d) closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = listing();

    ASSERT_EQ(settingsExport(kSettingsSelectAll, "/tmp/elsewhere.set"), 0);
    std::vector<SettingsArchiveFile> members;
    std::string error;
    ASSERT_TRUE(settingsArchiveParse(readAll("/tmp/elsewhere.set"), &members, &error)) << error;
    for (const SettingsArchiveFile& m : members) {
        EXPECT_NE(m.name, "scripts/victim.py");
        EXPECT_EQ(m.data.find("root's own"), std::string::npos) << m.name;
    }
    // Removing or storing a script file through the link fails, while removing the script's entry
    // from the settings list still succeeds.
    EXPECT_NE(scriptFileRemove("victim.py"), 0);
    EXPECT_NE(scriptFileStore("new.py", "x", 1), SCRIPT_OK);
    ScriptsConfig config{};
    ASSERT_EQ(scriptsConfigLoad(&config), 0);
    ASSERT_EQ(config.number, 1);
    EXPECT_EQ(scriptRemove(&config, 0), SCRIPT_OK);
    // A script fetched from a stick is not placed there either.
    mkdir("/run/media", 0755);
    mkdir("/run/media/storage0", 0755);
    ASSERT_EQ(mount("tmpfs", "/run/media/storage0", "tmpfs", 0, "size=1m"), 0);
    writeRaw("/run/media/storage0/fetched.py", "print(1)\n");
    // Loading a script from the mounted storage must fail too; the target folder's listing and its
    // file stay as they were.
    EXPECT_NE(scriptLoadFromStorage(&config, "fetched.py", 0), SCRIPT_OK);
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(readAll(elsewhere + "/victim.py"), "root's own\n");

    // MNT_DETACH unmounts lazily, even if something still uses the mount.
    ASSERT_EQ(umount2("/run/media/storage0", MNT_DETACH), 0);
    unlink(PDU_SCRIPTS_DIR);
    rename("/home/scriptuser/moved", PDU_SCRIPTS_DIR);
    unlink((elsewhere + "/victim.py").c_str());
    rmdir(elsewhere.c_str());
}

TEST(SettingsImport, AnExportComesBackWhole)
{
    writeCurrent();
    // Areas as their own saves write them.
    DisplaySettings display{1, 1, 120, 9};
    ASSERT_EQ(displayConfigSave(&display), 0);
    GuardConfig guard{};
    guardConfigDefaults(&guard);
    guard.enable = 1;
    ASSERT_EQ(guardConfigSave(&guard), 0);
    TelnetConfig telnet{};
    ASSERT_TRUE(pduFileLoaded(telnetConfigLoad(&telnet)));
    telnet.port = 2424;
    ASSERT_EQ(telnetConfigSave(&telnet), 0);
    RadiusConfig radius{};
    pduCopyField(radius.server, "radius.example");
    pduCopyField(radius.secret, "s3cret");
    radius.port = 1812;
    ASSERT_EQ(radiusConfigSave(&radius), 0);
    PingwdgConfig ping{};
    ASSERT_TRUE(pduFileLoaded(pingwdgConfigLoad(&ping)));
    ASSERT_EQ(pingwdgConfigSave(&ping), 0);
    writeRaw("/home/system/settings/TZ", "UTC+3");
    // The snapshot right after the export is the state the import must bring back.
    ASSERT_EQ(settingsExport(kSettingsSelectAll, "/tmp/whole.set"), 0);
    const auto exported = files();

    // After the export, four areas change: display brightness, guard turned off, radius removed
    // and TZ reset.
    display.brightness = 60;
    ASSERT_EQ(displayConfigSave(&display), 0);
    guard.enable = 0;
    ASSERT_EQ(guardConfigSave(&guard), 0);
    unlink((kPdu + "radius.json").c_str());
    writeRaw("/home/system/settings/TZ", "UTC");
    EXPECT_EQ(settingsImport(kSettingsSelectAll, "/tmp/whole.set", "admin"), 0);
    auto now = files();
    for (auto& [path, data] : now) {
        // Files under profiles and logs folders are not compared; every other file must match its
        // exported bytes, and a file absent at export must show as (none).
        if (path.find("/profiles/") == std::string::npos && path.find("/logs/") == std::string::npos) {
            EXPECT_EQ(data, exported.count(path) ? exported.at(path) : "(none)") << path;
        }
    }
    struct stat st {};
    ASSERT_EQ(stat((kPdu + "radius.json").c_str(), &st), 0);
    // radius.json was recreated by the import, which must give it the 0600 mode its own save uses.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a secret's file is its owner's, as its save makes it";
}

// Values an older build or another front end stored, which today's rules
// refuse: the controller runs with them, and its own archive brings them
// back. Another such value, or the same at another place, is still refused.
TEST(SettingsImport, AControllersOwnArchiveComesBackWithWhatItStores)
{
    writeCurrent();
    // The info text holds a byte that is not UTF-8, an escaped control character in address and a
    // 60-character installer; acs holds a card wider than 32 bits and scripts a name of no script.
    // All of these are refused from outside.
    const std::string info = "{\"name\":\"r\xfc"
                             "ck\",\"address\":\"a\\u0007b\",\"owner\":\"\",\"responsible\":\"\","
                             "\"installer\":\"" +
        std::string(60, 'i') + "\"}";
    const std::string acs = "{\"users\":[{\"name\":\"u\",\"cardID\":1099511627776}]}";
    writeRaw(kPdu + "info.json", info);
    writeRaw(kPdu + "acs.json", acs);
    writeRaw(kPdu + "scripts.json", "{\"scripts\":[{\"name\":\"run.sh\",\"comment\":\"\",\"enabled\":false}]}");
    ASSERT_EQ(settingsExport(kSettingsSelectAll, "/tmp/own.set"), 0);
    auto exported = files();
    // The installer past its field as the loader reads it (cut); the values
    // it takes as they stand, as stored.
    std::string cut = info;
    // The loader keeps 50 of the 60 installer characters, so the export carries the cut text and
    // the expected file is cut to match.
    cut.replace(cut.find(std::string(60, 'i')), 60, std::string(50, 'i'));
    exported[kPdu + "info.json"] = cut;
    // Changed since the export, the stored values kept.
    std::string changed = info;
    changed.replace(changed.find("\"owner\":\"\""), 10, "\"owner\":\"new\"");
    writeRaw(kPdu + "info.json", changed);
    writeRaw(kPdu + "scripts.json", "{\"scripts\":[{\"name\":\"run.sh\",\"comment\":\"\",\"enabled\":true}]}");
    writeRaw(kPdu + "telnet.json", kTelnet);
    const size_t mark = sandbox::logMark();
    EXPECT_EQ(settingsImport(kSettingsSelectAll, "/tmp/own.set", "admin"), 0) << sandbox::logSynced().substr(mark);
    // The custom road, run after the whole one, must accept the same archive too.
    EXPECT_EQ(settingsCustomUnpack("/tmp/own.set", "admin"), 0) << sandbox::logSynced().substr(mark);
    EXPECT_EQ(files(), exported);

    // Each case differs from the stored state: another bad byte, the stored text in another field,
    // a text one character longer than stored, the stored card on another user.
    const std::vector<Refusal> cases = {
        {"another byte that is no UTF-8",
         {{"pdu/info.json",
           "{\"name\":\"r\xfe"
           "ck\"}"}},
         "pdu/info.json: name holds a control character or is not UTF-8"},
        {"the stored text at another place",
         {{"pdu/info.json", "{\"name\":\"a\\u0007b\"}"}},
         "pdu/info.json: name holds a control character or is not UTF-8"},
        {"a longer text than the stored one",
         {{"pdu/info.json", "{\"installer\":\"" + std::string(61, 'i') + "\"}"}},
         "pdu/info.json: installer is not taken as it stands"},
        {"the stored card given to another user",
         {{"pdu/acs.json", "{\"users\":[{\"name\":\"v\",\"cardID\":1099511627776}]}"}},
         "pdu/acs.json: the card of user \"v\" is beyond 32 bits"},
    };
    for (const Refusal& c : cases) {
        const size_t at = sandbox::logMark();
        EXPECT_EQ(settingsImport(kSettingsSelectAll, archiveAt(c.members).c_str(), "admin"), kSettingsImportRefused)
            << c.what;
        EXPECT_EQ(files(), exported) << c.what;
        const std::string log = sandbox::logSynced().substr(at);
        EXPECT_NE(log.find("refused: " + c.reason), std::string::npos) << c.what << "\n" << log;
    }
    writeCurrent();
    unlink((kPdu + "acs.json").c_str());
}

// The text the area's loader and save make of what is stored at path now
// (the file as the controller reads it), and whether it loads.
std::string asRead(const std::string& path, const std::function<int()>& loadAndSave)
{
    SettingsPreview preview;
    const int rc = loadAndSave();
    const SettingsPreview::Save* save = preview.saved(path);
    return rc == 0 && save ? save->text : "(does not load)";
}

template <class Record, int (*Load)(Record*), int (*Save)(const Record*)>
int loadAndSave()
{
    // The record is kept on the heap; a failed load returns its own code without saving.
    auto record = std::make_unique<Record>();
    const int rc = Load(record.get());
    return rc == PDU_FILE_OK ? Save(record.get()) : rc;
}

// The members of the archive at path, by name.
std::map<std::string, std::string> members(const std::string& path)
{
    std::vector<SettingsArchiveFile> parsed;
    std::string error;
    // A parse failure fails the calling test; a name listed twice keeps the later data.
    EXPECT_TRUE(settingsArchiveParse(readAll(path), &parsed, &error)) << error;
    std::map<std::string, std::string> out;
    for (const SettingsArchiveFile& f : parsed) out[f.name] = f.data;
    return out;
}

std::vector<std::pair<std::string, int>> userList()
{
    UsersConfig record{};
    userSettingsLoad(&record);
    std::vector<std::pair<std::string, int>> out;
    // Name and role of each user as the loader reads the record.
    for (int i = 0; i < record.userNum; ++i) out.emplace_back(record.users[i].name, record.users[i].role);
    return out;
}

// States the controller's stored files hold and its readers mend (cut,
// mend or default): each export carries the file as it is read, and its
// import, on a controller that stores it otherwise, gives the state the
// exporting controller read, on every road of the library (whole, custom
// settings). A backup taken before (the file as stored): a users record
// listing a name twice comes back as it is read, its dropped entries
// named; a state no stored file holds past today's check is still refused
// from outside (it passes only as this controller stores it now).
TEST(SettingsImport, AStoredStateTheReadersMendIsExportedAsItIsReadAndComesBack)
{
    const auto entry = [](const char* name, int role, bool enabled) {
        return std::string("{\"name\":\"") + name + "\",\"role\":" + std::to_string(role) +
            ",\"enabled\":" + (enabled ? "true" : "false") + ",\"passwordIsSet\":true,\"comment\":\"\"}";
    };
    const auto usersOf = [](std::vector<std::string> entries) {
        std::string list;
        for (const std::string& e : entries) list += (list.empty() ? "" : ",") + e;
        return "{\"users\":[" + list + "]}";
    };
    // The users as the controller reads them (a user whose account an
    // import makes comes in disabled, without a password: names and roles).
    const auto usersRead = [] {
        std::string out;
        for (const auto& [name, role] : userList()) out += name + ":" + std::to_string(role) + " ";
        return out;
    };
    // The accounts back to the owner alone.
    const auto usersBack = [] {
        UserStep back;
        back.whole = true;
        // The step's change parses kUsers over the record and reports LOAD_FAILED if it does not
        // parse.
        userStepRun(&back, [](UsersConfig& r, UserStep&) -> int {
            return userSettingsParse(kUsers.data(), kUsers.size(), &r) == 0 ? USER_STATUS_OK : USER_STATUS_LOAD_FAILED;
        });
    };
    const auto infoRead = [] {
        return asRead(kPdu + "info.json", loadAndSave<InfoConfig, infoConfigLoad, infoConfigSave>);
    };
    const auto displayRead = [] {
        return asRead(kPdu + "display.json", loadAndSave<DisplaySettings, displayConfigLoad, displayConfigSave>);
    };
    const auto guardRead = [] {
        return asRead(kPdu + "guard.json", loadAndSave<GuardConfig, guardConfigLoad, guardConfigSave>);
    };
    const auto pingRead = [] {
        return asRead(kPdu + "pingwdg.json", loadAndSave<PingwdgConfig, pingwdgConfigLoad, pingwdgConfigSave>);
    };
    const auto lanRead = [] { return asRead(kPdu + "lan.json", loadAndSave<LanConfig, lanConfigLoad, lanConfigSave>); };
    // A one-interface network file whose dns list the caller supplies.
    const auto lan = [](const std::string& dns) {
        return "{\"activeIfaceNum\":1,\"iface\":[{\"ip\":\"192.168.0.2\",\"mask\":\"255.255.255.0\","
               "\"gate\":\"192.168.0.1\",\"dhcp\":false}],\"bridged\":false,\"dns\":[" +
            dns + "]}";
    };
    const auto zoneRead = [] {
        // Reads the stored zone as whole hours and turns it back into text, so a stored UTC+13
        // shows what the reader makes of it.
        int8_t hours = 0;
        tzGet(&hours);
        char text[8];
        tzTextOf(hours, text, sizeof text);
        return std::string(text);
    };
    struct Case {
        const char* what;
        std::string file;  // under the settings root
        std::string stored;
        std::string elsewhere;              // what the importing controller stores there
        std::function<std::string()> read;  // the file as the controller reads it
        const char* exported;               // "as read", "as stored" or "left out"
        std::vector<std::string> twice;     // a backup as stored: the entries it leaves out, named
        std::string refused;                // or why it refuses it (empty: it takes it)
    };
    const std::string owner = entry("admin", 1, true);
    // Each case pairs a raw stored state with what the importing controller stores in its place,
    // how the export must carry it, and what a raw backup of it gets.
    const std::vector<Case> cases = {
        {"the owner listed again as a disabled admin",
         "pdu/users.json",
         usersOf({owner, entry("adm2", 2, true), entry("u1", 4, true), entry("admin", 2, false)}),
         kUsers,
         usersRead,
         "as read",
         {"admin"},
         ""},
        {"a user listed twice with two roles",
         "pdu/users.json",
         usersOf({owner, entry("u1", 4, true), entry("u1", 3, true)}),
         kUsers,
         usersRead,
         "as read",
         {"u1"},
         ""},
        {"an observer of the owner's name before him",
         "pdu/users.json",
         usersOf({"{\"name\":\"admin\",\"role\":4,\"enabled\":true,\"passwordIsSet\":false,\"comment\":\"\"}", owner}),
         usersOf({owner, entry("u2", 4, true)}),
         usersRead,
         "as read",
         {"admin"},
         ""},
        {"an installer past its field",
         "pdu/info.json",
         "{\"name\":\"n\",\"installer\":\"" + std::string(60, 'i') + "\"}",
         "{\"name\":\"other\"}",
         infoRead,
         "as read",
         {},
         "pdu/info.json: installer is not taken as it stands"},
        {"a zone past twelve hours", "TZ", "UTC+13", "UTC-2", zoneRead, "as read", {}, "TZ is not a time zone"},
        {"display settings out of range (the defaults apply)",
         "pdu/display.json",
         "{\"enabled\":1,\"rotated\":0,\"brightness\":300,\"timeout\":5}",
         "{\"enabled\":1,\"rotated\":1,\"brightness\":90,\"timeout\":7}",
         displayRead,
         "left out",
         {},
         "pdu/display.json does not load"},
        {"an alarm delay past its range",
         "pdu/guard.json",
         "{\"enabled\":true,\"alarm\":{\"delay\":70000,\"time\":60}}",
         "{\"enabled\":false,\"alarm\":{\"delay\":5,\"time\":60}}",
         guardRead,
         "as read",
         {},
         "pdu/guard.json: alarm.delay is not taken as it stands"},
        {"a ping period past its range",
         "pdu/pingwdg.json",
         "{\"enable\":false,\"server\":\"192.0.2.1\",\"poll_period\":300,\"poll_tries\":3}",
         "{\"enable\":false,\"server\":\"192.0.2.2\",\"poll_period\":10,\"poll_tries\":3}",
         pingRead,
         "as read",
         {},
         "pdu/pingwdg.json: poll_period is not taken as it stands"},
        {"a third name server",
         "pdu/lan.json",
         lan("\"192.168.0.1\",\"\",\"192.168.0.9\""),
         lan("\"192.168.0.7\",\"\""),
         lanRead,
         "as read",
         {},
         "pdu/lan.json: dns (more entries than it holds)"},
        {"values taken as they stand",
         "pdu/info.json",
         "{\"name\":\"n\",\"location\":\"kept, read by nothing\"}",
         "{\"name\":\"other\"}",
         infoRead,
         "as stored",
         {},
         ""},
    };
    const std::string settings = "/home/system/settings/";
    for (const Case& c : cases) {
        usersBack();
        writeCurrent();
        // Written raw, as an older build or another front end could store it; read captures the
        // state the controller makes of it.
        writeRaw(settings + c.file, c.stored);
        const std::string read = c.read();
        ASSERT_EQ(settingsExport(kSettingsSelectAll, "/tmp/as-read.set"), 0) << c.what;
        const auto exported = members("/tmp/as-read.set");
        const std::string archived = exported.count(c.file) ? exported.at(c.file) : "(left out)";
        // For example, the display case with brightness 300 is left out, the info case with an
        // unknown location member is archived byte for byte, and the other cases carry the
        // reader's version.
        const std::string how = archived == "(left out)" ? "left out" : archived == c.stored ? "as stored" : "as read";
        EXPECT_EQ(how, c.exported) << c.what << ": " << archived;
        // Custom settings leave the network out.
        const auto takes = [&](const char* road) { return std::string(road) == "whole" || c.file != "pdu/lan.json"; };
        // Imported where the controller stores it otherwise: the state the exporter read.
        for (const char* road : {"whole", "custom"}) {
            writeRaw(settings + c.file, c.elsewhere);
            const std::string before = c.read();
            SettingsImportReport report;
            const size_t mark = sandbox::logMark();
            const int rc = std::string(road) == "whole"
                ? settingsImport(kSettingsSelectAll, "/tmp/as-read.set", "admin", &report)
                : settingsCustomUnpack("/tmp/as-read.set", "admin", &report);
            EXPECT_EQ(rc, 0) << c.what << ", " << road << ": " << report.failed << "\n"
                             << sandbox::logSynced().substr(mark);
            // A file that is left out or skipped by the road keeps the importer's own state;
            // otherwise the importer must read what the exporter read.
            EXPECT_EQ(c.read(), how == "left out" || !takes(road) ? before : read) << c.what << ", " << road;
            // An export made from the mended read never lists a name twice.
            EXPECT_TRUE(report.usersListedTwice.empty()) << c.what << ": the export lists no user twice";
        }
        // A backup taken before: the file as stored.
        writeRaw(settings + c.file, c.elsewhere);
        const std::string before = c.read();
        // The raw stored text as an archive member stands for a backup made by copying the file.
        const std::string backup = archiveAt({{c.file, c.stored}});
        for (const char* road : {"whole", "custom"}) {
            SettingsImportReport report;
            const size_t mark = sandbox::logMark();
            const int rc = std::string(road) == "whole"
                ? settingsImport(kSettingsSelectAll, backup.c_str(), "admin", &report)
                : settingsCustomUnpack(backup.c_str(), "admin", &report);
            const std::string log = sandbox::logSynced().substr(mark);
            // The custom road with lan.json accepts the backup and changes nothing.
            if (!takes(road)) {
                EXPECT_EQ(rc, 0) << c.what << ", " << road;
                EXPECT_EQ(c.read(), before) << c.what << ", " << road;
            } else if (c.refused.empty()) {
                EXPECT_EQ(rc, 0) << c.what << ", " << road << ": " << report.failed;
                EXPECT_EQ(c.read(), read) << c.what << ", " << road;
                // Accepted backups must report each name whose second entry was dropped, and the
                // log must name it.
                EXPECT_EQ(report.usersListedTwice, c.twice) << c.what << ", " << road;
                if (!c.twice.empty()) {
                    EXPECT_NE(log.find("left out as a name's second entry: " + c.twice.front()), std::string::npos)
                        << c.what << ", " << road << "\n"
                        << log;
                }
            } else {
                // Refused backups keep the importer's state and report the same reason an outside
                // archive gets.
                EXPECT_EQ(rc, kSettingsImportRefused) << c.what << ", " << road;
                EXPECT_EQ(report.failed.rfind(c.refused, 0), 0u) << c.what << ", " << road << ": " << report.failed;
                EXPECT_EQ(c.read(), before) << c.what << ", " << road;
            }
        }
    }
    // A file the scripts account left in its folder that the scripts
    // settings do not list is no script: the export leaves it out (a backup
    // that holds one is refused, as any archive of a script not listed).
    writeCurrent();
    mkdir("/home/scriptuser", 0755);
    mkdir(PDU_SCRIPTS_DIR, 0755);
    const std::string stray = std::string(PDU_SCRIPTS_DIR) + "/stray.py";
    writeRaw(stray, "print(1)\n");
    ASSERT_EQ(settingsExport(kSettingsSelectAll, "/tmp/as-read.set"), 0);
    // The stray file is not exported, and the exported archive still imports.
    EXPECT_EQ(members("/tmp/as-read.set").count("scripts/stray.py"), 0u);
    EXPECT_EQ(settingsImport(kSettingsSelectAll, "/tmp/as-read.set", "admin"), 0);
    // An archive that does bring the unlisted file is refused.
    EXPECT_EQ(settingsImport(
                  kSettingsSelectAll,
                  archiveAt({{"pdu/scripts.json", "{\"scripts\":[]}"}, {"scripts/stray.py", "print(1)\n"}}).c_str(),
                  "admin"),
              kSettingsImportRefused);
    unlink(stray.c_str());
    // A name twice beside more users than the controller holds: refused as
    // any record past the limit, nothing of it taken.
    writeCurrent();
    std::vector<std::string> past = {owner, entry("admin", 2, false)};
    // The owner, a disabled admin duplicate and u1 to u15 make 2 + 15 = 17 entries; dropping the
    // duplicate would leave 16, yet the refusal given is the count's.
    for (int i = 1; i <= 15; ++i) past.push_back(entry(("u" + std::to_string(i)).c_str(), 4, true));
    SettingsImportReport report;
    EXPECT_EQ(
        settingsImport(kSettingsSelectAll, archiveAt({{"pdu/users.json", usersOf(past)}}).c_str(), "admin", &report),
        kSettingsImportRefused);
    EXPECT_EQ(report.failed, "pdu/users.json lists 17 users, more than the 16 the controller holds");
    EXPECT_EQ(readAll(kPdu + "users.json"), kUsers);
    // Removes the files the cases wrote.
    for (const char* file : {"TZ", "pdu/display.json", "pdu/guard.json", "pdu/pingwdg.json", "pdu/lan.json"}) {
        unlink((settings + file).c_str());
    }
    usersBack();
    writeCurrent();
}

// A profile is the controller's own archive of what it stored: it comes
// back with those values when they changed since, as no outside archive does.
TEST(SettingsImport, AProfileComesBackWithWhatTheControllerStoredWhenItWasMade)
{
    writeCurrent();
    const std::string info = "{\"name\":\"r\xfc"
                             "ck\",\"address\":\"a\\u0007b\",\"owner\":\"\",\"responsible\":\"\","
                             "\"installer\":\"" +
        std::string(60, 'i') + "\"}";
    writeRaw(kPdu + "info.json", info);
    writeRaw(kPdu + "acs.json", "{\"users\":[{\"name\":\"u\",\"cardID\":1099511627776}]}");
    pdu_folder_remove(PDU_PROFILES_DIR);
    // The first profile lands in slot1.set, which settingsProfileApply reaches as index 0.
    ASSERT_EQ(settingsProfileCreate("p", "c"), 0);
    const std::string profile = readAll(std::string(PDU_PROFILES_DIR) + "/slot1.set");
    writeRaw(kPdu + "info.json", "{\"name\":\"now\"}");
    writeRaw(kPdu + "acs.json", "{\"users\":[]}");
    const size_t mark = sandbox::logMark();
    // Applying the profile restores the stored info byte for byte, including values an outside
    // archive would be refused for.
    EXPECT_EQ(settingsProfileApply(0, "admin"), 0) << sandbox::logSynced().substr(mark);
    EXPECT_EQ(readAll(kPdu + "info.json"), info);
    // The same archive from outside finds none of it stored now.
    writeRaw(kPdu + "info.json", "{\"name\":\"now\"}");
    writeRaw("/tmp/profile.set", profile);
    // The same bytes as an outside archive are refused, because the values they bring are no
    // longer the ones stored.
    EXPECT_EQ(settingsCustomUnpack("/tmp/profile.set", "admin"), kSettingsImportRefused);
    EXPECT_EQ(readAll(kPdu + "info.json"), "{\"name\":\"now\"}");
    pdu_folder_remove(PDU_PROFILES_DIR);
    writeCurrent();
    unlink((kPdu + "acs.json").c_str());
}

// A factory outlet layout fetched by the console brings names under the
// front ends' rule, as an archive does.
TEST(FactoryLayout, NamesPassTheFrontEndsRule)
{
    // Builds a one-unit layout whose board name, model and single outlet name come from the
    // caller.
    const auto layout = [](const std::string& name, const std::string& model, const std::string& outlet) {
        return "{\"name\":\"" + name + "\",\"model\":\"" + model +
            "\",\"sw\":\"1\",\"mdu\":[{\"addr\":1,\"hi\":1,"
            "\"lo\":1,\"loads\":[{\"n\":\"" +
            outlet + "\",\"rt\":0,\"wd\":false,\"type\":0}]}]}";
    };
    static CpdusConfig record;
    // A UTF-8 letter in an outlet name is accepted; an escape in the outlet, a non-UTF-8 byte in
    // the name and an escaped newline in the model are refused as bad content.
    EXPECT_EQ(cpduFactoryConfigMake(layout("PDU", "M", "Socket \u00e4").c_str(), &record, 0), 0);
    EXPECT_EQ(cpduFactoryConfigMake(layout("PDU", "M", "a\\u001b[2Jb").c_str(), &record, 0), PDU_FILE_BAD_CONTENT);
    EXPECT_EQ(cpduFactoryConfigMake(layout("P\xfc", "M", "s").c_str(), &record, 0), PDU_FILE_BAD_CONTENT);
    EXPECT_EQ(cpduFactoryConfigMake(layout("PDU", "M\\n", "s").c_str(), &record, 2), PDU_FILE_BAD_CONTENT);
}

TEST(SettingsPreview, LoadersReadItsTextsAndSavesStayInIt)
{
    unlink((kPdu + "guard.json").c_str());
    {
        SettingsPreview preview;
        // Only one preview may be open on a thread at a time.
        ASSERT_TRUE(preview.open());
        SettingsPreview second;
        EXPECT_FALSE(second.open()) << "one at a time on a thread";
        // setText makes the loader read this text in place of the guard file, which is absent on
        // disk.
        preview.setText(kPdu + "guard.json", "{\"enabled\":true,\"alarm\":{\"delay\":7,\"time\":8}}");
        GuardConfig guard{};
        ASSERT_EQ(guardConfigLoad(&guard), 0);
        EXPECT_EQ(guard.delayS, 7);
        guard.delayS = 9;
        ASSERT_EQ(guardConfigSave(&guard), 0);
        ASSERT_NE(preview.saved(kPdu + "guard.json"), nullptr);
        EXPECT_EQ(preview.saved(kPdu + "guard.json")->text, "{\"enabled\":true,\"alarm\":{\"delay\":9,\"time\":8}}");
        // The guard save is not marked owner-only, while the radius save, which holds a secret,
        // is.
        EXPECT_FALSE(preview.saved(kPdu + "guard.json")->ownerOnly);
        RadiusConfig radius{};
        ASSERT_EQ(radiusConfigSave(&radius), 0);
        EXPECT_TRUE(preview.saved(kPdu + "radius.json")->ownerOnly);
        // Saves stay in the preview, so the guard file is still absent on disk.
        EXPECT_FALSE(pdu_file_exist((kPdu + "guard.json").c_str()));
        preview.forgetSaves();
        EXPECT_EQ(preview.saved(kPdu + "guard.json"), nullptr);
    }
    GuardConfig guard{};
    // Once the preview ends with its scope, the loader reads the disk again, finds no file and
    // gives defaults.
    EXPECT_EQ(guardConfigLoad(&guard), PDU_FILE_DEFAULTS) << "the preview ended with its scope";
}

TEST(Programs, AFileSizeLimitEndsTheWriter)
{
    const std::string path = "/tmp/limited.bin";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // head writes exactly 1000000 zero bytes to the descriptor it is given.
    const char* const argv[] = {"/usr/bin/head", "-c", "1000000", "/dev/zero", nullptr};
    // With a 4096-byte limit the writer is stopped and the result reports the file too large; at
    // most 4096 bytes reach the file.
    EXPECT_EQ(pduProgramRunToFdTimed(argv, fd, 60000, 4096), PDU_PROGRAM_FILE_TOO_LARGE);
    EXPECT_LE(lseek(fd, 0, SEEK_END), 4096);
    // The file is emptied and rewound so the second run's size is measured on its own.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    // A limit equal to the output size, 1000000, lets the writer finish, so a file exactly at the
    // limit is allowed.
    EXPECT_EQ(pduProgramRunToFdTimed(argv, fd, 60000, 1000000), 0) << "a file within the limit";
    EXPECT_EQ(lseek(fd, 0, SEEK_END), 1000000);
    close(fd);
    unlink(path.c_str());
}

}  // namespace
