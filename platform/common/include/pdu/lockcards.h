// Card lists of the card locks: the cards that extdevd has written into a lock,
// kept per lock in a file of PDU_LOCK_CARDS_DIR named by the lock's `conf`
// setting. extdevd changes them; acsd, webd and the console read them.
//
// File form (written whole and atomically, unformatted):
//   {"cards":[{"cardID":513,"cardType":1,"employeeName":"Ann"}, ...]}
// Reading takes at most 200 entries, skips an entry whose "cardID" or
// "cardType" is not a number or whose "employeeName" is not a string, cuts
// names to 56 characters; a missing or unparsable file is an empty list.
//
// File names are bare names inside the folder: an empty name, or one holding
// "/" or "..", is refused (PDU_FILE_BAD_ARGUMENT) and touches no file.
#pragma once

#include <cstdint>

#include "pdu/extdev.h"

#define PDU_LOCK_CARDS_DIR "/home/system/state/devices"

constexpr int kLockCardsMax = 200;
constexpr int kLockCardNameLength = 57;  // 56 characters and NUL
constexpr int kLockCardFileNameLength = 64;

struct LockCard {
    uint32_t cardType;  // RfidCardType_t
    uint32_t pad0;
    uint64_t cardID;
    char employeeName[kLockCardNameLength];
    uint8_t pad1[7];
};
static_assert(sizeof(LockCard) == 80);

struct LockCardList {
    uint8_t cardNum;
    uint8_t pad0[7];
    LockCard cards[kLockCardsMax];
};
static_assert(sizeof(LockCardList) == 8 + 80 * kLockCardsMax);

// True for a name that may name a card-list file.
bool lockCardsFileNameValid(const char* fileName);

// Fills list from the file. 0 read; PDU_FILE_IO_ERROR no file, PDU_FILE_BAD_CONTENT
// not a card list (the list is empty in both); PDU_FILE_BAD_ARGUMENT bad name.
int lockCardsLoad(LockCardList* list, const char* fileName);
// 0 saved; PDU_FILE_BAD_ARGUMENT bad name or list; another PduFileResult when
// the file could not be written (the old one stays).
int lockCardsSave(const LockCardList* list, const char* fileName);
// Writes an empty card list under a new name, never over an existing file:
// PDU_FILE_NAME_TWICE when the name is taken.
int lockCardsCreate(const char* fileName);
// 0 added (or already there, kept once); PDU_FILE_BAD_LIST when the list is
// full; PDU_FILE_BAD_ARGUMENT without a list.
int lockCardsAddUniqueCard(LockCardList* list, uint64_t cardID, uint32_t cardType, const char* employeeName);
// Index of the card (number and type) or of the first card with the name; -1 none.
int lockCardGetIdxByID(const LockCardList* list, uint64_t cardID, uint32_t cardType);
int lockCardGetIdxByName(const LockCardList* list, const char* employeeName);
// Removes the card (number and type); later cards move up.
void lockCardRemove(LockCardList* list, uint64_t cardID, uint32_t cardType);
int lockCardsGetCardTypeNum(const LockCardList* list, uint32_t cardType);
// The same card: number, type and name all equal.
bool lockCardSame(const LockCard& a, const LockCard& b);
