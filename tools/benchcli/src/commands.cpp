// The bench console's commands. Every handler starts from RESULT_FAILED and
// sets the code of what happened.
#include "commands.h"

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "board.h"
#include "lwow.h"
#include "pdu/files.h"
#include "pdu/process.h"
#include "pdu/storage.h"
#include "rawframe.h"
#include "selfcheck/clock.h"
#include "selfcheck/selfcheck.h"
#include "selfcheck/vaserver.h"

// Both are declared with C linkage and defined elsewhere. adcCountToCurrent's integer result is
// what cmdAin prints as the input current. A nonzero eepromTest result is reported as success.
extern "C" int adcCountToCurrent(int count);
extern "C" int eepromTest(void);

namespace benchcli {

namespace {

// ---- The board's lines ---------------------------------------------------------
constexpr int kDinGpio[2] = {192, 193};
// Index 0 is DOUT1. The indexes match kDinGpio, so dout's interlock pairs DOUT N with DIN N.
constexpr int kDoutGpio[2] = {195, 194};  // level 0 = on
// ADC channels for AIN1 and AIN2, in that order. boardLinesOpen opens them once; cmdAin only reads
// them.
constexpr int kAinAdc[2] = {5, 7};

// One switchable 12 V supply. gpio is driven as an output for on/off, and adc is sampled by check.
// The two texts are printed after switching. checkFormat must take exactly one double, the
// computed voltage.
struct Supply {
    int gpio;
    int adc;
    const char* onText;
    const char* offText;
    const char* checkFormat;
};
// 12V_SNS uses GPIO 196 and ADC channel 1.
constexpr Supply kSns = {196, 1, "Включены 12В на 12V_SNS (IN/OUTS)", "Выключены 12В на 12V_SNS (IN/OUTS)",
                         "Напряжение на 12V_SNS (IN/OUTS): %0.2f\n"};
// 12V_OUT uses GPIO 148 and ADC channel 2.
constexpr Supply kOut = {148, 2, "Включены 12В на 12V_OUT (RS485)", "Выключены 12В на 12V_OUT (RS485)",
                         "Напряжение 12V_OUT (RS485): %0.2f\n"};

// ---- Serial lines -----------------------------------------------------------------
constexpr int kRigLine = 1;
// Every port test reconfigures the line to 9600 baud 8N1 before use. The line's previous settings
// are not restored afterwards.
constexpr uint32_t kPortTestBaud = 9600;
// Each send or spam step writes this many copies of kPortTestByte. A write counts as good only
// when all 5 bytes are accepted.
constexpr int kPortTestBytes = 5;
constexpr uint8_t kPortTestByte = 0x55;
constexpr int kPortTestMaxCount = 30;  // spam count and read seconds
// Size of the receive buffer for one read. Each serialRxData call is asked for at most this many
// bytes.
constexpr int kPortReadCapacity = 1024;

// ---- Test stand (Modbus on line 1 at 115200) ---------------------------------------
constexpr uint8_t kStandRelayUnit = 2;
// The stand's relay unit takes the vd relays and the meter unit takes emeter power. Both use
// kStandSwitchRegister as their base register.
constexpr uint8_t kStandMeterUnit = 3;
constexpr uint16_t kStandSwitchRegister = 0x0500;

// ---- Chips and ports ----------------------------------------------------------------
constexpr const char* kEmeterChip1 = "/sys/kernel/m90e32as_emeter/";
// The second chip only has to exist for emeter channels from 4 upward.
constexpr const char* kEmeterChip2 = "/sys/kernel/m90e32as_emeter//channel4";
constexpr const char* kDetectorChip = "/sys/kernel/pcf8574m/";
// The vd command accepts channels 1..6 and lists six channels.
constexpr int kDetectorInputs = 6;
// The presence of this file is taken to mean that the LAN #2 interface exists. Its content is the
// link speed that lan2 prints.
constexpr const char* kEth1Speed = "/sys/class/net/eth1/speed";

// Upper bound on devices collected by one 1-Wire search. Devices beyond 16 are not listed.
constexpr int kOneWireMax = 16;
// Wait between starting a temperature conversion and reading the result.
constexpr int kConversionMs = 750;
constexpr const char* kStorageFile = "test.txt";
constexpr const char* kStorageText = "Hello World! -- VARNO AUTOMATION";
// The whole 256-byte buffer is written and compared, not only the text. The zero tail is part of
// the check.
constexpr size_t kStorageBuffer = 256;

// The rig's remembered masks, for the life of the process.
uint8_t gDigitalMask = 0;
// Bit i stands for rig input i+1. Only rigMask changes these masks, and each send carries just one
// of them.
uint8_t gAnalogMask = 0;

// A null word compares false, so callers can pass w.next() straight in without checking for the
// end of the line.
bool is(const char* word, const char* text) { return word && std::strcmp(word, text) == 0; }

// A whole decimal number; false for anything else.
bool number(const char* word, long* value)
{
    if (!word || !*word) return false;
    char* end = nullptr;
    // errno is cleared so that an out-of-range value from this call (ERANGE) is caught. Trailing
    // text also fails: for "12a", end stops at 'a'. Leading spaces and a sign are accepted by
    // strtol.
    errno = 0;
    long v = std::strtol(word, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = v;
    return true;
}

// An input or output number 1..count: its index from 0, or -1.
int indexOf(const char* word, int count)
{
    long n = 0;
    // Example: with count 2, "2" gives 1, while "0", "3" and "x" give -1. Every caller turns -1
    // into RESULT_RANGE or an early return.
    if (!number(word, &n) || n < 1 || n > count) return -1;
    return int(n - 1);
}

bool exists(const char* path) { return pdu_file_exist(path); }

// ---- din, dout, ain ---------------------------------------------------------------

int cmdDin(Words& w)
{
    const char* word = w.next();
    if (!word || is(word, "mb")) {
        std::puts("DINы основной платы:");
        for (int i = 0; i < 2; ++i) {
            // Reads the line opened as an input by boardLinesOpen. A negative level is an error
            // and is printed as such.
            int level = gpioLineLevelGet(kDinGpio[i]);
            if (level < 0)
                std::printf("    DIN%d: ошибка\n", i + 1);
            else
                std::printf("DIN%d: %d\n", i + 1, level);
        }
        // With no word at all the full listing counts as RESULT_OK.
        return word ? RESULT_FAILED : RESULT_OK;
    }
    // Any word other than mb must be 1 or 2.
    int i = indexOf(word, 2);
    if (i < 0) return RESULT_RANGE;
    int level = gpioLineLevelGet(kDinGpio[i]);
    if (level < 0)
        std::printf("DIN%d: unknown\n", i + 1);
    else
        std::printf("DIN%d: %d\n", i + 1, level);
    return RESULT_OK;
}

void printDout(int i)
{
    // The output is active low, so level 0 prints as on and any other result, including an error,
    // prints as off.
    std::printf("DOUT%d: %s\n", i + 1, gpioLineLevelGet(kDoutGpio[i]) == 0 ? "включен" : "выключен");
}

int cmdDout(Words& w)
{
    const char* word = w.next();
    if (!word) {
        // With no argument both outputs are reported. This is a query, so it succeeds.
        for (int i = 0; i < 2; ++i) printDout(i);
        return RESULT_OK;
    }
    int i = indexOf(word, 2);
    if (i < 0) return RESULT_RANGE;
    const char* state = w.next();
    // A number without a state still shows that output's state, but the return reports the missing
    // parameter.
    if (!state) {
        printDout(i);
        return RESULT_MISSING;
    }
    if (is(state, "on")) {
        // The rig drives the input through the output's load: both at once short it.
        if (gpioLineLevelGet(kDinGpio[i]) == 1) {
            std::printf("Сначала выключите DIN %d\n", i + 1);
            return RESULT_FAILED;
        }
        // Level 0 switches the output on, matching printDout.
        gpioLineLevelSet(kDoutGpio[i], 0);
        return RESULT_OK;
    }
    if (is(state, "off")) {
        gpioLineLevelSet(kDoutGpio[i], 1);
        return RESULT_OK;
    }
    // Any state word other than on or off is rejected without touching the line.
    return RESULT_UNKNOWN;
}

double ainMilliamps(int i)
{
    int count = adcChannelValueGet(kAinAdc[i]);
    // A failed ADC read (negative count) shows as 0.00 rather than as an error.
    return count < 0 ? 0.0 : double(adcCountToCurrent(count));
}

int cmdAin(Words& w)
{
    const char* word = w.next();
    if (!word || is(word, "mb")) {
        std::puts("AINы основной платы:");
        for (int i = 0; i < 2; ++i) std::printf("    AIN%d: %.2f мА\n", i + 1, ainMilliamps(i));
        // Same shape as cmdDin: the listing with no argument succeeds.
        return word ? RESULT_FAILED : RESULT_OK;
    }
    int i = indexOf(word, 2);
    if (i < 0) return RESULT_RANGE;
    std::printf("AIN%d: %.2f мА\n", i + 1, ainMilliamps(i));
    return RESULT_OK;
}

// ---- Supplies ------------------------------------------------------------------------

int supplyCommand(Words& w, const Supply& s)
{
    // Unlike din, dout and ain, the supply lines are not opened by boardLinesOpen. Each action
    // here initialises its line and releases it again.
    const char* word = w.next();
    if (!word) return RESULT_MISSING;
    if (is(word, "on") || is(word, "off")) {
        const bool on = is(word, "on");
        // The GPIO is set up as an output, driven, and released in one go, so no handle stays open
        // between commands.
        gpioLineInitOutput(s.gpio);
        gpioLineLevelSet(s.gpio, on ? 1 : 0);
        gpioLineDeinit(s.gpio);
        std::puts(on ? s.onText : s.offText);
        return RESULT_OK;
    }
    if (is(word, "check")) {
        adcChannelInit(s.adc);
        // Waits a full second after opening the ADC channel before taking a single sample.
        selfcheck::sleepMs(1000);
        int count = adcChannelValueGet(s.adc);
        // The count is divided by 1000 and then by 0.139. Example: a count of 1668 gives 1.668 /
        // 0.139 = 12.00. A negative count prints 0.00.
        std::printf(s.checkFormat, (count < 0 ? 0 : count) / 1000.0 / 0.139);
        adcChannelDeinit(s.adc);
        return RESULT_OK;
    }
    return RESULT_UNKNOWN;
}

int cmd12v(Words& w) { return supplyCommand(w, kSns); }
int cmd12vRs485(Words& w) { return supplyCommand(w, kOut); }

// ---- Serial ports ----------------------------------------------------------------------

// The sub-command of a port test: send, spam num, read time.
struct PortTest {
    // kind defaults to Send. count holds the spam repetitions or the read seconds, both checked
    // against 1..kPortTestMaxCount.
    enum Kind { Send, Spam, Read } kind = Send;
    long count = 0;
};

// Parses the port test's words: RESULT_OK with the test, else the code to return.
int portTestParse(Words& w, PortTest* test)
{
    const char* word = w.next();
    // Each failure branch returns its own code. A missing sub-command gives BAD_VALUE, a bad spam
    // count gives FAILED, a missing read time gives UNKNOWN, and a bad read time gives BAD_VALUE.
    if (!word) return RESULT_BAD_VALUE;
    if (is(word, "send")) {
        test->kind = PortTest::Send;
        return RESULT_OK;
    }
    if (is(word, "spam")) {
        test->kind = PortTest::Spam;
        // The count word is taken with w.next() directly. A missing word fails inside number()
        // because it rejects null.
        if (!number(w.next(), &test->count) || test->count < 1 || test->count > kPortTestMaxCount) return RESULT_FAILED;
        return RESULT_OK;
    }
    if (is(word, "read")) {
        test->kind = PortTest::Read;
        const char* time = w.next();
        if (!time) return RESULT_UNKNOWN;
        if (!number(time, &test->count) || test->count < 1 || test->count > kPortTestMaxCount) return RESULT_BAD_VALUE;
        return RESULT_OK;
    }
    return RESULT_UNKNOWN;
}

int portTestRun(SerialBusEntry* line, const PortTest& test)
{
    // The line is deinitialised before its fields are rewritten, so serialInit applies the test
    // settings: 9600 baud, 8 data bits, 1 stop bit, no parity.
    serialDeInit(line);
    line->baud = kPortTestBaud;
    line->dataBits = 8;
    line->stopBits = 1;
    line->parity = 'N';
    line->mode = 1;
    line->timeout = 1;
    // Either step failing ends the test at once with RESULT_FAILED, before any byte is sent.
    if (serialInit(line) != 0 || serialConnect(line) != 0) return RESULT_FAILED;
    uint8_t bytes[kPortTestBytes];
    // Fills the 5-byte payload with 0x55.
    std::memset(bytes, kPortTestByte, sizeof bytes);
    int result = RESULT_FAILED;
    switch (test.kind) {
    case PortTest::Send:
        result = serialTxData(line, bytes, kPortTestBytes) == kPortTestBytes ? RESULT_OK : RESULT_FAILED;
        break;
    case PortTest::Spam:
        std::printf("Sending bytes %d times with 1 second interval\n", int(test.count));
        std::fflush(stdout);
        // Starts as success. Any short write downgrades the result to RESULT_EXEC_ERROR, but the
        // loop still runs all count times.
        result = RESULT_OK;
        for (long i = 0; i < test.count; ++i) {
            if (serialTxData(line, bytes, kPortTestBytes) != kPortTestBytes) result = RESULT_EXEC_ERROR;
            // The 1 s pause follows every send, including the last. Spam 3 therefore takes about 3
            // s before returning.
            selfcheck::sleepMs(1000);
        }
        break;
    case PortTest::Read: {
        std::printf("Reading bytes %d seconds...\n", int(test.count));
        std::fflush(stdout);
        // The deadline is in milliseconds. Example: read 2 at nowMs 5000 polls until 7000.
        const int64_t end = selfcheck::nowMs() + test.count * 1000;
        uint8_t buffer[kPortReadCapacity];
        while (selfcheck::nowMs() < end) {
            // Each chunk that arrives is printed at once as space-separated hex bytes. A zero or
            // negative return prints nothing.
            int got = serialRxData(line, buffer, sizeof buffer);
            if (got > 0) {
                std::printf("%d bytes received:\n", got);
                for (int i = 0; i < got; ++i) std::printf("%02X ", buffer[i]);
                std::printf("\n");
                std::fflush(stdout);
            }
            // A 5 ms pause between polls keeps the loop from spinning while the line is idle.
            selfcheck::sleepMs(5);
        }
        // A read test succeeds even if nothing arrives within the time.
        result = RESULT_OK;
        break;
    }
    }
    serialDisconnect(line);
    return result;
}

int cmd485(Words& w)
{
    const char* word = w.next();
    if (!word) return RESULT_MISSING;
    long n = 0;
    // The port number is checked before the sub-command is parsed, so a bad number is reported
    // first.
    if (!number(word, &n) || n < 1 || n > 3) return RESULT_RANGE;
    PortTest test;
    int parsed = portTestParse(w, &test);
    if (parsed != RESULT_OK) return parsed;
    // RS-485 #3 is not wired to the bench.
    if (n == 3) return RESULT_FAILED;
    SerialBusEntry* line = serialGetHandler(int(n));
    // serialGetHandler is given the port number N itself.
    return line ? portTestRun(line, test) : RESULT_FAILED;
}

int cmd232(Words& w)
{
    PortTest test;
    // The words are still parsed so that syntax errors get their specific codes. A well-formed
    // command always ends in RESULT_FAILED.
    int parsed = portTestParse(w, &test);
    // The bench has no RS-232 line.
    return parsed != RESULT_OK ? parsed : RESULT_FAILED;
}

// ---- 1-Wire ------------------------------------------------------------------------------

void romPrint(const lwow_rom_t& rom, const char* separator)
{
    // Prints the 8 ROM bytes in stored order as two hex digits each. The separator goes only
    // between bytes: "" gives 16 digits, ":" gives 01:02:...
    for (int i = 0; i < 8; ++i) std::printf("%s%02X", i > 0 ? separator : "", rom.rom[i]);
}

// Measures one thermometer: true with its temperature.
bool measure(lwow_t* ow, const lwow_rom_t& rom, float* t)
{
    // The device type is checked before anything is started. Only a DS18B20 is measured.
    if (!lwow_ds18x20_is_b(ow, &rom)) {
        std::puts("1-Wire устройство не является датчиком ds18b20");
        return false;
    }
    if (!lwow_ds18x20_start(ow, &rom)) {
        std::puts("Can't start conversion");
        return false;
    }
    // Blocks for kConversionMs after starting the conversion, so the read sees a finished result.
    selfcheck::sleepMs(kConversionMs);
    if (!lwow_ds18x20_read(ow, &rom, t)) {
        std::puts("Не удалось прочитать температуру с датчика");
        return false;
    }
    return true;
}

int hexValue(char c)
{
    // Returns the digit's value 0..15, or -1 for a non-hex character. Case is ignored through
    // toupper.
    if (c >= '0' && c <= '9') return c - '0';
    c = char(std::toupper(static_cast<unsigned char>(c)));
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

int oneWireCommand(Words& w, lwow_t* ow)
{
    const char* word = w.next();
    if (!word) return RESULT_MISSING;
    // Only find and read are accepted. An id word is consumed only after read.
    if (!is(word, "find") && !is(word, "read")) return RESULT_UNKNOWN;
    const char* id = is(word, "read") ? w.next() : nullptr;
    if (id) {
        // An id must be exactly 16 hex characters, two per ROM byte.
        if (std::strlen(id) != 16) return RESULT_BAD_VALUE;
        lwow_rom_t rom{};
        for (int i = 0; i < 8; ++i) {
            // Byte i comes from characters 2i and 2i+1. Example: "0A" gives hi 0 and lo 10, which
            // is byte 0x0A. This is the same order that find prints with no separator, so a listed
            // id can be pasted back.
            int hi = hexValue(id[2 * i]), lo = hexValue(id[2 * i + 1]);
            if (hi < 0 || lo < 0) {
                std::puts("Неправильный ID датчика");
                return RESULT_FAILED;
            }
            rom.rom[i] = uint8_t(hi << 4 | lo);
        }
        float t = 0;
        if (!measure(ow, rom, &t)) return RESULT_FAILED;
        std::printf("%0.1f°C\n", t);
        return RESULT_OK;
    }
    lwow_rom_t roms[kOneWireMax] = {};
    size_t found = 0;
    // Without an id, both find and read search the bus first. At most kOneWireMax ROMs are stored,
    // and found gets the number of devices seen.
    lwowr_t rc = lwow_search_devices(ow, roms, kOneWireMax, &found);
    if (rc != lwowOK) {
        std::printf("Не получилось найти датчики 1-Wire, ошибка: %d\n", int(rc));
        return RESULT_FAILED;
    }
    if (is(word, "find")) {
        std::printf("Найдено %d 1-Wire датчиков:\n", int(found));
        for (size_t i = 0; i < found; ++i) {
            romPrint(roms[i], "");
            std::printf("\n");
        }
        return RESULT_OK;
    }
    float t = 0;
    // Plain read measures the first device the search returned.
    if (!measure(ow, roms[0], &t)) return RESULT_FAILED;
    romPrint(roms[0], ":");
    std::printf(" температура %0.1f°C\n", t);
    return RESULT_OK;
}

int cmd1w(Words& w)
{
    SerialBusEntry* bus = serialGetHandler(SERIAL_LINE_ONEWIRE);
    // The bus is selected on the mux before the 1-Wire driver is set up on it.
    muxSelectBus(bus);
    lwow_t ow{};
    lwow_init(&ow, &lwow_ll_drv_linux, bus);
    int result = oneWireCommand(w, &ow);
    // The driver is released whatever the sub-command returned.
    lwow_deinit(&ow);
    return result;
}

// ---- Test rig -------------------------------------------------------------------------------

struct RigLoad {
    const char* word;
    uint8_t code;
};
// Maps each load word to the rig code sent in the load byte. Only these six words are matched by
// rigCommandWords.
constexpr RigLoad kRigLoads[] = {
    {"30ma", RIG_LOAD_SNS_30MA},   {"85ma", RIG_LOAD_SNS_85MA},   {"115ma", RIG_LOAD_SNS_115MA},
    {"300ma", RIG_LOAD_OUT_300MA}, {"850ma", RIG_LOAD_OUT_850MA}, {"1150ma", RIG_LOAD_OUT_1150MA},
};

// Sends a command to the rig: true when it accepted it.
bool rigCommand(const uint8_t data[4])
{
    // Only an exact RIG_ACK counts as accepted. Anything else prints that the rig did not answer.
    if (imitatorSendCommand(SELFTEST_BOARD_MAIN, data) == RIG_ACK) return true;
    std::puts("Имитатор не ответил на запрос");
    return false;
}

int rigSet(uint8_t digital, uint8_t analog, uint8_t load)
{
    // Every rig request is four bytes: the command, then the digital mask, the analog mask and the
    // load code.
    const uint8_t data[4] = {RIG_SET, digital, analog, load};
    return rigCommand(data) ? RESULT_OK : RESULT_FAILED;
}

// GET_INPUT and the rig's data frame: true with its data.
bool rigInputs(uint8_t reply[4])
{
    const uint8_t data[4] = {RIG_GET_INPUT, 0, 0, 0};
    if (!rigCommand(data)) return false;
    // After the rig acknowledges GET_INPUT, a RIG_DATA frame is read back through the imitator
    // byte functions into reply. A negative return is the rig's error code.
    int16_t rc = dataIn(reply, RIG_DATA, 2, imitatorReadByte, imitatorWriteByte);
    if (rc < 0) {
        std::printf("Имитатор вернул ошибку %d\n", int(rc));
        return false;
    }
    return true;
}

// imit din / imit ain: the remembered mask changed, then sent.
int rigMask(Words& w, uint8_t* mask, bool digital)
{
    const char* word = w.next();
    if (!word) return RESULT_FAILED;
    int i = indexOf(word, 2);
    if (i < 0) return RESULT_RANGE;
    const char* state = w.next();
    // Without on or off, the mask is overwritten rather than merged. Example: "imit din 2" stores
    // 1.
    if (!state)
        *mask = uint8_t(i);  // the number itself, less one
    else if (is(state, "on"))
        *mask = uint8_t(*mask | (1 << i));
    else if (is(state, "off"))
        *mask = uint8_t(*mask & ~(1 << i));
    else
        return RESULT_UNKNOWN;
    // The remembered mask is updated even if the rig later refuses it. The other mask goes out as
    // 0 and the load as RIG_LOAD_NONE.
    return digital ? rigSet(*mask, 0, RIG_LOAD_NONE) : rigSet(0, *mask, RIG_LOAD_NONE);
}

int rigCommandWords(Words& w)
{
    const char* word = w.next();
    if (!word) return RESULT_FAILED;
    if (is(word, "check")) {
        uint8_t reply[4] = {};
        // check succeeds only if both the GET_INPUT acknowledgement and the data frame arrive.
        if (!rigInputs(reply)) return RESULT_FAILED;
        std::puts("Связь с имитатором есть");
        return RESULT_OK;
    }
    if (is(word, "din")) return rigMask(w, &gDigitalMask, true);
    if (is(word, "ain")) return rigMask(w, &gAnalogMask, false);
    if (is(word, "relays")) {
        uint8_t reply[4] = {};
        if (!rigInputs(reply)) return RESULT_FAILED;
        // Relay states are taken from reply[1]: bit 0 is the signal relay, bit 2 is RELAY1 and bit
        // 3 is RELAY2. Example: 0x05 prints 1, 1, 0.
        std::printf("SIG RELAY: %d\nRELAY1:    %d\nRELAY2:    %d\n", reply[1] & 1, (reply[1] >> 2) & 1,
                    (reply[1] >> 3) & 1);
        return RESULT_OK;
    }
    for (const RigLoad& load : kRigLoads) {
        if (!is(word, load.word)) continue;
        const char* state = w.next();
        // Setting a load sends both masks as 0. A missing state word compares false and falls
        // through to RESULT_UNKNOWN.
        if (is(state, "on")) return rigSet(0, 0, load.code);
        // off clears any load, not only the one named in the command.
        if (is(state, "off")) return rigSet(0, 0, RIG_LOAD_NONE);
        return RESULT_UNKNOWN;
    }
    return RESULT_UNKNOWN;
}

int cmdImit(Words& w)
{
    SerialBusEntry* line = serialGetHandler(kRigLine);
    if (!line) return RESULT_FAILED;
    // Line kRigLine is configured for the imitator and connected for the length of one command. It
    // is disconnected afterwards whatever the result.
    initSerialForImitator(line, 1);
    serialConnect(line);
    int result = rigCommandWords(w);
    serialDisconnect(line);
    return result;
}

// The relay command is registered but always answers that it is not supported yet.
int cmdRelay(Words&) { return RESULT_UNSUPPORTED; }
// RESULT_EXIT has no text in resultText, so dispatch prints nothing for it.
int cmdExit(Words&) { return RESULT_EXIT; }

// ---- Test stand -------------------------------------------------------------------------------

// One register of a stand unit; the answer is read and not judged. The line
// is left closed: the next rig command sets it up again.
void standRegisterWrite(uint8_t unit, uint16_t reg, uint16_t value)
{
    // The handle is looked up before standBusOpen, so the disconnect and deinit below run whether
    // or not the open succeeded.
    SerialBusEntry* line = serialGetHandler(kRigLine);
    if (standBusOpen()) {
        // A BoardLink on the rig line sends a single write-single-register frame to the unit.
        rawframe::BoardLink link(kRigLine);
        rawframe::sendOnce(link, rawframe::writeSingle(unit, reg, value));
    }
    serialDisconnect(line);
    serialDeInit(line);
}

// ---- EEPROM, energy meters, voltage detector ---------------------------------------------------

int cmdEeprom(Words& w)
{
    const char* word = w.next();
    // Presence is queried even for an unknown sub-command. Only a result of exactly 1 counts as
    // found.
    const bool present = eepromExists() == 1;
    if (!word) {
        std::printf("Микросхема EEPROM %s\n", present ? "найдена" : "не найдена");
        return RESULT_OK;
    }
    if (!is(word, "test")) return RESULT_UNKNOWN;
    if (present)
        std::printf("Тестируем микросхему EEPROM... %s\n", eepromTest() ? "УСПЕХ" : "ОШИБКА");
    else
        std::puts("Микросхема EEPROM не найдена!");
    // A missing chip is reported in text but still returns RESULT_OK.
    return RESULT_OK;
}

int cmdEmeter(Words& w)
{
    const char* word = w.next();
    const std::string chip1 = kEmeterChip1;
    const std::string chip2 = kEmeterChip2;
    if (!word) {
        std::printf("Микросхема Emeter #1 %s\n", exists(chip1.c_str()) ? "найдена" : "не найдена");
        std::printf("Микросхема Emeter #2 %s\n", exists(chip2.c_str()) ? "найдена" : "не найдена");
        return RESULT_OK;
    }
    if (is(word, "power")) {
        const char* state = w.next();
        if (!state) return RESULT_MISSING;
        if (!is(state, "on") && !is(state, "off")) return RESULT_UNKNOWN;
        // Switches the stand's power through the meter unit's base register: 1 for on, 0 for off.
        standRegisterWrite(kStandMeterUnit, kStandSwitchRegister, is(state, "on") ? 1 : 0);
        return RESULT_OK;
    }
    // Channels are numbered from 1. EMETER_CHANNELS is the upper bound.
    int ch = indexOf(word, EMETER_CHANNELS);
    if (ch < 0) return RESULT_RANGE;
    const char* what = w.next();
    if (!what) return RESULT_MISSING;
    // Only the first letter is checked, so "volt" reads as v.
    if (what[0] != 'v' && what[0] != 'c' && what[0] != 'p') return RESULT_UNKNOWN;
    // Channels 1..3 need only the first chip. Channel 4 and above also need the second.
    const bool present = exists(chip1.c_str()) && (ch < 3 || exists(chip2.c_str()));
    if (!present) {
        std::puts("Не найдена Микросхема Emeter для этого канала");
        return RESULT_OK;
    }
    // Voltage is printed as the raw value divided by 100, and current and power as the raw value
    // divided by 1000. Example: 23012 prints 230.12.
    if (what[0] == 'v')
        std::printf("Напряжение на канале %d: %.2f", ch + 1, emeterReadVoltage(ch) / 100.0);
    else if (what[0] == 'c')
        std::printf("Ток на канале %d: %.2f", ch + 1, emeterReadCurrent(ch) / 1000.0);
    else
        std::printf("Мощность на канале %d: %.2f", ch + 1, emeterReadPower(ch) / 1000.0);
    return RESULT_OK;
}

void printDetector(int i)
{
    // Only a result of exactly 1 counts as voltage present. Errors print as absent.
    std::printf("Напряжение на канале %d: %s\n", i + 1, acpIsBankActive(i) == 1 ? "есть" : "отсутствует");
}

int cmdVd(Words& w)
{
    const char* word = w.next();
    if (!word) {
        // Only the full listing checks for the detector chip. Single-channel reads and relay
        // switches go ahead without that check.
        if (!exists(kDetectorChip)) {
            std::puts("Микросхема детектора напряжений не найдена");
            return RESULT_FAILED;
        }
        for (int i = 0; i < kDetectorInputs; ++i) printDetector(i);
        return RESULT_OK;
    }
    int i = indexOf(word, kDetectorInputs);
    if (i < 0) return RESULT_RANGE;
    const char* state = w.next();
    if (!state) {
        printDetector(i);
        return RESULT_OK;
    }
    if (!is(state, "on") && !is(state, "off")) return RESULT_UNKNOWN;
    // The relay for channel N is register 0x0500 + N - 1. Example: vd 3 on writes 1 to 0x0502 on
    // the relay unit.
    standRegisterWrite(kStandRelayUnit, uint16_t(kStandSwitchRegister + i), is(state, "on") ? 1 : 0);
    return RESULT_OK;
}

// ---- LAN #2 ----------------------------------------------------------------------------------------

bool readSpeed(const std::string& path, std::string* speed)
{
    char text[64] = {};
    // At most 63 bytes are read into a zeroed 64-byte buffer, so the text is always terminated. A
    // non-positive return is treated as failure.
    if (pdu_file_read(path.c_str(), text, sizeof text - 1) <= 0) return false;
    // Cuts at the first CR or LF. Example: "1000\n" becomes "1000". An empty first line fails.
    size_t n = std::strcspn(text, "\r\n");
    text[n] = '\0';
    if (n == 0) return false;
    *speed = text;
    return true;
}

int cmdLan2(Words& w)
{
    const std::string path = kEth1Speed;
    if (!exists(path.c_str())) {
        std::puts("Система не обнаружила физический разъем LAN #2");
        return RESULT_FAILED;
    }
    std::string speed;
    // An unreadable speed is taken to mean the port is down. Bringing it up happens before the
    // sub-command word is even checked.
    if (!readSpeed(path, &speed)) {
        // A port that is down has no speed: bring it up first.
        const char* ifup[] = {"/sbin/ifup", "eth1", nullptr};
        const char* route[] = {"/sbin/ip", "route", "append", "default", "via", "192.168.1.1", "dev", "eth1", nullptr};
        // Both programs are run and their results ignored. The short sleep gives the interface
        // time to report a speed.
        pduProgramRun(ifup, true);
        pduProgramRun(route, true);
        selfcheck::sleepMs(10);
    }
    const char* word = w.next();
    if (!word) return RESULT_MISSING;
    if (is(word, "speed")) {
        // Reads the speed again, since the earlier attempt may have come before the port was up.
        if (!readSpeed(path, &speed)) {
            std::puts("Не удалось выяснить скорость передачи данных!");
            return RESULT_FAILED;
        }
        std::printf("Скорость передачи данных: %s Мб/с\n", speed.c_str());
        return RESULT_OK;
    }
    if (is(word, "ping")) {
        const char* ping[] = {
            "/bin/ping", "-I", "eth1", "-q", "-c", "5", "-i", "0.2", "-W", "1", VA_SERVER_DEFAULT_ADDRESS, nullptr};
        // pollUntil repeats the check for as long as its 2000 and 10 arguments allow. Each attempt
        // is a full ping run of 5 packets at 0.2 s with a 1 s wait, and exit status 0 is success.
        if (selfcheck::pollUntil(2000, 10, [&] { return pduProgramRun(ping, true) == 0; })) {
            std::puts("Связь с сервером Varno Automation через LAN #2 установлена");
            return RESULT_OK;
        }
        std::puts("Связи с сервером Varno Automation через LAN #2 нет!");
        return RESULT_FAILED;
    }
    return RESULT_UNKNOWN;
}

// ---- Storage ------------------------------------------------------------------------------------------

struct StoragePortName {
    uint32_t port;
    const char* line;
};
// Each port pairs with a printf format that takes one %s word, found or not found. cmdStorage
// picks sd and usb entries by their position in this table.
constexpr StoragePortName kStoragePorts[] = {
    {STORAGE_PORT_SD, "Накопитель SD:          %s\n"},
    {STORAGE_PORT_USBA1, "Накопитель USB-2:       %s\n"},
    {STORAGE_PORT_USBA2, "Накопитель USB-3:       %s\n"},
    {STORAGE_PORT_USBC, "Накопитель USB Type C:  %s\n"},
};

// The index of the first device on port, or -1.
int storageFirst(uint32_t port)
{
    // The list is static and reset before every query, so results never carry over from an earlier
    // port. Only the first device's index is used.
    static StorageList list;
    list = StorageList{};
    storageGetByPort(&list, port);
    return list.count > 0 ? int(list.devices[0].index) : -1;
}

void storageTest(int index)
{
    char buffer[kStorageBuffer] = {};
    // The text is copied into a zero-filled buffer, so the bytes after it are zeros in both the
    // written and the expected data.
    std::snprintf(buffer, sizeof buffer, "%s", kStorageText);
    // The final argument is 0 for a write and 1 for a read. A failed write returns before any
    // cleanup because no file was written.
    if (storageFileRW(index, kStorageFile, buffer, sizeof buffer, 0) != 0) {
        std::puts("Тест не удался: данные не записываются на накопитель");
        return;
    }
    char back[kStorageBuffer] = {};
    if (storageFileRW(index, kStorageFile, back, sizeof back, 1) != 0)
        std::puts("Тест не удался: данные не читаются с накопителя");
    else if (std::memcmp(buffer, back, sizeof buffer) != 0)
        std::puts("Тест не удался: данные записанные на накопитель расходятся со считанными");
    else
        std::puts("УСПЕХ");
    // The test file is removed after a successful write whatever the read and compare gave.
    storageFileRemove(index, kStorageFile);
}

int cmdStorage(Words& w)
{
    const char* word = w.next();
    if (!word) {
        // Lists every port in table order, each found or not found, from its first device.
        for (const StoragePortName& p : kStoragePorts)
            std::printf(p.line, storageFirst(p.port) >= 0 ? "найден" : "не найден");
        return RESULT_OK;
    }
    if (is(word, "cleanup")) {
        storageCleanupMountPoints();
        return RESULT_OK;
    }
    const StoragePortName* port = nullptr;
    if (is(word, "sd")) {
        port = &kStoragePorts[0];
    } else if (is(word, "usb")) {
        const char* which = w.next();
        if (!which) return RESULT_MISSING;
        // Only the first character of the usb word is checked. "2", "3" and "c" pick the port, so
        // "20" would count as 2.
        switch (which[0]) {
        case '2': port = &kStoragePorts[1]; break;
        case '3': port = &kStoragePorts[2]; break;
        case 'c': port = &kStoragePorts[3]; break;
        default: return RESULT_UNKNOWN;
        }
    } else {
        return RESULT_UNKNOWN;
    }
    const int index = storageFirst(port->port);
    const char* action = w.next();
    // Without test, the command only reports whether that port has a device.
    if (!action) {
        std::printf(port->line, index >= 0 ? "найден" : "не найден");
        return RESULT_OK;
    }
    if (!is(action, "test")) return RESULT_UNKNOWN;
    // A missing device or a failed test is reported in text but still returns RESULT_OK.
    if (index < 0)
        std::puts("Не найден накопитель на этом разъеме");
    else
        storageTest(index);
    return RESULT_OK;
}

// ---- Clock chip ----------------------------------------------------------------------------------------

// One answer word from standard input ("" at the end of input).
std::string answerWord()
{
    char line[128];
    // One line of up to 127 characters is read. The first whitespace-separated token, at most 63
    // characters, is returned. End of input or a blank line gives an empty string, which fields
    // then rejects.
    if (!std::fgets(line, sizeof line, stdin)) return "";
    char word[64] = {};
    return std::sscanf(line, "%63s", word) == 1 ? word : "";
}

bool fields(const std::string& word, const char* format, int* a, int* b, int* c)
{
    char tail = 0;
    // The extra %c catches trailing text: exactly three numbers and nothing more give 3. Example:
    // "2023-01-01x" scans 4 items and is rejected.
    return std::sscanf(word.c_str(), format, a, b, c, &tail) == 3;
}

int cmdRtc(Words& w)
{
    const char* word = w.next();
    if (!word) {
        struct tm t {};
        // BOARD_RTC_ERR_OPEN is told apart from other read failures. Both print the errno message.
        int rc = boardRtcRead(&t);
        if (rc == BOARD_RTC_ERR_OPEN) {
            std::printf("Не удалось открыть /dev файл микросхемы RTC (/dev/rtc0): %s\n", std::strerror(errno));
            return RESULT_FAILED;
        }
        if (rc != 0) {
            std::printf("Не удалось считать время с микросхемы RTC: %s\n", std::strerror(errno));
            return RESULT_FAILED;
        }
        // The tm fields are counted from 1900 and from month 0, so they are shifted back for
        // display. Example: tm_year 123 and tm_mon 0 print 2023-01.
        std::printf("Время на микросхеме RTC: %4d-%02d-%02d %02d:%02d:%02d\n", t.tm_year + 1900, t.tm_mon + 1,
                    t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        return RESULT_OK;
    }
    if (!is(word, "set")) return RESULT_UNKNOWN;
    struct tm t {};
    std::printf("Введите дату (2023-01-01): ");
    std::fflush(stdout);
    // The date and time are asked for as two separate answers, each one token. Example:
    // "2023-01-01" fills year 2023, month 1 and day 1.
    if (!fields(answerWord(), "%4d-%2d-%2d%c", &t.tm_year, &t.tm_mon, &t.tm_mday)) {
        std::puts("Неправильный формат даты");
        return RESULT_RANGE;
    }
    std::printf("\nВведите время (10:00:00): ");
    std::fflush(stdout);
    if (!fields(answerWord(), "%2d:%2d:%2d%c", &t.tm_hour, &t.tm_min, &t.tm_sec)) {
        std::puts("Неправильный формат времени");
        return RESULT_RANGE;
    }
    // Converts to struct tm's counting before writing. Example: 2023 becomes 123 and month 1
    // becomes 0. Field ranges are not checked here.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    if (boardRtcWrite(&t) != 0) {
        std::printf("Не удалось записать время в микросхему RTC: %s\n", std::strerror(errno));
        return RESULT_FAILED;
    }
    std::puts("Время записано");
    return RESULT_OK;
}

// ---- help ------------------------------------------------------------------------------------------------

struct HelpLine {
    const char* pattern;  // nullptr: a blank line between groups
    const char* text;     // with a null pattern and a text: a note line
};
// A row with a null pattern and null text prints as an empty line, which separates groups.
constexpr HelpLine kHelp[] = {
    {"ain:", "Показывает значения на всех аналоговых входах"},
    {"ain mb:", "Показывает значения на аналоговых входах основной платы"},
    {"ain db:", "Показывает значения на аналоговых входах дочерней платы"},
    {"ain <N>:", "Показывает значение на аналоговом входе с номером N"},
    {nullptr, nullptr},
    {"din:", "Показывает состояние всех цифровых входов"},
    {"din mb:", "Показывает состояние цифровых входов основной платы"},
    {"din db:", "Показывает состояние цифровых входов дочерней платы"},
    {"din <N>:", "Показывает состояние цифрового входа с номером N"},
    {nullptr, nullptr},
    {"dout:", "Показывает состояние всех цифровых выходов"},
    {"dout <N>:", "Показывает состояние цифрового выхода с номером N"},
    {"dout <N> <on/off>:", "Устанавливает 5В/0В на цифровом выходе с номером N"},
    {nullptr, nullptr},
    {"485 <N> send:", "Отправляет на порт RS485-N 5 байт 0x55"},
    {"485 <N> spam <num>:", "Отправляет на порт RS485-N 5 байт 0x55 num раз с интервалом 1 секунда"},
    {"485 <N> read <time>:", "Принимает данные с порта RS485-N в течение time секунд"},
    {"232 send:", "Отправляет на порт RS232 5 байт 0x55"},
    {"232 spam <num>:", "Отправляет на порт RS232 5 байт 0x55 num раз с интервалом 1 секунда"},
    {"232 read <time>:", "Принимает данные с порта RS232 в течение time секунд"},
    {nullptr, "-- Скорость последовательных портов 9600, длина данных 8 бит, 1 стоп бит, нет бита четности"},
    {nullptr, nullptr},
    {"1w find:", "Ищет датчики на шине 1-Wire"},
    {"1w read:", "Показывает температуру первого найденного датчика 1-Wire"},
    {"1w read <id>:", "Показывает температуру датчика 1-Wire с указанным ID"},
    {nullptr, nullptr},
    {"12v <on/off>:", "Включает/отключает 12В на 12V_SNS (IN/OUTS)"},
    {"12v check:", "Измеряет напряжение на 12V_SNS (IN/OUTS)"},
    {nullptr, nullptr},
    {"12vrs485 <on/off>:", "Включает/отключает 12В на 12V_OUT (RS485)"},
    {"12vrs485 check:", "Измеряет напряжение на 12V_OUT (RS485)"},
    {nullptr, nullptr},
    {"imit check:", "Проверяет, что имитатор отвечает на команду GET_INPUT"},
    {nullptr, nullptr},
    {"imit din <N> <on/off>:", "Подает/снимает сигнал на цифровом входе N через имитатор"},
    {"imit din <mask>:", "Подает сигналы на цифровые входы по маске"},
    {nullptr, "-- Маска цифровых входов запоминается до выхода из консоли,"},
    {nullptr, "-- команды <on/off> меняют в ней только бит входа N"},
    {nullptr, nullptr},
    {"imit relays:", "Показывает состояние реле, считанное имитатором"},
    {"imit 200ma <on/off>:", "Включает/отключает нагрузку 200мА"},
    {"imit 300ma <on/off>:", "Включает/отключает нагрузку 300мА"},
    {"imit 850ma <on/off>:", "Включает/отключает нагрузку 850мА"},
    {"imit 1150ma <on/off>:", "Включает/отключает нагрузку 1150мА"},
    {nullptr, nullptr},
    {"imit rs485 300ma <on/off>:", "Включает/отключает нагрузку 300мА на 12V_OUT (RS485)"},
    {"imit rs485 850ma <on/off>:", "Включает/отключает нагрузку 850мА на 12V_OUT (RS485)"},
    {"imit rs485 1150ma <on/off>:", "Включает/отключает нагрузку 1150мА на 12V_OUT (RS485)"},
    {nullptr, nullptr},
    {"relay sig <on/off>:", "Включает/отключает сигнальное реле"},
    {"relay <N> <on/off>:", "Включает/отключает реле с номером N"},
    {nullptr, nullptr},
    {"emeter:", "Проверяет наличие микросхем Emeter"},
    {"emeter <N> <v/c/p>:", "Показывает напряжение/ток/мощность на канале N"},
    {"emeter power <on/off>:", "Включает/отключает питание стенда Д4"},
    {nullptr, nullptr},
    {"vd:", "Показывает наличие напряжения на всех каналах детектора напряжений"},
    {"vd <N>:", "Показывает наличие напряжения на канале N детектора напряжений"},
    {"vd <N> <on/off>:", "Включает/отключает реле N на релейной плате стенда"},
    {nullptr, nullptr},
    {"lan2 speed:", "Показывает скорость передачи данных через интерфейс LAN #2"},
    {"lan2 ping:", "Выполняет попытку связаться с сервером VarnoAutomation через интерфейс LAN #2"},
    {nullptr, nullptr},
    {"storage:", "Показывает, какие накопители подключены"},
    {"storage <sd/usb 2/usb 3/usb c>:", "Показывает, подключен ли накопитель к разъему"},
    {"storage <sd/usb 2/usb 3/usb c> test:", "Проверяет запись и чтение накопителя на разъеме"},
    {nullptr, nullptr},
    {"rtc:", "Показывает время на микросхеме RTC"},
    {"rtc set <date time>:", "Записывает время на микросхему RTC. Формат: \"2020-01-01 10:00:00\""},
};

std::string helpText()
{
    std::string text;
    char line[512];
    for (const HelpLine& h : kHelp) {
        if (h.pattern)
            std::snprintf(line, sizeof line, "%-28s%s\n", h.pattern, h.text);
        else
            std::snprintf(line, sizeof line, "%s\n", h.text ? h.text : "");
        // Each row ends in a newline, so the text is built from whole lines.
        text += line;
    }
    text.pop_back();  // puts ends the last line
    return text;
}

int cmdHelp(Words&)
{
    // The text is built once, on the first help, and reused after that.
    static const std::string text = helpText();
    std::puts(text.c_str());
    return RESULT_OK;
}

}  // namespace

const char* resultText(int result)
{
    // Each text ends with a newline because dispatch prints it with no line end of its own.
    // RESULT_OK and RESULT_EXIT map to the empty default, so success prints nothing.
    switch (result) {
    case RESULT_MISSING: return "Не хватает параметра для выполнения команды\n";
    case RESULT_UNKNOWN: return "Неизвестный параметр\n";
    case RESULT_RANGE: return "Введенный индекс вне допустимых границ\n";
    case RESULT_BAD_VALUE: return "Передано неправильное значение параметра\n";
    case RESULT_EXEC_ERROR: return "Ошибка при выполнении команды\n";
    case RESULT_FAILED: return "Ошибка выполнения команды\n";
    case RESULT_UNSUPPORTED: return "Команда пока не поддерживается\n";
    default: return "";
    }
}

void commandsRegister(CommandIndex& index)
{
    const struct {
        const char* word;
        Handler handler;
    } commands[] = {
        {"help", cmdHelp},     {"din", cmdDin},           {"dout", cmdDout},
        {"485", cmd485},       {"232", cmd232},           {"1w", cmd1w},
        {"12v", cmd12v},       {"imit", cmdImit},         {"relay", cmdRelay},
        {"exit", cmdExit},     {"12vrs485", cmd12vRs485}, {"ain", cmdAin},
        {"eeprom", cmdEeprom}, {"emeter", cmdEmeter},     {"vd", cmdVd},
        {"lan2", cmdLan2},     {"storage", cmdStorage},   {"rtc", cmdRtc},
    };
    // Eighteen words, each with its own handler. The CommandIndex owns the lookup from then on.
    for (const auto& c : commands) index.add(c.word, c.handler);
}

int dispatch(const CommandIndex& index, char* line)
{
    Words words(line);
    const char* word = words.next();
    // A blank line does nothing and counts as success.
    if (!word) return RESULT_OK;
    Handler handler = index.find(word);
    if (!handler) {
        // An unknown command word is reported but returns RESULT_OK, so the caller sees no failure
        // code.
        std::printf("Неизвестная команда\n");
        return RESULT_OK;
    }
    // The handler gets the remaining words. It reads its own arguments from them, and any left
    // unread are ignored.
    int result = handler(words);
    std::printf("%s", resultText(result));
    std::fflush(stdout);
    return result;
}

void boardLinesOpen()
{
    // The AIN channels and the DIN and DOUT lines are opened here once. The din, dout and ain
    // handlers only read and set them and never open them, so this must run before those commands
    // are used.
    for (int ch : kAinAdc) adcChannelInit(ch);
    for (int gpio : kDinGpio) gpioLineInitInput(gpio, 0);
    for (int gpio : kDoutGpio) gpioLineInitOutput(gpio);
}

void boardLinesClose()
{
    // Releases the same lines that boardLinesOpen opened. The 12 V supply lines are not among
    // them, since their own command opens and releases them each time.
    for (int gpio : kDinGpio) gpioLineDeinit(gpio);
    for (int gpio : kDoutGpio) gpioLineDeinit(gpio);
    for (int ch : kAinAdc) adcChannelDeinit(ch);
}

}  // namespace benchcli
