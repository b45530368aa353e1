// Numbers of JSON texts as they are written (pdu/jsonexact.h).
#include "pdu/jsonexact.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

// Above 2^53 a double no longer holds every integer.
constexpr double kExactDoubleMax = 9007199254740992.0;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNumberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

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

void attach(cJSON* value, const std::vector<std::string_view>& numbers, size_t* next)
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
        return;
    }
    if (cJSON_IsObject(value) || cJSON_IsArray(value)) {
        for (cJSON* child = value->child; child; child = child->next) attach(child, numbers, next);
    }
}

// The literal of v when it still names v's value (a caller may have set the
// number since the parse).
const char* literalOf(const cJSON* v)
{
    const char* literal = v->valuestring;
    if (!literal || !isIntegerLiteral(literal) || std::strtod(literal, nullptr) != v->valuedouble) return nullptr;
    return literal;
}

}  // namespace

PduJsonScan pduJsonScan(std::string_view text)
{
    PduJsonScan out;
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
                if (c == 'u' && text.substr(i + 1, 4) == "0000" && out.escapedNul == PduJsonScan::kNone) {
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
            while (end < text.size() && isNumberByte(text[end])) ++end;
            out.numbers.push_back(text.substr(i, end - i));
            i = end - 1;
        } else if (c < 0x20 && !isSpace(c)) {
            out.badControl = i;
            return out;
        }
    }
    return out;
}

void pduJsonAttachLiterals(cJSON* root, const PduJsonScan& scanned)
{
    size_t next = 0;
    if (root) attach(root, scanned.numbers, &next);
}

const char* pduJsonDuplicateKey(const cJSON* root)
{
    if (!root) return nullptr;
    if (cJSON_IsObject(root)) {
        std::set<std::string_view> keys;
        for (const cJSON* child = root->child; child; child = child->next) {
            if (child->string && !keys.insert(child->string).second) return child->string;
        }
    }
    if (cJSON_IsObject(root) || cJSON_IsArray(root)) {
        for (const cJSON* child = root->child; child; child = child->next) {
            if (const char* key = pduJsonDuplicateKey(child)) return key;
        }
    }
    return nullptr;
}

bool pduJsonInteger(const cJSON* v, int64_t* out)
{
    if (!cJSON_IsNumber(v)) return false;
    if (const char* literal = literalOf(v)) {
        const char* end = literal + std::strlen(literal);
        const auto [stop, ec] = std::from_chars(literal, end, *out);
        return ec == std::errc() && stop == end;
    }
    const double d = v->valuedouble;
    if (d != std::floor(d) || std::fabs(d) > kExactDoubleMax) return false;
    *out = static_cast<int64_t>(d);
    return true;
}

bool pduJsonUnsigned(const cJSON* v, uint64_t* out)
{
    if (!cJSON_IsNumber(v)) return false;
    if (const char* literal = literalOf(v)) {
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

std::string pduJsonNumberText(const cJSON* v)
{
    if (v && v->valuestring && cJSON_IsNumber(v)) return v->valuestring;
    char number[32];
    std::snprintf(number, sizeof number, "%g", v ? v->valuedouble : 0.0);
    return number;
}
