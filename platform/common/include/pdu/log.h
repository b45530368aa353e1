// Logging conventions: syslog only, priorities error, warning and info.
// A line meant for the user-visible event log starts with "(F) ".
#pragma once

#include <syslog.h>

#define PDU_EVENT_MARK "(F)"

// Facilities of the system's logs.
constexpr int kLogMain = LOG_DAEMON;
constexpr int kLogAccess = LOG_LOCAL1;
constexpr int kLogScripts = LOG_LOCAL2;
constexpr int kLogUpdate = LOG_LOCAL0;

// An event-log line: syslog(priority, "(F) " format, ...).
#define pduEventLog(priority, fmt, ...) syslog((priority), PDU_EVENT_MARK " " fmt, ##__VA_ARGS__)
