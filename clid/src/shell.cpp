// Line splitting, command index and dispatch of the console.

#include "shell.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pdu/identity.h"
#include "pdu/labels.h"

namespace {

// Longer words are cut to this many bytes; the word buffer in lineTokenize holds one more for the
// NUL.
constexpr size_t kWordMax = 1999;
// The argument-missing text is built in a buffer of this size: the typed line gets at most 223
// bytes with its NUL, and the format adds 32 bytes of its own, so the result stays under 255.
constexpr size_t kResultTextMax = 255;

// The words of the line being dispatched, owned here until the next dispatch or
// commandLineRelease. The cursor starts at 1 so that argNext skips the command word.
struct LineState {
    char** words = nullptr;
    uint16_t count = 0;
    uint16_t cursor = 1;
    bool terminalControl = false;  // the handler's text is the console's own control sequence
};
LineState g_line;
// Built by commandTableBuildFrom and freed by commandTableFree; a lookup in a null index finds
// nothing.
CommandIndex* g_index = nullptr;

// Indexed by result code, so the order must follow the codes up to CMD_SAME_VALUE. Slot 0 has no
// text, and entry 1 is a format that takes the typed line.
const char* const kResultTexts[] = {
    nullptr,
    "Command `%s` requires an argument\n",
    "Unknown argument\n",
    "Index out of range\n",
    "Value has a wrong format or is out of bounds\n",
    "Command processing error\n",
    "Internal error\n",
    "Command is not supported yet\n",
    "You have no permission to use this command\n",
    "Remote server is offline\n",
    "Requested parameter already has this value\n",
};

// Returns a heap text the caller frees, or null when vasprintf fails.
char* vformat(const char* fmt, va_list ap)
{
    char* text = nullptr;
    if (vasprintf(&text, fmt, ap) < 0) {
        return nullptr;
    }
    return text;
}

}  // namespace

// Gives null for 0 and for any code outside the table, so callers fall back to their own handling.
const char* commandResultText(int code)
{
    if (code < 1 || code > CMD_SAME_VALUE) {
        return nullptr;
    }
    return kResultTexts[code];
}

// One byte more than size is zeroed, so the text stays terminated even when writes fill the whole
// room. The caller frees the returned start.
char* outputBufferAlloc(OutputBuffer* ob, uint32_t size)
{
    if (!ob || size == 0) {
        return nullptr;
    }
    char* start = static_cast<char*>(std::calloc(size + 1, 1));
    if (!start) {
        return nullptr;
    }
    ob->cursor = start;
    ob->room = size;
    return start;
}

// Output that does not fit is cut, and only the bytes that fit count. Example: with room 5, "hello
// world" wants 11, 5 are written, room becomes 0, and later calls return 0.
int outputBufferPrintf(OutputBuffer* ob, const char* fmt, ...)
{
    if (!ob || !ob->cursor || ob->room == 0) {
        return 0;
    }
    va_list ap;
    va_start(ap, fmt);
    // The room counts without the final NUL, which the allocation keeps.
    const int wanted = std::vsnprintf(ob->cursor, ob->room + 1, fmt, ap);
    va_end(ap);
    if (wanted <= 0) {
        return 0;
    }
    const uint32_t written = std::min<uint32_t>(static_cast<uint32_t>(wanted), ob->room);
    ob->cursor += written;
    ob->room -= written;
    return static_cast<int>(written);
}

// Heap text for a handler's output; null on failure.
char* outputText(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* text = vformat(fmt, ap);
    va_end(ap);
    return text;
}

// Returns the length before escaping, which can differ from what reaches the terminal.
int consolePrintf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* text = vformat(fmt, ap);
    va_end(ap);
    if (!text) {
        return -1;
    }
    const size_t n = std::strlen(text);
    consoleWrite(text, n);
    std::fflush(stdout);
    std::free(text);
    return static_cast<int>(n);
}

// Writes the escaped form without flushing; consolePrintf flushes after it.
void consoleWrite(const char* text, size_t size)
{
    if (!text) {
        return;
    }
    const std::string shown = consoleShown(std::string_view(text, size));
    std::fwrite(shown.data(), 1, shown.size(), stdout);
}

// Holds only for the current line: commandLineRelease clears it at the next dispatch, and while it
// is set the handler's text skips escaping.
void outputIsTerminalControl() { g_line.terminalControl = true; }

// Newlines, tabs and a carriage return next to a newline pass unchanged. Each run between them
// goes through pduUtf8Shown and then pduLabelEscaped. The loop runs to i == size so that the last
// run is also written. Example: in "a\r\nb" the CR is kept, while in "a\rb" it stays inside the
// run and is escaped with it.
std::string consoleShown(std::string_view text)
{
    const auto layout = [&](size_t i) {
        const char c = text[i];
        if (c == '\n' || c == '\t') {
            return true;
        }
        return c == '\r' && ((i > 0 && text[i - 1] == '\n') || (i + 1 < text.size() && text[i + 1] == '\n'));
    };
    std::string out;
    out.reserve(text.size());
    size_t from = 0;  // the first byte not written yet
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !layout(i)) {
            continue;
        }
        out += pduLabelEscaped(pduUtf8Shown(text.substr(from, i - from)));
        if (i < text.size()) {
            out.push_back(text[i]);
        }
        from = i + 1;
    }
    return out;
}

// Takes the next argument and moves the cursor. When none is left, dst holds an empty string.
char* argNext(char* dst, size_t len)
{
    if (!dst || len == 0) {
        return dst;
    }
    if (!g_line.words || g_line.cursor >= g_line.count) {
        dst[0] = '\0';
        return dst;
    }
    std::strncpy(dst, g_line.words[g_line.cursor], len);
    g_line.cursor++;
    return dst;
}

bool argHasMore() { return g_line.words && g_line.cursor < g_line.count; }

// Splits on spaces only; a tab is part of a word. Either quote mark toggles one shared flag and is
// dropped. Example: set name "a b" gives three words: set, name and "a b". An empty pair of quotes
// adds no word, and an unclosed quote runs to the end of the line. An empty line, or a failed
// allocation, gives null with count 0.
char** lineTokenize(const char* line, uint16_t* count)
{
    if (count) {
        *count = 0;
    }
    if (!line || !count) {
        return nullptr;
    }
    char** words = nullptr;
    uint16_t n = 0;
    size_t capacity = 0;
    char word[kWordMax + 1];
    size_t len = 0;
    bool quoted = false;
    auto flush = [&]() -> bool {
        if (len == 0) {
            return true;
        }
        // Past 65535 words the count can grow no further, so later words are dropped.
        if (n == UINT16_MAX) {
            len = 0;
            return true;
        }
        word[len] = '\0';
        // The list doubles when full: a pasted line of many thousand words
        // costs time in proportion to its length.
        if (n == capacity) {
            // Capacity goes 16, 32, 64, and so on.
            const size_t more = capacity ? capacity * 2 : 16;
            char** grown = static_cast<char**>(std::realloc(words, sizeof(char*) * more));
            if (!grown) {
                return false;
            }
            words = grown;
            capacity = more;
        }
        words[n] = strdup(word);
        if (!words[n]) {
            return false;
        }
        ++n;
        len = 0;
        return true;
    };
    for (const char* p = line; *p; ++p) {
        const char ch = *p;
        if (ch == '"' || ch == '\'') {
            quoted = !quoted;
            continue;
        }
        if (ch == ' ' && !quoted) {
            if (!flush()) {
                lineWordsFree(words, n);
                return nullptr;
            }
            continue;
        }
        // A longer word is cut: the rest of it is dropped.
        if (len < kWordMax) {
            word[len++] = ch;
        }
    }
    if (!flush()) {
        lineWordsFree(words, n);
        return nullptr;
    }
    *count = n;
    return words;
}

// count must not exceed the words actually allocated, as lineTokenize keeps it.
void lineWordsFree(char** words, uint16_t count)
{
    if (!words) {
        return;
    }
    for (uint16_t i = 0; i < count; ++i) {
        std::free(words[i]);
    }
    std::free(words);
}

// Start 5381, times 33 plus each byte, wrapping modulo 2^32. Example: "a" gives 5381*33+97 =
// 177670. A null word gives 5381.
uint32_t commandHash(const char* word)
{
    uint32_t h = 5381;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(word); p && *p; ++p) {
        h = h * 33 + *p;
    }
    return h;
}

// A capacity of 0 still allocates one slot, but inserts are then refused.
CommandIndex* commandIndexCreate(uint32_t capacity)
{
    auto* index = static_cast<CommandIndex*>(std::calloc(1, sizeof(CommandIndex)));
    if (!index) {
        return nullptr;
    }
    index->entries = static_cast<CommandIndexEntry**>(std::calloc(capacity ? capacity : 1, sizeof(CommandIndexEntry*)));
    if (!index->entries) {
        std::free(index);
        return nullptr;
    }
    index->capacity = capacity;
    return index;
}

// The word pointer is stored as given, so the string must outlive the index. The stable sort keeps
// entries of equal hash in insertion order.
bool commandIndexInsert(CommandIndex* index, const char* word, CommandHandler handler)
{
    if (!index || !word || index->count >= index->capacity) {
        return false;
    }
    auto* entry = static_cast<CommandIndexEntry*>(std::malloc(sizeof(CommandIndexEntry)));
    if (!entry) {
        return false;
    }
    *entry = {commandHash(word), word, handler};
    index->entries[index->count++] = entry;
    std::stable_sort(index->entries, index->entries + index->count,
                     [](const CommandIndexEntry* a, const CommandIndexEntry* b) { return a->hash < b->hash; });
    return true;
}

// A binary search over the sorted hashes. It may land on any entry with that hash, not the first;
// -1 when none has it.
int commandIndexFind(const CommandIndex* index, uint32_t hash)
{
    if (!index || index->count == 0) {
        return -1;
    }
    int low = 0;
    int high = static_cast<int>(index->count) - 1;
    while (low <= high) {
        const int mid = low + (high - low) / 2;
        const uint32_t h = index->entries[mid]->hash;
        if (h == hash) {
            return mid;
        }
        if (hash <= h) {
            high = mid - 1;
        } else {
            low = mid + 1;
        }
    }
    return -1;
}

// Of duplicate words, the one inserted first wins.
CommandHandler commandIndexLookup(const CommandIndex* index, const char* word)
{
    if (!word) {
        return nullptr;
    }
    const uint32_t hash = commandHash(word);
    int found = commandIndexFind(index, hash);
    if (found < 0) {
        return nullptr;
    }
    // The hash only narrows the search: another word may share it, so the
    // word itself decides among the entries of equal hash.
    while (found > 0 && index->entries[found - 1]->hash == hash) {
        --found;
    }
    for (uint32_t i = static_cast<uint32_t>(found); i < index->count && index->entries[i]->hash == hash; ++i) {
        if (std::strcmp(index->entries[i]->word, word) == 0) {
            return index->entries[i]->handler;
        }
    }
    return nullptr;
}

// Frees the entries but not the words they point to.
void commandIndexFree(CommandIndex* index)
{
    if (!index) {
        return;
    }
    for (uint32_t i = 0; i < index->count; ++i) {
        std::free(index->entries[i]);
    }
    std::free(index->entries);
    std::free(index);
}

// A failed insert leaves a partial index in g_index, which commandTableFree still releases.
// Entries without a handler are left out.
bool commandTableBuildFrom(const CommandEntry* table, unsigned size)
{
    commandTableFree();
    g_index = commandIndexCreate(size);
    if (!g_index) {
        return false;
    }
    for (unsigned i = 0; i < size; ++i) {
        if (!table[i].handler) {
            continue;
        }
        if (!commandIndexInsert(g_index, table[i].word, table[i].handler)) {
            return false;
        }
    }
    return true;
}

bool commandTableBuild() { return commandTableBuildFrom(kCommandTable, kCommandTableSize); }

void commandTableFree()
{
    commandIndexFree(g_index);
    g_index = nullptr;
}

// Also resets the cursor to 1 and clears the terminal-control mark.
void commandLineRelease()
{
    lineWordsFree(g_line.words, g_line.count);
    g_line = LineState{};
}

// Returns the length of *out, 0 when there is nothing to show, or -1 for CMD_EXIT. The previous
// line is released first, so argNext in the handler reads this line. Its words stay valid until
// the next dispatch.
int commandDispatch(const char* line, char** out)
{
    commandLineRelease();
    if (!line || !out) {
        return 0;
    }
    g_line.words = lineTokenize(line, &g_line.count);
    g_line.cursor = 1;
    *out = nullptr;
    if (!g_line.words || g_line.count == 0) {
        return 0;
    }
    const CommandHandler handler = commandIndexLookup(g_index, g_line.words[0]);
    if (!handler) {
        *out = strdup("Unknown command\n");
        return *out ? static_cast<int>(std::strlen(*out)) : 0;
    }
    const int r = handler(out);
    if (r == CMD_EXIT) {
        std::free(*out);
        *out = nullptr;
        return -1;
    }
    // A handler that writes nothing gets the standard text for its code.
    if (!*out || !**out) {
        std::free(*out);
        *out = nullptr;
        if (r == CMD_OK) {
            *out = strdup("OK\n");
        } else if (r == CMD_ARG_MISSING) {
            // The line as typed, cut so that the text stays within its limit.
            char typed[kResultTextMax];
            std::snprintf(typed, sizeof typed - 32, "%s", pduUtf8Prefix(line, sizeof typed - 33).c_str());
            *out = outputText(kResultTexts[CMD_ARG_MISSING], typed);
        } else if (const char* text = commandResultText(r)) {
            *out = strdup(text);
        } else {
            // A code without text leaves *out null and shows nothing.
            return 0;
        }
    }
    // Unless the handler marked its output as terminal control, the output goes through
    // consoleShown.
    if (*out && !g_line.terminalControl) {
        const std::string shown = consoleShown(*out);
        if (shown.size() != std::strlen(*out)) {
            std::free(*out);
            *out = strdup(shown.c_str());
        }
    }
    return *out ? static_cast<int>(std::strlen(*out)) : 0;
}

// An empty text when USER is unset.
const char* shellUser()
{
    const char* user = std::getenv("USER");
    return user ? user : "";
}

// Sets real and saved ids to the effective ones, groups first; a failure is only logged and the
// session goes on.
void shellIdsAlign()
{
    if (setregid(getegid(), getegid()) != 0) {
        syslog(LOG_WARNING, "Can't set the group ids");
    }
    if (setreuid(geteuid(), geteuid()) != 0) {
        syslog(LOG_WARNING, "Can't set the user ids");
    }
}

// buf must hold at least 31 bytes. Example: user admin and serial AB123 give "admin@AB123> ". A
// failed serial read gives "admin@> ", and a long user name is cut at 30 characters.
void promptBuild(char* buf)
{
    char serial[12] = "";
    if (pduSerialNumberGet(serial, sizeof serial) != 0) {
        serial[0] = '\0';
    }
    std::snprintf(buf, 31, "%s@%s> ", shellUser(), serial);
}
