// The card-list file of a card lock before 3.1.0: text, one card a line,
// "%u,%s\n" (card number, comma, employee name of up to 56 characters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pdu/lockcards.h"

constexpr size_t kOldCardsFileMax = 16000;  // bytes of an old file that are read

struct OldLockCard {
    uint32_t cardID;
    char name[kLockCardNameLength];
};

struct OldLockCardList {
    uint8_t count;
    OldLockCard cards[kLockCardsMax];
};

// Reads the old text: lines split at line feeds (empty ones skipped), each
// "NUMBER,NAME" with NUMBER decimal digits (blanks before them allowed) of at
// most 32 bits and NAME up to the line end (CR or LF), cut to 56 characters;
// an empty name is a card too. Other lines are skipped; at most 200 cards.
void lockCardsParse_old(const char* text, size_t length, OldLockCardList* list);
// The old text of a list; names end at their first CR or LF, so a name can
// never add a line.
std::string lockCardsFormat_old(const OldLockCardList* list);

// fileName is a bare name in PDU_LOCK_CARDS_DIR. Load: 0; -122 bad name;
// -125 the file is missing or unreadable (the list is then empty). Save:
// replaces the file whole (an empty list leaves an empty file); 0 or the
// file layer's code.
int lockCardsLoad_old(OldLockCardList* list, const char* fileName);
int lockCardsSave_old(const OldLockCardList* list, const char* fileName);
// True when the file already holds a JSON object (the layout of 3.1.0 on).
bool lockCardsFileIsJson(const char* fileName);
