// Numbers of JSON texts as they are written, and the strict reader of JSON
// from outside. cJSON holds every number as a double, which stops holding
// every integer above 2^53 (card numbers of seven-byte readers go beyond),
// and takes a text with an escaped NUL, a key given twice, a stray control
// byte, bytes that are no UTF-8, a number with leading zeros ("069") or a
// point without digits ("1.") without a word. These routines scan the text
// beside cJSON's parse: they find what cJSON lets pass, and give each parsed
// number its literal (in the node's valuestring, which cJSON leaves unused
// for numbers and frees with the node), for the exact readers below.
#pragma once

#include <cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct PduJsonScan {
    static constexpr size_t kNone = std::string_view::npos;
    size_t badControl = kNone;              // offset of a control byte JSON does not allow
    size_t escapedNul = kNone;              // offset of an escaped NUL (\u0000) in a string
    size_t badUtf8 = kNone;                 // offset of the first byte that is no UTF-8
    size_t badNumber = kNone;               // offset of the first number not in JSON's form
    std::vector<std::string_view> numbers;  // the number literals, in text order
};

PduJsonScan pduJsonScan(std::string_view text);

// JSON from outside (request bodies), read as RFC 8259 has it: exactly one
// value with white space around it, UTF-8 throughout, numbers in JSON's own
// form, no control byte outside the white space, no escaped NUL (it would
// cut the text short wherever it went), no key twice in one object (cJSON
// would answer the first). The value with its numbers' literals attached,
// to be freed with cJSON_Delete; null with *error saying what is wrong and
// at which offset.
cJSON* pduJsonParseStrict(std::string_view text, std::string* error);

// Gives each number of root (parsed from the scanned text) its literal, in
// text order; a literal that does not read as the node's value is not given.
void pduJsonAttachLiterals(cJSON* root, const PduJsonScan& scanned);

// The first key given twice in one object of root, or null.
const char* pduJsonDuplicateKey(const cJSON* root);

// A number as an integer, exactly as written: false when it is no integer or
// does not fit (a number without its literal, or written with a fraction or
// an exponent, counts only up to 2^53, where doubles stop being exact).
bool pduJsonInteger(const cJSON* v, int64_t* out);
bool pduJsonUnsigned(const cJSON* v, uint64_t* out);
// The number as written, for error texts.
std::string pduJsonNumberText(const cJSON* v);
