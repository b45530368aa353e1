// PNG pictures of the panel (libpng): one byte a pixel in memory (0 dark,
// anything else lit), one-bit greyscale on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace panel {

// Writes the picture whole (a temporary file renamed over path). False with a
// reason in error when it cannot.
bool pngWrite(const std::string& path, const uint8_t* pixels, int width, int height, std::string* error = nullptr);

// Reads a greyscale or colour PNG into one byte a pixel (1 where the pixel is
// brighter than half, else 0).
bool pngRead(const std::string& path, std::vector<uint8_t>& pixels, int& width, int& height,
             std::string* error = nullptr);

}  // namespace panel
