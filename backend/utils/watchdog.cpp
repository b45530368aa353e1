#include "utils/watchdog.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "logger/logger.h"
#include "utils/timers.h"

namespace watchdog {
namespace {

using Clock = utils::Timers::Clock;

utils::Timers& timers()
{
    static auto* t = new utils::Timers;  // lives until the process ends
    return *t;
}

std::string stackTrace()
{
    void* frames[64];
    const int n = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, n);
    std::string text;
    for (int i = 0; symbols && i < n; ++i) {
        text += symbols[i];
        text += '\n';
    }
    std::free(symbols);
    return text;
}

[[noreturn]] void panic(const std::string& what)
{
    std::string trace = what + "\n" + stackTrace();
    if (trace.size() > 2048) {
        trace.resize(2048);
    }
    logger::GetInstance().Print("panic stacktrace: \n" + trace);
    _exit(1);
}

}  // namespace

Guard::~Guard()
{
    if (id_) {
        timers().Disarm(id_);
    }
}

Guard Arm(std::chrono::milliseconds limit, std::string line)
{
    return Guard(timers().Arm(Clock::now() + limit, [line = std::move(line)] {
        logger::GetInstance().Print(line);
        // At once: other requests end with the process, nothing else runs.
        _exit(1);
    }));
}

void Catch(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        panic(std::string(typeid(e).name()) + ": " + e.what());
    } catch (...) {
        panic("unknown fault");
    }
}

}  // namespace watchdog
