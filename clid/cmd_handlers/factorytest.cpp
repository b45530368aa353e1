// factorytest: single tests of the self-test library run from the console,
// in its service mode (stage 3: messages and operator answers on this
// terminal). `init` stops the services and readies the rig's line, `deinit`
// starts them again; the clock chip's correction can be set by hand.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "cmd_handlers.h"
#include "pdu/files.h"
#include "pdu/rights.h"
#include "selfcheck/selfcheck.h"

namespace {

constexpr const char* kCorrectionPath = "/home/rtc_correction";
// The chip's correction register: steps of 3.051 ppm, 63 steps up, 64 down.
constexpr double kCorrectionStepPpm = 3.051;
constexpr long kCorrectionPpmMax = 189;
constexpr int kCorrectionUpMax = 63;
constexpr int kCorrectionDownMax = 64;
constexpr long kVerifyHoursMax = 72;

struct NamedTest {
    const char* word;
    SelftestFunction run;
};

// Words that run one test each, without further words.
constexpr NamedTest kSingleTests[] = {
    {"din", selftestDin},
    {"dout", selftestDout},
    {"ain", selftestAin},
    {"rs485-1", selftestRS485_1},
    {"rs485-2", selftestRS485_2},
    {"1wire", selftest1W},
    {"accel", selftestAccelerometer},
    {"resetButton", selftestButton},
    {"statusLed", selftestStatusLed},
    {"vms", selftestPhases},
    {"lan2", selftestLan2},
    {"sd", selftestSD},
    {"mduPort", selftestMDUport},
    {"voltageDetector", selftestVoltageDetector},
};

// One test in the console's service mode: 0 when it passed; else its code
// is printed and the answer is 5.
int testRun(SelftestFunction run, int stage = SELFTEST_STAGE_CONSOLE, void* arg = nullptr)
{
    const int code = run(stage, SELFTEST_BOARD_MAIN, arg);
    if (code != SELFTEST_OK) {
        consolePrintf("Error %d\n", code);
        return CMD_PROCESSING_ERROR;
    }
    return CMD_OK;
}

// The register value of a correction in ppm (truncated to whole steps).
int correctionOf(long ppm)
{
    const int steps = static_cast<int>(std::fabs(static_cast<double>(ppm)) / kCorrectionStepPpm);
    return ppm >= 0 ? std::min(steps, kCorrectionUpMax) : -std::min(steps, kCorrectionDownMax);
}

int rtcSetCorrection()
{
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        consolePrintf("Укажите коррекцию в ppm!\n");
        return CMD_ARG_MISSING;
    }
    long ppm = 0;
    if (!parseNumberDec(word, -kCorrectionPpmMax, kCorrectionPpmMax, &ppm)) {
        consolePrintf("PPM может быть в пределах от -189 до 189!\n");
        return CMD_BAD_VALUE;
    }
    const int value = correctionOf(ppm);
    // Kept for the boot, which writes it to the chip again.
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%d", value);
    if (pduFileReplaceLocked(kCorrectionPath, text, static_cast<size_t>(length)) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    const int rc = boardRtcCorrectionWrite(value);
    if (rc == BOARD_RTC_ERR_OPEN) {
        return CMD_PROCESSING_ERROR;
    }
    if (rc != 0) {
        consolePrintf("Не удалось записать коррекцию RTC: %s\n", std::strerror(errno));
        return CMD_PROCESSING_ERROR;
    }
    return CMD_OK;
}

int rtcWords()
{
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        return testRun(selftestRTC);
    }
    if (std::strcmp(word, "start") == 0) {
        // The first stage's clock set, with its messages on this terminal
        // rather than on the production operator's line.
        return testRun(selftestAutonomusRTC_start);
    }
    if (std::strcmp(word, "check") == 0) {
        return testRun(selftestAutonomusRTC, SELFTEST_STAGE_SECOND);
    }
    if (std::strcmp(word, "verify") == 0) {
        char hoursWord[128] = {};
        if (!argNext(hoursWord, 127)[0]) {
            consolePrintf("Укажите время между этапами тестирования (в часах)\n");
            return CMD_ARG_MISSING;
        }
        long hours = 0;
        if (!parseNumberDec(hoursWord, 0, kVerifyHoursMax, &hours)) {
            consolePrintf("Время может быть от 0 до 72 часов!\n");
            return CMD_BAD_VALUE;
        }
        uint8_t waitHours = static_cast<uint8_t>(hours);
        return testRun(selftestAutonomusRTC, SELFTEST_STAGE_THIRD, &waitHours);
    }
    if (std::strcmp(word, "setcorrection") == 0) {
        return rtcSetCorrection();
    }
    return CMD_UNKNOWN_ARG;
}

int usbWords()
{
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        const int rc = testRun(selftestUsbA);
        return rc == CMD_OK ? testRun(selftestUsbC) : rc;
    }
    if (word[0] == 'a') {
        return testRun(selftestUsbA);
    }
    if (word[0] == 'c') {
        return testRun(selftestUsbC);
    }
    return CMD_UNKNOWN_ARG;
}

int powerWords()
{
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    int on = 0;
    if (std::strcmp(word, "on") == 0) {
        on = 1;
    } else if (std::strcmp(word, "off") != 0) {
        return CMD_UNKNOWN_ARG;
    }
    return mduPowerOnOff(on) == 1 ? CMD_OK : CMD_PROCESSING_ERROR;
}

// `currentLimiter` and `display`: the plain test, or the one the second word names.
int variantWords(const char* variant, SelftestFunction plain, SelftestFunction other)
{
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        return testRun(plain);
    }
    return std::strcmp(word, variant) == 0 ? testRun(other) : CMD_PROCESSING_ERROR;
}

}  // namespace

int factorytestCommand(char**)
{
    if (!userAllowed(USER_ACTION_FACTORY)) {
        return CMD_NO_PERMISSION;
    }
    shellIdsAlign();
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    for (const NamedTest& test : kSingleTests) {
        if (std::strcmp(word, test.word) == 0) {
            return testRun(test.run);
        }
    }
    if (std::strcmp(word, "init") == 0) {
        return imitatorSelfTestInit(SELFTEST_BOARD_MAIN, SELFTEST_STAGE_CONSOLE) == 1 ? CMD_OK : CMD_PROCESSING_ERROR;
    }
    if (std::strcmp(word, "deinit") == 0) {
        imitatorSelfTestDeinit(SELFTEST_BOARD_MAIN, SELFTEST_STAGE_CONSOLE);
        return CMD_OK;
    }
    if (std::strcmp(word, "rtc") == 0) {
        return rtcWords();
    }
    if (std::strcmp(word, "currentLimiter") == 0) {
        return variantWords("rs485", selftestCurlim, selftestCurlimRs485);
    }
    if (std::strcmp(word, "display") == 0) {
        return variantWords("buttons", selftestDisplay, selftestDisplayButtons);
    }
    if (std::strcmp(word, "usb") == 0) {
        return usbWords();
    }
    if (std::strcmp(word, "power") == 0) {
        return powerWords();
    }
    return CMD_UNKNOWN_ARG;
}
