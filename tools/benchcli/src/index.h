// The command index of the bench console: command words kept sorted by their
// djb2 hash and found by halving the sorted range.
#pragma once

#include <cstdint>
#include <vector>

namespace benchcli {

// djb2: 5381, then hash * 33 + character.
uint32_t djb2(const char* text);

class Words;
using Handler = int (*)(Words& words);

class CommandIndex {
public:
    void add(const char* word, Handler handler);
    // The handler of word, nullptr when no command has that word. The hash
    // only narrows the search: the word itself must match, so a typed word
    // that shares a hash with a command is not taken for it.
    Handler find(const char* word) const;
    const std::vector<const char*>& words() const { return words_; }

private:
    struct Entry {
        uint32_t hash;
        const char* word;
        Handler handler;
    };
    std::vector<Entry> entries_;      // sorted by hash
    std::vector<const char*> words_;  // in the order added (completion)
};

// The rest of a command line, word by word (split at blanks).
class Words {
public:
    explicit Words(char* line) : rest_(line) {}
    // The next word, nullptr at the end.
    const char* next();

private:
    char* rest_;
    char* save_ = nullptr;
    bool started_ = false;
};

}  // namespace benchcli
