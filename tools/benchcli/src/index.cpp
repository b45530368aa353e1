/*
 * Maps command words to handlers: add keeps entries sorted by djb2 hash, find binary-searches one
 * hash and then compares the words, and Words splits a line in place.
 */
#include "index.h"

#include <algorithm>
#include <cstring>

namespace benchcli {

uint32_t djb2(const char* text)
{
    uint32_t hash = 5381;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) hash = hash * 33 + *p;
    return hash;
}

void CommandIndex::add(const char* word, Handler handler)
{
    const Entry e{djb2(word), word, handler};
    // upper_bound puts a new entry after any entry with an equal hash, so such entries stay in the
    // order added.
    entries_.insert(std::upper_bound(entries_.begin(), entries_.end(), e,
                                     [](const Entry& a, const Entry& b) { return a.hash < b.hash; }),
                    e);
    words_.push_back(word);
}

Handler CommandIndex::find(const char* word) const
{
    const uint32_t hash = djb2(word);
    auto range = std::equal_range(entries_.begin(), entries_.end(), Entry{hash, nullptr, nullptr},
                                  [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
    for (auto it = range.first; it != range.second; ++it)
        if (std::strcmp(it->word, word) == 0) return it->handler;
    return nullptr;
}

const char* Words::next()
{
    // strtok_r writes a NUL over each blank, so the line itself is changed, and runs of blanks
    // yield no empty words.
    char* word = strtok_r(started_ ? nullptr : rest_, " ", &save_);
    started_ = true;
    return word;
}

}  // namespace benchcli
