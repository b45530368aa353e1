// The sandbox's log as a test reads it. The collector writes each line a
// little after it was sent, later still on a loaded machine: a test that reads
// the file at once misses lines logged just before, or counts late lines of
// its previous step as its own. The collector takes the datagrams of every
// sender in the order they were sent, so once a mark logged by the test is in
// the file, so is every line sent before it.
#pragma once

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace sandbox {

inline std::string logPath()
{
    const char* d = std::getenv("PDU_SANDBOX_DIR");
    return std::string(d ? d : "/run/sandbox") + "/syslog.log";
}

// The file as it is now, without waiting.
inline std::string logRead()
{
    std::ifstream in(logPath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The file once it holds every line sent before this call (by this process,
// or by another before something this process has seen it do).
// `seconds`: how long to wait for the mark (the test kits stretch it by the
// machine's slowness).
inline std::string logSynced(double seconds = 60)
{
    static std::atomic<unsigned> count{0};
    const std::string mark = "sandbox log mark " + std::to_string(getpid()) + "." + std::to_string(++count) + ".";
    syslog(LOG_NOTICE, "%s", mark.c_str());
    // Bounded only so that a missing collector shows as a failed check
    // rather than a hang.
    const auto end = std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        std::string text = logRead();
        if (text.find(mark) != std::string::npos || std::chrono::steady_clock::now() > end) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Size of the synced file: where "lines from now on" begin.
inline size_t logMark() { return logSynced().size(); }

}  // namespace sandbox
