// The system log files as the console and the web pages show them.
//
// The current log is "/var/log/messages" (with its rotated predecessor
// "/var/log/messages.1"), one line per message. The platform's log copier
// "/usr/bin/copylog" adds what the current log gained since its last run to
// the compressed archives "/home/system/logs/*.gz" (names in time order).
#pragma once

#include <cstddef>

#define PDU_MAIN_LOG_PATH "/var/log/messages"
#define PDU_MAIN_LOG_ROTATED_PATH "/var/log/messages.1"
#define PDU_LOG_ARCHIVE_DIR "/home/system/logs"
#define PDU_LOG_ARCHIVE_MERGED_PATH "/home/system/logs/merged"
#define PDU_COPYLOG_PROGRAM "/usr/bin/copylog"

#include <string>

// Appends a log file's text to *out. A log that is not there is empty; one
// that is there and cannot be read whole is a failure (false, errno set),
// never shown as an empty log.
bool pduLogFileAppendTo(const char* path, std::string* out);

// The current log (rotated part first) into path, replacing it. 0 written;
// -1 when a log file cannot be read or path cannot be written.
int mergeCurrentLogs(const char* path);
// The compressed archives, oldest first, into path as one gzip file (the
// members follow each other). 0 written; -1 when there is no archive.
int mergeCompressedLogs(const char* path);
// Empties the current log.
void mainLogClear();
// Runs the log copier; 0 when it succeeded.
int copylogRun();

size_t pdu_file_size(const char* path);
void pdu_file_remove(const char* path);
