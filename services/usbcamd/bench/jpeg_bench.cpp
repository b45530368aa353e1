// usbCamJpegEncode against cjpeg (libjpeg-turbo-progs) on the same frame.
//
//   usbcamd_jpeg_bench [repetitions]
//
// For 640x480 and 1280x720: the simulated camera's YUYV test pattern (eight
// bars with a block) encoded by the service at quality 75, and the same
// frame as PPM (RGB by the service's integer conversion) encoded by
// `cjpeg -quality 75 -baseline`, whose start-up cost (a 1x1 picture) is
// taken off. Prints the time per frame and the output size of both.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "usbcam.h"

namespace {

using Clock = std::chrono::steady_clock;

const unsigned char kBars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                   {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

std::vector<uint8_t> pattern(unsigned w, unsigned h)
{
    std::vector<uint8_t> f(size_t(w) * h * 2);
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; x += 2) {
            const unsigned char* c = kBars[x * 8 / w];
            const bool block = y >= h / 3 && y < h / 3 + 64 && x >= w / 4 && x < w / 4 + 64;
            uint8_t* p = &f[(size_t(y) * w + x) * 2];
            p[0] = block ? 235 : c[0];
            p[1] = block ? 128 : c[1];
            p[2] = block ? 235 : c[0];
            p[3] = block ? 128 : c[2];
        }
    }
    return f;
}

uint8_t clamp(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

void writePpm(const std::string& path, const std::vector<uint8_t>& yuyv, unsigned w, unsigned h)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fprintf(f, "P6\n%u %u\n255\n", w, h);
    for (size_t i = 0; i + 3 < yuyv.size(); i += 4) {
        const int d = yuyv[i + 1] - 128, e = yuyv[i + 3] - 128;
        for (int k = 0; k < 2; ++k) {
            const int c = yuyv[i + k * 2] - 16;
            const uint8_t rgb[3] = {clamp((298 * c + 409 * e + 128) >> 8),
                                    clamp((298 * c - 100 * d - 208 * e + 128) >> 8),
                                    clamp((298 * c + 516 * d + 128) >> 8)};
            std::fwrite(rgb, 1, 3, f);
        }
    }
    std::fclose(f);
}

// Runs cjpeg n times on the file; the mean wall time in ms and the output size.
double cjpeg(const std::string& in, int n, long* size)
{
    const std::string out = in + ".jpg";
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("cjpeg", "cjpeg", "-quality", "75", "-baseline", "-outfile", out.c_str(), in.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "cjpeg failed (is libjpeg-turbo-progs installed?)\n");
            std::exit(1);
        }
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
    if (size) {
        FILE* f = std::fopen(out.c_str(), "rb");
        std::fseek(f, 0, SEEK_END);
        *size = std::ftell(f);
        std::fclose(f);
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv)
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 50;
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    const std::string one = dir + "/jpeg_bench_1x1.ppm";
    {
        const std::vector<uint8_t> tiny = {128, 128, 128, 128};
        writePpm(one, tiny, 1, 1);
    }
    const double startup = cjpeg(one, n, nullptr);
    std::printf("cjpeg start-up (1x1 picture): %.3f ms\n", startup);
    std::printf("%-10s %22s %12s %22s %12s\n", "size", "usbCamJpegEncode ms", "bytes", "cjpeg ms (less start)",
                "bytes");
    for (auto [w, h] : {std::pair{640u, 480u}, std::pair{1280u, 720u}}) {
        const auto frame = pattern(w, h);
        std::vector<uint8_t> out(usbcam::kFrameMax);
        size_t length = 0;
        usbcam::usbCamJpegEncode(frame.data(), w, h, 0, 75, out.data(), out.size(), &length);
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            usbcam::usbCamJpegEncode(frame.data(), w, h, 0, 75, out.data(), out.size(), &length);
        }
        const double ours = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
        const std::string ppm = dir + "/jpeg_bench_" + std::to_string(w) + ".ppm";
        writePpm(ppm, frame, w, h);
        long theirSize = 0;
        const double theirs = cjpeg(ppm, n, &theirSize) - startup;
        std::printf("%4ux%-5u %22.3f %12zu %22.3f %12ld\n", w, h, ours, length, theirs, theirSize);
    }
    return 0;
}
