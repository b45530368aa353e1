// The status LED's lines through libgpiod (v1), as on the board: chip 0,
// lines 129 ("redLED") and 130 ("greenLED").
#include <gpiod.h>
#include <syslog.h>

#include "ledlines.h"
#include "timing.h"

namespace ledd {

namespace {

class GpiodLedLines : public LedLines {
public:
    bool open(int red, int green) override
    {
        // Each step below logs and returns false at its first failure; whatever was already taken
        // stays in the members for close to release.
        chip_ = gpiod_chip_open_by_number(timing::kLedChip);
        if (chip_ == nullptr) {
            syslog(LOG_ERR, "Can't get LedsChip");
            return false;
        }
        red_ = gpiod_chip_get_line(chip_, timing::kRedLine);
        if (red_ == nullptr) {
            syslog(LOG_ERR, "Can't get RedLine");
            return false;
        }
        if (gpiod_line_request_output(red_, "redLED", red) != 0) {
            syslog(LOG_ERR, "Can't set RedLine gpio as output");
            // The line was got but not requested, so clearing it keeps set and close from writing
            // to or releasing it.
            red_ = nullptr;
            return false;
        }
        green_ = gpiod_chip_get_line(chip_, timing::kGreenLine);
        if (green_ == nullptr) {
            syslog(LOG_ERR, "Can't get GreenLine");
            return false;
        }
        if (gpiod_line_request_output(green_, "greenLED", green) != 0) {
            syslog(LOG_ERR, "Can't set GreenLine gpio as output");
            // As with red: green_ is cleared so only the requested red line is used afterwards.
            green_ = nullptr;
            return false;
        }
        return true;
    }
    void set(int red, int green) override
    {
        // The null checks let set run after a failed open or after close without touching a line.
        if (red_) gpiod_line_set_value(red_, red);
        if (green_) gpiod_line_set_value(green_, green);
    }
    void close() override
    {
        // Lines are released before the chip they were taken from is closed.
        if (red_) gpiod_line_release(red_);
        if (green_) gpiod_line_release(green_);
        if (chip_) gpiod_chip_close(chip_);
        // Nulling everything lets close run again, or after a partial open, without a second
        // release.
        red_ = green_ = nullptr;
        chip_ = nullptr;
    }

private:
    gpiod_chip* chip_ = nullptr;
    gpiod_line* red_ = nullptr;
    gpiod_line* green_ = nullptr;
};

}  // namespace

std::unique_ptr<LedLines> gpiodLedLines() { return std::make_unique<GpiodLedLines>(); }

}  // namespace ledd
