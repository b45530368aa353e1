// The run: loading the slots, preparing, launching, reporting, ending; the
// operator dialogue and the service mode.
#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <mutex>

#include "board.h"
#include "internal.h"
#include "pdu/default_services.h"
#include "selfcheck/clock.h"
#include "selfcheck/selfcheck.h"

namespace selfcheck {

namespace {

constexpr int kSupplySnsGpio = 196;  // 12 V of the inputs/outputs ("12V_SNS")
constexpr int kSupplyOutGpio = 148;  // 12 V of RS-485 ("12V_OUT")
constexpr int kLedRedGpio = 130;     // status LED, active low
constexpr int kLedGreenGpio = 129;
constexpr int kLedBlinkSteps = 12;
constexpr int kLedBlinkStepMs = 250;
constexpr int kHitDetectorTries = 5;
constexpr int kHitDetectorRetryMs = 2000;
constexpr int kServicesWaitSeconds = 20;
constexpr int kServicesSettleMs = 2000;
constexpr int kMessageSize = 256;
constexpr int kAnswerWord = 5;
constexpr int kConfirmLength = 16;
constexpr int kTableWidth = 113;

// Guards operatorInput, which setOperatorInput may change while operatorAnswerRead is reading from
// it.
std::mutex inputMutex;
FILE* operatorInput = nullptr;
// The directory serviceIsRunning scans for processes; setProcRoot replaces it.
std::string procRoot = "/proc";

void tableLine(int stage) { sendMessageToUser(stage, "%s\n", std::string(kTableWidth, '-').c_str()); }

// Copies the name and run function of the slot's selftestTable entry and clears its result and
// argument; the name is cut to fit and always ends in a NUL.
void loadSlot(SelftestConfig* config, int slot)
{
    SelftestSlot& s = config->slots[slot];
    strncpy(s.name, selftestTable[slot].name, sizeof s.name - 1);
    s.name[sizeof s.name - 1] = '\0';
    s.run = selftestTable[slot].run;
    s.result = 0;
    s.arg = nullptr;
}

// readlink does not terminate the text, so its returned length builds the string; a failure gives
// an empty string and targets over 255 bytes are cut.
std::string linkTarget(const std::string& path)
{
    char target[256];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// The program name of a process: its comm, or the base name of argv[0]
// (comm is cut at 15 characters). Only processes of our own mount namespace
// count: the system's services share it, a build host's other sandboxes do not.
bool processIs(const std::string& dir, const char* name)
{
    // Read once per process and kept for every later call.
    static const std::string ownNamespace = linkTarget("/proc/self/ns/mnt");
    // When the own namespace cannot be read, the check is skipped and every process counts.
    if (!ownNamespace.empty() && linkTarget(dir + "/ns/mnt") != ownNamespace) return false;
    std::ifstream comm(dir + "/comm");
    std::string line;
    if (comm && std::getline(comm, line) && line == name) return true;
    std::ifstream cmdline(dir + "/cmdline");
    std::string argv0;
    if (!cmdline || !std::getline(cmdline, argv0, '\0') || argv0.empty()) return false;
    size_t slash = argv0.rfind('/');
    // Compares from just after the last slash: for "/usr/bin/relayd" the slash is at index 8, so
    // index 9 onwards, "relayd", must equal name exactly.
    return argv0.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, name) == 0;
}

// Makes the line an output, sets its level and releases the line again.
void gpioPulse(int line, int level)
{
    gpioLineInitOutput(line);
    gpioLineLevelSet(line, level);
    gpioLineDeinit(line);
}

// Up to five tries, 2 s apart, each failed try being deinitialised first. A result of 1 means
// started, and after the fifth failure the message comes about 10 s later.
void hitDetectorStart(int stage)
{
    for (int i = 0; i < kHitDetectorTries; ++i) {
        if (hitDetectorInit() == 1) return;
        hitDetectorDeinit();
        sleepMs(kHitDetectorRetryMs);
    }
    sendMessageToUser(stage, "Не удалось запустить акселерометр\n");
}

// The LEDs are active low, so 1 turns each off. Odd steps light green and even steps red: twelve
// 250 ms steps give six flashes of each, 3 s in all, and then both are off.
void statusLedBlink()
{
    gpioLineInitOutput(kLedRedGpio);
    gpioLineInitOutput(kLedGreenGpio);
    gpioLineLevelSet(kLedRedGpio, 1);
    gpioLineLevelSet(kLedGreenGpio, 1);
    for (int step = 1; step <= kLedBlinkSteps; ++step) {
        bool green = step % 2 == 1;
        gpioLineLevelSet(kLedGreenGpio, green ? 0 : 1);
        gpioLineLevelSet(kLedRedGpio, green ? 1 : 0);
        sleepMs(kLedBlinkStepMs);
    }
    gpioLineLevelSet(kLedRedGpio, 1);
    gpioLineLevelSet(kLedGreenGpio, 1);
    gpioLineDeinit(kLedRedGpio);
    gpioLineDeinit(kLedGreenGpio);
}

// Every stage gets the autonomous RTC slot. Only the first and second stages get the common
// hardware slots, and each of those two adds its own extra set.
void selftestSlotsCommonLoad(SelftestConfig* config)
{
    loadSlot(config, SLOT_AUTONOMOUS_RTC);
    // Points into config itself, so config must outlive selftestLaunch for the third stage to read
    // the required waiting hours.
    if (config->stage == SELFTEST_STAGE_THIRD) config->slots[SLOT_AUTONOMOUS_RTC].arg = &config->waitHours;
    if (config->stage != SELFTEST_STAGE_FIRST && config->stage != SELFTEST_STAGE_SECOND) return;
    for (int slot : {SLOT_RS485_1, SLOT_DIN, SLOT_DOUT, SLOT_1WIRE, SLOT_AIN, SLOT_RTC, SLOT_RS485_2, SLOT_BUTTON,
                     SLOT_STATUS_LED})
        loadSlot(config, slot);
    if (config->stage == SELFTEST_STAGE_FIRST) {
        for (int slot : {SLOT_CURLIM, SLOT_CURLIM_RS485, SLOT_USB_C}) loadSlot(config, slot);
    } else {
        for (int slot :
             {SLOT_MDU_PORT, SLOT_CURLIM, SLOT_CURLIM_RS485, SLOT_DISPLAY, SLOT_DISPLAY_BUTTONS, SLOT_EEPROM})
            loadSlot(config, slot);
    }
}

}  // namespace

// A null input makes operatorAnswerRead fall back to standard input.
void setOperatorInput(FILE* input)
{
    std::lock_guard lock(inputMutex);
    operatorInput = input;
}

void setProcRoot(const std::string& root) { procRoot = root; }

// 9600 baud, 8 data bits, no parity, 1 stop bit, 60 ms frame gap; callers change mode and, for the
// operator line, the timeout.
void rigSettings(SerialBusEntry* line)
{
    line->baud = 9600;
    line->dataBits = 8;
    line->stopBits = 1;
    line->parity = 'N';
    line->frameGapUs = 60000;
    line->interFrameUs = 0;
    line->timeout = 2;
}

}  // namespace selfcheck

using namespace selfcheck;

// loadSlot reads the entry at a slot's index, so the order here must follow the SLOT_ numbering,
// and selftestLaunch runs the slots in this order.
const SelftestTableEntry selftestTable[SELFTEST_SLOTS] = {
    {"EMETER CALIBRATION", selftestEmeterCalibrationM1},
    {"EMETER CALIBRATION", selftestEmeterCalibrationM2},
    {"EMETER CALIBRATION", selftestEmeterCalibrationM3},
    {"RS-485 #1", selftestRS485_1},
    {"MDU PORT", selftestMDUport},
    {"DINS", selftestDin},
    {"DOUTS", selftestDout},
    {"AINS", selftestAin},
    {"ACCELEROMETER", selftestAccelerometer},
    {"1-WIRE", selftest1W},
    {"RTC", selftestRTC},
    {"AUTONOMOUS RTC", selftestAutonomusRTC},
    {"CURLIM IN/OUTS", selftestCurlim},
    {"RS-485 #2", selftestRS485_2},
    {"STATUS LED", selftestStatusLed},
    {"RESET BUTTON", selftestButton},
    {"DISPLAY", selftestDisplay},
    {"DISPLAY BUTTONS", selftestDisplayButtons},
    {"VOLTAGE DETECTOR", selftestVoltageDetector},
    {"CURLIM RS-485", selftestCurlimRs485},
    {"uSD", selftestSD},
    {"USB-A", selftestUsbA},
    {"USB-C", selftestUsbC},
    {"LAN #2", selftestLan2},
    {"EEPROM", selftestEeprom},
};

// The services stopped before a console run and started again after it. serviceIsRunning matches
// them by process comm or by the base name of argv[0].
const char* const servicesNameList[] = {"pingwatchd", "relayd", "extdevd", "ledd",    "inputd", "displayd",
                                        "guardd",     "webd",   "scriptd", "modbusd", "acsd"};
const int servicesCount = int(sizeof servicesNameList / sizeof servicesNameList[0]);

// Returns -1 for a null config and otherwise 0. Model-specific slots come first, then
// selftestSlotsCommonLoad adds the shared ones.
int selftestConfigLoad(SelftestConfig* config)
{
    if (!config) return -1;
    if (config->stage == SELFTEST_STAGE_FIRST || config->stage == SELFTEST_STAGE_SECOND) {
        bool second = config->stage == SELFTEST_STAGE_SECOND;
        // One byte longer than the field and zeroed, so strstr finds a terminator even when the
        // model fills the field.
        char model[sizeof config->model + 1] = {};
        memcpy(model, config->model, sizeof config->model);
        // The first match wins: a model text holding both "M1" and "M3" loads the M1 slots.
        if (strstr(model, "M1")) {
            loadSlot(config, SLOT_ACCEL);
            if (second) {
                loadSlot(config, SLOT_EMETER_M1);
                loadSlot(config, SLOT_LAN2);
            }
        } else if (strstr(model, "M2")) {
            if (second) loadSlot(config, SLOT_EMETER_M2);
        } else if (strstr(model, "M3")) {
            loadSlot(config, SLOT_ACCEL);
            if (second)
                for (int slot : {SLOT_EMETER_M3, SLOT_LAN2, SLOT_VOLTAGE_DETECTOR, SLOT_SD, SLOT_USB_A})
                    loadSlot(config, slot);
        }
    }
    selftestSlotsCommonLoad(config);
    return 0;
}

int initSerialForImitator(SerialBusEntry* line, int mode)
{
    if (!line) return -1;
    rigSettings(line);
    line->mode = uint32_t(mode);
    return serialInit(line);
}

// Same settings as the rig line except mode 1 and a 600 timeout in place of 2, since the operator
// needs time to answer.
int operatorLineInit(SerialBusEntry* line)
{
    if (!line) return -1;
    rigSettings(line);
    line->mode = 1;
    line->timeout = 600;
    return serialInit(line);
}

// Returns 1 when prepared. It returns 0 when the services cannot be switched off, and a failed
// wait switches them back on first so the board keeps running them.
int imitatorSelfTestInit(int board, int stage)
{
    if (stage == SELFTEST_STAGE_CONSOLE) {
        sendMessageToUser(stage, "Подготовка к тестированию, выключаем сервисы... \n");
        if (pduServicesEnableStateSetByNames(0, servicesNameList, servicesCount) != 0) {
            sendMessageToUser(stage, "Не удалось выключить сервисы\n");
            return 0;
        }
        if (!servicesWaitState(kServicesWaitSeconds, false)) {
            sendMessageToUser(stage, "Сервисы не выключились\n");
            pduServicesEnableStateSetByNames(1, servicesNameList, servicesCount);
            return 0;
        }
        sendMessageToUser(stage, "Сервисы отключены!\n");
    }
    muxInit();
    displayInit();
    if (board == SELFTEST_BOARD_MAIN) {
        SerialBusEntry* rig = serialGetHandler(kRigLine);
        // The operator line is needed only in the first stage, where sendMessageToUser and
        // operatorAnswerRead talk over it.
        if (stage == SELFTEST_STAGE_FIRST) operatorLineInit(serialGetHandler(kOperatorLine));
        initSerialForImitator(rig, 1);
        serialConnect(rig);
    }
    gpioPulse(kSupplySnsGpio, 1);
    gpioPulse(kSupplyOutGpio, 1);
    hitDetectorStart(stage);
    statusLedBlink();
    // Clears any RTC correction left on the chip, so the chip runs without one while later stages
    // measure its drift.
    if (stage == SELFTEST_STAGE_FIRST) rtcCorrectionWrite(stage, 0);
    sendMessageToUser(stage, "Тестирование началось...\n");
    sleepMs(1000);
    return 1;
}

// Returns 1 only when every loaded slot returned 0. Slots with no run function are skipped, and
// each result is kept for printTestsResults.
int selftestLaunch(SelftestConfig* config)
{
    if (!config) return 0;
    const int stage = config->stage;
    if (stage == SELFTEST_STAGE_SECOND && displayInit() != 0)
        sendMessageToUser(stage, "Не удалось включить дисплей!\n");
    bool allPassed = true;
    for (int i = 0; i < SELFTEST_SLOTS; ++i) {
        SelftestSlot& slot = config->slots[i];
        if (!slot.run) continue;
        if (stage == SELFTEST_STAGE_SECOND) sendTestName(slot.name);
        sendMessageToUser(stage, "Тестируется %s... ", slot.name);
        slot.result = slot.run(stage, config->board, slot.arg);
        sendMessageToUser(stage, "%s\n", slot.result ? "ОШИБКА" : "УСПЕХ");
        if (slot.result) {
            allPassed = false;
            // Without the rig, the stand or their line nothing after these means anything.
            if (config->board == SELFTEST_BOARD_MAIN && i <= SLOT_RS485_1) break;
        }
    }
    if (stage == SELFTEST_STAGE_SECOND) displayDeinit();
    return allPassed ? 1 : 0;
}

void printTestsResults(const SelftestConfig* config)
{
    if (!config) return;
    const int stage = config->stage;
    auto failed = [&](int i) { return config->slots[i].run && config->slots[i].result != 0; };
    bool any = false;
    for (int i = 0; i < SELFTEST_SLOTS; ++i) any = any || failed(i);
    sendMessageToUser(stage, "\n\n");
    if (!any) {
        sendMessageToUser(stage, "ВСЕ ТЕСТЫ ПРОШЛИ!\n");
        return;
    }
    tableLine(stage);
    sendMessageToUser(stage,
                      "|      ИМЯ ТЕСТА      | КОД ОШИБКИ |                                 ПОЯСНЕНИЕ"
                      "                                  |\n");
    tableLine(stage);
    // Once the RS-485 #1 slot has failed on the main board, the later results are not meaningful,
    // so only its row is printed.
    bool onlyRig = config->board == SELFTEST_BOARD_MAIN && failed(SLOT_RS485_1);
    for (int i = 0; i < SELFTEST_SLOTS; ++i) {
        if (!failed(i) || (onlyRig && i != SLOT_RS485_1)) continue;
        const SelftestSlot& s = config->slots[i];
        sendMessageToUser(stage, "| %-19s | %-10d | %-74s |\n", s.name, s.result, selftestErrorText(s.result));
    }
    tableLine(stage);
}

// Undoes imitatorSelfTestInit: serial lines only for the main board (the operator line only in the
// first stage), and services are switched back on only after a console run.
void imitatorSelfTestDeinit(int board, int stage)
{
    if (board == SELFTEST_BOARD_MAIN) {
        if (stage == SELFTEST_STAGE_FIRST) serialDeInit(serialGetHandler(kOperatorLine));
        SerialBusEntry* rig = serialGetHandler(kRigLine);
        serialDisconnect(rig);
        serialDeInit(rig);
    }
    muxDeInit();
    gpioPulse(kSupplySnsGpio, 0);
    displayDeinit();
    hitDetectorDeinit();
    if (stage == SELFTEST_STAGE_CONSOLE) {
        sendMessageToUser(stage, "Включаем сервисы... ");
        pduServicesEnableStateSetByNames(1, servicesNameList, servicesCount);
        sendMessageToUser(stage,
                          servicesWaitState(kServicesWaitSeconds, true) ? "Сервисы запущены!\n"
                                                                        : "НЕ УДАЛОСЬ ВКЛЮЧИТЬ СЕРВИСЫ!\n");
    }
}

// The formatted text is cut at 255 characters. The first stage sends it over the operator line and
// drops it silently when the line cannot be connected; other stages write to standard output and
// flush it.
void sendMessageToUser(int stage, const char* fmt, ...)
{
    if (!fmt) return;
    char text[kMessageSize];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (stage != SELFTEST_STAGE_FIRST) {
        fputs(text, stdout);
        fflush(stdout);
        return;
    }
    SerialBusEntry* line = serialGetHandler(kOperatorLine);
    if (serialConnect(line) != 0) return;
    serialTxData(line, reinterpret_cast<const uint8_t*>(text), int(strlen(text)));
    serialDisconnect(line);
}

// Over the line it returns the raw byte count, or 0. Otherwise it reads one whitespace-delimited
// word of at most five characters and returns 2 whatever its length, so operatorConfirm accepts
// it.
int operatorAnswerRead(int stage, char* buffer, int length)
{
    if (!buffer || length <= 0) return 0;
    if (stage == SELFTEST_STAGE_FIRST) {
        SerialBusEntry* line = serialGetHandler(kOperatorLine);
        if (serialConnect(line) != 0) return 0;
        int got = serialRxData(line, reinterpret_cast<uint8_t*>(buffer), length);
        serialDisconnect(line);
        return got > 0 ? got : 0;
    }
    std::lock_guard lock(inputMutex);
    FILE* in = operatorInput ? operatorInput : stdin;
    char word[kAnswerWord + 1] = {};
    if (fscanf(in, "%5s", word) != 1) return 0;
    snprintf(buffer, size_t(length), "%s", word);
    return 2;
}

int operatorConfirm(int stage)
{
    char answer[kConfirmLength + 1] = {};
    int got = operatorAnswerRead(stage, answer, kConfirmLength);
    // Fewer than two bytes count as no: a lone "y" from the line gives 1 and is refused, while
    // "y\r" gives 2 and is accepted.
    if (got <= 1) return 0;
    // Bytes from the line may hold a NUL; a word from standard input ends at one.
    size_t n = stage == SELFTEST_STAGE_FIRST ? size_t(got) : strnlen(answer, kConfirmLength);
    // Any y anywhere confirms, so a word such as "nay" counts as yes.
    return memchr(answer, 'y', n) || memchr(answer, 'Y', n) ? 1 : 0;
}

// Checks only entries of procRoot whose names start with a digit, that is process directories. A
// null or empty name, or an unreadable root, gives false.
bool serviceIsRunning(const char* name)
{
    if (!name || !*name) return false;
    DIR* dir = opendir(procRoot.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        if (processIs(procRoot + "/" + e->d_name, name)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Checks every service about once a second until all of them match wanted or the time runs out. It
// then always waits 2 s more and returns the last check; with seconds at 0 or below it checks
// nothing and returns false.
bool servicesWaitState(int seconds, bool wanted)
{
    const int64_t start = nowMs();
    bool reached = false;
    while (nowMs() - start < int64_t(seconds) * 1000) {
        reached = true;
        for (int i = 0; i < servicesCount && reached; ++i) reached = serviceIsRunning(servicesNameList[i]) == wanted;
        if (reached) break;
        sleepMs(1000);
    }
    sleepMs(kServicesSettleMs);
    return reached;
}
