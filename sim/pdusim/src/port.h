// The board side of one simulated serial line: a pseudo-terminal whose slave
// is linked at the line's device path, and the thread that cuts the master's
// byte stream into frames, hands them to the bus and sends the answers back,
// at the line's baud rate when pacing is on.
#pragma once

#include <string>
#include <thread>

#include "sim.h"

namespace pdusim {

class LinePort {
 public:
  LinePort(Sim& sim, Line& line) : sim_(sim), line_(line) {}
  ~LinePort();
  LinePort(const LinePort&) = delete;
  LinePort& operator=(const LinePort&) = delete;

  // Opens the pty and links it at devRoot + the line's path. A real character
  // device there is only replaced when replaceDevices is set.
  bool open(const std::string& devRoot, bool replaceDevices, std::string& err);
  void start();
  void stop();
  // Removes the link when it still points at this pty.
  void unlink();

  const std::string& ptsName() const { return pts_; }
  const std::string& linkPath() const { return link_; }

 private:
  void run();
  void dispatch(const Bytes& frame, double firstByte, bool answer);
  void transmit(const Bytes& frame);
  void writeAll(const uint8_t* p, size_t n);

  Sim& sim_;
  Line& line_;
  int master_ = -1;
  int slave_ = -1;
  int wake_[2] = {-1, -1};
  std::string pts_;
  std::string link_;
  bool linked_ = false;
  std::thread thread_;
};

}  // namespace pdusim
