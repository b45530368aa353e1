// Decoding of JSON request bodies into the handlers' request types: one JSON
// value, members the type does not have ignored, a member of the wrong kind
// an error that names it. A missing or null member is left as it is, unless
// the route needs it: then it is an error that names it, so that a body that
// lacks it never acts on a zero.
#pragma once

#include <cJSON.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

// A parsed document, freed with the object.
class Document {
public:
    Document() = default;
    ~Document() { cJSON_Delete(root_); }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    // false with the error text when text is not exactly one JSON value as
    // RFC 8259 has it (pduJsonParseStrict: bytes that are no UTF-8, numbers
    // such as "069" or "1.", a control byte outside the white space, NUL too,
    // an escaped NUL in a string and a key given twice in an object are
    // errors). Numbers keep their literals for the exact integer readers below.
    bool Parse(std::string_view text, std::string* error);
    const cJSON* Root() const { return root_; }

private:
    cJSON* root_ = nullptr;
};

// Checks that value is an object (or null, which decodes to nothing); what
// names the target type in the error text.
bool ExpectObject(const cJSON* value, const char* what, std::string* error);
bool ExpectArray(const cJSON* value, const char* what, std::string* error);

enum class Need { Optional, Required };

// The member key of object into *out. Absent or null: true with *out
// unchanged when optional, the error "json: missing field "key"" when required.
bool GetInt(const cJSON* object, const char* key, int64_t* out, std::string* error, Need need = Need::Optional);
bool GetDouble(const cJSON* object, const char* key, double* out, std::string* error, Need need = Need::Optional);
bool GetBool(const cJSON* object, const char* key, bool* out, std::string* error, Need need = Need::Optional);
bool GetString(const cJSON* object, const char* key, std::string* out, std::string* error, Need need = Need::Optional);
// A number of a parsed Document as an integer, exactly as written: false
// when it is no integer or does not fit (a number written with a fraction
// or an exponent counts only up to 2^53, where doubles stop being exact).
bool IntegerOf(const cJSON* v, int64_t* out);
bool UnsignedOf(const cJSON* v, uint64_t* out);
// The number as written (for error texts).
std::string NumberText(const cJSON* v);

// The member itself, null when absent or JSON null.
const cJSON* Member(const cJSON* object, const char* key);
// false with the error text of a required member that is absent.
bool Missing(const char* key, std::string* error);

}  // namespace json
