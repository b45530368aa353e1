// Folders of the user scripts (pdu/scriptfolders.h).
#include "pdu/scriptfolders.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

bool scriptNameIsValid(const char* name)
{
    if (!name) {
        return false;
    }
    const size_t n = std::strlen(name);
    if (n < 4 || n > kScriptNameMax || std::strstr(name, "..") || strcasecmp(name + n - 3, ".py") != 0) {
        return false;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p < 0x20 || *p == 0x7f || *p == '/') {
            return false;
        }
    }
    return true;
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
