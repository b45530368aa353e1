// Folders of the user scripts: "/home/scriptuser/scripts" holds the script
// files, "/home/scriptuser/data/<script>" each enabled script's own folder,
// owned by the account "scriptuser".
#pragma once

#include <cstddef>

#define PDU_SCRIPT_USER "scriptuser"
// The account's home holds both: the account may put anything at their
// names, so root reaches them from the home folder opened itself (home is in
// a folder of root's), never by a path that passes them.
#define PDU_SCRIPT_HOME_DIR "/home/scriptuser"
#define PDU_SCRIPT_FILES_NAME "scripts"
#define PDU_SCRIPT_DATA_NAME "data"
#define PDU_SCRIPT_FILES_DIR PDU_SCRIPT_HOME_DIR "/" PDU_SCRIPT_FILES_NAME
#define PDU_SCRIPT_DATA_DIR PDU_SCRIPT_HOME_DIR "/" PDU_SCRIPT_DATA_NAME
constexpr size_t kScriptNameMax = 50;

// A new script's name: a name the stored files' rule (scriptIsFileNameSafe)
// passes, of 4 to 50 bytes ending in ".py" (any case).
bool scriptNameIsValid(const char* name);

// Fills buffer with the folder of the script ("/home/scriptuser/data/<name>").
// 0 when it fits; -1 for a name that breaks the rule or a buffer too small.
int scriptGetBaseDirPath(char* buffer, size_t size, const char* scriptName);
