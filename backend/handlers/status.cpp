// Small status routes: software revision, unit identity, fixed update states.

#include <cJSON.h>

#include <cstdio>
#include <cstdlib>

#include "datasources/datasources.h"
#include "handlers/handlers.h"
#include "utils/utils.h"

namespace handlers {
namespace {

// Takes ownership of object and deletes it in every case; a null object or a failed print answers
// 500, and the printed text is freed once sent.
void replyObject(web::Response& w, cJSON* object)
{
    // A null object from a failed cJSON_CreateObject skips printing and falls into the 500 branch.
    char* text = object ? cJSON_PrintUnformatted(object) : nullptr;
    cJSON_Delete(object);
    if (!text) {
        web::Error(w, "json: unable to encode the reply", 500);
        return;
    }
    web::Json(w, text);
    std::free(text);
}

}  // namespace

void handleSwRevisionGet(web::Response& w, const web::Request&, const std::string&)
{
    std::string version = datasources::GetDeviceSwverString();
    // An empty revision is reported as "unknown" rather than as an empty string.
    if (version.empty()) {
        version = "unknown";
    }
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "sw_rev", version.c_str());
    replyObject(w, object);
}

void handlePinfoGet(web::Response& w, const web::Request& r, const std::string&)
{
    int64_t num = 0;
    std::string error;
    // A missing or non-numeric num answers 417 with the parser's message, which is also written to
    // stderr.
    if (!utils::QueryParameterNumericGet(r, "num", &num, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        web::Error(w, error, 417);
        return;
    }
    datasources::CpduInfo info;
    bool noSuchUnit = false;
    if (!datasources::CpduInfoGet(num, &info, &error, &noSuchUnit)) {
        // noSuchUnit separates a bad unit number (400) from a failure to read the unit (500).
        web::Error(w, error, noSuchUnit ? 400 : 500);
        return;
    }
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "name", info.Name.c_str());
    cJSON_AddStringToObject(object, "ver", info.Version.c_str());
    cJSON_AddStringToObject(object, "model", info.Model.c_str());
    replyObject(w, object);
}

void handleDfwuStateGet(web::Response& w, const web::Request&, const std::string&)
{
    // The reply is fixed: no device update is ever reported as in progress.
    web::Json(w, R"({"updating":false,"state":"","progress":0})");
}

void handlePfwuStateGet(web::Response& w, const web::Request&, const std::string&)
{
    // The reply is the same fixed text as in handleDfwuStateGet.
    web::Json(w, R"({"updating":false,"state":"","progress":0})");
}

}  // namespace handlers
