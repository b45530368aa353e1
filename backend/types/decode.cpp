#include "types/decode.h"

#include <cmath>
#include <cstdio>

namespace json {
namespace {

const char* kindOf(const cJSON* v)
{
    if (cJSON_IsString(v)) return "string";
    if (cJSON_IsNumber(v)) return "number";
    if (cJSON_IsBool(v)) return "bool";
    if (cJSON_IsArray(v)) return "array";
    if (cJSON_IsObject(v)) return "object";
    return "value";
}

bool mismatch(const cJSON* v, const char* key, const char* type, std::string* error)
{
    *error = std::string("json: cannot unmarshal ") + kindOf(v) + " into field \"" + key + "\" of type " + type;
    return false;
}

}  // namespace

bool Document::Parse(std::string_view text, std::string* error)
{
    cJSON_Delete(root_);
    root_ = nullptr;
    size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' ||
                                   text[start] == '\r')) {
        ++start;
    }
    if (start == text.size()) {
        *error = "unexpected end of JSON input";
        return false;
    }
    const char* end = nullptr;
    root_ = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false);
    size_t offset = end && end >= text.data() ? static_cast<size_t>(end - text.data()) : 0;
    if (!root_) {
        *error = "invalid JSON at offset " + std::to_string(offset);
        return false;
    }
    while (offset < text.size() && (text[offset] == ' ' || text[offset] == '\t' || text[offset] == '\n' ||
                                    text[offset] == '\r')) {
        ++offset;
    }
    if (offset < text.size()) {
        cJSON_Delete(root_);
        root_ = nullptr;
        *error = "invalid JSON after the value at offset " + std::to_string(offset);
        return false;
    }
    return true;
}

bool ExpectObject(const cJSON* value, const char* what, std::string* error)
{
    if (!value || cJSON_IsNull(value) || cJSON_IsObject(value)) return true;
    *error = std::string("json: cannot unmarshal ") + kindOf(value) + " into value of type " + what;
    return false;
}

bool ExpectArray(const cJSON* value, const char* what, std::string* error)
{
    if (!value || cJSON_IsNull(value) || cJSON_IsArray(value)) return true;
    *error = std::string("json: cannot unmarshal ") + kindOf(value) + " into field \"" + what + "\" of type list";
    return false;
}

const cJSON* Member(const cJSON* object, const char* key)
{
    if (!cJSON_IsObject(object)) return nullptr;
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsNull(v) ? nullptr : v;
}

bool GetInt(const cJSON* object, const char* key, int64_t* out, std::string* error)
{
    const cJSON* v = Member(object, key);
    if (!v) return true;
    if (!cJSON_IsNumber(v)) return mismatch(v, key, "int", error);
    const double d = v->valuedouble;
    if (d != std::floor(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
        char number[32];
        std::snprintf(number, sizeof number, "%g", d);
        *error = std::string("json: cannot unmarshal number ") + number + " into field \"" + key + "\" of type int";
        return false;
    }
    *out = static_cast<int64_t>(d);
    return true;
}

bool GetDouble(const cJSON* object, const char* key, double* out, std::string* error)
{
    const cJSON* v = Member(object, key);
    if (!v) return true;
    if (!cJSON_IsNumber(v)) return mismatch(v, key, "number", error);
    if (!std::isfinite(v->valuedouble)) {
        *error = std::string("json: cannot unmarshal number into field \"") + key + "\": out of range";
        return false;
    }
    *out = v->valuedouble;
    return true;
}

bool GetBool(const cJSON* object, const char* key, bool* out, std::string* error)
{
    const cJSON* v = Member(object, key);
    if (!v) return true;
    if (!cJSON_IsBool(v)) return mismatch(v, key, "bool", error);
    *out = cJSON_IsTrue(v);
    return true;
}

bool GetString(const cJSON* object, const char* key, std::string* out, std::string* error)
{
    const cJSON* v = Member(object, key);
    if (!v) return true;
    if (!cJSON_IsString(v)) return mismatch(v, key, "string", error);
    *out = v->valuestring ? v->valuestring : "";
    return true;
}

}  // namespace json
