// Guard settings store and the guard command queue (the forms are written
// down in pdu/guard.h).
#include <fcntl.h>
#include <mqueue.h>
#include <syslog.h>

#include <cstring>
#include <mutex>

#include "pdu/files.h"
#include "pdu/util.h"
#include "pdu/guard.h"
#include "pdu/ipc.h"

namespace {

// Defaults written by guardConfigDefaults, which guardConfigLoad also falls back to when the file
// can't be used: a 30 s delay and a 60 s alarm time.
constexpr uint16_t kDefaultDelayS = 30;
constexpr uint16_t kDefaultTimeS = 60;

// Clamps a JSON number into the uint16_t range. NaN, zero and negatives give 0 (NaN fails v > 0),
// 70000 gives 65535, and 12.9 truncates to 12.
uint16_t toU16(double v) { return !(v > 0) ? 0 : v >= 65535 ? 65535 : (uint16_t)v; }

// gClientMutex guards gClient, the write end that pduGuardBegin opens and that send and
// pduGuardEnd use. gServer is read and set with no lock.
std::mutex gClientMutex;
mqd_t gClient = (mqd_t)-1;
mqd_t gServer = (mqd_t)-1;

// Packs the code and an optional source into one zeroed message and posts it. Returns -1 until
// pduGuardBegin has succeeded; otherwise returns whatever pdu::mqSend gives.
int send(uint32_t code, const char* source)
{
    GuardCommandMessage m{};
    m.code = code;
    if (source != nullptr) pduCopyField(m.source, source);
    std::lock_guard lock(gClientMutex);
    if (gClient == (mqd_t)-1) return -1;
    return pdu::mqSend(gClient, &m, sizeof m, 0);
}

}  // namespace

void guardConfigDefaults(GuardConfig* config)
{
    // Zeroing first leaves enable at 0, so the defaults are disarmed.
    std::memset(config, 0, sizeof *config);
    config->delayS = kDefaultDelayS;
    config->timeS = kDefaultTimeS;
}

int guardConfigFromJson(const cJSON* root, GuardConfig* config)
{
    if (!cJSON_IsObject(root)) return PDU_FILE_BAD_ARGUMENT;
    const cJSON* enabled = cJSON_GetObjectItemCaseSensitive(root, "enabled");
    const cJSON* alarm = cJSON_GetObjectItemCaseSensitive(root, "alarm");
    const cJSON* delay = cJSON_GetObjectItemCaseSensitive(alarm, "delay");
    const cJSON* time = cJSON_GetObjectItemCaseSensitive(alarm, "time");
    // Every field is checked before config is touched, so config is left as it was on a bad
    // argument or bad content. If alarm is missing, the lookups of delay and time give NULL, which
    // the type checks reject.
    if (!cJSON_IsBool(enabled) || !cJSON_IsObject(alarm) || !cJSON_IsNumber(delay) || !cJSON_IsNumber(time))
        return PDU_FILE_BAD_CONTENT;
    std::memset(config, 0, sizeof *config);
    config->enable = cJSON_IsTrue(enabled) ? 1 : 0;
    config->delayS = toU16(delay->valuedouble);
    config->timeS = toU16(time->valuedouble);
    return 0;
}

cJSON* guardConfigToJson(const GuardConfig* config)
{
    cJSON* root = cJSON_CreateObject();
    cJSON_AddBoolToObject(root, "enabled", config->enable != 0);
    cJSON* alarm = cJSON_AddObjectToObject(root, "alarm");
    cJSON_AddNumberToObject(alarm, "delay", config->delayS);
    cJSON_AddNumberToObject(alarm, "time", config->timeS);
    return root;
}

int guardConfigLoad(GuardConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // Defaults are filled in before reading, so config holds them when there is no file. In that
    // case PDU_FILE_DEFAULTS is passed back without a log line.
    guardConfigDefaults(config);
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_GUARD_CONFIG_PATH);
    if (rc == 0) {
        rc = guardConfigFromJson(session.root, config);
        jsonReadSessionClose(&session);
    }
    // Any other failure resets config to the defaults and logs the code. The caller still gets the
    // nonzero rc.
    if (rc != 0 && rc != PDU_FILE_DEFAULTS) {
        guardConfigDefaults(config);
        syslog(LOG_ERR, "Can't load guard settings (%d)", rc);
    }
    return rc;
}

int guardConfigSave(const GuardConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    cJSON* root = guardConfigToJson(config);
    // The result of pdu_make_parents is ignored. A missing folder shows up in jsonWriteFile's
    // return code.
    pdu_make_parents(PDU_GUARD_CONFIG_PATH);
    int rc = jsonWriteFile(PDU_GUARD_CONFIG_PATH, root);
    cJSON_Delete(root);
    return rc;
}

void guardConfigLog(const GuardConfig* config)
{
    if (config == nullptr) return;
    syslog(LOG_INFO, "Guard settings: %s, delay %u s, alarm time %u s", config->enable ? "armed" : "disarmed",
           (unsigned)config->delayS, (unsigned)config->timeS);
}

PDU_DEFINE_SETTINGS_STAMP(checkGuardSettingsChanged, settingsGuardLastChangeUpdate, PDU_GUARD_CONFIG_PATH)

int pduGuardBegin()
{
    std::lock_guard lock(gClientMutex);
    // Calling this again while the queue is open returns 0 without reopening it.
    if (gClient != (mqd_t)-1) return 0;
    // The queue is opened write-only and non-blocking, so a full queue makes send fail instead of
    // stalling the caller.
    gClient = pdu::mqOpen(kGuardQueueName, O_WRONLY | O_NONBLOCK);
    return gClient == (mqd_t)-1 ? -1 : 0;
}

void pduGuardEnd()
{
    std::lock_guard lock(gClientMutex);
    if (gClient != (mqd_t)-1) pdu::mqClose(gClient);
    gClient = (mqd_t)-1;
}

int pduGuardAlarmQuit(const char* source) { return send(GUARD_CMD_ALARM_QUIT, source); }
int pduGuardAlarmTestOn() { return send(GUARD_CMD_ALARM_TEST_ON, nullptr); }
int pduGuardAlarmTestOff() { return send(GUARD_CMD_ALARM_TEST_OFF, nullptr); }
int pduGuardAlarmTestQuit() { return send(GUARD_CMD_ALARM_TEST_QUIT, nullptr); }

int pduGuardCheckEnablingAllowed()
{
    ReportShmem handle;
    // Returns 1 (allowed) when the report can't be mapped or parsed. It returns 0 only when the
    // report parses and its status is anything other than PDU_STATUS_NORMAL.
    if (reportShmemInit(REPORT_TYPE_GUARD, &handle) != 0) return 1;
    reportLockApiInit(REPORT_TYPE_GUARD);
    GuardReport report{};
    int rc = reportGuardParse(&handle, &report);
    reportShmemDeinit(&handle);
    return rc != 0 || report.status == PDU_STATUS_NORMAL ? 1 : 0;
}

int pduGuardServerBegin()
{
    // Unlike the client side, this takes no lock.
    if (gServer != (mqd_t)-1) return 0;
    mqd_t q = pdu::mqCreate(kGuardQueueName, kGuardQueueDepth, sizeof(GuardCommandMessage), 0770);
    mq_attr attr{};
    // mq_receive fails with EMSGSIZE when its buffer is smaller than the queue's message size. A
    // queue left at the name with another size is therefore unlinked and made again with
    // sizeof(GuardCommandMessage).
    if (q != (mqd_t)-1 && mq_getattr(q, &attr) == 0 && attr.mq_msgsize != (long)sizeof(GuardCommandMessage)) {
        // Made elsewhere with other messages: the queue is guardd's own, made again as it must be.
        pdu::mqClose(q);
        mq_unlink(kGuardQueueName);
        q = pdu::mqCreate(kGuardQueueName, kGuardQueueDepth, sizeof(GuardCommandMessage), 0770);
    }
    // If the first mqCreate failed, the size check was skipped and this reports the failure.
    if (q == (mqd_t)-1) return -1;
    gServer = q;
    return 0;
}

int pduGuardRequestGet(uint32_t* code, char* source, size_t sourceSize)
{
    if (gServer == (mqd_t)-1 || code == nullptr) return -1;
    char buffer[sizeof(GuardCommandMessage)];
    ssize_t n = pdu::mqReceive(gServer, buffer, sizeof buffer, 0);
    // A message too short to hold the code is rejected. A shorter message that still holds the
    // code is copied into a zeroed struct, so its missing source bytes read as an empty text.
    if (n < (ssize_t)sizeof(uint32_t)) return -1;
    GuardCommandMessage m{};
    std::memcpy(&m, buffer, (size_t)n);
    // Forces termination in case the sender filled source to the end.
    m.source[sizeof m.source - 1] = '\0';
    *code = m.code;
    if (source != nullptr && sourceSize > 0) {
        pduCopyField(source, (unsigned)sourceSize, m.source);
    }
    return 0;
}

void pduGuardServerEnd()
{
    // Only the descriptor is closed; the queue's name is not unlinked here.
    if (gServer != (mqd_t)-1) pdu::mqClose(gServer);
    gServer = (mqd_t)-1;
}
