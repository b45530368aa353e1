// User scripts: the scripts settings, the script files' operations and the
// scripts log.
//
// "/home/system/settings/pdu/scripts.json":
//   {"scripts":[{"enabled":B,"name":text,"comment":text,"restartOnFail":B,"hidden":B}, ...]}
// at most 10 entries. An entry whose name is not a safe file name
// (scriptIsFileNameSafe) or longer than 50 bytes is dropped by the loader
// (logged) and refused by the saver: names become paths that root starts
// and removes. A missing file or one that is not an object gives no scripts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"
#include "pdu/paths.h"
#include "pdu/scriptfolders.h"

#define PDU_SCRIPTS_SETTINGS_PATH "/home/system/settings/pdu/scripts.json"
#define PDU_SCRIPTS_DIR PDU_SCRIPT_FILES_DIR
#define PDU_SCRIPTS_ACCOUNT PDU_SCRIPT_USER

constexpr int kScriptsMax = 10;
constexpr size_t kScriptNameSize = 51;
constexpr size_t kScriptFileMax = 1048576;

#pragma pack(push, 1)
struct ScriptConfig {
    bool enabled;
    char name[kScriptNameSize];
    char comment[51];
    bool restartOnFail;
    bool hidden;
};
struct ScriptsConfig {
    uint8_t number;
    ScriptConfig scripts[kScriptsMax];
};
#pragma pack(pop)
static_assert(sizeof(bool) == 1);
static_assert(sizeof(ScriptConfig) == 105);
static_assert(offsetof(ScriptConfig, name) == 1);
static_assert(offsetof(ScriptConfig, comment) == 52);
static_assert(offsetof(ScriptConfig, restartOnFail) == 103);
static_assert(offsetof(ScriptConfig, hidden) == 104);
static_assert(sizeof(ScriptsConfig) == 1051);
static_assert(offsetof(ScriptsConfig, scripts) == 1);

// 0 loaded; PDU_FILE_DEFAULTS no file (no scripts); -123 no record; -125
// unreadable; -120 not an object or "scripts" not a list (the record is then
// empty).
int scriptsConfigLoad(ScriptsConfig* config);
// 0 stored; -123 no record; -120 number above 10; -121 a name that is not a
// safe file name (nothing is written).
int scriptsConfigSave(const ScriptsConfig* config);
void scriptsConfigLog(const ScriptsConfig* config);

PDU_DECLARE_SETTINGS_STAMP(checkScriptsSettingsChanged, settingsScriptsLastChangeUpdate)

// A name that is one plain file name: not empty, no '/', no "..", no
// leading '.', no control character, at most 255 bytes. Script names and the
// file names scripts ask for must pass it.
bool scriptIsFileNameSafe(const char* name);

// Results of the script operations.
enum ScriptResult : int {
    SCRIPT_ERR_FAILURE = 1,
    SCRIPT_ERR_BAD_INDEX = 2,
    SCRIPT_ERR_FULL = 3,
    SCRIPT_ERR_EXISTS = 4,
    SCRIPT_ERR_NOTHING_DONE = 5,
    SCRIPT_ERR_BAD_NAME = 6,
    SCRIPT_OK = 7,
    SCRIPT_ERR_TRANSFER = 8,
    SCRIPT_ERR_TOO_BIG = 9,
    SCRIPT_ERR_NO_ACCOUNT = 10,
};
const char* scriptGetErrorString(int code);

// Adds an entry (its name checked, compared without regard to case with the
// names present): SCRIPT_OK, SCRIPT_ERR_FULL, SCRIPT_ERR_EXISTS or
// SCRIPT_ERR_BAD_NAME. The record only; the caller saves it.
int scriptAdd(ScriptsConfig* config, const ScriptConfig* entry);
// Removes entry index (from 0) and its file from the scripts folder:
// SCRIPT_OK or SCRIPT_ERR_BAD_INDEX. The record only; the caller saves it.
int scriptRemove(ScriptsConfig* config, uint8_t index);
// Fetches name from the TFTP server of the TFTP settings into the scripts
// folder (owned by scriptuser, mode 0700) and adds it, disabled. SCRIPT_OK
// or an error; a failed load leaves no file behind.
int scriptLoadFromTftp(ScriptsConfig* config, const char* name);
// Its two halves, for a caller that must not hold its record while the
// server answers: the download into fd (a file of one use of the caller's,
// PduTempFile), and the placing of that file as the script, checked against
// the record as it is then.
int scriptFetchFromTftp(const char* name, int fd);
int scriptPlace(ScriptsConfig* config, const char* name, int fd);
// The same from storage device storageIndex (from 0).
int scriptLoadFromStorage(ScriptsConfig* config, const char* name, int storageIndex);

// Writes data as the script file name in the scripts folder: a new file
// beside the name, given to scriptuser with mode 0700 through its own
// descriptor, then renamed over the name (the folder is scriptuser's: a link
// planted there is never followed). SCRIPT_OK, SCRIPT_ERR_BAD_NAME,
// SCRIPT_ERR_TOO_BIG (above 1 MiB), SCRIPT_ERR_NO_ACCOUNT, or
// SCRIPT_ERR_FAILURE with errno saying why; a failure leaves the old file.
int scriptFileStore(const char* name, const void* data, size_t length);
// Reads the script file name (a plain file of one name, never through a
// link, symbolic or hard) into data:
// SCRIPT_OK with *length set, SCRIPT_ERR_BAD_NAME, SCRIPT_ERR_TOO_BIG (larger
// than capacity) or SCRIPT_ERR_FAILURE with errno.
int scriptFileRead(const char* name, void* data, size_t capacity, size_t* length);
// The scripts account's home, and one of its folders in it (
// PDU_SCRIPT_FILES_NAME, PDU_SCRIPT_DATA_NAME), opened without following a
// link: the account may put one at their names. -1 with errno.
int scriptHomeOpen();
int scriptFolderOpen(const char* name);
// Removes the script file name (never a name reached through a link: the
// scripts folder is the scripts account's, which may put a link to any
// folder in its place). 0 when no file of the name is left; -1 with errno.
int scriptFileRemove(const char* name);
// Calls each with the names of the scripts folder that hold a plain file of
// one name (the folder opened as above); the number of names.
int scriptFileNames(void (*each)(const char* name, void* context), void* context);

// The scripts log: the lines of facility local2 in the system log files
// (eventlog.h). The current one counts from the last scriptsLogClear on.
// The clear mark ("<inode> <offset>" of the system log at the clear) is the
// system's own: it lives in the private runtime folder.
#define PDU_SCRIPTS_LOG_CLEARED_PATH PDU_PRIVATE_RUN_DIR "/scripts_log_cleared"
// The current scripts log into path (replaced). 0 written; -1 when a log
// file that is there cannot be read or path cannot be written.
int mergeCurrentScriptsLogs(const char* path);
// The scripts lines of the compressed archives, oldest first, into path as
// text. 0 written; -1 when there is no archive or one cannot be read.
int mergeCompressedScriptsLogs(const char* path);
// Starts the current scripts log afresh; the system log itself is kept. 0;
// -1 when the clear mark could not be stored.
int scriptsLogClear();
// True for a line of the scripts log (its facility word is "local2.<prio>").
bool scriptsLogLineIs(const char* line, size_t length);

// One line in the scripts log (facility local2) under source:
// "source[pid]: text".
void script_log(int priority, const char* source, const char* format, ...) __attribute__((format(printf, 3, 4)));
