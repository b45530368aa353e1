// Timing constants and fixed names of webd, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace config {

using namespace std::chrono_literals;

// Heartbeat posts; the first one comes one period after start.
inline constexpr auto kHeartbeatPeriod = 3s;
// Relay feedback queue poll while it is empty.
inline constexpr auto kRelayFeedbackIdlePoll = 100ms;
// HTTP/HTTPS settings change check.
inline constexpr auto kSettingsTrackerPeriod = 1s;

// Dashboard channel: one message step per tick; a frame the browser has not
// taken within the write limit ends its channel.
inline constexpr auto kDashboardTick = 1s;
inline constexpr auto kDashboardWriteTimeout = 3s;

// Watchdogs of the three sign-in routes, in seconds.
inline constexpr unsigned kSigninWatchdogSeconds = 6;
inline constexpr unsigned kAuthWatchdogSeconds = 4;
inline constexpr unsigned kLogoutWatchdogSeconds = 4;

// A RADIUS exchange resends its request every second and gives up after this
// time, well inside the shorter of the sign-in watchdogs.
inline constexpr auto kRadiusResendPeriod = 1s;
inline constexpr auto kRadiusExchangeDeadline = 3s;
inline constexpr int kRadiusMaxInvalidAnswers = 10;

// Stopping the servers waits for requests in progress at most this long: the
// longest route limit (240 s, firmware uploads) and a margin. Streams and
// upgraded connections are never waited for.
inline constexpr auto kServerStopDeadline = 250s;

// Largest request body read into memory.
inline constexpr std::size_t kRequestBodyLimit = 64 * 1024 * 1024;

inline constexpr const char* kSessionKeyPath = "/home/system/settings/ssl/private/session.key";
inline constexpr const char* kServerCertPath = "/home/system/settings/ssl/certs/www.crt";
inline constexpr const char* kServerKeyPath = "/home/system/settings/ssl/private/www.key";
inline constexpr const char* kCaCertPath = "/home/system/settings/ssl/certs/ca.crt";
inline constexpr const char* kWebRoot = "/var/www/pdu/";
inline constexpr const char* kRelayClientQueue = "/mq-relays-out-backend";

}  // namespace config
