// The service skeleton, run by a tiny service in a child process whose log
// goes to stderr (LOG_PERROR) and into a file the test reads.

#include "pdu/service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pdusim/testkit.h"
#include "test_support.h"

using testsupport::readAll;
using testsupport::TempDir;

namespace {

// How one TinyService run behaves; it is fixed before the fork and copied into the child's
// service.
struct Plan {
    bool endpointsOk = true;
    int reloadAfterSteps = 0;  // step() returns false once after this many steps
    int failStatus = 0;        // exit status set when the endpoints fail
    bool ownMessages = false;  // no "Started"; "Exited" in place of "Finished"
};

class TinyService : public pdu::Service {
public:
    // The ident prefixes every log line, and LOG_PERROR copies each line to stderr, which start
    // points at the log file; with ownMessages there is no start message and "Exited" replaces
    // "Finished".
    TinyService(Plan plan)
        : pdu::Service(pdu::ServiceOptions{.ident = "[TINY]",
                                           .logOption = LOG_NDELAY | LOG_PERROR,
                                           .periodUs = 5000,
                                           .startedMessage = plan.ownMessages ? nullptr : "Started",
                                           .finishedMessage = plan.ownMessages ? "Exited" : "Finished"}),
          plan_(plan)
    {
    }

protected:
    bool openEndpoints() override
    {
        syslog(LOG_INFO, "open endpoints");
        // The exit status is set only when the open fails and failStatus is nonzero, so the plain
        // endpoint case still ends with status 0.
        if (!plan_.endpointsOk && plan_.failStatus) {
            setExitStatus(plan_.failStatus);
        }
        return plan_.endpointsOk;
    }
    void closeEndpoints() override { syslog(LOG_INFO, "close endpoints"); }
    bool openClients() override
    {
        syslog(LOG_INFO, "open clients");
        return true;
    }
    void closeClients() override { syslog(LOG_INFO, "close clients"); }
    bool startPass() override { return true; }
    bool step() override
    {
        // The counter is bumped before the compare, so the first step counts as 1 and a
        // reloadAfterSteps of 0 never matches; with 3, only the third step returns false, and
        // later steps never equal 3 again.
        if (++steps_ == plan_.reloadAfterSteps) {
            return false;
        }
        return true;
    }
    void endPass() override { syslog(LOG_INFO, "end pass"); }

private:
    Plan plan_;
    int steps_ = 0;
};

struct Child {
    pid_t pid = -1;
    std::string logPath;
};

// Starts the service in a child with argv[0] = program, stderr to logPath.
Child start(const std::string& program, Plan plan, const std::string& logPath)
{
    Child run{-1, logPath};
    run.pid = fork();
    // In the child, stderr is redirected before the service exists so its LOG_PERROR output lands
    // in the file. argv needs writable chars, hence the NUL-terminated copy. _exit passes run's
    // result as the status and keeps the child out of the test runner. A failed fork leaves pid
    // -1, which callers assert against.
    if (run.pid == 0) {
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        std::vector<char> arg0(program.begin(), program.end());
        arg0.push_back('\0');
        char* argv[] = {arg0.data(), nullptr};
        TinyService service(plan);
        _exit(service.run(1, argv));
    }
    return run;
}

bool waitForLog(const std::string& path, const std::string& text, int count = 1)
{
    // Polls every 5 ms until the text occurs count times, and gives up at a bounded deadline
    // derived from 30 seconds.
    const auto giveUp = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(30));
    while (std::chrono::steady_clock::now() < giveUp) {
        const std::string log = readAll(path);
        int seen = 0;
        // Each search resumes at at + 1, so every start position is counted; two "Started" lines
        // give 2.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++seen;
        }
        if (seen >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int exitStatus(pid_t pid)
{
    int status = 0;
    // -1 marks a failed wait or a child ended by a signal, which keeps it apart from any real
    // status 0 to 255.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The lines of the log in order, as "first < second < ..." positions.
bool inOrder(const std::string& log, const std::vector<std::string>& lines)
{
    size_t at = 0;
    for (const auto& line : lines) {
        // Each search starts where the previous match ends, so a line listed twice must occur
        // twice, in that order.
        at = log.find(line, at);
        if (at == std::string::npos) {
            return false;
        }
        at += line.size();
    }
    return true;
}

}  // namespace

TEST(Service, RunsPostsHeartbeatAndStopsOnSigint)
{
    TempDir dir;
    const std::string log = dir.file("log");
    const std::string program = "/usr/bin/pdu-tiny-test";
    // Removes a semaphore left by an earlier run, so the posts counted below come from this child.
    sem_unlink("/pdu-tiny-test");
    Child run = start(program, Plan{.reloadAfterSteps = 3}, log);
    ASSERT_GT(run.pid, 0);

    // A step that asks for a reload starts a second outer pass.
    ASSERT_TRUE(waitForLog(log, "Started", 2)) << readAll(log);
    // Opening without O_CREAT only finds an existing semaphore, so a failure means the service
    // made none named after its program's base name.
    sem_t* heartbeat = sem_open("/pdu-tiny-test", 0);
    ASSERT_NE(heartbeat, SEM_FAILED) << "heartbeat not named after the program's base name";
    int posts = 0;
    sem_getvalue(heartbeat, &posts);
    EXPECT_GT(posts, 0);
    sem_close(heartbeat);

    // SIGINT is signal 2, which the log reports; the service must end its current pass and close
    // clients and endpoints before it exits with 0.
    kill(run.pid, SIGINT);
    EXPECT_EQ(exitStatus(run.pid), 0);
    const std::string text = readAll(log);
    EXPECT_TRUE(inOrder(text,
                        {"[TINY]", "open endpoints", "open clients", "Started", "end pass", "Started",
                         "Signal 2 received", "end pass", "close clients", "close endpoints", "Finished"}))
        << text;
    sem_unlink("/pdu-tiny-test");
}

TEST(Service, FailedStartStillEndsCleanly)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string program;
        Plan plan;
        std::vector<std::string> lines;
        int status = 0;
    };
    const Case cases[] = {
        {"endpoint",
         "/usr/bin/pdu-tiny-fail",
         Plan{.endpointsOk = false},
         {"open endpoints", "close endpoints", "Finished"}},
        // A service may end with its own status and closing line.
        {"status",
         "/usr/bin/pdu-tiny-status",
         Plan{.endpointsOk = false, .failStatus = 255, .ownMessages = true},
         {"open endpoints", "close endpoints", "Exited"},
         255},
        // A program name without a base name gets no heartbeat.
        {"heartbeat",
         "/usr/bin/",
         Plan{},
         {"open endpoints", "open clients", "Unable to open semaphore: ", "close clients", "close endpoints",
          "Finished"}},
    };
    for (const Case& c : cases) {
        const std::string log = dir.file(c.name);
        Child run = start(c.program, c.plan, log);
        ASSERT_GT(run.pid, 0);
        EXPECT_EQ(exitStatus(run.pid), c.status) << c.name;
        const std::string text = readAll(log);
        EXPECT_TRUE(inOrder(text, c.lines)) << c.name << ":\n" << text;
        // None of these runs reaches a pass, so "Started" must never appear.
        EXPECT_EQ(text.find("Started"), std::string::npos) << c.name;
        // When the endpoints fail, clients must never be opened; in the heartbeat case the
        // endpoints succeed and this expectation places no demand.
        EXPECT_EQ(text.find("open clients"), c.plan.endpointsOk ? text.find("open clients") : std::string::npos);
    }
    sem_unlink("/pdu-tiny-fail");
}
