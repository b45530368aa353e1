// Numbers of JSON texts as they are written (pdu/jsonexact.h).
#include "pdu/jsonexact.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "pdu/labels.h"

namespace {

// Above 2^53 a double no longer holds every integer.
constexpr double kExactDoubleMax = 9007199254740992.0;

// Only space, tab, newline and carriage return count as whitespace, both around the value and
// between tokens.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that may continue a number once its first byte is seen; the run is taken greedily, so
// malformed forms such as "069" or "1.e5" stay one literal for isJsonNumber to reject.
bool isNumberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// A number as RFC 8259 writes it: "-"? ("0" | [1-9][0-9]*) ("." [0-9]+)?
// ([eE] [+-]? [0-9]+)?
bool isJsonNumber(std::string_view s)
{
    size_t i = 0;
    // Consumes a run of digits from i and reports whether it held at least one, so "1." fails at
    // the fraction.
    const auto digits = [&s, &i] {
        const size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > from;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else if (i >= s.size() || s[i] < '1' || s[i] > '9' || !digits()) {
        return false;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    // Anything left over rejects the literal: for "069" the zero branch stops at i=1 and "69"
    // remains.
    return i == s.size();
}

// "-"? digits, nothing else: a literal that names an integer exactly.
bool isIntegerLiteral(const char* text)
{
    // A lone "-" is left empty and refused, while "-0" passes; fractions and exponents such as
    // "1e3" are refused, so those numbers are read from the double instead.
    if (*text == '-') ++text;
    if (!*text) return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

// Walks the tree depth first in child order, which is the order the numbers appear in the text, so
// the nth number node is offered the nth literal the scan collected.
void attach(cJSON* value, const std::vector<std::string_view>& numbers, size_t* next)
{
    if (cJSON_IsNumber(value)) {
        // A node that already carries a valuestring is left as it is, and the index advances only
        // when a literal is taken.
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
    // Only all-digit literals are returned, and the strtod comparison drops a literal once the
    // double no longer equals the value it spells.
    if (!literal || !isIntegerLiteral(literal) || std::strtod(literal, nullptr) != v->valuedouble) return nullptr;
    return literal;
}

}  // namespace

// One pass over the raw text records the first offset of each fault cJSON would accept or misread,
// plus every number literal outside strings, in order. Multi-byte characters are skipped whole; a
// bad lead byte only records badUtf8, and the byte after it is then examined on its own.
PduJsonScan pduJsonScan(std::string_view text)
{
    PduJsonScan out;
    bool inString = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Only in strings in a valid text; outside one cJSON refuses it.
            const size_t length = pduUtf8Length(text, i);
            if (length == 0) {
                if (out.badUtf8 == PduJsonScan::kNone) out.badUtf8 = i;
            } else {
                // The loop's own ++i adds the last byte, so i lands just past the character.
                i += length - 1;
            }
            escaped = false;
            continue;
        }
        if (inString) {
            if (c < 0x20) {
                // A raw control byte inside a string ends the scan at once, leaving the other
                // fields as far as they got; callers check badControl first.
                out.badControl = i;
                return out;
            }
            if (escaped) {
                escaped = false;
                // i is on the 'u' here, so i - 1 is the backslash's offset; substr clamps its
                // count, so a text ending inside the escape simply fails the comparison.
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
            // A number starts at '-' or a digit outside a string, so digits inside keys never land
            // here; e.g. "1.5e+3," yields the literal "1.5e+3".
            size_t end = i + 1;
            while (end < text.size() && isNumberByte(text[end])) ++end;
            const std::string_view literal = text.substr(i, end - i);
            out.numbers.push_back(literal);
            if (!isJsonNumber(literal) && out.badNumber == PduJsonScan::kNone) out.badNumber = i;
            // Steps to the run's last byte so the loop's ++i resumes right after it.
            i = end - 1;
        } else if (c < 0x20 && !isSpace(c)) {
            // Below 0x20, only the four whitespace bytes may appear between tokens.
            out.badControl = i;
            return out;
        }
    }
    return out;
}

cJSON* pduJsonParseStrict(std::string_view text, std::string* error)
{
    size_t start = 0;
    while (start < text.size() && isSpace(static_cast<unsigned char>(text[start]))) {
        ++start;
    }
    // Empty or all-whitespace text is refused before any scanning.
    if (start == text.size()) {
        *error = "unexpected end of JSON input";
        return nullptr;
    }
    const PduJsonScan scanned = pduJsonScan(text);
    if (const size_t bad = scanned.badControl; bad != PduJsonScan::kNone) {
        char what[64];
        std::snprintf(what, sizeof what, "invalid character '\\x%02x' at offset %zu",
                      static_cast<unsigned char>(text[bad]), bad);
        *error = what;
        return nullptr;
    }
    if (scanned.escapedNul != PduJsonScan::kNone) {
        *error = "invalid escape \\u0000 at offset " + std::to_string(scanned.escapedNul);
        return nullptr;
    }
    // cJSON would store the bytes as they came: a name that no reader
    // shows as written, and that no text sent back finds again.
    if (scanned.badUtf8 != PduJsonScan::kNone) {
        *error = "invalid UTF-8 at offset " + std::to_string(scanned.badUtf8);
        return nullptr;
    }
    // cJSON would read "069" as 69 and "1." as 1.
    if (scanned.badNumber != PduJsonScan::kNone) {
        *error = "invalid number at offset " + std::to_string(scanned.badNumber);
        return nullptr;
    }
    const char* end = nullptr;
    // The explicit length, together with false for a terminating NUL, lets text be an unterminated
    // view; trailing bytes are checked below instead.
    cJSON* root = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false);
    // When cJSON sets end, it marks where parsing stopped and gives the reported offset; otherwise
    // 0 is reported.
    size_t offset = end && end >= text.data() ? static_cast<size_t>(end - text.data()) : 0;
    if (!root) {
        *error = "invalid JSON at offset " + std::to_string(offset);
        return nullptr;
    }
    // Skips whitespace after the value; any other byte left, as in "1 2", is an error.
    while (offset < text.size() && isSpace(static_cast<unsigned char>(text[offset]))) {
        ++offset;
    }
    if (offset < text.size()) {
        cJSON_Delete(root);
        *error = "invalid JSON after the value at offset " + std::to_string(offset);
        return nullptr;
    }
    // The message is built before cJSON_Delete because key points into the tree.
    if (const char* key = pduJsonDuplicateKey(root)) {
        *error = std::string("duplicate key \"") + key + "\"";
        cJSON_Delete(root);
        return nullptr;
    }
    // Literals are attached last, so only a tree that is returned gets them.
    pduJsonAttachLiterals(root, scanned);
    return root;
}

void pduJsonAttachLiterals(cJSON* root, const PduJsonScan& scanned)
{
    size_t next = 0;
    if (root) attach(root, scanned.numbers, &next);
}

// Returns the first name repeated within a single object, checking an object's own names before
// those of its children, or null. Names compare byte for byte, and the pointer lives as long as
// root.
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

// An attached literal is parsed exactly, so "9007199254740993", which the double rounds to 2^53,
// still yields ...993; a literal beyond the int64 range fails rather than falling back. Without a
// literal, the double must be integral and within 2^53; NaN and infinities fail the floor or range
// test.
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
        // from_chars for an unsigned type accepts no sign, so negatives are handled here: "-0"
        // means 0, and any other negative fails.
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
    // The double path likewise refuses fractions, negatives and values past 2^53, e.g. 1.5 or -1.
    if (d != std::floor(d) || d < 0 || d > kExactDoubleMax) return false;
    *out = static_cast<uint64_t>(d);
    return true;
}

// Prefers the attached literal as written; otherwise %g keeps six significant digits, so 1234567
// prints as "1.23457e+06", and a null v gives "0".
std::string pduJsonNumberText(const cJSON* v)
{
    if (v && v->valuestring && cJSON_IsNumber(v)) return v->valuestring;
    char number[32];
    std::snprintf(number, sizeof number, "%g", v ? v->valuedouble : 0.0);
    return number;
}
