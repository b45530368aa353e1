// Clock-chip tests and drift correction (selfcheck/clocktests.h).
//
// The drift is measured across the production stages: the first stage sets
// the chip from the production server and stores the moment; the second
// compares the chip with the server again, turns the drift into a correction
// and writes it to the chip; the third, after the required waiting time,
// checks the drift again without touching the correction.
#include "selfcheck/clocktests.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include <string>

#include "board.h"
#include "pdu/eventlog.h"
#include "pdu/files.h"
#include "selfcheck/clock.h"
#include "selfcheck/selfcheck.h"
#include "selfcheck/vaserver.h"

namespace {

// State between the stages.
constexpr const char* kLastSetPath = "/home/system/autonomusrtc_lasttime_ms";
constexpr const char* kPassedPath = "/home/system/autonomusrtc_passed";
constexpr const char* kCorrectionPath = "/home/rtc_correction";
constexpr size_t kLastSetMaxText = 32;

// Times are shown three hours ahead of UTC, as the factory reads them.
constexpr int64_t kShownZoneMs = 3 * 3600 * 1000;

constexpr const char* kQuickTestTime = "2023-01-01 10:00:00";
constexpr int64_t kQuickTestSettleMs = 1000;
constexpr int64_t kQuickTestSpanMs = 4000;

// One correction step of the chip, in ppm.
constexpr double kCorrectionStepPpm = 3.051;
constexpr int kCorrectionMax = 63;

// The chip's seconds are polled 0.1 ms apart until they change; a chip whose
// seconds do not change within 2 s is stopped.
constexpr int64_t kChipPollUs = 100;
constexpr int64_t kChipChangeLimitMs = 2000;

// ---- Showing times -----------------------------------------------------------------

std::string shownTime(int64_t ms)
{
    const int64_t shifted = ms + kShownZoneMs;
    time_t seconds = time_t(shifted / 1000);
    struct tm t {};
    gmtime_r(&seconds, &t);
    char text[64];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d:%03d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900,
                  t.tm_hour, t.tm_min, t.tm_sec, int(shifted % 1000));
    return text;
}

// ---- The chip ------------------------------------------------------------------------

// Whether a chip access (its libboard result) went through; a failure is
// reported, with failedFormat for a request the chip refused.
bool chipAccessed(int stage, int rc, const char* failedFormat)
{
    if (rc == BOARD_RTC_ERR_OPEN)
        sendMessageToUser(stage, "Не удалось открыть /dev файл микросхемы RTC (/dev/rtc0): %s\n", std::strerror(errno));
    else if (rc != 0)
        sendMessageToUser(stage, failedFormat, std::strerror(errno));
    return rc == 0;
}

// The chip's time in whole seconds; false (reported) when it cannot be read.
bool rtcTimeRead(int stage, int64_t* seconds)
{
    struct tm t {};
    if (!chipAccessed(stage, boardRtcRead(&t), "Не удалось считать время с микросхемы RTC: %s\n")) return false;
    struct tm fields = t;
    // The chip keeps UTC (it is written from gmtime_r).
    const time_t value = timegm(&fields);
    if (value < 0) {
        sendMessageToUser(stage, "Формат времени, полученного с микросхемы RTC неправильный:\n");
        sendMessageToUser(stage, "секунды: %d, минуты: %d, часы: %d, день: %d, месяц: %d, год: %d\n", t.tm_sec,
                          t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year);
        return false;
    }
    *seconds = int64_t(value);
    return true;
}

// The system clock, then the chip; false (reported) when either failed.
bool rtcTimeWrite(int stage, int64_t seconds)
{
    if (boardSystemClockSet(seconds) != 0) {
        sendMessageToUser(stage, "Не удалось установить системное время\n");
        return false;
    }
    time_t value = time_t(seconds);
    struct tm t {};
    gmtime_r(&value, &t);
    return chipAccessed(stage, boardRtcWrite(&t), "Не удалось записать время в микросхему RTC: %s\n");
}

// ---- Files ---------------------------------------------------------------------------

void lastSetStore(int64_t ms)
{
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(ms));
    // On storage when it returns; a flush of the whole machine would only
    // delay the clock's next reading.
    pduFileReplaceLocked(kLastSetPath, text, size_t(n));
}

// The stored last-set time; false when there is none. Text that is not a
// number counts as 0.
bool lastSetLoad(int64_t* ms)
{
    std::FILE* f = std::fopen(kLastSetPath, "r");
    if (!f) return false;
    char text[kLastSetMaxText + 1] = {};
    const size_t n = std::fread(text, 1, kLastSetMaxText, f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return false;
    text[n] = '\0';
    *ms = int64_t(std::strtoull(text, nullptr, 10));
    return true;
}

void correctionStore(int value)
{
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%d", value);
    pduFileReplaceLocked(kCorrectionPath, text, size_t(n));
}

void passedMark(bool passed)
{
    if (passed)
        pduFileReplaceLocked(kPassedPath, "", 0);
    else
        unlink(kPassedPath);
    pduSyncFolderOf(kPassedPath);
}

// ---- The server's time -------------------------------------------------------------

// Sets clock and chip to the server's next whole second: 0, 2 (no server) or 44.
int serverTimeToRtc(int stage)
{
    if (vaServerConnect() != 0) return SELFTEST_ERR_SERVER;
    const int64_t before = selfcheck::nowMs();
    const int64_t serverMs = vaClientGetTime(nullptr);
    const int64_t after = selfcheck::nowMs();
    vaServerDisconnect();
    if (serverMs < 0) return SELFTEST_ERR_SERVER;

    const int64_t delay = std::max<int64_t>(0, (after - before) / 2);
    int64_t wait = 1000 - serverMs % 1000 - delay;
    wait = wait > 2 ? wait - 2 : 0;
    sendMessageToUser(stage, "\nВремя сервера: %s\n", shownTime(serverMs).c_str());
    selfcheck::sleepMs(wait);

    const int64_t seconds = serverMs / 1000 + 1;
    if (!rtcTimeWrite(stage, seconds)) {
        sendMessageToUser(stage, "Не удалось записать время в микросхему RTC\n");
        return SELFTEST_ERR_RTC_IO;
    }
    lastSetStore(seconds * 1000);
    return SELFTEST_OK;
}

struct Drift {
    int64_t elapsedMs = 0;
    int64_t deviationMs = 0;
    int32_t precisionPpm = kVaDefaultPrecisionPpm;
};

// The chip's deviation from the server: 0, 2 (server) or 44 (chip).
int rtcDriftMeasure(int stage, int64_t lastMs, Drift* drift)
{
    if (vaServerConnect() != 0) {
        sendMessageToUser(stage, "\nНе удалось связаться с производственным сервером!\n");
        return SELFTEST_ERR_SERVER;
    }
    const int64_t first = vaClientGetTime(&drift->precisionPpm);
    if (first < 0) {
        sendMessageToUser(stage, "\nНе удалось получить время от производственного сервера!\n");
        vaServerDisconnect();
        return SELFTEST_ERR_SERVER;
    }
    drift->elapsedMs = first - lastMs;

    const int64_t before = selfcheck::nowMs();
    const int64_t serverMs = vaClientGetTime(nullptr);
    const int64_t reference = selfcheck::nowMs();
    vaServerDisconnect();
    if (serverMs < 0) {
        sendMessageToUser(stage, "\nНе удалось получить время от производственного сервера!\n");
        return SELFTEST_ERR_SERVER;
    }
    const int64_t delay = std::max<int64_t>(0, (reference - before) / 2);

    // The moment the chip's seconds change is the start of its new second.
    int64_t start = 0, seconds = 0;
    if (!rtcTimeRead(stage, &start)) {
        sendMessageToUser(stage, "Не удалось прочитать время с микросхемы RTC!\n");
        return SELFTEST_ERR_RTC_IO;
    }
    const int64_t pollStart = selfcheck::nowMs();
    int64_t polledUs = 0;
    // The chip's new second began somewhere within the read that showed it:
    // its middle is the estimate, so a slow read (a busy bus or machine)
    // does not count wholly as the chip being late.
    int64_t readStart = pollStart;
    for (;;) {
        readStart = selfcheck::nowMs();
        if (!rtcTimeRead(stage, &seconds)) {
            sendMessageToUser(stage, "Не удалось прочитать время с микросхемы RTC!\n");
            return SELFTEST_ERR_RTC_IO;
        }
        if (seconds != start) break;
        if (selfcheck::nowMs() - pollStart >= kChipChangeLimitMs) {
            sendMessageToUser(stage, "Время на микросхеме RTC не меняется\n");
            return SELFTEST_ERR_RTC_IO;
        }
        // Pauses shorter than the clock's millisecond: counted on it as they add up.
        usleep(useconds_t(kChipPollUs));
        polledUs += kChipPollUs;
        if (polledUs >= 1000) {
            selfcheck::clock().waited(polledUs / 1000);
            polledUs %= 1000;
        }
    }
    const int64_t changeSeen = readStart + (selfcheck::nowMs() - readStart) / 2;
    const int64_t sinceReference = std::max<int64_t>(0, changeSeen - reference);

    sendMessageToUser(stage, "\nВремя на микросхеме RTC: %s\n", shownTime(seconds * 1000).c_str());
    sendMessageToUser(stage, "\nВремя сервера: %s\n", shownTime(serverMs + delay).c_str());
    drift->deviationMs = serverMs + delay + sinceReference + 1 - seconds * 1000;
    sendMessageToUser(stage, "Абсолютное отклонение времени RTC от сервера: %lld мс\n",
                      static_cast<long long>(drift->deviationMs));
    return SELFTEST_OK;
}

// The relative drift in ppm, shown; true when it is within the server's precision.
bool driftWithin(int stage, const Drift& drift, double* ppm)
{
    // No time between the stages (or the server's clock went back) cannot show a drift.
    *ppm = drift.elapsedMs > 0 ? std::fabs(double(drift.deviationMs)) * 1e6 / double(drift.elapsedMs) : INFINITY;
    sendMessageToUser(stage, "Время между этапами: %lld ms\n", static_cast<long long>(drift.elapsedMs));
    sendMessageToUser(stage, "Относительное отклонение: %.3f ppm (%.1f мс/сутки), порог: %ld ppm\n", *ppm, *ppm * 86.4,
                      long(drift.precisionPpm));
    return *ppm <= double(drift.precisionPpm);
}

// A failed drift check: the chip gets the server's time again and no
// correction, and the second stage must be passed anew.
int driftFailed(int stage)
{
    sendMessageToUser(stage, "Относительное отклонение слишком большое\n");
    if (serverTimeToRtc(stage) == SELFTEST_OK) sendMessageToUser(stage, "Время сервера записано в микросхему RTC\n");
    rtcCorrectionWrite(stage, 0);
    passedMark(false);
    return SELFTEST_ERR_RTC_DRIFT;
}

int secondStage(int stage)
{
    if (pdu_file_exist(kPassedPath)) return SELFTEST_OK;
    int64_t lastMs = 0;
    if (!lastSetLoad(&lastMs)) {
        sendMessageToUser(stage, "\nНе найдена отметка прошлого этапа. Записываем время сервера в RTC и файл...\n");
        const int rc = serverTimeToRtc(stage);
        return rc != SELFTEST_OK ? rc : SELFTEST_ERR_RTC_WAIT;
    }
    Drift drift;
    const int rc = rtcDriftMeasure(stage, lastMs, &drift);
    if (rc != SELFTEST_OK) return rc;
    sendMessageToUser(stage, "Время предыдущего этапа тестирования: %s\n", shownTime(lastMs).c_str());
    double ppm = 0;
    if (!driftWithin(stage, drift, &ppm)) return driftFailed(stage);
    const int correction = std::min(kCorrectionMax, int(double(int64_t(ppm)) / kCorrectionStepPpm));
    correctionStore(correction);
    rtcCorrectionWrite(stage, uint8_t(correction));
    passedMark(true);
    return SELFTEST_OK;
}

int thirdStage(int stage, const uint8_t* waitHours)
{
    int64_t lastMs = 0;
    if (!lastSetLoad(&lastMs)) {
        sendMessageToUser(stage, "\nНе найдена отметка первого этапа. Устанавливаем время сервера...\n");
        return serverTimeToRtc(stage);
    }
    Drift drift;
    const int rc = rtcDriftMeasure(stage, lastMs, &drift);
    if (rc != SELFTEST_OK) return rc;
    sendMessageToUser(stage, "Время предыдущего этапа тестирования: %s\n", shownTime(lastMs).c_str());
    if (waitHours) {
        const unsigned hours = *waitHours;
        sendMessageToUser(stage, "Требуемое время ожидания: %u часов (%.1f минут)\n", hours, hours * 60.0);
        sendMessageToUser(stage, "Прошедшее время: %.1f минут\n", double(drift.elapsedMs) / 60000.0);
        if (drift.elapsedMs < int64_t(hours) * 3600 * 1000) {
            sendMessageToUser(stage, "Не прошло требуемое время с прошлого этапа!\n");
            return SELFTEST_ERR_RTC_WAIT;
        }
    }
    double ppm = 0;
    return driftWithin(stage, drift, &ppm) ? SELFTEST_OK : driftFailed(stage);
}

}  // namespace

int rtcCorrectionWrite(int stage, uint8_t value)
{
    if (boardRtcCorrectionWrite(int32_t(value)) != 0) {
        sendMessageToUser(stage, "Не удалось записать коррекцию RTC: %s\n", std::strerror(errno));
        return SELFTEST_ERR_RTC_IO;
    }
    return SELFTEST_OK;
}

int selftestRTC(int stage, int, void*)
{
    int result = SELFTEST_ERR_RTC_MISSING;
    if (stage == SELFTEST_STAGE_FIRST) {
        struct tm t {};
        strptime(kQuickTestTime, "%Y-%m-%d %T", &t);
        if (rtcTimeWrite(stage, int64_t(timegm(&t))))
            selfcheck::sleepMs(kQuickTestSettleMs);
        else
            sendMessageToUser(stage, "Не удалось записать время в микросхему RTC\n");
    }
    int64_t first = 0, second = 0;
    const int64_t firstAsked = selfcheck::nowMs();
    if (!rtcTimeRead(stage, &first)) {
        sendMessageToUser(stage, "Не удалось прочитать время с микросхемы RTC\n");
        return result;
    }
    const int64_t firstRead = selfcheck::nowMs();
    selfcheck::sleepMs(kQuickTestSpanMs);
    const int64_t secondAsked = selfcheck::nowMs();
    if (!rtcTimeRead(stage, &second)) {
        sendMessageToUser(stage, "Не удалось прочитать время с микросхемы RTC\n");
        return result;
    }
    const int64_t secondRead = selfcheck::nowMs();
    // The chip counts whole seconds. Between the two reads at least
    // secondAsked - firstRead and at most secondRead - firstAsked passed (a
    // slow read or a late wake-up on a busy board lengthens it), so the chip
    // moved on by whole seconds within those bounds.
    const int64_t least = std::max<int64_t>((secondAsked - firstRead) / 1000, 1);
    const int64_t most = (secondRead - firstAsked + 999) / 1000;
    if (second - first >= least && second - first <= most) return SELFTEST_OK;
    sendMessageToUser(stage, "Время на микросхеме RTC не поменялось, (время 1: %d, время 2: %d)\n", int(first),
                      int(second));
    return SELFTEST_ERR_RTC_STOPPED;
}

int selftestAutonomusRTC_start(int stage, int, void*) { return serverTimeToRtc(stage); }

int selftestAutonomusRTC(int stage, int, void* arg)
{
    switch (stage) {
    case SELFTEST_STAGE_FIRST: return serverTimeToRtc(stage);
    case SELFTEST_STAGE_SECOND: return secondStage(stage);
    case SELFTEST_STAGE_THIRD: return thirdStage(stage, static_cast<const uint8_t*>(arg));
    default: return SELFTEST_ERR_INTERNAL;
    }
}
