// Switching services of the service list on and off (pdu/default_services.h).

#include <cstring>

#include "pdu/default_services.h"
#include "pdu/files.h"
#include "pdu/paths.h"

namespace {

// The part after the last slash, or the whole text when it has none: "/opt/x/svc" gives "svc".
const char* baseName(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// True when the base name of program equals any non-null entry of names, so a module named with a
// folder still matches a bare name.
bool listed(const char* program, const char* const* names, int count)
{
    for (int i = 0; i < count; ++i)
        if (names[i] && strcmp(baseName(program), names[i]) == 0) return true;
    return false;
}

}  // namespace

int pduServicesEnableStateSetByNames(int enable, const char* const* names, int count)
{
    // Bad arguments return -1 before the list is read; a count of 0 matches nothing, yet the list
    // is still written back.
    if (!names || count < 0) return -1;
    JsonReadSession session;
    if (jsonSettingsReadOpen(&session, PDU_SERVICE_LIST) != PDU_FILE_OK) {
        jsonReadSessionClose(&session);
        return PDU_FILE_IO_ERROR;
    }
    cJSON* root = session.root;
    // Taking root from the session keeps its close from freeing the tree; from here each return
    // must delete root itself.
    session.root = nullptr;
    jsonReadSessionClose(&session);
    cJSON* modules = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, "config"), "modules");
    if (!cJSON_IsArray(modules)) {
        cJSON_Delete(root);
        return PDU_FILE_IO_ERROR;
    }
    cJSON* module = nullptr;
    cJSON_ArrayForEach(module, modules)
    {
        const cJSON* name = cJSON_GetObjectItemCaseSensitive(module, "name");
        if (!cJSON_IsString(name) || !listed(name->valuestring, names, count)) continue;
        cJSON* state = cJSON_CreateBool(enable != 0);
        // An existing flag is replaced where it stands; a module without one gets it appended.
        if (cJSON_HasObjectItem(module, "enabled"))
            cJSON_ReplaceItemInObjectCaseSensitive(module, "enabled", state);
        else
            cJSON_AddItemToObject(module, "enabled", state);
    }
    // Any nonzero write result becomes PDU_FILE_FAILURE; the tree is freed either way.
    int rc = jsonWriteFile(PDU_SERVICE_LIST, root);
    cJSON_Delete(root);
    return rc == 0 ? 0 : PDU_FILE_FAILURE;
}
