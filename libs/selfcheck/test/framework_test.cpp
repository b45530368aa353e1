// The run framework: slot loading, the stop rule, the results table, the
// operator's answers and the service mode, on a fake clock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "internal.h"
#include "pdu/default_services.h"
#include "pdu/paths.h"
#include "selfcheck/clock.h"
#include "selfcheck/selfcheck.h"

namespace {

// Loads the slots for one model and stage. Every loaded slot must carry its table entry's name and
// function. Returns the indices of slots with a function.
std::set<int> loadedSlots(const char* model, int stage)
{
    SelftestConfig config{};
    // The model is copied leaving room for the terminator.
    strncpy(config.model, model, sizeof config.model - 1);
    config.stage = stage;
    EXPECT_EQ(selftestConfigLoad(&config), 0);
    std::set<int> slots;
    for (int i = 0; i < SELFTEST_SLOTS; ++i) {
        if (!config.slots[i].run) continue;
        slots.insert(i);
        EXPECT_STREQ(config.slots[i].name, selftestTable[i].name);
        EXPECT_EQ(config.slots[i].run, selftestTable[i].run);
    }
    return slots;
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so each Cyrillic letter counts
// once though it takes 2 bytes.
size_t utf8Chars(const std::string& s)
{
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

TEST(SelftestLoad, SlotsByStageAndModel)
{
    // Slots every model gets at stages 0 and 1. The cases add each model's own slots on top.
    const std::set<int> common0 = {3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 19, 22};
    const std::set<int> common1 = {3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 24};
    auto with = [](std::set<int> s, std::initializer_list<int> more) {
        s.insert(more);
        return s;
    };
    struct Case {
        const char* model;
        int stage;
        std::set<int> slots;
    } cases[] = {
        {"M1", 0, with(common0, {8})},
        {"M1", 1, with(common1, {0, 8, 23})},
        {"M2", 0, common0},
        {"M2", 1, with(common1, {1})},
        {"M3", 1, with(common1, {2, 8, 18, 20, 21, 23})},
        {"M3", 0, with(common0, {8})},
        {"X9", 1, common1},                      // no model: no calibration, accelerometer, LAN #2, detector or storage
        {"M2M1", 1, with(common1, {0, 8, 23})},  // M1 is looked for first
        {"M1", 2, {11}},
        {"", 2, {11}},
    };
    // An unknown model gets only the common slots. "M2M1" gets M1's. Stage 2 loads only slot 11
    // whatever the model.
    for (const auto& c : cases) EXPECT_EQ(loadedSlots(c.model, c.stage), c.slots) << c.model << " stage " << c.stage;
    // A null config is refused with -1.
    EXPECT_EQ(selftestConfigLoad(nullptr), -1);
}

TEST(SelftestLoad, ThirdStageClockSlotGetsWaitHours)
{
    SelftestConfig config{};
    config.stage = SELFTEST_STAGE_THIRD;
    config.waitHours = 24;
    selftestConfigLoad(&config);
    // The argument points into the config itself, so it stays valid only as long as that config
    // does.
    EXPECT_EQ(config.slots[SLOT_AUTONOMOUS_RTC].arg, &config.waitHours);
    config = SelftestConfig{};
    config.stage = SELFTEST_STAGE_SECOND;
    selftestConfigLoad(&config);
    EXPECT_EQ(config.slots[SLOT_AUTONOMOUS_RTC].arg, nullptr);
}

TEST(SelftestTexts, PaddedToSeventyFourCharacters)
{
    ASSERT_NE(selftestErrorTexts, nullptr);
    // Every text is padded to 74 characters and none starts with a space.
    for (int code = 0; code < SELFTEST_ERROR_COUNT; ++code) {
        std::string text = selftestErrorText(code);
        EXPECT_EQ(utf8Chars(text), 74u) << code;
        EXPECT_NE(text[0], ' ') << code;
        EXPECT_EQ(text, selftestErrorTexts[code]);
    }
    // Codes out of range, -1 and 117 here, give an empty text.
    EXPECT_STREQ(selftestErrorText(-1), "");
    EXPECT_STREQ(selftestErrorText(117), "");
    // Strips the trailing padding before comparing.
    auto trimmed = [](int code) {
        std::string s = selftestErrorText(code);
        return s.substr(0, s.find_last_not_of(' ') + 1);
    };
    EXPECT_EQ(trimmed(4), "Ошибочное состояние DIN #2");
    EXPECT_EQ(trimmed(18), "Ошибочное состояние DIN #8 (дочерняя плата)");
    EXPECT_EQ(trimmed(87), "Неправильное напряжение на канале #6 I2C-расширителя");
    EXPECT_EQ(trimmed(109), "Нет напряжения на канале VM3 (Emeter #1)");
    EXPECT_EQ(trimmed(113), "Не удалось откалибровать канал #4 (Emeter #2)");
}

// Fake tests: each records that it ran and returns its slot's code.
std::vector<int> ran;
// Each fake test's return code, by slot. runWith zeroes it before each run, together with `ran`.
int codes[SELFTEST_SLOTS];
// One instance per slot, so the slot that ran can be recorded without arguments.
template <int Slot>
int fakeTest(int, int, void*)
{
    ran.push_back(Slot);
    return codes[Slot];
}

// The fold expression gives every slot index in the sequence its own fake test. Names are copied
// from the table, cut to fit the field.
template <int... Slots>
SelftestConfig fakeRun(int board, std::integer_sequence<int, Slots...>)
{
    SelftestConfig config{};
    config.board = board;
    config.stage = SELFTEST_STAGE_CONSOLE;
    ((config.slots[Slots].run = fakeTest<Slots>), ...);
    for (int i = 0; i < SELFTEST_SLOTS; ++i)
        snprintf(config.slots[i].name, sizeof config.slots[i].name, "%s", selftestTable[i].name);
    return config;
}

struct RunResult {
    int result;
    std::vector<int> ran;
    std::string report;
};

// Failures map a slot to the code its fake test returns, and every other slot returns 0. The
// launch's own output is thrown away: `report` holds only the results table.
RunResult runWith(int board, std::initializer_list<std::pair<int, int>> failures)
{
    ran.clear();
    memset(codes, 0, sizeof codes);
    for (auto [slot, code] : failures) codes[slot] = code;
    SelftestConfig config = fakeRun(board, std::make_integer_sequence<int, SELFTEST_SLOTS>{});
    // With slot 20 skipped, a full run has 24 entries in `ran`.
    config.slots[20].run = nullptr;  // an empty slot is skipped
    testing::internal::CaptureStdout();
    int result = selftestLaunch(&config);
    std::string launchOut = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    printTestsResults(&config);
    return {result, ran, testing::internal::GetCapturedStdout()};
}

// A table row is 2 + 19 + 3 + 10 + 3 + 74 + 2 = 113 characters, the same as this line, plus its
// newline.
const std::string kDashes(113, '-');

TEST(SelftestRun, AllPassedPrintsNoTable)
{
    RunResult r = runWith(SELFTEST_BOARD_MAIN, {});
    // 1 means every test passed. With no failures, only the all-passed line is printed.
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.ran.size(), 24u);
    EXPECT_EQ(r.report, "\n\nВСЕ ТЕСТЫ ПРОШЛИ!\n");
}

TEST(SelftestRun, FailedRowsBetweenDashLines)
{
    // Slot 5 (DINS) fails with 4 and slot 24 (EEPROM) with 106. Failures do not stop the run, and
    // the rows come out in slot order.
    RunResult r = runWith(SELFTEST_BOARD_MAIN, {{5, 4}, {24, 106}});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.ran.size(), 24u);
    char row1[512], row2[512];
    snprintf(row1, sizeof row1, "| %-19s | %-10d | %-74s |\n", "DINS", 4, selftestErrorText(4));
    snprintf(row2, sizeof row2, "| %-19s | %-10d | %-74s |\n", "EEPROM", 106, selftestErrorText(106));
    std::string expected = "\n\n" + kDashes + "\n" +
        "|      ИМЯ ТЕСТА      | КОД ОШИБКИ |                                 ПОЯСНЕНИЕ     "
        "                             |\n" +
        kDashes + "\n" + row1 + row2 + kDashes + "\n";
    EXPECT_EQ(r.report, expected);
    // Every row is as wide as the dash line, in characters.
    EXPECT_EQ(utf8Chars(row1), 114u);
}

TEST(SelftestRun, RigFailureOnMainBoardStopsAndShowsOnlyItsRow)
{
    // Slot 3 failing on the main board ends the run right after it, so slot 5's failure never
    // happens.
    RunResult r = runWith(SELFTEST_BOARD_MAIN, {{3, 46}, {5, 4}});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.ran, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_NE(r.report.find("| RS-485 #1           | 46         |"), std::string::npos);
    // Also when an earlier slot holds a failure: only the rig's row.
    SelftestConfig config{};
    config.stage = SELFTEST_STAGE_CONSOLE;
    for (int slot : {1, 3}) {
        config.slots[slot].run = fakeTest<0>;
        snprintf(config.slots[slot].name, sizeof config.slots[slot].name, "%s", selftestTable[slot].name);
    }
    config.slots[1].result = 110;
    config.slots[3].result = 46;
    testing::internal::CaptureStdout();
    printTestsResults(&config);
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(report.find("EMETER"), std::string::npos);
    EXPECT_NE(report.find("| RS-485 #1           | 46         |"), std::string::npos);
}

TEST(SelftestRun, EarlySlotFailureStopsMainBoardOnly)
{
    // A failure in slot 0 stops the main board at once.
    RunResult main = runWith(SELFTEST_BOARD_MAIN, {{0, 110}});
    EXPECT_EQ(main.ran, (std::vector<int>{0}));
    // On the daughter board the slot-3 failure does not stop the run, and both failures are
    // reported.
    RunResult daughter = runWith(SELFTEST_BOARD_DAUGHTER, {{3, 46}, {5, 17}});
    EXPECT_EQ(daughter.ran.size(), 24u);
    EXPECT_NE(daughter.report.find("| RS-485 #1 "), std::string::npos);
    EXPECT_NE(daughter.report.find("| DINS "), std::string::npos);
    // A null config returns 0.
    EXPECT_EQ(selftestLaunch(nullptr), 0);
}

int answer(const char* input, int stage = SELFTEST_STAGE_SECOND)
{
    // The string serves as the operator's input. The input is unset before the stream is closed,
    // so the framework never keeps a closed stream.
    FILE* in = fmemopen(const_cast<char*>(input), strlen(input), "r");
    selfcheck::setOperatorInput(in);
    int yes = operatorConfirm(stage);
    selfcheck::setOperatorInput(nullptr);
    fclose(in);
    return yes;
}

TEST(SelftestOperator, ConfirmFromStandardInput)
{
    EXPECT_EQ(answer("yes\n"), 1);
    EXPECT_EQ(answer("Y\n"), 1);
    EXPECT_EQ(answer("okay\n"), 1);
    EXPECT_EQ(answer("no\n"), 0);
    // Empty input counts as no.
    EXPECT_EQ(answer(""), 0);
    char word[16];
    // 9 is the string's length, newline included.
    FILE* in = fmemopen(const_cast<char*>("abcdefgh\n"), 9, "r");
    selfcheck::setOperatorInput(in);
    EXPECT_EQ(operatorAnswerRead(SELFTEST_STAGE_SECOND, word, sizeof word), 2);
    EXPECT_STREQ(word, "abcde");  // one word of at most 5 characters
    selfcheck::setOperatorInput(nullptr);
    fclose(in);
}

// A fake process table: one folder per pid with comm and cmdline.
class ProcTable {
public:
    // An existing folder from an earlier run is reused, and mkdir's failure is ignored.
    ProcTable() : root_("/tmp/selfcheck-proc") { mkdir(root_.c_str(), 0755); }
    // A process of our mount namespace, or of another one (another sandbox).
    void add(int pid, const std::string& comm, const std::string& argv0, bool ours = true)
    {
        std::string dir = root_ + "/" + std::to_string(pid);
        mkdir(dir.c_str(), 0755);
        // comm ends in a newline and cmdline holds NUL-separated arguments.
        std::ofstream(dir + "/comm") << comm << "\n";
        std::ofstream(dir + "/cmdline") << argv0 << '\0' << "-x" << '\0';
        mkdir((dir + "/ns").c_str(), 0755);
        char own[256] = {};
        // A process is "ours" when its ns/mnt link reads the same as this process's own. Other
        // processes get "mnt:[1]", which is also used when readlink fails.
        ssize_t n = readlink("/proc/self/ns/mnt", own, sizeof own - 1);
        std::string target = ours && n > 0 ? std::string(own, size_t(n)) : "mnt:[1]";
        if (symlink(target.c_str(), (dir + "/ns/mnt").c_str()) != 0) ADD_FAILURE() << "symlink";
    }
    void remove(int pid)
    {
        std::string dir = root_ + "/" + std::to_string(pid);
        ::remove((dir + "/comm").c_str());
        ::remove((dir + "/cmdline").c_str());
        ::remove((dir + "/ns/mnt").c_str());
        rmdir((dir + "/ns").c_str());
        rmdir(dir.c_str());
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

TEST(SelftestServices, ExactProgramNames)
{
    ProcTable proc;
    // None of these is relayd by exact name. The relayd in another namespace does not count
    // either.
    proc.add(101, "grep", "grep");
    proc.add(102, "relayd2", "/usr/bin/relayd2");
    proc.add(103, "vi", "vi");
    proc.add(106, "relayd", "/usr/bin/relayd", false);  // another sandbox's
    selfcheck::setProcRoot(proc.root());
    EXPECT_FALSE(serviceIsRunning("relayd"));
    proc.add(104, "relayd", "/usr/bin/relayd");
    EXPECT_TRUE(serviceIsRunning("relayd"));
    // comm is cut at 15 characters; the program's own name still counts.
    proc.add(105, "a-very-long-ser", "/opt/a-very-long-service");
    EXPECT_TRUE(serviceIsRunning("a-very-long-service"));
    // A prefix of a running program's name is not a match, and neither is an empty name.
    EXPECT_FALSE(serviceIsRunning("a-very-long"));
    EXPECT_FALSE(serviceIsRunning(""));
    // Later tests see the real process table again.
    selfcheck::setProcRoot("/proc");
    for (int pid : {101, 102, 103, 104, 105, 106}) proc.remove(pid);
}

void writeServiceList()
{
    mkdir("/home/system", 0755);
    mkdir(PDU_SETTINGS_ROOT, 0755);
    // relayd is listed by bare name, while snmpd and webd are listed with their paths.
    std::ofstream(PDU_SERVICE_LIST) << "{\"config\":{\"dispatcher\":{\"proc_rst_s\":5},\"modules\":[\n"
                                       "{\"name\":\"relayd\",\"enabled\":true,\"hb\":20,\"config\":{}},\n"
                                       "{\"name\":\"/usr/sbin/snmpd\",\"enabled\":true,\"hb\":30,\"config\":\"-f\"},\n"
                                       "{\"name\":\"/usr/bin/webd\",\"enabled\":true,\"hb\":10,\"config\":{}}\n]}}";
}

std::string readAll(const char* path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SelftestServices, ConsoleModeGivesUpAfterTwentySecondsAndRestarts)
{
    selfcheck::FakeClock fake;
    selfcheck::ScopedClock use(fake);
    ProcTable proc;
    // relayd is never removed, so the wait to stop services never succeeds.
    proc.add(201, "relayd", "relayd");  // never stops
    selfcheck::setProcRoot(proc.root());
    writeServiceList();
    testing::internal::CaptureStdout();
    EXPECT_EQ(imitatorSelfTestInit(SELFTEST_BOARD_MAIN, SELFTEST_STAGE_CONSOLE), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Подготовка к тестированию, выключаем сервисы... \nСервисы не выключились\n");
    // The fake clock shows about 20 s of waiting, with some slack for the pauses.
    EXPECT_GE(fake.slept(), 20000);
    EXPECT_LE(fake.slept(), 23000);
    // Started again: both listed services enabled, snmpd untouched.
    std::string list = readAll(PDU_SERVICE_LIST);
    // After giving up, the services are switched back on.
    EXPECT_NE(list.find("\"name\":\"relayd\",\"enabled\":true"), std::string::npos) << list;
    EXPECT_NE(list.find("\"name\":\"/usr/bin/webd\",\"enabled\":true"), std::string::npos) << list;
    selfcheck::setProcRoot("/proc");
    proc.remove(201);
}

TEST(SelftestServices, EnableStateByExactNames)
{
    writeServiceList();
    const char* names[] = {"webd", "relay"};
    // "webd" matches /usr/bin/webd by program name. "relay" matches nothing, so relayd stays
    // enabled.
    ASSERT_EQ(pduServicesEnableStateSetByNames(0, names, 2), 0);
    std::string list = readAll(PDU_SERVICE_LIST);
    EXPECT_NE(list.find("\"name\":\"/usr/bin/webd\",\"enabled\":false"), std::string::npos) << list;
    EXPECT_NE(list.find("\"name\":\"relayd\",\"enabled\":true"), std::string::npos) << list;
    EXPECT_NE(list.find("\"name\":\"/usr/sbin/snmpd\",\"enabled\":true"), std::string::npos) << list;
    remove(PDU_SERVICE_LIST);
    // Without the service list the call fails.
    EXPECT_NE(pduServicesEnableStateSetByNames(0, names, 2), 0);
}

TEST(SelftestServices, WaitEndsOnceStateIsReached)
{
    selfcheck::FakeClock fake;
    selfcheck::ScopedClock use(fake);
    ProcTable proc;
    selfcheck::setProcRoot(proc.root());
    // An empty process table satisfies "all stopped" after one 2000 ms settling pause.
    EXPECT_TRUE(servicesWaitState(20, false));
    EXPECT_EQ(fake.slept(), 2000);  // the settling pause only
    // Waiting for services to be running cannot succeed with no processes.
    EXPECT_FALSE(servicesWaitState(20, true));
    selfcheck::setProcRoot("/proc");
}

}  // namespace
