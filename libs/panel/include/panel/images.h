// The panel's images: one bit a pixel, drawn opaque (a set bit is dark ink on
// the light background). Their pixels are ours.
#pragma once

#include <cstdint>

namespace panel {

struct Image {
    const char* name;
    uint16_t width;
    uint16_t height;
    const uint8_t* bits;  // row by row, bit (x % 8) of byte (y * width + x) / 8

    bool dark(int x, int y) const
    {
        const int i = y * width + x;
        return (bits[i / 8] >> (i % 8)) & 1;
    }
};

namespace images {
extern const Image logo;   // 56x28, the loading screen
extern const Image alert;  // 58x59, the circuit-breaker alert
extern const Image hit;    // 32x32 device icons from here on
extern const Image door;
extern const Image movement;
extern const Image smoke;
extern const Image flood;
extern const Image thermometer;
extern const Image line;
extern const Image blocker;
extern const Image conditioner;
extern const Image lock;
extern const Image transferSwitch;
extern const Image nought;  // 18x18, the game's marks
extern const Image cross;
}  // namespace images

// Every image above, for listings and tests.
const Image* const* allImages(int* count);

}  // namespace panel
