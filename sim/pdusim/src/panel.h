// The board's front panel: the frame buffer "/dev/fb0" (a plain file of one
// frame, 128x64 at one bit a pixel, as the panel's driver lays it out), the
// key device "/dev/input/event0" (a FIFO that gets one `struct input_event`
// a key change, in the host's own layout, each followed by a report of
// synchronisation) and the backlight's brightness file at its sysfs path
// (the sandbox puts it there; with --dev-root it goes under that folder too).
//
// Control commands:
//   fb png FILE               the screen as a person sees it (64x128) into FILE;
//                             "ok backlight=N" ("-" without a backlight file)
//   backlight                 "ok N"
//   key ENTER|UP|DOWN [ms]    a press held ms (default 100); answered once released
//   key down|up CODE          one key change (CODE a number or ENTER, UP, DOWN)
//   key event TYPE CODE VALUE one raw event record
// A key fault of the bench acts on the key words (not on raw events): lost
// presses reach no one, wrong ones arrive as another key.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <string>
#include <vector>

namespace pdusim {

struct Pending;

class Panel {
public:
    Panel() = default;
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Makes the frame buffer, the key FIFO and (under a dev root) the backlight
    // file. A real device at either path is left alone unless replace is set.
    bool open(const std::string& devRoot, bool replace, std::string& err);
    // Removes the frame buffer file and the FIFO it made.
    void close();
    bool isOpen() const { return keys_ >= 0; }

    const std::string& framePath() const { return fbPath_; }
    const std::string& keyPath() const { return keyPath_; }
    const std::string& backlightPath() const { return backlightPath_; }

    // "fb", "backlight" and "key" commands; "" with pending filled for a press
    // still held.
    std::string command(const std::vector<std::string>& args, Pending* pending);

    // One input event record into the FIFO; false when it could not be queued.
    // `at`: the record's stamp (the wall clock now when null).
    bool sendEvent(unsigned type, unsigned code, int value, const timeval* at = nullptr);
    std::string backlight() const;

    enum class KeyFault { None, Lost, Wrong };
    void setKeyFault(KeyFault f) { keyFault_ = f; }

private:
    std::string fbPath_, keyPath_, backlightPath_;
    int keys_ = -1;
    bool madeFb_ = false, madeKeys_ = false;
    std::atomic<KeyFault> keyFault_{KeyFault::None};
};

}  // namespace pdusim
