// The console manual as data: sections of syntax lines, each line listed to
// everyone (right < 0) or to users holding its right.
#pragma once

#include <cstdint>

namespace clid {

struct HelpLine {
    const char* syntax;        // pieces separated by '\n': all but the last on lines of their own
    const char* description;   // pieces separated by '\n'
    const char* continuation;  // lines under the description, separated by '\n'
    bool colon;
    int16_t right;  // -1: a view line
    uint8_t block;  // acs: 0 views, 1 doors, 2 door groups, 3 zones, 4 users
};

struct HelpExample {
    const char* example;
    const char* explanation;
};

struct HelpSection {
    const char* word;     // the section word after help
    const char* heading;  // null: no heading line (transfer switch)
    int16_t right;        // the section's right for change lines, -1 none
    bool whole;           // listed only with the right
    const HelpLine* lines;
    unsigned lineCount;
    const HelpExample* examples;
    unsigned exampleCount;
    int16_t exampleRight;  // -1: examples for everyone
    const char* note;      // a closing line of its own, or null
};

extern const HelpSection kHelpSections[];
extern const unsigned kHelpSectionCount;

}  // namespace clid
