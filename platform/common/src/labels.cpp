/*
 * Checks, repairs, truncates and escapes UTF-8 byte strings. pduUtf8Length measures one
 * well-formed sequence, and the validity, display and prefix routines step through text with it,
 * while pduUtf8Cut reads lead and continuation bits directly. Control bytes below 0x20 and 0x7f
 * are refused by pduLabelIsPlain and written out as hex by pduLabelEscaped.
 */
#include "pdu/labels.h"

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

constexpr char kReplacement[] = "\xef\xbf\xbd";

}  // namespace

// Returns 0 for i past the end and for any ill-formed sequence; the second-byte bounds exclude
// overlong forms (C0, C1, E0 below A0, F0 below 90), surrogates (ED above 9F) and code points past
// U+10FFFF (F4 above 8F). Because at() yields 0 past the end, a truncated sequence fails its tail
// test.
size_t pduUtf8Length(std::string_view text, size_t i)
{
    const auto at = [&text](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned c = at(i);
    const auto tail = [&at](size_t k) { return at(k) >= 0x80 && at(k) <= 0xbf; };
    if (i >= text.size()) return 0;
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c <= 0xdf) return tail(i + 1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        const unsigned low = c == 0xe0 ? 0xa0 : 0x80, high = c == 0xed ? 0x9f : 0xbf;
        return at(i + 1) >= low && at(i + 1) <= high && tail(i + 2) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        const unsigned low = c == 0xf0 ? 0x90 : 0x80, high = c == 0xf4 ? 0x8f : 0xbf;
        return at(i + 1) >= low && at(i + 1) <= high && tail(i + 2) && tail(i + 3) ? 4 : 0;
    }
    return 0;
}

bool pduUtf8Valid(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const size_t n = pduUtf8Length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Each byte that starts no valid sequence becomes one kReplacement, so "\xe2\x82A" gives two
// replacements followed by "A".
std::string pduUtf8Shown(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = pduUtf8Length(text, i);
        if (n == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

// Returns the largest byte count up to max that splits no character; for "a\xc3\xa9" with max 2,
// byte 2 continues the character starting at 1, so the result is 1.
size_t pduUtf8Cut(std::string_view text, size_t max)
{
    if (text.size() <= max) return text.size();
    // The cut splits a character when the first byte cut away continues one
    // that starts at most three bytes before: that character goes too. Only
    // the byte after the cut is looked at, so a field's text may end there.
    const auto at = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    if ((at(max) & 0xc0) != 0x80) return max;
    for (size_t k = 1; k <= 3 && k <= max; ++k) {
        const unsigned c = at(max - k);
        if ((c & 0xc0) == 0x80) continue;
        const size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        return length > k ? max - k : max;
    }
    return max;
}

std::string pduUtf8Prefix(std::string_view text, size_t max)
{
    // Anything from the first NUL on is dropped before cutting.
    text = text.substr(0, text.find('\0'));
    return std::string(text.substr(0, pduUtf8Cut(text, max)));
}

bool pduLabelIsPlain(std::string_view text)
{
    for (const char c : text) {
        if (isControl(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return pduUtf8Valid(text);
}

// Each control byte becomes \x and two lowercase hex digits, e.g. tab as \x09; all other bytes,
// invalid UTF-8 included, pass through unchanged.
std::string pduLabelEscaped(std::string_view text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (!isControl(u)) {
            out.push_back(c);
            continue;
        }
        out += "\\x";
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 0x0f]);
    }
    return out;
}
