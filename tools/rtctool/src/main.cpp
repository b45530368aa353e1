// rtctool setcorrection [value]: writes value (decimal, 0x hexadecimal or 0
// octal; 63 when not given) into the clock chip's correction register.
// Exit status 0 when written, 1 otherwise.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"

namespace {

constexpr long kDefaultCorrection = 63;

// The value's text as strtol base 0 reads it; false when it is not a whole
// number that fits the register.
bool parseValue(const char* text, long* value)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 0);
    if (end == text || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    *value = v;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::puts("Wrong rtctool usage");
        return 1;
    }
    if (std::strcmp(argv[1], "setcorrection") != 0) {
        std::puts("Wrong rtctool arg");
        return 1;
    }
    long value = kDefaultCorrection;
    if (argc > 2 && !parseValue(argv[2], &value)) {
        std::printf("Wrong correction value: %s\n", argv[2]);
        return 1;
    }
    const int rc = boardRtcCorrectionWrite(int32_t(value));
    if (rc == BOARD_RTC_ERR_OPEN) {
        std::puts("Can't open RTC /dev file");
        return 1;
    }
    if (rc != 0) {
        std::printf("Can't set RTC correction, err: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("RTC correction set: 0x%02X\n", unsigned(value));
    return 0;
}
