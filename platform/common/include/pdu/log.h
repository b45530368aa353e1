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

// Writes one line to the access log (facility local1) under tag, whatever
// ident the process opened its own log with: "tag[pid]: text".
void acs_log(int priority, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
