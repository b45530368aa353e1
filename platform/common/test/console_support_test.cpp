// What the console and the web pages share in libcommon: the status-LED
// client, programs run without a shell, user operations, the small settings
// areas, event log files and the settings archive.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pdu/acs_files.h"
#include "pdu/archive.h"
#include "pdu/display.h"
#include "pdu/eventlog.h"
#include "pdu/files.h"
#include "pdu/info.h"
#include "pdu/lan.h"
#include "pdu/model.h"
#include "pdu/process.h"
#include "pdu/scripts.h"
#include "pdu/statled.h"
#include "pdu/tftp.h"
#include "pdu/users.h"
#include "pdu/util.h"
#include "pdusim/testkit.h"
#include "test_support.h"

namespace {

using testsupport::readAll;
using testsupport::writeRaw;

TEST(Statled, OneFixedDatagramPerRequest)
{
    const int server = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, PDU_STATLED_SOCKET_PATH);
    // bind fails when the path already exists, so a socket file left by an earlier run is removed
    // first.
    unlink(PDU_STATLED_SOCKET_PATH);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Before statledApiBegin there is no client socket, so a request fails and sends nothing.
    EXPECT_NE(statledServUserSet(0, 1, "admin"), 0) << "not open yet";
    ASSERT_EQ(statledApiBegin(), 0);
    // A 60-character name is sent cut to 50 characters, so the datagram is 2 header bytes + 50
    // name bytes + a terminating zero = 53 bytes, the size the first recv expects.
    EXPECT_EQ(statledServUserSet(1, STATLED_SERV_USER_LOGIN, std::string(60, 'u').c_str()), 0);
    // A first argument of 2 is refused and sends nothing, so the next datagram the server reads is
    // the logout.
    EXPECT_NE(statledServUserSet(2, STATLED_SERV_USER_LOGIN, "admin"), 0);
    EXPECT_EQ(statledServUserSet(0, STATLED_SERV_USER_LOGOUT, "admin"), 0);
    unsigned char buf[128];
    // The test expects the first byte to carry the request's first argument and the second byte 1
    // for a login (0 for the logout below), with the name from the third byte on.
    ASSERT_EQ(recv(server, buf, sizeof buf, 0), 53);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 2)), std::string(50, 'u'));
    ASSERT_EQ(recv(server, buf, sizeof buf, 0), 53);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 0);
    EXPECT_STREQ(reinterpret_cast<char*>(buf + 2), "admin");
    statledApiEnd();
    close(server);
}

// Each argument reaches the program as its own word: spaces, "$(...)" and quotes are passed
// through, and no shell runs them.
TEST(Process, ArgumentsReachTheProgramAsTheyAre)
{
    char out[256];
    const char* const echo[] = {"/bin/echo", "a b", "$(touch /tmp/p)", "';x", nullptr};
    EXPECT_EQ(pduProgramOutput(echo, out, sizeof out), 0);
    EXPECT_STREQ(out, "a b $(touch /tmp/p) ';x\n");
    // No shell ran, so the command substitution inside the argument never created the file.
    EXPECT_FALSE(pdu_file_exist("/tmp/p"));
    const char* const fail[] = {"/bin/false", nullptr};
    // pduProgramRun returns the program's exit status: /bin/false gives 1, and a program that
    // cannot be executed gives 127.
    EXPECT_EQ(pduProgramRun(fail, true), 1);
    const char* const missing[] = {"/nonexistent/program", nullptr};
    EXPECT_EQ(pduProgramRun(missing, true), 127);
    const char* const cat[] = {"/bin/sh", "-c", "cat > /tmp/in", nullptr};
    // The 7 bytes of "secret\n" go to the program's standard input, and here sh's cat writes them
    // to /tmp/in.
    EXPECT_EQ(pduProgramRunInput(cat, "secret\n", 7), 0);
    EXPECT_EQ(readAll("/tmp/in"), "secret\n");
}

// pduProgramSignal sends a signal to every process running the given executable and returns how
// many it reached: 0 when none runs it, -1 for a path that is not absolute.
TEST(Process, SignalReachesEveryProcessOfTheProgramOnly)
{
    char sleepPath[PATH_MAX];
    // Processes are matched by their executable, so the path is resolved first in case /bin/sleep
    // is a link.
    ASSERT_NE(realpath("/bin/sleep", sleepPath), nullptr);
    // They outlast the wait below however slow the machine is.
    const std::string sleepSeconds = std::to_string(pdusim::testkit::boundSeconds(120));
    pid_t children[2] = {};
    for (pid_t& child : children) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child replaces itself with sleep, so its executable is sleep's and no longer the
            // test's; _exit keeps a failed exec from running the parent's test code.
            execl(sleepPath, "sleep", sleepSeconds.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // Both have become the program (its executable, not ours).
    for (auto end = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(30));
         pduProgramSignal(sleepPath, 0) < 2 && std::chrono::steady_clock::now() < end;) {
        // Signal 0 only counts the matching processes: the loop polls every 10 ms until both
        // children have exec'd sleep or the deadline passes.
        usleep(10000);
    }
    EXPECT_EQ(pduProgramSignal("/nonexistent/program", SIGTERM), 0);
    EXPECT_EQ(pduProgramSignal("relative", SIGTERM), -1);
    // The signal reaches both sleep children, and the test process, whose executable is different,
    // is not signalled.
    EXPECT_EQ(pduProgramSignal(sleepPath, SIGTERM), 2);
    for (pid_t child : children) {
        int status = 0;
        // waitpid reaps each child and confirms that SIGTERM, not a normal exit, ended it.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
}

// Default users hold one entry, "admin"; checks run against that record.
TEST(Users, NamesPasswordsAndTheList)
{
    UsersConfig config;
    userSettingsDefaultsGet(&config);
    const struct {
        const char* name;
        int code;
    } names[] = {{"carol", USER_STATUS_OK},
                 {"_svc-2", USER_STATUS_OK},
                 {"", USER_STATUS_NAME_INVALID},
                 {"Carol", USER_STATUS_NAME_INVALID},
                 {"9lives", USER_STATUS_NAME_INVALID},
                 {"a b", USER_STATUS_NAME_INVALID},
                 {"x;rm", USER_STATUS_NAME_INVALID},
                 {"root", USER_STATUS_NAME_RESERVED},
                 {"admin", USER_STATUS_NAME_TAKEN},
                 {"abcdefghijklmnopqrstu", USER_STATUS_NAME_TOO_LONG}};
    for (const auto& n : names) {
        // Per the table, a name starts with a lowercase letter and may use lowercase letters,
        // digits, '_' and '-'; "root" is reserved, a listed name is taken, and 21 characters is
        // too long.
        EXPECT_EQ(checkUserNameIsValid(&config, n.name), n.code) << n.name;
    }
    for (const char* good : {"abcdefg1", "Pass-word-123456"}) {
        // Together with the rejected cases below, a password has 8 to 16 characters, a letter and
        // a digit, and no space or colon: "abcdef1" (7) and "abcdefghijklmnop1" (17) fail on
        // length.
        EXPECT_TRUE(checkUserPasswordIsValid(good)) << good;
    }
    for (const char* bad : {"abcdef1", "abcdefghijklmnop1", "abcdefgh", "12345678", "abc defg1", "abc:defg1", ""}) {
        EXPECT_FALSE(checkUserPasswordIsValid(bad)) << bad;
    }
    for (int i = 1; i < kUsersMax; ++i) {
        // The defaults already hold one user, so adding kUsersMax-1 more fills the list and the
        // next add gets USER_STATUS_LIST_FULL.
        ASSERT_EQ(userAddToConfig(&config, ("u" + std::to_string(i)).c_str()), USER_STATUS_OK);
    }
    EXPECT_EQ(userAddToConfig(&config, "one-more"), USER_STATUS_LIST_FULL);
    // The owner cannot be removed.
    EXPECT_EQ(userRemoveFromConfig(&config, "admin"), USER_STATUS_OWNER_PROTECTED);
    EXPECT_EQ(userRemoveFromConfig(&config, "u3"), USER_STATUS_OK);
    EXPECT_EQ(config.userNum, kUsersMax - 1);
    // users[0] is admin and u1..u3 fill indexes 1 to 3, so removing u3 shifts the later entries
    // down in order and u4 now sits at index 3.
    EXPECT_STREQ(config.users[3].name, "u4");
    EXPECT_EQ(userRemoveFromConfig(&config, "u3"), USER_STATUS_NOT_FOUND);
    char text[256];
    // The message is written into the caller's buffer, which is also returned; it ends with a
    // newline.
    EXPECT_STREQ(userGetErrorString(USER_STATUS_PASSWORD_TOO_SHORT, text), "Password is shorter than 8 characters\n");
}

TEST(Users, AccountsFollowTheRecord)
{
    // Adding, renaming and removing real Linux accounts is done only when the sandbox variable is
    // set.
    if (!std::getenv("PDU_SANDBOX_DIR")) {
        GTEST_SKIP() << "changes the system's accounts: runs in the sandbox only";
    }
    UsersConfig config;
    userSettingsDefaultsGet(&config);
    ASSERT_EQ(userAddToConfig(&config, "zoe"), USER_STATUS_OK);
    ASSERT_EQ(userSettingsApply(&config), 0);
    const passwd* pw = getpwnam("zoe");
    ASSERT_NE(pw, nullptr);
    // A console user's account gets the console shell as its login shell.
    EXPECT_STREQ(pw->pw_shell, PDU_CONSOLE_SHELL_PATH);
    EXPECT_EQ(userPasswordSetLinux("zoe", "zoe-pass1"), 0);
    // A colon separates /etc/shadow's fields, so a password containing one is refused.
    EXPECT_NE(userPasswordSetLinux("zoe", "bad:pass1"), 0);
    const std::string mark = pw->pw_gecos;
    // The account's comment field holds a "pdu-" mark that tells this account apart from a later
    // one of the same name.
    EXPECT_EQ(mark.rfind("pdu-", 0), 0u) << "each account made gets a mark of its own: " << mark;
    EXPECT_EQ(userRenameLinux("zoe", "zack"), 0);
    pw = getpwnam("zack");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_gecos, mark) << "a rename keeps the account";
    // The user's own group goes with the name: the old one is free again.
    const gid_t gid = pw->pw_gid;
    const group* gr = getgrnam("zack");
    ASSERT_NE(gr, nullptr);
    EXPECT_EQ(gr->gr_gid, gid);
    EXPECT_EQ(getgrnam("zoe"), nullptr);
    {
        // A copy keeps config unchanged; its entry for the renamed user must read "zack" so that
        // applying "zoe" sees the record match the system.
        UsersConfig again = config;
        pduCopyField(again.users[1].name, "zack");
        ASSERT_EQ(userAddToConfig(&again, "zoe"), USER_STATUS_OK);
        // userAccountApply brings only the named user's account in line with the record, here
        // creating a fresh account under the old name with a new mark.
        ASSERT_EQ(userAccountApply(&again, "zoe"), 0) << "a new user of the old name";
        pw = getpwnam("zoe");
        ASSERT_NE(pw, nullptr);
        EXPECT_NE(pw->pw_gecos, mark);
        ASSERT_EQ(userRemoveFromConfig(&again, "zoe"), USER_STATUS_OK);
        ASSERT_EQ(userAccountApply(&again, "zoe"), 0);
        EXPECT_EQ(getpwnam("zoe"), nullptr);
        EXPECT_EQ(getgrnam("zoe"), nullptr);
    }
    pduCopyField(config.users[1].name, "zack");
    config.users[1].enabled = false;
    ASSERT_EQ(userSettingsApply(&config), 0);
    // In /etc/shadow, a '!' at the start of the password field locks the account, and disabling a
    // user puts it there.
    EXPECT_NE(readAll("/etc/shadow").find("zack:!"), std::string::npos) << "a disabled user is locked";
    ASSERT_EQ(userRemoveFromConfig(&config, "zack"), USER_STATUS_OK);
    ASSERT_EQ(userSettingsApply(&config), 0);
    EXPECT_EQ(getpwnam("zack"), nullptr);
    // Removing console users from the record removes only accounts of the console shell; root's
    // account stays.
    EXPECT_NE(getpwnam("root"), nullptr) << "accounts of other shells are left alone";

    // One change's account alone: a user another writer added meanwhile
    // (in the file, not in this record) keeps his account.
    UsersConfig theirs = config;
    // theirs stands for another writer's record: dave's account is made from it while config never
    // lists dave.
    ASSERT_EQ(userAddToConfig(&theirs, "dave"), USER_STATUS_OK);
    ASSERT_EQ(userAccountApply(&theirs, "dave"), 0);
    ASSERT_EQ(userAddToConfig(&config, "carol"), USER_STATUS_OK);
    // Applying carol from config leaves dave's account, which config does not list, in place.
    ASSERT_EQ(userAccountApply(&config, "carol"), 0);
    EXPECT_NE(getpwnam("carol"), nullptr);
    EXPECT_NE(getpwnam("dave"), nullptr) << "not in this record, not this change's";
    ASSERT_EQ(userRemoveFromConfig(&theirs, "dave"), USER_STATUS_OK);
    ASSERT_EQ(userAccountApply(&theirs, "dave"), 0);
    EXPECT_EQ(getpwnam("dave"), nullptr);
    EXPECT_NE(getpwnam("carol"), nullptr);
}

// The account files as sets of lines (an account put back goes to the end of
// its file) with the password fields: what "nothing changed" means for them.
std::set<std::string> accountLines()
{
    std::set<std::string> lines;
    for (const char* path : {"/etc/passwd", "/etc/group", "/etc/shadow"}) {
        std::istringstream in(readAll(path));
        for (std::string line; std::getline(in, line);) {
            // Shadow lines keep only the name and password fields, so the later fields, such as
            // the day of the last password change, do not count as a change.
            if (std::string(path) == "/etc/shadow") line = line.substr(0, line.find(':', line.find(':') + 1));
            // The path prefix keeps equal lines from different files apart in the set.
            lines.insert(std::string(path) + ":" + line);
        }
    }
    return lines;
}

// Runs one user step that adds name to the record; a password, when given, goes through the step's
// passwordUser and password fields, not the record.
int addStep(const char* name, const char* password, UserStep* step)
{
    return userStepRun(step, [&](UsersConfig& record, UserStep& s) -> int {
        const int added = userAddToConfig(&record, name);
        // A refused add ends the edit with its status, which the test expects userStepRun to
        // return, for example USER_STATUS_NAME_TAKEN for a listed name.
        if (added != USER_STATUS_OK) return added;
        // userAddToConfig appends, so the new user is the last entry; passwordIsSet follows
        // whether a password was given.
        record.users[record.userNum - 1].passwordIsSet = password != nullptr;
        if (password) {
            s.passwordUser = name;
            s.password = password;
        }
        return USER_STATUS_OK;
    });
}

TEST(Users, AnAccountStepIsWholeOrNothing)
{
    if (!std::getenv("PDU_SANDBOX_DIR")) {
        GTEST_SKIP() << "changes the system's accounts: runs in the sandbox only";
    }
    UsersConfig defaults;
    userSettingsDefaultsGet(&defaults);
    pdu_make_parents(PDU_USERS_SETTINGS_PATH);
    // A saved default record gives each step a known starting point on disk.
    ASSERT_EQ(userSettingsSave(&defaults), 0);
    int hooked = 0;
    // The hook counts committed steps; it is expected to run once for each step that completes.
    userStepCommitHook([&hooked] { ++hooked; });
    // A leftover of ours (no user lists it) in a new user's way.
    const char* const leftover[] = {"/usr/sbin/useradd", "-M",  "-U",   "-s", PDU_CONSOLE_SHELL_PATH, "-c",
                                    "pdu-old",           "kim", nullptr};
    // useradd -M -U makes an account and a same-named group without a home folder, and -c sets its
    // mark; no record lists this "kim".
    ASSERT_EQ(pduProgramRun(leftover, true), 0);
    const passwd* pw = getpwnam("kim");
    ASSERT_NE(pw, nullptr);
    const uid_t oldUid = pw->pw_uid;
    const gid_t oldGid = pw->pw_gid;
    {
        UserStep step;
        ASSERT_EQ(addStep("kim", "kim-pass1", &step), USER_STATUS_OK) << step.failed;
    }
    pw = getpwnam("kim");
    ASSERT_NE(pw, nullptr);
    // The step replaces the leftover rather than taking it over: uid, mark and group are all new.
    EXPECT_NE(pw->pw_uid, oldUid) << "never the leftover's uid";
    EXPECT_NE(std::string(pw->pw_gecos), "pdu-old") << "never its mark";
    EXPECT_NE(getgrnam("kim")->gr_gid, oldGid) << "never its group";
    EXPECT_EQ(hooked, 1);
    UsersConfig record;
    ASSERT_EQ(userSettingsLoad(&record), 0);
    // A completed step saves the record, so the loaded record lists the added user.
    ASSERT_NE(userGetByName(&record, "kim"), nullptr);

    // A refusal changes nothing; a record that cannot be saved takes the
    // accounts back.
    const std::set<std::string> before = accountLines();
    const std::string stored = readAll(PDU_USERS_SETTINGS_PATH);
    {
        UserStep step;
        // kim is already listed, so the add is refused before anything changes.
        EXPECT_EQ(addStep("kim", "kim-pass1", &step), USER_STATUS_NAME_TAKEN);
    }
    {
        // A whole record that lists a name twice (one entry the owner's).
        UserStep step;
        // whole marks the edit as a full record, checked as a whole; here the owner's entry is
        // copied to a new slot with the user role, so one name appears twice.
        step.whole = true;
        EXPECT_EQ(userStepRun(&step,
                              [](UsersConfig& r, UserStep&) -> int {
                                  // The entry is copied into the slot at userNum, its role is
                                  // changed in that same slot, and only then is userNum increased.
                                  r.users[r.userNum] = r.users[0];
                                  r.users[r.userNum++].role = USER_ROLE_USER;
                                  return USER_STATUS_OK;
                              }),
                  USER_STATUS_NAME_TAKEN);
        EXPECT_NE(step.failed.find("twice"), std::string::npos) << step.failed;
        EXPECT_EQ(accountLines(), before);
        EXPECT_EQ(readAll(PDU_USERS_SETTINGS_PATH), stored);
    }
    // A bind mount of the settings folder onto itself gives a separate mount whose flags can be
    // changed alone; the remount makes it read-only so any record save fails.
    ASSERT_EQ(mount(PDU_SETTINGS_DIR, PDU_SETTINGS_DIR, nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, PDU_SETTINGS_DIR, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const struct {
        const char* what;
        std::function<int(UsersConfig&, UserStep&)> edit;
    } steps[] = {
        {"add",
         [](UsersConfig& r, UserStep& s) -> int {
             // The add's status is ignored; the save that follows is what fails.
             userAddToConfig(&r, "lou");
             s.passwordUser = "lou";
             s.password = "lou-pass1";
             return USER_STATUS_OK;
         }},
        {"remove", [](UsersConfig& r, UserStep&) -> int { return userRemoveFromConfig(&r, "kim"); }},
        {"rename",
         [](UsersConfig& r, UserStep& s) -> int {
             // userGetByName returns a const pointer, so the record entry is edited through a
             // const_cast.
             pduCopyField(const_cast<UserRecord*>(userGetByName(&r, "kim"))->name, "kit");
             s.renameFrom = "kim";
             s.renameTo = "kit";
             return USER_STATUS_OK;
         }},
        {"disable",
         [](UsersConfig& r, UserStep&) -> int {
             const_cast<UserRecord*>(userGetByName(&r, "kim"))->enabled = false;
             return USER_STATUS_OK;
         }},
        {"password",
         [](UsersConfig&, UserStep& s) -> int {
             s.passwordUser = "kim";
             s.password = "kim-pass2";
             return USER_STATUS_OK;
         }},
        {"import",
         [](UsersConfig& r, UserStep& s) -> int {
             userSettingsDefaultsGet(&r);
             userAddToConfig(&r, "max");
             s.whole = true;
             return USER_STATUS_OK;
         }},
    };
    for (const auto& step : steps) {
        UserStep s;
        // Each kind of step fails at the save and has to undo its account changes: the account
        // files and the stored record must both match the snapshot.
        EXPECT_EQ(userStepRun(&s, step.edit), USER_STATUS_SAVE_FAILED) << step.what;
        EXPECT_EQ(accountLines(), before) << step.what << ": the accounts as they were";
        EXPECT_EQ(readAll(PDU_USERS_SETTINGS_PATH), stored) << step.what;
        // Nothing is reported as left without a password by a step that did not complete.
        EXPECT_TRUE(s.withoutPassword.empty());
    }
    // Unmounting the bind mount makes the settings folder writable again for the rest of the test.
    ASSERT_EQ(umount(PDU_SETTINGS_DIR), 0);
    EXPECT_EQ(hooked, 1) << "no hook for a step not done";

    // A whole record: listed users without an account come in disabled and
    // without a password, console accounts no one lists go.
    {
        UserStep step;
        step.whole = true;
        ASSERT_EQ(userStepRun(&step,
                              [](UsersConfig& r, UserStep&) -> int {
                                  userSettingsDefaultsGet(&r);
                                  userAddToConfig(&r, "max");
                                  return USER_STATUS_OK;
                              }),
                  USER_STATUS_OK)
            << step.failed;
        // withoutPassword lists the users that came in without a password, here max only.
        EXPECT_EQ(step.withoutPassword, std::vector<std::string>{"max"});
    }
    ASSERT_EQ(userSettingsLoad(&record), 0);
    const UserRecord* max = userGetByName(&record, "max");
    ASSERT_NE(max, nullptr);
    EXPECT_FALSE(max->enabled);
    EXPECT_FALSE(max->passwordIsSet);
    EXPECT_NE(getpwnam("max"), nullptr);
    // kim's account, made by an earlier step but not in this whole record, is removed along with
    // its group.
    EXPECT_EQ(getpwnam("kim"), nullptr);
    EXPECT_EQ(getgrnam("kim"), nullptr);
    // The hook refers to this test's local counter, so it is cleared before the test returns.
    userStepCommitHook(nullptr);
}

// Waits (within a bound) until done() holds; false when it never does.
bool waitUntil(const std::function<bool()>& done, double calmSeconds)
{
    // bound scales the calm-machine seconds for a slow machine; the double duration is converted
    // to the clock's own type to build the deadline.
    const auto until = std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(pdusim::testkit::bound(calmSeconds)));
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        // done() is checked again every 10 ms.
        usleep(10000);
    }
    return true;
}

bool listedInPasswd(const std::string& name)
{
    // The leading newline and the trailing colon match only a whole name at the start of a line,
    // not a name that is a prefix of another.
    return readAll("/etc/passwd").find("\n" + name + ":") != std::string::npos;
}

// A step cut short between its account changes and the record's save (its
// process killed, as a power loss would) is taken back by the next step:
// the record was never saved, so nothing of it was answered as done.
TEST(Users, AStepCutShortIsTakenBackByTheNext)
{
    if (!std::getenv("PDU_SANDBOX_DIR")) {
        GTEST_SKIP() << "changes the system's accounts: runs in the sandbox only";
    }
    UsersConfig defaults;
    userSettingsDefaultsGet(&defaults);
    pdu_make_parents(PDU_USERS_SETTINGS_PATH);
    ASSERT_EQ(userSettingsSave(&defaults), 0);
    // Two users with accounts and passwords, saved through steps, form the state the interrupted
    // step must return to.
    for (const char* name : {"amy", "bob"}) {
        UserStep add;
        ASSERT_EQ(addStep(name, "pass-word1", &add), USER_STATUS_OK) << add.failed;
    }
    const passwd* pw = getpwnam("bob");
    ASSERT_NE(pw, nullptr);
    const uid_t bobUid = pw->pw_uid;
    const gid_t bobGid = pw->pw_gid;
    // The snapshot includes the password fields, so restoring amy means restoring her password
    // too.
    const std::set<std::string> before = accountLines();
    const std::string stored = readAll(PDU_USERS_SETTINGS_PATH);

    // A process of bob's that stays past SIGTERM holds the step in bob's
    // removal, after amy's account went.
    const pid_t stubborn = fork();
    ASSERT_GE(stubborn, 0);
    if (stubborn == 0) {
        // Ignoring SIGTERM keeps this process alive when bob's removal tries to end his processes,
        // so the step stays in bob's removal.
        signal(SIGTERM, SIG_IGN);
        // The group is changed first: after setuid drops root, setgid would no longer be
        // permitted.
        if (setgid(bobGid) != 0 || setuid(bobUid) != 0) _exit(3);
        for (;;) pause();
    }
    const auto runsAsBob = [stubborn, bobUid] {
        std::istringstream status(readAll("/proc/" + std::to_string(stubborn) + "/status"));
        for (std::string line; std::getline(status, line);) {
            // The first number after "Uid:" is the real uid; stoul skips the leading whitespace
            // and stops at the tab after it.
            if (line.rfind("Uid:", 0) == 0) return std::stoul(line.substr(4)) == bobUid;
        }
        return false;
    };
    // Without a second user id in the sandbox the process never runs as bob, and the test cannot
    // set up the stuck removal.
    if (!waitUntil(runsAsBob, 5)) {
        kill(stubborn, SIGKILL);
        waitpid(stubborn, nullptr, 0);
        GTEST_SKIP() << "the sandbox maps no second user id";
    }
    const pid_t stepper = fork();
    ASSERT_GE(stepper, 0);
    if (stepper == 0) {
        UserStep step;
        // amy is removed first and then bob, so amy's account goes before the step blocks on
        // bob's.
        userStepRun(&step, [](UsersConfig& r, UserStep&) -> int {
            userRemoveFromConfig(&r, "amy");
            return userRemoveFromConfig(&r, "bob");
        });
        _exit(0);
    }
    const bool cut = waitUntil([] { return !listedInPasswd("amy"); }, 10);
    // The step is killed before the stubborn process so that, with bob's process gone, it cannot
    // finish bob's removal and save the record.
    kill(stepper, SIGKILL);
    waitpid(stepper, nullptr, 0);
    kill(stubborn, SIGKILL);
    waitpid(stubborn, nullptr, 0);
    // The outcome is checked only after both children are killed, so a failed assertion leaves no
    // process running.
    ASSERT_TRUE(cut) << "the step removed amy's account";
    ASSERT_TRUE(listedInPasswd("bob")) << "and was cut short before bob's";
    EXPECT_EQ(readAll(PDU_USERS_SETTINGS_PATH), stored) << "the record was never saved";

    UserStep next;
    // A step that changes nothing in the record is still expected to find the unfinished earlier
    // step and take its account changes back.
    EXPECT_EQ(userStepRun(&next, [](UsersConfig&, UserStep&) -> int { return USER_STATUS_OK; }), USER_STATUS_OK)
        << next.failed;
    EXPECT_EQ(accountLines(), before) << "amy's account back as it was, her password with it";
    EXPECT_EQ(readAll(PDU_USERS_SETTINGS_PATH), stored);
    for (const char* name : {"amy", "bob"}) {
        UserStep remove;
        EXPECT_EQ(
            userStepRun(&remove, [name](UsersConfig& r, UserStep&) -> int { return userRemoveFromConfig(&r, name); }),
            USER_STATUS_OK)
            << remove.failed;
    }
}

// A rename waits for the account tools' lock (held here as a tool that
// stays, an editor of the account files, would hold it) within a bound and
// then fails, also on a thread of a process of many (webd's requests).
TEST(Users, ARenameWaitsForTheAccountToolsLockWithinABound)
{
    if (!std::getenv("PDU_SANDBOX_DIR")) {
        GTEST_SKIP() << "changes the system's accounts: runs in the sandbox only";
    }
    UsersConfig config;
    userSettingsDefaultsGet(&config);
    ASSERT_EQ(userAddToConfig(&config, "ivy"), USER_STATUS_OK);
    ASSERT_EQ(userAccountApply(&config, "ivy"), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // /etc/.pwd.lock is the lock file that the shadow tools and glibc's lckpwdf lock before
        // editing the account files; F_SETLKW blocks until this process holds the write lock.
        const int fd = open("/etc/.pwd.lock", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // Writing the byte only after the lock is held tells the parent the lock is in place; any
        // failure exits with 3 and writes nothing.
        if (fd < 0 || fcntl(fd, F_SETLKW, &fl) != 0 || write(ready[1], "x", 1) != 1) _exit(3);
        for (;;) pause();
    }
    // With the write end closed in the parent, a holder that exits without writing gives the read
    // below 0 instead of blocking it.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the lock is held";
    close(ready[0]);
    const pid_t renamer = fork();
    ASSERT_GE(renamer, 0);
    if (renamer == 0) {
        int rc = 0;
        // The rename runs on a second thread of the child, as a request handler in a multithreaded
        // server would run it.
        std::thread worker([&rc] { rc = userRenameLinux("ivy", "ivo"); });
        worker.join();
        // The exit status is inverted: 0 means the rename failed, which is what the test expects
        // while the lock is held.
        _exit(rc != 0 ? 0 : 1);
    }
    int status = -1;
    // WNOHANG lets waitUntil poll the renamer; it must end within the bound on its own rather than
    // wait for the lock forever.
    const bool ended = waitUntil([&] { return waitpid(renamer, &status, WNOHANG) == renamer; }, 20);
    if (!ended) {
        kill(renamer, SIGKILL);
        waitpid(renamer, nullptr, 0);
    }
    // The lock holder is killed only after the renamer's outcome is known, so the lock stays held
    // for the whole attempt.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(ended) << "the rename gave up waiting";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "and failed";
    EXPECT_NE(getpwnam("ivy"), nullptr) << "the account as it was";
    EXPECT_EQ(getpwnam("ivo"), nullptr);
    ASSERT_EQ(userRemoveFromConfig(&config, "ivy"), USER_STATUS_OK);
    // With the lock released, removing ivy cleans up the account the test made.
    EXPECT_EQ(userAccountApply(&config, "ivy"), 0);
}

// A password set for a disabled user leaves his account locked: the
// account tools' new password would unlock it.
TEST(Users, APasswordKeepsADisabledUserLocked)
{
    if (!std::getenv("PDU_SANDBOX_DIR")) {
        GTEST_SKIP() << "changes the system's accounts: runs in the sandbox only";
    }
    UsersConfig defaults;
    userSettingsDefaultsGet(&defaults);
    pdu_make_parents(PDU_USERS_SETTINGS_PATH);
    ASSERT_EQ(userSettingsSave(&defaults), 0);
    UserStep add;
    ASSERT_EQ(addStep("ned", "ned-pass1", &add), USER_STATUS_OK) << add.failed;
    const auto shadowOf = [] {
        const std::string text = readAll("/etc/shadow");
        const size_t at = text.find("\nned:");
        // at points at the newline before "ned:", so at + 5 is the first character of the password
        // field, which runs to the next colon.
        return text.substr(at + 5, text.find(':', at + 5) - at - 5);
    };
    EXPECT_NE(shadowOf()[0], '!');
    // The password is set first for the disabled user, checking that the lock stays, and then for
    // the enabled user, checking that the account is unlocked.
    for (const bool enabled : {false, true}) {
        UserStep step;
        ASSERT_EQ(userStepRun(&step,
                              [enabled](UsersConfig& r, UserStep& s) -> int {
                                  const_cast<UserRecord*>(userGetByName(&r, "ned"))->enabled = enabled;
                                  s.passwordUser = "ned";
                                  s.password = "ned-pass2";
                                  return USER_STATUS_OK;
                              }),
                  USER_STATUS_OK)
            << step.failed;
        EXPECT_EQ(shadowOf()[0] == '!', !enabled) << (enabled ? "enabled" : "disabled");
    }
    UserStep remove;
    EXPECT_EQ(userStepRun(&remove, [](UsersConfig& r, UserStep&) -> int { return userRemoveFromConfig(&r, "ned"); }),
              USER_STATUS_OK);
}

TEST(SmallAreas, DefaultsForMissingAndBrokenFiles)
{
    InfoConfig info;
    // No info file exists yet, so the load reports PDU_FILE_DEFAULTS and fills in defaults.
    EXPECT_EQ(infoConfigLoad(&info), PDU_FILE_DEFAULTS);
    EXPECT_FALSE(pdu_file_exist(PDU_INFO_SETTINGS_PATH)) << "a failed load writes nothing";
    pduCopyField(info.name, "rack-7");
    pduCopyField(info.address, std::string(200, 'l').c_str());
    ASSERT_EQ(infoConfigSave(&info), 0);
    InfoConfig back;
    ASSERT_EQ(infoConfigLoad(&back), 0);
    EXPECT_STREQ(back.name, "rack-7");
    // The 200-character address is saved and read back cut to 110 characters.
    EXPECT_EQ(std::strlen(back.address), 110u);

    DisplaySettings display;
    writeRaw(PDU_DISPLAY_SETTINGS_PATH, "{\"enabled\":1,\"rotated\":0,\"brightness\":20,\"timeout\":5}");
    // A brightness below 40 makes the load fail; the struct then holds 200 and the file is not
    // rewritten.
    EXPECT_NE(displayConfigLoad(&display), 0) << "brightness below 40";
    EXPECT_EQ(display.brightness, 200);
    // "20," still sits right after the brightness key, so the stored text is unchanged.
    EXPECT_EQ(readAll(PDU_DISPLAY_SETTINGS_PATH).find("20,"),
              std::string("{\"enabled\":1,\"rotated\":0,\"brightness\":").size())
        << "left as it was";
    // displayConfigDefault writes a valid file, so the following load succeeds.
    ASSERT_EQ(displayConfigDefault(&display), 0);
    ASSERT_EQ(displayConfigLoad(&display), 0);
    // The editors keep the timeout at 1 minute or more; a stored 0 reads as it is.
    writeRaw(PDU_DISPLAY_SETTINGS_PATH, "{\"enabled\":1,\"rotated\":1,\"brightness\":40,\"timeout\":0}");
    ASSERT_EQ(displayConfigLoad(&display), 0);
    EXPECT_EQ(display.timeout, 0);
    EXPECT_EQ(display.rotated, 1);

    TftpConfig tftp;
    EXPECT_EQ(tftpConfigLoad(&tftp), PDU_FILE_DEFAULTS);
    // With no file, the TFTP settings use port 69, the standard TFTP port.
    EXPECT_EQ(tftp.port, 69);
    // A remote name containing "../" is refused, as are an empty server and a server starting with
    // '-'.
    EXPECT_NE(tftpPutFile("/etc/hostname", "../x", &tftp), 0) << "no path";
    tftp.server[0] = '\0';
    EXPECT_NE(tftpPutFile("/etc/hostname", "x", &tftp), 0) << "no server";
    pduCopyField(tftp.server, "-oops");
    EXPECT_NE(tftpPutFile("/etc/hostname", "x", &tftp), 0);
}

// The areas' change stamps that the panel watches beside its own display settings.
TEST(SmallAreas, ChangeStampsOfNetworkAndModel)
{
    struct Area {
        const char* path;
        int (*check)();
        void (*update)();
    } areas[] = {{PDU_LAN_CONFIG_PATH, checkNetworkSettingsChanged, settingsNetworkLastChangeUpdate},
                 {PDU_MODEL_PARAMS_PATH, checkModelSettingsChanged, settingsModelLastChangeUpdate}};
    for (const Area& a : areas) {
        pdu_make_parents(a.path);
        a.update();
        // update records the file's current state as the service's own, so check then reports no
        // change.
        EXPECT_EQ(a.check(), 0) << a.path;
        writeRaw(a.path, "{}");
        // A write by another party is reported once; the second check returns 0 because the first
        // one took the new state in.
        EXPECT_NE(a.check(), 0) << a.path;
        EXPECT_EQ(a.check(), 0) << a.path;
        writeRaw(a.path, "{\"x\":1}");
        a.update();  // a service's own save does not count
        EXPECT_EQ(a.check(), 0) << a.path;
    }
}

TEST(EventLog, MergeAndArchives)
{
    mkdir("/var/log", 0755);
    writeRaw(PDU_MAIN_LOG_ROTATED_PATH, "old\n");
    writeRaw(PDU_MAIN_LOG_PATH, "new\n");
    // The rotated log comes first, then the current one: "old\n" + "new\n" is 8 bytes.
    ASSERT_EQ(mergeCurrentLogs("/tmp/merged"), 0);
    EXPECT_EQ(readAll("/tmp/merged"), "old\nnew\n");
    EXPECT_EQ(pdu_file_size("/tmp/merged"), 8u);
    // Without the archive folder there is nothing to merge, and the call fails.
    EXPECT_NE(mergeCompressedLogs("/tmp/archive.gz"), 0) << "no archive yet";
    mkdir(PDU_LOG_ARCHIVE_DIR, 0755);
    writeRaw(std::string(PDU_LOG_ARCHIVE_DIR) + "/a.gz", "A");
    writeRaw(std::string(PDU_LOG_ARCHIVE_DIR) + "/b.gz", "B");
    ASSERT_EQ(mergeCompressedLogs("/tmp/archive.gz"), 0);
    // The compressed logs are joined byte for byte, and the test expects a.gz before b.gz.
    EXPECT_EQ(readAll("/tmp/archive.gz"), "AB");
    mainLogClear();
    // mainLogClear empties the current log, keeping the file, and removes the rotated one.
    EXPECT_EQ(pdu_file_size(PDU_MAIN_LOG_PATH), 0u);
    EXPECT_FALSE(pdu_file_exist(PDU_MAIN_LOG_ROTATED_PATH));
}

// A log that is there and cannot be read is a failure, never an empty log;
// a missing one is empty.
TEST(EventLog, UnreadableLogIsAFailure)
{
    mkdir("/var/log", 0755);
    unlink(PDU_MAIN_LOG_ROTATED_PATH);
    writeRaw(PDU_MAIN_LOG_PATH, "line\n");
    ASSERT_EQ(mergeCurrentLogs("/tmp/merged"), 0);
    unlink(PDU_MAIN_LOG_PATH);
    // A folder at the log's path exists but cannot be read as a log, which makes both merges fail.
    ASSERT_EQ(mkdir(PDU_MAIN_LOG_PATH, 0755), 0);
    EXPECT_NE(mergeCurrentLogs("/tmp/merged"), 0) << "a folder at the log's name";
    EXPECT_NE(mergeCurrentScriptsLogs("/tmp/merged"), 0);
    rmdir(PDU_MAIN_LOG_PATH);
    // With neither log present, the merge succeeds and writes an empty file.
    ASSERT_EQ(mergeCurrentLogs("/tmp/merged"), 0) << "no log at all is an empty one";
    EXPECT_EQ(readAll("/tmp/merged"), "");
}

TEST(Archive, SelectedGroupsRoundTrip)
{
    InfoConfig info{};
    pduCopyField(info.name, "first");
    ASSERT_EQ(infoConfigSave(&info), 0);
    const std::string lan =
        "{\"activeIfaceNum\":1,\"iface\":[{\"ip\":\"192.168.0.%d\",\"mask\":\"255.255.255.0\","
        "\"gate\":\"192.168.0.1\",\"dhcp\":false}],\"bridged\":false,\"dns\":[\"192.168.0.1\",\"\"]}";
    char first[256], second[256];
    // The same network text is filled in with host addresses .2 and .3, and the archive is made
    // from the first.
    std::snprintf(first, sizeof first, lan.c_str(), 2);
    std::snprintf(second, sizeof second, lan.c_str(), 3);
    writeRaw("/home/system/settings/pdu/lan.json", first);
    ASSERT_EQ(settingsExport(kSettingsSelectAll, "/tmp/a.set"), 0);
    pduCopyField(info.name, "second");
    ASSERT_EQ(infoConfigSave(&info), 0);
    writeRaw("/home/system/settings/pdu/lan.json", second);

    // Only the fourth flag is set, the group that holds the network settings; the info settings
    // are not selected.
    SettingsSelection network{0, 0, 0, 1, 0, 0, 0, 0};
    ASSERT_EQ(settingsImport(network, "/tmp/a.set", "admin"), 0);
    // The selected group is written back from the archive while the others keep their current
    // contents.
    EXPECT_EQ(readAll("/home/system/settings/pdu/lan.json"), first);
    ASSERT_EQ(infoConfigLoad(&info), 0);
    EXPECT_STREQ(info.name, "second") << "the systems group was not selected";
    ASSERT_EQ(settingsImport(kSettingsSelectAll, "/tmp/a.set", "admin"), 0);
    ASSERT_EQ(infoConfigLoad(&info), 0);
    EXPECT_STREQ(info.name, "first");

    // An archive of other making with a climbing name: refused whole, nothing written.
    mkdir("/tmp/evil", 0755);
    mkdir("/tmp/evil/pdu", 0755);
    writeRaw("/tmp/evil/pdu-settings.json", "{}");
    writeRaw("/tmp/evil/pdu/info.json", "{\"name\":\"evil\"}");
    // tar's --transform stores pdu/info.json under a name that climbs three folders up to
    // /tmp/escaped.
    const char* const tar[] = {"/bin/tar",
                               "-cf",
                               "/tmp/evil.set",
                               "-C",
                               "/tmp/evil",
                               "pdu-settings.json",
                               "pdu/info.json",
                               "--transform",
                               "s,^pdu/info.json,../../../tmp/escaped,",
                               nullptr};
    ASSERT_EQ(pduProgramRun(tar, true), 0);
    // The whole archive is refused: no member is written, neither the climbing one nor the valid
    // info file.
    EXPECT_NE(settingsImport(kSettingsSelectAll, "/tmp/evil.set", "admin"), 0);
    EXPECT_FALSE(pdu_file_exist("/tmp/escaped"));
    EXPECT_NE(settingsImport(kSettingsSelectAll, "/etc/hostname", "admin"), 0) << "not an archive";
    ASSERT_EQ(infoConfigLoad(&info), 0);
    // The refused imports left the info settings as the full import set them.
    EXPECT_STREQ(info.name, "first");
}

// An archive is built where no other account can reach it: links another
// account put at the names a program would derive from the target's
// (tar's "<name>.part") lead nowhere, and only the whole archive is placed.
TEST(Archive, BuiltWhereNoOtherAccountReaches)
{
    const std::string shared = "/tmp/archive-shared";
    mkdir(shared.c_str(), 0777);
    // mkdir's mode is reduced by the umask, so chmod sets world write and the sticky bit
    // explicitly, as on /tmp.
    chmod(shared.c_str(), 01777);
    const std::string victim = "/home/system/archive-victim";
    writeRaw(victim, "root's own");
    for (const char* target : {"/x.set", "/acs.tar.gz"}) {
        const std::string path = shared + target;
        for (const char* suffix : {".part", ".tmp", ".new", "~"}) {
            // Each name a program might derive from the target, such as tar's "<name>.part", is a
            // link to a file the export must not write.
            ASSERT_EQ(symlink(victim.c_str(), (path + suffix).c_str()), 0);
        }
    }
    ASSERT_EQ(settingsExport(kSettingsSelectAll, (shared + "/x.set").c_str()), 0);
    ASSERT_EQ(acsSettingsExport((shared + "/acs.tar.gz").c_str()), 0);
    // The export followed none of the links, so the linked file is unchanged.
    EXPECT_EQ(readAll(victim), "root's own");
    struct stat st {};
    // lstat does not follow links: the target itself is a regular file, the placed archive, not a
    // link.
    ASSERT_EQ(lstat((shared + "/x.set").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A tar archive stores member names as plain text, so the member's name appears in the file.
    EXPECT_NE(readAll(shared + "/x.set").find("pdu-settings.json"), std::string::npos);
    // Nothing of the build is left in the private folder.
    EXPECT_TRUE(std::filesystem::is_empty(PDU_PRIVATE_TMP_DIR));
}

TEST(Archive, Profiles)
{
    ProfilesConfig profiles;
    // No profiles file exists, so loading reports defaults.
    ASSERT_EQ(settingsProfilesLoad(&profiles), PDU_FILE_DEFAULTS);
    for (int i = 0; i < kSettingsProfiles; ++i) {
        // Every slot is filled; a null name gives "Profile N" with N the slot index + 1, so slot 1
        // becomes "Profile 2".
        ASSERT_EQ(settingsProfileCreate(i == 0 ? "one" : nullptr, nullptr), 0);
    }
    EXPECT_NE(settingsProfileCreate("six", nullptr), 0) << "five slots";
    ASSERT_EQ(settingsProfilesLoad(&profiles), 0);
    EXPECT_STREQ(profiles.slot[0].name, "one");
    EXPECT_STREQ(profiles.slot[1].name, "Profile 2");
    ASSERT_EQ(settingsProfileDelete(1), 0);
    // Slot 1 is now empty: deleting it again and applying it both fail.
    EXPECT_NE(settingsProfileDelete(1), 0);
    EXPECT_NE(settingsProfileApply(1, "admin"), 0);
    ASSERT_EQ(settingsProfileCreate("again", "c"), 0);
    ASSERT_EQ(settingsProfilesLoad(&profiles), 0);
    // A new profile goes into the first free slot, slot 1, left empty by the delete.
    EXPECT_STREQ(profiles.slot[1].name, "again");
}

}  // namespace
