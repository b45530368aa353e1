// Names and comments operators store: outlet, unit, input, device, door,
// zone and card-holder names, users' and profiles' comments, the
// controller's information. They reach terminals, pages, logs, traps and
// mails as they are, so every front end refuses a control character in one
// (its own usual error for a bad value); the console shows the ones an older
// file may still hold escaped.
#pragma once

#include <string>
#include <string_view>

// True when no byte of text is a control character (below 0x20, or 0x7F).
// Bytes from 0x80 up pass: they are UTF-8 letters.
bool pduLabelIsPlain(std::string_view text);

// text with each control character written as "\xHH" (two lowercase hex
// digits), for showing on a terminal.
std::string pduLabelEscaped(std::string_view text);
