// End-to-end: the supervisor runs hbprobe services from the service list
// inside the sandbox; the tests watch the sandbox's syslog file.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pdu/files.h"
#include "pdu/paths.h"
#include "pdusim/testkit.h"
#include "sandbox_log.h"

namespace {

using namespace std::chrono_literals;

// Generous: a slow machine must never fail a test, only make it wait.
const auto kDeadline = pdusim::testkit::bound(60s);

std::string sandboxLog()
{
    const char* dir = std::getenv("PDU_SANDBOX_DIR");
    return std::string(dir && *dir ? dir : "/run/sandbox") + "/syslog.log";
}

bool alive(pid_t pid)
{
    // A zombie still answers kill(0); it is gone for our purpose.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return false;
    }
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class Supervised : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Synced: the previous test's supervisor logs its last lines as it
        // ends, and the collector may write them after this test began.
        logStart_ = static_cast<std::streamoff>(sandbox::logSynced(pdusim::testkit::bound(60.0)).size());
        mkdir("/home/system", 0755);
        mkdir(PDU_SETTINGS_ROOT, 0755);
    }

    void TearDown() override
    {
        if (sup_ > 0) {
            kill(sup_, SIGKILL);
            waitpid(sup_, nullptr, 0);
        }
        for (pid_t pid : pidsSeen_) {
            if (alive(pid)) {
                kill(pid, SIGKILL);
            }
        }
        unlink(PDU_SERVICE_LIST);
    }

    static void writeList(const std::string& json)
    {
        ASSERT_EQ(pduFileReplaceLocked(PDU_SERVICE_LIST, json.data(), json.size()), 0);
    }

    // A list of modules (JSON objects) with a short restart delay.
    static std::string list(const std::vector<std::string>& modules, double restart = 0.2)
    {
        std::ostringstream out;
        out << "{\"config\":{\"dispatcher\":{\"proc_rst_s\":" << restart << "},\"modules\":[\n";
        for (size_t i = 0; i < modules.size(); ++i) {
            out << modules[i] << (i + 1 < modules.size() ? ",\n" : "\n");
        }
        out << "]}}";
        return out.str();
    }

    void startSupervisor()
    {
        sup_ = fork();
        ASSERT_GE(sup_, 0);
        if (sup_ == 0) {
            execlp("supervisor", "supervisor", static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    // Sandbox log lines written since the test began.
    std::vector<std::string> lines() const
    {
        std::ifstream in(sandboxLog());
        in.seekg(logStart_);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            out.push_back(line);
        }
        return out;
    }

    bool waitUntil(const std::function<bool()>& condition) const
    {
        auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return condition();
    }

    // Waits until at least `count` lines match; returns every match.
    std::vector<std::smatch> waitMatches(const std::string& pattern, size_t count = 1)
    {
        std::regex re(pattern);
        std::vector<std::smatch> found;
        waitUntil([&] {
            found.clear();
            store_ = lines();
            for (const auto& line : store_) {
                std::smatch m;
                if (std::regex_search(line, m, re)) {
                    found.push_back(m);
                }
            }
            return found.size() >= count;
        });
        EXPECT_GE(found.size(), count) << "no " << count << " line(s) matching " << pattern << "\nlog:\n" << dump();
        return found;
    }

    // Waits until lines containing each text appear, one after the other.
    void waitInOrder(const std::vector<std::string>& texts)
    {
        size_t reached = 0;
        waitUntil([&] {
            reached = 0;
            for (const auto& line : lines()) {
                if (reached < texts.size() && line.find(texts[reached]) != std::string::npos) {
                    ++reached;
                }
            }
            return reached == texts.size();
        });
        EXPECT_EQ(reached, texts.size()) << "missing in order: " << (reached < texts.size() ? texts[reached] : "")
                                         << "\nlog:\n"
                                         << dump();
    }

    // The pid of the n-th start (1-based) of a service, from the supervisor's line.
    pid_t startedPid(const std::string& name, size_t n)
    {
        auto found = waitMatches("daemon\\.info supervisor: started " + name + " pid ([0-9]+)$", n);
        if (found.size() < n) {
            return -1;
        }
        pid_t pid = std::stoi(found[n - 1][1].str());
        pidsSeen_.push_back(pid);
        return pid;
    }

    std::string dump() const
    {
        std::string text;
        for (const auto& line : lines()) {
            text += line + "\n";
        }
        return text;
    }

    int stopSupervisor()
    {
        kill(sup_, SIGINT);
        int status = -1;
        bool done = waitUntil([&] { return waitpid(sup_, &status, WNOHANG) == sup_; });
        EXPECT_TRUE(done) << "supervisor still running after SIGINT";
        if (done) {
            sup_ = -1;
        }
        return status;
    }

    std::vector<std::string> store_;  // keeps the matched strings alive
    std::streamoff logStart_ = 0;
    pid_t sup_ = -1;
    std::vector<pid_t> pidsSeen_;
};

// The probes' heartbeat and warm-up: a calm machine's 2 s, stretched as the
// kit stretches a beat, so a loaded machine that starts a program late, or
// stops it a moment, is never taken for a hung probe. (The stalled probe's
// case waits this long for the verdict.)
std::string loadedBeat()
{
    const std::string seconds = std::to_string(pdusim::testkit::beat(2.0));
    return R"("hb":)" + seconds + R"(,"warmup":)" + seconds;
}

const std::string kProbe = R"({"name":"hbprobe","enabled":true,)" + loadedBeat() + R"(,"config":"--period 0.05"})";

// The scripts account of the sandbox, which fills what it may.
constexpr uid_t kOther = 4100;

// A small file system of its own at a folder every account may write
// (/dev/shm, or one like /tmp), which the other account fills.
class SharedFolder {
public:
    explicit SharedFolder(const std::string& at) : at_(at)
    {
        mkdir(at.c_str(), 01777);
        mounted_ =
            mount("shared-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,nr_inodes=16,mode=1777") == 0;
    }
    ~SharedFolder()
    {
        if (mounted_) {
            umount2(at_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }

    // As the other account: one file as large as it gets, then empty files
    // until no more can be made. True when the folder is full.
    bool fill() const
    {
        const pid_t child = fork();
        if (child == 0) {
            if (setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0) _exit(2);
            const int big = open((at_ + "/fill-big").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            static const char block[4096] = {};
            while (big >= 0 && write(big, block, sizeof block) > 0) {}
            for (int n = 0;; ++n) {
                const int fd = open((at_ + "/fill-" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd < 0) {
                    _exit(errno == ENOSPC ? 0 : 1);
                }
                close(fd);
            }
        }
        int status = -1;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Takes back what the account filled.
    void empty() const
    {
        if (DIR* d = opendir(at_.c_str())) {
            while (dirent* e = readdir(d)) {
                if (std::string(e->d_name).rfind("fill-", 0) == 0) {
                    unlink((at_ + "/" + e->d_name).c_str());
                }
            }
            closedir(d);
        }
    }

private:
    std::string at_;
    bool mounted_ = false;
};

// Another account filled /dev/shm before a heartbeat was made: the
// supervisor runs the service unwatched and the service serves without it
// (each says so) instead of failing over and over; once there is room both
// take the heartbeat and the service is watched. A service killed while
// /dev/shm is full again comes back with its heartbeat as it stands.
TEST_F(Supervised, AFullShmKeepsNoServiceDown)
{
    if (!getpwuid(kOther)) GTEST_SKIP() << "the sandbox maps no second account";
    SharedFolder shm("/dev/shm");
    ASSERT_TRUE(shm.mounted());
    ASSERT_TRUE(shm.fill());
    writeList(list({R"({"name":"hbprobe","enabled":true,)" + loadedBeat() + R"(,"config":"--period 0.05"})"}));
    startSupervisor();
    pid_t first = startedPid("hbprobe", 1);
    ASSERT_GT(first, 0);
    waitMatches("supervisor: Can't open the heartbeat of hbprobe: No space left on device; it runs unwatched");
    waitMatches("hbprobe: Unable to open semaphore: No space left on device");
    waitMatches("hbprobe: Running without a heartbeat until there is room for it");
    waitMatches("hbprobe: Started");
    shm.empty();
    waitMatches("supervisor: hbprobe is up: first heartbeat");
    waitMatches("hbprobe: Heartbeat opened");
    ASSERT_TRUE(shm.fill());
    ASSERT_EQ(kill(first, SIGKILL), 0);
    pid_t second = startedPid("hbprobe", 2);
    ASSERT_GT(second, 0);
    waitMatches("supervisor: hbprobe is up: first heartbeat", 2);
    const std::string log = dump();
    EXPECT_EQ(log.find("hbprobe exited"), std::string::npos) << log;
    EXPECT_EQ(log.find("missed heartbeat"), std::string::npos) << log;
    EXPECT_EQ(stopSupervisor(), 0);
}

// A service that cannot make its socket for want of room in a shared folder
// says what failed and tries again, its heartbeat going on meanwhile, so the
// supervisor neither takes it for hung nor restarts it: it binds as soon as
// there is room.
TEST_F(Supervised, AServiceWaitsForRoomForItsSocket)
{
    if (!getpwuid(kOther)) GTEST_SKIP() << "the sandbox maps no second account";
    SharedFolder tmp("/tmp/shared-full");
    ASSERT_TRUE(tmp.mounted());
    ASSERT_TRUE(tmp.fill());
    const std::string at = "/tmp/shared-full/probe.sock";
    writeList(list({R"({"name":"hbprobe","enabled":true,)" + loadedBeat() + R"(,"config":"--period 0.05 --socket )" +
                    at + "\"}"}));
    startSupervisor();
    ASSERT_GT(startedPid("hbprobe", 1), 0);
    waitMatches("hbprobe: Can't make " + at + ": No space left on device; trying again every 1 s");
    // Its posts go on while it waits.
    waitMatches("supervisor: hbprobe is up: first heartbeat");
    tmp.empty();
    waitInOrder({"hbprobe: bound " + at, "hbprobe: Room found: endpoints made after", "hbprobe: Started"});
    struct stat st {};
    EXPECT_EQ(lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    const std::string log = dump();
    EXPECT_EQ(log.find("hbprobe exited"), std::string::npos) << log;
    EXPECT_EQ(log.find("missed heartbeat"), std::string::npos) << log;
    EXPECT_EQ(stopSupervisor(), 0);
}

TEST_F(Supervised, RestartsAServiceKilledWithSigkill)
{
    writeList(list({kProbe}));
    startSupervisor();
    pid_t first = startedPid("hbprobe", 1);
    ASSERT_GT(first, 0);
    waitMatches("daemon\\.info hbprobe: Started");

    ASSERT_EQ(kill(first, SIGKILL), 0);
    waitMatches("daemon\\.warn(ing)? supervisor: hbprobe killed by signal 9");
    waitMatches("supervisor: restarting hbprobe in ");
    pid_t second = startedPid("hbprobe", 2);
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(alive(second));
    EXPECT_FALSE(alive(first));
    EXPECT_EQ(stopSupervisor(), 0);
}

TEST_F(Supervised, RestartsAServiceThatStopsPostingItsHeartbeat)
{
    const char* stall = "/tmp/hbprobe.stall";
    writeList(list({R"({"name":"hbprobe","enabled":true,)" + loadedBeat() +
                    R"(,"config":"--period 0.05 --stall-file )" + stall + "\"}"}));
    startSupervisor();
    pid_t first = startedPid("hbprobe", 1);
    ASSERT_GT(first, 0);
    // Runs well past its heartbeat time while it posts.
    waitMatches("daemon\\.info hbprobe: Started");

    std::ofstream(stall).put('x');
    // In this order: the stall, the supervisor's verdict, the end of the
    // stalled copy (the skeleton ends on the SIGINT), a new copy.
    waitInOrder({"hbprobe: stalling", "supervisor: hbprobe missed heartbeat: nothing posted for",
                 "supervisor: hbprobe exited status 0; pid " + std::to_string(first),
                 "supervisor: started hbprobe pid "});
    pid_t second = startedPid("hbprobe", 2);
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_FALSE(alive(first));
    EXPECT_EQ(stopSupervisor(), 0);
}

// The service's own lines reach the log with their tag and facility; the
// list's arguments (quoted words) and environment reach the service; a bad
// entry is named and left out without harming the others.
TEST_F(Supervised, PassesArgumentsAndEnvironmentAndKeepsLogTags)
{
    writeList(list({
        R"({"name":"hbprobe","enabled":true,)" + loadedBeat() +
            R"(,"config":"--ident \"[PROBE]\" --facility local2 --say \"two  words\" --period 0.05","env":[{"key":"PROBE_GREETING","val":"hello there"}]})",
        R"({"name":"broken","enabled":true,)" + loadedBeat() + R"(,"config":"--say \"unterminated"})",
        R"({"name":"no-such-program","enabled":true,)" + loadedBeat() + R"(,"config":{}})",
    }));
    startSupervisor();
    pid_t pid = startedPid("hbprobe", 1);
    ASSERT_GT(pid, 0);
    waitMatches("local2\\.info \\[PROBE\\]: Started$");
    waitMatches("local2\\.info \\[PROBE\\]: say two  words$");
    waitMatches("local2\\.info \\[PROBE\\]: greeting hello there$");
    waitMatches("daemon\\.warn(ing)? supervisor: service list .*\\(broken\\).*unterminated double quote");
    waitMatches("daemon\\.err supervisor: Can't start no-such-program: not found on PATH");
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(stopSupervisor(), 0);
    waitMatches("local2\\.info \\[PROBE\\]: Finished$");
}

TEST_F(Supervised, SigintStopsEveryServiceAndExitsZero)
{
    // A second program name for the same probe: a link named "stubborn".
    unlink("/tmp/stubborn");
    std::string probe = std::string(std::getenv("PDU_BUILD_DIR") ? std::getenv("PDU_BUILD_DIR") : "") + "/bin/hbprobe";
    ASSERT_EQ(symlink(probe.c_str(), "/tmp/stubborn"), 0) << probe;
    writeList(list(
        {kProbe,
         R"({"name":"/tmp/stubborn","enabled":true,)" + loadedBeat() + R"(,"config":"--ident stubborn --stubborn"})"}));
    startSupervisor();
    pid_t calm = startedPid("hbprobe", 1);
    pid_t stubborn = startedPid("stubborn", 1);
    ASSERT_GT(calm, 0);
    ASSERT_GT(stubborn, 0);
    waitMatches("stubborn: Started");

    int status = stopSupervisor();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(alive(calm));
    EXPECT_FALSE(alive(stubborn));
    waitMatches("hbprobe: Finished");
    waitMatches("supervisor: stubborn \\(pid [0-9]+\\) did not end after SIGINT; killing it");
    waitMatches("supervisor: all services stopped");
    unlink("/tmp/stubborn");
}

TEST_F(Supervised, FollowsChangesOfTheList)
{
    unlink("/tmp/second");
    std::string probe = std::string(std::getenv("PDU_BUILD_DIR") ? std::getenv("PDU_BUILD_DIR") : "") + "/bin/hbprobe";
    ASSERT_EQ(symlink(probe.c_str(), "/tmp/second"), 0) << probe;
    const std::string second = R"({"name":"/tmp/second","enabled":true,)" + loadedBeat() + R"(,"config":{}})";
    writeList(list({kProbe}));
    startSupervisor();
    pid_t a1 = startedPid("hbprobe", 1);
    ASSERT_GT(a1, 0);

    // New arguments restart it; a new entry starts.
    writeList(list({R"({"name":"hbprobe","enabled":true,)" + loadedBeat() + R"(,"config":"--period 0.1"})", second}));
    waitMatches("supervisor: hbprobe changed in the list; restarting it");
    pid_t a2 = startedPid("hbprobe", 2);
    pid_t b1 = startedPid("second", 1);
    ASSERT_GT(a2, 0);
    ASSERT_GT(b1, 0);
    EXPECT_FALSE(alive(a1));

    // Disabled: stopped and not restarted. Gone from the list: stopped.
    writeList(list({R"({"name":"hbprobe","enabled":false,)" + loadedBeat() + R"(,"config":"--period 0.1"})"}));
    waitMatches("supervisor: hbprobe disabled in the list; stopping it");
    waitMatches("supervisor: second left the list; stopping it");
    EXPECT_TRUE(waitUntil([&] { return !alive(a2) && !alive(b1); }));

    // Enabled again: started again.
    writeList(list({kProbe}));
    pid_t a3 = startedPid("hbprobe", 3);
    ASSERT_GT(a3, 0);
    EXPECT_TRUE(alive(a3));
    EXPECT_EQ(stopSupervisor(), 0);
    unlink("/tmp/second");
}

}  // namespace
