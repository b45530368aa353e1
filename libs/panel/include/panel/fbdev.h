// The frame buffer device: the panel's "/dev/fb0" on the board, a plain file
// of kFrameBytes on the simulated board. The frame is mapped when the device
// allows it and written with plain writes otherwise; both work on either.
#pragma once

#include <cstdint>
#include <string>

namespace panel {

class FrameBufferDevice {
public:
    explicit FrameBufferDevice(std::string path = "/dev/fb0") : path_(std::move(path)) {}
    ~FrameBufferDevice();
    FrameBufferDevice(const FrameBufferDevice&) = delete;
    FrameBufferDevice& operator=(const FrameBufferDevice&) = delete;

    // Opens (again); false with the system error in errno.
    bool open();
    void close();
    bool isOpen() const { return fd_ >= 0; }
    bool mapped() const { return map_ != nullptr; }
    const std::string& path() const { return path_; }

    // Writes frame rows first to last. A device that is not open is opened
    // first (a board that came up late); the first write after an open
    // writes the whole frame. False when nothing could be written.
    bool flush(const uint8_t* frame, int firstRow, int lastRow);

private:
    std::string path_;
    int fd_ = -1;
    uint8_t* map_ = nullptr;
    bool fresh_ = false;
};

}  // namespace panel
