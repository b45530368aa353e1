// webd's JSON request bodies: the document reader (exactly one value) and
// the member readers the routes decode their bodies with, tried on every
// member of every object of the document as each kind.
//
// Checks: what reads as an int is a whole number, what reads as a number is
// finite, and a failed read says why; an accepted document has no key twice
// in an object, is UTF-8 to the C library's converter, has every number
// written as JSON's grammar has it, and a number read as an integer reads
// back as its own text (when written as one) or as its double (up to 2^53).
#include <iconv.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "types/decode.h"

namespace {

// An integer literal without its leading zeros, "-0" as "0".
std::string canonical(std::string text)
{
    const bool negative = !text.empty() && text[0] == '-';
    std::string digits = text.substr(negative ? 1 : 0);
    const size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "0" : digits.substr(first);
    return negative && digits != "0" ? "-" + digits : digits;
}

// The whole text converts from UTF-8 to UTF-32.
bool utf8(std::string_view text)
{
    static iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::vector<char> out(text.size() * 4 + 4);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* to = out.data();
    size_t outLeft = out.size();
    return iconv(cd, &in, &inLeft, &to, &outLeft) != (size_t)-1 && inLeft == 0;
}

void walk(const cJSON* value, int depth)
{
    if (depth > 64) return;
    std::string error;
    // (std::regex recurses per byte: long literals are left to the readers.)
    if (cJSON_IsNumber(value) && value->valuestring && std::strlen(value->valuestring) <= 64) {
        static const std::regex grammar(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
        FUZZ_CHECK(std::regex_match(value->valuestring, grammar), "number %s taken", value->valuestring);
    }
    json::ExpectObject(value, "body", &error);
    json::ExpectArray(value, "list", &error);
    if (cJSON_IsNumber(value)) {
        int64_t i = 0;
        uint64_t u = 0;
        const std::string text = json::NumberText(value);
        const bool plain = text.find_first_of(".eE") == std::string::npos;
        if (json::IntegerOf(value, &i)) {
            FUZZ_CHECK(plain ? std::to_string(i) == canonical(text) : (double)i == value->valuedouble,
                       "int %lld from %s", (long long)i, text.c_str());
        }
        if (json::UnsignedOf(value, &u)) {
            FUZZ_CHECK(plain ? std::to_string(u) == canonical(text) : (double)u == value->valuedouble,
                       "uint %llu from %s", (unsigned long long)u, text.c_str());
        }
    }
    if (cJSON_IsObject(value)) {
        std::set<std::string> keys;
        for (const cJSON* m = value->child; m; m = m->next) {
            FUZZ_CHECK(m->string == nullptr || keys.insert(m->string).second, "key \"%s\" twice", m->string);
        }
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
                int64_t exact = 0;
                FUZZ_CHECK(m == nullptr || (json::IntegerOf(m, &exact) && exact == i), "int %lld from %s", (long long)i,
                           json::NumberText(m).c_str());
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
    FUZZ_CHECK(utf8(std::string_view(reinterpret_cast<const char*>(data), size)), "a text that is no UTF-8 taken");
    walk(doc.Root(), 0);
    return 0;
}
