// The access-control log and the access-control settings archive.
//
// The ACS log is the access facility's stream (local1) of the system log:
// the lines of the current log ("/var/log/messages.1", "/var/log/messages")
// that begin "local1.", and the same lines of the log copier's compressed
// archives ("/home/system/logs/*.gz"). Clearing keeps the system log as it
// is and records where the ACS log now starts ("/home/system/logs/acs.start":
// the current log file's inode and size), so the other facilities keep their
// lines.
//
// The archive ("acs.sett") is a gzip tar that holds one regular file,
// "acs.json": the ACS settings file (pdu/acs_settings.h). An import checks
// the whole archive and the record in it before anything is written.
#pragma once

#include <cstddef>
#include <string>

#define PDU_ACS_LOG_START_PATH "/home/system/logs/acs.start"
#define PDU_ACS_ARCHIVE_MEMBER "acs.json"

// Result codes of the archive calls besides 0.
constexpr int kAcsArchiveBadFormat = -120;  // not a gzip tar of the settings file alone, or a bad record
constexpr int kAcsArchiveMissing = -115;    // no archive at the path
constexpr int kAcsArchiveIoError = -125;    // the archive or the settings could not be read or written

// An audit line of webd to the ACS log (tag "[BACKEND]", priority info).
void backend_acs_log(const char* line);

// The current ACS log since its start into path (replacing it). 0 written.
int mergeCurrentAcsLogs(const char* path);
// The archived and the current ACS log into path as text, oldest first; a
// line that an archive and a later source both hold (the copier's snapshots
// overlap; the current log still holds what was copied) is written once.
// 0 written.
int mergeCompressedAcsLogs(const char* path);
// Empties the ACS log. 0 done.
int acsLogClear();

// The lines of text that belong to the ACS log, in order.
std::string acsLogLinesOf(const std::string& text);

// Writes the archive of the stored ACS settings (the defaults when none are
// stored) to path. 0; kAcsArchiveIoError.
int acsSettingsExport(const char* path);
// Reads the archive at path into the ACS settings. With withUsers the
// archive's users replace the stored ones (refused when a card number is
// beyond what the locks hold, kAcsCardMax); without, the stored users stay
// and keep the zones of theirs that the archive has (by name). 0;
// kAcsArchiveMissing; kAcsArchiveBadFormat; kAcsArchiveIoError; the
// store's codes (nothing written on any failure).
int acsSettingsImport(const char* path, bool withUsers);

// The archive's member listing ("tar -tv" lines) names one regular file,
// "acs.json" (or "./acs.json"), and nothing else.
bool acsArchiveListingValid(const std::string& verboseListing);
