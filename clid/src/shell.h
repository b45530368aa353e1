// The console's shell: line splitting, the command index, the handler
// contract (argument cursor, output buffer, result codes) and dispatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A handler's result; the shell prints the code's text when the handler
// left none (see commandResultText).
enum CommandResult : int {
    CMD_OK = 0,
    CMD_ARG_MISSING = 1,
    CMD_UNKNOWN_ARG = 2,
    CMD_OUT_OF_RANGE = 3,
    CMD_BAD_VALUE = 4,
    CMD_PROCESSING_ERROR = 5,
    CMD_INTERNAL_ERROR = 6,
    CMD_NOT_SUPPORTED = 7,
    CMD_NO_PERMISSION = 8,
    CMD_SERVER_OFFLINE = 9,
    CMD_SAME_VALUE = 10,
    CMD_EXIT = 11,
};

using CommandHandler = int (*)(char** out);

struct CommandEntry {
    const char* word;
    CommandHandler handler;
};

// The command table (54 rows).
extern const CommandEntry kCommandTable[];
extern const unsigned kCommandTableSize;

// Texts of the result codes 1..10 ("%s" is the line as typed); null otherwise.
const char* commandResultText(int code);

// Handler's text builder: cursor and room (bytes free, final NUL not counted).
struct OutputBuffer {
    char* cursor = nullptr;
    uint32_t room = 0;
};
char* outputBufferAlloc(OutputBuffer* ob, uint32_t size);
int outputBufferPrintf(OutputBuffer* ob, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A text of its own for *out (malloc'd copy), or null.
char* outputText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// What the console shows comes partly from settings files, the log and
// scripts: a control character there (an older file's name holding ESC)
// must not drive the operator's terminal. Every text the console prints
// (handlers' texts, progress lines, notices, log lines) goes through
// consoleShown: its line ends ("\n", "\r\n", "\n\r") and tabs are the
// console's layout and stay; every other control character (a lone "\r"
// too) is shown as "\xHH", and each byte that is no UTF-8 as U+FFFD, as
// the pages show it (pdu/labels.h).
std::string consoleShown(std::string_view text);

// Progress lines of long operations go straight to the terminal.
int consolePrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text to the terminal (stdout, not flushed), escaped as above.
void consoleWrite(const char* text, size_t size);
// The current command's text is the console's own terminal control (clear's
// sequence) and goes out as it is.
void outputIsTerminalControl();

// Argument cursor over the current line's words (word 0 is the command).
char* argNext(char* dst, size_t len);
bool argHasMore();

// Words of a line: quotes of either kind toggle one shared state and are
// dropped; blanks outside quotes split; words hold at most 1999 characters.
// Returns a malloc'd array of malloc'd words, or null when there are none.
char** lineTokenize(const char* line, uint16_t* count);
void lineWordsFree(char** words, uint16_t count);

uint32_t commandHash(const char* word);

struct CommandIndexEntry {
    uint32_t hash;
    const char* word;
    CommandHandler handler;
};
struct CommandIndex {
    uint32_t capacity = 0;
    uint32_t count = 0;
    CommandIndexEntry** entries = nullptr;
};
CommandIndex* commandIndexCreate(uint32_t capacity);
bool commandIndexInsert(CommandIndex* index, const char* word, CommandHandler handler);
int commandIndexFind(const CommandIndex* index, uint32_t hash);
CommandHandler commandIndexLookup(const CommandIndex* index, const char* word);
void commandIndexFree(CommandIndex* index);

// Builds the process's index from kCommandTable (or the given table).
bool commandTableBuild();
bool commandTableBuildFrom(const CommandEntry* table, unsigned size);
void commandTableFree();

// Runs one line: > 0 the length of *out to print, 0 nothing, -1 leave the shell.
int commandDispatch(const char* line, char** out);
// Releases the last line's words.
void commandLineRelease();

// The signed-in user from USER ("" when unset).
const char* shellUser();
// Sets the real ids to the effective ones before system programs or files.
void shellIdsAlign();

// 32-byte prompt "%s@%s> " from USER and the serial number.
void promptBuild(char* buf);
