// The production server's answers as the self-test's client reads them: the
// bytes scanned for the end of one JSON object (at most 512 kept), then the
// test report's answer and the time answer checked. Checks: an answer taken
// as good carries only a well-formed MAC address (six hexadecimal pairs,
// nothing a shell or a file could misread), a second one empty or as well
// formed, a serial 1..2^31-1; a time taken is not negative.
#include <cctype>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "selfcheck/vaserver.h"

namespace {

bool macWellFormed(const char* mac)
{
    if (std::strlen(mac) != 17) {
        return false;
    }
    for (int i = 0; i < 17; ++i) {
        if (i % 3 == 2 ? mac[i] != ':' : !std::isxdigit(static_cast<unsigned char>(mac[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // What the client keeps: up to the object's end, at most 512 bytes.
    char text[kVaAnswerMax + 1] = {};
    VaObjectScanner scanner;
    size_t kept = 0;
    while (kept < size && kept < kVaAnswerMax) {
        text[kept] = char(data[kept]);
        ++kept;
        if (scanner.feed(char(data[kept - 1])) != VaObjectScanner::State::More) {
            break;
        }
    }
    if (scanner.state() == VaObjectScanner::State::Complete) {
        FUZZ_CHECK(text[0] != '\0', "an object ended with nothing read");
    }

    VaReportAnswer answer{};
    if (vaReportAnswerParse(text, &answer) == VaAnswerCheck::Ok) {
        FUZZ_CHECK(macWellFormed(answer.mac), "mac taken: %s", answer.mac);
        FUZZ_CHECK(answer.mac2[0] == '\0' || macWellFormed(answer.mac2), "mac2 taken: %s", answer.mac2);
        FUZZ_CHECK(answer.serial >= 1, "serial %d", answer.serial);
    }
    int64_t timeMs = -1;
    int32_t ppm = 0;
    if (vaTimeAnswerParse(text, &timeMs, &ppm) == 0) {
        FUZZ_CHECK(timeMs >= 0, "time %lld", static_cast<long long>(timeMs));
    }
    return 0;
}
