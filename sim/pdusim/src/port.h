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

    const std::string& ptsName() const { return board_.pts; }
    const std::string& linkPath() const { return board_.link; }
    // The far end's, "" without one.
    const std::string& farPtsName() const { return far_.pts; }
    const std::string& farLinkPath() const { return far_.link; }

private:
    // One pseudo-terminal and the link to its slave side.
    struct Pty {
        int master = -1;
        int slave = -1;
        std::string pts;
        std::string link;
        bool linked = false;
    };
    // Bytes arriving from one side, cut into frames.
    struct Receiver {
        Bytes rx;
        double first = 0;  // when the frame's first byte came
        double end = 0;    // when its last byte is through (later than real arrival when paced)
    };
    enum Side { BOARD = 0, FAR = 1 };

    bool openPty(Pty& pty, const std::string& path, const std::string& devRoot, bool replaceDevices, std::string& err);
    void unlinkPty(Pty& pty);
    void run();
    // Reads what arrived on one side and hands whole frames on.
    void receive(Side side, Receiver& r, bool readable);
    void dispatch(Side side, const Bytes& frame, double firstByte, bool answer);
    bool toPeers(const Bytes& frame, double firstByte);
    void transmit(int fd, const Bytes& frame);
    void writeAll(int fd, const uint8_t* p, size_t n);
    // True while the board side's speed and format are the line's own.
    bool boardSideMatches() const;
    // The speed and format one side has set on its end.
    SideFormat sideFormat(int slave) const;

    Sim& sim_;
    Line& line_;
    Pty board_;
    Pty far_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace pdusim
