// Card-list files of the card locks as an outside writer leaves them:
// load -> save -> load gives the same list, and what loads is in range.
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "pdu/files.h"
#include "pdu/lockcards.h"

// Each input becomes the whole card file; a load that succeeds must survive a save and a reload
// with the same count, card types and names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Runs once per process: the card directory is made by creating the parents of a path inside
    // it.
    static bool ready = [] {
        fuzz::quietSyslog();
        pdu_make_parents(PDU_LOCK_CARDS_DIR "/x");
        return true;
    }();
    (void)ready;
    const char* path = PDU_LOCK_CARDS_DIR "/fuzz.json";
    // An input that cannot be written as a file says nothing about the loader, so it is skipped.
    if (!fuzz::writeFile(path, data, size)) return 0;
    // Static, so the lists keep the previous input's cards; the check after a failed load
    // therefore also catches a count left over from an earlier input.
    static LockCardList list, again;
    if (lockCardsLoad(&list, "fuzz.json") != 0) {
        FUZZ_CHECK(list.cardNum == 0, "a failed load left %u cards", list.cardNum);
        return 0;
    }
    FUZZ_CHECK(list.cardNum <= kLockCardsMax, "%u cards", list.cardNum);
    // A terminator within kLockCardNameLength keeps the strcmp below inside each name's array.
    for (int i = 0; i < list.cardNum; ++i)
        FUZZ_CHECK(std::memchr(list.cards[i].employeeName, 0, kLockCardNameLength) != nullptr, "name not terminated");
    FUZZ_CHECK(lockCardsSave(&list, "fuzz.json") == 0, "save failed");
    FUZZ_CHECK(lockCardsLoad(&again, "fuzz.json") == 0, "saved list does not load");
    FUZZ_CHECK(again.cardNum == list.cardNum, "%u cards, then %u", list.cardNum, again.cardNum);
    // Only the card type and employee name are compared between the two loads.
    for (int i = 0; i < list.cardNum; ++i) {
        FUZZ_CHECK(again.cards[i].cardType == list.cards[i].cardType, "card %d type", i);
        FUZZ_CHECK(std::strcmp(again.cards[i].employeeName, list.cards[i].employeeName) == 0, "card %d name", i);
    }
    return 0;
}
