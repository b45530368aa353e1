/*
 * Reads typed members out of parsed JSON objects for request decoding, with error texts in one
 * fixed "json: ..." form. Each Get accessor first calls present, which looks the member up through
 * Member, where JSON null counts as absent. Absence becomes an error only when the caller passes
 * Need::Required. A present member of the wrong kind goes to mismatch, which names the kind it
 * found through kindOf.
 */
#include "types/decode.h"

#include "pdu/jsonexact.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace json {
namespace {

// Names v's JSON kind for error texts; anything not matched here, JSON null for one, is called
// value.
const char* kindOf(const cJSON* v)
{
    if (cJSON_IsString(v)) return "string";
    if (cJSON_IsNumber(v)) return "number";
    if (cJSON_IsBool(v)) return "bool";
    if (cJSON_IsArray(v)) return "array";
    if (cJSON_IsObject(v)) return "object";
    return "value";
}

// Always false, so callers return its result directly; {"port":"80"} read as int gives: json:
// cannot unmarshal string into field "port" of type int.
bool mismatch(const cJSON* v, const char* key, const char* type, std::string* error)
{
    *error = std::string("json: cannot unmarshal ") + kindOf(v) + " into field \"" + key + "\" of type " + type;
    return false;
}

// The member, or null: absent (or null) and required is an error.
bool present(const cJSON* object, const char* key, Need need, const cJSON** v, std::string* error)
{
    *v = Member(object, key);
    // Short-circuits: a found member or an optional one succeeds, with *v left null when absent,
    // and only a required absent member reaches Missing, whose false comes back.
    return *v || need == Need::Optional || Missing(key, error);
}

}  // namespace

bool Missing(const char* key, std::string* error)
{
    *error = std::string("json: missing field \"") + key + "\"";
    return false;
}

bool Document::Parse(std::string_view text, std::string* error)
{
    // Frees any earlier tree first, so parsing twice into one Document does not leak; a failed
    // parse leaves Root() null.
    cJSON_Delete(root_);
    root_ = pduJsonParseStrict(text, error);
    return root_ != nullptr;
}

bool IntegerOf(const cJSON* v, int64_t* out) { return pduJsonInteger(v, out); }

bool UnsignedOf(const cJSON* v, uint64_t* out) { return pduJsonUnsigned(v, out); }

std::string NumberText(const cJSON* v) { return pduJsonNumberText(v); }

bool ExpectObject(const cJSON* value, const char* what, std::string* error)
{
    // Absent and JSON null pass, so an optional nested object decodes to nothing rather than to an
    // error.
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
    // A non-object, a null pointer included, has no members.
    if (!cJSON_IsObject(object)) return nullptr;
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsNull(v) ? nullptr : v;
}

bool GetInt(const cJSON* object, const char* key, int64_t* out, std::string* error, Need need)
{
    const cJSON* v = nullptr;
    if (!present(object, key, need, &v, error)) return false;
    // Optional and absent: success with *out untouched.
    if (!v) return true;
    if (!cJSON_IsNumber(v)) return mismatch(v, key, "int", error);
    // A number that is no exact integer or does not fit int64, such as 1.5 or 9223372036854775808,
    // fails here, and the error quotes the literal as written.
    if (!IntegerOf(v, out)) {
        *error = "json: cannot unmarshal number " + NumberText(v) + " into field \"" + key + "\" of type int";
        return false;
    }
    return true;
}

bool GetDouble(const cJSON* object, const char* key, double* out, std::string* error, Need need)
{
    const cJSON* v = nullptr;
    if (!present(object, key, need, &v, error)) return false;
    if (!v) return true;
    if (!cJSON_IsNumber(v)) return mismatch(v, key, "number", error);
    // A value that is not finite, as an overflowing literal could give, is refused rather than
    // passed on.
    if (!std::isfinite(v->valuedouble)) {
        *error = std::string("json: cannot unmarshal number into field \"") + key + "\": out of range";
        return false;
    }
    *out = v->valuedouble;
    return true;
}

bool GetBool(const cJSON* object, const char* key, bool* out, std::string* error, Need need)
{
    const cJSON* v = nullptr;
    if (!present(object, key, need, &v, error)) return false;
    if (!v) return true;
    if (!cJSON_IsBool(v)) return mismatch(v, key, "bool", error);
    *out = cJSON_IsTrue(v);
    return true;
}

bool GetString(const cJSON* object, const char* key, std::string* out, std::string* error, Need need)
{
    const cJSON* v = nullptr;
    if (!present(object, key, need, &v, error)) return false;
    if (!v) return true;
    if (!cJSON_IsString(v)) return mismatch(v, key, "string", error);
    *out = v->valuestring ? v->valuestring : "";
    return true;
}

}  // namespace json
