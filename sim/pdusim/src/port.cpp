#include "port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace pdusim {

namespace {

// Without pacing the pty delivers a frame as it was written; a frame whose
// length and CRC check out is taken at once, anything else after this silence.
// (Paced, a frame ends after the line's own 3.5-character gap.)
constexpr double kUnpacedGap = 0.005;
// Paced answers leave in pieces of about this length.
constexpr double kPacedChunk = 0.001;
constexpr size_t kMaxFrame = 1024;

timespec toTimespec(double t) {
  timespec ts;
  ts.tv_sec = time_t(t);
  ts.tv_nsec = long((t - double(ts.tv_sec)) * 1e9);
  if (ts.tv_nsec >= 1000000000L) { ++ts.tv_sec; ts.tv_nsec -= 1000000000L; }
  if (ts.tv_nsec < 0) ts.tv_nsec = 0;
  return ts;
}

void sleepUntil(double t) {
  timespec ts = toTimespec(t);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

speed_t speedOf(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B115200;
  }
}

bool makeParents(const std::string& path) {
  for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1)) {
    std::string dir = path.substr(0, p);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

double monoNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

LinePort::~LinePort() {
  stop();
  unlink();
  for (int fd : {master_, slave_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

bool LinePort::open(const std::string& devRoot, bool replaceDevices, std::string& err) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    err = std::string("can't open a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    err = std::string("can't name the pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  pts_ = name;
  // Held open so the master never sees a hang-up between clients, and set raw
  // so nothing is echoed or cooked before a client sets its own mode.
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    err = "can't open " + pts_ + ": " + std::strerror(errno);
    return false;
  }
  termios tio{};
  if (tcgetattr(slave_, &tio) == 0) {
    cfmakeraw(&tio);
    cfsetispeed(&tio, speedOf(line_.cfg.baud));
    cfsetospeed(&tio, speedOf(line_.cfg.baud));
    tio.c_cflag |= CLOCAL | CREAD;
    tcsetattr(slave_, TCSANOW, &tio);
  }
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    err = std::string("pipe: ") + std::strerror(errno);
    return false;
  }

  link_ = devRoot + line_.cfg.path;
  if (!devRoot.empty() && !makeParents(link_)) {
    err = "can't make the folder of " + link_ + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::lstat(link_.c_str(), &st) == 0) {
    if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && !replaceDevices) {
      err = link_ + " is a real device; run pdusim inside the sandbox (or give --replace-devices)";
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      err = link_ + " is a folder";
      return false;
    }
    if (::unlink(link_.c_str()) != 0) {
      err = "can't replace " + link_ + ": " + std::strerror(errno);
      return false;
    }
  }
  if (::symlink(pts_.c_str(), link_.c_str()) != 0) {
    err = "can't link " + link_ + " to " + pts_ + ": " + std::strerror(errno);
    return false;
  }
  linked_ = true;
  return true;
}

void LinePort::unlink() {
  if (!linked_) return;
  char target[256];
  ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
  if (n > 0) {
    target[n] = 0;
    if (pts_ == target) ::unlink(link_.c_str());
  }
  linked_ = false;
}

void LinePort::start() { thread_ = std::thread([this] { run(); }); }

void LinePort::stop() {
  if (!thread_.joinable()) return;
  char c = 1;
  [[maybe_unused]] ssize_t r = ::write(wake_[1], &c, 1);
  thread_.join();
}

void LinePort::writeAll(const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(master_, p, n);
    if (w > 0) {
      p += w;
      n -= size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      // Nobody reads the line: wait a little, then drop what is left.
      pollfd pf{master_, POLLOUT, 0};
      if (::poll(&pf, 1, 100) > 0) continue;
    }
    return;
  }
}

void LinePort::transmit(const Bytes& frame) {
  if (!line_.pacing) {
    writeAll(frame.data(), frame.size());
    return;
  }
  // Each piece is handed over when its last byte would have left the wire, so
  // the reader sees the whole frame exactly one frame time after the start.
  double bt = line_.cfg.byteTime();
  size_t per = std::max<size_t>(1, size_t(kPacedChunk / bt));
  double t0 = monoNow();
  for (size_t i = 0; i < frame.size();) {
    size_t end = std::min(frame.size(), i + per);
    sleepUntil(t0 + double(end) * bt);
    writeAll(frame.data() + i, end - i);
    i = end;
  }
}

void LinePort::dispatch(const Bytes& frame, double firstByte, bool answer) {
  Bus::Outcome out;
  {
    std::lock_guard<std::mutex> l(sim_.mu);
    double now = monoNow();
    out = line_.bus.process(frame, now);
    if (!answer && out.answer) {
      out.answer.reset();
      out.note += out.note.empty() ? "late" : " late";
    }
    line_.log.add({firstByte, true, frame, out.note});
    ++line_.requests;
    if (out.answer) {
      line_.log.add({now, false, *out.answer, ""});
      ++line_.answers;
    }
  }
  if (out.answer) transmit(*out.answer);
}

void LinePort::run() {
  Bytes rx;
  double first = 0;  // when the frame's first byte came
  double end = 0;    // when its last byte is through (later than real arrival when paced)
  uint8_t buf[4096];
  for (;;) {
    bool paced = line_.pacing;
    double gap = paced ? line_.cfg.frameGap() : std::max(kUnpacedGap, line_.cfg.frameGap());
    pollfd pf[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    timespec tmo{};
    timespec* tp = nullptr;
    if (!rx.empty()) {
      double left = std::max(0.0, end + gap - monoNow());
      tmo = toTimespec(left);
      tp = &tmo;
    }
    int r = ::ppoll(pf, 2, tp, nullptr);
    if (r < 0 && errno != EINTR) break;
    if (pf[1].revents) break;
    if (pf[0].revents & POLLIN) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        double now = monoNow();
        if (paced) {
          double start = std::max(now, end);
          if (rx.empty()) first = start;
          end = start + double(n) * line_.cfg.byteTime();
        } else {
          if (rx.empty()) first = now;
          end = now;
        }
        // A Modbus frame has at most 256 bytes; a talker that never pauses
        // gets its stream cut here rather than buffered without end.
        if (rx.size() < kMaxFrame) rx.insert(rx.end(), buf, buf + std::min<size_t>(size_t(n), kMaxFrame - rx.size()));
        // Whole frames go at once when not paced. Paced, a whole frame with
        // more bytes behind it is cut too: the master left a gap between
        // them that a late read of the pty no longer shows. Such a frame was
        // given up by the master (it only sends again after an answer or its
        // time-out), so the device acts on it but its answer is not sent.
        for (;;) {
          auto len = requestLength(rx.data(), rx.size());
          if (!len || rx.size() < *len || (paced && rx.size() == *len)) break;
          Bytes head(rx.begin(), rx.begin() + long(*len));
          if (!crcOk(head)) break;
          rx.erase(rx.begin(), rx.begin() + long(*len));
          dispatch(head, first, rx.empty());
          first = monoNow();
          if (paced) end = first + double(rx.size()) * line_.cfg.byteTime();
        }
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        ::usleep(10000);
      }
    } else if (pf[0].revents & (POLLHUP | POLLERR)) {
      ::usleep(10000);
    }
    if (!rx.empty() && monoNow() >= end + gap) {
      Bytes frame;
      frame.swap(rx);
      dispatch(frame, first, true);
    }
  }
}

}  // namespace pdusim
