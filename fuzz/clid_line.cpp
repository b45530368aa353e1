// The console's command lines as an operator (or a peer pasting into the
// session) types them: split into words (quotes, blanks, long words), the
// first word looked up, the argument cursor walked to the end; `help` lines
// run their real handler (rights from the users settings of the sandbox).
// Other words run a stand-in that reads every argument, so no system program
// runs and no terminal question waits.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd_handlers.h"
#include "fuzz_util.h"

namespace {

int walkArguments(char** out)
{
    char word[128];
    int n = 0;
    while (argHasMore()) {
        std::memset(word, 0x5A, sizeof word);
        argNext(word, 127);
        word[127] = '\0';
        FUZZ_CHECK(std::strlen(word) <= 127, "argument longer than its buffer");
        ++n;
    }
    argNext(word, 127);
    FUZZ_CHECK(word[0] == '\0', "a word after the last one");
    *out = outputText("%d\n", n);
    return n % 12;
}

CommandEntry gTable[64];
unsigned gTableSize = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietSyslog();
    setenv("USER", "admin", 1);
    for (unsigned i = 0; i < kCommandTableSize && i < 64; ++i) {
        const bool help = std::strcmp(kCommandTable[i].word, "help") == 0;
        gTable[gTableSize++] = {kCommandTable[i].word, help ? helpCommand : walkArguments};
    }
    if (!commandTableBuildFrom(gTable, gTableSize)) fuzz::fail("no command index");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);  // up to a NUL, as readline gives it

    uint16_t count = 0;
    char** words = lineTokenize(line.c_str(), &count);
    FUZZ_CHECK((count == 0) == (words == nullptr), "%u words, list %p", count, static_cast<void*>(words));
    size_t letters = 0;
    for (uint16_t i = 0; i < count; ++i) {
        const size_t n = std::strlen(words[i]);
        FUZZ_CHECK(n > 0 && n <= 1999, "word %u of %zu characters", i, n);
        letters += n;
    }
    FUZZ_CHECK(letters <= std::strlen(line.c_str()), "more letters than the line");
    lineWordsFree(words, count);

    char* out = nullptr;
    const int r = commandDispatch(line.c_str(), &out);
    FUZZ_CHECK(r >= -1, "dispatch returned %d", r);
    if (r > 0) {
        FUZZ_CHECK(out != nullptr && std::strlen(out) == static_cast<size_t>(r), "length %d of the text", r);
    }
    std::free(out);
    commandLineRelease();
    return 0;
}
