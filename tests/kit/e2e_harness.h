// What the C++ end-to-end tests and benchmarks share, run inside the sandbox:
// files, the sandbox's log, bounded waits that end on their event, programs
// of the build in the background. Each service's harness adds its own
// reports and peers on top of this.
//
// Every bound is bound(seconds on a calm machine) (pdusim/testkit.h): it is
// stretched by the machine's slowness, so a crowded machine makes a test wait
// longer instead of fail. No test keeps a literal bound of its own.
#pragma once

#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// PDU_ANNOUNCED_DIR: what the services announced lives in /run, so a test
// that starts a fresh board clears it with the settings, as a boot does.
#include "pdu/announced.h"
#include "pdu/reports.h"
#include "pdusim/testkit.h"
#include "sandbox_log.h"

namespace e2e {

inline std::string buildDir()
{
    const char* b = std::getenv("PDU_BUILD_DIR");
    return b ? b : "build";
}

using pdusim::testkit::bound;
using pdusim::testkit::boundMs;
using pdusim::testkit::boundSeconds;
using pdusim::testkit::settle;
using pdusim::testkit::slowness;

// The bound of a wait on an event, in seconds: only a thing that never comes
// waits this long, so it is generous for a loaded machine.
inline double waitBound() { return bound(30.0); }

// Paths in shell command lines are quoted: a checkout's path may hold a blank.
using pdusim::testkit::binCommand;
using pdusim::testkit::shellQuoted;

// A file of the source tree as one word of a shell command line.
inline std::string sourceWord(const std::string& relative)
{
    const char* s = std::getenv("PDU_SOURCE_DIR");
    return shellQuoted(std::string(s ? s : ".") + "/" + relative);
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the file's folder first.
inline void writeFile(const std::string& path, const std::string& text)
{
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::create_directories(dir, ec) && ec) return;
    std::ofstream(path) << text;
}

// A report's segment outlives its writer: a test that starts the writer again
// clears what the last one left, so that the report it waits for is the new
// writer's. The segment holds the report alone (its lock is a file).
inline void reportSegmentClear(ReportType_t type)
{
    int id = shmget(reportKey(type), 0, 0);
    shmid_ds ds{};
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return;
    void* p = shmat(id, nullptr, 0);
    if (p == (void*)-1) return;
    std::memset(p, 0, ds.shm_segsz);
    shmdt(p);
}

// The sandbox's log with every line sent before the call: a check that a
// line is absent, or a count, sees what was logged up to then.
inline std::string syslogText() { return sandbox::logSynced(bound(60.0)); }

inline int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// True once `done` holds; false when it still does not after `seconds`
// (a bound: bound(calm seconds), waitBound()).
inline bool waitFor(const std::function<bool()>& done, double seconds = waitBound())
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Starts a program (args[0] is its path); its pid.
inline pid_t spawn(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Signals a program and waits for its end: the exit status (waitpid's), -1
// when none was running.
inline int stopAndWait(pid_t pid, int sig = SIGINT)
{
    if (pid <= 0) return -1;
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// What a shell command prints on its standard output.
inline std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace e2e
