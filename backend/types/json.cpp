/*
 * Produces JSON text: number formatting, string quoting, base64, and a Writer that builds a
 * document from calls made in document order. Writer keeps the stack hasItems_, one flag per open
 * object or array, which tells separate() whether a comma is due. afterKey_ lets the value that
 * follows a Key sit right after its colon. A NaN or infinite number is written as 0 and records
 * the first error; after that, Take returns an empty string.
 */
#include "types/json.h"

#include <charconv>
#include <cmath>

#include "pdu/labels.h"

namespace json {
namespace {

// Exponent as "e-7" / "e+21" rather than "e-07".
void tidyExponent(std::string* text)
{
    // Drops leading zeros of the exponent after e and its sign, keeping one digit: 1e-07 becomes
    // 1e-7, 1e+00 becomes 1e+0.
    const size_t e = text->find('e');
    // No exponent, or nothing after its sign, leaves the text as it is.
    if (e == std::string::npos || e + 2 >= text->size()) return;
    size_t digits = e + 2;
    while (digits + 1 < text->size() && (*text)[digits] == '0') text->erase(digits, 1);
}

template <typename T>
bool format(T value, double smallest, std::string* text)
{
    // NaN and infinities have no JSON form; false lets the Writer record the error.
    if (!std::isfinite(value)) return false;
    const double magnitude = std::fabs(static_cast<double>(value));
    // Zero and magnitudes in [smallest, 1e21) are written in fixed notation and all others in
    // scientific: 123.5 stays 123.5, 1e-7 gives 1e-7, 1e21 gives 1e+21.
    const bool scientific = magnitude != 0 && (magnitude < smallest || magnitude >= 1e21);
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                   scientific ? std::chars_format::scientific : std::chars_format::fixed);
    if (ec != std::errc()) return false;
    text->assign(buffer, end);
    if (scientific) tidyExponent(text);
    return true;
}

std::string unsupported(double value)
{
    if (std::isnan(value)) return "json: unsupported value: NaN";
    return value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

}  // namespace

bool FormatDouble(double value, std::string* text) { return format(value, 1e-6, text); }

// Formats as float, so to_chars gives the float's shortest text: 0.1f gives 0.1, not the longer
// digits of its double value.
bool FormatFloat(float value, std::string* text) { return format(value, 1e-6, text); }

namespace {

// Appends s as a JSON string. Runs of characters that need no escape go in
// at once.
void appendQuoted(std::string& out, std::string_view s)
{
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size();) {
        size_t plain = i;
        while (plain < s.size()) {
            const auto p = static_cast<unsigned char>(s[plain]);
            // A plain run stops at control bytes, the quote, the backslash and every byte of 0x80
            // or above, all of which are handled below.
            if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
            ++plain;
        }
        if (plain > i) {
            out.append(s.data() + i, plain - i);
            i = plain;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const size_t n = pduUtf8Length(s, i);
            // A length of 0 makes only this one byte a fixed replacement sequence, and scanning
            // goes on at the next byte; otherwise the whole sequence is copied unchanged.
            if (n == 0) {
                out += "\xef\xbf\xbd";
                ++i;
            } else {
                out.append(s.data() + i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

}  // namespace

std::string Quote(std::string_view s)
{
    std::string out;
    // Room for the text and its two quotes; escapes can still grow it.
    out.reserve(s.size() + 2);
    appendQuoted(out, s);
    return out;
}

std::string Base64(std::string_view bytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 5 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Each full three-byte group packs into 24 bits, read out as four 6-bit alphabet indexes.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes remain: one byte gives two characters and ==, two bytes give three and =;
    // "M" gives TQ==.
    if (i < bytes.size()) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

void Writer::separate()
{
    // The value after a Key takes no comma; the key's own separate() already placed one.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // At top level, with nothing open, no comma is written. Inside a container the first item sets
    // its flag and each later item writes a comma first.
    if (!hasItems_.empty()) {
        if (hasItems_.back()) out_ += ',';
        hasItems_.back() = true;
    }
}

Writer& Writer::BeginObject()
{
    separate();
    out_ += '{';
    // A fresh flag, so the first member gets no comma; each EndObject pops it and needs its
    // matching BeginObject.
    hasItems_.push_back(false);
    return *this;
}

Writer& Writer::EndObject()
{
    out_ += '}';
    hasItems_.pop_back();
    return *this;
}

Writer& Writer::BeginArray()
{
    separate();
    out_ += '[';
    hasItems_.push_back(false);
    return *this;
}

Writer& Writer::EndArray()
{
    out_ += ']';
    hasItems_.pop_back();
    return *this;
}

Writer& Writer::Key(std::string_view key)
{
    separate();
    appendQuoted(out_, key);
    out_ += ':';
    // Makes the next value call skip its comma.
    afterKey_ = true;
    return *this;
}

Writer& Writer::String(std::string_view text)
{
    separate();
    appendQuoted(out_, text);
    return *this;
}

Writer& Writer::Bool(bool value)
{
    separate();
    out_ += value ? "true" : "false";
    return *this;
}

Writer& Writer::Int(int64_t value)
{
    separate();
    out_ += std::to_string(value);
    return *this;
}

Writer& Writer::Uint(uint64_t value)
{
    separate();
    out_ += std::to_string(value);
    return *this;
}

Writer& Writer::Double(double value)
{
    separate();
    std::string text;
    if (!FormatDouble(value, &text)) {
        // Only the first error is kept; the 0 keeps the text well formed, though Take discards it
        // anyway.
        if (error_.empty()) error_ = unsupported(value);
        text = "0";
    }
    out_ += text;
    return *this;
}

Writer& Writer::Float(float value)
{
    separate();
    std::string text;
    if (!FormatFloat(value, &text)) {
        if (error_.empty()) error_ = unsupported(value);
        text = "0";
    }
    out_ += text;
    return *this;
}

Writer& Writer::Null()
{
    separate();
    out_ += "null";
    return *this;
}

// Inserts text verbatim as one value, with its comma but no checking, so it must already be valid
// JSON.
Writer& Writer::Raw(std::string_view text)
{
    separate();
    out_ += text;
    return *this;
}

std::string Writer::Take()
{
    // Any recorded error makes the whole result empty; otherwise out_ is moved out, and the
    // Writer's text should not be used after that.
    if (!error_.empty()) return {};
    return std::move(out_);
}

}  // namespace json
