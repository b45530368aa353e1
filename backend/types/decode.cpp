#include "types/decode.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Above 2^53 a double no longer holds every integer.
constexpr double kExactDoubleMax = 9007199254740992.0;

// "-"? digits, nothing else: a literal that names an integer exactly.
bool isIntegerLiteral(const char* text)
{
    if (*text == '-') ++text;
    if (!*text) return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

// What the reader checks and collects in the text before cJSON parses it.
// cJSON itself takes every byte up to a space for white space (NUL too),
// copies control bytes into strings, and cuts a string at an escaped NUL; it
// holds numbers only as doubles.
struct Scan {
    size_t badControl = std::string_view::npos;  // offset of a control byte JSON does not allow
    size_t escapedNul = std::string_view::npos;  // offset of an escaped NUL in a string
    std::vector<std::string_view> numbers;       // the number literals, in order
};

bool isNumberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

Scan scan(std::string_view text)
{
    Scan out;
    bool inString = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (inString) {
            if (c < 0x20) {
                out.badControl = i;
                return out;
            }
            if (escaped) {
                escaped = false;
                if (c == 'u' && text.substr(i + 1, 4) == "0000" && out.escapedNul == std::string_view::npos) {
                    out.escapedNul = i - 1;
                }
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t end = i + 1;
            while (end < text.size() && isNumberByte(text[end])) {
                ++end;
            }
            out.numbers.push_back(text.substr(i, end - i));
            i = end - 1;
        } else if (c < 0x20 && !isSpace(static_cast<char>(c))) {
            out.badControl = i;
            return out;
        }
    }
    return out;
}

// Walks the parsed values in text order: each number gets its literal (in
// valuestring, which cJSON leaves unused for numbers and frees with the
// node), and each object is checked for a key given twice (cJSON would keep
// both and answer the first). false with the error text.
bool attach(cJSON* value, const std::vector<std::string_view>& numbers, size_t* next, std::string* error)
{
    if (cJSON_IsNumber(value)) {
        if (*next < numbers.size() && !value->valuestring) {
            const std::string_view literal = numbers[(*next)++];
            char* copy = static_cast<char*>(cJSON_malloc(literal.size() + 1));
            if (copy) {
                std::memcpy(copy, literal.data(), literal.size());
                copy[literal.size()] = '\0';
                // Only the literal cJSON read this number from.
                if (std::strtod(copy, nullptr) == value->valuedouble) {
                    value->valuestring = copy;
                } else {
                    cJSON_free(copy);
                }
            }
        }
        return true;
    }
    if (cJSON_IsObject(value)) {
        std::set<std::string_view> keys;
        for (const cJSON* child = value->child; child; child = child->next) {
            if (child->string && !keys.insert(child->string).second) {
                *error = std::string("duplicate key \"") + child->string + "\"";
                return false;
            }
        }
    }
    if (cJSON_IsObject(value) || cJSON_IsArray(value)) {
        for (cJSON* child = value->child; child; child = child->next) {
            if (!attach(child, numbers, next, error)) {
                return false;
            }
        }
    }
    return true;
}

// The member, or null: absent (or null) and required is an error.
bool present(const cJSON* object, const char* key, Need need, const cJSON** v, std::string* error)
{
    *v = Member(object, key);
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
    cJSON_Delete(root_);
    root_ = nullptr;
    size_t start = 0;
    while (start < text.size() && isSpace(text[start])) {
        ++start;
    }
    if (start == text.size()) {
        *error = "unexpected end of JSON input";
        return false;
    }
    const Scan scanned = scan(text);
    if (const size_t bad = scanned.badControl; bad != std::string_view::npos) {
        char what[64];
        std::snprintf(what, sizeof what, "invalid character '\\x%02x' at offset %zu",
                      static_cast<unsigned char>(text[bad]), bad);
        *error = what;
        return false;
    }
    // A NUL would cut the text short wherever it went.
    if (scanned.escapedNul != std::string_view::npos) {
        *error = "invalid escape \\u0000 at offset " + std::to_string(scanned.escapedNul);
        return false;
    }
    const char* end = nullptr;
    root_ = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false);
    size_t offset = end && end >= text.data() ? static_cast<size_t>(end - text.data()) : 0;
    if (!root_) {
        *error = "invalid JSON at offset " + std::to_string(offset);
        return false;
    }
    while (offset < text.size() && isSpace(text[offset])) {
        ++offset;
    }
    if (offset < text.size()) {
        cJSON_Delete(root_);
        root_ = nullptr;
        *error = "invalid JSON after the value at offset " + std::to_string(offset);
        return false;
    }
    size_t next = 0;
    if (!attach(root_, scanned.numbers, &next, error)) {
        cJSON_Delete(root_);
        root_ = nullptr;
        return false;
    }
    return true;
}

bool IntegerOf(const cJSON* v, int64_t* out)
{
    if (!cJSON_IsNumber(v)) return false;
    if (const char* literal = v->valuestring; literal && isIntegerLiteral(literal)) {
        const char* end = literal + std::strlen(literal);
        const auto [stop, ec] = std::from_chars(literal, end, *out);
        return ec == std::errc() && stop == end;
    }
    const double d = v->valuedouble;
    if (d != std::floor(d) || std::fabs(d) > kExactDoubleMax) return false;
    *out = static_cast<int64_t>(d);
    return true;
}

bool UnsignedOf(const cJSON* v, uint64_t* out)
{
    if (!cJSON_IsNumber(v)) return false;
    if (const char* literal = v->valuestring; literal && isIntegerLiteral(literal)) {
        if (literal[0] == '-') {
            if (std::strcmp(literal, "-0") != 0) return false;
            *out = 0;
            return true;
        }
        const char* end = literal + std::strlen(literal);
        const auto [stop, ec] = std::from_chars(literal, end, *out);
        return ec == std::errc() && stop == end;
    }
    const double d = v->valuedouble;
    if (d != std::floor(d) || d < 0 || d > kExactDoubleMax) return false;
    *out = static_cast<uint64_t>(d);
    return true;
}

std::string NumberText(const cJSON* v)
{
    if (v && v->valuestring && cJSON_IsNumber(v)) return v->valuestring;
    char number[32];
    std::snprintf(number, sizeof number, "%g", v ? v->valuedouble : 0.0);
    return number;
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

bool GetInt(const cJSON* object, const char* key, int64_t* out, std::string* error, Need need)
{
    const cJSON* v = nullptr;
    if (!present(object, key, need, &v, error)) return false;
    if (!v) return true;
    if (!cJSON_IsNumber(v)) return mismatch(v, key, "int", error);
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
