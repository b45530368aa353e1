// The front panel's frame: a 128x64 monochrome display mounted on its side.
//
// The frame buffer is laid out as the panel's kernel driver lays it out:
// 128 x 64 pixels, one bit a pixel, 16 bytes a row, the leftmost pixel of a
// byte in its lowest bit; a set bit is a lit pixel. Pages are drawn on a
// logical screen 64 pixels wide and 128 tall and turned onto the frame by 90
// degrees (how the panel is mounted: pages read upright) or by 270 (pages
// upside down). Deg0 draws on the frame as it stands (128 wide, 64 tall), as
// the panel test screens do.
#pragma once

#include <cstddef>
#include <cstdint>

namespace panel {

constexpr int kFrameWidth = 128;
constexpr int kFrameHeight = 64;
constexpr int kFrameStride = kFrameWidth / 8;
constexpr size_t kFrameBytes = size_t(kFrameStride) * kFrameHeight;

constexpr int kScreenWidth = 64;
constexpr int kScreenHeight = 128;
constexpr size_t kScreenPixels = size_t(kScreenWidth) * kScreenHeight;

// Pixel values of the logical screen (one byte a pixel): the light background
// and the dark ink of the monochrome theme.
constexpr uint8_t kLight = 1;
constexpr uint8_t kDark = 0;

enum class Rotation : uint16_t { Deg0 = 0, Deg90 = 90, Deg270 = 270 };

struct FramePoint {
    int x;
    int y;
};

// Where logical pixel (x, y) lands on the frame.
constexpr FramePoint toFrame(Rotation r, int x, int y)
{
    if (r == Rotation::Deg0) {
        return {x, y};
    }
    return r == Rotation::Deg90 ? FramePoint{y, kFrameHeight - 1 - x} : FramePoint{kFrameWidth - 1 - y, x};
}

// The logical screen's size under a rotation.
constexpr int screenWidth(Rotation r) { return r == Rotation::Deg0 ? kFrameWidth : kScreenWidth; }
constexpr int screenHeight(Rotation r) { return r == Rotation::Deg0 ? kFrameHeight : kScreenHeight; }

inline bool framePixel(const uint8_t* frame, int fx, int fy)
{
    return (frame[fy * kFrameStride + fx / 8] >> (fx % 8)) & 1;
}

inline void frameSetPixel(uint8_t* frame, int fx, int fy, bool lit)
{
    uint8_t& byte = frame[fy * kFrameStride + fx / 8];
    const uint8_t bit = uint8_t(1u << (fx % 8));
    byte = lit ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
}

// The picture a person sees on the mounted panel (64 x 128, one byte a pixel,
// kLight or kDark), from a frame.
void frameToPicture(const uint8_t* frame, uint8_t* picture);

}  // namespace panel
