// YUYV to JPEG for cameras without compressed output (libjpeg).
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "usbcam.h"

namespace usbcam {

namespace {

// libjpeg's standard handler ends the process on an error; this one returns
// to the encoder, which then fails the frame.
struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf escape;
};

extern "C" void onJpegError(j_common_ptr info) { longjmp(reinterpret_cast<ErrorManager*>(info->err)->escape, 1); }

inline uint8_t clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// One 4-byte group Y0 U Y1 V into two RGB pixels (BT.601, integer).
inline void groupToRgb(const uint8_t* g, uint8_t* out)
{
    const int d = g[1] - 128;
    const int e = g[3] - 128;
    for (int k = 0; k < 2; ++k) {
        const int c = g[k * 2] - 16;
        out[k * 3 + 0] = clamp255((298 * c + 409 * e + 128) >> 8);
        out[k * 3 + 1] = clamp255((298 * c - 100 * d - 208 * e + 128) >> 8);
        out[k * 3 + 2] = clamp255((298 * c + 516 * d + 128) >> 8);
    }
}

}  // namespace

bool usbCamJpegEncode(const uint8_t* yuyv, uint32_t width, uint32_t height, uint32_t lineLength, int quality,
                      uint8_t* destination, size_t capacity, size_t* length)
{
    if (!yuyv || !destination || capacity == 0 || width == 0 || height == 0 || width % 2 != 0) {
        return false;
    }
    if (lineLength == 0) {
        lineLength = width * 2;
    }
    if (lineLength < width * 2) {
        return false;
    }
    jpeg_compress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onJpegError;
    unsigned char* output = nullptr;
    unsigned long outputSize = 0;
    // Kept outside the jump's reach: volatile-free, allocated before setjmp.
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    if (setjmp(errors.escape)) {
        jpeg_destroy_compress(&info);
        std::free(output);
        return false;
    }
    jpeg_create_compress(&info);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_mem_dest(&info, &output, &outputSize);
    jpeg_start_compress(&info, TRUE);
    JSAMPROW rows[1] = {row.data()};
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* in = yuyv + static_cast<size_t>(y) * lineLength;
        for (uint32_t x = 0; x < width; x += 2) {
            groupToRgb(in + x * 2, row.data() + x * 3);
        }
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    const bool fits = outputSize <= capacity;
    if (fits) {
        std::memcpy(destination, output, outputSize);
        *length = outputSize;
    }
    std::free(output);
    return fits;
}

}  // namespace usbcam
