// Every timing constant and fixed path of scriptd, in one place.
#pragma once

#include <chrono>
#include <cstdint>

#include "pdu/scriptfolders.h"

namespace scriptd::timing {

constexpr uint32_t kPassUs = 1000000;             // supervision pass
constexpr int kBackoffS[] = {1, 5, 30, 60, 120};  // restart delays by back-off step
constexpr int kBackoffSteps = 5;
constexpr int kHealthyRunS = 10;                        // a longer run was healthy
constexpr int kStopWaitS = 4;                           // SIGINT, then SIGKILL
constexpr int kKillWaitS = 2;                           // SIGKILL, then SIGKILL again
constexpr int kRequestPollMs = 5000;                    // request thread's poll
constexpr std::chrono::seconds kRequestStallLimit{20};  // watchdog of the request thread
// A script's name lookup: below the request thread's limit and below the
// script module's own wait for an answer (10 s).
constexpr int kResolveWaitMs = 8000;
// Lookups past their time run on until the resolver gives up: at most this
// many at once, a further one is refused.
constexpr int kResolveThreadsMax = 4;
// A script's door hub power request waits this long for extdevd's answer
// (below the script module's own wait); at most this many wait at once.
constexpr int kDoorhubWaitMs = 8000;
constexpr int kDoorhubWaitersMax = 4;
// How often the service's end looks whether a load beside has ended.
constexpr int kBesideEndPollMs = 50;
constexpr int kRefusedLogIntervalS = 10;   // one line per refused sender
constexpr uint32_t kRefusedLogBurst = 20;  // lines of a refused request's kind per interval

}  // namespace scriptd::timing

namespace scriptd::paths {

constexpr const char* kInterpreter = "/usr/bin/micropython";
constexpr const char* kHome = PDU_SCRIPT_HOME_DIR;
constexpr const char* kScripts = PDU_SCRIPT_FILES_DIR;
constexpr const char* kData = PDU_SCRIPT_DATA_DIR;
constexpr const char* kAccount = PDU_SCRIPT_USER;
constexpr const char* kAddUser = "/usr/sbin/adduser";
constexpr const char* kBroadcast = "/home/system/state/scripts_broadcast";

}  // namespace scriptd::paths
