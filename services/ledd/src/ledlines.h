// The status LED's two lines (red 129, green 130). On the board they are GPIO
// chip 0's lines driven through libgpiod (v1); on the host the board library
// holds them (the simulated board's store). One small interface, two builds.
#pragma once

#include <memory>

namespace ledd {

class LedLines {
public:
    virtual ~LedLines() = default;
    // Requests both lines as outputs with their first values; false (the
    // cause logged) when a line cannot be had.
    virtual bool open(int red, int green) = 0;
    virtual void set(int red, int green) = 0;
    // Releases both lines.
    virtual void close() = 0;
};

std::unique_ptr<LedLines> boardLedLines();
std::unique_ptr<LedLines> gpiodLedLines();

}  // namespace ledd
