// The panel font: printable ASCII, one bit a pixel, line height 12 with the
// base line 3 pixels above the bottom. Glyph advances follow the width table
// that places texts on the panel (3: space - 1 I f; 1: . : i; 6: Q Z;
// 7: M W m; 4: r t; 2: j l; 5: every other character), with one pixel between
// neighbouring glyphs.
#pragma once

#include <cstdint>

namespace panel {

constexpr int kFontLineHeight = 12;
constexpr int kFontBaseLine = 3;

struct Glyph {
    uint8_t width;
    uint8_t rows[kFontLineHeight];  // bit k: column k is ink
};

// The glyph of a character; characters outside printable ASCII draw as '?'.
const Glyph& fontGlyph(char c);

// Advance of one character by the width table.
int charWidth(char c);

// Width of a text: its characters' widths and one pixel between neighbours.
int textWidth(const char* text);

}  // namespace panel
