// Digital inputs, and the HTS-1 humidity-and-temperature sensors that take a
// digital input's line pair, read through the rhsensor driver.
#include <syslog.h>
#include <unistd.h>

#include <cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "board.h"
#include "inputd.h"
#include "pdu/files.h"
#include "pdu/inputs_settings.h"
#include "pdu/trap.h"
#include "pdu/util.h"

namespace inputd {

namespace {

// $(uname -r) is expanded by the shell that std::system runs, which gives the running kernel's
// module directory.
constexpr const char* kModulePath = "/lib/modules/$(uname -r)/kernel/drivers/iio/humidity/rhsensor.ko";
// Run through popen; hts1ProcRead keeps only the first output line, up to kProcLineSize - 1
// characters.
constexpr const char* kProcRead = "cat /proc/rhsensor";
constexpr size_t kProcLineSize = 1024;

void outputRelease(int line, int level)
{
    // Sets the line as an output at `level`, then releases it.
    gpioLineInitOutput(line);
    gpioLineLevelSet(line, level);
    gpioLineDeinit(line);
}

bool normallyClosed(uint32_t type)
{
    // NC types are set up in dinGroupInit with 0 as the input's second argument; the other types
    // get 1.
    return type == INPUT_DIN_TYPE_DOOR_NC || type == INPUT_DIN_TYPE_FLOOD_NC || type == INPUT_DIN_TYPE_INPUT_NC;
}

void failedRead(Hts1Slot& slot)
{
    // The count stops at kHts1LostAfter + 1, so it never wraps however many reads fail, and it
    // stays at or past the lost mark.
    if (slot.errors <= timing::kHts1LostAfter) ++slot.errors;
}

void announce(const InputRuntime& in, int index, const char* measure)
{
    char name[24];
    inputNameGet(in, name, sizeof name);
    char text[256];
    // The trap gets the measure only. For inputs that are not HTS-1, the state message is added
    // for the mail and the log.
    std::snprintf(text, sizeof text, "%s:%s -> %s,%s", name, pduDecodeStatus(in.prevStatus), pduDecodeStatus(in.status),
                  measure);
    if (in.flags & kCommonTrap) pduTrapQueueClientSend(TRAP_DIN, (uint32_t)index, "%s", text);
    if (in.type != INPUT_DIN_TYPE_HTS1) {
        size_t used = std::strlen(text);
        std::snprintf(text + used, sizeof text - used, " - %s", inputsDinMessageGet(1, in.state));
    }
    inputEventMail(in, text);
    inputEventLog(text);
}

double numberOr0(const cJSON* object, const char* key)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    // A missing or non-number field gives 0.
    return cJSON_IsNumber(item) ? item->valuedouble : 0;
}

// The driver's numbers held to the fields they go into: a broken driver's
// line must not make a value no field can hold.
template <typename T>
T held(double v)
{
    if (!(v == v)) return 0;  // NaN
    // Out-of-range values are clamped to the type's limits: held<uint32_t>(-5) gives 0 and
    // held<int32_t>(3e10) gives 2147483647. For float, lowest is minus the largest value.
    if (v <= (double)std::numeric_limits<T>::lowest()) return std::numeric_limits<T>::lowest();
    if (v >= (double)std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
    return (T)v;
}

}  // namespace

// ---- Group ----------------------------------------------------------------

int dinGroupInit(InputsState& s, InputGroup& g, const int* inLines, const int* outLines)
{
    for (uint32_t i = 0; i < g.count; ++i) {
        InputRuntime& in = g.inputs[i];
        in.uri = inputsDinUriGet((int)i);
        // Already set-up or disabled inputs are skipped, so a retry after a partial failure
        // touches only the rest.
        if (in.setUp() || !in.enabled()) continue;
        in.cls = INPUT_CLASS_DIN;
        in.line = inLines[i];
        in.outLine = outLines[i];
        switch (in.type) {
        case INPUT_DIN_TYPE_DOOR_NC:
        case INPUT_DIN_TYPE_FLOOD_NC:
        case INPUT_DIN_TYPE_INPUT_NC:
        case INPUT_DIN_TYPE_DOOR_NO:
        case INPUT_DIN_TYPE_IR_MOVE:
        case INPUT_DIN_TYPE_FIRE:
        case INPUT_DIN_TYPE_FLOOD_NO:
        case INPUT_DIN_TYPE_INPUT_NO:
            // Plain contact types drive their output line low and release it before setting up the
            // input line.
            outputRelease(in.outLine, 0);
            gpioLineInitInput(in.line, normallyClosed(in.type) ? 0 : 1);
            break;
        // A counter gets only its input line; no output is touched.
        case INPUT_DIN_TYPE_COUNTER: gpioLineInitInput(in.line, 1); break;
        case INPUT_DIN_TYPE_HTS1:
            // HTS-1 drives its output high, then hands the pin pair to the driver through a module
            // reload.
            outputRelease(in.outLine, 1);
            // Its bands and state stay as the settings left them (a restart
            // of the pass is no change of the sensor); its slot is new.
            hts1SensorAdd(s, in.line, in.outLine);
            // Until the first good read, the report shows this input as not evaluated.
            in.errors = 0;
            in.read = false;
            break;
        default: break;
        }
        in.flags |= kSetUp;
    }
    return 0;
}

void dinGroupDeinit(InputsState& s, InputGroup& g)
{
    // Undoes dinGroupInit for set-up inputs. An HTS-1's slot is removed, which reloads the driver,
    // and its output is set low.
    for (uint32_t i = 0; i < g.count; ++i) {
        InputRuntime& in = g.inputs[i];
        if (!in.enabled() || !in.setUp()) continue;
        if (in.type == INPUT_DIN_TYPE_HTS1) {
            hts1SensorRemove(s, in.line);
            outputRelease(in.outLine, 0);
        } else if (in.type <= INPUT_DIN_TYPE_INPUT_NC) {
            gpioLineDeinit(in.line);
        }
        in.flags &= ~kSetUp;
    }
}

void dinSettingsApply(InputRuntime& in, const InputDinSettings& e)
{
    // The same sensor as before keeps the bands it was in, so a reading
    // inside a hysteresis band keeps its level across a settings change.
    const bool sameSensor = in.type == INPUT_DIN_TYPE_HTS1 && in.enabled() == ((e.common.flags & kCommonEnabled) != 0);
    pduCopyField(in.name, e.name);
    in.type = e.type;
    // As in ainSettingsApply, the set-up bit is kept from the runtime.
    in.flags = (e.common.flags & ~kSetUp) | (in.flags & kSetUp);
    in.group = e.common.eGroup;
    if (e.type == INPUT_DIN_TYPE_HTS1) {
        // Each good read is evaluated, so the next one meets the new
        // thresholds; the reading shown stays until then.
        in.hts1 = e.tail.hts1;
        if (!sameSensor) {
            // A new or newly enabled sensor starts as normal with no reading, until its first good
            // read.
            in.temperature = in.humidity = 0;
            in.errors = 0;
            in.read = false;
            in.tempLevel = in.humidLevel = 0;
            in.state = DIN_STATE_HTS1_NORMAL;
        }
    } else {
        // Any other input starts from the inactive level until its line is read.
        in.level = false;
    }
}

void dinStateEvaluate(InputRuntime& in)
{
    // Each contact type has a rest state and an active state, and NO and NC variants share the
    // same pair. A true level means active and alarm.
    uint32_t rest, active;
    switch (in.type) {
    case INPUT_DIN_TYPE_DOOR_NC:
    case INPUT_DIN_TYPE_DOOR_NO:
        rest = DIN_STATE_CLOSED;
        active = DIN_STATE_OPEN;
        break;
    case INPUT_DIN_TYPE_IR_MOVE:
        rest = DIN_STATE_NO_MOTION;
        active = DIN_STATE_MOTION;
        break;
    case INPUT_DIN_TYPE_FIRE:
        rest = DIN_STATE_NO_FIRE;
        active = DIN_STATE_FIRE;
        break;
    case INPUT_DIN_TYPE_FLOOD_NO:
    case INPUT_DIN_TYPE_FLOOD_NC:
        rest = DIN_STATE_NO_WATER;
        active = DIN_STATE_WATER;
        break;
    case INPUT_DIN_TYPE_INPUT_NO:
    case INPUT_DIN_TYPE_INPUT_NC:
        rest = DIN_STATE_INACTIVE;
        active = DIN_STATE_ACTIVE;
        break;
    // Counter and HTS-1 types keep their status here.
    default: return;
    }
    in.status = in.level ? PDU_STATUS_ALARM : PDU_STATUS_NORMAL;
    in.state = in.level ? active : rest;
}

void dinGroupPoll(InputsState& s, InputGroup& g)
{
    for (uint32_t i = 0; i < g.count; ++i) {
        InputRuntime& in = g.inputs[i];
        // prevStatus is taken before the enabled check, as in the analog poll.
        in.prevStatus = in.status;
        if (!in.enabled()) continue;
        char measure[128] = "";
        if (in.type == INPUT_DIN_TYPE_HTS1) {
            float t = 0, h = 0;
            int32_t ts = 0;
            // e is the slot's failure count, kHts1NotReadYet before any good read, or
            // kHts1LostAfter for a pin with no slot.
            const int e = hts1SensorGet(s, in.line, &t, &h, &ts);
            // Only a good read or a lost sensor updates the values and the state. Any other result
            // keeps the last reading, so a few failed reads change nothing that is shown.
            if (e == 0 || e >= timing::kHts1LostAfter) {
                in.temperature = t;
                in.humidity = h;
                in.errors = e;
                in.read = e == 0;
                hts1StateEvaluate(in);
            }
            // The driver timestamp is taken whatever the result.
            in.dataTimestamp = ts;
            // While the sensor is not lost, the announcement shows the last reading; once lost, it
            // shows the state message.
            if (e < timing::kHts1LostAfter)
                inputsHts1RawMeasureGet(measure, sizeof measure, 0, in.temperature, in.humidity);
            else
                std::snprintf(measure, sizeof measure, "%s", inputsDinMessageGet(1, in.state));
        } else if (in.type == INPUT_DIN_TYPE_COUNTER || in.type > INPUT_DIN_TYPE_INPUT_NC) {
            continue;  // a counter's status does not change
        } else {
            // A failed line read returns a negative value and keeps the previous level and state.
            int r = gpioLineLevelGet(in.line);
            if (r >= 0) {
                in.level = r == 1;
                dinStateEvaluate(in);
            }
            inputsDinRawMeasureGet(measure, sizeof measure, in.level, 0);
        }
        if (in.status != in.prevStatus) {
            announce(in, (int)i, measure);
            // Right after it: a crash before this announces it once more at
            // worst, never loses it.
            inputsHistoryRecord(s);
        }
    }
}

// ---- HTS-1 ----------------------------------------------------------------

int hts1LevelEvaluate(float alarmHigh, float alarmLow, float warnHigh, float warnLow, float hyst, int prev, float x)
{
    // Levels are 0 normal, 1 warning and 2 alarm. Hysteresis holds a level until x is hyst inside
    // the bound. With alarmHigh 40, hyst 2 and prev 2, x = 39 stays at 2, while x = 37.5 falls
    // through to the warning test.
    if (x > alarmHigh || (prev == 2 && x > alarmHigh - hyst) || x < alarmLow || (prev == 2 && x < alarmLow + hyst))
        return 2;
    if (x > warnHigh || (prev == 1 && x > warnHigh - hyst) || x < warnLow || (prev == 1 && x < warnLow + hyst))
        return 1;
    return 0;
}

void hts1StateEvaluate(InputRuntime& in)
{
    // A lost sensor gets level 3 on both measures, which matches neither prev test, so no
    // hysteresis band is held once it comes back.
    if (in.errors >= timing::kHts1LostAfter) {
        in.tempLevel = in.humidLevel = 3;
        in.status = PDU_STATUS_ALARM;
        in.state = DIN_STATE_LOST;
        return;
    }
    const Hts1Settings& th = in.hts1;
    in.tempLevel = hts1LevelEvaluate(th.tempAlarmHigh, th.tempAlarmLow, th.tempWarnHigh, th.tempWarnLow, th.tempHyst,
                                     in.tempLevel, in.temperature);
    in.humidLevel = hts1LevelEvaluate(th.humidAlarmHigh, th.humidAlarmLow, th.humidWarnHigh, th.humidWarnLow,
                                      th.humidHyst, in.humidLevel, in.humidity);
    // The worse of the two levels decides the status.
    if (in.tempLevel == 2 || in.humidLevel == 2) {
        in.status = PDU_STATUS_ALARM;
        in.state = DIN_STATE_HTS1_ALARM;
    } else if (in.tempLevel == 1 || in.humidLevel == 1) {
        in.status = PDU_STATUS_WARNING;
        in.state = DIN_STATE_HTS1_WARNING;
    } else {
        in.status = PDU_STATUS_NORMAL;
        in.state = DIN_STATE_HTS1_NORMAL;
    }
}

void hts1SensorAdd(InputsState& s, int pinIn, int pinOut)
{
    Hts1Registry& r = s.hts1;
    // When the registry is full, the sensor is not added, and hts1SensorGet then reports its pin
    // as lost.
    if (r.count >= timing::kHts1MaxSensors) return;
    r.slots[r.count] = Hts1Slot{};
    r.slots[r.count].pinIn = pinIn;
    r.slots[r.count].pinOut = pinOut;
    ++r.count;
    // Every change to the slot list reloads the driver with the full pin lists.
    hts1ModuleReload(s);
}

void hts1SensorRemove(InputsState& s, int pinIn)
{
    Hts1Registry& r = s.hts1;
    for (int i = 0; i < r.count; ++i) {
        if (r.slots[i].pinIn != pinIn) continue;
        // Later slots move down one place, keeping the list packed and in order. The statistics
        // file numbers follow slot positions, so they shift too.
        for (int k = i; k + 1 < r.count; ++k) r.slots[k] = r.slots[k + 1];
        --r.count;
        hts1ModuleReload(s);
        return;
    }
}

void hts1ModuleReload(const InputsState& s)
{
    const Hts1Registry& r = s.hts1;
    // Only numbers and the fixed path go into the commands.
    std::string rm = std::string("rmmod ") + kModulePath;
    // The module is always removed first; with no sensors left, it stays unloaded.
    if (std::system(rm.c_str()) == -1) syslog(LOG_ERR, "Can't run rmmod");
    if (r.count == 0) return;
    std::string in, out;
    for (int i = 0; i < r.count; ++i) {
        in += (i ? "," : "") + std::to_string(r.slots[i].pinIn);
        out += (i ? "," : "") + std::to_string(r.slots[i].pinOut);
    }
    std::string ins = std::string("insmod ") + kModulePath + " pinsIn=" + in + " pinsOut=" + out;
    if (std::system(ins.c_str()) == -1) syslog(LOG_ERR, "Can't run insmod");
}

void hts1ProcRead(InputsState& s, const char* given)
{
    Hts1Registry& r = s.hts1;
    char line[kProcLineSize] = {};
    bool haveLine = false;
    if (given != nullptr) {
        // A caller-given line is parsed instead of the driver's output, cut to kProcLineSize - 1
        // characters.
        std::snprintf(line, sizeof line, "%s", given);
        haveLine = true;
    } else {
        FILE* p = popen(kProcRead, "r");
        if (p == nullptr) return;
        haveLine = std::fgets(line, sizeof line, p) != nullptr;
        pclose(p);
    }
    cJSON* root = haveLine ? cJSON_Parse(line) : nullptr;
    // Anything but a JSON array counts as one failed read for every slot.
    if (!cJSON_IsArray(root)) {
        cJSON_Delete(root);
        for (int i = 0; i < r.count; ++i) failedRead(r.slots[i]);
        return;
    }
    const cJSON* e;
    cJSON_ArrayForEach(e, root)
    {
        const cJSON* pin = cJSON_GetObjectItemCaseSensitive(e, "pinIn");
        const cJSON* rh = cJSON_GetObjectItemCaseSensitive(e, "rh");
        const cJSON* t = cJSON_GetObjectItemCaseSensitive(e, "t");
        const cJSON* err = cJSON_GetObjectItemCaseSensitive(e, "err");
        // Entries lacking pinIn, rh, t or err are skipped, as are pins with no slot. Slots not
        // named in the array keep their values and their error count.
        if (!cJSON_IsNumber(pin) || !cJSON_IsNumber(rh) || !cJSON_IsNumber(t) || !cJSON_IsString(err)) continue;
        for (int i = 0; i < r.count; ++i) {
            Hts1Slot& slot = r.slots[i];
            if (slot.pinIn != pin->valueint) continue;
            slot.timestamp = held<int32_t>(numberOr0(e, "ts"));
            slot.goodReads = held<uint32_t>(numberOr0(e, "smn"));
            slot.failedReads = held<uint32_t>(numberOr0(e, "fmn"));
            // Only err "ok" takes the reading; any other text counts a failure. The counters and
            // timestamp are taken either way.
            if (std::strcmp(err->valuestring, "ok") == 0) {
                slot.temperature = held<float>(t->valuedouble);
                slot.humidity = held<float>(rh->valuedouble);
                slot.errors = 0;
                slot.read = true;
            } else {
                failedRead(slot);
            }
            break;
        }
    }
    cJSON_Delete(root);
}

int hts1SensorGet(InputsState& s, int pinIn, float* temperature, float* humidity, int32_t* timestamp)
{
    Hts1Registry& r = s.hts1;
    int64_t now = s.timers->rawSeconds();
    // The driver is read at most once per kHts1ReadIntervalS for all sensors together, and each
    // input's poll then takes its slot from memory.
    if (now - r.lastRead > timing::kHts1ReadIntervalS) {
        hts1ProcRead(s);
        r.lastRead = now;
    }
    // While switched on, statistics are written at most once per period.
    if (r.statisticsEnabled && now - r.lastStatistics > (int64_t)r.statisticsPeriod) {
        hts1StatisticsWrite(s);
        r.lastStatistics = now;
    }
    for (int i = 0; i < r.count; ++i) {
        const Hts1Slot& slot = r.slots[i];
        if (slot.pinIn != pinIn) continue;
        *temperature = slot.temperature;
        *humidity = slot.humidity;
        *timestamp = slot.timestamp;
        // Before the first good read the result is kHts1NotReadYet, unless the errors already
        // reach the lost mark.
        return slot.read || slot.errors >= timing::kHts1LostAfter ? slot.errors : timing::kHts1NotReadYet;
    }
    return timing::kHts1LostAfter;
}

void hts1StatisticsWrite(const InputsState& s)
{
    const Hts1Registry& r = s.hts1;
    long now = (long)time(nullptr);
    // The statistics directory is prepared only when there are sensors; if that fails, the whole
    // write is skipped.
    if (r.count > 0 && !pduPrivateDirReady(PDU_HTS1_STAT_DIR)) return;
    for (int n = 0; n < r.count; ++n) {
        char path[64];
        // One CSV file per slot position. Each line holds wall-clock seconds, the driver's
        // timestamp, and its good and failed read counts.
        std::snprintf(path, sizeof path, PDU_HTS1_STAT_CSV_FMT, (unsigned)n);
        const int fd = pduOpenAppendOwn(path, 0644);
        FILE* f = fd < 0 ? nullptr : fdopen(fd, "a");
        if (f == nullptr) {
            if (fd >= 0) close(fd);
            continue;
        }
        const Hts1Slot& slot = r.slots[n];
        std::fprintf(f, "%ld,%ld,%u,%u\n", now, (long)slot.timestamp, slot.goodReads, slot.failedReads);
        std::fclose(f);
    }
}

}  // namespace inputd
