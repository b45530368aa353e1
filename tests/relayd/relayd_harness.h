// Helpers of relayd's end-to-end tests and benchmark: run inside the sandbox,
// with pdusim on its default scenario.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pdu/relays.h"
#include "pdu/reports.h"
#include "sandbox_log.h"

namespace relayd_e2e {

inline std::string buildDir()
{
    const char* b = std::getenv("PDU_BUILD_DIR");
    return b ? b : "build";
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::string dir = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p " + dir;
    if (std::system(cmd.c_str()) != 0) return;
    std::ofstream(path) << text;
}

// The sandbox's log with every line sent before the call.
inline std::string syslogText() { return sandbox::logSynced(); }

inline int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

inline bool waitFor(const std::function<bool()>& done, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// The log has the line within `seconds` (for what relayd is still to log).
inline bool logged(const std::string& text, double seconds = 5)
{
    return waitFor([&] { return syslogText().find(text) != std::string::npos; }, seconds);
}

// What a delivered controller of the default rack holds before relayd first
// starts (pdufactory): the model code and its parameters (modules on the bus,
// two banks metered by the on-board chip, breakers), the own unit's factory
// sockets layout (two six-outlet modules at 1 and 2, C13), the calibrations.
inline bool placeFactoryFiles(const std::string& scenarioFile = "")
{
    std::string args = scenarioFile.empty() ? "" : " --scenario " + scenarioFile;
    return std::system((buildDir() + "/bin/pdufactory" + args + " >/dev/null").c_str()) == 0;
}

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

inline int stopAndWait(pid_t pid, int sig = SIGINT)
{
    if (pid <= 0) return -1;
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// A copy of the relays report, or false while relayd has not made it.
inline bool reportRead(RelaysReport* out)
{
    static ReportShmem handle;
    if (handle.addr == nullptr && reportShmemInit(REPORT_TYPE_RELAYS, &handle) != 0) return false;
    static bool lockReady = reportLockApiInit(REPORT_TYPE_RELAYS) == 0;
    (void)lockReady;
    return reportRelaysParse(&handle, out) == 0 && out->num > 0;
}

}  // namespace relayd_e2e
