// Card-list files of card locks in the text layout before 3.1.0, as
// settings-migrate reads them: every card read is in range, and what is
// written from the list reads back as the same list.
#include <cstring>
#include <string>

#include "cards_old.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static OldLockCardList list, again;
    const char* text = reinterpret_cast<const char*>(data);
    lockCardsParse_old(text, size < kOldCardsFileMax ? size : kOldCardsFileMax, &list);
    FUZZ_CHECK(list.count <= kLockCardsMax, "%u cards", list.count);
    for (int i = 0; i < list.count; ++i) {
        const char* name = list.cards[i].name;
        FUZZ_CHECK(std::memchr(name, 0, sizeof list.cards[i].name) != nullptr, "name %d not terminated", i);
        FUZZ_CHECK(std::strpbrk(name, "\r\n") == nullptr, "name %d holds a line end", i);
    }
    const std::string written = lockCardsFormat_old(&list);
    FUZZ_CHECK(written.size() <= kOldCardsFileMax, "%zu bytes written", written.size());
    lockCardsParse_old(written.data(), written.size(), &again);
    FUZZ_CHECK(again.count == list.count, "%u cards, then %u", list.count, again.count);
    for (int i = 0; i < list.count; ++i) {
        FUZZ_CHECK(again.cards[i].cardID == list.cards[i].cardID, "card %d number", i);
        FUZZ_CHECK(std::strcmp(again.cards[i].name, list.cards[i].name) == 0, "card %d name", i);
    }
    return 0;
}
