// The control socket: one text command per line, one reply line that starts
// with "ok" or "err". The commands are listed in README.md.
#pragma once

#include <string>
#include <thread>

#include "sim.h"

namespace pdusim {

// Runs one command line; the reply has no line end.
std::string runCommand(Sim& sim, const std::string& line);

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
