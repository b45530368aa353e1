// The console's command handlers (contract in src/shell.h).
#pragma once

#include "shell.h"

int helpCommand(char** out);
int rebootCommand(char** out);
int configCommand(char** out);
int clearCommand(char** out);
int versionCommand(char** out);
int modelCommand(char** out);
int statusCommand(char** out);
int uptimeCommand(char** out);
int exitCommand(char** out);
int httpCommand(char** out);
int httpsCommand(char** out);
int mtlsCommand(char** out);
int userCommand(char** out);
int infoCommand(char** out);
int logCommand(char** out);
// The log views and exports of log, scripts and acs: a merged current log
// printed to the terminal (only "(F)" lines when eventsOnly; its last tail
// lines, or all for 0), the command's result (a log that cannot be merged or
// read is a processing error, told as such); the next word as a count 1 to
// 65535; the merged archives sent to "tftp" FILE or "storage" IDX FILE (words
// read here).
int logMergedShow(int (*merge)(const char*), bool eventsOnly, unsigned tail);
int logTailCount(unsigned* count);
int logMergedExport(int (*merge)(const char*), const char* mergeFailure);
int displayCommand(char** out);
int loadCommand(char** out);
int loadHrCommand(char** out);
int pduCommand(char** out);
int cpduCommand(char** out);
int telnetCommand(char** out);
int pingwdgCommand(char** out);
int radiusCommand(char** out);
int tftpCommand(char** out);
int guardCommand(char** out);
int alarmCommand(char** out);
struct GuardReport;
// A copy of guardd's report: CMD_OK, or CMD_PROCESSING_ERROR without one.
int guardReportCopy(GuardReport* report);
int inputCommand(char** out);
int doutCommand(char** out);
int sensorsCommand(char** out);
int scriptsCommand(char** out);
int storageCommand(char** out);
int cameraCommand(char** out);
int deviceCommand(char** out);
// Hidden service words (factory right): identity and roll-back.
int setmodelCommand(char** out);
int sernumCommand(char** out);
int macaddrCommand(char** out);
int cpuidCommand(char** out);
int swrollbackCommand(char** out);
// Hidden service words (factory right): calibration, the board's EEPROM, the
// energy-meter chips' gains, the test stand's meter and power.
int calibrationCommand(char** out);
int eepromCommand(char** out);
int emeterCommand(char** out);
int mduCommand(char** out);
int acsCommand(char** out);
int modbusCommand(char** out);
int snmpCommand(char** out);
int syslogCommand(char** out);
int smtpCommand(char** out);
int timeCommand(char** out);
int networkCommand(char** out);
int interfaceCommand(char** out);
int atsCommand(char** out);
// Hidden service words: humidity-sensor statistics, the extended device log
// and single self-tests.
int hts1statCommand(char** out);
int extlogCommand(char** out);
int factorytestCommand(char** out);

// A host name or a numeric IPv4/IPv6 address (no blanks, quotes or options).
bool hostOrAddressValid(const char* text);
// Asks question (one %s: name) and reads one word: true for "Y" or "y";
// else prints "Canceled".
bool confirmed(const char* question, const char* name);
// Words whose commands are not built yet: result 7, nothing changed.
int notSupportedCommand(char** out);

// Runs the update client with the TFTP server's address and the file (one
// argument, no shell; the caller checks the name first); its output goes to
// the system log. The client's exit status.
int swupdateClientRun(const char* fileName);

// Outlets of unit 0 (own) or 1..4 (cascaded); also behind `cpdu <N> load`.
int loadCommandRun(uint8_t unit, bool highResolution, char** out);

// True when USER holds the right (target: the user a user-management right
// concerns, or null).
bool userAllowed(uint32_t right, const char* target = nullptr);

// Decimal number within [min, max] (nonzero when valid).
int parseNumberDec(const char* text, long min, long max, long* value);
// Decimal fraction within [min, max], the bounds included (nonzero when valid).
int parseNumberFloat(const char* text, float min, float max, float* value);
int parseUnsignedNumber(const char* text, unsigned long min, unsigned long max, unsigned long* value);

// File names handed to other programs: no '/', "..", quotes, blanks at the
// ends or control characters.
bool fileNameIsSafe(const char* name);

// Names the users an import brought without a password (disabled until one
// is set), says what it kept of the owner and names each entry it left out;
// prints nothing when there is none of it.
struct SettingsImportReport;
void importReportShow(const SettingsImportReport& report);
// Says why an import failed, on a line of its own (before the command's
// own text), when it is known.
void importFailedShow(const SettingsImportReport& report);
