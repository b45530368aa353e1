// The guard pass: commands, evaluation of the sensors, the latched global
// state, the alarm signal, the state file and the report.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "guard.h"
#include "pdu/files.h"
#include "pdu/info.h"
#include "pdu/inputscmd.h"
#include "pdu/mail.h"

namespace guardd {

namespace {

// Subject of the mail that guardPassRun sends whenever the global state changes.
constexpr const char* kMailSubject = "GUARD";

// Offsets inside an external device's type part (see pdu/extdev.h).
constexpr size_t kCommonStatus = 24;
// The group word sits right after the status word in a common block; evaluateCommon reads both at
// these offsets from the block's start, in host byte order.
constexpr size_t kCommonGroup = 28;
// For an expander, a count byte at 200 is followed, from 204, by analog entries of
// kExpanderEntrySize bytes each, every entry beginning with a common block.
constexpr size_t kExpanderAinCount = 200;
constexpr size_t kExpanderAinEntries = 204;
// The digital list has the same layout: a count byte at 4 and 48-byte entries from 8.
constexpr size_t kExpanderDinCount = 4;
constexpr size_t kExpanderDinEntries = 8;
constexpr size_t kExpanderEntrySize = 48;
// A door hub has two sub-entries, at 0 and at 48, and three sensors of 64 bytes each, at 112, 176
// and 240. Each counts only when its first byte is non-zero, and its common block starts
// kDoorhubCommonOffset bytes in.
constexpr size_t kDoorhubSubEntries[2] = {0, 48};
constexpr size_t kDoorhubSensors = 112;
constexpr size_t kDoorhubSensorSize = 64;
constexpr size_t kDoorhubCommonOffset = 4;

// The copy reads a word from any byte offset of the raw part, so no aligned pointer is needed.
uint32_t u32At(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Returns the carried worst status after this block, with the same rules as any other sensor.
PduStatus_t evaluateCommon(GuardState& s, const uint8_t* common, PduStatus_t c)
{
    return guardSensorEvaluate(s, u32At(common + kCommonGroup), (PduStatus_t)u32At(common + kCommonStatus), c);
}

// Each evaluation starts with clear marks and keeps the previous evaluation's ones, whichever
// source that was. guardSensorEvaluate logs "has triggered" only when neither is set, so a sensor
// that stays raised is logged once, not once per pass.
void moveMarks(GuardState& s)
{
    s.triggered24hPrev = s.triggered24h;
    s.triggered24h = false;
    s.triggeredGuardPrev = s.triggeredGuard;
    s.triggeredGuard = false;
}

// reportDue is raised only on a real change, so repeated calls with the same value ask for no new
// report.
void signalSet(GuardState& s, bool on)
{
    // The report follows the signal at once, whatever switched it.
    if (s.alarmSignal != on) s.reportDue = true;
    s.alarmSignal = on;
}

// Any code, known or not, becomes lastCommand. guardPassRun treats a stored alarm quit as pending
// until it is used or kConfirmationPendingS has passed.
void commandHandle(GuardState& s, uint32_t code)
{
    syslog(LOG_INFO, "Receive command: %d", (int)code);
    s.lastCommand = code;
    switch (code) {
    case GUARD_CMD_ALARM_QUIT:
        syslog(LOG_INFO, "%s Received alarm confirmation command", "(F)");
        guardAlarmQuit(s);
        break;
    case GUARD_CMD_ALARM_TEST_ON:
    case GUARD_CMD_ALARM_TEST_OFF:
        syslog(LOG_INFO, "Received alarm override enable");
        // While override is set, guardPassRun leaves the signal alone, so a test signal stays as
        // commanded until the override is cleared.
        s.override = true;
        signalSet(s, code == GUARD_CMD_ALARM_TEST_ON);
        syslog(LOG_INFO, code == GUARD_CMD_ALARM_TEST_ON ? "%s Signal activated" : "%s Signal deactivated", "(F)");
        break;
    case GUARD_CMD_ALARM_TEST_QUIT:
        syslog(LOG_INFO, "Received alarm override disable command");
        s.override = false;
        break;
    default: break;
    }
}

}  // namespace

namespace {

// Disarming a guard that was armed starts the grace countdown. During it the signal is not
// switched on, and the global state may fall back to normal without a quit command.
void settingsTake(GuardState& s, bool armed, int entranceDelay, int alarmTime)
{
    if (!armed && s.armed) s.graceCountdown = timing::kGraceCountdownPasses;
    s.armed = armed;
    s.settingsTaken = true;
    s.entranceDelay = entranceDelay;
    s.alarmTime = alarmTime;
}

}  // namespace

namespace {

// Goes through settingsTake, so defaults that disarm an armed guard also start the grace
// countdown.
void defaultsTake(GuardState& s)
{
    GuardConfig defaults;
    guardConfigDefaults(&defaults);
    settingsTake(s, defaults.enable != 0, defaults.delayS, defaults.timeS);
}

// A file that can't be used never ends the service: at the start the guard
// takes the defaults, as every other reader of the file does; later it keeps
// what it has, so a broken file never disarms an armed guard.
int unusable(GuardState& s, const char* path)
{
    if (s.settingsTaken) {
        syslog(LOG_ERR, "Guard settings \"%s\" not used, keeping the current ones", path);
        return -1;
    }
    syslog(LOG_ERR, "Guard settings \"%s\" not used, using the defaults", path);
    defaultsTake(s);
    // Returns -1 even when the defaults were taken, so the caller always learns the file was not
    // used.
    return -1;
}

}  // namespace

// Returns 0 only when the file is absent or fully valid; any other problem goes through unusable
// and returns -1.
int guardConfigRead(GuardState& s, const char* path)
{
    // Only a certain absence means "no settings". Other access errors fall through to the locked
    // open and end up in unusable.
    if (access(path, F_OK) != 0 && errno == ENOENT) {
        // No settings saved yet (or a reset removed them): the defaults.
        syslog(LOG_INFO, "File \"%s\" not found, using the defaults", path);
        defaultsTake(s);
        return 0;
    }
    int fd = jsonFileOpenLocked(path, O_RDONLY, F_RDLCK);
    if (fd < 0) {
        syslog(LOG_WARNING, "File \"%s\"not found\n", path);
        return unusable(s, path);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        syslog(LOG_WARNING, "Read file \"%s\" info failed\n", path);
        close(fd);
        return unusable(s, path);
    }
    // Checking the size first, together with a zeroed buffer one byte larger, keeps the text
    // NUL-terminated for cJSON_Parse.
    if (st.st_size > kGuardConfigMaxBytes) {
        syslog(LOG_ERR, "File %s too large (%d bytes)", path, (int)st.st_size);
        close(fd);
        return unusable(s, path);
    }
    char text[kGuardConfigMaxBytes + 1] = {};
    ssize_t n = read(fd, text, (size_t)kGuardConfigMaxBytes);
    close(fd);
    // On a read error root is null; the cJSON lookups then return null and the type check below
    // rejects the file.
    cJSON* root = n >= 0 ? cJSON_Parse(text) : nullptr;
    const cJSON* enabled = cJSON_GetObjectItemCaseSensitive(root, "enabled");
    const cJSON* alarm = cJSON_GetObjectItemCaseSensitive(root, "alarm");
    const cJSON* delay = cJSON_GetObjectItemCaseSensitive(alarm, "delay");
    const cJSON* time = cJSON_GetObjectItemCaseSensitive(alarm, "time");
    if (!cJSON_IsBool(enabled) || !cJSON_IsObject(alarm) || !cJSON_IsNumber(delay) || !cJSON_IsNumber(time)) {
        syslog(LOG_WARNING, "Configuration format incorrect\n");
        cJSON_Delete(root);
        return unusable(s, path);
    }
    // The casts drop the fraction, so a delay of 2.9 becomes 2 seconds.
    settingsTake(s, cJSON_IsTrue(enabled), (int)delay->valuedouble, (int)time->valuedouble);
    cJSON_Delete(root);
    return 0;
}

// The status levels restart at normal before guardStateLoad, so a saved global state wins, and
// normal stays if loading fails. A queue failure still loads the state and only makes the result
// -1.
int guardServiceInit(GuardState& s)
{
    s.entranceFlag = false;
    // The alarm signal and its end stay as they were (a new process starts
    // with the signal off): a settings change is no new alarm, and a signal
    // whose time ran out stays off until the state has been normal.
    s.reportDue = false;
    s.globalState = PDU_STATUS_NORMAL;
    s.inputsState = PDU_STATUS_NORMAL;
    s.extdevState = PDU_STATUS_NORMAL;
    int rc = 0;
    if (pduGuardServerBegin() != 0) {
        syslog(LOG_ERR, "Create commands queue failed");
        rc = -1;
    }
    guardStateLoad(s);
    syslog(LOG_INFO, "Guard started with globalState=%s", pduDecodeStatus(s.globalState));
    return rc;
}

// confirmationTime is set even when the inputs queue can't be opened. In that case no quit reaches
// the ACS either, since it is sent only inside the opened branch.
void guardAlarmQuit(GuardState& s)
{
    if (inputsCmdBegin() != 0) {
        syslog(LOG_ERR, "Unable to open inputs command queue for alarm quit");
    } else {
        if (inputsAlarmQuit() != 0) syslog(LOG_ERR, "inputsAlarmQuit failed");
        if (acsAlarmQuitSend() != 0) syslog(LOG_ERR, "acsAlarmQuit failed");
        inputsCmdEnd();
    }
    s.confirmationTime = s.now();
}

// c is the worst status so far and the result is never lower. A sensor "raises" when its level is
// above the latched global one. 24h sensors always count, guard sensors only when armed, and
// entrance sensors only when armed and once their delay has run out. A sensor level equal to the
// global one holds it unless the group is info. Example: with the global state WARNING and a guard
// sensor at WARNING while disarmed, the hold branch returns WARNING.
PduStatus_t guardSensorEvaluate(GuardState& s, uint32_t group, PduStatus_t status, PduStatus_t c)
{
    const PduStatus_t G = s.globalState;
    if (c == PDU_STATUS_ALARM) return PDU_STATUS_ALARM;
    bool raising = (status == PDU_STATUS_WARNING && G == PDU_STATUS_NORMAL) ||
        (status == PDU_STATUS_ALARM && G != PDU_STATUS_ALARM);
    if (raising) {
        if (group == PDU_GROUP_24H) {
            if (!s.triggered24hPrev && !s.triggered24h)
                syslog(LOG_INFO, "%s 24 hours group sensor has triggered", "(F)");
            s.triggered24h = true;
            return status;
        }
        if (group == PDU_GROUP_GUARD && s.armed) {
            if (!s.triggeredGuardPrev && !s.triggeredGuard)
                syslog(LOG_INFO, "%s Guard group sensor has triggered", "(F)");
            s.triggeredGuard = true;
            return status;
        }
        if (group == PDU_GROUP_ENTRANCE && s.armed) return guardEntranceTrigger(s) ? status : c;
        return c;
    }
    if (((status == PDU_STATUS_WARNING && G == PDU_STATUS_WARNING) ||
         (status == PDU_STATUS_ALARM && G == PDU_STATUS_ALARM)) &&
        group != PDU_GROUP_INFO)
        return status;
    return c;
}

PduStatus_t guardInputsEvaluate(GuardState& s)
{
    moveMarks(s);
    InputsReport r{};
    // Without a copy function, or when the copy fails, inputs count as normal.
    if (!s.inputsCopy || !s.inputsCopy(&r)) return PDU_STATUS_NORMAL;
    PduStatus_t c = PDU_STATUS_NORMAL;
    for (int i = 0; i < r.obNumber && i < kInputsMaxOnboard; ++i)
        c = guardSensorEvaluate(s, r.onboards[i].common.group, r.onboards[i].common.status, c);
    for (int i = 0; i < r.dinNumber && i < kInputsMaxDin; ++i)
        c = guardSensorEvaluate(s, r.dins[i].common.group, r.dins[i].common.status, c);
    for (int i = 0; i < r.ainNumber && i < kInputsMaxAin; ++i)
        c = guardSensorEvaluate(s, r.ains[i].common.group, r.ains[i].common.status, c);
    return c;
}

PduStatus_t guardExtdevEvaluate(GuardState& s)
{
    moveMarks(s);
    // The static buffer is shared by all calls and zeroed each time, so the function must not run
    // on two threads at once.
    static ExtdevReport r;  // 40 KB: not on the stack
    std::memset(&r, 0, sizeof r);
    if (!s.extdevCopy || !s.extdevCopy(&r)) return PDU_STATUS_NORMAL;
    PduStatus_t c = PDU_STATUS_NORMAL;
    for (int d = 0; d < r.num && d < kExtdevMaxDevices; ++d) {
        const ExtdevReportEntry& e = r.device[d];
        c = guardSensorEvaluate(s, e.group, e.status, c);
        const uint8_t* part = e.part.raw;
        auto list = [&](size_t countAt, size_t entriesAt, size_t max) {
            size_t n = part[countAt];
            // n is clamped both by max and by the bytes the type part holds, so a bad count byte
            // can't read past the part.
            for (size_t k = 0; k < n && k < max && entriesAt + (k + 1) * kExpanderEntrySize <= kExtdevTypePartSize; ++k)
                c = evaluateCommon(s, part + entriesAt + k * kExpanderEntrySize, c);
        };
        if (e.type == DEVICE_TYPE_EXPANDER) {
            uint32_t model = u32At(part);
            if (model == EXPANDER_MODEL_EXMIX14) list(kExpanderAinCount, kExpanderAinEntries, 6);
            // Every model numbered at or below EXDIO08 has its digital list evaluated, whatever
            // else it also has.
            if (model <= EXPANDER_MODEL_EXDIO08) list(kExpanderDinCount, kExpanderDinEntries, 16);
        } else if (e.type == DEVICE_TYPE_DOORHUB) {
            for (size_t at : kDoorhubSubEntries)
                if (part[at] != 0) c = evaluateCommon(s, part + at + kDoorhubCommonOffset, c);
            for (size_t k = 0; k < 3; ++k) {
                const uint8_t* sensor = part + kDoorhubSensors + k * kDoorhubSensorSize;
                if (sensor[0] != 0) c = evaluateCommon(s, sensor + kDoorhubCommonOffset, c);
            }
        }
    }
    return c;
}

// Example: with entranceDelay 30 and a trigger at 100, the deadline is 130; the check is false at
// 130 and true from 131. Expiry clears the deadline and stays latched until the next trigger
// starts a new delay.
bool guardEntranceCheck(GuardState& s)
{
    if (s.entranceExpired) return true;
    if (s.entranceDeadline == 0) return false;
    if (s.now() > s.entranceDeadline) {
        syslog(LOG_INFO, "%s Entrance group sensor expired", "(F)");
        s.entranceDeadline = 0;
        s.entranceExpired = true;
        return true;
    }
    return false;
}

// Only the first trigger of a run sets the deadline; later triggers just check it.
bool guardEntranceTrigger(GuardState& s)
{
    if (s.entranceDeadline == 0) {
        s.entranceExpired = false;
        syslog(LOG_INFO, "%s Entrance group sensor has triggered", "(F)");
        s.entranceDeadline = s.now() + s.entranceDelay;
    }
    return guardEntranceCheck(s);
}

// Keeps entranceFlag the opposite of entranceExpired and returns true when it had to flip it, so
// that the caller asks for a report.
bool guardEntranceFlagSync(GuardState& s)
{
    guardEntranceCheck(s);
    if (s.entranceFlag == s.entranceExpired) {
        s.entranceFlag = !s.entranceExpired;
        return true;
    }
    return false;
}

// Order matters: expire a stale quit, take at most one command, evaluate inputs and then extdev
// (which share the triggered marks), latch the global state, then drive the signal. ALARM is
// always taken, WARNING only from NORMAL, and a fall to NORMAL only with a pending quit or during
// grace. ALARM never drops to WARNING.
void guardPassRun(GuardState& s)
{
    const int64_t now = s.now();
    if (s.lastCommand == GUARD_CMD_ALARM_QUIT && now - s.confirmationTime > timing::kConfirmationPendingS) {
        s.lastCommand = 0;
        s.confirmationTime = 0;
    }
    uint32_t code = 0;
    if (pduGuardRequestGet(&code) == 0) commandHandle(s, code);

    PduStatus_t inputs = guardInputsEvaluate(s);
    if (inputs != s.inputsState) {
        syslog(LOG_INFO, "Received new alarm from inputs service = %s", pduDecodeStatus(inputs));
        s.inputsState = inputs;
    }
    PduStatus_t extdev = guardExtdevEvaluate(s);
    if (extdev != s.extdevState) {
        syslog(LOG_INFO, "Received new alarm from extdev service = %s", pduDecodeStatus(extdev));
        s.extdevState = extdev;
    }
    PduStatus_t next = PDU_STATUS_NORMAL;
    if (inputs == PDU_STATUS_ALARM || extdev == PDU_STATUS_ALARM)
        next = PDU_STATUS_ALARM;
    else if (inputs == PDU_STATUS_WARNING || extdev == PDU_STATUS_WARNING)
        next = PDU_STATUS_WARNING;

    if (guardEntranceFlagSync(s)) s.reportDue = true;

    const bool pending = s.lastCommand == GUARD_CMD_ALARM_QUIT;
    if (next != s.globalState &&
        (next == PDU_STATUS_ALARM || (next == PDU_STATUS_WARNING && s.globalState == PDU_STATUS_NORMAL) ||
         (next == PDU_STATUS_NORMAL && (pending || s.graceCountdown > 0)))) {
        // The quit is used up by the change it allowed.
        if (pending) s.lastCommand = 0;
        InfoConfig info{};
        infoConfigLoad(&info);
        char text[128];
        std::snprintf(text, sizeof text, "PDU:%s state changed %s -> %s", info.name, pduDecodeStatus(s.globalState),
                      pduDecodeStatus(next));
        syslog(LOG_INFO, "%s %s", "(F)", text);
        pduSMTPSend(kMailSubject, text);
        s.globalState = next;
        s.reportDue = true;
        // Saved on every latched change, so a restart comes back to the same global state.
        guardStateSave(s);
    }

    if (!s.override) {
        // Example: with alarmTime 120 and activation at 1000, alarmEnd is 1120 and the signal goes
        // off on the first pass after 1120. alarmEnd stays 1120, which keeps the signal off until
        // the state returns to normal and clears it. With alarmTime 0, only the normal state ends
        // the signal.
        if (!s.alarmSignal && s.globalState != PDU_STATUS_NORMAL && s.graceCountdown == 0 && s.alarmEnd == 0) {
            syslog(LOG_INFO, "%s Signal activated", "(F)");
            syslog(LOG_INFO, "%s Alarm enabled", "(F)");
            signalSet(s, true);
            if (s.alarmTime > 0) s.alarmEnd = now + s.alarmTime;
        } else if (s.alarmSignal && (s.globalState == PDU_STATUS_NORMAL || (s.alarmTime != 0 && now > s.alarmEnd))) {
            syslog(LOG_INFO, "%s Alarm disabled", "(F)");
            signalSet(s, false);
        }
    }
    if (s.globalState == PDU_STATUS_NORMAL) s.alarmEnd = 0;
    // Decremented after use, so the countdown lasts exactly the set number of passes.
    if (s.graceCountdown > 0) --s.graceCountdown;
}

// The "Prev" fields hold the values seen by the last build, and each build moves them forward. A
// second build in a row therefore reports no change.
void guardReportBuild(GuardState& s, GuardReport* r)
{
    std::memset(r, 0, sizeof *r);
    r->statusPrev = s.reportedState;
    r->status = s.globalState;
    r->alarmIsOn = s.alarmSignal;
    r->entranceTriggered = s.entranceFlag;
    r->guardIsOn = s.armed;
    r->guardIsOnPrev = s.reportedArmed;
    r->lastTimeUpdated = (int32_t)time(nullptr);
    r->lastTimeRequested = 0;
    s.reportedState = s.globalState;
    s.reportedArmed = s.armed;
}

int guardReportWrite(GuardState& s, ReportShmem* segment)
{
    GuardReport r;
    guardReportBuild(s, &r);
    if (reportCopyIn(segment, &r, sizeof r) != 0) {
        syslog(LOG_ERR, "Can't attach shared memory");
        return -1;
    }
    return 0;
}

// The file holds the status number as {"s":N} followed by a carriage return; guardStateLoad reads
// it back.
int guardStateSave(const GuardState& s)
{
    // Readable by everyone, writable by the service only.
    if (mkdir(paths::kStateDir, 0755) != 0 && errno != EEXIST) {
        syslog(LOG_WARNING, "Can't create file to save alarm state");
        return -1;
    }
    char text[32];
    int n = std::snprintf(text, sizeof text, "{\"s\":%d}\r", (int)s.globalState);
    int rc = pduFileReplaceLocked(paths::kStateFile, text, (size_t)n);
    // Failure and missing-argument codes mean the file could not be created; any other non-zero
    // code is a store failure. Both return -1.
    if (rc == PDU_FILE_FAILURE || rc == PDU_FILE_MISSING_ARGUMENT) {
        syslog(LOG_WARNING, "Can't create file to save alarm state");
        return -1;
    }
    if (rc != 0) {
        syslog(LOG_WARNING, "Can't store alarm state to disk");
        return -1;
    }
    // Sets the mode after the replace, whatever mode it left; the result is not checked.
    chmod(paths::kStateFile, 0644);
    return 0;
}

namespace {
constexpr const char* kSignalKey = "signal";
}  // namespace

// Saves [signal, alarmEnd] under one key between begin and commit, for guardHistoryTake to restore
// the signal that guardServiceInit leaves untouched.
void guardHistoryRecord(GuardState& s)
{
    s.announced.begin();
    s.announced.put(kSignalKey, {s.alarmSignal ? 1 : 0, s.alarmEnd});
    s.announced.commit();
}

void guardHistoryTake(GuardState& s)
{
    s.announced.load();
    const pdu::AnnouncedWords* w = s.announced.find(kSignalKey);
    // A missing entry, a wrong word count or a negative end leaves the current signal and end as
    // they are.
    if (w == nullptr || w->size() != 2 || (*w)[1] < 0) return;
    s.alarmSignal = (*w)[0] != 0;
    s.alarmEnd = (*w)[1];
}

int guardStateLoad(GuardState& s)
{
    char text[timing::kStateFileReadBytes + 1] = {};
    int fd = open(paths::kStateFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_WARNING, "Can't open file to load alarm state");
        return -1;
    }
    ssize_t n = read(fd, text, (size_t)timing::kStateFileReadBytes);
    close(fd);
    // The zeroed buffer, one byte larger than the read, terminates the text; an empty file or a
    // read error counts as unparsable.
    cJSON* root = n > 0 ? cJSON_Parse(text) : nullptr;
    if (root == nullptr) {
        syslog(LOG_WARNING, "Can't parse alarm state file");
        return -1;
    }
    const cJSON* state = cJSON_GetObjectItemCaseSensitive(root, "s");
    int rc = 0;
    if (!cJSON_IsNumber(state)) {
        syslog(LOG_WARNING, "No s-tag in alarm state file");
        rc = -1;
    } else if (state->valueint >= 0 && state->valueint <= (int)PDU_STATUS_ALARM) {
        s.globalState = (PduStatus_t)state->valueint;
    }
    cJSON_Delete(root);
    return rc;
}

}  // namespace guardd
