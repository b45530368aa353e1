// webd's JSON request bodies: the document reader (exactly one value) and
// the member readers the routes decode their bodies with, tried on every
// member of every object of the document as each kind.
//
// Checks: what reads as an int is a whole number, what reads as a number is
// finite, and a failed read says why.
#include <cmath>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "types/decode.h"

namespace {

void walk(const cJSON* value, int depth)
{
    if (depth > 64) return;
    std::string error;
    json::ExpectObject(value, "body", &error);
    json::ExpectArray(value, "list", &error);
    if (cJSON_IsObject(value)) {
        const cJSON* member;
        cJSON_ArrayForEach(member, value)
        {
            if (member->string == nullptr) continue;
            const char* key = member->string;
            int64_t i = 0;
            double d = 0;
            bool b = false;
            std::string s;
            error.clear();
            if (json::GetInt(value, key, &i, &error)) {
                const cJSON* m = json::Member(value, key);
                FUZZ_CHECK(m == nullptr || (double)i == std::floor(m->valuedouble), "int %lld from %.17g", (long long)i,
                           m->valuedouble);
            } else {
                FUZZ_CHECK(!error.empty(), "GetInt failed without a reason");
            }
            error.clear();
            if (json::GetDouble(value, key, &d, &error))
                FUZZ_CHECK(std::isfinite(d), "number %g read", d);
            else
                FUZZ_CHECK(!error.empty(), "GetDouble failed without a reason");
            error.clear();
            if (!json::GetBool(value, key, &b, &error)) FUZZ_CHECK(!error.empty(), "GetBool failed without a reason");
            error.clear();
            if (!json::GetString(value, key, &s, &error))
                FUZZ_CHECK(!error.empty(), "GetString failed without a reason");
        }
    }
    const cJSON* child;
    if (cJSON_IsObject(value) || cJSON_IsArray(value)) cJSON_ArrayForEach(child, value) walk(child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    json::Document doc;
    std::string error;
    if (!doc.Parse(std::string_view(reinterpret_cast<const char*>(data), size), &error)) {
        FUZZ_CHECK(!error.empty() && doc.Root() == nullptr, "a failed parse without a reason");
        return 0;
    }
    FUZZ_CHECK(doc.Root() != nullptr, "parsed, but no document");
    walk(doc.Root(), 0);
    return 0;
}
