// The shell: line splitting, the command index and the result texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd_handlers.h"
#include "clid_testkit.h"

namespace {

// Tests the shell layer: lineTokenize's quoting and limits, the djb2 command hash and index
// collisions, commandDispatch's result texts and line cutting, consoleShown's escaping, the
// shipped command table, the argument cursor, the output buffer and fileNameIsSafe. words() turns
// the tokenizer's malloc'd array into a string vector and frees it, so each case compares plain
// vectors; a null array with count 0 gives an empty vector. The dispatch test swaps in its own
// table through commandTableBuildFrom and rebuilds kCommandTable's index at its end, because the
// index is shared by the whole process.
std::vector<std::string> words(const char* line)
{
    uint16_t n = 0;
    char** w = lineTokenize(line, &n);
    std::vector<std::string> v(w, w + n);
    lineWordsFree(w, n);
    return v;
}

TEST(Tokenize, QuotesBlanksAndTabs)
{
    using V = std::vector<std::string>;
    const struct {
        const char* line;
        V expected;
    } cases[] = {
        {"help", V{"help"}},
        {"   help   ", V{"help"}},
        {"he lp", V{"he", "lp"}},
        {"'help'", V{"help"}},
        {"config export tftp \"my file.set\"", V{"config", "export", "tftp", "my file.set"}},
        // The single quote closes the double quote's group; the second double
        // quote opens one that runs to the end of the line.
        {"a \"b 'c\" d", V{"a", "b c d"}},
        {"x \"\" y", V{"x", "y"}},
        {"a\tb c", V{"a\tb", "c"}},
        {"     ", V{}},
        {"", V{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(words(c.line), c.expected) << c.line;
    }
    // A 2500-character word is cut to the 1999 characters a word may hold.
    const std::string longWord(2500, 'x');
    EXPECT_EQ(words(longWord.c_str()), V{std::string(1999, 'x')});
}

TEST(Tokenize, LinesOfManyWords)
{
    // A pasted line of 70,000 words: the first 65,535 (the count's limit)
    // are kept, in order.
    const struct {
        size_t typed, kept;
    } cases[] = {{1, 1}, {17, 17}, {65535, 65535}, {70000, 65535}};
    // Every word is followed by a blank, so the trailing blank also checks that no empty word is
    // added at the end.
    for (const auto& c : cases) {
        std::string line;
        for (size_t i = 0; i < c.typed; ++i) line += "w" + std::to_string(i) + " ";
        const std::vector<std::string> w = words(line.c_str());
        ASSERT_EQ(w.size(), c.kept) << c.typed;
        EXPECT_EQ(w.front(), "w0");
        EXPECT_EQ(w.back(), "w" + std::to_string(c.kept - 1));
    }
}

TEST(Index, HashAndLookup)
{
    // djb2 starts at 5381 and multiplies by 33 before adding each byte: for "a" that gives 5381 *
    // 33 + 97 = 177670.
    EXPECT_EQ(commandHash(""), 5381u);
    EXPECT_EQ(commandHash("a"), 5381u * 33 + 'a');
    ASSERT_TRUE(commandTableBuild());
    char* out = nullptr;
    const int n = commandDispatch("help misc", &out);
    ASSERT_NE(out, nullptr);
    // A positive result is the length of the text in *out.
    EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
    free(out);
}

int alpha(char**) { return 0; }
int beta(char**) { return 4; }

TEST(Index, EqualHashesAreToldApartByTheWord)
{
    // "Ez" and "FY" share one djb2 hash.
    ASSERT_EQ(commandHash("Ez"), commandHash("FY"));
    // The capacity of 3 fits the three inserted words. Ez and FY share a hash, and lookup tells
    // them apart by comparing the word.
    CommandIndex* index = commandIndexCreate(3);
    ASSERT_TRUE(commandIndexInsert(index, "Ez", alpha));
    ASSERT_TRUE(commandIndexInsert(index, "zzz", beta));
    EXPECT_EQ(commandIndexLookup(index, "Ez"), &alpha);
    EXPECT_EQ(commandIndexLookup(index, "FY"), nullptr) << "a word only its hash matches is unknown";
    ASSERT_TRUE(commandIndexInsert(index, "FY", beta));
    EXPECT_EQ(commandIndexLookup(index, "FY"), &beta);
    EXPECT_EQ(commandIndexLookup(index, "Ez"), &alpha);
    EXPECT_EQ(commandIndexLookup(index, "nope"), nullptr);
    commandIndexFree(index);
}

// A handler that leaves its own text: it is printed as it is, and the CMD_BAD_VALUE text is not.
int leavesText(char** out)
{
    *out = strdup("own text\n");
    return CMD_BAD_VALUE;
}
int code(char** out, int c)
{
    (void)out;
    return c;
}
int r0(char** o) { return code(o, 0); }
int r1(char** o) { return code(o, 1); }
int r7(char** o) { return code(o, 7); }
int r8(char** o) { return code(o, 8); }
// Returns CMD_EXIT after setting a text; dispatch then ends the session, and run reports <exit>
// without the text.
int r11(char** o)
{
    *o = strdup("not printed");
    return 11;
}
// 42 is no result code, so there is no text and nothing is printed.
int r42(char** o) { return code(o, 42); }

TEST(Dispatch, ResultTexts)
{
    const CommandEntry table[] = {{"t0", r0},   {"t1", r1},   {"t7", r7},          {"t8", r8},
                                  {"t11", r11}, {"t42", r42}, {"own", leavesText}, {"none", nullptr}};
    // Replaces the process index with these eight rows until commandTableBuild at the end restores
    // the real one. The null-handler row and the upper-case T0 both count as unknown.
    ASSERT_TRUE(commandTableBuildFrom(table, sizeof table / sizeof table[0]));
    const struct {
        const char* line;
        const char* text;
    } cases[] = {
        {"t0", "OK\n"},
        {"t1 a  b", "Command `t1 a  b` requires an argument\n"},
        {"t7", "Command is not supported yet\n"},
        {"t8", "You have no permission to use this command\n"},
        {"t11", "<exit>"},
        {"t42", ""},
        {"own", "own text\n"},
        {"none", "Unknown command\n"},
        {"T0", "Unknown command\n"},
        {"   ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clidtest::run("admin", c.line), c.text) << c.line;
    }
    // The result text repeats the typed line through %s, yet for a 403-byte line the printed text
    // stays within 255 bytes.
    const std::string longLine = "t1 " + std::string(400, 'y');
    EXPECT_LE(clidtest::run("admin", longLine).size(), 255u);
    // A long line of two-byte letters is cut between two of them.
    std::string letters = "t1 ";
    for (int i = 0; i < 200; ++i) letters += "\xc3\xa9";
    const std::string cut = clidtest::run("admin", letters);
    // The cut must fall between two-byte letters; a half letter left behind would show as the
    // replacement bytes.
    EXPECT_EQ(cut.find("\xef\xbf\xbd"), std::string::npos) << cut;
    ASSERT_TRUE(commandTableBuild());
}

TEST(Shown, ControlCharactersEscapedAndBytesThatAreNoUtf8AsReplacement)
{
    // ESC becomes the escape text \x1b and the newline stays. \xfc followed by plain letters is no
    // UTF-8 and is replaced, while the tab and the two-byte letter pass unchanged.
    EXPECT_EQ(consoleShown("Door\x1b[2J\n"), "Door\\x1b[2J\n");
    EXPECT_EQ(consoleShown("\xfc"
                           "ber\t\xc3\xa9"),
              "\xef\xbf\xbd"
              "ber\t\xc3\xa9");
}

TEST(Table, EveryRowHasAHandlerAndAUniqueWord)
{
    // 54 is the row count the header declares. j starts after i, so each pair of words is compared
    // once.
    ASSERT_EQ(kCommandTableSize, 54u);
    for (unsigned i = 0; i < kCommandTableSize; ++i) {
        ASSERT_NE(kCommandTable[i].handler, nullptr) << kCommandTable[i].word;
        for (unsigned j = i + 1; j < kCommandTableSize; ++j) {
            EXPECT_STRNE(kCommandTable[i].word, kCommandTable[j].word);
        }
    }
}

TEST(Args, CursorAndOutputBuffer)
{
    ASSERT_TRUE(commandTableBuild());
    char* out = nullptr;
    // The help handler reads one argument, and the cursor still points into this line after
    // commandDispatch returns.
    commandDispatch("help a b", &out);
    free(out);
    // The handler read "a"; "b" is left for whoever asks next.
    EXPECT_TRUE(argHasMore());
    char w[128] = {};
    EXPECT_STREQ(argNext(w, 127), "b");
    EXPECT_FALSE(argHasMore());
    // Past the last word argNext yields an empty string.
    EXPECT_STREQ(argNext(w, 127), "");

    OutputBuffer ob;
    // A room of 8 does not count the NUL: "12345" takes 5, "6789" fits only 3 of its 4, and with 0
    // left "x" adds nothing.
    char* start = outputBufferAlloc(&ob, 8);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(outputBufferPrintf(&ob, "%s", "12345"), 5);
    EXPECT_EQ(outputBufferPrintf(&ob, "%s", "6789"), 3) << "cut at the room";
    EXPECT_EQ(outputBufferPrintf(&ob, "%s", "x"), 0);
    EXPECT_STREQ(start, "12345678");
    free(start);
    // Asking for size 0 gives null.
    EXPECT_EQ(outputBufferAlloc(&ob, 0), nullptr);
}

TEST(FileNames, OnlyPlainNamesPass)
{
    // Blanks, dots and dashes inside a name pass. Slashes, parent paths, quotes, backquotes,
    // $(...), newlines, backslashes, a leading dash and the empty name fail.
    for (const char* good : {"a.set", "x.json", "log-2024.gz", "my file"}) {
        EXPECT_TRUE(fileNameIsSafe(good)) << good;
    }
    for (const char* bad :
         {"", "../etc/passwd", "a/b", "x$(touch /tmp/p)", "'x'", "a\"b", "a\nb", "-rf", "a`b`", "a\\b"}) {
        EXPECT_FALSE(fileNameIsSafe(bad)) << bad;
    }
}

}  // namespace
