// settings-migrate's own parsers: version texts and the old card lists.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cards_old.h"
#include "migration.h"

namespace {

using migrate::versionCanonical;
using migrate::versionsCompare;
using migrate::versionStrToArray;

// Each case parses into an array prefilled with 9s, so a part the parser fails to write stays 9
// instead of reading as 0. Invalid cases check only the return value and ignore what is left in
// the array.
TEST(Versions, ParseStrictly)
{
    struct Case {
        const char* text;
        bool valid;
        uint8_t v[3];
    } const cases[] = {
        {"3.6.0", true, {3, 6, 0}},
        {"3.6.0.7", true, {3, 6, 0}},
        {"3.6.0-rc", true, {3, 6, 0}},
        {"3..6.0", true, {3, 6, 0}},  // runs of separators count as one
        {" 3.+6.0", true, {3, 6, 0}},
        {"255.255.255", true, {255, 255, 255}},
        {"3.4.0;reboot", true, {3, 4, 0}},  // valid, and written back as 3.4.0 only
        {"3.6", false, {}},
        {"3.256.0", false, {}},
        {"3.-1.0", false, {}},
        {"3.x.0", false, {}},
        {"", false, {}},
        {"...", false, {}},
        {"1234567890123.1.1", false, {}},
        // Only the first 16 characters count.
        {"000000000000003.6.0", false, {}},
        {"00000000003.6.09", true, {3, 6, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t v[3] = {9, 9, 9};
        // ASSERT leaves the whole test at the first wrong verdict, so the cases after it are not
        // run. EXPECT would keep going.
        ASSERT_EQ(versionStrToArray(c.text, v), c.valid);
        if (c.valid) {
            EXPECT_EQ(std::memcmp(v, c.v, 3), 0);
        }
    }
    // A null text must give false, even with no output array.
    EXPECT_FALSE(versionStrToArray(nullptr, nullptr));
}

// The cases show the convention: 1 when b is newer, -1 when a is newer, 0 when the first three
// parts match, and -2 when either side is missing or fails to parse.
TEST(Versions, CompareAndCanonicalForm)
{
    struct Case {
        const char* a;
        const char* b;
        int result;
    } const cases[] = {
        {"3.0.0", "3.6.0", 1},   {"3.6.0", "3.0.0", -1}, {"3.6.0", "3.6.0.1", 0}, {"2.9.9", "3.0.0", 1},
        {"3.1.10", "3.1.9", -1}, {"3.6", "3.7.0", -2},   {"3.7.0", nullptr, -2},  {"3.10.0", "3.9.0", -1},
    };
    for (const Case& c : cases) {
        // c.a is never null here, but c.b can be, so it is swapped for "(none)" before
        // concatenating.
        SCOPED_TRACE(std::string(c.a) + " " + (c.b ? c.b : "(none)"));
        EXPECT_EQ(versionsCompare(c.a, c.b), c.result);
    }
    char out[16];
    ASSERT_TRUE(versionCanonical("3.4.0;reboot", out, sizeof out));
    EXPECT_STREQ(out, "3.4.0");
    // The canonical form drops the leading zero, the '+' and the "-rc" suffix.
    ASSERT_TRUE(versionCanonical(" 03.+4.0-rc", out, sizeof out));
    EXPECT_STREQ(out, "3.4.0");
    EXPECT_FALSE(versionCanonical("3.4", out, sizeof out));
}

// Renders a parsed list as id[name] pairs, so one string compare checks the count, the order, the
// ids and the names together.
std::string cardsOf(const std::string& text)
{
    OldLockCardList list;
    // The length is passed explicitly, so text with an embedded NUL reaches the parser whole.
    lockCardsParse_old(text.data(), text.size(), &list);
    std::string out;
    for (int i = 0; i < list.count; ++i) {
        out += std::to_string(list.cards[i].cardID) + "[" + list.cards[i].name + "]";
    }
    return out;
}

// Lines with a signed, blank or malformed id are skipped, and so are lines missing either the id
// or the comma. Names are cut at 56 characters.
TEST(OldCardLists, Parse)
{
    const std::string name56(56, 'n');
    struct Case {
        std::string text;
        std::string cards;
    } const cases[] = {
        {"305,Guard 1\n12,A B C\n", "305[Guard 1]12[A B C]"},
        {"12,Name\r\n7,Other", "12[Name]7[Other]"},
        {"\n\n5,x\n\n", "5[x]"},
        {"12\n,Name\n13,ok\n", "13[ok]"},              // a number alone, a name alone: skipped
        {"9," + name56 + "z\n", "9[" + name56 + "]"},  // cut to 56
        {"4294967295,max\n4294967296,over\n", "4294967295[max]"},
        {"-5,neg\n+5,plus\n 5,blank\n5x,odd\n", "5[blank]"},
        {"6,\n", "6[]"},  // written by the old software for an empty name
        {"3,a,b\n", "3[a,b]"},
        {std::string("8,nul\0x\n", 8), "8[nul]"},
        {"{\"cards\":[]}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cardsOf(c.text), c.cards);
    }
    std::string many;
    // With 250 lines the parser keeps only 200. Card 199 holding id 199 shows that the first ones
    // are kept in order.
    for (int i = 0; i < 250; ++i) {
        many += std::to_string(i) + ",c\n";
    }
    OldLockCardList list;
    lockCardsParse_old(many.data(), many.size(), &list);
    EXPECT_EQ(list.count, 200);
    EXPECT_EQ(list.cards[199].cardID, 199u);
}

TEST(OldCardLists, FormatKeepsOneLinePerCard)
{
    OldLockCardList list{};
    list.count = 3;
    list.cards[0].cardID = 305;
    std::strcpy(list.cards[0].name, "Guard 1");
    list.cards[1].cardID = 12;
    std::strcpy(list.cards[1].name, "Ann\n99,Intruder");
    list.cards[2].cardID = 4294967295u;
    std::strcpy(list.cards[2].name, "Bob\r");
    const std::string text = lockCardsFormat_old(&list);
    // Each name ends at its first line break, so "Ann\n99,Intruder" cannot add a second card and
    // "Bob\r" loses its '\r'.
    EXPECT_EQ(text, "305,Guard 1\n12,Ann\n4294967295,Bob\n");
    EXPECT_EQ(cardsOf(text), "305[Guard 1]12[Ann]4294967295[Bob]");
}

}  // namespace
