// inputd: the controller's own inputs (hit detector, digital inputs with
// HTS-1 sensors, analog 4-20 mA inputs) and the two switchable 12 V rails.
//
// Operations return 0 for success and a negative value for failure, as the
// service's conventions have it. Everything runs on the main loop except the
// timer ends (one-shot timers on threads of their own: analog channel
// re-enable, rail restarts) and the hit detector's thread; what they share
// with the main loop is atomic, or the hit flag under its mutex.
#pragma once

#include <mqueue.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "pdu/announced.h"
#include "pdu/inputs.h"
#include "pdu/inputs_settings.h"
#include "pdu/model.h"
#include "pdu/relays.h"
#include "pdu/reports.h"
#include "timing.h"

namespace inputd {

// ---------------------------------------------------------------------------
// Time and one-shot timers. The service uses POSIX timers on CLOCK_MONOTONIC
// that run their end on a thread of their own; tests drive a clock and the
// timers by hand, so that hours of back-off pass in no time.

struct TimerHandle {
    bool valid = false;
    void* id = nullptr;  // the backend's
};

class TimerBackend {
public:
    virtual ~TimerBackend() = default;
    // fire(arg) runs when the armed time has passed. false: no timer.
    virtual bool create(TimerHandle* timer, void (*fire)(void*), void* arg) = 0;
    // Arms once (no interval); false when arming failed (errno set).
    virtual bool arm(TimerHandle* timer, uint32_t seconds) = 0;
    // A fire already running may still finish; what it touches outlives the timer.
    virtual void destroy(TimerHandle* timer) = 0;
    // Whole seconds of CLOCK_MONOTONIC_RAW; -1 when the clock cannot be read.
    virtual int64_t rawSeconds() = 0;
};

TimerBackend& posixTimers();

// ---------------------------------------------------------------------------
// Service state.

enum InputClass : int {
    INPUT_CLASS_ONBOARD = 0,
    INPUT_CLASS_DIN = 1,
    INPUT_CLASS_AIN = 2,
};

constexpr uint32_t kSetUp = 0x1;  // bit 0 of an input's flag word

struct InputRuntime {
    PduStatus_t status = PDU_STATUS_NORMAL;
    PduStatus_t prevStatus = PDU_STATUS_NORMAL;
    uint32_t flags = 0;  // the settings flag word; bit 0: set up
    uint32_t group = PDU_GROUP_INFO;
    char name[21] = {};
    SensorUri uri = 0;
    int cls = 0;
    uint32_t type = 0;
    int line = -1;               // input line or ADC channel
    int outLine = -1;            // the paired output line (digital inputs)
    int64_t smokeRetrigger = 0;  // monotonic raw s
    HitDetectorSettings hit{};
    Hts1Settings hts1{};
    int tempLevel = 0;
    int humidLevel = 0;
    int errors = 0;  // HTS-1 reads in a row without a good value
    // HTS-1: a good read since it was set up. Until then (and once lost) its
    // values are no reading and the report shows none.
    bool read = false;
    uint32_t state = 0;
    float current = 0;      // mA (analog)
    bool level = false;     // digital
    float temperature = 0;  // degrees C (HTS-1)
    bool hitDetected = false;
    float humidity = 0;         // % RH (HTS-1)
    int32_t dataTimestamp = 0;  // HTS-1 driver's last good read

    bool enabled() const { return (flags & kCommonEnabled) != 0; }
    bool setUp() const { return (flags & kSetUp) != 0; }
};

struct InputGroup {
    const char* name = "";
    uint32_t count = 0;
    InputRuntime inputs[2];
    bool initialised = false;
    uint8_t attempts = 0;
};

enum GroupIndex : int { GROUP_OB = 0, GROUP_DIN = 1, GROUP_AIN = 2, GROUP_COUNT = 3 };

struct AinChannelControl {
    uint8_t inputIdx = 0;
    uint8_t channel = 0;
    std::atomic<uint8_t> step{0};  // back-off step 0..8
    std::atomic<bool> disabled{false};
    TimerHandle timer;
};

struct Rail {
    int control;  // control line
    int adc;      // ADC channel of its voltage
    const char* switchError;
    const char* enabledText;
    const char* disabledText;
    const char* timerError;
    const char* atsText;
    const char* overloadText;
    std::atomic<bool> on;
    std::atomic<bool> restarting{false};
    std::atomic<int64_t> switchOnTime{0};  // monotonic raw s
    bool settled = false;
    bool setUp = false;  // RS-485: its one set-up done
    TimerHandle timer;
};

struct Hts1Slot {
    float humidity = 0;
    float temperature = 0;
    uint8_t errors = 0;
    bool read = false;  // a good read since the driver was loaded with it
    int32_t pinIn = 0;
    int32_t pinOut = 0;
    int32_t timestamp = 0;
    uint32_t goodReads = 0;
    uint32_t failedReads = 0;
};

struct Hts1Registry {
    Hts1Slot slots[timing::kHts1MaxSensors];
    uint8_t count = 0;
    int64_t lastRead = 0;  // monotonic raw s
    int64_t lastStatistics = 0;
    bool statisticsEnabled = false;
    uint32_t statisticsPeriod = timing::kHts1StatisticsPeriodS;
};

struct HitDetector {
    std::mutex mutex;
    std::condition_variable wake;
    bool hit = false;  // starts false: a start is no hit
    std::atomic<bool> running{false};
    std::thread thread;
};

struct InputsState {
    InputsState();
    InputGroup groups[GROUP_COUNT];
    InputsSettingsRecord settings{};
    ModelSettings model{};
    RelaysReport relays{};
    TimerBackend* timers = nullptr;
    mqd_t queue = (mqd_t)-1;
    int64_t reinitAt = -1;  // monotonic raw s of the next re-init step; -1 none
    AinChannelControl channels[timing::kAinChannelTable];
    Rail ainRail;
    Rail rs485Rail;
    Hts1Registry hts1;
    HitDetector hitDetector;
    // What the inputs announced, kept beyond the process (pdu/announced.h).
    pdu::AnnouncedRecord announced{"inputd"};
};

// ---------------------------------------------------------------------------
// Core.

void inputsSettingsApply(InputsState& s, const InputsSettingsRecord& settings);
int inputsSettingsTryApply(InputsState& s, const InputsSettingsRecord& settings);
// The group sizes of the model (before the settings replace them).
void inputsModelSizesApply(InputsState& s, const ModelSettings& model);
void inputsReinitRun(InputsState& s);
// Runs the re-init step when its time has come.
void inputsReinitCheck(InputsState& s);
void inputsPassRun(InputsState& s);
void inputsReportBuild(const InputsState& s, InputsReport* report);
int inputsReportWrite(const InputsState& s, ReportShmem* segment);
void inputsTeardown(InputsState& s);
// At the start: each input that is the same as in the process before (its
// place, type, enabled) goes on from the level it announced, so a restart
// announces only what changed since. After each pass: the levels recorded.
void inputsHistoryTake(InputsState& s);
void inputsHistoryRecord(InputsState& s);
void inputsStatisticsSwitchRead(InputsState& s);
// The command queue: made (when missing) and opened for reading; takes one command.
int inputsQueueOpen(InputsState& s);
void inputsQueueClose(InputsState& s);
void inputsCommandTake(InputsState& s);

// Events of status changes: the name (or the URI's default), trap, mail, log.
void inputNameGet(const InputRuntime& in, char* buffer, size_t size);
void inputEventMail(const InputRuntime& in, const char* text);
void inputEventLog(const char* text);

// ---------------------------------------------------------------------------
// Analog inputs and the 12 V rails.

int ainGroupInit(InputsState& s, InputGroup& g, const int* channels);
void ainGroupPoll(InputsState& s, InputGroup& g);
void ainGroupDeinit(InputsState& s, InputGroup& g);
void ainSettingsApply(InputRuntime& in, const InputAinSettings& entry);
void ainRailReboot(InputsState& s, uint32_t seconds);
void rs485RailReboot(InputsState& s, uint32_t seconds);
int rs485RailInit(InputsState& s);
void rs485RailDeinit(InputsState& s);
void rs485RailCheck(InputsState& s);
// The state of an analog input for current x (mA); the smoke rule may restart the rail.
void ainStateEvaluate(InputsState& s, InputRuntime& in);

// ---------------------------------------------------------------------------
// Digital inputs and HTS-1 sensors.

int dinGroupInit(InputsState& s, InputGroup& g, const int* inLines, const int* outLines);
void dinGroupPoll(InputsState& s, InputGroup& g);
void dinGroupDeinit(InputsState& s, InputGroup& g);
void dinSettingsApply(InputRuntime& in, const InputDinSettings& entry);
void dinStateEvaluate(InputRuntime& in);
int hts1LevelEvaluate(float alarmHigh, float alarmLow, float warnHigh, float warnLow, float hyst, int prev, float x);
void hts1StateEvaluate(InputRuntime& in);
void hts1SensorAdd(InputsState& s, int pinIn, int pinOut);
void hts1SensorRemove(InputsState& s, int pinIn);
void hts1ModuleReload(const InputsState& s);
// Reads the driver's /proc line (from `text` when given, else from "cat /proc/rhsensor").
void hts1ProcRead(InputsState& s, const char* text = nullptr);
// The sensor's reads in a row without a good value, or kHts1NotReadYet while
// it has neither had a good read nor failed long enough to be lost.
int hts1SensorGet(InputsState& s, int pinIn, float* temperature, float* humidity, int32_t* timestamp);
void hts1StatisticsWrite(const InputsState& s);

// ---------------------------------------------------------------------------
// On-board input: the hit detector.

int onboardGroupInit(InputsState& s, InputGroup& g);
void onboardGroupPoll(InputsState& s, InputGroup& g);
void onboardGroupDeinit(InputsState& s, InputGroup& g);
void onboardSettingsApply(InputRuntime& in, const InputObSettings& entry);
int hitDetectorSetup(InputsState& s, uint8_t duration, uint8_t strength);
bool hitFlagGet(InputsState& s);

}  // namespace inputd
