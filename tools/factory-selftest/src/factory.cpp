// The staged run of factory-selftest.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "args.h"
#include "factory.h"
#include "pdu/archive.h"
#include "pdu/eventlog.h"
#include "pdu/files.h"
#include "pdu/identity.h"
#include "pdu/process.h"
#include "selfcheck/clock.h"
#include "selfcheck/selfcheck.h"
#include "selfcheck/vaserver.h"

namespace {

// Marker files carry state between stages: testing is created at stage 0, stage2_passed after a
// passed stage 1 on the main board, and stage 2 refuses to run without the latter.
constexpr const char* kTestingMarker = "/home/testing";
constexpr const char* kStage2Marker = "/home/stage2_passed";
constexpr const char* kSettingsDir = "/home/system/settings";
constexpr const char* kFwSetenv = "/usr/sbin/fw_setenv";
constexpr const char* kSerialNumberProgram = "/usr/bin/serialnumber";
constexpr const char* kTestScript = "/home/test.sh";
// Returned from main, -1 becomes exit status 255.
constexpr int kExitUsage = -1;
constexpr int kExitFailed = 1;
constexpr int kRuns = 3;
constexpr int kRetryPauseMs = 100;
// Slot of the autonomous RTC check in config.slots, and the result code that alone prints a date
// label after a failed stage 2.
constexpr int kAutonomousRtcSlot = 11;
constexpr int kDriftTooLarge = 43;

void touchMarker(const char* path)
{
    // Without O_TRUNC this creates the file or leaves an existing one unchanged, and the
    // filesystem is synced even when the open fails.
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    pdu_sync_fs();
}

void markersBack()
{
    // Restores both markers, so the controller counts as not done and stage 2 can run again.
    touchMarker(kTestingMarker);
    touchMarker(kStage2Marker);
}

}  // namespace

int commandRunRetry(const char* const argv[])
{
    for (int run = 0; run < kRuns; ++run) {
        if (run > 0) {
            selfcheck::sleepMs(kRetryPauseMs);
        }
        if (pduProgramRun(argv) == 0) {
            return 1;
        }
    }
    return 0;
}

namespace {

// A MAC address file as the platform leaves it (one line), whole.
int macFileWrite(const char* path, const char* mac)
{
    const std::string line = std::string(mac) + "\n";
    for (int run = 0; run < kRuns; ++run) {
        if (run > 0) {
            selfcheck::sleepMs(kRetryPauseMs);
        }
        // The whole file is replaced by the address and a newline, with up to three tries.
        if (pduFileReplaceLocked(path, line.data(), line.size()) == 0) {
            return 1;
        }
    }
    return 0;
}

void dateLabel()
{
    std::puts(vaClientPrintDateLabel() == 0 ? "Наклейка со временем тестирования напечатана!"
                                            : "Не удалось напечатать наклейку со временем тестирования!");
}

void errorLabel(const SelftestConfig& config)
{
    std::puts(vaClientPrintErrorLabel(config.slots, config.operatorNumber) == 0
                  ? "Наклейка с ошибками напечатана!"
                  : "Не удалось напечатать наклейку с ошибками!");
}

// Stores the identity the server assigned; false at the first write that
// failed for good (the controller must then not be labelled as done).
bool identityStore(const VaReportAnswer& answer)
{
    const std::string serial = std::to_string(answer.serial);
    const char* const ethaddr[] = {kFwSetenv, "ethaddr", answer.mac, nullptr};
    const char* const serialSet[] = {kSerialNumberProgram, "set", serial.c_str(), nullptr};
    // The steps run in order and stop at the first one that fails three times: ethaddr in the
    // environment, then the eth0 MAC file, then the serial number.
    if (!commandRunRetry(ethaddr) || !macFileWrite(PDU_ETH0_MAC_PATH, answer.mac) || !commandRunRetry(serialSet)) {
        return false;
    }
    // The second interface is written only when the server sent a second address.
    if (answer.mac2[0]) {
        const char* const eth1addr[] = {kFwSetenv, "eth1addr", answer.mac2, nullptr};
        if (!commandRunRetry(eth1addr) || !macFileWrite(PDU_ETH1_MAC_PATH, answer.mac2)) {
            return false;
        }
    }
    pdu_sync_fs();
    return true;
}

// The settings back to their defaults; the SSH server's configuration stays.
void settingsReset()
{
    // Kept in memory across the reset, not in a shared folder.
    const std::string sshd = std::string(kSettingsDir) + "/ssh/sshd_config";
    std::string kept;
    // The sshd configuration is read into memory before the reset; if it cannot be read, nothing
    // is put back afterwards.
    const bool saved = pduFileAppendTo(sshd.c_str(), &kept);
    settingsDefault(kSettingsSelectAll, false, nullptr);
    if (saved) {
        // Parent folders are made again before the kept text replaces the file.
        pdu_make_parents(sshd.c_str());
        pduFileReplaceLocked(sshd.c_str(), kept.data(), kept.size());
    }
}

}  // namespace

int provision(const SelftestConfig& config)
{
    if (vaServerConnect() != 0) {
        std::puts("\nНЕ УДАЛОСЬ СВЯЗАТЬСЯ С СЕРВЕРОМ!");
        return kExitFailed;
    }
    // One byte beyond kVaAnswerMax, zeroed, so the text stays terminated when the answer fills the
    // limit.
    char text[kVaAnswerMax + 1] = {};
    if (vaClientSendTestsResults(config.model, config.slots, config.operatorNumber) != 0 ||
        vaServerGetAnswer(text, kVaAnswerMax) != 0) {
        vaServerDisconnect();
        return kExitFailed;
    }
    VaReportAnswer answer{};
    // NotJson and Wrong both end the run with the server disconnected and nothing stored.
    switch (vaReportAnswerParse(text, &answer)) {
    case VaAnswerCheck::NotJson:
        std::puts("Не удалось прочитать ответ от сервера!");
        vaServerDisconnect();
        return kExitFailed;
    case VaAnswerCheck::Wrong:
        std::puts("Получен неправильный ответ от сервера!");
        vaServerDisconnect();
        return kExitFailed;
    case VaAnswerCheck::Ok: break;
    }
    // The identity is stored while the connection is still open, and the connection is then closed
    // on both outcomes.
    const bool stored = identityStore(answer);
    vaServerDisconnect();
    if (!stored) {
        std::puts("Не удалось записать MAC-адрес или серийный номер!");
        markersBack();
        return kExitFailed;
    }

    std::puts("Идет настройка контроллера... Не отключайте питание!");
    settingsReset();
    std::printf("MAC-адрес: %s\n", answer.mac);
    std::printf("Серийный номер: %d\n", answer.serial);
    std::fflush(stdout);

    // Removing both markers marks the controller as done; each later failure puts them back.
    pdu_file_remove(kTestingMarker);
    pdu_file_remove(kStage2Marker);
    pdu_sync_fs();

    // The label is printed over a fresh connection, because the first one was closed after the
    // report.
    if (vaServerConnect() != 0) {
        std::puts("Не удалось связаться с сервером для печати наклейки!");
        markersBack();
        return kExitFailed;
    }
    int rc = 0;
    if (vaClientPrintProductLabel(config.model, answer.mac, answer.serial, config.operatorNumber) != 0) {
        std::puts("Не удалось напечатать этикетку!");
        markersBack();
        rc = kExitFailed;
    } else {
        std::puts("Этикетка распечатана");
        const char* const script[] = {kTestScript, nullptr};
        // The test script's result does not change the return value.
        commandRunRetry(script);
        pdu_sync_fs();
    }
    vaServerDisconnect();
    return rc;
}

void failureLabels(const SelftestConfig& config)
{
    if (vaServerConnect() != 0) {
        std::puts("\nНе удалось связаться с сервером для печати наклейки!");
        return;
    }
    const SelftestSlot& rtc = config.slots[kAutonomousRtcSlot];
    // Stages 0 and 1 print the error label, and stage 1 adds the date label when the RTC slot ran
    // and failed; stage 2 prints only the date label, and only for kDriftTooLarge.
    if (config.stage == 0 || config.stage == 1) {
        errorLabel(config);
        if (config.stage == 1 && rtc.run && rtc.result != 0) {
            dateLabel();
        }
    } else if (rtc.result == kDriftTooLarge) {
        dateLabel();
    }
    vaServerDisconnect();
}

int factorySelftestMain(int argc, const char* const argv[])
{
    SelftestConfig config{};
    if (!argumentsParse(argc, argv, &config)) {
        usagePrint();
        return kExitUsage;
    }
    // Stage 2 is refused with the usage exit status when stage 1 left no marker.
    if (config.stage == 2 && !pdu_file_exist(kStage2Marker)) {
        std::puts("Плата не прошла тестирование на втором этапе! Не запускаю тестирование.");
        return kExitUsage;
    }
    if (selftestConfigLoad(&config) == -1) {
        usagePrint();
        return kExitUsage;
    }
    // Stage 0 creates the testing marker before anything runs; stage 1 calls mduPowerOnOff(1).
    if (config.stage == 0) {
        touchMarker(kTestingMarker);
    } else if (config.stage == 1) {
        mduPowerOnOff(1);
    }

    bool passed = false;
    // The self-test runs, and the deinit follows, only when the imitator init returns 1; otherwise
    // the run counts as failed.
    if (imitatorSelfTestInit(config.board, config.stage) == 1) {
        passed = selftestLaunch(&config) == 1;
        printTestsResults(&config);
        imitatorSelfTestDeinit(config.board, config.stage);
    } else {
        std::puts("Имитатор не обнаружен, проверьте подключение!\r");
    }

    if (passed) {
        if (config.stage == 1) {
            // On the main board the stage 2 marker is written and, after the pauses,
            // mduPowerOnOff(0) is called; other boards return 0 at once.
            if (config.board == 0) {
                touchMarker(kStage2Marker);
                selfcheck::sleepMs(300);
                selfcheck::sleepMs(8000);
                mduPowerOnOff(0);
            }
            return 0;
        }
        // A passed stage 0 returns 0 even when the date label cannot be printed.
        if (config.stage == 0) {
            if (vaServerConnect() != 0) {
                std::puts("\nНе удалось связаться с сервером для печати наклейки!");
                return 0;
            }
            dateLabel();
            vaServerDisconnect();
            return 0;
        }
        return provision(config);
    }

    failureLabels(config);
    // A failed stage 1 calls mduPowerOnOff(0) after 8 s, whatever the board.
    if (config.stage == 1) {
        selfcheck::sleepMs(8000);
        mduPowerOnOff(0);
        selfcheck::sleepMs(100);
    }
    return kExitFailed;
}
