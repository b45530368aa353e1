// Names and comments operators store: outlet, unit, input, device, door,
// zone and card-holder names, users' and profiles' comments, the
// controller's information. They reach terminals, pages, logs, traps and
// mails as they are, so every front end refuses one that is no UTF-8 or
// holds a control character (its own usual error for a bad value). Older
// files may still hold such names: pages show the bytes that are no UTF-8
// as U+FFFD and the console shows control characters escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// True when text is UTF-8 and no character of it is a control character
// (below 0x20, or 0x7F).
bool pduLabelIsPlain(std::string_view text);

// text with each control character written as "\xHH" (two lowercase hex
// digits), for showing on a terminal.
std::string pduLabelEscaped(std::string_view text);

// The length of the UTF-8 character (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF) that starts at text[i]; 0 when the
// bytes there are none.
size_t pduUtf8Length(std::string_view text, size_t i);
bool pduUtf8Valid(std::string_view text);

// text as a page shows it: each byte that starts no character becomes U+FFFD.
std::string pduUtf8Shown(std::string_view text);

// The length of the longest start of text of at most max bytes that does
// not end inside a character, for text cut to a fixed size. Only the byte
// after the cut is looked at beyond it (text may be a field's max + 1 bytes).
size_t pduUtf8Cut(std::string_view text, size_t max);
// That start itself (text up to its terminator when it has one).
std::string pduUtf8Prefix(std::string_view text, size_t max);
