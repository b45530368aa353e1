// The control socket: one text command per line, one reply line that starts
// with "ok" or "err". The commands are listed in README.md.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"

namespace pdusim {

// A reply that is not ready yet (board wait, reading the humidity sensors):
// polled no later than readyAt and after every other command, until poll
// gives the reply.
struct Pending {
    double readyAt = 0;  // monotonic s
    std::function<std::optional<std::string>(double now)> poll;
};

// Runs one command line; the reply has no line end. A command whose reply
// waits fills pending and returns "" (without pending it waits here).
std::string runCommand(Sim& sim, const std::string& line, Pending* pending = nullptr);

// `storage plug|unplug ...` (README): a tmpfs mounted at a storage slot.
std::string storageCommand(Sim& sim, const std::vector<std::string>& a);

class ControlServer {
public:
    explicit ControlServer(Sim& sim) : sim_(sim) {}
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    bool start(const std::string& path, std::string& err);
    // True when a server already answers at `path`.
    static bool inUse(const std::string& path);
    void stop();

private:
    void run();

    Sim& sim_;
    std::string path_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace pdusim
