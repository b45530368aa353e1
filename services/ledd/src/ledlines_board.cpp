// The status LED's lines through the board library.
#include <syslog.h>

#include "board.h"
#include "ledlines.h"
#include "timing.h"

namespace ledd {

namespace {

// Drives the status LED through the board library; red_ and green_ record which lines open set up,
// so close deinitialises only those.
class BoardLedLines : public LedLines {
public:
    bool open(int red, int green) override
    {
        if (gpioLineInitOutput(timing::kRedLine) != 0 || gpioLineLevelSet(timing::kRedLine, red) != 0) {
            syslog(LOG_ERR, "Can't set RedLine gpio as output");
            return false;
        }
        // Set before green is tried, so a failure on green still lets close deinitialise red.
        red_ = true;
        if (gpioLineInitOutput(timing::kGreenLine) != 0 || gpioLineLevelSet(timing::kGreenLine, green) != 0) {
            syslog(LOG_ERR, "Can't set GreenLine gpio as output");
            return false;
        }
        green_ = true;
        return true;
    }
    void set(int red, int green) override
    {
        // The level-set results are not checked here; only open reports a failure.
        gpioLineLevelSet(timing::kRedLine, red);
        gpioLineLevelSet(timing::kGreenLine, green);
    }
    void close() override
    {
        if (red_) gpioLineDeinit(timing::kRedLine);
        if (green_) gpioLineDeinit(timing::kGreenLine);
        // Clearing both flags makes a repeated close, or a close after a failed open, do nothing
        // more.
        red_ = green_ = false;
    }

private:
    bool red_ = false;
    bool green_ = false;
};

}  // namespace

std::unique_ptr<LedLines> boardLedLines() { return std::make_unique<BoardLedLines>(); }

}  // namespace ledd
