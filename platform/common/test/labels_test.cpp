// Names and comments as UTF-8: the rule every front end applies to a new
// name, the form pages show a stored one in, and cuts to a fixed field that
// keep the last character whole.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "pdu/labels.h"
#include "pdu/util.h"

TEST(Labels, PlainNamesAreUtf8WithoutControlCharacters)
{
    const struct {
        const char* text;
        bool plain;
    } cases[] = {
        {"Rack A", true},
        {"", true},
        {"\xd0\x94\xd0\xb2\xd0\xb5\xd1\x80\xd1\x8c", true},  // Cyrillic
        {"\xe2\x82\xac 5", true},                            // euro sign
        {"\xf0\x9f\x94\x8c", true},                          // a four-byte character
        {"a\x1b[2Jb", false},
        {"a\x7f", false},
        {"\xfc"
         "ber",
         false},                      // ISO 8859-1
        {"\xc3", false},              // cut inside a character
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xe2\x82", false},
    };
    // The empty string counts as plain. ESC and DEL are refused as control bytes, and every
    // malformed sequence is refused: Latin-1 bytes, a cut character, an overlong form, a
    // surrogate, and a code point above U+10FFFF.
    for (const auto& c : cases) EXPECT_EQ(pduLabelIsPlain(c.text), c.plain) << c.text;
}

TEST(Labels, ShownFormReplacesEachByteThatIsNoUtf8)
{
    EXPECT_EQ(pduUtf8Shown("\xfc"
                           "ber"),
              "\xef\xbf\xbd"
              "ber");
    // A cut three-byte sequence gives one U+FFFD (EF BF BD) per stray byte, so two replacements
    // here, not one.
    EXPECT_EQ(pduUtf8Shown("a\xe2\x82"
                           "b"),
              "a\xef\xbf\xbd\xef\xbf\xbd"
              "b");
    // BEL is valid UTF-8, so the shown form keeps it even though pduLabelIsPlain would refuse it.
    EXPECT_EQ(pduUtf8Shown("\xe2\x82\xac\x07"), "\xe2\x82\xac\x07") << "only bytes that are no UTF-8 change";
}

TEST(Labels, CutsKeepTheLastCharacterWhole)
{
    const std::string euros = "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
                              "x";  // 19 bytes
    EXPECT_EQ(pduUtf8Cut(euros, 19), 19u);
    // Each euro is 3 bytes, so the sixth occupies bytes 15 to 17; limits 16 and 17 fall inside it
    // and the cut falls back to 15, while 18 ends exactly after it.
    EXPECT_EQ(pduUtf8Cut(euros, 16), 15u);
    EXPECT_EQ(pduUtf8Cut(euros, 17), 15u);
    EXPECT_EQ(pduUtf8Cut(euros, 18), 18u);
    EXPECT_EQ(pduUtf8Cut("\xfc\xfc\xfc", 2), 2u) << "a byte that is no UTF-8 counts as one";
    // "Serveur " is 8 bytes and the é takes bytes 8 and 9, so a limit of 9 drops it.
    EXPECT_EQ(pduUtf8Prefix("Serveur \xc3\xa9lectrique", 9), "Serveur ");
    // The prefix stops at the embedded NUL even though the string holds 5 bytes.
    EXPECT_EQ(pduUtf8Prefix(std::string("ab\0cd", 5), 9), "ab");

    char field[17];
    // A 17-byte field holds 16 bytes plus the terminator; 16 falls inside the sixth euro, so 15
    // bytes are copied.
    pduCopyField(field, euros.c_str());
    EXPECT_EQ(std::string(field), euros.substr(0, 15));
    char name[21];
    // "Stromschiene Nord 1" is 19 bytes, and the ü would end at byte 21, one past the 20 that fit
    // before the terminator, so it is dropped.
    pduCopyField(name, "Stromschiene Nord 1\xc3\xbc");
    EXPECT_STREQ(name, "Stromschiene Nord 1");
    pduCopyField(name, "Prise \xc3\xa9lectrique");
    EXPECT_STREQ(name, "Prise \xc3\xa9lectrique") << "what fits stays whole";
}

namespace {

std::string formatted(size_t size, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The format attribute lets the compiler check the arguments against the format; the size passed
// must not exceed the 64-byte buffer.
std::string formatted(size_t size, const char* format, ...)
{
    char field[64];
    va_list args;
    va_start(args, format);
    pduFormatField(field, static_cast<unsigned>(size), format, args);
    va_end(args);
    return field;
}

}  // namespace

TEST(Labels, FormattedFieldsCutAtACharacterBoundary)
{
    // "Card 7,Jürgen added": the ü (2 bytes) at the cut goes whole.
    EXPECT_EQ(formatted(10, "Card %d,%s added", 7, "J\xc3\xbcrgen"), "Card 7,J");
    // "Card 7,J" is 8 bytes. Size 9 fits it exactly, and size 10 leaves room for only one byte of
    // the two-byte ü, so both give the same result.
    EXPECT_EQ(formatted(9, "Card %d,%s added", 7, "J\xc3\xbcrgen"), "Card 7,J");
    EXPECT_EQ(formatted(11, "Card %d,%s added", 7, "J\xc3\xbcrgen"), "Card 7,J\xc3\xbc");
    EXPECT_EQ(formatted(64, "Card %d,%s added", 7, "J\xc3\xbcrgen"), "Card 7,J\xc3\xbcrgen added");
    // Size 1 leaves room only for the terminator.
    EXPECT_EQ(formatted(1, "%s", "x"), "");
    char field[10];
    pduPrintField(field, sizeof field, "Card %d,%s added", 7, "J\xc3\xbcrgen");
    EXPECT_STREQ(field, "Card 7,J") << "the arguments themselves";
}
