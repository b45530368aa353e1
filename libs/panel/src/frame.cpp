#include "panel/frame.h"

namespace panel {

// Each picture pixel reads its frame bit through the fixed 90-degree mapping, so a frame drawn at
// Deg270 comes out upside down.
void frameToPicture(const uint8_t* frame, uint8_t* picture)
{
    for (int y = 0; y < kScreenHeight; ++y) {
        for (int x = 0; x < kScreenWidth; ++x) {
            const FramePoint f = toFrame(Rotation::Deg90, x, y);
            picture[y * kScreenWidth + x] = framePixel(frame, f.x, f.y) ? kLight : kDark;
        }
    }
}

}  // namespace panel
