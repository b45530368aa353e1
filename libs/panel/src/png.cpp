/*
 * Converts between one-byte-a-pixel pictures and one-bit greyscale PNG files through libpng.
 * Writing packs each row into a temporary file beside the target, flushes and syncs it, then
 * renames it over the target, removing the temporary on every failure path. Reading uses libpng's
 * simplified API to turn any input into 8-bit grey, then thresholds it to 1 or 0.
 */
#include "panel/png.h"

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace panel {

namespace {

void setError(std::string* error, const std::string& text)
{
    if (error) {
        *error = text;
    }
}

// Lets unique_ptr close the temporary file on every early return.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

bool pngWrite(const std::string& path, const uint8_t* pixels, int width, int height, std::string* error)
{
    if (!pixels || width <= 0 || height <= 0) {
        setError(error, "no picture");
        return false;
    }
    const std::string temp = path + ".part";
    FILE* raw = std::fopen(temp.c_str(), "wb");
    if (!raw) {
        setError(error, "can't create " + temp + ": " + std::strerror(errno));
        return false;
    }
    std::unique_ptr<FILE, FileCloser> file(raw);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        // Either creation failing lands here, and the empty temporary file is removed.
        png_destroy_write_struct(&png, nullptr);
        setError(error, "out of memory");
        unlink(temp.c_str());
        return false;
    }
    // One bit a pixel rounded up to whole bytes: width 64 needs 8 bytes, width 10 needs 2.
    std::vector<png_byte> row(size_t(width + 7) / 8);
    // libpng reports its errors by jumping back to this point, which destroys the structs, closes
    // the file and deletes the temporary.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        setError(error, "can't write " + path);
        file.reset();
        unlink(temp.c_str());
        return false;
    }
    png_init_io(png, raw);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        std::fill(row.begin(), row.end(), png_byte(0));
        for (int x = 0; x < width; ++x) {
            if (pixels[size_t(y) * size_t(width) + size_t(x)]) {
                // In a one-bit PNG row the leftmost pixel is the highest bit, the reverse of the
                // frame buffer: x 0 sets 0x80 of byte 0, x 9 sets 0x40 of byte 1. Any non-zero
                // picture byte becomes a white sample.
                row[size_t(x / 8)] = png_byte(row[size_t(x / 8)] | (0x80u >> (x % 8)));
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Data is flushed and synced before the rename, so the file that appears under path is
    // complete.
    const bool flushed = std::fflush(raw) == 0 && fsync(fileno(raw)) == 0;
    file.reset();
    // A failed sync or rename removes the temporary and leaves any earlier file at path untouched.
    if (!flushed || std::rename(temp.c_str(), path.c_str()) != 0) {
        setError(error, "can't write " + path + ": " + std::strerror(errno));
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool pngRead(const std::string& path, std::vector<uint8_t>& pixels, int& width, int& height, std::string* error)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // The simplified API needs version set and every other field zeroed; it fills width, height
    // and format from the file's header.
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        setError(error, path + ": " + image.message);
        return false;
    }
    // Asking for PNG_FORMAT_GRAY makes libpng convert colour or palette input to one 8-bit grey
    // byte a pixel, so the buffer is width times height bytes.
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> grey(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr)) {
        setError(error, path + ": " + image.message);
        png_image_free(&image);
        return false;
    }
    width = int(image.width);
    height = int(image.height);
    pixels.resize(grey.size());
    for (size_t i = 0; i < grey.size(); ++i) {
        // Threshold at 128: a one-bit white sample read back as 255 becomes 1 and black becomes 0,
        // so pictures written by pngWrite come back unchanged.
        pixels[i] = grey[i] >= 128 ? 1 : 0;
    }
    return true;
}

}  // namespace panel
