// help: the manual, filtered by the rights of the signed-in user.

#include <cstring>
#include <string>

#include "cmd_handlers.h"
#include "help_text.h"
#include "pdu/rights.h"

namespace {

using clid::HelpLine;
using clid::HelpSection;

constexpr uint32_t kHelpBufferSize = 75000;
constexpr int kDescriptionColumn = 45;  // descriptions start in the 46th column

void appendPadded(OutputBuffer* ob, int used)
{
    // A prefix of 20 characters gets 25 spaces, so the description starts after column 45; a
    // prefix of 45 or more gets a single space.
    const int pad = used < kDescriptionColumn ? kDescriptionColumn - used : 1;
    outputBufferPrintf(ob, "%*s", pad, "");
}

// Pieces of a '\n'-separated text, each passed to fn.
template <typename Fn>
void eachPiece(const char* text, Fn fn)
{
    // Each piece excludes its '\n'. A trailing '\n' yields no empty last piece and an empty text
    // yields none at all, so "a\nb\n" gives "a" and "b".
    const char* p = text;
    while (*p) {
        const char* end = std::strchr(p, '\n');
        const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        fn(std::string(p, n));
        if (!end) {
            break;
        }
        p = end + 1;
    }
}

void appendLine(OutputBuffer* ob, const HelpLine& line)
{
    std::string last;
    bool first = true;
    // Every syntax piece but the last is printed on its own line once the next one is seen; the
    // last is held back to share a line with the description.
    eachPiece(line.syntax, [&](const std::string& piece) {
        if (!first) {
            outputBufferPrintf(ob, "    %s\r\n", last.c_str());
        }
        last = piece;
        first = false;
    });
    // A syntax of several pieces continues indented under its first line.
    const char* indent = std::strchr(line.syntax, '\n') ? "        " : "    ";
    // used takes the value outputBufferPrintf returns as the width already on the line, and the
    // first description piece is padded from it.
    int used = outputBufferPrintf(ob, "%s%s%s", indent, last.c_str(), line.colon ? ":" : "");
    bool firstDescription = true;
    eachPiece(line.description, [&](const std::string& piece) {
        // Later description pieces start a new line and are padded from column 0, so they line up
        // under the first.
        if (!firstDescription) {
            outputBufferPrintf(ob, "\r\n");
            used = 0;
        }
        appendPadded(ob, used);
        outputBufferPrintf(ob, "%s", piece.c_str());
        firstDescription = false;
    });
    outputBufferPrintf(ob, "\r\n");
    // Each continuation piece takes a line of its own in the description column.
    eachPiece(line.continuation, [&](const std::string& piece) {
        appendPadded(ob, 0);
        outputBufferPrintf(ob, "%s\r\n", piece.c_str());
    });
}

// A negative right means no right is needed.
bool allowed(int right, const char* user)
{
    // Rights of user management are asked with the user himself as target.
    return right < 0 || isCommandAllowed(user, static_cast<uint32_t>(right), user);
}

void appendExamples(OutputBuffer* ob, const HelpSection& s)
{
    if (s.exampleCount == 0) {
        return;
    }
    outputBufferPrintf(ob, "Usage example:\r\n");
    for (unsigned i = 0; i < s.exampleCount; ++i) {
        // Each example is quoted, then its explanation is aligned to the description column after
        // a dash.
        const int used = outputBufferPrintf(ob, "    \"%s\"", s.examples[i].example);
        appendPadded(ob, used);
        outputBufferPrintf(ob, "- %s\r\n", s.examples[i].explanation);
    }
}

// One section: heading, view lines, then the change lines the user may use.
// A section listed only with its right is left out of the full listing
// without it, and shows only its heading when asked for by name.
void appendSection(OutputBuffer* ob, const HelpSection& s, const char* user, bool alone)
{
    if (s.whole && !allowed(s.right, user)) {
        if (alone && s.heading) {
            outputBufferPrintf(ob, "%s\r\n", s.heading);
        }
        return;
    }
    if (s.heading) {
        outputBufferPrintf(ob, "%s\r\n", s.heading);
    }
    // Lines needing no right come first, then those whose right the user holds, each group in
    // table order; lines whose right the user lacks are left out.
    for (unsigned i = 0; i < s.lineCount; ++i) {
        if (s.lines[i].right < 0) {
            appendLine(ob, s.lines[i]);
        }
    }
    for (unsigned i = 0; i < s.lineCount; ++i) {
        if (s.lines[i].right >= 0 && allowed(s.lines[i].right, user)) {
            appendLine(ob, s.lines[i]);
        }
    }
    // Examples have their own right, separate from the section's and the lines'.
    if (allowed(s.exampleRight, user)) {
        appendExamples(ob, s);
    }
    if (s.note) {
        outputBufferPrintf(ob, "%s\r\n", s.note);
    }
}

const HelpSection* findSection(const char* word)
{
    for (unsigned i = 0; i < clid::kHelpSectionCount; ++i) {
        if (std::strcmp(clid::kHelpSections[i].word, word) == 0) {
            return &clid::kHelpSections[i];
        }
    }
    return nullptr;
}

}  // namespace

int helpCommand(char** out)
{
    const char* user = shellUser();
    char word[128] = {};
    argNext(word, 127);
    const HelpSection* section = nullptr;
    if (word[0]) {
        section = findSection(word);
        if (!section) {
            return CMD_UNKNOWN_ARG;
        }
        // Only the config section refuses a named request without its right; any other section
        // asked for by name goes on to appendSection, which handles a missing right itself.
        if (std::strcmp(section->word, "config") == 0 && !allowed(section->right, user)) {
            return CMD_NO_PERMISSION;
        }
    }
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, kHelpBufferSize);
    // A failed allocation still returns CMD_OK, with *out null and nothing printed.
    if (!*out) {
        return CMD_OK;
    }
    outputBufferPrintf(&ob, "\r\nAvailable commands:\r\n");
    if (!section) {
        for (unsigned i = 0; i < clid::kHelpSectionCount; ++i) {
            const HelpSection& s = clid::kHelpSections[i];
            if (!s.heading) {
                continue;  // the transfer switch is listed on request only
            }
            appendSection(&ob, s, user, false);
        }
        return CMD_OK;
    }
    // For acs with a kind word, the heading is printed and then only the lines whose block is the
    // kind's position plus one: door is block 1, user is block 4. An unknown kind prints the
    // heading alone.
    if (std::strcmp(section->word, "acs") == 0) {
        char kind[128] = {};
        argNext(kind, 127);
        if (kind[0]) {
            static const char* const kKinds[] = {"door", "doorgroup", "zone", "user"};
            outputBufferPrintf(&ob, "%s\r\n", section->heading);
            for (uint8_t k = 0; k < 4; ++k) {
                if (std::strcmp(kind, kKinds[k]) != 0) {
                    continue;
                }
                for (unsigned i = 0; i < section->lineCount; ++i) {
                    if (section->lines[i].block == k + 1) {
                        appendLine(&ob, section->lines[i]);
                    }
                }
            }
            return CMD_OK;
        }
    }
    appendSection(&ob, *section, user, true);
    return CMD_OK;
}
