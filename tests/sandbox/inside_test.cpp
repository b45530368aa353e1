// The sandbox seen from inside: syslog lines reach the log file, the system's
// folders start private and empty, /dev has what the board needs.
#include <fcntl.h>
#include <mqueue.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pdusim/testkit.h"

namespace fs = std::filesystem;

namespace {

const std::string kLog = "/run/sandbox/syslog.log";

// Rereads the whole log file on every call, so a file not made yet gives an empty list rather than
// an error.
std::vector<std::string> logLines()
{
    std::vector<std::string> lines;
    std::ifstream in(kLog);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Waits (bounded, generously) for the collector to write a line.
bool waitForLine(const std::string& line)
{
    // The ten seconds go through pdusim::testkit::bound, and each pass compares whole lines for
    // equality, so a line that only contains the text does not count; the function gives up only
    // after the deadline.
    const auto end = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < end) {
        for (const auto& l : logLines())
            if (l == line) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct SyslogCase {
    const char* ident;
    int option;
    int facility;
    int priority;
    const char* text;
    const char* expected;  // "{pid}" stands for our pid
};

TEST(Sandbox, SyslogLinesReachTheLogFile)
{
    // Each expected line has the form "facility.level IDENT: text", with [pid] after the ident
    // only when LOG_PID is set. A newline in the text arrives as a space. A facility in the
    // priority (LOG_LOCAL3) wins over the one given to openlog. The "%s" format keeps "100%" from
    // being read as a conversion.
    const SyslogCase cases[] = {
        {"RELAYS", 0, LOG_DAEMON, LOG_INFO, "Started", "daemon.info RELAYS: Started"},
        {"ACS", LOG_PID | LOG_NDELAY, LOG_LOCAL1, LOG_WARNING, "Door 1 opened",
         "local1.warning ACS[{pid}]: Door 1 opened"},
        {"UPDATE", LOG_NDELAY, LOG_LOCAL0, LOG_ERR, "(F) Update failed", "local0.err UPDATE: (F) Update failed"},
        {"SCRIPTS", 0, LOG_LOCAL2, LOG_DEBUG, "two\nlines", "local2.debug SCRIPTS: two lines"},
        {"MAIN", 0, LOG_DAEMON, LOG_LOCAL3 | LOG_NOTICE, "facility from the priority",
         "local3.notice MAIN: facility from the priority"},
        {"AUTH", LOG_CONS, LOG_AUTH, LOG_CRIT, "100% sure", "auth.crit AUTH: 100% sure"},
    };
    for (const auto& c : cases) {
        // Opening and closing the log for each case makes that case's ident, options and facility
        // apply alone.
        openlog(c.ident, c.option, c.facility);
        syslog(c.priority, "%s", c.text);
        closelog();
        std::string expected = c.expected;
        // Only the ACS case carries {pid}; for it, the five characters are replaced with this
        // process's pid.
        if (const size_t at = expected.find("{pid}"); at != std::string::npos)
            expected.replace(at, 5, std::to_string(getpid()));
        EXPECT_TRUE(waitForLine(expected)) << "missing: " << expected;
    }
}

TEST(Sandbox, SyslogBurstKeepsEveryLineInOrder)
{
    constexpr int kLines = 2000;
    openlog("BURST", LOG_NDELAY, LOG_DAEMON);
    // All 2000 lines are sent without a pause, so the collector must keep up with a burst.
    for (int i = 0; i < kLines; ++i) syslog(LOG_INFO, "line %d", i);
    closelog();
    ASSERT_TRUE(waitForLine("daemon.info BURST: line " + std::to_string(kLines - 1)));
    // next walks the BURST lines in file order. A lost, doubled or swapped line breaks the
    // equality, and a lost one also leaves the final count short.
    int next = 0;
    for (const auto& l : logLines()) {
        if (l.rfind("daemon.info BURST: line ", 0) == 0) {
            EXPECT_EQ(l, "daemon.info BURST: line " + std::to_string(next++));
        }
    }
    EXPECT_EQ(next, kLines);
}

// Entries allowed in a private folder besides its own: the leading parts of
// the build and source trees, which are shown again at their own paths.
std::set<std::string> treeEntriesUnder(const std::string& dir)
{
    std::set<std::string> names;
    for (const char* var : {"PDU_BUILD_DIR", "PDU_SOURCE_DIR"}) {
        const std::string p = std::getenv(var) ? std::getenv(var) : "";
        // For example, with dir "/home" and a tree at "/home/u/build", the substring starts after
        // "/home/" and stops at the next slash, giving "u". A tree at "/tmp/build" has no further
        // slash, so npos keeps the rest, giving "build". An unset variable gives "", which never
        // matches.
        if (p.rfind(dir + "/", 0) == 0)
            names.insert(p.substr(dir.size() + 1, p.find('/', dir.size() + 1) - dir.size() - 1));
    }
    return names;
}

TEST(Sandbox, SystemFoldersArePrivateEmptyAndWritable)
{
    struct Folder {
        std::string path;
        std::set<std::string> own;
    };
    const Folder folders[] = {
        {"/home/system", {}},  {"/var/www", {}}, {"/tmp", {}},
        {"/run", {"sandbox"}}, {"/dev/shm", {}}, {"/dev/mqueue", {}},
    };
    for (const auto& f : folders) {
        std::set<std::string> allowed = treeEntriesUnder(f.path);
        allowed.insert(f.own.begin(), f.own.end());
        for (const auto& e : fs::directory_iterator(f.path))
            EXPECT_TRUE(allowed.count(e.path().filename())) << "unexpected " << e.path();
        // /dev/mqueue is only listed, not written to.
        if (f.path == "/dev/mqueue") continue;
        const std::string probe = f.path + "/probe";
        // The temporary stream is closed at the end of the statement, so the file exists before
        // the check.
        std::ofstream(probe) << "x";
        EXPECT_TRUE(fs::exists(probe)) << f.path << " not writable";
        fs::remove(probe);
    }
}

TEST(Sandbox, EnvironmentNamesTheTrees)
{
    const char* build = std::getenv("PDU_BUILD_DIR");
    const char* source = std::getenv("PDU_SOURCE_DIR");
    // This is an assertion because the later checks build paths from both variables.
    ASSERT_TRUE(build && source);
    EXPECT_STREQ(std::getenv("PDU_SANDBOX_DIR"), "/run/sandbox");
    EXPECT_TRUE(fs::is_directory(std::string(build) + "/bin"));
    EXPECT_TRUE(fs::exists(std::string(source) + "/sim/sandbox"));
    // PATH must begin with the build's bin folder, so its programs are found before any others.
    EXPECT_EQ(std::string(std::getenv("PATH")).rfind(std::string(build) + "/bin:", 0), 0u);
}

TEST(Sandbox, DevHasTheBasics)
{
    for (const char* dev : {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random"}) {
        const int fd = open(dev, O_RDWR);
        EXPECT_GE(fd, 0) << dev;
        close(fd);
    }
    struct stat st {};
    // syslog() writes to /dev/log, so it must be a socket.
    ASSERT_EQ(stat("/dev/log", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

// The simulated board links its serial lines' pty ends at the system's paths.
TEST(Sandbox, SerialLineCanBeLinkedInDev)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string pts = ptsname(master);
    // symlink fails if /dev/ttyS1 already exists, so the test needs the name free.
    ASSERT_EQ(symlink(pts.c_str(), "/dev/ttyS1"), 0);

    const int line = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
    ASSERT_GE(line, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(line, &t), 0);
    // Raw mode passes the bytes through unchanged and lets read return them without waiting for a
    // line end.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(line, TCSANOW, &t), 0);
    ASSERT_EQ(write(master, "\x01\x03", 2), 2);
    char buf[2] = {};
    ASSERT_EQ(read(line, buf, 2), 2);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x03);
    close(line);
    close(master);
    // Removing the link frees the name for the next run.
    unlink("/dev/ttyS1");
}

TEST(Sandbox, ChannelsOfTheSystemCanBeMade)
{
    mq_attr attr{};
    attr.mq_maxmsg = 8;
    attr.mq_msgsize = 128;
    // With O_EXCL, a queue left under this name fails the test; the queue shows in /dev/mqueue
    // without the leading slash.
    const mqd_t q = mq_open("/mq-relays-input", O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
    ASSERT_NE(q, static_cast<mqd_t>(-1));
    EXPECT_TRUE(fs::exists("/dev/mqueue/mq-relays-input"));
    mq_close(q);
    mq_unlink("/mq-relays-input");

    // The key comes from ftok("/tmp", 198), the same as sandbox_probe uses; IPC_EXCL needs the key
    // to be unused.
    const int id = shmget(ftok("/tmp", 198), 1024, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    shmctl(id, IPC_RMID, nullptr);

    sem_t* s = sem_open("/sbx-inside", O_CREAT | O_EXCL, 0600, 1);
    ASSERT_NE(s, SEM_FAILED);
    // Named semaphores appear in /dev/shm under a "sem." prefix.
    EXPECT_TRUE(fs::exists("/dev/shm/sem.sbx-inside"));
    sem_close(s);
    sem_unlink("/sbx-inside");
}

}  // namespace
