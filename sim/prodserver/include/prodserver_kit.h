// Starting sim/prodserver from a test (inside the sandbox): it listens on a
// free port of 127.0.0.1, names itself in the settings file the client reads,
// and takes its answers from a file the test writes.
//
//   prodserver::Server server;            // started, listening
//   server.answers(R"({"split": true})");
//   ... the client under test ...
//   server.requests();                    // every request, one text each
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace prodserver {

class Server {
public:
    static constexpr const char* kAnswers = "/run/sandbox/prodserver.json";
    static constexpr const char* kLog = "/run/sandbox/prodserver.log";
    static constexpr const char* kSettings = "/home/system/settings/va-server.json";

    Server()
    {
        std::remove(kLog);
        answers("{}");
        int out[2];
        if (pipe(out) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const char* bin = std::getenv("PDU_BUILD_DIR");
        const std::string program = std::string(bin ? bin : ".") + "/bin/prodserver";
        const char* argv[] = {program.c_str(), "--port", "0",          "--answers", kAnswers,
                              "--log",         kLog,     "--settings", kSettings,   nullptr};
        const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start " + program);
        }
        // It prints its address once it accepts connections.
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(out[0]);
        const size_t colon = line.rfind(':');
        if (line.rfind("listening ", 0) != 0 || colon == std::string::npos) {
            throw std::runtime_error("prodserver did not start: " + line);
        }
        port_ = std::atoi(line.c_str() + colon + 1);
    }
    ~Server() { stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    int port() const { return port_; }

    // The answers file, read at each new connection.
    static void answers(const std::string& json)
    {
        const std::string tmp = std::string(kAnswers) + ".tmp";
        std::ofstream(tmp) << json;
        std::rename(tmp.c_str(), kAnswers);
    }

    // The requests logged so far, in order.
    static std::vector<std::string> requests()
    {
        std::vector<std::string> out;
        std::ifstream in(kLog);
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace prodserver
