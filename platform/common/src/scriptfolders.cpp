// Folders of the user scripts (pdu/scriptfolders.h).
#include "pdu/scriptfolders.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "pdu/scripts.h"

bool scriptNameIsValid(const char* name)
{
    if (!name) {
        return false;
    }
    // The stored files' rule (one plain file name) and a Python script's name.
    const size_t n = std::strlen(name);
    return scriptIsFileNameSafe(name) && n >= 4 && n <= kScriptNameMax && strcasecmp(name + n - 3, ".py") == 0;
}

int scriptGetBaseDirPath(char* buffer, size_t size, const char* scriptName)
{
    if (!buffer || size == 0 || !scriptNameIsValid(scriptName)) {
        return -1;
    }
    const int n = std::snprintf(buffer, size, "%s/%s", PDU_SCRIPT_DATA_DIR, scriptName);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}
