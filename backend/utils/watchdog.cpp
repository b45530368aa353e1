#include "utils/watchdog.h"

#include <execinfo.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "logger/logger.h"

namespace watchdog {
namespace {

using Clock = std::chrono::steady_clock;

class Watchdog {
public:
    Watchdog() : thread_([this] { run(); }) { thread_.detach(); }

    unsigned long arm(Clock::time_point due, std::string line)
    {
        std::lock_guard lock(mutex_);
        const unsigned long id = next_++;
        armed_.emplace(id, Entry{due, std::move(line)});
        wake_.notify_all();
        return id;
    }

    void disarm(unsigned long id)
    {
        std::lock_guard lock(mutex_);
        armed_.erase(id);
    }

private:
    struct Entry {
        Clock::time_point due;
        std::string line;
    };

    [[noreturn]] void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            auto earliest = armed_.end();
            for (auto it = armed_.begin(); it != armed_.end(); ++it) {
                if (earliest == armed_.end() || it->second.due < earliest->second.due) {
                    earliest = it;
                }
            }
            if (earliest == armed_.end()) {
                wake_.wait(lock);
                continue;
            }
            if (Clock::now() < earliest->second.due) {
                wake_.wait_until(lock, earliest->second.due);
                continue;
            }
            logger::GetInstance().Print(earliest->second.line);
            // At once: other requests end with the process, nothing else runs.
            _exit(1);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<unsigned long, Entry> armed_;
    unsigned long next_ = 1;
    std::thread thread_;
};

Watchdog& instance()
{
    static Watchdog* w = new Watchdog;  // lives until the process ends
    return *w;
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
        instance().disarm(id_);
    }
}

Guard Arm(std::chrono::milliseconds limit, std::string line)
{
    return Guard(instance().arm(Clock::now() + limit, std::move(line)));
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
