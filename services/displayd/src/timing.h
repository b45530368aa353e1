// displayd's timing and sizes, in one place.
#pragma once

#include <cstdint>

namespace displayd::timing {

constexpr uint32_t kPassMs = 30;            // one pass of the main loop (the toolkit's tick too)
constexpr uint64_t kRefreshMs = 500;        // reports are copied at most this often
constexpr uint32_t kDisabledPollMs = 1000;  // settings poll while the panel is off
constexpr uint32_t kLoadingStepMs = 500;    // one step of the loading animation
constexpr int kSettingsRetries = 5;         // after the first load: six loads in all
constexpr int kRetryRounds = 20;            // a retry waits 20 x 250 ms, with a heartbeat each
constexpr uint32_t kRetryRoundMs = 250;
constexpr uint32_t kSettleMs = 250;  // wait before reading a just-changed settings file

constexpr uint64_t kKeyCheckDelayMs = 300;  // a held key is judged from this long on
constexpr uint64_t kShortPressMaxMs = 800;  // released before 801 ms: a short press
constexpr uint64_t kLongPressMs = 800;
constexpr uint64_t kEditRepeatMs = 300;        // UP/DOWN held on the address edit
constexpr uint64_t kEnterRepeatMs = 800;       // ENTER held
constexpr uint64_t kMenuEnterRepeatMs = 2000;  // ENTER held on the menu
constexpr uint64_t kGameEntryMs = 2400;        // UP held on the INFO overview
constexpr int kKeyQueueSize = 20;
constexpr int kMaxKeyRecords = 20;  // records read from the key device per pass

constexpr uint64_t kSnoozeMs = 300000;     // the alert comes back after 5 minutes
constexpr uint64_t kBlinkPeriodMs = 1000;  // the alert title blinks at 1 Hz
constexpr uint64_t kGameEndIdleMs = 3000;  // the end page after 3 s without a key
constexpr uint32_t kSaverMoveTicks = 30;   // the screensaver text moves every 30 passes
constexpr int kSaverBacklight = 40;

}  // namespace displayd::timing
