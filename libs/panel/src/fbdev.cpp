/*
 * Opens a frame buffer path read-write, maps kFrameBytes of it shared when it is a character
 * device or already holds a whole frame, and otherwise writes with pwrite at the frame's byte
 * offsets. open() first drops any earlier descriptor and mapping, then sets fresh_ so the next
 * flush widens its row range to the whole frame. flush() opens on demand, clamps the row range to
 * the frame and copies or writes only those rows.
 */
#include "panel/fbdev.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "panel/frame.h"

namespace panel {

// Unmapping and closing here means a destroyed device holds no descriptor or mapping.
FrameBufferDevice::~FrameBufferDevice() { close(); }

bool FrameBufferDevice::open()
{
    // Without this, opening twice would keep the earlier descriptor and mapping alive.
    close();
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        return false;
    }
    // The frame is mapped where the device is large enough to hold it; a
    // smaller file is written with plain writes (which make it grow).
    struct stat st {};
    // A failed fstat or a regular file shorter than a frame skips mapping, so flush falls back to
    // pwrite.
    if (fstat(fd_, &st) == 0 && (S_ISCHR(st.st_mode) || st.st_size >= off_t(kFrameBytes))) {
        void* m = mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        // A failed mmap is not an error: map_ stays null and flush uses pwrite instead.
        map_ = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
    }
    fresh_ = true;
    return true;
}

void FrameBufferDevice::close()
{
    if (map_) {
        munmap(map_, kFrameBytes);
        map_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool FrameBufferDevice::flush(const uint8_t* frame, int firstRow, int lastRow)
{
    if (fd_ < 0 && !open()) {
        return false;
    }
    // After an open the whole frame goes out: flush(frame, 5, 6) on a fresh device writes rows
    // 0..63, all 1024 bytes.
    if (fresh_) {
        firstRow = 0;
        lastRow = kFrameHeight - 1;
    }
    if (firstRow < 0) {
        firstRow = 0;
    }
    if (lastRow >= kFrameHeight) {
        lastRow = kFrameHeight - 1;
    }
    // A range that is empty after clamping writes nothing, counts as success and leaves fresh_ as
    // it was.
    if (lastRow < firstRow) {
        return true;
    }
    // Rows are contiguous 16-byte runs, so rows 5..6 are offset 80, length 32.
    const size_t offset = size_t(firstRow) * kFrameStride;
    const size_t length = size_t(lastRow - firstRow + 1) * kFrameStride;
    if (map_) {
        std::memcpy(map_ + offset, frame + offset, length);
    } else if (pwrite(fd_, frame + offset, length, off_t(offset)) != ssize_t(length)) {
        return false;
    }
    fresh_ = false;
    return true;
}

}  // namespace panel
