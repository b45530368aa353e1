// The bench console's commands: each handler reads its further words itself
// and returns a result code, whose text dispatch prints.
#pragma once

#include "index.h"

namespace benchcli {

enum Result : int {
    RESULT_OK = 0,
    RESULT_MISSING = 1,  // a word is missing
    RESULT_UNKNOWN = 2,  // unknown word
    RESULT_RANGE = 3,    // index out of range
    RESULT_BAD_VALUE = 4,
    RESULT_EXEC_ERROR = 5,  // failed while running
    RESULT_FAILED = 6,      // what every handler starts with
    RESULT_UNSUPPORTED = 7,
    RESULT_EXIT = 8,  // leave the console
};

// The text printed for a result ("" for 0 and 8).
const char* resultText(int result);

// The 18 command words and their handlers.
void commandsRegister(CommandIndex& index);

// Runs one command line; its result (RESULT_EXIT ends the console).
int dispatch(const CommandIndex& index, char* line);

// The board's lines the console keeps for its life: inputs, outputs, ADC channels.
void boardLinesOpen();
void boardLinesClose();

}  // namespace benchcli
